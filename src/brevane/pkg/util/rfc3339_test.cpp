/*
 * Checks reading and writing of RFC 3339 times. Tables of texts go through ParseRFC3339 and are
 * compared with a time, a refusal or the "out of range" message, and the last test sends times
 * through FormatRFC3339Nano and back.
 */
#include "brevane/pkg/util/rfc3339.h"

#include <gtest/gtest.h>

namespace brevane::util {
namespace {

using namespace std::chrono;

TEST(RFC3339Test, ParsesZonesAndFractions) {
  // The zoned cases name this same instant: 08:15:30 less one hour, and 02:45:30 plus four and a
  // half hours, both give 07:15:30 UTC.
  const Time base = sys_days(2026y / March / 1) + 7h + 15min + 30s;
  struct Case {
    std::string_view text;
    Time want;
  } cases[] = {
      {"2026-03-01T07:15:30Z", base},
      {"2026-03-01T08:15:30+01:00", base},
      {"2026-03-01T02:45:30-04:30", base},
      {"2026-03-01T07:15:30.25Z", base + 250ms},
      {"2026-03-01T07:15:30.000000001Z", base + 1ns},
  };
  for (const auto& c : cases) {
    auto got = ParseRFC3339(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(RFC3339Test, RefusesWhatIsNotATime) {
  // 30 February has the right form but is no calendar day. The fraction must have one to nine
  // digits, so a bare dot and a tenth digit are both refused.
  for (std::string_view text : {"", "web", "2026-03-01", "2026-03-01T07:15:30", "2026-02-30T07:15:30Z",
                                "2026-03-01T07:15:30.Z", "2026-03-01T07:15:30.1234567891Z", "2026-03-01T07:15:30Zjunk",
                                "1709277330"}) {
    EXPECT_FALSE(ParseRFC3339(text)) << text;
  }
}

// The limits are those of a signed 64-bit count of nanoseconds: 2^63 - 1 of them is
// 9223372036.854775807 seconds after 1970. The offset counts before the check, so 00:12:44+00:01
// is 00:11:44 UTC and falls below the minimum.
TEST(RFC3339Test, RefusesTimesOutsideTheClocksRange) {
  const std::string range = "out of range";
  struct Case {
    std::string_view text;
    bool ok;
  } cases[] = {
      {"9999-12-31T23:59:59Z", false},
      {"2262-04-11T23:47:17Z", false},
      {"2262-04-11T23:47:16.854775808Z", false},
      {"2262-04-11T23:47:16.854775807Z", true},
      {"2262-04-11T23:47:16Z", true},
      {"0000-01-01T00:00:00Z", false},
      {"0001-01-01T00:00:00Z", false},
      {"1677-09-21T00:12:43.145224192Z", true},
      {"1677-09-21T00:12:43.145224191Z", false},
      {"1677-09-21T00:12:43Z", false},
      {"1677-09-21T01:12:44+01:00", true},
      {"1677-09-21T00:12:44+00:01", false},
      {"2262-04-11T23:47:16-00:01", false},
  };
  for (const auto& c : cases) {
    auto got = ParseRFC3339(c.text);
    EXPECT_EQ(got.has_value(), c.ok) << c.text;
    if (!got) {
      EXPECT_NE(got.error().message().find(range), std::string::npos) << got.error().message();
    }
  }
  EXPECT_EQ(*ParseRFC3339("2262-04-11T23:47:16.854775807Z"), Time::max());
  EXPECT_EQ(*ParseRFC3339("1677-09-21T00:12:43.145224192Z"), Time::min());
}

TEST(RFC3339Test, FormatsRoundTripInTheLocalZone) {
  for (auto t : {Time(sys_days(2026y / March / 1) + 7h + 15min + 30s + 123456789ns), Time(sys_days(2026y / July / 9) + 1h),
                 Time(sys_days(2026y / July / 9) + 1h + 500ms)}) {
    std::string text = FormatRFC3339Nano(t);
    auto back = ParseRFC3339(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, t) << text;
  }
  // Date, "T" and time of day take 19 characters, so the fraction's dot stands at index 19.
  EXPECT_EQ(FormatRFC3339Nano(Time(sys_days(2026y / July / 9) + 1h + 500ms)).find(".5"), 19u);
}

}  // namespace
}  // namespace brevane::util
