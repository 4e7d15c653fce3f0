// The event center and the event log. The center is built first, so every producer
// built after it reports through it; reports wait in the center until the log is set
// up. The log is set up and its writer started by a delayed item once the console is
// set up; the stop ends the writer, which writes what is queued before it returns.
#include <thread>

#include "cmd/tavix-drive/subsystems/wiring.h"
#include "internal/sysevent/center.h"
#include "internal/sysevent/legacy_adapter.h"
#include "internal/sysevent/service.h"

namespace tavix::cmd::subsystems {

namespace {

class SystemEvents final : public subsystem::Subsystem {
 public:
  SystemEvents(pellix::logger::LoggerPtr app_log, std::shared_ptr<sysevent::Service> log,
               std::shared_ptr<sysevent::Center> center, std::string target)
      : app_log_(std::move(app_log)), log_(std::move(log)), center_(std::move(center)), target_(std::move(target)) {}
  std::string_view Name() const override { return "sysevent"; }

  delayinit::Lists DelayedItems() override {
    return {.after_setup = {{"system-event services", [this](const pellix::Context&) {
                               // The core service's address is kept for the upload of severe events.
                               log_->Init();
                               std::lock_guard lock(mu_);
                               auto [ctx, cancel] = pellix::WithCancel(pellix::Context::Background());
                               cancel_ = cancel;
                               writer_ = std::thread([log = log_, ctx = ctx] { log->Start(ctx); });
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
  std::mutex mu_;
  pellix::CancelFunc cancel_;
  std::thread writer_;
};

}  // namespace

pellix::Result<std::unique_ptr<subsystem::Subsystem>> NewSystemEvents(Wiring& w) {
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
  w.event_center = center;
  w.event_log = log;
  return std::make_unique<SystemEvents>(w.app.Logger("app"), std::move(log), std::move(center), std::move(target));
}

}  // namespace tavix::cmd::subsystems
