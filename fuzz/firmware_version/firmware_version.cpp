// Firmware versions as the release server lists them, and version constraints: any text
// either reads or is refused; a version that was read writes a text that reads back the
// same, and a constraint that was read checks any version without a fault.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "brevane/pkg/firmware/semver.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace fw = brevane::firmware;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = fw::ParseVersion(text);
  if (v) {
    const std::string written = v->String();
    auto again = fw::ParseVersion(written);
    if (!again || !(*again == *v) || again->String() != written) __builtin_trap();
  }
  auto c = fw::ParseConstraint(text);
  if (c) {
    for (std::string_view probe : {"0.0.0", "1.2.3", "2.0.0-rc.1", "18446744073709551615.0.0"}) {
      auto pv = fw::ParseVersion(probe);
      if (!pv) __builtin_trap();
      if (c->Check(*pv) != c->Validate(*pv).empty()) __builtin_trap();
    }
    if (v) (void)c->Validate(*v);
  }
  return 0;
}
