// The user service: mirrors the console's identity-service users into the local users
// table, and owns for each user its system and SMB accounts (kept by the configuration
// service), its pinned SMB relative identifier, its personal drive with its storage
// profile, and the events of its creation and removal.
//
// Users are created and deleted as the core service's user changes arrive (each handled
// on the changed user's lane) and as the scheduled synchronisation finds them missing or
// gone. Multi-step changes collect undo steps and undo the finished steps newest first
// when a later one fails. Other managers react through the hook lists (hooks.h), filled
// before Start; Start registers the user-change handler, so no change reaches a hook list
// that is still being filled. Background work (events, assignments, delayed drive
// creation, hooks that run after the answer) runs on the service's own task group and is
// joined by Stop.
#pragma once

#include "pellix/required.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/model/group.h"
#include "internal/model/remote_backup.h"
#include "internal/model/snapshot.h"
#include "internal/model/shared_drive.h"
#include "internal/model/user.h"
#include "internal/shareddrive/event/event.h"
#include "internal/tvdc/helper/helper.h"
#include "internal/userevent/userevent.h"
#include "internal/userservice/events.h"
#include "internal/userservice/hooks.h"
#include "pellix/clock/clock.h"
#include "pellix/context.h"
#include "pellix/database/database.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"
#include "pellix/observer/subject/subject.h"
#include "pkg/zulmgo/helper/helper.h"

namespace tavix::drive_config::client {
class Client;
}  // namespace tavix::drive_config::client
namespace tavix::zulmgo {
class Client;
}
namespace tavix::strchecker {
class CheckerFactory;
}

namespace tavix::userservice {

class Undo;
using model::TavosUser;

// Personal drives: failures callers tell apart.
inline constexpr pellix::Sentinel kNoPersonalDrive{"no personal drive", pellix::Kind::kInvalid};
inline constexpr pellix::Sentinel kPersonalDriveNotActive{"personal drive is not active", pellix::Kind::kConflict};
inline constexpr pellix::Sentinel kPersonalDriveNotDeactivated{"personal drive is not deactivated", pellix::Kind::kConflict};
inline constexpr pellix::Sentinel kStoragePoolNotFound{"storage pool not found", pellix::Kind::kInvalid};
inline constexpr pellix::Sentinel kStoragePoolNotReady{"storage pool not ready", pellix::Kind::kUnavailable};
// A manager's share links go to the console owner when the manager is deleted: while the
// console names no owner, a manager is not deleted (and nothing of them is touched).
inline constexpr pellix::Sentinel kNoConsoleOwner{"cannot delete user: console owner ID not available",
                                              pellix::Kind::kUnavailable};
inline constexpr pellix::Sentinel kInsufficientQuota{"insufficient quota", pellix::Kind::kInvalid};
inline constexpr pellix::Sentinel kUserIsDeactivated{"user is deactivated", pellix::Kind::kConflict};
inline constexpr pellix::Sentinel kInvalidBatchOperation{"invalid batch operation", pellix::Kind::kInvalid};
// No pool has that id (the readiness manager's answer).
inline constexpr pellix::Sentinel kPoolIDNotFound{"pool id not found", pellix::Kind::kNotFound};
// The pool holds storage found on moved-in drives and is read-only.
inline constexpr pellix::Sentinel kPoolReadOnly{"pool holds Tavix storage found on the installed drives and is read-only",
                                            pellix::Kind::kPermission};

// A user name that an account holds already in another letter case, or that the console
// keeps for an account of its own (kReservedAccountNames).
inline constexpr pellix::Sentinel kNameHeld{"name held by another account", pellix::Kind::kInvalid};

// The accounts the console's platform and its file servers keep for themselves: the
// daemon's SMB service account, the firmware's accounts, the legacy backup account, and
// the servers' superuser and guest. No user is given one of these names, in any case.
inline constexpr std::array<std::string_view, 5> kReservedAccountNames = {
    "tavix-drive-admin", "tavix-user-assets", "tavix-drive-backup", "root", "nobody"};
[[nodiscard]] bool IsReservedAccountName(std::string_view name);

// Who holds an account name: a user of the users table, or the console (no id).
struct NameHolder {
  std::optional<Uuid> user_id;
  std::string username;
  [[nodiscard]] std::string String() const;
};
// The holder of `name` compared without letter case, other than the user `except`; none
// when the name is free.
[[nodiscard]] pellix::Result<std::optional<NameHolder>> HeldName(pellix::database::Querier& q, std::string_view name,
                                                                 const Uuid& except);
// Inside a transaction: kNameHeld unless `name` is free for the user `id`; holds the
// claim of names until the transaction ends.
[[nodiscard]] pellix::Status ClaimName(pellix::database::Querier& q, std::string_view name, const Uuid& id);

// The provisioning state of a pool as the readiness manager reports it.
enum class PoolProvision { kUnknown, kProvisioning, kProvisioned, kFailed };

struct PoolInfo {
  std::string id;
  PoolProvision state = PoolProvision::kUnknown;
};

// What the service needs of the pool-readiness manager.
class PoolReadiness {
 public:
  virtual ~PoolReadiness() = default;
  // kPoolIDNotFound when no pool has the id.
  [[nodiscard]] virtual pellix::Result<PoolInfo> GetStoragePool(const std::string& id) const = 0;
  // The lowest-numbered provisioned pool that is not a read-only found pool;
  // kPoolIDNotFound when there is none.
  [[nodiscard]] virtual pellix::Result<std::string> DefaultPoolID() const = 0;
  // Fails with kPoolReadOnly for a pool holding storage found on moved-in drives, which
  // is read-only; none by default.
  [[nodiscard]] virtual pellix::Status CheckPoolNotStorageFound(const std::string& /*id*/) const { return pellix::Ok(); }
  // Every pool the manager knows, with its provisioning state.
  [[nodiscard]] virtual pellix::Result<std::vector<PoolInfo>> AllPools() const = 0;
};

// Required: none (the arguments of one call).
struct CreateOptions {
  bool create_tavos_user = false;         // also create the user in the identity service
  bool create_manager_perm = false;       // give the SMB administrator right
  bool add_usb_drive_assignment = false;  // report the USB-drive assignment
  bool schedule_samba_config = false;     // schedule the shared drives' SMB configuration
};

// Required: none (the arguments of one call).
struct StatusOptions {
  bool update_tavos_user = false;         // also change the status in the identity service
  std::optional<std::string> old_status;  // for the events; the user's status when absent
};

// Required: none (the arguments of one call).
struct DeleteOptions {
  bool delete_tavos_user = false;   // also delete the user in the identity service
  bool delete_manager_perm = false;  // remove the SMB administrator right
};

// The collaborators; those marked optional may be left empty.
// Required: log, db, identity, tvdc, events, pools, backup_restore_state,
// delete_share_links, delete_drive_share_links, user_shared_drives, schedule_samba_config,
// patch_alarm_default_setting, user_groups, personal_drive_migrating,
// personal_snapshot_overview, remote_backup_tasks and transfer_notice (Check, when the
// service is made).
struct Deps {
  pellix::logger::LoggerPtr log;  // topic "userService"
  std::shared_ptr<pellix::database::Service> db;
  std::shared_ptr<zulmgo::Client> identity;
  std::shared_ptr<drive_config::client::Client> tvdc;
  userevent::UserChangedRegistrar* lanes = nullptr;  // optional: no handler, Do runs inline
  std::shared_ptr<EventCenter> events;  // the system events of user changes; required
  std::shared_ptr<const strchecker::CheckerFactory> checkers;  // optional: every name and password valid
  std::shared_ptr<const PoolReadiness> pools;  // the pools personal drives are made on; required
  // The drive account (group of personal drives) and the ids trashed drives get.
  tvdc::helper::Settings tvdc_settings;
  // The console owner's id (nil while unknown); optional: always nil.
  std::function<Uuid()> console_owner_id;
  // The console's backup-restore state (1: a restore is running); required.
  std::function<int()> backup_restore_state;
  // Deletes every share link a user created, revoking its tokens; required.
  std::function<pellix::Status(const Uuid& user_id)> delete_share_links;
  // Deletes the share links on those drives (storage profile or shared drive ids),
  // revoking their tokens; required.
  std::function<pellix::Status(const std::vector<std::string>& drive_ids)> delete_drive_share_links;
  // The shared drives a user reaches, in any status (a manager reaches every one);
  // required.
  std::function<pellix::Result<std::vector<model::SharedDrive>>(const Uuid& user_id)> user_shared_drives;
  // Schedules the rewrite of a shared drive's SMB configuration; required.
  std::function<void(const Uuid& shared_drive_id)> schedule_samba_config;
  // The numeric user id (decimal text) of a system account by login name; optional:
  // the system's user database.
  std::function<pellix::Result<std::string>(const std::string& username)> account_uid;
  // Brings a user's default alarm-notification settings up to date in the console's alarm
  // manager (user id as text); required.
  std::function<pellix::Status(const std::string& user_id)> patch_alarm_default_setting;
  // The groups of each named user, as user id text → group id texts; users in no group
  // are absent. Required.
  std::function<pellix::Result<std::map<std::string, std::set<std::string>>>(const std::vector<std::string>& user_ids)>
      user_groups;
  // Whether the encryption-mode migration is working on an encrypted personal drive (by
  // storage profile id); required.
  std::function<bool(const Uuid& storage_profile_id)> personal_drive_migrating;
  // The snapshot summary of every personal drive (the snapshot manager's overview);
  // required.
  std::function<pellix::Result<std::vector<model::PersonalDriveSnapshotSummary>>()> personal_snapshot_overview;
  // Every remote backup task, with its creator; required.
  std::function<pellix::Result<std::vector<model::RemoteBackupTask>>()> remote_backup_tasks;
  // Tells the web clients of a personal drive's content moved into a folder of another
  // user's drive (absolute paths of the source drive and of the folder made): finished, the
  // transfer and the destination's storage figures; not finished, the figures only.
  // Required.
  std::function<void(const std::string& source, const std::string& made, bool finished)> transfer_notice;
  // The daemon runs on ZFS (new drives get compression "default").
  bool zfs = false;
  // The clock of the delayed drive creation; the system clock when null.
  pellix::clock::Clock* clock = nullptr;

  [[nodiscard]] pellix::Status Check() const {
    return pellix::RequireMembers("userservice::Deps",
                                  {PX_MEMBER(log), PX_MEMBER(db), PX_MEMBER(identity), PX_MEMBER(tvdc), PX_MEMBER(events),
                                   PX_MEMBER(pools), PX_MEMBER(backup_restore_state), PX_MEMBER(delete_share_links),
                                   PX_MEMBER(delete_drive_share_links), PX_MEMBER(user_shared_drives),
                                   PX_MEMBER(schedule_samba_config), PX_MEMBER(patch_alarm_default_setting),
                                   PX_MEMBER(user_groups), PX_MEMBER(personal_drive_migrating),
                                   PX_MEMBER(personal_snapshot_overview), PX_MEMBER(remote_backup_tasks),
                                   PX_MEMBER(transfer_notice)});
  }
};

// The personal drives (storage profile ids) among a remote backup task's source folders,
// in folder order: a drive named by its profile ("/personal/<id>"), or the task creator's
// own drive taken at its root. Folders that cannot be read are skipped and their failures
// joined in `err`; ids and a failure may come together.
struct BackupTaskDrives {
  std::vector<Uuid> ids;
  std::optional<pellix::Error> err;
};
[[nodiscard]] BackupTaskDrives CheckRemoteBackupTaskContainsPersonalDrive(const model::RemoteBackupTask& task);

// The hook a directory synchronisation calls with the users whose directory logon name
// was set or changed (the new names) and those whose name was cleared.
using ADLogonNamesHook = std::function<void(std::map<Uuid, std::string> names, std::set<Uuid> cleared)>;

// The batch operations on personal drives.
inline constexpr std::string_view kBatchDelete = "delete";
inline constexpr std::string_view kBatchActivate = "activate";
inline constexpr std::string_view kBatchDeactivate = "deactivate";

// Parallel usage queries of one listing.
inline constexpr int kUsageQueryLimit = 10;

// The bytes a path holds (none when the answer is empty).
using UsageGetter = std::function<pellix::Result<std::optional<std::int64_t>>(const std::string& path)>;
// Fills the usage of every drive, at most `limit` getter calls at a time: quota 0 is 0
// without a query; a removed user's drive is measured in the pool's trash under the
// profile's name; a failed query is logged and gives 0.
void FetchPersonalDrivesUsage(std::vector<model::PersonalDrive>& drives, const UsageGetter& get,
                              const pellix::logger::Logger& log, int limit = kUsageQueryLimit);

// The events of the backup-restore state that matter here.
inline constexpr int kBackupRestoreInProgress = 1;

class UserService {
 public:
  explicit UserService(Deps deps);
  // Stop().
  ~UserService();
  UserService(const UserService&) = delete;
  UserService& operator=(const UserService&) = delete;

  // The hook lists; filled before Start only.
  Hooks& hooks() { return hooks_; }
  // Registers the user-change handler "userService" on the lanes.
  void Start();
  // Waits for the background tasks; none runs afterwards.
  void Stop();

  // Users (the record is filled in place: id, generated name, profile).
  [[nodiscard]] pellix::Status CreateUser(const pellix::Context& ctx, User& user, const CreateOptions& options);
  [[nodiscard]] pellix::Status CreateUserFromTavosUser(const User* actor, const TavosUser& tavos_user,
                                                       CreateOptions options);
  [[nodiscard]] pellix::Status DeleteUser(const User* actor, User user, const DeleteOptions& options);
  // Creates and deletes local users until they match the identity service.
  void SyncUsers();
  // The handler of one user change (runs on the user's lane).
  void OnUserChanged(const userevent::UserChangedEventBody& event);

  // The user of an id with its applied profile and groups; kRecordNotFound when absent.
  [[nodiscard]] pellix::Result<User> FindUser(const Uuid& id) const;
  // The user whose applied profile is the profile id.
  [[nodiscard]] pellix::Result<User> FindUserByPolicy(const Uuid& policy_id) const;

  // SMB relative identifiers pinned per user.
  [[nodiscard]] bool AdvancedACLEnabled(const pellix::Context& ctx) const;
  [[nodiscard]] pellix::Result<std::optional<std::uint32_t>> PinnedUserRID(const pellix::Context& ctx,
                                                                          const Uuid& user_id) const;
  [[nodiscard]] pellix::Result<std::uint32_t> AllocateUserRID(const pellix::Context& ctx, const Uuid& user_id) const;
  [[nodiscard]] pellix::Status CaptureUserRID(const pellix::Context& ctx, std::uint32_t rid, const Uuid& user_id) const;
  // The relative identifier ending an SMB security identifier ("S-1-5-21-…-1234").
  [[nodiscard]] static std::optional<std::uint32_t> RidFromSID(std::string_view sid);
  // The relative identifier of the login's current SMB account; none when the system
  // has no such account or the configuration service cannot resolve it.
  [[nodiscard]] pellix::Result<std::optional<std::uint32_t>> CurrentSambaRID(const pellix::Context& ctx,
                                                                            const std::string& username) const;
  // Keeps the user's SMB identity stable while advanced ACLs are on: an account's
  // identifier is pinned when none is, and a console-only user's vanished account is
  // made again with its pinned identifier. Nothing happens with advanced ACLs off.
  [[nodiscard]] pellix::Status EnsureUserSID(const pellix::Context& ctx, const User& user);
  // Sets the SMB full name of the user's account and of its shadow account (the same
  // name followed by " (Endpoint)") while advanced ACLs are on; both are tried, their
  // failures joined.
  [[nodiscard]] pellix::Status EnsureUserFullname(const pellix::Context& ctx, const User& user,
                                                  const TavosUser& tavos_user);
  // The name shown for an identity user: first and last name, else its full name.
  [[nodiscard]] static std::string DisplayName(const TavosUser& tavos_user);

  // The holder of the account name in any letter case other than the user `except` (a
  // reserved name is the console's); none when it is free.
  [[nodiscard]] pellix::Result<std::optional<NameHolder>> NameHeld(std::string_view name, const Uuid& except) const;

  // Known users changing.
  // Brings a local user in line with its identity-service record: status, manager role,
  // local credential, profile name, pinned SMB identity, SMB full names, then the
  // post-user-update hooks. Every step runs; their failures are joined. The record's
  // name and groups follow the changes.
  [[nodiscard]] pellix::Status UpdateUserFromTavosUser(const User* actor, User& user, const TavosUser& tavos_user,
                                                       bool schedule_samba_config);
  // Loads the local user of the identity user and makes its manager role follow the
  // identity user's scopes; true when the role changed.
  [[nodiscard]] pellix::Result<bool> ReconcileManagerRole(const TavosUser& tavos_user);
  // Gives a console-only user (generated name) a local credential: drive folder and row
  // renamed, account turned local, manager right added; undone newest first on failure.
  // The record carries the new name on success.
  [[nodiscard]] pellix::Status AddLocalCred(User& user, const std::string& new_username, const std::string& password);
  // The reverse: back to the generated name and a password-less account.
  [[nodiscard]] pellix::Status RemoveLocalCred(User& user, bool schedule_samba_config);
  [[nodiscard]] pellix::Status UpdateUserStatus(const User* actor, User user, std::string status,
                                                const StatusOptions& options = {});
  // Whether a local status and an identity-service status count as the same: "active"
  // there is "pending" here while the user must still change its password.
  [[nodiscard]] static bool StatusesEqual(std::string_view old_status, std::string_view new_status,
                                          bool must_change_password);
  // Replaces the user's group rows in one transaction (no list: nothing happens).
  [[nodiscard]] pellix::Status UpdateUserGroups(const std::optional<std::vector<Uuid>>& group_ids, const Uuid& user_id);

  // Personal drives.
  [[nodiscard]] pellix::Status CreatePersonalDrive(Policy profile, std::optional<model::DriveProp> props);
  // A deactivated drive switched on (kPersonalDriveNotDeactivated otherwise), an active
  // one off (kPersonalDriveNotActive); SMB access of the drive follows. kNoPersonalDrive
  // for a profile of quota 0.
  [[nodiscard]] pellix::Status ActivatePersonalDrive(const Policy& profile);
  [[nodiscard]] pellix::Status DeactivatePersonalDrive(const Policy& profile);
  // Deletes a deactivated drive (the profile keeps quota 0 and no pool), or the profile
  // and trashed folder of a removed user's drive.
  [[nodiscard]] pellix::Status DeletePersonalDrive(const Policy& profile, bool removed_user);
  // SMB access to the personal drive of a login (nothing for a user without SMB identity).
  [[nodiscard]] pellix::Status EnableSambaConnection(const std::string& username);
  [[nodiscard]] pellix::Status DisableSambaConnection(const std::string& username);
  struct BatchResult {
    std::vector<model::PersonalDrive> done;
    std::vector<Uuid> failed;
    pellix::Status status = pellix::Ok();
  };
  // Applies kBatchDelete, kBatchActivate or kBatchDeactivate to each drive in turn; a
  // deactivated user's drive is not activated (kUserIsDeactivated).
  [[nodiscard]] BatchResult OperatePersonalDrives(std::string_view op, const std::vector<model::PersonalDrive>& drives);
  [[nodiscard]] pellix::Status UpdatePersonalDriveQuota(const Policy& profile);
  [[nodiscard]] pellix::Status UpdatePersonalDriveProp(const Policy& profile, const model::DriveProp& props);
  struct PersonalDriveQuery {
    std::vector<Uuid> ids;           // empty: every personal profile
    bool with_usage = false;         // the bytes each drive holds
    bool with_usage_flush = false;   // ... measured after pending writes are committed
    bool without_no_quota = false;   // leave out profiles of quota 0
    std::optional<bool> enable;      // only profiles whose enable flag is this
    bool with_encryption = false;    // each drive's encryption record; "unencrypted" without one
    bool with_snapshot = false;      // each drive's snapshot summary
    bool with_remote_backup = false;  // the remote backup tasks that read each owned drive
  };
  // Personal drives with their owners (the nil user for a removed user's drive): drives
  // without an owner first, then by owner id descending. Usage is measured with at most
  // kUsageQueryLimit queries at a time.
  [[nodiscard]] pellix::Result<std::vector<model::PersonalDrive>> GetPersonalDrives(const PersonalDriveQuery& query) const;

  // Hands the content of a deactivated user's drive, or of a removed user's drive in its
  // pool's trash, to the destination user: a folder named after the drive's profile (and
  // inside it "<name>'s Drive Trash") in the destination's drive; refused before anything
  // moves when the destination lacks the room (kInsufficientQuota), the drive is active
  // or has no quota. On success the source drive is deleted: a deactivated user's profile
  // is left with quota 0 and no pool, a removed user's profile is deleted.
  [[nodiscard]] pellix::Status TransferPersonalDrive(const User& destination, const model::PersonalDrive& drive);

  // Directory logon names: the SMB login and administrator membership of each user the
  // synchronisation touched follow its SMB access and status; then the SMB configuration
  // of every active shared drive is written again. Failures are logged per user.
  [[nodiscard]] ADLogonNamesHook PostSyncADLogonNames();
  [[nodiscard]] pellix::Status UpdateADUserSambaPermission(const User& user);

  // Pool hooks: each logs its failures and never fails the pool.
  // Drive folders of the pool's users with a drive made again (an existing folder is left)
  // with their roots and quota.
  void EnsurePersonalDrives(const std::string& pool_id);
  // A found pool's drive folders without a profile get one (a removed user's drive); on
  // other pools, folders that belong to no user with a drive go to the pool's trash.
  // Also, on other pools: removed users' profiles whose trashed folder is gone deleted, and
  // trashed folders without a profile given one (not on a pool whose workspace was just
  // made: `first_init`).
  void EnsurePersonalDriveConsistency(const std::string& pool_id, bool storage_found, bool first_init = false);
  // The console owner without a drive gets one of no limit on the first and only pool.
  void EnsureConsoleOwnerPersonalDriveOnFirstCreatedPool(const std::string& pool_id);
  // The drives of a removed pool are forgotten (quota 0, no pool, disabled) without
  // touching the pool, with their share links; removed users' profiles on it deleted.
  void DeletePersonalDrivesOnStoragePoolRemoved(const std::string& pool_id);

  // Drive assignments in the identity service: the permissions of the given users (all
  // when none is given) replace theirs there; nothing is sent for no user.
  [[nodiscard]] pellix::Result<std::vector<zulmgo::helper::UserPermission>> UserPermissions(const std::vector<Uuid>& ids) const;
  // Adds the shared and USB drive flags that the users' groups give them through group
  // roles; a failure is logged and leaves the flags as they are.
  void AddGroupPermissions(std::vector<zulmgo::helper::UserPermission>& perms) const;
  [[nodiscard]] pellix::Status ReportUserAssignments(const std::vector<Uuid>& ids = {}) const;
  // The hook that adds or removes a user's personal-drive assignment after a drive change.
  [[nodiscard]] PostPersonalDriveUpdateFn PostPersonalDriveUpdateAssignments();
  // The hook that gives or takes the local-access assignment after a login change: a
  // generated name has no local access.
  [[nodiscard]] PostUsernameChangeFn PostUsernameChangeAssignments();
  // Keeps the drive assignments in step with shared drives created, deleted or changing
  // members; handlers run on the publisher's task until Stop. Called once at start-up.
  void OnSharedDriveChanged(pellix::observer::subject::Observable<shareddrive::event::Event>& changes);
  [[nodiscard]] pellix::Status OnSharedDriveCreate(const model::SharedDrive& drive);
  // The drive's record carries the members it had.
  [[nodiscard]] pellix::Status OnSharedDriveDelete(const model::SharedDrive& drive);
  [[nodiscard]] pellix::Status OnSharedDriveUpdateMembers(const model::SharedDrive& drive,
                                                          const std::vector<model::Member>& previous);
  // Takes the drive type's assignment from those of the users that reach no drive of the
  // type any more (by a role of their own, a group, or the manager role).
  [[nodiscard]] pellix::Status RemoveMembersDriveAssignmentIfNoDrive(std::string_view type, const std::vector<Uuid>& ids);
  // Gives every manager the drive type's assignment while drives of the type exist, and
  // takes it when none is left; what was applied is remembered per type.
  [[nodiscard]] pellix::Status SyncDriveAdminsAssignments(std::string_view type);
  // Whether a drive of the type exists (a shared drive only counts on a pool).
  [[nodiscard]] pellix::Result<bool> HasDriveType(std::string_view type) const;
  // A manager's list becomes every drive it reaches with role "admin"; other users' entries
  // get the names of their drives (empty for a drive no longer reached). Failures are logged.
  void FillUserSharedDrives(User& user) const;
  // Names every user's personal profile after the user as the identity service knows it.
  [[nodiscard]] pellix::Status UpdateStorageProfileName() const;

  // The storage profile of a user from the identity service: named after the user,
  // quota 0 (no personal drive), with a fresh id.
  [[nodiscard]] static Policy TavosUserStoragePolicy(const TavosUser& t);
  // The local record of an identity user (no password, no generated name yet).
  [[nodiscard]] static User GenDBUserFromTavosUser(const TavosUser& t);
  // The display name of a personal profile: full name, else first and last name, else "Tavix User".
  [[nodiscard]] static std::string ProfileDisplayName(const TavosUser& t);

 private:
  [[nodiscard]] pellix::Status AddLocalCredStep(User& user, const std::string& new_username, const std::string& password,
                                                bool schedule_samba_config);
  [[nodiscard]] pellix::Result<bool> SyncManagerRole(User& user, const TavosUser& tavos_user, bool schedule_samba_config);
  [[nodiscard]] bool IsRoleChanged(bool is_manager, const User& user) const;
  void PatchAlarmDefaultSetting(const Uuid& user_id);
  void UpdateActiveSharedDrivesSambaConfig();
  [[nodiscard]] pellix::Status UpdateUserPermissions(User& user, bool manager, bool schedule_samba_config);
  [[nodiscard]] pellix::Result<UndoFn> RenameUserDrive(const std::string& pool_id, const std::string& old_name,
                                                       const std::string& new_name);
  [[nodiscard]] pellix::Result<UndoFn> UpdateUsername(const std::string& new_name, const User& user);
  // The drive folder (when there is a drive) and the row renamed, their undo steps added.
  [[nodiscard]] pellix::Status RenameUserFolderAndRow(Undo& undo, const User& user, bool has_drive,
                                                      const std::string& new_name);
  [[nodiscard]] pellix::Result<UndoFn> UpdateSambaUserOnOff(const User& user, std::string_view status);
  [[nodiscard]] pellix::Status UpdateUserStorageProfileName(const User& user, const std::string& name);
  [[nodiscard]] pellix::Status UpdateUserPassword(const std::string& username, const std::string& password);
  // Switches a deactivated drive on or an active one off in one transaction with the
  // profile row locked; the undo switches it back.
  [[nodiscard]] pellix::Result<UndoFn> SwitchPersonalDriveStep(const Policy& profile, bool on);
  // The undo of a drive switched on or off: SMB access and the enable flag set back to
  // `enable`, then the post-personal-drive-update hooks run at once.
  [[nodiscard]] UndoFn SwitchBackUndo(std::string username, Uuid owner_id, bool samba, Policy stored, bool enable);
  [[nodiscard]] pellix::Status DeletePersonalDriveStep(const Policy& profile, bool removed_user, bool pool_removed);
  [[nodiscard]] pellix::Status SwitchSambaDrive(const User& user, bool on) const;
  [[nodiscard]] pellix::Status SambaConnection(const std::string& username, bool on);
  // The drive of a user whose status changed follows it; failures are logged.
  void FollowStatusWithDrive(const User& user, std::string_view status);
  [[nodiscard]] pellix::Result<std::vector<User>> UsersWithDriveOn(const std::string& pool_id) const;
  [[nodiscard]] pellix::Status RegisterOrphanPersonalDrives(const std::string& pool_id);
  [[nodiscard]] pellix::Status CleanupStorageProfilesInTrash(const std::string& pool_id);
  // Profiles of removed users' drives (no owner, disabled, no limit) for folders of the pool.
  [[nodiscard]] pellix::Status InsertRemovedDriveProfiles(const std::string& pool_id, const std::vector<std::string>& names);
  [[nodiscard]] pellix::Status RecoverStorageProfilesFromTrash(const std::string& pool_id, bool skip);
  [[nodiscard]] pellix::Status MoveInvalidPersonalDrivesToTrash(const std::string& pool_id);
  [[nodiscard]] pellix::Status TransferDeactivatedPersonalDrive(const User& destination, const model::PersonalDrive& drive);
  [[nodiscard]] pellix::Status TransferRemovedPersonalDrive(const User& destination, const model::PersonalDrive& drive);
  // Moves the entries of a folder below the source pool's service folder (and of its
  // trash folder, when given) into a new folder `name` of the destination's drive; `made`
  // gets the absolute path of the folder made (empty when none was).
  [[nodiscard]] pellix::Status MoveDriveContent(const User& destination, const std::string& src_pool,
                                                const std::string& src_rel, const std::optional<std::string>& src_trash_rel,
                                                const std::string& name, std::string& made);
  // The transfer notice of Deps::transfer_notice, on a background task.
  void SendTransferNotice(const std::string& source, const std::string& made, bool finished);
  [[nodiscard]] pellix::Status CheckDstFreeSpace(const std::string& source, const std::string& destination) const;
  [[nodiscard]] pellix::Result<UndoFn> CreatePersonalDriveStep(Policy profile,
                                                              std::optional<model::DriveProp> props,
                                                              bool run_hooks_now);
  [[nodiscard]] pellix::Status CreateTVDCDrive(const std::string& pool_id, const std::string& username,
                                               std::int64_t quota, const std::optional<model::DriveProp>& props,
                                               const std::function<void(UndoFn)>& append_undo);
  void DelayTVDCDriveCreation(std::string pool_id, std::string username, std::int64_t quota,
                              std::optional<model::DriveProp> props);
  [[nodiscard]] pellix::Result<UndoFn> CreateDBUser(User& user);
  [[nodiscard]] pellix::Result<UndoFn> CreateTVDCUser(const User& user);
  [[nodiscard]] pellix::Result<UndoFn> CreateSambaAdmin(const std::string& username);
  [[nodiscard]] pellix::Result<UndoFn> CreateTavosUserStep(const pellix::Context& ctx, User& user);
  [[nodiscard]] pellix::Result<std::pair<std::string, UndoFn>> DeleteUserDrive(const User* actor, const User& user);
  [[nodiscard]] pellix::Result<UndoFn> DeleteDBUser(const User& user);
  [[nodiscard]] pellix::Result<UndoFn> DeleteSambaAdmin(const std::string& username);
  [[nodiscard]] pellix::Result<UndoFn> DeleteTVDCUser(const User& user);
  [[nodiscard]] pellix::Result<std::pair<std::string, UndoFn>> MoveUserDriveToTrash(const User* actor, const User& user);
  [[nodiscard]] pellix::Status FillUserPassword(User& user) const;
  // Makes the user's account with the identifier, a random password and login off
  // unless the user has SMB access.
  [[nodiscard]] pellix::Status ProvisionPinnedAccount(const pellix::Context& ctx, const User& user, std::uint32_t rid);
  // A profile with a drive and no pool takes the default pool (none: no drive).
  [[nodiscard]] pellix::Status PickDefaultPool(Policy& profile) const;
  [[nodiscard]] bool ValidateUsernamePassword(const std::string& username, const std::string& password) const;
  // True when the name is held by another account (or cannot be checked): the user is not
  // given it. The refusal is logged once per user and name, naming both users.
  [[nodiscard]] bool RefuseHeldName(const Uuid& user_id, const std::string& name, std::string_view what);
  [[nodiscard]] std::string RootPath(const User& user) const;
  void Background(std::string what, std::function<void()> fn);
  [[nodiscard]] const pellix::Context& TaskContext() const;
  void RunPostPersonalDriveUpdate(const std::string& username, const Policy& profile, bool now);
  void UpdateSambaConfigOfUserDrives(const Uuid& user_id, bool scheduled);
  // The assignments after the manager role was gained (added) or lost (full report).
  void AfterManagerRoleChange(User user, bool manager);
  void HandleSharedDriveChange(const shareddrive::event::Event& e);
  void StopSharedDriveChanges();
  [[nodiscard]] pellix::Result<std::vector<model::Member>> MembersOf(const model::SharedDrive& drive) const;
  // The shared and USB drive flags the users' groups give them, by user.
  [[nodiscard]] pellix::Result<std::map<Uuid, zulmgo::helper::UserPermission>> GroupDrivePermissions(
      const std::vector<Uuid>& ids) const;
  // The shared and USB drives whose access lists name the user: by its own role or a group's.
  [[nodiscard]] pellix::Result<std::vector<Uuid>> ReachedSharedDriveIDs(const Uuid& user_id) const;
  void ScheduleSambaConfig(const std::vector<Uuid>& drive_ids);

  Deps d_;
  pellix::logger::LoggerPtr log_;
  Hooks hooks_;
  // The managers' assignment last applied per drive type.
  std::mutex admin_assignment_mu_;
  std::map<std::string, bool> admin_assignment_cache_;
  struct DriveChanges;
  std::mutex drive_changes_mu_;
  std::vector<std::shared_ptr<DriveChanges>> drive_changes_;
  // The refusals of held names logged so far (user, lower-cased name).
  std::mutex held_names_mu_;
  std::set<std::pair<Uuid, std::string>> held_names_logged_;
  struct Tasks;
  std::unique_ptr<Tasks> tasks_;
};

}  // namespace tavix::userservice
