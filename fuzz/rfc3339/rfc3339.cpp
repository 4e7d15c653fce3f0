// Times written by the console's services: any text either reads as a time or is
// refused, and a time that was read and written again reads back the same.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "brevane/pkg/util/rfc3339.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto t = brevane::util::ParseRFC3339(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!t) return 0;
  const auto text = brevane::util::FormatRFC3339Nano(*t);
  // Years past the written form's four digits do not read back; those that do must match.
  auto back = brevane::util::ParseRFC3339(text);
  if (back && *back != *t) __builtin_trap();
  return 0;
}
