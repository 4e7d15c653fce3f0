// The ZFS backend's task model: a pool, disk, hot-spare, cache or scrub change is a task, an
// ordered list of subtasks that each report a result record. When a subtask fails, the ones
// after it get placeholder results ("unexecuted"); a finished task becomes at most one
// public storage event, whose status counts the groups, pools or disks that succeeded.
//
//   auto event = ZfsTaskToEvent(task);          // none for scrubs and unknown names
//   if (event) PublishZfsTaskEvent(bus, *event);
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pellix/context.h"
#include "pellix/error.h"
#include "pkg/storage/bus.h"
#include "pkg/storage/events.h"
#include "pkg/storage/records.h"

namespace tavix::pkg::storage::zfs {

namespace zfs_task {
inline constexpr std::string_view kCreatePool = "createPool", kUpdatePool = "updatePool", kDeletePool = "deletePool",
                                  kReplaceDisk = "replaceDisk", kAssignHotspare = "assignHotspare",
                                  kRemoveHotspare = "removeHotspare", kCreateCache = "createCache",
                                  kUpdateCache = "updateCache", kRemoveCache = "removeCache";
}  // namespace zfs_task

namespace zfs_subtask {
inline constexpr std::string_view kCreatePool = "zfsCreatePool", kAddVdev = "zfsAddVdev",
                                  kAddSpecialVdev = "zfsAddSpecialVdev", kExpandVdev = "zfsExpandVdev",
                                  kReplaceDisk = "zfsReplaceDisk", kExpandReplaceDisk = "zfsExpandReplaceDisk",
                                  kDeletePool = "zfsDeletePool", kAssignHotSpare = "zfsAssignHotSpare",
                                  kRemoveHotSpare = "zfsRemoveHotSpare", kCreateCache = "zfsCreateCache",
                                  kRemoveCache = "zfsRemoveCache", kUpdateCache = "zfsUpdateCache",
                                  kReassignCache = "zfsReassignCache", kDedupTableQuota = "zfsDedupTableQuota",
                                  kScrubStart = "zfsScrubStart", kScrubPause = "zfsScrubPause",
                                  kScrubResume = "zfsScrubResume", kScrubStop = "zfsScrubStop";
}  // namespace zfs_subtask

inline constexpr std::string_view kGroupData = "data", kGroupMetadata = "metadata";

// The result records; each carries "successful", "failed" or "unexecuted".
struct ZfsCreatePoolResult {
  int raid_group_number = 0;
  std::string pool_id;
  std::string pool_name;
  std::string status;
  bool operator==(const ZfsCreatePoolResult&) const = default;
};
struct ZfsAddVdevResult {
  int vdev_number = 0;
  std::string status;
  bool operator==(const ZfsAddVdevResult&) const = default;
};
struct ZfsAddSpecialVdevResult {
  int vdev_number = 0;
  std::string status;
  bool operator==(const ZfsAddSpecialVdevResult&) const = default;
};
struct ZfsExpandVdevResult {
  int vdev_number = 0;
  std::string group_type;  // "data" or "metadata"
  std::string status;
  bool operator==(const ZfsExpandVdevResult&) const = default;
};
struct ZfsReplaceDiskResult {
  int vdev_number = 0;
  std::string pool_id;
  DiskLocation old_location;
  DiskLocation new_location;
  std::string status;
  bool operator==(const ZfsReplaceDiskResult&) const = default;
};
struct ZfsExpandReplaceDiskResult {
  int vdev_number = 0;
  std::string group_type;
  std::string status;
  bool operator==(const ZfsExpandReplaceDiskResult&) const = default;
};
// The results without a group number: their kind is the subtask's name.
struct ZfsStepResult {
  std::string kind;  // zfsDeletePool, zfsReassignCache, zfsAssignHotSpare, ..., zfsScrubStop
  std::vector<std::string> pool_ids;
  std::vector<std::string> slot_ids;
  std::string status;
  bool operator==(const ZfsStepResult&) const = default;
};

using ZfsSubTaskResult = std::variant<std::monostate, ZfsCreatePoolResult, ZfsAddVdevResult, ZfsAddSpecialVdevResult,
                                      ZfsExpandVdevResult, ZfsReplaceDiskResult, ZfsExpandReplaceDiskResult,
                                      ZfsStepResult>;

class ZfsSubTask {
 public:
  virtual ~ZfsSubTask() = default;
  struct Outcome {
    ZfsSubTaskResult result;
    pellix::Status status = pellix::Ok();
  };
  virtual Outcome Execute(const pellix::Context& ctx, const ZfsSubTaskResult& input, const EventBus& bus) = 0;
  virtual std::string_view Name() const = 0;
  // The group number the subtask builds or changes; 0 for the others.
  virtual int TargetNumber() const { return 0; }
  // "data" or "metadata" for the subtasks that change a group; empty for the others.
  virtual std::string GroupType() const { return {}; }
};
using ZfsSubTaskPtr = std::shared_ptr<ZfsSubTask>;

struct ZfsTaskMetadata {
  int pool_number = 0;
  std::string pool_id;
  std::vector<DiskName> disks;
  PoolStatus pool_status;
  bool has_cache = false;
  std::string slot_id;
  DiskType disk_type;
  std::vector<std::int64_t> pool_numbers;
  CacheStatus cache_status;
  std::vector<ZfsSubTaskResult> results;  // one per subtask after a run, in subtask order
};

struct ZfsTask {
  std::string name;
  std::vector<ZfsSubTaskPtr> subtasks;
  ZfsTaskMetadata metadata;
};

using ZfsTaskEvent = std::variant<PoolAddedEvent, PoolUpdatedEvent, PoolRemovedEvent, DiskReplacedEvent,
                                  DiskHotSpareUpdatedEvent, CacheAddedEvent, CacheUpdatedEvent, CacheRemovedEvent>;

// The public event of a finished task; none for the scrub tasks and unknown names.
[[nodiscard]] std::optional<ZfsTaskEvent> ZfsTaskToEvent(const ZfsTask& task);
// Placeholders for the subtasks after the failed one, in order.
[[nodiscard]] std::vector<ZfsSubTaskResult> GetZFSUnexecuted(const ZfsTask& task, std::size_t failed);
void PublishZfsTaskEvent(const EventBus& bus, const ZfsTaskEvent& event);
// The event's name and status, for the log.
[[nodiscard]] std::string ShowZfsTaskEvent(const ZfsTaskEvent& event);

}  // namespace tavix::pkg::storage::zfs
