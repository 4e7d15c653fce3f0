// The remote backup routes of the framework's legacy table (family "backup", under
// "/api"): system managers create, list, read, change and delete remote backup tasks,
// check, run and stop them, pause, resume or delete many at once, dismiss the alert that
// a destination folder must be renamed, download a run's error lists, complete the
// inheritance of restored cloud-storage tasks, read the backup calendar, and list, check
// and delete backup accounts; connect a destination before a task is made on it, browse
// its folders, make buckets on object stores and read the region lists.
//
// The handlers are thin: the task engine and the account manager do the work; the
// handlers check the caller and the request, decorate the tasks with what the engine does
// not keep (whether credentials must be entered again, cloud usage, pause reason, a
// running restoration), and answer every failure through SendRemoteBackupError.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brevane/pkg/restful/restful.h"
#include "internal/model/remote_backup.h"
#include "internal/model/shared_drive.h"
#include "internal/model/tavos_user.h"
#include "internal/model/user.h"
#include "internal/remotebackup/account/account.h"
#include "internal/remotebackup/events.h"
#include "internal/remotebackup/task_manager.h"
#include "pellix/restclient/restclient.h"
#include "pellix/database/database.h"
#include "pellix/logger/logger.h"
#include "pellix/required.h"

namespace tavix::remotebackup {
class KNAVCommManager;
class LocalDestinationManager;
class OAuth2ServerManagerProvider;
class RemoteDirOperator;
class S3Provider;
class SMBServerManager;
}  // namespace tavix::remotebackup
namespace tavix::rsyncclient {
class Client;
class CredentialStore;
}  // namespace tavix::rsyncclient

namespace tavix::api::remotebackup {

namespace rb = tavix::remotebackup;

// The bytes a remote holds and offers.
struct StorageUsage {
  std::int64_t used = 0;
  std::int64_t total = 0;
};

// The console's cloud-storage subscription as the accounts list needs it.
struct Subscription {
  std::string status;  // "subscribed", "unsubscribed", "expired", ...
};

// What the cloud backup service offers these routes; every member may be absent.
struct CloudBackup {
  // Signals the pass that wipes soft-deleted cloud tasks; never waits.
  std::function<void()> kick_empty_task_reap;
  // The bytes the task holds in the cloud, when known.
  std::function<std::optional<std::int64_t>(const model::Uuid& task)> live_storage_usage;
  // The status of the task's active restoration, empty when none.
  std::function<pellix::Result<std::string>(const pellix::Context&, const model::Uuid& task)> active_restore_status;
};

// Required: log, db, tasks, accounts, dirs, storage_usage, smb_config, smb_config_not_found,
// cryptor, user_details, identity_user, personal_drive, owner, events, device_id (Check, when
// the routes are built); the others say what their absence means.
struct Deps {
  pellix::logger::LoggerPtr log;
  std::shared_ptr<pellix::database::Service> db;
  std::shared_ptr<rb::TaskManager> tasks;
  std::shared_ptr<rb::account::AccountManager> accounts;  // the accounts and their credentials
  // The folder listing of a remote, for the task check.
  std::shared_ptr<rb::DirOperator> dirs;
  // The used and total bytes of a remote by its name, for the task check.
  std::function<pellix::Result<StorageUsage>(const pellix::Context&, std::string_view remote)> storage_usage;
  // The SMB server configuration of a remote name; `smb_config_not_found` is the failure
  // that says none is stored.
  std::function<pellix::Result<std::optional<model::SMBServerConfig>>(const pellix::Context&, std::string_view name)>
      smb_config;
  const pellix::Sentinel* smb_config_not_found = nullptr;
  // Whether each stored SMB remote holds a password, by remote name, read in one call for
  // a whole task list (null: each SMB task's configuration is read on its own).
  std::function<pellix::Result<std::map<std::string, bool>>(const pellix::Context&)> smb_passwords;
  // Decrypts rsync secrets.
  std::shared_ptr<model::AccountCredentialCryptor> cryptor;
  // The cloud backup service; absent when cloud storage is not configured.
  std::optional<CloudBackup> cloud;
  // The console's cloud-storage subscription; absent when there is no cloud client.
  std::function<pellix::Result<Subscription>(const pellix::Context&)> subscription;
  // The caller's drive-user record with the identity service's data merged in;
  // api::kAccessProhibited, wrapped, when the caller has no record.
  std::function<pellix::Result<model::User>(const pellix::Context&, const model::Uuid& user)> user_details;
  // One identity-service user by id.
  std::function<pellix::Result<model::TavosUser>(const std::string& id)> identity_user;
  // Personal drives by storage profile id, with owner (nil id for a removed user's drive).
  std::function<pellix::Result<model::PersonalDrive>(const pellix::Context&, const model::Uuid& profile)> personal_drive;
  // The console owner's id.
  std::function<model::Uuid()> owner;
  // Where the task events of creation and deletion go.
  std::shared_ptr<rb::EventReporter> events;

  // ---- destinations: connection, browsing, buckets, regions ----
  // Any null member makes the routes that need it answer an internal error.
  std::shared_ptr<rb::RemoteDirOperator> destinations;  // listings and buckets on any remote
  std::shared_ptr<rb::SMBServerManager> smb;
  std::shared_ptr<rb::KNAVCommManager> knav;  // the peer-console channel
  std::shared_ptr<rb::S3Provider> s3;
  std::shared_ptr<rb::OAuth2ServerManagerProvider> oauth2;
  std::shared_ptr<rb::LocalDestinationManager> local;
  std::shared_ptr<rsyncclient::Client> rsync;
  std::shared_ptr<rsyncclient::CredentialStore> rsync_creds;  // shared with the task engine
  // This console's device id.
  std::function<std::string()> device_id;
  // The client of the object-store service whose key pairs are checked for their rights
  // before a "b2" destination is stored; null: the public API host with a 15-second limit.
  std::shared_ptr<pellix::restclient::Client> b2_api;

  [[nodiscard]] pellix::Status Check() const {
    return pellix::RequireMembers(
        "api::remotebackup::Deps",
        {PX_MEMBER(log), PX_MEMBER(db), PX_MEMBER(tasks), PX_MEMBER(accounts), PX_MEMBER(dirs), PX_MEMBER(storage_usage),
         PX_MEMBER(smb_config), PX_MEMBER(smb_config_not_found), PX_MEMBER(cryptor), PX_MEMBER(user_details),
         PX_MEMBER(identity_user), PX_MEMBER(personal_drive), PX_MEMBER(owner), PX_MEMBER(events), PX_MEMBER(device_id)});
  }
};

struct NamedRoute {
  std::string handler;
  brevane::restful::API api;
};
// The rows of these handlers in the route table's "backup" family.
[[nodiscard]] std::vector<NamedRoute> Routes(std::shared_ptr<const Deps> deps);

inline constexpr std::string_view kFamily = "backup";

// The id of the account that stands for the console's cloud storage in account lists.
inline constexpr std::string_view kXQSAccountID = "11111111-1111-1111-1111-111111111111";

}  // namespace tavix::api::remotebackup
