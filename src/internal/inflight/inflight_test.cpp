/*
 * Fills a limiter of two places per user and three in total until each bound refuses, then checks
 * that destroying a slot frees its place, even after a move.
 */
#include "internal/inflight/inflight.h"

#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "pellix/testing/matchers.h"

namespace tavix::inflight {
namespace {

using pellix::testing::ErrorIs;

TEST(LimiterTest, BoundsPerUserAndInTotalAndGivesPlacesBack) {
  auto l = Limiter::New({.per_user = 2, .total = 3});
  std::vector<Limiter::Slot> held;
  for (int i = 0; i < 2; ++i) {
    auto s = l->Acquire("ann");
    ASSERT_TRUE(s);
    held.push_back(std::move(*s));
  }
  EXPECT_THAT(l->Acquire("ann"), ErrorIs(kBusy)) << "ann's own bound";
  auto bob = l->Acquire("bob");
  ASSERT_TRUE(bob) << "another user still gets a place";
  EXPECT_THAT(l->Acquire("cid"), ErrorIs(kBusy)) << "the total bound";
  EXPECT_EQ(l->InFlight(), 3u);
  held.pop_back();
  EXPECT_EQ(l->InFlight(), 2u);
  auto again = l->Acquire("cid");
  EXPECT_TRUE(again) << "a finished operation gives its place back";
  { std::optional<Limiter::Slot> moved(std::move(*again)); }
  // The move left the owner pointer in `*again` null, so only `moved` released a place: from 3
  // back to 2.
  EXPECT_EQ(l->InFlight(), 2u) << "a moved slot is given back once";
}

}  // namespace
}  // namespace tavix::inflight
