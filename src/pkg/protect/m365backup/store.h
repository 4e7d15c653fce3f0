// TaskStore: the backup feature's stateless access object of the main database. It holds
// only the database handle and is shared by every component of the feature: applications,
// tenants and their users (store_tenant.cpp), tasks, imported tasks and the task-level
// cloud-copy queue (store_task.cpp), the per-user cloud-copy states (store_cloud.cpp), the
// pending restores from cloud storage (store_cloud_restore.cpp), restorations
// (store_restoration.cpp), and the reads across versions, protection locks and statistics
// (store_stats.cpp).
//
// A single-row read that finds nothing returns tvorm::kRecordNotFound unchanged, so
// callers can test for it with pellix::Is.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "pellix/context.h"
#include "pellix/database/database.h"
#include "pellix/error.h"
#include "pkg/protect/m365backup/model.h"

namespace tavix::m365backup {

// The option of a task read: also see tasks deleted locally while their cloud data is
// not being deleted.
struct TaskReadOption {
  bool local_deleted = false;
};
[[nodiscard]] inline TaskReadOption WithLocalDeleted() { return {.local_deleted = true}; }

// What the import of a cloud task creates in one transaction.
struct ImportedTaskBundle {
  std::optional<M365BackupTask> task;  // required
  std::vector<User> missing_users;
  std::vector<BackupState> backup_states;
  std::vector<CloudBackupState> cloud_backup_states;
};

struct UserVersionInfo {
  std::int64_t serial_id = 0;
  Uuid task_id{};
  std::string task_name;
  std::string storage_pool_id;
  std::uint64_t version = 0;
  Time created_at = tvorm::kZeroTime;
  std::vector<std::string> storage_targets;  // filled by the service facade
  bool operator==(const UserVersionInfo&) const = default;
};

struct UserTaskRef {
  Uuid task_id{};
  std::string task_name;
  bool operator==(const UserTaskRef&) const = default;
};

struct BackupStatistic {
  Time time = tvorm::kZeroTime;  // start of the bucket
  std::int64_t backup_count = 0;
  bool operator==(const BackupStatistic&) const = default;
};

struct UserStatusCount {
  std::int64_t success = 0;
  std::int64_t in_progress = 0;
  std::int64_t queued = 0;
  std::int64_t data_deleting = 0;
  std::int64_t partial_success = 0;
  std::int64_t cancelled = 0;
  std::int64_t no_backup_yet = 0;
  std::map<std::string, std::int64_t> failed;  // backup error code to count
  bool operator==(const UserStatusCount&) const = default;
};

// The disabled states of a task with the users and cloud-copy states they refer to.
struct DisabledBackupStates {
  std::vector<BackupState> states;
  std::map<std::string, User> users;                 // by user id
  std::map<BackupID, CloudBackupState> cloud_states;  // by (entity type, entity id, service)
};

// One entity of a task: the narrowing of a cloud-copy state reset.
struct CloudEntity {
  EntityType entity_type = EntityType::kUser;
  std::string entity_id;
};

// One pending deletion of one entity's cloud data.
struct CloudDataDeletion {
  Uuid task_id{};
  EntityType entity_type = EntityType::kUser;
  std::string entity_id;
  Time requested_at = tvorm::kZeroTime;  // the earliest mark of the entity's states
  bool syncing = false;                  // a copy of one of its states is running
  bool operator==(const CloudDataDeletion&) const = default;
};

// One pending deletion of a whole task's cloud data.
struct TaskCloudDataDeletion {
  Uuid id{};
  Time requested_at = tvorm::kZeroTime;
  bool syncing = false;
  bool operator==(const TaskCloudDataDeletion&) const = default;
};

struct TaskUser {
  Uuid task_id{};
  std::string user_id;
  bool operator==(const TaskUser&) const = default;
  bool operator<(const TaskUser& o) const { return std::tie(task_id, user_id) < std::tie(o.task_id, o.user_id); }
};

class TaskStore {
 public:
  explicit TaskStore(std::shared_ptr<pellix::database::Service> db) : db_(std::move(db)) {}

  [[nodiscard]] const std::shared_ptr<pellix::database::Service>& GetDB() const { return db_; }

  // ---- Applications, tenants and users -------------------------------------------------

  // Inserts the tenant's application, or replaces the registered one of the same tenant in
  // place (created_at stays); an application of another tenant is refused.
  [[nodiscard]] pellix::Status CreateApplication(M365Application app);
  [[nodiscard]] pellix::Result<M365Application> GetTenantApplication(std::string_view tenant_id);
  [[nodiscard]] pellix::Result<std::optional<M365Application>> GetApplicationByID(std::string_view application_id);
  [[nodiscard]] pellix::Status DeleteApplication(std::string_view application_id);
  [[nodiscard]] pellix::Result<std::vector<M365Application>> ListApplications();
  [[nodiscard]] pellix::Status UpdateTenantDeltaLink(std::string_view tenant_id, std::string_view link);
  // Merges "failed" into the service's authorisation status in the database.
  [[nodiscard]] pellix::Status SetServiceAuthFailed(std::string_view application_id, M365Service service);
  // Writes one page of synchronised users, with the automatic enabling of new ones.
  [[nodiscard]] pellix::Status SyncUsers(std::string_view tenant_id, const std::vector<User>& users,
                                         bool skip_auto_enable);
  [[nodiscard]] pellix::Result<std::vector<std::string>> GetActiveUserIDsForTenant(std::string_view tenant_id);
  [[nodiscard]] pellix::Result<std::int64_t> CountUsersForTenant(std::string_view tenant_id);
  [[nodiscard]] pellix::Status DeleteUsersByTenant(std::string_view tenant_id);
  [[nodiscard]] pellix::Status MarkUsersDeleted(std::string_view tenant_id, const std::vector<std::string>& user_ids);
  // Removes the tenant's application and users unless a task of it is still active.
  [[nodiscard]] pellix::Status DeleteTenantRecords(std::string_view tenant_id);
  [[nodiscard]] pellix::Result<std::set<std::string>> ListUserIDsByTenant(const pellix::Context& ctx,
                                                                          std::string_view tenant_id);

  // Transaction bodies the service facade and the user synchronisation share.
  [[nodiscard]] static pellix::Status CreateApplicationTx(pellix::database::Querier& tx, M365Application& app);
  [[nodiscard]] static pellix::Status MarkUsersDeletedTx(pellix::database::Querier& tx, std::string_view tenant_id,
                                                         const std::vector<std::string>& user_ids);
  [[nodiscard]] static pellix::Status DeleteTenantRecordsTx(pellix::database::Querier& tx,
                                                            std::string_view tenant_id);

  // ---- Tasks ---------------------------------------------------------------------------

  [[nodiscard]] pellix::Status CreateTask(M365BackupTask& task);
  [[nodiscard]] pellix::Status CreateImportedTaskAtomic(const pellix::Context& ctx, ImportedTaskBundle bundle);
  [[nodiscard]] pellix::Result<bool> LacksCloudBackupResults(const Uuid& task_id);
  [[nodiscard]] pellix::Status RecoverCloudBackupStates(const pellix::Context& ctx,
                                                        std::vector<CloudBackupState> states,
                                                        std::optional<Time> sync_time, const Uuid& task_id);
  [[nodiscard]] pellix::Result<M365BackupTask> GetTask(std::string_view task_id,
                                                       std::initializer_list<TaskReadOption> options = {});
  [[nodiscard]] pellix::Result<bool> MayHoldXQSData(const Uuid& task_id);
  // The given tasks that used the cloud copy; true when the cloud copy is on or the task
  // is deleted locally. An empty list gives an empty map.
  [[nodiscard]] pellix::Result<std::map<Uuid, bool>> FilterCloudUsedTasks(const std::vector<Uuid>& task_ids);
  [[nodiscard]] pellix::Result<std::vector<M365BackupTask>> ListTasks(
      std::initializer_list<TaskReadOption> options = {});
  [[nodiscard]] pellix::Result<bool> HasEncryptedTasks(std::string_view storage_pool_id);
  [[nodiscard]] pellix::Result<std::vector<M365BackupTask>> GetTasksByStoragePool(std::string_view storage_pool_id);
  [[nodiscard]] pellix::Result<std::vector<M365BackupTask>> ListTasksByPool(std::string_view storage_pool_id) {
    return GetTasksByStoragePool(storage_pool_id);
  }
  // Writes the whole record but its two deletion marks; inserts it when no row has its id.
  [[nodiscard]] pellix::Status UpdateTask(M365BackupTask& task);
  [[nodiscard]] pellix::Status DeleteTask(std::string_view task_id);
  [[nodiscard]] pellix::Status MarkTaskLocalDeleted(std::string_view task_id, bool delete_cloud_data);
  [[nodiscard]] pellix::Status MarkTaskXQSDataDeleting(const Uuid& task_id);
  // Ends the deletion of the task's cloud data; true when the task row was kept.
  [[nodiscard]] pellix::Result<bool> FinishTaskCloudDataDeletion(const Uuid& task_id);
  [[nodiscard]] pellix::Result<std::vector<M365BackupTask>> LoadScheduledTasks();
  [[nodiscard]] pellix::Status UpdateLastTriggerTime(const Uuid& task_id, Time when);
  [[nodiscard]] pellix::Status TriggerTaskCloudBackup(std::string_view task_id, std::int32_t priority);
  // Claims the next queued task-level cloud copy; record-not-found when none is queued.
  [[nodiscard]] pellix::Result<M365BackupTask> FetchAndClaimTaskCloudBackup(const pellix::Context& ctx);
  [[nodiscard]] pellix::Status CompleteTaskCloudBackup(const pellix::Context& ctx, std::string_view task_id,
                                                       bool success);
  [[nodiscard]] pellix::Status MarkCloudSynced(std::string_view task_id);
  [[nodiscard]] pellix::Status ResumeTaskCloudBackups();

  // The body of MarkTaskXQSDataDeleting, which the facade also runs when a task update
  // switches the cloud copy off with deletion of its data.
  [[nodiscard]] static pellix::Status MarkTaskXQSDataDeletingTx(pellix::database::Querier& tx, const Uuid& task_id);

  // ---- Cloud-copy states (store_cloud.cpp) ---------------------------------------------

  // Requests a copy of one entity-service: priority 1 and now, whatever was requested
  // before; status, counters and a deletion mark stay.
  [[nodiscard]] pellix::Status TriggerCloudBackup(std::string_view task_id, EntityType entity_type,
                                                  std::string_view entity_id, M365Service service);
  // Requests a copy of every enabled, backed-up entity-service of the task; requests
  // already waiting keep their priority and time.
  [[nodiscard]] pellix::Status TriggerCloudBackupAll(std::string_view task_id);
  // Claims the next copy to run (status in progress, priority and counters 0) with the
  // local state's latest version; record-not-found when nothing is waiting.
  [[nodiscard]] pellix::Result<CloudBackupState> FetchAndClaimCloudBackup(const pellix::Context& ctx);
  // Writes a copy's outcome: status, error, counters, usage and updated_at of the state.
  [[nodiscard]] pellix::Status UpdateCloudBackupState(const CloudBackupState& state);
  // Copies left in progress by a stop wait to resume, before every other request.
  [[nodiscard]] pellix::Status ResumeCloudBackups();
  // Users of each task by the state of their cloud copy; an empty list gives an empty map.
  [[nodiscard]] pellix::Result<std::map<std::string, UserStatusCount>> GetCloudBackupStatusCount(
      const std::vector<Uuid>& task_ids);
  // The bytes the task keeps in cloud storage; none while no state has been measured.
  [[nodiscard]] pellix::Result<std::optional<std::int64_t>> SumCloudStorageUsage(std::string_view task_id);
  [[nodiscard]] pellix::Result<bool> HasPendingCloudBackup(std::string_view task_id);
  [[nodiscard]] pellix::Result<std::map<std::string, CloudBackupState>> GetCloudBackupStatesForUsers(
      const Uuid& task_id, EntityType entity_type, const std::vector<std::string>& entity_ids);
  // Marks one entity's cloud data as being deleted; "user not found" for an empty id or
  // an entity with no state in the task.
  [[nodiscard]] pellix::Status MarkCloudDataDeleting(const Uuid& task_id, EntityType entity_type,
                                                     std::string_view entity_id);
  [[nodiscard]] pellix::Result<std::vector<CloudDataDeletion>> ListCloudDataDeletions();
  // Ends the deletion of one entity's cloud data: its states reset, those not requested
  // again removed.
  [[nodiscard]] pellix::Status FinishCloudDataDeletion(const Uuid& task_id, EntityType entity_type,
                                                       std::string_view entity_id);
  [[nodiscard]] pellix::Result<std::set<TaskUser>> CloudDataDeletingUsers(const std::vector<Uuid>& task_ids);
  [[nodiscard]] pellix::Result<std::vector<TaskCloudDataDeletion>> ListTaskCloudDataDeletions();

  // Marks the cloud data of the entity (every entity of the task when entity_id is empty)
  // as being deleted: a cloud-copy state per entity and service of the task, from its
  // backup states and cloud-copy states; a new one is idle, an existing one keeps all but
  // an unset data_deleting_at. Gives the number of states written.
  [[nodiscard]] static pellix::Result<std::int64_t> MarkCloudDataDeletingTx(pellix::database::Querier& tx,
                                                                            const Uuid& task_id,
                                                                            EntityType entity_type,
                                                                            std::string_view entity_id);
  // The task's cloud-copy states (only the entity's when one is given) back to idle,
  // without error, counters, usage or deletion mark.
  [[nodiscard]] static pellix::Status ResetCloudBackupStatesTx(pellix::database::Querier& tx, const Uuid& task_id,
                                                               const std::optional<CloudEntity>& entity = std::nullopt);

  // ---- Pending restores from cloud storage (store_cloud_restore.cpp) -------------------

  // Inserts the row, or replaces the one with the same key (its creation time included).
  [[nodiscard]] pellix::Status SaveCloudPendingRestore(CloudPendingRestore row);
  [[nodiscard]] pellix::Result<std::vector<CloudPendingRestore>> GetPendingCloudRestores();
  // Every row of the task user, whatever its target version.
  [[nodiscard]] pellix::Status DeleteCloudPendingRestore(std::string_view task_id, std::string_view user_id);
  [[nodiscard]] pellix::Status DeleteCloudPendingRestoresByTask(std::string_view task_id);
  // Records a restored version as a snapshot of the entity-service's backup state, unless
  // the state has that version already; a zero time takes the time of the write.
  [[nodiscard]] pellix::Status InsertCloudRestoreSnapshot(std::string_view task_id, EntityType entity_type,
                                                          std::string_view entity_id, M365Service service,
                                                          std::uint64_t version, Time created_at);
  // An idle state that never ran takes the restore as its last successful backup at `when`;
  // the zero time changes nothing.
  [[nodiscard]] pellix::Status MarkRestoredAsBackedUp(std::string_view task_id, EntityType entity_type,
                                                      std::string_view entity_id, M365Service service, Time when);

  // ---- Restorations --------------------------------------------------------------------

  [[nodiscard]] pellix::Status CreateRestoration(Restoration& r);
  [[nodiscard]] pellix::Result<RestorationWithUsers> GetRestoration(const pellix::Context& ctx, std::string_view id);
  [[nodiscard]] pellix::Result<std::vector<RestorationWithUsers>> ListRestorationsByTask(const pellix::Context& ctx,
                                                                                         const Uuid& task_id,
                                                                                         M365Service service);
  [[nodiscard]] pellix::Result<std::vector<RestorationWithUsers>> ListRestorationsByTaskAllServices(
      const pellix::Context& ctx, const Uuid& task_id);
  [[nodiscard]] pellix::Result<std::vector<RestorationWithUsers>> ListRestorations(const pellix::Context& ctx);
  [[nodiscard]] pellix::Status UpdateRestoreStatus(const pellix::Context& ctx, std::string_view id,
                                                   RestorationStatus status);
  [[nodiscard]] pellix::Status UpdateRestoreProgress(const pellix::Context& ctx, std::string_view id,
                                                     std::int32_t total, std::int32_t processed, std::int32_t failed);
  [[nodiscard]] pellix::Status UpdateRestoreError(const pellix::Context& ctx, std::string_view id,
                                                  std::string_view text);
  [[nodiscard]] pellix::Status DeleteRestoration(std::string_view id);
  // Claims the oldest idle restoration; record-not-found when none is idle.
  [[nodiscard]] pellix::Result<Restoration> FetchIdleRestoration(const pellix::Context& ctx);
  [[nodiscard]] pellix::Status FailStaleRestorations(const Uuid& task_id);

  // ---- Versions, protection locks and statistics ---------------------------------------

  [[nodiscard]] pellix::Result<bool> HasUserSnapshot(const Uuid& task_id, std::string_view user_id,
                                                     M365Service service, std::uint64_t version);
  [[nodiscard]] pellix::Result<std::vector<UserVersionInfo>> ListUserVersions(std::string_view user_id,
                                                                              M365Service service);
  [[nodiscard]] pellix::Result<std::vector<UserTaskRef>> ListUserTasks(std::string_view user_id, M365Service service);
  [[nodiscard]] pellix::Status CreateProtectionLock(std::string_view task_id, Time time);
  [[nodiscard]] pellix::Result<std::vector<ProtectionLock>> ListProtectionLocks(std::string_view task_id);
  [[nodiscard]] pellix::Status DeleteProtectionLocks(std::string_view task_id, const std::vector<Uuid>& lock_ids);
  [[nodiscard]] pellix::Result<std::int64_t> GetProtectedUserCount(std::string_view task_id, Time time);
  [[nodiscard]] pellix::Result<std::vector<ProtectionLockWithCount>> GetProtectionLocksWithUserCounts(
      std::string_view task_id);
  // Snapshots per bucket of `interval_seconds` starting at local midnight, `from` and `to`
  // included; `utc_offset_seconds` is the local zone's offset (the daemon's, now, when absent).
  [[nodiscard]] pellix::Result<std::vector<BackupStatistic>> GetBackupStatistics(
      std::string_view task_id, std::int64_t interval_seconds, Time from, Time to,
      std::optional<std::int64_t> utc_offset_seconds = std::nullopt);
  [[nodiscard]] pellix::Result<std::map<std::string, Time>> GetLastBackupTime(const std::vector<Uuid>& task_ids);
  [[nodiscard]] pellix::Result<std::map<std::string, UserStatusCount>> GetUserStatusCount(
      const std::vector<Uuid>& task_ids);
  [[nodiscard]] pellix::Result<DisabledBackupStates> ListDisabledBackupStatesWithEntities(const pellix::Context& ctx,
                                                                                          const Uuid& task_id);
  [[nodiscard]] pellix::Result<BackupState> GetBackupState(const pellix::Context& ctx, const Uuid& task_id,
                                                           EntityType entity_type, std::string_view entity_id,
                                                           M365Service service);
  [[nodiscard]] pellix::Result<User> GetUser(const pellix::Context& ctx, std::string_view tenant_id,
                                             std::string_view user_id);

 private:
  std::shared_ptr<pellix::database::Service> db_;
};

}  // namespace tavix::m365backup
