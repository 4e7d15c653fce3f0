// The metrics pipeline: the process's registry becomes the meter provider once the API is
// built; its collections go to the daily exporter and, when section "telemetry" asks for
// it, to a Prometheus endpoint on the loopback host. The stop collects one last time.
#include "cmd/tavix-drive/subsystems/wiring.h"
#include "internal/telemetry/dailyexport/dailyexport.h"
#include "internal/telemetry/dailyexport/legacy.h"
#include "internal/telemetry/telemetry.h"

namespace tavix::cmd::subsystems {

namespace {

class Telemetry final : public subsystem::Subsystem {
 public:
  Telemetry(pellix::logger::LoggerPtr log, std::optional<brevane::application::Config> section)
      : log_(std::move(log)), section_(std::move(section)) {}
  std::string_view Name() const override { return "telemetry"; }

  pellix::Status Start(const pellix::Context&) override {
    auto log = log_;
    pipeline_ = telemetry::Setup(log_, section_, {.daily = [log](const telemetry::DailySettings& s) {
                                   auto e = std::make_shared<telemetry::dailyexport::Exporter>(
                                       log, telemetry::dailyexport::Config{
                                                .path = s.state_file,
                                                .migration = telemetry::dailyexport::MigrateLegacyLatencyFile(s.legacy_file, log)});
                                   e->Load();
                                   return e;
                                 }});
    return pellix::Ok();
  }
  void Stop() override {
    if (!pipeline_) return;
    log_->Info("stopping telemetry...");
    pipeline_->shutdown();
    pipeline_.reset();
  }

 private:
  pellix::logger::LoggerPtr log_;
  std::optional<brevane::application::Config> section_;
  std::optional<telemetry::Pipeline> pipeline_;
};

}  // namespace

pellix::Result<std::unique_ptr<subsystem::Subsystem>> NewTelemetry(Wiring& w) {
  const auto root = w.app.GetConfig().value_or(brevane::application::Config());
  return std::make_unique<Telemetry>(w.app.Logger("telemetry"), root.Section("telemetry"));
}

}  // namespace tavix::cmd::subsystems
