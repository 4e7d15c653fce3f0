#include "internal/fileupload/coalescer.h"

#include <atomic>
#include <map>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "pellix/testing/eventually.h"
#include "pellix/testing/gate.h"

namespace tavix::fileupload {
namespace {

using pellix::testing::Eventually;
using namespace std::chrono_literals;

// While a key's run is under way, what arrives for it waits as one run, the latest: the
// first and the last of many run, in order, and never two of one key at once; another
// key runs beside it meanwhile, even on a pool of two workers.
TEST(Coalescer, OneRunPerKeyAtATimeAndTheLatestFollows) {
  pellix::executor::Pool pool({.name = "coalescer-test", .workers = 2});
  Coalescer c(pool);
  pellix::testing::Gate release;
  std::mutex mu;
  std::vector<int> ran;
  std::atomic<int> active{0}, overlap{0};
  auto job = [&](int n, bool hold) {
    return [&, n, hold](const pellix::Context&) {
      if (++active > 1) ++overlap;
      if (hold) release.Wait();
      {
        std::lock_guard lock(mu);
        ran.push_back(n);
      }
      --active;
    };
  };
  c.Submit("drive-a", job(1, true));
  ASSERT_TRUE(Eventually([&] { return active.load() == 1; }));
  for (int n = 2; n <= 50; ++n) c.Submit("drive-a", job(n, false));
  std::atomic<bool> other{false};
  c.Submit("drive-b", [&](const pellix::Context&) { other = true; });
  ASSERT_TRUE(Eventually([&] { return other.load(); })) << "another drive waits for nobody";
  release.Open();
  ASSERT_TRUE(Eventually([&] { return c.Busy() == 0; }));
  std::lock_guard lock(mu);
  EXPECT_EQ(ran, (std::vector<int>{1, 50}));
  EXPECT_EQ(overlap.load(), 0);
}

// Many keys at once on a pool smaller than their number: every key's last submission
// runs, and the pool's queue never holds more than one task per key.
TEST(Coalescer, EveryKeysLastSubmissionRuns) {
  pellix::executor::Pool pool({.name = "coalescer-many", .workers = 2, .max_queued = 16});
  Coalescer c(pool);
  std::mutex mu;
  std::map<int, int> last;
  for (int round = 1; round <= 100; ++round) {
    for (int key = 0; key < 16; ++key) {
      c.Submit("drive-" + std::to_string(key), [&, key, round](const pellix::Context&) {
        std::lock_guard lock(mu);
        last[key] = round;
      });
    }
  }
  ASSERT_TRUE(Eventually([&] { return c.Busy() == 0; }));
  std::lock_guard lock(mu);
  ASSERT_EQ(last.size(), 16u);
  for (const auto& [key, round] : last) EXPECT_EQ(round, 100) << key;
}

}  // namespace
}  // namespace tavix::fileupload
