/*
 * Checks the window, day count and series functions through their public interface, with no store
 * behind them. The window tests compare exact error texts, because those are what the client is
 * shown. The history tests build windows by hand and compare serialized JSON, so the position of
 * each null and the number format count as well as the values.
 */
#include "internal/api/systemapi/stats.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace tavix::api::systemapi {
namespace {

namespace json = boost::json;

TEST(StatsWindow, ParametersGiveTheWindowOrTheClientsMessage) {
  // A case with an error text leaves the window fields at 0, and the loop does not look at them.
  struct Case {
    Params p;
    std::string error;  // empty: the window below
    std::int64_t start = 0, end = 0, samples = 0;
  };
  // Each refused case passes the checks that come before the one it names. Start 1000 and end 10
  // round to 960 and 0, so the order of the ends is refused, and 86400 / 60 = 1440 points exceeds
  // the limit of 1000.
  const std::vector<Case> cases = {
      {{{"start", "0"}, {"end", "3600"}, {"interval", "90"}}, "interval must be multiple of minutes"},
      {{{"start", "0"}, {"end", "3600"}, {"interval", "0"}}, "bad interval value"},
      {{{"start", "0"}, {"end", "3600"}}, "bad interval value"},
      {{{"start", "0"}, {"end", "3600"}, {"interval", "-60"}}, "bad interval value"},
      {{{"start", "0"}, {"end", "3600"}, {"interval", "sixty"}}, "bad interval value"},
      {{{"start", "600"}, {"end", "600"}, {"interval", "60"}}, "need at least 1 sample point"},
      {{{"start", "1000"}, {"end", "10"}, {"interval", "60"}}, "end time should be beyond start time"},
      {{{"start", "0"}, {"end", "86400"}, {"interval", "60"}}, "too many sample points"},
      // Both ends 50 seconds after a minute, one hour apart: moved back to the minute.
      {{{"start", "1700000030"}, {"end", "1700003630"}, {"interval", "60"}}, "", 1699999980, 1700003580, 60},
      // Exactly 1000 points is allowed.
      {{{"start", "0"}, {"end", "60000"}, {"interval", "60"}}, "", 0, 60000, 1000},
      // An unparsable start counts as 0.
      {{{"start", "x"}, {"end", "7200"}, {"interval", "3600"}}, "", 0, 7200, 2},
      // Huge values neither overflow nor pass.
      {{{"start", "-9223372036854775808"}, {"end", "9223372036854775807"}, {"interval", "60"}}, "too many sample points"},
  };
  for (const auto& c : cases) {
    auto w = GetStorageIOStatsParams(c.p);
    if (!c.error.empty()) {
      // Fatal for the whole test, since the next line reads an error that exists only when the
      // call failed.
      ASSERT_FALSE(w) << c.error;
      EXPECT_EQ(w.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(w) << w.error().message();
    EXPECT_EQ(w->start, c.start);
    EXPECT_EQ(w->end, c.end);
    EXPECT_EQ(w->samples, c.samples);
  }
}

TEST(StatsWindow, DayRoundingCountsFromYearOne) {
  // A week does not divide the epoch's offset from year 1: 1970-01-01 was a Thursday and
  // 0001-01-01 a Monday, so a week's bin starts on a Monday (1970-01-05 = 345600).
  auto w = GetStorageIOStatsParams({{"start", "400000"}, {"end", "1100000"}, {"interval", "604800"}});
  ASSERT_TRUE(w) << w.error().message();
  // The epoch lies 259200 seconds (3 days) into a week counted from year 1. Adding 400000 gives
  // 659200, which is one whole week and 54400 seconds, and 400000 - 54400 = 345600. Counting from
  // the epoch would give 0.
  EXPECT_EQ(w->start, 345600);
}

TEST(ScheduleOverviewDays, AbsentParsedOrRefused) {
  auto none = GetScheduleOverviewParams({});
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->past_days);
  EXPECT_FALSE(none->future_days);
  auto both = GetScheduleOverviewParams({{"pastDays", "0"}, {"futureDays", "2147483646"}});
  ASSERT_TRUE(both);
  // An empty optional does not equal 0, so this also proves that a given 0 is kept apart from an
  // absent parameter.
  EXPECT_EQ(both->past_days, 0);
  EXPECT_EQ(both->future_days, 2147483646);
  // The first value beyond each end of the range, one for each parameter, so that the label in
  // front of the message is checked too.
  for (auto [p, want] : std::vector<std::pair<Params, std::string>>{
           {{{"pastDays", "-1"}}, "past days: value out of range"},
           {{{"futureDays", "2147483647"}}, "future days: value out of range"}}) {
    auto got = GetScheduleOverviewParams(p);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), want);
  }
  auto bad = GetScheduleOverviewParams({{"pastDays", "many"}});
  ASSERT_FALSE(bad);
  // Just the label is compared, which leaves the wording of the parse error free to change.
  EXPECT_TRUE(bad.error().message().starts_with("past days: ")) << bad.error().message();
}

TEST(IOStatHistory, RowsLandByIndexAndTheRestStayNull) {
  // Five bins of 60 seconds starting at 600, 660, 720, 780 and 840; the end, 900, belongs to no
  // bin.
  const StatsTimeWindow w{.start = 600, .end = 900, .interval = 60, .samples = 5};
  // Without rows the series still have their full length, so a chart keeps its time axis.
  auto empty = FillIOStatHistory(w, {}, pellix::logger::Discard());
  EXPECT_EQ(json::serialize(empty),
            R"({"series":{"readKBPS":[null,null,null,null,null],"writeKBPS":[null,null,null,null,null],)"
            R"("readIOPS":[null,null,null,null,null],"writeIOPS":[null,null,null,null,null]},"window":{"samples":5}})");
  // The indexes are -1 for 540, 0 for 600, 1 for 719, 2 for both rows at 720 and 5 for 900. The
  // first and the last are dropped.
  auto got = FillIOStatHistory(w,
                               {{.timestamp = 540, .read_kbps = 9, .write_kbps = 9},   // before the window
                                {.timestamp = 600, .read_kbps = 1, .write_kbps = 2},
                                {.timestamp = 719, .read_kbps = 3, .write_kbps = 4},   // within bin 1
                                {.timestamp = 720, .read_kbps = 5, .write_kbps = 6},
                                {.timestamp = 720, .read_kbps = 7, .write_kbps = 8},   // a later row replaces
                                {.timestamp = 900, .read_kbps = 9, .write_kbps = 9}},  // the end is outside
                               pellix::logger::Discard());
  // Boost.JSON writes doubles with an exponent, so 1.0 appears as 1E0. The 7E0 shows that the
  // second row at 720 replaced the 5.
  EXPECT_EQ(json::serialize(got.at("series").at("readKBPS")), "[1E0,3E0,7E0,null,null]");
  EXPECT_EQ(json::serialize(got.at("series").at("writeKBPS")), "[2E0,4E0,8E0,null,null]");
  EXPECT_EQ(json::serialize(got.at("series").at("readIOPS")), "[null,null,null,null,null]");
}

TEST(DiskStatsHistory, SeriesBySlotWithReplacedDisksAndTypes) {
  const StatsTimeWindow w{.start = 0, .end = 240, .interval = 60, .samples = 4};
  // One number feeds all the values: t = 40 gives temperature 40 and read rate 400, plus 40 bad
  // sectors for an HDD or a life span of 60 for an SSD. The write rate is left absent on purpose.
  auto row = [](std::int64_t ts, std::string slot, bool cache, std::string type, std::string serial, double t) {
    DiskStatRow r{.timestamp = ts, .slot_id = std::move(slot), .is_cache_slot = cache, .type = std::move(type),
                  .serial = std::move(serial), .temperature = t, .read_kbps = t * 10, .write_kbps = std::nullopt};
    if (r.type == "HDD") r.bad_sector_count = static_cast<std::int64_t>(t);
    if (r.type == "SSD") r.life_span = 100 - static_cast<std::int64_t>(t);
    return r;
  };
  // The list is not in time order as a whole. What the result depends on is the order of the rows
  // within one slot, which is ascending here.
  const std::vector<DiskStatRow> rows = {
      row(0, "1", false, "HDD", "OLD", 30),  row(60, "1", false, "HDD", "OLD", 31),
      row(120, "1", false, "HDD", "NEW", 40),  // the disk was replaced
      row(180, "1", false, "HDD", "NEW", 41),  row(180, "1", false, "HDD", "NEW", 99),  // same bin: older kept
      row(60, "1", true, "SSD", "C1", 20),     row(0, "2", false, "NVMe", "X", 25),
      row(600, "2", false, "NVMe", "X", 26),  // outside
  };
  auto got = FillDiskStatsHistory(w, rows, pellix::logger::Discard());
  const auto& disks = got.at("series").at("disks").as_array();
  const auto& cache = got.at("series").at("cacheSlots").as_array();
  ASSERT_EQ(disks.size(), 2u);
  ASSERT_EQ(cache.size(), 1u);
  const json::object* one = nullptr;
  const json::object* two = nullptr;
  // Disk slot 1 and cache slot 1 share an id, so finding slot 1 among the disks also shows that
  // the two were not merged.
  for (const auto& d : disks) (d.at("slotId") == "1" ? one : two) = &d.as_object();
  ASSERT_TRUE(one && two);
  EXPECT_EQ(one->at("serial"), "NEW");
  // Bins 0 and 1 held the disk OLD and become gaps. Bin 3 has 41 and not 99, because the earlier
  // row is written last.
  EXPECT_EQ(json::serialize(one->at("temperatures")), "[null,null,4E1,4.1E1]");
  // Counts are stored as integers and so appear without an exponent, unlike the temperatures.
  EXPECT_EQ(json::serialize(one->at("badSectorCount")), "[null,null,40,41]");
  // An absent reading becomes null even though its row was inside the window.
  EXPECT_EQ(json::serialize(one->at("writeKBPS")), "[null,null,null,null]");
  EXPECT_FALSE(one->contains("lifeSpan"));
  // A type that is neither HDD nor SSD still gets a series, but without either of the lists that
  // depend on the type.
  EXPECT_FALSE(two->contains("badSectorCount"));
  EXPECT_FALSE(two->contains("lifeSpan"));
  EXPECT_EQ(json::serialize(two->at("temperatures")), "[2.5E1,null,null,null]");
  // The one cache row has t = 20 at second 60, which gives 100 - 20 = 80 in bin 1.
  EXPECT_EQ(json::serialize(cache[0].at("lifeSpan")), "[null,80,null,null]");
  EXPECT_EQ(got.at("window").at("samples"), 4);

  auto none = FillDiskStatsHistory(w, {}, pellix::logger::Discard());
  // Disk series are created by rows, so without rows both lists are empty, whereas the throughput
  // series would be filled with nulls.
  EXPECT_EQ(json::serialize(none), R"({"series":{"disks":[],"cacheSlots":[]},"window":{"samples":4}})");
}

}  // namespace
}  // namespace tavix::api::systemapi
