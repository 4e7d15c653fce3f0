#include "internal/filesharing/limits.h"

#include <gtest/gtest.h>

#include <random>

namespace tavix::filesharing {
namespace {

using namespace std::chrono_literals;
using pellix::clock::FakeClock;

TEST(LimiterTest, BucketsRefillAtTheirRateAndKeysAreApart) {
  FakeClock clock;
  Limiter limiter({.rate = Limiter::RateOf(1min), .burst = 3}, clock);
  // A burst of 3 with one token a minute: the fourth request within seconds is refused
  // while another key is still served.
  EXPECT_TRUE(limiter.Allow("a"));
  EXPECT_TRUE(limiter.Allow("a"));
  clock.Advance(2s);
  EXPECT_TRUE(limiter.Allow("a"));
  EXPECT_FALSE(limiter.Allow("a"));
  EXPECT_TRUE(limiter.Allow("b"));
  // A refused request takes nothing: one minute later exactly one more passes.
  clock.Advance(58s);
  EXPECT_TRUE(limiter.Allow("a"));
  EXPECT_FALSE(limiter.Allow("a"));
}

TEST(LimiterTest, NoIntervalIsNoLimitAndNoBurstRefusesAll) {
  FakeClock clock;
  Limiter open({.rate = Limiter::RateOf(0s), .burst = 0}, clock);
  Limiter closed({.rate = Limiter::RateOf(1s), .burst = 0}, clock);
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(open.Allow("a"));
  EXPECT_FALSE(closed.Allow("a"));
  EXPECT_EQ(open.Size(), 0U);
  EXPECT_EQ(closed.Size(), 0U);
}

TEST(LimiterTest, UnknownKeysLeaveNothingUnlessCreated) {
  FakeClock clock;
  Limiter limiter({.rate = 1, .burst = 2}, clock);
  EXPECT_EQ(limiter.Take("x", false), Limiter::Verdict::kUnknown);
  EXPECT_EQ(limiter.Size(), 0U);
  EXPECT_EQ(limiter.Take("x", true), Limiter::Verdict::kAllowed);
  EXPECT_EQ(limiter.Take("x", false), Limiter::Verdict::kAllowed);
  EXPECT_EQ(limiter.Take("x", false), Limiter::Verdict::kRefused);
  limiter.DeleteKey("x");
  EXPECT_EQ(limiter.Take("x", false), Limiter::Verdict::kUnknown);
}

TEST(LimiterTest, RandomKeysNeverGrowPastTheBound) {
  FakeClock clock;
  Limiter limiter({.rate = 1, .burst = 5, .max_keys = 64}, clock);
  std::mt19937_64 rng(7);
  int refused = 0;
  for (int i = 0; i < 5000; ++i) {
    if (!limiter.Allow(std::to_string(rng()))) ++refused;
    ASSERT_LE(limiter.Size(), 64U);
    if (i % 100 == 0) clock.Advance(2s);
  }
  // Buckets that filled up again make room: keys keep being served once time passes.
  EXPECT_LT(refused, 5000);
  clock.Advance(10s);
  EXPECT_TRUE(limiter.Allow("late"));
}

TEST(SlidingWindowTest, TheLimitCountsWithinTheWindow) {
  FakeClock clock;
  SlidingWindow w(10min, 2);
  const auto t0 = clock.Now();
  EXPECT_TRUE(w.Allow(t0));
  EXPECT_TRUE(w.Allow(t0 + 1min));
  // Exactly the window after the oldest is still inside it.
  EXPECT_FALSE(w.Allow(t0 + 10min));
  EXPECT_TRUE(w.Allow(t0 + 10min + 1ns));
  // The window now measures from the second attempt.
  EXPECT_FALSE(w.Allow(t0 + 11min));
  EXPECT_TRUE(w.Allow(t0 + 11min + 1ns));
}

TEST(AttemptGuardTest, TheMaxAttemptsthRefusalReachesTheLimit) {
  FakeClock clock;
  AttemptGuard guard(5, 10min, clock);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(guard.Allow("link", "10.0.0.1")) << i;
  // Another address, or another link, starts afresh.
  EXPECT_TRUE(guard.Allow("link", "10.0.0.2"));
  EXPECT_TRUE(guard.Allow("other", "10.0.0.1"));
  EXPECT_FALSE(guard.Allow("link", "10.0.0.1"));
}

TEST(AttemptGuardTest, ASuccessClearsOnlyThatAddress) {
  FakeClock clock;
  AttemptGuard guard(6, 10min, clock);
  // Five bad, a good one, five bad: never six within the window from one address.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(guard.Allow("link", "a"));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(guard.Allow("link", "b"));
  guard.CleanUpByRequestIP("link", "a");
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(guard.Allow("link", "a")) << i;
  EXPECT_FALSE(guard.Allow("link", "b"));
}

TEST(AttemptGuardTest, CleanUpDropsIdleCountersAndRemovalDropsTheLink) {
  FakeClock clock;
  AttemptGuard guard(3, 10min, clock);
  ASSERT_TRUE(guard.Allow("l1", "old"));
  clock.Advance(1min);
  ASSERT_TRUE(guard.Allow("l1", "fresh"));
  ASSERT_TRUE(guard.Allow("l2", "x"));
  clock.Advance(9min);
  // "old" is exactly the window old: kept; a nanosecond later it goes.
  guard.CleanUp();
  EXPECT_EQ(guard.Size(), 3U);
  clock.Advance(1ns);
  guard.CleanUp();
  EXPECT_EQ(guard.Size(), 2U);
  guard.CleanUpByToken("l1");
  EXPECT_EQ(guard.Size(), 1U);
  guard.DeleteAll();
  EXPECT_EQ(guard.Size(), 0U);
}

TEST(AttemptGuardTest, ManyAddressesStayWithinTheBound) {
  FakeClock clock;
  AttemptGuard guard(3, 10min, clock, 100);
  for (int i = 0; i < 1000; ++i) {
    (void)guard.Allow("link", "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256));
    ASSERT_LE(guard.Size(), 100U);
  }
  // The newest counters are the ones kept.
  ASSERT_TRUE(guard.Allow("link", "mallory"));
  ASSERT_TRUE(guard.Allow("link", "mallory"));
  EXPECT_FALSE(guard.Allow("link", "mallory"));
}

}  // namespace
}  // namespace tavix::filesharing
