// The run executor: carries one run of a remote backup task from admission to its final
// record. It admits one run per task and a configured number of runs at once (the run
// slots, shared by every backend), creates the run record, checks the destination,
// hands the work to the backend of the task's remote type (or to the rclone worker),
// turns the backend's events into run states, saved progress and client notifications,
// and at the end records the outcome, notifies, reports the outcome event and lets the
// backend react. It also stops runs, fails runs that nothing executes any more, and can
// hold its registry still while the exported logs of old runs are collected.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/remotebackup/hooks.h"
#include "internal/remotebackup/notifier.h"
#include "internal/remotebackup/outcome_events.h"
#include "internal/remotebackup/runs.h"
#include "internal/remotebackup/task_manager.h"
#include "pellix/context.h"
#include "pellix/database/database.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"
#include "pellix/required.h"

namespace tavix::remotebackup {

inline constexpr pellix::Sentinel kErrTaskAlreadyRunning{"backup task is already running", pellix::Kind::kConflict};
inline constexpr pellix::Sentinel kErrXQSBackendNotRegistered{"xqs backend not registered", pellix::Kind::kUnavailable};

// Lets a progress notification through when the value changed, or when the same value
// was last let through a second or more ago.
class ProgressThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  [[nodiscard]] bool Allow(Clock::time_point now, double progress);

 private:
  bool had_ = false;
  Clock::time_point last_{};
  double progress_ = 0;
};

// Required: db, worker, system, sources, nfs (Check, when the executor is made); the others
// say what their absence means.
struct ExecutorOptions {
  pellix::logger::LoggerPtr log;  // topic "remoteBackupTaskManager"; null: discarded
  std::shared_ptr<pellix::database::Service> db;
  // Null: no outcome events (a console without the event center).
  std::shared_ptr<EventReporter> events;
  std::shared_ptr<SyncTaskWorker> worker;           // runs the rclone-based types
  std::shared_ptr<SystemManager> system;            // the console name of destination folders
  std::shared_ptr<RunSources> sources;              // source folders and destination drive probe
  std::shared_ptr<NFSIsolationChecker> nfs;         // which source and destination drives are NFS-isolated
  // Null: no client notifications (a console without the notification service).
  std::shared_ptr<TaskRunNotifMgr> notifications;
  ExecuteHooks hooks;                               // backend by remote type; a type without one has no pre- or post-sync step
  int parallel_tasks = 1;                           // run slots; below 1 counts as 1

  [[nodiscard]] pellix::Status Check() const {
    return pellix::RequireMembers("remotebackup::ExecutorOptions",
                                  {PX_MEMBER(db), PX_MEMBER(worker), PX_MEMBER(system), PX_MEMBER(sources), PX_MEMBER(nfs)});
  }
};

class BackupTaskExecutor final : public RunExecutor {
 public:
  explicit BackupTaskExecutor(ExecutorOptions options);
  // Waits for the background tasks that are still delivering.
  ~BackupTaskExecutor() override;
  BackupTaskExecutor(const BackupTaskExecutor&) = delete;
  BackupTaskExecutor& operator=(const BackupTaskExecutor&) = delete;

  // Start-up wiring: adds backends after the built-in ones; an added entry replaces one
  // of the same remote type.
  void AddHooks(const ExecuteHooks& hooks);
  // The backend of a remote type, or null.
  [[nodiscard]] std::shared_ptr<ExecuteHook> Hook(std::string_view remote_type) const;

  // Runs the task now with a new "pending" record of that trigger and returns when the
  // run has ended. The first start outcome goes to `outcome` (may be null): none when the
  // run started or was accepted and skipped, the failure when it was refused or failed
  // before its transfer. The result is the run's failure joined with that of recording
  // its outcome.
  [[nodiscard]] pellix::Status Run(const pellix::Context& ctx, std::string_view trigger,
                                   std::shared_ptr<StartOutcomeQueue> outcome, const RemoteBackupTask& task);
  // The same with the record `make_run` supplies (an interrupted run's own), without a
  // start outcome.
  using RunSupplier = std::function<pellix::Result<RemoteBackupTaskRun>(const pellix::Context&)>;
  [[nodiscard]] pellix::Status Resume(const pellix::Context& ctx, RunSupplier make_run, const RemoteBackupTask& task);

  [[nodiscard]] pellix::Status Stop(const pellix::Context& ctx, const RemoteBackupTask& task) override;
  [[nodiscard]] pellix::Status StopAndWait(const pellix::Context& ctx, const pellix::Error& cause,
                                           const RemoteBackupTask& task) override;

  // The ids (36-character text) of the runs being executed; until Unfreeze no run is
  // admitted, finishes, is stopped or looked up. Always pair with Unfreeze.
  [[nodiscard]] std::set<std::string> Freeze();
  void Unfreeze();

  // Fails the unfinished runs (other than cloud-storage ones) that no run of this
  // process executes.
  [[nodiscard]] pellix::Status CheckTaskRuns(const pellix::Context& ctx);
  // Of the given runs, those that no run of this process executes, in order.
  [[nodiscard]] std::vector<RemoteBackupTaskRun> FilterRunningTaskRuns(std::vector<RemoteBackupTaskRun> runs);

  void StartWorker();
  // Stops the worker, then waits until every notification is delivered and every outcome
  // event reported.
  void StopWorker();

  [[nodiscard]] std::optional<SyncStats> RunStats(const Uuid& task_id, const Uuid& run_id) const override;

  // Marks a run that nobody executes failed with the cause and announces it; the result
  // is the marking's failure.
  [[nodiscard]] pellix::Status FailIdleRun(const pellix::Context& ctx, RemoteBackupTaskRun& run, const pellix::Error& cause,
                                           const RemoteBackupTask& task);
  // The finished notification and the outcome event of such a run, and, when its
  // record was written, the backend's reaction.
  void AnnounceRunFailed(const pellix::Error& cause, bool recorded, const RemoteBackupTask& task,
                         const RemoteBackupTaskRun& run);

  void DispatchRunFinished(const RemoteBackupTask& task, const RemoteBackupTaskRun& run) override;
  void SyncXQSConfig(const Uuid& task_id) override;

  struct TaskSyncInfo;

 private:
  struct RunState;
  using MakeRun = std::function<pellix::Result<RemoteBackupTaskRun>(const pellix::Context&)>;

  [[nodiscard]] pellix::Status Execute(const pellix::Context& ctx, const MakeRun& make_run,
                                       std::shared_ptr<StartOutcomeQueue> outcome, const RemoteBackupTask& task);
  [[nodiscard]] SyncOutcome Sync(RunState& rs);
  void Subscribe(RunState& rs, SyncEventQueue& events);
  // Takes a run slot; the release function, or the context's failure.
  [[nodiscard]] pellix::Result<std::function<void()>> AcquireConcurrencySlot(const pellix::Context& ctx,
                                                                             const std::function<void()>& on_wait);
  [[nodiscard]] pellix::Status StopWithErr(const pellix::Context& ctx, const pellix::Error& cause, const RemoteBackupTask& task,
                                           std::shared_ptr<TaskSyncInfo>* entry_out);
  void OfferStartOutcome(const std::shared_ptr<StartOutcomeQueue>& queue, StartOutcome value);
  void DispatchPostSync(const pellix::Context& ctx, const ExecuteSyncParameters& params, const std::optional<pellix::Error>& err);
  [[nodiscard]] std::unique_lock<std::mutex> LockRegistry() const;

  ExecutorOptions o_;
  RunRecords records_;
  mutable std::shared_mutex hooks_mu_;
  ExecuteHooks hooks_;

  mutable std::mutex sync_info_map_lock_;
  mutable std::condition_variable frozen_cv_;
  bool frozen_ = false;
  std::map<Uuid, std::shared_ptr<TaskSyncInfo>> sync_info_map_;

  std::shared_ptr<BackgroundTasks> wg_ = std::make_shared<BackgroundTasks>();

  // The run slots.
  std::mutex slots_mu_;
  std::condition_variable_any slots_cv_;
  int slots_used_ = 0;
  int slots_ = 1;
};

[[nodiscard]] std::shared_ptr<BackupTaskExecutor> NewBackupTaskExecutor(ExecutorOptions options);

}  // namespace tavix::remotebackup
