// The narrow views the backup core's task manager and open tasks have of the parts of
// the feature around them: the pool-encryption manager (master keys and lock state),
// the feature's service facade (Graph clients, migration slot, concurrency settings),
// the cloud copy (pause reports, task-level triggers, task reports), the event center
// for task failure events, and the task's backup runner with the factory that builds it.
// The daemon wires the real objects in; tests use small stand-ins.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pellix/context.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"
#include "pkg/protect/m365backup/model.h"

namespace tavix::msgraph {
class Client;
}

namespace tavix::m365backup {

class Task;
class TaskStore;

// The pool-encryption manager as the backup feature sees it.
class StorageEncryptionManager {
 public:
  virtual ~StorageEncryptionManager() = default;
  // The pool's 32-byte master key; fails while the pool is locked.
  [[nodiscard]] virtual pellix::Result<std::vector<std::uint8_t>> GetMasterKey(std::string_view pool_id) = 0;
  [[nodiscard]] virtual bool IsStoragePoolUnlocked(std::string_view pool_id) = 0;
  // Deletes the pool's encryption key in the background when the manager allows it.
  virtual void TryDeleteEncryptionKey(std::string_view pool_id) = 0;
};

// The Graph client of a tenant and the id of the application it signs in as.
struct GraphClientRef {
  std::shared_ptr<msgraph::Client> client;
  std::string application_id;
};

// The cloud copy as open tasks use it; every operation is safe from many threads.
class TaskCloudCopy {
 public:
  virtual ~TaskCloudCopy() = default;
  // Records the task's run as paused when cloud uploads are paused.
  virtual void ReportRunPaused(const M365BackupTask& task) = 0;
  // Queues the task-level cloud copy of the task with the priority.
  [[nodiscard]] virtual pellix::Status TriggerTaskLevelBackup(const Uuid& task_id, std::int32_t priority) = 0;
  // Schedules the task's next cloud report at its normal delay; a no-op without reporter.
  virtual void ScheduleTaskReport(const Uuid& task_id) = 0;
};

// What the task manager reads of the feature's service facade.
class TaskServiceFacade {
 public:
  virtual ~TaskServiceFacade() = default;
  [[nodiscard]] virtual pellix::Result<GraphClientRef> GetGraphClient(std::string_view tenant_id) = 0;
  // Waits for the feature's single migration slot until `ctx` ends ("migration cancelled").
  [[nodiscard]] virtual pellix::Status AcquireMigrationSlot(const pellix::Context& ctx, std::string_view pool_id,
                                                            std::string_view task_id) = 0;
  virtual void ReleaseMigrationSlot(std::string_view pool_id, std::string_view task_id) = 0;
  // A task was closed: its migration ended without a callback, so a slot it holds goes
  // back (nothing happens when it holds none).
  virtual void ReleaseMigrationSlotOfClosedTask(std::string_view /*task_id*/) {}
  // The cloud copy service; null while the cloud storage is not registered.
  [[nodiscard]] virtual std::shared_ptr<TaskCloudCopy> CloudCopy() = 0;
  // Item workers within one user's drive backup (1..4) and user backups run in parallel
  // for one task (1..5), as set now.
  [[nodiscard]] virtual int ItemWorkerConcurrency() = 0;
  [[nodiscard]] virtual int TaskBackupConcurrency() = 0;
};

// A task failure event as the event center receives it: the catalogue event's name,
// the legacy event type (empty: catalogue event only) and the task it names.
struct TaskFailureEvent {
  std::string catalogue_event;  // e.g. "M365BackupTaskFailedStorageFullV1"
  std::string legacy_type;      // e.g. "m365BackupTaskFailedStorageFull"; empty for cloud copy failures
  std::string task_id;
  std::string task_name;
  bool with_mail_data = false;  // the cloud copy events carry task_name and task_id as mail data
};

// The system event center; delivery never blocks the caller.
class TaskEventCenter {
 public:
  virtual ~TaskEventCenter() = default;
  // The catalogue event to the event log and, when it has a legacy type, the legacy
  // event to the center's handlers.
  virtual void ProcessAndReportNewEvent(const TaskFailureEvent& event) = 0;
  // The catalogue event alone.
  virtual void ReportNewEventOnly(const TaskFailureEvent& event) = 0;
};

// The backup runner of one open task: its claim loop and the user backups it runs.
class TaskBackupRunner {
 public:
  virtual ~TaskBackupRunner() = default;
  // Wakes the claim loop without waiting; a pending wake-up is enough.
  virtual void Signal() = 0;
  // Cancels one running backup.
  [[nodiscard]] virtual pellix::Status CancelBackup(EntityType entity_type, std::string_view entity_id,
                                                    M365Service service) = 0;
  // Cancels the running backups of the users (every user when the list is empty).
  virtual void CancelActiveBackups(const std::vector<std::string>& user_ids) = 0;
  // Deletes the user's backed-up data of the task.
  [[nodiscard]] virtual pellix::Status DeleteUserData(const pellix::Context& ctx, std::string_view user_id) = 0;
  // Cancels the runner's context and waits until its workers have ended. Never called
  // from one of them.
  virtual void Stop() = 0;
};

// What the runner is started with.
struct BackupRunnerArgs {
  Task* task = nullptr;  // outlives the runner: the task stops it before it goes
  std::shared_ptr<TaskStore> store;
  pellix::logger::LoggerPtr logger;
  std::shared_ptr<TaskCloudCopy> cloud_copy;  // may be null
  int concurrency = 5;
};
// Builds and starts a task's backup runner.
using BackupRunnerFactory = std::function<pellix::Result<std::unique_ptr<TaskBackupRunner>>(BackupRunnerArgs)>;

}  // namespace tavix::m365backup
