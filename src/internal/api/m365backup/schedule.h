// A task's schedule and retention policy in the API's own forms: a schedule written as
// weekday and month-day lists of text with HH:MM run times, and a retention policy given
// as one of three modes (newest count, days, or advanced with calendar periods). Their
// request checks, the conversion to the backup core's Schedule and RetentionPolicy, and
// back for answers. Every function is pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe.hpp>
#include <boost/json/fwd.hpp>

#include "pellix/error.h"
#include "pellix/http/router/schema.h"
#include "pkg/protect/m365backup/retention.h"
#include "pkg/protect/m365backup/schedule.h"

namespace tavix::api::m365backup {

// "enable", "interval", "weekdays", "monthdays", "firstRunTime", "lastRunTime".
struct ScheduleForm {
  bool enable = false;
  int interval = 0;       // minutes between runs inside the window
  std::string weekdays;   // "0".."6" (Sunday 0) separated by commas, or "*"
  std::string monthdays;  // "1".."28" and "L" separated by commas
  std::string first_run_time;
  std::string last_run_time;
  bool operator==(const ScheduleForm&) const = default;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"enable", "whether the task runs on its own"},
                      {"interval", "minutes between runs inside the window: 0 (once), or 5 to 720"},
                      {"weekdays", "the days it runs: \"0\" to \"6\" (Sunday 0) separated by commas, or \"*\""},
                      {"monthdays", "or the days of the month: \"1\" to \"28\" and \"L\" (the last) separated by commas"},
                      {"firstRunTime", "the window's first run, HH:MM"},
                      {"lastRunTime", "the window's last run, HH:MM"}},
            .names = {{"first_run_time", "firstRunTime"}, {"last_run_time", "lastRunTime"}}};
  }
};
BOOST_DESCRIBE_STRUCT(ScheduleForm, (), (enable, interval, weekdays, monthdays, first_run_time, last_run_time))

// "advanced": every key always written.
struct AdvancedRetentionForm {
  int keep_count = 0;  // 0, or 1 to 1000
  int keep_days = 0;   // 0 to 3650
  int days = 0;        // 0 to 365
  int weeks = 0;       // 0 to 52
  int months = 0;      // 0 to 120
  int years = 0;       // 0 to 50
  bool operator==(const AdvancedRetentionForm&) const = default;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"keepCount", "the newest versions kept: 0, or 1 to 1000"},
                      {"keepDays", "versions of the last days kept: 0 to 3650"},
                      {"days", "daily versions kept: 0 to 365"},
                      {"weeks", "weekly versions kept: 0 to 52"},
                      {"months", "monthly versions kept: 0 to 120"},
                      {"years", "yearly versions kept: 0 to 50"}},
            .names = {{"keep_count", "keepCount"}, {"keep_days", "keepDays"}}};
  }
};
BOOST_DESCRIBE_STRUCT(AdvancedRetentionForm, (), (keep_count, keep_days, days, weeks, months, years))

// "keepCount" and "keepDays" (null when absent), "advanced" (left out when absent).
struct RetentionForm {
  std::optional<int> keep_count;
  std::optional<int> keep_days;
  std::optional<AdvancedRetentionForm> advanced;
  bool operator==(const RetentionForm&) const = default;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"keepCount", "keep the newest versions: how many"},
                      {"keepDays", "or keep the versions of the last days: how many days, 0 to 3650"},
                      {"advanced", "or keep calendar periods"}},
            .names = {{"keep_count", "keepCount"}, {"keep_days", "keepDays"}}};
  }
};
BOOST_DESCRIBE_STRUCT(RetentionForm, (), (keep_count, keep_days, advanced))

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const ScheduleForm& s);
ScheduleForm tag_invoke(const boost::json::value_to_tag<ScheduleForm>&, const boost::json::value& v);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const AdvancedRetentionForm& a);
AdvancedRetentionForm tag_invoke(const boost::json::value_to_tag<AdvancedRetentionForm>&, const boost::json::value& v);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const RetentionForm& r);
RetentionForm tag_invoke(const boost::json::value_to_tag<RetentionForm>&, const boost::json::value& v);

// The bounds a request body must keep to be read at all (a window interval of 0 or 5 to
// 720 minutes; the retention bounds above).
[[nodiscard]] pellix::Status CheckBounds(const ScheduleForm& s);
[[nodiscard]] pellix::Status CheckBounds(const RetentionForm& r);

// The request checks; an absent schedule, or a disabled one, passes, as does an absent
// retention policy.
[[nodiscard]] pellix::Status ValidateSchedule(const std::optional<ScheduleForm>& s);
[[nodiscard]] pellix::Status ValidateRetention(const std::optional<RetentionForm>& r);

// "H:MM" or "HH:MM" to minutes after midnight, and minutes to "HH:MM".
[[nodiscard]] pellix::Result<int> StringToMinutes(std::string_view text);
[[nodiscard]] std::string MinutesToString(int minutes);

// Weekday and month-day lists of a core schedule (a last day "L" as 31).
[[nodiscard]] pellix::Result<std::vector<int>> ParseWeekdays(std::string_view text);
[[nodiscard]] pellix::Result<std::vector<int>> ParseMonthdays(std::string_view text);
// Days in stored order, 31 written "L", joined by commas.
[[nodiscard]] std::string FormatDaysFromInts(const std::vector<int>& days);

// The request's schedule as the core's; nullopt for a disabled one.
[[nodiscard]] pellix::Result<std::optional<::tavix::m365backup::Schedule>> ScheduleToConfig(const ScheduleForm& s);
// The answer's form of a core schedule (the disabled form when absent).
[[nodiscard]] ScheduleForm ConfigToSchedule(const std::optional<::tavix::m365backup::Schedule>& s);

// The request's retention as the core's policy.
[[nodiscard]] pellix::Result<::tavix::m365backup::RetentionPolicy> RetentionToPolicy(const RetentionForm& r);
// The answer's form of a core policy; nullopt when there is none.
[[nodiscard]] std::optional<RetentionForm> PolicyToRetention(const std::optional<::tavix::m365backup::RetentionPolicy>& p);

}  // namespace tavix::api::m365backup
