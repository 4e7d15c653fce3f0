// The daily API report through the framework's analytics manager to tavsim's collectors.
#include "internal/telemetry/dailyexport/upload.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "internal/telemetry/dailyexport/legacy.h"
#include "pellix/testing/temp_dir.h"
#include "sim/traces/tracestest/tracestest.h"

namespace tavix::telemetry::dailyexport {
namespace {

namespace json = boost::json;
using pellix::metrics::Attributes;
using pellix::metrics::Kind;
using pellix::metrics::Metric;

// 2026-12-18 00:00:00 UTC.
constexpr std::int64_t kDay = 1797552000;
// Unix seconds as a clock value.
std::chrono::system_clock::time_point At(std::int64_t unix) { return std::chrono::system_clock::time_point(std::chrono::seconds(unix)); }

const std::vector<double> kBounds{0.05, 0.1, 0.2, 0.4, 0.8, 1.6, 3.2, 6.4, 30, 60, 90};

// The four attributes of one request, under the keys that APIReport renames for the report.
Attributes Call(std::string route, std::string method, std::int64_t status, bool matched) {
  return {{"drive.route.matched", matched},
          {"http.request.method", std::move(method)},
          {"http.response.status_code", status},
          {"http.route", std::move(route)}};
}

// One collection of the request-duration histogram.
telemetry::Collection Durations(std::vector<std::pair<Attributes, std::vector<std::uint64_t>>> points) {
  // The total is derived from the bucket counts, so the two agree. The sum of 0.1 s per call is a
  // filler: a histogram's report object has no field for it.
  Metric m{std::string(kRequestDurationScope), std::string(kRequestDurationName), "s", "", Kind::kHistogram, kBounds, {}};
  for (auto& [attrs, counts] : points) {
    std::uint64_t n = 0;
    for (auto c : counts) n += c;
    m.series.push_back({attrs, counts, n, 0.1 * static_cast<double>(n)});
  }
  return {{}, {m}};
}

// Sparse notation for bucket counts: {{0, 3}, {2, 1}} is three calls up to 0.05 s and one between
// 0.1 and 0.2 s. Index 11, one past the last bound, is the overflow bucket.
std::vector<std::uint64_t> Buckets(std::initializer_list<std::pair<std::size_t, std::uint64_t>> set) {
  std::vector<std::uint64_t> v(kBounds.size() + 1, 0);
  for (auto [i, n] : set) v[i] = n;
  return v;
}

using tavsim::traces::tracestest::Collectors;

// Runs a real Exporter and the analytics manager against collectors shared by the whole suite.
// Time is a plain member that the tests move, so a day can end without waiting; the delivery's
// back-off runs on a separate fake clock.
class UploadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { Collectors::Start(); }
  static void TearDownTestSuite() { Collectors::Stop(); }
  void SetUp() override {
    // The collectors outlive a single test, so requests left from the one before would spoil the
    // counts.
    ASSERT_NO_FATAL_FAILURE(Collectors::Reset());
    SetDiagnostics("anonymous");
    NewExporter("metrics_state.json");
  }

  // Replaces the manager but not the exporter, so a test can change the setting between recording
  // a day and uploading it.
  void SetDiagnostics(std::string value) { framework_ = tavsim::traces::tracestest::ToCollectors(std::move(value)); }

  // Puts the time back to 01:00 on the 18th before loading. The exporter reads now_ through the
  // lambda whenever it asks for the time, so later changes to now_ reach it. A different file name
  // gives an exporter without the state of an earlier one.
  void NewExporter(const std::string& file) {
    now_ = At(kDay + 3600);
    exporter_ = std::make_unique<Exporter>(log_, Config{(dir_ / file).string(), std::nullopt}, [this] { return now_; });
    exporter_->Load();
  }

  void Upload(std::int64_t retry_limit = 0) {
    // The namespace is spelled out because the fixture's own Upload hides the function under test.
    dailyexport::Upload(pellix::Context::Background(), *exporter_,
                        {.log = log_, .deliver = {.framework = framework_.get(), .retry_limit = retry_limit, .clock = &clock_}});
  }

  // Records calls on the 18th, then moves to the 19th.
  void RecordYesterday(const telemetry::Collection& c) {
    now_ = At(kDay + 3600);
    // The export has to happen while now_ is still on the 18th; the step to 00:02 on the 19th then
    // makes that day yesterday. A failed assertion here leaves this helper but not the calling
    // test.
    ASSERT_TRUE(exporter_->Export(pellix::Context::Background(), c));
    now_ = At(kDay + 86400 + 120);
  }

  // Counts lines, not occurrences, so tests can ask for exactly one message.
  std::size_t Logged(std::string_view text) const {
    std::size_t n = 0;
    for (const auto& l : writer_->Lines()) n += l.find(text) != std::string::npos ? 1 : 0;
    return n;
  }

  static json::array Requests() { return Collectors::Requests(); }

  pellix::testing::TempDir dir_{"upload"};
  std::shared_ptr<pellix::logger::MemoryWriter> writer_ = std::make_shared<pellix::logger::MemoryWriter>();
  // Members depend on the order of declaration: log_ is built from writer_, and exporter_ comes
  // last so that it is destroyed while the log, the time and the directory still exist.
  pellix::logger::LoggerPtr log_ = pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, writer_);
  std::chrono::system_clock::time_point now_ = At(kDay + 3600);
  pellix::clock::FakeClock clock_;
  std::unique_ptr<brevane::analytics::Manager> framework_;
  std::unique_ptr<Exporter> exporter_;
};

TEST_F(UploadTest, YesterdaysCallsGoOutAsOneOperationsReport) {
  RecordYesterday(Durations({{Call("/v1/drives", "GET", 200, true), Buckets({{0, 3}, {2, 1}})},
                             {Call("/v1/nosuch", "POST", 404, false), Buckets({{11, 1}})}}));
  Upload();
  auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].at("namespace"), "tavix:drive:application:operations");
  EXPECT_EQ(reqs[0].at("body").at("meta").at("type"), "report");
  json::object report = reqs[0].at("payloads").at(0).as_object();
  EXPECT_EQ(report.at("time_bucket_start"), kDay);
  EXPECT_EQ(report.at("time_bucket_end"), kDay + 86400);
  auto ops = report.at("operations").as_array();
  ASSERT_EQ(ops.size(), 2u);
  // Sorted by route, so the checks below do not depend on the order in which the exporter gives
  // out its points.
  std::sort(ops.begin(), ops.end(), [](const json::value& a, const json::value& b) {
    return a.at("api_id").as_string() < b.at("api_id").as_string();
  });
  // The count is 3 + 1 = 4, and the call at index 2 shows up under "200". JSON objects compare
  // without regard to member order.
  const json::value want_get = json::parse(R"({"matched": true, "method": "GET", "status_code": 200,
      "api_id": "/v1/drives", "request_count": 4,
      "latency": {"50": 3, "100": 0, "200": 1, "400": 0, "800": 0, "1600": 0, "3200": 0, "6400": 0,
                  "30000": 0, "60000": 0, "90000": 0, "inf": 0}})");
  const json::value want_post = json::parse(R"({"matched": false, "method": "POST", "status_code": 404,
      "api_id": "/v1/nosuch", "request_count": 1,
      "latency": {"50": 0, "100": 0, "200": 0, "400": 0, "800": 0, "1600": 0, "3200": 0, "6400": 0,
                  "30000": 0, "60000": 0, "90000": 0, "inf": 1}})");
  EXPECT_EQ(ops[0], want_get) << json::serialize(ops[0]);
  EXPECT_EQ(ops[1], want_post) << json::serialize(ops[1]);
  EXPECT_EQ(Logged("sent http.server.request.duration report with 2 points"), 1u);
  // The day went out once.
  Upload();
  // Still one request: the second Upload finds nothing staged.
  EXPECT_EQ(Requests().size(), 1u);
}

TEST_F(UploadTest, NoCallsYesterdaySendNothing) {
  now_ = At(kDay + 86400 + 120);
  Upload();
  EXPECT_TRUE(Requests().empty());
  EXPECT_EQ(Logged("no http.server.request.duration data to report"), 1u);
}

TEST_F(UploadTest, DisabledDiagnosticsDropTheDay) {
  RecordYesterday(Durations({{Call("/v1/drives", "GET", 200, true), Buckets({{0, 1}})}}));
  SetDiagnostics("none");
  // Retries are allowed here, so the empty list of sleeps below shows that a disabled manager ends
  // the delivery at once, with no back-off.
  Upload(3);
  EXPECT_TRUE(Requests().empty());
  EXPECT_EQ(Logged("analytics disabled, skip sending tavix:drive:application:operations report"), 1u);
  EXPECT_TRUE(clock_.Sleeps().empty());
  // Switched on again, the day is not reported later.
  SetDiagnostics("anonymous");
  Upload();
  EXPECT_TRUE(Requests().empty());
}

TEST_F(UploadTest, AFailingCollectorGetsRetryLimitPlusOneTriesAndTheDayIsLost) {
  struct Case {
    std::int64_t retry_limit;
    std::size_t tries;
  };
  // A limit of 0 still means one try; a limit of 2 means the first try and two more.
  for (const Case& c : {Case{0, 1}, Case{2, 3}}) {
    Collectors::Reset();
    Collectors::Ctl({{"cmd", "traces.fault"}, {"path", "/traces"}, {"status", 500}, {"times", -1}});
    // The writer and logger are renewed before NewExporter, which passes log_ on, so the count of
    // error lines covers this case alone.
    writer_ = std::make_shared<pellix::logger::MemoryWriter>();
    log_ = pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, writer_);
    // A state file per case keeps the day taken in the first case out of the second.
    NewExporter(fmt::format("state-{}.json", c.retry_limit));
    RecordYesterday(Durations({{Call("/v1/drives", "GET", 200, true), Buckets({{0, 1}})}}));
    Upload(c.retry_limit);
    // The collectors list refused requests too, which makes the tries countable.
    EXPECT_EQ(Requests().size(), c.tries) << c.retry_limit;
    EXPECT_EQ(Logged("failed to send http.server.request.duration report: sent trace was not accepted, status code: 500"), 1u)
        << c.retry_limit;
    Upload(c.retry_limit);
    EXPECT_EQ(Requests().size(), c.tries) << "nothing is put back";
  }
}

TEST(BucketLabel, IsTheScaledBoundInShortDecimals) {
  struct Case {
    double bound, scale;
    std::string want;
  };
  // Beyond plain scaling, the rows cover rounding at the sixth decimal (0.1234567 to "0.123457"),
  // a scale of 0 that acts as 1, a bound too small to survive rounding, and a large one that must
  // not turn into exponent form.
  const std::vector<Case> cases{
      {0.05, 1000, "50"},      {0.1, 1000, "100"},     {1.6, 1000, "1600"}, {90, 1000, "90000"},
      {0.3, 1000, "300"},      {0.0005, 1000, "0.5"},  {0.1234567, 1, "0.123457"},
      {2, 0, "2"},             {1e-10, 1000, "0"},      {123456789, 1000, "123456789000"},
  };
  for (const auto& c : cases) EXPECT_EQ(BucketLabel(c.bound, c.scale), c.want) << c.bound << " x " << c.scale;
}

}  // namespace
}  // namespace tavix::telemetry::dailyexport
