/*
 * Pins the request checks, the time parser and the conversions between the API's schedule and
 * retention forms and the core's types. Most tests walk a table of named cases and print the name
 * on failure. The conversion tables go both ways: a form is turned into the core type, compared,
 * and turned back into the form an answer would show. Checks and conversions are called
 * separately, so each one's own refusals are seen. The last test fixes the JSON text itself,
 * including key order.
 */
#include "internal/api/m365backup/schedule.h"

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "brevane/pkg/jsonwire/jsonwire.h"
#include "pellix/testing/matchers.h"

namespace tavix::api::m365backup {
namespace {

namespace core = ::tavix::m365backup;
using ::testing::HasSubstr;

// The values are matched by position, with enable set to true first, so a new or moved field in
// ScheduleForm shifts them.
ScheduleForm Form(int interval, std::string weekdays, std::string monthdays, std::string first, std::string last) {
  return {true, interval, std::move(weekdays), std::move(monthdays), std::move(first), std::move(last)};
}

TEST(ScheduleCheck, Table) {
  struct Case {
    std::string_view name;
    std::optional<ScheduleForm> form;
    // The whole message is compared, so the order of wrapping and the wording are both fixed here.
    std::string_view want;  // empty: passes
  };
  const std::vector<Case> cases{
      {"absent", std::nullopt, ""},
      {"disabled passes whatever it holds", ScheduleForm{.enable = false, .weekdays = "x"}, ""},
      {"interval 0", Form(0, "*", "", "02:00", "02:00"), "interval can't be 0"},
      {"no lists", Form(60, "", "", "02:00", "02:00"), "at least one of weekdays or monthdays must be specified"},
      {"repeated weekday", Form(60, "1,1", "", "02:00", "02:00"), "schedule weekdays: invalid value"},
      {"weekdays with spaces", Form(60, "1, 3,5", "", "02:00", "02:00"), ""},
      {"weekdays win over bad monthdays", Form(60, "2", "99", "02:00", "02:00"), ""},
      {"month day 29", Form(60, "", "29", "02:00", "02:00"), "schedule monthdays: invalid value"},
      {"month day 0", Form(60, "", "0", "02:00", "02:00"), "schedule monthdays: invalid value"},
      {"L with a space", Form(60, "", "15, L", "02:00", "02:00"), "schedule monthdays: invalid value"},
      {"L and 15", Form(60, "", "L,15", "02:00", "02:00"), ""},
      {"bad first time", Form(60, "*", "", "2:0", "02:00"), "schedule first run time: invalid format"},
      {"bad last time", Form(60, "*", "", "02:00", "24:00"), "schedule last run time: invalid format"},
      {"last hour before first", Form(60, "*", "", "08:00", "07:30"), "invalid first and last run time"},
      {"same hour passes", Form(60, "*", "", "08:00", "08:30"), ""},
  };
  for (const auto& c : cases) {
    auto st = ValidateSchedule(c.form);
    if (c.want.empty()) {
      // The error is read only when the expectation fails, since the streamed text is not
      // evaluated on success.
      EXPECT_TRUE(st) << c.name << ": " << st.error().message();
    } else {
      // ASSERT ends the test here, so error() below is not called on a status that passed.
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().message(), c.want) << c.name;
    }
  }
}

TEST(TimeText, Table) {
  struct Case {
    std::string_view text;
    int want;  // -1: refused
  };
  // " 1:00" has its colon at index 2 and so passes the position check, then falls at the digit
  // check of the hour; "-1:00" fails the same way. 23:59 is the largest time accepted: 23 * 60 +
  // 59 = 1439.
  const std::vector<Case> cases{{"0:00", 0},    {"9:05", 545},  {"09:05", 545}, {"23:59", 1439}, {"24:00", -1},
                                {"12:60", -1},  {"12:5", -1},   {"123:00", -1}, {" 1:00", -1},   {"1:00 ", -1},
                                {"", -1},       {"1:0a", -1},   {":30", -1},    {"-1:00", -1}};
  for (const auto& c : cases) {
    auto got = StringToMinutes(c.text);
    if (c.want < 0) {
      ASSERT_FALSE(got) << c.text;
      // Only the prefix is compared, because the rest quotes the text and gives a reason that
      // differs by case.
      EXPECT_THAT(got.error().message(), HasSubstr("invalid time format: ")) << c.text;
    } else {
      EXPECT_THAT(got, pellix::testing::IsOkAndHolds(c.want)) << c.text;
    }
  }
  EXPECT_EQ(MinutesToString(0), "00:00");
  EXPECT_EQ(MinutesToString(545), "09:05");
  EXPECT_EQ(MinutesToString(1439), "23:59");
}

TEST(ScheduleConversion, RequestToCoreAndBack) {
  struct Case {
    std::string_view name;
    ScheduleForm in;
    core::Schedule want;
    // What comes back is a normal form and may differ from the input: "2:00" returns as "02:00",
    // "1, 3,5" as "1,3,5", "L,15" as "15,L", and a single run loses its interval, 60 becoming 0.
    ScheduleForm back;
  };
  // Times are minutes after midnight: 02:00 is 120, 08:00 is 480, 08:30 is 510 and 18:00 is 1080.
  const std::vector<Case> cases{
      {"daily single run", Form(60, "*", "", "02:00", "02:00"), {.type = "daily", .time = {120}},
       Form(0, "*", "", "02:00", "02:00")},
      {"weekly with spaces", Form(60, "1, 3,5", "", "2:00", "2:00"), {.type = "weekly", .days = {1, 3, 5}, .time = {120}},
       Form(0, "1,3,5", "", "02:00", "02:00")},
      {"monthly last day", Form(60, "", "L,15", "02:00", "02:00"), {.type = "monthly", .days = {15, 31}, .time = {120}},
       Form(0, "", "15,L", "02:00", "02:00")},
      {"month days win", Form(60, "2", "5", "02:00", "02:00"), {.type = "monthly", .days = {5}, .time = {120}},
       Form(0, "", "5", "02:00", "02:00")},
      {"window", Form(60, "*", "", "08:00", "18:00"),
       {.type = "daily", .time_window = core::ScheduleWindow{{480}, {1080}, {60}}}, Form(60, "*", "", "08:00", "18:00")},
      {"short window", Form(60, "0,6", "", "08:00", "08:30"),
       {.type = "weekly", .days = {0, 6}, .time_window = core::ScheduleWindow{{480}, {510}, {60}}},
       Form(60, "0,6", "", "08:00", "08:30")},
  };
  for (const auto& c : cases) {
    auto got = ScheduleToConfig(c.in);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    // Success and a present schedule are two separate things: a disabled form converts without
    // error but holds nothing.
    ASSERT_TRUE(got->has_value()) << c.name;
    EXPECT_EQ(**got, c.want) << c.name;
    EXPECT_EQ(ConfigToSchedule(*got), c.back) << c.name;
  }
}

TEST(ScheduleConversion, DisabledAndRefused) {
  // The interval and weekdays are filled in to show that enable alone decides; the absent schedule
  // then maps to a default form.
  auto off = ScheduleToConfig(ScheduleForm{.enable = false, .interval = 60, .weekdays = "*"});
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->has_value());
  EXPECT_EQ(ConfigToSchedule(std::nullopt), ScheduleForm{});

  struct Case {
    std::string_view name;
    ScheduleForm in;
    std::string_view want;
  };
  // ValidateSchedule is not called first, so the errors are the conversion's own. The prefix tells
  // the step: "parse time" for equal texts, "parse start time" or "parse end time" for a window,
  // "validate schedule config" for the finished schedule.
  const std::vector<Case> cases{
      // The texts differ, the times do not: a window that ends where it starts.
      {"same time written twice ways", Form(60, "*", "", "9:00", "09:00"),
       "validate schedule config: endTime must be after startTime"},
      {"interval too long", Form(721, "*", "", "08:00", "18:00"), "validate schedule config: interval must be between"},
      {"bad time", Form(60, "*", "", "8", "18:00"), "parse start time: invalid time format"},
      {"bad end", Form(60, "*", "", "08:00", "18"), "parse end time: invalid time format"},
      {"bad single", Form(60, "*", "", "x", "x"), "parse time: invalid time format"},
      {"bad weekdays", Form(60, "7", "", "01:00", "01:00"), "parse weekdays: invalid schedule"},
      {"bad monthdays", Form(60, "", "L,L", "01:00", "01:00"), "parse monthdays: invalid schedule"},
  };
  for (const auto& c : cases) {
    auto got = ScheduleToConfig(c.in);
    ASSERT_FALSE(got) << c.name;
    EXPECT_THAT(got.error().message(), HasSubstr(c.want)) << c.name;
  }
}

TEST(RetentionCheck, OneModeOnly) {
  EXPECT_TRUE(ValidateRetention(std::nullopt));
  // A form with no mode set passes; the rule is one mode at most, not exactly one.
  EXPECT_TRUE(ValidateRetention(RetentionForm{}));
  EXPECT_TRUE(ValidateRetention(RetentionForm{.keep_days = 30}));
  auto two = ValidateRetention(RetentionForm{.keep_count = 3, .keep_days = 30});
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().message(), "only one retention mode can be specified (keepCount, keepDays, or advanced)");
  // The advanced form holds nothing but zeros and still counts as a second mode, because presence
  // is what is counted.
  EXPECT_FALSE(ValidateRetention(RetentionForm{.keep_count = 3, .advanced = AdvancedRetentionForm{}}));
}

TEST(RetentionBounds, Table) {
  struct Case {
    std::string_view name;
    RetentionForm in;
    bool ok;
  };
  // The limits are tried at their edge: a value on the limit passes, one past it is refused.
  const std::vector<Case> cases{
      {"keepDays 3650", {.keep_days = 3650}, true},
      {"keepDays 3651", {.keep_days = 3651}, false},
      {"keepCount -1", {.keep_count = -1}, false},
      {"advanced keepCount 1000", {.advanced = AdvancedRetentionForm{.keep_count = 1000}}, true},
      {"advanced keepCount 1001", {.advanced = AdvancedRetentionForm{.keep_count = 1001}}, false},
      {"advanced days 366", {.advanced = AdvancedRetentionForm{.days = 366}}, false},
      {"advanced weeks 53", {.advanced = AdvancedRetentionForm{.weeks = 53}}, false},
      {"advanced months 121", {.advanced = AdvancedRetentionForm{.months = 121}}, false},
      {"advanced years 51", {.advanced = AdvancedRetentionForm{.years = 51}}, false},
      {"advanced years 50", {.advanced = AdvancedRetentionForm{.years = 50}}, true},
  };
  // The type of the argument picks the CheckBounds overload: RetentionForm in the table,
  // ScheduleForm in the lines after it.
  for (const auto& c : cases) EXPECT_EQ(CheckBounds(c.in).has_value(), c.ok) << c.name;
  EXPECT_TRUE(CheckBounds(ScheduleForm{.interval = 0}));
  EXPECT_FALSE(CheckBounds(ScheduleForm{.interval = 4}));
  EXPECT_TRUE(CheckBounds(ScheduleForm{.interval = 720}));
  EXPECT_FALSE(CheckBounds(ScheduleForm{.interval = 721}));
}

TEST(RetentionConversion, RequestToCoreAndBack) {
  struct Case {
    std::string_view name;
    RetentionForm in;
    core::RetentionPolicy want;
    // Comparing text rather than the form also covers the writer: an absent count or day number is
    // written as null, while an absent "advanced" has no key.
    std::string back;  // the answer's JSON
  };
  const std::vector<Case> cases{
      {"days only", {.keep_days = 30}, {.keep_days = 30}, R"({"keepCount":null,"keepDays":30})"},
      {"count 0", {.keep_count = 0}, {}, R"({"keepCount":null,"keepDays":null})"},
      {"count 4", {.keep_count = 4}, {.keep_count = 4}, R"({"keepCount":4,"keepDays":null})"},
      {"advanced without periods", {.advanced = AdvancedRetentionForm{.keep_count = 5, .keep_days = 10}},
       {.keep_count = 5, .keep_days = 10},
       R"({"keepCount":null,"keepDays":null,"advanced":{"keepCount":5,"keepDays":10,"days":0,"weeks":0,"months":0,"years":0}})"},
      {"advanced with days", {.advanced = AdvancedRetentionForm{.days = 7}}, {.gfs = core::GFSPolicy{.days = 7}},
       R"({"keepCount":null,"keepDays":null,"advanced":{"keepCount":0,"keepDays":0,"days":7,"weeks":0,"months":0,"years":0}})"},
      {"none", {}, {}, R"({"keepCount":null,"keepDays":null})"},
  };
  for (const auto& c : cases) {
    auto got = RetentionToPolicy(c.in);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
    auto back = PolicyToRetention(*got);
    // Even a policy without rules gives a form. Only an absent policy gives none, as checked after
    // the loop.
    ASSERT_TRUE(back) << c.name;
    EXPECT_EQ(boost::json::serialize(boost::json::value_from(*back)), c.back) << c.name;
  }
  EXPECT_FALSE(PolicyToRetention(std::nullopt));
  // 4000 is past the limit of 3650, but CheckBounds is not called here, so the refusal comes from
  // the policy's own Validate.
  auto bad = RetentionToPolicy(RetentionForm{.keep_days = 4000});
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), HasSubstr("validate retention policy: "));
}

TEST(ScheduleForm, WireBytes) {
  EXPECT_EQ(boost::json::serialize(boost::json::value_from(Form(60, "*", "", "08:00", "18:00"))),
            R"({"enable":true,"interval":60,"weekdays":"*","monthdays":"","firstRunTime":"08:00","lastRunTime":"18:00"})");
  // A text where a number belongs makes the whole read fail instead of leaving the default in
  // place.
  auto read = brevane::jsonwire::DecodeText<ScheduleForm>(R"({"enable":true,"interval":"x"})");
  EXPECT_FALSE(read);
  auto ret = brevane::jsonwire::DecodeText<RetentionForm>(R"({"keepCount":null,"keepDays":7})");
  ASSERT_TRUE(ret);
  // A null reads as an absent count, so this body has one mode and not two.
  EXPECT_EQ(*ret, RetentionForm{.keep_days = 7});
}

}  // namespace
}  // namespace tavix::api::m365backup
