#include "brevane/pkg/firmware/semver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pellix/testing/matchers.h"

namespace brevane::firmware {
namespace {

using pellix::testing::ErrorIs;

TEST(ParseVersion, Table) {
  struct Case {
    std::string_view text;
    std::string want;  // empty: refused
  };
  const std::vector<Case> cases{
      {"2.4.1", "2.4.1"},         {"v3.0.0", "3.0.0"},   {"2", "2.0.0"},
      {"2.1", "2.1.0"},           {"1.0.0-rc.1", "1.0.0-rc.1"}, {"1.0.0+b.5", "1.0.0+b.5"},
      {"1.0.0-alpha+001", "1.0.0-alpha+001"}, {"", ""}, {"1.2.3.4", ""}, {"01.2.3", ""},
      {"1.2.x", ""},              {"a.b.c", ""},         {"1.0.0-", ""},  {"1.0.0-01", ""}, {"1..2", ""},
  };
  for (const auto& c : cases) {
    auto v = ParseVersion(c.text);
    if (c.want.empty()) {
      EXPECT_THAT(v, ErrorIs(kInvalidSemVer)) << c.text;
    } else {
      ASSERT_TRUE(v) << c.text;
      EXPECT_EQ(v->String(), c.want) << c.text;
    }
  }
}

TEST(Precedence, FollowsTheRules) {
  const std::vector<std::string_view> ascending{"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                                                "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0",
                                                "1.0.1", "1.1.0", "2.0.0", "2.10.0", "10.0.0"};
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    EXPECT_LT(*ParseVersion(ascending[i]), *ParseVersion(ascending[i + 1])) << ascending[i];
  }
  EXPECT_EQ(*ParseVersion("1.0.0+a"), *ParseVersion("1.0.0+b"));
}

TEST(Constraint, Table) {
  struct Case {
    std::string_view constraint;
    std::string_view version;
    bool want;
  };
  const std::vector<Case> cases{
      {">= 2.1.0, < 3", "2.4.1", true}, {">= 2.1.0, < 3", "3.1.0", false}, {">= 2.1.0, < 3", "2.0.0", false},
      {"<3", "2.4.1", true},            {"< 3", "3.0.0", false},          {">=2.1.0 <3", "2.9.9", true},
      {"=2.4.1", "2.4.1", true},        {"2.4.1", "2.4.2", false},        {"!=2.4.1", "2.4.2", true},
      {"~2.4", "2.4.9", true},          {"~2.4", "2.5.0", false},         {"~2.4.1", "2.4.0", false},
      {"^2.1", "2.9.0", true},          {"^2.1", "3.0.0", false},         {"^0.2.3", "0.3.0", false},
      {"2.x", "2.7.1", true},           {"2.x", "3.0.0", false},          {"*", "9.9.9", true},
      {"<2 || >=3", "2.5.0", false},    {"<2 || >=3", "3.5.0", true},     {"> 2.4", "2.4.9", false},
      {"<= 2.4", "2.4.9", true},        {"<3", "3.0.0-rc.1", false},      {">=3.0.0-rc.1", "3.0.0-rc.2", true},
      {">=2.1.0, <3", "2.5.0-beta", false},
  };
  for (const auto& c : cases) {
    auto con = ParseConstraint(c.constraint);
    ASSERT_TRUE(con) << c.constraint;
    auto v = ParseVersion(c.version);
    ASSERT_TRUE(v) << c.version;
    EXPECT_EQ(con->Check(*v), c.want) << c.constraint << " ? " << c.version;
  }
  for (std::string_view bad : {"", ">= x.y", "nonsense", ">=1.2.3.4", "<"}) {
    EXPECT_THAT(ParseConstraint(bad), ErrorIs(kInvalidConstraint)) << bad;
  }
}

TEST(Constraint, ReasonsNameTheFailedComparison) {
  auto con = *ParseConstraint(">= 2.1.0, < 3");
  EXPECT_THAT(con.Validate(*ParseVersion("2.0.0")), ::testing::ElementsAre("2.0.0 does not satisfy >=2.1.0"));
  EXPECT_TRUE(con.Validate(*ParseVersion("2.1.0")).empty());
}

}  // namespace
}  // namespace brevane::firmware
