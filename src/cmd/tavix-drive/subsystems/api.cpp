// The daemon's own router under "/api": built from the route table with the filters of
// the API layer and mounted on the internal server behind every legacy row a family
// registers; the legacy rows of families not built yet answer 501 there, before it.
// At the stop the request-duration histogram is written to the log folder.
#include <filesystem>

#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "cmd/tavix-drive/subsystems/identity.h"
#include "cmd/tavix-drive/subsystems/wiring.h"
#include "internal/archive/download.h"
#include "internal/api/groups/groups.h"
#include "internal/api/filebatch/filebatch.h"
#include "internal/api/searchroutes/searchroutes.h"
#include "internal/api/files/files.h"
#include "internal/api/trashroutes/trashroutes.h"
#include "internal/api/uploads/uploads.h"
#include "internal/api/middleware/route_capture.h"
#include "internal/api/register.h"
#include "pellix/fileio/beneath.h"
#include "pellix/fileio/fileio.h"
#include "internal/storage/multipool/multipool.h"
#include "internal/wss/wss.h"
#include "pellix/http/abort.h"
#include "pellix/metrics/metrics.h"
#include "pkg/osext/owner.h"
#include "pkg/tvorm/codec.h"
#include "pkg/zulmgo/helper/helper.h"
#include "pkg/zulmgo/zulmgo.h"

namespace tavix::cmd::subsystems {

namespace {

class API final : public subsystem::Subsystem {
 public:
  API(pellix::logger::LoggerPtr log, std::string metrics_file, std::shared_ptr<api::filebatch::FileBatch> batch,
      std::vector<brevane::restful::API> routes, std::function<void()> stop_rpc)
      : log_(std::move(log)), metrics_file_(std::move(metrics_file)), batch_(std::move(batch)), routes_(std::move(routes)),
        stop_rpc_(std::move(stop_rpc)) {}
  std::string_view Name() const override { return "api"; }
  std::vector<brevane::restful::API> Routes() override { return routes_; }
  void Stop() override {
    stop_rpc_();
    batch_->Stop();
    if (auto st = pellix::fileio::WriteFileAtomic(metrics_file_, pellix::metrics::Default().Dump(), 0600); !st) {
      log_->Warn("write {}: {}", metrics_file_, st.error());
    }
  }

 private:
  pellix::logger::LoggerPtr log_;
  std::string metrics_file_;
  std::shared_ptr<api::filebatch::FileBatch> batch_;
  std::vector<brevane::restful::API> routes_;
  std::function<void()> stop_rpc_;
};

// The batch operations and folder sizes. Their completion notifications are logged
// until the realtime notification manager takes them.
std::shared_ptr<api::filebatch::FileBatch> FileBatch(Wiring& w, const std::shared_ptr<const api::Filters>& filters,
                                                     std::shared_ptr<const drives::Drives> drives,
                                                     const pellix::logger::LoggerPtr& log) {
  return std::make_shared<api::filebatch::FileBatch>(api::filebatch::Deps{
      .log = log,
      .db = w.app.DBService(),
      .filters = filters,
      .drives = std::move(drives),
      .identity_owner = api::IdentityOwner(w.identity),
      .notify = [log](const batchjobs::Notification& n) {
        log->Info("notification {} for {}: {}", n.event, n.user_id, boost::json::serialize(n.data));
      },
      .storage_ready = StorageReady(w)});
}

// Folders and selections streamed as archives. At a drive's root the archive is named
// after the drive, a personal drive after its user ("Ann's Drive"). Every status other
// than 200 is answered with a null body while nothing was sent yet.
std::function<void(api::tree::Context&, const api::files::Target&, const std::vector<std::string>&, const std::string&)>
ArchiveDownloads(const api::files::Deps& deps, const pellix::logger::LoggerPtr& log) {
  return [log, username = deps.username, full_names = deps.full_names](
             api::tree::Context& c, const api::files::Target& t, const std::vector<std::string>& files,
             const std::string& algo) {
    archive::FolderDownload d{.folder = t.path, .files = files, .algo = algo};
    if (t.path == "/" || t.path.empty()) {
      d.name = t.drive.name;
      if (t.drive.IsPersonalDrive()) {
        auto user = username(c.Req.ctx, t.user_id);
        if (!user) {
          log->Error("get user details failed: {}", user.error());
          return c.JSON(pellix::Is(user.error(), pellix::kNotFound) ? 403 : 500, nullptr);
        }
        std::string first;
        if (full_names) {
          if (auto names = full_names(); names) {
            if (auto it = names->find(*user); it != names->end()) first = it->second.first_name;
          }
        }
        d.name = fmt::format("{}'s Drive", first.empty() ? *user : first);
      }
    }
    auto root = pellix::fileio::OpenRoot(t.drive.DrivePath()->GetDataPath("").RootDir());
    if (!root) {
      log->Error("failed to download directory: {}", root.error());
      return c.JSON(500, nullptr);
    }
    d.root = root->get();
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

// The identity service's names by its user names, and by the system accounts the users
// table gives its users (files and the trash record those accounts).
std::function<pellix::Result<model::NameMap>()> FullNames(std::shared_ptr<zulmgo::Client> identity,
                                                          std::shared_ptr<pellix::database::Service> db) {
  if (!identity) return {};
  return [identity, db]() -> pellix::Result<model::NameMap> {
    PX_ASSIGN_OR_RETURN(auto names, zulmgo::helper::GetUserFullNameMap(*identity));
    PX_ASSIGN_OR_RETURN(auto by_id, zulmgo::helper::GetIDUserFullNameMap(*identity));
    PX_ASSIGN_OR_RETURN(auto rows, db->Query(pellix::Context::Background(), "SELECT id::text, username FROM users"));
    for (const auto& row : rows) {
      auto id = tvorm::ParseUuid(row[0].Text());
      if (!id) continue;
      if (auto it = by_id.find(*id); it != by_id.end()) names[std::string(row[1].Text())] = it->second;
    }
    return names;
  };
}

// The per-file routes of drives, with the pool states, the identity service's names
// and the users table behind them.
api::Handlers FileRoutes(Wiring& w, const std::shared_ptr<const api::Filters>& filters,
                         const pellix::logger::LoggerPtr& log) {
  auto deps = std::make_shared<api::files::Deps>();
  deps->log = log;
  deps->db = w.app.DBService();
  deps->filters = filters;
  if (auto pools = w.pools) {
    deps->pool_status = [pools](const std::string& id) -> pellix::Result<std::string> {
      PX_ASSIGN_OR_RETURN(auto pool, pools->GetStoragePool(id));
      return pool.pool.status;
    };
  }
  if (auto identity = w.identity) {
    deps->full_names = FullNames(identity, deps->db);
  }
  deps->username = [db = deps->db](const pellix::Context& ctx, const std::string& id) -> pellix::Result<std::string> {
    PX_ASSIGN_OR_RETURN(auto row, db->QueryRow(ctx, "SELECT username FROM users WHERE id::text = $1", id));
    if (!row) return pellix::Fail(pellix::Error(pellix::kNotFound, fmt::format("user {} not found", id)));
    return std::string((*row)[0].Text());
  };
  if (auto uploads = w.uploads) {
    deps->upload = [uploads](api::tree::Context& c, const api::files::Target& t) {
      api::uploads::UploadIntoDrive(*uploads, c, t.drive, t.root, t.path, t.user_id);
    };
  }
  deps->download_archive = ArchiveDownloads(*deps, log);
  deps->uid_of_name = osext::GetUserID;
  deps->name_of_uid = osext::UserNameOfUID;
  return api::files::Routes(std::move(deps));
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

std::function<pellix::Result<model::NameMap>()> IdentityFullNames(std::shared_ptr<zulmgo::Client> identity,
                                                                  std::shared_ptr<pellix::database::Service> db) {
  return FullNames(std::move(identity), std::move(db));
}

pellix::Result<std::unique_ptr<subsystem::Subsystem>> NewAPI(Wiring& w) {
  auto root = w.app.GetConfig().value_or(brevane::application::Config());
  auto log = w.app.Logger("api");
  api::FilterDeps deps{
      .log = log, .db = w.app.DBService(), .groups = GroupsOf(w), .identity_owner = api::IdentityOwner(w.identity)};
  auto filters = std::make_shared<const api::Filters>(std::move(deps));
  api::routes::Conditions conditions{.testing = root.GetBool("testing"), .zfs = w.storage_kind == "ZFS"};
  api::Handlers built = FileRoutes(w, filters, log);
  if (w.group_service) {
    built.merge(api::groups::Handlers(std::make_shared<const api::groups::Deps>(
        api::groups::Deps{.log = log, .db = w.app.DBService(), .groups = w.group_service, .filters = filters})));
  }
  auto batch_drives =
      w.drives ? w.drives : std::make_shared<const drives::Drives>(w.app.DBService(), GroupsOf(w));
  auto batch = FileBatch(w, filters, batch_drives, log);
  *w.copy_running = [weak = std::weak_ptr<const api::filebatch::FileBatch>(batch)](const std::string& drive_id) {
    auto b = weak.lock();
    return b && b->ContentCopyRunning(drive_id);
  };
  built.merge(batch->Routes());
  // The families built by earlier entries of the table.
  for (const auto& [key, handler] : w.api_handlers) built.emplace(key, handler);
  auto tree = api::NewTree(filters, conditions, built, {api::middleware::CaptureGinRoute()});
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
           .storage_ready = StorageReady(w), .full_names = FullNames(w.identity, w.app.DBService())}))) {
    routes.push_back(std::move(r.api));
  }
  // Searches, over the legacy route and the internal websocket.
  api::searchroutes::Deps search{.log = log, .db = w.app.DBService(), .drives = batch_drives,
                                 .storage_ready = StorageReady(w), .full_names = FullNames(w.identity, w.app.DBService())};
  for (auto& r : api::searchroutes::Routes(std::make_shared<const api::searchroutes::Deps>(search))) {
    routes.push_back(std::move(r.api));
  }
  search.log = w.app.Logger("rpc");
  auto stop_rpc = ServeRPC(w, std::make_shared<const api::searchroutes::Deps>(std::move(search)));
  return std::make_unique<API>(std::move(log), std::move(metrics_file), std::move(batch), std::move(routes),
                               std::move(stop_rpc));
}

}  // namespace tavix::cmd::subsystems
