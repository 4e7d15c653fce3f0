// Runs every snapshot operation of a drive as a task under a key (the drive id, or
// "manager" for pool-wide work). Takes, restores and setting upserts go through exclusive
// pools: one task per key at a time, and in a globally exclusive pool (restores on ZFS)
// one task on the whole system. A refused task is not queued: the caller gets
// errors::kErrConcurrent at once and the task never runs. Background tasks run in a task
// group that Stop cancels and joins.
//
//   task::Scheduler sched(task::SchedulerConfig::ForFileSystem(storage::GetFileSystemType()));
//   PX_TRY(sched.Execute(tvorm::ToString(drive_id), take_task));
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "pellix/error.h"
#include "pellix/executor/executor.h"

namespace tavix::snapshot::task {

enum class TaskType : int {
  kSnapshotTake = 0,
  kSnapshotSettingUpsert = 1,
  kSnapshotDelete = 2,
  kSnapshotsDelete = 3,
  kSnapshotRestore = 4,
  kSnapshotsCleanup = 5,
  kSnapshotSettingDelete = 7,
};

class ExclusiveExecutor;

class Task {
 public:
  virtual ~Task() = default;
  [[nodiscard]] virtual pellix::Status Run() = 0;
  [[nodiscard]] virtual TaskType Type() const = 0;

 protected:
  // Frees the task's key in its exclusive pool at once, so that whoever the task then
  // tells of its end can start the key's next task; the pool frees it after Run
  // otherwise. Nothing happens outside an exclusive pool or on a second call.
  void ReleaseKey() {
    if (auto release = std::exchange(release_, {})) release();
  }

 private:
  friend class ExclusiveExecutor;
  std::function<void()> release_;
};
using TaskPtr = std::shared_ptr<Task>;

inline constexpr std::string_view kManagerKey = "manager";

inline constexpr pellix::Sentinel kErrGlobalExclusiveNotEnabled{"global exclusive not enabled", pellix::Kind::kInvalid};

struct RunConfig {
  bool async_run = false;         // the pool's tasks run in the background
  bool global_exclusive = false;  // one task of the pool on the whole system
};

struct SchedulerConfig {
  RunConfig snapshot_take;
  RunConfig snapshot_restore;
  RunConfig snapshot_setting_upsert;
  // The configuration of a storage stack: "ZFS" or any other (Btrfs).
  [[nodiscard]] static SchedulerConfig ForFileSystem(std::string_view fs_type);
};

struct OwnerTask {
  std::string key;
  TaskPtr task;  // null when the owner's task has not started or has ended
};

class ExclusiveExecutorPool;

class Scheduler {
 public:
  explicit Scheduler(SchedulerConfig config);
  // Stop().
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // The refusal, the result of a task run on the caller's thread, or Ok for a task
  // started in the background.
  [[nodiscard]] pellix::Status Execute(const std::string& key, TaskPtr task);
  // The key and task that hold a globally exclusive pool.
  [[nodiscard]] pellix::Result<OwnerTask> GetGlobalExclusiveOwnerTask(TaskType type) const;
  // Cancels nothing that runs: waits for every background task to end; refuses new
  // background tasks afterwards.
  void Stop();

  [[nodiscard]] const SchedulerConfig& config() const { return config_; }

 private:
  [[nodiscard]] ExclusiveExecutorPool* PoolFor(TaskType type) const;

  SchedulerConfig config_;
  std::atomic<bool> stopped_{false};
  std::unique_ptr<pellix::executor::Pool> workers_;
  std::unique_ptr<pellix::executor::TaskGroup> background_;
  std::unique_ptr<ExclusiveExecutorPool> take_;
  std::unique_ptr<ExclusiveExecutorPool> restore_;
  std::unique_ptr<ExclusiveExecutorPool> setting_upsert_;
};

}  // namespace tavix::snapshot::task
