// The Microsoft 365 backup routes of the daemon's router over the backup feature's
// service (entry "m365backup"), with the platform pieces they read: the console's cloud
// status for the brokered sign-in (its address from m365backup.qxCloudAuthBaseUrl), the
// pool readiness and service paths, drive quotas, the paused cloud copies, the identity
// service, realtime notifications and the system event log. Without the service every
// route answers 503. The background waits of started migrations end and are joined at
// the stop.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "brevane/internal/cloudapi/cloudapi.h"
#include "cmd/tavix-drive/subsystems/wiring.h"
#include "internal/api/filters.h"
#include "internal/api/m365backup/api.h"
#include "internal/m365backup/events.h"
#include "internal/notification/manager.h"
#include "internal/storage/multipool/multipool.h"
#include "internal/sysevent/center.h"
#include "internal/tvpath/servicepath.h"
#include "internal/xqsbackup/paused.h"
#include "pellix/path/path.h"
#include "pkg/zulmgo/zulmgo.h"
#include "tavix-drive-config/client/client.h"

namespace tavix::cmd::subsystems {
namespace {

class M365BackupAPI final : public subsystem::Subsystem {
 public:
  explicit M365BackupAPI(std::shared_ptr<api::m365backup::M365BackupApi> api) : api_(std::move(api)) {}
  std::string_view Name() const override { return "m365backupapi"; }
  void Stop() override { api_->Stop(); }

 private:
  std::shared_ptr<api::m365backup::M365BackupApi> api_;
};

}  // namespace

pellix::Result<std::unique_ptr<subsystem::Subsystem>> NewM365BackupAPI(Wiring& w) {
  const auto root = w.app.GetConfig().value_or(brevane::application::Config());
  if (!w.m365_backup) return pellix::Failf("the Microsoft 365 backup routes need its service (the \"m365backup\" entry)");
  auto log = w.app.Logger("m365backupapi");
  api::m365backup::Deps d;
  d.log = log;
  d.filters = std::make_shared<const api::Filters>(
      api::FilterDeps{.log = w.app.Logger("api"), .db = w.app.DBService(), .drives = w.drives});
  d.service = w.m365_backup;
  d.qx_cloud_auth_base_url = root.GetString("m365backup.qxCloudAuthBaseUrl", "");
  d.broker_production_url = root.GetString("m365backup.qxCloudAuthProductionUrl", "");
  d.broker_staging_url = root.GetString("m365backup.qxCloudAuthStagingUrl", "");
  auto cloud = std::make_shared<brevane::cloudapi::Manager>(w.app.Logger("cloudAPI"), &w.app.TavCoreHTTP());
  d.cloud_status = [cloud](const pellix::Context& ctx) { return cloud->GetCloudStatus(ctx); };
  if (auto pools = w.pools) {
    d.pool_state = [pools](const pellix::Context&, std::string_view id) -> pellix::Result<api::m365backup::PoolState> {
      PX_ASSIGN_OR_RETURN(auto p, pools->GetStoragePool(std::string(id)));
      return api::m365backup::PoolState{p.pool.status, p.pool.is_tavix_storage_found,
                                        static_cast<int>(p.provision_state)};
    };
    d.all_pool_statuses = [pools](const pellix::Context&) -> pellix::Result<std::map<std::string, std::string>> {
      PX_ASSIGN_OR_RETURN(auto all, pools->GetAllStoragePools());
      std::map<std::string, std::string> out;
      for (const auto& p : all) out[p.pool.id] = p.pool.status;
      return out;
    };
  }
  d.all_service_paths = [](const pellix::Context&) -> pellix::Result<std::vector<std::pair<std::string, std::string>>> {
    PX_ASSIGN_OR_RETURN(auto paths, tvpath::AllServicePaths());
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& p : paths) out.emplace_back(p.StoragePoolID(), p.String());
    return out;
  };
  if (auto tvdc = w.tvdc) {
    d.task_usage = [tvdc, log](const pellix::Context& ctx, std::string_view task_id, std::string_view pool_id) -> std::uint64_t {
      const std::string dir = pellix::path::Join({tvpath::GetServicePathByStoragePoolID(pool_id).String(), ".m365_backups",
                                                 "tasks", std::string(task_id)});
      auto q = tvdc->DriveQuotaGet(ctx, dir, true);
      if (!q) {
        log->Error("failed to get quota for M365 task {}: {}", task_id, q.error());
        return 0;
      }
      return *q && (*q)->usage > 0 ? static_cast<std::uint64_t>((*q)->usage) : 0;
    };
  }
  d.paused_reasons = [db = w.app.DBService()](const pellix::Context& ctx) {
    auto paused = xqsbackup::LoadPausedTasks(ctx, db);
    return paused ? paused->m365_backup : std::map<std::string, std::string>{};
  };
  if (auto identity = w.identity) {
    d.identity = [identity](const pellix::Context&, std::string_view id) -> pellix::Result<api::m365backup::IdentityUser> {
      PX_ASSIGN_OR_RETURN(auto u, identity->GetUser(id));
      return api::m365backup::IdentityUser{u.first_name, u.last_name, u.full_name};
    };
  }
  if (auto n = w.notifications) {
    d.notify = [n](std::string_view event, const boost::json::object& payload) {
      n->NotifyClients({notification::event::Event(std::string(event), true, {}, payload)});
    };
    d.notify_user = [n](std::string_view user, std::string_view event, const boost::json::object& payload) {
      n->NotifyClients({notification::event::Event(std::string(event), false, {std::string(user)}, payload)});
    };
  }
  d.events = m365backup::ServiceEventReporter(w.event_log);
  if (auto center = w.event_center) {
    d.event_center = [center](model::SysEvent legacy, std::unique_ptr<const sysevent::Message> message) {
      center->ProcessAndReportNewEvent(std::move(legacy), std::move(message));
    };
  }
  auto routes = std::make_shared<api::m365backup::M365BackupApi>(std::move(d));
  for (auto& [key, h] : api::m365backup::Handlers(routes)) w.api_handlers[key] = std::move(h);
  return std::unique_ptr<subsystem::Subsystem>(std::make_unique<M365BackupAPI>(std::move(routes)));
}

}  // namespace tavix::cmd::subsystems
