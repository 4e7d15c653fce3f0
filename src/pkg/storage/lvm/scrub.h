// Which RAID groups of a pool a scrub acts on, on the LVM/Btrfs backend, where each group is
// an md array: the groups a scrub may start on, and the groups whose scrub is paused (the
// kernel shows their sync as "frozen").
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "pkg/storage/lvm/model.h"

namespace tavix::pkg::storage::lvm {

// The devices of the groups a scrub may start on: only while the pool is
// "fullyOperational" or "raidBadBlocksDetected"; data groups of two members or more at
// raid5/raid6, or at raid1/raid10 while the pool's bad blocks are at the warning level.
[[nodiscard]] std::vector<std::string> EligibleScrubDevices(const PoolState& pool);

// The devices of the redundant data groups whose md sync state reads "frozen".
using SyncActionReader = std::function<std::string(const std::string& device)>;
[[nodiscard]] std::vector<std::string> FrozenDevicesForPool(const PoolState& pool, const SyncActionReader& read);

}  // namespace tavix::pkg::storage::lvm
