// The throughput history against a real database: rows per bin in both recording modes,
// counters that go back, abnormal rates, the retention clean-up at a new hour, the binned
// query, the latest samples and the start/stop guards.
#include "internal/storage/iostat/iostat.h"

#include <date/date.h>
#include <gtest/gtest.h>

#include "internal/model/modeltest/modeltest.h"
#include "pkg/storage/storagetest/fake.h"
#include "pkg/tvorm/orm.h"

namespace tavix::storage::iostat {
namespace {

namespace ps = ::tavix::pkg::storage;
using namespace std::chrono_literals;

// Builds a time point from UTC calendar fields, in microseconds. The ms argument serves the
// sub-second case below, where four samples fall within 5 ms.
Time At(int y, unsigned mo, unsigned d, int h, int mi, int s, int ms = 0) {
  return std::chrono::time_point_cast<std::chrono::microseconds>(date::sys_days(date::year{y} / mo / d)) +
         std::chrono::hours(h) + std::chrono::minutes(mi) + std::chrono::seconds(s) + std::chrono::milliseconds(ms);
}

// Floors to whole seconds first, because %T on a microsecond time point would also print the
// fraction and no longer match the expected strings.
std::string Utc(Time t) { return date::format("%F %T", std::chrono::floor<std::chrono::seconds>(t)); }

// Drives a Manager end to end: Sample publishes on the fake service, the Manager's subscriber
// takes the event, and a background task writes the row that Rows reads back. A test has to call
// Flush between publishing and reading, or it may look at the table before the write is done.
class IOStatTest : public model::modeltest::MigratedTest {
 protected:
  std::unique_ptr<Manager> Start(RecorderMode mode, Config c = {}) {
    // Bins follow a time zone's wall clock, so a fixed UTC zone keeps the expected bin starts the
    // same on every machine.
    if (!c.zone) c.zone = date::locate_zone("Etc/UTC");
    auto m = std::make_unique<Manager>(log, Db(), c);
    m->StartV2(svc, mode);
    return m;
  }
  // A random id for each call: the table also holds rows of other tests, and Rows selects by pool
  // id alone.
  static std::string Pool() { return "pool-" + tvorm::ToString(tvorm::NewUuid()).substr(0, 8); }
  void Sample(const std::string& pool, Time t, double read_kbps, double write_kbps, double cum_read = 0,
              double cum_write = 0) {
    // An ASSERT in a helper returns from the helper only, so after a failed publish the calling
    // test still runs on to its own checks.
    ASSERT_TRUE(svc->Publish(ps::events::kPoolIOStatUpdated,
                             {.number = 1,
                              .pool_id = pool,
                              .io_stat = {.read_kbps = read_kbps,
                                          .write_kbps = write_kbps,
                                          .cumulative_read_kb = cum_read,
                                          .cumulative_write_kb = cum_write,
                                          .timestamp = t}}));
  }
  // The pool's rows as "time read write".
  std::vector<std::string> Rows(const std::string& pool) {
    // The time is converted to UTC inside the query, so the text does not depend on the time zone
    // of the database session.
    return Strings(
        "SELECT to_char(timestamp AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS') || ' ' || read_kbytes_per_second || ' ' "
        "|| write_kbytes_per_second FROM io_stats WHERE storage_pool_id = '" +
        pool + "' ORDER BY timestamp");
  }
  std::string Logged() {
    std::string out;
    for (const auto& l : lines->Lines()) out += l + "\n";
    return out;
  }

  // Has to stay declared before log, whose initialiser uses it; members are initialised in the
  // order of their declaration.
  std::shared_ptr<pellix::logger::MemoryWriter> lines = std::make_shared<pellix::logger::MemoryWriter>();
  pellix::logger::LoggerPtr log = pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, lines);
  std::shared_ptr<ps::storagetest::FakeService> svc = std::make_shared<ps::storagetest::FakeService>();
};

// Bins are one minute long here. The samples at 12:00:10 and 12:00:40 share a bin, so nothing is
// written. The one at 12:01:05 opens the next bin and writes a row stamped 12:00:00 that carries
// its own rates, 5 and 7, not those seen inside the bin.
TEST_F(IOStatTest, InstantaneousModeWritesTheFirstRatesAfterEachBin) {
  const auto pool = Pool();
  auto m = Start(RecorderMode::kInstantaneous);
  Sample(pool, At(2027, 6, 1, 12, 0, 10), 1, 1);
  Sample(pool, At(2027, 6, 1, 12, 0, 40), 2, 2);
  m->Flush();
  EXPECT_TRUE(Rows(pool).empty());
  Sample(pool, At(2027, 6, 1, 12, 1, 5), 5, 7);
  m->Flush();
  EXPECT_EQ(Rows(pool), std::vector<std::string>{"2027-06-01 12:00:00 5 7"});
  // A gap of several bins writes one row, for the bin of the last sample before it.
  Sample(pool, At(2027, 6, 1, 12, 9, 30), 3, 4);
  m->Flush();
  EXPECT_EQ(Rows(pool), (std::vector<std::string>{"2027-06-01 12:00:00 5 7", "2027-06-01 12:01:00 3 4"}));
  // The latest sample keeps its own time, 12:09:30, whereas the row it caused is stamped with the
  // bin 12:01:00.
  auto latest = m->LatestIOStats();
  ASSERT_EQ(latest.size(), 1u);
  EXPECT_EQ(latest[0], (IOStat{.read_kbps = 3, .write_kbps = 4, .storage_pool_id = pool,
                               .timestamp = At(2027, 6, 1, 12, 9, 30)}));
}

TEST_F(IOStatTest, CumulativeModeWritesRatesFromCounterGrowth) {
  const auto pool = Pool();
  auto m = Start(RecorderMode::kCumulative);
  // The counter grows from 1000 to 1600 KB between 12:00:10 and 12:01:10, which is 600 KB in 60 s,
  // or 10 KB/s. The row carries the time of the closing sample, not the start of a bin.
  Sample(pool, At(2027, 6, 1, 12, 0, 10), 0, 0, 1000, 0);
  Sample(pool, At(2027, 6, 1, 12, 0, 40), 0, 0, 1300, 0);
  Sample(pool, At(2027, 6, 1, 12, 1, 10), 0, 0, 1600, 0);
  m->Flush();
  EXPECT_EQ(Rows(pool), std::vector<std::string>{"2027-06-01 12:01:10 10 0"});
  // The counters go back: the interval up to the previous sample is written, no rate
  // below zero, and the entry restarts from the new sample.
  Sample(pool, At(2027, 6, 1, 12, 1, 20), 0, 0, 1900, 30);
  // The read counter falls from 1900 to 100. The row written covers 12:01:10 to 12:01:20: 300 KB
  // read and 30 KB written in 10 s, so 30 and 3.
  Sample(pool, At(2027, 6, 1, 12, 1, 30), 0, 0, 100, 0);
  m->Flush();
  EXPECT_EQ(Rows(pool), (std::vector<std::string>{"2027-06-01 12:01:10 10 0", "2027-06-01 12:01:20 30 3"}));
  // An older sample is dropped.
  Sample(pool, At(2027, 6, 1, 12, 1, 0), 0, 0, 5000, 0);
  // Stays in the minute of the restart at 12:01:30 and writes nothing. The next sample closes the
  // interval from that restart: 700 less 100 KB in 60 s gives 10, and 60 KB written gives 1. Had
  // the dropped 5000 counted, these rates would differ.
  Sample(pool, At(2027, 6, 1, 12, 1, 40), 0, 0, 200, 0);
  Sample(pool, At(2027, 6, 1, 12, 2, 30), 0, 0, 700, 60);
  m->Flush();
  EXPECT_EQ(Rows(pool).back(), "2027-06-01 12:02:30 10 1");
}

TEST_F(IOStatTest, CumulativeEdgeCases) {
  const auto quick = Pool(), fast = Pool();
  auto m = Start(RecorderMode::kCumulative);
  // The sample entering the new bin comes under 0.01 s after the entry's start: no row.
  Sample(quick, At(2027, 6, 1, 12, 0, 59, 995), 0, 0, 0, 0);
  Sample(quick, At(2027, 6, 1, 12, 0, 59, 996), 0, 0, 10, 0);
  Sample(quick, At(2027, 6, 1, 12, 0, 59, 999), 0, 0, 20, 0);
  Sample(quick, At(2027, 6, 1, 12, 1, 0, 0), 0, 0, 30, 0);
  m->Flush();
  EXPECT_TRUE(Rows(quick).empty());
  // 2e8 KB/s is abnormal: logged and stored.
  Sample(fast, At(2027, 6, 1, 12, 0, 0), 0, 0, 0, 0);
  // Halfway to the total: 1.2e10 KB in 60 s makes exactly 2e8 KB/s, and the log prints it with two
  // decimals.
  Sample(fast, At(2027, 6, 1, 12, 0, 30), 0, 0, 6e9, 0);
  Sample(fast, At(2027, 6, 1, 12, 1, 0), 0, 0, 1.2e10, 0);
  m->Flush();
  EXPECT_EQ(Rows(fast), std::vector<std::string>{"2027-06-01 12:01:00 200000000 0"});
  EXPECT_NE(Logged().find("iostat: abnormal data detected, poolID=" + fast + ", readKBPS=200000000.00"),
            std::string::npos)
      << Logged();
}

TEST_F(IOStatTest, RetentionRunsWhenARowEntersANewHour) {
  // The earliest times of the suite: the clean-up removes nothing of other tests.
  const auto pool = Pool(), other = Pool();
  // These rows go in by SQL under a second pool id, which shows that the clean-up is not limited
  // to the pool whose sample triggers it.
  Exec("INSERT INTO io_stats (storage_pool_id, timestamp, read_kbytes_per_second, write_kbytes_per_second) VALUES "
       "($1, '2019-12-24 10:00:00+00', 1, 1), ($1, '2019-12-25 12:00:00+00', 2, 2)",
       other);
  // 169 hours is seven days and one hour. The cut-off counts back from the sample's time and not
  // from the machine's clock, which would put both rows of 2019 beyond the retention.
  auto m = Start(RecorderMode::kInstantaneous, {.max_history = 169h});
  Sample(pool, At(2020, 1, 1, 11, 58, 0), 1, 1);
  Sample(pool, At(2020, 1, 1, 11, 59, 0), 1, 1);  // same hour: no clean-up
  m->Flush();
  EXPECT_EQ(Rows(other).size(), 2u);
  Sample(pool, At(2020, 1, 1, 12, 0, 5), 1, 1);  // bin 12:00 enters a new hour
  m->Flush();
  // Cut-off: 12:00 less 169 hours, 25 December 11:00.
  EXPECT_EQ(Rows(other), std::vector<std::string>{"2019-12-25 12:00:00 2 2"});
  EXPECT_EQ(Strings("SELECT count(*)::text FROM io_stats WHERE storage_pool_id = '" + other +
                    "' AND timestamp < '2019-12-25 11:00:00+00'"),
            std::vector<std::string>{"0"});
}

TEST_F(IOStatTest, QueryAveragesPerStep) {
  const auto pool = Pool();
  Exec("INSERT INTO io_stats (storage_pool_id, timestamp, read_kbytes_per_second, write_kbytes_per_second) VALUES "
       "($1, '2027-07-01 12:00:00+00', 2, 4), ($1, '2027-07-01 12:01:00+00', 4, 8), "
       "($1, '2027-07-01 12:02:00+00', 6, 0), ($1, '2027-07-01 12:06:00+00', 1, 1)",
       pool);
  Manager m(log, Db(), {});
  // The step is cut to whole minutes, so 2 min 30 s works as 2 minutes. The bin at 12:00 averages
  // 2 and 4 to 3 for reads, 4 and 8 to 6 for writes; the next bin starts at 12:02. The row at
  // 12:06 is left out because the end of the range is exclusive.
  auto rows = m.QueryIOStats(pellix::Context::Background(), pool, 2min + 30s, At(2027, 7, 1, 12, 0, 0),
                             At(2027, 7, 1, 12, 6, 0));
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ(Utc((*rows)[0].timestamp), "2027-07-01 12:00:00");
  EXPECT_EQ((*rows)[0].read_kbps, 3);
  EXPECT_EQ((*rows)[0].write_kbps, 6);
  EXPECT_EQ((*rows)[0].storage_pool_id, "");
  EXPECT_EQ(Utc((*rows)[1].timestamp), "2027-07-01 12:02:00");
  EXPECT_EQ((*rows)[1].read_kbps, 6);
  // An empty range gives an empty result and not an error, and so does a pool without rows below.
  auto none = m.QueryIOStats(pellix::Context::Background(), pool, 1min, At(2027, 7, 1, 12, 0, 0),
                             At(2027, 7, 1, 12, 0, 0));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto other = m.QueryIOStats(pellix::Context::Background(), Pool(), 1min, At(2027, 7, 1, 0, 0, 0),
                              At(2027, 7, 2, 0, 0, 0));
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->empty());
  // Under a minute the interval is "0 minutes", which the database refuses.
  EXPECT_FALSE(m.QueryIOStats(pellix::Context::Background(), pool, 30s, At(2027, 7, 1, 0, 0, 0),
                              At(2027, 7, 2, 0, 0, 0)));
}

TEST_F(IOStatTest, ConfigurationAndLifecycle) {
  // The retention is shorter than the bin, so both values are replaced, not just one: 1 minute and
  // 169 hours.
  Manager bad(log, Db(), {.bin_interval = 5min, .max_history = 1min});
  EXPECT_EQ(bad.bin_interval(), std::chrono::microseconds(1min));
  EXPECT_EQ(bad.max_history(), std::chrono::microseconds(169h));
  EXPECT_NE(Logged().find("bin interval (5m0s) should not be larger than max history (1m0s); fallback to default values"),
            std::string::npos)
      << Logged();
  Manager m(log, Db(), {.zone = date::locate_zone("Etc/UTC")});
  // Stopping before any start is only logged, and the later StartV2 still works.
  m.Stop();
  EXPECT_NE(Logged().find("not start yet"), std::string::npos);
  EXPECT_TRUE(m.LatestIOStats().empty());
  m.StartV2(svc, RecorderMode::kInstantaneous);
  // The second start is refused with a log line.
  m.StartV2(svc, RecorderMode::kInstantaneous);
  EXPECT_NE(Logged().find("already started"), std::string::npos);
  const auto pool = Pool();
  Sample(pool, At(2027, 6, 1, 12, 0, 10), 1, 2);
  EXPECT_EQ(m.LatestIOStats().size(), 1u);
  // Stopping also clears the latest samples, so old figures are not served afterwards.
  m.Stop();
  EXPECT_TRUE(m.LatestIOStats().empty());
  // Stopped: samples are no longer heard.
  Sample(pool, At(2027, 6, 1, 12, 5, 10), 1, 2);
  EXPECT_TRUE(m.LatestIOStats().empty());
}

TEST(BinStart, FollowsTheLocalWallClock) {
  const auto* kolkata = date::locate_zone("Asia/Kolkata");  // UTC+5:30
  // 12:50 UTC is 18:20 in Kolkata. The local hour began at 18:00, which is 12:30 UTC; in UTC the
  // same moment falls into the bin of 12:00.
  EXPECT_EQ(Utc(BinStart(At(2027, 6, 1, 12, 50, 0), 1h, kolkata)), "2027-06-01 12:30:00");
  EXPECT_EQ(Utc(BinStart(At(2027, 6, 1, 12, 50, 0), 1h, date::locate_zone("Etc/UTC"))), "2027-06-01 12:00:00");
  EXPECT_EQ(Utc(BinStart(At(2027, 6, 1, 12, 0, 59), 1min, kolkata)), "2027-06-01 12:00:00");
}

// Entries are judged stale by their last sample: one that reports no throughput (no
// counters, only its last sample) or whose counters began long ago but still arrive stays.
TEST(RemoveStale, JudgesEntriesByTheirLastSample) {
  using Time = std::chrono::sys_time<std::chrono::microseconds>;
  struct Counters {
    Time timestamp{};
  };
  // Has last_sample but no latest member, so LastSample compiles without its branch for latest.
  // The mutex makes the type impossible to copy, hence the shared pointers in the map.
  struct Entry {
    std::mutex mu;
    Counters begin, end;
    Time last_sample{};
  };
  // A default Time is the epoch, 1000 hours before now and so far older than the limit; the empty
  // braces in the cases mean no sample of that kind.
  const Time now{std::chrono::hours(1000)};
  const Time old = now - std::chrono::hours(3), limit = now - std::chrono::minutes(30);
  struct Case {
    std::string name;
    Time begin, end, last;
    bool kept;
  } cases[] = {
      {"no throughput, reported now", {}, {}, now, true},
      {"no throughput, silent for hours", {}, {}, old, false},
      {"counters begun long ago, the last one now", old, now, {}, true},
      {"counters begun long ago, nothing since", old, {}, {}, false},
      {"nothing at all", {}, {}, {}, false},
  };
  std::mutex mu;
  std::map<std::string, std::shared_ptr<Entry>> bins;
  for (const auto& c : cases) {
    auto e = std::make_shared<Entry>();
    e->begin.timestamp = c.begin;
    e->end.timestamp = c.end;
    e->last_sample = c.last;
    bins[c.name] = e;
  }
  // The limit lies 30 minutes before now. For counters from old to now the later time counts, so
  // that entry stays, while one whose times all lie 3 hours back or at the epoch goes.
  RemoveStale(mu, bins, limit);
  for (const auto& c : cases) EXPECT_EQ(bins.contains(c.name), c.kept) << c.name;
}

}  // namespace
}  // namespace tavix::storage::iostat
