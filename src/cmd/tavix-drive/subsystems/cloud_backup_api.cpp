// The cloud backup routes of the daemon's router ("/api/v2/remote-backup": versions,
// drives, folders, files, archives, restorations, the wipe of a task's cloud data) over
// the cloud backup service that the entry "cloudbackup" built, and the cloud-storage
// control: the offsite notice and the owner's resume on the daemon's router, the
// adoption flag and migration status on the legacy rows. Without cloud storage the
// cloud backup routes are still registered and answer 503; nothing starts or stops here.
#include <memory>
#include <string_view>
#include <vector>

#include "cmd/tavix-drive/subsystems/cloud_backup.h"
#include "cmd/tavix-drive/subsystems/wiring.h"
#include "internal/api/cloudbackup/cloudbackup.h"
#include "internal/api/cloudstorage/cloudstorage.h"
#include "internal/api/filters.h"
#include "internal/xqsbackup/service.h"

namespace tavix::cmd::subsystems {
namespace {

class CloudBackupAPI final : public subsystem::Subsystem {
 public:
  explicit CloudBackupAPI(std::vector<brevane::restful::API> routes) : routes_(std::move(routes)) {}
  std::string_view Name() const override { return "cloudbackupapi"; }
  std::vector<brevane::restful::API> Routes() override { return routes_; }

 private:
  std::vector<brevane::restful::API> routes_;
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
  return std::unique_ptr<subsystem::Subsystem>(std::make_unique<CloudBackupAPI>(std::move(routes)));
}

}  // namespace tavix::cmd::subsystems
