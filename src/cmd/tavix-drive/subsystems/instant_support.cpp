// Instant support, only when `instantSupport.enabled` is true: the issue manager with the
// disk-compatibility detector over the storage pool service, the console's hardware
// record, the alarm manager's e-mails and the identity service's users; its routes on the
// daemon's router. The affected console models (`instantSupport.diskCompat.sysIds`, hex
// or decimal texts) and the reference board identifier (`...referenceBom`) are settings;
// the tools run under sudo from the storage tools' folders (`storage.toolPaths`).
#include <charconv>

#include "brevane/application/host_root.h"
#include "cmd/tavix-drive/subsystems/wiring.h"
#include "internal/alarm/alarm.h"
#include "internal/api/instantsupport/instantsupport.h"
#include "internal/instantsupport/diskcompat.h"
#include "internal/instantsupport/instantsupport.h"
#include "pellix/observer/subscriber/subscriber.h"
#include "pkg/storage/service.h"
#include "pkg/storage/settings.h"
#include "pkg/zulmgo/zulmgo.h"

namespace tavix::cmd::subsystems {

namespace {

class InstantSupport final : public subsystem::Subsystem {
 public:
  InstantSupport(pellix::logger::LoggerPtr app_log, std::shared_ptr<instantsupport::Manager> m,
                 std::shared_ptr<instantsupport::DiskCompatDetector> d)
      : app_log_(std::move(app_log)), manager_(std::move(m)), detector_(std::move(d)) {}
  std::string_view Name() const override { return "instantsupport"; }
  pellix::Status Start(const pellix::Context&) override {
    if (manager_) manager_->Start();
    return pellix::Ok();
  }
  void Stop() override {
    if (!manager_) return;
    app_log_->Info("stopping instant support manager...");
    manager_->Stop();
  }

 private:
  pellix::logger::LoggerPtr app_log_;
  std::shared_ptr<instantsupport::Manager> manager_;
  std::shared_ptr<instantsupport::DiskCompatDetector> detector_;  // the manager's Backend outlives it
};

std::optional<std::int64_t> ParseSysID(std::string_view text) {
  int base = 10;
  if (text.starts_with("0x") || text.starts_with("0X")) {
    text.remove_prefix(2);
    base = 16;
  }
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, base);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

}  // namespace

pellix::Result<std::unique_ptr<subsystem::Subsystem>> NewInstantSupport(Wiring& w) {
  const auto root = w.app.GetConfig().value_or(brevane::application::Config());
  if (!root.GetBool("instantSupport.enabled")) return std::make_unique<InstantSupport>(w.app.Logger("app"), nullptr, nullptr);
  auto log = w.app.Logger("instantSupport");
  instantsupport::ManagerOptions mo{.log = log, .db = w.app.DBService()};
  if (auto alarms = w.alarms) {
    mo.send_email = [alarms](const pellix::Context& ctx, const std::vector<std::string>& to, const std::string& type,
                             const std::map<std::string, std::string>& vars) { return alarms->SendEmail(ctx, to, type, vars); };
  }
  if (auto identity = w.identity) {
    mo.users = [identity]() -> pellix::Result<std::vector<model::TavosUser>> {
      PX_ASSIGN_OR_RETURN(auto list, identity->GetAllUsersWithCache());
      if (!list) return std::vector<model::TavosUser>{};
      return *list;
    };
  }
  auto manager = std::make_shared<instantsupport::Manager>(std::move(mo));

  instantsupport::DiskCompatOptions d{.log = log, .backend = manager.get()};
  if (auto storage = w.storage) {
    d.storage = [storage] { return storage->GetStorage(); };
    d.subscribe = [storage](std::function<void(const pkg::storage::DiskStateChangedEvent&)> f) {
      auto subject = storage->EventObservable(pkg::storage::events::kDiskStateChanged);
      auto sub = pellix::observer::subscriber::New<pkg::storage::DiskStateChangedEvent>(std::move(f));
      subject->Register(sub);
      return std::function<void()>([subject, sub] { subject->Unregister(sub); });
    };
  }
  d.sys_id = [&app = w.app]() -> std::optional<std::int64_t> {
    auto hw = app.HardwareManager().Hardware();
    if (!hw || hw->SysID == 0) return std::nullopt;
    return hw->SysID;
  };
  for (const auto& text : root.GetStringList("instantSupport.diskCompat.sysIds")) {
    auto id = ParseSysID(text);
    if (!id) return pellix::Failf("instantSupport.diskCompat.sysIds: {:?} is no system id", text);
    d.affected_sys_ids.push_back(*id);
  }
  d.reference_bom = root.GetString("instantSupport.diskCompat.referenceBom");
  if (!d.affected_sys_ids.empty() && d.reference_bom.empty()) {
    return pellix::Failf("instantSupport.diskCompat.referenceBom is required with instantSupport.diskCompat.sysIds");
  }
  if (!d.reference_bom.empty()) {
    if (auto cmp = instantsupport::CompareBOM(d.reference_bom, d.reference_bom); !cmp) {
      return pellix::Fail(pellix::Wrap(cmp.error(), "instantSupport.diskCompat.referenceBom"));
    }
  }
  d.tool_dirs = pkg::storage::LoadSettings(root.Section("storage").value_or(brevane::application::Config()),
                                           brevane::application::HostRoot(root))
                    .tool_paths;
  auto detector = std::make_shared<instantsupport::DiskCompatDetector>(std::move(d));
  manager->Register(std::string(instantsupport::kDiskCompatKey), detector);
  for (auto& [key, h] : api::instantsupport::Handlers(manager)) w.api_handlers[key] = std::move(h);
  w.instant_support = manager;
  return std::make_unique<InstantSupport>(w.app.Logger("app"), std::move(manager), std::move(detector));
}

}  // namespace tavix::cmd::subsystems
