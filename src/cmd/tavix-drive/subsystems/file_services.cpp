// The file-service registry: SMB, Time Machine, NFS, the directory integration and
// Advanced ACL, shared through the wiring for the readers and the identity publisher. A
// console not set up yet gets the services of "services.defaultEnabled" switched on
// without storage; every pool that becomes ready re-applies the stored switches. The NFS
// exports are rebuilt when a shared drive is renamed, changes status or members, or goes,
// and when a pool is provisioned.
#include "cmd/tavix-drive/subsystems/settings.h"
#include "internal/acl/service.h"
#include "cmd/tavix-drive/subsystems/wiring.h"
#include "internal/notification/manager.h"
#include "internal/api/services/services.h"
#include "internal/service/kinds.h"
#include "internal/service/nfs/events.h"
#include "internal/service/nfs/nfs.h"
#include "internal/shareddrive/members.h"
#include "internal/drives/drives.h"
#include "internal/tvdc/helper/helper.h"
#include "internal/workarounds/nfsperm.h"
#include "internal/cron/spec_scheduler.h"
#include "internal/service/registry.h"
#include "internal/storage/multipool/multipool.h"
#include "pkg/zulmgo/zulmgo.h"

namespace tavix::cmd::subsystems {
namespace {

// The "NFS enabled" notice to the administrators' web clients.
std::function<void()> NFSEnabledNotice(Wiring& w) {
  if (!w.notifications) return {};
  return [weak = std::weak_ptr<notification::Manager>(w.notifications)] {
    if (auto n = weak.lock()) n->Publish(n->NewNFSEnabledNotification());
  };
}

// The "enabled" notifications of SMB and Time Machine, to every web client.
std::function<void(std::string_view)> SwitchEnabledNotice(Wiring& w) {
  if (!w.notifications) return {};
  return [weak = std::weak_ptr<notification::Manager>(w.notifications)](std::string_view service) {
    auto n = weak.lock();
    if (!n) return;
    if (service == service::kSMB) n->Publish(n->NewSMBEnabledNotification());
    if (service == service::kTimeMachine) n->Publish(n->NewTimeMachineEnabledNotification());
  };
}

// Advanced ACL's switch over the ACL service, which is made after the file services: the
// service is looked up in its slot at each call. The slot is the wiring's and is held
// weakly: the ACL service reaches the registry through the directory manager, and a strong
// hold would keep both alive past the stop.
class SlotACLMigration final : public service::ACLMigrationStarter {
 public:
  explicit SlotACLMigration(const std::shared_ptr<std::shared_ptr<acl::CoreService>>& slot) : slot_(slot) {}
  bool Available() const override { return Service() != nullptr; }
  pellix::Result<model::Uuid> EnableAll(const pellix::Context& ctx) override {
    auto svc = Service();
    if (!svc) return pellix::Fail(service::kACLNotAvailable);
    return svc->EnableAll(ctx);
  }
  pellix::Status MarkEnabledByDefault(const pellix::Context& ctx) override {
    auto svc = Service();
    if (!svc) return pellix::Fail(service::kACLNotAvailable);
    return svc->MarkEnabledByDefault(ctx);
  }

 private:
  std::shared_ptr<acl::CoreService> Service() const {
    auto slot = slot_.lock();
    return slot ? *slot : nullptr;
  }
  std::weak_ptr<std::shared_ptr<acl::CoreService>> slot_;
};

// Section "services": the registry names switched on before the console is set up;
// section "nfs": when the files NFS clients wrote are repaired, and for how long at most.
struct FileServiceSettings {
  std::vector<std::string> default_enabled;  // none when absent
  std::string ensure_perm_schedule;          // no repair when absent
  std::chrono::nanoseconds chmod_timeout{};
  static FileServiceSettings From(const brevane::application::Config& root) {
    return {.default_enabled = root.GetStringList("services.defaultEnabled"),
            .ensure_perm_schedule = root.GetString("nfs.ensurePermSchedule"),
            .chmod_timeout = root.GetDuration("nfs.chmodTimeout", std::chrono::minutes(30))};
  }
};


class FileServices final : public subsystem::Subsystem {
 public:
  FileServices(std::shared_ptr<service::Manager> m, std::shared_ptr<service::nfs::NFSService> nfs, FileServiceSettings settings,
               std::function<bool()> is_setup, std::vector<brevane::restful::API> routes)
      : m_(std::move(m)),
        nfs_(std::move(nfs)),
        settings_(std::move(settings)),
        is_setup_(std::move(is_setup)),
        routes_(std::move(routes)) {}
  std::string_view Name() const override { return "fileservices"; }
  std::vector<brevane::restful::API> Routes() override { return routes_; }
  delayinit::Lists DelayedItems() override {
    delayinit::Lists lists;
    lists.first_setup.push_back({"default-enabled file services", [this](const pellix::Context& ctx) {
                                   // It logs its own failure.
                                   if (!is_setup_()) (void)m_->SetDefaultEnabledServices(ctx, settings_.default_enabled);
                                 }});
    return lists;
  }
  std::vector<cron::SpecJob> Jobs() override {
    if (!nfs_ || settings_.ensure_perm_schedule.empty()) return {};
    return {{.name = "nfs ensure permissions",
             .spec = settings_.ensure_perm_schedule,
             .add_error = "add nfs ensure permissions cronjob err",
             .run = [d = repair_](const pellix::Context& ctx) { service::nfs::EnsurePermissions(ctx, d); }}};
  }
  void Stop() override {
    m_->Stop();
    if (nfs_) nfs_->Stop();
  }
  service::nfs::PermissionRepairDeps repair_;

 private:
  std::shared_ptr<service::Manager> m_;
  std::shared_ptr<service::nfs::NFSService> nfs_;
  FileServiceSettings settings_;
  std::function<bool()> is_setup_;
  std::vector<brevane::restful::API> routes_;
};

}  // namespace

std::uint32_t NFSUserID() {
  const auto id = tvdc::helper::Get().nfs_user_id;
  return id != 0 ? id : 977;
}

pellix::Result<std::unique_ptr<subsystem::Subsystem>> NewFileServices(Wiring& w) {
  auto db = w.app.DBService();
  auto app_log = w.app.Logger("app");
  service::KindDeps deps{
      .db = db, .tvdc = w.tvdc, .log = w.app.Logger("service"), .events = w.events, .notify_enabled = SwitchEnabledNotice(w)};
  std::vector<std::shared_ptr<service::Service>> list;
  std::shared_ptr<service::nfs::NFSService> nfs;
  if (w.tvdc) {
    const auto& ids = tvdc::helper::Get();
    auto nfs_log = w.app.Logger("nfsService");
    nfs = service::nfs::New({.db = db,
                             .tvdc = w.tvdc,
                             .events = w.events ? service::nfs::NewCenterEvents(w.events, nfs_log, NFSEnabledNotice(w)) : nullptr,
                             .ids = {.nfs_user_id = NFSUserID(), .drive_user_id = ids.drive_user_id},
                             .log = deps.log});
    list = {service::NewSambaService(deps), service::NewTimeMachineService(deps), nfs};
    if (w.shared_drives) {
      service::nfs::OnSharedDriveChanged(
          nfs->GetExports(), w.registered->Named("file_services.drive-changes", w.shared_drives->OnChanged()), nfs_log);
      nfs->SetSharedDriveGetter([drives = std::weak_ptr<shareddrive::Manager>(w.shared_drives)]()
                                    -> pellix::Result<std::vector<model::SharedDrive>> {
        auto mgr = drives.lock();
        if (!mgr) return pellix::Failf("shared drives stopped");
        return mgr->GetSharedDrives(pellix::Context::Background(), {.with_encryption = true, .include_nfs_isolated = true});
      });
    }
    if (w.pools) {
      w.pools->AddOnProvisioningCallback(
          {[hook = service::nfs::EnsureNFSConfigHook(nfs->GetExports(), nfs_log)](
               const pellix::Context& ctx, const multipool::ProvisionDetail&) { return hook(ctx); }});
    }
  } else {
    // Without the configuration service only the stored switches are kept.
    app_log->Warn("no configuration service: SMB and Time Machine are stored switches only");
    list = {service::NewStoredService(db, std::string(service::kSMB), model::kSambaService, {}, deps.log),
            service::NewStoredService(db, std::string(service::kTimeMachine), model::kTimeMachineService,
                                      {std::string(service::kSMB)}, deps.log)};
  }
  list.push_back(service::NewADIntegrationService(deps));
  auto m = service::New(w.app.Logger("serviceManager"), app_log, std::move(list));
  // The ACL service's entry comes after this one: the switch reaches it through the slot
  // that entry fills; while it is empty, switching on answers that Advanced ACL is not
  // available.
  if (!w.acl_migration) w.acl_migration = std::make_shared<SlotACLMigration>(w.acl_slot);
  service::KindDeps acl_deps = deps;
  acl_deps.log = w.app.Logger("advanced-acl");
  if (auto st = m->RegisterService(service::NewAdvancedACLService(acl_deps, w.acl_migration)); !st) {
    app_log->Warn("acl: register advanced-acl service failed: {}", st.error());
  }
  if (w.pools) {
    std::weak_ptr<service::Manager> weak = m;
    w.pools->AddOnStoragePoolReadyCallback(
        {w.registered->Named("file_services.pool-ready", [weak, log = w.app.Logger("serviceManager")](
                                                             const pellix::Context& ctx, const multipool::StoragePoolReadyData&) {
          if (auto s = weak.lock()) {
            service::EnsureServices(ctx, *s, {std::string(service::kSMB), std::string(service::kTimeMachine),
                                              std::string(service::kNFS), std::string(service::kADIntegration)},
                                    log);
          }
        })});
  }
  w.file_services = m;
  auto route_deps = std::make_shared<api::services::Deps>();
  route_deps->log = w.app.Logger("api");
  route_deps->db = db;
  route_deps->services = m;
  route_deps->recycle = *w.recycle_slot;
  route_deps->user_of = [identity = w.identity](const std::string& id) -> pellix::Result<model::TavosUser> {
    if (!identity) return pellix::Failf("no identity service");
    return identity->GetUser(id);
  };
  if (w.shared_drives) {
    auto connections = std::make_shared<shareddrive::Connections>(SharedDriveEnv(w, "sharedDriveManager"));
    route_deps->apply_nfs_isolation = [connections](const pellix::Context& ctx, const std::vector<model::Uuid>& ids) {
      return connections->ApplyNFSIsolation(ctx, ids);
    };
  }
  route_deps->interfaces = [&app = w.app, models = ModelIDsFrom(*w.app.GetConfig())] {
    const auto hardware = app.HardwareManager().Hardware();
    return utils::GetNetworkInterfaces(hardware ? hardware->SysID : 0, models, &app.NetworkManager());
  };
  std::vector<brevane::restful::API> routes;
  for (auto& r : api::services::Routes(route_deps)) routes.push_back(std::move(r.api));
  auto settings = FileServiceSettings::From(*w.app.GetConfig());
  auto repair = service::nfs::PermissionRepairDeps{
      .db = db, .log = app_log, .limit = settings.chmod_timeout, .repair = {.nfs_uid = NFSUserID()}};
  PX_TRY(repair.Check());
  auto sub = std::make_unique<FileServices>(std::move(m), std::move(nfs), std::move(settings),
                                            [&app = w.app] { return app.SystemManager().IsSetup(); }, std::move(routes));
  sub->repair_ = std::move(repair);
  return sub;
}

std::shared_ptr<const drives::NFSPermissionRepair> NFSPermissionRepairOf() {
  auto r = std::make_shared<drives::NFSPermissionRepair>();
  r->nfs_user = tvdc::helper::Get().nfs_user;
  r->chmod_all = [uid = NFSUserID()](int dir, const std::string& folder, std::chrono::nanoseconds limit) {
    return workarounds::ChmodAllAt(pellix::Context::Background(), dir, folder, limit, {.nfs_uid = uid});
  };
  return r;
}

}  // namespace tavix::cmd::subsystems
