// The image header tool's field list: any text either reads or is refused, and the memory
// check of what reads never overflows (a refusal always names the image format).
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>

#include "pkg/thumbnail/generator.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto h = tavix::pkg::thumbnail::ParseHeader(text);
  if (!h) return 0;
  for (std::int64_t target : {std::int64_t{0}, std::int64_t{600000001}, std::numeric_limits<std::int64_t>::max()}) {
    auto st = tavix::pkg::thumbnail::CheckHeader(*h, target);
    if (!st && !tavix::pkg::thumbnail::IsUnsupportedImageFormat(st.error())) __builtin_trap();
  }
  return 0;
}
