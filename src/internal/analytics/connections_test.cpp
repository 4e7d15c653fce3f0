#include "internal/analytics/connections.h"

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pellix/testing/closed_database.h"
#include "internal/model/modeltest/modeltest.h"
#include "pellix/http/httptest/httptest.h"
#include "pellix/testing/eventually.h"

namespace tavix::analytics {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;
namespace json = boost::json;

std::optional<brevane::application::Config> Report(std::string_view json) {
  auto c = brevane::application::Config::Parse(json);
  EXPECT_TRUE(c);
  return c ? std::optional(*c) : std::nullopt;
}

TEST(CollectInterval, Table) {
  struct Case {
    std::string report;  // "" for no subsection
    std::chrono::nanoseconds want;
    std::string error;  // "" for none
  } cases[] = {
      {"", 10s, "failed to parse collect interval: "},
      {R"({"collectInterval": "soon"})", 10s, "failed to parse collect interval: "},
      {R"({"collectInterval": "0s"})", 10s, "collect interval 0s is not positive; use default rule 10s"},
      {R"({"collectInterval": "-5s"})", 10s, "collect interval -5s is not positive; use default rule 10s"},
      {R"({"collectInterval": "1m"})", 60s, ""},
  };
  for (const auto& c : cases) {
    auto writer = std::make_shared<pellix::logger::MemoryWriter>();
    ConnectionCollector col({.log = pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, writer),
                             .db = std::make_shared<pellix::testing::ClosedDatabase>(),
                             .report = c.report.empty() ? std::nullopt : Report(c.report)});
    EXPECT_EQ(col.interval(), c.want) << c.report;
    std::string logged;
    for (const auto& l : writer->Lines()) logged += l;
    if (c.error.empty()) {
      EXPECT_TRUE(logged.empty()) << logged;
    } else {
      EXPECT_THAT(logged, HasSubstr(c.error)) << c.report;
      EXPECT_THAT(logged, HasSubstr("use default rule 10s")) << c.report;
    }
  }
}

class ConnectionsTest : public model::modeltest::MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    Exec("DELETE FROM connections");
  }
  // The rows' records by type.
  static std::map<std::string, json::object> Rows() {
    std::map<std::string, json::object> out;
    for (const auto& text : Strings("SELECT record::text FROM connections")) {
      auto o = json::parse(text).as_object();
      out[std::string(o.at("type").as_string())] = o;
    }
    return out;
  }
  static std::uint64_t N(const json::object& o, std::string_view key) { return json::value_to<std::uint64_t>(o.at(key)); }
  std::chrono::system_clock::time_point now_ = std::chrono::sys_days{std::chrono::year{2026} / 12 / 19} + 13h;
  ConnectionCollector Make() {
    return ConnectionCollector({.db = Db(), .report = Report(R"({"collectInterval": "10s"})"), .now = [this] { return now_; }});
  }
};

struct Req {
  std::string conn_type;  // "" sends no header
  std::string user_agent;
  std::optional<std::uint64_t> content_length;
  std::vector<std::string> writes;
  bool gathered = false;  // the writes go as the parts of one call
};

void Serve(ConnCollector& c, const Req& q) {
  auto h = ConnectionTrace(c)([&q](pellix::http::ResponseWriter& w, pellix::http::Request&) {
    if (q.gathered) {
      const std::vector<std::string_view> parts(q.writes.begin(), q.writes.end());
      (void)w.WriteParts(parts);
      return;
    }
    for (const auto& part : q.writes) (void)w.Write(part);
  });
  auto r = pellix::http::httptest::NewRequest("GET", "/api/v2/drives");
  if (!q.conn_type.empty()) r.headers.Set("X-Connection-Type", q.conn_type);
  if (!q.user_agent.empty()) r.headers.Set("User-Agent", q.user_agent);
  r.content_length = q.content_length;
  pellix::http::httptest::ResponseRecorder w;
  h(w, r);
  EXPECT_EQ(w.code(), 200);  // a handler that sets no status answers 200
}

TEST_F(ConnectionsTest, RequestsCountUnderTheirTypeAndBrowser) {
  auto c = Make();
  const std::string chrome = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 Chrome/120.0 Safari/537.36";
  const std::string firefox = "Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0";
  Serve(c, {"", chrome, 100, {"ab"}});                       // no header: local
  Serve(c, {"rtc_relay", firefox, 7, {"x"}});
  Serve(c, {"rtc_relay", "", std::nullopt, {"y"}});          // unknown body length: 0 bytes, no browser: other
  Serve(c, {"bogus", "curl/8", 5, {}});                      // an unknown type counts as local
  Serve(c, {"drop_direct", chrome, 0, {"1234567890", std::string(20, 'a'), std::string(30, 'b')}});
  Serve(c, {"drop_direct", chrome, 0, {"1234", "", std::string(17, 'c')}, /*gathered=*/true});
  Serve(c, {"direct", "ZULM-GO/1.0", 1000, {"zz"}});          // the identity service's client
  Serve(c, {"direct", "Tavix-OS/4.1 core", 1000, {"zz"}});    // the console core
  c.Flush(pellix::Context::Background());
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 3u);
  const auto& local = rows.at("local");
  EXPECT_EQ(N(local, "times"), 2u);
  EXPECT_EQ(N(local, "request_size"), 105u);
  EXPECT_EQ(N(local, "response_size"), 2u);
  EXPECT_EQ(N(local, "chrome_times"), 1u);
  EXPECT_EQ(N(local, "other_browser_times"), 1u);
  const auto& relay = rows.at("rtc_relay");
  EXPECT_EQ(N(relay, "times"), 2u);
  EXPECT_EQ(N(relay, "request_size"), 7u);
  EXPECT_EQ(N(relay, "firefox_times"), 1u);
  EXPECT_EQ(N(relay, "other_browser_times"), 1u);
  EXPECT_EQ(N(rows.at("drop_direct"), "response_size"), 81u);
  EXPECT_EQ(rows.at("drop_direct").at("created_at").as_string(), "2026-12-19T13:00:00Z");
  EXPECT_FALSE(rows.contains("direct"));
}

TEST_F(ConnectionsTest, EachFlushWritesOnlyWhatItsIntervalGathered) {
  auto c = Make();
  c.Flush(pellix::Context::Background());
  EXPECT_TRUE(Rows().empty());  // an interval without requests writes no row
  c.AddData("direct", 1, 2, httpext::UserAgent("safari", ""));
  c.AddData("rtc_nat", 1, 2, httpext::UserAgent("edge", ""));
  c.Flush(pellix::Context::Background());
  c.Flush(pellix::Context::Background());
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(N(rows.at("direct"), "safari_times"), 1u);
  EXPECT_EQ(N(rows.at("rtc_nat"), "edge_times"), 1u);
}

TEST_F(ConnectionsTest, StopWritesTheIntervalInProgress) {
  auto c = Make();
  c.Start();
  c.AddData("local", 3, 4, httpext::UserAgent("others", ""));
  c.Stop();
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(N(rows.at("local"), "times"), 1u);
  c.Stop();  // a second stop writes nothing more
  EXPECT_EQ(Strings("SELECT count(*) FROM connections"), std::vector<std::string>{"1"});
}

TEST_F(ConnectionsTest, AStartedCollectorWritesEveryIntervalOnItsOwn) {
  ConnectionCollector c({.db = Db(), .report = Report(R"({"collectInterval": "20ms"})"), .now = [this] { return now_; }});
  c.Start();
  c.AddData("direct", 1, 2, httpext::UserAgent("chrome", ""));
  // Nobody flushes: the interval's own flush writes the row.
  ASSERT_TRUE(pellix::testing::Eventually([&] { return Rows().contains("direct"); }));
  c.AddData("local", 1, 2, httpext::UserAgent("chrome", ""));
  ASSERT_TRUE(pellix::testing::Eventually([&] { return Rows().contains("local"); })) << "and again the next interval";
  c.Stop();
  EXPECT_EQ(N(Rows().at("direct"), "times"), 1u);
}

TEST_F(ConnectionsTest, ConcurrentRequestsAreAllCountedAcrossFlushes) {
  auto c = Make();
  std::atomic<bool> go{true};
  std::thread flusher([&] {
    while (go) c.Flush(pellix::Context::Background());
  });
  std::vector<std::thread> adders;
  for (int t = 0; t < 4; ++t) {
    adders.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) c.AddData("direct", 1, 1, httpext::UserAgent("chrome", ""));
    });
  }
  for (auto& a : adders) a.join();
  go = false;
  flusher.join();
  c.Flush(pellix::Context::Background());
  EXPECT_EQ(Strings("SELECT sum((record->>'times')::bigint) FROM connections"), std::vector<std::string>{"8000"});
  EXPECT_EQ(Strings("SELECT sum((record->>'chrome_times')::bigint) FROM connections"), std::vector<std::string>{"8000"});
}

// A connection collector without its store would count requests it can never flush.
TEST(ConnectionCollectorNew, WithoutADatabaseIsRefusedByName) {
  try {
    ConnectionCollector col({.report = Report(R"({"collectInterval": "10s"})")});
    ADD_FAILURE() << "collector made";
  } catch (const pellix::MissingDependency& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr("analytics::ConnCollectorOptions.db is required"));
  }
}

}  // namespace
}  // namespace tavix::analytics
