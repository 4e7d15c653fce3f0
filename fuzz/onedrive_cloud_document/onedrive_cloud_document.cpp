// An item document of the drive backup's cloud copy, as the tree rebuild reads it back
// from the object store: any text either decodes or is refused, and a decoded drive item
// written out and read again gives the same tree entry fields. (The drive item's text
// itself need not come back byte for byte: the JSON writer may print a fraction with
// other last digits.)
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/protect/m365backup/onedrive/cloud_document.h"

namespace od = tavix::protect::m365backup::onedrive;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto doc = od::ParseCloudItemDocument(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!doc || doc->drive_item.empty()) return 0;
  auto again = od::ParseCloudItemDocument("{\"drive_item\":" + doc->drive_item + "}");
  if (!again) __builtin_trap();
  if (again->name != doc->name || again->size != doc->size || again->parent_id != doc->parent_id ||
      again->modify_time != doc->modify_time || again->birth_time != doc->birth_time) {
    __builtin_trap();
  }
  return 0;
}
