// Stored Graph JSON of a backed-up drive item, as the backup reader decodes it: any text
// either decodes or is refused, grants are only of users or groups, the preview flag
// follows the thumbnail flag, only files get flags, and the item's name reduced to an
// archive entry segment never holds a path separator or climbs out of its folder.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pkg/protect/m365backup/onedrive/stored_item.h"

namespace od = tavix::protect::m365backup::onedrive;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  od::ItemDetail d;
  if (!od::DecodeStoredItem(std::string_view(reinterpret_cast<const char*>(data), size), d)) return 0;
  for (const auto& p : d.permissions) {
    if (p.type != "user" && p.type != "group") __builtin_trap();
  }
  if (d.has_preview != d.has_thumbnail) __builtin_trap();
  if (!d.is_file && (d.has_thumbnail || d.has_streaming)) __builtin_trap();
  const std::string seg = od::SafeEntrySegment(d.name);
  if (seg.empty() || seg == "." || seg == ".." || seg.find('/') != std::string::npos ||
      seg.find('\\') != std::string::npos) {
    __builtin_trap();
  }
  return 0;
}
