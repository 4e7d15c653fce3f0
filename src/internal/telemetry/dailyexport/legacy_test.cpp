/*
 * Checks the route from a legacy latency file to the exporter's state in three layers: one
 * aggregate key, the JSON text as a whole, and the file on disk. The key tests compare parsed
 * fields and error text. The text tests feed JSON to LegacyImports and look at the per-day imports
 * and the log lines kept by Fixture's memory writer. The last test builds a real Exporter on a
 * temporary directory with a fixed time, calls Load, and then looks at which files exist.
 */
#include "internal/telemetry/dailyexport/legacy.h"

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pellix/testing/temp_dir.h"

namespace tavix::telemetry::dailyexport {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// 2026-12-18 00:00:00 UTC.
constexpr std::int64_t kDay = 1797552000;

// A key is route, method, status, time bucket and an optional matched flag, split at pipes. With
// four parts the flag defaults to true; "T" and "0" show that short flag spellings are accepted,
// while "yes" is refused. Status takes a sign, so "+404" becomes 404. The twenty-digit bucket is
// all digits but does not fit in 64 bits, so it fails like any other bad number.
TEST(LegacyKey, Table) {
  struct Case {
    std::string key;
    bool ok;
    LegacyKey want;
    // A part of the message, matched as a substring: where the text ends in ": ", the reason that
    // follows it is left open.
    std::string error;
  } cases[] = {
      {"/v2/drives|GET|200|1797560000", true, {"/v2/drives", "GET", 200, 1797560000, true}, ""},
      {"/v2/drives|GET|200|1797560000|false", true, {"/v2/drives", "GET", 200, 1797560000, false}, ""},
      {"/v2/drives|GET|-1|1797560000|T", true, {"/v2/drives", "GET", -1, 1797560000, true}, ""},
      {"/v2/drives|GET|+404|1797560000|0", true, {"/v2/drives", "GET", 404, 1797560000, false}, ""},
      {"/a|GET|200", false, {}, R"(invalid aggregate key "/a|GET|200": expected at least 4 pipe-separated fields)"},
      {"/a|GET|ok|1", false, {}, R"(invalid status code in aggregate key "/a|GET|ok|1": )"},
      {"/a|GET|200|99999999999999999999", false, {}, "invalid time bucket in aggregate key"},
      {"/a|GET|200|1|yes", false, {}, R"(invalid matched flag in aggregate key "/a|GET|200|1|yes": )"},
      {"/a|GET|200|1|true|x", false, {}, "invalid matched flag in aggregate key"},  // the split stops at five parts
  };
  for (const auto& c : cases) {
    auto got = ParseLegacyKey(c.key);
    // Stops the test on a mismatch, since the lines below read either the error or the value, and
    // the wrong one may not be there.
    ASSERT_EQ(got.has_value(), c.ok) << c.key;
    if (!c.ok) {
      EXPECT_THAT(got.error().message(), HasSubstr(c.error)) << c.key;
      continue;
    }
    EXPECT_EQ(got->api_id, c.want.api_id) << c.key;
    EXPECT_EQ(got->method, c.want.method) << c.key;
    EXPECT_EQ(got->status_code, c.want.status_code) << c.key;
    EXPECT_EQ(got->time_bucket, c.want.time_bucket) << c.key;
    EXPECT_EQ(got->matched, c.want.matched) << c.key;
  }
}

struct Fixture {
  pellix::testing::TempDir dir{"legacy"};
  // Declared before log, which is built from it; members are initialized in declaration order.
  std::shared_ptr<pellix::logger::MemoryWriter> writer = std::make_shared<pellix::logger::MemoryWriter>();
  pellix::logger::LoggerPtr log = pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, writer);
  std::string Logged() const {
    std::string out;
    for (const auto& l : writer->Lines()) out += l + "\n";
    return out;
  }
};

// Builds a key for one fixed route, method and status, so that keys differ just in time bucket and
// flag. The tail carries its own pipe: Key("|false", 10) gives "/v2/drives|GET|200|10|false".
std::string Key(std::string tail, std::int64_t at) { return fmt::format("/v2/drives|GET|200|{}{}", at, tail); }

TEST(LegacyImport, AggregatesOfOneDayMergeAndEmptyOnesAreSkipped) {
  Fixture f;
  // The first two keys differ in text but mean the same series: no flag equals "|true", and 60 s
  // and 80000 s after midnight lie in one day. The "|false" key makes a second point. The
  // zero-count entry, the null and the unparsable key add nothing, and they do not fail the import
  // as a whole.
  const auto text = fmt::format(R"({{"aggregates": {{
      "{}": {{"request_count": 3, "latency_bucket_50ms": 2, "latency_bucket_inf": 1}},
      "{}": {{"request_count": 2, "latency_bucket_50ms": 1, "latency_bucket_90000ms": 1}},
      "{}": {{"request_count": 1, "latency_bucket_100ms": 1}},
      "{}": {{"request_count": 0, "latency_bucket_50ms": 9}},
      "{}": null,
      "bad": {{"request_count": 1}}}}}})",
                                Key("", kDay + 60), Key("|true", kDay + 80000), Key("|false", kDay + 10), Key("", kDay - 10),
                                Key("", kDay - 20));
  auto got = LegacyImports(text, f.log);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 1u);  // the empty aggregate of the day before counts nothing
  const auto& im = (*got)[0];
  EXPECT_EQ(im.day, kDay);
  EXPECT_EQ(im.metric.scope, "tessarin/tavix-drive/internal/api/middleware");
  EXPECT_EQ(im.metric.name, "http.server.request.duration");
  // The bounds are in seconds although the file's bucket names are in milliseconds:
  // latency_bucket_50ms is the bound 0.05.
  EXPECT_EQ(im.series.bounds, (std::vector<double>{0.05, 0.1, 0.2, 0.4, 0.8, 1.6, 3.2, 6.4, 30, 60, 90}));
  ASSERT_EQ(im.series.points.size(), 2u);
  // Points are told apart by their matched attribute, not by position, so their order is left
  // open. The order of attributes within a point is fixed: route, method, status, matched.
  for (const auto& p : im.series.points) {
    const bool matched = std::get<bool>(p.attributes.at(3).second);
    EXPECT_EQ(p.attributes.at(0), (std::pair<std::string, pellix::metrics::AttributeValue>{"http.route", std::string("/v2/drives")}));
    EXPECT_EQ(p.attributes.at(2).second, pellix::metrics::AttributeValue(std::int64_t{200}));
    if (matched) {
      EXPECT_EQ(p.count, 5u);
      // Bucket by bucket sums of the two merged entries: 2 + 1 at 50 ms, 1 at 90000 ms and 1 in
      // the last slot, for counts beyond the highest bound. The total is 3 + 2 = 5.
      EXPECT_EQ(p.bucket_counts, (std::vector<std::uint64_t>{3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1}));
    } else {
      EXPECT_EQ(p.count, 1u);
      EXPECT_EQ(p.bucket_counts, (std::vector<std::uint64_t>{0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    }
    EXPECT_EQ(p.sum, 0);
  }
  EXPECT_THAT(f.Logged(), HasSubstr(R"(failed to parse aggregate key: invalid aggregate key "bad")"));
}

// Days are found by rounding down, not toward zero: -1 belongs to the day starting at -86400, and
// 9797560000 to 9797500800. Rounding the smallest 64-bit value down would leave the range, so that
// entry is dropped. The days come out in ascending order, unlike the keys in the text.
TEST(LegacyImport, TimeBucketsFarFromNowKeepTheirDay) {
  Fixture f;
  const auto text = R"({"aggregates": {
      "/a|GET|200|9797560000": {"request_count": 1},
      "/a|GET|200|-1": {"request_count": 1},
      "/a|GET|200|-9223372036854775808": {"request_count": 1},
      "/a|GET|200|9223372036854775807": {"request_count": 1}}})";
  auto got = LegacyImports(text, f.log);
  ASSERT_TRUE(got) << got.error().message();
  std::vector<std::int64_t> days;
  for (const auto& im : *got) days.push_back(im.day);
  // Before the first representable midnight there is no day to count in.
  EXPECT_EQ(days, (std::vector<std::int64_t>{-86400, 9797500800, 9223372036854720000}));
}

TEST(LegacyImport, TheFileGoesOnlyOnceTheExporterHasTheState) {
  struct Case {
    std::string name;
    std::string file;  // "" for none
    bool deleted;
    std::string log;
  } cases[] = {
      {"no file", "", false, "no legacy latency data found"},
      {"not JSON", "{nope", false, "failed to unmarshal legacy latency data: "},
      {"aggregates of another shape", R"({"aggregates": {"/a|GET|200|1": {"request_count": "many"}}})", false,
       "failed to unmarshal legacy latency data: "},
      {"only days before yesterday", fmt::format(R"({{"aggregates": {{"{}": {{"request_count": 4}}}}}})", Key("", kDay - 5 * 86400)), true,
       "migrated legacy latency data"},
      {"today's counts", fmt::format(R"({{"aggregates": {{"{}": {{"request_count": 4, "latency_bucket_50ms": 4}}}}}})", Key("", kDay + 5)),
       true, "migrated legacy latency data"},
  };
  for (const auto& c : cases) {
    Fixture f;
    const auto legacy = f.dir / "api_latency_data.json";
    if (!c.file.empty()) f.dir.Write("api_latency_data.json", c.file);
    // One hour into kDay, so a bucket at kDay + 5 is today and one at kDay - 5 * 86400 is well
    // before yesterday.
    const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(kDay + 3600));
    Exporter e(f.log, {(f.dir / "metrics_state.json").string(), MigrateLegacyLatencyFile(legacy.string(), f.log)}, [now] { return now; });
    e.Load();
    // With no file to begin with, the path is absent whatever happens, hence the second condition.
    EXPECT_EQ(!std::filesystem::exists(legacy), c.deleted || c.file.empty()) << c.name;
    // The state file must exist in just the cases where the legacy file is gone; otherwise counts
    // would be lost, or would remain in both places. Counts too old to report still lead to a
    // written state and a deleted file.
    EXPECT_EQ(std::filesystem::exists(f.dir / "metrics_state.json"), c.deleted) << c.name;
    EXPECT_THAT(f.Logged(), HasSubstr(c.log)) << c.name;
  }
}

}  // namespace
}  // namespace tavix::telemetry::dailyexport
