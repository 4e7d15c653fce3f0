// Schedules: their rules, their JSON form, and the first trigger after an instant in a
// zone with daylight-saving changes.
#include "pkg/protect/m365backup/schedule.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value_from.hpp>
#include <date/date.h>
#include <date/tz.h>

#include "brevane/pkg/jsonwire/jsonwire.h"
#include "internal/cron/spec.h"

namespace tavix::m365backup {
namespace {

using std::chrono::microseconds;

// This zone is UTC+1 in winter (CET) and UTC+2 in summer (CEST); locate_zone throws if the time
// zone database does not know the name.
const date::time_zone* Berlin() { return date::locate_zone("Europe/Berlin"); }

// A local reading "YYYY-MM-DD HH:MM[:SS]" of the zone (first occurrence when it repeats).
Time Local(const date::time_zone* zone, const std::string& text) {
  std::istringstream in(text);
  // A reading to the minute such as "2027-01-10 02:00" has 16 characters; a longer one carries
  // seconds and needs %T in place of %R.
  date::local_seconds lt;
  in >> date::parse(text.size() > 16 ? "%F %T" : "%F %R", lt);
  EXPECT_FALSE(in.fail()) << text;
  return std::chrono::time_point_cast<microseconds>(zone->to_sys(lt, date::choose::earliest));
}

// The zone abbreviation tells the two passes of a repeated hour apart. Seconds are not printed, so
// this text alone cannot show that a trigger falls on the full minute.
std::string LocalText(const date::time_zone* zone, Time t) {
  return date::format("%F %R %Z", date::make_zoned(zone, std::chrono::floor<std::chrono::seconds>(t)));
}

// Flooring to seconds keeps %T from printing a fraction. UTC has no repeated hours, which suits
// the tests around the autumn change.
std::string UtcText(Time t) { return date::format("%FT%TZ", std::chrono::floor<std::chrono::seconds>(t)); }

// The days stay empty, since Validate refuses a daily schedule that has some.
Schedule Daily(int time) { return Schedule{.type = "daily", .time = {time}}; }
Schedule Weekly(std::vector<int> days, int time) { return Schedule{.type = "weekly", .days = std::move(days), .time = {time}}; }
Schedule Monthly(std::vector<int> days, int time) {
  return Schedule{.type = "monthly", .days = std::move(days), .time = {time}};
}
// Turns a single-time schedule into a window one. Its time is cleared because Validate refuses a
// time other than 0 beside a window, so the time given to the inner helper does not matter.
Schedule Window(Schedule s, int start, int end, int interval) {
  s.time = {};
  s.time_window = ScheduleWindow{{start}, {end}, {interval}};
  return s;
}

struct NextCase {
  std::string name;
  Schedule schedule;
  std::string from;  // local reading in Berlin
  std::string want;  // local reading in Berlin with its zone abbreviation
};

TEST(CalculateNextTrigger, SingleTimeOfDay) {
  // In minutes after midnight, 120 is 02:00, 150 is 02:30, 540 is 09:00, 600 is 10:00 and 1439 is
  // 23:59. 2027-01-04 is a Monday, which the weekly cases build on.
  const std::vector<NextCase> cases{
      {"daily at the trigger time goes to tomorrow", Daily(120), "2027-01-10 02:00", "2027-01-11 02:00 CET"},
      {"daily just before the trigger time", Daily(120), "2027-01-10 01:59:59", "2027-01-10 02:00 CET"},
      {"daily at midnight", Daily(0), "2027-01-10 00:00", "2027-01-11 00:00 CET"},
      {"weekly Monday from a Monday after the time", Weekly({1}, 540), "2027-01-04 10:00", "2027-01-11 09:00 CET"},
      {"weekly Monday from a Monday before the time", Weekly({1}, 540), "2027-01-04 08:00", "2027-01-04 09:00 CET"},
      {"weekly Sunday and Wednesday from Monday", Weekly({0, 3}, 0), "2027-01-04 10:00", "2027-01-06 00:00 CET"},
      {"weekly Saturday from Sunday", Weekly({6}, 1439), "2027-01-03 12:00", "2027-01-09 23:59 CET"},
      {"monthly 31 skips February", Monthly({31}, 600), "2027-01-31 11:00", "2027-03-31 10:00 CEST"},
      {"monthly 15 and 31 from January 31", Monthly({15, 31}, 600), "2027-01-31 11:00", "2027-02-15 10:00 CET"},
      {"monthly 30 from February 10", Monthly({30}, 600), "2027-02-10 08:00", "2027-03-30 10:00 CEST"},
      {"monthly 29 skips a common February", Monthly({29}, 600), "2027-02-01 08:00", "2027-03-29 10:00 CEST"},
      {"monthly 29 in a leap February", Monthly({29}, 600), "2028-02-01 08:00", "2028-02-29 10:00 CET"},
      {"monthly days in any order", Monthly({20, 5}, 600), "2027-01-10 08:00", "2027-01-20 10:00 CET"},
      {"monthly into the next year", Monthly({5}, 600), "2027-12-10 08:00", "2028-01-05 10:00 CET"},
      {"monthly later the same day", Monthly({10}, 600), "2027-01-10 08:00", "2027-01-10 10:00 CET"},
      // 2027-03-28: clocks jump from 02:00 to 03:00; 2027-10-31: from 03:00 back to 02:00.
      {"a skipped clock time becomes the moment of the change", Daily(150), "2027-03-27 03:00",
       "2027-03-28 03:00 CEST"},
      {"the day after a gap is normal again", Daily(150), "2027-03-28 04:00", "2027-03-29 02:30 CEST"},
      {"a repeated clock time is its first occurrence", Daily(150), "2027-10-30 12:00", "2027-10-31 02:30 CEST"},
      {"daily across the autumn change", Daily(600), "2027-10-30 10:00", "2027-10-31 10:00 CET"},
  };
  for (const auto& c : cases) {
    auto got = CalculateNextTrigger(c.schedule, Local(Berlin(), c.from), Berlin());
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(LocalText(Berlin(), *got), c.want) << c.name;
    // The texts stop at the minute, so the rule "strictly after" is checked on the instants
    // themselves.
    EXPECT_GT(*got, Local(Berlin(), c.from)) << c.name;
  }
}

TEST(CalculateNextTrigger, Window) {
  // The window is 09:00 to 17:00, 480 minutes, which 60 divides evenly, so the hourly grid meets
  // the end exactly.
  const Schedule hourly = Window(Daily(0), 540, 1020, 60);
  // 90 does not divide 480: the fifth step is 16:30 and the sixth would be 18:00, so the last
  // trigger falls before the end.
  const Schedule ninety = Window(Daily(0), 540, 1020, 90);
  // In the spring cases the window starts at 00:00 CET. From 01:30, 90 minutes have elapsed and
  // the next point is 120 minutes in, where the clock already reads 03:00 CEST. From 03:30 CEST
  // just 150 minutes have elapsed, so the next point is 180 minutes in, at 04:00 CEST.
  const std::vector<NextCase> cases{
      {"before the window", hourly, "2027-01-10 08:00", "2027-01-10 09:00 CET"},
      {"at the window start", hourly, "2027-01-10 09:00", "2027-01-10 10:00 CET"},
      {"between two points", hourly, "2027-01-10 09:00:01", "2027-01-10 10:00 CET"},
      {"the end is included", hourly, "2027-01-10 16:30", "2027-01-10 17:00 CET"},
      {"at the end", hourly, "2027-01-10 17:00", "2027-01-11 09:00 CET"},
      {"90 minutes: the point before the end", ninety, "2027-01-10 15:00", "2027-01-10 16:30 CET"},
      {"90 minutes: no point left before the end", ninety, "2027-01-10 16:31", "2027-01-11 09:00 CET"},
      {"weekly window waits for the next Monday", Window(Weekly({1}, 0), 540, 1020, 60), "2027-01-04 17:00",
       "2027-01-11 09:00 CET"},
      {"weekly window on a day that does not match", Window(Weekly({3}, 0), 540, 1020, 60), "2027-01-04 10:00",
       "2027-01-06 09:00 CET"},
      {"monthly window on day 31 skips February", Window(Monthly({31}, 0), 540, 1020, 60), "2027-01-31 17:30",
       "2027-03-31 09:00 CEST"},
      {"window clock times wrap around the day", Window(Daily(0), 1500, 1560, 30), "2027-01-10 00:10",
       "2027-01-10 01:00 CET"},
      // The grid counts elapsed minutes from the window start, also across a change.
      {"spring gap: before the gap", Window(Daily(0), 0, 360, 60), "2027-03-28 00:30", "2027-03-28 01:00 CET"},
      {"spring gap: the point in the gap", Window(Daily(0), 0, 360, 60), "2027-03-28 01:30", "2027-03-28 03:00 CEST"},
      {"spring gap: after the gap", Window(Daily(0), 0, 360, 60), "2027-03-28 03:30", "2027-03-28 04:00 CEST"},
  };
  for (const auto& c : cases) {
    auto got = CalculateNextTrigger(c.schedule, Local(Berlin(), c.from), Berlin());
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(LocalText(Berlin(), *got), c.want) << c.name;
  }
}

TEST(CalculateNextTrigger, AutumnFoldGridRunsInElapsedMinutes) {
  // 00:00 CEST is 22:00 UTC the day before; 02:30 CEST (first pass) is 00:30 UTC.
  const Schedule s = Window(Daily(0), 0, 360, 60);
  // 150 minutes have elapsed since the window start, so the third step is next: 180 minutes after
  // 22:00 UTC is 01:00 UTC. The trigger's clock reading of 02:00 is lower than the 02:30 it was
  // asked from, though the instant is later; a grid kept in clock times would miss it.
  auto got = CalculateNextTrigger(s, Local(Berlin(), "2027-10-31 02:30"), Berlin());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(UtcText(*got), "2027-10-31T01:00:00Z");  // 02:00 CET, the second pass of that hour
  // A repeated window start is its first occurrence.
  auto start = CalculateNextTrigger(Window(Daily(0), 150, 360, 60), Local(Berlin(), "2027-10-31 00:00"), Berlin());
  ASSERT_TRUE(start) << start.error().message();
  // Minute 150 is 02:30, and its first pass is in CEST, so 00:30 UTC. The question is asked before
  // the window opens, so the start itself is the answer.
  EXPECT_EQ(UtcText(*start), "2027-10-31T00:30:00Z");
}

TEST(CalculateNextTrigger, UsesTheProcessLocalZone) {
  // The zone is state of the whole process, so the old one is kept and put back before the first
  // assertion; an ASSERT that returned earlier would leave the later tests in New York time.
  const date::time_zone* before = cron::LocalZone();
  cron::SetLocalZone(date::locate_zone("America/New_York"));
  // The local date in New York is still 9 January, whose 02:00 has passed, so the search moves on
  // to 10 January. Taking the date in UTC would start from the wrong day.
  auto got = CalculateNextTrigger(Daily(120), Time{date::sys_days{date::year{2027} / 1 / 10}});
  cron::SetLocalZone(before);
  ASSERT_TRUE(got) << got.error().message();
  // Midnight UTC is 19:00 the day before in New York; 02:00 EST is 07:00 UTC.
  EXPECT_EQ(UtcText(*got), "2027-01-10T07:00:00Z");
}

TEST(CalculateNextTrigger, InvalidScheduleIsRefusedUnchanged) {
  auto got = CalculateNextTrigger(Weekly({7}, 0), Local(Berlin(), "2027-01-10 00:00"), Berlin());
  ASSERT_FALSE(got);
  // The message is the one Validate gives, with nothing wrapped around it.
  EXPECT_EQ(got.error().message(), "invalid day of week: 7 (must be 0-6)");
  // With no window and time 0 the first checks pass, so the type is the rule that fails.
  auto unknown = CalculateNextTrigger(Schedule{.type = "hourly"}, Local(Berlin(), "2027-01-10 00:00"), Berlin());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "unknown schedule type: hourly");
}

TEST(ScheduleValidate, Table) {
  struct Case {
    Schedule schedule;
    std::string want;  // empty: valid
  };
  // The limits are tried on both sides: 1439 and 1440 for the time, 4 and 5, 720 and 721 for the
  // interval. Where a list holds two bad days, as in {1, 7, -1}, the first in list order is
  // reported.
  const std::vector<Case> cases{
      {Daily(0), ""},
      {Daily(1439), ""},
      {Daily(1440), "time must be between 0 and 1439 minutes (00:00-23:59)"},
      {Daily(-1), "time must be between 0 and 1439 minutes (00:00-23:59)"},
      {Window(Daily(0), 540, 1020, 0), "interval must be greater than 0"},
      {Window(Daily(0), 540, 1020, -5), "interval must be greater than 0"},
      {Window(Daily(0), 540, 1020, 4), "interval must be between 5 and 720 minutes"},
      {Window(Daily(0), 540, 1020, 5), ""},
      {Window(Daily(0), 0, 1439, 720), ""},
      {Window(Daily(0), 540, 1020, 721), "interval must be between 5 and 720 minutes"},
      {Window(Daily(0), 540, 540, 60), "endTime must be after startTime"},
      {Window(Daily(0), 600, 1500, 60), "endTime must be after startTime"},  // 01:00 is before 10:00
      {[] {
         auto s = Window(Daily(0), 540, 1020, 60);
         // Window() has cleared the time, so it has to be set afterwards to break this rule.
         s.time = {30};
         return s;
       }(),
       "time field should not be set for interval-based scheduling (use timeWindow instead)"},
      {Schedule{.type = "daily", .days = {1}}, "daily schedule should not have days array"},
      {Weekly({}, 0), "weekly schedule requires days array"},
      {Weekly({1, 7, -1}, 0), "invalid day of week: 7 (must be 0-6)"},
      {Weekly({0, 6}, 0), ""},
      {Monthly({}, 0), "monthly schedule requires days array"},
      {Monthly({0}, 0), "invalid day of month: 0 (must be 1-31)"},
      {Monthly({31, 32}, 0), "invalid day of month: 32 (must be 1-31)"},
      {Monthly({1, 31}, 0), ""},
      {Schedule{.type = "yearly"}, "unknown schedule type: yearly"},
      {Schedule{.type = ""}, "unknown schedule type: "},
  };
  for (const auto& c : cases) {
    auto st = c.schedule.Validate();
    if (c.want.empty()) {
      // The cases have no names, so the JSON form of the schedule shows which one failed.
      EXPECT_TRUE(st) << boost::json::serialize(boost::json::value_from(c.schedule)) << ": " << st.error().message();
    } else {
      // ASSERT stops the test here, because an accepted schedule has no error whose message could
      // be read below.
      ASSERT_FALSE(st) << c.want;
      EXPECT_EQ(st.error().message(), c.want);
    }
  }
}

// Compares the exact text, so the order of the keys and the leaving out of empty values are part
// of what is fixed, and then reads the text back to the same schedule.
TEST(ScheduleJson, Bytes) {
  struct Case {
    Schedule schedule;
    std::string text;
  };
  // The first case has no "time" key and must still come back as time 0; the last has a window
  // whose presence alone marks it as an interval schedule.
  const std::vector<Case> cases{
      {Daily(0), R"({"type":"daily"})"},
      {Weekly({1, 3}, 540), R"({"type":"weekly","days":[1,3],"time":540})"},
      {Window(Monthly({31}, 0), 540, 1020, 60),
       R"({"type":"monthly","days":[31],"time_window":{"start":540,"end":1020,"interval":60}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(boost::json::serialize(boost::json::value_from(c.schedule)), c.text);
    auto back = brevane::jsonwire::DecodeText<Schedule>(c.text);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(*back, c.schedule) << c.text;
  }
  // A time of the wrong type must fail the decoding; quietly falling back to 0 would mean a
  // trigger at midnight.
  auto bad = brevane::jsonwire::DecodeText<Schedule>(R"({"type":"daily","time":"noon"})");
  EXPECT_FALSE(bad);
}

}  // namespace
}  // namespace tavix::m365backup
