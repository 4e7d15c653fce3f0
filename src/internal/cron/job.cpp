// Calculations on times of day and day rules; nothing here touches a scheduler.
#include <charconv>
#include <cmath>

#include "internal/cron/cron.h"
#include "internal/cron/job_internal.h"

namespace tavix::cron {

using std::chrono::duration;
using std::chrono::floor;
using std::chrono::hours;
using std::chrono::minutes;
using date::days;
using date::local_days;
using date::local_time;
using date::sys_time;

// The detail goes into the message alone; the error keeps its kind, so callers can still match it
// as kInvalidJob or kInvalidSchedule.
pellix::Error Invalid(const pellix::Sentinel& kind, std::string_view detail) {
  return pellix::Error(kind, fmt::format("{}: {}", kind.text(), detail));
}

std::string_view PeriodicTypeName(PeriodicType type) {
  switch (type) {
    case PeriodicType::kWeekly: return "weekly";
    case PeriodicType::kMonthly: return "monthly";
    case PeriodicType::kUnknown: break;
  }
  return "unknown";
}

// The type follows from which rule is set. Both set is as unknown as none set, because nothing
// says which of the two should win.
PeriodicType Job::GetPeriodicType() const {
  const bool weekly = periodic_config.weekly.has_value();
  const bool monthly = periodic_config.monthly.has_value();
  if (weekly && !monthly) return PeriodicType::kWeekly;
  if (monthly && !weekly) return PeriodicType::kMonthly;
  return PeriodicType::kUnknown;
}

// The length check forces two minute digits, and the digit loop also refuses a second colon.
// "7:05" and "07:05" pass, while "7:5", "24:00" and "7:60" do not. Once this holds, GetMinuteOfDay
// succeeds on the same text with a result in 0..1439.
bool IsTimeOfDay(std::string_view s) {
  const auto colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon > 2 || s.size() != colon + 3) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (i != colon && (s[i] < '0' || s[i] > '9')) return false;
  }
  const int hour = colon == 1 ? s[0] - '0' : (s[0] - '0') * 10 + (s[1] - '0');
  return hour <= 23 && s[colon + 1] <= '5';
}

// Ranges are not checked here: "8:30" gives 510, but "25:90" gives 1590. A caller that needs a
// real time of day asks IsTimeOfDay first, as ScheduleOfDay does.
pellix::Result<int> GetMinuteOfDay(std::string_view s) {
  const auto colon = s.find(':');
  if (colon == std::string_view::npos || s.find(':', colon + 1) != std::string_view::npos) {
    return pellix::Fail(pellix::Error("invalid time expr"));
  }
  int parts[2];
  const std::string_view texts[2] = {s.substr(0, colon), s.substr(colon + 1)};
  for (int i = 0; i < 2; ++i) {
    auto [end, ec] = std::from_chars(texts[i].data(), texts[i].data() + texts[i].size(), parts[i]);
    // from_chars stops at the first character it cannot use, so the end pointer must be compared
    // as well; otherwise "30x" would pass as 30. A number too large for int fails through ec.
    if (ec != std::errc() || end != texts[i].data() + texts[i].size() || texts[i].empty()) {
      return pellix::Failf("parsing \"{}\": invalid syntax", texts[i]);
    }
  }
  return parts[0] * 60 + parts[1];
}

// Both ends count: 08:00 to 10:00 every 30 minutes gives 120 / 30 + 1 = 5 runs. A last time before
// the first gives 0 rather than an error, and equal times give 1.
pellix::Result<int> GetScheduledTimesInADay(std::string_view first, std::string_view last, Duration interval) {
  if (interval <= Duration::zero()) return pellix::Fail(pellix::Error("invalid interval"));
  PX_ASSIGN_OR_RETURN(const int from, GetMinuteOfDay(first));
  PX_ASSIGN_OR_RETURN(const int to, GetMinuteOfDay(last));
  if (to < from) return 0;
  // Minutes as a double, so that an interval with a part of a minute is not cut before the
  // division: 90 seconds is a step of 1.5.
  const double step = duration<double, std::ratio<60>>(interval).count();
  return static_cast<int>(std::floor((to - from) / step)) + 1;
}

// Turns a minute of the day into an instant in day's zone; the time of day that day carries is
// ignored. If clocks jump from 02:00 to 03:00, minute 150 (02:30) moves on to 03:00. A negative
// minute counts as 0. The result is empty when the minute is 1440 or more, or when no later minute
// of that date exists, so a run never slips into the next date.
std::optional<Time> FirstWallTimeFrom(const Time& day, int minute_of_day) {
  const date::time_zone* zone = day.get_time_zone();
  const auto midnight = floor<days>(day.get_local_time());
  for (int m = std::max(minute_of_day, 0); m < 24 * 60; ++m) {
    const local_time<Duration> wall = midnight + minutes(m);
    const date::local_info info = zone->get_info(wall);
    // Skipped by clocks going forward: try the next minute.
    if (info.result == date::local_info::nonexistent) continue;
    // Unique, or the first of the two occurrences when clocks went back.
    return Time(zone, sys_time<Duration>((wall - info.first.offset).time_since_epoch()));
  }
  return std::nullopt;
}

// The weekly rule is looked at first and decides alone when it is set. With no rule at all, no day
// is a working day.
bool IsWorkingDay(const PeriodicConfig& config, local_days day) {
  const date::year_month_day ymd(day);
  if (config.weekly) {
    // c_encoding counts from Sunday as 0 to Saturday as 6, the same numbering VerifyDayRule
    // accepts for weekly days.
    const unsigned wd = date::weekday(day).c_encoding();
    return std::ranges::find(config.weekly->days, static_cast<int>(wd)) != config.weekly->days.end();
  }
  if (config.monthly) {
    const int dom = static_cast<int>(static_cast<unsigned>(ymd.day()));
    if (std::ranges::find(config.monthly->days, dom) != config.monthly->days.end()) return true;
    // The last day is worked out for the month at hand, so it is 29 in February 2024 and 28 in
    // February 2023.
    return config.monthly->last_day && ymd.day() == date::year_month_day_last(ymd.year(), date::month_day_last(ymd.month())).day();
  }
  return false;
}

pellix::Status VerifyDayRule(const PeriodicConfig& config, PeriodicType type) {
  // Looks for days[i] among the elements before it; find returns position i itself when there is
  // none. The second of two equal days is therefore the one reported.
  const auto repeated = [](const std::vector<int>& days, std::size_t i) {
    return std::find(days.begin(), days.begin() + static_cast<std::ptrdiff_t>(i), days[i]) != days.begin() + static_cast<std::ptrdiff_t>(i);
  };
  if (type == PeriodicType::kWeekly) {
    if (!config.weekly) return pellix::Fail(kInvalidJob);
    const auto& days = config.weekly->days;
    if (days.empty()) return pellix::Fail(Invalid(kInvalidJob, "day of week should be 0~6"));
    for (std::size_t i = 0; i < days.size(); ++i) {
      if (days[i] < 0 || days[i] > 6) return pellix::Fail(Invalid(kInvalidJob, "day of week should be 0~6"));
      if (repeated(days, i)) return pellix::Fail(Invalid(kInvalidJob, "duplicate weekly day"));
    }
    return pellix::Ok();
  }
  if (type == PeriodicType::kMonthly) {
    if (!config.monthly) return pellix::Fail(kInvalidJob);
    const auto& days = config.monthly->days;
    // An empty list is fine when last_day is set, since the rule then still names one day in each
    // month.
    if (days.empty() && !config.monthly->last_day) return pellix::Fail(Invalid(kInvalidJob, "day of month should be 1~28"));
    for (std::size_t i = 0; i < days.size(); ++i) {
      // Days stop at 28 so that every month has them; the end of longer months is reached through
      // last_day.
      if (days[i] < 1 || days[i] > 28) return pellix::Fail(Invalid(kInvalidJob, "day of month should be 1~28"));
      if (repeated(days, i)) return pellix::Fail(Invalid(kInvalidJob, "duplicate monthly day"));
    }
    return pellix::Ok();
  }
  return pellix::Fail(Invalid(kInvalidJob, "unknown periodic type"));
}

// Gives the whole day's runs in strictly rising order, including those already past t;
// ScheduleOfDay drops the latter.
pellix::Result<std::vector<Time>> DaySlots(const Time& t, std::string_view first, std::string_view last,
                                          Duration interval) {
  PX_ASSIGN_OR_RETURN(const int count, GetScheduledTimesInADay(first, last, interval));
  PX_ASSIGN_OR_RETURN(const int from, GetMinuteOfDay(first));
  const auto step = static_cast<int>(floor<minutes>(interval).count());
  std::vector<Time> slots;
  for (int k = 0; k < count; ++k) {
    auto slot = FirstWallTimeFrom(t, from + k * step);
    if (!slot) continue;
    // Several slots can land on one instant when clocks go forward: with 02:00 to 03:00 skipped,
    // 02:00, 02:30 and 03:00 all become 03:00. Keeping the first avoids running the job three
    // times.
    if (!slots.empty() && slot->get_sys_time() <= slots.back().get_sys_time()) continue;
    slots.push_back(*slot);
  }
  return slots;
}

// Today is tried too, but a run must be strictly later than now. With Monday as the working day
// and a first run at 08:00, a call on Monday at 08:00 gives the Monday after. A rule that matches
// no day ends in kNotFound.
pellix::Result<Time> NextWorkingRun(const Time& now, const PeriodicConfig& config, int first_minute) {
  const auto today = floor<days>(now.get_local_time());
  for (int i = 0; i < 400; ++i) {
    const local_days day = today + days(i);
    if (!IsWorkingDay(config, day)) continue;
    // FirstWallTimeFrom needs just the date, and noon is far from the hours when clocks usually
    // change. choose::earliest settles a skipped or repeated noon without an exception.
    const Time noon(now.get_time_zone(), local_time<Duration>(day) + hours(12), date::choose::earliest);
    auto run = FirstWallTimeFrom(noon, first_minute);
    if (run && run->get_sys_time() > now.get_sys_time()) return *run;
  }
  return pellix::Fail(kNotFound);
}

// Gives the runs of t's day that are still to come, a run exactly at t included. An empty list
// means nothing is left today and is not an error.
pellix::Result<std::vector<Time>> Job::ScheduleOfDay(const Time& t) const {
  const auto type = GetPeriodicType();
  if (type == PeriodicType::kUnknown) return pellix::Fail(kInvalidSchedule);
  const auto day = floor<days>(t.get_local_time());
  // The day is checked before the time strings, so a day off gives an empty list whatever they
  // hold.
  if (!IsWorkingDay(periodic_config, day)) return std::vector<Time>{};
  if (!IsTimeOfDay(first_run_time)) return pellix::Fail(Invalid(kInvalidSchedule, "wrong first run time format"));
  if (!IsTimeOfDay(last_run_time)) return pellix::Fail(Invalid(kInvalidSchedule, "wrong last run time format"));
  // Both strings have passed IsTimeOfDay, so the results can be dereferenced without a check.
  const int from = *GetMinuteOfDay(first_run_time);
  const int to = *GetMinuteOfDay(last_run_time);
  if (to < from) return pellix::Fail(Invalid(kInvalidSchedule, "last run time is earlier than first run time"));
  const auto on_day = [&](int minute) { 
    return Time(t.get_time_zone(), local_time<Duration>(day) + minutes(minute), date::choose::earliest);
  };
  if (t.get_sys_time() > on_day(to).get_sys_time()) return std::vector<Time>{};
  // A zero interval means one run a day, at the first run time. It must be handled here because
  // DaySlots refuses an interval of zero.
  if (interval == Duration::zero()) {
    if (t.get_sys_time() > on_day(from).get_sys_time()) return std::vector<Time>{};
    return std::vector<Time>{on_day(from)};
  }
  PX_ASSIGN_OR_RETURN(auto slots, DaySlots(t, first_run_time, last_run_time, interval));
  std::erase_if(slots, [&](const Time& s) { return s.get_sys_time() < t.get_sys_time(); });
  return slots;
}

// Sets exactly one of the two rules, which is what GetPeriodicType needs to name a type. A
// schedule that is not weekly is read as monthly.
pellix::Result<PeriodicConfig> GenPeriodicConfig(const Schedule& schedule) {
  if (schedule.IsWeeklyBased()) {
    PX_ASSIGN_OR_RETURN(auto days, schedule.GetWeekdays());
    return PeriodicConfig{.weekly = Weekly{std::move(days)}};
  }
  PX_ASSIGN_OR_RETURN(auto month, schedule.GetMonthdays());
  return PeriodicConfig{.monthly = Monthly{.days = std::move(month.first), .last_day = month.second}};
}

}  // namespace tavix::cron
