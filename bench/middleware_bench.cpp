// The daemon's middleware chain in process, without sockets: a request through the
// request log, the console-user middleware, request ids and the close-after-body wrapper
// to the health check, against the same router with only the trivial JSON route; the
// same chain with the connection statistics in front (one and eight threads counting on
// one collector); and the pieces of the chain alone (the request-log line, the user
// agent, request values, the redacted query of the long log line).
#include <benchmark/benchmark.h>

#include <atomic>

#include "brevane/internal/service/http/auth/tavos/tavos.h"
#include "internal/analytics/connections.h"
#include "pellix/testing/closed_database.h"
#include "internal/api/middleware/middleware.h"
#include "internal/log/log.h"
#include "pellix/http/httptest/httptest.h"
#include "pellix/logger/redact/redact.h"
#include "pellix/http/router/router.h"
#include "pkg/httpext/httpext.h"

namespace {

namespace router = pellix::http::router;
using pellix::http::Handler;
using pellix::http::Request;
using pellix::http::ResponseWriter;
using pellix::http::httptest::NewRequest;
using pellix::http::httptest::ResponseRecorder;

// Takes lines and keeps only their count of bytes.
class CountingWriter final : public pellix::logger::Writer {
 public:
  pellix::Status Write(std::string_view line) override {
    bytes += line.size();
    return pellix::Ok();
  }
  std::atomic<std::size_t> bytes = 0;
};

const pellix::Key<std::string> kCore{"core"};

Handler WithCore(Handler next) {
  return [next = std::move(next)](ResponseWriter& w, Request& r) {
    r.ctx = pellix::WithValue(r.ctx, kCore, std::string("core"));
    next(w, r);
  };
}

void Serve(benchmark::State& state, const Handler& h, const std::string& target) {
  for (auto _ : state) {
    Request r = NewRequest("GET", target);
    r.content_length = 0;
    r.headers.Add("Host", "127.0.0.1:8080");
    ResponseRecorder w;
    h(w, r);
    benchmark::DoNotOptimize(w.code());
  }
}

void BM_BareRoute(benchmark::State& state) {
  auto r = router::New("");
  r->SubRouter("/api")->GET("/bench/json", [](router::Context& c) {
    c.JSON(200, router::json::object{{"ok", true}, {"name", "tavix-drive"}});
  });
  Handler h = WithCore(r->Router()->AsHandler());
  Serve(state, h, "/api/bench/json");
}
BENCHMARK(BM_BareRoute)->Threads(1)->Threads(8);

// The chain the internal server runs; with `connections`, the connection statistics'
// middleware in front of it, counting on `collector`.
Handler DaemonChain(const std::shared_ptr<CountingWriter>& out, tavix::analytics::ConnCollector* collector) {
  auto request_log = std::make_shared<tavix::log::StructuredLogger>(
      tavix::log::Config{.level = "info", .field_map = {{"msg", "path"}}}, out, "shttp");
  auto r = router::New("");
  auto auth = std::make_shared<const brevane::service::http::auth::tavos::AuthStrategy>(
      [](const pellix::Context&, const std::string&) -> pellix::Result<brevane::auth::User> {
        return brevane::auth::User{};
      },
      pellix::logger::Discard());
  r->Use(brevane::service::http::auth::tavos::Auth(std::move(auth)));
  r->Use(tavix::api::middleware::RequestIDMiddleware);
  r->SubRouter("/api")->GET("/sys/healthcheck", [](router::Context& c) { c.Ok(); });
  Handler h = WithCore(r->Router()->AsHandler());
  h = tavix::api::middleware::CloseConnAfterBody(std::move(h));
  h = tavix::api::middleware::RequestLoggerMiddleware(pellix::logger::Discard(), request_log)(std::move(h));
  if (collector != nullptr) h = tavix::analytics::ConnectionTrace(*collector)(std::move(h));
  return h;
}

void BM_DaemonChain(benchmark::State& state) {
  auto out = std::make_shared<CountingWriter>();
  Handler h = DaemonChain(out, nullptr);
  Serve(state, h, "/api/sys/healthcheck");
  state.counters["log_bytes_per_request"] =
      benchmark::Counter(static_cast<double>(out->bytes.load()), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_DaemonChain)->Threads(1)->Threads(8);

// One collector for every thread, never flushed (the counters only grow).
tavix::analytics::ConnectionCollector& Collector() {
  // The counts are never flushed within a run: a database out of reach stands in.
  static auto* c = new tavix::analytics::ConnectionCollector(
      {.log = pellix::logger::Discard(), .db = std::make_shared<pellix::testing::ClosedDatabase>()});
  return *c;
}

void BM_DaemonChainWithConnections(benchmark::State& state) {
  auto out = std::make_shared<CountingWriter>();
  Handler h = DaemonChain(out, &Collector());
  Serve(state, h, "/api/sys/healthcheck");
}
BENCHMARK(BM_DaemonChainWithConnections)->Threads(1)->Threads(8);

void BM_RequestLogLine(benchmark::State& state) {
  auto out = std::make_shared<CountingWriter>();
  tavix::log::StructuredLogger log({.level = "info", .field_map = {{"msg", "path"}}}, out, "shttp");
  pellix::Context ctx = pellix::WithValue(pellix::Context::Background(), tavix::log::kRequestIDKey, "0a1b2c3d");
  const auto now = std::chrono::system_clock::now();
  for (auto _ : state) {
    log.InfoFields(&ctx, "/api/sys/healthcheck",
                   {{"requestTime", now},
                    {"method", "GET"},
                    {"duration", "36.005µs"},
                    {"ip", "10.0.0.9"},
                    {"qxConnType", ""},
                    {"client", "chrome"},
                    {"platform", "Windows"},
                    {"status", std::int64_t{200}}});
  }
}
BENCHMARK(BM_RequestLogLine);

void UserAgent(benchmark::State& state, bool through_map) {
  pellix::http::Headers h;
  h.Add("Host", "127.0.0.1");
  h.Add("Accept", "*/*");
  h.Add("User-Agent", "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 Chrome/120.0 Safari/537.36");
  for (auto _ : state) {
    auto ua = through_map ? tavix::httpext::ParseUserAgent(tavix::httpext::MakeUserAgentMap(h))
                          : tavix::httpext::ParseUserAgent(h);
    benchmark::DoNotOptimize(ua.Client().data());
  }
}
BENCHMARK_CAPTURE(UserAgent, through_map, true);
BENCHMARK_CAPTURE(UserAgent, from_headers, false);

void BM_RequestValues(benchmark::State& state) {
  static const pellix::Key<brevane::auth::User> kUser{"user"};
  static const pellix::Key<std::string> kId{"id"};
  auto [base, cancel] = pellix::WithCancel(pellix::Context::Background());
  for (auto _ : state) {
    auto ctx = pellix::WithValue(base, kCore, std::string("core"));
    ctx = pellix::WithValue(ctx, kUser, brevane::auth::User{});
    ctx = pellix::WithValue(ctx, kId, std::string("0a1b2c3d"));
    benchmark::DoNotOptimize(ctx.Value(kUser));
    benchmark::DoNotOptimize(ctx.Value(kCore));
  }
}
BENCHMARK(BM_RequestValues);

void BM_RedactedQuery(benchmark::State& state) {
  const std::string query = "path=%2FTeam%2Freports&sort=name&token=0a1b2c3d4e5f&page=2";
  for (auto _ : state) benchmark::DoNotOptimize(pellix::logger::redact::Query(query));
}
BENCHMARK(BM_RedactedQuery);

}  // namespace

BENCHMARK_MAIN();
