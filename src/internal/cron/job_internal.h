// Helpers shared by the job calculations and the manager.
#pragma once

#include <string_view>
#include <vector>

#include "internal/cron/cron.h"

namespace tavix::cron {

// "<kind>: <detail>", recognisable as kind.
pellix::Error Invalid(const pellix::Sentinel& kind, std::string_view detail);
// True for "H:MM" or "HH:MM" with hour 0..23 and minute 00..59.
bool IsTimeOfDay(std::string_view s);
// Hours and minutes of "H:M" as minutes of the day; "invalid time expr" without one colon.
[[nodiscard]] pellix::Result<int> GetMinuteOfDay(std::string_view s);
bool IsWorkingDay(const PeriodicConfig& config, date::local_days day);
// The day rule check: the first fault in list order.
[[nodiscard]] pellix::Status VerifyDayRule(const PeriodicConfig& config, PeriodicType type);
// The run times of t's calendar day between first and last.
[[nodiscard]] pellix::Result<std::vector<Time>> DaySlots(const Time& t, std::string_view first,
                                                         std::string_view last, Duration interval);
// The first run time of the next working day that is later than now (within 400 days).
[[nodiscard]] pellix::Result<Time> NextWorkingRun(const Time& now, const PeriodicConfig& config, int first_minute);

}  // namespace tavix::cron
