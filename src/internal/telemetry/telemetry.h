// The daemon's metrics pipeline: the process's registry as the meter provider (the
// service resource, a cardinality limit of 10001 attribute sets per instrument), a
// periodic reader on its own thread that hands what was recorded each interval to the
// daily exporter, and, when the "telemetry" section asks for it, a Prometheus text
// endpoint on the loopback host. Setup reads the section once; its shutdown collects one
// last time and stops the local endpoint within one 5-second deadline.
//
//   auto p = telemetry::Setup(log, cfg.Section("telemetry"), {.daily = make_exporter});
//   scheduler.Add(report_schedule, p.upload);
//   ... p.shutdown();
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "brevane/application/config.h"
#include "pellix/executor/timer.h"
#include "pellix/context.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"
#include "pellix/metrics/metrics.h"
#include "pellix/required.h"

namespace tavix::telemetry {

inline constexpr std::string_view kDefaultDailyPath = "/data/tavix-drive/analytics";
inline constexpr std::string_view kStateFile = "metrics_state.json";
inline constexpr std::string_view kLegacyFile = "api_latency_data.json";
inline constexpr std::chrono::seconds kDefaultInterval{300};
inline constexpr std::chrono::seconds kMinInterval{10};
inline constexpr int kDefaultPort = 9464;
inline constexpr std::size_t kCardinalityLimit = 10001;
inline constexpr std::chrono::seconds kShutdownTimeout{5};

// What the daily exporter is built from.
struct DailySettings {
  std::string dir;
  std::chrono::nanoseconds interval = kDefaultInterval;
  std::uint64_t retry_limit = 0;
  std::string state_file;   // dir / "metrics_state.json"
  std::string legacy_file;  // dir / "api_latency_data.json"
};
// Reads the daily keys of the section (absent: every default); an interval below the
// minimum is logged and replaced by the default.
DailySettings ReadDailySettings(const pellix::logger::LoggerPtr& log, const std::optional<brevane::application::Config>& section);

struct LocalSettings {
  std::string mode = "none";  // "none" or "prometheus", compared case-sensitively
  int port = kDefaultPort;
};
LocalSettings ReadLocalSettings(const std::optional<brevane::application::Config>& section);

// One collection: the provider's resource and every instrument with something to say.
struct Collection {
  pellix::metrics::Attributes resource;
  std::vector<pellix::metrics::Metric> metrics;
};

// Receives the periodic reader's collections (increments since the previous one).
class Exporter {
 public:
  virtual ~Exporter() = default;
  [[nodiscard]] virtual pellix::Status Export(const pellix::Context& ctx, const Collection& c) = 0;
};

// Collects the registry's increments every interval on the shared timer and hands each
// collection to the exporter. Shutdown ends the collections and collects one last time.
class PeriodicReader {
 public:
  PeriodicReader(pellix::metrics::Registry& registry, std::shared_ptr<Exporter> exporter, std::chrono::nanoseconds interval,
                 pellix::metrics::Attributes resource, pellix::logger::LoggerPtr log);
  ~PeriodicReader();
  PeriodicReader(const PeriodicReader&) = delete;
  PeriodicReader& operator=(const PeriodicReader&) = delete;

  void Start();
  // One collection now, handed to the exporter.
  [[nodiscard]] pellix::Status Collect(const pellix::Context& ctx);
  // Stops the collections (waiting for one under way), then collects the rest.
  [[nodiscard]] pellix::Status Shutdown(const pellix::Context& ctx);
  std::chrono::nanoseconds interval() const { return interval_; }

 private:
  pellix::metrics::Registry& registry_;
  pellix::metrics::Registry::ReaderID reader_;
  std::shared_ptr<Exporter> exporter_;
  std::chrono::nanoseconds interval_;
  pellix::metrics::Attributes resource_;
  pellix::logger::LoggerPtr log_;
  std::mutex mu_;  // one collection at a time
  bool stopped_ = false;
  pellix::executor::Ticker collections_;  // last: stopped first
};

// Takes a deadline; stops one part of the pipeline.
using Closer = std::function<pellix::Status(const pellix::Context& ctx)>;

// A running local endpoint: the port it listens on and the closer of its server.
struct LocalEndpoint {
  std::uint16_t port = 0;
  Closer close;
};
// Nothing for mode "none" or an unknown mode (warned), else StartPrometheus.
std::optional<LocalEndpoint> StartLocalExporter(const pellix::logger::LoggerPtr& log, const LocalSettings& settings,
                                                pellix::metrics::Registry& registry);
// Serves "/metrics" on 127.0.0.1:port only, with a read-header time-out of 10 seconds;
// a port that cannot be bound is warned and gives nothing.
std::optional<LocalEndpoint> StartPrometheus(const pellix::logger::LoggerPtr& log, int port, pellix::metrics::Registry& registry);

// Calls every closer in order with one deadline of `timeout`; each failure is warned and
// the next closer still runs.
void Close(const pellix::logger::LoggerPtr& log, const std::vector<Closer>& closers, std::chrono::nanoseconds timeout = kShutdownTimeout);

// Required: daily (Check, when the pipeline is set up).
struct Deps {
  pellix::metrics::Registry* registry = nullptr;  // the process's registry when null
  // Builds the daily exporter from its settings: the daily report's figures are gathered
  // only through it.
  std::function<std::shared_ptr<Exporter>(const DailySettings&)> daily;
  // The daily upload; a no-op when absent (the daemon runs the upload from a job of its own).
  std::function<void()> upload;
  // The environment read for the resource; the process's when absent.
  std::function<std::optional<std::string>(const char*)> getenv;

  [[nodiscard]] pellix::Status Check() const { return pellix::RequireMembers("telemetry::Deps", {PX_MEMBER(daily)}); }
};

struct Pipeline {
  std::function<void()> upload;
  std::function<void()> shutdown;
  std::optional<std::uint16_t> local_port;  // the local endpoint's, when one runs
};

// Builds the pipeline once; `section` may be absent.
Pipeline Setup(const pellix::logger::LoggerPtr& log, const std::optional<brevane::application::Config>& section, Deps deps);

}  // namespace tavix::telemetry
