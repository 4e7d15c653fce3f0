// The metrics pipeline: the process's registry becomes the meter provider once the API is
// built; its collections go to the daily exporter and, when section "telemetry" asks for
// it, to a Prometheus endpoint on the loopback host. The stop collects one last time.
// Yesterday's API report is uploaded on the schedule of the daily usage report.
#include <mutex>

#include "cmd/tavix-drive/subsystems/wiring.h"
#include "internal/telemetry/dailyexport/dailyexport.h"
#include "internal/telemetry/dailyexport/legacy.h"
#include "internal/telemetry/dailyexport/upload.h"
#include "internal/telemetry/telemetry.h"
#include "internal/utils/schedule_delay.h"

namespace tavix::cmd::subsystems {

namespace {

class Telemetry final : public subsystem::Subsystem {
 public:
  Telemetry(pellix::logger::LoggerPtr log, std::optional<brevane::application::Config> section, std::string schedule,
            telemetry::dailyexport::UploadOptions upload)
      : log_(std::move(log)), section_(std::move(section)), schedule_(std::move(schedule)), upload_(std::move(upload)) {}
  std::string_view Name() const override { return "telemetry"; }

  pellix::Status Start(const pellix::Context&) override {
    auto log = log_;
    auto slot = exporter_;
    pipeline_ = telemetry::Setup(log_, section_, {.daily = [log, slot](const telemetry::DailySettings& s) {
                                   auto e = std::make_shared<telemetry::dailyexport::Exporter>(
                                       log, telemetry::dailyexport::Config{
                                                .path = s.state_file,
                                                .migration = telemetry::dailyexport::MigrateLegacyLatencyFile(s.legacy_file, log)});
                                   e->Load();
                                   slot->Set(e, s.retry_limit);
                                   return e;
                                 }});
    return pellix::Ok();
  }

  std::vector<cron::SpecJob> Jobs() override {
    return {{.name = "API latency report",
             .spec = schedule_,
             .add_error = "add API latency report cronjob err",
             .run = [slot = exporter_, upload = upload_](const pellix::Context& ctx) mutable {
               // No exporter before the pipeline has started.
               auto [e, retry_limit] = slot->Get();
               if (!e) return;
               upload.deliver.retry_limit = retry_limit;
               telemetry::dailyexport::Upload(ctx, *e, upload);
             }}};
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
  std::string schedule_;
  telemetry::dailyexport::UploadOptions upload_;
  // The daily exporter, once the pipeline made one; read by the upload job.
  struct Slot {
    void Set(std::shared_ptr<telemetry::dailyexport::Exporter> e, std::uint64_t limit) {
      std::lock_guard lock(mu);
      exporter = std::move(e);
      retry_limit = static_cast<std::int64_t>(std::min<std::uint64_t>(limit, 1'000'000));
    }
    std::pair<std::shared_ptr<telemetry::dailyexport::Exporter>, std::int64_t> Get() {
      std::lock_guard lock(mu);
      return {exporter, retry_limit};
    }
    std::mutex mu;
    std::shared_ptr<telemetry::dailyexport::Exporter> exporter;
    std::int64_t retry_limit = 0;  // `metrics.daily.retryLimit`
  };
  std::shared_ptr<Slot> exporter_ = std::make_shared<Slot>();
  std::optional<telemetry::Pipeline> pipeline_;
};

}  // namespace

pellix::Result<std::unique_ptr<subsystem::Subsystem>> NewTelemetry(Wiring& w) {
  const auto root = w.app.GetConfig().value_or(brevane::application::Config());
  telemetry::dailyexport::UploadOptions upload{
      .log = w.app.Logger("telemetry"),
      .deliver = {.framework = &w.app.AnalyticsManager()}};
  return std::make_unique<Telemetry>(w.app.Logger("telemetry"), root.Section("telemetry"), AnalyticsReportSchedule(w),
                                     std::move(upload));
}

}  // namespace tavix::cmd::subsystems
