// Uploads: the resumable upload store over the "file_upload_infos" records, the upload
// protocol on it, the legacy upload routes under "/api/v1/files", the direct upload
// server those routes start on demand (section "uploadServer"; stopped with the
// subsystem). Uploads left untouched for a day are removed by the data-retention
// clean-up ("cleanup"), through the store's housekeeper; records of finished uploads
// that the database did not take at the finish go through a job of their own.
#include <atomic>

#include "cmd/tavix-drive/subsystems/acl_wiring.h"
#include "cmd/tavix-drive/subsystems/identity.h"
#include "cmd/tavix-drive/subsystems/thumbnail_notice.h"
#include "cmd/tavix-drive/subsystems/wiring.h"
#include "internal/room/room.h"
#include "internal/acl/gate.h"
#include "internal/acl/service.h"
#include "internal/api/files/files.h"
#include "internal/encryption/system/encryptor.h"
#include "internal/api/filesharing/guest_uploads.h"
#include "internal/api/filters.h"
#include "internal/analytics/connections.h"
#include "internal/api/middleware/middleware.h"
#include "internal/api/middleware/route_capture.h"
#include "internal/api/uploads/uploads.h"
#include "internal/drives/drives.h"
#include "internal/fileops/fileops.h"
#include "internal/fileactivity/client.h"
#include "internal/filesharing/manager.h"
#include "internal/fileupload/checksum.h"
#include "internal/fileupload/coalescer.h"
#include "internal/fileupload/record.h"
#include "internal/fileupload/recordcache.h"
#include "internal/notification/manager.h"
#include "internal/notification/resource.h"
#include "internal/photobackup/photobackup.h"
#include "internal/thumbnail/client.h"
#include "internal/thumbnail/thumbnail.h"
#include "internal/tvpath/drivepath.h"
#include "internal/tvdc/helper/helper.h"
#include "internal/tvdc/quota/quota.h"
#include "internal/tvpath/servicepath.h"
#include "internal/upload/server.h"
#include "pkg/osext/accounts.h"
#include "pkg/tvorm/codec.h"

namespace tavix::cmd::subsystems {

namespace {

// Section "upload".
struct UploadSettings {
  // Whether a staging file is given to the system account of its uploader.
  bool set_owner = true;

  static UploadSettings From(const brevane::application::Config& root) {
    UploadSettings s;
    s.set_owner = root.GetBool("upload.setOwner", true);
    return s;
  }
};

class Uploads final : public subsystem::Subsystem {
 public:
  Uploads(pellix::logger::LoggerPtr log, std::shared_ptr<fileupload::FileStore> store,
          std::shared_ptr<fileupload::Uploader> uploader, std::vector<brevane::restful::API> routes,
          std::shared_ptr<upload::Server> direct, std::shared_ptr<fileupload::Coalescer> storage,
          std::shared_ptr<fileupload::StatusStore> statuses)
      : log_(std::move(log)), store_(std::move(store)), uploader_(std::move(uploader)), routes_(std::move(routes)),
        direct_(std::move(direct)), storage_(std::move(storage)), statuses_(std::move(statuses)) {}
  std::string_view Name() const override { return "uploads"; }
  std::vector<brevane::restful::API> Routes() override { return routes_; }
  // Records of uploads that finished while the database was away go once it is back;
  // the first pass after the start also removes those a crash left behind.
  std::vector<cron::SpecJob> Jobs() override {
    return {{.name = "forget finished uploads",
             .spec = "@every 15s",
             .add_error = "add forget finished uploads cronjob err",
             .run = [store = store_, log = log_, swept = std::make_shared<std::atomic<bool>>(false)](
                        const pellix::Context& ctx) {
               auto gone = store->ForgetFinished(ctx, !swept->load());
               if (!gone) return log->Warn("forget finished uploads: {}", gone.error());
               swept->store(true);
               if (*gone > 0) log->Info("{} records of finished uploads removed", *gone);
             }},
            // The statuses of ended uploads are kept ten minutes for the clients that ask
            // after the end; a console gone quiet lets them go too.
            {.name = "forget upload statuses",
             .spec = "@every 1m",
             .add_error = "add forget upload statuses cronjob err",
             .run = [statuses = statuses_](const pellix::Context&) { (void)statuses->ForgetExpired(); }}};
  }

  void Stop() override {
    if (direct_) direct_->Stop();
    // The announcements of completed uploads go before the notifications they use.
    uploader_->Stop();
    storage_->Stop();
  }

 private:
  pellix::logger::LoggerPtr log_;
  std::shared_ptr<fileupload::FileStore> store_;
  std::shared_ptr<fileupload::Uploader> uploader_;
  std::vector<brevane::restful::API> routes_;
  std::shared_ptr<upload::Server> direct_;
  std::shared_ptr<fileupload::Coalescer> storage_;
  std::shared_ptr<fileupload::StatusStore> statuses_;
};

}  // namespace

namespace {

// A file uploaded into a shared drive under advanced ACLs gets what its folder gives it.
void PlaceUploadedFile(acl::CoreService& svc, const pellix::logger::LoggerPtr& log, const pellix::Context& ctx,
                       const fileupload::FileInfo& info) {
  auto it = info.meta_data.find("upload-final-path");
  if (it == info.meta_data.end()) return;
  auto parsed = tvpath::ParseDriveFilePath(it->second);
  if (!parsed || !parsed->GetDrivePath()->IsShared() || parsed->IsTrash() || parsed->IsSnapshot()) return;
  if (auto st = svc.PlaceNewItem(ctx, parsed->GetDrivePath()->DriveName(), parsed->FilePath()); !st) {
    log->Warn("acl: permissions of uploaded file {} not brought in line: {}", it->second, st.error());
  }
}

// A completed upload: "UPLOAD_COMPLETED" with the asked-for and the written web paths to
// its uploader (neither path for a thumbnail). A thumbnail whose promotion failed is told
// to its uploader with the failure's code instead.
void TellUploadDone(const std::shared_ptr<notification::Manager>& m, const fileupload::FileInfo& info,
                    std::string_view error_code = "") {
  auto get = [&](const std::string& key) {
    auto it = info.meta_data.find(key);
    return it == info.meta_data.end() ? std::string() : it->second;
  };
  std::string requested, written;
  if (get("is-thumbnail").empty()) {
    auto final_path = tvpath::ParseDriveFilePath(get("upload-final-path"));
    if (final_path) written = tvpath::URLPath(*final_path);
    auto original = tvpath::ParseDriveFilePath(get("upload-original-path"));
    requested = original ? tvpath::URLPath(*original) : written;
  }
  if (m) {
    m->Publish(m->NewUploadNotification(get("owner-id"), info.id, get("task-id"), std::string(error_code), requested,
                                        written));
  }
}

// The new item and the drive's space figures to the people of its drive, after a
// completed upload that is no thumbnail. The figures wait for the drive's throttled usage
// read (up to its interval when another read went shortly before), so they are told
// through `storage`: one telling per drive at a time, the latest upload's once the one
// under way is done, however many uploads the drive takes meanwhile. The uploader runs
// this after the upload's answer and status. Its thumbnail is then made on the thumbnail
// manager's workers, and told when ready.
void TellDriveOfUpload(const std::shared_ptr<notification::Manager>& m,
                       const std::shared_ptr<notification::ResourceNotifier>& resources,
                       const std::shared_ptr<thumbnail::Manager>& thumbs, const ThumbnailNotices& notice,
                       const pellix::logger::LoggerPtr& log, fileupload::Coalescer& storage, const fileupload::FileInfo& info) {
  auto get = [&](const std::string& key) {
    auto it = info.meta_data.find(key);
    return it == info.meta_data.end() ? std::string() : it->second;
  };
  if (!get("is-thumbnail").empty() && !fileupload::IsGuestUploadID(info.id)) return;
  auto final_path = tvpath::ParseDriveFilePath(get("upload-final-path"));
  if (!final_path) return;
  if (resources) resources->ResourceCreated(*final_path);
  if (m) {
    storage.Submit(final_path->GetDrivePath()->String(), [m, path = *final_path](const pellix::Context&) {
      m->NotifyClients(m->NewStorageUpdateEvents(path));
    });
  }
  if (thumbs) {
    auto st = thumbs->GetLater(*final_path, {notice(*final_path)});
    // Files the generator does not make thumbnails of are no failure.
    if (!st && !pellix::Is(st.error(), thumbnail::kErrNotApplicable) &&
        !pellix::Is(st.error(), thumbnail::kErrUnsupportedFormat)) {
      log->Warn("thumbnail of uploaded file {} not started: {}", final_path->String(), st.error());
    }
  }
}

// The folders an upload's move made, from the topmost down, keep only what they inherit
// on a shared drive under advanced ACLs, before the file goes in; failures are logged.
api::uploads::FoldersMadeFn UploadFoldersMade(Wiring& w, pellix::logger::LoggerPtr log) {
  return [svc = w.acl, drives = w.drives, log = std::move(log)](const std::string& first) {
    log->Info("upload move created folder {}", first);
    if (!svc || !drives) return;
    const auto ctx = pellix::Context::Background();
    auto of = drives->GetDriveIDByFilePath(ctx, first);
    if (!of) {
      log->Warn("acl: drive of new folder {} not found: {}", first, of.error());
      return;
    }
    if (of->kind != "shared") return;
    auto drive = drives->GetDrive(ctx, of->id);
    if (!drive) {
      log->Warn("acl: drive of new folder {} not read: {}", first, drive.error());
      return;
    }
    const auto in_drive = drives::FullPathToDrivePath(first);
    if (!in_drive.parsed || !in_drive.in_data) return;
    ACLFollowUp(svc, log, ctx, *drive, {fileops::PlanEntry{in_drive.path, true, fileops::PlanAction::kReset}});
  };
}

// The right to add a file in a folder of a shared drive under advanced ACLs, as the drive
// routes' access-list gate asks it (to add a subfolder where the upload makes the folders
// below); absent without the service.
std::function<pellix::Status(const pellix::Context&, const drives::Drive&, const std::string&, const std::string&, bool)>
UploadACLCheck(Wiring& w) {
  if (!w.acl) return nullptr;
  auto gate = std::make_shared<acl::Gate>(*w.acl);
  return [gate](const pellix::Context& ctx, const drives::Drive& drive, const std::string& user_id,
                const std::string& folder, bool make_folders) -> pellix::Status {
    if (!drive.IsSharedDrive()) return pellix::Ok();
    auto id = tvorm::ParseUuid(drive.id);
    if (!id) return pellix::Ok();
    acl::GateRequest request;
    auto st = gate->Require(ctx, request, *id, user_id, folder, make_folders ? api::files::kAddSubfolder : api::files::kAddFile);
    if (st) return st;
    if (pellix::Is(st.error(), acl::kGateDenied)) {
      return pellix::Fail(pellix::WithDetail(std::move(st).error(),
                                             api::uploads::UploadRefusal{403, "ACL_DENIED", "access denied"}));
    }
    if (acl::IsErrCode(st.error(), acl::kDriveMigrating)) {
      return pellix::Fail(pellix::WithDetail(
          std::move(st).error(), api::uploads::UploadRefusal{423, "DRIVE_MIGRATING", "drive permissions are being migrated"}));
    }
    return st;
  };
}

}  // namespace

pellix::Result<std::unique_ptr<subsystem::Subsystem>> NewUploads(Wiring& w) {
  // A share link's guest upload is completed by its hooks, never as a user's upload.
  if (!w.guest_uploads) return pellix::Failf("uploads need the guest upload hooks (the \"filesharing\" entry)");
  auto root = w.app.GetConfig().value_or(brevane::application::Config());
  const UploadSettings settings = UploadSettings::From(root);
  auto log = w.app.Logger("uploadFileStore");
  std::shared_ptr<fileupload::FileStore> store = fileupload::NewFileStore(
      {.root = tvpath::HostRoot(),
       .logger = log,
       // The folders an upload's move makes are the uploader's, with the access rules of
       // their place.
       .move = api::uploads::MoveIntoDriveReporting(UploadFoldersMade(w, log)),
       .checksum = fileupload::CalculateCRC32,
       .set_owner = settings.set_owner,
       // The uploader's account as the drives' host keeps it, as a new folder's owner is.
       .uid_of_name = [accounts = std::make_shared<const osext::AccountFiles>(tvpath::HostRoot())](
                          const std::string& name) { return accounts->UserID(name); }},
      // The store is the records' one writer: a record read once serves the upload's
      // later chunks without a round trip.
      fileupload::NewCachedInfoRepository(fileupload::NewDatabaseInfoRepository(w.app.DBService())));
  store->SetFinalizeHook(w.photo_backup);
  // A removed link takes its guests' unfinished uploads along; switching sharing off, all.
  if (w.file_sharing) {
    w.file_sharing->AddDeleteHook(w.registered->Named("uploads.link-deleted", [store, log](const model::FileSharing& link) {
      if (auto n = store->DeleteUploadsByShareLinkID(pellix::Context::Background(), tvorm::ToString(link.id)); !n) {
        log->Warn("delete guest uploads of share link {} err: {}", tvorm::ToString(link.id), n.error());
      }
    }));
    w.file_sharing->AddDeleteAllHook([store, log] {
      if (auto n = store->DeleteAllGuestUploads(pellix::Context::Background()); !n) {
        log->Warn("delete all guest uploads err: {}", n.error());
      }
    });
  }
  auto statuses = std::make_shared<fileupload::StatusStore>();
  auto api_log = w.app.Logger("api");
  auto storage = std::make_shared<fileupload::Coalescer>(pellix::executor::Shared("upload-storage"), api_log);
  auto uploader = std::make_shared<fileupload::Uploader>(
      *store, fileupload::UploaderOptions{
                  .base_path = std::string(api::uploads::kBasePath),
                  .on_complete = [api_log, photos = w.photo_backup, acl = w.acl, guests = w.guest_uploads,
                                  notifications = w.notifications,
                                  activity = w.file_activity ? w.file_activity->NewClient(fileactivity::SOURCE_WEB) : nullptr](
                                     const pellix::Context& ctx, const fileupload::FileInfo& info) -> pellix::Status {
                    bool done = true;
                    pellix::Status outcome = pellix::Ok();
                    if (guests && fileupload::IsGuestUploadID(info.id)) {
                      api::filesharing::CompleteGuestUpload(*guests, ctx, info);
                    } else if (auto st = api::uploads::CompleteUpload(api_log, info, photos.get()); !st) {
                      api_log->Error("custom complete upload handler err: {}", st.error());
                      done = false;
                      auto it = info.meta_data.find("is-thumbnail");
                      if (it != info.meta_data.end() && it->second == "true") {
                        TellUploadDone(notifications, info, thumbnail::PromotionErrorCode(st.error()));
                      }
                      // The status then says "failed"; the last chunk is still answered as taken.
                      if (pellix::Is(st.error(), fileupload::kCompletionFailed)) outcome = st;
                    }
                    if (acl) PlaceUploadedFile(*acl, api_log, ctx, info);
                    if (done && activity && !fileupload::IsGuestUploadID(info.id)) {
                      auto meta = [&](const char* key) {
                        auto it = info.meta_data.find(key);
                        return it == info.meta_data.end() ? std::string() : it->second;
                      };
                      // A client's thumbnail is no file of a drive.
                      if (meta("is-thumbnail") != "true") activity->ReportUpload(meta("owner-id"), meta("upload-final-path"));
                    }
                    if (done) TellUploadDone(notifications, info);
                    return outcome;
                  },
                  .on_failure =
                      [guests = w.guest_uploads](const pellix::Context& ctx, const fileupload::FileInfo& info,
                                                 const pellix::Error& err) {
                        if (guests) api::filesharing::HandleGuestUploadFailure(*guests, ctx, info, err);
                      },
                  .statuses = statuses,
                  .after_complete =
                      [notifications = w.notifications, resources = w.resource_notifier, thumbs = w.thumbnails,
                       notice = w.registered->Named("uploads.thumbnail-ready", ThumbnailReadyNotices(w.notifications)), api_log,
                       storage](const pellix::Context&, const fileupload::FileInfo& info) {
                        // A completion fails only for a thumbnail or a final path that
                        // does not parse, neither of which is announced.
                        TellDriveOfUpload(notifications, resources, thumbs, notice, api_log, *storage, info);
                      },
                  .log = api_log});
  auto deps = std::make_shared<api::uploads::Deps>();
  deps->log = api_log;
  deps->db = w.app.DBService();
  deps->identity = w.identity;
  deps->is_console_owner = w.identity_owner;
  // The drive gate of these filters decides the upload right as the routers' gate does:
  // over the same drive facade, with the users' groups.
  deps->filters = std::make_shared<const api::Filters>(
      api::FilterDeps{.log = api_log,
                      .db = w.app.DBService(),
                      .groups = GroupsOf(w),
                      .identity_owner = w.identity_owner ? w.identity_owner : api::IdentityOwner(w.identity),
                      .drives = w.drives,
                      .reads = w.access_reads});
  deps->store = store;
  deps->uploader = uploader;
  deps->statuses = statuses;
  deps->drive_user = tvdc::helper::Get().drive_user;
  deps->room = w.room;
  deps->tokens = w.tokens;
  deps->local_network = w.local_network;
  deps->acl_add_file = UploadACLCheck(w);
  // An encrypted drive whose key is not loaded shows its bare folder: nothing goes there.
  deps->drive_locked = [slot = w.encryptor_slot](const tvpath::DrivePath& at) -> pellix::Result<bool> {
    auto encryptor = slot ? *slot : nullptr;
    if (!encryptor || at.IsUSB()) return false;
    return encryptor->CheckIfResourceDriveLockedV2(at);
  };
  std::vector<brevane::restful::API> direct_routes;
  for (auto& r : api::uploads::DirectUploadRoutes(deps)) direct_routes.push_back(std::move(r.api));
  std::vector<upload::NamedMiddleware> middlewares = {{"route", api::middleware::CaptureMuxRoute},
                                                      {"tracing", api::middleware::RequestIDMiddleware},
                                                      {"metrics", api::middleware::Metrics()}};
  // The upload server stops before the collector ("uploads" comes later in the table).
  if (auto c = w.conn_collector) middlewares.push_back({"analytics.connection", analytics::ConnectionTrace(*c)});
  auto direct = std::make_shared<upload::Server>(upload::Options{
      .settings = upload::SettingsFrom(root),
      .tokens = w.tokens,
      .routes = std::move(direct_routes),
      .log = w.app.Logger("uploadServer"),
      .middlewares = std::move(middlewares)});
  deps->direct = direct;
  w.uploads = deps;
  std::vector<brevane::restful::API> routes;
  for (auto& r : api::uploads::UploadRoutes(deps)) routes.push_back(std::move(r.api));
  return std::make_unique<Uploads>(log, std::move(store), std::move(uploader), std::move(routes), std::move(direct),
                                   std::move(storage), statuses);
}

}  // namespace tavix::cmd::subsystems
