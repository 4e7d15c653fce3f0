// The "Upload-Metadata" header of an upload's creation request: any text either reads as
// pairs or is refused, and pairs that were read, written again and read back are the same.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/fileupload/uploader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto meta = tavix::fileupload::ParseMetadataHeader(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!meta) return 0;
  auto back = tavix::fileupload::ParseMetadataHeader(tavix::fileupload::FormatMetadataHeader(*meta));
  if (!back || *back != *meta) __builtin_trap();
  return 0;
}
