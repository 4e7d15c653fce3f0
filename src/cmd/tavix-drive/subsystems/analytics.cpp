// Usage analytics: the trace sender in front of the framework's analytics manager,
// installed as the process-wide error sender as soon as it is built (its background
// sender starts with the subsystem), and the connection statistics: the collector behind
// the internal server's named middleware "analytics.connection", flushed into
// `connections` every `analytics.report.collectInterval` and once more at the stop.
#include "cmd/tavix-drive/subsystems/wiring.h"
#include "internal/analytics/connections.h"
#include "internal/analytics/manager.h"
#include "internal/utils/schedule_delay.h"
#include "pkg/analytics/analytics.h"

namespace tavix::cmd::subsystems {

namespace {

class Analytics final : public subsystem::Subsystem {
 public:
  Analytics(std::shared_ptr<analytics::Manager> m, std::shared_ptr<analytics::ConnectionCollector> c)
      : manager_(std::move(m)), collector_(std::move(c)) {}
  std::string_view Name() const override { return "analytics"; }
  pellix::Status Start(const pellix::Context&) override {
    manager_->Start();
    collector_->Start();
    return pellix::Ok();
  }
  void Stop() override {
    collector_->Stop();
    // Reports from here on are discarded, as before start-up.
    pkg::analytics::InstallErrorSender(nullptr);
    manager_->Stop();
  }

 private:
  std::shared_ptr<analytics::Manager> manager_;
  std::shared_ptr<analytics::ConnectionCollector> collector_;
};

}  // namespace

std::string AnalyticsReportSchedule(Wiring& w) {
  const auto root = w.app.GetConfig().value_or(brevane::application::Config());
  std::string schedule = root.GetString("analytics.report.schedule");
  if (schedule != "@daily") return schedule;
  const auto settings = w.app.Settings();
  schedule = utils::ReplaceScheduleWithDelay(settings ? settings->GetString("applicationId") : std::string());
  w.app.Logger("app")->Debug("analytics report schedule: {}", schedule);
  return schedule;
}

pellix::Result<std::unique_ptr<subsystem::Subsystem>> NewAnalytics(Wiring& w) {
  const auto root = w.app.GetConfig().value_or(brevane::application::Config());
  auto manager = analytics::NewManager({.log = w.app.Logger("analyticsManager"),
                                        .framework = &w.app.AnalyticsManager(),
                                        .retry_limit = root.GetInt("analytics.report.retryLimit", 0),
                                        .queue_size = static_cast<std::size_t>(std::clamp<std::int64_t>(
                                            root.GetInt("analytics.report.queueSize",
                                                        static_cast<std::int64_t>(analytics::kDefaultQueueSize)),
                                            1, 100'000))});
  pkg::analytics::InstallErrorSender(manager);
  w.analytics = manager;
  auto collector = std::make_shared<analytics::ConnectionCollector>(analytics::ConnCollectorOptions{
      .log = w.app.Logger("analyticsConnCollector"), .db = w.app.DBService(), .report = root.Section("analytics.report")});
  // The servers stop before the subsystems, so no request outlives the collector.
  w.servers.AddMiddlewares({{"analytics.connection", analytics::ConnectionTrace(*collector)}});
  w.conn_collector = collector;
  return std::make_unique<Analytics>(std::move(manager), std::move(collector));
}

}  // namespace tavix::cmd::subsystems
