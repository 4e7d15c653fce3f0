// What the backup runner, the scheduler and the retention worker need of the rest of
// the backup feature, as narrow interfaces: the open task (its task-scoped view, its
// chunk repository and paths, its Graph client and callbacks), the task manager's
// opening of tasks and the cloud copy. task_binding.h binds them to the task manager and
// its open tasks; tests give stand-ins.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pellix/context.h"
#include "pellix/error.h"
#include "pkg/protect/m365backup/errcode.h"
#include "pkg/protect/m365backup/model.h"
#include "pkg/protect/m365backup/task_db.h"
#include "pkg/protect/m365backup/task/open_task.h"

namespace tavix::m365backup::taskrun {

// The open task as its backup runner sees it.
class RunnerTask {
 public:
  virtual ~RunnerTask() = default;

  [[nodiscard]] virtual Uuid TaskID() const = 0;
  // The task-scoped view of the main database.
  [[nodiscard]] virtual TaskDB& DB() = 0;
  // Claims the next requested backup state (the claim also mirrors the new snapshot and
  // the state into the task database on the pool); tvorm::kRecordNotFound when none waits.
  [[nodiscard]] virtual pellix::Result<BackupState> FetchAndClaimBackup() = 0;
  // Writes the outcome of a run and mirrors it to the pool.
  [[nodiscard]] virtual pellix::Status FinalizeBackup(BackupState& state) = 0;
  // Copies the user-service's state from the main database to the pool.
  [[nodiscard]] virtual pellix::Status SyncBackupState(const BackupID& id) = 0;
  [[nodiscard]] virtual pellix::Status SetDataDeleting(std::string_view user_id, bool deleting) = 0;
  [[nodiscard]] virtual pellix::Status ResetBackupState(const BackupID& id) = 0;
  [[nodiscard]] virtual pellix::Status DeleteSnapshots(const BackupID& id) = 0;
  [[nodiscard]] virtual std::filesystem::path GetBackupDatabasePath(std::string_view user_id,
                                                                    M365Service service) const = 0;
  [[nodiscard]] virtual std::string GetBackupErrorLogPath(std::string_view user_id, M365Service service) const = 0;
  // The task's configuration from the main database.
  [[nodiscard]] virtual pellix::Result<M365BackupTask> GetTask() = 0;
  [[nodiscard]] virtual pellix::Result<GraphClientRef> GetGraphClient() = 0;
  // The task's chunk repository (open for as long as the task is).
  [[nodiscard]] virtual repository::v2::Repository& Repo() = 0;
  [[nodiscard]] virtual int ItemWorkerConcurrency() const = 0;
  // True when the task is encrypted, has a storage-encryption manager, and the pool's key
  // is not unlocked.
  [[nodiscard]] virtual bool StoragePoolLocked() = 0;
  // Empty when the task has no failure callback.
  [[nodiscard]] virtual BackupFailedCallback OnBackupFailed() const = 0;
};

// The cloud copy as the backup runner sees it.
class RunnerCloudCopy {
 public:
  virtual ~RunnerCloudCopy() = default;
  // False when the cloud copy has no task reporter; the two reporter calls are then skipped.
  [[nodiscard]] virtual bool HasReporter() const = 0;
  // A report of the task at the reporter's regular pace (not at once).
  virtual void ScheduleReport(const Uuid& task_id) = 0;
  virtual void SyncEnded(const Uuid& task_id) = 0;
  // Requests the cloud copy of one user-service.
  virtual void TriggerBackup(const Uuid& task_id, EntityType entity_type, std::string_view entity_id,
                             M365Service service) = 0;
};

// An open task as the scheduler uses it.
class SchedulableTask {
 public:
  virtual ~SchedulableTask() = default;
  // Requests a backup of every enabled user-service of the task with the priority.
  [[nodiscard]] virtual pellix::Status TriggerBackup(std::int32_t priority) = 0;
};

// The task manager's opening of tasks, for the scheduler.
class ScheduledTaskOpener {
 public:
  virtual ~ScheduledTaskOpener() = default;
  [[nodiscard]] virtual pellix::Result<std::shared_ptr<SchedulableTask>> OpenTask(std::string_view task_id) = 0;
};

// An open task as the retention worker uses it.
class RetentionTask {
 public:
  virtual ~RetentionTask() = default;
  [[nodiscard]] virtual pellix::Result<std::unique_ptr<ServiceRetentionManager>> GetServiceRetentionManager(
      const pellix::Context& ctx, std::string_view entity_id, M365Service service) = 0;
  // Main database first, then the task database on the pool.
  [[nodiscard]] virtual pellix::Status DeleteSnapshotsByVersions(const BackupID& id,
                                                                 const std::vector<std::uint64_t>& versions) = 0;
  // Main database and the task database on the pool.
  [[nodiscard]] virtual pellix::Status UpdateTotalSize(const BackupID& id, std::int64_t size) = 0;
};

// The task manager's opening of tasks, for the retention worker.
class RetentionTaskOpener {
 public:
  virtual ~RetentionTaskOpener() = default;
  [[nodiscard]] virtual pellix::Result<std::shared_ptr<RetentionTask>> OpenTask(std::string_view task_id) = 0;
};

}  // namespace tavix::m365backup::taskrun
