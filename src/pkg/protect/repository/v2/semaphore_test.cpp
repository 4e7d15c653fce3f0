#include "semaphore.h"

#include <atomic>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pellix/testing/matchers.h"
#include "twoqueue_cache.h"

namespace tavix::repository::v2 {
namespace {

using pellix::testing::ErrorIs;
using pellix::testing::IsOk;

// Waits until the semaphore refuses a one-unit try: someone holds or waits for units.
void WaitUntilBlocked(WeightedSemaphore& sem) {
  while (sem.TryAcquire(1)) sem.Release(1);
}

TEST(WeightedSemaphore, LargeRequestIsServedBeforeLaterSmallOnes) {
  WeightedSemaphore sem(4);
  const auto ctx = pellix::Context::Background();
  ASSERT_THAT(sem.Acquire(ctx, 1), IsOk());
  std::atomic<bool> all{false};
  std::jthread big([&] {
    ASSERT_THAT(sem.Acquire(ctx, 4), IsOk());
    all = true;
    sem.Release(4);
  });
  WaitUntilBlocked(sem);  // three units are free, yet the queued request blocks the try
  EXPECT_FALSE(sem.TryAcquire(1));
  EXPECT_FALSE(all.load());
  sem.Release(1);
  big.join();
  EXPECT_TRUE(all.load());
  EXPECT_TRUE(sem.TryAcquire(4));
}

TEST(WeightedSemaphore, CancelledWaiterLeavesTheQueue) {
  WeightedSemaphore sem(4);
  const auto bg = pellix::Context::Background();
  ASSERT_THAT(sem.Acquire(bg, 3), IsOk());
  auto [ctx, cancel] = pellix::WithCancel(bg);
  std::jthread waiter([&, c = ctx] { EXPECT_THAT(sem.Acquire(c, 4), ErrorIs(pellix::kCanceled)); });
  WaitUntilBlocked(sem);
  cancel();
  waiter.join();
  // The one free unit is there again for a small request.
  EXPECT_TRUE(sem.TryAcquire(1));
  EXPECT_FALSE(sem.Acquire(bg, 5).has_value());
}

TEST(TwoQueueCache, KeepsFrequentEntriesOverOneTimeVisitors) {
  auto made = TwoQueueCache<int, int>::New(4, 0.25, 0.5);
  ASSERT_THAT(made, IsOk());
  auto cache = std::move(*made);
  cache.Add(1, 10);
  cache.Add(2, 20);
  ASSERT_EQ(cache.Get(1), 10);  // 1 becomes frequent
  ASSERT_EQ(cache.Get(2), 20);
  for (int k = 100; k < 110; ++k) cache.Add(k, k);  // a scan of one-time keys
  EXPECT_EQ(cache.Get(1), 10);
  EXPECT_EQ(cache.Get(2), 20);
  EXPECT_LE(cache.Len(), 4u);
  EXPECT_FALSE(cache.Get(100).has_value());
  cache.Add(1, 11);
  EXPECT_EQ(cache.Get(1), 11);
  using Cache = TwoQueueCache<int, int>;
  EXPECT_FALSE(Cache::New(0, 0.25, 0.5).has_value());
  EXPECT_FALSE(Cache::New(4, 1.5, 0.5).has_value());
}

}  // namespace
}  // namespace tavix::repository::v2
