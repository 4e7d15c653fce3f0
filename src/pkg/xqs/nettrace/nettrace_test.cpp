/*
 * Pins down how requests are classified, how durations, sizes and rates are turned into text, and
 * how the traffic of a task is counted and logged. The counting tests begin requests from a
 * context that carries a Stats, report events on them, and read the sums from the snapshot that
 * Take returns. The logging tests start LogNet with a short or very long interval and end it by
 * calling or dropping the function it returns. Expected texts are compared literally, so a change
 * of format has to be made here too.
 */
#include "pkg/xqs/nettrace/nettrace.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace tavix::xqs::nettrace {
namespace {

using namespace std::chrono_literals;

TEST(Nettrace, ClassifiesRequests) {
  struct Case {
    const char* method;
    const char* path;
    const char* query;
    Kind want;
  };
  // The method alone does not decide: POST with "delete" is a deletion, POST with "uploads" or
  // "uploadId" belongs to an upload, and GET with a list or versions query is a listing instead of
  // a get. Paths under /b2api count as listings whatever the method is here.
  const std::vector<Case> cases{
      {"POST", "/bkt", "delete", Kind::kDel},
      {"POST", "/bkt/big", "uploads", Kind::kPut},
      {"POST", "/bkt/big", "uploadId=7", Kind::kPut},
      {"GET", "/bkt", "list-type=2&prefix=a", Kind::kList},
      {"GET", "/bkt", "versions&prefix=a", Kind::kList},
      {"GET", "/bkt/obj", "", Kind::kGet},
      {"HEAD", "/bkt/obj", "", Kind::kHead},
      {"PUT", "/bkt/obj", "", Kind::kPut},
      {"DELETE", "/bkt/obj", "versionId=1", Kind::kDel},
      {"POST", "/b2api/v2/b2_list_file_names", "", Kind::kList},
      {"GET", "/b2api/v2/b2_authorize_account", "", Kind::kList},
  };
  for (const auto& c : cases) EXPECT_EQ(Classify(c.method, c.path, c.query), c.want) << c.method << " " << c.path;
}

TEST(Nettrace, BucketsAndPercentiles) {
  EXPECT_EQ(BucketLabel(BucketOf(10ms)), "10ms");
  // A label is the upper bound of its bucket and the bound itself belongs to it: 30ms goes up to
  // "50ms", exactly 60s stays in "60s", and 61s falls into the overflow bucket.
  EXPECT_EQ(BucketLabel(BucketOf(30ms)), "50ms");
  EXPECT_EQ(BucketLabel(BucketOf(61s)), ">60s");
  EXPECT_EQ(BucketLabel(BucketOf(60s)), "60s");
  std::array<std::int64_t, kBuckets> h{};
  EXPECT_EQ(Percentile(h, 0.5), "-");
  h[BucketOf(30ms)] = 1;
  EXPECT_EQ(Percentile(h, 0.5), "50ms");
  EXPECT_EQ(Percentile(h, 0.95), "50ms");
  h = {};
  // With 19 of 20 samples in the first bucket, that bucket already covers 95% of them. With 18 of
  // 20 it covers only 90%, so the 95th percentile moves on to the 5s bucket.
  h[0] = 19;
  h[BucketOf(5s)] = 1;
  EXPECT_EQ(Percentile(h, 0.95), "10ms");
  h[0] = 18;
  h[BucketOf(5s)] = 2;
  EXPECT_EQ(Percentile(h, 0.95), "5s");
}

TEST(Nettrace, SizesAndRates) {
  EXPECT_EQ(Size(0), "0B");
  EXPECT_EQ(Size(1500), "1.5kB");
  EXPECT_EQ(Size(123456789), "123MB");
  EXPECT_EQ(Rate(1500000, 1s), "1.5MB/s");
  // No elapsed time gives a dash instead of a division by zero, and a negative count is shown as
  // zero.
  EXPECT_EQ(Rate(1500000, 0s), "-");
  EXPECT_EQ(Rate(-5, 1s), "0B/s");
}

TEST(Nettrace, RequestsWithoutStatsAreNotSeen) {
  EXPECT_EQ(RequestTrace::Begin(pellix::Context::Background(), "GET", "h", "/b/o", ""), nullptr);
}

TEST(Nettrace, InflightCountsAndTakeResets) {
  auto stats = std::make_shared<Stats>();
  auto ctx = WithStats(pellix::Context::Background(), stats);
  auto a = RequestTrace::Begin(ctx, "GET", "s3.example", "/b/o", "");
  auto b = RequestTrace::Begin(ctx, "PUT", "s3.example", "/b/p", "");
  auto native = RequestTrace::Begin(ctx, "POST", "api.example", "/b2api/v2/b2_list_file_names", "");
  native->Status(200);
  native->Closed();
  a->Connection(true);
  b->Connection(false);
  a->Status(429);
  b->Status(503);
  a->DownBytes(100);
  a->Closed();
  a->Closed();  // a second close counts nothing
  auto s1 = stats->Take();
  // All three requests were begun before the first one closed, so the peak is 3 although only b is
  // open by now.
  EXPECT_EQ(s1.inflight_max, 3);
  EXPECT_EQ(s1.conn_new, 1);
  EXPECT_EQ(s1.err429, 1);
  EXPECT_EQ(s1.err5xx, 1);
  EXPECT_EQ(s1.down_bytes, 100);
  EXPECT_EQ(s1.down_timed, 100);
  EXPECT_EQ(s1.host, "s3.example");  // the native call leaves the host alone
  EXPECT_EQ(stats->inflight.load(), 1);
  auto s2 = stats->Take();
  // Take restarts the peak from the number of requests still open, not from zero.
  EXPECT_EQ(s2.inflight_max, 1);  // b is still open
  // b was begun before the first Take, so it is not counted as an operation a second time.
  EXPECT_EQ(s2.ops[0] + s2.ops[1] + s2.ops[2], 0);
  b->RoundTripFailed(false);
  EXPECT_EQ(stats->Take().err_net, 1);
  auto c = RequestTrace::Begin(ctx, "GET", "s3.example", "/b/o", "");
  c->RoundTripFailed(true);  // cancelled: not a network fault
  EXPECT_EQ(stats->Take().err_net, 0);
}

TEST(Nettrace, TimingsAndFormat) {
  auto stats = std::make_shared<Stats>();
  auto ctx = WithStats(pellix::Context::Background(), stats);
  auto t = RequestTrace::Begin(ctx, "PUT", "h", "/b/o", "");
  // The time points are made up from t0, so the expected timings do not depend on how fast the
  // test runs.
  const auto t0 = Clock::now();
  t->HeadersWritten(t0);
  t->UpBytes(1500000);
  t->RequestWritten(t0 + 1s);
  t->FirstResponseByte(t0 + 1s + 30ms);
  t->Status(200);
  t->Closed();
  auto s = stats->Take();
  EXPECT_EQ(s.up_timed, 1500000);
  EXPECT_EQ(s.up_busy, Duration(1s));
  // up_rate divides by the 2s passed in (1.5MB / 2s = 750kB/s), while stream_up divides by the 1s
  // spent sending. The 30ms wait for the first byte shows up as its bucket, 50ms.
  const std::string line = s.Format(2s);
  EXPECT_EQ(line,
            "req=1 put=1 get=0 list=0 head=0 del=0 err_429=0 err_5xx=0 err_net=0 up=1.5MB down=0B up_rate=750kB/s "
            "down_rate=0B/s stream_up=1.5MB/s stream_down=- ttfb_p50=50ms ttfb_p95=50ms conn_new=0 dns_p95=- "
            "connect_p95=- tls_p95=- inflight_max=1");
  Snapshot a = s, b;
  b.host = "";
  b.inflight_max = 4;
  // Operations add up (1 + 0 + 1), the peak takes the largest value instead of the sum, and the
  // empty host of b does not erase "h".
  auto sum = a.Add(b).Add(a);
  EXPECT_EQ(sum.ops[0], 2);
  EXPECT_EQ(sum.inflight_max, 4);
  EXPECT_EQ(sum.host, "h");
}


TEST(NettraceLog, MinuteLinesThenTheTotal) {
  auto writer = std::make_shared<pellix::logger::MemoryWriter>();
  auto log = pellix::logger::NewWithWriter(pellix::logger::Level::kInfo, writer);
  auto stats = std::make_shared<Stats>();
  std::int64_t bytes = 0, items = 0;
  std::mutex mu;
  // The callback may run on the logging task's thread, hence the mutex around both counters.
  auto extra = BackupNetFields([&] {
    std::lock_guard lock(mu);
    return std::pair{bytes, items};
  });
  {
    std::lock_guard lock(mu);
    bytes = 1000;
    items = 3;
  }
  auto done = LogNet(log, "backup task=t run=r", stats, extra, std::chrono::seconds(1));
  auto t = RequestTrace::Begin(WithStats(pellix::Context::Background(), stats), "GET", "s3.host", "/b/o", "");
  t->Closed();
  // Wait for at least two minute lines.
  for (int spins = 0; spins < 3000; ++spins) {
    int minute_lines = 0;
    // "req=" directly after the label matches the periodic lines only, as the final line has
    // "total dur=" in that place.
    for (const auto& l : writer->Lines()) minute_lines += l.find("xqs net: backup task=t run=r req=") != std::string::npos;
    if (minute_lines >= 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Stopping comes before the lines are read, because the total must be the last of them.
  done();
  auto lines = writer->Lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_NE(lines[0].find(" items=+3"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(" items=+0"), std::string::npos) << lines[1];
  EXPECT_TRUE(lines.back().find("xqs net: backup task=t run=r total dur=") != std::string::npos &&
              lines.back().find(" host=s3.host req=1 ") != std::string::npos)
      << lines.back();
}

TEST(NettraceLog, DroppingTheStopFunctionEndsTheTask) {
  auto stats = std::make_shared<Stats>();
  // Shared with the detached thread, which may outlive this test if the wait below times out.
  auto dropped = std::make_shared<std::promise<void>>();
  auto returned = dropped->get_future();
  // On a thread of its own, so that a task that never ends fails the test instead of
  // hanging it.
  std::thread([dropped, stats] {
    { auto done = LogNet(nullptr, "backup task=t run=r", stats, nullptr, std::chrono::hours(1)); }
    dropped->set_value();
  }).detach();
  ASSERT_TRUE(returned.wait_for(std::chrono::seconds(60)) == std::future_status::ready) << "the logging task did not end";
}

TEST(NettraceLog, IntervalsOfZeroOrLessTickOnceASecond) {
  for (const auto interval : {0ms, -50ms}) {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Clock::time_point> ticks;
    auto stats = std::make_shared<Stats>();
    const auto start = Clock::now();
    // The callback uses mu, cv and ticks by reference. Being declared after them, done is
    // destroyed first, also when the assertion below leaves the test early.
    auto done = LogNet(
        nullptr, "restore", stats,
        [&](Duration) {
          std::lock_guard lock(mu);
          ticks.push_back(Clock::now());
          cv.notify_all();
          return std::string();
        },
        interval);
    {
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return ticks.size() >= 2; })) << interval.count();
    }
    done();
    // Only lower bounds are checked, since a busy machine may tick late but must not tick early.
    EXPECT_GE(ticks[0] - start, 1s) << interval.count();
    EXPECT_GE(ticks[1] - start, 2s) << interval.count();
  }
}

TEST(NettraceLog, RoundedSeconds) {
  EXPECT_EQ(RoundedSeconds(std::chrono::seconds(125)), "2m5s");
  EXPECT_EQ(RoundedSeconds(std::chrono::seconds(3723)), "1h2m3s");
  EXPECT_EQ(RoundedSeconds(std::chrono::milliseconds(45400)), "45s");
}

}  // namespace
}  // namespace tavix::xqs::nettrace
