/*
 * Drives the exporter through a whole life of its state file, with a clock that the tests move by
 * hand and a temporary folder of their own. A test builds collections with Hist or Sum, exports
 * them, moves the clock past midnight and then reads the finished day back with Take, the log
 * lines or the raw JSON. Calling Make again on the same fixture plays a restart, because the new
 * exporter shares only the clock, the log and the file with the earlier one. The later tests cover
 * damaged files, failed writes, the one-time import and the text form of the state.
 */
#include "internal/telemetry/dailyexport/dailyexport.h"

#include <sys/stat.h>

#include <filesystem>
#include <limits>

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pellix/testing/temp_dir.h"

namespace tavix::telemetry::dailyexport {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;
using pellix::metrics::Attributes;
using pellix::metrics::Kind;
using pellix::metrics::Metric;
namespace json = boost::json;

// 2026-12-18 00:00:00 UTC.
constexpr std::int64_t kDay = 1797552000;
// Whole seconds since the Unix epoch, so test times can be written as kDay plus an offset.
std::chrono::system_clock::time_point At(std::int64_t unix) { return std::chrono::system_clock::time_point(std::chrono::seconds(unix)); }

// What one test needs, kept apart from the other tests by its own folder. The exporters made here
// hold a clock that reads this object's `now`, so the fixture must stay where it is and outlive
// them.
struct Fixture {
  pellix::testing::TempDir dir{"dailyexport"};
  std::shared_ptr<pellix::logger::MemoryWriter> writer = std::make_shared<pellix::logger::MemoryWriter>();
  pellix::logger::LoggerPtr log = pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, writer);
  // Noon of kDay, so adding 24h lands at noon of the next day and makes kDay yesterday, the day
  // Take hands over.
  std::chrono::system_clock::time_point now = At(kDay + 12 * 3600);
  std::string path = (dir / "analytics" / "metrics_state.json").string();

  // Builds an exporter and loads it at once, as Load has to run before the first collection.
  // Anything that should already be in the state file must be written before this call. The clock
  // lambda captures `this`, so a later change of `now` is seen by exporters that already exist.
  std::unique_ptr<Exporter> Make(std::optional<Migration> migration = std::nullopt) {
    auto e = std::make_unique<Exporter>(log, Config{path, std::move(migration)}, [this] { return now; });
    e->Load();
    return e;
  }
  // All log lines so far in one text, so a test can look for a part of a message without knowing
  // its line. Lines of earlier exporters of the same fixture are included.
  std::string Logged() const {
    std::string out;
    for (const auto& l : writer->Lines()) out += l + "\n";
    return out;
  }
  // The state file as it is on disk now, parsed anew on each call. Text that is no JSON object
  // makes this throw, which fails the test.
  json::object File() const { return json::parse(pellix::testing::ReadFile(path)).as_object(); }
};

// The attribute set most points use. Sets with a different route are separate entries of a day,
// while equal sets are added together.
Attributes Route(std::string r) { return {{"http.route", std::move(r)}, {"drive.route.matched", true}}; }

// A histogram collection of one series with bounds {1, 2}.
telemetry::Collection Hist(std::vector<std::pair<Attributes, std::vector<std::uint64_t>>> points, std::string name = "duration") {
  // Two bounds make three buckets, so a fitting point carries three counts: up to 1, up to 2, and
  // above.
  Metric m{"api", std::move(name), "s", "", Kind::kHistogram, {1, 2}, {}};
  for (auto& [attrs, counts] : points) {
    std::uint64_t n = 0;
    for (auto c : counts) n += c;
    // The request count is derived from the buckets and the sum is half of it: {1, 0, 2} gives a
    // count of 3 and a sum of 1.5. Count and buckets therefore agree in every point built here.
    m.series.push_back({attrs, counts, n, static_cast<double>(n) * 0.5});
  }
  return {{}, {m}};
}

// A collection of one sum metric, with no bounds and no bucket counts. It shares Hist's default
// name, so the two can be made to collide on one metric.
telemetry::Collection Sum(double v, std::string name = "duration") {
  return {{}, {Metric{"api", std::move(name), "1", "", Kind::kSum, {}, {{Route("/a"), {}, 1, v}}}}};
}

// Requests over all attribute sets of a series, which shows at once whether something was lost or
// counted twice.
std::uint64_t TotalCount(const Series& s) {
  std::uint64_t n = 0;
  for (const auto& p : s.points) n += p.count;
  return n;
}

TEST(DailyExport, TheFirstExportMakesTheFolderAndAFileOfVersionOne) {
  Fixture f;
  auto e = f.Make();
  ASSERT_TRUE(e->Export(pellix::Context::Background(), Hist({{Route("/a"), {1, 0, 2}}})));
  struct stat st{};
  ASSERT_EQ(::stat((f.dir / "analytics").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  ASSERT_EQ(::stat(f.path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto o = f.File();
  EXPECT_EQ(o.at("version").as_int64(), 1);
  // With no day staged the key is left out of the file altogether.
  EXPECT_FALSE(o.contains("staged"));
  const auto& today = o.at("today").as_object();
  EXPECT_EQ(today.at("start").as_int64(), kDay);
  const auto& series = today.at("series").as_array().at(0).as_object();
  EXPECT_EQ(series.at("scope").as_string(), "api");
  EXPECT_EQ(series.at("kind").as_string(), "histogram");
  const auto& point = series.at("points").as_array().at(0).as_object();
  // Boost.JSON reads an integer that fits into int64 as int64, so the unsigned count has to be
  // fetched with as_int64.
  EXPECT_EQ(point.at("count").as_int64(), 3);
  EXPECT_EQ(json::serialize(point.at("bucket_counts")), "[1,0,2]");
  // Attributes are expected in key order, although Route names http.route first, and each carries
  // its type so that it can be read back as the same kind of value.
  EXPECT_EQ(json::serialize(point.at("attributes")),
            R"([{"key":"drive.route.matched","type":"bool","b":true},{"key":"http.route","type":"string","s":"/a"}])");
}

TEST(DailyExport, TheDateChangeStagesTheDayAndTakeHandsEachMetricOverOnce) {
  Fixture f;
  // Five seconds before midnight: both of the next exports still belong to kDay.
  f.now = At(kDay + 86400 - 5);
  auto e = f.Make();
  ASSERT_TRUE(e->Export(pellix::Context::Background(), Hist({{Route("/a"), {1, 1, 0}}})));
  ASSERT_TRUE(e->Export(pellix::Context::Background(), Hist({{Route("/a"), {0, 0, 1}}, {Route("/b"), {1, 0, 0}}})));
  f.now = At(kDay + 86400 + 10);  // the interval that ends after midnight counts for the new day
  ASSERT_TRUE(e->Export(pellix::Context::Background(), Hist({{Route("/a"), {5, 0, 0}}})));
  // Asking for an unknown metric gives nothing and must not use up the staged day, as the next
  // Take shows.
  EXPECT_FALSE(e->Take("api", "other"));
  auto got = e->Take("api", "duration");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, kDay);
  EXPECT_EQ(got->second.bounds, (std::vector<double>{1, 2}));
  ASSERT_EQ(got->second.points.size(), 2u);
  // 2 and 1 for /a plus 1 for /b. The 5 exported after midnight belong to the new day and must not
  // appear here.
  EXPECT_EQ(TotalCount(got->second), 4u);
  EXPECT_FALSE(e->Take("api", "duration"));
  // The hand-over is on disk: a restart does not hand the day over again.
  auto again = f.Make();
  EXPECT_FALSE(again->Take("api", "duration"));
  // Today's own data survives the hand-over and the restart; only the staged metric is gone.
  EXPECT_EQ(f.File().at("today").at("start").as_int64(), kDay + 86400);
}

TEST(DailyExport, StaleStagedDays) {
  struct Case {
    std::string name;
    std::int64_t restart_at;  // seconds after kDay
    bool taken;
  } cases[] = {
      {"restarted the next day", 86400 + 60, true},
      {"stopped for more than a day", 2 * 86400 + 60, false},
  };
  // Only the day directly before the current one may be handed over. After a restart on the next
  // day kDay is yesterday; two days later it is too old and has to be dropped instead of being
  // reported late.
  for (const auto& c : cases) {
    Fixture f;
    {
      // The block ends the first exporter before the second is made, so the count can reach the
      // second one only through the file.
      auto e = f.Make();
      ASSERT_TRUE(e->Export(pellix::Context::Background(), Hist({{Route("/a"), {1, 0, 0}}})));
    }
    f.now = At(kDay + c.restart_at);
    auto e = f.Make();
    EXPECT_EQ(e->Take("api", "duration").has_value(), c.taken) << c.name;
    // This checks the dropped day only: there, no staged day may be left in the file. For the
    // other case the condition is false whatever the file holds.
    EXPECT_FALSE(f.File().contains("staged") && !c.taken) << c.name;
  }
}

TEST(DailyExport, ANewerStagedDayReplacesAnUntakenOne) {
  Fixture f;
  auto e = f.Make();
  ASSERT_TRUE(e->Export(pellix::Context::Background(), Hist({{Route("/old"), {1, 0, 0}}})));
  // This export rolls the date: kDay with /old becomes the staged day and /new starts the next
  // one. Nobody takes /old.
  f.now = At(kDay + 86400 + 60);
  ASSERT_TRUE(e->Export(pellix::Context::Background(), Hist({{Route("/new"), {1, 0, 0}}})));
  f.now = At(kDay + 2 * 86400 + 60);
  // No export comes between the clock change and this call, so Take has to roll to the current day
  // itself before it looks at the staged one.
  auto got = e->Take("api", "duration");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, kDay + 86400);
  ASSERT_EQ(got->second.points.size(), 1u);
  EXPECT_EQ(got->second.points[0].attributes, (Attributes{{"drive.route.matched", true}, {"http.route", std::string("/new")}}));
}

TEST(DailyExport, DataThatDoesNotFitIsDroppedWithAWarning) {
  struct Case {
    std::string name;
    std::vector<telemetry::Collection> collections;
    std::string warning;
    std::uint64_t kept;  // requests on the day
  } cases[] = {
      {"a sum, then a histogram of the same name", {Sum(2), Hist({{Route("/a"), {1, 0, 0}}})},
       "duration changed aggregation layout, dropping 1 records", 0},
      {"other bounds", {Hist({{Route("/a"), {1, 0, 0}}}), {{}, {Metric{"api", "duration", "s", "", Kind::kHistogram, {1, 3}, {{Route("/a"), {1, 0, 0}, 1, 0.5}}}}}},
       "duration changed aggregation layout, dropping 1 records", 1},
      {"the wrong number of buckets", {{{}, {Metric{"api", "duration", "s", "", Kind::kHistogram, {1, 2}, {{Route("/a"), {1, 0}, 1, 0.5}}}}}},
       "unexpected bucket layout for duration, dropping 1 records", 0},
      {"the overflow set", {Hist({{{{"otel.metric.overflow", true}}, {2, 0, 1}}})}, "duration over cardinality limit, dropping 3 records", 0},
  };
  // The number in a warning counts requests, not points: the overflow point with buckets {2, 0, 1}
  // is reported as 3 records. In the first case the sum series stays, but its entry must add
  // nothing to the count, although Sum sends a count of 1.
  for (const auto& c : cases) {
    Fixture f;
    auto e = f.Make();
    // Dropped data is only logged; Export still succeeds.
    for (const auto& col : c.collections) ASSERT_TRUE(e->Export(pellix::Context::Background(), col)) << c.name;
    EXPECT_THAT(f.Logged(), HasSubstr(c.warning)) << c.name;
    f.now += 24h;
    auto got = e->Take("api", "duration");
    // A metric without a series for the day counts as 0, just like a series whose points hold no
    // requests.
    EXPECT_EQ(got ? TotalCount(got->second) : 0, c.kept) << c.name;
  }
}

TEST(DailyExport, TheTenThousandAndFirstSetOfADayIsDropped) {
  Fixture f;
  auto e = f.Make();
  std::vector<std::pair<Attributes, std::vector<std::uint64_t>>> points;
  // One set more than kMaxEntries, with one request each. /r0 comes first and so is among those
  // kept.
  for (int i = 0; i < 10001; ++i) points.push_back({Route("/r" + std::to_string(i)), {1, 0, 0}});
  ASSERT_TRUE(e->Export(pellix::Context::Background(), Hist(points)));
  EXPECT_THAT(f.Logged(), HasSubstr("duration at capacity of 10000 entries, dropping record"));
  ASSERT_TRUE(e->Export(pellix::Context::Background(), Hist({{Route("/r0"), {0, 1, 0}}})));  // an existing set still counts
  f.now += 24h;
  auto got = e->Take("api", "duration");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->second.points.size(), 10000u);
  // 10000 kept sets with one request each, plus the second request of /r0. The limit stops new
  // sets, not further counts of known ones.
  EXPECT_EQ(TotalCount(got->second), 10001u);
}

TEST(DailyExport, ARestartKeepsEverythingExported) {
  Fixture f;
  {
    auto e = f.Make();
    ASSERT_TRUE(e->Export(pellix::Context::Background(), Hist({{Route("/a"), {1, 2, 3}}})));
    ASSERT_TRUE(e->Export(pellix::Context::Background(), Sum(2.5, "bytes")));
  }
  auto e = f.Make();
  EXPECT_THAT(f.Logged(), HasSubstr("loaded persisted daily metrics"));
  ASSERT_TRUE(e->Export(pellix::Context::Background(), Hist({{Route("/a"), {1, 0, 0}}})));
  f.now += 24h;
  auto got = e->Take("api", "duration");
  ASSERT_TRUE(got);
  ASSERT_EQ(got->second.points.size(), 1u);
  // {1, 2, 3} from the file plus {1, 0, 0} after the restart; the count grows from 6 to 7 in the
  // same way. A single point shows that the loaded attribute set was matched and not added a
  // second time.
  EXPECT_EQ(got->second.points[0].bucket_counts, (std::vector<std::uint64_t>{2, 2, 3}));
  EXPECT_EQ(got->second.points[0].count, 7u);
  auto sum = e->Take("api", "bytes");
  ASSERT_TRUE(sum);
  EXPECT_EQ(sum->second.kind, "sum");
  EXPECT_EQ(sum->second.points.at(0).sum, 2.5);
}

TEST(DailyExport, BadStateFilesLeaveTheExporterEmpty) {
  // A day with two points, of which only the first has a readable attribute type. The points carry
  // no "sum", which must not stop them from loading.
  const std::string day = R"({"start": )" + std::to_string(kDay) + R"(, "series": [{"scope": "api", "name": "duration", "kind": "histogram", "bounds": [1, 2], "points": [
      {"attributes": [{"key": "http.route", "type": "string", "s": "/a"}], "count": 1, "bucket_counts": [1, 0, 0]},
      {"attributes": [{"key": "http.route", "type": "list"}], "count": 5, "bucket_counts": [5, 0, 0]}]}]})";
  struct Case {
    std::string name;
    std::string file;
    std::string log;
    std::uint64_t kept;
  } cases[] = {
      {"another version", R"({"version": 2, "today": )" + day + "}", "unknown persisted daily metrics version 2, ignoring", 0},
      {"not JSON", "{nope", "failed to unmarshal persisted daily metrics: ", 0},
      {"a day without its start", R"({"version": 1, "today": {"series": []}})", "failed to unmarshal persisted daily metrics: ", 0},
      {"a point of an unknown attribute type", R"({"version": 1, "today": )" + day + "}", "loaded persisted daily metrics", 1},
  };
  // A wrong version or shape discards the whole file, but a point with an unknown attribute type
  // costs only itself: of the counts 1 and 5 in the last case, 1 is kept.
  for (const auto& c : cases) {
    Fixture f;
    f.dir.Write("analytics/metrics_state.json", c.file);
    auto e = f.Make();
    EXPECT_THAT(f.Logged(), HasSubstr(c.log)) << c.name;
    // An empty collection is enough to have the state file rewritten.
    ASSERT_TRUE(e->Export(pellix::Context::Background(), {})) << c.name;
    EXPECT_EQ(f.File().at("version").as_int64(), 1) << c.name;  // overwritten
    f.now += 24h;
    auto got = e->Take("api", "duration");
    EXPECT_EQ(got ? TotalCount(got->second) : 0, c.kept) << c.name;
  }
}

TEST(DailyExport, AFailedWriteIsReturnedAndKeepsThePreviousFile) {
  Fixture f;
  // A plain file with the folder's name makes it impossible to create the folder, so the state
  // cannot be written. Loading still has to succeed.
  f.dir.Write("analytics", "a file where the folder should be");
  auto e = f.Make();
  auto st = e->Export(pellix::Context::Background(), Hist({{Route("/a"), {1, 0, 0}}}));
  EXPECT_FALSE(st);
  EXPECT_THAT(f.Logged(), HasSubstr("failed to"));
  // A sum that is no finite number cannot be written; the file keeps the last good state.
  Fixture g;
  auto ok = g.Make();
  ASSERT_TRUE(ok->Export(pellix::Context::Background(), Sum(1)));
  const auto before = pellix::testing::ReadFile(g.path);
  // The stored 1 plus infinity is infinity, for which JSON has no number. Encoding therefore
  // fails, and it has to fail before the file is touched.
  EXPECT_FALSE(ok->Export(pellix::Context::Background(), Sum(std::numeric_limits<double>::infinity())));
  EXPECT_THAT(g.Logged(), HasSubstr("failed to marshal daily metrics: "));
  EXPECT_EQ(pellix::testing::ReadFile(g.path), before);
}

// One day's import with all n requests in the first bucket. A Point lists its count and sum before
// its buckets, unlike the metric series that Hist fills.
Import Imported(std::int64_t day, std::uint64_t n) {
  return {{"api", "duration"}, day, {"histogram", {1, 2}, {{Route("/a"), n, 0, {n, 0, 0}}}}};
}

TEST(DailyExport, TheImportSeedsTodayAndYesterdayOnceAndCompletesAfterTheWrite) {
  Fixture f;
  int migrations = 0;
  bool done = false, file_was_there = false;
  // Captures the test's locals by reference, so they have to be declared before the exporter that
  // is given this migration.
  Migration m = [&](std::chrono::system_clock::time_point now) {
    ++migrations;
    EXPECT_EQ(now, f.now);
    return std::pair<std::vector<Import>, std::function<void()>>{
        {Imported(kDay, 3), Imported(kDay - 86400, 7), Imported(kDay - 86400, 8), Imported(kDay - 2 * 86400, 100)},
        [&] {
          done = true;
          // Records whether the state file existed at the moment of completion, which proves the
          // order: write first, complete afterwards.
          file_was_there = std::filesystem::exists(f.path);
        }};
  };
  auto e = f.Make(m);
  EXPECT_EQ(migrations, 1);
  EXPECT_TRUE(done);
  EXPECT_TRUE(file_was_there);
  auto got = e->Take("api", "duration");
  ASSERT_TRUE(got);
  // Of the four imports, the 100 requests from two days ago match neither today nor yesterday and
  // find no place.
  EXPECT_EQ(got->first, kDay - 86400);
  EXPECT_EQ(TotalCount(got->second), 8u);  // the later import of a day replaces the earlier
  // Moves kDay from today to yesterday, so its imported 3 requests can be taken as well.
  f.now += 24h;
  auto today = e->Take("api", "duration");
  ASSERT_TRUE(today);
  EXPECT_EQ(TotalCount(today->second), 3u);
  // With the state file in place the import never runs again.
  auto again = f.Make(m);
  EXPECT_EQ(migrations, 1);
}

TEST(DailyExport, AnImportThatCannotBeWrittenIsNotCompleted) {
  struct Case {
    std::string name;
    std::vector<Import> imports;
    bool blocked;
  } cases[] = {
      {"nothing to import", {}, false},
      {"the folder cannot be made", {Imported(kDay, 1)}, true},
  };
  // In both cases the completion must not run: with nothing imported no state is written, and with
  // a blocked folder the write fails. Running it would give up the source of the import without a
  // saved copy.
  for (const auto& c : cases) {
    Fixture f;
    if (c.blocked) f.dir.Write("analytics", "a file");
    bool done = false;
    auto e = f.Make(Migration([&](std::chrono::system_clock::time_point) {
      return std::pair<std::vector<Import>, std::function<void()>>{c.imports, [&] { done = true; }};
    }));
    EXPECT_FALSE(done) << c.name;
    EXPECT_FALSE(std::filesystem::is_regular_file(f.path)) << c.name;
  }
}

TEST(DailyExport, StateTextRoundTrip) {
  State s;
  s.today = Day{kDay, {}};
  // Covers the attribute types double, int64 and string, with an empty string and a negative
  // number among the values.
  s.today->series[{"b", "x"}] = SeriesFrom({"sum", {}, {{{{"f", 1.5}, {"i", std::int64_t{-3}}, {"s", std::string("")}}, 0, 4, {}}}});
  // The empty attribute set is a valid entry too. This series is added second but has to come
  // first in the text.
  s.today->series[{"a", "y"}] = SeriesFrom({"histogram", {0.5}, {{{}, 2, 0, {1, 1}}}});
  auto text = Encode(s);
  ASSERT_TRUE(text);
  EXPECT_THAT(*text, HasSubstr(R"("series":[{"scope":"a")"));  // sorted by scope
  EXPECT_THAT(*text, Not(HasSubstr("staged")));
  auto back = Decode(*text);
  ASSERT_TRUE(back);
  // State has no comparison of its own, so the decoded state is encoded again and the texts are
  // compared. This also requires a stable order of series and points.
  auto again = Encode(*back);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *text);
}

}  // namespace
}  // namespace tavix::telemetry::dailyexport
