// The console's own rsync server: one of the file services the registry switches
// (service::Service, name "rsync"). While it is on it keeps the rsync daemon's
// configuration equal to the usable drives, one module per active shared drive and one
// per personal drive of an active user, rewritten whenever drives, users or the service
// change, and it manages the single rsync account (a system user with a password, made
// through the configuration service) under which clients log in.
//
// The switch is the "services" row with the rsync service's fixed id (missing: off); the
// account name is the one row of "rsync_service_settings" (empty: no account), which
// this service only updates. The password is never stored or logged here: it goes
// straight to the configuration service.
//
// One lock serialises switching, account changes and every rewrite, so each rewrite
// sends a complete text; reads and PostRestore's own steps take no lock. Events are
// reported on a task group of the service, so no caller waits for the event log.
//
//   auto rsyncd = rsync::NewRsyncService({.db = db, .script_exec = rsync::NewTvdcExecutor(tvdc),
//                                         .config_mgr = rsync::NewTvdcConfigManager(tvdc),
//                                         .shared_drives = drives, .log = log});
//   PX_TRY(registry->RegisterService(rsyncd));
//   rsyncd->OnSharedDriveChanged(shared_drive_mgr->OnChanged());
//   hooks.post_user_status_update.push_back(rsyncd->PostUserStatusUpdate());
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/model/service.h"
#include "internal/model/shared_drive.h"
#include "internal/model/tavos_user.h"
#include "internal/rsync/rsyncd.h"
#include "internal/rsync/uidmigration.h"
#include "internal/service/registry.h"
#include "internal/shareddrive/event/event.h"
#include "internal/userservice/events.h"
#include "internal/userservice/hooks.h"
#include "pellix/required.h"
#include "pellix/context.h"
#include "pellix/database/database.h"
#include "pellix/error.h"
#include "pellix/executor/executor.h"
#include "pellix/logger/logger.h"
#include "pellix/observer/subject/subject.h"
#include "pellix/thread/reaper.h"

namespace tavix::rsync {

inline constexpr std::string_view kServiceName = "rsync";

// A user name the account cannot take: "invalid rsync username: \"Bob\"".
inline constexpr pellix::Sentinel kErrInvalidUsername{"invalid rsync username", pellix::Kind::kInvalid};
// A user name that is a system user already.
inline constexpr pellix::Sentinel kErrUsernameConflict{"username conflicts with existing system user", pellix::Kind::kConflict};

// True for the two user-name failures above: the caller answers a bad request.
[[nodiscard]] bool IsValidationError(const pellix::Error& err);

// The identity service's details of a user.
struct TavosUserInfo {
  std::string display_name;
  std::string email;
  bool is_pending = false;
};

// The identity service's users, by canonical user id.
class UserInfoSource {
 public:
  virtual ~UserInfoSource() = default;
  [[nodiscard]] virtual pellix::Result<std::map<std::string, TavosUserInfo>> GetTavosUserInfoMap(const pellix::Context& ctx) = 0;
};

// Every shared drive record, in the manager's order.
class SharedDriveSource {
 public:
  virtual ~SharedDriveSource() = default;
  [[nodiscard]] virtual pellix::Result<std::vector<model::SharedDrive>> GetSharedDrives(const pellix::Context& ctx) = 0;
};

// Whether the system has a user of that name (false also when the lookup fails).
using SystemUserLookup = std::function<bool(const std::string& username)>;
// The system's user database (getpwnam_r).
[[nodiscard]] bool SystemUserExists(const std::string& username);

// The modules the configuration is written from, and whether the personal drives could
// be listed (false: the personal modules are missing).
struct ModuleList {
  std::vector<ModuleInfo> modules;
  bool complete = true;
};

class RsyncService : public service::Service {
 public:
  // Removes the account (no event).
  [[nodiscard]] virtual pellix::Status DeleteRsyncAccount(const pellix::Context& ctx) = 0;
  // The account record ({} when there is no row).
  [[nodiscard]] virtual pellix::Result<model::RsyncServiceSettings> GetSettings(const pellix::Context& ctx) = 0;
  // Rewrites the configuration after every change of the shared drives while on. The
  // service unregisters from `changes` when it is destroyed, so `changes` must outlive it.
  virtual void OnSharedDriveChanged(pellix::observer::subject::Observable<shareddrive::event::Event>& changes) = 0;
  // Hooks for the user service: each rewrites the configuration while on and returns a
  // failed rewrite as "regenerate rsyncd.conf: ..." (the delete hook only after a
  // deletion that worked).
  [[nodiscard]] virtual userservice::PostPersonalDriveDeleteFn PostPersonalDriveDelete() = 0;
  [[nodiscard]] virtual userservice::PostPersonalDriveUpdateFn PostPersonalDriveUpdate() = 0;
  [[nodiscard]] virtual userservice::PostUserStatusUpdateFn PostUserStatusUpdate() = 0;
  // After a configuration restore: rewrites the configuration while on and forgets a
  // stored account whose system user is gone. Failures are logged.
  virtual void PostRestore(const pellix::Context& ctx) = 0;
  // Creates the account (a new name: the old account goes first) or changes its password
  // (the stored name). Name failures are IsValidationError.
  [[nodiscard]] virtual pellix::Status UpsertRsyncAccount(const pellix::Context& ctx, const model::TavosUser& user,
                                                          const std::string& username, const std::string& password) = 0;
  // The modules the configuration would hold now, whether or not the service is on.
  [[nodiscard]] virtual pellix::Result<ModuleList> CollectModules(const pellix::Context& ctx) = 0;
  // One pass of the account's user-id renumbering for the pool that became ready or was
  // unlocked (uidmigration.h). Passes run one at a time, beside configuration rewrites;
  // every outcome is logged.
  virtual void RunUidMigrationOnce(const pellix::Context& ctx, const std::string& pool_id) = 0;
};

// Required: db, script_exec, config_mgr, shared_drives, drive_locked (Check, when the
// service is made); the others say what their absence means.
struct Options {
  std::shared_ptr<pellix::database::Service> db;
  std::shared_ptr<ScriptExecutor> script_exec;
  std::shared_ptr<ConfigManager> config_mgr;
  std::shared_ptr<SharedDriveSource> shared_drives;
  std::shared_ptr<UserInfoSource> user_info;            // null: the modules carry no account details
  std::shared_ptr<userservice::EventCenter> events;     // null: nothing is reported
  pellix::logger::LoggerPtr log;                        // topic "rsyncService"; null: nothing is logged
  SystemUserLookup system_user_exists;                  // empty: SystemUserExists
  pellix::executor::Pool* pool = nullptr;               // event reports; null: the shared "services" pool
  UidLookup lookup_uid;                                 // empty: LookupSystemUid
  // Whether the drive of a module's data folder is encrypted and locked: the owner-id
  // migration defers such a drive until it is unlocked.
  DriveLockTest drive_locked;

  [[nodiscard]] pellix::Status Check() const {
    return pellix::RequireMembers("rsync::Options", {PX_MEMBER(db), PX_MEMBER(script_exec), PX_MEMBER(config_mgr),
                                                     PX_MEMBER(shared_drives), PX_MEMBER(drive_locked)});
  }
};

[[nodiscard]] std::shared_ptr<RsyncService> NewRsyncService(Options o);

// What the service does when a storage pool becomes ready: its state is ensured (a failure
// is logged at warning level on `log`, "failed to ensure rsync service state: ..."), then
// the account's owner-id migration for that pool runs on a job of `jobs` with the same
// context, so the pool's other ready steps do not wait for it; the owner of `jobs` joins
// them at its stop. A service that is gone does nothing.
[[nodiscard]] std::function<void(const pellix::Context& ctx, const std::string& pool_id)> PoolReadyFn(
    std::weak_ptr<RsyncService> service, pellix::logger::LoggerPtr log, std::shared_ptr<pellix::thread::Reaper> jobs);

}  // namespace tavix::rsync
