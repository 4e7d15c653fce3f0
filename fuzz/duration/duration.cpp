// Duration texts of the configuration ("30s", "1h30m", "1.5h", a bare number of
// nanoseconds): any text either reads or is refused, with no overflow on the way.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "brevane/application/config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)brevane::application::ParseDuration(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
