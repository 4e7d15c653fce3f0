/*
 * Checks the rate and remaining-time arithmetic with exact numbers, from tables of cases for plain
 * functions and from sequences of calls for objects that keep state. Times are passed in as
 * values, so nothing here sleeps or reads a clock. The stream counter runs over in-memory sources
 * defined here, one with positional reads and one without, because the wrapper offers positional
 * reads only when its source does.
 */
#include "pkg/eta/eta.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace tavix::eta {
namespace {

using namespace std::chrono_literals;

TEST(EtaTest, SecondsAndBack) {
  EXPECT_DOUBLE_EQ(Seconds(1500ms), 1.5);
  EXPECT_DOUBLE_EQ(Seconds(-2s), -2.0);
  struct Case {
    double seconds;
    Duration want;
  };
  // The last three cases surround the upper limit: 40 days is cut to 30, exactly 30 days gives the
  // limit itself, and one second less passes through as 2,591,999 s.
  for (const auto& c : std::vector<Case>{{-1, 0ns},
                                         {0, 0ns},
                                         {1.5, 1500ms},
                                         {100, 100s},
                                         {40.0 * 86400, std::chrono::days(30)},
                                         {30.0 * 86400, std::chrono::days(30)},
                                         {30.0 * 86400 - 1, std::chrono::days(30) - 1s}}) {
    EXPECT_EQ(FromSeconds(c.seconds), c.want) << c.seconds;
  }
}

TEST(EtaTest, Estimate) {
  struct Case {
    std::string name;
    Work work;
    Duration want;
  };
  // Counters left out of a case stay 0, which for rate and per_item means not measured. Ten items
  // in 100 s make 10 s per item, so the ten left take 100 s; a measured 3 s per item gives 30 s
  // instead. Without a rate, 10 MiB left over five items gives no estimate, while 4 MiB over five
  // items is ignored and gives 5 × 4 s. The capped case would come to 99,999,900 s.
  const std::vector<Case> cases = {
      {"too early whatever the counters say",
       {.items_done = 10, .items_total = 20, .rate = 1e6, .per_item = 1, .elapsed = 14s}, 0s},
      {"nothing done and no rate", {.items_done = 0, .items_total = 20, .bytes_total = 10 * kMiB, .elapsed = 60s}, 0s},
      {"items only, per-item time from the elapsed time",
       {.items_done = 10, .items_total = 20, .elapsed = 100s}, 100s},
      {"measured per-item time wins", {.items_done = 10, .items_total = 20, .per_item = 3, .elapsed = 100s}, 30s},
      {"bytes only at the measured rate",
       {.bytes_done = 1000, .bytes_total = 1000 + 100 * kMiB, .rate = kMiB, .elapsed = 20s}, 100s},
      {"large items without a rate",
       {.items_done = 5, .items_total = 10, .bytes_done = 0, .bytes_total = 10 * kMiB, .elapsed = 20s}, 0s},
      {"small items without a rate: bytes ignored",
       {.items_done = 5, .items_total = 10, .bytes_done = 0, .bytes_total = 4 * kMiB, .elapsed = 20s}, 20s},
      {"bytes left but no items left and no rate",
       {.items_done = 10, .items_total = 10, .bytes_total = kMiB, .elapsed = 20s}, 0s},
      // Half the processed bytes needed sending: half the rest will. The bytes sent
      // explain 40 of the 100 seconds, leaving 6 seconds per item.
      {"items and bytes, deduplicated share",
       {.items_done = 10,
        .items_total = 20,
        .bytes_done = 80 * kMiB,
        .bytes_total = 160 * kMiB,
        .bytes_sent = 40 * kMiB,
        .rate = kMiB,
        .elapsed = 100s},
       60s + 40s},
      {"capped at 30 days", {.items_done = 1, .items_total = 1000000, .elapsed = 100s}, std::chrono::days(30)},
  };
  for (const auto& c : cases) EXPECT_EQ(Estimate(c.work), c.want) << c.name;
}

TEST(EtaTest, FallbackPerItemNeverGoesBelowZero) {
  // With no finished item there is nothing to divide by, so the result is 0 although 100 s have
  // passed.
  EXPECT_EQ((Work{.items_done = 0, .elapsed = 100s}).FallbackPerItem(), 0);
  EXPECT_DOUBLE_EQ((Work{.items_done = 4, .elapsed = 100s}).FallbackPerItem(), 25);
  // 200 MiB at 1 MiB/s explain 200 s, more than the 100 s elapsed; the negative rest becomes 0
  // instead of -25 s per item.
  EXPECT_DOUBLE_EQ((Work{.items_done = 4, .bytes_sent = 200 * kMiB, .rate = kMiB, .elapsed = 100s}).FallbackPerItem(), 0);
}

TEST(EtaTest, CountdownLimitsGrowth) {
  struct Step {
    Duration estimate;
    Duration after;  // since the previous step
    Duration want;
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
  };
  // Growth is limited against the estimate shown last. 20 s after 60 s the limit is 120 s; after 1
  // s doubling would allow only 2 s, but a quarter of 20 s allows 1 + 5 = 6 s. In the last case
  // the zero report leaves both the 60 s and their time in place, so the 200 s that follow are
  // still judged as 20 s later.
  const std::vector<Case> cases = {
      {"growth within the bound", {{60s, 0s, 60s}, {80s, 20s, 80s}}},
      {"at most doubling in 20 seconds", {{60s, 0s, 60s}, {200s, 20s, 120s}}},
      {"a quarter of the time passed when that is more", {{1s, 0s, 1s}, {100s, 20s, 6s}}},
      {"a smaller estimate as it comes", {{60s, 0s, 60s}, {10s, 1s, 10s}}},
      {"zero changes nothing", {{60s, 0s, 60s}, {0s, 20s, 0s}, {200s, 0s, 120s}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new countdown for each case: the limit depends on what was shown before, and the first
    // estimate passes whole.
    Countdown cd;
    Clock::time_point now{};
    for (const auto& s : c.steps) {
      now += s.after;
      EXPECT_EQ(cd.Report(s.estimate, now), s.want);
    }
  }
}

TEST(EtaTest, SamplerUsesWindowsOfAtLeastOneMiBAfterTheFirst) {
  StreamSampler s;
  EXPECT_EQ(s.Sample(kMiB / 2, 1s), 0);
  EXPECT_EQ(s.Sample(kMiB / 2, 1s), 0);  // the first full window is thrown away
  EXPECT_EQ(s.Sample(0, 100s), 0);       // not counted, its time included
  EXPECT_EQ(s.Sample(-5, 100s), 0);
  // This sample fills a window alone: 2 MiB in 2 s. Had the two empty samples added their 200 s,
  // the rate would be about a hundredth of this.
  EXPECT_DOUBLE_EQ(s.Sample(2 * kMiB, 2s), kMiB);
  EXPECT_DOUBLE_EQ(s.Sample(kMiB / 2, 1s), kMiB);  // window not full yet
  // The window now holds 0.5 + 3.5 = 4 MiB in 2 s, a sample of 2 MiB/s; smoothing moves the rate
  // from 1 MiB/s by 0.3 of the difference, to 1.3 MiB/s.
  EXPECT_DOUBLE_EQ(s.Sample(kMiB * 7 / 2, 1s), kMiB + 0.3 * kMiB);
  EXPECT_DOUBLE_EQ(Smooth(0, 5), 5);
  EXPECT_DOUBLE_EQ(Smooth(10, 20), 13);
}

TEST(EtaTest, InFlightNamesTheOldestItem) {
  InFlight f;
  EXPECT_EQ(f.Oldest(), "");
  auto end_a = f.Begin("A");
  auto end_b = f.Begin("B");
  // The same name twice on purpose: ending one B must not end the other.
  auto end_b2 = f.Begin("B");
  EXPECT_EQ(f.Oldest(), "A");
  end_a();
  end_a();  // again: nothing
  EXPECT_EQ(f.Oldest(), "B");
  end_b();
  EXPECT_EQ(f.Oldest(), "B");  // the second B is still running
  end_b2();
  EXPECT_EQ(f.Oldest(), "");
}

// An in-memory source, optionally with positional reads.
class Memory : public ReadSeeker {
 public:
  explicit Memory(std::size_t size) : data_(size, std::byte{1}) {}
  // Only the position and the count change; the buffer is left as it was, since the tests look at
  // counts.
  pellix::Result<std::size_t> Read(std::span<std::byte> buf) override {
    const auto n = std::min(buf.size(), data_.size() - static_cast<std::size_t>(pos_));
    pos_ += static_cast<std::int64_t>(n);
    return n;
  }
  pellix::Result<std::int64_t> Seek(std::int64_t offset, Whence whence) override {
    const std::int64_t base = whence == Whence::kStart ? 0 : whence == Whence::kCurrent ? pos_ : std::ssize(data_);
    // Returns before the position is assigned, so a failed seek leaves it where it was.
    if (base + offset < 0) return pellix::Failf("seek before start");
    return pos_ = base + offset;
  }

 protected:
  std::vector<std::byte> data_;
  std::int64_t pos_ = 0;
};

class MemoryAt final : public Memory, public ReaderAt {
 public:
  using Memory::Memory;
  pellix::Result<std::size_t> ReadAt(std::span<std::byte> buf, std::int64_t offset) override {
    // Keeps the unsigned subtraction below from wrapping for an offset past the end. The
    // sequential position plays no part here.
    if (offset >= std::ssize(data_)) return std::size_t{0};
    return std::min(buf.size(), data_.size() - static_cast<std::size_t>(offset));
  }
};

TEST(EtaTest, StreamCounterCountsReadsAndTakesBackRewinds) {
  std::vector<std::int64_t> deltas;
  auto r = NewStreamCounter(std::make_shared<Memory>(1000), [&](std::int64_t d) { deltas.push_back(d); });
  EXPECT_EQ(dynamic_cast<ReaderAt*>(r.get()), nullptr);  // the source has no positional reads

  std::vector<std::byte> buf(600);
  EXPECT_EQ(*r->Read(buf), 600u);
  EXPECT_EQ(*r->Read(buf), 400u);
  EXPECT_EQ(*r->Read(buf), 0u);  // the end: nothing reported
  EXPECT_EQ(r->Counted(), 1000);

  // Going back from 1000 to 400 takes the 600 bytes in between out of the count.
  EXPECT_EQ(*r->Seek(400, Whence::kStart), 400);
  EXPECT_EQ(r->Counted(), 400);
  EXPECT_EQ(*r->Seek(100, Whence::kCurrent), 500);  // forward: nothing changes
  EXPECT_FALSE(r->Seek(-1, Whence::kStart).has_value());
  EXPECT_EQ(r->Counted(), 400);
  // The empty read, the seek forward and the failed seek must not have called the callback.
  EXPECT_EQ(deltas, (std::vector<std::int64_t>{600, 400, -600}));
}

TEST(EtaTest, StreamCounterKeepsPositionalReads) {
  std::int64_t reported = 0;
  auto r = NewStreamCounter(std::make_shared<MemoryAt>(1000), [&](std::int64_t d) { reported += d; });
  // ReaderAt is no base of StreamReader, so the cast succeeds only if the wrapper object itself
  // implements both.
  auto* at = dynamic_cast<ReaderAt*>(r.get());
  ASSERT_NE(at, nullptr);
  std::vector<std::byte> buf(300);
  // Only 100 bytes lie behind offset 900, and those are counted, not the 300 asked for.
  EXPECT_EQ(*at->ReadAt(buf, 900), 100u);
  EXPECT_EQ(*at->ReadAt(buf, 0), 300u);
  EXPECT_EQ(r->Counted(), 400);
  EXPECT_EQ(reported, 400);
}

}  // namespace
}  // namespace tavix::eta
