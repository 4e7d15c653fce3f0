// The remote backup task manager: the one object through which the rest of the daemon
// creates, reads and deletes remote backup tasks, with the checks a new task passes
// (schedule, remote configuration, destination drive, write-once drives, an existing
// destination folder) and the undo of every step when a later one fails.
//
// The collaborators it calls are the small interfaces below; the daemon wiring hands it
// the schedule manager, the remote configuration and destination managers, the
// directory operator, the system facts, the identity service and the run executor.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/model/remote_backup.h"
#include "internal/model/tavos_user.h"
#include "internal/remotebackup/hooks.h"
#include "internal/remotebackup/runs.h"
#include "pellix/context.h"
#include "pellix/database/database.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"
#include "pkg/rollback/rollback.h"

namespace tavix::remotebackup {

using model::RemoteBackupRemote;
using model::SnapshotSchedule;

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

inline const pellix::Sentinel kErrDirAlreadyExists{"dir already exists", pellix::Kind::kConflict};
inline const pellix::Sentinel kErrAlreadyRenaming{"already renaming", pellix::Kind::kConflict};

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
};

struct TaskManagerOptions {
  pellix::logger::LoggerPtr log;  // topic "remoteBackupTaskManager"
  std::shared_ptr<pellix::database::Service> db;
  std::shared_ptr<UserDirectory> users;
  std::shared_ptr<ScheduleManager> schedules;
  std::shared_ptr<RemoteConfigManager> remotes;
  std::shared_ptr<LocalServerManager> local;
  std::shared_ptr<SystemManager> system;
  std::shared_ptr<DirOperator> dirs;
  std::shared_ptr<DestinationDriveChecker> drives;  // null: no drive lookup, the drive checks are skipped
  std::shared_ptr<PeerWormProber> peers;            // null: peer drives are not probed
  std::shared_ptr<RunExecutor> executor;            // null: no progress, no stop, no cloud hooks
};

[[nodiscard]] std::shared_ptr<TaskManager> NewTaskManager(TaskManagerOptions options);

}  // namespace tavix::remotebackup
