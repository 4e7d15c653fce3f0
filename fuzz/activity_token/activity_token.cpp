// The next token a client sends back for an item's history: any text either decodes or
// is refused, and a token that decodes encodes to text that decodes to the same query.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/api/files/activities.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace files = tavix::api::files;
  auto q = files::DecodeActivityToken(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!q) return 0;
  auto text = files::EncodeActivityToken(*q);
  if (!text) __builtin_trap();
  auto back = files::DecodeActivityToken(*text);
  if (!back || back->ino != q->ino || back->is_dir != q->is_dir || back->limit != q->limit ||
      back->start_id != q->start_id || back->after_timestamp != q->after_timestamp || back->is_root != q->is_root) {
    __builtin_trap();
  }
  return 0;
}
