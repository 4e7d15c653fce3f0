#include "pkg/storage/lvm/scrub.h"

#include "pkg/storage/scrub.h"
#include "tavix/firmware/storage/v2/space.pb.h"

namespace tavix::pkg::storage::lvm {

std::vector<std::string> EligibleScrubDevices(const PoolState& pool) {
  std::vector<std::string> out;
  if (pool.status != pool_status::kFullyOperational && pool.status != pool_status::kRaidBadBlocksDetected) return out;
  const bool warning = pool.bad_blocks_severity == tavix::firmware::storage::v2::SPACE_ISSUE_SEVERITY_WARNING;
  for (const auto& [id, g] : pool.raid_groups) {
    if (g.is_ssd_cache || g.members.size() < 2 || g.device.empty()) continue;
    if (ScrubbableLevel(g.current_level, warning)) out.push_back(g.device);
  }
  return out;
}

std::vector<std::string> FrozenDevicesForPool(const PoolState& pool, const SyncActionReader& read) {
  std::vector<std::string> out;
  for (const auto& [id, g] : pool.raid_groups) {
    if (g.is_ssd_cache || !RedundantLevel(g.current_level) || g.device.empty()) continue;
    if (read(g.device) == "frozen") out.push_back(g.device);
  }
  return out;
}

}  // namespace tavix::pkg::storage::lvm
