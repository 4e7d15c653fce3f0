// The writer against the real PostgreSQL: batching on the cycle timer, time order, null
// parts, the drain at the stop, bounded waits of reporters and the event ids.
#include "internal/sysevent/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "activity_userAndDriveManagement.pb.h"
#include "internal/model/modeltest/modeltest.h"
#include "pellix/testing/eventually.h"
#include "testing_events.pb.h"

namespace tavix::sysevent {
namespace {

using namespace std::chrono_literals;
using pellix::testing::Eventually;

// Fills both the data and the panel part, so a row made from this message has neither column null;
// the tests of null parts use other messages.
pb::UserAddedV1 Added(const std::string& user) {
  pb::UserAddedV1 m;
  m.mutable_data()->set_admin("Ann");
  m.mutable_data()->set_user(user);
  m.mutable_panel_data()->mutable_targetuser()->set_id("00000000-0000-0000-0000-000000000002");
  return m;
}

// A time on one fixed day, counted from the epoch in UTC: At(10, 0, 2) is 10:00:02 UTC, which is
// what a query reading created_at in UTC gives back.
WallTime At(int h, int m, int s) {
  return WallTime(std::chrono::sys_days(std::chrono::year(2026) / 12 / 19).time_since_epoch()) + std::chrono::hours(h) +
         std::chrono::minutes(m) + std::chrono::seconds(s);
}

// Runs a Service on a thread of its own against the test database, with a fake clock for the cycle
// timer. The service keeps a raw pointer to clock_, and the thread a reference to the service, so
// the thread must be joined before svc_ goes and svc_ must go before clock_.
class WriterTest : public model::modeltest::MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    // The tests compare absolute row counts, so each has to start from an empty table.
    Exec("TRUNCATE system_events");
    lines_ = std::make_shared<pellix::logger::MemoryWriter>();
  }
  void TearDown() override {
    // Must come before the reset: the writer thread is still using *svc_ until it has been joined.
    StopWriter();
    svc_.reset();
  }
  Service& Make(Options o) {
    svc_ = std::make_unique<Service>(std::move(o));
    return *svc_;
  }

  Options Opts() {
    Options o;
    o.log = pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, lines_);
    o.db = Db();
    o.clock = &clock_;
    // Advance on the fake clock wakes nobody, so the writer has to look again often; with the
    // default of an hour the tests that move the clock would time out.
    o.timer_poll = 5ms;
    // Short enough that a test can sit through several full waits.
    o.report_wait = 200ms;
    o.retry = {.initial = 1ms, .max = 2ms};
    return o;
  }
  void StartWriter(Service& s) {
    auto [ctx, cancel] = pellix::WithCancel(pellix::Context::Background());
    cancel_ = cancel;
    // The context is copied into the lambda because the local one ends with this function, while
    // the thread runs on. The service is held by reference and has to outlive the thread.
    writer_ = std::thread([&s, ctx = ctx] { s.Start(ctx); });
  }
  void StopWriter() {
    // Makes a second call harmless: tests that stop the writer themselves are followed by
    // TearDown, which calls this again. It also covers tests that never started a writer, where
    // cancel_ is still empty and calling it would throw.
    if (!writer_.joinable()) return;
    cancel_();
    if (writer_.joinable()) writer_.join();
  }
  std::int64_t Count() { return std::stoll(Strings("SELECT count(*) FROM system_events")[0]); }
  bool Logged(const std::string& text) {
    for (const auto& l : lines_->Lines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

  pellix::clock::FakeClock clock_;
  std::shared_ptr<pellix::logger::MemoryWriter> lines_;
  pellix::CancelFunc cancel_;
  std::thread writer_;
  std::unique_ptr<Service> svc_;
};

TEST_F(WriterTest, OneEventAfterAQuietSpellIsWrittenAtOnce) {
  Service& s = Make(Opts());
  s.Init();
  StartWriter(s);
  auto m = Added("Bob");
  s.Report(&m);
  // The clock never moves: the cycle timer has fired already.
  ASSERT_TRUE(Eventually([&] { return Count() == 1; }));
  EXPECT_EQ(Strings("SELECT event_name || ' ' || event_type || ' ' || severity FROM system_events")[0],
            "UserAddedV1 2 1");
}

TEST_F(WriterTest, ABurstIsWrittenInBatchesOfAHundredOnTheCycle) {
  Options o = Opts();
  // Hooks run on tasks of their own, so the vector they fill needs a lock.
  std::mutex mu;
  std::vector<std::size_t> batches;
  Service& s = Make(o);
  s.AddAfterInsertHook([&](const pellix::Context&, const std::vector<StoredEvent>& rows) {
    std::lock_guard lock(mu);
    batches.push_back(rows.size());
  });
  s.Init();
  // All 250 are queued before the writer starts and fit into the default capacity of 256, so no
  // report has to wait and the batch sizes are predictable.
  for (int i = 0; i < 250; ++i) {
    auto m = Added("user" + std::to_string(i));
    s.Report(&m);
  }
  StartWriter(s);
  // Two full batches of 100 go out without the clock moving, as a full batch does not wait for the
  // cycle.
  ASSERT_TRUE(Eventually([&] { return Count() == 200; }));
  // The last 50 wait for the cycle timer, 3 s after the second batch.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(Count(), 200);
  clock_.Advance(2900ms);
  // Gives a writer that fires too early the time to show it: the clock stands at 2.9 s, 100 ms
  // short of the cycle.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(Count(), 200);
  clock_.Advance(100ms);
  ASSERT_TRUE(Eventually([&] { return Count() == 250; }));
  // The rows are visible before the hook of that batch has necessarily run, so the hook's record
  // is waited for separately.
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return batches.size() == 3;
  }));
  std::lock_guard lock(mu);
  EXPECT_THAT(batches, ::testing::ElementsAre(100, 100, 50));
}

TEST_F(WriterTest, RowsOfABatchGoInTimeOrderAndMissingPartsAreNull) {
  Service& s = Make(Opts());
  s.Init();
  auto later = Added("later");
  auto earlier = Added("earlier");
  // Reported in the wrong order and before the writer starts, so that both events land in the same
  // batch and the writer has to sort them.
  s.ReportWithTime(&later, At(10, 0, 2));
  s.ReportWithTime(&earlier, At(10, 0, 1));
  // Has a data part but no panel data; the bare message below has neither.
  pb::TestingRenamedV2 no_panel;
  no_panel.mutable_data()->set_user("u");
  s.ReportWithTime(&no_panel, At(10, 0, 3));
  pb::TestingUnnamedV1 bare;
  s.ReportWithTime(&bare, At(10, 0, 4));
  StartWriter(s);
  ASSERT_TRUE(Eventually([&] { return Count() == 4; }));
  EXPECT_THAT(Strings("SELECT event_name || ':' || (data IS NULL) || ':' || (panel_data IS NULL) FROM system_events "
                      "ORDER BY id"),
              ::testing::ElementsAre("UserAddedV1:false:false", "UserAddedV1:false:false", "TestingRenamedV2:false:true",
                                     "TestingUnnamedV1:true:true"));
  // Inserted in time order: the earlier event has the smaller id.
  EXPECT_THAT(Strings("SELECT to_char(created_at AT TIME ZONE 'UTC', 'HH24:MI:SS') FROM system_events ORDER BY id"),
              ::testing::ElementsAre("10:00:01", "10:00:02", "10:00:03", "10:00:04"));
}

TEST_F(WriterTest, AStopWritesWhatIsQueued) {
  Service& s = Make(Opts());
  s.Init();
  StartWriter(s);
  auto first = Added("first");
  s.Report(&first);
  ASSERT_TRUE(Eventually([&] { return Count() == 1; }));
  // The timer is now armed for 3 s on a clock that does not move; the stop must not wait for it.
  for (int i = 0; i < 30; ++i) {
    auto m = Added("q" + std::to_string(i));
    s.Report(&m);
  }
  // Joins the writer, so the drain is complete when this returns and the count can be checked
  // without polling: 1 + 30 = 31.
  StopWriter();
  EXPECT_EQ(Count(), 31);
  EXPECT_TRUE(Logged("System event service stopped"));
  // After the stop, reports are dropped at once.
  auto late = Added("late");
  s.Report(&late);
  EXPECT_EQ(s.GetCounters().dropped_stopped, 1u);
}

TEST_F(WriterTest, AFullQueueNeverStallsAReporter) {
  Options o = Opts();
  o.queue_capacity = 4;
  // A single attempt keeps a failing insert from prolonging the test with retries.
  o.insert_attempts = 1;
  Service& s = Make(o);
  s.Init();
  // A lock on the table holds the writer's insert.
  auto blocker = Db()->Begin(pellix::Context::Background());
  ASSERT_TRUE(blocker);
  // This mode conflicts with the lock an INSERT takes, so the writer's statement hangs until the
  // rollback below.
  ASSERT_TRUE(blocker->Query("LOCK TABLE system_events IN ACCESS EXCLUSIVE MODE"));
  StartWriter(s);
  auto m = Added("x");
  s.Report(&m);  // taken by the writer, whose insert waits for the lock
  // Wait until the database itself reports the insert as blocked. Only then has the writer taken
  // the first event, leaving all 4 places of the queue free for the next loop.
  ASSERT_TRUE(Eventually([&] {
    return Strings("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                   "AND wait_event_type = 'Lock' AND query LIKE 'INSERT INTO system_events%'")[0] == "1";
  }));
  for (int i = 0; i < 4; ++i) s.Report(&m);
  const auto start = std::chrono::steady_clock::now();
  // Each of these finds the queue full and waits at most 200 ms, about 0.6 s together; the 10 s
  // limit leaves wide room for a slow machine.
  for (int i = 0; i < 3; ++i) s.Report(&m);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_GE(s.GetCounters().dropped_queue_full, 1u);
  EXPECT_TRUE(Logged("system event queue full"));
  // The lock has to go before the stop, since the drain inserts the queued events into the same
  // table.
  ASSERT_TRUE(blocker->Rollback());
  StopWriter();
}

TEST_F(WriterTest, UnknownEventsAndUninitialisedLogDropQuietly) {
  Service& s = Make(Opts());
  auto m = Added("x");
  s.Report(&m);  // before Init: nothing, no log line
  EXPECT_FALSE(Logged("not found"));
  s.Init();
  // A message type without an entry in the registry: it is logged and counted, unlike the report
  // made before Init.
  pb::TestingNotAnEvent other;
  s.Report(&other);
  EXPECT_TRUE(Logged("Event definition TestingNotAnEvent not found"));
  EXPECT_EQ(s.GetCounters().dropped_unknown, 1u);
}

TEST_F(WriterTest, AFailedInsertIsRetriedThenDroppedWithItsSize) {
  Options o = Opts();
  o.insert_attempts = 3;
  Service& s = Make(o);
  s.Init();
  // With the table renamed away every insert fails, while the connection itself stays usable.
  Exec("ALTER TABLE system_events RENAME TO system_events_away");
  auto m = Added("x");
  // Two reports before the start form one batch, hence the "2 events" in the expected log line.
  s.Report(&m);
  s.Report(&m);
  StartWriter(s);
  ASSERT_TRUE(Eventually([&] { return s.GetCounters().batches_dropped == 1; }));
  Exec("ALTER TABLE system_events_away RENAME TO system_events");
  EXPECT_TRUE(Logged("Batch insert 2 events failed"));
  // Three attempts have two back-off pauses between them; none follows the last.
  EXPECT_EQ(clock_.Sleeps().size(), 2u);
  // The next batch is written normally.
  s.Report(&m);
  ASSERT_TRUE(Eventually([&] {
    // The writer may be waiting for its cycle timer, so each poll moves the clock on by a second
    // until the 3 s have passed.
    clock_.Advance(1s);
    return Count() == 1;
  }));
}

TEST(EventUUID, KnownAnswers) {
  // python3: uuid.UUID(bytes=sha1(ns.bytes + struct.pack(">qq", id, millis)).digest()[:16], version=5)
  // with ns = uuid.UUID("f47ac10b-58cc-4372-a567-0e02b2c3d479")
  EXPECT_EQ(EventUUID(1, WallTime(std::chrono::milliseconds(1766138400000))), "e6195df6-d3af-5356-a96e-7d0b270d89df");
  // The time ends in 123 ms, so an implementation that cut it to whole seconds would fail here.
  EXPECT_EQ(EventUUID(42, WallTime(std::chrono::milliseconds(1766138401123))), "b3636ad9-2afb-50dd-8bdb-a627c1468f36");
  EXPECT_EQ(EventUUID(0, WallTime()), "6fd04f26-6ef0-514c-a78d-612e494342e7");
}

}  // namespace
}  // namespace tavix::sysevent
