// The file-service registry: SMB, Time Machine, the directory integration and Advanced
// ACL, shared through the wiring for the readers and the identity publisher. A console
// not set up yet gets the services of "services.defaultEnabled" switched on without
// storage; every pool that becomes ready re-applies the stored switches.
#include "cmd/tavix-drive/subsystems/settings.h"
#include "internal/acl/service.h"
#include "cmd/tavix-drive/subsystems/wiring.h"
#include "internal/api/services/services.h"
#include "internal/service/kinds.h"
#include "internal/service/registry.h"
#include "internal/storage/multipool/multipool.h"
#include "pkg/zulmgo/zulmgo.h"

namespace tavix::cmd::subsystems {
namespace {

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

// Section "services": the registry names switched on before the console is set up.
struct FileServiceSettings {
  std::vector<std::string> default_enabled;  // none when absent
  static FileServiceSettings From(const brevane::application::Config& root) {
    return {.default_enabled = root.GetStringList("services.defaultEnabled")};
  }
};

class FileServices final : public subsystem::Subsystem {
 public:
  FileServices(std::shared_ptr<service::Manager> m, FileServiceSettings settings, std::function<bool()> is_setup,
               std::vector<brevane::restful::API> routes)
      : m_(std::move(m)), settings_(std::move(settings)), is_setup_(std::move(is_setup)), routes_(std::move(routes)) {}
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
  void Stop() override { m_->Stop(); }

 private:
  std::shared_ptr<service::Manager> m_;
  FileServiceSettings settings_;
  std::function<bool()> is_setup_;
  std::vector<brevane::restful::API> routes_;
};

}  // namespace

pellix::Result<std::unique_ptr<subsystem::Subsystem>> NewFileServices(Wiring& w) {
  auto db = w.app.DBService();
  auto app_log = w.app.Logger("app");
  service::KindDeps deps{.db = db, .tvdc = w.tvdc, .log = w.app.Logger("service")};
  std::vector<std::shared_ptr<service::Service>> list;
  if (w.tvdc) {
    list = {service::NewSambaService(deps), service::NewTimeMachineService(deps)};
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
        {[weak, log = w.app.Logger("serviceManager")](const pellix::Context& ctx, const multipool::StoragePoolReadyData&) {
          if (auto s = weak.lock()) {
            service::EnsureServices(ctx, *s, {std::string(service::kSMB), std::string(service::kTimeMachine),
                                              std::string(service::kNFS), std::string(service::kADIntegration)},
                                    log);
          }
        }});
  }
  w.file_services = m;
  auto route_deps = std::make_shared<api::services::Deps>();
  route_deps->log = w.app.Logger("api");
  route_deps->db = db;
  route_deps->services = m;
  route_deps->user_of = [identity = w.identity](const std::string& id) -> pellix::Result<model::TavosUser> {
    if (!identity) return pellix::Failf("no identity service");
    return identity->GetUser(id);
  };
  route_deps->interfaces = [&app = w.app, models = ModelIDsFrom(*w.app.GetConfig())] {
    const auto hardware = app.HardwareManager().Hardware();
    return utils::GetNetworkInterfaces(hardware ? hardware->SysID : 0, models, &app.NetworkManager());
  };
  std::vector<brevane::restful::API> routes;
  for (auto& r : api::services::Routes(route_deps)) routes.push_back(std::move(r.api));
  return std::make_unique<FileServices>(std::move(m), FileServiceSettings::From(*w.app.GetConfig()),
                                        [&app = w.app] { return app.SystemManager().IsSetup(); }, std::move(routes));
}

}  // namespace tavix::cmd::subsystems
