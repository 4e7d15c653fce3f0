// The iSCSI target service: built once, as the working service on consoles whose
// hardware and software can serve iSCSI and as the form that refuses every request
// elsewhere. It is set up at the start (Init), set up again for each pool that becomes
// ready, asked to tear down exports of foreign pools after a configuration restore, and
// shut down at the stop. Its routes go to the daemon's router ("api"), its LUN unmount to
// the firmware's volume hooks ("firmwarehooks"). Whether the console can serve iSCSI is
// decided here once (the features' check, its programs taken from "storage.toolPaths").
//
// Settings (section "iscsi", every key optional): "configfsRoot" ("/config"),
// "defaultIqnPrefix" (the default host group's IQN before ":host.group.1."), and the
// programs "sudo", "helperScript", "find", "getfattr", "setfattr" (their console paths).
#include "cmd/tavix-drive/subsystems/wiring.h"
#include "brevane/application/host_root.h"
#include "internal/api/iscsi/iscsi.h"
#include "internal/features/features.h"
#include "internal/iscsi/iscsi_service.h"
#include "internal/model/user.h"
#include "internal/storage/multipool/multipool.h"
#include "internal/tvpath/servicepath.h"
#include "internal/userservice/events.h"
#include "internal/utils/host_facts.h"
#include "pkg/storage/settings.h"
#include "cmd/tavix-drive/subsystems/settings.h"
#include "pkg/tvorm/orm.h"

namespace tavix::cmd::subsystems {
namespace {

// The pool-readiness manager as the iSCSI service sees it.
class Pools final : public iscsi::PoolSource {
 public:
  explicit Pools(std::shared_ptr<multipool::Manager> m) : m_(std::move(m)) {}
  pellix::Result<iscsi::PoolInfo> GetStoragePool(const std::string& pool_id) const override {
    if (!m_) return pellix::Fail(iscsi::kErrUnknownPool);
    auto p = m_->GetStoragePool(pool_id);
    if (!p && pellix::Is(p.error(), multipool::kErrPoolIDNotFound)) return pellix::Fail(iscsi::kErrUnknownPool);
    if (!p) return pellix::Fail(p.error());
    return iscsi::PoolInfo{p->pool.id, p->pool.status};
  }
  pellix::Result<std::vector<iscsi::PoolInfo>> GetAllStoragePools() const override {
    std::vector<iscsi::PoolInfo> out;
    if (!m_) return out;
    PX_ASSIGN_OR_RETURN(auto all, m_->GetAllStoragePools());
    for (const auto& p : all) out.push_back({p.pool.id, p.pool.status});
    return out;
  }
  std::vector<std::string> ProvisionedPoolIDs() const override {
    std::vector<std::string> out;
    if (!m_) return out;
    for (const auto& [id, state] : m_->GetAllProvisionStates()) {
      if (state == multipool::ProvisionState::kProvisioned) out.push_back(id);
    }
    return out;
  }

 private:
  std::shared_ptr<multipool::Manager> m_;
};

class ISCSI final : public subsystem::Subsystem {
 public:
  ISCSI(std::shared_ptr<iscsi::ISCSIService> svc, pellix::logger::LoggerPtr log)
      : svc_(std::move(svc)), log_(std::move(log)) {}
  std::string_view Name() const override { return "iscsi"; }
  pellix::Status Start(const pellix::Context&) override {
    svc_->Init();
    return pellix::Ok();
  }
  void Stop() override {
    log_->Info("stopping iSCSI service...");
    svc_->Shutdown();
  }

 private:
  std::shared_ptr<iscsi::ISCSIService> svc_;
  pellix::logger::LoggerPtr log_;
};

}  // namespace

pellix::Result<std::unique_ptr<subsystem::Subsystem>> NewISCSI(Wiring& w) {
  auto& app = w.app;
  const auto root = app.GetConfig().value_or(brevane::application::Config());
  auto log = app.Logger("iSCSI");
  if (!w.app_features) {
    // The support checks (modinfo, dpkg-query) run from the console's tool folders, as the
    // storage tools do (never from $PATH).
    const auto storage = pkg::storage::LoadSettings(root.Section("storage").value_or(brevane::application::Config()));
    w.app_features = std::make_shared<features::AppFeatures>(app.Logger("features"), w.storage_kind,
                                                             utils::HostTools{.search_dirs = storage.tool_paths});
  }
  const bool supported = w.app_features->IsSupportISCSI();

  iscsi::ServiceDeps d;
  d.logger = log;
  d.db = app.DBService().get();
  d.tvdc = w.tvdc.get();
  d.drive_user = "tavix-drive";
  d.service_dir = [](const std::string& pool_id) { return tvpath::GetServicePathByStoragePoolID(pool_id).String(); };
  d.split_service_path = [](const std::string& path) -> std::optional<std::pair<std::string, std::string>> {
    auto split = tvpath::ParseServicePath(path);
    if (!split) return std::nullopt;
    return std::pair<std::string, std::string>{split->first.StoragePoolID(), split->second};
  };
  d.pools = std::make_shared<Pools>(w.pools);
  d.interfaces = [&app, models = ModelIDsFrom(root)] {
    const auto hardware = app.HardwareManager().Hardware();
    if (!hardware) return std::vector<utils::NetworkInterface>{};
    return utils::GetNetworkInterfaces(hardware->SysID, models, &app.NetworkManager());
  };
  // The events go to the event center; the host groups of a LUN change are read back
  // through the service, which exists only once the reporter is built.
  auto self = std::make_shared<std::weak_ptr<iscsi::ISCSIService>>();
  if (auto center = w.events) {
    d.events = iscsi::NewActivityReporter(
        log,
        [center](iscsi::ActivityEvent e) {
          userservice::CatalogueEvent catalogue{.message = std::move(e.message),
                                                .data = std::move(e.data),
                                                .panel_data = std::move(e.panel_data)};
          if (e.legacy) {
            center->ProcessAndReportNewEvent(userservice::FromSysEvent(*e.legacy), std::move(catalogue));
          } else {
            center->ReportNewEventOnly(std::move(catalogue));
          }
        },
        [self](const pellix::Context& ctx, const tvorm::Uuid& id) -> pellix::Result<iscsi::HostGroup> {
          auto svc = self->lock();
          if (!svc) return pellix::Fail(pellix::Error(pellix::Kind::kUnavailable, "the iSCSI service is gone"));
          return svc->GetHostGroup(ctx, id);
        });
  }
  d.default_iqn_prefix = root.GetString("iscsi.defaultIqnPrefix", d.default_iqn_prefix);
  d.configfs_root = brevane::application::HostPath(root, root.GetString("iscsi.configfsRoot", "/config"));
  d.sudo = root.GetString("iscsi.sudo", "sudo");
  d.configfs_tools.sudo = d.sudo;
  d.configfs_tools.script = root.GetString("iscsi.helperScript", std::string(iscsi::kHelperScript));
  d.configfs_tools.find = root.GetString("iscsi.find", "find");
  d.configfs_tools.getfattr = root.GetString("iscsi.getfattr", "getfattr");
  d.configfs_tools.setfattr = root.GetString("iscsi.setfattr", "setfattr");
  std::shared_ptr<iscsi::ISCSIService> svc = iscsi::NewService(std::move(d), supported);
  *self = svc;
  w.iscsi = svc;
  *w.iscsi_slot = svc;

  if (w.pools) {
    w.pools->AddOnStoragePoolReadyCallback(
        {w.registered->Named("iscsi.pool-ready", [ready = svc->OnStoragePoolReady()](const pellix::Context& ctx,
                                                                                     const multipool::StoragePoolReadyData& p) {
          if (ready)
            ready(ctx,
                  {.pool_id = p.id, .mount_point = p.mount_point, .status = p.status, .is_found_pool = p.is_tavix_storage_found});
        })});
  }
  w.post_restore.push_back({"iscsi", [svc] { svc->PostRestore(); }});

  auto routes = std::make_shared<api::iscsi::Deps>();
  routes->filters = std::make_shared<const api::Filters>(
      api::FilterDeps{.log = app.Logger("api"), .db = app.DBService(), .drives = w.drives});
  routes->service = svc;
  routes->supported = [supported] { return supported; };
  routes->user_details = [db = app.DBService()](const pellix::Context& ctx, const tvorm::Uuid& id) -> iscsi::UserRef {
    auto conn = db->Acquire(ctx);
    if (!conn) return nullptr;
    auto user = tvorm::First(*conn, model::UserTable(), "WHERE id = $1", id);
    if (!user) return nullptr;
    return std::make_shared<const model::User>(std::move(*user));
  };
  for (auto& [key, h] : api::iscsi::Handlers(routes)) w.api_handlers[key] = std::move(h);
  return std::make_unique<ISCSI>(std::move(svc), std::move(log));
}

}  // namespace tavix::cmd::subsystems
