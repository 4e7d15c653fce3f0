/*
 * Runs the telemetry pipeline against registries local to a test, first in parts and then through
 * Setup. The section readers are driven from JSON literals, the local endpoint over real loopback
 * sockets, and the closers and the periodic reader directly. What would leave the process as a
 * daily report lands instead in an in-memory exporter, whose collections the tests inspect after a
 * shutdown or poll for while the reader's thread runs. Log lines are kept in memory too, since
 * several failures show themselves only as a warning.
 */
#include "internal/telemetry/telemetry.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "internal/telemetry/resource/resource.h"
#include "pellix/http/httptest/httptest.h"
#include "pellix/testing/eventually.h"
#include "pellix/testing/held_port.h"

namespace tavix::telemetry {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using namespace std::chrono_literals;
using brevane::application::Config;

// Keeps hold of the writer that the logger writes to, so that a test can read back what was
// logged. The writer must stay declared before the logger, whose initializer uses it.
struct Logged {
  std::shared_ptr<pellix::logger::MemoryWriter> writer = std::make_shared<pellix::logger::MemoryWriter>();
  pellix::logger::LoggerPtr log = pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, writer);
  std::string Text() const {
    std::string out;
    for (const auto& l : writer->Lines()) out += l + "\n";
    return out;
  }
};

// A literal that does not parse fails the test but still returns, as nothing; the reader under
// test then takes the section as absent and gives its defaults, so the parse failure is the one to
// look at first.
std::optional<Config> Section(std::string_view json) {
  auto c = Config::Parse(json);
  EXPECT_TRUE(c) << json;
  return c ? std::optional<Config>(*c) : std::nullopt;
}

// The minimum is inclusive: 10s is kept, while 9s becomes 300 seconds with one warning. Text that
// is no duration, zero and a negative value also give 300 seconds, but without a log line, so the
// warning belongs to positive intervals that are too short.
TEST(DailySettings, Table) {
  struct Case {
    std::string name;
    std::string section;  // "" for none
    std::chrono::nanoseconds interval;
    std::string warning;  // "" for none
  } cases[] = {
      {"no section", "", 5min, ""},
      {"below the minimum", R"({"metrics": {"daily": {"interval": "9s"}}})", 5min,
       "daily metrics interval 9s is below the minimum 10s, using default 5m0s"},
      {"the minimum", R"({"metrics": {"daily": {"interval": "10s"}}})", 10s, ""},
      {"an hour and a half", R"({"metrics": {"daily": {"interval": "1h30m"}}})", 90min, ""},
      {"not a duration", R"({"metrics": {"daily": {"interval": "soon"}}})", 5min, ""},
      {"zero", R"({"metrics": {"daily": {"interval": "0s"}}})", 5min, ""},
      {"negative", R"({"metrics": {"daily": {"interval": "-1m"}}})", 5min, ""},
  };
  for (const auto& c : cases) {
    Logged l;
    auto s = ReadDailySettings(l.log, c.section.empty() ? std::nullopt : Section(c.section));
    EXPECT_EQ(s.interval, c.interval) << c.name;
    if (c.warning.empty()) {
      EXPECT_THAT(l.writer->Lines(), IsEmpty()) << c.name;
    } else {
      ASSERT_EQ(l.writer->Lines().size(), 1u) << c.name;
      EXPECT_THAT(l.Text(), HasSubstr(c.warning)) << c.name;
    }
  }
}

TEST(DailySettings, FolderFilesAndRetryLimit) {
  Logged l;
  auto none = ReadDailySettings(l.log, std::nullopt);
  EXPECT_EQ(none.dir, "/data/tavix-drive/analytics");
  EXPECT_EQ(none.state_file, "/data/tavix-drive/analytics/metrics_state.json");
  EXPECT_EQ(none.legacy_file, "/data/tavix-drive/analytics/api_latency_data.json");
  EXPECT_EQ(none.retry_limit, 0u);
  // The retry limit is an unsigned 64-bit field, so converting -4 directly would give
  // 18446744073709551612 retries; a negative value has to come out as 0.
  auto empty = ReadDailySettings(l.log, Section(R"({"metrics": {"daily": {"path": "", "retryLimit": -4}}})"));
  EXPECT_EQ(empty.dir, "/data/tavix-drive/analytics");
  EXPECT_EQ(empty.retry_limit, 0u);
  // The state file's path is derived from the configured folder, not from the default one.
  auto set = ReadDailySettings(l.log, Section(R"({"metrics": {"daily": {"path": "/run/x", "retryLimit": 3}}})"));
  EXPECT_EQ(set.state_file, "/run/x/metrics_state.json");
  EXPECT_EQ(set.retry_limit, 3u);
}

// Ports 0 and -2 fall back to 9464, so the section cannot ask for a port of the kernel's choosing.
// The mode is handed on as written, even "Prometheus" with a capital: rejecting it is left to
// StartLocalExporter, which can then quote it in its warning.
TEST(LocalSettings, Table) {
  struct Case {
    std::string section;
    std::string mode;
    int port;
  } cases[] = {
      {"", "none", 9464},
      {R"({"metrics": {"exporter": ""}})", "none", 9464},
      {R"({"metrics": {"exporter": "prometheus"}})", "prometheus", 9464},
      {R"({"metrics": {"exporter": "prometheus", "prometheus": {"port": 0}}})", "prometheus", 9464},
      {R"({"metrics": {"exporter": "prometheus", "prometheus": {"port": -2}}})", "prometheus", 9464},
      {R"({"metrics": {"exporter": "prometheus", "prometheus": {"port": 9100}}})", "prometheus", 9100},
      {R"({"metrics": {"exporter": "Prometheus"}})", "Prometheus", 9464},
  };
  for (const auto& c : cases) {
    auto s = ReadLocalSettings(c.section.empty() ? std::nullopt : Section(c.section));
    EXPECT_EQ(s.mode, c.mode) << c.section;
    EXPECT_EQ(s.port, c.port) << c.section;
  }
}

// Mode "none" is a normal choice and must stay silent, while an unknown mode has to leave a
// warning, or a misspelt setting would look like a deliberate one.
TEST(LocalExporter, NoneAndUnknownModesServeNothing) {
  pellix::metrics::Registry r;
  Logged none;
  EXPECT_FALSE(StartLocalExporter(none.log, {.mode = "none"}, r));
  EXPECT_THAT(none.writer->Lines(), IsEmpty());
  Logged capital;
  EXPECT_FALSE(StartLocalExporter(capital.log, {.mode = "Prometheus"}, r));
  EXPECT_THAT(capital.Text(), HasSubstr(R"(unknown telemetry export mode "Prometheus", local export disabled)"));
}

TEST(LocalExporter, ServesTheRegistryOnTheLoopbackHostOnly) {
  pellix::metrics::Registry r;
  // 0.07 lies above the bound 0.05 and within 0.1, so the bucket with le="0.1" must read 1. In the
  // text format the dots of the names become underscores and the unit "s" adds "_seconds" to the
  // metric's name.
  r.NewHistogram("http.server.request.duration", "s", "Duration of HTTP server requests.", {0.05, 0.1}, "scope")
      .Record(0.07, {{"http.route", std::string("/v2/drives")}, {"http.request.method", std::string("GET")}});
  pellix::testing::HeldPort held;
  Logged l;
  auto ep = StartPrometheus(l.log, held.port(), r);
  ASSERT_TRUE(ep) << l.Text();
  EXPECT_EQ(ep->port, held.port());
  EXPECT_THAT(l.Text(), HasSubstr(fmt::format("serving prometheus metrics on 127.0.0.1:{}/metrics", held.port())));
  const auto base = fmt::format("http://127.0.0.1:{}", held.port());
  auto got = pellix::http::httptest::Do("GET", base + "/metrics");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->status, 200);
  EXPECT_THAT(got->body, HasSubstr(R"(http_server_request_duration_seconds_bucket{http_request_method="GET",http_route="/v2/drives",le="0.1"} 1)"));
  auto other = pellix::http::httptest::Do("GET", base + "/other");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 404);
  auto post = pellix::http::httptest::Do("POST", base + "/metrics");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 405);

  // Not on the wildcard address: a second listener on another loopback address of the
  // same port can still bind, which a server on every interface would prevent.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(held.port());
  ::inet_pton(AF_INET, "127.0.0.2", &a.sin_addr);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << "the endpoint holds the port on every interface";
  ::close(fd);

  // The closer takes its deadline from the context. The request after it must fail to connect,
  // which shows that the listening socket is gone and not merely that the handler stopped
  // answering.
  EXPECT_TRUE(ep->close(pellix::WithTimeout(pellix::Context::Background(), 5s).first));
  EXPECT_FALSE(pellix::http::httptest::Do("GET", base + "/metrics"));
}

// A socket listening on a loopback port, so that nobody else can listen there.
class Taken {
 public:
  // The zeroed address asks for port 0, so the kernel picks a free one, and getsockname writes the
  // chosen port back for port() to report. A fixed number could collide with something else on the
  // machine.
  Taken() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 1) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("no loopback port");
    }
    port_ = ntohs(a.sin_port);
  }
  // Closing the socket gives the port up, so the object has to live for as long as the test relies
  // on the port being occupied.
  ~Taken() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Stores a copy of each collection. The mutex is needed because a started reader calls Export from
// the timer's thread while the test polls Count.
class Recorder final : public Exporter {
 public:
  pellix::Status Export(const pellix::Context&, const Collection& c) override {
    std::lock_guard lock(mu_);
    got_.push_back(c);
    return pellix::Ok();
  }
  // Returns a copy made under the lock, so the caller can walk it while further collections
  // arrive.
  std::vector<Collection> Got() const {
    std::lock_guard lock(mu_);
    return got_;
  }
  // Requests recorded across every collection.
  std::uint64_t Count() const {
    // Goes through Got and takes no lock of its own: the mutex is not recursive, so holding it
    // here while Got locks it again would deadlock.
    std::uint64_t n = 0;
    for (const auto& c : Got()) {
      for (const auto& m : c.metrics) {
        // Adding up is right only because a collection holds increments. Two collections of one
        // request each give 2; with running totals of 1 and 2 the sum would be 3.
        for (const auto& s : m.series) n += s.count;
      }
    }
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Collection> got_;
};

// The endpoint is optional, so failing to bind it must not cost the daily figures: the request
// recorded afterwards still reaches the exporter through the last collection at shutdown.
TEST(LocalExporter, ATakenPortDisablesOnlyTheEndpoint) {
  Taken taken;
  pellix::metrics::Registry r;
  Logged l;
  auto rec = std::make_shared<Recorder>();
  // The doubled braces are fmt's escapes for single ones; only the innermost {} is replaced. For
  // port 9100 the section reads {"metrics": {"exporter": "prometheus", "prometheus": {"port":
  // 9100}}}.
  auto p = telemetry::Setup(l.log,
                 Section(fmt::format(R"({{"metrics": {{"exporter": "prometheus", "prometheus": {{"port": {}}}}}}})", taken.port())),
                 {.registry = &r, .daily = [rec](const DailySettings&) { return rec; }});
  EXPECT_FALSE(p.local_port);
  EXPECT_THAT(l.Text(), AllOf(HasSubstr(fmt::format("failed to listen for prometheus metrics on port {}: ", taken.port())),
                              HasSubstr(", local export disabled")));
  r.NewHistogram("h", "s", "", {1}).Record(0.5, {});
  p.shutdown();
  EXPECT_EQ(rec->Count(), 1u);
  // An endpoint that never started must not leave a closer behind that fails at shutdown.
  EXPECT_THAT(l.Text(), Not(HasSubstr("failed to shut down telemetry")));
}

// The daily report's figures are gathered only through the daily exporter: a pipeline set
// up without its builder is refused, naming it.
TEST(Setup, WithoutTheDailyExporterIsRefused) {
  pellix::metrics::Registry r;
  Logged l;
  try {
    (void)telemetry::Setup(l.log, std::nullopt, {.registry = &r});
    // Reached only if Setup returns; a missing dependency is reported by throwing, not through the
    // pipeline it gives back.
    ADD_FAILURE() << "set up without the daily exporter";
  } catch (const pellix::MissingDependency& e) {
    EXPECT_NE(std::string(e.what()).find("telemetry::Deps.daily is required"), std::string::npos) << e.what();
  }
}

TEST(Close, AFailingCloserIsWarnedAndTheNextRunsWithinTheSameDeadline) {
  Logged l;
  // Each closer notes the deadline it was given. Equal values show that the time-out is taken once
  // for the whole list; a fresh 5 seconds per closer would let a shutdown grow with the number of
  // closers.
  std::vector<std::optional<pellix::Context::Clock::time_point>> deadlines;
  const auto before = std::chrono::steady_clock::now();
  Close(l.log, {[&](const pellix::Context& ctx) -> pellix::Status {
                  deadlines.push_back(ctx.deadline());
                  return pellix::Failf("provider stuck");
                },
                [&](const pellix::Context& ctx) -> pellix::Status {
                  deadlines.push_back(ctx.deadline());
                  return pellix::Ok();
                }});
  ASSERT_EQ(deadlines.size(), 2u);
  ASSERT_TRUE(deadlines[0] && deadlines[1]);
  EXPECT_EQ(*deadlines[0], *deadlines[1]);
  // The deadline was computed between the two clock readings, so it must lie between each of them
  // plus 5 seconds. With readings of 100.000 and 100.002 that allows 105.000 to 105.002, without
  // assuming how fast the test runs.
  EXPECT_GE(*deadlines[0], before + 5s);
  EXPECT_LE(*deadlines[0], std::chrono::steady_clock::now() + 5s);
  EXPECT_THAT(l.Text(), HasSubstr("failed to shut down telemetry: provider stuck"));
  // The second closer succeeds and adds no line.
  EXPECT_EQ(l.writer->Lines().size(), 1u);
}

TEST(PeriodicReader, HandsOverIncrementsAndTheIntervalInProgressAtShutdown) {
  pellix::metrics::Registry r;
  auto& h = r.NewHistogram("h", "s", "", {1}, "scope");
  auto rec = std::make_shared<Recorder>();
  // Start is never called, so nothing is collected on a timer and the two collections below come
  // from Collect and Shutdown alone.
  PeriodicReader reader(r, rec, 10s, {{"service.name", std::string("tavix-drive")}}, pellix::logger::Discard());
  h.Record(0.5, {});
  h.Record(2, {});
  ASSERT_TRUE(reader.Collect(pellix::Context::Background()));
  h.Record(0.5, {});
  ASSERT_TRUE(reader.Shutdown(pellix::Context::Background()));
  auto got = rec->Got();
  ASSERT_EQ(got.size(), 2u);
  ASSERT_EQ(got[0].metrics.size(), 1u);
  EXPECT_EQ(got[0].metrics[0].scope, "scope");
  // With the single bound 1 there are two buckets: 0.5 falls in the first and 2 in the one above
  // the bound, giving {1, 1}. The next collection holds only the later 0.5, so {1, 0} and not the
  // running total {2, 1}.
  EXPECT_EQ(got[0].metrics[0].series.at(0).counts, (std::vector<std::uint64_t>{1, 1}));
  EXPECT_EQ(got[1].metrics.at(0).series.at(0).counts, (std::vector<std::uint64_t>{1, 0}));
  EXPECT_EQ(got[1].resource, (pellix::metrics::Attributes{{"service.name", std::string("tavix-drive")}}));
  // After Shutdown a collection is refused with an error, so nothing can reach the exporter behind
  // the last one.
  EXPECT_FALSE(reader.Collect(pellix::Context::Background()));
}

TEST(PeriodicReader, CollectsEveryIntervalOnceStarted) {
  pellix::metrics::Registry r;
  auto& h = r.NewHistogram("h", "s", "", {1});
  auto rec = std::make_shared<Recorder>();
  PeriodicReader reader(r, rec, 5ms, {}, pellix::logger::Discard());
  reader.Start();
  h.Record(0.5, {});
  // Waiting for the first request to arrive before recording the second forces the two into
  // different collections, which proves that the timer fires repeatedly.
  EXPECT_TRUE(pellix::testing::Eventually([&] { return rec->Count() == 1; }));
  h.Record(0.5, {});
  EXPECT_TRUE(pellix::testing::Eventually([&] { return rec->Count() == 2; }));
  ASSERT_TRUE(reader.Shutdown(pellix::Context::Background()));
  // The final collection must not deliver again what the timer has already handed over.
  EXPECT_EQ(rec->Count(), 2u);
}

// 10005 different attribute sets meet a limit of 10001, the overflow series included: 10000 sets
// keep a series of their own and the other 5 are counted together under "otel.metric.overflow".
// The environment reader finds nothing, so the resource does not depend on the machine.
TEST(Setup, TheProviderLimitsAttributeSetsAndStopsRecordingAtShutdown) {
  pellix::metrics::Registry r;
  auto rec = std::make_shared<Recorder>();
  Logged l;
  std::optional<DailySettings> seen;
  auto p = telemetry::Setup(l.log, std::nullopt, {.registry = &r, .daily = [&](const DailySettings& s) {
                                         seen = s;
                                         return rec;
                                       },
                                       .getenv = [](const char*) { return std::optional<std::string>(); }});
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->interval, 5min);
  EXPECT_FALSE(p.local_port);
  auto& h = r.NewHistogram("h", "s", "", {1});
  for (int i = 0; i < 10005; ++i) h.Record(0.5, {{"i", std::int64_t{i}}});
  p.shutdown();
  h.Record(0.5, {{"i", std::int64_t{1}}});
  auto got = rec->Got();
  // The default interval of five minutes does not elapse here, so the one collection is the one
  // made by shutdown.
  ASSERT_EQ(got.size(), 1u);
  const auto& series = got[0].metrics.at(0).series;
  EXPECT_EQ(series.size(), 10001u);
  std::uint64_t overflow = 0;
  for (const auto& s : series) {
    if (s.attributes == pellix::metrics::Attributes{{"otel.metric.overflow", true}}) overflow = s.count;
  }
  EXPECT_EQ(overflow, 5u);
  EXPECT_EQ(got[0].resource, (pellix::metrics::Attributes{{"service.name", std::string("tavix-drive")}}));
  EXPECT_EQ(h.Snapshot().size(), 10001u);
  EXPECT_THAT(l.writer->Lines(), IsEmpty());
}

// Both variables try to rename the service and both lose. Of the remaining entries, host.name has
// the spaces around its key and value trimmed and %20 decoded, while "broken", which has no equals
// sign, and "=x", which has no key, are dropped without spoiling the others.
TEST(Resource, TheServiceNameWinsOverTheEnvironment) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    pellix::metrics::Attributes want;
  } cases[] = {
      {"nothing set", {}, {{"service.name", std::string("tavix-drive")}}},
      {"attributes and a conflicting name",
       {{"OTEL_RESOURCE_ATTRIBUTES", "service.name=other, host.name = nas%20one,broken,=x"}, {"OTEL_SERVICE_NAME", "mine"}},
       {{"host.name", std::string("nas one")}, {"service.name", std::string("tavix-drive")}}},
  };
  for (const auto& c : cases) {
    auto got = resource::New([&](const char* k) -> std::optional<std::string> {
      auto it = c.env.find(k);
      return it == c.env.end() ? std::nullopt : std::optional<std::string>(it->second);
    });
    EXPECT_EQ(got, c.want) << c.name;
  }
}

}  // namespace
}  // namespace tavix::telemetry
