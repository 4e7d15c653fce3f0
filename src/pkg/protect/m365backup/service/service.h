// Service: the one object through which the daemon reaches the Microsoft 365 backup
// feature. It owns the task store and task manager of the backup core, the background
// workers (scheduler, user synchronisation, retention, volume-database migration), the
// restore manager, the read-only file-system view, the video streaming manager, the
// thumbnail and message caches, the Graph client cache and, once cloud storage is
// registered, the cloud copy service; it hands those components out by accessor.
//
// The daemon builds one Service, wires collaborators through the Register… operations,
// calls Start, appends the pool callbacks and calls Stop at teardown:
//
//   auto svc = service::NewTaskService(db, resolve_pool, enc_mgr, logger, thumbs);
//   svc->SetConcurrency(item, backup, restore);
//   svc->RegisterCreatePathFunc(create);
//   svc->Start();
//   pools.on_ready.push_back(Adapt(svc->OnStoragePoolReady()));
//
// Every operation is safe to call from any thread once Start has returned; the Register…
// and Set… operations belong before Start (the three encryption callbacks excepted).
#pragma once

#include <chrono>
#include <condition_variable>
#include <initializer_list>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/m365backup/events.h"
#include "internal/m365backup/restoration.h"
#include "pellix/context.h"
#include "pellix/database/database.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"
#include "pkg/protect/m365backup/credential.h"
#include "pkg/protect/m365backup/model.h"
#include "pkg/protect/m365backup/service/error_list_path.h"
#include "pkg/protect/m365backup/store.h"
#include "pkg/protect/m365backup/task/collaborators.h"
#include "pkg/protect/m365backup/task/migration_slot.h"
#include "pkg/protect/m365backup/task/open_task.h"
#include "pkg/protect/m365backup/task/task_manager.h"
#include "pkg/protect/m365backup/usersync/usersync.h"

namespace tavix::pkg::thumbnail {
class Generator;
}
namespace tavix::xqs {
class CloudStorage;
class CloudAPIClient;
}  // namespace tavix::xqs
namespace tavix::drivecloud {
class Client;
}
namespace tavix::xqsbackup {
class OwnerProfileLookup;
}
namespace tavix::msgraph {
class Client;
}

// The components this facade holds; each lives in its own package.
namespace tavix::m365backup::browse {
class Browser;
class ArchiveManager;
}  // namespace tavix::m365backup::browse
namespace tavix::m365backup::restoremgr {
class RestorationRequests;
}
namespace tavix::m365backup::media {
class StreamingManager;
class ThumbnailCache;
class MessageContentCache;
}  // namespace tavix::m365backup::media
namespace tavix::m365backup::fuseview {
class FUSEManager;
}
namespace tavix::m365backup::cloudcopy {
class CloudBackupService;
}
namespace tavix::m365backup {
class VolumeDBManager;
namespace taskrun {
class Scheduler;
class RetentionWorker;
}  // namespace taskrun
}  // namespace tavix::m365backup

namespace tavix::m365backup::service {

// ---- Encryption control ----------------------------------------------------------------

struct TaskBatchInfo {
  std::string task_id;
  std::string task_name;
  std::string storage_pool_id;  // may be empty
};

struct TaskMigrationResult {
  std::string task_id;
  std::string task_name;
  EncryptionMigrationTargetState target_state;
  std::optional<pellix::Error> error;  // absent on success
};

struct TaskBatchResult {
  std::vector<TaskMigrationResult> succeeded;
  std::vector<TaskMigrationResult> failed;
};

// A queue closed once: Wait returns when it has been closed (true) or ctx ended (false).
class BatchStarted {
 public:
  bool Wait(const pellix::Context& ctx) const;
  [[nodiscard]] bool Closed() const;
  void Close();

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  bool closed_ = false;
};

// A queue of at most one TaskBatchResult, then closed. Receive returns none when it was
// closed without a value (an empty batch), or when ctx ended first.
class BatchResults {
 public:
  std::optional<TaskBatchResult> Receive(const pellix::Context& ctx);
  // The value when there, without waiting.
  std::optional<TaskBatchResult> TryReceive();
  [[nodiscard]] bool Closed() const;
  void Send(TaskBatchResult result);
  void Close();

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<TaskBatchResult> value_;
  bool closed_ = false;
};

struct BatchHandle {
  std::shared_ptr<BatchStarted> started;
  std::shared_ptr<BatchResults> results;
};

// What DisableEncryptionForPool answers: whether decryptions run, and the waiter that
// reports when the last of them ended (null when none runs).
struct PoolDecryption {
  bool decrypting = false;
  std::shared_ptr<DecryptionWaiter> waiter;
};

// ---- Task operations -------------------------------------------------------------------

struct UpdateTaskResult {
  bool encryption_changed = false;
  bool target_encrypted = false;
  std::shared_ptr<BatchResults> migration_result;  // null when no migration started
};

enum class XQSDataOutcome : int { kAbsent = 0, kKept = 1, kDeleting = 2 };

struct SyncProgress {
  std::int64_t eta_seconds = 0;
  std::string oldest_item;
};

// ---- Task users and error lists --------------------------------------------------------

// No error list for the state (the file-not-found answer of the download route).
inline constexpr pellix::Sentinel kErrErrorListNotFound{"file does not exist", pellix::Kind::kNotFound};

struct UserWithStates {
  User user;
  std::vector<BackupState> states;
};

struct TaskUsersData {
  std::vector<UserWithStates> users;
  std::optional<Time> next_trigger_time;
};

struct UserBackupErrorFile {
  std::string file_path;
  std::string user_name;
  Time completed_at = tvorm::kZeroTime;
};


// ---- Applications ----------------------------------------------------------------------

// Called with the verification address and the user code of a device-code sign-in.
using DeviceCodeCallback = std::function<void(const std::string& verification_uri, const std::string& user_code)>;

// Tenants whose backup application exists already: tenant id to the application's
// directory object id. Such a tenant gets a client secret on its existing application.
using WorkaroundTenants = std::map<std::string, std::string, std::less<>>;

// ---- Pools -----------------------------------------------------------------------------

struct PoolReadyEvent {
  std::string id;
  std::string mount_point;
  std::string status;
  bool is_tavix_storage_found = false;
};
using PoolReadyFn = std::function<void(const pellix::Context&, const PoolReadyEvent&)>;
using PoolIDFn = std::function<void(const pellix::Context&, const std::string& pool_id)>;

// ---- Construction options -------------------------------------------------------------

// Credential re-synchronisation of the cloud storage.
using CloudResyncFn = std::function<pellix::Status(const pellix::Context&)>;

struct Concurrency {
  int item_worker = 4;
  int task_backup = 5;
  int task_restore = 5;
};

class Service final : public TaskServiceFacade, public std::enable_shared_from_this<Service> {
 public:
  ~Service() override;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // ---- Registration (before Start) ----------------------------------------------------
  void SetConcurrency(int item_worker, int task_backup, int task_restore);
  [[nodiscard]] Concurrency GetConcurrency() const;
  void RegisterCreatePathFunc(CreatePathFunc fn);
  void RegisterDeletePathFunc(DeletePathFunc fn);
  void RegisterEventCenter(std::shared_ptr<TaskEventCenter> center);
  // The catalogue events of users' failed backups and of the cloud copy (the system event
  // service in the daemon); before it is registered they are dropped.
  void RegisterEventReporter(std::shared_ptr<EventReporter> reporter);
  // The daemon-owned folder the HLS cache and the file-system view's base live in (made
  // 0700 and checked to be ours, see EnsureRuntimeDir); called before Start and
  // InitStreamingManager. Both use it from then on even when the check failed (they then
  // stay off), never the shared temporary folder.
  [[nodiscard]] pellix::Status SetRuntimeDir(const std::filesystem::path& dir);
  void InitStreamingManager(const std::string& transcoder_path, const std::string& probe_path);
  void RegisterCloudStorage(std::shared_ptr<xqs::CloudStorage> storage, CloudResyncFn resync);
  void RegisterCloudReporter(std::shared_ptr<drivecloud::Client> client,
                             std::shared_ptr<xqsbackup::OwnerProfileLookup> owners);
  void RegisterCloudAPI(std::shared_ptr<xqs::CloudAPIClient> client);
  void SetWorkaroundTenants(WorkaroundTenants tenants);
  void AddOnRestoreStatusChangedCallback(RestoreStatusChangedCallback fn);

  void ReportAllTasksToCloud();
  void PostConsoleRestore(const std::vector<std::string>& pool_paths);

  // ---- Lifecycle ----------------------------------------------------------------------
  void Start();
  void Stop();
  [[nodiscard]] bool IsRunning() const;

  [[nodiscard]] pellix::Status PauseXQSForOwnerTransfer();
  [[nodiscard]] pellix::Result<std::vector<M365BackupTask>> GetTasksByStoragePool(const pellix::Context& ctx,
                                                                                 std::string_view pool_id);
  [[nodiscard]] bool IsStoragePoolLocked(std::string_view pool_id);

  // ---- Components ---------------------------------------------------------------------
  [[nodiscard]] const std::shared_ptr<TaskStore>& Store() const { return store_; }
  [[nodiscard]] const std::shared_ptr<TaskManager>& Manager() const { return manager_; }
  [[nodiscard]] const std::shared_ptr<VolumeDBManager>& VolumeDBs() const { return volume_db_mgr_; }
  [[nodiscard]] const pellix::logger::LoggerPtr& Logger() const { return logger_; }
  [[nodiscard]] std::shared_ptr<cloudcopy::CloudBackupService> CloudService() const;
  [[nodiscard]] std::shared_ptr<xqs::CloudAPIClient> CloudAPI() const;
  [[nodiscard]] std::shared_ptr<browse::Browser> Browser() const;
  // The restoration requests; their Manager() runs them.
  [[nodiscard]] std::shared_ptr<restoremgr::RestorationRequests> Restores() const;
  // The process-wide archive manager, created and started on first use.
  [[nodiscard]] std::shared_ptr<browse::ArchiveManager> Archives() const;
  [[nodiscard]] std::shared_ptr<media::StreamingManager> Streaming() const;
  [[nodiscard]] std::shared_ptr<media::ThumbnailCache> Thumbnails() const;
  [[nodiscard]] std::shared_ptr<media::MessageContentCache> MessageContents() const;
  [[nodiscard]] std::shared_ptr<fuseview::FUSEManager> FUSE() const;
  [[nodiscard]] const std::shared_ptr<pkg::thumbnail::Generator>& ThumbnailGenerator() const { return thumbnail_gen_; }

  // ---- Storage pools ------------------------------------------------------------------
  [[nodiscard]] PoolReadyFn OnStoragePoolReady();
  [[nodiscard]] PoolIDFn OnStoragePoolNotReady();
  [[nodiscard]] PoolIDFn OnStoragePoolRemoved();
  void HandleStoragePoolReady(const pellix::Context& ctx, const PoolReadyEvent& pool);
  void HandleStoragePoolNotReady(const pellix::Context& ctx, const std::string& pool_id);
  void HandleStoragePoolRemoved(const pellix::Context& ctx, const std::string& pool_id);
  void UnmountTop(const pellix::Context& ctx, std::string_view pool_id);
  [[nodiscard]] pellix::Status CancelRestorationsByPoolID(const pellix::Context& ctx, std::string_view pool_id);
  void CloseTasksByPoolID(std::string_view pool_id);
  [[nodiscard]] pellix::Status DeleteTaskRecordsByPoolID(std::string_view pool_id);
  [[nodiscard]] pellix::Result<std::shared_ptr<Task>> OpenTask(std::string_view task_id);
  [[nodiscard]] pellix::Status CloseTask(std::string_view task_id);
  [[nodiscard]] pellix::Status CancelBackup(std::string_view task_id, EntityType entity_type,
                                            std::string_view entity_id, M365Service service);

  // ---- Encryption control -------------------------------------------------------------
  // Never fails; an empty list gives two closed queues.
  [[nodiscard]] BatchHandle EncryptTasksBatch(const std::vector<TaskBatchInfo>& tasks, bool encrypt);
  void SetOnEncryptionMigrationProgressCallback(EncryptionMigrationProgressCallback fn);
  void SetOnEncryptionMigrationFailedCallback(EncryptionMigrationFailedCallback fn);
  void SetOnEncryptionMigrationCompletedCallback(EncryptionMigrationCompleteCallback fn);
  // For the pool encryption manager.
  [[nodiscard]] pellix::Result<PoolDecryption> DisableEncryptionForPool(const pellix::Context& ctx,
                                                                        std::string_view pool_id);
  [[nodiscard]] pellix::Result<bool> HasPendingEncryptedData(const pellix::Context& ctx, std::string_view pool_id);
  void ResumePendingMigrationsForPool(std::string_view pool_id);
  // The migration handlers Start installs in the task manager.
  void HandleMigrationCompleted(const std::string& task_id, const std::string& pool_id,
                                const EncryptionMigrationTargetState& target);
  void HandleMigrationProgress(const MigrationProgressEvent& event);
  void HandleMigrationFailed(const std::string& task_id, const std::string& pool_id,
                             const EncryptionMigrationTargetState& target, const std::string& error);

  // ---- Applications and tenants -------------------------------------------------------
  [[nodiscard]] pellix::Result<M365Application> CreateApplicationWithOAuth(const pellix::Context& ctx,
                                                                          std::string_view access_token);
  [[nodiscard]] pellix::Result<M365Application> CreateApplicationWithDeviceCode(const pellix::Context& ctx,
                                                                               std::string_view client_id,
                                                                               DeviceCodeCallback on_code);
  [[nodiscard]] pellix::Result<std::vector<M365Application>> ListApplications();
  [[nodiscard]] pellix::Status DeleteApplication(const pellix::Context& ctx, std::string_view application_id,
                                                 std::string_view access_token);
  [[nodiscard]] pellix::Status DeleteTenant(std::string_view tenant_id);
  void TriggerAllUserSyncs();
  [[nodiscard]] pellix::Status SyncTenantUsers(const pellix::Context& ctx, std::string_view tenant_id);

  // ---- Task users and error lists -----------------------------------------------------
  [[nodiscard]] pellix::Result<TaskUsersData> GetTaskUsersWithStates(const pellix::Context& ctx,
                                                                     std::string_view task_id);
  [[nodiscard]] static pellix::Result<ErrorListRef> ParseErrorListPath(std::string_view path);
  [[nodiscard]] pellix::Result<UserBackupErrorFile> GetErrorListByPath(const pellix::Context& ctx,
                                                                       std::string_view path);

  // ---- Task operations ----------------------------------------------------------------
  [[nodiscard]] pellix::Status CreateTask(const pellix::Context& ctx, M365BackupTask& task);
  // A task no row holds (or an id that names none) is kErrTaskNotFound, around the store's
  // not-found error.
  [[nodiscard]] pellix::Result<M365BackupTask> GetTask(std::string_view task_id,
                                                       std::initializer_list<TaskReadOption> options = {});
  [[nodiscard]] pellix::Result<std::vector<M365BackupTask>> ListTasks(
      std::initializer_list<TaskReadOption> options = {});
  [[nodiscard]] pellix::Result<User> GetUser(const pellix::Context& ctx, std::string_view tenant_id,
                                             std::string_view user_id);
  [[nodiscard]] pellix::Result<M365Application> GetTenantApplication(std::string_view tenant_id);
  [[nodiscard]] pellix::Result<std::map<std::string, Time>> GetLastBackupTime(const std::vector<Uuid>& task_ids);
  [[nodiscard]] pellix::Result<std::map<std::string, UserStatusCount>> GetUserStatusCount(
      const std::vector<Uuid>& task_ids);
  [[nodiscard]] pellix::Result<std::map<std::string, UserStatusCount>> GetCloudBackupStatusCount(
      const std::vector<Uuid>& task_ids);
  [[nodiscard]] pellix::Result<bool> HasXqsData(const Uuid& task_id);
  [[nodiscard]] pellix::Result<std::map<std::string, CloudBackupState>> GetCloudBackupStatesForUsers(
      const Uuid& task_id, EntityType entity_type, const std::vector<std::string>& entity_ids);
  [[nodiscard]] SyncProgress CloudSyncProgress(const Uuid& task_id, EntityType entity_type,
                                               std::string_view entity_id, M365Service service, Time now);
  [[nodiscard]] pellix::Result<std::vector<BackupStatistic>> GetBackupStatistics(std::string_view task_id,
                                                                                std::int64_t interval_seconds,
                                                                                Time from, Time to);
  [[nodiscard]] pellix::Result<UpdateTaskResult> UpdateTask(const pellix::Context& ctx, M365BackupTask task,
                                                            bool delete_xqs_data);
  [[nodiscard]] pellix::Result<bool> UpdateTaskEncryptionOnly(M365BackupTask task);
  // An error of the kept row comes with the outcome: the value is set then too.
  struct DeleteOutcome {
    XQSDataOutcome outcome = XQSDataOutcome::kAbsent;
    pellix::Status status;
  };
  [[nodiscard]] DeleteOutcome DeleteTaskWithOutcome(std::string_view task_id, bool delete_xqs_data);
  [[nodiscard]] pellix::Result<XQSDataOutcome> DeleteTask(std::string_view task_id, bool delete_xqs_data);

  // ---- TaskServiceFacade ----------------------------------------------------------------
  [[nodiscard]] pellix::Result<GraphClientRef> GetGraphClient(std::string_view tenant_id) override;
  [[nodiscard]] pellix::Status AcquireMigrationSlot(const pellix::Context& ctx, std::string_view pool_id,
                                                    std::string_view task_id) override;
  void ReleaseMigrationSlot(std::string_view pool_id, std::string_view task_id) override;
  void ReleaseMigrationSlotOfClosedTask(std::string_view task_id) override;
  [[nodiscard]] std::shared_ptr<TaskCloudCopy> CloudCopy() override;
  [[nodiscard]] int ItemWorkerConcurrency() override;
  [[nodiscard]] int TaskBackupConcurrency() override;
  // Drops the tenant's cached Graph client, so the next one signs in afresh.
  void ForgetGraphClient(std::string_view tenant_id);

  [[nodiscard]] const std::shared_ptr<MigrationLocker>& Locker() const { return migration_locker_; }

 private:
  friend std::shared_ptr<Service> NewTaskService(std::shared_ptr<pellix::database::Service>, StoragePoolPathFunc,
                                                 std::shared_ptr<StorageEncryptionManager>,
                                                 pellix::logger::LoggerPtr,
                                                 std::shared_ptr<pkg::thumbnail::Generator>);
  struct Impl;
  Service();

  void FailStaleRestorations();
  void ResumeAllPendingMigrations();
  void ResumeTaskIfNeeded(const M365BackupTask& row);
  bool ResumeIfInProgress(Task& task, const M365BackupTask& row);
  [[nodiscard]] pellix::Status PrepareRestoreLogDir(const std::filesystem::path& service_dir);
  [[nodiscard]] pellix::Status CancelTaskRestorations(const pellix::Context& ctx, const Uuid& task_id);
  [[nodiscard]] pellix::Result<M365Application> StoreApplication(M365Application app, const Credential& credential);
  [[nodiscard]] pellix::Status CheckEncryptionChange(const M365BackupTask& stored, const M365BackupTask& changed);
  [[nodiscard]] pellix::Status DeleteTaskConfig(const M365BackupTask& task);
  [[nodiscard]] pellix::Status KeepTaskRow(const std::string& task_id, bool delete_xqs_data);
  void ReportConfigChanged(const Uuid& task_id);
  void WakeCloudDataDeletion();

  std::shared_ptr<TaskStore> store_;
  std::shared_ptr<TaskManager> manager_;
  std::shared_ptr<VolumeDBManager> volume_db_mgr_;
  std::shared_ptr<MigrationLocker> migration_locker_;
  pellix::logger::LoggerPtr logger_;
  std::shared_ptr<pkg::thumbnail::Generator> thumbnail_gen_;
  std::unique_ptr<Impl> impl_;
};

// Builds the facade; never fails. `resolve_pool_path` gives a pool's service directory.
[[nodiscard]] std::shared_ptr<Service> NewTaskService(std::shared_ptr<pellix::database::Service> db,
                                                      StoragePoolPathFunc resolve_pool_path,
                                                      std::shared_ptr<StorageEncryptionManager> storage_enc_mgr,
                                                      pellix::logger::LoggerPtr logger,
                                                      std::shared_ptr<pkg::thumbnail::Generator> thumbnail_gen);

}  // namespace tavix::m365backup::service
