// What the run executor and the backends of remote backup runs share: the optional
// capabilities a backend object offers for its remote type, the description of one
// rclone-based run that a pre-sync step may change, the stream of events a backend sends
// to the executor while a run transfers, the jobs of one run as the rclone worker queues
// them, and the small interfaces through which the executor reaches the worker, the
// resolution of source folders and the NFS isolation checks.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/drivepath/drivepath.h"
#include "internal/model/remote_backup.h"
#include "internal/model/user.h"
#include "internal/remotebackup/errors.h"
#include "internal/remotebackup/jobreport.h"
#include "internal/remotebackup/runs.h"
#include "pellix/context.h"
#include "pellix/error.h"
#include "pellix/queue/bounded.h"

namespace tavix::remotebackup {

// One progress snapshot of a run. A published snapshot is never changed; a new one
// replaces it.
struct SyncStats {
  std::optional<std::chrono::nanoseconds> eta;  // estimated time to completion
  double speed = 0;                             // bytes per second
  double progress = 0;                          // percent, 0 to 100
  std::int64_t bytes = 0;                       // transferred so far
  std::string current_item;                     // may be empty
  bool operator==(const SyncStats&) const = default;
};

// Kinds of backend events.
inline constexpr std::string_view kSyncEventQueueing = "queueing";  // the run waits for a slot
inline constexpr std::string_view kSyncEventSyncing = "syncing";    // the transfer begins
inline constexpr std::string_view kSyncEventStats = "stats";        // a progress snapshot
inline constexpr std::string_view kSyncEventError = "error";        // the run failed
inline constexpr std::string_view kSyncEventSuccess = "success";    // the transfer succeeded

// One event of a backend to the executor. Any other type is ignored.
struct SyncEvent {
  std::string type;
  std::optional<pellix::Error> err;  // of an "error" event
  SyncStats stats;                   // of a "stats" event
};

// The event queue of one run holds this many events, so that a backend sending
// statistics is not slowed by notification delivery or database writes.
inline constexpr std::size_t kSyncEventQueueCapacity = 1000;
using SyncEventQueue = pellix::queue::Bounded<SyncEvent>;

// A send-only end of a queue that may be absent. Send does nothing without a queue (or
// once the queue is closed); otherwise it waits until the queue takes the value or ctx
// ends, whichever comes first.
template <typename T>
class EventEmitter {
 public:
  EventEmitter() = default;
  explicit EventEmitter(std::shared_ptr<pellix::queue::Bounded<T>> queue) : queue_(std::move(queue)) {}

  void Send(const pellix::Context& ctx, T value) const {
    if (!queue_) return;
    (void)queue_->Push(ctx, std::move(value));  // closed or ctx ended: nobody takes it
  }
  [[nodiscard]] bool HasQueue() const { return queue_ != nullptr; }

 private:
  std::shared_ptr<pellix::queue::Bounded<T>> queue_;
};
using SyncEventEmitter = EventEmitter<SyncEvent>;

// A run's start outcome as the caller of a run sees it first: none when the run started
// (or was accepted and skipped), the failure when it was refused or failed before its
// transfer began.
using StartOutcome = std::optional<pellix::Error>;
using StartOutcomeQueue = pellix::queue::Bounded<StartOutcome>;
using StartOutcomeEmitter = EventEmitter<StartOutcome>;

// A remote given on the command line instead of the task's own: the rclone backend type,
// the remote name and the rclone options (which may hold the account's secret; they
// travel in the child's environment, never in its arguments or a log).
struct OverwriteRemoteParams {
  std::string typ;
  std::string name;
  std::map<std::string, std::string> params;
};

// The description of one rclone-based run. The executor fills it; a pre-sync step may
// change the destination and the transfer settings before the worker uses it.
struct ExecuteSyncParameters {
  RemoteBackupTask task;
  RemoteBackupTaskRun task_run;  // as it was when the parameters were built
  std::string remote_name;       // the task's rclone remote
  // The source folders that take part, in task order, and the display name of the drive
  // of each; both lists have the same length. An entry that could not be resolved is
  // absent.
  std::vector<std::optional<drivepath::PathHelper>> src_phs;
  std::vector<std::string> src_drive_names;
  std::string destination;  // the run's folder on the remote
  // The destination as the user knows it, for answers, when `destination` is a place
  // the user does not see (a local drive's folder on disk: "<drive name>/<path in it>").
  // Empty: `destination` itself.
  std::string shown_destination;
  // The destination drive's folder on disk and the drive's name, for the same purpose;
  // both empty when the destination is not on disk.
  std::string disk_root;
  std::string shown_root;
  std::optional<int> multi_thread_streams;
  std::optional<int> transfers;
  std::optional<OverwriteRemoteParams> overwrite_remote;
  bool keep_data = false;  // copy instead of mirroring
  std::vector<std::string> extra_args;
  std::string dest_drive_type;  // of a "local" task's destination drive
  bool dest_encrypted = false;  // the destination drive is (being) encrypted or decrypted
};

// What a transfer gives back: one report per source folder (may be empty) and the
// run's failure, if any.
struct SyncOutcome {
  std::vector<BackendJobReport> reports;
  std::optional<pellix::Error> err;
};

// A backend object registered for a remote type. It has no operations of its own: the
// executor and the task manager look, at each use, for the capabilities below.
class ExecuteHook {
 public:
  virtual ~ExecuteHook() = default;
};
using ExecuteHooks = std::map<std::string, std::shared_ptr<ExecuteHook>, std::less<>>;

// Runs before the worker is given an rclone-based run; an error ends the run.
class ExecutePreSyncHook : public virtual ExecuteHook {
 public:
  [[nodiscard]] virtual pellix::Status PreSync(const pellix::Context& ctx, ExecuteSyncParameters& params) = 0;
};

// Does the whole transfer instead of the rclone path. `caller_ctx` is the context of the
// caller of the run, `run_ctx` the run's own (it ends when the run is stopped); events go
// to `events`.
class ExecuteFullSyncHook : public virtual ExecuteHook {
 public:
  [[nodiscard]] virtual SyncOutcome FullSync(const pellix::Context& caller_ctx, const pellix::Context& run_ctx,
                                             RemoteBackupTask task, const RemoteBackupTaskRun& run,
                                             const SyncEventEmitter& events) = 0;
};

// Runs after the worker returned an rclone-based run, with the worker's failure.
class ExecutePostSyncHook : public virtual ExecuteHook {
 public:
  virtual void PostSync(const pellix::Context& ctx, const ExecuteSyncParameters& params,
                        const std::optional<pellix::Error>& err) = 0;
};

// Checks the health of a task's destination.
class ExecuteHealthCheckHook : public virtual ExecuteHook {
 public:
  [[nodiscard]] virtual pellix::Status CheckHealth(const pellix::Context& ctx, const RemoteBackupTask& task) = 0;
};

// Pushes a task's configuration to its backend again.
class ExecuteConfigSyncHook : public virtual ExecuteHook {
 public:
  virtual void SyncConfig(const Uuid& task_id) = 0;
};

// Reacts to a run's final record, after its outcome has been recorded.
class ExecuteRunFinishedHook : public virtual ExecuteHook {
 public:
  virtual void RunFinished(const pellix::Context& ctx, const RemoteBackupTask& task, const RemoteBackupTaskRun& run) = 0;
};

// The capability of that type, or null when the hook lacks it.
template <typename Capability>
[[nodiscard]] std::shared_ptr<Capability> HookAs(const std::shared_ptr<ExecuteHook>& hook) {
  return std::dynamic_pointer_cast<Capability>(hook);
}

// One rclone job: the local source and the destination ("remote:path").
struct SyncRunParameters {
  std::string src_fs;
  std::string dst_fs;
  bool operator==(const SyncRunParameters&) const = default;
};

// The jobs of one run as the worker queues them. Each job writes only its own entry of
// `reports`; the worker keeps the signal that tells the run its jobs have ended.
struct SyncJobRequest {
  pellix::Context ctx = pellix::Context::Background();  // the run's; ends when the run is stopped
  std::vector<SyncRunParameters> runs;
  ExecuteSyncParameters params;
  SyncEventEmitter em;
  std::vector<BackendJobReport> reports;  // one per job, same order as `runs`
};

// The rclone sync task worker as the executor uses it.
class SyncTaskWorker {
 public:
  virtual ~SyncTaskWorker() = default;
  virtual void Start() = 0;
  // Ends the worker tasks and waits for them; jobs in progress are interrupted.
  virtual void Stop() = 0;
  // Runs the run's jobs: one report per entry of `params.src_phs`, and the failure.
  [[nodiscard]] virtual SyncOutcome Sync(const pellix::Context& ctx, const SyncEventEmitter& em,
                                         const ExecuteSyncParameters& params) = 0;
};

// The source folders of a run, resolved: one path helper (absent when the folder cannot
// be resolved) and one drive display name (empty then) per source folder.
struct SourcePaths {
  std::vector<std::optional<drivepath::PathHelper>> helpers;
  std::vector<std::string> names;
};

// Resolution of a run's source folders and the probe of its destination drive.
class RunSources {
 public:
  virtual ~RunSources() = default;
  // Failures are logged and leave the folder's entry absent.
  [[nodiscard]] virtual SourcePaths GetSourcePaths(const pellix::Context& ctx, std::span<const std::string> source_dirs,
                                                   const model::User& creator) = 0;
  // Whether the destination drive is encrypted; kErrDriveMigrating when the run must be
  // skipped. Other failures are logged and answered "not encrypted".
  [[nodiscard]] virtual pellix::Result<bool> ProbeDstDriveState(const pellix::Context& ctx, const RemoteBackupTask& task) = 0;
};

// The NFS isolation of the drives of a run.
class NFSIsolationChecker {
 public:
  virtual ~NFSIsolationChecker() = default;
  // Whether any shared drive among the source folders is NFS-isolated.
  [[nodiscard]] virtual pellix::Result<bool> IsSourceDirsNFSIsolated(const pellix::Context& ctx,
                                                                     std::span<const std::string> source_dirs) = 0;
  // Whether the destination drive of an "rsync" or "local" task is NFS-isolated.
  [[nodiscard]] virtual pellix::Result<bool> IsDestinationDirNFSIsolated(const pellix::Context& ctx,
                                                                         std::string_view destination_dir,
                                                                         std::string_view remote_type) = 0;
};

}  // namespace tavix::remotebackup
