/*
 * Finds the first trigger after an instant and converts schedules to and from JSON.
 * CalculateNextTrigger validates the schedule and then picks a search by type and by whether a
 * window is set. The searches walk local calendar days: LocalDay turns the instant into a date, At
 * turns a date and a clock time back into an instant, and candidates are compared with `from` as
 * instants. Daylight-saving changes are therefore settled in At alone. The searches lean on
 * Validate having passed: the window search divides by the interval and reads the window without a
 * check.
 */
#include "pkg/protect/m365backup/schedule.h"

#include <algorithm>

#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>
#include <boost/json/value_to.hpp>
#include <date/date.h>
#include <date/tz.h>

#include "brevane/pkg/jsonwire/jsonwire.h"
#include "internal/cron/spec.h"

namespace tavix::m365backup {
namespace {

using std::chrono::days;
using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::minutes;

constexpr int kMinutesPerDay = 24 * 60;

struct ClockTime {
  int hour = 0;
  int minute = 0;
};

// The clock time of a minute count: values outside one day wrap around it.
ClockTime MinutesToTime(Minutes m) {
  // The remainder of a negative count is negative in C++, hence the added day and the second
  // remainder: -30 gives 1410, which is 23:30, and 1500 gives 60, which is 01:00.
  const int v = ((m.value % kMinutesPerDay) + kMinutesPerDay) % kMinutesPerDay;
  return {v / 60, v % 60};
}

bool ClockAfter(ClockTime a, ClockTime b) { return a.hour != b.hour ? a.hour > b.hour : a.minute > b.minute; }

// The instant of a local date at the clock time of m (seconds 0) in the zone.
Time At(const date::time_zone* zone, date::local_days day, Minutes m) {
  const ClockTime c = MinutesToTime(m);
  const date::local_seconds lt = day + hours(c.hour) + minutes(c.minute);
  // A skipped clock time gives the instant of the change; a repeated one its first occurrence.
  return std::chrono::time_point_cast<microseconds>(zone->to_sys(lt, date::choose::earliest));
}

date::local_days LocalDay(const date::time_zone* zone, Time t) {
  // Rounding is downward throughout, so an instant before 1970 also lands in the second and the
  // day that contain it.
  return std::chrono::floor<days>(zone->to_local(std::chrono::time_point_cast<std::chrono::seconds>(
      std::chrono::floor<std::chrono::seconds>(t))));
}

bool Listed(const std::vector<int>& days_list, int v) {
  return std::find(days_list.begin(), days_list.end(), v) != days_list.end();
}

// c_encoding counts from Sunday 0 to Saturday 6, the numbering that Schedule::days uses.
int Weekday(date::local_days d) { return static_cast<int>(date::weekday(d).c_encoding()); }
int DayOfMonth(date::local_days d) { return static_cast<int>(static_cast<unsigned>(date::year_month_day(d).day())); }

pellix::Result<Time> NextDaily(const Schedule& s, Time from, const date::time_zone* zone) {
  const auto today = LocalDay(zone, from);
  Time cand = At(zone, today, s.time);
  // A trigger exactly at `from` counts as past. Tomorrow is the next calendar date and not 24
  // hours later, so the clock time stays the same across a daylight-saving change.
  if (cand <= from) cand = At(zone, today + days(1), s.time);
  return cand;
}

pellix::Result<Time> NextWeekly(const Schedule& s, Time from, const date::time_zone* zone) {
  if (s.days.empty()) return pellix::Failf("weekly schedule requires days array");
  const auto today = LocalDay(zone, from);
  // Eight days are tried because the weekday of today comes round again at i = 7. With days {1}
  // and time 540, Monday 10:00 is past today's 09:00 and the answer is the Monday after.
  for (int i = 0; i <= 7; ++i) {
    const auto d = today + days(i);
    if (!Listed(s.days, Weekday(d))) continue;
    const Time cand = At(zone, d, s.time);
    if (cand > from) return cand;
  }
  return pellix::Failf("failed to calculate next weekly trigger");
}

pellix::Result<Time> NextMonthly(const Schedule& s, Time from, const date::time_zone* zone) {
  if (s.days.empty()) return pellix::Failf("monthly schedule requires days array");
  std::vector<int> sorted = s.days;
  // Ascending order makes the first fitting day of a month also its earliest trigger; the sort is
  // done on a copy, so the schedule keeps its own order.
  std::sort(sorted.begin(), sorted.end());
  const date::year_month_day ymd(LocalDay(zone, from));
  const date::year_month first_month = ymd.year() / ymd.month();
  for (int k = 0; k <= 12; ++k) {
    const date::year_month ym = first_month + date::months(k);
    for (int day : sorted) {
      if (day < 1 || day > 31) return pellix::Failf("invalid day of month: {}", day);
      const date::year_month_day cand_day = ym / date::day(static_cast<unsigned>(day));
      if (!cand_day.ok()) continue;  // the month has no such day
      const Time cand = At(zone, date::local_days(cand_day), s.time);
      // A date in a later month lies after `from` anyway, so the comparison matters in the current
      // month alone.
      if (k > 0 || cand > from) return cand;
    }
  }
  return pellix::Failf("failed to calculate next monthly trigger");
}

bool MatchingDay(const Schedule& s, date::local_days d) {
  if (s.type == kScheduleDaily) return true;
  if (s.type == kScheduleWeekly) return Listed(s.days, Weekday(d));
  // What is neither daily nor weekly is taken as monthly; Validate has refused other types before
  // the search gets here.
  return Listed(s.days, DayOfMonth(d));
}

// The window steps of every kind share this search; `s.type` selects the matching days.
pellix::Result<Time> NextIntervalTrigger(const Schedule& s, Time from, const date::time_zone* zone) {
  const ScheduleWindow& w = *s.time_window;
  const auto today = LocalDay(zone, from);
  // A year is ample: a listed weekday returns within 7 days, and day 31 within about two months.
  for (int i = 0; i <= 365; ++i) {
    const auto d = today + days(i);
    if (!MatchingDay(s, d)) continue;
    const Time start = At(zone, d, w.start);
    const Time end = At(zone, d, w.end);
    // On a later day the whole window is still ahead, so its first trigger is the window start.
    if (i > 0) return start;
    // At the end itself no trigger strictly after `from` is left today.
    if (from >= end) continue;
    if (from < start) return start;
    // The grid runs in elapsed minutes from the window start.
    const auto elapsed = std::chrono::floor<minutes>(from - start).count();
    // Adding 1 to the whole steps already passed gives a point strictly after `from`, even when
    // `from` is on the grid. With start 09:00, end 17:00 and interval 90, 15:00 is 360 minutes in,
    // so step 5 gives 16:30; 16:31 is 451 minutes in, step 6 gives 18:00, past the end, and the
    // search goes on to the next day.
    const auto steps = elapsed / w.interval.value + 1;
    const Time cand = start + minutes(steps * w.interval.value);
    if (cand <= end) return cand;
  }
  return pellix::Failf("failed to calculate next interval trigger");
}

}  // namespace

// The time or window is checked before the type and its days, so a schedule that breaks several
// rules reports the time or window first.
pellix::Status Schedule::Validate() const {
  if (time_window) {
    const ScheduleWindow& w = *time_window;
    if (w.interval.value <= 0) return pellix::Failf("interval must be greater than 0");
    if (w.interval.value < kMinWindowInterval || w.interval.value > kMaxWindowInterval) {
      return pellix::Failf("interval must be between 5 and 720 minutes");
    }
    // Both ends are compared as wrapped clock times, so a window cannot cross midnight: 1500 to
    // 1560 is 01:00 to 02:00 and passes, while 600 to 1500 is 10:00 to 01:00 and fails. An end of
    // 1440 wraps to 00:00 and fails with any start.
    if (!ClockAfter(MinutesToTime(w.end), MinutesToTime(w.start))) return pellix::Failf("endTime must be after startTime");
    // Zero stands for "not set" here, so a time of 00:00 beside a window goes unnoticed.
    if (time.value != 0) {
      return pellix::Failf("time field should not be set for interval-based scheduling (use timeWindow instead)");
    }
  } else if (time.value < 0 || time.value > kMinutesPerDay - 1) {
    return pellix::Failf("time must be between 0 and 1439 minutes (00:00-23:59)");
  }
  if (type == kScheduleDaily) {
    if (!days.empty()) return pellix::Failf("daily schedule should not have days array");
  } else if (type == kScheduleWeekly) {
    if (days.empty()) return pellix::Failf("weekly schedule requires days array");
    for (int d : days) {
      if (d < 0 || d > 6) return pellix::Failf("invalid day of week: {} (must be 0-6)", d);
    }
  } else if (type == kScheduleMonthly) {
    if (days.empty()) return pellix::Failf("monthly schedule requires days array");
    for (int d : days) {
      if (d < 1 || d > 31) return pellix::Failf("invalid day of month: {} (must be 1-31)", d);
    }
  } else {
    return pellix::Failf("unknown schedule type: {}", type);
  }
  return pellix::Ok();
}

pellix::Result<Time> CalculateNextTrigger(const Schedule& schedule, Time from) {
  return CalculateNextTrigger(schedule, from, cron::LocalZone());
}

pellix::Result<Time> CalculateNextTrigger(const Schedule& schedule, Time from, const date::time_zone* zone) {
  // This has to come first: a zero interval would otherwise reach the division in
  // NextIntervalTrigger.
  PX_TRY(schedule.Validate());
  if (zone == nullptr) zone = cron::LocalZone();
  const bool window = schedule.time_window.has_value();
  if (schedule.type == kScheduleDaily) return window ? NextIntervalTrigger(schedule, from, zone) : NextDaily(schedule, from, zone);
  if (schedule.type == kScheduleWeekly) return window ? NextIntervalTrigger(schedule, from, zone) : NextWeekly(schedule, from, zone);
  if (schedule.type == kScheduleMonthly) {
    return window ? NextIntervalTrigger(schedule, from, zone) : NextMonthly(schedule, from, zone);
  }
  return pellix::Failf("unknown schedule type: {}", schedule.type);
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const Minutes& m) { v = m.value; }
// value_to throws on a value that is not exactly an int, so a text such as "noon" does not turn
// into midnight.
Minutes tag_invoke(const boost::json::value_to_tag<Minutes>&, const boost::json::value& v) {
  return Minutes{boost::json::value_to<int>(v)};
}

// All three keys are written even when zero, so a window that starts at midnight shows its start
// of 0.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const ScheduleWindow& w) {
  brevane::jsonwire::Writer(v).Always("start", w.start).Always("end", w.end).Always("interval", w.interval);
}
ScheduleWindow tag_invoke(const boost::json::value_to_tag<ScheduleWindow>&, const boost::json::value& v) {
  ScheduleWindow w;
  brevane::jsonwire::Reader(v).Get("start", w.start).Get("end", w.end).Get("interval", w.interval);
  return w;
}

// A time of 0 is left out, so a daily trigger at midnight is just {"type":"daily"}; reading it
// back leaves the default 0, the same schedule.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const Schedule& s) {
  brevane::jsonwire::Writer(v)
      .Always("type", s.type)
      .OmitEmpty("days", s.days)
      .OmitEmpty("time", s.time)
      .OmitEmpty("time_window", s.time_window);
}
// Reading does not apply the schedule rules; that is left to Validate, which CalculateNextTrigger
// calls itself.
Schedule tag_invoke(const boost::json::value_to_tag<Schedule>&, const boost::json::value& v) {
  Schedule s;
  brevane::jsonwire::Reader(v).Get("type", s.type).Get("days", s.days).Get("time", s.time).Get("time_window",
                                                                                               s.time_window);
  return s;
}

}  // namespace tavix::m365backup
