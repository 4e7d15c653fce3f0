// Remote backup: the client of the rclone remote-control daemon, the account credential
// cryptor (the process-wide one of the stored accounts), the OAuth2 client configurations,
// the backup accounts, the rclone adapters, the destination managers, the run backends, the
// schedules, the task manager and the clean-up of stale remotes and old runs, with the
// hooks of the rest of the daemon that the engine follows (console renames, time-zone and
// remote-access changes, deleted and (de)activated users). The task manager's worker runs
// from Start until Stop; the schedules are registered in Start.
//
// Without "remoteBackup.rclone.socketAddress" (or its user and password) nothing of remote
// backup is built: the rows stay unanswered and the log says why.
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "brevane/internal/cloudapi/cloudapi.h"
#include "brevane/pkg/system/system.h"
#include "cmd/tavix-drive/subsystems/remote_backup.h"
#include "cmd/tavix-drive/subsystems/cloud_backup.h"
#include "cmd/tavix-drive/subsystems/identity.h"
#include "cmd/tavix-drive/subsystems/settings.h"
#include "cmd/tavix-drive/subsystems/wiring.h"
#include "internal/clouddm/clouddm.h"
#include "internal/cron/cron.h"
#include "internal/cron/spec_scheduler.h"
#include "internal/drives/drives.h"
#include "internal/encryption/system/lockcheck.h"
#include "internal/model/remote_backup.h"
#include "internal/notification/manager.h"
#include "internal/oauth2/oauth2.h"
#include "internal/remotebackup/account/account.h"
#include "internal/remotebackup/clean.h"
#include "internal/remotebackup/events.h"
#include "internal/remotebackup/knav/knav.h"
#include "internal/remotebackup/knav/drivemagic.h"
#include "tavix-drive-config/client/client.h"
#include "internal/shadowuser/shadowuser.h"
#include "pkg/secretpassword/secretpassword.h"
#include "internal/remotebackup/dir_operator.h"
#include "internal/remotebackup/oauth2_server.h"
#include "internal/remotebackup/remote_config.h"
#include "internal/remotebackup/restore_helper.h"
#include "internal/remotebackup/s3_server.h"
#include "internal/remotebackup/servers.h"
#include "internal/remotebackup/smb_server.h"
#include "internal/api/rboauth/rboauth.h"
#include "internal/api/remotebackup/remotebackup.h"
#include "internal/remotebackup/local_server.h"
#include "internal/remotebackup/notifier.h"
#include "internal/remotebackup/rcloneadapter/adapter.h"
#include "internal/remotebackup/rcloneadapter/cryptor.h"
#include "internal/remotebackup/schedule.h"
#include "internal/remotebackup/sourcedirs.h"
#include "internal/remotebackup/syncworker.h"
#include "internal/remotebackup/task_manager.h"
#include "internal/remotebackup/validation.h"
#include "internal/remotebackup/xqs_resume.h"
#include "internal/encryption/storage/manager.h"
#include "internal/tvpath/servicepath.h"
#include "pkg/osext/accounts.h"
#include "internal/rsync/backend.h"
#include "internal/rsync/service.h"
#include "internal/api/filters.h"
#include "internal/api/rsyncsettings/rsyncsettings.h"
#include "internal/service/registry.h"
#include "internal/shareddrive/shareddrive.h"
#include "internal/storage/multipool/multipool.h"
#include "internal/utils/host_facts.h"
#include "internal/remotebackup/warmup.h"
#include "internal/remotebackup/xqs_backend.h"
#include "internal/xqsbackup/service.h"
#include "internal/rsyncclient/credstore.h"
#include "internal/rsyncclient/rsyncclient.h"
#include "internal/sysevent/center.h"
#include "internal/system/system.h"
#include "internal/userservice/hooks.h"
#include "internal/worm/store.h"
#include "pkg/rclone/client.h"
#include "pkg/rclone/config.h"
#include "pkg/zulmgo/helper/helper.h"
#include "pkg/tvorm/codec.h"
#include "pkg/tvorm/orm.h"
#include "internal/api/failures.h"
#include "pkg/zulmgo/zulmgo.h"
#include "internal/model/user.h"

namespace tavix::cmd::subsystems {
namespace {

namespace rb = ::tavix::remotebackup;

// The console's name, MAC, time zone and remote access as the engine reads them.
class ConsoleFacts final : public rb::SystemManager, public rb::TimezoneSource, public rb::RemoteAccessState,
                           public oauth2::SystemFacts {
 public:
  explicit ConsoleFacts(brevane::system::Manager& m) : m_(m) {}
  std::string ConsoleName() const override { return m_.ConsoleName(); }
  std::string Timezone() const override { return m_.Timezone(); }
  bool RemoteAccessEnabled() const override { return m_.IsRemoteAccessEnabled(); }
  bool IsRemoteAccessEnabled() const override { return m_.IsRemoteAccessEnabled(); }
  bool ApplicationEventsHttp() const override { return m_.SupportedFeatures().cloud.application_events_http; }

 private:
  brevane::system::Manager& m_;
};

// The cloud's application events through the framework's cloud API manager.
class CloudEvents final : public oauth2::AppEventSender {
 public:
  explicit CloudEvents(std::shared_ptr<brevane::cloudapi::Manager> cloud) : cloud_(std::move(cloud)) {}
  pellix::Result<std::string> SendAppEvent(const pellix::Context& ctx, std::string_view event, const boost::json::value& body,
                                           bool use_http) override {
    PX_ASSIGN_OR_RETURN(auto answer, cloud_->SendAppEvent(ctx, std::string(event), body, use_http));
    return answer.body.value_or(std::string());
  }

 private:
  std::shared_ptr<brevane::cloudapi::Manager> cloud_;
};

// Users of the identity service, by id from the map the user feed keeps true.
class IdentityUsers final : public rb::UserDirectory {
 public:
  explicit IdentityUsers(std::function<pellix::Result<model::TavosUser>(const std::string&)> user) : user_(std::move(user)) {}
  pellix::Result<model::TavosUser> GetUser(std::string_view id) const override { return user_(std::string(id)); }

 private:
  std::function<pellix::Result<model::TavosUser>(const std::string&)> user_;
};

// What an rsync pull or a run into a drive of this console wrote inherits the advanced ACLs
// of its place anew (drives without advanced ACLs are left alone).
template <typename Base, typename Target>
class RunACLRebaser final : public Base {
 public:
  RunACLRebaser(std::shared_ptr<const drives::Drives> drives, std::shared_ptr<acl::CoreService> acl,
                pellix::logger::LoggerPtr log)
      : drives_(std::move(drives)), acl_(std::move(acl)), log_(std::move(log)) {}
  pellix::Status ApplyRebaseToPaths(const pellix::Context& ctx, const std::vector<Target>& targets,
                                    const std::optional<model::Uuid>& dst_drive_id) override {
    if (!dst_drive_id) return pellix::Ok();  // no drive of this console to rebase in
    std::vector<xqsbackup::RebaseTarget> out;
    for (const auto& t : targets) out.push_back({.path = t.path, .is_dir = t.is_dir});
    return RebaseCopiedPaths(ctx, *drives_, acl_, out, *dst_drive_id, log_);
  }

 private:
  std::shared_ptr<const drives::Drives> drives_;
  std::shared_ptr<acl::CoreService> acl_;
  pellix::logger::LoggerPtr log_;
};

// The console's rsync server as the pool encryption's owner-id migrator; held weakly.
class RsyncUidMigration final : public encryption::storage::RsyncUidMigrator {
 public:
  explicit RsyncUidMigration(const std::shared_ptr<rsync::RsyncService>& svc) : svc_(svc) {}
  void RunUidMigrationOnce(const pellix::Context& ctx, const std::string& pool_id) override {
    if (auto s = svc_.lock()) s->RunUidMigrationOnce(ctx, pool_id);
  }

 private:
  std::weak_ptr<rsync::RsyncService> svc_;
};

// The NFS isolation of the drives a run reads and writes, from the main database.
class DatabaseNFSIsolation final : public rb::NFSIsolationChecker {
 public:
  explicit DatabaseNFSIsolation(std::shared_ptr<pellix::database::Service> db) : db_(std::move(db)) {}
  pellix::Result<bool> IsSourceDirsNFSIsolated(const pellix::Context& ctx, std::span<const std::string> source_dirs) override {
    return rb::IsSourceDirsNFSIsolated(ctx, *db_, std::vector<std::string>(source_dirs.begin(), source_dirs.end()));
  }
  pellix::Result<bool> IsDestinationDirNFSIsolated(const pellix::Context& ctx, std::string_view destination_dir,
                                                   std::string_view remote_type) override {
    return rb::IsDestinationDirNFSIsolated(ctx, *db_, destination_dir, remote_type);
  }

 private:
  std::shared_ptr<pellix::database::Service> db_;
};

// The accounts revoke tokens through the OAuth2 destination managers by remote type.
class RevokingManagers final : public rb::account::OAuth2ServerManagerProvider {
 public:
  explicit RevokingManagers(std::shared_ptr<rb::OAuth2ServerManagerProvider> p) : p_(std::move(p)) {}
  pellix::Result<std::shared_ptr<rb::account::OAuth2ServerManager>> Get(std::string_view remote_type) override {
    PX_ASSIGN_OR_RETURN(auto m, p_->Get(remote_type));
    return std::shared_ptr<rb::account::OAuth2ServerManager>(std::make_shared<Revoker>(std::move(m)));
  }

 private:
  class Revoker final : public rb::account::OAuth2ServerManager {
   public:
    explicit Revoker(std::shared_ptr<rb::OAuth2ServerManager> m) : m_(std::move(m)) {}
    pellix::Status RevokeToken(const pellix::Context& ctx, std::string_view credential) override {
      return m_->RevokeToken(ctx, credential);
    }

   private:
    std::shared_ptr<rb::OAuth2ServerManager> m_;
  };
  std::shared_ptr<rb::OAuth2ServerManagerProvider> p_;
};

// The data folder of a destination drive an rsync pull may write into.
// The configuration service puts an rsync pull into its control group.
class RsyncCgroup final : public rsyncclient::CgroupAttacher {
 public:
  explicit RsyncCgroup(std::shared_ptr<drive_config::client::Client> tvdc) : tvdc_(std::move(tvdc)) {}
  pellix::Status CgroupAttach(const pellix::Context& ctx, std::uint32_t pid, const std::string& slice,
                              const std::string& leaf) override {
    return tvdc_->CgroupAttach(ctx, pid, slice, leaf);
  }

 private:
  std::shared_ptr<drive_config::client::Client> tvdc_;
};

class RsyncDestinations final : public rsync::DestinationDrives {
 public:
  explicit RsyncDestinations(std::shared_ptr<rb::BackupDriveLookup> drives)
      : drives_(std::move(drives)), locks_(rb::EncryptionLockCheck()) {}
  pellix::Result<std::string> ValidateDriveForBackup(const pellix::Context& ctx, const std::string& drive_id) override {
    PX_ASSIGN_OR_RETURN(auto found, rb::ValidateDriveForBackup(ctx, *drives_, *locks_, drive_id));
    return std::move(found.second);
  }

 private:
  std::shared_ptr<rb::BackupDriveLookup> drives_;
  std::shared_ptr<rb::DriveLockCheck> locks_;
};

// The shared drives the rsync server offers, from the shared-drive manager.
class ManagerSharedDrives final : public rsync::SharedDriveSource {
 public:
  explicit ManagerSharedDrives(std::weak_ptr<shareddrive::Manager> m) : m_(std::move(m)) {}
  pellix::Result<std::vector<model::SharedDrive>> GetSharedDrives(const pellix::Context& ctx) override {
    auto m = m_.lock();
    if (!m) return pellix::Failf("shared drives stopped");
    return m->GetSharedDrives(ctx, {.include_nfs_isolated = true});
  }

 private:
  std::weak_ptr<shareddrive::Manager> m_;
};

// Display names and e-mail addresses of the identity service's users.
class IdentityUserInfo final : public rsync::UserInfoSource {
 public:
  explicit IdentityUserInfo(std::shared_ptr<zulmgo::Client> identity) : identity_(std::move(identity)) {}
  pellix::Result<std::map<std::string, rsync::TavosUserInfo>> GetTavosUserInfoMap(const pellix::Context&) override {
    PX_ASSIGN_OR_RETURN(auto users, identity_->GetUsers(""));
    std::map<std::string, rsync::TavosUserInfo> out;
    for (const auto& u : *users) {
      const std::string& name = !u.username.empty() ? u.username : !u.full_name.empty() ? u.full_name : u.first_name;
      out[tvorm::ToString(u.id)] = {.display_name = name,
                                   .email = !u.user_email.empty() ? u.user_email : u.email,
                                   .is_pending = u.user_status == model::kUserStatusPending};
    }
    return out;
  }

 private:
  std::shared_ptr<zulmgo::Client> identity_;
};

// The console's ports as the peer consoles are told of them; none without a hardware
// record.
std::function<std::optional<std::vector<rb::knav::NetInterface>>(const pellix::Context&)> ConsoleInterfaces(Wiring& w) {
  return [&app = w.app, models = ModelIDsFrom(w.app.GetConfig().value_or(brevane::application::Config()))](
             const pellix::Context&) -> std::optional<std::vector<rb::knav::NetInterface>> {
    const auto hardware = app.HardwareManager().Hardware();
    if (!hardware) return std::nullopt;
    std::vector<rb::knav::NetInterface> out;
    for (const auto& n : utils::GetNetworkInterfaces(hardware->SysID, models, &app.NetworkManager())) {
      rb::knav::NetInterface ni;
      ni.max_speed = n.max_speed;
      ni.link_speed = n.link_speed;
      ni.address = n.address;
      ni.connected = n.connected;
      out.push_back(std::move(ni));
    }
    return out;
  };
}

// The accounts and the adapters hold each other (the adapters inject the accounts'
// credentials, the accounts check and refresh through the adapters), the accounts hold the
// task manager, whose worker holds the adapter, and the scheduler holds the task manager
// through its adapter while it is set: the rings are cut when remote backup stops, or when
// its wiring fails (also without a start).
void CutRemoteBackupRings(RemoteBackupParts& parts) {
  parts.schedules->SetTaskManager(nullptr);
  parts.accounts->SetTaskManager(nullptr);
  parts.accounts->SetOAuth2Adapter(nullptr);
  parts.accounts->SetS3Adapter(nullptr);
  parts.accounts->SetHealthChecker(nullptr);
  parts.accounts->SetOAuth2ServerMgrProvider(nullptr);
}

// The cloud backup service as the configuration restore's probe of the cloud space.
class ServiceCloudProber final : public rb::XQSCloudProber {
 public:
  explicit ServiceCloudProber(std::shared_ptr<xqsbackup::Service> svc) : svc_(std::move(svc)) {}
  pellix::Result<bool> HasCloudSpaceData(const pellix::Context& ctx) override {
    return xqsbackup::HasCloudSpaceData(svc_.get(), ctx);
  }

 private:
  std::shared_ptr<xqsbackup::Service> svc_;
};

class RemoteBackup final : public subsystem::Subsystem {
 public:
  RemoteBackup(RemoteBackupParts parts, RemoteBackupSettings::Schedules jobs, std::vector<brevane::restful::API> routes,
               std::shared_ptr<api::rboauth::OAuth2API> oauth_api, std::shared_ptr<pellix::database::Service> db,
               pellix::logger::LoggerPtr app_log, pellix::logger::LoggerPtr xqs_log)
      : parts_(std::move(parts)),
        db_(std::move(db)),
        jobs_(std::move(jobs)),
        routes_(std::move(routes)),
        oauth_api_(std::move(oauth_api)),
        app_log_(std::move(app_log)),
        xqs_log_(std::move(xqs_log)) {}
  std::vector<brevane::restful::API> Routes() override { return routes_; }
  ~RemoteBackup() override {
    if (parts_.xqs_resumer_stop) parts_.xqs_resumer_stop();
    recovery_ctx_.second();
    CutRings();
  }
  std::string_view Name() const override { return "remotebackup"; }

  // The maintenance jobs: the check of recorded runs, the clean-up of stale remotes and old
  // runs, and the accounts' status check, each on its configured schedule (none: no job).
  std::vector<cron::SpecJob> Jobs() override {
    std::vector<cron::SpecJob> jobs;
    if (!jobs_.check_task_runs.empty())
      jobs.push_back({.name = "remote backup check task runs",
                      .spec = jobs_.check_task_runs,
                      .add_error = "add remote backup check task runs cronjob err",
                      .run = [t = parts_.tasks](const pellix::Context& ctx) { (void)ctx; t->CheckTaskRuns(); }});
    if (!jobs_.clean.empty())
      jobs.push_back({.name = "remote backup cleanup",
                      .spec = jobs_.clean,
                      .add_error = "add remote backup cleanup cronjob err",
                      .run = [c = parts_.clean](const pellix::Context&) { c->Cleanup(); }});
    if (!jobs_.account_status.empty())
      jobs.push_back({.name = "remote backup account status check",
                      .spec = jobs_.account_status,
                      .add_error = "add remote backup account status check cronjob err",
                      .run = [a = parts_.accounts, log = app_log_](const pellix::Context& ctx) {
                        if (auto st = a->CheckAccountsStatus(ctx); !st)
                          log->Error("failed to check remote backup accounts status: {}", st.error().message());
                      }});
    return jobs;
  }

  // Once the console is set up: the runs left open by the last stop are checked, and the
  // secrets of older tasks move into accounts (once per installation).
  delayinit::Lists DelayedItems() override {
    delayinit::Lists lists;
    lists.setup.push_back({"remote backup check task runs", [t = parts_.tasks](const pellix::Context& ctx) { (void)ctx; t->CheckTaskRuns(); }});
    lists.setup.push_back({"remote backup accounts migration", [a = parts_.accounts](const pellix::Context&) { a->Migrate(); }});
    // The shared account peer consoles back up with, on this console's side.
    lists.setup.push_back({"remote backup peer account", [k = parts_.knav](const pellix::Context&) { k->InitDriveMagicUsers(); }});
    // The stored credentials opened once, so that the first run does not wait for the
    // nonces' derivation.
    lists.setup.push_back({"remote backup credential warm-up", [db = db_, c = parts_.cryptor, log = app_log_](const pellix::Context& ctx) {
                             rb::WarmCredentialCryptor(ctx, *db, *c, log);
                           }});
    return lists;
  }

  pellix::Status Start(const pellix::Context&) override {
    // The cloud backup service's recovery runs once, in the background, until it ends or
    // the stop cancels it.
    // It runs also when the cloud-storage executor could not be built: runs and wipes left
    // by the previous process are closed either way.
    if (parts_.cloud_backup) {
      recovery_ = std::jthread([svc = parts_.cloud_backup, ctx = recovery_ctx_.first] { svc->Recover(ctx); });
    }
    parts_.tasks->StartWorker();
    parts_.schedules->SetTaskManager(parts_.tasks->ScheduleTasks());
    // Tasks whose schedule cannot be registered are reported by the schedule manager;
    // the others run on time whatever one of them does.
    (void)parts_.schedules->Init();
    return pellix::Ok();
  }

  void Stop() override {
    if (parts_.xqs) {
      xqs_log_->Info("aborting running xqs backups...");
      parts_.xqs->Shutdown();
    }
    if (parts_.xqs_resumer_stop) parts_.xqs_resumer_stop();
    recovery_ctx_.second();
    if (recovery_.joinable()) recovery_.join();
    if (parts_.cloud_backup) {
      xqs_log_->Info("stopping xqsbackup service...");
      parts_.cloud_backup->Shutdown();
    }
    oauth_api_->Shutdown();
    parts_.rsync_jobs->JoinAll();
    app_log_->Info("stopping remote backup worker...");
    parts_.tasks->StopWorker();
    CutRings();
  }

 private:
  // Also when the subsystem goes without having started (a later entry failed).
  void CutRings() { CutRemoteBackupRings(parts_); }

  RemoteBackupParts parts_;
  std::shared_ptr<pellix::database::Service> db_;
  RemoteBackupSettings::Schedules jobs_;
  std::vector<brevane::restful::API> routes_;
  std::shared_ptr<api::rboauth::OAuth2API> oauth_api_;
  pellix::logger::LoggerPtr app_log_;
  pellix::logger::LoggerPtr xqs_log_;
  std::pair<pellix::Context, pellix::CancelFunc> recovery_ctx_ = pellix::WithCancel(pellix::Context::Background());
  std::jthread recovery_;
};

class NoRemoteBackup final : public subsystem::Subsystem {
 public:
  std::string_view Name() const override { return "remotebackup"; }
};

}  // namespace

pellix::Result<RemoteBackupSettings> RemoteBackupSettings::From(const brevane::application::Config& root) {
  RemoteBackupSettings s;
  auto section = root.Section("remoteBackup");
  if (!section) return s;
  s.section = *section;
  s.rclone_address = section->GetString("rclone.socketAddress");
  s.rclone_user = section->GetString("rclone.user");
  // The remote-control password lives in a file of its own; the old key in the JSON
  // configuration is still read, with a warning at start.
  if (const std::string file = section->GetString("rclone.credentialsFile"); !file.empty()) {
    PX_ASSIGN_OR_RETURN(s.rclone_password, pkg::rclone::ReadCredentialsFile(file));
  } else {
    s.rclone_password = section->GetString("rclone.password");
    s.rclone_password_in_config = !s.rclone_password.empty();
  }
  s.rclone_dial_timeout = section->GetDuration("rclone.dialTimeout");
  s.token_key_path = section->GetString("oauth2.tokenKey");
  s.idle_cleanup_after = section->GetDuration("account.idleCleanupAfter");
  if (s.idle_cleanup_after <= std::chrono::nanoseconds::zero()) s.idle_cleanup_after = std::chrono::hours(14 * 24);
  s.storage_connection_timeout = section->GetDuration("storage.connectionTimeout");
  s.rsync_known_hosts_path = section->GetString("rsync.knownHostsPath");
  PX_ASSIGN_OR_RETURN(s.rsync_conn_timeout_sec, IntSetting(root, "remoteBackup.rsync.connTimeoutSec", 0, 0, 3600));
  s.schedules.check_task_runs = section->GetString("checkTaskRuns.schedule");
  s.schedules.clean = section->GetString("clean.schedule");
  s.schedules.account_status = section->GetString("account.statusCheckSchedule");
  s.clean.rclone_operation_timeout = section->GetDuration("clean.rcloneOperationTimeout");
  s.clean.temp_config_lifetime = section->GetDuration("clean.tempConfigLifetime");
  s.clean.task_run_max_history = section->GetDuration("clean.taskRunMaxHistory");
  // Built-in window and ceilings, those of the snapshot overview: without them every
  // overview naming a window is refused.
  PX_ASSIGN_OR_RETURN(s.sched_overview_max_past, IntSetting(root, "remoteBackup.scheduleOverview.maxPastDays", 31, 0, 3660));
  PX_ASSIGN_OR_RETURN(s.sched_overview_max_future, IntSetting(root, "remoteBackup.scheduleOverview.maxFutureDays", 31, 0, 3660));
  PX_ASSIGN_OR_RETURN(s.sched_overview_past, IntSetting(root, "remoteBackup.scheduleOverview.pastDays", 7, 0, 3660));
  PX_ASSIGN_OR_RETURN(s.sched_overview_future, IntSetting(root, "remoteBackup.scheduleOverview.futureDays", 30, 0, 3660));
  return s;
}

pellix::Result<RemoteBackupParts> BuildRemoteBackup(Wiring& w, const RemoteBackupSettings& s) {
  auto db = w.app.DBService();
  auto& system = w.app.SystemManager();
  auto facts = std::make_shared<ConsoleFacts>(system);

  PX_ASSIGN_OR_RETURN(auto rclone, pkg::rclone::NewRcloneClient({.address = s.rclone_address,
                                                                 .user = s.rclone_user,
                                                                 .password = s.rclone_password,
                                                                 .dial_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                     s.rclone_dial_timeout)}));
  RemoteBackupParts parts;
  parts.rclone = rclone;

  // The peer consoles' requests arrive through the framework's cloud API manager.
  auto dm = clouddm::NewManager(w.app.Logger("cloudDM"));
  if (w.servers.cloud) w.servers.cloud->RegisterDM(dm);
  std::shared_ptr<clouddm::Client> dm_client;
  if (w.servers.cloud) dm_client = dm->NewClient(*w.servers.cloud);
  std::shared_ptr<rb::knav::DriveMagicCredManager> creds;
  if (w.shadow_users && w.tvdc) {
    creds = rb::knav::NewDriveMagicCredManager(
        {.log = w.app.Logger("remoteBackupKNAVCommManager"),
         .db = db,
         .shadow = w.shadow_users,
         .secret = w.secret_password,
         .user_passwd = [tvdc = w.tvdc](const pellix::Context& ctx, const std::string& user, const std::string& password) {
           return tvdc->UserPasswd(ctx, user, password);
         }});
  }
  parts.knav = std::make_shared<rb::knav::CommManager>(rb::knav::CommManagerOptions{.log = w.app.Logger("remoteBackupKNAVCommManager"),
                                                                                   .db = db,
                                                                                   .users = w.identity,
                                                                                   .dm = dm_client,
                                                                                   .services = w.file_services,
                                                                                   .network_interfaces = ConsoleInterfaces(w),
                                                                                   .creds = creds});
  parts.knav->RegisterDM(*dm);
  if (w.acl) parts.knav->SetACLProber(rb::knav::CoreServiceReader(w.acl));

  auto users = std::make_shared<IdentityUsers>(IdentityUserOf(w));
  auto drive_lookup = rb::DrivesLookup(w.drives);
  // The WORM settings of this console's drives: the destination checks and the drive
  // listing of local destinations read them.
  auto worm_lookup = rb::WormStoreLookup(std::make_shared<worm::Store>(db));

  std::shared_ptr<rb::LocalACLRebaser> local_acl;
  if (w.acl && w.drives) {
    local_acl = std::make_shared<RunACLRebaser<rb::LocalACLRebaser, rb::LocalRebaseTarget>>(
        w.drives, w.acl, w.app.Logger("remoteBackupLocalServerManager"));
  }
  parts.local = rb::NewLocalServerManager({.log = w.app.Logger("remoteBackupLocalServerManager"),
                                           .db = db,
                                           .rclone = rclone,
                                           .drives = w.drives,
                                           .users = users,
                                           .settings = rb::ReadLocalServerSettings(s.section.Section("local").value_or(
                                               brevane::application::Config())),
                                           .acl = local_acl,
                                           .worm = worm_lookup,
                                           .nfs_repair = NFSPermissionRepairOf()});

  parts.cryptor = rb::rcloneadapter::NewCredentialCryptor({.log = w.app.Logger("rclone"),
                                                           .key_fn = [&system]() -> std::string { return system.ConsoleMac(); },
                                                           .secret_key_path = s.token_key_path});
  model::SetAccountCredentialCryptor(parts.cryptor);

  auto oauth_cfg = oauth2::NewConfigManager(
      {.system = facts, .events = w.servers.cloud ? std::make_shared<CloudEvents>(w.servers.cloud) : nullptr, .log = w.app.Logger("rclone")});
  parts.accounts = rb::account::NewAccountManager({.db = db,
                                                   .cfg = oauth_cfg,
                                                   .log = w.app.Logger("remoteBackupAccountManager"),
                                                   .idle_cleanup_after = s.idle_cleanup_after});
  parts.oauth2_adapter = rb::rcloneadapter::NewOAuth2ClientAdapter(
      {.rclone = rclone, .log = w.app.Logger("oauth2Adapter"), .cryptor = parts.cryptor, .accounts = parts.accounts, .cfg = oauth_cfg});
  parts.s3_adapter = rb::rcloneadapter::NewS3ClientAdapter(
      {.rclone = rclone, .log = w.app.Logger("s3Adapter"), .cryptor = parts.cryptor, .accounts = parts.accounts});
  parts.oauth2_config = oauth_cfg;

  // The destination managers by kind.
  const auto sub = [&s](std::string_view key) { return s.section.Section(key).value_or(brevane::application::Config()); };
  parts.smb = rb::NewSMBServerManager({.log = w.app.Logger("remoteBackupSMBServerManager"),
                                       .rclone = rclone,
                                       .knav = parts.knav,
                                       .settings = rb::ReadSMBServerSettings(sub("smb"))});
  parts.oauth2 = std::make_shared<rb::OAuth2ServerManagerProvider>();
  {
    const auto settings = rb::ReadOAuth2ServerSettings(sub("oauth2"));
    parts.oauth2->Register(model::kRemoteGoogleDrive,
                           rb::NewGoogleDriveManager(w.app.Logger("remoteBackupOAuth2ServerManager"), parts.oauth2_adapter, settings));
    parts.oauth2->Register(model::kRemoteOneDrive,
                           rb::NewOneDriveManager(w.app.Logger("remoteBackupOAuth2ServerManager"), parts.oauth2_adapter, settings));
    parts.oauth2->Register(model::kRemoteDropbox,
                           rb::NewDropboxManager(w.app.Logger("remoteBackupOAuth2ServerManager"), parts.oauth2_adapter, settings));
  }
  parts.s3 = std::make_shared<rb::S3Provider>();
  parts.s3->Register(model::kRemoteS3, rb::NewS3ServerManager(w.app.Logger("remoteBackupS3ServerManager"), parts.s3_adapter, sub("s3")));
  parts.s3->Register(model::kRemoteWasabi,
                     rb::NewWasabiServerManager(w.app.Logger("remoteBackupS3ServerManager"), parts.s3_adapter, sub("s3")));
  parts.s3->Register(model::kRemoteB2, rb::NewB2ServerManager(w.app.Logger("remoteBackupS3ServerManager"), parts.s3_adapter, sub("s3")));
  auto detector = rb::NewRemoteTypeDetector(rclone);
  parts.dirs = rb::NewDirOperator(
      {.detector = detector, .smb = parts.smb, .local = parts.local, .oauth2 = parts.oauth2, .s3 = parts.s3});
  parts.storage = rb::NewRemoteStorageManager({.rclone = parts.oauth2_adapter,
                                               .connection_timeout = s.storage_connection_timeout,
                                               .log = w.app.Logger("remoteBackupTaskManager")});

  // Run backends by remote type.
  rb::ExecuteHooks hooks;
  hooks["local"] = parts.local;
  auto sync_cfg = rb::ReadSyncTaskWorkerConfig(s.section.Section("syncTaskWorker").value_or(brevane::application::Config()));
  // Every rsync pull runs in the control group the configuration service puts it in.
  parts.rsync_client = rsyncclient::NewClient(w.app.Logger("rsyncclient"),
                                              {.known_hosts_path = s.rsync_known_hosts_path,
                                               .conn_timeout_sec = s.rsync_conn_timeout_sec,
                                               .attacher = w.tvdc ? std::make_shared<RsyncCgroup>(w.tvdc) : nullptr});
  parts.rsync_creds = rsyncclient::NewCredentialStore();
  parts.rsync = rsync::NewBackend({.client = parts.rsync_client,
                                   .cred_store = parts.rsync_creds,
                                   .cryptor = parts.cryptor,
                                   .drives = std::make_shared<RsyncDestinations>(drive_lookup),
                                   .console_name = [facts] { return facts->ConsoleName(); },
                                   .log_dir = sync_cfg.export_log_dir,
                                   .acl_rebaser = w.acl && w.drives ? std::make_shared<RunACLRebaser<rsync::ACLRebaser, rsync::RebaseTarget>>(
                                                                          w.drives, w.acl, w.app.Logger("rsyncBackend"))
                                                                    : nullptr,
                                   .log = w.app.Logger("rsyncBackend")});
  hooks["rsync"] = parts.rsync;
  hooks[std::string(model::kRemoteSMB)] = parts.smb;
  hooks[std::string(model::kRemoteKnav)] = parts.smb;
  hooks[std::string(model::kRemoteGoogleDrive)] = rb::NewGoogleDriveSyncExecuteHook(parts.oauth2);
  hooks[std::string(model::kRemoteOneDrive)] = rb::NewOneDriveSyncExecuteHook(parts.oauth2);
  hooks[std::string(model::kRemoteDropbox)] = rb::NewDropboxSyncExecuteHook(parts.oauth2);
  hooks[std::string(model::kRemoteS3)] = rb::NewS3ServerSyncExecuteHook(parts.s3);
  hooks[std::string(model::kRemoteWasabi)] = rb::NewWasabiServerSyncExecuteHook(parts.s3);
  hooks[std::string(model::kRemoteB2)] = rb::NewB2ServerSyncExecuteHook(parts.s3);
  // Cloud-storage runs go to the cloud backup writer, when the service has one.
  if (w.cloud_backup && w.cloud_backup->service && w.cloud_backup->service->Writer()) {
    const auto& svc = w.cloud_backup->service;
    parts.cloud_backup = svc;
    auto backend = rb::XQSBackend::New(w.app.Logger("xqsbackup-writer"), svc->Writer(), svc->Browse(),
                                       svc->SharedDriveLookup(), svc->ConfigSyncer());
    if (backend) {
      parts.xqs = *backend;
      hooks[std::string(model::kRemoteXQS)] = parts.xqs;
    } else {
      w.app.Logger("xqsbackup-writer")->Error("init xqs backend: {}", backend.error().message());
    }
  }
  parts.remotes = rb::NewRemoteConfigManager({.detector = detector,
                                              .smb = parts.smb,
                                              .local = parts.local,
                                              .oauth2 = parts.oauth2,
                                              .s3 = parts.s3,
                                              .cred_providers = {parts.rsync},
                                              .log = w.app.Logger("remoteBackupTaskManager")});

  auto cron = std::shared_ptr<cron::Manager>(cron::New(w.app.Logger("remoteBackupScheduleManager")));
  parts.schedules = rb::NewBackupScheduleManager(
      {.log = w.app.Logger("remoteBackupScheduleManager"), .cron = cron, .system = facts});

  auto worker = rb::NewSyncTaskWorker({.log = w.app.Logger("remoteBackupTaskManager"), .rc_client = parts.oauth2_adapter, .config = sync_cfg});
  // A peer console's drives are asked for their state over the peer channel: the run's
  // destination drive, and whether a write-once drive there may take the backup.
  auto sources = rb::NewRunSourceResolver({.log = w.app.Logger("remoteBackupTaskManager"),
                                           .users = w.identity,
                                           .drives = rb::NewDBPersonalDriveLookup(db),
                                           .prober = parts.knav});
  std::shared_ptr<rb::TaskRunNotifMgr> notifications;
  if (w.notifications) notifications = std::make_shared<rb::TaskRunNotifMgrOf<notification::Manager>>(w.notifications);

  rb::TaskManagerOptions o;
  o.log = w.app.Logger("remoteBackupTaskManager");
  o.db = db;
  o.users = users;
  o.schedules = parts.schedules;
  o.remotes = parts.remotes;
  o.local = parts.local;
  o.system = facts;
  o.remote_access = facts;
  o.dirs = parts.dirs;
  o.drives = rb::NewDriveChecker({.drives = drive_lookup,
                                  .locks = rb::EncryptionLockCheck(),
                                  .worm = worm_lookup});
  o.worker = worker;
  o.sources = sources;
  o.peers = rb::NewPeerWormProber(
      {.prober = parts.knav,
       .lookup_sso_id = [user_of = IdentityUserOf(w)](const pellix::Context&,
                                                      const model::Uuid& id) -> pellix::Result<std::string> {
         if (!user_of) return pellix::Fail(pellix::Error(pellix::Kind::kUnavailable, "no identity service"));
         PX_ASSIGN_OR_RETURN(auto u, user_of(tvorm::ToString(id)));
         return u.sso_id;
       },
       .log = w.app.Logger("remoteBackupTaskManager")});
  o.nfs = std::make_shared<DatabaseNFSIsolation>(db);
  o.notifications = notifications;
  o.hooks = std::move(hooks);
  o.parallel_tasks = sync_cfg.parallel_tasks;
  o.export_log_dir = sync_cfg.export_log_dir;
  // The run logs' folder lies on a pool: its clean-up counts and frees space there.
  o.pool_of_path = [](const std::string& path) -> pellix::Result<std::string> {
    PX_ASSIGN_OR_RETURN(auto parsed, tvpath::ParseServicePath(path));
    return parsed.first.StoragePoolID();
  };
  o.sched_overview_max_past = s.sched_overview_max_past;
  o.sched_overview_max_future = s.sched_overview_max_future;
  o.sched_overview_past = s.sched_overview_past;
  o.sched_overview_future = s.sched_overview_future;
  o.stream = w.stream.get();
  if (w.event_center) o.events = rb::CenterReporter(w.event_center);
  if (w.notifications) o.notifier = rb::ManagerRenameNotifier(w.notifications);
  parts.tasks = rb::NewTaskManager(std::move(o));

  parts.accounts->SetTaskManager(parts.tasks);
  parts.accounts->SetOAuth2Adapter(parts.oauth2_adapter);
  parts.accounts->SetS3Adapter(parts.s3_adapter);
  parts.accounts->SetHealthChecker(rb::account::NewRemoteHealthChecker(parts.dirs));
  parts.accounts->SetOAuth2ServerMgrProvider(std::make_shared<RevokingManagers>(parts.oauth2));

  parts.clean = rb::NewCleanManager(
      {.log = w.app.Logger("remoteBackupCleanManager"), .db = db, .rclone = parts.oauth2_adapter, .config = s.clean});
  return parts;
}

// The task, action, error-list, schedule overview and account rows of the legacy table.
std::vector<brevane::restful::API> RemoteBackupRoutes(Wiring& w, const RemoteBackupParts& parts) {
  auto db = w.app.DBService();
  auto d = std::make_shared<api::remotebackup::Deps>();
  d->log = w.app.Logger("api");
  d->db = db;
  d->tasks = parts.tasks;
  d->accounts = parts.accounts;
  d->dirs = parts.dirs;
  d->storage_usage = [storage = parts.storage](const pellix::Context& ctx,
                                               std::string_view remote) -> pellix::Result<api::remotebackup::StorageUsage> {
    PX_ASSIGN_OR_RETURN(auto u, storage->GetStorageUsage(ctx, remote));
    return api::remotebackup::StorageUsage{.used = u.used, .total = u.total};
  };
  d->smb_config = [smb = parts.smb](const pellix::Context& ctx,
                                    std::string_view name) -> pellix::Result<std::optional<model::SMBServerConfig>> {
    PX_ASSIGN_OR_RETURN(auto c, smb->GetConfig(ctx, name));
    return std::optional<model::SMBServerConfig>(std::move(c));
  };
  d->smb_config_not_found = &pkg::rclone::ErrConfigNotFound;
  // One call to the remote-control daemon for a whole task list.
  d->smb_passwords = [rclone = parts.rclone](const pellix::Context& ctx) -> pellix::Result<std::map<std::string, bool>> {
    PX_ASSIGN_OR_RETURN(auto all, rclone->GetAllConfigs(ctx));
    std::map<std::string, bool> out;
    for (const auto& [name, raw] : all) {
      if (auto smb = pkg::rclone::ParseSMBConfig(name, raw)) out[name] = !smb->pass.empty();
    }
    return out;
  };
  d->cryptor = parts.cryptor;
  d->user_details = [db, identity = w.identity](const pellix::Context& ctx, const model::Uuid& id) -> pellix::Result<model::User> {
    PX_ASSIGN_OR_RETURN(auto conn, db->Acquire(ctx));
    PX_ASSIGN_OR_RETURN(auto users, tvorm::Find(conn, model::UserTable(), "WHERE id = $1", id));
    if (users.empty()) return pellix::Fail(pellix::Wrap(api::kAccessProhibited, "user not found"));
    if (identity) {
      PX_ASSIGN_OR_RETURN(auto console, identity->GetUser(tvorm::ToString(id)));
      users.front().MergeTavosUser(console);
    }
    return std::move(users.front());
  };
  d->identity_user = IdentityUserOf(w);
  d->personal_drive = [lookup = rb::NewDBPersonalDriveLookup(db)](const pellix::Context& ctx,
                                                                 const model::Uuid& profile) -> pellix::Result<model::PersonalDrive> {
    PX_ASSIGN_OR_RETURN(auto found, lookup->GetPersonalDriveByID(ctx, profile));
    model::PersonalDrive out;
    out.storage_profile = std::move(found.storage_profile);
    out.user = std::move(found.user);
    return out;
  };
  d->owner = [&system = w.app.SystemManager()] { return system.Owner().id; };
  if (w.event_center) d->events = rb::CenterReporter(w.event_center);
  d->destinations = parts.dirs;
  d->smb = parts.smb;
  d->knav = parts.knav;
  d->s3 = parts.s3;
  d->oauth2 = parts.oauth2;
  d->local = parts.local;
  d->rsync = parts.rsync_client;
  d->rsync_creds = parts.rsync_creds;
  d->device_id = [&system = w.app.SystemManager()] { return system.DeviceID(); };
  // The cloud backup service's probes, and the subscription of the console's cloud storage.
  if (parts.cloud_backup) {
    std::weak_ptr<xqsbackup::Service> weak = parts.cloud_backup;
    d->cloud = api::remotebackup::CloudBackup{
        .kick_empty_task_reap = [weak] { xqsbackup::KickEmptyTaskReap(weak.lock().get()); },
        .live_storage_usage = [weak](const model::Uuid& task) -> std::optional<std::int64_t> {
          auto svc = weak.lock();
          return svc ? svc->LiveStorageUsage(task) : std::nullopt;
        },
        .active_restore_status = [weak](const pellix::Context& ctx, const model::Uuid& task) -> pellix::Result<std::string> {
          auto svc = weak.lock();
          if (!svc) return std::string();
          return svc->ActiveRestoreStatus(ctx, task);
        }};
  }
  if (w.cloud_backup && w.cloud_backup->api) {
    d->subscription = [client = w.cloud_backup->api](const pellix::Context& ctx) -> pellix::Result<api::remotebackup::Subscription> {
      PX_ASSIGN_OR_RETURN(auto sub, client->GetSubscription(ctx));
      return api::remotebackup::Subscription{.status = sub->status};
    };
  }
  std::vector<brevane::restful::API> routes;
  for (auto& r : api::remotebackup::Routes(d)) routes.push_back(std::move(r.api));
  return routes;
}

// The console's own rsync server: a file service of the registry, kept in step with the
// shared and personal drives, and its settings routes.
pellix::Status WireRsyncServer(Wiring& w, RemoteBackupParts& parts) {
  if (!w.tvdc || !w.file_services) {
    for (auto name : {"remote_backup.drive-changes", "remote_backup.pool-ready"}) {
      w.registered->Skip(name, "no rsync server without the configuration service and the file services");
    }
    return pellix::Ok();
  }
  auto db = w.app.DBService();
  rsync::Options o{.db = db,
                   .script_exec = rsync::NewTvdcExecutor(w.tvdc),
                   .config_mgr = rsync::NewTvdcConfigManager(w.tvdc),
                   .shared_drives = std::make_shared<ManagerSharedDrives>(w.shared_drives),
                   .user_info = w.identity ? std::make_shared<IdentityUserInfo>(w.identity) : nullptr,
                   .events = w.events,
                   .log = w.app.Logger("rsyncService")};
  // The account is a system user of the console: looked up in its user database (under
  // hostRoot), where the configuration service adds it. A name another account holds in
  // any case is taken: the file servers would take the two for one.
  auto accounts = std::make_shared<const osext::AccountFiles>(tvpath::HostRoot());
  o.system_user_exists = [accounts](const std::string& name) {
    auto has = accounts->HasUserInAnyCase(name);
    return has && *has;
  };
  o.lookup_uid = [accounts](const std::string& name) -> pellix::Result<std::uint32_t> {
    PX_ASSIGN_OR_RETURN(auto account, accounts->UserByName(name));
    return static_cast<std::uint32_t>(account.uid);
  };
  // The owner-id migration defers a module whose drive is encrypted and locked; a check
  // that fails counts as not locked.
  o.drive_locked = [](const std::string& data_path) {
    auto locked = encryption::system::CheckDriveDataFolderLocked(data_path);
    return locked && *locked;
  };
  auto svc = rsync::NewRsyncService(std::move(o));
  if (auto st = w.file_services->RegisterService(svc); !st) return st;
  parts.rsync_service = svc;
  if (w.shared_drives)
    svc->OnSharedDriveChanged(w.registered->Named("remote_backup.drive-changes", w.shared_drives->OnChanged()));
  if (w.user_hooks) {
    w.user_hooks->post_personal_drive_update.push_back(svc->PostPersonalDriveUpdate());
    w.user_hooks->post_personal_drive_delete.push_back(svc->PostPersonalDriveDelete());
    w.user_hooks->post_user_status_update.push_back(svc->PostUserStatusUpdate());
  }
  if (w.pools) {
    // Its state ensured, then the pool's owner-id migration on a job that the stop joins.
    w.pools->AddOnStoragePoolReadyCallback(
        {w.registered->Named("remote_backup.pool-ready",
                             [ready = rsync::PoolReadyFn(svc, w.app.Logger("app"), parts.rsync_jobs)](
                                 const pellix::Context& ctx, const multipool::StoragePoolReadyData& d) { ready(ctx, d.id); })});
  }
  // The pool encryption runs the owner-id migration of the rsync account on a pool it
  // brings up.
  if (w.pool_encryption) w.pool_encryption->SetRsyncUidMigrator(std::make_shared<RsyncUidMigration>(svc));
  w.post_restore.push_back({"rsync server", [weak = std::weak_ptr<rsync::RsyncService>(svc)] {
                              if (auto s = weak.lock()) s->PostRestore(pellix::Context::Background());
                            }});
  auto filters = std::make_shared<const api::Filters>(api::FilterDeps{.log = w.app.Logger("api"), .db = db, .drives = w.drives});
  auto deps = std::make_shared<const api::rsyncsettings::Deps>(api::rsyncsettings::Deps{
      .filters = filters, .rsync = svc, .services = w.file_services, .user_of = IdentityUserOf(w)});
  for (auto& [key, h] : api::rsyncsettings::Handlers(deps)) w.api_handlers[key] = std::move(h);
  return pellix::Ok();
}

pellix::Result<std::unique_ptr<subsystem::Subsystem>> NewRemoteBackup(Wiring& w) {
  PX_ASSIGN_OR_RETURN(auto settings, RemoteBackupSettings::From(w.app.GetConfig().value_or(brevane::application::Config())));
  if (settings.rclone_address.empty() || settings.rclone_user.empty() || settings.rclone_password.empty()) {
    w.app.Logger("remoteBackupTaskManager")
        ->Warn("remote backup is off: remoteBackup.rclone.socketAddress, user and password (credentialsFile) are not all set");
    for (auto name : {"remote_backup.drive-changes", "remote_backup.pool-ready", "remote_backup.pool-ready.2",
                      "remote_backup.pool-not-ready"}) {
      w.registered->Skip(name, "remote backup is off");
    }
    return std::make_unique<NoRemoteBackup>();
  }
  if (settings.rclone_password_in_config) {
    w.app.Logger("remoteBackupTaskManager")
        ->Warn("remoteBackup.rclone.password is read from the configuration; move it to a file of mode 0600 named by "
               "remoteBackup.rclone.credentialsFile");
  }
  PX_ASSIGN_OR_RETURN(auto parts, BuildRemoteBackup(w, settings));
  // The rsync server is registered before anything else hears of the engine, so that its
  // failure leaves no hook, restore step or route holding it.
  if (auto st = WireRsyncServer(w, parts); !st) {
    CutRemoteBackupRings(parts);
    return pellix::Fail(std::move(st).error());
  }
  auto tasks = parts.tasks;
  // A console rename moves the destination folders; a new time zone moves the schedules;
  // remote access turned off stops the runs to cloud drives.
  if (w.system_events) {
    w.system_events->AddConsoleNameChangedCallback(
        [weak = std::weak_ptr<rb::TaskManager>(tasks)](const std::string& old_name, const std::string& new_name) {
          if (auto t = weak.lock()) t->OnConsoleNameChanged(old_name, new_name);
        });
    w.system_events->AddTimezoneChangedCallback([weak = std::weak_ptr<rb::BackupScheduleManager>(parts.schedules)] {
      if (auto s = weak.lock()) s->OnTimezoneChanged();
    });
    w.system_events->AddRemoteAccessChangedCallback([weak = std::weak_ptr<rb::TaskManager>(tasks)] {
      if (auto t = weak.lock()) t->OnRemoteAccessChanged();
    });
  }
  if (w.user_hooks) {
    w.user_hooks->post_user_status_update.push_back(rb::PostUserStatusUpdate(tasks->ScheduleTasks()));
    w.user_hooks->post_user_delete.push_back(tasks->PostUserDelete());
    w.user_hooks->post_user_delete.push_back(parts.accounts->PostUserDelete());
  }
  auto routes = RemoteBackupRoutes(w, parts);
  auto oauth_api = api::rboauth::NewOAuth2API({.log = w.app.Logger("api"),
                                               .db = w.app.DBService(),
                                               .servers = parts.oauth2,
                                               .accounts = parts.accounts,
                                               .config = parts.oauth2_config,
                                               .notifier = w.notifications ? api::rboauth::NotifierOver(w.notifications) : nullptr});
  for (auto& r : oauth_api->Routes()) routes.push_back(std::move(r));
  // A configuration restore brings tasks and accounts back as rows: their remotes are made
  // again (as placeholders where a password or sign-in is needed) and their schedules
  // follow what can still be reached.
  auto restore = rb::NewRestoreHelper({.log = w.app.Logger("remoteBackupRestoreHelper"),
                                       .task_mgr = tasks,
                                       .account_mgr = rb::AccountStatusReaderOf(parts.accounts),
                                       .smb_server = parts.smb,
                                       .s3_server = parts.s3,
                                       .oauth2_server = parts.oauth2,
                                       .local_server = parts.local,
                                       .cred_cryptor = parts.cryptor,
                                       .xqs_prober = parts.cloud_backup ? std::make_shared<ServiceCloudProber>(parts.cloud_backup)
                                                                        : nullptr});
  w.post_restore.push_back({"remote backup", [restore] { restore->PostRestore(); }});
  // Cloud-storage runs that the last stop cut short are resumed once their source pools are
  // ready, or failed; the pool callbacks go in before the pool manager starts.
  if (parts.xqs && w.pools) {
    auto resumer = rb::NewXQSRunResumer({.log = w.app.Logger("remoteBackupTaskManager"),
                                         .db = w.app.DBService(),
                                         .executor = tasks->Executor(),
                                         .tasks = rb::BriefTasksOf(tasks),
                                         .drives = rb::PoolDrivesOf(
                                             w.drives ? w.drives
                                                      : std::make_shared<const drives::Drives>(w.app.DBService(), GroupsOf(w)))});
    if (!resumer) {
      CutRemoteBackupRings(parts);
      return pellix::Fail(pellix::Wrap(resumer.error(), "resume interrupted xqs task runs"));
    }
    w.pools->AddOnStoragePoolReadyCallback({w.registered->Named("remote_backup.pool-ready.2", resumer->on_pool_ready)});
    w.pools->AddOnStoragePoolNotReadyCallback({w.registered->Named("remote_backup.pool-not-ready", resumer->on_pool_not_ready)});
    parts.xqs_resumer_stop = resumer->stop;
  } else {
    for (auto name : {"remote_backup.pool-ready.2", "remote_backup.pool-not-ready"}) {
      w.registered->Skip(name, "no cloud-storage runs to resume without the cloud backup service");
    }
  }
  AddCloudBackupRestoreStep(w.post_restore, w.cloud_backup ? w.cloud_backup->service : nullptr);
  w.remote_backup = std::make_shared<RemoteBackupParts>(parts);
  *w.remote_backup_tasks_slot = [weak = std::weak_ptr<rb::TaskManager>(tasks)]()
      -> pellix::Result<std::vector<model::RemoteBackupTask>> {
    auto t = weak.lock();
    if (!t) return std::vector<model::RemoteBackupTask>{};
    return t->GetTasks(pellix::Context::Background());
  };
  return std::make_unique<RemoteBackup>(std::move(parts), settings.schedules, std::move(routes), std::move(oauth_api),
                                        w.app.DBService(), w.app.Logger("app"), w.app.Logger("xqsbackup"));
}

}  // namespace tavix::cmd::subsystems
