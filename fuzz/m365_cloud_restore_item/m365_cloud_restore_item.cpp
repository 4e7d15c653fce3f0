// Fuzz target: an item record of the cloud copy as a restore from cloud storage reads it,
// and the drive item it carries.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pkg/protect/m365backup/cloudtasks/cloud_objects.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  namespace ct = tavix::m365backup::cloudtasks;
  if (auto item = ct::ParseCloudItemMeta(text)) {
    // The drive item comes back as JSON text that reads again.
    if (!item->drive_item.empty()) {
      auto fields = ct::ParseDriveItem(item->drive_item);
      if (fields && fields->size < 0) __builtin_trap();
    }
  }
  if (auto fields = ct::ParseDriveItem(text); fields && fields->size < 0) __builtin_trap();
  return 0;
}
