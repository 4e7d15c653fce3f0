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

}  // namespace
}  // namespace tavix::tvdc::throttle
