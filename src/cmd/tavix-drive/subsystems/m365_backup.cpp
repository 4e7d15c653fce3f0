// The Microsoft 365 backup service: the facade over the feature's task store, task
// manager and workers, with the configuration-service dataset operations for its folders
// on the pools, the cloud copy over the cloud storage when there is one, the pool
// encryption manager's keys and its Microsoft 365 encryption handler, restoration
// notifications to the web clients and failure events to the event center. Its pool
// callbacks go in before pool readiness starts; the routes are built by "api".
#include "cmd/tavix-drive/subsystems/m365_backup.h"

#include <climits>

#include "cmd/tavix-drive/subsystems/cloud_backup.h"
#include "cmd/tavix-drive/subsystems/identity.h"
#include "cmd/tavix-drive/subsystems/settings.h"
#include "cmd/tavix-drive/subsystems/wiring.h"
#include "internal/encryption/storage/manager.h"
#include "internal/notification/cloud_notifiers.h"
#include "internal/storage/multipool/multipool.h"
#include "internal/sysevent/legacy_adapter.h"
#include "internal/tvdc/helper/helper.h"
#include "internal/tvpath/servicepath.h"
#include "internal/xqsbackup/owners.h"
#include "pellix/path/path.h"
#include "pellix/queue/bounded.h"
#include "pellix/thread/reaper.h"
#include "pkg/drivecloud/drivecloud.h"
#include "pkg/protect/m365backup/credential.h"
#include "pkg/protect/m365backup/service/service.h"
#include "pkg/protect/msgraph/auth.h"
#include "pkg/xqs/b2/b2.h"
#include "tavix-drive-config/client/client.h"

namespace tavix::cmd::subsystems {
namespace {

namespace m3 = ::tavix::m365backup;
namespace storage_enc = ::tavix::encryption::storage;

// The pool encryption manager as the backup feature reads it.
class PoolKeys final : public m3::StorageEncryptionManager {
 public:
  explicit PoolKeys(std::shared_ptr<storage_enc::Manager> m) : m_(std::move(m)) {}
  pellix::Result<std::vector<std::uint8_t>> GetMasterKey(std::string_view pool_id) override {
    PX_ASSIGN_OR_RETURN(auto key, m_->GetMasterKey(std::string(pool_id)));
    return std::vector<std::uint8_t>(key.data(), key.data() + key.size());
  }
  bool IsStoragePoolUnlocked(std::string_view pool_id) override { return m_->IsStoragePoolUnlocked(std::string(pool_id)); }
  void TryDeleteEncryptionKey(std::string_view pool_id) override { m_->TryDeleteEncryptionKey(std::string(pool_id)); }

 private:
  std::shared_ptr<storage_enc::Manager> m_;
};

// The service as the pool encryption manager's Microsoft 365 encryption handler. The
// wait for a pool's decryptions is carried over to the manager's queue by a task of its
// own, ended at the stop.
// Holds the service weakly: the service holds the pool encryption manager (its keys), which
// holds this handler.
class EncryptionHandler final : public storage_enc::M365EncryptionHandler {
 public:
  explicit EncryptionHandler(const std::shared_ptr<m3::service::Service>& svc) : svc_(svc) {
    std::tie(ctx_, cancel_) = pellix::WithCancel(pellix::Context::Background());
  }
  ~EncryptionHandler() override { Stop(); }

  pellix::Result<Disable> DisableEncryptionForPool(const pellix::Context& ctx, const std::string& pool_id) override {
    PX_ASSIGN_OR_RETURN(auto svc, Service());
    PX_ASSIGN_OR_RETURN(auto d, svc->DisableEncryptionForPool(ctx, pool_id));
    Disable out{.in_progress = d.decrypting, .done = nullptr};
    if (!d.waiter) return out;
    out.done = std::make_shared<pellix::queue::Bounded<pellix::Status>>(1);
    waits_.Start([ctx = ctx_, waiter = d.waiter, done = out.done] {
      auto value = waiter->Wait(ctx);
      if (!ctx.Done()) (void)done->TryPush(std::move(value));  // the one value of the queue
      done->Close();
    });
    return out;
  }
  pellix::Result<bool> HasPendingEncryptedData(const pellix::Context& ctx, const std::string& pool_id) override {
    PX_ASSIGN_OR_RETURN(auto svc, Service());
    return svc->HasPendingEncryptedData(ctx, pool_id);
  }
  void ResumePendingMigrationsForPool(const std::string& pool_id) override {
    if (auto svc = svc_.lock()) svc->ResumePendingMigrationsForPool(pool_id);
  }

  void Stop() {
    cancel_();
    waits_.JoinAll();
  }

 private:
  pellix::Result<std::shared_ptr<m3::service::Service>> Service() const {
    auto svc = svc_.lock();
    if (!svc) return pellix::Failf("the Microsoft 365 backup service has stopped");
    return svc;
  }

  std::weak_ptr<m3::service::Service> svc_;
  pellix::Context ctx_ = pellix::Context::Background();
  pellix::CancelFunc cancel_;
  pellix::thread::Reaper waits_;
};

// The task failure events of the feature as the event center takes them.
class TaskEvents final : public m3::TaskEventCenter {
 public:
  explicit TaskEvents(std::shared_ptr<sysevent::CenterAdapter> center) : center_(std::move(center)) {}
  void ProcessAndReportNewEvent(const m3::TaskFailureEvent& e) override {
    center_->ProcessAndReportNewEvent(Legacy(e), Catalogue(e));
  }
  void ReportNewEventOnly(const m3::TaskFailureEvent& e) override { center_->ReportNewEventOnly(Catalogue(e)); }

 private:
  static userservice::LegacyEvent Legacy(const m3::TaskFailureEvent& e) {
    return {.type = e.legacy_type,
            .data = {{"task", boost::json::object{{"id", e.task_id}, {"text", e.task_name}}}}};
  }
  static userservice::CatalogueEvent Catalogue(const m3::TaskFailureEvent& e) {
    userservice::CatalogueEvent c{.message = e.catalogue_event,
                                  .data = {{"task", e.task_name}},
                                  .panel_data = {{"backupTask", boost::json::object{{"id", e.task_id}}}},
                                  .mail_data = {}};
    if (e.with_mail_data) c.mail_data = {{"task_name", e.task_name}, {"task_id", e.task_id}};
    return c;
  }
  std::shared_ptr<sysevent::CenterAdapter> center_;
};

class M365Backup final : public subsystem::Subsystem {
 public:
  M365Backup(std::shared_ptr<m3::service::Service> svc, std::shared_ptr<EncryptionHandler> handler,
             pellix::logger::LoggerPtr log)
      : svc_(std::move(svc)), handler_(std::move(handler)), log_(std::move(log)) {}
  ~M365Backup() override { Stop(); }
  std::string_view Name() const override { return "m365backup"; }

  pellix::Status Start(const pellix::Context&) override {
    svc_->Start();
    return pellix::Ok();
  }
  void Stop() override {
    if (stopped_) return;
    stopped_ = true;
    log_->Info("stopping m365backup service...");
    if (handler_) handler_->Stop();
    svc_->Stop();
  }

 private:
  std::shared_ptr<m3::service::Service> svc_;
  std::shared_ptr<EncryptionHandler> handler_;
  pellix::logger::LoggerPtr log_;
  bool stopped_ = false;
};

}  // namespace

std::function<pellix::Status(const std::filesystem::path&)> M365CreatePath(
    std::shared_ptr<drive_config::client::Client> tvdc, std::string user) {
  return [tvdc = std::move(tvdc), user = std::move(user)](const std::filesystem::path& path) -> pellix::Status {
    auto st = tvdc->DriveCreate(pellix::Context::Background(), path.string(), user, user);
    if (st) return st;
    // The service refuses to make what exists; an existing folder is what was asked for.
    std::error_code ec;
    if (st.error().message().find("STATUS_CODE_CONFLICT") != std::string::npos &&
        std::filesystem::is_directory(std::filesystem::symlink_status(path, ec))) {
      return pellix::Ok();
    }
    return st;
  };
}

pellix::Result<M365BackupSettings> M365BackupSettings::From(const brevane::application::Config& root) {
  M365BackupSettings s;
  PX_ASSIGN_OR_RETURN(s.item_worker_concurrency, IntSetting(root, "m365backup.itemWorkerConcurrency", 0, INT_MIN, INT_MAX));
  PX_ASSIGN_OR_RETURN(s.task_backup_concurrency, IntSetting(root, "m365backup.taskBackupConcurrency", 0, INT_MIN, INT_MAX));
  PX_ASSIGN_OR_RETURN(s.task_restore_concurrency,
                      IntSetting(root, "m365backup.taskRestoreConcurrency", 0, INT_MIN, INT_MAX));
  s.ffmpeg_path = root.GetString("ffmpeg.path", "/usr/bin/ffmpeg");
  s.ffprobe_path = root.GetString("ffmpeg.ffprobePath", "/usr/bin/ffprobe");
  s.drive_cloud_url = root.GetString("driveCloud.baseURL");
  s.credential_key_file = root.GetString("m365backup.credentialKeyFile", s.credential_key_file);
  s.runtime_dir = root.GetString("m365backup.runtimeDir", s.runtime_dir);
  for (auto [key, value] : {std::pair{"m365backup.graphRoot", &s.graph_root}, std::pair{"m365backup.identityRoot", &s.identity_root}}) {
    std::string text = root.GetString(key, *value);
    while (text.ends_with('/')) text.pop_back();
    if (!text.starts_with("http://") && !text.starts_with("https://")) {
      return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, fmt::format("{}: \"{}\" is no http:// or https:// address", key, text)));
    }
    *value = std::move(text);
  }
  return s;
}

pellix::Result<std::unique_ptr<subsystem::Subsystem>> NewM365Backup(Wiring& w) {
  PX_ASSIGN_OR_RETURN(auto s, M365BackupSettings::From(w.app.GetConfig().value_or(brevane::application::Config())));
  auto log = w.app.Logger("m365backup");
  auto db = w.app.DBService();
  msgraph::SetDefaultEndpoints({.graph_root = s.graph_root, .identity_root = s.identity_root});
  // Without the key no tenant credential can be stored or read; the rest runs on.
  const auto key_file = pellix::path::Join({tvpath::HostRoot(), s.credential_key_file});
  const auto key_dir = std::filesystem::path(key_file).parent_path();
  std::error_code ec;
  if (std::filesystem::create_directories(key_dir, ec)) {
    std::filesystem::permissions(key_dir, std::filesystem::perms::owner_all, ec);
  }  // a folder that cannot be made shows in the load below
  if (auto key = m3::LoadOrCreateSealingKey(key_file); key) {
    m3::SetCredentialSealingKey(*key);
  } else {
    log->Error("load m365 credential key {}: {}", key_file, key.error());
  }

  std::shared_ptr<m3::StorageEncryptionManager> keys;
  if (w.pool_encryption) keys = std::make_shared<PoolKeys>(w.pool_encryption);
  auto svc = m3::service::NewTaskService(
      db,
      [](std::string_view pool_id) -> pellix::Result<std::filesystem::path> {
        return std::filesystem::path(tvpath::DefaultHelper()->GetServicePathByStoragePoolID(pool_id).String());
      },
      keys, log, w.thumbnail_generator);
  svc->SetConcurrency(s.item_worker_concurrency, s.task_backup_concurrency, s.task_restore_concurrency);
  const std::filesystem::path runtime_dir = pellix::path::Join({tvpath::HostRoot(), s.runtime_dir});
  if (auto st = svc->SetRuntimeDir(runtime_dir); !st) {
    log->Error("m365 runtime folder: {}; video streams and the repository view stay off", st.error());
  }
  svc->InitStreamingManager(s.ffmpeg_path, s.ffprobe_path);

  if (w.tvdc) {
    const std::string user = tvdc::helper::Get().drive_user;
    svc->RegisterCreatePathFunc(M365CreatePath(w.tvdc, user));
    svc->RegisterDeletePathFunc([tvdc = w.tvdc](const std::filesystem::path& path) {
      return tvdc->DriveDelete(pellix::Context::Background(), path.string(),
                               {drive_config::client::WithDeferredDeletion()});
    });
  }

  if (auto parts = w.cloud_backup) {
    if (parts->storage) {
      svc->RegisterCloudStorage(parts->storage, [lazy = parts->lazy](const pellix::Context& ctx) -> pellix::Status {
        return lazy ? lazy->Resync(ctx) : pellix::Ok();
      });
    }
    if (parts->api) {
      svc->RegisterCloudAPI(parts->api);
      auto reporter = std::make_shared<drivecloud::Client>(
          drivecloud::AuthFrom(parts->api), "m365-backup",
          drivecloud::Options{.override_url = s.drive_cloud_url, .request_timeout = std::chrono::seconds(5)});
      // The tasks' creators as the users table and the identity service know them.
      svc->RegisterCloudReporter(std::move(reporter), xqsbackup::NewOwnerProfiles(db, IdentityUserOf(w)));
    }
  }

  std::shared_ptr<EncryptionHandler> handler;
  if (w.pool_encryption) {
    handler = std::make_shared<EncryptionHandler>(svc);
    w.pool_encryption->SetM365EncryptionHandler(handler);
  }
  if (w.notifications) {
    svc->AddOnRestoreStatusChangedCallback(
        [push = notification::OnRestoreStatusChanged(w.notifications)](
            const pellix::Context&, const m3::RestorationStatusChangedEvent& e) { push(e); });
  }
  if (w.event_log) svc->RegisterEventReporter(m3::ServiceEventReporter(w.event_log));
  if (w.event_center) {
    svc->RegisterEventCenter(
        std::make_shared<TaskEvents>(std::make_shared<sysevent::CenterAdapter>(w.event_center, log)));
  }

  if (w.pools) {
    w.pools->AddOnStoragePoolReadyCallback(
        {w.registered->Named("m365_backup.pool-ready", [ready = svc->OnStoragePoolReady()](
                                                           const pellix::Context& ctx, const multipool::StoragePoolReadyData& p) {
          ready(ctx, {.id = p.id, .mount_point = p.mount_point, .status = p.status,
                      .is_tavix_storage_found = p.is_tavix_storage_found});
        })});
    w.pools->AddOnStoragePoolNotReadyCallback(
        {w.registered->Named("m365_backup.pool-not-ready",
                             [fn = svc->OnStoragePoolNotReady()](
                                 const pellix::Context& ctx, const multipool::StoragePoolNotReadyData& p) { fn(ctx, p.id); })});
    w.pools->AddOnStoragePoolRemovedCallback(
        {w.registered->Named("m365_backup.pool-removed",
                             [fn = svc->OnStoragePoolRemoved()](
                                 const pellix::Context& ctx, const multipool::StoragePoolNotReadyData& p) { fn(ctx, p.id); })});
  }
  w.post_restore.push_back({"m365 user sync", [weak = std::weak_ptr(svc)] {
                              if (auto s = weak.lock()) s->TriggerAllUserSyncs();
                            }});
  w.post_restore.push_back({"m365 cloud task report", [weak = std::weak_ptr(svc)] {
                              if (auto s = weak.lock()) s->ReportAllTasksToCloud();
                            }});
  // A transferred cloud-storage host hears of every task again ("cloudbackupapi").
  *w.report_m365_tasks = [weak = std::weak_ptr(svc)] {
    if (auto s = weak.lock()) s->ReportAllTasksToCloud();
  };
  w.m365_backup = svc;
  *w.m365_backup_slot = svc;
  return std::make_unique<M365Backup>(std::move(svc), std::move(handler), std::move(log));
}

}  // namespace tavix::cmd::subsystems
