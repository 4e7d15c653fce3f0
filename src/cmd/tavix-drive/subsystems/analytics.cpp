// Connection statistics: the collector behind the internal server's named middleware
// "analytics.connection", flushed into `connections` every `analytics.report.collectInterval`
// and once more at the stop.
#include "cmd/tavix-drive/subsystems/wiring.h"
#include "internal/analytics/connections.h"

namespace tavix::cmd::subsystems {

namespace {

class Analytics final : public subsystem::Subsystem {
 public:
  explicit Analytics(std::shared_ptr<analytics::ConnectionCollector> c) : collector_(std::move(c)) {}
  std::string_view Name() const override { return "analytics"; }
  pellix::Status Start(const pellix::Context&) override {
    collector_->Start();
    return pellix::Ok();
  }
  void Stop() override { collector_->Stop(); }

 private:
  std::shared_ptr<analytics::ConnectionCollector> collector_;
};

}  // namespace

pellix::Result<std::unique_ptr<subsystem::Subsystem>> NewAnalytics(Wiring& w) {
  const auto root = w.app.GetConfig().value_or(brevane::application::Config());
  auto collector = std::make_shared<analytics::ConnectionCollector>(analytics::ConnCollectorOptions{
      .log = w.app.Logger("analyticsConnCollector"), .db = w.app.DBService(), .report = root.Section("analytics.report")});
  // The servers stop before the subsystems, so no request outlives the collector.
  w.servers.AddMiddlewares({{"analytics.connection", analytics::ConnectionTrace(*collector)}});
  w.conn_collector = collector;
  return std::make_unique<Analytics>(std::move(collector));
}

}  // namespace tavix::cmd::subsystems
