// The event center and the event log. The center is built first, so every producer
// built after it reports through it; reports wait in the center until the log is set
// up. The log is set up and its writer started by a delayed item once the console is
// set up; the stop ends the writer, which writes what is queued before it returns.
// Rows of the older layout are split before the log starts, events now of the backups
// type are moved beside the running writer, and the retention job keeps the event
// tables under `systemEvent.rowCap` rows. The older system log gets its query engine.
// The event catalogue is built here, at start.
#include <thread>

#include "cmd/tavix-drive/subsystems/settings.h"
#include "cmd/tavix-drive/subsystems/wiring.h"
#include "internal/sysevent/center.h"
#include "internal/sysevent/legacy_adapter.h"
#include "internal/sysevent/maintenance.h"
#include "internal/sysevent/registry.h"
#include "internal/sysevent/service.h"
#include "internal/sysevent/syslog.h"
#include "internal/sysevent/upload.h"
#include "pellix/grpc/client/client.h"

namespace tavix::cmd::subsystems {

namespace {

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
               std::shared_ptr<sysevent::Center> center, std::string target, Maintenance m)
      : app_log_(std::move(app_log)),
        log_(std::move(log)),
        center_(std::move(center)),
        target_(std::move(target)),
        m_(std::move(m)) {}
  std::string_view Name() const override { return "sysevent"; }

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
  }

 private:
  pellix::logger::LoggerPtr app_log_;
  std::shared_ptr<sysevent::Service> log_;
  std::shared_ptr<sysevent::Center> center_;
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
  return std::make_unique<SystemEvents>(w.app.Logger("app"), std::move(log), std::move(center), std::move(target),
                                        std::move(m));
}

}  // namespace tavix::cmd::subsystems
