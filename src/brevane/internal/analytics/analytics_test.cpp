// The framework's analytics manager against tavsim's report collectors.
#include "brevane/internal/analytics/analytics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "pellix/testing/matchers.h"
#include "sim/traces/tracestest/tracestest.h"

namespace brevane::analytics {
namespace {

namespace json = boost::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using tavsim::traces::tracestest::Collectors;

// Runs a real manager against collectors shared by the whole suite. They start once and are reset
// before each test, so the requests a test reads back are the ones it caused itself.
class AnalyticsManagerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { Collectors::Start(); }
  static void TearDownTestSuite() { Collectors::Stop(); }
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(Collectors::Reset()); }

  // The production addresses name 127.0.0.1 and the development ones localhost, so the
  // recorded Host tells which one a report went to.
  ReleaseSettings Release(std::string env) const {
    const std::string& address = Collectors::Address();
    // Searching from the right finds the colon before the port and not the one after the scheme.
    // The port keeps its colon, so it can be appended directly to the localhost name.
    const std::string port = address.substr(address.rfind(':'));
    // The production crash address ends in a slash on purpose of coverage: the crash test expects
    // the path "/v1/crash", which holds only if the manager strips that slash before joining.
    return ReleaseSettings{.env = std::move(env),
                           .trace_url = address,
                           .crash_url = address + "/",
                           .dev_trace_url = "http://localhost" + port,
                           .dev_crash_url = "http://localhost" + port};
  }

  // The default "anonymous" is simply a value other than "none", so reports are sent; passing
  // "none" turns them off. The model expected in a trace is the short name "TD4", not the longer
  // name beside it.
  static tavcore::system::Info Facts(std::string diagnostics = "anonymous") {
    tavcore::system::Info info;
    info.anonymous_device_id = "anon-7";
    info.is_internal_user = true;
    info.send_diagnostics = std::move(diagnostics);
    info.hardware = json::object{{"sysid", 57872},    {"uuid", "u"},         {"name", "Tavix Drive Four"},
                                 {"shortname", "TD4"}, {"firmwareVersion", "4.1.2"}, {"isTavsys", false},
                                 {"debianCodename", "bookworm"}};
    return info;
  }

  // The facts are captured by value, so the source can go on returning them after this function's
  // argument is gone. The clock and the application id are fixed too, which lets tests compare
  // complete report bodies. A null log becomes a discarding one.
  std::unique_ptr<Manager> Make(ReleaseSettings release, tavcore::system::Info facts, pellix::logger::LoggerPtr log = nullptr) {
    return NewManager({.log = log ? log : pellix::logger::Discard(),
                       .release = std::move(release),
                       .sources = {.facts = [facts] { return facts; },
                                   .app_name = [] { return std::string("drive"); },
                                   .app_version = [] { return std::string("3.2.1"); },
                                   .application_id = [] { return std::string("0b7c9e2a-5d41-4f7e-9a3b-6c2d1e0f4a58"); },
                                   .local_time = [] { return std::string("2026-12-19T16:20:05+01:00"); }}});
  }

  static json::array Requests() { return Collectors::Requests(); }
};

// A report describes the console by the sources and honours the user's choice of
// diagnostics from the facts: a manager without one of them is not made.
TEST(AnalyticsManager, IsNotMadeWithoutTheSourcesItDescribesTheConsoleBy) {
  // Builds fresh options for each case, because NewManager consumes them and each case removes a
  // different source. local_time is left out here, and the manager is still expected to be made.
  auto full = [] {
    return Options{.log = pellix::logger::Discard(),
                   .sources = {.facts = [] { return tavcore::system::Info{}; },
                               .app_name = [] { return std::string("drive"); },
                               .app_version = [] { return std::string("3.2.1"); },
                               .application_id = [] { return std::string("id"); }}};
  };
  EXPECT_NE(NewManager(full()), nullptr);
  struct Case {
    std::string member;
    void (*drop)(Sources&);
  } cases[] = {
      {"facts", [](Sources& s) { s.facts = nullptr; }},
      {"app_name", [](Sources& s) { s.app_name = nullptr; }},
      {"app_version", [](Sources& s) { s.app_version = nullptr; }},
      {"application_id", [](Sources& s) { s.application_id = nullptr; }},
  };
  // One required source is dropped at a time, so the exception must name exactly that member, as
  // in "analytics::Options.sources.facts is required". Reaching the line after NewManager means
  // the missing source went unnoticed.
  for (const auto& c : cases) {
    auto o = full();
    c.drop(o.sources);
    try {
      (void)NewManager(std::move(o));
      ADD_FAILURE() << c.member << " left unset was taken";
    } catch (const pellix::MissingDependency& e) {
      EXPECT_THAT(e.what(), HasSubstr("analytics::Options.sources." + c.member + " is required"));
    }
  }
}

// Covers both shapes of a trace: the first has no meta from the caller and the second has one. The
// payload is expected as a JSON string holding encoded JSON, not as a nested object.
TEST_F(AnalyticsManagerTest, ATraceCarriesTheConsoleDescriptionAndThePayloadAsText) {
  auto m = Make(Release("prod"), Facts());
  ASSERT_THAT(m->SendTrace("tavix:drive:application:events", "report", std::nullopt,
                           json::object{{"event_name", "general_error"}}),
              pellix::testing::IsOk());
  ASSERT_THAT(m->SendTrace("ns2", "t2", json::value(json::object{{"k", 1}}), json::array{1, 2}), pellix::testing::IsOk());

  auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 2u);
  const auto& first = reqs[0].as_object();
  EXPECT_EQ(first.at("method"), "PUT");
  EXPECT_EQ(first.at("path"), "/traces");
  EXPECT_EQ(first.at("contentType"), "application/json");
  const json::value want = json::parse(R"({
    "meta": {"namespace": "tavix:drive:application:events", "type": "report",
             "meta": {"console_model": "TD4", "console_firmware_version": "4.1.2",
                      "anonymous_console_id": "anon-7",
                      "anonymous_application_id": "0b7c9e2a-5d41-4f7e-9a3b-6c2d1e0f4a58",
                      "application_version": "3.2.1", "is_internal": true}},
    "traces": [{"payload": {"data": "{\"event_name\":\"general_error\"}"}}]})");
  // Compares parsed values, so the order of keys in the sent body does not matter; the serialized
  // body is printed only when the comparison fails.
  EXPECT_EQ(first.at("body"), want) << json::serialize(first.at("body"));
  // The caller's meta travels beside the payload when given.
  const json::value want2 = json::parse(R"([{"meta": {"k": 1}, "payload": {"data": "[1,2]"}}])");
  EXPECT_EQ(reqs[1].as_object().at("body").as_object().at("traces"), want2);
}

// Default facts have an empty diagnostics choice, which is not "none", so the trace is still sent.
// The inner meta then holds just the two values that come from the application and not from the
// facts.
TEST_F(AnalyticsManagerTest, EmptyFactsLeaveTheirKeysOut) {
  tavcore::system::Info bare;  // no system information yet
  auto m = Make(Release(""), bare);
  ASSERT_THAT(m->SendTrace("ns", "report", std::nullopt, json::value(nullptr)), pellix::testing::IsOk());
  auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const json::value want = json::parse(R"({"anonymous_application_id": "0b7c9e2a-5d41-4f7e-9a3b-6c2d1e0f4a58",
                                          "application_version": "3.2.1"})");
  EXPECT_EQ(reqs[0].at("body").at("meta").at("meta"), want);
  // A JSON null is a valid payload and arrives as the four-character text "null".
  EXPECT_EQ(reqs[0].at("body").at("traces").at(0).at("payload").at("data"), "null");
}

// Unlike a trace, a crash report keeps the keys of unknown facts, with empty strings and false as
// their values. The line break in the log must also survive the trip through JSON.
TEST_F(AnalyticsManagerTest, ACrashReportHasEveryKey) {
  tavcore::system::Info bare;
  bare.send_diagnostics = "anonymous";
  auto m = Make(Release("prod"), bare);
  ASSERT_THAT(m->SendCrashReport("panic: boom\nstack"), pellix::testing::IsOk());
  auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].at("method"), "POST");
  EXPECT_EQ(reqs[0].at("path"), "/v1/crash");
  EXPECT_EQ(reqs[0].at("contentType"), "application/json");
  const json::value want = json::parse(R"({"product_line": "drive_application", "type": "app_crash",
    "console_model": "", "console_firmware_version": "", "anonymous_console_id": "",
    "anonymous_application_id": "0b7c9e2a-5d41-4f7e-9a3b-6c2d1e0f4a58", "version": "3.2.1",
    "is_internal": false, "system_time": "2026-12-19T16:20:05+01:00", "crash_log": "panic: boom\nstack"})");
  EXPECT_EQ(reqs[0].at("body"), want) << json::serialize(reqs[0].at("body"));
}

// The match on "dev" is exact and case-sensitive: "Dev", "staging" and the empty string all go to
// production. Both kinds of report are sent for each case, since each has its own pair of
// addresses.
TEST_F(AnalyticsManagerTest, TheReleaseEnvironmentPicksTheAddress) {
  struct Case {
    std::string env;
    bool dev;
  };
  for (const Case& c : {Case{"prod", false}, Case{"dev", true}, Case{"Dev", false}, Case{"staging", false}, Case{"", false}}) {
    // SetUp resets only once per test, so each round clears the recorded requests itself;
    // otherwise the count of two would hold for the first round alone.
    Collectors::Reset();
    auto m = Make(Release(c.env), Facts());
    ASSERT_THAT(m->SendTrace("ns", "report", std::nullopt, json::object{}), pellix::testing::IsOk()) << c.env;
    ASSERT_THAT(m->SendCrashReport("x"), pellix::testing::IsOk()) << c.env;
    auto reqs = Requests();
    ASSERT_EQ(reqs.size(), 2u) << c.env;
    for (const auto& r : reqs) {
      EXPECT_THAT(std::string(r.at("host").as_string()), StartsWith(c.dev ? "localhost:" : "127.0.0.1:")) << c.env;
    }
  }
}

// Two sends give two errors but a single log line, because the manager remembers that it has
// warned. The error text must name the missing setting, "devTraceURL", so that a reader of the log
// knows which key to fill in.
TEST_F(AnalyticsManagerTest, AMissingAddressFailsEveryTimeAndIsLoggedOnce) {
  auto writer = std::make_shared<pellix::logger::MemoryWriter>();
  ReleaseSettings release = Release("dev");
  release.dev_trace_url.clear();
  auto m = Make(release, Facts(), pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, writer));
  for (int i = 0; i < 2; ++i) {
    auto st = m->SendTrace("ns", "report", std::nullopt, json::object{});
    ASSERT_THAT(st, pellix::testing::ErrorIs(kNoAddress));
    EXPECT_THAT(st.error().message(), HasSubstr("devTraceURL"));
  }
  EXPECT_EQ(writer->Lines().size(), 1u);
  // The crash-report address is another setting, still there.
  EXPECT_THAT(m->SendCrashReport("x"), pellix::testing::IsOk());
  EXPECT_EQ(Requests().size(), 1u);
}

TEST_F(AnalyticsManagerTest, DisabledDiagnosticsSendNothing) {
  auto m = Make(Release("prod"), Facts("none"));
  EXPECT_THAT(m->SendTrace("ns", "report", std::nullopt, json::object{}), pellix::testing::ErrorIs(kDisabled));
  EXPECT_THAT(m->SendCrashReport("x"), pellix::testing::ErrorIs(kDisabled));
  // Disabled wins over a missing address.
  auto bare = Make(ReleaseSettings{}, Facts("none"));
  EXPECT_THAT(bare->SendTrace("ns", "report", std::nullopt, json::object{}), pellix::testing::ErrorIs(kDisabled));
  EXPECT_TRUE(Requests().empty());
}

// Each service has one success code, and the cases swap them: 200 is refused for a trace and 202
// for a crash report, so a check for any 2xx status would fail this test.
TEST_F(AnalyticsManagerTest, AnswersOtherThanTheCollectorsSuccessAreFailures) {
  struct Case {
    std::string path;
    int status;
    std::string error;  // empty: success
  };
  const std::vector<Case> cases{
      {"/traces", 200, "sent trace was not accepted, status code: 200"},
      {"/traces", 500, "sent trace was not accepted, status code: 500"},
      {"/v1/crash", 202, "sent crash report was not accepted, status code: 202"},
      {"/v1/crash", 503, "sent crash report was not accepted, status code: 503"},
  };
  auto m = Make(Release("prod"), Facts());
  for (const auto& c : cases) {
    // The collector is told which status to answer on this path before the report is sent.
    Collectors::Ctl({{"cmd", "traces.fault"}, {"path", c.path}, {"status", c.status}});
    auto st = c.path == "/traces" ? m->SendTrace("ns", "report", std::nullopt, json::object{}) : m->SendCrashReport("x");
    ASSERT_FALSE(st) << c.path << " " << c.status;
    EXPECT_EQ(st.error().message(), c.error);
  }
}

TEST_F(AnalyticsManagerTest, APayloadThatDoesNotEncodeIsRefusedBeforeSending) {
  auto m = Make(Release("prod"), Facts());
  // The bad number sits inside an array inside an object, so it is found only if the search goes
  // down through both kinds of container.
  for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    auto st = m->SendTrace("ns", "report", std::nullopt, json::object{{"figures", json::array{1, bad}}});
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().message(), StartsWith("generate trace err: marshal trace err: json: unsupported value: "));
  }
  // Here the payload is fine and the meta itself is the bad number. The different prefix shows
  // which of the two was refused.
  auto meta = m->SendTrace("ns", "report", json::value(-std::numeric_limits<double>::infinity()), json::object{});
  ASSERT_FALSE(meta);
  EXPECT_THAT(meta.error().message(), StartsWith("marshal trace req err: "));
  // Covers all three sends above: each must have been refused before a request was made.
  EXPECT_TRUE(Requests().empty());
}

TEST_F(AnalyticsManagerTest, AnUnreachableCollectorIsATransportFailure) {
  // The test counts on nothing answering at this loopback port. The request then fails without any
  // status code, so the errors carry the prefixes for failed sending and not the "was not
  // accepted" text.
  ReleaseSettings release{.env = "prod", .trace_url = "http://127.0.0.1:9", .crash_url = "http://127.0.0.1:9"};
  auto m = Make(release, Facts());
  auto st = m->SendTrace("ns", "report", std::nullopt, json::object{});
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), StartsWith("send http request err: "));
  auto crash = m->SendCrashReport("x");
  ASSERT_FALSE(crash);
  EXPECT_THAT(crash.error().message(), StartsWith("send crash report err: "));
}

TEST(LocalTime, IsRFC3339WithWholeSecondsAndAZone) {
  const std::string t = LocalRFC3339Now();
  // Reads the real clock and zone, so only the form can be checked: "Z" for a zero offset,
  // otherwise a sign with hours and minutes.
  EXPECT_THAT(t, ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(Z|[+-][0-9]{2}:[0-9]{2})"));
}

}  // namespace
}  // namespace brevane::analytics
