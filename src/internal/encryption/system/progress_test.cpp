#include "internal/encryption/system/progress.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pellix/context.h"
#include "pellix/testing/join_guard.h"

namespace tavix::encryption::system {
namespace {

constexpr std::int64_t kGiB = std::int64_t{1} << 30;

TEST(TimeModelTest, FirstSampleIsBlendedAndRoundedLaterOnesAreAveraged) {
  TimeModel model;
  EXPECT_DOUBLE_EQ(model.Speed(), 30.0);
  model.Update(50);
  EXPECT_DOUBLE_EQ(model.Speed(), 34.0);
  model.Update(10);
  EXPECT_DOUBLE_EQ(model.Speed(), 22.0);
}

TEST(TimeModelTest, FirstRecordRoundsHalvesAwayFromZero) {
  TimeModel model;
  model.Update(2.5);  // 24 + 0.5 = 24.5 -> 25
  EXPECT_DOUBLE_EQ(model.Speed(), 25.0);
  TimeModel other;
  other.Update(1.4);  // 24.28 -> 24
  EXPECT_DOUBLE_EQ(other.Speed(), 24.0);
}

TEST(TimeModelTest, SamplesOutsideOneToHundredChangeNothing) {
  TimeModel model;
  for (double x : {0.5, 120.0, 0.0, -5.0, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    model.Update(x);
    EXPECT_DOUBLE_EQ(model.Speed(), 30.0) << x;
  }
  model.Update(50);
  model.Update(0.5);
  model.Update(120);
  EXPECT_DOUBLE_EQ(model.Speed(), 34.0);
  model.Update(1);    // both ends count
  model.Update(100);  // (34 + 1 + 100) / 3
  EXPECT_DOUBLE_EQ(model.Speed(), 45.0);
}

TEST(TimeModelTest, KeepsTheLastTenRecords) {
  TimeModel model;
  model.Update(50);  // record 34
  for (int i = 0; i < 9; ++i) model.Update(10);
  EXPECT_DOUBLE_EQ(model.Speed(), (34.0 + 9 * 10.0) / 10);
  model.Update(20);  // the 34 goes
  EXPECT_DOUBLE_EQ(model.Speed(), (9 * 10.0 + 20.0) / 10);
}

TEST(SpeedSampleTest, SecondsPerGiBRoundedUp) {
  using std::chrono::microseconds;
  using std::chrono::nanoseconds;
  struct Case {
    std::int64_t bytes;
    std::chrono::steady_clock::duration took;
    double want;
  };
  const Case cases[] = {
      {kGiB, microseconds(2'500'000), 3},       {kGiB, microseconds(2'000'000), 2},    {kGiB, microseconds(2'000'001), 3},
      {kGiB / 2, microseconds(10'000'000), 20}, {kGiB, nanoseconds(2'000'000'999), 2},  // cut to whole microseconds first
      {0, microseconds(1'000'000), 0},          {kGiB, nanoseconds(999), 0},           {kGiB, microseconds(0), 0},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(SpeedSample(c.bytes, c.took), c.want) << c.bytes << " bytes in " << c.took.count() << " ns";
  }
}

// Reads a run's channel on its own thread until it is closed.
class Reader {
 public:
  explicit Reader(ProgressChannel ch)
      : ch_(std::move(ch)), thread_([this] {
          while (true) {
            auto p = ch_->Pop(pellix::Context::Background());
            if (!p) break;
            got_.push_back(*p);
          }
        }) {}
  std::vector<Progress> Wait() {
    thread_.join();
    return got_;
  }

 private:
  ProgressChannel ch_;
  std::vector<Progress> got_;
  std::thread thread_;
};

Progress Running(std::string_view status) {
  Progress p;
  p.encryption = {.drive_path = "/volume/p1/.srv/.tavix-drive/Team", .status = std::string(status)};
  return p;
}

TEST(ProgressTrackerTest, EstimateFollowsTheTimeModel) {
  auto ch = MakeChannel<Progress>();
  Reader reader(ch);
  ProgressTracker tracker(std::make_shared<TimeModel>(), Running("encrypting"), ch);
  tracker.SetTotal(3 * kGiB);
  tracker.Add(0);  // 3 GiB left at 30 s/GiB
  auto model33 = std::make_shared<TimeModel>(33.0);
  tracker.SetFinish();
  auto got = reader.Wait();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].eta, std::chrono::seconds(90));
  EXPECT_DOUBLE_EQ(got[0].progress, 0);
  EXPECT_FALSE(got[0].is_complete);

  auto ch2 = MakeChannel<Progress>();
  Reader reader2(ch2);
  ProgressTracker second(model33, Running("encrypting"), ch2);
  second.SetTotal(3 * kGiB);
  second.Add(3 * kGiB / 2);  // 1.5 GiB left at 33 s/GiB: 49.5 cut to 49
  second.Exit(pellix::Error("stop"));
  auto got2 = reader2.Wait();
  ASSERT_EQ(got2.size(), 2u);
  EXPECT_EQ(got2[0].eta, std::chrono::seconds(49));
  EXPECT_DOUBLE_EQ(got2[0].progress, 50);
}

TEST(ProgressTrackerTest, SuccessfulRunEndsWithOneCompleteRecordThenCloses) {
  struct Case {
    std::string_view running, done;
  };
  for (const auto& c : {Case{"encrypting", "encrypted"}, Case{"decrypting", "unencrypted"}}) {
    auto ch = MakeChannel<Progress>();
    Reader reader(ch);
    ProgressTracker tracker(std::make_shared<TimeModel>(), Running(c.running), ch);
    tracker.SetTotal(400);
    tracker.Add(100);
    tracker.Add(500);  // more than scanned: capped
    tracker.SetFinish();
    tracker.SetFinish();
    tracker.Exit(pellix::Error("late"));
    tracker.Add(5);
    auto got = reader.Wait();
    ASSERT_EQ(got.size(), 3u) << c.running;
    EXPECT_DOUBLE_EQ(got[0].progress, 25);
    EXPECT_EQ(got[0].encryption.status, c.running);
    EXPECT_DOUBLE_EQ(got[1].progress, 100);
    EXPECT_EQ(got[1].eta, std::chrono::seconds(0));
    EXPECT_FALSE(got[1].is_complete);
    EXPECT_DOUBLE_EQ(got[2].progress, 100);
    EXPECT_TRUE(got[2].is_complete);
    EXPECT_EQ(got[2].encryption.status, c.done);
    EXPECT_EQ(got[2].eta, std::chrono::seconds(0));
    EXPECT_FALSE(got[2].err.has_value());
    EXPECT_TRUE(ch->Closed());
  }
}

TEST(ProgressTrackerTest, NothingScannedShowsZeroUntilComplete) {
  auto ch = MakeChannel<Progress>();
  Reader reader(ch);
  ProgressTracker tracker(std::make_shared<TimeModel>(), Running("encrypting"), ch);
  tracker.SetTotal(0);
  tracker.Add(0);
  tracker.Add(0);  // an entry of 0 bytes still sends a record
  tracker.SetFinish();
  auto got = reader.Wait();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_DOUBLE_EQ(got[0].progress, 0);
  EXPECT_DOUBLE_EQ(got[1].progress, 0);
  EXPECT_DOUBLE_EQ(got[2].progress, 100);
  EXPECT_TRUE(got[2].is_complete);
}

TEST(ProgressTrackerTest, FailedRunKeepsItsLastFiguresAndIgnoresLaterCalls) {
  auto ch = MakeChannel<Progress>();
  Reader reader(ch);
  ProgressTracker tracker(std::make_shared<TimeModel>(), Running("decrypting"), ch);
  tracker.SetTotal(2 * kGiB);
  tracker.Add(kGiB);
  tracker.Exit(pellix::Error("copy failed"));
  tracker.Add(kGiB);
  tracker.Exit(pellix::Error("second"));
  tracker.SetFinish();
  auto got = reader.Wait();
  ASSERT_EQ(got.size(), 2u);
  ASSERT_TRUE(got[1].err.has_value());
  EXPECT_EQ(got[1].err->message(), "copy failed");
  EXPECT_FALSE(got[1].is_complete);
  EXPECT_DOUBLE_EQ(got[1].progress, 50);
  EXPECT_EQ(got[1].eta, std::chrono::seconds(30));
  EXPECT_EQ(got[1].encryption.status, "decrypting");
}

TEST(ProgressTrackerTest, WorksWithoutAChannel) {
  ProgressTracker tracker(std::make_shared<TimeModel>(), Running("encrypting"));
  tracker.SetTotal(10);
  tracker.Add(5);
  tracker.SetFinish();
  tracker.Exit(pellix::Error("ignored"));
  SUCCEED();
}

TEST(ProgressTrackerTest, WaitsForTheReader) {
  auto ch = MakeChannel<Progress>();
  ProgressTracker tracker(std::make_shared<TimeModel>(), Running("encrypting"), ch);
  tracker.SetTotal(10);
  std::atomic<bool> sent{false};
  std::thread run([&] {
    tracker.Add(5);
    sent = true;
    tracker.SetFinish();
  });
  pellix::testing::JoinGuard join(run, [&] { ch->Close(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(sent.load());  // nobody reads yet
  auto first = ch->Pop(pellix::Context::Background());
  ASSERT_TRUE(first.has_value());
  EXPECT_DOUBLE_EQ(first->progress, 50);
  auto last = ch->Pop(pellix::Context::Background());
  ASSERT_TRUE(last.has_value());
  EXPECT_TRUE(last->is_complete);
  run.join();
  EXPECT_FALSE(ch->Pop(pellix::Context::Background()).has_value());
}

TEST(ProgressTrackerTest, StoppedRunStopsWaitingForItsReader) {
  auto ch = MakeChannel<Progress>();
  auto [ctx, cancel] = pellix::WithCancel(pellix::Context::Background());
  ProgressTracker tracker(std::make_shared<TimeModel>(), Running("encrypting"), ch, ctx);
  tracker.SetTotal(10);
  std::thread run([&] {
    tracker.Add(5);  // nobody reads: waits until the run is stopped
    tracker.Exit(pellix::Error("stopped"));
  });
  cancel();
  run.join();
  // The failure that could not be handed over is the channel's closing error.
  auto got = ch->Pop(pellix::Context::Background());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "stopped");
}

TEST(ProgressTrackerTest, AbandonedRunNeverWaitsAndClosesWithItsFailure) {
  auto ch = MakeChannel<Progress>();
  ProgressTracker tracker(std::make_shared<TimeModel>(), Running("decrypting"), ch);
  tracker.Abandon(pellix::Error("never ran"));  // nobody reads: returns at once
  auto got = ch->Pop(pellix::Context::Background());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "never ran");
  tracker.Add(1);  // ignored
  tracker.Exit(pellix::Error("ignored"));
}

}  // namespace
}  // namespace tavix::encryption::system
