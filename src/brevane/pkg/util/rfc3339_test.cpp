#include "brevane/pkg/util/rfc3339.h"

#include <gtest/gtest.h>

namespace brevane::util {
namespace {

using namespace std::chrono;

TEST(RFC3339Test, ParsesZonesAndFractions) {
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
  for (std::string_view text : {"", "web", "2026-03-01", "2026-03-01T07:15:30", "2026-02-30T07:15:30Z",
                                "2026-03-01T07:15:30.Z", "2026-03-01T07:15:30.1234567891Z", "2026-03-01T07:15:30Zjunk",
                                "1709277330"}) {
    EXPECT_FALSE(ParseRFC3339(text)) << text;
  }
}

TEST(RFC3339Test, FormatsRoundTripInTheLocalZone) {
  for (auto t : {Time(sys_days(2026y / March / 1) + 7h + 15min + 30s + 123456789ns), Time(sys_days(2026y / July / 9) + 1h),
                 Time(sys_days(2026y / July / 9) + 1h + 500ms)}) {
    std::string text = FormatRFC3339Nano(t);
    auto back = ParseRFC3339(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, t) << text;
  }
  EXPECT_EQ(FormatRFC3339Nano(Time(sys_days(2026y / July / 9) + 1h + 500ms)).find(".5"), 19u);
}

}  // namespace
}  // namespace brevane::util
