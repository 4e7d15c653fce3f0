// Photo backup of mobile devices: the manager with its per-pool index databases. A ready
// pool has its backup folders registered and the indexing left by an earlier run
// replayed; a pool that goes away has its photo backup work stopped and its database
// closed. The upload store ("uploads") takes the manager as its finalize hook and the
// upload completion as its indexer. Stopped after the uploads, so no upload reaches a
// manager that has been torn down.
#include "cmd/tavix-drive/subsystems/photo_backup.h"

#include "cmd/tavix-drive/subsystems/wiring.h"
#include "internal/api/photobackup/photobackup.h"
#include "internal/fileactivity/client.h"
#include "internal/fileactivity/service.h"
#include "internal/notification/resource.h"
#include "pkg/analytics/analytics.h"
#include "internal/encryption/system/encryptor.h"
#include "internal/photobackup/photobackup.h"
#include "internal/storage/multipool/multipool.h"
#include "internal/tvdc/quota/quota.h"

namespace tavix::cmd::subsystems {

PhotoBackupSettings PhotoBackupSettings::From(const brevane::application::Config& root) {
  PhotoBackupSettings s;
  s.metaprobe_path = root.GetString("imagemeta.path", s.metaprobe_path);
  s.exiftool_path = root.GetString("exiftool.path", s.exiftool_path);
  s.ffprobe_path = root.GetString("ffmpeg.ffprobePath", s.ffprobe_path);
  const auto deadline = std::chrono::duration_cast<std::chrono::milliseconds>(
      root.GetDuration("photoBackup.mediaToolTimeout", s.media_tool_deadline));
  if (deadline.count() > 0) s.media_tool_deadline = deadline;
  return s;
}

namespace {

class PhotoBackup final : public subsystem::Subsystem {
 public:
  PhotoBackup(std::shared_ptr<photobackup::Manager> m, std::shared_ptr<api::photobackup::FolderNotices> notices,
              pellix::logger::LoggerPtr log)
      : m_(std::move(m)), notices_(std::move(notices)), log_(std::move(log)) {}
  std::string_view Name() const override { return "photobackup"; }
  void Stop() override {
    notices_->Stop();
    log_->Info("stopping photo backup manager...");
    m_->Teardown();
  }

 private:
  std::shared_ptr<photobackup::Manager> m_;
  std::shared_ptr<api::photobackup::FolderNotices> notices_;
  pellix::logger::LoggerPtr log_;
};

}  // namespace

pellix::Result<std::unique_ptr<subsystem::Subsystem>> NewPhotoBackup(Wiring& w) {
  const auto root = w.app.GetConfig().value_or(brevane::application::Config());
  const auto settings = PhotoBackupSettings::From(root);
  auto log = w.app.Logger("photoBackup");
  std::weak_ptr<multipool::Manager> pools = w.pools;
  std::shared_ptr<encryption::system::Encryptor> encryptor = w.encryptor;
  std::shared_ptr<photobackup::Manager> m = photobackup::New(
      {.logger = log,
       .db = w.app.DBService(),
       .quota = w.tvdc ? tvdc::quota::NewClientSource(w.tvdc) : nullptr,
       .pool_provisioned =
           [pools](const std::string& id) {
             auto p = pools.lock();
             return p && p->GetProvisionState(id) == multipool::ProvisionState::kProvisioned;
           },
       .drive_locked = [encryptor](const tvpath::DrivePath& drive) -> pellix::Result<bool> {
         if (!encryptor) return false;
         return encryptor->CheckIfResourceDriveLockedV2(drive);
       },
       .metaprobe_path = settings.metaprobe_path,
       .exiftool_path = settings.exiftool_path,
       .ffprobe_path = settings.ffprobe_path,
       .media_tool_deadline = settings.media_tool_deadline,
       // Organizing's progress, completion and failure go to the user who asked.
       .notify = [push = UserNotifier(w, log)](const std::string& user_id, const std::string& name,
                                               const boost::json::value& body) {
         push(name, user_id, body.is_object() ? body.as_object() : boost::json::object{{"data", body}});
       },
       .report_general_error = [](const std::string& message) {
         pkg::analytics::Errors()->SendGeneralError(message);
       }});
  if (w.pools) {
    std::weak_ptr<photobackup::Manager> weak = m;
    w.pools->AddOnStoragePoolReadyCallback({w.registered->Named(
        "photo_backup.pool-ready", [weak](const pellix::Context& ctx, const multipool::StoragePoolReadyData& d) {
          if (auto p = weak.lock()) p->OnStoragePoolReady(ctx, d.id);
        })});
    w.pools->AddOnStoragePoolNotReadyCallback({w.registered->Named(
        "photo_backup.pool-not-ready", [weak](const pellix::Context&, const multipool::StoragePoolNotReadyData& d) {
          if (auto p = weak.lock()) p->OnStoragePoolNotReady(d.id);
        })});
  }
  w.photo_backup = m;
  // A backup folder made through the routes is the caller's creation in the file-activity
  // log, and a new item for the people of the drive.
  api::photobackup::FolderNoticeDeps told{.log = log};
  if (w.file_activity) {
    told.report_create = [web = w.file_activity->NewClient(fileactivity::SOURCE_WEB)](const std::string& user_id,
                                                                                      const std::string& path) {
      web->ReportCreate(user_id, path);
    };
  }
  if (auto n = w.resource_notifier) told.resource_created = [n](const std::string& path) { n->ResourceCreatedFromPath(path); };
  auto notices = std::make_shared<api::photobackup::FolderNotices>(std::move(told), pellix::executor::Shared("events"));
  w.photo_backup_folder_created = [notices](const pellix::Context& ctx, const model::User& user, const std::string& name) {
    notices->Created(ctx, user, name);
  };
  return std::make_unique<PhotoBackup>(std::move(m), std::move(notices), std::move(log));
}

}  // namespace tavix::cmd::subsystems
