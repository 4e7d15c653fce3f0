// Deduplication-ratio estimates of shared drives on ZFS pools: each estimate runs the ZFS
// debugger's dedup simulation over the drive's dataset as a background task, reports its
// progress while it runs and stores its outcome (status, ratio, estimated savings) as a
// row of zfs_deduplication_ratio_estimations. At most one estimate runs per storage pool
// and at most `max_tasks` in all; every change of one is published on the update
// subject; a deleted shared drive takes its estimates with it.
//
//   auto m = dedup::NewDedupManager({.log = log, .db = db, .tools = tools, .max_tasks = 100});
//   m->Start();
//   PX_ASSIGN_OR_RETURN(auto task, m->CreateDeduplicationRatioEstimationTask(pool_id, drive_id, drive.DrivePath()));
//   ...
//   m->Close();
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/model/records.h"
#include "internal/shareddrive/event/event.h"
#include "internal/tvpath/drivepath.h"
#include "pellix/context.h"
#include "pellix/database/database.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"
#include "pellix/observer/subject/subject.h"
#include "pellix/required.h"
#include "pkg/storage/tools.h"

namespace tavix::storage::dedup {

inline constexpr pellix::Sentinel kErrDatasetBusy{"dataset already has a running task", pellix::Kind::kConflict};
inline constexpr pellix::Sentinel kErrTaskLimit{"task reach limit", pellix::Kind::kTooMany};
inline constexpr pellix::Sentinel kErrTaskNotFound{"task not found", pellix::Kind::kNotFound};
inline constexpr pellix::Sentinel kErrTaskCancelled{"task is cancelled", pellix::Kind::kCanceled};
inline constexpr pellix::Sentinel kErrPoolFull{"worker pool is full", pellix::Kind::kTooMany};

// One unit of background work of the worker pool.
class Task {
 public:
  virtual ~Task() = default;
  // Ends a run and waits until Execute has returned; returns at once when it never ran.
  virtual pellix::Status Cancel() = 0;
  virtual pellix::Status Execute(const pellix::Context& ctx) = 0;
  [[nodiscard]] virtual std::string GetID() const = 0;
  [[nodiscard]] virtual std::uint32_t GetProgress() const = 0;
};
using TaskPtr = std::shared_ptr<Task>;

// A fixed number of workers over one queue that holds twice as many tasks. A worker
// thread is started the first time a task finds every started worker busy, so an idle
// pool holds no threads. Close ends every worker's context and joins them.
class WorkerPool {
 public:
  // Required: none (each member says what its absence means).
  struct Options {
    pellix::logger::LoggerPtr log;  // optional: nothing logged
    std::string name;               // the pool's name in the logs
    int size = 1;                   // workers; 1 when less
    std::function<void(const std::string& task_id)> on_completed;  // absent: nobody is told
    std::function<void(const std::string& task_id, const pellix::Error& err)> on_failed;  // absent: nobody is told
  };
  WorkerPool(const pellix::Context& parent, Options options);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Start();
  // Queues without waiting; kErrPoolFull when the queue is full or the pool is closed.
  [[nodiscard]] pellix::Status Submit(TaskPtr task);
  void Close();
  // How many workers run a task now.
  [[nodiscard]] int Busy() const;

 private:
  struct State;
  std::shared_ptr<State> s_;
};

// What the shared-drive manager publishes its changes on.
using SharedDriveChanges = pellix::observer::subject::Observable<shareddrive::event::Event>;
// Every change of an estimate (the row with the progress of its running task).
using EstimateSubject = pellix::observer::subject::Subject<model::ZFSDeduplicationRatioEstimation>;

struct EstimationQuery {
  std::string status;    // empty: any
  std::string drive_id;  // empty: any
  int limit = 0;         // 0 or less: no limit
  int offset = 0;        // 0 or less: none
};

class DedupManager {
 public:
  virtual ~DedupManager() = default;
  // Cancels every running estimate (each writes "cancelled") and stops the workers.
  virtual void Close() = 0;
  // Starts an estimate of the shared drive; the task's GetID is the row's id. Fails
  // (wrapped) with kErrDatasetBusy, kErrTaskLimit, kErrPoolFull or the database's error.
  [[nodiscard]] virtual pellix::Result<TaskPtr> CreateDeduplicationRatioEstimationTask(
      const std::string& pool_id, const std::string& drive_id, tvpath::DrivePathPtr drive_path) = 0;
  // Cancels a running estimate and waits for it; kErrTaskNotFound when none runs by that id.
  [[nodiscard]] virtual pellix::Status DeleteDeduplicationRatioEstimationTask(const std::string& task_id) = 0;
  // Newest first; running estimates carry their progress.
  [[nodiscard]] virtual pellix::Result<std::vector<model::ZFSDeduplicationRatioEstimation>>
  GetDeduplicationRatioEstimations(const EstimationQuery& query) = 0;
  [[nodiscard]] virtual EstimateSubject& OnDeduplicationRatioEstimationUpdated() = 0;
  // Follows deleted shared drives: their estimates are cancelled and their rows removed.
  virtual void OnSharedDriveChanged(SharedDriveChanges& changes) = 0;
  // Deletes the rows an earlier process left "running", then starts the workers.
  virtual void Start() = 0;
};

// Required: log, db, tools (Check, when the manager is made).
struct Options {
  pellix::logger::LoggerPtr log;
  std::shared_ptr<pellix::database::Service> db;
  // Where "sudo", "zdb" and "pkill" are taken from.
  std::shared_ptr<const pkg::storage::Tools> tools;
  int max_tasks = 100;
  // Bytes kept of the debugger's standard output (its report is a few KiB).
  std::size_t output_limit = 4 << 20;

  [[nodiscard]] pellix::Status Check() const {
    return pellix::RequireMembers("storage::dedup::Options", {PX_MEMBER(log), PX_MEMBER(db), PX_MEMBER(tools)});
  }
};

[[nodiscard]] std::shared_ptr<DedupManager> NewDedupManager(Options options);

}  // namespace tavix::storage::dedup
