// The maker's cloud storage and the cloud backup service: the client of the cloud storage
// API, the lazily connecting object-store client with its credential refresher and key
// resolver, the periodic credential refresh when configured, and the cloud backup
// service over them. Nothing talks to the cloud at start: the first object-store
// operation fetches the bucket credentials. The service's recovery and its teardown are
// wired with the remote backup engine that runs its backups (remote_backup.cpp). What a
// cloud restore places in a drive under advanced ACLs is rebased onto its new place, and
// every item it restores is recorded in the file-activity log.
#include "cmd/tavix-drive/subsystems/cloud_backup.h"

#include <algorithm>
#include <filesystem>
#include <optional>

#include "cmd/tavix-drive/subsystems/identity.h"
#include "cmd/tavix-drive/subsystems/settings.h"
#include "cmd/tavix-drive/subsystems/wiring.h"
#include "internal/acl/service.h"
#include "internal/drives/drives.h"
#include "internal/encryption/system/encryptor.h"
#include "internal/fileactivity/client.h"
#include "internal/fileactivity/service.h"
#include "internal/notification/cloud_notifiers.h"
#include "internal/storage/multipool/multipool.h"
#include "internal/xqsbackup/archive.h"
#include "internal/xqsbackup/owners.h"
#include "internal/xqsbackup/preflight.h"
#include "internal/xqsbackup/restore_reasons.h"
#include "internal/xqsbackup/resolver.h"
#include "internal/xqsbackup/retention.h"
#include "internal/xqsbackup/service.h"
#include "pkg/drivecloud/drivecloud.h"
#include "pkg/tvorm/codec.h"
#include "pkg/xqs/b2/b2.h"
#include "pkg/xqs/xqs.h"
#include "pkg/zulmgo/zulmgo.h"

namespace tavix::cmd::subsystems {
namespace {

// The usage figures of the cloud storage API as the writer reads them.
class APIUsage final : public xqsbackup::UsageSource {
 public:
  explicit APIUsage(std::shared_ptr<xqs::CloudAPIClient> api) : api_(std::move(api)) {}
  pellix::Result<xqs::UsageResponse> GetUsage(const pellix::Context& ctx) override {
    PX_ASSIGN_OR_RETURN(auto usage, api_->GetUsage(ctx));
    return *usage;
  }

 private:
  std::shared_ptr<xqs::CloudAPIClient> api_;
};

// Restored items in the file-activity log, recorded by the web client: a restoration is
// asked for by a user through the web.
class RestoreActivities final : public xqsbackup::ActivityReporter {
 public:
  explicit RestoreActivities(std::shared_ptr<fileactivity::Client> client) : client_(std::move(client)) {}
  void ReportXQSBackupRestore(const pellix::Context& ctx, const std::string& user_id, const std::string& path,
                              const std::string& task_id, const std::string& task_name,
                              std::chrono::system_clock::time_point snapshot_time) override {
    client_->ReportXQSBackupRestore(ctx, user_id, path, task_id, task_name, snapshot_time);
  }

 private:
  std::shared_ptr<fileactivity::Client> client_;
};

// The console's device token travels to these services: https, or http on a loopback
// host (a local stand-in), and nothing else.
pellix::Status CheckServiceURL(std::string_view key, const std::string& url) {
  if (url.empty()) return pellix::Ok();
  if (xqs::ValidateTavcoreAddr(url)) return pellix::Ok();
  return pellix::Failf("{}: \"{}\" must be an https address, or http on a loopback host", key, url);
}

class CloudBackup final : public subsystem::Subsystem {
 public:
  CloudBackup(std::shared_ptr<CloudBackupParts> parts, std::unique_ptr<xqs::b2::CredentialRefreshLoop> refresh,
              pellix::logger::LoggerPtr log)
      : parts_(std::move(parts)), refresh_(std::move(refresh)), log_(std::move(log)) {}
  ~CloudBackup() override { Stop(); }
  std::string_view Name() const override { return "cloudbackup"; }

  void Stop() override {
    if (refresh_) {
      log_->Info("stopping xqs credential refresh loop...");
      refresh_->Stop();
      refresh_.reset();
    }
    // Normally stopped already with the remote backup engine; also when that is off.
    if (parts_->service) parts_->service->Shutdown();
  }

 private:
  std::shared_ptr<CloudBackupParts> parts_;
  std::unique_ptr<xqs::b2::CredentialRefreshLoop> refresh_;
  pellix::logger::LoggerPtr log_;
};

}  // namespace

pellix::Result<CloudBackupSettings> CloudBackupSettings::From(const brevane::application::Config& root) {
  CloudBackupSettings s;
  auto section = root.Section("cloudStorage");
  if (!section) return s;
  s.configured = true;
  s.api_base_url = section->GetString("apiBaseURL");
  PX_TRY(CheckServiceURL("cloudStorage.apiBaseURL", s.api_base_url));
  s.tavcore_addr = "http://" + root.GetString("tavcore.host");
  s.drive_cloud_url = root.GetString("driveCloud.baseURL");
  PX_TRY(CheckServiceURL("driveCloud.baseURL", s.drive_cloud_url));
  s.meta_timeout = root.GetDuration("xqsBackup.cloud.metaTimeout");
  s.request_timeout = root.GetDuration("xqsBackup.cloud.requestTimeout");
  PX_ASSIGN_OR_RETURN(s.credential_refresh_days,
                      IntSetting(root, "xqsBackup.cloud.credentialRefreshIntervalDays", 0, INT_MIN, 3650));
  PX_ASSIGN_OR_RETURN(s.blob_pool_workers, IntSetting(root, "xqsBackup.blobPoolWorkers", 0, 0, 256));
  PX_ASSIGN_OR_RETURN(s.tree_pool_workers, IntSetting(root, "xqsBackup.treePoolWorkers", 0, 0, 256));
  PX_ASSIGN_OR_RETURN(s.file_pool_workers, IntSetting(root, "xqsBackup.filePoolWorkers", 0, 0, 256));
  PX_ASSIGN_OR_RETURN(s.max_concurrent_restorations, IntSetting(root, "xqsBackup.maxConcurrentRestorations", 0, 0, 256));
  PX_ASSIGN_OR_RETURN(s.archive_workers, IntSetting(root, "xqsBackup.archiveWorkers", 0, 0, 64));
  s.error_log_dir = root.GetString("remoteBackup.syncTaskWorker.exportLogDir");
  s.stand_in_authorize_url = root.GetString("xqsBackup.cloud.standInAuthorizeURL");
  if (!s.stand_in_authorize_url.empty() && !xqs::IsLoopbackHTTP(s.stand_in_authorize_url)) {
    return pellix::Failf("xqsBackup.cloud.standInAuthorizeURL: \"{}\" must be http on 127.0.0.1 or localhost",
                         s.stand_in_authorize_url);
  }
  return s;
}

namespace {

// Whether `path` is `base` or lies below it (both clean, relative to the drive root).
bool Covers(std::string_view base, std::string_view path) {
  if (base.empty()) return true;
  return path == base || (path.size() > base.size() && path.starts_with(base) && path[base.size()] == '/');
}

// The restore's paths rebased through the advanced ACL service, for the drive the
// restore names; drives without advanced ACLs are left alone.
class RestoreACLRebaser final : public xqsbackup::AclRebaser {
 public:
  RestoreACLRebaser(std::shared_ptr<const drives::Drives> drives, std::shared_ptr<acl::CoreService> acl,
                    pellix::logger::LoggerPtr log)
      : drives_(std::move(drives)), acl_(std::move(acl)), log_(std::move(log)) {}

  pellix::Status ApplyRebaseToPaths(const pellix::Context& ctx, const std::vector<xqsbackup::RebaseTarget>& targets,
                                    const model::Uuid& dst_drive_id) override {
    return RebaseCopiedPaths(ctx, *drives_, acl_, targets, dst_drive_id, log_);
  }

 private:
  std::shared_ptr<const drives::Drives> drives_;
  std::shared_ptr<acl::CoreService> acl_;
  pellix::logger::LoggerPtr log_;
};

}  // namespace

pellix::Status RebaseCopiedPaths(const pellix::Context& ctx, const drives::Drives& drives,
                                 const std::shared_ptr<acl::CoreService>& acl,
                                 const std::vector<xqsbackup::RebaseTarget>& targets, const model::Uuid& drive_id,
                                 const pellix::logger::LoggerPtr& log) {
  if (targets.empty() || !acl) return pellix::Ok();
  auto drive = drives.GetDrive(ctx, tvorm::ToString(drive_id), {});
  if (!drive) return pellix::Fail(pellix::Wrapf(std::move(drive).error(), "get drive {}", tvorm::ToString(drive_id)));
  RestoredDrive d{.id = drive_id, .acl_managed = drive->IsSharedDrive() && drive->acl_type == "acl"};
  if (auto path = drive->DrivePath()) d.data_root = path->GetDataPath("/").String();
  return RebaseRestoredPaths(
      ctx, targets, d, [acl](const pellix::Context& c, const acl::Ref& ref) { return acl->RebaseInheritedACL(c, ref); },
      log);
}

pellix::Status RebaseRestoredPaths(const pellix::Context& ctx, const std::vector<xqsbackup::RebaseTarget>& targets,
                                   const RestoredDrive& drive,
                                   const std::function<pellix::Status(const pellix::Context&, const acl::Ref&)>& rebase,
                                   const pellix::logger::LoggerPtr& log) {
  if (!drive.acl_managed || targets.empty()) return pellix::Ok();
  if (drive.data_root.empty()) return pellix::Failf("drive {} has no data folder", tvorm::ToString(drive.id));
  // Clean, without a trailing "/".
  auto clean = [](std::string_view p) {
    auto n = std::filesystem::path(p).lexically_normal();
    return n.has_filename() || n == n.root_path() ? n : n.parent_path();
  };
  const auto root = clean(drive.data_root);
  std::optional<pellix::Error> first;
  auto fail = [&](pellix::Error err) {
    if (!first) first = std::move(err);
  };
  // The topmost targets by in-drive path, in the order they were first met (the service
  // tells files and folders apart itself).
  std::vector<std::string> plan;
  for (const auto& t : targets) {
    const auto rel = clean(t.path).lexically_relative(root);
    std::string in_drive = rel.generic_string();
    if (in_drive == ".") in_drive.clear();
    if (!std::filesystem::path(t.path).is_absolute() || rel.empty() || in_drive == ".." || in_drive.starts_with("../")) {
      log->Warn("acl rebase: restored path {:?} is outside drive {}", t.path, tvorm::ToString(drive.id));
      fail(pellix::Errorf("restored path {:?} is outside drive {}", t.path, tvorm::ToString(drive.id)));
      continue;
    }
    if (std::ranges::any_of(plan, [&](const std::string& e) { return Covers(e, in_drive); })) continue;
    std::erase_if(plan, [&](const std::string& e) { return Covers(in_drive, e); });
    plan.push_back(std::move(in_drive));
  }
  for (const auto& path : plan) {
    if (auto st = rebase(ctx, acl::Ref{drive.id, path, false}); !st) {
      log->Warn("security audit: ACL fix-up failed on ACL-state drive {} path {:?} (rebase): {}",
                tvorm::ToString(drive.id), path, st.error());
      fail(pellix::Wrapf(std::move(st).error(), "rebase inherited ACL of {:?}", path));
    }
  }
  if (first) return pellix::Fail(std::move(*first));
  return pellix::Ok();
}

void AddCloudBackupRestoreStep(std::vector<PostRestoreStep>& steps, const std::shared_ptr<xqsbackup::Service>& service) {
  if (!service) return;
  steps.push_back({"cloud backup configurations", [weak = std::weak_ptr<xqsbackup::TaskConfigSyncer>(service->ConfigSyncer())] {
                     if (auto syncer = weak.lock()) syncer->SyncAll();
                   }});
}

pellix::Result<std::unique_ptr<subsystem::Subsystem>> NewCloudBackup(Wiring& w) {
  PX_ASSIGN_OR_RETURN(auto s, CloudBackupSettings::From(w.app.GetConfig().value_or(brevane::application::Config())));
  auto parts = std::make_shared<CloudBackupParts>();
  w.cloud_backup = parts;
  auto xqs_log = w.app.Logger("xqs");
  if (!s.configured) {
    w.registered->Skip("cloud_backup.pool-ready", "the cloud backup is not configured");
    return std::make_unique<CloudBackup>(parts, nullptr, xqs_log);
  }

  // The cloud storage clients.
  const bool stand_in = !s.stand_in_authorize_url.empty();
  auto api = xqs::CloudAPIClient::New(s.api_base_url, s.tavcore_addr, xqs::APIOptions{.allow_loopback_store = stand_in});
  if (!api) return pellix::Failf("xqs: NewCloudAPIClient: {}", api.error().message());
  parts->api = *api;
  xqs::b2::LazyConfig lazy_cfg{
      .meta_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(s.meta_timeout),
      .request_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(s.request_timeout),
      .sse_key_resolver = xqs::b2::MakeSSEKeyResolver(parts->api),
      .credentials_refresher = xqs::b2::MakeCredentialsRefresher(parts->api),
      .authorize_url = s.stand_in_authorize_url,
      .allow_loopback_api_url = stand_in};
  if (stand_in) xqs_log->Warn("XQS object store stand-in at {}: loopback http store endpoints accepted", s.stand_in_authorize_url);
  parts->lazy = std::make_shared<xqs::b2::LazyClient>(parts->api, std::move(lazy_cfg), xqs_log);
  parts->storage = parts->lazy;
  std::unique_ptr<xqs::b2::CredentialRefreshLoop> refresh;
  if (s.credential_refresh_days > 0) {
    refresh = std::make_unique<xqs::b2::CredentialRefreshLoop>(
        parts->lazy, std::chrono::hours(24) * s.credential_refresh_days, xqs_log);
    refresh->Start();
  }
  xqs_log->Info("XQS cloud storage wired (credentials fetch deferred to first op)");

  // The cloud backup service.
  auto log = w.app.Logger("xqsbackup");
  xqsbackup::ServiceConfig cfg;
  cfg.cloud = parts->storage;
  cfg.db = w.app.DBService();
  if (w.drives) {
    xqsbackup::DriveLockCheck lock_check;
    if (w.encryptor) {
      lock_check = [enc = w.encryptor](const tvpath::DrivePath& drive) { return enc->CheckIfResourceDriveLockedV2(drive); };
    }
    cfg.drives = xqsbackup::NewDrivesFacadeSource(w.drives, std::move(lock_check));
  }
  if (w.identity) cfg.user_names = std::make_shared<xqsbackup::ZulmgoDisplayNameLookup>(w.identity);
  // Task configurations in the cloud carry their owner's profile.
  cfg.owner_lookup = xqsbackup::NewOwnerProfiles(cfg.db, IdentityUserOf(w));
  // Restored items take the advanced ACLs of the place they land in.
  if (w.drives && w.acl) cfg.acl_rebaser = std::make_shared<RestoreACLRebaser>(w.drives, w.acl, log);
  cfg.logger = log;
  cfg.subscription = std::make_shared<xqsbackup::CloudCredentialsPreflight>(parts->api, parts->storage);
  cfg.retention_policy = std::make_shared<xqsbackup::CloudRetentionPolicy>(parts->api);
  cfg.usage = std::make_shared<APIUsage>(parts->api);
  cfg.cloud_reporter = std::make_shared<drivecloud::Client>(drivecloud::AuthFrom(parts->api), "drive-backup",
                                                            drivecloud::Options{.override_url = s.drive_cloud_url});
  if (w.pools) cfg.pools = xqsbackup::PoolListerOf(w.pools);
  if (w.notifications) {
    cfg.archive_notifier = std::make_shared<notification::XQSBackupArchiveNotifier>(w.notifications, nullptr);
    cfg.delete_notifier = std::make_shared<notification::XQSBackupDeleteNotifier>(w.notifications, nullptr);
    cfg.restore_notifier = std::make_shared<notification::XQSBackupRestoreNotifier>(w.notifications);
  }
  if (w.event_center) cfg.event_center = xqsbackup::CenterEventReporter(w.event_center);
  if (w.file_activity) {
    cfg.file_activities = std::make_shared<RestoreActivities>(w.file_activity->NewClient(fileactivity::SOURCE_WEB));
  }
  cfg.error_log_dir = s.error_log_dir;
  cfg.blob_pool_workers = s.blob_pool_workers;
  cfg.tree_pool_workers = s.tree_pool_workers;
  cfg.file_pool_workers = s.file_pool_workers;
  cfg.max_concurrent_restorations = s.max_concurrent_restorations;
  cfg.archive_workers = s.archive_workers;
  auto service = xqsbackup::Service::New(std::move(cfg));
  if (service) {
    parts->service = *service;
    // A pool that becomes ready may hold archive files no job knows.
    if (w.pools) {
      w.pools->AddOnStoragePoolReadyCallback({w.registered->Named(
          "cloud_backup.pool-ready", [ready = parts->service->OnStoragePoolReady()](
                                         const pellix::Context&, const multipool::StoragePoolReadyData&) { ready(); })});
    }
  } else if (pellix::Is(service.error(), xqsbackup::kErrCloudStorageNotConfigured)) {
    log->Info("xqs backup service disabled: cloud storage not configured");
    w.registered->Skip("cloud_backup.pool-ready", "the cloud storage is not configured");
  } else {
    log->Error("init xqs backup service: {}", service.error().message());
    w.registered->Skip("cloud_backup.pool-ready", "the cloud backup service did not start (logged)");
  }
  return std::make_unique<CloudBackup>(parts, std::move(refresh), xqs_log);
}

}  // namespace tavix::cmd::subsystems
