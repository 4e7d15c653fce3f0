/*
 * Checks ParseMailDate against a table of header texts, each with the UTC instant it must give or
 * with none where it must be refused.
 */
#include "pkg/protect/m365backup/browse/maildate/maildate.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace tavix::m365backup::browse {
namespace {

// The accepted rows cover zones on both sides of UTC, folded lines, comments, letter case and
// short years; the refused ones each break one rule of an otherwise plausible date, or are no mail
// date at all.
TEST(ParseMailDate, Table) {
  using namespace std::chrono;
  // Takes UTC values, so the zone is already worked out by hand: 09:55:06 -0600 is expected as
  // 15:55:06. It returns an optional to sit beside the nullopt rows.
  auto at = [](int y, unsigned m, unsigned d, int hh, int mm, int ss) -> std::optional<MailTime> {
    return time_point_cast<microseconds>(sys_days{year{y} / month{m} / day{d}} + hours{hh} + minutes{mm} + seconds{ss});
  };
  struct Case {
    std::string_view text;
    std::optional<MailTime> want;
  };
  const std::vector<Case> cases{
      {"Mon, 4 Mar 2024 10:00:00 +0000", at(2024, 3, 4, 10, 0, 0)},
      {"4 Mar 2024 10:00:00 +0100", at(2024, 3, 4, 9, 0, 0)},
      {"Tue, 05 Mar 2024 23:30 -0230", at(2024, 3, 6, 2, 0, 0)},
      {"Fri, 21 Nov 1997 09:55:06 -0600", at(1997, 11, 21, 15, 55, 6)},
      {"Thu,\r\n 13\r\n Feb\r\n 1969\r\n 23:32\r\n -0330 (Newfoundland Time)", at(1969, 2, 14, 3, 2, 0)},
      {"21 Nov 97 09:55:06 GMT", at(1997, 11, 21, 9, 55, 6)},
      {"21 Nov 03 09:55:06 PST", at(2003, 11, 21, 17, 55, 6)},
      {"21 Nov 103 09:55:06 EDT", at(2003, 11, 21, 13, 55, 6)},
      {"(comment) Mon, 4 Mar 2024 10:00:00 Z", at(2024, 3, 4, 10, 0, 0)},
      {"mon, 4 mar 2024 10:00:00 +0000", at(2024, 3, 4, 10, 0, 0)},
      {"", std::nullopt},
      {"yesterday", std::nullopt},
      {"Mon 4 Mar 2024 10:00:00 +0000", std::nullopt},    // day name without comma
      {"Mon, 31 Feb 2024 10:00:00 +0000", std::nullopt},  // no such day
      {"Mon, 4 Mar 2024 25:00:00 +0000", std::nullopt},   // no such hour
      {"Mon, 4 Mar 2024 10:00:00", std::nullopt},         // no zone
      {"Mon, 4 Mar 2024 10:00:00 +00000", std::nullopt},  // zone too long
      {"Mon, 4 Mar 2024 10:00:00 +0000 trailing", std::nullopt},
      {"Mon, 4 Mar 2024 10:00:00 +0000 (open", std::nullopt},
      {"2024-03-04T10:00:00Z", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = ParseMailDate(c.text);
    EXPECT_EQ(got.has_value(), c.want.has_value()) << c.text;
    // EXPECT_EQ does not stop the test, so both optionals are checked again before they are read.
    if (got && c.want) {
      // Comparing tick counts makes a mismatch print as plain numbers, next to the text of the
      // row.
      EXPECT_EQ(got->time_since_epoch().count(), c.want->time_since_epoch().count()) << c.text;
    }
  }
}

}  // namespace
}  // namespace tavix::m365backup::browse
