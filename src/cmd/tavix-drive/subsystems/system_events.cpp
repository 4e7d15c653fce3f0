// The event center and the event log. The center is built first, so every producer
// built after it reports through it; reports wait in the center until the log is set
// up. The log is set up and its writer started by a delayed item once the console is
// set up; the stop ends the writer, which writes what is queued before it returns.
// Rows of the older layout are split before the log starts, events now of the backups
// type are moved beside the running writer, and the retention job keeps the event
// tables under `systemEvent.rowCap` rows. The older system log gets its query engine.
// The event catalogue is built here, at start.
// The alarm bridge is the center's one handler and the log's mail sender; its throttle
// cleaner runs from the start to the stop.
#include <thread>

#include "cmd/tavix-drive/subsystems/settings.h"
#include "cmd/tavix-drive/subsystems/wiring.h"
#include "internal/api/notifconfig/notifconfig.h"
#include "internal/features/hardware.h"
#include "internal/sysevent/center.h"
#include "internal/sysevent/legacy_adapter.h"
#include "internal/sysevent/maintenance.h"
#include "internal/sysevent/registry.h"
#include "internal/sysevent/service.h"
#include "internal/sysevent/syslog.h"
#include "internal/sysevent/upload.h"
#include "internal/usernotification/usernotification.h"
#include "pellix/grpc/client/client.h"
#include "pellix/thread/name.h"

namespace tavix::cmd::subsystems {

namespace {

// The console's alarm manager as the bridge reaches it.
class ConsoleAlarms final : public usernotification::AlarmEventSender {
 public:
  explicit ConsoleAlarms(brevane::alarm::Manager& alarms) : alarms_(alarms) {}
  pellix::Status SendEvent(const pellix::Context& ctx, const boost::json::value& payload) override {
    return alarms_.SendEvent(ctx, payload);
  }

 private:
  brevane::alarm::Manager& alarms_;
};

// Each stored event whose definition carries a mail becomes one mail alarm event.
sysevent::AfterInsertHook MailHook(std::shared_ptr<usernotification::Manager> bridge, pellix::logger::LoggerPtr log) {
  return [bridge = std::move(bridge), log = std::move(log)](const pellix::Context& ctx,
                                                            const std::vector<sysevent::StoredEvent>& batch) {
    for (const auto& e : batch) {
      const auto* mail = e.definition != nullptr ? e.definition->GetMailDefinition() : nullptr;
      if (mail == nullptr) continue;
      auto data = usernotification::MailDataJSON(e.mail_data.get());
      pellix::Status st = data ? bridge->SendEventMail(ctx, mail->alarm_id(),
                                                       mail->template_name(),
                                                       e.mail_data ? std::optional(*data) : std::nullopt)
                               : pellix::Fail(data.error());
      if (!st) log->Error("failed to send event mail for {}: {}", e.definition->EventName(), st.error());
    }
  };
}

class SystemEvents final : public subsystem::Subsystem {
 public:
  struct Maintenance {
    pellix::logger::LoggerPtr log;  // "system_event"
    std::shared_ptr<pellix::database::Service> db;
    std::string retention_schedule;
    std::int64_t row_cap = sysevent::kDefaultRowCap;
    // The core service: the console's status and the upload of severe events.
    std::shared_ptr<::grpc::Channel> core;
    std::shared_ptr<sysevent::FabricUploader> uploader;
  };
  SystemEvents(pellix::logger::LoggerPtr app_log, std::shared_ptr<sysevent::Service> log,
               std::shared_ptr<sysevent::Center> center, std::shared_ptr<usernotification::Manager> bridge,
               std::string target, Maintenance m)
      : app_log_(std::move(app_log)),
        log_(std::move(log)),
        center_(std::move(center)),
        bridge_(std::move(bridge)),
        target_(std::move(target)),
        m_(std::move(m)) {}
  std::string_view Name() const override { return "sysevent"; }

  std::vector<brevane::restful::API> Routes() override { return routes_; }
  void SetRoutes(std::vector<brevane::restful::API> routes) { routes_ = std::move(routes); }

  pellix::Status Start(const pellix::Context&) override {
    bridge_->StartCleaner();
    return pellix::Ok();
  }

  std::vector<cron::SpecJob> Jobs() override {
    return {{.name = "system events retention",
             .spec = m_.retention_schedule,
             .add_error = "add system events retention cronjob failed",
             .run = [m = m_](const pellix::Context& ctx) {
               if (auto st = sysevent::Retention(ctx, *m.db, m.row_cap, *m.log); !st) {
                 m.log->Error("[Retention] retention failed: {}", st.error());
               }
             }}};
  }

  delayinit::Lists DelayedItems() override {
    return {.after_setup = {{"system-event services", [this](const pellix::Context&) {
                               // The core service's address is kept for the upload of severe events.
                               if (auto st = sysevent::MigratePanelDataColumn(pellix::Context::Background(), *m_.db,
                                                                              *m_.log);
                                   !st) {
                                 m_.log->Error("Migration for table without panel_data colume failed: {}", st.error());
                               }
                               log_->Init();
                               std::lock_guard lock(mu_);
                               auto [ctx, cancel] = pellix::WithCancel(pellix::Context::Background());
                               cancel_ = cancel;
                               writer_ = std::thread([log = log_, ctx = ctx, m = m_] {
                                 pellix::thread::SetName(::pthread_self(), "sysevent");
                                 std::thread backups([&] {
                                   if (auto st = sysevent::MigrateBackupsEventType(ctx, *m.db, *m.log); !st) {
                                     m.log->Error("failed to migrate backups event type: {}", st.error());
                                   }
                                 });
                                 std::thread monitor([&] {
                                   if (m.core) sysevent::MonitorConsoleStatus(ctx, m.core, *m.uploader, *m.log);
                                 });
                                 log->Start(ctx);
                                 monitor.join();
                                 backups.join();
                               });
                             }}}};
  }

  void Stop() override {
    std::lock_guard lock(mu_);
    if (writer_.joinable()) {
      app_log_->Info("stopping system event related services...");
      cancel_();
      writer_.join();
    }
    center_->Stop();
    bridge_->StopCleaner();
  }

 private:
  pellix::logger::LoggerPtr app_log_;
  std::shared_ptr<sysevent::Service> log_;
  std::shared_ptr<sysevent::Center> center_;
  std::shared_ptr<usernotification::Manager> bridge_;
  std::vector<brevane::restful::API> routes_;
  std::string target_;
  Maintenance m_;
  std::mutex mu_;
  pellix::CancelFunc cancel_;
  std::thread writer_;
};

}  // namespace

pellix::Result<std::unique_ptr<subsystem::Subsystem>> NewSystemEvents(Wiring& w) {
  // The catalogue is walked once here, before any producer can report: the first event
  // (often on the storage service's publishing thread) then finds it ready.
  (void)sysevent::GetAllEventDefinitions();
  const auto root = w.app.GetConfig().value_or(brevane::application::Config());
  std::string target = root.GetString("tavcore.grpcAddress");
  if (target.empty()) target = "localhost:11051";
  const auto wait = root.GetDuration("systemEvent.reportWait", std::chrono::seconds(5));
  if (wait < std::chrono::nanoseconds::zero()) return pellix::Failf("systemEvent.reportWait: must not be negative");
  auto log = std::make_shared<sysevent::Service>(sysevent::Options{
      .log = w.app.Logger("system_event"),
      .db = w.app.DBService(),
      .report_wait = std::chrono::duration_cast<std::chrono::milliseconds>(wait),
  });
  auto center = std::make_shared<sysevent::Center>(sysevent::CenterOptions{.log = w.app.Logger("system_event")});
  center->SetLog(log.get());
  auto bridge = std::make_shared<usernotification::Manager>(usernotification::Options{
      .db = w.app.DBService(),
      .alarms = std::make_shared<ConsoleAlarms>(w.app.AlarmManager()),
      .log = w.app.Logger("userNotifManager"),
  });
  center->AddHandler(bridge);
  log->AddAfterInsertHook(MailHook(bridge, w.app.Logger("system_event")));
  w.user_notifications = bridge;
  w.hardware_features = std::make_shared<features::HardwareFeatures>(
      [&hw = w.app.HardwareManager()]() -> std::optional<std::int64_t> {
        auto d = hw.Hardware();
        if (!d) return std::nullopt;
        return d->SysID;
      },
      ModelIDsFrom(root));
  auto notif_routes = api::notifconfig::Routes(std::make_shared<const api::notifconfig::Deps>(api::notifconfig::Deps{
      .log = w.app.Logger("api"),
      .db = w.app.DBService(),
      .configs = bridge,
      .has_global_hot_spare = [hw = w.hardware_features] { return hw->Has(features::HardwareFeature::kHotSpare); },
      .has_ssd_cache = [hw = w.hardware_features] { return hw->Has(features::HardwareFeature::kSSDCache); },
  }));
  w.events = std::make_shared<sysevent::CenterAdapter>(center, w.app.Logger("system_event"));
  PX_ASSIGN_OR_RETURN(const int row_cap, IntSetting(root, "systemEvent.rowCap",
                                                    static_cast<int>(sysevent::kDefaultRowCap), 1));
  SystemEvents::Maintenance m{.log = w.app.Logger("system_event"),
                              .db = w.app.DBService(),
                              .retention_schedule = root.Has("systemEvent.retentionSchedule")
                                                        ? root.GetString("systemEvent.retentionSchedule")
                                                        : std::string("@daily"),
                              .row_cap = row_cap};
  // One lazy connection to the core service; an address it refuses leaves the upload off.
  if (auto channel = pellix::grpc::client::New(target, pellix::grpc::client::kPlaintext)) {
    m.core = *channel;
    m.uploader = std::make_shared<sysevent::FabricUploader>(
        sysevent::GrpcFabricSender(m.core, std::chrono::seconds(30)), w.app.Logger("system_event"));
    // The hook keeps the uploader it runs on.
    log->AddAfterInsertHook([u = m.uploader, hook = m.uploader->Hook()](
                                const pellix::Context& ctx, const std::vector<sysevent::StoredEvent>& batch) {
      hook(ctx, batch);
    });
  } else {
    w.app.Logger("system_event")->Error("core service connection {}: {}", target, channel.error());
  }
  auto syslog_log = w.app.Logger("syslogCenter");
  sysevent::InitEventTypeToTemplateMap(pellix::Context::Background(), *w.app.DBService(), *syslog_log);
  w.sys_log_center = sysevent::NewLogCenter(w.app.DBService(), syslog_log);
  w.event_center = center;
  w.event_log = log;
  auto sub = std::make_unique<SystemEvents>(w.app.Logger("app"), std::move(log), std::move(center), std::move(bridge),
                                            std::move(target), std::move(m));
  sub->SetRoutes(std::move(notif_routes));
  return sub;
}

}  // namespace tavix::cmd::subsystems
