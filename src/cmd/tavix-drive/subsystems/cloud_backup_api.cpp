// The cloud backup routes of the daemon's router ("/api/v2/remote-backup": versions,
// drives, folders, files, archives, restorations, the wipe of a task's cloud data) over
// the cloud backup service that the entry "cloudbackup" built, and the cloud-storage
// control: the offsite notice and the owner's resume on the daemon's router, the
// adoption flag and migration status on the legacy rows; the reaction to the console's
// cloud-storage application events, whose re-syncs are ended and joined at the stop.
// Without cloud storage the cloud backup routes are still registered and answer 503.
#include <memory>
#include <string_view>
#include <vector>

#include "cmd/tavix-drive/subsystems/cloud_backup.h"
#include "cmd/tavix-drive/subsystems/wiring.h"
#include "internal/api/cloudbackup/cloudbackup.h"
#include "internal/api/cloudstorage/cloudstorage.h"
#include "internal/api/cloudstorage/events.h"
#include "internal/notification/manager.h"
#include "pkg/xqs/b2/b2.h"
#include "internal/api/filters.h"
#include "internal/xqsbackup/service.h"

namespace tavix::cmd::subsystems {
namespace {

class CloudBackupAPI final : public subsystem::Subsystem {
 public:
  CloudBackupAPI(std::vector<brevane::restful::API> routes, std::shared_ptr<api::cloudstorage::CloudStorageEvents> events)
      : routes_(std::move(routes)), events_(std::move(events)) {}
  std::string_view Name() const override { return "cloudbackupapi"; }
  std::vector<brevane::restful::API> Routes() override { return routes_; }
  void Stop() override { events_->Stop(); }

 private:
  std::vector<brevane::restful::API> routes_;
  std::shared_ptr<api::cloudstorage::CloudStorageEvents> events_;
};

}  // namespace

pellix::Result<std::unique_ptr<subsystem::Subsystem>> NewCloudBackupAPI(Wiring& w) {
  auto filters = std::make_shared<const api::Filters>(
      api::FilterDeps{.log = w.app.Logger("api"), .db = w.app.DBService(), .drives = w.drives});
  std::shared_ptr<xqsbackup::Service> service = w.cloud_backup ? w.cloud_backup->service : nullptr;
  auto deps = std::make_shared<const api::cloudbackup::Deps>(
      api::cloudbackup::Deps{.filters = filters, .backend = api::cloudbackup::ServiceBackend(service)});
  for (auto& [key, h] : api::cloudbackup::Handlers(deps)) w.api_handlers[key] = std::move(h);
  auto storage = std::make_shared<const api::cloudstorage::Deps>(
      api::cloudstorage::Deps{.filters = filters, .db = w.app.DBService(), .log = w.app.Logger("api")});
  for (auto& [key, h] : api::cloudstorage::Handlers(storage)) w.api_handlers[key] = std::move(h);
  std::vector<brevane::restful::API> routes;
  for (auto& r : api::cloudstorage::LegacyRoutes(storage, std::make_shared<api::cloudstorage::MigrationStore>())) {
    routes.push_back(std::move(r.api));
  }
  api::cloudstorage::EventDeps events{.log = w.app.Logger("api")};
  if (w.cloud_backup && w.cloud_backup->lazy) {
    events.resync = [lazy = w.cloud_backup->lazy](const pellix::Context& ctx) { return lazy->Resync(ctx); };
  }
  if (auto n = w.notifications) {
    events.notify = [n](const std::string& event) {
      if (auto note = n->NewXQSStatusChangedNotification(event)) n->Publish(*note);
    };
  }
  auto reactions = std::make_shared<api::cloudstorage::CloudStorageEvents>(std::move(events));
  w.cloud_storage_event = [weak = std::weak_ptr(reactions)](const std::string& event) {
    auto r = weak.lock();
    return r && r->Handle(event);
  };
  w.xqs_adopted = [db = w.app.DBService(), log = w.app.Logger("api")] {
    return api::cloudstorage::IsXQSAdopted(pellix::Context::Background(), db, log);
  };
  return std::unique_ptr<subsystem::Subsystem>(std::make_unique<CloudBackupAPI>(std::move(routes), std::move(reactions)));
}

}  // namespace tavix::cmd::subsystems
