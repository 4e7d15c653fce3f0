// Retention policies: their rules and their JSON form.
#include "pkg/protect/m365backup/retention.h"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <boost/json/value_from.hpp>

#include "brevane/pkg/jsonwire/jsonwire.h"

namespace tavix::m365backup {
namespace {

// Pairs policies with the exact message they must give, trying limits from both sides: 3650
// keep_days pass, 3651 do not. Where a case breaks two rules, it fixes which one is reported: days
// -1 with weeks 53 names days, and keep_days 3651 with weeks 53 names keep_days, since gfs is
// checked last.
TEST(RetentionValidate, Table) {
  struct Case {
    RetentionPolicy policy;
    std::string want;  // empty: valid
  };
  const std::vector<Case> cases{
      {{}, ""},
      {{.keep_count = 10, .keep_days = 3650}, ""},
      {{.keep_count = -1}, "keep_count must be >= 0"},
      {{.keep_count = -1, .keep_days = -1}, "keep_count must be >= 0"},
      {{.keep_days = -1}, "keep_days must be between 0 and 3650 (10 years)"},
      {{.keep_days = 3651}, "keep_days must be between 0 and 3650 (10 years)"},
      {{.gfs = GFSPolicy{.years = 50}}, ""},
      {{.gfs = GFSPolicy{.days = 365, .weeks = 52, .months = 120, .years = 50}}, ""},
      {{.gfs = GFSPolicy{}}, "invalid gfs policy: at least one GFS retention period must be greater than 0"},
      {{.gfs = GFSPolicy{.days = 366}}, "invalid gfs policy: days must be between 0 and 365"},
      {{.gfs = GFSPolicy{.days = -1, .weeks = 53}}, "invalid gfs policy: days must be between 0 and 365"},
      {{.gfs = GFSPolicy{.weeks = 53}}, "invalid gfs policy: weeks must be between 0 and 52"},
      {{.gfs = GFSPolicy{.months = 121}}, "invalid gfs policy: months must be between 0 and 120 (10 years)"},
      {{.gfs = GFSPolicy{.years = 51}}, "invalid gfs policy: years must be between 0 and 50"},
      {{.gfs = GFSPolicy{.years = -1}}, "invalid gfs policy: years must be between 0 and 50"},
      {{.keep_days = 3651, .gfs = GFSPolicy{.weeks = 53}}, "keep_days must be between 0 and 3650 (10 years)"},
  };
  for (const auto& c : cases) {
    auto st = c.policy.Validate();
    const std::string text = boost::json::serialize(boost::json::value_from(c.policy));
    if (c.want.empty()) {
      // The message is built only when the expectation fails, so error() is not asked of a valid
      // status.
      EXPECT_TRUE(st) << text << ": " << st.error().message();
    } else {
      // ASSERT ends the test here, because the next line reads an error that a valid status would
      // not have.
      ASSERT_FALSE(st) << text;
      EXPECT_EQ(st.error().message(), c.want) << text;
    }
  }
  // Covers the free function, which accepts a missing policy without calling the member.
  EXPECT_TRUE(Validate(std::optional<RetentionPolicy>{})) << "an absent policy is valid";
}

TEST(RetentionIsZero, Table) {
  EXPECT_TRUE(IsZero(std::optional<RetentionPolicy>{}));
  EXPECT_TRUE(IsZero(std::optional<RetentionPolicy>{RetentionPolicy{}}));
  // A present gfs of zeros counts as no rule here, while Validate refuses it.
  EXPECT_TRUE(IsZero(std::optional<RetentionPolicy>{RetentionPolicy{.gfs = GFSPolicy{}}}));
  EXPECT_FALSE(IsZero(std::optional<RetentionPolicy>{RetentionPolicy{.keep_count = 1}}));
  EXPECT_FALSE(IsZero(std::optional<RetentionPolicy>{RetentionPolicy{.keep_days = 1}}));
  EXPECT_FALSE(IsZero(std::optional<RetentionPolicy>{RetentionPolicy{.gfs = GFSPolicy{.months = 1}}}));
  EXPECT_TRUE(IsZero(std::optional<GFSPolicy>{}));
  EXPECT_FALSE(IsZero(std::optional<GFSPolicy>{GFSPolicy{.weeks = 2}}));
}

// Compares the text itself, so key order and the left-out gfs are fixed as well as the values,
// then reads it back to an equal policy.
TEST(RetentionJson, Bytes) {
  struct Case {
    RetentionPolicy policy;
    std::string text;
  };
  const std::vector<Case> cases{
      {{.keep_count = 3}, R"({"keep_count":3,"keep_days":0})"},
      {{.keep_count = 1, .keep_days = 7, .gfs = GFSPolicy{.days = 7, .weeks = 4, .months = 12, .years = 2}},
       R"({"keep_count":1,"keep_days":7,"gfs":{"days":7,"weeks":4,"months":12,"years":2}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(boost::json::serialize(boost::json::value_from(c.policy)), c.text);
    auto back = brevane::jsonwire::DecodeText<RetentionPolicy>(c.text);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(*back, c.policy);
  }
  // Wrong input must give a failed result: a string where a number belongs, then an array where an
  // object belongs.
  EXPECT_FALSE(brevane::jsonwire::DecodeText<RetentionPolicy>(R"({"keep_count":"many"})"));
  EXPECT_FALSE(brevane::jsonwire::DecodeText<RetentionPolicy>(R"([1,2])"));
}

}  // namespace
}  // namespace tavix::m365backup
