// Next-page tokens that folder-listing clients send back. A token that decodes encodes
// again to a token that decodes to the same order and row.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/xqsbackup/listing.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace xb = tavix::xqsbackup;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto cursor = xb::DecodeFolderCursor(in);
  if (!cursor) return 0;
  auto back = xb::DecodeFolderCursor(xb::EncodeFolderCursor(cursor->pivot, cursor->order));
  if (!back || back->order != cursor->order) __builtin_trap();
  const auto& a = cursor->pivot;
  const auto& b = back->pivot;
  if (a.name != b.name || a.is_dir != b.is_dir || a.size != b.size || a.type != b.type ||
      a.birth_time != b.birth_time || a.modify_time != b.modify_time) {
    __builtin_trap();
  }
  return 0;
}
