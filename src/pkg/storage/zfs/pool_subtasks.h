// The subtasks that build, grow and delete ZFS pools, replace their disks, add or take
// away their hot spares and drive their scrubs. Each prepares its new disks through
// the storage-stack tool, runs the storage-core tool (tavstgcore) under sudo within the
// operation time-out, reads the pool status back where it must learn what the tool made,
// publishes the internal events the backend's subscribers follow and returns its result
// record (task.h). A subtask never retries and never undoes what it did before a failure.
//
//   auto create = NewZfsCreatePool(env, {.tmp_pool_id = id, .pool_number = 1, ...});
//   auto add = NewZfsAddVdev(env, id, "raidz1", locations, 2);
//
// Pool names and device keys that reach a tool are checked first (ErrInvalidName); a tool
// failure also goes to the error sink (the analytics' error reports).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pkg/storage/lvm/pool_subtasks.h"
#include "pkg/storage/records.h"
#include "pkg/storage/zfs/task.h"

namespace tavix::pkg::storage::zfs {

using lvm::SubTaskEnv;

struct CreatePoolSpec {
  std::string tmp_pool_id;
  int pool_number = 0;
  std::string pool_name;
  RaidLevel raid_level;
  std::vector<DiskLocation> disk_locations;  // the first data group
  bool is_force = false;
  DiskType disk_type;  // of the creation's first known disk: "SSD" gets the larger dedup quota
};
ZfsSubTaskPtr NewZfsCreatePool(SubTaskEnv env, CreatePoolSpec spec);
// pool_name empty for the special vdev: the pool of a create result just before.
ZfsSubTaskPtr NewZfsAddVdev(SubTaskEnv env, std::string pool_name, RaidLevel level, std::vector<DiskLocation> locations,
                            int target);
ZfsSubTaskPtr NewZfsAddSpecialVdev(SubTaskEnv env, std::string pool_name, std::vector<DiskLocation> locations,
                                   int target);
ZfsSubTaskPtr NewZfsDedupTableQuota(SubTaskEnv env, std::string pool_name, std::string quota = "auto");

struct ExpandVdevSpec {
  std::string pool_name;
  std::string group_type;  // "data" or "metadata"
  std::string vdev_name;
  DiskLocation disk_location;
  int target = 0;
  std::string device_partition;  // a metadata group's first member: the target of its growth
  std::string raid_group_id;
  std::string metadata_group_id;
};
ZfsSubTaskPtr NewZfsExpandVdev(SubTaskEnv env, ExpandVdevSpec spec);

struct ReplaceDiskSpec {
  std::string pool_name;
  DiskLocation old_location;
  DiskLocation new_location;
  std::string group_type;  // "data" or "metadata"; empty for a plain replacement
  int target = 0;
};
// The member replaced during an expansion ("zfsExpandReplaceDisk").
ZfsSubTaskPtr NewZfsExpandReplaceDisk(SubTaskEnv env, ReplaceDiskSpec spec);
// A plain replacement ("zfsReplaceDisk"): its result names the pool and both disks.
ZfsSubTaskPtr NewZfsReplaceDisk(SubTaskEnv env, ReplaceDiskSpec spec);

// A global hot spare added to one pool ("zfsAssignHotSpare") or taken from it
// ("zfsRemoveHotSpare"); neither publishes an event of its own.
ZfsSubTaskPtr NewZfsAssignHotSpare(SubTaskEnv env, std::string pool_name, DiskLocation location);
ZfsSubTaskPtr NewZfsRemoveHotSpare(SubTaskEnv env, std::string pool_name, DiskLocation location);

struct DeletePoolSpec {
  std::string pool_name;
  std::vector<DiskLocation> disk_locations;
  std::vector<std::string> cache_slots_to_cleanup;  // device ids of cache disks serving this pool alone
  bool skip_delete_by_cli = false;                  // the pool has no GUID: nothing for the tool to delete
  bool skip_space_cleanup = false;                  // the pool's storage is gone: its disks are left alone
};
ZfsSubTaskPtr NewZfsDeletePool(SubTaskEnv env, DeletePoolSpec spec);

// The scrub steps: start and resume run the same command; each publishes its own internal
// event on success only.
enum class ScrubStep { kStart, kPause, kResume, kStop };
ZfsSubTaskPtr NewZfsScrub(SubTaskEnv env, std::string pool_id, ScrubStep step);

// The cause's identity (its sentinel, else a tool's exit failure) under a text that carries
// the tool's output after the cause.
[[nodiscard]] pellix::Error WithOutput(const pellix::Error& cause, std::string text);

// The disk clean commands of a deletion: one per enclosure, its disks' slot indexes in the
// order given; disks of an expansion enclosure get "--enclosure <index>".
[[nodiscard]] std::vector<std::vector<std::string>> DiskCleanCommands(const std::vector<DiskLocation>& locations);

}  // namespace tavix::pkg::storage::zfs
