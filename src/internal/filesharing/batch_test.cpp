/*
 * Checks when batches close and what their outcomes hold, moving time by hand. The tracker and its
 * ManualTimers share one FakeClock, so Advance ages the batches and fires their idle timers
 * together, and each closed batch lands in closed_. The ThreadTimers tests run on real time
 * instead and wait on a promise.
 */
#include "internal/filesharing/batch.h"
#include "internal/filesharing/fakes_test.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>

namespace tavix::filesharing {
namespace {

using namespace std::chrono_literals;
using fstest::ManualTimers;

class BatchTest : public ::testing::Test {
 protected:
  BatchFile File(const std::string& id, const std::string& name, bool ok = true, const std::string& reason = "") {
    return {.upload_id = id, .drive_id = "d1", .drive_name = "Team", .dir = "/x/up", .rel_dir = "/up",
            .filename = name, .ok = ok, .reason = reason};
  }
  pellix::clock::FakeClock clock_;
  ManualTimers timers_{clock_};
  std::vector<BatchOutcome> closed_;
  // Declared after the clock, the timers and closed_, all of which it uses, so it is built after
  // them and destroyed before them.
  BatchTracker tracker_{60s, [this](BatchOutcome o) { closed_.push_back(std::move(o)); }, timers_, clock_};
  const BatchKey ann_{"link-1", "Ann", "203.0.113.5"};
};

// Files arrive at 0, 10 and 20 s. The wait counts from the last one, so the batch is still open at
// 79 s and closes at 80 s.
TEST_F(BatchTest, ABatchClosesAMinuteAfterItsLastFile) {
  tracker_.Record(ann_, File("u1", "a.txt"));
  timers_.Advance(10s);
  tracker_.Record(ann_, File("u2", "b.txt"));
  timers_.Advance(10s);
  tracker_.Record(ann_, File("u3", "c.txt"));
  timers_.Advance(59s);
  EXPECT_TRUE(closed_.empty());
  timers_.Advance(1s);
  ASSERT_EQ(closed_.size(), 1U);
  EXPECT_EQ(closed_[0].succeeded, (std::vector<std::string>{"a.txt", "b.txt", "c.txt"}));
  EXPECT_EQ(closed_[0].total_count, 3U);
  EXPECT_EQ(closed_[0].rel_path, "/up");
  EXPECT_EQ(tracker_.PendingCount(), 0U);
}

TEST_F(BatchTest, TheHundredAndFiftiethFileClosesAtOnce) {
  // Records 149 files, one short of the limit, and each leaves a timer behind. The 60 s advance
  // further down fires those too, and they must add no outcome beyond the one for u151.
  for (int i = 1; i < 150; ++i) tracker_.Record(ann_, File("u" + std::to_string(i), "f"));
  EXPECT_TRUE(closed_.empty());
  tracker_.Record(ann_, File("u150", "last"));
  ASSERT_EQ(closed_.size(), 1U);
  EXPECT_EQ(closed_[0].total_count, 150U);
  tracker_.Record(ann_, File("u151", "next"));
  timers_.Advance(60s);
  ASSERT_EQ(closed_.size(), 2U);
  EXPECT_EQ(closed_[1].succeeded, (std::vector<std::string>{"next"}));
}

// One file at 0 s, 17 more at 50 s steps up to 850 s, and the last at 900 s, exactly 15 minutes.
// The late file belongs to the batch it closes: 1 + 17 + 1 = 19.
TEST_F(BatchTest, AFileFifteenMinutesAfterTheOpeningClosesTheBatch) {
  tracker_.Record(ann_, File("u1", "a"));
  for (int i = 0; i < 17; ++i) {
    timers_.Advance(50s);  // never idle for a minute
    tracker_.Record(ann_, File("v" + std::to_string(i), "b"));
  }
  ASSERT_EQ(closed_.size(), 0U);
  timers_.Advance(50s);  // 900 s after the first file
  tracker_.Record(ann_, File("w", "c"));
  ASSERT_EQ(closed_.size(), 1U);
  EXPECT_EQ(closed_[0].total_count, 19U);
}

TEST_F(BatchTest, ALateTimerOfAnOlderGenerationClosesNothing) {
  tracker_.Record(ann_, File("u1", "a"));
  // Takes the first file's callback out of the timers so that it can run after the second Record.
  // Its generation no longer matches by then, so Close returns without touching the batch.
  auto stale = timers_.TakeAll();
  tracker_.Record(ann_, File("u2", "b"));
  for (auto& fn : stale) fn();  // fired while the second file re-armed the batch
  EXPECT_TRUE(closed_.empty());
  timers_.Advance(60s);
  ASSERT_EQ(closed_.size(), 1U);
  EXPECT_EQ(closed_[0].total_count, 2U);
}

// The total is 5: u1 once, as its success replaces the failure and keeps first place, then u2, u3
// and the two files without an id.
TEST_F(BatchTest, OutcomesCountEachUploadOnceByItsLatestResult) {
  tracker_.Record(ann_, File("u1", "a", false));
  tracker_.Record(ann_, File("u1", "a", true));
  tracker_.Record(ann_, File("u2", "b", false, std::string(kInsufficientStorage)));
  tracker_.Record(ann_, File("u3", "c", false, ""));
  // Without an upload id every result is a file of its own.
  tracker_.Record(ann_, File("", "d"));
  tracker_.Record(ann_, File("", "d"));
  // Another address is another batch.
  tracker_.Record({"link-1", "Ann", "198.51.100.1"}, File("u9", "z"));
  timers_.Advance(60s);
  ASSERT_EQ(closed_.size(), 2U);
  // Both batches close in the same Advance, so the one to check is picked by address and not by
  // position.
  const auto& o = closed_[0].key.guest_ip == "203.0.113.5" ? closed_[0] : closed_[1];
  EXPECT_EQ(o.succeeded, (std::vector<std::string>{"a", "d", "d"}));
  EXPECT_EQ(o.failed, (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(o.failed_count, 2U);
  EXPECT_EQ(o.total_count, 5U);
  // A storage failure anywhere in the batch names the batch's failure.
  EXPECT_EQ(o.failure_reason, kInsufficientStorage);
}

TEST(ThreadTimersTest, CallbacksRunAfterTheirDelay) {
  ThreadTimers timers;
  std::promise<void> ran;
  timers.After(1ms, [&] { ran.set_value(); });
  // The 10 s are only an upper bound; the wait ends as soon as the callback sets the promise.
  EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
}

TEST(ThreadTimersTest, ACallbackDueEarlierThanTheWaitingOnesRunsFirst) {
  std::atomic<bool> late_ran{false};
  std::promise<void> ran;
  {
    ThreadTimers timers;
    timers.After(1h, [&] { late_ran = true; });
    timers.After(1ms, [&] { ran.set_value(); });  // does not wait behind the hour
    EXPECT_EQ(ran.get_future().wait_for(60s), std::future_status::ready);
  }
  // Read after the inner scope has destroyed the timers, so a destructor that ran the waiting
  // callback would be caught as well.
  EXPECT_FALSE(late_ran) << "the destructor drops what has not run";
}

}  // namespace
}  // namespace tavix::filesharing
