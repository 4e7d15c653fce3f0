// Preparing disks for a ZFS pool and choosing the members a repair replaces: the storage-
// stack tool initialises the disks of a new pool, group or replacement, after which the
// pool knows each disk by its device key. A disk without an identifier has no key and is
// refused before any tool runs.
#pragma once

#include <string>
#include <vector>

#include "pellix/context.h"
#include "pellix/error.h"
#include "pkg/storage/records.h"
#include "pkg/storage/tools.h"
#include "pkg/storage/zfs/records.h"

namespace tavix::pkg::storage::zfs {

// A validation error for the first location without a device key.
[[nodiscard]] pellix::Status RequireDeviceKeys(const std::vector<DiskLocation>& locations);

// Runs `sudo tavstackctl disk-init --type disk --slots <indexes> --feature zfs
// [--enclosure <index>]` and answers the locations' device keys in their order.
[[nodiscard]] pellix::Result<std::vector<std::string>> InitializeDisksAndGetPartitions(
    const pellix::Context& ctx, const Tools& tools, const std::vector<DiskLocation>& locations);

// The disk's SMART state as shown is failed, at risk or empty.
[[nodiscard]] bool IsZFSDiskNeedRepair(const ZfsDisk& disk);

// The device keys a group's repair replaces: the group's members that need repair, then
// its members in a bad pool state ("offline" is not one), each once.
[[nodiscard]] std::vector<std::string> CollectRepairDevicePartitions(const std::vector<ZfsDiskPtr>& pool_disks,
                                                                     const std::vector<RaidGroupMember>& members,
                                                                     const std::string& group_id);

}  // namespace tavix::pkg::storage::zfs
