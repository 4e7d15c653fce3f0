#include "internal/tvdc/throttle/throttle.h"

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "pellix/testing/eventually.h"
#include "pellix/testing/gate.h"

namespace tavix::tvdc::throttle {
namespace {

using pellix::testing::Eventually;
using namespace std::chrono_literals;

class ThrottlerTest : public ::testing::Test {
 protected:
  pellix::executor::Pool pool_{{.name = "throttle-test", .workers = 8}};
};

// One job runs at once; of three that arrive while it runs the first two return without
// running and the third runs after it; with nothing waiting the ticker stops and the
// next job runs at once again.
TEST_F(ThrottlerTest, LatestWaitingJobRunsAfterTheRunningOne) {
  auto [ctx, cancel] = pellix::WithCancel(pellix::Context::Background());
  Throttler t(ctx, pool_, 20ms);
  pellix::testing::Gate release;
  std::atomic<bool> first_running{false};
  auto first = std::async(std::launch::async, [&] {
    t.Run([&] {
      first_running = true;
      release.Wait();
    });
  });
  ASSERT_TRUE(Eventually([&] { return first_running.load(); }));

  std::atomic<int> ran2{0}, ran3{0}, ran4{0};
  auto second = std::async(std::launch::async, [&] { t.Run([&] { ++ran2; }); });
  ASSERT_TRUE(Eventually([&] { return t.HasPending(); }));
  auto third = std::async(std::launch::async, [&] { t.Run([&] { ++ran3; }); });
  ASSERT_EQ(second.wait_for(20s), std::future_status::ready) << "superseded by the third";
  ASSERT_TRUE(Eventually([&] { return t.HasPending(); }));
  auto fourth = std::async(std::launch::async, [&] { t.Run([&] { ++ran4; }); });
  ASSERT_EQ(third.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(ran4.load(), 0) << "nothing starts while a job runs";
  release.Open();
  first.get();
  fourth.get();
  EXPECT_EQ(ran2.load(), 0);
  EXPECT_EQ(ran3.load(), 0);
  EXPECT_EQ(ran4.load(), 1);

  // Quiet again: the next job runs.
  std::atomic<int> ran5{0};
  t.Run([&] { ++ran5; });
  EXPECT_EQ(ran5.load(), 1);
  cancel();
}

// A job that waits when the context ends returns without running; Run after the end
// returns at once.
TEST_F(ThrottlerTest, EndedContextReleasesWaiters) {
  auto [ctx, cancel] = pellix::WithCancel(pellix::Context::Background());
  Throttler t(ctx, pool_, 20ms);
  pellix::testing::Gate release;
  std::atomic<bool> running{false};
  auto first = std::async(std::launch::async, [&] {
    t.Run([&] {
      running = true;
      release.Wait();
    });
  });
  ASSERT_TRUE(Eventually([&] { return running.load(); }));
  std::atomic<int> ran{0};
  auto waiting = std::async(std::launch::async, [&] { t.Run([&] { ++ran; }); });
  ASSERT_TRUE(Eventually([&] { return t.HasPending(); }));
  cancel();
  ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(first.wait_for(0s), std::future_status::timeout) << "a started job is waited for";
  release.Open();
  first.get();
  t.Run([&] { ++ran; });
  EXPECT_EQ(ran.load(), 0);
}

// Many callers at once: never two jobs at a time, and every caller returns.
TEST_F(ThrottlerTest, NeverTwoJobsAtOnce) {
  auto [ctx, cancel] = pellix::WithCancel(pellix::Context::Background());
  Throttler t(ctx, pool_, 1ms);
  std::atomic<int> active{0}, most{0}, ran{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 20; ++k) {
        t.Run([&] {
          int now = ++active;
          int prev = most.load();
          while (now > prev && !most.compare_exchange_weak(prev, now)) {
          }
          ++ran;
          --active;
        });
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(most.load(), 1);
  EXPECT_GE(ran.load(), 1);
  cancel();
}

// The pool's only worker runs jobs, never anything of the throttler that waits: a job that
// had to wait runs once the one before it has ended, on a pool of a single worker.
TEST_F(ThrottlerTest, WaitingJobRunsOnAPoolOfOneWorker) {
  pellix::executor::Pool one({.name = "throttle-one", .workers = 1});
  auto [ctx, cancel] = pellix::WithCancel(pellix::Context::Background());
  Throttler t(ctx, one, 20ms);
  pellix::testing::Gate release;
  std::atomic<bool> first_running{false};
  auto first = std::async(std::launch::async, [&] {
    return t.Run(ctx, [&] {
      first_running = true;
      release.Wait();
    });
  });
  ASSERT_TRUE(Eventually([&] { return first_running.load(); }));
  std::atomic<int> ran{0};
  auto second = std::async(std::launch::async, [&] { return t.Run(ctx, [&] { ++ran; }); });
  ASSERT_TRUE(Eventually([&] { return t.HasPending(); }));
  release.Open();
  ASSERT_EQ(first.wait_for(60s), std::future_status::ready);
  ASSERT_EQ(second.wait_for(60s), std::future_status::ready) << "the waiting job never started";
  EXPECT_EQ(first.get(), Outcome::kRan);
  EXPECT_EQ(second.get(), Outcome::kRan);
  EXPECT_EQ(ran.load(), 1);
  // Quiet again: the next job runs too.
  EXPECT_EQ(t.Run(ctx, [&] { ++ran; }), Outcome::kRan);
  EXPECT_EQ(ran.load(), 2);
  cancel();
}

// Many throttlers on a pool smaller than their number, each with callers arriving while
// its job runs: every caller returns, and at most one job per throttler runs at once.
TEST_F(ThrottlerTest, ManyThrottlersOnASmallPoolNeverHang) {
  pellix::executor::Pool small({.name = "throttle-small", .workers = 2});
  auto [ctx, cancel] = pellix::WithCancel(pellix::Context::Background());
  constexpr int kThrottlers = 12;
  std::vector<std::unique_ptr<Throttler>> throttlers;
  std::vector<std::atomic<int>> active(kThrottlers), ran(kThrottlers);
  std::atomic<int> overlap{0}, returned{0};
  for (int i = 0; i < kThrottlers; ++i) throttlers.push_back(std::make_unique<Throttler>(ctx, small, 2ms));
  std::vector<std::thread> callers;
  for (int c = 0; c < kThrottlers * 3; ++c) {
    callers.emplace_back([&, i = c % kThrottlers] {
      for (int k = 0; k < 10; ++k) {
        (void)throttlers[i]->Run(ctx, [&, i] {
          if (++active[i] > 1) ++overlap;
          std::this_thread::sleep_for(1ms);  // a request that takes a moment
          ++ran[i];
          --active[i];
        });
        ++returned;
      }
    });
  }
  const bool all = Eventually([&] { return returned.load() == kThrottlers * 3 * 10; }, 120s);
  if (!all) {
    cancel();  // release what hangs so the test ends
  }
  for (auto& th : callers) th.join();
  ASSERT_TRUE(all) << returned.load() << " of " << kThrottlers * 30 << " calls returned";
  EXPECT_EQ(overlap.load(), 0);
  for (int i = 0; i < kThrottlers; ++i) EXPECT_GE(ran[i].load(), 1) << "throttler " << i;
  cancel();
}

// A caller's context bounds its wait: a waiting job is dropped unrun, and a caller whose
// job runs returns while the job goes on.
TEST_F(ThrottlerTest, CallersContextEndsTheWait) {
  auto [ctx, cancel] = pellix::WithCancel(pellix::Context::Background());
  Throttler t(ctx, pool_, 20ms);
  pellix::testing::Gate release;
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto running = std::make_shared<std::atomic<bool>>(false);
  auto [first_ctx, first_cancel] = pellix::WithCancel(pellix::Context::Background());
  auto first = std::async(std::launch::async, [&, done, running] {
    return t.Run(first_ctx, [&release, done, running] {
      *running = true;
      release.Wait();
      *done = true;
    });
  });
  ASSERT_TRUE(Eventually([&] { return running->load(); }));
  std::atomic<int> ran{0};
  auto [second_ctx, second_cancel] = pellix::WithCancel(pellix::Context::Background());
  auto second = std::async(std::launch::async, [&] { return t.Run(second_ctx, [&] { ++ran; }); });
  ASSERT_TRUE(Eventually([&] { return t.HasPending(); }));
  second_cancel();
  ASSERT_EQ(second.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(second.get(), Outcome::kCancelled);
  EXPECT_FALSE(t.HasPending());
  first_cancel();
  ASSERT_EQ(first.wait_for(20s), std::future_status::ready) << "the caller waited for its running job";
  EXPECT_EQ(first.get(), Outcome::kCancelled);
  EXPECT_FALSE(done->load());
  release.Open();
  // The job that went on still ends before the next one starts.
  EXPECT_EQ(t.Run(ctx, [&] { ++ran; }), Outcome::kRan);
  EXPECT_TRUE(done->load());
  EXPECT_EQ(ran.load(), 1);
  cancel();
}

}  // namespace
}  // namespace tavix::tvdc::throttle
