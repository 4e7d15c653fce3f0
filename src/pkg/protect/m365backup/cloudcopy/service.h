// CloudBackupService: the one cloud copy of the backup feature. It keeps a second copy of
// each user's local drive backups in the maker's cloud storage: a sync worker claims the
// requested user-services (up to five at once), uploads every local version the cloud
// lacks under its own version prefix with a snapshot record beside it, thins the cloud
// versions, measures the user-service's cloud usage and publishes the outcome in the
// main database and as a backup-state metadata object; a second worker writes the
// task-level metadata objects whenever a task asks for it. The same object carries the
// restores from the cloud, the import of cloud tasks, the deletion of cloud data and the
// reports of copied tasks (the components of cloudtasks/), and forwards to them.
//
//   auto service = cloudcopy::NewCloudBackupService(std::move(options));
//   service->Start();
//   service->TriggerBackup(task_id, EntityType::kUser, user_id, M365Service::kDrive);
//   ...
//   service->Stop();
//
// Every public operation is safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pellix/clock/clock.h"
#include "pellix/context.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"
#include "pellix/required.h"
#include "pkg/protect/m365backup/cloudcopy/cloudmeta/uploader.h"
#include "pkg/protect/m365backup/cloudtasks/deleter.h"
#include "pkg/protect/m365backup/cloudtasks/importer.h"
#include "pkg/protect/m365backup/cloudtasks/reporter.h"
#include "pkg/protect/m365backup/cloudtasks/restorer.h"
#include "pkg/protect/m365backup/model.h"
#include "pkg/protect/m365backup/models_cloud.h"
#include "pkg/protect/m365backup/store.h"
#include "pkg/protect/m365backup/task/collaborators.h"
#include "pkg/protect/m365backup/taskrun/hooks.h"
#include "pkg/protect/m365backup/volumedb.h"
#include "pkg/protect/repository/v2/bucket.h"
#include "pkg/xqs/xqs.h"

namespace tavix::m365backup {
class EventReporter;
class TaskManager;
}  // namespace tavix::m365backup

namespace tavix::drivecloud {
class Client;
}
namespace tavix::xqsbackup {
class OwnerProfileLookup;
}

namespace tavix::m365backup::cloudcopy {

// ---- What the copy needs of the backup core ------------------------------------------

// An open task as the copy sees it.
class CopyTask {
 public:
  virtual ~CopyTask() = default;
  // The user-service's per-user database.
  [[nodiscard]] virtual std::filesystem::path BackupDatabasePath(EntityType entity_type, std::string_view entity_id,
                                                                 M365Service service) const = 0;
  // The bucket of the task's chunk repository, created when missing.
  [[nodiscard]] virtual pellix::Result<repository::v2::Bucket> Bucket(const pellix::Context& ctx,
                                                                      std::string_view name) = 0;
  // The snapshot of the version in the task database on the pool; none when the pool
  // has none.
  [[nodiscard]] virtual pellix::Result<std::optional<VolumeSnapshot>> GetSnapshot(EntityType entity_type,
                                                                                  std::string_view entity_id,
                                                                                  M365Service service,
                                                                                  std::uint64_t version) = 0;
};

// The task manager as the copy sees it.
class CopyTaskOpener {
 public:
  virtual ~CopyTaskOpener() = default;
  [[nodiscard]] virtual pellix::Result<std::shared_ptr<CopyTask>> OpenTask(std::string_view task_id) = 0;
  // A failed cloud copy of the task, as a system event.
  virtual void ReportXQSBackupError(const std::string& task_id, const std::string& task_name,
                                    const pellix::Error& err) = 0;
  // The task manager behind the opener, when there is one.
  [[nodiscard]] virtual std::shared_ptr<TaskManager> Manager() const { return nullptr; }
};

// The opener over the daemon's task manager.
[[nodiscard]] std::shared_ptr<CopyTaskOpener> TaskManagerCopyTasks(std::shared_ptr<TaskManager> manager);

// Opens the uploader of one user-service: its per-user database, the repository bucket,
// the object store and the logger.
using OpenUploaderFunc = std::function<pellix::Result<std::unique_ptr<cloudmeta::CloudSyncUploader>>(
    const std::filesystem::path& db_path, repository::v2::Bucket bucket, std::shared_ptr<xqs::CloudStorage> storage,
    pellix::logger::LoggerPtr logger)>;
// The drive engine's uploader; "unsupported service: %s" is the caller's test.
[[nodiscard]] OpenUploaderFunc DriveUploaderOpener();
// Whether the cloud copy has an uploader for the service (the drive only): no copy is
// requested for one without.
[[nodiscard]] bool HasCloudUploader(M365Service service);

// Reads the ids of the feature's tasks paused towards the cloud storage.
using LoadPausedFunc = std::function<pellix::Result<std::vector<std::string>>(const pellix::Context& ctx)>;

// Required: storage, resync_storage, store, task_manager, events (Check, when the service
// is made); the others say what their absence means.
struct CloudBackupOptions {
  std::shared_ptr<xqs::CloudStorage> storage;
  // Resync of the object-store client, before the task reports' report-all pass.
  std::function<pellix::Status(const pellix::Context&)> resync_storage;
  std::shared_ptr<TaskStore> store;
  // The daemon's task manager: what the restores and the import open tasks with.
  std::shared_ptr<TaskManager> task_manager;
  // Empty: TaskManagerCopyTasks(task_manager) (tests give stand-ins).
  std::shared_ptr<CopyTaskOpener> tasks;
  // Where the run-paused event and the restore failure events go.
  std::shared_ptr<EventReporter> events;
  pellix::logger::LoggerPtr logger;  // null: discard
  // Empty: the paused tasks of the key-value store of `store`'s database.
  LoadPausedFunc load_paused;
  // Empty: DriveUploaderOpener().
  OpenUploaderFunc open_uploader;
  pellix::clock::Clock* clock = nullptr;  // the system clock when null
  std::int64_t concurrency = 5;           // user-service copies at once
  std::chrono::nanoseconds poll_interval = std::chrono::seconds(30);
  std::chrono::nanoseconds flush_interval = std::chrono::seconds(5);
  // Told after each claimed copy has ended (its outcome saved, or left for the resume)
  // and after each claimed task-level copy; may be empty.
  // Empty: nobody is told (test seams).
  std::function<void(const CloudBackupState& claimed)> on_copy_ended;
  std::function<void(const Uuid& task_id)> on_task_metadata_ended;

  [[nodiscard]] pellix::Status Check() const {
    return pellix::RequireMembers("cloudcopy::CloudBackupOptions",
                                  {PX_MEMBER(storage), PX_MEMBER(resync_storage), PX_MEMBER(store),
                                   PX_MEMBER(task_manager), PX_MEMBER(events)});
  }
};

// The remaining time and current item of a running copy; zero and empty when none runs.
struct CopyProgress {
  std::chrono::nanoseconds eta{0};
  std::string current_item;
  bool operator==(const CopyProgress&) const = default;
};

using cloudtasks::CloudRestoreStatusCallback;
using cloudtasks::TaskRestoreReservation;

class CloudBackupService : public TaskCloudCopy, public taskrun::RunnerCloudCopy {
 public:
  ~CloudBackupService() override = default;

  // ---- Set-up and lifetime ---------------------------------------------------------------
  // Users restored at once by a task restore; 0 or less is ignored.
  virtual void SetTaskRestoreConcurrency(int n) = 0;
  [[nodiscard]] virtual int TaskRestoreConcurrency() const = 0;
  // Where restore failure events go.
  virtual void RegisterEventCenter(std::shared_ptr<EventReporter> events) = 0;
  // Builds the task reporter over the drive-cloud client and the owner-profile lookup.
  virtual void RegisterCloudReporter(std::shared_ptr<drivecloud::Client> client,
                                     std::shared_ptr<xqsbackup::OwnerProfileLookup> owner_lookup) = 0;
  // Resumes interrupted copies and restores and starts the workers.
  virtual void Start() = 0;
  // Ends the workers and running copies and waits for them. Idempotent.
  virtual void Stop() = 0;

  // ---- Copies ------------------------------------------------------------------------
  // Requests the copy of one user-service (unless the task does not upload) and wakes the
  // sync worker; failures are logged.
  void TriggerBackup(const Uuid& task_id, EntityType entity_type, std::string_view entity_id,
                     M365Service service) override = 0;
  // Queues the task-level metadata copy with the priority; "trigger task cloud backup: %w".
  [[nodiscard]] pellix::Status TriggerTaskLevelBackup(const Uuid& task_id, std::int32_t priority) override = 0;
  // Raises the run-paused event when the task's cloud copy is on but paused.
  void ReportRunPaused(const M365BackupTask& task) override = 0;
  // True when the task's cloud copy is on and the task is not paused.
  [[nodiscard]] virtual pellix::Result<bool> UploadsToXQS(const pellix::Context& ctx, const M365BackupTask& task) = 0;
  // Progress of a user's running copy at `now`.
  [[nodiscard]] virtual CopyProgress SyncProgress(const Uuid& task_id, EntityType entity_type,
                                                  std::string_view entity_id, M365Service service,
                                                  std::chrono::steady_clock::time_point now) = 0;
  // Bytes streamed so far by the task's running copies.
  [[nodiscard]] virtual std::int64_t TaskStreamed(const Uuid& task_id) = 0;
  // The ids of the users that have data of the task in cloud storage.
  [[nodiscard]] virtual pellix::Result<std::vector<std::string>> ListCloudUsers(const pellix::Context& ctx,
                                                                                const Uuid& task_id) = 0;

  // ---- Metadata objects ----------------------------------------------------------------
  // Writes the task object and the backup-state objects of the task's disabled users.
  [[nodiscard]] virtual pellix::Status SyncTaskMetadata(const pellix::Context& ctx, const Uuid& task_id) = 0;
  // Writes the backup-state object of one entity-service from its cloud-copy state.
  [[nodiscard]] virtual pellix::Status SyncBackupState(const pellix::Context& ctx, const M365BackupTask& task,
                                                       const CloudBackupState& cloud_state,
                                                       const BackupState& state) = 0;

  // ---- Task reports (RunnerCloudCopy, TaskCloudCopy) -------------------------------------
  [[nodiscard]] bool HasReporter() const override = 0;
  void ScheduleReport(const Uuid& task_id) override = 0;
  void ScheduleTaskReport(const Uuid& task_id) override = 0;
  void SyncEnded(const Uuid& task_id) override = 0;
  // Sends the task's configuration at once (after a task was created or changed).
  virtual void ConfigChanged(const Uuid& task_id) = 0;
  // Asks for a full report of every task that used the cloud copy.
  virtual void ReportAllTasks() = 0;

  // ---- Deletion of cloud data ----------------------------------------------------------
  // Marks the user's cloud data of the task for deletion and wakes the deletion worker;
  // "user not found" when the user has no state in the task.
  [[nodiscard]] virtual pellix::Status DeleteUserCloudData(const Uuid& task_id, std::string_view user_id) = 0;
  // Wakes the deletion worker (after a task's cloud data was marked for deletion).
  virtual void WakeCloudDeletion() = 0;

  // ---- Restores from the cloud ---------------------------------------------------------
  // The running restores, by task (the API cancels through it).
  [[nodiscard]] virtual std::shared_ptr<cloudtasks::CloudRestoreTracker> RestoreTracker() = 0;
  // The completed snapshots of the user's drive in cloud storage, by version id.
  [[nodiscard]] virtual pellix::Result<std::vector<CloudSnapshotMeta>> ListUserCloudSnapshots(
      const pellix::Context& ctx, const Uuid& task_id, std::string_view user_id) = 0;
  // The distinct restorable versions over every restorable user of the task.
  [[nodiscard]] virtual pellix::Result<std::vector<CloudSnapshotMeta>> ListCloudVersions(const pellix::Context& ctx,
                                                                                        const Uuid& task_id) = 0;
  // "cloud restore already in progress for task %s" while one runs.
  [[nodiscard]] virtual pellix::Result<TaskRestoreReservation> ReserveTaskRestore(const pellix::Context& ctx,
                                                                                  const Uuid& task_id) = 0;
  [[nodiscard]] virtual pellix::Status ExecuteTaskCloudRestore(const pellix::Context& ctx, const Uuid& task_id,
                                                               std::uint64_t version,
                                                               const CloudRestoreStatusCallback& callback) = 0;
  [[nodiscard]] virtual pellix::Status ExecuteTaskCloudRestoreLocked(const pellix::Context& ctx, const Uuid& task_id,
                                                                     std::uint64_t version,
                                                                     const CloudRestoreStatusCallback& callback) = 0;
  [[nodiscard]] virtual pellix::Status ExecuteUserCloudRestoreLocked(const pellix::Context& ctx, const Uuid& task_id,
                                                                     std::string_view user_id, std::uint64_t version,
                                                                     const CloudRestoreStatusCallback& callback) = 0;
  [[nodiscard]] virtual pellix::Result<bool> HasRestorableCloudUser(const pellix::Context& ctx, const Uuid& task_id,
                                                                    std::string_view user_id) = 0;
  // One user; the callback may be empty.
  [[nodiscard]] virtual cloudtasks::UserRestoreOutcome ExecuteCloudRestore(const pellix::Context& ctx,
                                                                          const Uuid& task_id,
                                                                          std::string_view user_id,
                                                                          std::uint64_t version,
                                                                          const CloudRestoreStatusCallback& callback) = 0;
  // The user's display name from the task's users; empty on any failure.
  [[nodiscard]] virtual std::string GetCloudUserDisplayName(const Uuid& task_id, std::string_view user_id) = 0;

  // ---- Import of cloud tasks -----------------------------------------------------------
  // The tasks in cloud storage of the tenants registered here.
  [[nodiscard]] virtual pellix::Result<std::vector<cloudtasks::CloudTaskListing>> ListCloudTasks(
      const pellix::Context& ctx) = 0;
  [[nodiscard]] virtual pellix::Result<cloudtasks::ImportCloudTaskResult> ImportCloudTask(
      const pellix::Context& ctx, const cloudtasks::ImportCloudTaskRequest& request) = 0;
};

[[nodiscard]] std::shared_ptr<CloudBackupService> NewCloudBackupService(CloudBackupOptions options);

}  // namespace tavix::m365backup::cloudcopy
