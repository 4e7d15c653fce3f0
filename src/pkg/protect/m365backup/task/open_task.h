// Task: one backup task opened by the TaskManager: its chunk repository and task
// database on the pool, its view of the main database, its encryptor and its backup
// runner, with the operations the rest of the feature performs on a task. Every change
// of a user's backup state goes to the main database first and is then mirrored into the
// task database on the pool (a failed mirror is only logged; the main database stays
// authoritative). A Task is owned by the TaskManager's registry and shared by every
// caller; it is closed only by the manager, and a closed Task is never reopened.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pellix/context.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"
#include "pellix/required.h"
#include "pkg/protect/m365backup/model.h"
#include "pkg/protect/m365backup/task/collaborators.h"
#include "pkg/protect/m365backup/task/encryption.h"
#include "pkg/protect/m365backup/task_db.h"
#include "pkg/protect/m365backup/volumedb.h"
#include "pkg/protect/repository/v2/chunking.h"
#include "pkg/protect/repository/v2/repository.h"

namespace tavix::m365backup {

// "encrypt" or "decrypt".
using EncryptionMigrationTargetState = std::string;
inline constexpr std::string_view kTargetEncrypt = "encrypt";
inline constexpr std::string_view kTargetDecrypt = "decrypt";

struct MigrationProgressEvent {
  std::string task_id;
  std::string pool_id;
  double progress = 0;
  std::string status;
  EncryptionMigrationTargetState target_state;
  std::int64_t eta_seconds = 0;
};

using EncryptionMigrationCompleteCallback =
    std::function<void(const std::string& task_id, const std::string& pool_id, const EncryptionMigrationTargetState&)>;
using EncryptionMigrationProgressCallback = std::function<void(const MigrationProgressEvent&)>;
using EncryptionMigrationFailedCallback = std::function<void(const std::string& task_id, const std::string& pool_id,
                                                             const EncryptionMigrationTargetState&,
                                                             const std::string& error)>;
// (task id, task name, user id, user name, error code) of a failed user backup.
using BackupFailedCallback = std::function<void(const std::string& task_id, const std::string& task_name,
                                                const std::string& user_id, const std::string& user_name,
                                                const BackupErrorCode& code)>;

// The retention manager of one user's service data: the drive and mailbox engines'.
class ServiceRetentionManager {
 public:
  virtual ~ServiceRetentionManager() = default;
  [[nodiscard]] virtual pellix::Status Close() = 0;
  [[nodiscard]] virtual pellix::Status DeleteDataInVersionRange(const pellix::Context& ctx, std::uint64_t from,
                                                                std::uint64_t to) = 0;
  [[nodiscard]] virtual pellix::Result<std::int64_t> GetTotalSize() = 0;
};

// What the encryption side of an open task is opened with: pool, flag, key provider and
// the migration callbacks.
// Required: none (the arguments of one open task; a task without encryption has no key
// provider, and a callback left out is not called).
struct TaskEncryptionConfig {
  std::string pool_id;
  bool encryption_enabled = false;
  std::shared_ptr<StorageEncryptionManager> key_provider;  // may be null
  std::string task_id;
  EncryptionMigrationCompleteCallback on_migration_complete;
  EncryptionMigrationProgressCallback on_migration_progress;
  EncryptionMigrationFailedCallback on_migration_failed;
};

// The encryption side of an open task: its configuration and the current encryptor.
struct TaskEncryptor : TaskEncryptionConfig {
  explicit TaskEncryptor(TaskEncryptionConfig config) : TaskEncryptionConfig(std::move(config)) {}

  [[nodiscard]] std::shared_ptr<const repository::v2::Encryptor> GetEncryptor() const;
  void SetEncryptor(std::shared_ptr<const repository::v2::Encryptor> encryptor);
  // The flag of new writes, read and switched together with the encryptor.
  [[nodiscard]] bool Enabled() const;
  void Switch(std::shared_ptr<const repository::v2::Encryptor> encryptor, bool enabled);

 private:
  mutable std::shared_mutex encryptor_mu_;
  std::shared_ptr<const repository::v2::Encryptor> encryptor_;
};

// Everything a Task is built with (the task manager fills it).
// Required: main_db, store, get_task, get_graph_client, on_backup_failed (Check, when
// the task is made); the others say what their absence means.
struct TaskOptions {
  TaskEncryptionConfig encryption;
  std::filesystem::path base_path;
  std::shared_ptr<pellix::database::Service> main_db;  // the task-scoped view is built over it
  Uuid task_id{};
  std::shared_ptr<TaskStore> store;
  pellix::logger::LoggerPtr logger;  // null: discard
  std::function<pellix::Result<M365BackupTask>()> get_task;           // the task's record as stored now
  std::function<pellix::Result<GraphClientRef>()> get_graph_client;  // the Graph client of the task's tenant
  BackupFailedCallback on_backup_failed;                              // the failure events of a backup
  std::shared_ptr<TaskCloudCopy> cloud_copy;  // null: no cloud copy is registered
  BackupRunnerFactory runner_factory;         // may be empty: the task then opens without a runner
  int item_worker_concurrency = 4;
  int task_backup_concurrency = 5;
  std::vector<safesqlite::Option> sqlite_options;  // added when task.db opens (tests); empty: none

  [[nodiscard]] pellix::Status Check() const {
    return pellix::RequireMembers("m365backup::TaskOptions", {PX_MEMBER(main_db), PX_MEMBER(store), PX_MEMBER(get_task),
                                                               PX_MEMBER(get_graph_client), PX_MEMBER(on_backup_failed)});
  }
};

class Task {
 public:
  explicit Task(TaskOptions options);
  ~Task();
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  // Opens the repository and task database, resumes interrupted runs and starts the
  // backup runner; on failure only what it opened is closed again by Close.
  [[nodiscard]] pellix::Status Initialize();

  // ---- Users ---------------------------------------------------------------------------
  [[nodiscard]] pellix::Result<std::vector<User>> GetUsers(std::optional<bool> enabled,
                                                           const std::vector<std::string>& user_ids);
  [[nodiscard]] pellix::Result<UserStatistics> GetUserStatistics();
  [[nodiscard]] pellix::Status EnableUsers(const std::vector<std::string>& user_ids);
  [[nodiscard]] pellix::Status DisableUsers(const std::vector<std::string>& user_ids);

  // ---- Backup states -------------------------------------------------------------------
  [[nodiscard]] pellix::Status FinalizeBackup(BackupState& state);
  [[nodiscard]] pellix::Status SetDataDeleting(std::string_view user_id, bool deleting);
  [[nodiscard]] pellix::Status ResetBackupState(EntityType entity_type, std::string_view entity_id,
                                                M365Service service);
  [[nodiscard]] pellix::Status UpdateTotalSize(EntityType entity_type, std::string_view entity_id,
                                               M365Service service, std::int64_t size);
  // Progress of a running backup (main database only; the finalise mirrors it).
  [[nodiscard]] pellix::Status SaveProgress(const BackupState& state);

  // ---- Triggers and claims -------------------------------------------------------------
  // The whole task with the manual priority (and its task-level cloud copy when enabled).
  [[nodiscard]] pellix::Status TriggerBackup();
  // The whole task with the given priority (1 scheduled, 10 manual).
  [[nodiscard]] pellix::Status TriggerBackupWithPriority(std::int32_t priority);
  [[nodiscard]] pellix::Status TriggerUserBackup(const std::vector<std::string>& user_ids);
  // Claims the next triggered state and records its snapshot on the pool; record-not-found
  // (wrapped) when nothing waits.
  [[nodiscard]] pellix::Result<BackupState> FetchAndClaimBackup();

  // ---- Snapshots -----------------------------------------------------------------------
  [[nodiscard]] pellix::Status DeleteSnapshots(EntityType entity_type, std::string_view entity_id,
                                               M365Service service);
  [[nodiscard]] pellix::Status DeleteSnapshotsByVersions(EntityType entity_type, std::string_view entity_id,
                                                         M365Service service,
                                                         const std::vector<std::uint64_t>& versions);

  // ---- Cancellation and deletion -------------------------------------------------------
  [[nodiscard]] pellix::Status CancelBackup(EntityType entity_type, std::string_view entity_id, M365Service service);
  [[nodiscard]] pellix::Status CancelTaskBackup();
  [[nodiscard]] pellix::Status CancelUserBackup(const std::vector<std::string>& user_ids);
  [[nodiscard]] pellix::Status DeleteUserData(const pellix::Context& ctx, std::string_view user_id);

  // ---- Paths ---------------------------------------------------------------------------
  // users/<user>-<service>.db, users/<user>-<service>-errors.log and /users/<user>/<service>.
  [[nodiscard]] std::filesystem::path GetUserBackupDatabasePath(std::string_view user_id, M365Service service) const;
  [[nodiscard]] std::filesystem::path GetBackupDatabasePath(EntityType entity_type, std::string_view entity_id,
                                                            M365Service service) const;
  [[nodiscard]] std::filesystem::path GetBackupErrorLogPath(EntityType entity_type, std::string_view entity_id,
                                                            M365Service service) const;
  [[nodiscard]] std::string GetRepoBackupBucketName(EntityType entity_type, std::string_view entity_id,
                                                    M365Service service) const;

  // The drive or mailbox retention manager over the user's data; "unsupported service: %s"
  // for the other services.
  [[nodiscard]] pellix::Result<std::unique_ptr<ServiceRetentionManager>> GetServiceRetentionManager(
      const pellix::Context& ctx, std::string_view user_id, M365Service service);

  // ---- Encryption (encryption.cpp of this directory holds the channel and the API form) --
  // Switches new writes to the target form and starts the repository's migration worker;
  // the channel reports the end. The same direction while one runs returns its channel;
  // the other direction reverses it ("migration reversed" on the old channel).
  [[nodiscard]] pellix::Result<std::shared_ptr<MigrationDone>> StartEncryptionMigration(bool target_encrypted);
  [[nodiscard]] pellix::Result<std::optional<repository::v2::MigrationState>> GetMigrationStatus();
  [[nodiscard]] bool IsMigrationRunning();
  [[nodiscard]] pellix::Result<bool> HasEncryptedChunksOnDisk();
  // The quick audit: the first chunk of the first sealed pack with one decides.
  [[nodiscard]] pellix::Result<repository::v2::DiskEncryptionState> EncryptionDiskState();
  // The full audit: encrypted when any pack holds an encrypted chunk.
  [[nodiscard]] pellix::Result<repository::v2::DiskEncryptionState> EncryptionDiskStateExhaustive();
  [[nodiscard]] std::optional<MigrationStateResponse> GetMigrationStateForAPI();
  // Switches new writes to plaintext: drops the encryptor and the flag (the task was
  // switched to plaintext).
  void DisableEncryption();
  // The pool's key went away (locked or not ready): drops only the encryptor. The task
  // stays flagged encrypted, so its backups end "storageLocked", and the repository
  // refuses new chunks instead of storing them in plaintext until RestoreEncryption.
  void DropEncryptor();
  // Gives a task whose record says encrypted, and that lost its encryptor, a new one
  // from the pool's key; true when it did. Nothing while a migration runs.
  bool RestoreEncryption();
  // The channel of the latest migration start, or null.
  [[nodiscard]] std::shared_ptr<MigrationDone> CurrentMigrationDone();

  // Stops the runner, closes the task database and the repository; "close task: [...]".
  [[nodiscard]] pellix::Status Close();
  // Close, then removes the task directory.
  [[nodiscard]] pellix::Status Delete(const pellix::Context& ctx);

  // ---- For the backup runner, the encryption side and tests ----------------------------
  [[nodiscard]] const Uuid& ID() const { return task_id_; }
  [[nodiscard]] const std::filesystem::path& BasePath() const { return base_path_; }
  [[nodiscard]] TaskDB& DB() { return db_; }
  [[nodiscard]] repository::v2::Repository* Repo() const { return repo_.get(); }
  [[nodiscard]] TaskVolumeDB* VolumeDB() const { return volume_db_.get(); }
  [[nodiscard]] TaskBackupRunner* Runner() const { return backup_.get(); }
  [[nodiscard]] TaskEncryptor& Encryption() { return encryption_; }
  [[nodiscard]] const pellix::logger::LoggerPtr& Logger() const { return logger_; }
  [[nodiscard]] pellix::Result<M365BackupTask> GetTaskRecord() const { return get_task_(); }
  [[nodiscard]] pellix::Result<GraphClientRef> GetGraphClient() const { return get_graph_client_(); }
  [[nodiscard]] const BackupFailedCallback& OnBackupFailed() const { return on_backup_failed_; }
  [[nodiscard]] const std::shared_ptr<TaskCloudCopy>& CloudCopy() const { return cloud_copy_; }
  [[nodiscard]] const std::shared_ptr<TaskStore>& Store() const { return store_; }
  [[nodiscard]] int ItemWorkerConcurrency() const { return item_worker_concurrency_; }
  [[nodiscard]] int TaskBackupConcurrency() const { return task_backup_concurrency_; }

 private:
  pellix::Status TriggerUsers(std::int32_t priority, const std::vector<std::string>& user_ids);
  pellix::Status SyncBackupState(EntityType entity_type, std::string_view entity_id, M365Service service);
  pellix::Status SyncUserBackupStates(const std::vector<std::string>& user_ids);
  void MirrorUsers(const std::vector<std::string>& user_ids, std::string_view what);
  void MirrorState(EntityType entity_type, std::string_view entity_id, M365Service service, std::string_view what);
  pellix::Status CancelUsers(const std::vector<std::string>& user_ids);
  std::shared_ptr<MigrationDone> CreateMigrationDone();
  void SendMigrationDone(pellix::Status value);
  void CloseMigrationDone();
  void UpdateEncryptionState(bool target_encrypted, std::shared_ptr<const repository::v2::Encryptor> encryptor);

  TaskEncryptor encryption_;
  std::filesystem::path base_path_;
  Uuid task_id_;
  TaskDB db_;
  std::shared_ptr<pellix::database::Service> main_db_;
  std::unique_ptr<TaskVolumeDB> volume_db_;
  std::unique_ptr<repository::v2::Repository> repo_;
  std::shared_ptr<TaskStore> store_;
  std::unique_ptr<TaskBackupRunner> backup_;
  pellix::logger::LoggerPtr logger_;
  std::function<pellix::Result<M365BackupTask>()> get_task_;
  std::function<pellix::Result<GraphClientRef>()> get_graph_client_;
  BackupFailedCallback on_backup_failed_;
  std::shared_ptr<TaskCloudCopy> cloud_copy_;
  BackupRunnerFactory runner_factory_;
  int item_worker_concurrency_;
  int task_backup_concurrency_;
  std::vector<safesqlite::Option> sqlite_options_;
  std::mutex close_mu_;
  bool closed_ = false;
  std::mutex migration_mu_;  // one migration start at a time; Close waits for it
  bool repo_closed_ = false;  // under migration_mu_
  std::mutex migration_done_mu_;
  std::shared_ptr<MigrationDone> migration_done_;
};

}  // namespace tavix::m365backup
