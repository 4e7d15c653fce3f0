// The console's alarms: the alarm manager's side in the daemon, built once before the
// entries that send mails. The manifest is uploaded on a console not yet set up and again
// once it is, when the default alarms are given or kept current; the console's notify
// actions and the managers' reset arrive on the daemon's router.
#include <boost/json.hpp>

#include "cmd/tavix-drive/subsystems/wiring.h"
#include "internal/alarm/alarm.h"
#include "internal/alarm/manifest.h"
#include "internal/alarm/userdefault.h"
#include "internal/api/alarms/alarms.h"
#include "pkg/zulmgo/zulmgo.h"

namespace tavix::cmd::subsystems {

namespace {

// Puts the shared manager behind the interface the alarm route handlers call. Both calls pass
// straight through, so the status a handler sees is the manager's own.
class RouteActions final : public api::alarms::Actions {
 public:
  explicit RouteActions(std::shared_ptr<alarm::Manager> m) : m_(std::move(m)) {}
  pellix::Status ResetAlarms(const pellix::Context& ctx) override { return m_->ResetAlarms(ctx); }
  pellix::Status HandleAction(const pellix::Context& ctx, std::string_view body) override {
    return m_->HandleAction(ctx, body);
  }

 private:
  std::shared_ptr<alarm::Manager> m_;
};

// Adds no start or stop work of its own; the manager is driven only through the delayed items
// handed out here.
class Alarms final : public subsystem::Subsystem {
 public:
  explicit Alarms(std::shared_ptr<alarm::Manager> m) : m_(std::move(m)) {}
  std::string_view Name() const override { return "alarms"; }
  delayinit::Lists DelayedItems() override {
    // Each item captures its own copy of the shared pointer rather than this object, so the
    // manager stays alive for as long as an item is held.
    return {.first_setup = {{"alarm manifest", [m = m_](const pellix::Context&) { m->PreSetup(); }}},
            .after_setup = {{"alarm manager", [m = m_](const pellix::Context&) { m->Init(); }}}};
  }

 private:
  std::shared_ptr<alarm::Manager> m_;
};

// "alarm.deviceTypes": slugs by "<system id>" or "<system id>/<short name>", over the
// built-in table.
pellix::Result<alarm::DeviceTypes> DeviceTypesFrom(const brevane::application::Config& root) {
  // Starts from the built-in table, so a configured key changes just its own entry: {"7/abc": "x"}
  // sets "7/abc" and leaves the other slugs as they were.
  alarm::DeviceTypes types = alarm::DefaultDeviceTypes();
  auto section = root.Section("alarm");
  if (!section) return types;
  boost::system::error_code ec;
  // With an error code the parse does not throw. A section that cannot be parsed keeps the
  // defaults, whereas a deviceTypes value of the wrong type is an error that makes NewAlarms fail.
  auto doc = boost::json::parse(section->ToJson(), ec);
  if (ec || !doc.is_object()) return types;
  const auto* table = doc.as_object().if_contains("deviceTypes");
  if (table == nullptr) return types;
  if (!table->is_object()) return pellix::Failf("alarm.deviceTypes: must be an object of texts");
  for (const auto& [key, slug] : table->as_object()) {
    if (!slug.is_string()) return pellix::Failf("alarm.deviceTypes.{}: must be a text", std::string(key));
    types[std::string(key)] = std::string(slug.as_string());
  }
  return types;
}

}  // namespace

// Besides the subsystem it returns, this leaves the user defaults, the route handlers and the
// manager in the wiring. It has to run before NewAPI, which copies the handlers into its route
// table while it builds.
pellix::Result<std::unique_ptr<subsystem::Subsystem>> NewAlarms(Wiring& w) {
  const auto root = w.app.GetConfig().value_or(brevane::application::Config());
  PX_ASSIGN_OR_RETURN(auto device_types, DeviceTypesFrom(root));
  auto& app = w.app;
  const auto timeout = root.GetDuration("alarm.userAPITimeout", std::chrono::seconds(30));
  if (timeout <= std::chrono::nanoseconds::zero()) return pellix::Failf("alarm.userAPITimeout: must be positive");
  auto user_alarms = std::make_shared<alarm::UserDefaultSettingHandler>(alarm::UserAPIOptions{
      .base_url = root.GetString("alarm.userAPIAddress", alarm::kDefaultUserAPIAddress),
      .timeout = std::chrono::duration_cast<std::chrono::milliseconds>(timeout),
      .log = app.Logger("alarmManager"),
      .filtered_triggers = [hw = w.hardware_features] {
        // The features pointer is captured at build time, so it must be in the wiring by then; if
        // null, no trigger is filtered. The unsupported list itself is read afresh on each call.
        return hw ? alarm::FilteredTriggerIDs(hw->Unsupported()) : std::set<std::string>{};
      },
  });
  // The callbacks hold the app by reference and ask it when called, so a console renamed later is
  // seen under its new name. The app must therefore outlive the manager.
  auto m = std::make_shared<alarm::Manager>(alarm::Options{
      .log = app.Logger("alarmManager"),
      .db = app.DBService(),
      .client = &app.AlarmManager(),
      .email = &app.EmailManager(),
      .remote_access_enabled = [&app] { return app.SystemManager().IsRemoteAccessEnabled(); },
      .console_name = [&app] { return app.SystemManager().ConsoleName(); },
      .device_id = [&app] { return app.SystemManager().DeviceID(); },
      .hardware = [&app]() -> std::optional<std::pair<std::int64_t, std::string>> {
        auto hw = app.HardwareManager().Hardware();
        // A system id of 0 counts as no hardware known, the same as an absent record.
        if (!hw || hw->SysID == 0) return std::nullopt;
        return std::pair{hw->SysID, hw->ShortName};
      },
      .device_types = std::move(device_types),
      .users = w.identity,
      .features = w.hardware_features,
      .manifest_path = root.GetString("alarm.manifestPath"),
      .user_alarms = user_alarms,
  });
  w.alarm_user_defaults = user_alarms;
  auto deps = std::make_shared<const api::alarms::Deps>(
      api::alarms::Deps{.log = app.Logger("api"), .alarms = std::make_shared<RouteActions>(m)});
  // Assignment by key replaces a handler an earlier entry registered under the same key.
  for (auto& [key, h] : api::alarms::AlarmHandlers(deps)) w.api_handlers[key] = std::move(h);
  w.alarms = m;
  // The pointer is moved only here, after the route actions and the wiring took their copies.
  return std::make_unique<Alarms>(std::move(m));
}

}  // namespace tavix::cmd::subsystems
