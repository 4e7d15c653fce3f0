// TaskDB: the view of the main database that one open backup task works through: the
// task's tenant users, its per-user service backup states with their trigger queue
// (trigger, resume, claim, cancel, progress, finalising, reset) and the snapshot rows of
// its backup versions. Every statement is confined to the view's task; the view keeps no
// state besides the database handle and the task id.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pellix/database/database.h"
#include "pellix/error.h"
#include "pkg/protect/m365backup/model.h"

namespace tavix::m365backup {

struct UserStatistics {
  std::int64_t enabled_count = 0;
  std::int64_t disabled_count = 0;
  std::int64_t never_enabled_count = 0;
  bool operator==(const UserStatistics&) const = default;
};

class TaskDB {
 public:
  // Called with the claimed state inside the claim's transaction; its error rolls the
  // claim back.
  using ClaimHook = std::function<pellix::Status(const BackupState&)>;

  TaskDB(std::shared_ptr<pellix::database::Service> db, Uuid task_id) : db_(std::move(db)), task_id_(task_id) {}

  [[nodiscard]] const Uuid& TaskID() const { return task_id_; }
  [[nodiscard]] pellix::Result<std::string> GetTenantID();

  // ---- Users of the task's tenant ------------------------------------------------------
  [[nodiscard]] pellix::Status CreateUser(User user);
  [[nodiscard]] pellix::Result<User> GetUser(std::string_view user_id);
  [[nodiscard]] pellix::Result<User> GetUserByEmail(std::string_view user_principal_name);
  // Users of the tenant (restricted to the ids when given), by display name. With a flag:
  // only users with a state of this task whose `enabled` equals it.
  [[nodiscard]] pellix::Result<std::vector<User>> GetUsers(std::optional<bool> enabled,
                                                           const std::vector<std::string>& user_ids);
  [[nodiscard]] pellix::Result<std::vector<User>> GetEnabledUsers(const std::vector<std::string>& user_ids) {
    return GetUsers(true, user_ids);
  }
  [[nodiscard]] pellix::Result<std::vector<User>> GetAllUsers() { return GetUsers(std::nullopt, {}); }
  [[nodiscard]] pellix::Result<std::vector<User>> GetDeletingUsers();
  // Creates or enables the users' states for every service of the task; an empty list
  // enables every user of the tenant that is not deleted.
  [[nodiscard]] pellix::Status EnableUsers(const std::vector<std::string>& user_ids);
  [[nodiscard]] pellix::Status DisableUsers(const std::vector<std::string>& user_ids);
  [[nodiscard]] pellix::Status SetUserDataDeleting(std::string_view user_id, bool deleting);
  // Deletes the user's states of this task, and the user row once no task keeps a state.
  [[nodiscard]] pellix::Status DeleteUser(std::string_view user_id);
  [[nodiscard]] pellix::Result<UserStatistics> GetUserStatistics();

  // ---- Backup states -------------------------------------------------------------------
  [[nodiscard]] pellix::Result<BackupState> GetUserBackupState(std::string_view user_id, M365Service service);
  [[nodiscard]] pellix::Result<std::vector<BackupState>> GetUserBackupStates(std::string_view user_id);
  [[nodiscard]] pellix::Result<std::vector<BackupState>> GetAllBackupStates();
  [[nodiscard]] pellix::Status ResetBackupState(EntityType entity_type, std::string_view entity_id,
                                                M365Service service);
  // Triggers the enabled states that are not being deleted nor running (all of the entity
  // type when the list is empty).
  [[nodiscard]] pellix::Status TriggerEntityBackups(EntityType entity_type, std::int32_t priority,
                                                    const std::vector<std::string>& entity_ids);
  // Queues the runs a stop cut off ahead of everything, continuing their versions.
  [[nodiscard]] pellix::Status ResumeBackups();
  // Claims the next triggered state; "fetch backup state failed: <not found>" when none waits.
  [[nodiscard]] pellix::Result<BackupState> FetchAndClaimBackup(const ClaimHook& hook);
  [[nodiscard]] pellix::Status CancelBackup(EntityType entity_type, std::string_view entity_id, M365Service service);
  [[nodiscard]] pellix::Status CancelEntityBackups(EntityType entity_type, const std::vector<std::string>& entity_ids);
  [[nodiscard]] pellix::Status SaveProgress(const BackupState& state);
  // Stamps last_backup_time, clears the trigger (in `state` too) and writes the outcome.
  [[nodiscard]] pellix::Status FinalizeBackup(BackupState& state);
  [[nodiscard]] pellix::Status UpdateTotalSize(EntityType entity_type, std::string_view entity_id,
                                               M365Service service, std::int64_t size);

  // ---- Snapshots -----------------------------------------------------------------------
  [[nodiscard]] pellix::Result<std::vector<Snapshot>> ListSnapshots(EntityType entity_type,
                                                                    std::string_view entity_id, M365Service service);
  [[nodiscard]] pellix::Status DeleteSnapshots(EntityType entity_type, std::string_view entity_id,
                                               M365Service service);
  [[nodiscard]] pellix::Status DeleteSnapshotsByVersions(EntityType entity_type, std::string_view entity_id,
                                                         M365Service service,
                                                         const std::vector<std::uint64_t>& versions);

 private:
  std::shared_ptr<pellix::database::Service> db_;
  Uuid task_id_;
};

}  // namespace tavix::m365backup
