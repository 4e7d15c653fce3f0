// Download archives built in the background and their routes, and the legacy download
// of files, folders and selections (pruned by the caller's rights on drives under
// advanced ACLs). The store (section
// `archive`, key `dir`) is emptied at start and made again by the pool-readiness
// callbacks whenever it has gone; the data-retention clean-up ("cleanup") removes
// archives older than three days, counted towards the pool the store lies on.
// Build progress and outcomes reach the asking user's web clients.
#include <boost/json/serialize.hpp>

#include "cmd/tavix-drive/subsystems/wiring.h"
#include "internal/api/archives/aclgate.h"
#include "internal/api/archives/archives.h"
#include "internal/archive/manager.h"
#include "internal/inflight/inflight.h"
#include "internal/storage/multipool/multipool.h"
#include "internal/tvpath/servicepath.h"
#include "pellix/path/path.h"
#include "pkg/zulmgo/helper/helper.h"
#include "pkg/zulmgo/zulmgo.h"

namespace tavix::cmd::subsystems {

namespace {

constexpr std::string_view kServiceRoot = "/srv/.tavix-drive";

// Section "archive".
struct ArchiveSettings {
  std::string dir = "/srv/.tavix-drive/.archives";  // archive.dir: below the service root, read under the host root

  static pellix::Result<ArchiveSettings> From(const brevane::application::Config& root) {
    ArchiveSettings s;
    const std::string dir = root.GetString("archive.dir", s.dir);
    const std::string clean = pellix::path::Clean(dir);
    if (dir.empty() || dir.front() != '/' || !clean.starts_with(std::string(kServiceRoot) + "/")) {
      return pellix::Failf("archive.dir {:?}: must be a folder below {}", dir, kServiceRoot);
    }
    s.dir = clean;
    return s;
  }
};

// The pool whose service folder holds the store; a store in the legacy service folder
// counts towards the legacy pool.
pellix::Result<std::string> StorePool(const std::string& dir) {
  if (auto parsed = tvpath::ParseServicePath(dir)) return parsed->first.StoragePoolID();
  if (tvpath::IsLegacyServiceSubPath(dir)) return std::string(tvpath::kLegacyStoragePoolID);
  return pellix::Failf("archive store {} lies in no service folder", dir);
}

class Archives final : public subsystem::Subsystem {
 public:
  Archives(std::shared_ptr<archive::Manager> manager, std::vector<brevane::restful::API> routes)
      : manager_(std::move(manager)), routes_(std::move(routes)) {}
  std::string_view Name() const override { return "archives"; }
  std::vector<brevane::restful::API> Routes() override { return routes_; }
  pellix::Status Start(const pellix::Context&) override {
    manager_->EnsureStore();
    return pellix::Ok();
  }
  void Stop() override { manager_->Stop(); }

 private:
  std::shared_ptr<archive::Manager> manager_;
  std::vector<brevane::restful::API> routes_;
};

}  // namespace

pellix::Result<std::unique_ptr<subsystem::Subsystem>> NewArchives(Wiring& w) {
  auto root = w.app.GetConfig().value_or(brevane::application::Config());
  PX_ASSIGN_OR_RETURN(auto settings, ArchiveSettings::From(root));
  auto log = w.app.Logger("archive");
  const std::string dir = tvpath::HostDir(settings.dir);
  auto manager = std::make_shared<archive::Manager>(archive::ManagerOptions{
      .dir = dir, .log = log, .store_pool = [dir] { return StorePool(dir); }});
  *w.archive_manager = manager;
  if (w.pools) {
    std::weak_ptr<archive::Manager> weak = manager;
    w.pools->AddOnStoragePoolReadyCallback({[weak](const pellix::Context&, const multipool::StoragePoolReadyData&) {
      if (auto m = weak.lock()) m->EnsureStore();
    }});
    w.pools->AddOnStoragePoolNotReadyCallback({[weak](const pellix::Context&, const multipool::StoragePoolNotReadyData&) {
      if (auto m = weak.lock()) m->EnsureStore();
    }});
  }
  std::function<std::string(const std::string&)> first_name;
  if (auto identity = w.identity) {
    first_name = [identity, log](const std::string& username) -> std::string {
      auto names = zulmgo::helper::GetUserFullNameMap(*identity);
      if (!names) {
        log->Warn("get users from zulmgo err: {}", names.error());
        return "";
      }
      auto it = names->find(username);
      return it == names->end() ? "" : it->second.first_name;
    };
  }
  auto drives = w.drives ? w.drives : std::make_shared<const drives::Drives>(w.app.DBService(), GroupsOf(w));
  auto deps = std::make_shared<const api::archives::Deps>(api::archives::Deps{
      .log = log,
      .db = w.app.DBService(),
      .drives = std::move(drives),
      .manager = manager,
      .storage_ready = StorageReady(w),
      .first_name = std::move(first_name),
      .notify = UserNotifier(w, log),
      // Archives built or streamed at once: "archive.maxPerUser" and "archive.maxTotal".
      .limiter = inflight::Limiter::New({.per_user = static_cast<std::size_t>(std::max<std::int64_t>(0, root.GetInt("archive.maxPerUser", 4))),
                                         .total = static_cast<std::size_t>(std::max<std::int64_t>(0, root.GetInt("archive.maxTotal", 32)))}),
      .acl = api::archives::NewServiceACLReads(w.acl)});
  auto routes = api::archives::Routes(deps);
  for (auto& r : api::archives::DownloadRoutes(deps)) routes.push_back(std::move(r));
  return std::make_unique<Archives>(std::move(manager), std::move(routes));
}

}  // namespace tavix::cmd::subsystems
