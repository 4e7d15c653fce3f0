// Times read back from the backup feature's databases on a pool: any text either reads as
// a time or is refused, and a time that was read and written again reads back the same.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pkg/protect/m365backup/volumedb.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto t = tavix::m365backup::ParseVolumeTime(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!t) return 0;
  auto back = tavix::m365backup::ParseVolumeTime(tavix::m365backup::FormatVolumeTime(*t));
  if (back && *back != *t) __builtin_trap();
  return 0;
}
