// The disk statistics history against a real database: rows with rates from counter
// growth carrying the current event's facts, rows without rates for disks that report no
// throughput, dropped events, and the binned query of one pool's disks or of all disks.
#include "internal/storage/diskstat/diskstat.h"

#include <date/date.h>
#include <gtest/gtest.h>

#include "internal/model/modeltest/modeltest.h"
#include "pkg/storage/storagetest/fake.h"
#include "pkg/tvorm/orm.h"

namespace tavix::storage::diskstat {
namespace {

namespace ps = ::tavix::pkg::storage;
using namespace std::chrono_literals;

// The parts are added to a UTC day, so the expected times don't depend on the machine's zone.
Time At(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  return std::chrono::time_point_cast<std::chrono::microseconds>(date::sys_days(date::year{y} / mo / d)) +
         std::chrono::hours(h) + std::chrono::minutes(mi) + std::chrono::seconds(s);
}

class DiskStatTest : public model::modeltest::MigratedTest {
 protected:
  // The zone is fixed to UTC and the intervals left at their defaults, so bins change on each full
  // UTC minute.
  std::unique_ptr<Manager> Start() {
    auto m = std::make_unique<Manager>(log, Db(), Config{.zone = date::locate_zone("Etc/UTC")});
    m->Start(svc);
    return m;
  }
  // A random serial lets each test pick out its own rows by serial, whatever else the table holds.
  static std::string Serial() { return "SN-" + tvorm::ToString(tvorm::NewUuid()).substr(0, 8); }
  // Without counters the I/O timestamp is left unset, which sends the event down the path for
  // disks without throughput. With them, event and counters share the time t.
  void Event(const std::string& serial, Time t, std::optional<std::pair<double, double>> counters,
             std::uint32_t temperature = 40, std::vector<std::string> pools = {"p1"}) {
    ps::DiskStatUpdatedEvent e{.pool_ids = std::move(pools),
                               .slot_id = "1",
                               .type = "HDD",
                               .serial = serial,
                               .temperature = temperature,
                               .bad_sector_count = 2,
                               .life_span = 90,
                               .timestamp = t};
    if (counters) {
      e.io_stat.cumulative_read_kb = counters->first;
      e.io_stat.cumulative_write_kb = counters->second;
      e.io_stat.timestamp = t;
    }
    // ASSERT_TRUE returns from this helper only; the calling test runs on, though marked as
    // failed.
    ASSERT_TRUE(svc->Publish(ps::events::kDiskStatUpdated, e));
  }
  // One line per row: time, temperature, read rate, write rate. Missing rates show as "null", so
  // they can't be mistaken for zero.
  std::vector<std::string> Rows(const std::string& serial) {
    return Strings(
        "SELECT to_char(timestamp AT TIME ZONE 'UTC', 'HH24:MI:SS') || ' ' || temperature || ' ' || "
        "coalesce(read_kbytes_per_second::text, 'null') || ' ' || coalesce(write_kbytes_per_second::text, 'null') "
        "FROM disk_stats WHERE serial = '" +
        serial + "' ORDER BY timestamp");
  }

  std::shared_ptr<pellix::logger::MemoryWriter> lines = std::make_shared<pellix::logger::MemoryWriter>();
  pellix::logger::LoggerPtr log = pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, lines);
  std::shared_ptr<ps::storagetest::FakeService> svc = std::make_shared<ps::storagetest::FakeService>();
};

TEST_F(DiskStatTest, RatesFromCounterGrowthWithTheCurrentEventsFacts) {
  const auto sn = Serial();
  auto m = Start();
  Event(sn, At(2027, 6, 1, 12, 0, 10), std::make_pair(1000.0, 0.0), 40);
  Event(sn, At(2027, 6, 1, 12, 0, 40), std::make_pair(1300.0, 60.0), 41);
  // The first sample opens the interval, the second is stored as its end, and this one replaces
  // that end and enters the next minute. The row is (1600 - 1000) / 60 = 10 and 120 / 60 = 2, with
  // the temperature of this last event.
  Event(sn, At(2027, 6, 1, 12, 1, 10), std::make_pair(1600.0, 120.0), 45);
  // Rows are written in the background, so reading the table without waiting could miss them.
  m->Flush();
  EXPECT_EQ(Rows(sn), std::vector<std::string>{"12:01:10 45 10 2"});
  // Counters that go back close the interval up to the previous sample.
  Event(sn, At(2027, 6, 1, 12, 1, 20), std::make_pair(1700.0, 120.0), 46);
  // The open interval runs from 12:01:10 to 12:01:20, so the rates are (1700 - 1600) / 10 = 10 and
  // 0. The row keeps the time 12:01:20 but carries temperature 47 from the event whose counters
  // fell.
  Event(sn, At(2027, 6, 1, 12, 1, 30), std::make_pair(10.0, 0.0), 47);
  m->Flush();
  EXPECT_EQ(Rows(sn), (std::vector<std::string>{"12:01:10 45 10 2", "12:01:20 47 10 0"}));
  // An event without serial is dropped.
  Event("", At(2027, 6, 1, 12, 5, 0), std::nullopt);
  m->Flush();
  EXPECT_EQ(Strings("SELECT count(*)::text FROM disk_stats WHERE serial = ''"), std::vector<std::string>{"0"});
}

TEST_F(DiskStatTest, DisksWithoutThroughputWriteRowsWithoutRates) {
  const auto sn = Serial();
  auto m = Start();
  // One event is enough here, as a row without rates needs no earlier sample to compare with.
  Event(sn, At(2027, 6, 2, 12, 0, 10), std::nullopt, 38);
  m->Flush();
  EXPECT_EQ(Rows(sn), std::vector<std::string>{"12:00:10 38 null null"});
  auto rows = m->QueryDiskStats(pellix::Context::Background(), "p1", 5min, At(2027, 6, 2, 12, 0, 0),
                                At(2027, 6, 2, 13, 0, 0));
  ASSERT_TRUE(rows) << rows.error().message();
  bool found = false;
  for (const auto& r : *rows) {
    // Other disks of pool p1 may have rows in the same hour, so only this test's serial is
    // checked.
    if (r.serial != sn) continue;
    found = true;
    EXPECT_FALSE(r.read_kbps);
    EXPECT_EQ(r.temperature, 38);
    EXPECT_EQ(r.life_span, 90u);
    EXPECT_EQ(r.storage_pool_ids, std::vector<std::string>{"p1"});
  }
  // Without this the test would pass on an empty result, since the loop would check nothing.
  EXPECT_TRUE(found);
}

TEST_F(DiskStatTest, QueryPerDiskAndStepForOnePoolOrAll) {
  const auto a = Serial(), b = Serial();
  // Rows are inserted directly to control each column, including NULL rates that the average has
  // to skip.
  Exec("INSERT INTO disk_stats (temperature, read_kbytes_per_second, write_kbytes_per_second, bad_sector_count, "
       "life_span, storage_pool_ids, slot_id, serial, type, is_cache_slots, timestamp) VALUES "
       "(40, 2, 4, 1, 90, ARRAY['q1'], '1', $1, 'HDD', false, '2027-08-01 12:00:00+00'), "
       "(42, NULL, NULL, 3, 80, ARRAY['q1'], '1', $1, 'HDD', false, '2027-08-01 12:01:00+00'), "
       "(30, 6, 6, 0, 99, ARRAY['q2'], 'c1', $2, 'SSD', true, '2027-08-01 12:00:30+00')",
       a, b);
  // Never started, because the query reads only the table and needs no recording.
  Manager m(log, Db(), {});
  auto pool = m.QueryDiskStats(pellix::Context::Background(), "q1", 2min, At(2027, 8, 1, 12, 0, 0),
                               At(2027, 8, 1, 12, 2, 0));
  ASSERT_TRUE(pool) << pool.error().message();
  // The rows at 12:00 and 12:01 fall into one two-minute step and merge: temperature (40 + 42) / 2
  // = 41, the higher bad sector count 3 and the lower life span 80. The q2 disk is filtered out.
  ASSERT_EQ(pool->size(), 1u);
  const auto& r = pool->front();
  EXPECT_EQ(r.serial, a);
  EXPECT_EQ(r.temperature, 41);
  EXPECT_EQ(r.read_kbps, 2);  // the null rate is skipped
  EXPECT_EQ(r.bad_sector_count, 3u);
  EXPECT_EQ(r.life_span, 80u);
  auto all = m.QueryDiskStats(pellix::Context::Background(), "", 2min, At(2027, 8, 1, 12, 0, 0),
                              At(2027, 8, 1, 12, 2, 0));
  ASSERT_TRUE(all);
  std::size_t ours = 0;
  // Counts only this test's two disks, since an empty pool id also returns rows of others in this
  // window.
  for (const auto& d : *all) ours += d.serial == a || d.serial == b;
  EXPECT_EQ(ours, 2u);
}

}  // namespace
}  // namespace tavix::storage::diskstat
