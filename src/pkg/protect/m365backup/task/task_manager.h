// TaskManager: the one registry of open backup tasks. It lays out the feature's tree on
// a storage pool (POOL/.m365_backups/{volume.db,tasks/TASKID/{repository,task.db,users}}),
// creates and deletes task directories, opens a task on demand (holding its write lock
// through the whole opening, so a task is never opened twice) and keeps it open for every
// later caller until CloseTask or Close, repairs a pool's task directories that its
// volume database lacks, and turns backup failures into system events, one per task and
// error code in three hours.
//
//   PX_ASSIGN_OR_RETURN(auto task, manager.OpenTask(task_id));
//   PX_TRY(task->TriggerBackup());
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/m365backup/events.h"
#include "pellix/clock/clock.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"
#include "pellix/required.h"
#include "pellix/thread/reaper.h"
#include "pkg/protect/m365backup/model.h"
#include "pkg/protect/m365backup/store.h"
#include "pkg/protect/m365backup/task/collaborators.h"
#include "pkg/protect/m365backup/task/console_backup.h"
#include "pkg/protect/m365backup/task/open_task.h"

namespace tavix::m365backup {

// Pool id to the pool's service directory.
using StoragePoolPathFunc = std::function<pellix::Result<std::filesystem::path>(std::string_view pool_id)>;
// Creates (or deletes) a directory as a pool dataset.
using CreatePathFunc = std::function<pellix::Status(const std::filesystem::path&)>;
using DeletePathFunc = std::function<pellix::Status(const std::filesystem::path&)>;

// How the restore manager opens tasks.
class TaskOpener {
 public:
  virtual ~TaskOpener() = default;
  [[nodiscard]] virtual pellix::Result<std::shared_ptr<Task>> OpenTask(std::string_view task_id) = 0;
};

// Required: store, service, resolve_pool_path, console_backup, user_events (Check, when
// the manager is made); the others say what their absence means.
struct TaskManagerOptions {
  std::shared_ptr<TaskStore> store;
  // Graph clients, the migration slot, the cloud copy and the concurrency settings (the
  // facade that owns the manager may hand itself over without ownership).
  std::shared_ptr<TaskServiceFacade> service;
  StoragePoolPathFunc resolve_pool_path;
  // Null: no pool encryption; a task flagged encrypted cannot get its key.
  std::shared_ptr<StorageEncryptionManager> storage_enc_mgr;
  pellix::logger::LoggerPtr logger;  // null: discard
  // The copy of each task's configuration in its pool's volume database.
  std::shared_ptr<ConsoleBackup> console_backup;
  std::shared_ptr<EventReporter> user_events;      // the user failure events
  pellix::clock::Clock* clock = nullptr;           // the system clock when null (a test seam)
  std::vector<safesqlite::Option> sqlite_options;  // added when a task database opens (tests); empty: none

  [[nodiscard]] pellix::Status Check() const {
    return pellix::RequireMembers("m365backup::TaskManagerOptions",
                                  {PX_MEMBER(store), PX_MEMBER(service), PX_MEMBER(resolve_pool_path),
                                   PX_MEMBER(console_backup), PX_MEMBER(user_events)});
  }
};

class TaskManager : public TaskOpener {
 public:
  explicit TaskManager(TaskManagerOptions options);
  ~TaskManager() override;
  TaskManager(const TaskManager&) = delete;
  TaskManager& operator=(const TaskManager&) = delete;

  // ---- Registration (once at start-up, before any task is opened) ----------------------
  void RegisterCreatePathFunc(CreatePathFunc f);
  void RegisterDeletePathFunc(DeletePathFunc f);
  void RegisterEventCenter(std::shared_ptr<TaskEventCenter> center);
  // The builder of every opened task's backup runner; unset: tasks open without one.
  void RegisterBackupRunnerFactory(BackupRunnerFactory factory);
  void SetOnEncryptionMigrationComplete(EncryptionMigrationCompleteCallback cb);
  void SetOnEncryptionMigrationProgress(EncryptionMigrationProgressCallback cb);
  void SetOnEncryptionMigrationFailed(EncryptionMigrationFailedCallback cb);

  // ---- Tasks ---------------------------------------------------------------------------
  [[nodiscard]] pellix::Status InitTask(const M365BackupTask& task);
  [[nodiscard]] pellix::Result<std::shared_ptr<Task>> OpenTask(std::string_view task_id) override;
  // Never opens: "task %s not open".
  [[nodiscard]] pellix::Result<std::shared_ptr<Task>> GetTask(std::string_view task_id);
  [[nodiscard]] pellix::Status CloseTask(std::string_view task_id);
  void Close();
  [[nodiscard]] pellix::Status DeleteTaskData(const M365BackupTask& task);
  [[nodiscard]] pellix::Status CancelBackup(std::string_view task_id, EntityType entity_type,
                                            std::string_view entity_id, M365Service service);

  // ---- Pools ---------------------------------------------------------------------------
  // `service_dir` is the pool's service directory.
  [[nodiscard]] pellix::Status OnStoragePoolReady(const std::filesystem::path& service_dir);
  void ReinitOrphanTaskDirs(const std::filesystem::path& service_dir);
  [[nodiscard]] pellix::Result<std::filesystem::path> GetTaskPath(std::string_view pool_id,
                                                                  std::string_view task_id);

  // ---- Failure events ------------------------------------------------------------------
  // The BackupFailedCallback of every opened task.
  void ReportBackupError(const std::string& task_id, const std::string& task_name, const std::string& user_id,
                         const std::string& user_name, const BackupErrorCode& code);
  // A failed cloud copy of the task.
  void ReportXQSBackupError(const std::string& task_id, const std::string& task_name, const pellix::Error& err);

  // ---- Encryption (task_manager_encryption.cpp) ----------------------------------------
  // Opens the task, takes the feature's migration slot (waiting until `ctx` ends) and
  // starts the migration; the slot stays taken until the facade's callback gives it back.
  [[nodiscard]] pellix::Result<std::shared_ptr<MigrationDone>> TriggerEncryptionMigration(const pellix::Context& ctx,
                                                                                          std::string_view task_id,
                                                                                          bool target_encrypted);
  // The pool went away: its open tasks drop their encryptors.
  void InvalidateEncryptorsForPool(std::string_view pool_id);
  // The pool is back: open tasks whose record says encrypted get their encryptor again.
  void RestoreEncryptorsForPool(std::string_view pool_id);
  // Audits of a task that is not open (they open its repository by themselves).
  [[nodiscard]] pellix::Result<bool> AuditTaskHasEncryptedChunks(const M365BackupTask& task);
  [[nodiscard]] pellix::Result<ReconcileAudit> AuditTaskReconcileState(const M365BackupTask& task);

  // ---- Volume migrations (volume_migration.cpp) ----------------------------------------
  // Copies task configurations, backup states and versions of older installations out to
  // their pools on a background task, retrying until done or until `ctx` ends.
  void StartVolumeMigration(const pellix::Context& ctx);
  // Waits until the background task has ended (after `ctx` ended or it finished).
  void WaitVolumeMigration();
  // One pass over the missing steps.
  [[nodiscard]] pellix::Status ApplyVolumeMigrations();
  [[nodiscard]] pellix::Result<int> GetVolumeMigrationVersion();
  static constexpr std::string_view kVolumeMigrationVersionKey = "m365.backup.volume_migration_version";
  static constexpr int kVolumeMigrationTarget = 3;

  // The tasks open now (for the encryption side and tests).
  [[nodiscard]] std::map<Uuid, std::shared_ptr<Task>> OpenTasks();
  [[nodiscard]] const std::shared_ptr<TaskStore>& Store() const { return store_; }
  [[nodiscard]] const std::shared_ptr<ConsoleBackup>& Backup() const { return console_backup_; }

  static constexpr auto kTaskErrorTTL = std::chrono::hours(3);

 private:
  void EnsureServicePath(std::string_view pool_id);
  bool MarkTaskErrorSent(const std::string& task_id, const std::string& code);
  // The open tasks of the pool, collected under the registry's read lock.
  std::vector<std::shared_ptr<Task>> OpenTasksOfPool(std::string_view pool_id);
  void RunVolumeMigrationWithRetry(const pellix::Context& ctx);
  pellix::Status RunVolumeMigrationV1();
  pellix::Status RunVolumeMigrationV2();
  pellix::Status RunVolumeMigrationV3();
  // The frame the three steps share: every task whose directory exists gets `work`.
  pellix::Status ForEachTaskDir(int step, const std::function<pellix::Status(const std::filesystem::path& pool,
                                                                             const std::filesystem::path& task_dir,
                                                                             const M365BackupTask& task)>& work);
  void ReportTaskFailedEvent(const std::string& task_id, const std::string& task_name, const BackupErrorCode& code);

  std::shared_ptr<TaskStore> store_;
  std::shared_ptr<TaskServiceFacade> service_;
  StoragePoolPathFunc resolve_pool_path_;
  CreatePathFunc create_path_;
  DeletePathFunc delete_path_;
  std::shared_ptr<TaskEventCenter> event_center_;
  std::shared_ptr<StorageEncryptionManager> storage_enc_mgr_;
  pellix::logger::LoggerPtr logger_;
  std::shared_ptr<ConsoleBackup> console_backup_;
  std::shared_ptr<EventReporter> user_events_;
  BackupRunnerFactory runner_factory_;
  pellix::clock::Clock* clock_;
  std::vector<safesqlite::Option> sqlite_options_;

  std::shared_mutex mu_;  // the registry and the three callbacks
  std::map<Uuid, std::shared_ptr<Task>> active_tasks_;
  EncryptionMigrationCompleteCallback on_migration_complete_;
  EncryptionMigrationProgressCallback on_migration_progress_;
  EncryptionMigrationFailedCallback on_migration_failed_;

  std::mutex errors_mu_;
  std::map<std::pair<std::string, std::string>, pellix::clock::TimePoint> task_error_sent_;  // when added

  std::mutex volume_migration_mu_;
  pellix::CancelFunc volume_migration_cancel_;  // ends the task at teardown
  pellix::thread::Reaper volume_migration_;     // the one volume-migration task
};

}  // namespace tavix::m365backup
