// A search location from a client: any text parses or fails with a plain error, and what
// parses names a known kind of place, with the folder inside its drive never rooted (a
// missing drive name or id is refused later, when the drive is looked up).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/search/locations/locations.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto loc = tavix::search::locations::Parse(text);
  if (!loc) return 0;
  namespace l = tavix::search::locations;
  if (l::ToString(loc->type) == "unknown") __builtin_trap();
  if (loc->path.starts_with('/')) __builtin_trap();
  return 0;
}
