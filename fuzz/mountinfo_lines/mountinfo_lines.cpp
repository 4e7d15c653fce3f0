// Mount tables read for the simulator's image pools: whatever the table holds, the
// points come innermost (longest) first, no more of them than the table has lines, and a
// well-formed line of the device after it is always found, its escapes undone.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "sim/core/image.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string device = "/dev/loop7";
  auto points = tavsim::core::MountPointsIn(text, device);
  const auto lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  if (points.size() > lines) __builtin_trap();
  for (std::size_t i = 1; i < points.size(); ++i) {
    if (points[i - 1].size() < points[i].size()) __builtin_trap();
  }
  std::string more(text);
  more += "\n36 25 7:7 / /mnt/fuzz\\040pool rw,relatime shared:1 - btrfs /dev/loop7 rw\n";
  points = tavsim::core::MountPointsIn(more, device);
  if (std::find(points.begin(), points.end(), "/mnt/fuzz pool") == points.end()) __builtin_trap();
  return 0;
}
