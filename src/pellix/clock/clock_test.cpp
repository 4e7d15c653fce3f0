/*
 * Checks the waits of Backoff and Retry, the conversion from Unix seconds and the UTC calendar
 * fields, with no real sleeping. The Backoff tests take waits straight from Next and must advance
 * the fake clock themselves to spend a budget, while under Retry the clock's own Sleep moves it
 * and records each wait. Jitter is zero or fed a fixed draw, so the expected waits can be written
 * down as numbers.
 */
#include "pellix/clock/clock.h"

#include <gtest/gtest.h>

#include <fmt/chrono.h>

#include "pellix/clock/unix_time.h"
#include "pellix/clock/utc.h"
#include "pellix/testing/timezone.h"

namespace pellix::clock {
namespace {

using namespace std::chrono_literals;

// Stops early when Next refuses, so a result shorter than n means the budget ended. The clock
// isn't moved between calls.
std::vector<Duration> Waits(Backoff& b, int n) {
  std::vector<Duration> out;
  for (int i = 0; i < n; ++i) {
    auto w = b.Next();
    if (!w) break;
    out.push_back(*w);
  }
  return out;
}

TEST(FromUnix, TimesWithinTheClockAreExactAndOthersHeldAtItsEnds) {
  using std::chrono::system_clock;
  // Compares raw ticks with want_ns, which relies on a system clock that counts nanoseconds.
  const auto ns = [](system_clock::time_point t) { return t.time_since_epoch().count(); };
  // Seconds and nanos add up before 1970 too: -1 s plus 999999999 ns is -1 ns. Only the seconds
  // are held at the limit and the nanos are added afterwards, hence the INT64_MAX row ending in
  // 035999999999.
  struct Case {
    std::int64_t secs, nanos, want_ns;
  } cases[] = {
      {0, 0, 0},
      {1, 5, 1000000005},
      {-1, 999999999, -1},
      {1700000000, 123456789, 1700000000123456789},
      {9223372035, 999999999, 9223372035999999999},  // the last whole second of 2262
      {9223372036, 0, 9223372035000000000},           // past it: held
      {INT64_MAX, 999999999, 9223372035999999999},
      {-9223372036, 0, -9223372035000000000},
      {INT64_MIN, 0, -9223372035000000000},
  };
  for (const auto& c : cases) EXPECT_EQ(ns(FromUnix(c.secs, c.nanos)), c.want_ns) << c.secs << " s " << c.nanos << " ns";
  EXPECT_EQ(FromUnix(42), system_clock::time_point(std::chrono::seconds(42)));
}

TEST(Backoff, DoublesUpToTheCap) {
  FakeClock clock;
  Backoff b({.initial = 1s, .max = 10s, .jitter = 0}, clock);
  EXPECT_EQ(Waits(b, 7), (std::vector<Duration>{1s, 2s, 4s, 8s, 10s, 10s, 10s}));
  b.Reset();
  EXPECT_EQ(Waits(b, 2), (std::vector<Duration>{1s, 2s}));
}

TEST(Backoff, JitterStaysWithinItsBandAndUnderTheCap) {
  FakeClock clock;
  struct Case {
    // The fixed draw; the factor is 0.8 + 0.4 * r. In the first row the fifth base is already
    // capped at 10 s, and 0.8 of it gives 8 s.
    double r;
    std::vector<Duration> want;
  } cases[] = {
      {0.0, {800ms, 1600ms, 3200ms, 6400ms, 8s}},   // the low edge of +-20 %
      {0.5, {1s, 2s, 4s, 8s, 10s}},                 // the middle: no change
      {0.75, {1100ms, 2200ms, 4400ms, 8800ms, 10s}},  // +10 %, and 11 s capped at max
  };
  for (const auto& c : cases) {
    Backoff b({.initial = 1s, .max = 10s, .jitter = 0.2}, clock, [&] { return c.r; });
    auto got = Waits(b, 5);
    ASSERT_EQ(got.size(), c.want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      // The wait is computed in floating point and cut to whole ticks, so it may miss the round
      // number slightly.
      EXPECT_LE(std::chrono::abs(got[i] - c.want[i]), 2us) << "r=" << c.r << " wait " << i;
    }
  }
}

// The budget counts from the first failure on the clock, so a slow attempt uses it up too.
TEST(Backoff, BudgetEndsTheRetries) {
  FakeClock clock;
  Backoff b({.initial = 1s, .max = 1min, .jitter = 0, .budget = 20s}, clock);
  std::vector<Duration> waits;
  while (auto w = b.Next()) {
    waits.push_back(*w);
    // Stands in for the sleep. Without it no time would pass and the 16 s wait would still fit the
    // 20 s budget.
    clock.Advance(*w);
  }
  // 1+2+4+8 = 15 s; a wait of 16 s would end at 31 s, past the 20 s budget.
  EXPECT_EQ(waits, (std::vector<Duration>{1s, 2s, 4s, 8s}));

  // The 15 s already on the clock don't count, as the budget starts at this object's first Next.
  Backoff slow({.initial = 1s, .max = 1min, .jitter = 0, .budget = 20s}, clock);
  ASSERT_TRUE(slow.Next());
  clock.Advance(19s + 500ms);  // an attempt that took long
  // 19.5 s have passed and the next wait is 2 s: 21.5 s is over the budget.
  EXPECT_FALSE(slow.Next());
}

TEST(Retry, RetriesOnTheFakeClockUntilSuccessBudgetOrStop) {
  FakeClock clock;
  const BackoffPolicy policy{.initial = 100ms, .max = 1s, .jitter = 0, .budget = 2s};

  int calls = 0;
  auto st = Retry(Context::Background(), clock, policy, [&]() -> Status {
    // The fourth call succeeds and returns before another wait is asked for, hence three sleeps.
    return ++calls < 4 ? Failf("try {}", calls) : Ok();
  });
  EXPECT_TRUE(st);
  EXPECT_EQ(calls, 4);
  EXPECT_EQ(clock.Sleeps(), (std::vector<Duration>{100ms, 200ms, 400ms}));

  FakeClock clock2;
  calls = 0;
  st = Retry(Context::Background(), clock2, policy, [&]() -> Status { return Failf("try {}", ++calls); });
  ASSERT_FALSE(st);
  // 100+200+400+800 = 1.5 s; the next 1 s wait would pass the 2 s budget.
  EXPECT_EQ(clock2.Sleeps(), (std::vector<Duration>{100ms, 200ms, 400ms, 800ms}));
  // An attempt runs before its wait is refused, so four sleeps go with five calls and the fifth
  // failure is returned.
  EXPECT_EQ(st.error().message(), "try 5");

  FakeClock clock3;
  calls = 0;
  // Static, so the predicate can use it without a capture.
  static const Sentinel kFatal{"fatal"};
  st = Retry(Context::Background(), clock3, policy, [&]() -> Status { return ++calls == 2 ? Fail(kFatal) : Failf("x"); },
             [](const Error& e) { return !Is(e, kFatal); });
  EXPECT_TRUE(!st && Is(st.error(), kFatal));
  EXPECT_EQ(calls, 2);

  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelled before Retry begins: the attempt still runs once, then Sleep refuses and the
  // context's error is joined to the failure.
  cancel();
  calls = 0;
  st = Retry(ctx, clock3, policy, [&]() -> Status { return Failf("down {}", ++calls); });
  ASSERT_FALSE(st);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(Is(st.error(), kCanceled));
  EXPECT_EQ(st.error().message(), "down 1: context canceled");
}

}  // namespace
}  // namespace pellix::clock

namespace pellix::clock {
namespace {

TEST(UtcTm, FieldsAreUTCWhateverTheLocalZoneAlsoBefore1970) {
  // In this zone 02:00 UTC on 1 July is 22:00 on 30 June, so local fields would show another day.
  pellix::testing::ZoneFor zone("America/New_York");
  using namespace std::chrono;
  struct Case {
    system_clock::time_point t;
    const char* want;
  } cases[] = {
      {system_clock::time_point(sys_days(year(2026) / 7 / 1) + hours(2) + milliseconds(999)), "2026-07-01T02:00:00Z"},
      {system_clock::time_point(sys_days(year(1970) / 1 / 1)) - milliseconds(1), "1969-12-31T23:59:59Z"},
      {system_clock::time_point(sys_days(year(2024) / 2 / 29) + hours(23) + minutes(59)), "2024-02-29T23:59:00Z"},
  };
  // One millisecond before 1970 must floor to -1 s; cutting towards zero would print
  // 1970-01-01T00:00:00Z.
  for (const auto& c : cases) EXPECT_EQ(fmt::format("{:%Y-%m-%dT%H:%M:%S}Z", UtcTm(c.t)), c.want);
}

}  // namespace
}  // namespace pellix::clock
