// Users and personal drives: the per-user lanes of user changes, the user service with
// its hooks, the personal-drive storage routes, the synchronisation with the identity
// service and the storage-profile names on the maintenance schedule (keys of
// "userservice"), and, after set-up and after a configuration restore, the
// storage-profile names and the drive-assignment report.

#include <atomic>

#include <boost/json/serialize.hpp>

#include "brevane/application/host_root.h"
#include "brevane/pkg/consolestatus/consolestatus.h"
#include "cmd/tavix-drive/subsystems/identity.h"
#include "cmd/tavix-drive/subsystems/users.h"
#include "cmd/tavix-drive/subsystems/wiring.h"
#include "internal/drivepath/drivepath.h"
#include "internal/encryption/drive/manager.h"
#include "internal/encryption/migration/migrator.h"
#include "internal/encryption/system/encryptor.h"
#include "internal/encryption/system/lockcheck.h"
#include "internal/alarm/userdefault.h"
#include "internal/analytics/manager.h"
#include "internal/api/access/access.h"
#include "internal/api/qvid/qvid.h"
#include "internal/api/storage/personal.h"
#include "internal/api/storage/snapshot_storage.h"
#include "internal/api/storage/status.h"
#include "internal/api/users/users.h"
#include "internal/filesharing/limits.h"
#include "internal/filesharing/manager.h"
#include "internal/group/service.h"
#include "internal/qvid/drivelist/drivelist.h"
#include "internal/shadowuser/shadowuser.h"
#include "internal/shareddrive/shareddrive.h"
#include "internal/snapshot/manager.h"
#include "internal/storage/multipool/multipool.h"
#include "internal/strchecker/strchecker.h"
#include "internal/tvdc/helper/helper.h"
#include "internal/tvdc/quota/quota.h"
#include "internal/tvdc/quotagroup/quotagroup.h"
#include "internal/userevent/userevent.h"
#include "internal/userservice/repair.h"
#include "internal/shareddrive/scheduler.h"
#include "internal/usershare/usershare.h"
#include "internal/userservice/userservice.h"
#include "internal/streaming/streaming.h"
#include "internal/thumbnail/thumbnail.h"
#include "internal/tvpath/drivepath.h"
#include "internal/tvpath/servicepath.h"
#include "pellix/clock/clock.h"
#include "pkg/osext/owner.h"
#include "pkg/osext/accounts.h"
#include "internal/notification/manager.h"
#include "internal/notification/resource.h"
#include "internal/notification/subscribers.h"
#include "pkg/secretpassword/secretpassword.h"
#include "pkg/tvorm/orm.h"
#include "tavix-drive-config/client/client.h"

namespace tavix::cmd::subsystems {

namespace {

using namespace std::chrono_literals;

// The pool-readiness manager as the user service sees it.
class Pools final : public userservice::PoolReadiness {
 public:
  explicit Pools(std::shared_ptr<multipool::Manager> m) : m_(std::move(m)) {}
  pellix::Result<userservice::PoolInfo> GetStoragePool(const std::string& id) const override {
    if (!m_) return pellix::Fail(userservice::kPoolIDNotFound);
    auto p = m_->GetStoragePool(id);
    if (!p && pellix::Is(p.error(), multipool::kErrPoolIDNotFound)) return pellix::Fail(userservice::kPoolIDNotFound);
    if (!p) return pellix::Fail(p.error());
    return userservice::PoolInfo{.id = id, .state = static_cast<userservice::PoolProvision>(p->provision_state)};
  }
  pellix::Result<std::string> DefaultPoolID() const override {
    if (!m_) return pellix::Fail(userservice::kPoolIDNotFound);
    auto id = m_->GetMinPoolID();
    if (!id && pellix::Is(id.error(), multipool::kErrPoolIDNotFound)) return pellix::Fail(userservice::kPoolIDNotFound);
    return id;
  }
  pellix::Status CheckPoolNotStorageFound(const std::string& id) const override {
    if (!m_) return pellix::Ok();
    auto st = m_->CheckPoolNotStorageFound(id);
    if (!st && pellix::Is(st.error(), multipool::kErrPoolStorageFound)) {
      return pellix::Fail(pellix::Error(userservice::kPoolReadOnly, st.error().message()));
    }
    return st;
  }
  pellix::Result<std::vector<userservice::PoolInfo>> AllPools() const override {
    std::vector<userservice::PoolInfo> out;
    if (!m_) return out;
    PX_ASSIGN_OR_RETURN(auto pools, m_->GetAllStoragePools());
    for (const auto& p : pools) {
      out.push_back({.id = p.pool.id, .state = static_cast<userservice::PoolProvision>(p.provision_state)});
    }
    return out;
  }

 private:
  std::shared_ptr<multipool::Manager> m_;
};

// The schedules of the users' jobs. A key left out of the file keeps its default; a key
// that is present is taken as written, and a schedule the scheduler refuses leaves that
// job out with its own error line.
struct UserServiceSchedules {
  std::string sync_users = "@hourly";
  std::string update_user_name = "@daily";

  static UserServiceSchedules From(const brevane::application::Config& root) {
    UserServiceSchedules s;
    if (root.Has("userservice.syncUsersSchedule")) s.sync_users = root.GetString("userservice.syncUsersSchedule");
    if (root.Has("userservice.updateUserNameSchedule")) {
      s.update_user_name = root.GetString("userservice.updateUserNameSchedule");
    }
    return s;
  }
};

// The users' personal SMB shares follow their users and personal drives.
void AddUserShareHooks(userservice::Hooks& hooks, const std::shared_ptr<usershare::Manager>& shares) {
  hooks.post_user_status_update.push_back([shares](model::User u) { return shares->PostUserStatusUpdate(u); });
  hooks.post_personal_drive_update.push_back(
      [shares](const std::string& name, const std::string& pool, model::Policy p) {
        return shares->PostPersonalDriveUpdate(name, pool, p);
      });
  hooks.post_username_change.push_back(
      [shares](model::User old, const std::string& name) { return shares->PostUsernameChange(old, name); });
  hooks.pre_user_delete.push_back([shares](model::User u) { return shares->PreUserDelete(u); });
}

// Shadow accounts, their password key in "secretPassword.decryptKey" (a host path, made
// at the first start when missing).
pellix::Result<std::shared_ptr<shadowuser::Manager>> NewShadowUsers(Wiring& w, std::shared_ptr<pellix::database::Service> db) {
  auto root = w.app.GetConfig().value_or(brevane::application::Config());
  std::string key = root.GetString("secretPassword.decryptKey", kDefaultSecretPasswordKey);
  if (key.empty()) key = std::string(kDefaultSecretPasswordKey);
  if (key.starts_with('/')) key = brevane::application::HostPath(root, key);
  auto made = secretpassword::EnsureKeyFile(key);
  if (!made) return pellix::Fail(pellix::Wrapf(made.error(), "shadow accounts"));
  auto& system = w.app.SystemManager();
  std::shared_ptr<const secretpassword::SecretPassword> secret =
      secretpassword::NewSecretPassword([&system] { return system.ConsoleMac(); }, key);
  w.secret_password = secret;
  return shadowuser::New({.log = w.app.Logger("shadowUser"),
                          .db = std::move(db),
                          .tvdc = w.tvdc,
                          .secret = std::move(secret),
                          .accounts = osext::AccountFiles(tvpath::HostRoot()),
                          .storage_kind = w.storage_kind,
                          .pool_folder = [](const std::string& pool) { return tvpath::GetServicePathByStoragePoolID(pool).String(); },
                          .identity_users = [identity = w.identity]() -> pellix::Result<std::vector<model::TavosUser>> {
                            if (!identity) return std::vector<model::TavosUser>{};
                            PX_ASSIGN_OR_RETURN(auto list, identity->GetUsers(""));
                            return list ? *list : std::vector<model::TavosUser>{};
                          }});
}

// Shadow accounts follow their users: made on creation and update while advanced ACLs
// are on, switched or removed with the status, removed with the user, administrators
// with the manager group, their shares following the login name and the personal drive.
// Placed before the users' own SMB shares in every list.
void AddShadowUserHooks(userservice::Hooks& hooks, shadowuser::Manager& shadow) {
  hooks.post_user_create.push_back(shadow.PostUserCreate());
  hooks.post_user_update.push_back(shadow.PostUserUpdate());
  hooks.post_user_status_update.push_back(shadow.PostUserStatusUpdate());
  hooks.post_personal_drive_update.push_back(shadow.PostPersonalDriveStatusUpdate());
  hooks.post_username_change.insert(hooks.post_username_change.begin(), shadow.PostUsernameChange());
  hooks.pre_user_delete.push_back(shadow.PreUserDelete());
  hooks.post_user_groups_change.push_back(shadow.PostUserGroupsChange());
}

class Users final : public subsystem::Subsystem {
 public:
  Users(pellix::logger::LoggerPtr log, pellix::logger::LoggerPtr app_log, std::shared_ptr<userevent::Dispatcher> lanes,
        std::shared_ptr<userservice::UserService> service, std::vector<brevane::restful::API> routes,
        UserServiceSchedules schedules, pellix::CancelFunc cancel_restore)
      : log_(std::move(log)),
        app_log_(std::move(app_log)),
        cancel_restore_(std::move(cancel_restore)),
        lanes_(std::move(lanes)),
        service_(std::move(service)),
        routes_(std::move(routes)),
        schedules_(std::move(schedules)) {}
  std::string_view Name() const override { return "users"; }
  std::vector<brevane::restful::API> Routes() override { return routes_; }

  delayinit::Lists DelayedItems() override {
    delayinit::Lists lists;
    auto* svc = service_.get();
    auto log = app_log_;
    lists.after_setup.push_back({"storage-profile names", [svc, log](const pellix::Context& ctx) {
                                   PublishToIdentity(ctx, pellix::clock::System(), log,
                                                     [svc] { return svc->UpdateStorageProfileName(); },
                                                     "update profile name in delay init successfully");
                                 }});
    lists.after_setup.push_back({"identity assignment report", [svc, log](const pellix::Context& ctx) {
                                   PublishToIdentity(ctx, pellix::clock::System(), log,
                                                     [svc] { return svc->ReportUserAssignments(); },
                                                     "report user assignment in delay init successfully");
                                 }});
    return lists;
  }

  std::vector<cron::SpecJob> Jobs() override {
    auto* svc = service_.get();
    return {{.name = "userservice sync users",
             .spec = schedules_.sync_users,
             .add_error = "add userservice sync users cronjob err",
             // Runs of a short schedule may meet: one synchronisation at a time, a run
             // that finds the previous one still going leaves it to finish.
             .run = [svc, log = log_, busy = std::make_shared<std::atomic<bool>>(false)](const pellix::Context&) {
               if (busy->exchange(true)) {
                 log->Info("sync users: the previous run is still going, this one is skipped");
                 return;
               }
               struct Release {
                 std::atomic<bool>& flag;
                 ~Release() { flag.store(false); }
               } release{*busy};
               svc->SyncUsers();
             }},
            {.name = "userservice update user name",
             .spec = schedules_.update_user_name,
             .add_error = "add userservice update user name cronjob err",
             .run = [svc, log = log_](const pellix::Context&) {
               if (auto st = svc->UpdateStorageProfileName(); !st) log->Warn("update storage profile names: {}", st.error());
             }}};
  }

  pellix::Status Start(const pellix::Context&) override {
    service_->Start();
    return pellix::Ok();
  }

  void Stop() override {
    // A restore's steps still retrying the identity service give up.
    cancel_restore_();
    log_->Info("stopping userChanged dispatcher...");
    lanes_->Close();
    service_->Stop();
  }

 private:
  pellix::logger::LoggerPtr log_;
  pellix::logger::LoggerPtr app_log_;
  pellix::CancelFunc cancel_restore_;
  std::shared_ptr<userevent::Dispatcher> lanes_;
  std::shared_ptr<userservice::UserService> service_;
  std::vector<brevane::restful::API> routes_;
  UserServiceSchedules schedules_;
};

}  // namespace

void PublishToIdentity(const pellix::Context& ctx, pellix::clock::Clock& clock, const pellix::logger::LoggerPtr& log,
                       const std::function<pellix::Status()>& publish, std::string_view done) {
  if (pellix::clock::Retry(ctx, clock, kIdentityPublishRetry, publish)) log->Info("{}", done);
}

void AddUserRestoreSteps(std::vector<PostRestoreStep>& steps, const UserRestoreSteps& d) {
  pellix::clock::Clock* clock = d.clock != nullptr ? d.clock : &pellix::clock::System();
  steps.push_back({"storage profile names", [users = d.users, log = d.log, ctx = d.ctx, clock] {
                     auto svc = users.lock();
                     if (!svc) return;
                     PublishToIdentity(ctx, *clock, log, [&svc] { return svc->UpdateStorageProfileName(); },
                                       "update profile name after restoration successfully");
                   }});
  steps.push_back({"user assignments", [users = d.users, log = d.log, ctx = d.ctx, clock] {
                     auto svc = users.lock();
                     if (!svc) return;
                     PublishToIdentity(ctx, *clock, log, [&svc] { return svc->ReportUserAssignments(); },
                                       "report user assignment after restoration successfully");
                   }});
  steps.push_back({"sync users", [users = d.users] {
                     if (auto svc = users.lock()) svc->SyncUsers();
                   }});
}

namespace {

api::storage::PoolFigures::Provision Provision(multipool::ProvisionState s) {
  using P = api::storage::PoolFigures::Provision;
  switch (s) {
    case multipool::ProvisionState::kProvisioning: return P::kProvisioning;
    case multipool::ProvisionState::kProvisioned: return P::kProvisioned;
    case multipool::ProvisionState::kFailed: return P::kFailed;
    case multipool::ProvisionState::kUnknown: break;
  }
  return P::kUnknown;
}

// The storage status over the pool-readiness manager and the configuration service's
// quota groups, and the managers' list of shared drives.
// The users routes: the console facts of invitations from the framework's managers.
std::shared_ptr<const api::users::Deps> UsersRouteDeps(Wiring& w, std::shared_ptr<pellix::database::Service> db,
                                                       userservice::UserService* service,
                                                       std::shared_ptr<userservice::EventCenter> events) {
  auto d = std::make_shared<api::users::Deps>();
  d->log = w.app.Logger("api");
  d->db = std::move(db);
  d->identity = w.identity;
  d->users = service;
  d->events = std::move(events);
  d->checkers = w.str_checkers;
  d->tokens = w.tokens;
  d->tvdc = w.tvdc;
  auto& system = w.app.SystemManager();
  d->remote_access = [&system] { return system.IsRemoteAccessEnabled(); };
  d->has_internet = [&system] { return system.HasInternet(); };
  d->console_owner_id = [&system] { return system.Owner().id; };
  // Each interface with its first IPv4 address; one without such an address is not connected.
  d->interfaces = [&network = w.app.NetworkManager()]() -> pellix::Result<std::vector<api::users::Interface>> {
    auto facts = network.Network();
    if (!facts) return pellix::Failf("missing hardware info");
    std::vector<api::users::Interface> out;
    for (const auto& [name, addresses] : facts->Interfaces) {
      api::users::Interface i{.type = name};
      for (const auto& a : addresses) {
        if (a.Family == "IPv4" && !a.Internal && !a.Address.empty()) {
          i.address = a.Address;
          i.connected = true;
          break;
        }
      }
      out.push_back(std::move(i));
    }
    return out;
  };
  d->send_email = [&email = w.app.EmailManager()](const pellix::Context& ctx, const std::string& kind,
                                                    const boost::json::value& request) {
    return email.SendEmail(ctx, kind, request);
  };
  d->has_account = [](const std::string& name) { return osext::GetUserID(name).has_value(); };
  return d;
}

std::shared_ptr<const api::storage::StorageDeps> StorageStatusDeps(Wiring& w, std::shared_ptr<pellix::database::Service> db,
                                                                  api::storage::ArchiveStore archives) {
  using api::storage::PoolFigures;
  auto d = std::make_shared<api::storage::StorageDeps>();
  d->log = w.app.Logger("api");
  d->db = std::move(db);
  d->shared_drives = w.shared_drives;
  d->archives = std::move(archives);
  if (w.pools) {
    d->pools = [pools = w.pools]() -> pellix::Result<std::vector<PoolFigures>> {
      PX_ASSIGN_OR_RETURN(auto all, pools->GetAllStoragePools());
      std::vector<PoolFigures> out;
      for (const auto& p : all) {
        out.push_back({.number = p.pool.number,
                       .status = p.pool.status,
                       .capacity = p.pool.capacity,
                       .provision = Provision(p.provision_state)});
      }
      return out;
    };
  }
  if (w.tvdc) {
    d->group_usage = [source = tvdc::quota::NewClientSource(w.tvdc)](const pellix::Context& ctx) {
      return tvdc::quotagroup::GetMinPoolGroupUsage(ctx, *source);
    };
  }
  return d;
}

}  // namespace

// The clients' sign-in reports. The public report is bounded per client address by
// `access.unauthenticated.bucket` reports, one more every `access.unauthenticated.every`.
std::shared_ptr<const api::access::Deps> AccessRouteDeps(Wiring& w, std::shared_ptr<pellix::database::Service> db,
                                                         std::shared_ptr<userservice::EventCenter> events) {
  const auto root = w.app.GetConfig().value_or(brevane::application::Config());
  auto d = std::make_shared<api::access::Deps>();
  d->log = w.app.Logger("api");
  d->db = std::move(db);
  if (auto identity = w.identity) {
    d->get_user = [identity](std::string_view id) { return identity->GetUser(id); };
  }
  d->events = std::move(events);
  if (auto sender = w.analytics) {
    d->send_metric = [sender](boost::json::value metric) { (void)sender->Post(analytics::kEventsNamespace, std::move(metric)); };
  }
  d->limiter = std::make_shared<filesharing::Limiter>(
      filesharing::Limiter::Options{
          .rate = filesharing::Limiter::RateOf(root.GetDuration("access.unauthenticated.every", std::chrono::seconds(6))),
          .burst = std::max<std::int64_t>(1, root.GetInt("access.unauthenticated.bucket", 10)),
          .max_keys = 16384},
      pellix::clock::System());
  return d;
}

pellix::Result<std::unique_ptr<subsystem::Subsystem>> NewUsers(Wiring& w) {
  auto root = w.app.GetConfig().value_or(brevane::application::Config());
  auto schedules = UserServiceSchedules::From(root);
  auto log = w.app.Logger("userService");
  std::shared_ptr<userevent::Dispatcher> lanes = userevent::New(&w.app.GetEventManager(), w.app.Logger("userChanged"), 4);
  w.user_changed = lanes;
  // Group memberships follow every user change, before the user service sees it.
  if (auto groups = w.group_service) {
    lanes->Register("group", [groups](const userevent::UserChangedEventBody& e) { groups->OnUserChanged(e); });
  }
  std::shared_ptr<userservice::EventCenter> events = w.events;
  if (!events) events = std::make_shared<userservice::RecordingEventCenter>(w.app.Logger("sysEvent"), false);
  auto db = w.app.DBService();
  auto& system = w.app.SystemManager();
  userservice::Deps deps;
  deps.log = log;
  deps.db = db;
  deps.identity = w.identity;
  deps.tvdc = w.tvdc;
  // The slots weakly: what fills them holds this service.
  deps.personal_drive_migrating = [weak = std::weak_ptr(w.encryption_migrator_slot)](const model::Uuid& id) {
    auto slot = weak.lock();
    auto m = slot ? *slot : nullptr;
    return m && m->IsPersonalDriveMigrating(id);
  };
  deps.lanes = lanes.get();
  deps.events = events;
  // The checkers with the black list of names (entry "strchecker"); without them every
  // name and password is taken as it stands.
  deps.checkers = w.str_checkers;
  auto pools = std::make_shared<Pools>(w.pools);
  deps.pools = pools;
  deps.tvdc_settings = tvdc::helper::Get();
  deps.console_owner_id = [&system] { return system.Owner().id; };
  // User changes that arrive while the console restores its configuration are left to the
  // synchronisation after the restore.
  deps.backup_restore_state = [&app = w.app] {
    const auto status = app.ConsoleStatusManager().ConsoleStatus();
    return status.has_backup_restore_info() ? static_cast<int>(status.backup_restore_info().state()) : 0;
  };
  // The user's share links go with the user, their tokens revoked and their hooks run.
  deps.delete_share_links = [links = w.file_sharing](const model::Uuid& user) -> pellix::Status {
    if (!links) return pellix::Failf("file sharing not configured");
    return links->DeleteFileSharingsByCreator(pellix::Context::Background(), user);
  };
  deps.delete_drive_share_links = [links = w.file_sharing](const std::vector<std::string>& ids) -> pellix::Status {
    if (!links) return pellix::Failf("file sharing not configured");
    return links->DeleteFileSharingByDriveIDs(pellix::Context::Background(), ids);
  };
  // A finished transfer tells the administrators where the drive went and the people of the
  // destination what changed; a cut-short one only its storage figures.
  deps.transfer_notice = [notifications = w.notifications, resources = w.resource_notifier](
                             const std::string& source, const std::string& made, bool finished) {
    const std::string from = drivepath::FullPathToFilePath(source);
    const std::string to = drivepath::FullPathToFilePath(made);
    if (finished && resources) resources->ResourceUpdatedFromPaths(source, made);
    if (!notifications) return;
    if (finished) {
      if (auto n = notifications->NewResTransferNotification(from, to)) notifications->NotifyClients(n->Events());
    }
    if (auto n = notifications->NewStorageUpdateNotification(to)) notifications->NotifyClients(n->Events());
  };
  deps.zfs = w.storage_kind == "ZFS";
  if (w.alarm_user_defaults) {
    deps.patch_alarm_default_setting = [h = w.alarm_user_defaults](const std::string& id) {
      return h->PatchUserDefaultSetting(id);
    };
  }
  // System accounts as the host's files list them (under hostRoot).
  deps.account_uid = [accounts = std::make_shared<const osext::AccountFiles>(tvpath::HostRoot())](const std::string& name) {
    return accounts->UserID(name);
  };
  if (w.group_service) {
    deps.user_groups = [groups = w.group_service](const std::vector<std::string>& ids)
        -> pellix::Result<std::map<std::string, std::set<std::string>>> { return groups->GetUserGroupMap(ids); };
  }
  if (w.samba_scheduler) {
    deps.schedule_samba_config = [s = w.samba_scheduler](const model::Uuid& id) { s->Schedule(tvorm::ToString(id)); };
  }
  if (auto shared = w.shared_drives) {
    deps.user_shared_drives = [shared](const model::Uuid& id) {
      shareddrive::GetOptions o;
      o.user_id = id;
      return shared->GetSharedDrives(pellix::Context::Background(), o);
    };
  }
  // The listings' snapshot summaries and backup tasks; remote backup is built later.
  if (auto snapshots = w.snapshot_manager) {
    deps.personal_snapshot_overview = [weak = std::weak_ptr<snapshot::Manager>(snapshots)]()
        -> pellix::Result<std::vector<model::PersonalDriveSnapshotSummary>> {
      auto m = weak.lock();
      if (!m) return std::vector<model::PersonalDriveSnapshotSummary>{};
      return m->GetPersonalDriveSnapshotOverview(pellix::Context::Background());
    };
  }
  deps.remote_backup_tasks = [weak = std::weak_ptr(w.remote_backup_tasks_slot)]()
      -> pellix::Result<std::vector<model::RemoteBackupTask>> {
    auto slot = weak.lock();
    if (!slot || !*slot) return std::vector<model::RemoteBackupTask>{};
    return (*slot)();
  };
  auto service = std::make_shared<userservice::UserService>(std::move(deps));
  w.user_service = service;
  // A deleted shared drive's encrypted mounts go; a deactivated one's snapshot mounts are
  // locked (the encryptor hears of drive changes before the web clients do).
  if (w.shared_drives && w.encryptor)
    w.encryptor->OnSharedDriveChanged(w.registered->Named("users.encryptor-drive-changes", w.shared_drives->OnChanged()));
  // Web clients hear of drive changes before the identity service's assignments follow.
  if (w.shared_drives && w.notifications)
    notification::OnSharedDriveChanged(w.notifications,
                                       w.registered->Named("users.notifications-drive-changes", w.shared_drives->OnChanged()));
  // The identity service's drive assignments follow shared drives as they change.
  if (w.shared_drives)
    service->OnSharedDriveChanged(w.registered->Named("users.identity-drive-changes", w.shared_drives->OnChanged()));
  // A deleted shared drive takes its group grants with it.
  if (w.shared_drives && w.group_service)
    w.group_service->OnSharedDriveChanged(w.registered->Named("users.groups-drive-changes", w.shared_drives->OnChanged()));
  if (w.group_service) {
    // A change of group grants rewrites the drive's share now and reports the members.
    group::Followers followers;
    if (auto mgr = w.shared_drives) {
      followers.rewrite_share = [mgr, db](const pellix::Context& ctx, const model::Uuid& id) -> pellix::Status {
        PX_ASSIGN_OR_RETURN(auto conn, db->Acquire(ctx));
        auto drive = tvorm::First(conn, model::SharedDriveTable(), "WHERE id = $1", id);
        if (!drive) return pellix::Fail(pellix::Wrapf(std::move(drive).error(), "get shared drive {}", tvorm::ToString(id)));
        return mgr->UpdateSharedDriveSambaConfig(ctx, nullptr, *drive);
      };
    }
    if (w.samba_scheduler) {
      followers.schedule_share = [s = w.samba_scheduler](const model::Uuid& id) { s->Schedule(tvorm::ToString(id)); };
    }
    followers.events = events;
    followers.report_assignments = [weak = std::weak_ptr<const userservice::UserService>(service)](
                                       const std::vector<model::Uuid>& ids) -> pellix::Status {
      auto svc = weak.lock();
      if (!svc) return pellix::Ok();
      return svc->ReportUserAssignments(ids);
    };
    w.group_service->SetFollowers(std::move(followers));
  }
  if (w.snapshot_drive_update) {
    service->hooks().post_personal_drive_update.push_back(
        [f = w.snapshot_drive_update](const std::string& username, const std::string&, userservice::Policy profile) {
          return f(username, profile.quota, profile.enable);
        });
  }
  // The drive encryptor lets go of an encrypted personal drive's mounts when the drive goes
  // (its profile's quota 0), and locks its mounted snapshots when it is deactivated.
  if (auto enc = w.encryptor) service->hooks().post_personal_drive_update.push_back(enc->PostPersonalDriveUpdateFn());
  service->hooks().post_personal_drive_update.push_back(service->PostPersonalDriveUpdateAssignments());
  w.user_hooks = &service->hooks();
  // Thumbnail and stream work on a personal drive stops while the drive is deleted, and
  // may start again afterwards whatever the deletion's outcome.
  std::shared_ptr<thumbnail::Manager> thumbs = w.thumbnails;
  std::shared_ptr<streaming::Manager> streams = w.streaming;
  if (thumbs || streams) {
    service->hooks().pre_personal_drive_delete.push_back(
        [thumbs, streams](const std::string& username, const userservice::Policy& profile, bool) -> pellix::Status {
          if (username.empty()) return pellix::Ok();
          const auto drive = tvpath::NewPersonalDrivePath(profile.storage_pool_id, username);
          if (thumbs) thumbs->CancelAndLockProcessingByDrive(*drive, "removing personal drive");
          if (streams) streams->CancelAndLockProcessingByDrive(*drive, "removing personal drive");
          return pellix::Ok();
        });
    service->hooks().post_personal_drive_delete.push_back(
        [thumbs, streams](const std::string& username, const userservice::Policy& profile, bool,
                          const pellix::Error*) -> pellix::Status {
          if (username.empty()) return pellix::Ok();
          const auto drive = tvpath::NewPersonalDrivePath(profile.storage_pool_id, username);
          if (thumbs) thumbs->UnlockProcessingByDrive(*drive);
          if (streams) streams->UnlockProcessingByDrive(*drive);
          return pellix::Ok();
        });
  }
  if (w.tvdc) {
    PX_ASSIGN_OR_RETURN(w.shadow_users, NewShadowUsers(w, db));
    AddShadowUserHooks(service->hooks(), *w.shadow_users);
    // A personal drive encrypted or decrypted well: its owner's shadow share tells the new
    // form (after the shared drives' and the users' own shares, which "encryption" added).
    if (auto drive_encryption = w.drive_encryption) {
      drive_encryption->AddPostTerminalSuccessFns(
          {[shadow = w.shadow_users](const encryption::drive::EncryptionAction&, const model::Uuid& id,
                                     const drivepath::PathHelper& ph) -> pellix::Status {
            if (!ph.IsMyDrive()) return pellix::Ok();
            return shadow->AfterEncryption(id);
          }});
    }
  }
  if (auto shares = w.user_shares) AddUserShareHooks(service->hooks(), shares);
  // After the share manager's: the assignments of a renamed login and of a transferred drive.
  service->hooks().post_username_change.push_back(service->PostUsernameChangeAssignments());
  service->hooks().post_personal_drive_transfer.push_back(service->PostPersonalDriveUpdateAssignments());
  // A drive transferred away, or the user gone: the encryptor unmounts what it had mounted
  // of the drive (the user's drive caches first of every after-delete step).
  if (auto enc = w.encryptor) {
    service->hooks().post_personal_drive_transfer.push_back(enc->PostPersonalDriveTransferFn());
    auto& after_delete = service->hooks().post_user_delete;
    after_delete.insert(after_delete.begin(), enc->PostUserDeleteFn());
  }
  // After a configuration restore; the retries end with the daemon's stop.
  auto app_log = w.app.Logger("app");
  auto [restore_ctx, cancel_restore] = pellix::WithCancel(pellix::Context::Background());
  AddUserRestoreSteps(w.post_restore, {.users = service, .log = app_log, .ctx = restore_ctx});
  // The drive lists identity clients are given forget a deleted user.
  drivelist::Deps lists;
  lists.log = w.app.Logger("qvidDriveList");
  lists.db = db;
  if (auto shared = w.shared_drives) {
    lists.shared_drives = [shared](const model::User& u) {
      shareddrive::GetOptions o;
      o.user_id = u.id;
      o.status = std::string(model::kSharedDriveActive);
      return shared->GetSharedDrives(pellix::Context::Background(), o);
    };
  }
  // A drive whose folder is gone is left out of the list; one that drive encryption has
  // locked is listed as locked.
  lists.availability = [](const std::string& path) -> pellix::Result<drivelist::Availability> {
    auto locked = encryption::system::CheckIfResourceDriveLocked(path);
    if (!locked) {
      if (pellix::Is(locked.error(), pellix::kNotFound)) return drivelist::Availability{};
      return pellix::Fail(locked.error());
    }
    return drivelist::Availability{.exists = true, .locked = *locked};
  };
  auto drive_lists = std::make_shared<drivelist::Manager>(std::move(lists));
  service->hooks().post_user_delete.push_back(
      [drive_lists, forget = drive_lists->PostUserDelete()](model::User u) { return forget(std::move(u)); });
  *w.reconcile_manager = [svc = service.get()](const model::TavosUser& u) { return svc->ReconcileManagerRole(u); };
  // The personal drives' consistency check runs between the shared-drive provisioning
  // steps, which "shareddrives" registers; it holds the service weakly.
  *w.personal_drive_consistency = [weak = std::weak_ptr<userservice::UserService>(service)](
                                      const std::string& pool_id, bool storage_found, bool first_init) {
    if (auto s = weak.lock()) s->EnsurePersonalDriveConsistency(pool_id, storage_found, first_init);
  };
  if (w.pools) {
    // Drive folders left under a generated name are renamed while the pool is provisioned,
    // each in its owner's lane; the hook holds the lanes weakly and stops once they close.
    userservice::RepairDeps repair;
    repair.db = db;
    repair.log = w.app.Logger("storageManager");
    repair.lanes = lanes;
    repair.rename = [tvdc = w.tvdc](const std::string& from, const std::string& to) {
      return tvdc->DriveRename(pellix::Context::Background(), from, to);
    };
    // The pool manager keeps these hooks for its life; they hold the service weakly.
    std::weak_ptr<userservice::UserService> weak = service;
    w.pools->AddOnProvisioningCallback(
        {[hook = userservice::RepairRenamedPersonalDrives(std::move(repair))](
             const pellix::Context&, const multipool::ProvisionDetail& detail) { return hook(detail.pool_id); },
         [weak](const pellix::Context&, const multipool::ProvisionDetail& detail) -> pellix::Status {
           if (auto s = weak.lock()) s->EnsurePersonalDrives(detail.pool_id);
           return pellix::Ok();
         }});
    w.pools->AddOnStoragePoolCreatedCallback(
        {w.registered->Named("users.pool-created", [weak](const pellix::Context&, const multipool::StoragePoolCreatedData& p) {
          if (auto s = weak.lock()) s->EnsureConsoleOwnerPersonalDriveOnFirstCreatedPool(p.id);
        })});
    w.pools->AddOnStoragePoolRemovedCallback(
        {w.registered->Named("users.pool-removed", [weak](const pellix::Context&, const multipool::StoragePoolNotReadyData& p) {
          if (auto s = weak.lock()) s->DeletePersonalDrivesOnStoragePoolRemoved(p.id);
        })});
  }

  auto route_deps = std::make_shared<api::storage::PersonalDriveDeps>();
  route_deps->log = w.app.Logger("api");
  route_deps->db = db;
  route_deps->identity = w.identity;
  route_deps->users = service.get();
  route_deps->events = events;
  route_deps->zfs = w.storage_kind == "ZFS";
  route_deps->console_owner_id = [&system] { return system.Owner().id; };
  route_deps->pools = pools;
  // Archives of unused drives go to the store "archives" makes after this entry.
  api::storage::ArchiveStore archive_store{
      .manager = w.archive_manager,
      .notify = UserNotifier(w, w.app.Logger("archive"))};
  route_deps->archives = archive_store;
  if (auto m = w.notifications) {
    route_deps->drive_updated = [m](const std::string& username) { m->SendPersonalDriveUpdatedEvent(username); };
    route_deps->drive_deleted = [m](const std::string& user_id, const std::string& drive_id) {
      m->SendPersonalDriveDeletedEvent(user_id, drive_id);
    };
  }
  std::vector<brevane::restful::API> routes;
  for (auto& r : api::storage::PersonalDriveRoutes(route_deps)) routes.push_back(std::move(r.api));
  for (auto& r : api::storage::StorageRoutes(StorageStatusDeps(w, db, archive_store))) routes.push_back(std::move(r.api));
  {
    // How much of a drive its snapshots cover (ZFS consoles).
    auto coverage = std::make_shared<api::storage::SnapshotStorageDeps>();
    coverage->log = w.app.Logger("api");
    coverage->db = db;
    coverage->drives = w.drives;
    coverage->coverage = w.tvdc ? tvdc::snapshot::NewClientSource(w.tvdc) : nullptr;
    coverage->zfs = w.storage_kind == "ZFS";
    for (auto& r : api::storage::SnapshotStorageRoutes(coverage)) routes.push_back(std::move(r.api));
  }
  for (auto& r : api::users::Routes(UsersRouteDeps(w, db, service.get(), events))) routes.push_back(std::move(r.api));
  for (auto& r : api::access::Routes(AccessRouteDeps(w, db, events))) routes.push_back(std::move(r));
  if (w.shadow_users) {
    // The identity clients' credential routes.
    auto qvid_deps = std::make_shared<api::qvid::Deps>();
    qvid_deps->log = w.app.Logger("api");
    qvid_deps->db = db;
    qvid_deps->identity = w.identity;
    qvid_deps->shadow = w.shadow_users;
    qvid_deps->drive_lists = drive_lists;
    PX_ASSIGN_OR_RETURN(qvid_deps->settings, api::qvid::SettingsFrom(w.app.GetConfig().value_or(brevane::application::Config())));
    for (auto& [name, api] : api::qvid::Routes(qvid_deps)) routes.push_back(std::move(api));
  }
  return std::make_unique<Users>(std::move(log), std::move(app_log), std::move(lanes), std::move(service), std::move(routes),
                                 std::move(schedules), std::move(cancel_restore));
}

}  // namespace tavix::cmd::subsystems
