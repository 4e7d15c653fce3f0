/*
 * Builds the metrics pipeline from the configuration and takes it down again. Setup reads the
 * settings, gets an exporter from its dependencies, starts a PeriodicReader that passes registry
 * deltas to that exporter, and may open a Prometheus endpoint on loopback that serves the same
 * registry. What it returns is a set of callbacks; shutdown runs the closers in order, the reader
 * first so that the last counts are exported. Bad settings and a failed listen lead to defaults or
 * a missing endpoint, not to an error.
 */
#include "internal/telemetry/telemetry.h"

#include <filesystem>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "brevane/internal/service/http/engine.h"
#include "internal/telemetry/resource/resource.h"
#include "pellix/http/http.h"
#include "pellix/thread/name.h"

namespace tavix::telemetry {

namespace {

using brevane::application::Config;

// Go-like duration text ("9s", "10s", "5m0s").
std::string DurationText(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  // Text below a minute comes from the library; longer spans are split here, with zero parts kept
  // after the first unit: 90 s is "1m30s" and 3605 s is "1h0m5s".
  if (d < seconds(60)) return pellix::http::DurationText(d);
  const auto h = duration_cast<hours>(d);
  const auto m = duration_cast<minutes>(d - h);
  const auto s = duration_cast<nanoseconds>(d - h - m);
  std::string secs = s == nanoseconds::zero() ? "0s" : pellix::http::DurationText(s);
  return h.count() > 0 ? fmt::format("{}h{}m{}", h.count(), m.count(), secs) : fmt::format("{}m{}", m.count(), secs);
}

}  // namespace

// A missing section reads like an empty one, so all settings take their defaults.
DailySettings ReadDailySettings(const pellix::logger::LoggerPtr& log, const std::optional<Config>& section) {
  DailySettings s;
  const Config cfg = section.value_or(Config());
  s.dir = cfg.GetString("metrics.daily.path");
  if (s.dir.empty()) s.dir = std::string(kDefaultDailyPath);
  auto parsed = brevane::application::ParseDuration(cfg.GetString("metrics.daily.interval"));
  // Missing, unreadable, zero and negative intervals fall back silently; a readable one that is
  // too short is also replaced, but with a warning.
  if (!parsed || *parsed <= std::chrono::nanoseconds::zero()) {
    s.interval = kDefaultInterval;
  } else if (*parsed < kMinInterval) {
    log->Warn("daily metrics interval {} is below the minimum {}, using default {}", DurationText(*parsed), DurationText(kMinInterval),
              DurationText(kDefaultInterval));
    s.interval = kDefaultInterval;
  } else {
    s.interval = *parsed;
  }
  const auto retry = cfg.GetInt("metrics.daily.retryLimit", 0);
  // Negative limits become 0 before the cast, which would turn -1 into a huge unsigned number.
  s.retry_limit = retry < 0 ? 0 : static_cast<std::uint64_t>(retry);
  s.state_file = (std::filesystem::path(s.dir) / kStateFile).string();
  s.legacy_file = (std::filesystem::path(s.dir) / kLegacyFile).string();
  return s;
}

LocalSettings ReadLocalSettings(const std::optional<Config>& section) {
  LocalSettings s;
  const Config cfg = section.value_or(Config());
  s.mode = cfg.GetString("metrics.exporter");
  if (s.mode.empty()) s.mode = "none";
  const auto port = cfg.GetInt("metrics.prometheus.port", kDefaultPort);
  // Port 0 also means the default, so the system is not asked to pick a free port.
  s.port = port <= 0 || port > 65535 ? kDefaultPort : static_cast<int>(port);
  return s;
}

// Registers its own delta reader with the registry on construction, before Start is called.
PeriodicReader::PeriodicReader(pellix::metrics::Registry& registry, std::shared_ptr<Exporter> exporter, std::chrono::nanoseconds interval,
                               pellix::metrics::Attributes resource, pellix::logger::LoggerPtr log)
    : registry_(registry), reader_(registry.AddDeltaReader()), exporter_(std::move(exporter)), interval_(interval),
      resource_(std::move(resource)), log_(std::move(log)) {}

// The periodic task holds this, so it must end before the members go. No last collection happens
// here; Shutdown does that.
PeriodicReader::~PeriodicReader() { collections_.Stop(); }

void PeriodicReader::Start() {
  // A second Start leaves the running task alone.
  if (collections_.Armed()) return;
  collections_.Start({.name = "metrics export", .period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(interval_),
                      .logger = log_},
                     [this](const pellix::Context& ctx) {
                       if (auto st = Collect(ctx); !st) log_->Warn("failed to export metrics: {}", st.error());
                     });
}

pellix::Status PeriodicReader::Collect(const pellix::Context& ctx) {
  // Held over both collecting and exporting, so the timer and a shutdown cannot interleave their
  // deltas.
  std::lock_guard lock(mu_);
  if (stopped_) return pellix::Failf("metric reader is shut down");
  Collection c{resource_, registry_.Collect(reader_)};
  // Checked after the collection, so the reader's deltas are still consumed when there is no
  // exporter.
  if (!exporter_) return pellix::Ok();
  return exporter_->Export(ctx, c);
}

// Ends the timer, exports what has gathered since its last run, and then refuses further
// collections. Collect takes mu_ itself, so the lock here waits until that call is over. A second
// Shutdown returns Collect's "shut down" error.
pellix::Status PeriodicReader::Shutdown(const pellix::Context& ctx) {
  collections_.Stop();
  auto st = Collect(ctx);
  std::lock_guard lock(mu_);
  stopped_ = true;
  return st;
}

std::optional<LocalEndpoint> StartLocalExporter(const pellix::logger::LoggerPtr& log, const LocalSettings& settings,
                                                pellix::metrics::Registry& registry) {
  if (settings.mode == "none") return std::nullopt;
  if (settings.mode == "prometheus") return StartPrometheus(log, settings.port, registry);
  log->Warn("unknown telemetry export mode \"{}\", local export disabled", settings.mode);
  return std::nullopt;
}

std::optional<LocalEndpoint> StartPrometheus(const pellix::logger::LoggerPtr& log, int port, pellix::metrics::Registry& registry) {
  // Checked again because this function can be called without ReadLocalSettings; it also keeps the
  // cast to 16 bits below from cutting the number.
  if (port <= 0 || port > 65535) port = kDefaultPort;
  // Holds the registry by reference, so the registry must outlive the engine. Path is checked
  // before method: a POST to another path gets 404, not 405.
  auto handler = [&registry](pellix::http::ResponseWriter& w, pellix::http::Request& r) {
    if (r.path != "/metrics") {
      pellix::http::PlainError(w, 404, "404 page not found");
      return;
    }
    if (r.method != "GET" && r.method != "HEAD") {
      w.Header().Set("Allow", "GET, HEAD");
      pellix::http::PlainError(w, 405, "405 method not allowed");
      return;
    }
    // A plain substring search: naming the type anywhere in Accept selects OpenMetrics, whatever
    // its weight.
    const bool openmetrics = r.headers.Get("Accept").find("application/openmetrics-text") != std::string::npos;
    w.Header().Set("Content-Type", std::string(openmetrics ? pellix::metrics::kOpenMetricsContentType : pellix::metrics::kPrometheusContentType));
    w.WriteHeader(200);
    // HEAD gets the same status and headers without a body.
    if (r.method == "GET") (void)w.Write(registry.Exposition(openmetrics));
  };
  brevane::service::http::EngineOptions o;
  o.host = "127.0.0.1";  // never other interfaces
  o.port = static_cast<std::uint16_t>(port);
  o.header_timeout = std::chrono::seconds(10);
  o.max_connections = 16;
  o.max_header_bytes = 16 * 1024;
  o.max_header_fields = 64;
  o.loops = brevane::service::http::SharedLoops();  // with the other listeners
  o.worker_threads = 4;
  o.worker_queue = 16;
  auto engine = std::make_shared<brevane::service::http::Engine>(o, handler, log);
  if (auto st = engine->Listen(); !st) {
    log->Warn("failed to listen for prometheus metrics on port {}: {}, local export disabled", port, st.error());
    return std::nullopt;
  }
  engine->Serve([log](const pellix::Error& reason) {
    // A closed server is the normal end after a shutdown and is not worth a warning.
    if (!pellix::Is(reason, brevane::service::http::kServerClosed)) log->Warn("prometheus metrics server stopped: {}", reason);
  });
  log->Info("serving prometheus metrics on 127.0.0.1:{}{}", engine->port(), "/metrics");
  LocalEndpoint out;
  out.port = engine->port();
  // Shares ownership of the engine, so it lives as long as a copy of this callback does. New work
  // is stopped first, then open connections may finish until the context's deadline, or for
  // kShutdownTimeout if it has none. What is left after that is cut off and reported as an error.
  out.close = [engine](const pellix::Context& ctx) -> pellix::Status {
    engine->BeginShutdown();
    const auto deadline = ctx.deadline().value_or(std::chrono::steady_clock::now() + kShutdownTimeout);
    if (!engine->WaitDrained(deadline)) {
      engine->CancelRequests();
      engine->AbortConnections();
      return pellix::Failf("prometheus metrics server: connections still open at the deadline");
    }
    return pellix::Ok();
  };
  return out;
}

// One deadline covers all closers together: with 5 s in total, a first closer that takes 3 s
// leaves 2 s for the next. A failing closer is logged and the rest still run.
void Close(const pellix::logger::LoggerPtr& log, const std::vector<Closer>& closers, std::chrono::nanoseconds timeout) {
  auto [ctx, cancel] = pellix::WithTimeout(pellix::Context::Background(), std::chrono::duration_cast<pellix::Context::Clock::duration>(timeout));
  for (const auto& close : closers) {
    if (auto st = close(ctx); !st) log->Warn("failed to shut down telemetry: {}", st.error());
  }
  cancel();
}

Pipeline Setup(const pellix::logger::LoggerPtr& log, const std::optional<Config>& section, Deps deps) {
  pellix::MustHave(deps.Check());
  auto& registry = deps.registry ? *deps.registry : pellix::metrics::Default();
  const auto daily = ReadDailySettings(log, section);
  std::shared_ptr<Exporter> exporter = deps.daily ? deps.daily(daily) : nullptr;
  // Set before the reader starts and the endpoint is opened.
  registry.SetCardinalityLimit(kCardinalityLimit);
  auto reader = std::make_shared<PeriodicReader>(registry, exporter, daily.interval, resource::New(deps.getenv), log);
  auto local = StartLocalExporter(log, ReadLocalSettings(section), registry);
  reader->Start();

  std::vector<Closer> closers;
  // The registry is shut down after the reader's last collection, which still needs it. The
  // callback owns the reader but just refers to the registry, which must live until shutdown has
  // run.
  closers.push_back([reader, &registry](const pellix::Context& ctx) -> pellix::Status {
    auto st = reader->Shutdown(ctx);
    registry.Shutdown();
    return st;
  });
  if (local) closers.push_back(local->close);

  Pipeline p;
  // An empty function stands in for a missing one, so callers can call upload without testing it.
  p.upload = deps.upload ? deps.upload : [] {};
  p.shutdown = [log, closers = std::move(closers)] { Close(log, closers); };
  if (local) p.local_port = local->port;
  return p;
}

}  // namespace tavix::telemetry
