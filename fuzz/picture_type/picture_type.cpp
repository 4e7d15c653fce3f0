// The first bytes of a picture a client wants to give a thumbnail of: the verdict is one
// of the HEIC/HEIF types or none, and only a file box "ftyp" gives one.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/thumbnail/client.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view head(reinterpret_cast<const char*>(data), size);
  const std::string_view type = tavix::thumbnail::PictureType(head);
  if (type.empty()) return 0;
  if (!tavix::thumbnail::IsHEIFType(type)) __builtin_trap();
  if (head.size() < 12 || head.substr(4, 4) != "ftyp") __builtin_trap();
  return 0;
}
