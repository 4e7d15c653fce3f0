// Backup task schedules: daily, weekly or monthly, either once at a time of day or
// repeatedly at a fixed interval inside a daily window, with their rules and the first
// trigger strictly after a given instant. Calendar work is done in the daemon's local
// time zone; results are instants.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/fwd.hpp>

#include "pellix/error.h"

namespace date {
class time_zone;
}  // namespace date

namespace tavix::m365backup {

// Instants of this feature, kept to the microsecond as the main database keeps them.
using Time = std::chrono::sys_time<std::chrono::microseconds>;

// A count of minutes: a time of day (minutes after midnight) or a length.
struct Minutes {
  int value = 0;
  [[nodiscard]] std::chrono::minutes Duration() const { return std::chrono::minutes(value); }
  bool operator==(const Minutes&) const = default;
  auto operator<=>(const Minutes&) const = default;
};

struct ScheduleWindow {
  Minutes start;     // "start": clock time of the first trigger of a matching day
  Minutes end;       // "end": last clock time a trigger may fall on (included)
  Minutes interval;  // "interval": minutes between triggers, counted from start
  bool operator==(const ScheduleWindow&) const = default;
};

inline constexpr std::string_view kScheduleDaily = "daily";
inline constexpr std::string_view kScheduleWeekly = "weekly";
inline constexpr std::string_view kScheduleMonthly = "monthly";

// The smallest and largest interval of a window.
inline constexpr int kMinWindowInterval = 5;
inline constexpr int kMaxWindowInterval = 720;

struct Schedule {
  std::string type;                         // "type": daily, weekly or monthly
  std::vector<int> days;                    // "days": weekdays 0-6 (Sunday 0) or days of the month 1-31
  Minutes time;                             // "time": the one trigger of a day without a window
  std::optional<ScheduleWindow> time_window;  // "time_window"

  // The first rule the schedule breaks, or Ok.
  [[nodiscard]] pellix::Status Validate() const;
  bool operator==(const Schedule&) const = default;
};

// The first trigger of the schedule strictly after `from`, in the process's local zone
// (the zone the daemon's calendar schedules use).
[[nodiscard]] pellix::Result<Time> CalculateNextTrigger(const Schedule& schedule, Time from);
// The same in the given zone. A clock time that a daylight-saving change skips on a date
// becomes the instant of the change (the first moment after the gap); one that occurs
// twice becomes its first occurrence.
[[nodiscard]] pellix::Result<Time> CalculateNextTrigger(const Schedule& schedule, Time from,
                                                        const date::time_zone* zone);

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const Minutes& m);
Minutes tag_invoke(const boost::json::value_to_tag<Minutes>&, const boost::json::value& v);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const ScheduleWindow& w);
ScheduleWindow tag_invoke(const boost::json::value_to_tag<ScheduleWindow>&, const boost::json::value& v);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const Schedule& s);
Schedule tag_invoke(const boost::json::value_to_tag<Schedule>&, const boost::json::value& v);

}  // namespace tavix::m365backup
