/*
 * Counts the calls for each index and the highest number running at once, then checks where and in
 * what order a limit of one runs them.
 */
#include "pellix/thread/parallel.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace pellix::thread {
namespace {

TEST(ForEachBounded, EveryIndexOnceAndNeverMoreThanTheLimitAtOnce) {
  struct Case {
    std::size_t count;
    std::size_t limit;
  };
  // The edges are among these: no items, fewer items than the limit, and a limit of 0, which must
  // behave as 1.
  for (const Case c : {Case{0, 4}, Case{1, 4}, Case{7, 1}, Case{50, 10}, Case{3, 10}, Case{20, 0}}) {
    SCOPED_TRACE(testing::Message() << c.count << " items, limit " << c.limit);
    std::vector<std::atomic<int>> seen(c.count);
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
    ForEachBounded(c.count, c.limit, [&](std::size_t i) {
      const int now = ++inside;
      int m = most.load();
      // Raises most to now unless it is already as high; a failed exchange reloads m, so the
      // comparison is made afresh.
      while (now > m && !most.compare_exchange_weak(m, now)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));  // overlap, not synchronisation
      ++seen[i];
      --inside;
    });
    for (std::size_t i = 0; i < c.count; ++i) EXPECT_EQ(seen[i].load(), 1) << i;
    // An upper bound only: how many calls really overlap depends on the scheduler.
    EXPECT_LE(most.load(), static_cast<int>(std::max<std::size_t>(c.limit, 1)));
  }
}

TEST(ForEachBounded, ALimitOfOneRunsOnTheCallersThreadInOrder) {
  // Plain variables suffice, since with a limit of one no second thread touches them.
  std::vector<std::size_t> order;
  const auto caller = std::this_thread::get_id();
  bool elsewhere = false;
  ForEachBounded(5, 1, [&](std::size_t i) {
    order.push_back(i);
    elsewhere = elsewhere || std::this_thread::get_id() != caller;
  });
  EXPECT_EQ(order, (std::vector<std::size_t>{0, 1, 2, 3, 4}));
  EXPECT_FALSE(elsewhere);
}

}  // namespace
}  // namespace pellix::thread
