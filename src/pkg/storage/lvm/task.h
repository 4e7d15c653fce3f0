// The task model of the storage changes. A change to a pool, a RAID group, a hot spare or
// the SSD cache is a task: a named, ordered list of subtasks, each of which runs one
// storage tool command and reports a result record. The serial handler runs one batch of
// tasks at a time on a worker of its own, hands each subtask the previous one's result,
// stops a task at its first failure, fills in "unexecuted" records for what never ran and
// turns every task into one public storage event.
//
//   TaskHandler handler(log, bus, TaskToEvent, Unexecuted);
//   handler.Submit(service_ctx, std::move(task));  // queued and started, or "task is processing"
//   handler.Join();                                // on stop: waits for the batch
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "pellix/context.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"
#include "pkg/storage/bus.h"
#include "pkg/storage/events.h"
#include "pkg/storage/records.h"

namespace tavix::pkg::storage::lvm {

// Work is refused while a batch runs with storage::ErrTaskIsProcessing.

namespace subtask_status {
inline constexpr std::string_view kSuccessful = "successful";
inline constexpr std::string_view kFailed = "failed";
inline constexpr std::string_view kUnexecuted = "unexecuted";
}  // namespace subtask_status

namespace task_name {
inline constexpr std::string_view kCreatePool = "createPool";
inline constexpr std::string_view kUpdatePool = "updatePool";
inline constexpr std::string_view kDeletePool = "deletePool";
inline constexpr std::string_view kAssignHotspare = "assignHotspare";
inline constexpr std::string_view kRemoveHotspare = "removeHotspare";
inline constexpr std::string_view kConvertHotspare = "convertHotspare";
inline constexpr std::string_view kCreateCache = "createCache";
inline constexpr std::string_view kUpdateCache = "updateCache";
inline constexpr std::string_view kRemoveCache = "removeCache";
inline constexpr std::string_view kStartScrub = "startScrub";
inline constexpr std::string_view kPauseScrub = "pauseScrub";
inline constexpr std::string_view kResumeScrub = "resumeScrub";
inline constexpr std::string_view kCancelScrub = "cancelScrub";
}  // namespace task_name

namespace subtask_name {
inline constexpr std::string_view kCreatePool = "createPool";
inline constexpr std::string_view kAddRaidGroup = "addRaidGroup";
inline constexpr std::string_view kUpdateRaidLevel = "updateRaidLevel";
inline constexpr std::string_view kExpandRaidGroup = "expandRaidGroup";
inline constexpr std::string_view kDeletePool = "deletePool";
inline constexpr std::string_view kAssignHotSpare = "assignHotSpare";
inline constexpr std::string_view kRemoveHotSpare = "removeHotSpare";
inline constexpr std::string_view kEraseDisk = "eraseDisk";
inline constexpr std::string_view kCreateCache = "createCache";
inline constexpr std::string_view kRepairCache = "repairCache";
inline constexpr std::string_view kRemoveCache = "removeCache";
inline constexpr std::string_view kClearCacheDirtyBlock = "clearCacheDirtyBlock";
inline constexpr std::string_view kScrubStart = "scrubStart";
inline constexpr std::string_view kScrubPause = "scrubPause";
inline constexpr std::string_view kScrubResume = "scrubResume";
inline constexpr std::string_view kScrubStop = "scrubStop";
}  // namespace subtask_name

// The result records of the subtasks; every one carries a status of subtask_status.
struct CreatePoolResult {
  int raid_group_number = 0;
  std::string pool_name;
  std::string pool_id;
  std::string status;
  bool operator==(const CreatePoolResult&) const = default;
};
struct AddRaidGroupResult {
  int raid_group_number = 0;
  std::string pool_name;
  std::string pool_id;
  std::string raid_group_device;
  std::string raid_group_id;
  std::string status;
  bool operator==(const AddRaidGroupResult&) const = default;
};
struct UpdateRaidLevelResult {
  int raid_group_number = 0;
  std::string status;
  bool operator==(const UpdateRaidLevelResult&) const = default;
};
struct ExpandRaidGroupResult {
  int raid_group_number = 0;
  std::string status;
  bool operator==(const ExpandRaidGroupResult&) const = default;
};
struct DeletePoolResult {
  std::string status;
  bool operator==(const DeletePoolResult&) const = default;
};
// The hot-spare, erase, cache and scrub results: their kind is the subtask's name.
struct DiskStepResult {
  std::string kind;  // assignHotSpare, removeHotSpare, eraseDisk
  std::string status;
  bool operator==(const DiskStepResult&) const = default;
};
struct CacheStepResult {
  std::string kind;  // createCache, repairCache, removeCache, clearCacheDirtyBlock
  std::string pool_id;
  CacheMode mode;
  std::vector<std::string> slot_ids;
  std::string status;
  bool operator==(const CacheStepResult&) const = default;
};
struct ScrubStepResult {
  std::string kind;  // scrubStart, scrubPause, scrubResume, scrubStop
  std::string status;
  bool operator==(const ScrubStepResult&) const = default;
};

// std::monostate: a subtask that returned no result.
using SubTaskResult = std::variant<std::monostate, CreatePoolResult, AddRaidGroupResult, UpdateRaidLevelResult,
                                   ExpandRaidGroupResult, DeletePoolResult, DiskStepResult, CacheStepResult,
                                   ScrubStepResult>;

class SubTask {
 public:
  virtual ~SubTask() = default;
  struct Outcome {
    SubTaskResult result;
    pellix::Status status = pellix::Ok();
  };
  // Runs under ctx; input is the previous subtask's result (monostate for the first); the
  // subtask publishes its internal events on bus.
  virtual Outcome Execute(const pellix::Context& ctx, const SubTaskResult& input, const EventBus& bus) = 0;
  virtual std::string_view Name() const = 0;
  // The RAID group number the subtask builds, changes or grows; absent for the others.
  virtual std::optional<int> TargetNumber() const { return std::nullopt; }
};
using SubTaskPtr = std::shared_ptr<SubTask>;

// What the creator of a task records for its event; the handler adds the results.
struct TaskMetadata {
  int pool_number = 0;
  std::string pool_id;
  RaidLevel prefer_level;
  std::vector<DiskName> disks;
  PoolStatus pool_status;
  bool has_cache = false;
  std::string slot_id;
  DiskType disk_type;
  CacheMode cache_mode;
  CacheStatus cache_status;
  std::vector<SubTaskResult> results;  // one per subtask after a run, in subtask order
};

struct Task {
  std::string name;
  std::vector<SubTaskPtr> subtasks;
  TaskMetadata metadata;
};

// The public event a finished task ends in.
using TaskEvent = std::variant<PoolAddedEvent, PoolUpdatedEvent, PoolRemovedEvent, CacheAddedEvent, CacheUpdatedEvent,
                               CacheRemovedEvent, DiskHotSpareUpdatedEvent>;
using TaskToEventFn = std::function<std::optional<TaskEvent>(const Task&)>;
// Placeholders for the subtasks from index `first` on, which never ran.
using UnexecutedFn = std::function<std::vector<SubTaskResult>(const Task&, std::size_t first)>;

// The backend's conversions: pure functions of the task.
[[nodiscard]] std::optional<TaskEvent> TaskToEvent(const Task& task);
[[nodiscard]] std::vector<SubTaskResult> Unexecuted(const Task& task, std::size_t first);
[[nodiscard]] OperationStatus DiskTaskStatus(const Task& task);
void PublishTaskEvent(const EventBus& bus, const TaskEvent& event);
// The payload with its field names, for the log.
[[nodiscard]] std::string ShowTaskEvent(const TaskEvent& event);
[[nodiscard]] std::string_view ResultStatus(const SubTaskResult& r);

// One batch at a time. The batch runs on the handler's worker; the handler joins it on
// Join and on destruction.
class TaskHandler {
 public:
  TaskHandler(pellix::logger::LoggerPtr log, std::shared_ptr<const EventBus> bus, TaskToEventFn to_event,
              UnexecutedFn unexecuted);
  ~TaskHandler();
  TaskHandler(const TaskHandler&) = delete;
  TaskHandler& operator=(const TaskHandler&) = delete;

  // Queues a task for the next Run; ErrTaskIsProcessing while a batch runs.
  pellix::Status AddTask(Task task);
  // Starts the queued batch and returns at once; ErrTaskIsProcessing while a batch runs.
  pellix::Status Run(const pellix::Context& ctx);
  // Queues the task and starts its batch in one step, so two submitters on an idle handler
  // never both believe their task runs: one runs, the other gets ErrTaskIsProcessing.
  pellix::Status Submit(const pellix::Context& ctx, Task task);
  [[nodiscard]] bool Busy() const;
  // Waits for the running batch, if any.
  void Join();

 private:
  void Start(const pellix::Context& ctx);  // under mu_, busy_ set
  void RunBatch(const pellix::Context& ctx);
  pellix::Status RunTask(const pellix::Context& ctx, Task& task);
  void Publish(const Task& task);

  pellix::logger::LoggerPtr log_;
  std::shared_ptr<const EventBus> bus_;
  TaskToEventFn to_event_;
  UnexecutedFn unexecuted_;
  mutable std::mutex mu_;
  std::vector<Task> tasks_;
  bool busy_ = false;
  std::thread worker_;
  std::mutex join_mu_;  // one joiner at a time
};

}  // namespace tavix::pkg::storage::lvm
