#include "pellix/error.h"

#include <gtest/gtest.h>

namespace pellix {
namespace {

const Sentinel kTestMissing{"missing"};
const Sentinel kTestOther{"missing"};  // same text, different identity

Result<int> Parse(std::string_view s) {
  if (s.empty()) return Fail(kTestMissing);
  if (s == "x") return Failf("bad value {:?}", s);
  return static_cast<int>(s.size());
}

Result<int> Twice(std::string_view s) {
  PX_ASSIGN_OR_RETURN(int n, Parse(s));
  return n * 2;
}

Status Check(std::string_view s) {
  PX_TRY(Parse(s));
  return Ok();
}

TEST(ErrorTest, WrapKeepsIdentityAndPrefixesText) {
  Error e = Wrap(Wrap(kTestMissing, "read config"), "start");
  EXPECT_EQ(e.message(), "start: read config: missing");
  EXPECT_TRUE(Is(e, kTestMissing));
  EXPECT_FALSE(Is(e, kTestOther));
  EXPECT_FALSE(Is(Error("missing"), kTestMissing));
}

TEST(ErrorTest, SentinelWithOwnMessage) {
  Error e(kTestMissing, "user 42 missing");
  EXPECT_EQ(e.message(), "user 42 missing");
  EXPECT_TRUE(Is(Wrapf(e, "lookup {}", 42), kTestMissing));
}

TEST(ErrorTest, JoinTextAndIdentity) {
  Error j = Join({Error("a"), Wrap(kTestMissing, "b"), Error("c")});
  EXPECT_EQ(j.message(), "a; b: missing; c");
  EXPECT_TRUE(Is(j, kTestMissing));
  EXPECT_TRUE(Is(Wrap(j, "outer"), kTestMissing));
  EXPECT_EQ(Join({Error("only")}).message(), "only");
}

TEST(ErrorTest, PropagationMacros) {
  EXPECT_EQ(Twice("abc").value(), 6);
  EXPECT_TRUE(Is(Twice("").error(), kTestMissing));
  EXPECT_EQ(Twice("x").error().message(), "bad value \"x\"");
  EXPECT_TRUE(Check("ok").has_value());
  EXPECT_FALSE(Check("").has_value());
}

TEST(ErrorTest, FormatsWithFmt) {
  EXPECT_EQ(fmt::format("failed: {}", Wrap(Error("boom"), "step")), "failed: step: boom");
}

}  // namespace
}  // namespace pellix
