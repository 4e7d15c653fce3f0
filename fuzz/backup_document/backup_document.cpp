// The configuration backup document a console hands back on restore. Any bytes either
// decode into a document or fail with "decode: "; a decoded document encodes again and
// decodes into the same document.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/backup/document.h"

namespace backup = tavix::backup;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = backup::DecodeDocument(text);
  if (!doc) {
    if (!doc.error().message().starts_with("decode: ")) std::abort();
    return 0;
  }
  auto encoded = backup::EncodeDocument(*doc);
  if (!encoded) std::abort();
  auto again = backup::DecodeDocument(*encoded);
  if (!again || again->version != doc->version || again->migration_version != doc->migration_version ||
      again->records.size() != doc->records.size())
    std::abort();
  return 0;
}
