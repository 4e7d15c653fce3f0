/*
 * Checks sharing, slot limits, cancelled waits and failures of Sizer against a fake measurement
 * that the test holds back and releases. The fake reports progress and then blocks on its gate, so
 * a test can act while a walk is surely still running. Each FakeTrees is declared before its Sizer
 * and therefore outlives it, which the captured pointer in the measurement needs.
 */
#include "internal/foldersize/foldersize.h"

#include <atomic>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pellix/testing/eventually.h"
#include "pellix/testing/gate.h"
#include "pellix/testing/matchers.h"

namespace tavix::foldersize {
namespace {

using pellix::testing::ErrorIs;
using pellix::testing::Eventually;
using pellix::testing::IsOk;

// A measurement per path that waits for its gate and counts how often it ran.
class FakeTrees {
 public:
  // The order inside matters: the run is counted and progress stored before the gate blocks, so
  // both can be seen during a held walk. The context is ignored, so cancelling does not end a fake
  // walk; only its gate does.
  Measure AsMeasure() {
    return [this](const pellix::Context&, const std::string& path, dirusage::Progress* progress) {
      ++runs_[path];
      progress->Store({1, 1, 0});
      gates_[path].Wait();
      if (path == "/broken") return pellix::Result<dirusage::WalkResult>(pellix::Failf("read /broken: denied"));
      // The size follows from the path's length, so "/a" gives 2 * 512 = 1024 bytes.
      return pellix::Result<dirusage::WalkResult>(dirusage::WalkResult{{static_cast<std::int64_t>(path.size()) * 512, 3, 1}, 0});
    };
  }
  void Open(const std::string& path) { gates_[path].Open(); }
  int Runs(const std::string& path) { return runs_[path]; }
  // Every gate exists before a walk starts, so the maps never change under a walk.
  explicit FakeTrees(std::initializer_list<std::string> paths) {
    for (const auto& p : paths) {
      gates_[p];
      runs_[p] = 0;
    }
  }

 private:
  std::map<std::string, pellix::testing::Gate> gates_;
  // Atomic because pool workers count up while the test thread reads.
  std::map<std::string, std::atomic<int>> runs_;
};

TEST(SizerTest, RequestsShareOneWalkAndItsSize) {
  FakeTrees trees{"/a"};
  pellix::clock::FakeClock clock;
  Sizer sizer({.clock = &clock, .measure = trees.AsMeasure()});
  auto w1 = sizer.StartOrJoin("d:/a", "/a");
  auto w2 = sizer.StartOrJoin("d:/a", "/a");
  ASSERT_THAT(w1, IsOk());
  ASSERT_THAT(w2, IsOk());
  // The same Walk object, not just an equal result.
  EXPECT_EQ(*w1, *w2);
  ASSERT_TRUE(Eventually([&] { return (*w1)->SoFar().files == 1; })) << "progress is visible while the walk runs";
  trees.Open("/a");
  auto u1 = sizer.Wait(pellix::Context::Background(), "d:/a", *w1);
  auto u2 = sizer.Wait(pellix::Context::Background(), "d:/a", *w2);
  ASSERT_THAT(u1, IsOk());
  ASSERT_THAT(u2, IsOk());
  EXPECT_EQ(u1->on_disk_bytes, 1024);
  EXPECT_EQ(*u1, *u2);
  EXPECT_EQ(trees.Runs("/a"), 1);
  ASSERT_TRUE(sizer.Cached("d:/a").has_value()) << "a third request is answered from the cache";
  // The clock stood still until now, so the entry's age becomes 31 s, past the default 30 s.
  clock.Advance(std::chrono::seconds(31));
  EXPECT_FALSE(sizer.Cached("d:/a").has_value()) << "kept no longer than its time to live";
}

TEST(SizerTest, WalkSlots) {
  FakeTrees trees{"/a", "/b", "/c"};
  Sizer sizer({.walk_concurrency = 2, .measure = trees.AsMeasure()});
  auto a = sizer.StartOrJoin("a", "/a");
  ASSERT_THAT(a, IsOk());
  // Both slots are now held by closed gates, so the refusal below does not depend on timing.
  ASSERT_THAT(sizer.StartOrJoin("b", "/b"), IsOk());
  EXPECT_THAT(sizer.StartOrJoin("c", "/c"), ErrorIs(kBusy)) << "a new walk never queues";
  EXPECT_THAT(sizer.StartOrJoin("a", "/a"), IsOk()) << "joining a running walk takes no slot";
  trees.Open("/a");
  ASSERT_THAT(sizer.Wait(pellix::Context::Background(), "a", *a), IsOk());
  ASSERT_TRUE(Eventually([&] { return sizer.Walking() == 1; }));
  EXPECT_THAT(sizer.StartOrJoin("c", "/c"), IsOk()) << "an ended walk frees its slot";
  // The remaining walks must be released before the Sizer is destroyed, since its Stop waits for
  // them and the fake does not react to cancellation.
  trees.Open("/b");
  trees.Open("/c");
}

TEST(SizerTest, AWaiterThatLeavesStopsWaitingNotTheWalk) {
  FakeTrees trees{"/a"};
  Sizer sizer({.measure = trees.AsMeasure()});
  auto w = sizer.StartOrJoin("a", "/a");
  ASSERT_THAT(w, IsOk());
  auto [ctx, cancel] = pellix::WithCancel(pellix::Context::Background());
  // Cancelled before the wait starts and with the gate still closed, so the context is the only
  // thing that can end this wait.
  cancel();
  EXPECT_THAT(sizer.Wait(ctx, "a", *w), ErrorIs(pellix::kCanceled));
  trees.Open("/a");
  ASSERT_TRUE(Eventually([&] { return sizer.Walking() == 0; }));
  EXPECT_EQ(trees.Runs("/a"), 1) << "the walk ran to its end";
  // Wait is the only place that writes the cache, and the cancelled call returned before reaching
  // it.
  EXPECT_FALSE(sizer.Cached("a").has_value()) << "nobody waited, so nothing was kept";
  // A waiter that comes back to the ended walk still gets its size.
  EXPECT_THAT(sizer.Wait(pellix::Context::Background(), "a", *w), IsOk());
  EXPECT_TRUE(sizer.Cached("a").has_value());
}

TEST(SizerTest, AFailedWalkIsNotKept) {
  FakeTrees trees{"/broken"};
  Sizer sizer({.measure = trees.AsMeasure()});
  trees.Open("/broken");
  auto w = sizer.StartOrJoin("x", "/broken");
  ASSERT_THAT(w, IsOk());
  EXPECT_FALSE(sizer.Wait(pellix::Context::Background(), "x", *w));
  EXPECT_FALSE(sizer.Cached("x").has_value());
  ASSERT_TRUE(Eventually([&] { return sizer.Walking() == 0; }));
  auto again = sizer.StartOrJoin("x", "/broken");
  ASSERT_THAT(again, IsOk());
  // The pointers can be compared because w still holds the first walk, so its address cannot have
  // been reused.
  EXPECT_NE(*again, *w) << "the next request starts a new walk";
  EXPECT_FALSE(sizer.Wait(pellix::Context::Background(), "x", *again));
  EXPECT_EQ(trees.Runs("/broken"), 2);
}

}  // namespace
}  // namespace tavix::foldersize
