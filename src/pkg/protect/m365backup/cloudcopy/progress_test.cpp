#include "pkg/protect/m365backup/cloudcopy/progress.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

namespace tavix::m365backup::cloudcopy {
namespace {

using namespace std::chrono_literals;
using Clock = CopyProgressContext::Clock;

struct Writes {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<CloudBackupState> states;
  StateFlushFunc Func() {
    return [this](const CloudBackupState& s) -> pellix::Status {
      std::lock_guard lock(mu);
      states.push_back(s);
      cv.notify_all();
      return pellix::Ok();
    };
  }
  bool WaitFor(std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(60), [&] { return states.size() >= n; });
  }
  std::size_t Size() {
    std::lock_guard lock(mu);
    return states.size();
  }
};

// A flush interval no test reaches: ticks are driven by hand.
constexpr auto kNever = std::chrono::hours(24);

TEST(CopyProgress, UnchangedCountersWriteNothing) {
  Writes w;
  CopyProgressContext c(pellix::Context::Background(), std::make_shared<CloudBackupState>(), w.Func(), kNever);
  c.AddStreamed(500);  // streamed bytes never make it dirty
  c.ReleaseStreamed(500);
  c.Tick(Clock::now());
  c.Close();
  EXPECT_EQ(w.Size(), 0U);
}

TEST(CopyProgress, CountersAreFlushedOnceAndOnClose) {
  Writes w;
  auto state = std::make_shared<CloudBackupState>();
  state->entity_id = "u1";
  CopyProgressContext c(pellix::Context::Background(), state, w.Func(), kNever);
  c.IncreaseTotal(10, 1000);
  c.IncrementItems(1, 100);
  c.Flush();
  c.Flush();  // nothing new
  ASSERT_EQ(w.Size(), 1U);
  EXPECT_EQ(w.states[0].total_item_count, 10);
  EXPECT_EQ(w.states[0].item_count, 1);
  EXPECT_EQ(w.states[0].entity_id, "u1");
  c.IncrementItems(2, 0);
  c.Close();
  ASSERT_EQ(w.Size(), 2U);
  EXPECT_EQ(w.states[1].item_count, 3);
  c.Close();  // again: nothing
  EXPECT_EQ(w.Size(), 2U);
}

TEST(CopyProgress, FlushLoopWritesOnItsInterval) {
  Writes w;
  CopyProgressContext c(pellix::Context::Background(), std::make_shared<CloudBackupState>(), w.Func(), 1ms);
  c.IncrementItems(1, 1);
  EXPECT_TRUE(w.WaitFor(1));  // the loop's own flush

}

TEST(CopyProgress, ItemsInFlightAndStreamedBytes) {
  Writes w;
  CopyProgressContext c(pellix::Context::Background(), std::make_shared<CloudBackupState>(), w.Func(), kNever);
  EXPECT_EQ(c.CurrentItem(), "");
  auto end_a = c.BeginItem("a.docx");
  auto end_b = c.BeginItem("b.docx");
  EXPECT_EQ(c.CurrentItem(), "a.docx");
  c.AddStreamed(300);
  EXPECT_EQ(c.Streamed(), 300);
  end_a();
  EXPECT_EQ(c.CurrentItem(), "b.docx");
  end_b();
  EXPECT_EQ(c.CurrentItem(), "");
  c.Flush();
  EXPECT_EQ(w.Size(), 1U);  // item names mark it dirty
}

TEST(CopyProgress, ReleasedBytesAreNotCountedTwice) {
  Writes w;
  const auto t0 = Clock::now();
  CopyProgressContext c(pellix::Context::Background(), std::make_shared<CloudBackupState>(), w.Func(), kNever, t0);
  c.IncreaseTotal(2, 200);
  c.AddStreamed(100);
  c.ReleaseStreamed(100);
  c.IncrementItems(1, 100);
  // bytes done are 100 (not 200): the estimate at 20 s with half the bytes done is about 20 s.
  c.Tick(t0 + 20s);
  const auto eta = c.ETA(t0 + 20s);
  EXPECT_GT(eta, 0s);
  EXPECT_LT(eta, 60s);
}

TEST(CopyProgress, FolderOnlyCopyLearnsTheTimePerItem) {
  Writes w;
  const auto t0 = Clock::now();
  CopyProgressContext c(pellix::Context::Background(), std::make_shared<CloudBackupState>(), w.Func(), kNever, t0);
  c.IncreaseTotal(100, 0);
  EXPECT_EQ(c.ETA(t0 + 1s), 0s);  // nothing done yet
  for (int tick = 1; tick <= 4; ++tick) {
    c.IncrementItems(10, 0);
    c.Tick(t0 + tick * 5s);
  }
  EXPECT_EQ(c.StreamRate(), 0);
  EXPECT_NEAR(c.PerItem(), 0.5, 1e-9);  // 10 items every 5 s
  // 40 done, 60 to go at 0.5 s each.
  const auto eta = c.ETA(t0 + 20s);
  EXPECT_NEAR(std::chrono::duration<double>(eta).count(), 30, 1);
}

TEST(CopyProgress, RisingEstimateIsShownGradually) {
  Writes w;
  const auto t0 = Clock::now();
  CopyProgressContext c(pellix::Context::Background(), std::make_shared<CloudBackupState>(), w.Func(), kNever, t0);
  c.IncreaseTotal(100, 0);
  for (int tick = 1; tick <= 4; ++tick) {
    c.IncrementItems(10, 0);
    c.Tick(t0 + tick * 5s);
  }
  const auto first = c.ETA(t0 + 20s);
  c.IncreaseTotal(10000, 0);  // far more work appears
  const auto next = c.ETA(t0 + 21s);
  EXPECT_GT(next, first);
  EXPECT_LE(next, first * 3);  // limited growth, not the full jump
}

}  // namespace
}  // namespace tavix::m365backup::cloudcopy
