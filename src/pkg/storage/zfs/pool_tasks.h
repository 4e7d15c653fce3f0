// The tasks of the ZFS pool operations, built from a checked request: the subtasks in the
// order they run and the task's metadata. A creation builds its first data group, then the
// further ones, the metadata group and its deduplication quota; an update adds groups
// numbered after the pool's own and widens at most one group, the new disks first taking
// the place of its failed or missing members; a deletion deletes the pool and cleans the
// disks of its groups.
//
//   auto task = BuildCreatePoolTask(env, opts, *tmp_pool, IndexOf(disks));
//   if (task) handler.SubmitTask(ctx, "createPool", task->subtasks, task->metadata);
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "pellix/error.h"
#include "pkg/storage/records.h"
#include "pkg/storage/zfs/pool_subtasks.h"
#include "pkg/storage/zfs/records.h"
#include "pkg/storage/zfs/task.h"

namespace tavix::pkg::storage::zfs {

// What the builders read of the disk cache.
struct DiskIndex {
  // Known slots only, in the order given.
  std::function<std::vector<DiskLocation>(const std::vector<std::string>& slot_ids)> locations;
  // One name per slot id; an unknown slot gets the enclosure type "unknown".
  std::function<std::vector<DiskName>(const std::vector<std::string>& slot_ids)> names;
  std::function<std::optional<std::string>(const std::string& device_key)> slot_of_device;
};
[[nodiscard]] DiskIndex IndexOf(const ZfsDiskCache& disks);

struct PoolTask {
  std::vector<ZfsSubTaskPtr> subtasks;
  ZfsTaskMetadata metadata;
};

// The number of the first new group: the smallest from 1 that no existing group has.
[[nodiscard]] int FirstFreeGroupNumber(const std::set<int>& existing);

// "createPool" over the temporary pool; "no valid disk locations" for a group without a
// known disk.
[[nodiscard]] pellix::Result<PoolTask> BuildCreatePoolTask(const SubTaskEnv& env, const PoolCreateOpts& opts,
                                                           const ZfsPool& tmp_pool, const DiskIndex& disks);
// "updatePool"; `member_disks` are the disks behind the pool's group members. Fails with
// "no valid disk locations", "vdev <id> not found" or "special vdev <id> not found".
[[nodiscard]] pellix::Result<PoolTask> BuildUpdatePoolTask(const SubTaskEnv& env, const PoolUpdateOpts& opts,
                                                           const ZfsPool& pool,
                                                           const std::vector<ZfsDiskPtr>& member_disks,
                                                           const DiskIndex& disks);
// "deletePool": the pool's members of every group are cleaned unless its storage is gone,
// and the cache SSDs that served this pool alone (their device ids) are wiped.
[[nodiscard]] PoolTask BuildDeletePoolTask(const SubTaskEnv& env, const ZfsPool& pool, const DiskIndex& disks,
                                           std::vector<std::string> cache_slots_to_cleanup = {});

}  // namespace tavix::pkg::storage::zfs
