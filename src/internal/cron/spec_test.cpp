/*
 * Checks expression parsing and the computation of the next run, mostly through tables of cases.
 * Wall-clock strings are turned into instants in a named zone, passed to Next, and the answer is
 * formatted back in the same zone for comparison. That keeps the expectations readable and
 * independent of the machine's own zone. The last test changes the process-wide local zone and
 * puts it back.
 */
#include "internal/cron/spec.h"

#include <gtest/gtest.h>

#include "pellix/testing/matchers.h"

namespace tavix::cron {
namespace {

using namespace std::chrono_literals;

const date::time_zone* Zone(std::string_view name) { return date::locate_zone(std::string(name)); }

// A wall-clock time ("2026-03-29 01:30:00") of the zone, earliest occurrence.
std::chrono::sys_seconds At(std::string_view wall, const date::time_zone* zone) {
  std::istringstream in{std::string(wall)};
  date::local_seconds local;
  in >> date::parse("%F %T", local);
  // Only records the failure, with the offending text, and lets the caller go on.
  EXPECT_FALSE(in.fail()) << wall;
  // The choice matters for a repeated hour: 02:30 in Berlin on 2026-10-25 exists as 00:30 UTC and
  // as 01:30 UTC, and this takes the former. Without a choice the library throws for an ambiguous
  // time.
  return date::zoned_seconds(zone, local, date::choose::earliest).get_sys_time();
}

// The abbreviation is part of the result because the clock reading alone cannot tell the two
// occurrences of a repeated hour apart: CEST is the first, CET the second.
std::string Wall(std::chrono::sys_seconds t, const date::time_zone* zone) {
  return date::format("%F %T %Z", date::zoned_seconds(zone, t));
}

TEST(ParseSpec, NextRunTable) {
  struct Case {
    std::string_view spec;
    std::string_view zone;
    std::string_view after;  // wall-clock time of the zone
    std::string_view want;   // wall-clock time and abbreviation
  };
  // Some rows worth tracing: 10-20/5 allows days 10, 15 and 20, so from the 11th the answer is the
  // 15th. 2026-01-01 is a Thursday, so "13 * 5" is satisfied by Friday the 2nd, long before the
  // 13th. A start of exactly 10:00:30 with seconds 30 gives 10:01:30, because the result must be
  // strictly later. The 29 February row has to search on to 2028, the next leap year.
  const std::vector<Case> cases{
      // The first field is the seconds.
      {"30 * * * * *", "Etc/UTC", "2026-01-01 10:00:00", "2026-01-01 10:00:30 UTC"},
      {"30 * * * * *", "Etc/UTC", "2026-01-01 10:00:30", "2026-01-01 10:01:30 UTC"},
      {"*/15 * * * * *", "Etc/UTC", "2026-01-01 10:00:16", "2026-01-01 10:00:30 UTC"},
      {"0 30 2 * * *", "Etc/UTC", "2026-01-01 03:00:00", "2026-01-02 02:30:00 UTC"},
      {"15 8 0 * * *", "Etc/UTC", "2026-01-01 00:08:14", "2026-01-01 00:08:15 UTC"},
      // Descriptors.
      {"@daily", "Etc/UTC", "2026-01-01 10:00:00", "2026-01-02 00:00:00 UTC"},
      {"@midnight", "Etc/UTC", "2026-01-01 00:00:00", "2026-01-02 00:00:00 UTC"},
      {"@hourly", "Etc/UTC", "2026-01-01 10:59:59", "2026-01-01 11:00:00 UTC"},
      {"@weekly", "Etc/UTC", "2026-01-01 10:00:00", "2026-01-04 00:00:00 UTC"},  // a Sunday
      {"@monthly", "Etc/UTC", "2026-01-15 10:00:00", "2026-02-01 00:00:00 UTC"},
      {"@yearly", "Etc/UTC", "2026-01-15 10:00:00", "2027-01-01 00:00:00 UTC"},
      {"@every 1s", "Etc/UTC", "2026-01-01 10:00:00", "2026-01-01 10:00:01 UTC"},
      {"@every 4h", "Etc/UTC", "2026-01-01 10:00:00", "2026-01-01 14:00:00 UTC"},
      {"@every 1h30m", "Etc/UTC", "2026-01-01 10:00:00", "2026-01-01 11:30:00 UTC"},
      // Names, lists, ranges and steps.
      {"0 0 9 * JAN-MAR MON,fri", "Etc/UTC", "2026-01-01 10:00:00", "2026-01-02 09:00:00 UTC"},
      {"0 0 12 * * 7", "Etc/UTC", "2026-01-01 10:00:00", "2026-01-04 12:00:00 UTC"},
      {"0 0 0 10-20/5 * ?", "Etc/UTC", "2026-01-11 00:00:00", "2026-01-15 00:00:00 UTC"},
      {"0 0 0 29 2 *", "Etc/UTC", "2026-01-01 00:00:00", "2028-02-29 00:00:00 UTC"},
      // Both day fields restricted: either one runs.
      {"0 0 0 13 * 5", "Etc/UTC", "2026-01-01 00:00:00", "2026-01-02 00:00:00 UTC"},
      // Wall-clock times of the zone, across daylight-saving changes.
      {"0 0 3 * * *", "Asia/Taipei", "2026-01-01 04:00:00", "2026-01-02 03:00:00 CST"},
      {"0 30 2 * * *", "Europe/Berlin", "2026-03-29 00:00:00", "2026-03-30 02:30:00 CEST"},  // 02:30 skipped that day
      {"0 30 2 * * *", "Europe/Berlin", "2026-10-25 00:00:00", "2026-10-25 02:30:00 CEST"},  // first occurrence
  };
  for (const auto& c : cases) {
    auto spec = ParseSpec(c.spec);
    // ASSERT leaves the whole test, so a row that does not parse hides the rows after it; a wrong
    // time below is only recorded and the loop goes on.
    ASSERT_TRUE(spec) << c.spec << ": " << spec.error().message();
    const auto* zone = Zone(c.zone);
    auto next = spec->Next(At(c.after, zone), zone);
    ASSERT_TRUE(next) << c.spec;
    EXPECT_EQ(Wall(*next, zone), c.want) << c.spec << " after " << c.after;
  }
}

TEST(ParseSpec, SecondOccurrenceOfARepeatedHourDoesNotRunAgain) {
  const auto* berlin = Zone("Europe/Berlin");
  auto spec = ParseSpec("0 30 2 * * *");
  ASSERT_TRUE(spec);
  // 02:30 CEST has run; the clock falls back and 02:30 CET comes again.
  auto first = At("2026-10-25 02:30:00", berlin);
  auto next = spec->Next(first, berlin);
  ASSERT_TRUE(next);
  EXPECT_EQ(Wall(*next, berlin), "2026-10-26 02:30:00 CET");
}

TEST(ParseSpec, RefusedExpressions) {
  struct Case {
    std::string_view spec;
    std::string_view message;  // part of the error text
  };
  // The limits differ by field: 60 is too large for seconds, 24 for hours, and 0 too small for a
  // day of month, while weekdays go up to 7. "?" is refused here because it stands in the seconds
  // field. "@daily 0" shows that a descriptor has to match as a whole.
  const std::vector<Case> cases{
      {"", "empty spec string"},
      {"   ", "empty spec string"},
      {"0 0 * * *", "expected exactly 6 fields, found 5: [0 0 * * *]"},
      {"0 0 0 * * * *", "expected exactly 6 fields, found 7"},
      {"60 * * * * *", "above maximum"},
      {"* * 24 * * *", "above maximum"},
      {"* * * 0 * *", "below minimum"},
      {"* * * * 13 *", "above maximum"},
      {"* * * * * 8", "above maximum"},
      {"5-1 * * * * *", "beyond end of range"},
      {"*/0 * * * * *", "positive"},
      {"a * * * * *", "failed to parse int from a"},
      {"? * * * * *", "failed to parse int from ?"},
      {"@fortnightly", "unrecognized descriptor"},
      {"@daily 0", "unrecognized descriptor"},
      {"@every", "failed to parse duration"},
      {"@every 0s", "not positive"},
      {"@every 5", "missing unit"},
      {"@every 5d", "unknown unit"},
  };
  for (const auto& c : cases) {
    auto spec = ParseSpec(c.spec);
    ASSERT_FALSE(spec) << "\"" << c.spec << "\" parsed";
    EXPECT_TRUE(pellix::Is(spec.error(), kBadSpec)) << c.spec;
    // Looks for a fragment, so the wording around it may change without breaking the table.
    EXPECT_NE(spec.error().message().find(c.message), std::string::npos)
        << "\"" << c.spec << "\": " << spec.error().message();
  }
}

TEST(ParseSpec, EveryRoundsToWholeSecondsOfAtLeastOne) {
  struct Case {
    std::string_view spec;
    std::chrono::seconds want;
  };
  // Fractions are cut off: 1.5s becomes 1s, while 1.5m is exactly 90s. 500ms would be cut to zero
  // and is raised to one second, unlike "@every 0s", which is refused.
  for (const auto& c : std::vector<Case>{{"@every 1s", 1s}, {"@every 500ms", 1s}, {"@every 1.5s", 1s},
                                         {"@every 90s", 90s}, {"@every 1.5m", 90s}, {"@every 4h", 4h}}) {
    auto spec = ParseSpec(c.spec);
    ASSERT_TRUE(spec) << c.spec;
    EXPECT_EQ(spec->every(), c.want) << c.spec;
  }
  // Counted from the time asked about, not from a calendar.
  auto spec = ParseSpec("@every 4h");
  ASSERT_TRUE(spec);
  const auto t = std::chrono::sys_seconds(std::chrono::seconds(1'000'000'007));
  // The 300ms are dropped before the interval is added, so the result falls on a whole second. A
  // null zone is enough here because a fixed interval needs no wall clock.
  EXPECT_EQ(spec->Next(t + 300ms, nullptr), t + 4h);
}

TEST(ParseSpec, ImpossibleDateHasNoNextRun) {
  auto spec = ParseSpec("0 0 0 30 2 *");
  // Parsing succeeds because 30 and 2 are each within the range of their own field; only the
  // search for a date finds that they never meet.
  ASSERT_TRUE(spec);
  // The current time will do as a start, since the answer is the same on any date.
  EXPECT_FALSE(spec->Next(std::chrono::system_clock::now(), Zone("Etc/UTC")));
}

TEST(LocalZone, ReplacedAtomically) {
  // Kept for the last line: the zone belongs to the process, so a change left behind would reach
  // other tests run in it.
  const auto* before = LocalZone();
  ASSERT_NE(before, nullptr);
  SetLocalZone(Zone("Asia/Taipei"));
  EXPECT_EQ(LocalZone()->name(), "Asia/Taipei");
  SetLocalZone(nullptr);  // ignored
  EXPECT_EQ(LocalZone()->name(), "Asia/Taipei");
  SetLocalZone(before);
}

}  // namespace
}  // namespace tavix::cron
