// The cloud backup routes of the daemon's router ("/api/v2/remote-backup": versions,
// drives, folders, files, archives, restorations, the wipe of a task's cloud data) over
// the cloud backup service that the entry "cloudbackup" built. Without cloud storage the
// routes are still registered and answer 503; nothing starts or stops here.
#include <memory>
#include <string_view>

#include "cmd/tavix-drive/subsystems/cloud_backup.h"
#include "cmd/tavix-drive/subsystems/wiring.h"
#include "internal/api/cloudbackup/cloudbackup.h"
#include "internal/api/filters.h"
#include "internal/xqsbackup/service.h"

namespace tavix::cmd::subsystems {
namespace {

class CloudBackupAPI final : public subsystem::Subsystem {
 public:
  std::string_view Name() const override { return "cloudbackupapi"; }
};

}  // namespace

pellix::Result<std::unique_ptr<subsystem::Subsystem>> NewCloudBackupAPI(Wiring& w) {
  auto filters = std::make_shared<const api::Filters>(
      api::FilterDeps{.log = w.app.Logger("api"), .db = w.app.DBService(), .drives = w.drives});
  std::shared_ptr<xqsbackup::Service> service = w.cloud_backup ? w.cloud_backup->service : nullptr;
  auto deps = std::make_shared<const api::cloudbackup::Deps>(
      api::cloudbackup::Deps{.filters = filters, .backend = api::cloudbackup::ServiceBackend(service)});
  for (auto& [key, h] : api::cloudbackup::Handlers(deps)) w.api_handlers[key] = std::move(h);
  return std::unique_ptr<subsystem::Subsystem>(std::make_unique<CloudBackupAPI>());
}

}  // namespace tavix::cmd::subsystems
