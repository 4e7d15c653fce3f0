/*
 * Pins down the calendar arithmetic, the limits, the error texts and the JSON forms of the
 * retention settings. Most tests run a table of cases through one loop, and the expected instants
 * are written in UTC even where a zone is involved. Error messages and serialized JSON are
 * compared as whole strings, so a change of wording or key order fails here.
 */
#include "internal/model/worm.h"

#include <gtest/gtest.h>

#include <boost/json/value_from.hpp>

#include <limits>

#include <date/tz.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace tavix::model {
namespace {

using namespace std::chrono;

// Midnight UTC of the given date; the tests add hours and minutes to it.
Time Day(int y, unsigned m, unsigned d) { return Time{sys_days{year{y} / month{m} / day{d}}}; }
// Does no checking, so invalid counts and units can be built as well.
WormDuration D(std::int64_t v, std::string unit) { return {v, std::move(unit)}; }

TEST(Worm, AddToRollsMissingDaysOver) {
  EXPECT_EQ(D(1, "month").AddTo(Day(2023, 1, 31)), Day(2023, 3, 3));
  // February 2024 has 29 days, so 1 February plus 30 days is 2 March, a day earlier than in 2023.
  EXPECT_EQ(D(1, "month").AddTo(Day(2024, 1, 31)), Day(2024, 3, 2));
  EXPECT_EQ(D(1, "year").AddTo(Day(2024, 2, 29)), Day(2025, 3, 1));
  // Going back rolls over forwards too: 31 February 2024 becomes 2 March.
  EXPECT_EQ(D(-1, "month").AddTo(Day(2024, 3, 31)), Day(2024, 3, 2));
  EXPECT_EQ(D(90, "minute").AddTo(Day(2024, 1, 1)), Day(2024, 1, 1) + minutes{90});
  EXPECT_EQ(D(2, "day").AddTo(Day(2024, 12, 31) + hours{5}), Day(2025, 1, 2) + hours{5});
  // An unknown unit moves nothing.
  EXPECT_EQ(D(2, "week").AddTo(Day(2024, 1, 1)), Day(2024, 1, 1));
  // The extremes would overflow if multiplied; 53568001 is the first count above the limit. Each
  // must leave the time unchanged in every unit.
  for (std::int64_t huge :
       {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min(), std::int64_t{53568001}}) {
    for (const char* unit : {"minute", "hour", "day", "month", "year"}) {
      EXPECT_EQ(D(huge, unit).AddTo(Day(2024, 1, 1)), Day(2024, 1, 1)) << huge << " " << unit;
    }
  }
}

TEST(Worm, AddToCountsCalendarUnitsInTheTimesZone) {
  // Needs a time zone database on the machine; locate_zone throws if it cannot find the zone.
  const date::time_zone* berlin = date::locate_zone("Europe/Berlin");
  const date::time_zone* new_york = date::locate_zone("America/New_York");
  struct Case {
    const char* name;
    WormDuration d;
    Time from;
    const date::time_zone* zone;
    Time want;
  } cases[] = {
      // 00:30 on 1 February in Berlin: one month later is 00:30 on 1 March there.
      {"month from the last day in UTC", D(1, "month"), Day(2024, 1, 31) + hours{23} + minutes{30}, berlin,
       Day(2024, 2, 29) + hours{23} + minutes{30}},
      {"month without a zone", D(1, "month"), Day(2024, 1, 31) + hours{23} + minutes{30}, nullptr,
       Day(2024, 3, 2) + hours{23} + minutes{30}},
      {"day across spring forward is 23 hours", D(1, "day"), Day(2024, 3, 30) + hours{11}, berlin,
       Day(2024, 3, 30) + hours{11 + 23}},
      {"day across fall back is 25 hours", D(1, "day"), Day(2024, 10, 26) + hours{10}, berlin,
       Day(2024, 10, 26) + hours{10 + 25}},
      {"hours stay elapsed time", D(24, "hour"), Day(2024, 3, 30) + hours{11}, berlin, Day(2024, 3, 30) + hours{11 + 24}},
      // 22:00 on 29 February in New York: the missing 29 February 2025 rolls over to 1 March.
      {"year from a leap day west of UTC", D(1, "year"), Day(2024, 3, 1) + hours{3}, new_york, Day(2025, 3, 2) + hours{3}},
      // 02:30 on 31 March 2024 does not exist in Berlin: read with winter time, 03:30 summer time.
      {"day into the skipped hour", D(1, "day"), Day(2024, 3, 30) + hours{1} + minutes{30}, berlin,
       Day(2024, 3, 31) + hours{1} + minutes{30}},
      // 02:30 on 27 October 2024 happens twice in Berlin: the earlier one (summer time).
      {"day into the repeated hour", D(1, "day"), Day(2024, 10, 26) + minutes{30}, berlin, Day(2024, 10, 27) + minutes{30}},
  };
  for (const auto& c : cases) {
    // Adds the case name to a failure, since the loop gives every case the same line.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.d.AddTo(c.from, c.zone), c.want);
  }
  // Repeats the first case through ExpiryFrom, which shows that the zone is passed on to AddTo.
  const WormRetention month{.duration = D(1, "month")};
  EXPECT_EQ(month.ExpiryFrom(Day(2024, 1, 31) + hours{23} + minutes{30}, berlin), Day(2024, 2, 29) + hours{23} + minutes{30});
  const AutoWriteLock lock{.lock_after = {.duration = D(1, "day")}};
  // 11:00 UTC is noon in Berlin on 30 March; noon the next day is already summer time, 10:00 UTC,
  // so only 23 hours pass.
  EXPECT_EQ(lock.AutoLockAt(Day(2024, 3, 30) + hours{11}, berlin), Day(2024, 3, 31) + hours{10});
}

// Runs each duration through both limits, since a lock delay may span at most 3650 days but a
// retention about 100 years. The cases sit in pairs around each edge: 87600 hours are exactly 3650
// days and 87601 are too many, while 876600 hours are 36525 days, the first span too long for a
// retention. 119 months pass as a delay because they end 3621 days after the reference, and 120
// months end at 3652.
TEST(Worm, LockDelayAndRetentionLimits) {
  struct Case {
    WormDuration d;
    bool delay_valid, retention_valid;
  } cases[] = {
      {D(3650, "day"), true, true},        {D(3651, "day"), false, true},        {D(9, "year"), true, true},
      {D(10, "year"), false, true},        {D(119, "month"), true, true},        {D(120, "month"), false, true},
      {D(5256000, "minute"), true, true},  {D(87600, "hour"), true, true},       {D(87601, "hour"), false, true},
      {D(3000000, "hour"), false, false},  {D(100, "year"), false, true},        {D(101, "year"), false, false},
      {D(1200, "month"), false, true},     {D(1201, "month"), false, false},     {D(36524, "day"), false, true},
      {D(36525, "day"), false, false},     {D(52595999, "minute"), false, true}, {D(876599, "hour"), false, true},
      {D(876600, "hour"), false, false},   {D(0, "day"), false, false},          {D(-1, "minute"), false, false},
      {D(1, "week"), false, false},        {D(1, "Day"), false, false},          {D(53568001, "minute"), false, false},
      {D(53568000, "year"), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.d.value) + " " + c.d.unit);
    EXPECT_EQ(WormLockAfter{.duration = c.d}.Valid(), c.delay_valid);
    auto st = WormRetention{.duration = c.d}.Validate();
    EXPECT_EQ(st.has_value(), c.retention_valid);
    // The same text covers every cause, be it count, unit or span.
    if (!st) {
      EXPECT_EQ(st.error().message(), "invalid retention");
    }
  }
  EXPECT_TRUE(WormLockAfter{.immediately = true}.Valid());
  // With neither a flag nor a duration set, both types are invalid, so a default-constructed
  // setting never passes.
  EXPECT_FALSE(WormLockAfter{}.Valid());
  EXPECT_TRUE(WormRetention{.forever = true}.Validate());
  EXPECT_FALSE(WormRetention{}.Validate());
}

// Each failing case breaks one part of an otherwise valid setting, so the message shows which
// check refused it. An empty `error` means the setting must pass.
TEST(Worm, SettingsValidation) {
  AutoWriteLock good{.lock_status = "immutable", .lock_after = {.duration = D(2, "day")}, .retention = {.forever = true}};
  struct Case {
    WormDriveConfig c;
    std::string error;
  } cases[] = {
      {{.mode = "compliance", .auto_write_lock = good}, ""},
      {{.mode = "enterprise"}, ""},
      {{.mode = "strict"}, "invalid worm mode \"strict\""},
      {{.mode = "enterprise", .auto_write_lock = AutoWriteLock{good.lock_status + "x", good.lock_after, good.retention}},
       "invalid autoWriteLock lockStatus \"immutablex\""},
      {{.mode = "enterprise", .auto_write_lock = AutoWriteLock{"appendOnly", {}, good.retention}},
       "invalid autoWriteLock lockAfter"},
      {{.mode = "enterprise", .auto_write_lock = AutoWriteLock{"appendOnly", good.lock_after, {}}},
       "invalid autoWriteLock retention"},
  };
  for (const auto& c : cases) {
    auto st = c.c.Validate();
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      // ASSERT stops the test here, because a successful status has no error to read.
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.error);
    }
  }
}

TEST(Worm, ExpiryRules) {
  // Noon on a leap day; 2124 is a leap year as well, so the 100-year limit falls on 29 February at
  // noon without rolling over.
  Time now = Day(2024, 2, 29) + hours{12};
  // The present instant is already too late: the end must lie strictly ahead.
  EXPECT_EQ(ValidateExpiry(now, now).error().message(), "expiresAt must be in the future");
  EXPECT_TRUE(ValidateExpiry(D(100, "year").AddTo(now), now));
  // The limit itself passes above; one second beyond it fails.
  EXPECT_EQ(ValidateExpiry(D(100, "year").AddTo(now) + seconds{1}, now).error().message(),
            "expiresAt exceeds the maximum retention of 100 years");
  // `forever` wins although a duration is set too.
  EXPECT_FALSE((WormRetention{.forever = true, .duration = D(1, "day")}.ExpiryFrom(now)));
  EXPECT_EQ((WormRetention{.duration = D(1, "day")}.ExpiryFrom(now)), now + days{1});
  // An immediate lock has no later instant to report.
  EXPECT_FALSE((AutoWriteLock{.lock_after = {.immediately = true}}.AutoLockAt(now)));
  EXPECT_EQ((AutoWriteLock{.lock_after = {.duration = D(3, "hour")}}.AutoLockAt(now)), now + hours{3});

  WormFile f{.lock_status = "appendOnly", .expires_at = now};
  // The status changes at the expiry instant itself; a second earlier the stored one still shows.
  EXPECT_EQ(f.Status(now), "expired");
  EXPECT_EQ(f.Status(now - seconds{1}), "appendOnly");
  // Without an expiry the same instant no longer reads as expired.
  f.expires_at.reset();
  EXPECT_EQ(f.Status(now), "appendOnly");
  EXPECT_EQ(WormModeToPB("compliance"), PropWorm::kCompliance);
  // Modes are case-sensitive.
  EXPECT_EQ(WormModeToPB("Compliance"), PropWorm::kUnspecified);
}

// Covers reading, writing and a full round trip. The parser cases include an unknown key, which is
// ignored, and null, which reads as an empty word and is refused.
TEST(Worm, JsonForms) {
  struct Case {
    std::string json;
    std::string error;
    WormLockAfter want;
  } cases[] = {
      {R"("immediately")", "", {.immediately = true}},
      {R"("now")", "invalid lockAfter \"now\"", {}},
      {R"(null)", "invalid lockAfter \"\"", {}},
      {R"({"value": 2, "unit": "day", "extra": 1})", "", {.duration = D(2, "day")}},
      {R"({"value": "2"})", "json: cannot unmarshal string into field value of type int64", {}},
  };
  for (const auto& c : cases) {
    // All inputs are well-formed JSON, so an error comes from ParseWormLockAfter and not from
    // parse, which would throw.
    auto got = ParseWormLockAfter(boost::json::parse(c.json));
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.json << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.json;
    } else {
      ASSERT_FALSE(got) << c.json;
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
  // The word must match exactly; a trailing space is not trimmed.
  EXPECT_EQ(ParseWormRetention(boost::json::parse(R"("forever ")")).error().message(), "invalid retention \"forever \"");
  // The duration is dropped when the flag is set, so this value would not come back equal after a
  // round trip.
  EXPECT_EQ(boost::json::serialize(boost::json::value_from(WormRetention{.forever = true, .duration = D(1, "year")})),
            R"("forever")");
  EXPECT_EQ(boost::json::serialize(boost::json::value_from(WormLockAfter{})), "null");

  WormDriveConfig c{.mode = "enterprise",
                    .auto_write_lock = AutoWriteLock{"immutable", {.immediately = true}, {.duration = D(7, "day")}}};
  std::string text = boost::json::serialize(boost::json::value_from(c));
  // Boost.JSON objects keep insertion order, so the text also fixes the order in which the writers
  // add the keys.
  EXPECT_EQ(
      text,
      R"({"mode":"enterprise","autoWriteLock":{"lockStatus":"immutable","lockAfter":"immediately","retention":{"value":7,"unit":"day"}}})");
  auto back = ParseWormDriveConfig(boost::json::parse(text));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, c);
  // Without an automatic lock the key is missing altogether, not null.
  EXPECT_EQ(boost::json::serialize(boost::json::value_from(WormDriveConfig{.mode = "compliance"})), R"({"mode":"compliance"})");

  // An absent expiry is written as null, while the absent containsLocked is left out.
  EXPECT_EQ(
      boost::json::serialize(boost::json::value_from(WormFileEmbed{.lock_status = "editable", .auto_lock_at = Day(2024, 1, 2)})),
      R"({"lockStatus":"editable","expiresAt":null,"autoLockAt":"2024-01-02T00:00:00Z"})");
}

}  // namespace
}  // namespace tavix::model
