// The daemon's own router under "/api": built from the route table with the filters of
// the API layer and mounted on the internal server behind every legacy row a family
// registers; the legacy rows of families not built yet answer 501 there, before it.
// At the stop the request-duration histogram is written to the log folder.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>

#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "cmd/tavix-drive/subsystems/acl_wiring.h"
#include "cmd/tavix-drive/subsystems/identity.h"
#include "cmd/tavix-drive/subsystems/thumbnail_notice.h"
#include "cmd/tavix-drive/subsystems/wiring.h"
#include "internal/room/room.h"
#include "internal/encryption/system/encryptor.h"
#include "internal/drives/root_cache.h"
#include "internal/thumbnail/thumbnail.h"
#include "internal/worm/adapters.h"
#include "internal/notification/manager.h"
#include "internal/tvpath/drivepath.h"
#include "internal/notification/resource.h"
#include "internal/acl/gate.h"
#include "internal/archive/download.h"
#include "internal/api/outage.h"
#include "pellix/http/router/context.h"
#include "internal/api/groups/groups.h"
#include "internal/api/testingapi/testingapi.h"
#include "internal/sysevent/service.h"
#include "internal/api/userstate/userstate.h"
#include "internal/api/archives/aclgate.h"
#include "internal/api/resources/resources.h"
#include "internal/api/snapshots/drives.h"
#include "internal/api/snapshots/resources/resources.h"
#include "internal/subvol/cleaner.h"
#include "internal/fileactivity/client.h"
#include "internal/fileops/fileops.h"
#include "internal/api/filebatch/filebatch.h"
#include "internal/api/names.h"
#include "internal/tvdc/helper/helper.h"
#include "internal/tvdc/quota/quota.h"
#include "internal/tvpath/servicepath.h"
#include "internal/api/searchroutes/aclgate.h"
#include "internal/api/searchroutes/searchroutes.h"
#include "internal/inflight/inflight.h"
#include "internal/search/search.h"
#include "internal/api/files/files.h"
#include "internal/api/listing/listing.h"
#include "internal/api/photobackup/photobackup.h"
#include "internal/api/streamingroutes/streamingroutes.h"
#include "internal/api/trashroutes/trashroutes.h"
#include "internal/api/uploads/uploads.h"
#include "internal/api/middleware/route_capture.h"
#include "internal/api/register.h"
#include "pellix/fileio/beneath.h"
#include "pellix/fileio/fileio.h"
#include "internal/shareddrive/shareddrive.h"
#include "internal/api/shareddrive/events.h"
#include "internal/userservice/events.h"
#include "internal/storage/multipool/multipool.h"
#include "internal/wss/wss.h"
#include "pellix/http/abort.h"
#include "pellix/metrics/metrics.h"
#include "pkg/osext/accounts.h"
#include "pellix/path/path.h"
#include "pkg/osext/owner.h"
#include "pkg/osext/readdir.h"
#include "tavix-drive-config/client/client.h"
#include "pkg/tvorm/codec.h"
#include "pellix/database/readcache.h"
#include "internal/model/service.h"
#include "pkg/zulmgo/helper/helper.h"
#include "pkg/zulmgo/zulmgo.h"
// Last: its namespace api::acl would hide the service's acl:: from the headers above.
#include "internal/api/acl/acl.h"

namespace tavix::cmd::subsystems {

namespace {

class API final : public subsystem::Subsystem {
 public:
  API(pellix::logger::LoggerPtr log, pellix::logger::LoggerPtr app_log, std::string metrics_file,
      std::shared_ptr<api::filebatch::FileBatch> batch, std::vector<brevane::restful::API> routes,
      std::function<void()> stop_rpc)
      : log_(std::move(log)), app_log_(std::move(app_log)), metrics_file_(std::move(metrics_file)),
        batch_(std::move(batch)), routes_(std::move(routes)), stop_rpc_(std::move(stop_rpc)) {}
  std::string_view Name() const override { return "api"; }
  std::vector<brevane::restful::API> Routes() override { return routes_; }
  pellix::Status Start(const pellix::Context&) override {
    // What copies that a crash or a kill cut short left beside their destinations.
    auto removed = fileops::RemoveLeftStaging();
    if (!removed) {
      log_->Warn("remove copy staging left by an earlier run: {}", removed.error());
    } else if (*removed > 0) {
      log_->Info("removed {} copy staging folder(s) left by an earlier run", *removed);
    }
    return pellix::Ok();
  }
  void Stop() override {
    app_log_->Info("stopping internal api service...");
    stop_rpc_();
    batch_->Stop();
    if (auto st = pellix::fileio::WriteFileAtomic(metrics_file_, pellix::metrics::Default().Dump(), 0600); !st) {
      log_->Warn("write {}: {}", metrics_file_, st.error());
    }
  }

 private:
  pellix::logger::LoggerPtr log_;
  pellix::logger::LoggerPtr app_log_;
  std::string metrics_file_;
  std::shared_ptr<api::filebatch::FileBatch> batch_;
  std::vector<brevane::restful::API> routes_;
  std::function<void()> stop_rpc_;
};

// A storage pool's status for the drive-files wrapper; none without pools.
std::function<pellix::Result<std::string>(const std::string&)> PoolStatus(Wiring& w) {
  auto pools = w.pools;
  if (!pools) return {};
  return [pools](const std::string& id) -> pellix::Result<std::string> { return pools->GetStoragePoolStatus(id); };
}

}  // namespace

void ACLFollowUp(const std::shared_ptr<acl::CoreService>& svc, const pellix::logger::LoggerPtr& log,
                 const pellix::Context& ctx, const drives::Drive& drive, const std::vector<fileops::PlanEntry>& plan) {
  if (!svc || !drive.IsSharedDrive() || drive.acl_type != "acl") return;
  auto id = tvorm::ParseUuid(drive.id);
  if (!id) return;
  for (const auto& e : plan) {
    if (e.action == fileops::PlanAction::kNone) continue;
    std::string_view path = e.path;
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    const acl::Ref ref{*id, std::string(path), false};
    auto st = e.action == fileops::PlanAction::kRebase ? svc->RebaseInheritedACL(ctx, ref) : svc->ResetToInheritedACL(ctx, ref);
    if (!st) log->Warn("acl: permissions of {} on drive {} not brought in line: {}", e.path, drive.id, st.error());
  }
}

namespace {

// The web's file-activity client; null while the log is not built.
std::shared_ptr<fileactivity::Client> WebActivity(Wiring& w) {
  return w.file_activity ? w.file_activity->NewClient(fileactivity::SOURCE_WEB) : nullptr;
}

// A moved item's thumbnail follows it, and an item removed for good takes its thumbnail,
// on the thumbnail manager's workers: the operations do not wait. Null without the manager.
std::function<void(const tvpath::DriveFilePath&, const tvpath::DriveFilePath&)> ThumbnailMoved(Wiring& w) {
  if (!w.thumbnails) return nullptr;
  return [thumbs = w.thumbnails](const tvpath::DriveFilePath& from, const tvpath::DriveFilePath& to) {
    (void)thumbs->MoveLater(from, to);  // refusals are logged by the manager
  };
}
std::function<void(const tvpath::DriveFilePath&, bool)> ThumbnailRemoved(Wiring& w) {
  if (!w.thumbnails) return nullptr;
  return [thumbs = w.thumbnails](const tvpath::DriveFilePath& item, bool is_dir) {
    (void)thumbs->RemoveLater(item, is_dir);  // refusals are logged by the manager
  };
}

// What follows every move into the trash before it is answered: the item's share links go
// and the drive's people hear of the move (each only as the drive's listing shows it).
drivetrash::TrashedHook AfterTrash(Wiring& w) {
  return [links = TrashedLinksRemover(w), n = w.resource_notifier](const pellix::Context& ctx, const drives::Drive& drive,
                                                                   const std::string& path, const std::string& trash_path) {
    if (links) links(ctx, drive, path, trash_path);
    if (n) n->ResourceUpdatedFromPaths(drive.OSPath({}, path), drive.OSPath({.is_trash = true}, trash_path));
  };
}

// An item removed for good, told to the people of its drive. On a drive under advanced
// ACLs only the one who removed it hears of it: who else could see it is no longer known.
std::function<void(const drives::Drive&, const std::string&, const std::string&)> ResourceDeleted(Wiring& w) {
  if (!w.notifications) return nullptr;
  return [n = w.notifications](const drives::Drive& drive, const std::string& path, const std::string& user_id) {
    auto dp = drive.DrivePath();
    if (!dp) return;
    const auto item = dp->GetDataPath(path);
    auto events = n->NewResDeleteEvents(item, tvpath::URLPath(item));
    if (drive.IsSharedDrive() && drive.acl_type == "acl") {
      std::vector<notification::event::Event> own;
      for (const auto& e : events) {
        const auto& to = e.To();
        if (e.ToAll() || std::find(to.begin(), to.end(), user_id) != to.end()) {
          own.emplace_back(e.Name(), false, std::vector<std::string>{user_id}, e.Body());
        }
      }
      events = std::move(own);
    }
    n->NotifyClients(events);
  };
}

// A trash item deleted for good, told to the people of its drive; on a shared drive under
// advanced ACLs only to the one who deleted it, as ResourceDeleted does.
std::function<void(const tvpath::DriveFilePath&, const std::string&)> TrashItemRemoved(
    Wiring& w, std::shared_ptr<const drives::Drives> drives) {
  if (!w.notifications) return nullptr;
  return [n = w.notifications, drives = std::move(drives)](const tvpath::DriveFilePath& item, const std::string& user_id) {
    auto events = n->NewResDeleteEvents(item, tvpath::URLPath(item));
    bool own_only = false;
    if (const auto& dp = item.GetDrivePath(); dp && dp->IsShared() && drives) {
      const auto ctx = pellix::Context::Background();
      auto of = drives->GetDriveIDByFilePath(ctx, item.String());
      auto drive = of ? drives->GetDrive(ctx, of->id) : pellix::Result<drives::Drive>(pellix::Fail(of.error()));
      // A drive that cannot be read tells only the deleter: who else may see the item is unknown.
      own_only = !drive || drive->acl_type == "acl";
    }
    if (own_only) {
      std::vector<notification::event::Event> own;
      for (const auto& e : events) {
        const auto& to = e.To();
        if (e.ToAll() || std::find(to.begin(), to.end(), user_id) != to.end()) {
          own.emplace_back(e.Name(), false, std::vector<std::string>{user_id}, e.Body());
        }
      }
      events = std::move(own);
    }
    n->NotifyClients(events);
  };
}

// The space figures of the drive holding a path on disk, told to its people.
std::function<void(const std::string&)> StorageChanged(Wiring& w) {
  if (!w.notifications) return nullptr;
  return [n = w.notifications](const std::string& full_path) { n->Publish(n->NewStorageUpdateNotification(full_path)); };
}

// What follows an item a single delete removed for good because its trash had no room, as
// a batch delete does for what it removes: the room it freed is the next writer's, its
// thumbnail goes, the drive's people hear of it and of the drive's space, and the
// activity log records it.
drivetrash::RemovedHook AfterRemoval(Wiring& w) {
  return [room = w.room, thumbs = ThumbnailRemoved(w), deleted = ResourceDeleted(w), storage = StorageChanged(w),
          activity = WebActivity(w)](const pellix::Context&, const drives::Drive& drive, const std::string& path,
                                     bool is_dir, const std::string& user_id) {
    if (room && drive.type != drives::kDriveTypeUSB) room->Changed(drive.DrivePath()->String());
    if (thumbs) thumbs(drive.DrivePath()->GetDataPath(path), is_dir);
    if (deleted) deleted(drive, path, user_id);
    if (storage) storage(drive.OSPath({}, "/"));
    if (activity) activity->ReportPermanentDelete(user_id, drive.OSPath({}, path), is_dir);
  };
}

// A whole drive copied into a retention shared drive is announced to the event log as its
// duplicate ("sharedWormDriveDuplicated"); any other copy announces nothing.
std::function<void(const pellix::Context&, const std::string&, const drives::Drive&, const drives::Drive&)> WormDuplicated(
    Wiring& w, const pellix::logger::LoggerPtr& log) {
  if (!w.events || !w.shared_drives) return nullptr;
  return [events = w.events, shared = w.shared_drives, user_of = IdentityUserOf(w), log](
             const pellix::Context& ctx, const std::string& user_id, const drives::Drive& from, const drives::Drive& to) {
    if (!to.IsSharedDrive()) return;
    auto dst = shared->GetSharedDrive(ctx, to.name);
    if (!dst && pellix::Is(dst.error(), pellix::database::kResourceNotFound)) return;
    if (!dst) {
      log->Warn("duplicate: load destination drive {} for worm-duplicated event: {}, skipping", to.id, dst.error());
      return;
    }
    if (!dst->worm) return;
    auto admin = user_of ? user_of(user_id)
                         : pellix::Result<model::TavosUser>(pellix::Fail(pellix::Error("no identity service")));
    if (!admin) {
      log->Warn("duplicate: resolve admin user {} for worm-duplicated event: {}, skipping", user_id, admin.error());
      return;
    }
    auto source = tvorm::ParseUuid(from.id);
    auto [legacy, catalogue] =
        api::shareddrive::WormDuplicatedEvents(*admin, source ? *source : model::Uuid{}, from.name, *dst);
    events->ProcessAndReportNewEvent(std::move(legacy), std::move(catalogue));
  };
}

// The batch operations and folder sizes, whose progress and completion reach the user's
// web clients.
std::shared_ptr<api::filebatch::FileBatch> FileBatch(Wiring& w, const std::shared_ptr<const api::Filters>& filters,
                                                     std::shared_ptr<const drives::Drives> drives,
                                                     const pellix::logger::LoggerPtr& log,
                                                     std::shared_ptr<observer::Stream<model::TrashRemovedEvent>> trash_removed) {
  return std::make_shared<api::filebatch::FileBatch>(api::filebatch::Deps{
      .log = log,
      .db = w.app.DBService(),
      .filters = filters,
      .drives = std::move(drives),
      .identity_owner = w.identity_owner ? w.identity_owner : api::IdentityOwner(w.identity),
      .notify = [push = UserNotifier(w, log)](const batchjobs::Notification& n) { push(n.event, n.user_id, n.data); },
      .pool_status = PoolStatus(w),
      .storage_ready = StorageReady(w),
      .room = w.room,
      .acl_follow_up = w.acl ? std::function<void(const pellix::Context&, const drives::Drive&, const fileops::Outcome&)>(
                                   [svc = w.acl, log](const pellix::Context& ctx, const drives::Drive& to,
                                                      const fileops::Outcome& done) { ACLFollowUp(svc, log, ctx, to, done.plan); })
                             : nullptr,
      .trash_removed = std::move(trash_removed),
      .activity = WebActivity(w),
      .resource_created = w.resource_notifier ? std::function<void(const std::string&)>(
                                                    [n = w.resource_notifier](const std::string& full_path) {
                                                      n->ResourceCreatedFromPath(full_path);
                                                    })
                                              : nullptr,
      .resource_updated = w.resource_notifier ? std::function<void(const std::string&, const std::string&)>(
                                                    [n = w.resource_notifier](const std::string& from, const std::string& to) {
                                                      n->ResourceUpdatedFromPaths(from, to);
                                                    })
                                              : nullptr,
      .resource_deleted = ResourceDeleted(w),
      .storage_changed = StorageChanged(w),
      .content_copy_started = WormDuplicated(w, log),
      .trashed = AfterTrash(w),
      .thumbnail_moved = ThumbnailMoved(w),
      .thumbnail_removed = ThumbnailRemoved(w),
      .worm_sealer = w.tvdc ? std::make_shared<worm::TvdcSealer>(w.tvdc) : nullptr,
      .worm_store = std::make_shared<worm::Store>(w.app.DBService()),
      .worm_changed = [notifier = w.resource_notifier](const std::string& path) {
        if (notifier) notifier->ResourceUpdatedFromPaths(path, path);
      }});
}

// Folders and selections streamed as archives. At a drive's root the archive is named
// after the drive, a personal drive after its user ("Ann's Drive"). Every status other
// than 200 is answered with a null body while nothing was sent yet.
std::function<void(api::tree::Context&, const api::files::Target&, const std::vector<std::string>&, const std::string&)>
ArchiveDownloads(const api::files::Deps& deps, std::shared_ptr<zulmgo::Client> identity,
                 std::shared_ptr<inflight::Limiter> limiter, const pellix::logger::LoggerPtr& log,
                 std::shared_ptr<acl::CoreService> svc) {
  auto gate = svc ? std::make_shared<acl::Gate>(*svc) : nullptr;
  return [log, username = deps.username, first_name = IdentityFirstName(std::move(identity)), limiter, svc, gate](
             api::tree::Context& c, const api::files::Target& t, const std::vector<std::string>& files,
             const std::string& algo) {
    // Archives streamed at once, per user and in total; past a bound, a busy server's answer.
    auto slot = limiter->Acquire(t.user_id);
    if (!slot) {
      log->Warn("download of {} refused: {}", t.path, slot.error());
      return c.JSON(503, nullptr);
    }
    archive::FolderDownload d{.folder = t.path, .files = files, .algo = algo};
    if (t.path == "/" || t.path.empty()) {
      d.name = t.drive.name;
      if (t.drive.IsPersonalDrive()) {
        // The requesting user's details: the user record, then the identity service's names.
        auto user = username(c.Req.ctx, t.user_id);
        pellix::Result<std::string> first = std::string();
        if (user && first_name) first = first_name(t.user_id);
        if (!user || !first) {
          const pellix::Error& err = !user ? user.error() : first.error();
          log->Error("get user details failed: {}", err);
          return c.JSON(!user && pellix::Is(err, pellix::kNotFound) ? 403 : 500, nullptr);
        }
        d.name = PersonalDriveArchiveName(*first, *user);
      }
    }
    auto root = pellix::fileio::OpenRoot(t.drive.DrivePath()->GetDataPath("").RootDir());
    if (!root) {
      log->Error("failed to download directory: {}", root.error());
      return c.JSON(500, nullptr);
    }
    d.root = root->get();
    // On a shared drive under advanced ACLs, folders the caller may not enter are not
    // entered and items it may not read are left out (the request's caller resolution,
    // one SMB session for the whole walk). Drives on roles are not asked.
    if (gate && t.drive.IsSharedDrive() && t.drive.acl_type == "acl") {
      if (auto drive = tvorm::ParseUuid(t.drive.id)) {
        if (!t.acl_state) t.acl_state = std::make_shared<acl::GateRequest>();
        auto& gr = *std::static_pointer_cast<acl::GateRequest>(t.acl_state);
        auto view = gate->ViewOf(c.Req.ctx, gr, *drive, t.user_id);
        if (!view) log->Warn("acl: archive of {} on drive {} pruned whole: {}", t.path, t.drive.id, view.error());
        auto f = acl::WalkFiltersOf(view ? *view : nullptr, !view);
        d.filter = std::move(f.filter);
        d.traversable = std::move(f.traversable);
      }
    }
    auto r = archive::ServeFolder(c.Resp, d);
    if (!r.refused.empty()) {
      log->Warn("{}", archive::RefusalText(r.refused, files.size(), t.path));
    }
    if (r.status == 200) return;
    log->Error("failed to download directory: {}", r.err ? r.err->message() : std::string("unknown error"));
    // Bytes of the archive went out already: the client must not take what it got for the whole.
    if (c.Resp.HeaderWritten()) pellix::http::AbortResponse("archive cut short");
    c.JSON(r.status, nullptr);
  };
}

// The remote procedure calls of the internal websocket: the streaming "search". Returns
// what stops them: no new message is taken, running calls are cancelled and awaited.
std::function<void()> ServeRPC(Wiring& w, std::shared_ptr<const api::searchroutes::Deps> search) {
  class Sender final : public wss::rpc::server::Sender {
   public:
    explicit Sender(std::shared_ptr<brevane::ws::WebsocketServer> wss) : wss_(std::move(wss)) {}
    pellix::Status Send(const std::string& key, std::string_view data) override { return wss_->Send(key, data); }

   private:
    std::shared_ptr<brevane::ws::WebsocketServer> wss_;
  };
  auto router = wss::rpc::server::NewRouter(w.app.Logger("rpcServer"));
  router->Register({wss::rpc::server::NewStreamingRPC("search", api::searchroutes::StreamingSearch(std::move(search)))});
  auto handler = wss::rpc::server::NewHandler(w.app.Logger("rpcServer"), router,
                                              std::make_shared<Sender>(w.app.InternalWss()),
                                              wss::KeyUsers(w.app.NotificationManager()));
  std::shared_ptr<wss::MessageHandler> messages = wss::New(handler, w.app.Logger("rpcServer"));
  w.app.SetInternalWSSHandler([messages](const std::string& key, int type, std::string_view data) {
    messages->Handle(key, type, data);
  });
  return [&app = w.app, messages]() mutable {
    app.SetInternalWSSHandler([](const std::string&, int, std::string_view) {});
    messages.reset();
  };
}

// The access-list gate of shared drives under advanced ACLs; absent without the service.
std::function<pellix::Status(const pellix::Context&, const api::files::Target&, std::string_view, std::uint32_t)> ACLGate(
    Wiring& w) {
  if (!w.acl) return nullptr;
  auto gate = std::make_shared<acl::Gate>(*w.acl);
  return [gate, svc = w.acl](const pellix::Context& ctx, const api::files::Target& t, std::string_view path,
                             std::uint32_t mask) -> pellix::Status {
    // Personal drives and snapshots keep their roles; the trash of an ACL-managed drive
    // follows the descriptors composed through it.
    if (!t.drive.IsSharedDrive() || !t.root.snapshot_id.empty()) return pellix::Ok();
    // Reads on a drive still on roles need nothing more (the listing road asks nothing);
    // writes are checked for a migration running.
    if (t.drive.acl_type != "acl" && (mask & acl::kGateWriteBits) == 0) return pellix::Ok();
    auto drive = tvorm::ParseUuid(t.drive.id);
    if (!drive) return pellix::Ok();
    if (!t.acl_state) t.acl_state = std::make_shared<acl::GateRequest>();
    auto& r = *std::static_pointer_cast<acl::GateRequest>(t.acl_state);
    auto st = t.root.is_trash ? gate->RequireTrash(ctx, r, *drive, t.user_id, path, mask)
                              : gate->Require(ctx, r, *drive, t.user_id, path, mask);
    if (!st && acl::IsErrCode(st.error(), acl::kDriveMigrating)) {
      return pellix::Fail(pellix::WithDetail(std::move(st).error(), api::files::GateAnswer{423, "DRIVE_MIGRATING"}));
    }
    return st;
  };
}

// The gate's state of a request on the data tree or the trash of an ACL-managed shared
// drive (outside snapshots), kept on the target so the request asks once; null elsewhere,
// where roles decide what the listing and details show.
acl::GateRequest* ListingGateOf(const api::files::Target& t, model::Uuid& drive) {
  if (!t.drive.IsSharedDrive() || !t.root.snapshot_id.empty() || t.drive.acl_type != "acl") {
    return nullptr;
  }
  auto id = tvorm::ParseUuid(t.drive.id);
  if (!id) return nullptr;
  drive = *id;
  if (!t.acl_state) t.acl_state = std::make_shared<acl::GateRequest>();
  return std::static_pointer_cast<acl::GateRequest>(t.acl_state).get();
}

// The per-file routes of drives, with the pool states, the identity service's names
// and the users table behind them.
api::Handlers FileRoutes(Wiring& w, const std::shared_ptr<const api::Filters>& filters,
                         const pellix::logger::LoggerPtr& log, std::weak_ptr<api::filebatch::FileBatch> batch) {
  auto deps = std::make_shared<api::files::Deps>();
  deps->log = log;
  deps->db = w.app.DBService();
  deps->reads = w.access_reads;
  deps->filters = filters;
  deps->listing_snapshots = std::make_shared<listing::Snapshots>();
  deps->listing_statuses = std::make_shared<listing::Statuses>();
  deps->nfs_repair = NFSPermissionRepairOf();
  deps->activity = WebActivity(w);
  if (auto user_of = IdentityUserOf(w)) {
    deps->activity_user = [user_of](const std::string& id) -> pellix::Result<api::files::ActivityUser> {
      PX_ASSIGN_OR_RETURN(auto u, user_of(id));
      return api::files::ActivityUser{
          .id = id, .avatar = u.GetAvatarPath(), .full_name = u.full_name.empty() ? u.Name() : u.full_name};
    };
  }
  if (auto facade = w.drives) {
    deps->activity_drive = [facade](const std::string& id) -> pellix::Result<api::files::ActivityDrive> {
      if (!tvorm::ParseUuid(id)) return api::files::ActivityDrive{.id = id};
      auto d = facade->GetDrive(pellix::Context::Background(), id);
      if (!d && pellix::Is(d.error(), drives::kDriveNotFound)) return api::files::ActivityDrive{.id = id};
      if (!d) return pellix::Fail(d.error());
      return api::files::ActivityDrive{.id = id, .name = d->name, .is_shared = d->IsSharedDrive()};
    };
  }
  deps->pool_status = PoolStatus(w);
  deps->trashed = AfterTrash(w);
  deps->removed = AfterRemoval(w);
  // Asynchronous item restores run as operations of the batch registry.
  deps->start_async = [batch](const std::string& async_id, const std::string& user_id,
                              std::function<int(const pellix::Context&)> step) -> pellix::Status {
    auto b = batch.lock();
    if (!b) return pellix::Fail(pellix::Error(pellix::Kind::kUnavailable, "batch operations stopped"));
    return b->StartAsync(async_id, user_id, std::move(step));
  };
  // A restore checks the drive's quota, brings the access lists of what it made in line
  // and tells the drive's people.
  if (w.tvdc) deps->available_bytes = api::files::QuotaLeft(tvdc::quota::NewClientSource(w.tvdc));
  if (auto svc = w.acl) {
    deps->acl_plan = [svc, log](const pellix::Context& ctx, const drives::Drive& drive, const fileops::Outcome& done) {
      ACLFollowUp(svc, log, ctx, drive, done.plan);
    };
  }
  if (auto n = w.resource_notifier) {
    deps->resource_created = [n](const std::string& full_path) { n->ResourceCreatedFromPath(full_path); };
    deps->resource_updated = [n](const std::string& full_path) { n->ResourceUpdatedFromPaths(full_path, full_path); };
  }
  deps->full_names = SharedOwnerNamesOf(w);
  deps->username = [db = deps->db](const pellix::Context& ctx, const std::string& id) -> pellix::Result<std::string> {
    PX_ASSIGN_OR_RETURN(auto row, db->QueryRow(ctx, "SELECT username FROM users WHERE id::text = $1", id));
    if (!row) return pellix::Fail(pellix::Error(pellix::kNotFound, fmt::format("user {} not found", id)));
    return std::string((*row)[0].Text());
  };
  deps->streaming = w.streaming;
  if (auto uploads = w.uploads) {
    deps->upload = [uploads](api::tree::Context& c, const api::files::Target& t) {
      api::uploads::UploadIntoDrive(*uploads, c, t.drive, t.root, t.path, t.user_id);
    };
    deps->upload_thumbnail = [uploads](api::tree::Context& c, const api::files::Target& t, drives::FileTime mtime) {
      api::uploads::UploadThumbnail(*uploads, c, t.drive, t.path, t.user_id, mtime);
    };
  }
  auto root_config = w.app.GetConfig().value_or(brevane::application::Config());
  deps->download_archive = ArchiveDownloads(
      *deps, w.identity,
      inflight::Limiter::New(
          {.per_user = static_cast<std::size_t>(std::max<std::int64_t>(0, root_config.GetInt("archive.maxPerUser", 4))),
           .total = static_cast<std::size_t>(std::max<std::int64_t>(0, root_config.GetInt("archive.maxTotal", 32)))}),
      log, w.acl);
  // Accounts as the host's files list them (under hostRoot); owner names kept while the
  // user database's file is unchanged, which is looked at once a second at most (every
  // listing shows owners).
  auto accounts = std::make_shared<const osext::AccountFiles>(tvpath::HostRoot());
  deps->uid_of_name = [accounts](const std::string& name) { return accounts->UserID(name); };
  deps->name_of_uid = [names = std::make_shared<osext::CachedUserNames>(
                           pellix::path::Join({tvpath::HostRoot(), "etc/passwd"}),
                           [accounts](uid_t uid) { return accounts->UserName(uid); }, std::chrono::seconds(1))](
                          uid_t uid) { return names->Of(uid); };
  if (std::shared_ptr<thumbnail::Manager> thumbs = w.thumbnails) {
    deps->make_thumbnail = [thumbs, notice = w.registered->Named("api.thumbnail-ready", ThumbnailReadyNotices(w.notifications))](
                               const pellix::Context& ctx, const tvpath::DriveFilePath& file) {
      return thumbs->Get(ctx, file, {notice(file)});
    };
    // A moved item's thumbnail follows it on the manager's workers; the move does not wait.
    deps->move_thumbnail = ThumbnailMoved(w);
  }
  deps->require_acl = ACLGate(w);
  // Files of photo backup folders tell so, and show their live-photo assets when asked.
  if (auto pb = w.photo_backup) {
    deps->in_photo_backup_folder = [pb](const std::string& full) { return pb->IsPhotoBackupPath(full); };
    deps->media_asset = [pb, log](const drives::Drive& d, const std::string& full) {
      return api::photobackup::MediaAssetEntry(pb.get(), d, full, log);
    };
  }
  if (auto svc = w.acl) {
    auto gate = std::make_shared<acl::Gate>(*svc);
    deps->acl_visible = [gate, log](const pellix::Context& ctx, const api::files::Target& t)
        -> std::function<bool(std::string_view)> {
      model::Uuid drive;
      auto* r = ListingGateOf(t, drive);
      if (r == nullptr) return nullptr;
      if (!t.root.is_trash) return gate->ReadableChildren(ctx, *r, drive, t.user_id, t.path);
      // A trash folder's names are judged together, from one batch of composed descriptors.
      std::vector<std::string> names;
      auto read = t.drive.ReadDir(ctx, t.root, t.path, [&](const osext::DirEntry& e) {
        names.push_back(e.name);
        return true;
      });
      if (!read) {
        log->Warn("list trash {}/{}: read folder for its permissions: {}", t.drive.id, t.path, read.error());
        return [](std::string_view) { return false; };
      }
      auto shown = gate->ReadableTrashNames(ctx, *r, drive, t.user_id, t.path, names);
      if (!shown) return nullptr;
      return [shown = std::move(*shown)](std::string_view name) { return shown.contains(std::string(name)); };
    };
    deps->acl_attrs_hidden = [gate](const pellix::Context& ctx, const api::files::Target& t,
                                    const std::vector<std::string>& paths) -> pellix::Result<std::vector<bool>> {
      model::Uuid drive;
      auto* r = ListingGateOf(t, drive);
      if (r == nullptr) return std::vector<bool>();
      if (t.root.is_trash) return gate->TrashAttributesHidden(ctx, *r, drive, t.user_id, paths);
      return gate->AttributesHidden(ctx, *r, drive, t.user_id, paths);
    };
    // The views the service reads for the caller, as the entries show them.
    deps->acl_item = [svc](const pellix::Context& ctx, const api::files::Target& t,
                           std::string_view path) -> pellix::Result<api::files::ACLView> {
      PX_ASSIGN_OR_RETURN(auto drive, tvorm::ParseUuid(t.drive.id));
      while (!path.empty() && path.front() == '/') path.remove_prefix(1);
      PX_ASSIGN_OR_RETURN(auto info, svc->GetFileACL(ctx, drive, path, t.user_id, t.root.is_trash));
      return api::acl::ToFileACL(info);
    };
    deps->acl_page = [svc](const pellix::Context& ctx, const api::files::Target& t,
                           const std::vector<std::string>& paths) -> pellix::Result<std::vector<api::files::ACLView>> {
      PX_ASSIGN_OR_RETURN(auto drive, tvorm::ParseUuid(t.drive.id));
      // The descriptors the listing's filter read for this request are not read again.
      acl::CoreService::KnownDescriptors known;
      if (!t.root.is_trash && t.acl_state) known = acl::Gate::Known(*std::static_pointer_cast<acl::GateRequest>(t.acl_state), drive);
      PX_ASSIGN_OR_RETURN(auto infos, svc->GetFilesACL(ctx, drive, paths, t.user_id, t.root.is_trash, known));
      std::vector<api::files::ACLView> views;
      views.reserve(infos.size());
      // Items sharing a view are rendered once.
      const acl::ACLInfo* last = nullptr;
      for (const auto& info : infos) {
        if (info.get() == last) {
          views.push_back(views.back());
          continue;
        }
        views.push_back(api::acl::ToFileACL(*info));
        last = info.get();
      }
      return views;
    };
    deps->acl_created = [svc, log](const pellix::Context& ctx, const api::files::Target& t, std::string_view path) {
      ACLFollowUp(svc, log, ctx, t.drive, {fileops::PlanEntry{std::string(path), true, fileops::PlanAction::kReset}});
    };
  }
  return api::files::Routes(std::move(deps));
}

}  // namespace

namespace {

// The active shared drives a user reaches, as the trash list reads them.
std::function<pellix::Result<std::vector<model::SharedDrive>>(const pellix::Context&, const model::Uuid&)>
SharedDrivesOfUser(Wiring& w) {
  if (!w.shared_drives) return {};
  return [shared = w.shared_drives](const pellix::Context& ctx, const model::Uuid& user) {
    return shared->GetSharedDrives(ctx, {.user_id = user,
                                         .status = std::string(model::kSharedDriveActive),
                                         .with_members = true,
                                         .with_encryption = true,
                                         .with_groups = true,
                                         .include_nfs_isolated = true});
  };
}

std::function<pellix::Result<std::map<std::string, std::string>>()> PoolStatuses(Wiring& w) {
  if (!w.pools) return {};
  return [pools = w.pools]() -> pellix::Result<std::map<std::string, std::string>> {
    PX_ASSIGN_OR_RETURN(auto all, pools->GetAllStoragePools());
    std::map<std::string, std::string> out;
    for (const auto& p : all) out[p.pool.id] = p.pool.status;
    return out;
  };
}

}  // namespace

std::function<bool()> StorageReady(Wiring& w) {
  if (!w.pools) return {};
  return [pools = w.pools]() {
    for (const auto& [id, state] : pools->GetAllProvisionStates()) {
      if (state == multipool::ProvisionState::kProvisioned) return true;
    }
    return false;
  };
}

pellix::Result<std::unique_ptr<subsystem::Subsystem>> NewAPI(Wiring& w) {
  auto root = w.app.GetConfig().value_or(brevane::application::Config());
  // Copies note their staging folders in the service root, beside the archives.
  fileops::SetStagingJournal(tvpath::HostDir("/srv/.tavix-drive/.copy-staging"));
  auto log = w.app.Logger("api");
  // While the database is away (its change session is down), a failure of ours is told as
  // unavailable on both routers: the client tries again.
  api::SetServiceAway([db = w.app.DBService()] { return !db->Changes().live; });
  pellix::http::router::SetInternalErrorHandler(api::LegacyInternalError);
  api::FilterDeps deps{.log = log,
                       .db = w.app.DBService(),
                       .groups = GroupsOf(w),
                       .identity_owner = w.identity_owner ? w.identity_owner : api::IdentityOwner(w.identity),
                       .drives = w.drives,
                       .reads = w.access_reads};
  // Role changes wait while advanced ACLs hold a drive's permissions or work on them;
  // content waits while a migration to them runs.
  if (auto svc = w.acl) {
    deps.acl_managed = [svc](const pellix::Context& ctx, const model::Uuid& id) -> pellix::Result<bool> {
      PX_ASSIGN_OR_RETURN(auto st, svc->State(ctx, acl::Ref{id, "", false}));
      return st.state == acl::State::kACL || st.status != acl::Status::kIdle;
    };
    deps.drive_migrating = [svc, db = w.app.DBService(), reads = w.access_reads](
                               const pellix::Context& ctx, std::string_view id) -> pellix::Result<bool> {
      // USB drives and ids that name no drive have no migration.
      auto uuid = tvorm::ParseUuid(id);
      if (!uuid) return false;
      // With the service off no drive migrates: the switch is the kept answer of the
      // reads the drive changes keep true, so a write asks the database nothing then.
      PX_ASSIGN_OR_RETURN(auto on, pellix::database::QueryRowThrough(reads.get(), *db, ctx,
                                                                     "SELECT enable FROM services WHERE id = $1::uuid",
                                                                     tvorm::ToString(model::kACLService.id)));
      if (!on || !(*on)[0].Bool().value_or(false)) return false;
      PX_ASSIGN_OR_RETURN(auto st, svc->State(ctx, acl::Ref{*uuid, "", false}));
      return st.status == acl::Status::kMigrating;
    };
  }
  // The upload rows are gated by the drive their upload writes into.
  if (w.uploads && w.uploads->store) {
    deps.upload_target = [store = w.uploads->store](const pellix::Context& ctx,
                                                    const std::string& id) -> pellix::Result<std::optional<std::string>> {
      auto info = store->GetUpload(ctx, id);
      if (!info) {
        if (pellix::KindOf(info.error()) == pellix::Kind::kNotFound) return std::optional<std::string>();
        return pellix::Fail(std::move(info).error());
      }
      auto get = [&](const char* key) {
        auto it = info->meta_data.find(key);
        return it == info->meta_data.end() ? std::string() : it->second;
      };
      // A client's thumbnail is staged in its drive's folder (".uploads"), or beside the
      // picture on a USB drive, and ends in the thumbnail tree: its drive is the one it
      // is staged in.
      if (get("is-thumbnail") == "true") {
        std::string bin = get("upload-bin-path");
        if (const auto at = bin.rfind("/.uploads/"); at != std::string::npos) return std::optional<std::string>(bin.substr(0, at) + "/.data");
        return std::optional<std::string>(std::move(bin));
      }
      std::string target = get("upload-final-path");
      if (target.empty()) return std::optional<std::string>();
      return std::optional<std::string>(std::move(target));
    };
  }
  // An encrypted drive whose key is not loaded shows a bare folder: its files routes wait
  // for its unlock.
  if (w.drives) {
    deps.drive_locked = [drives = w.drives, slot = w.encryptor_slot](const pellix::Context& ctx,
                                                                      std::string_view id) -> pellix::Result<bool> {
      auto* encryptor = slot ? slot->get() : nullptr;
      if (!encryptor) return false;
      // Every files request asks: each thread keeps the room of the drive it asked for
      // last and that drive's data folder's path, built again only when the fields it is
      // made of changed.
      struct Kept {
        std::string id;
        drives::Drive drive;
        std::string type, volume, dir, data_folder;
      };
      thread_local Kept kept;
      kept.id.assign(id);
      if (auto got = drives->GetDriveInto(ctx, kept.id, kept.drive); !got) {
        if (pellix::Is(got.error(), drives::kDriveNotFound)) return false;
        return pellix::Fail(std::move(got).error());
      }
      const drives::Drive& drive = kept.drive;
      if (drive.type == drives::kDriveTypeUSB) return false;
      if (kept.data_folder.empty() || kept.type != drive.type || kept.volume != drive.volume_uuid ||
          kept.dir != drive.DirName()) {
        kept.type = drive.type;
        kept.volume = drive.volume_uuid;
        kept.dir = drive.DirName();
        kept.data_folder = drive.DrivePath()->String() + "/.data";
      }
      // Where the rule is the data folder's mode (eCryptfs), the mode is read from the
      // drive root the process holds open, whose path is vouched for by its watches (an
      // unlock mounts over the folder, which they report), instead of walking the whole
      // path per request. Where the folder is not to be held or opened, the encryptor
      // reads it as ever.
      if (encryptor->LockedByDataFolderMode(0).has_value()) {
        if (auto root = drives::OpenDriveRoot(kept.data_folder)) {
          struct stat st {};
          if (::fstat((*root)->get(), &st) == 0) {
            if (auto locked = encryptor->LockedByDataFolderMode(st.st_mode)) return *locked;
          }
        }
      }
      auto locked = encryptor->CheckIfResourceDriveLockedV2(*drive.DrivePath());
      if (!locked) {
        // A drive whose folder is not there (a profile without its drive yet) holds
        // nothing to lock: its route answers for the missing folder.
        struct stat st {};
        if (::stat(drive.DrivePath()->String().c_str(), &st) != 0 && errno == ENOENT) return false;
      }
      return locked;
    };
  }
  auto filters = std::make_shared<const api::Filters>(std::move(deps));
  w.drive_gate = filters->Gate();
  api::routes::Conditions conditions{
      .testing = root.GetBool("testing"), .zfs = w.storage_kind == "ZFS", .instant_support = w.instant_support != nullptr};
  auto batch_drives =
      w.drives ? w.drives : std::make_shared<const drives::Drives>(w.app.DBService(), GroupsOf(w));
  // Entries that leave a shared drive's trash (the trash and batch routes tell them); the
  // ACL service drops what it composed for them.
  auto trash_removed = std::make_shared<observer::Stream<model::TrashRemovedEvent>>();
  if (w.acl) acl::OnTrashRemovedEvents(w.acl, *trash_removed);
  auto batch = FileBatch(w, filters, batch_drives, log, trash_removed);
  api::Handlers built = FileRoutes(w, filters, log, batch);
  if (w.group_service) {
    built.merge(api::groups::Handlers(std::make_shared<const api::groups::Deps>(
        api::groups::Deps{.log = log, .db = w.app.DBService(), .groups = w.group_service, .filters = filters, .acl = w.acl})));
  }
  built.merge(api::userstate::Handlers(std::make_shared<const api::userstate::Deps>(api::userstate::Deps{
      .filters = filters, .store = userstate::NewManager(w.app.DBService(), w.app.Logger("userStateManager"))})));
  // Test builds list made-up catalogue events and inject events into the event log.
  if (conditions.testing) {
    built.merge(api::testingapi::Handlers(std::make_shared<const api::testingapi::Deps>(api::testingapi::Deps{
        .filters = filters, .report = [events = w.event_log](const google::protobuf::Message& m) {
          if (events) events->Report(&m);
        }})));
  }
  *w.copy_running = [weak = std::weak_ptr<const api::filebatch::FileBatch>(batch)](const std::string& drive_id) {
    auto b = weak.lock();
    return b && b->ContentCopyRunning(drive_id);
  };
  built.merge(batch->Routes());
  if (w.file_sharing) built.merge(FileSharingRoutes(w));
  // The photo backup routes and the paired-video row; without the manager they answer 501.
  if (w.photo_backup) {
    built.merge(api::photobackup::Handlers(std::make_shared<const api::photobackup::Deps>(api::photobackup::Deps{
        .filters = filters,
        .db = w.app.DBService(),
        .manager = w.photo_backup,
        .identity_user = IdentityUserOf(w),
        .folder_created = w.photo_backup_folder_created,
        .wrapper = {.db = w.app.DBService(), .filters = filters, .pool_status = PoolStatus(w)},
        .require_acl = ACLGate(w),
        .uploads = w.uploads})));
  }
  // The families built by earlier entries of the table.
  for (const auto& [key, handler] : w.api_handlers) built.emplace(key, handler);
  // A built row whose filter nobody provides would pass every request: the start stops.
  PX_TRY(api::UnknownFilter(conditions, built));
  auto tree = api::NewTree(filters, conditions, built, {api::middleware::CaptureGinRoute()});
  log->Info("acl: registered /v2/drives/:driveId ACL + /v2/acl/jobs + /v1/services/acl/migration endpoints");
  auto legacy = api::UnbuiltLegacyRouter({});
  legacy->Use([](pellix::http::Handler next) { return api::middleware::CaptureMuxRoute(std::move(next)); });
  w.servers.RegisterInternalHTTPHandler("/api", api::MountUnderAPI(legacy, tree));
  w.servers.RegisterInternalHTTPHandler("/public/api", legacy->Router()->AsHandler());
  // The log folder, as the topic logs default it.
  std::string folder = root.GetString("log.folder", "logs");
  std::string metrics_file = (std::filesystem::path(folder) / "metrics.txt").string();
  // The legacy resource copy and move routes, and the trash routes (list, restore, delete for good).
  std::vector<brevane::restful::API> routes = batch->LegacyRoutes();
  for (auto& r : api::trashroutes::TrashRoutes(std::make_shared<const api::trashroutes::Deps>(api::trashroutes::Deps{
           .log = log, .db = w.app.DBService(), .drives = batch_drives, .filters = filters,
           .storage_ready = StorageReady(w), .full_names = OwnerNamesOf(w),
           .account_name = [accounts = std::make_shared<const osext::AccountFiles>(tvpath::HostRoot())](
                               std::uint32_t uid) { return accounts->UserName(static_cast<uid_t>(uid)); },
           .shared_drives = SharedDrivesOfUser(w), .pool_statuses = PoolStatuses(w),
           .trash_removed = trash_removed, .acl = w.acl, .activity = WebActivity(w),
           .thumbnail_removed = ThumbnailRemoved(w),
           .restored = w.resource_notifier
                           ? std::function<void(const std::string&, const tvpath::DriveFilePath&)>(
                                 [n = w.resource_notifier](const std::string& old_web_path,
                                                           const tvpath::DriveFilePath& restored) {
                                   n->ResourceUpdated(old_web_path, restored);
                                 })
                           : nullptr,
           .removed = TrashItemRemoved(w, batch_drives)}))) {
    routes.push_back(std::move(r.api));
  }
  // The legacy streaming route (a drive's video as HLS).
  for (auto& r : api::streamingroutes::Routes(std::make_shared<const api::streamingroutes::Deps>(
           api::streamingroutes::Deps{.log = log, .db = w.app.DBService(), .drives = batch_drives,
                                      .storage_ready = StorageReady(w), .acl = api::archives::NewServiceACLReads(w.acl),
                                      .streaming = w.streaming}))) {
    routes.push_back(std::move(r));
  }
  // The legacy routes of one item of the own personal drive or of a shared drive.
  {
    auto resources = std::make_shared<api::resources::Deps>();
    resources->log = log;
    resources->db = w.app.DBService();
    resources->drives = batch_drives;
    resources->filters = filters;
    resources->storage_ready = StorageReady(w);
    resources->full_names = OwnerNamesOf(w);
    // The deleter a trashed item names, and the owner of what is made: the host's accounts.
    resources->uid_of_name = [accounts = std::make_shared<const osext::AccountFiles>(tvpath::HostRoot())](
                                 const std::string& name) { return accounts->UserID(name); };
    resources->trashed = AfterTrash(w);
    resources->removed = AfterRemoval(w);
    if (w.tvdc) {
      resources->quota = [tvdc = w.tvdc](const pellix::Context& ctx,
                                         const std::string& path) -> pellix::Result<std::pair<std::int64_t, std::int64_t>> {
        PX_ASSIGN_OR_RETURN(auto q, tvdc->DriveQuotaGet(ctx, path, true));
        if (!q) return std::pair<std::int64_t, std::int64_t>{0, 0};
        return std::pair<std::int64_t, std::int64_t>{q->limit, q->usage};
      };
    }
    resources->acl = api::archives::NewServiceACLReads(w.acl);
    if (auto svc = w.acl) {
      resources->acl_created = [svc, log](const pellix::Context& ctx, const drives::Drive& drive, const std::string& path) {
        ACLFollowUp(svc, log, ctx, drive, {fileops::PlanEntry{path, true, fileops::PlanAction::kReset}});
      };
    }
    for (auto& r : api::resources::Routes(resources)) routes.push_back(std::move(r.api));
  }
  // Items read out of snapshots and restored from them, and the pending snapshot deletions.
  {
    auto snaps = std::make_shared<api::snapshots::resources::Deps>();
    snaps->log = log;
    snaps->db = w.app.DBService();
    snaps->drives = batch_drives;
    snaps->storage_ready = StorageReady(w);
    // An encrypted drive's snapshot is mounted with its pool's cached password before it
    // is read, by the pool encryption manager, built after this entry.
    snaps->unlock = SnapshotDriveLocker(w.drive_locker_slot).check_and_unlock_drive;
    snaps->full_names = OwnerNamesOf(w);
    snaps->on_found_pool = [filters](const pellix::Context& ctx, const drives::Drive& drive) {
      return filters->CheckSharedDrivesOnFoundPoolByIDs(ctx, {drive.id});
    };
    snaps->pool_status = PoolStatus(w);
    if (w.tvdc) snaps->available_bytes = api::files::QuotaLeft(tvdc::quota::NewClientSource(w.tvdc));
    auto accounts = std::make_shared<const osext::AccountFiles>(tvpath::HostRoot());
    snaps->uid_of_name = [accounts](const std::string& name) { return accounts->UserID(name); };
    snaps->name_of_uid = [accounts](uid_t uid) { return accounts->UserName(uid); };
    if (auto svc = w.acl) {
      snaps->acl_plan = [svc, log](const pellix::Context& ctx, const drives::Drive& drive, const fileops::Outcome& done) {
        ACLFollowUp(svc, log, ctx, drive, done.plan);
      };
    }
    if (auto n = w.resource_notifier) {
      snaps->resource_created = [n](const std::string& full_path) { n->ResourceCreatedFromPath(full_path); };
      snaps->resource_updated = [n](const std::string& full_path) { n->ResourceUpdatedFromPaths(full_path, full_path); };
    }
    snaps->activity = WebActivity(w);
    if (auto cleaner = w.subvol_cleaner) snaps->pending_deletions = [cleaner] { return cleaner->Items(); };
    snaps->deletions = w.snapshot_deletions;
    for (auto& r : api::snapshots::resources::Routes(snaps)) routes.push_back(std::move(r.api));
  }
  // Searches, over the legacy route and the internal websocket.
  // The walkers all searches share ("search.walkers"), and the searches in flight per user
  // and in total ("search.maxPerUser", "search.maxTotal"): far above what a web client runs.
  (void)search::ConfigureWalkers(static_cast<std::size_t>(std::max<std::int64_t>(1, root.GetInt("search.walkers", 8))));
  api::searchroutes::Deps search{
      .log = log,
      .db = w.app.DBService(),
      .drives = batch_drives,
      .storage_ready = StorageReady(w),
      .full_names = OwnerNamesOf(w),
      // Hits on drives under advanced ACLs only where the caller may read them.
      .acl = api::searchroutes::NewServiceACLGate(w.acl),
      .limiter = inflight::Limiter::New(
          {.per_user = static_cast<std::size_t>(std::max<std::int64_t>(0, root.GetInt("search.maxPerUser", 8))),
           .total = static_cast<std::size_t>(std::max<std::int64_t>(0, root.GetInt("search.maxTotal", 64)))})};
  for (auto& r : api::searchroutes::Routes(std::make_shared<const api::searchroutes::Deps>(search))) {
    routes.push_back(std::move(r.api));
  }
  search.log = w.app.Logger("rpc");
  auto stop_rpc = ServeRPC(w, std::make_shared<const api::searchroutes::Deps>(std::move(search)));
  return std::make_unique<API>(std::move(log), w.app.Logger("app"), std::move(metrics_file), std::move(batch),
                               std::move(routes), std::move(stop_rpc));
}

}  // namespace tavix::cmd::subsystems
