// The figures the ZFS backend reads from the kernel and the pool's root dataset (the
// arcstats file, the mount table, the used and available properties): any bytes give
// figures within their range, never a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pkg/storage/zfs/status.h"

namespace zfs = tavix::pkg::storage::zfs;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto cache = zfs::CreateZfsCacheFromL2Cache({}, zfs::ParseArcstats(text));
  if (!(cache.read_hit_rate >= 0 && cache.read_hit_rate <= 100)) std::abort();
  auto mount = zfs::MountPointFromProcMounts(text, "tank");
  if (mount.status == tavix::pkg::storage::mount_status::kMounted && mount.mount_point.empty()) std::abort();
  if (auto space = zfs::ParseRootSpace(text); space && space->capacity < space->usage) std::abort();
  return 0;
}
