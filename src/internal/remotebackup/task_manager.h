// The remote backup task manager: the one object through which the rest of the daemon
// creates, reads and deletes remote backup tasks, with the checks a new task passes
// (schedule, remote configuration, destination drive, write-once drives, an existing
// destination folder) and the undo of every step when a later one fails.
//
// It also starts and stops runs (through the run executor it owns), pauses, resumes and
// deletes lists of tasks, and reacts to what changes around the tasks: ejected USB
// drives, remote access turned off, deleted users, restored cloud-storage tasks awaiting
// the owner's decision and a change of the console's owner.
//
// The collaborators it calls are the small interfaces below; the daemon wiring hands it
// the schedule manager, the remote configuration and destination managers, the
// directory operator, the system facts, the identity service and what the run executor
// is built from (the worker, the backends by remote type, ...).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/cleanup/housekeeper/housekeeper.h"
#include "internal/model/remote_backup.h"
#include "internal/model/tavos_user.h"
#include "internal/model/user.h"
#include "internal/remotebackup/events.h"
#include "internal/remotebackup/hooks.h"
#include "internal/remotebackup/runs.h"
#include "pellix/context.h"
#include "pellix/database/database.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"
#include "pellix/required.h"
#include "pellix/fileio/fd.h"
#include "pellix/queue/bounded.h"
#include "pkg/rollback/rollback.h"
#include "pkg/tvstream/tvstream.h"

namespace tavix::remotebackup {

using model::RemoteBackupRemote;
using model::SnapshotSchedule;

class BackupTaskExecutor;
class ScheduleTaskManager;
class TaskRunNotifMgr;
struct ScheduleOverviewConfig;
using ScheduleOverviewOption = std::function<void(ScheduleOverviewConfig&)>;

// Keeps the calendar job of each task in line with its schedule.
class ScheduleManager {
 public:
  virtual ~ScheduleManager() = default;
  // Registers the task's job when the schedule is enabled, removes it otherwise.
  [[nodiscard]] virtual pellix::Status ApplySchedule(const Uuid& task_id, const SnapshotSchedule& schedule) = 0;
  // Fills the next scheduled start of each task that has one.
  virtual void UpdateNextRunTime(std::span<RemoteBackupTask> tasks) = 0;
};

// A remote configuration made for a task, and the step that removes it again.
struct CreatedRemote {
  RemoteBackupRemote remote;
  rollback::Fn undo;
};

// The stored rclone remote configurations.
class RemoteConfigManager {
 public:
  virtual ~RemoteConfigManager() = default;
  // The task's own configuration with the settings of the named one.
  [[nodiscard]] virtual pellix::Result<CreatedRemote> CreateStaticRemote(const pellix::Context& ctx, const Uuid& task_id,
                                                                         std::string_view name) = 0;
  // The task's own configuration for a drive of this console, for that user.
  [[nodiscard]] virtual pellix::Result<CreatedRemote> CreateStaticLocalRemote(const pellix::Context& ctx, const Uuid& task_id,
                                                                              const Uuid& user_id) = 0;
  // The remote record of a stored configuration.
  [[nodiscard]] virtual pellix::Result<RemoteBackupRemote> GetRemote(const pellix::Context& ctx, std::string_view name) = 0;
  // Gives the first configuration the settings of the second; gives the step that
  // restores the first.
  [[nodiscard]] virtual pellix::Result<rollback::Fn> UpdateRemote(const pellix::Context& ctx, std::string_view name,
                                                                  std::string_view from) = 0;
  // Deletes a configuration; gives the step that re-creates it.
  [[nodiscard]] virtual pellix::Result<rollback::Fn> DeleteRemote(const pellix::Context& ctx, std::string_view name) = 0;
};

// The destination manager of drives of this console.
class LocalServerManager {
 public:
  virtual ~LocalServerManager() = default;
  // Fails with kErrSrcDstOverlap when a source and the destination overlap.
  [[nodiscard]] virtual pellix::Status CheckLocalSrcDstOverlap(const pellix::Context& ctx, const Uuid& user_id,
                                                               const std::vector<std::string>& source_dirs,
                                                               std::string_view destination_dir) = 0;
};

// Folder operations on a remote.
class DirOperator {
 public:
  virtual ~DirOperator() = default;
  // The entries of a folder; a missing folder fails with kErrDirNotFound.
  [[nodiscard]] virtual pellix::Result<std::vector<std::string>> ListDir(const pellix::Context& ctx, std::string_view remote,
                                                                         std::string_view dir) = 0;
  // Moves a folder on a remote.
  [[nodiscard]] virtual pellix::Status MoveDir(const pellix::Context& ctx, std::string_view remote, std::string_view from,
                                               std::string_view to) = 0;
};

// The console's system facts.
class SystemManager {
 public:
  virtual ~SystemManager() = default;
  // The console's current name; empty until known.
  [[nodiscard]] virtual std::string ConsoleName() const = 0;
};

// Whether the console can be reached from outside (remote access turned on).
class RemoteAccessState {
 public:
  virtual ~RemoteAccessState() = default;
  [[nodiscard]] virtual bool RemoteAccessEnabled() const = 0;
};

// The identity service's users.
class UserDirectory {
 public:
  virtual ~UserDirectory() = default;
  [[nodiscard]] virtual pellix::Result<model::TavosUser> GetUser(std::string_view id) const = 0;
};

// Checks of the drive a backup writes into.
class DestinationDriveChecker {
 public:
  virtual ~DestinationDriveChecker() = default;
  // The destination drive of this console can take the user's backup.
  [[nodiscard]] virtual pellix::Status ValidateDestinationDriveStatus(const pellix::Context& ctx,
                                                                      std::string_view destination_dir, const Uuid& user_id) = 0;
  // kErrWormOverwriteNotAllowed when a mirroring backup would write to a write-once
  // drive of this console.
  [[nodiscard]] virtual pellix::Status ValidateLocalWormDestination(const pellix::Context& ctx, std::string_view destination_dir,
                                                                    bool keep_destination_data) = 0;
};

// The peer-console side of the write-once check.
class PeerWormProber {
 public:
  virtual ~PeerWormProber() = default;
  // The single-sign-on id of a user ("no sso id for user ..." when there is none).
  [[nodiscard]] virtual pellix::Result<std::string> LookupSsoID(const pellix::Context& ctx, const Uuid& user_id) = 0;
  // kErrWormOverwriteNotAllowed when the peer's drive is write-once; a failed probe
  // passes.
  [[nodiscard]] virtual pellix::Status ValidateRemoteWormDestination(const pellix::Context& ctx, std::string_view device_id,
                                                                     std::string_view sso_id, std::string_view drive_name,
                                                                     bool keep_destination_data) = 0;
};

// What the task manager asks of the run executor.
class RunExecutor {
 public:
  virtual ~RunExecutor() = default;
  // Stops the task's run, if any, with kErrTaskStopped.
  [[nodiscard]] virtual pellix::Status Stop(const pellix::Context& ctx, const RemoteBackupTask& task) = 0;
  // Stops the task's run with the cause and waits until it has ended or ctx ends.
  [[nodiscard]] virtual pellix::Status StopAndWait(const pellix::Context& ctx, const pellix::Error& cause,
                                                   const RemoteBackupTask& task) = 0;
  // The latest snapshot of that run when it is the one executing for the task.
  [[nodiscard]] virtual std::optional<SyncStats> RunStats(const Uuid& task_id, const Uuid& run_id) const = 0;
  // Lets the backend of the task's remote type react to a final run record.
  virtual void DispatchRunFinished(const RemoteBackupTask& task, const RemoteBackupTaskRun& run) = 0;
  // Queues a push of a cloud-storage task's configuration, when that backend exists.
  virtual void SyncXQSConfig(const Uuid& task_id) = 0;
};

// How tasks are read.
struct GetConfig {
  bool brief_mode = false;       // no enrichment (GetTask: no load hooks either)
  bool raw_destination = false;  // the destination folder as stored
  std::vector<Uuid> task_ids;    // GetTasks: only these (empty: all)
  Uuid user_id{};                // GetTasks: only this owner's (nil: all)
};
using GetOption = std::function<void(GetConfig&)>;
[[nodiscard]] GetOption WithBriefMode();
[[nodiscard]] GetOption WithRawDestination();
[[nodiscard]] GetOption WithTaskIDs(std::vector<Uuid> ids);
[[nodiscard]] GetOption WithUserID(const Uuid& id);

// A change of a task: every field left absent keeps the stored value.
struct RemoteBackupTaskUpdate {
  std::optional<std::string> name;
  std::optional<SnapshotSchedule> schedule;
  std::optional<RemoteBackupRemote> remote;  // names a stored configuration by its id
  std::optional<bool> keep_destination_data;
  std::optional<std::vector<std::string>> source_dirs;
  std::optional<std::string> destination_dir;
  std::optional<bool> destination_dir_rename_skipped;
  std::optional<std::int32_t> bw_limit;
  std::optional<bool> verify_checksum;
};

inline constexpr pellix::Sentinel kErrXQSAwaitingInheritance{"xqs task awaiting inheritance decision", pellix::Kind::kConflict};
inline constexpr pellix::Sentinel kErrNotSupported{"not supported", pellix::Kind::kInvalid};
inline constexpr pellix::Sentinel kErrDirAlreadyExists{"dir already exists", pellix::Kind::kConflict};
inline constexpr pellix::Sentinel kErrAlreadyRenaming{"already renaming", pellix::Kind::kConflict};

// The batch operations on lists of tasks.
inline constexpr std::string_view kBatchOpPause = "pause";
inline constexpr std::string_view kBatchOpResume = "resume";
inline constexpr std::string_view kBatchOpDelete = "delete";

// The reason a cloud-storage task is paused after the console's owner changed.
inline constexpr std::string_view kXQSPauseOwnerTransfer = "xqsOwnerTransfer";

// Closed once a started run has ended.
using RunDoneQueue = pellix::queue::Bounded<bool>;

// The error list file of a run, opened for reading, with the task and the run it
// belongs to. The receiver owns the descriptor.
struct ErrorListInfo {
  RemoteBackupTask task;
  RemoteBackupTaskRun task_run;
  pellix::fileio::UniqueFd log_file;
};

// The hook the user service calls after it deleted a user.
using TaskPostUserDeleteFn = std::function<pellix::Status(model::User user)>;

class TaskManager {
 public:
  virtual ~TaskManager() = default;
  // Creates the task the caller described (its id set); fills the record with the
  // stored state.
  [[nodiscard]] virtual pellix::Status CreateTask(const pellix::Context& ctx, RemoteBackupTask& task) = 0;
  // Deletes the task: a hard delete, or for a cloud-storage task a soft delete with a
  // deletion run.
  [[nodiscard]] virtual pellix::Status DeleteTask(const pellix::Context& ctx, const Uuid& id) = 0;
  // One task; fails with pellix::kNotFound when there is none.
  [[nodiscard]] virtual pellix::Result<RemoteBackupTask> GetTask(const pellix::Context& ctx, const Uuid& id,
                                                                 const std::vector<GetOption>& options = {}) = 0;
  // The matching tasks, in no defined order.
  [[nodiscard]] virtual pellix::Result<std::vector<RemoteBackupTask>> GetTasks(const pellix::Context& ctx,
                                                                               const std::vector<GetOption>& options = {}) = 0;
  // Changes a task and keeps its calendar job, its remote configuration and its final
  // destination folder in step; `force` skips the destination conflict check.
  [[nodiscard]] virtual pellix::Result<RemoteBackupTask> PatchTask(const pellix::Context& ctx, const Uuid& id,
                                                                   const RemoteBackupTaskUpdate& update, bool force) = 0;
  // Whether the destination folder of the task with that remote name is being moved.
  [[nodiscard]] virtual bool IsTaskDstDirRenaming(std::string_view remote_name) const = 0;
  // Fails the runs that no run of this process executes.
  [[nodiscard]] virtual pellix::Status CheckTaskRuns(const pellix::Context& ctx, const RunningFilter& filter) = 0;

  // The console was renamed: queues the move of every task's destination folder from the
  // path built with the old name to the one built with the new name. The moves run later,
  // apart from the caller (on the rename stream's delivery task).
  virtual void OnConsoleNameChanged(std::string_view old_name, std::string_view new_name) = 0;
  // The next rename request is ignored, whatever it holds (a configuration restore has put
  // back folders that already carry the restored name).
  virtual void SuppressNextConsoleRename() = 0;
  // Clears the task's "rename required" mark (the schedule stays as it is).
  [[nodiscard]] virtual pellix::Status RemoveDstDirRenameRequiredAlert(const pellix::Context& ctx, const Uuid& task_id) = 0;

  // Starts a run of the task ("manual" or "schedule") in the background and returns once
  // it is under way or waits for a run slot, or with the failure that refused it. A
  // scheduled start that must not run (a paused or undecided cloud-storage task, an
  // NFS-isolated source) succeeds without a run. `done` (may be null) is closed when the
  // background run has ended; it stays open when no background run was started.
  [[nodiscard]] virtual pellix::Status RunTaskAsync(const pellix::Context& ctx, const Uuid& id, std::string_view trigger,
                                                    std::shared_ptr<RunDoneQueue> done) = 0;
  // Stops the task's run with kErrTaskStopped.
  [[nodiscard]] virtual pellix::Status StopTask(const pellix::Context& ctx, const Uuid& id) = 0;
  // "pause", "resume" or "delete" for each id in order; the failures of single ids are
  // joined and the others still handled.
  [[nodiscard]] virtual pellix::Status OperateBatchTasks(const pellix::Context& ctx, std::string_view op,
                                                         const std::vector<Uuid>& ids) = 0;
  // Probes the task's destination when its backend can; other types pass.
  [[nodiscard]] virtual pellix::Status CheckTaskHealth(const pellix::Context& ctx, const RemoteBackupTask& task) = 0;
  // Fails the unfinished runs that nothing executes any more (after a restart).
  virtual void CheckTaskRuns() = 0;
  // Starts and stops the execution machinery.
  virtual void StartWorker() = 0;
  virtual void StopWorker() = 0;

  // Stops the runs that write to those drives (ids as text) and waits for them, each wait
  // bounded by ctx.
  virtual void OnUSBDriveEjected(const pellix::Context& ctx, const std::vector<std::string>& drive_ids) = 0;
  // Remote access turned off stops the runs to the cloud drives that need it.
  virtual void OnRemoteAccessChanged() = 0;
  // Deletes the tasks of a deleted user.
  [[nodiscard]] virtual TaskPostUserDeleteFn PostUserDelete() = 0;
  // A restored cloud-storage task waits for its owner's decision before it runs again.
  [[nodiscard]] virtual pellix::Status MarkXQSInheritancePending(const pellix::Context& ctx, const Uuid& id) = 0;
  // Whether the mark was there and is gone now.
  [[nodiscard]] virtual pellix::Result<bool> ClearXQSInheritancePending(const pellix::Context& ctx, const Uuid& id) = 0;
  [[nodiscard]] virtual pellix::Status CompleteAllXQSInheritance(const pellix::Context& ctx) = 0;
  // Pauses every cloud-storage task after the console's owner changed.
  [[nodiscard]] virtual pellix::Status PauseXQSForOwnerTransfer(const pellix::Context& ctx) = 0;
  // Opens an error list file of a run; database and file failures come back unwrapped.
  [[nodiscard]] virtual pellix::Result<ErrorListInfo> GetTaskRunErrorList(const pellix::Context& ctx, const Uuid& run_id,
                                                                          std::string_view file_name) = 0;
  // The data-retention clean-up's view of the exported run logs over those pools' root
  // paths: the folders of old runs may go, each task's newest run and the runs under way
  // stay.
  [[nodiscard]] virtual std::unique_ptr<cleanup::housekeeper::HouseKeeper> HouseKeeper(std::vector<std::string> paths) = 0;
  // The runs of the past days and those planned for the coming days.
  [[nodiscard]] virtual pellix::Result<model::RemoteBackupScheduleOverview> GetScheduleOverview(
      const pellix::Context& ctx, const std::vector<ScheduleOverviewOption>& options) = 0;

  // The run executor the manager owns (for the resumption of interrupted cloud runs).
  [[nodiscard]] virtual std::shared_ptr<BackupTaskExecutor> Executor() const = 0;
  // What the schedules need of the manager; it does not keep the manager alive.
  [[nodiscard]] virtual std::shared_ptr<ScheduleTaskManager> ScheduleTasks() = 0;
};

// Required: db, users, schedules, remotes, local, system, dirs, drives, peers (Check, when
// the manager is made); without run_executor also what the executor built from the fields
// below requires (ExecutorOptions::Check). The others say what their absence means.
struct TaskManagerOptions {
  pellix::logger::LoggerPtr log;  // topic "remoteBackupTaskManager"; null: discarded
  std::shared_ptr<pellix::database::Service> db;
  std::shared_ptr<UserDirectory> users;  // the identity service: the owners of tasks
  std::shared_ptr<ScheduleManager> schedules;
  std::shared_ptr<RemoteConfigManager> remotes;
  std::shared_ptr<LocalServerManager> local;
  std::shared_ptr<SystemManager> system;
  std::shared_ptr<RemoteAccessState> remote_access;  // null: remote access counts as on
  std::shared_ptr<DirOperator> dirs;
  // The checks of a destination drive of this console (state, owner, write-once).
  std::shared_ptr<DestinationDriveChecker> drives;
  // The write-once check of a destination drive on a peer console.
  std::shared_ptr<PeerWormProber> peers;
  // Stops, progress and the cloud hooks go to this stand-in when set; otherwise to the
  // manager's own executor (a test seam).
  std::shared_ptr<RunExecutor> executor;
  // The manager's executor: a prebuilt one, or (when null) one built from the fields below.
  std::shared_ptr<BackupTaskExecutor> run_executor;
  std::shared_ptr<SyncTaskWorker> worker;               // runs the rclone-based types
  std::shared_ptr<RunSources> sources;                  // source folders and destination drive probe
  std::shared_ptr<NFSIsolationChecker> nfs;             // which drives are NFS-isolated
  // Null: no client notifications (a console without the notification service).
  std::shared_ptr<TaskRunNotifMgr> notifications;
  ExecuteHooks hooks;                                   // backend by remote type
  int parallel_tasks = 1;                               // "syncTaskWorker.parallelTasks"; below 1 counts as 1
  // The typed failures of the rsync client, for the health check of "rsync" tasks.
  RsyncClientErrors rsync_errors;
  // The sync worker's log folder ("syncTaskWorker.exportLogDir"): one folder per run.
  std::string export_log_dir;
  // The storage pool id of a path on a pool, for the clean-up of that folder.
  std::function<pellix::Result<std::string>(const std::string& path)> pool_of_path;
  // The window limits of the schedule overview ("scheduleOverview.*").
  int sched_overview_max_past = 0;
  int sched_overview_max_future = 0;
  int sched_overview_past = 0;
  int sched_overview_future = 0;
  // Console renames: the stream that carries rename requests (it must be shut down before
  // the manager goes), the event center and the administrators' notification. A null
  // stream handles a rename on the caller's thread; null reporters report nothing.
  tvstream::Stream* stream = nullptr;
  std::shared_ptr<EventReporter> events;
  std::shared_ptr<RenameNotifier> notifier;

  [[nodiscard]] pellix::Status Check() const {
    return pellix::RequireMembers("remotebackup::TaskManagerOptions",
                                  {PX_MEMBER(db), PX_MEMBER(users), PX_MEMBER(schedules), PX_MEMBER(remotes), PX_MEMBER(local),
                                   PX_MEMBER(system), PX_MEMBER(dirs), PX_MEMBER(drives), PX_MEMBER(peers)});
  }
};

[[nodiscard]] std::shared_ptr<TaskManager> NewTaskManager(TaskManagerOptions options);

}  // namespace tavix::remotebackup
