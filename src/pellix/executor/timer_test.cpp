#include "pellix/executor/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "pellix/testing/eventually.h"

namespace pellix::executor {
namespace {

using namespace std::chrono_literals;

// Counts a ticker's runs and lets a test wait for a number of them (bounded, so that a
// failed expectation ends the test instead of hanging it).
struct Runs {
  std::mutex mu;
  std::condition_variable cv;
  int count = 0;
  int running = 0;
  int most_at_once = 0;

  void Ran() {
    std::lock_guard lock(mu);
    ++count;
    cv.notify_all();
  }
  bool AwaitCount(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 60s, [&] { return count >= n; });
  }
  int Count() {
    std::lock_guard lock(mu);
    return count;
  }
};

TEST(TickerTest, RunsAgainAfterEachPeriodOnThePoolNeverOverlapping) {
  Runs runs;
  Pool pool({.name = "tick", .workers = 4});
  Ticker ticker;
  ticker.Start({.name = "t", .period = 1ms, .pool = &pool}, [&](const Context&) {
    {
      std::lock_guard lock(runs.mu);
      runs.most_at_once = std::max(runs.most_at_once, ++runs.running);
    }
    std::this_thread::sleep_for(2ms);  // longer than the period: a loop would not overlap
    {
      std::lock_guard lock(runs.mu);
      --runs.running;
    }
    runs.Ran();
  });
  EXPECT_TRUE(ticker.Armed());
  ASSERT_TRUE(runs.AwaitCount(5));
  ticker.Stop();
  EXPECT_FALSE(ticker.Armed());
  EXPECT_EQ(runs.most_at_once, 1);
  EXPECT_EQ(pool.Running(), 0u);
}

TEST(TickerTest, StopWaitsForTheRunUnderWayAndEndsItsContext) {
  std::atomic<bool> started = false, saw_done = false, returned = false;
  Ticker ticker;
  ticker.Start({.name = "t", .period = 1h, .first = 0ms}, [&](const Context& ctx) {
    started = true;
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    Wait(ctx, cv, lock, [] { return false; });
    saw_done = ctx.Done();
    returned = true;
  });
  while (!started.load()) std::this_thread::yield();
  ticker.Stop();
  EXPECT_TRUE(returned.load());
  EXPECT_TRUE(saw_done.load());
}

TEST(TickerTest, NoRunAfterStop) {
  Runs stopped_runs, other_runs;
  Pool pool({.name = "tick", .workers = 2});
  Ticker stopped;
  stopped.Start({.name = "stopped", .period = 1ms, .pool = &pool}, [&](const Context&) { stopped_runs.Ran(); });
  ASSERT_TRUE(stopped_runs.AwaitCount(2));
  stopped.Stop();
  const int at_stop = stopped_runs.Count();
  stopped.Poke();  // nothing after Stop
  // Another ticker on the same timer and pool runs many times meanwhile: the stopped one
  // would have been due again long before.
  Ticker other;
  other.Start({.name = "other", .period = 1ms, .pool = &pool}, [&](const Context&) { other_runs.Ran(); });
  ASSERT_TRUE(other_runs.AwaitCount(20));
  other.Stop();
  EXPECT_EQ(stopped_runs.Count(), at_stop);
}

TEST(TickerTest, PokeRunsNowAndAgainAfterARunUnderWay) {
  Runs runs;
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool hold_first = true, release = false;
  Ticker ticker;
  // A period far past any test: every run here comes from a poke.
  ticker.Start({.name = "t", .period = 24h}, [&](const Context&) {
    std::unique_lock lock(gate_mu);
    if (hold_first) {
      hold_first = false;
      lock.unlock();
      runs.Ran();
      lock.lock();
      gate_cv.wait_for(lock, 60s, [&] { return release; });
      return;
    }
    lock.unlock();
    runs.Ran();
  });
  ticker.Poke();
  ASSERT_TRUE(runs.AwaitCount(1));  // the first run is under way and held
  ticker.Poke();                    // asks for one more once it ends
  ticker.Poke();                    // still one more, not two
  {
    std::lock_guard lock(gate_mu);
    release = true;
  }
  gate_cv.notify_all();
  ASSERT_TRUE(runs.AwaitCount(2));
  ticker.Poke();
  ASSERT_TRUE(runs.AwaitCount(3));
  ticker.Stop();
  EXPECT_EQ(runs.Count(), 3);
}

TEST(TickerTest, RunInSetsTheNextWaitOnceFromARunAndMovesTheDueTimeOtherwise) {
  Runs runs;
  Ticker ticker;
  // A period far past any test: every run here comes from RunIn.
  ticker.Start({.name = "t", .period = 24h}, [&](const Context&) {
    runs.Ran();
    if (runs.Count() == 1) ticker.RunIn(1ms);  // the run after this one, soon
  });
  ticker.RunIn(1ms);
  ASSERT_TRUE(runs.AwaitCount(2));
  // Once only: the third is a period (a day) away, unless moved.
  Runs other_runs;
  Ticker other;
  other.Start({.name = "other", .period = 1ms}, [&](const Context&) { other_runs.Ran(); });
  ASSERT_TRUE(other_runs.AwaitCount(20));
  EXPECT_EQ(runs.Count(), 2);
  ticker.RunIn(0ms);
  ASSERT_TRUE(runs.AwaitCount(3));
}

TEST(TickerTest, OneShotRunsOnceAfterItsDelay) {
  Runs runs, other_runs;
  Ticker once;
  once.Start({.name = "once", .first = 1ms}, [&](const Context&) { runs.Ran(); });
  ASSERT_TRUE(runs.AwaitCount(1));
  Ticker other;
  other.Start({.name = "other", .period = 1ms}, [&](const Context&) { other_runs.Ran(); });
  ASSERT_TRUE(other_runs.AwaitCount(20));
  EXPECT_EQ(runs.Count(), 1);
  once.Poke();
  ASSERT_TRUE(runs.AwaitCount(2));
}

TEST(TickerTest, EndedParentStopsTheRuns) {
  Runs runs, other_runs;
  auto [parent, cancel] = WithCancel(Context::Background());
  Ticker ticker;
  ticker.Start({.name = "t", .period = 1ms}, [&](const Context&) { runs.Ran(); }, parent);
  ASSERT_TRUE(runs.AwaitCount(2));
  cancel();
  // A run that was under way at the cancel may still end; none starts after it.
  Ticker other;
  other.Start({.name = "other", .period = 1ms}, [&](const Context&) { other_runs.Ran(); });
  ASSERT_TRUE(other_runs.AwaitCount(5));
  const int after_cancel = runs.Count();
  ASSERT_TRUE(other_runs.AwaitCount(other_runs.Count() + 20));
  EXPECT_EQ(runs.Count(), after_cancel);
  EXPECT_FALSE(ticker.Armed());
}

TEST(TickerTest, ThrowingRunIsLoggedAndTheTickerGoesOn) {
  Runs runs;
  Ticker ticker;
  ticker.Start({.name = "t", .period = 1ms}, [&](const Context&) {
    runs.Ran();
    throw std::runtime_error("boom");
  });
  ASSERT_TRUE(runs.AwaitCount(3));
}

TEST(TickerTest, FullPoolPutsTheRunOffAndTriesAgain) {
  Pool pool({.name = "tick", .workers = 1, .max_queued = 1});
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int holding = 0;
  auto hold = [&](const Context&) {
    std::unique_lock lock(mu);
    ++holding;
    cv.notify_all();
    cv.wait_for(lock, 60s, [&] { return release; });
  };
  TaskGroup hog(pool);
  ASSERT_TRUE(hog.Go(hold));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return holding == 1; }));
  }
  ASSERT_TRUE(hog.Go(hold));  // the queue is full now
  auto lines = std::make_shared<logger::MemoryWriter>();
  Runs runs;
  Ticker ticker;
  ticker.Start({.name = "sweep", .period = 1ms, .first = 0ms, .pool = &pool, .logger = logger::NewWithWriter(logger::Level::kWarn, lines)},
               [&](const Context&) { runs.Ran(); });
  ASSERT_TRUE(testing::Eventually([&] { return !lines->Lines().empty(); }, 60s));
  EXPECT_NE(lines->Lines().front().find("sweep: run put off"), std::string::npos) << lines->Lines().front();
  EXPECT_EQ(runs.Count(), 0);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(runs.AwaitCount(1));  // tried again, not lost
}

}  // namespace
}  // namespace pellix::executor
