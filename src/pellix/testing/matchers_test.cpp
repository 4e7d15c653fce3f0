/*
 * Runs the matchers against a small set of successes and failures, both as a match and under Not,
 * then reads the listener's text to see what a failed match would print.
 */
#include "pellix/testing/matchers.h"

#include <gtest/gtest.h>

namespace pellix::testing {
namespace {

using ::testing::Gt;
using ::testing::Not;

const Sentinel kTestGone{"gone", Kind::kNotFound};
const Sentinel kTestOther{"other"};

Result<int> Value(int v) { return v; }
// Wrapping keeps the sentinel and its kind findable and puts the new text in front: the message
// reads "lookup: gone".
Result<int> Gone() { return Fail(Wrap(kTestGone, "lookup")); }
Status Fine() { return Ok(); }

TEST(MatchersTest, MatchAndMismatch) {
  EXPECT_THAT(Value(3), IsOk());
  EXPECT_THAT(Fine(), IsOk());
  EXPECT_THAT(Gone(), Not(IsOk()));
  EXPECT_THAT(Value(3), IsOkAndHolds(3));
  EXPECT_THAT(Value(3), IsOkAndHolds(Gt(2)));
  EXPECT_THAT(Value(3), Not(IsOkAndHolds(4)));
  EXPECT_THAT(Gone(), Not(IsOkAndHolds(3)));
  EXPECT_THAT(Gone(), ErrorIs(kTestGone));
  EXPECT_THAT(Gone(), Not(ErrorIs(kTestOther)));
  // A success has no error to compare, so it fails to match whatever sentinel is asked for.
  EXPECT_THAT(Value(1), Not(ErrorIs(kTestGone)));
  EXPECT_THAT(Gone().error(), ErrorIs(kTestGone));
  EXPECT_THAT(Gone(), KindIs(Kind::kNotFound));
  EXPECT_THAT(Gone(), Not(KindIs(Kind::kConflict)));
  EXPECT_THAT(Fine(), Not(KindIs(Kind::kNotFound)));
  EXPECT_THAT(Error(Kind::kInvalid, "bad"), KindIs(Kind::kInvalid));
}

TEST(MatchersTest, ExplainShowsTheErrorText) {
  ::testing::StringMatchResultListener listener;
  EXPECT_FALSE(::testing::ExplainMatchResult(IsOk(), Gone(), &listener));
  EXPECT_THAT(listener.str(), ::testing::HasSubstr("lookup: gone"));
  ::testing::StringMatchResultListener kind_listener;
  EXPECT_FALSE(::testing::ExplainMatchResult(KindIs(Kind::kConflict), Gone(), &kind_listener));
  // The text names the kind the error has, not the kConflict asked for.
  EXPECT_THAT(kind_listener.str(), ::testing::HasSubstr("not found"));
}

}  // namespace
}  // namespace pellix::testing
