// Schedule and retention conversion of the task routes.
#include "internal/api/m365backup/schedule.h"

#include <cctype>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "brevane/pkg/jsonwire/jsonwire.h"
#include "internal/model/basic.h"

namespace tavix::api::m365backup {

namespace core = ::tavix::m365backup;
using brevane::jsonwire::Reader;
using brevane::jsonwire::Writer;

namespace {

// Both sentinels carry kInvalid, and ValidateSchedule wraps them with the name of the member at
// fault, which gives messages such as "schedule weekdays: invalid value". The parser's own error
// is dropped there.
inline constexpr pellix::Sentinel kInvalidValue{"invalid value", pellix::Kind::kInvalid};
inline constexpr pellix::Sentinel kInvalidFormat{"invalid format", pellix::Kind::kInvalid};

// Both ends are included. The key goes into the message as the client wrote it, so nested members
// are passed with their path, such as "advanced.weeks".
pellix::Status InRange(std::string_view key, int v, int lo, int hi) {
  if (v < lo || v > hi) return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, fmt::format("{} must be between {} and {}", key, lo, hi)));
  return pellix::Ok();
}

}  // namespace

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const ScheduleForm& s) {
  Writer(v)
      .Always("enable", s.enable)
      .Always("interval", s.interval)
      .Always("weekdays", s.weekdays)
      .Always("monthdays", s.monthdays)
      .Always("firstRunTime", s.first_run_time)
      .Always("lastRunTime", s.last_run_time);
}

ScheduleForm tag_invoke(const boost::json::value_to_tag<ScheduleForm>&, const boost::json::value& v) {
  ScheduleForm s;
  Reader(v)
      .Get("enable", s.enable)
      .Get("interval", s.interval)
      .Get("weekdays", s.weekdays)
      .Get("monthdays", s.monthdays)
      .Get("firstRunTime", s.first_run_time)
      .Get("lastRunTime", s.last_run_time);
  return s;
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const AdvancedRetentionForm& a) {
  Writer(v)
      .Always("keepCount", a.keep_count)
      .Always("keepDays", a.keep_days)
      .Always("days", a.days)
      .Always("weeks", a.weeks)
      .Always("months", a.months)
      .Always("years", a.years);
}

AdvancedRetentionForm tag_invoke(const boost::json::value_to_tag<AdvancedRetentionForm>&, const boost::json::value& v) {
  AdvancedRetentionForm a;
  Reader(v)
      .Get("keepCount", a.keep_count)
      .Get("keepDays", a.keep_days)
      .Get("days", a.days)
      .Get("weeks", a.weeks)
      .Get("months", a.months)
      .Get("years", a.years);
  return a;
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const RetentionForm& r) {
  Writer(v).Always("keepCount", r.keep_count).Always("keepDays", r.keep_days).OmitEmpty("advanced", r.advanced);
}

RetentionForm tag_invoke(const boost::json::value_to_tag<RetentionForm>&, const boost::json::value& v) {
  RetentionForm r;
  Reader(v).Get("keepCount", r.keep_count).Get("keepDays", r.keep_days).Get("advanced", r.advanced);
  return r;
}

pellix::Status CheckBounds(const ScheduleForm& s) {
  // 0 is let through because it is the form's default and a disabled schedule may carry it;
  // ValidateSchedule refuses it once the schedule is enabled. 4 and 721 fail here, 720 passes.
  if (s.interval != 0) PX_TRY(InRange("interval", s.interval, core::kMinWindowInterval, core::kMaxWindowInterval));
  return pellix::Ok();
}

pellix::Status CheckBounds(const RetentionForm& r) {
  // An absent count or day number is not checked at all. A present one may be 0 but not negative,
  // and 1 << 30 (1073741824) caps the count.
  if (r.keep_count) PX_TRY(InRange("keepCount", *r.keep_count, 0, 1 << 30));
  if (r.keep_days) PX_TRY(InRange("keepDays", *r.keep_days, 0, 3650));
  if (const auto& a = r.advanced) {
    // 0 skips the check because the range for a set count starts at 1. A negative count is not 0,
    // so it still reaches InRange and is refused.
    if (a->keep_count != 0) PX_TRY(InRange("advanced.keepCount", a->keep_count, 1, 1000));
    PX_TRY(InRange("advanced.keepDays", a->keep_days, 0, 3650));
    PX_TRY(InRange("advanced.days", a->days, 0, 365));
    PX_TRY(InRange("advanced.weeks", a->weeks, 0, 52));
    PX_TRY(InRange("advanced.months", a->months, 0, 120));
    PX_TRY(InRange("advanced.years", a->years, 0, 50));
  }
  return pellix::Ok();
}

// The checks run in a fixed order and the first failure is the one reported, so a form with
// several mistakes names just one of them.
pellix::Status ValidateSchedule(const std::optional<ScheduleForm>& s) {
  // Nothing else in a disabled form is looked at, so weekdays of "x" pass. ScheduleToConfig
  // returns early for such a form too, so the text is not parsed later either.
  if (!s || !s->enable) return pellix::Ok();
  if (s->interval == 0) return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, "interval can't be 0"));
  if (s->weekdays.empty() && s->monthdays.empty()) {
    return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, "at least one of weekdays or monthdays must be specified"));
  }
  // One list is checked: the month days when there are no weekdays, the weekdays otherwise.
  if (s->weekdays.empty()) {
    if (!model::GetMonthdays(s->monthdays)) return pellix::Fail(pellix::Wrapf(pellix::Error(kInvalidValue), "schedule monthdays"));
  } else if (!model::GetWeekdays(s->weekdays)) {
    return pellix::Fail(pellix::Wrapf(pellix::Error(kInvalidValue), "schedule weekdays"));
  }
  auto first = StringToMinutes(s->first_run_time);
  if (!first) return pellix::Fail(pellix::Wrapf(pellix::Error(kInvalidFormat), "schedule first run time"));
  auto last = StringToMinutes(s->last_run_time);
  if (!last) return pellix::Fail(pellix::Wrapf(pellix::Error(kInvalidFormat), "schedule last run time"));
  // Integer division compares whole hours. 07:30 after 08:00 gives 450 / 60 = 7 against 480 / 60 =
  // 8 and is refused; 08:00 to 08:30 gives 8 on both sides and passes.
  if (*last / 60 < *first / 60) return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, "invalid first and last run time"));
  return pellix::Ok();
}

pellix::Status ValidateRetention(const std::optional<RetentionForm>& r) {
  if (!r) return pellix::Ok();
  // A mode counts by being present, not by its value: keepCount 0 together with keepDays 30 is two
  // modes. No mode at all gives 0 and passes.
  const int modes = (r->keep_count ? 1 : 0) + (r->keep_days ? 1 : 0) + (r->advanced ? 1 : 0);
  if (modes > 1) {
    return pellix::Fail(pellix::Error(pellix::Kind::kInvalid,
                                      "only one retention mode can be specified (keepCount, keepDays, or advanced)"));
  }
  return pellix::Ok();
}

pellix::Result<int> StringToMinutes(std::string_view text) {
  // The cast is needed because std::isdigit is undefined for negative values, which a plain char
  // can hold for bytes above 127.
  auto digit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };
  auto bad = [&](std::string_view why) {
    return pellix::Fail(pellix::Wrapf(pellix::Error(pellix::Kind::kInvalid, fmt::format("parsing time {:?}: {}", text, why)),
                                      "invalid time format"));
  };
  auto colon = text.find(':');
  // The colon's position is the length of the hour, so this leaves h with one or two characters,
  // which the arithmetic below relies on. ":30" has it at 0 and "123:00" at 3; both are refused.
  if (colon == std::string_view::npos || colon == 0 || colon > 2) return bad("want H:MM or HH:MM");
  auto h = text.substr(0, colon);
  auto m = text.substr(colon + 1);
  // The size is tested before m[0] and m[1] are read. It also refuses trailing text, as "1:00 "
  // has three characters after the colon.
  if (m.size() != 2 || !digit(m[0]) || !digit(m[1])) return bad("minutes want two digits");
  for (char c : h) {
    if (!digit(c)) return bad("hour is no number");
  }
  // "9" gives 9 and "23" gives 2 * 10 + 3. With two digits at most, the value stays below 100 and
  // cannot overflow.
  const int hour = h.size() == 1 ? h[0] - '0' : (h[0] - '0') * 10 + (h[1] - '0');
  const int minute = (m[0] - '0') * 10 + (m[1] - '0');
  if (hour > 23) return bad("hour out of range");
  if (minute > 59) return bad("minute out of range");
  // "9:05" gives 9 * 60 + 5 = 545. The range checks above keep the result between 0 and 1439.
  return hour * 60 + minute;
}

std::string MinutesToString(int minutes) { return fmt::format("{:02d}:{:02d}", minutes / 60, minutes % 60); }

pellix::Result<std::vector<int>> ParseWeekdays(std::string_view text) { return model::GetWeekdays(text); }

pellix::Result<std::vector<int>> ParseMonthdays(std::string_view text) {
  PX_ASSIGN_OR_RETURN(auto m, model::GetMonthdays(text));
  // The last day comes back as a flag apart from the numbers, so it is appended at the end: "L,15"
  // becomes {15, 31}.
  if (m.last_day) m.days.push_back(31);
  return m.days;
}

std::string FormatDaysFromInts(const std::vector<int>& days) {
  std::string out;
  for (std::size_t i = 0; i < days.size(); ++i) {
    if (i > 0) out += ',';
    // Weekdays stop at 6, so the rule for 31 cannot touch them and one function serves both kinds
    // of list.
    out += days[i] == 31 ? std::string("L") : std::to_string(days[i]);
  }
  return out;
}

pellix::Result<std::optional<core::Schedule>> ScheduleToConfig(const ScheduleForm& s) {
  if (!s.enable) return std::optional<core::Schedule>{};
  core::Schedule out;
  // The texts are compared, not the minutes. Equal texts mean a single run, and the interval is
  // dropped; "9:00" and "09:00" differ as text and become a window from 540 to 540, which Validate
  // refuses.
  if (s.first_run_time == s.last_run_time) {
    auto t = StringToMinutes(s.first_run_time);
    if (!t) return pellix::Fail(pellix::Wrapf(t.error(), "parse time"));
    out.time = core::Minutes{*t};
  } else {
    auto start = StringToMinutes(s.first_run_time);
    if (!start) return pellix::Fail(pellix::Wrapf(start.error(), "parse start time"));
    auto end = StringToMinutes(s.last_run_time);
    if (!end) return pellix::Fail(pellix::Wrapf(end.error(), "parse end time"));
    out.time_window = core::ScheduleWindow{core::Minutes{*start}, core::Minutes{*end}, core::Minutes{s.interval}};
  }
  // Month days are looked at first, so a form with weekdays "2" and month days "5" becomes a
  // monthly schedule with days {5}.
  if (!s.monthdays.empty()) {
    out.type = core::kScheduleMonthly;
    auto days = ParseMonthdays(s.monthdays);
    if (!days) return pellix::Fail(pellix::Wrapf(days.error(), "parse monthdays"));
    out.days = std::move(*days);
  } else if (s.weekdays.empty() || s.weekdays == "*") {
    out.type = core::kScheduleDaily;
  } else {
    out.type = core::kScheduleWeekly;
    auto days = ParseWeekdays(s.weekdays);
    if (!days) return pellix::Fail(pellix::Wrapf(days.error(), "parse weekdays"));
    out.days = std::move(*days);
  }
  // This runs last because it judges the finished schedule. It also catches an interval of 721
  // from a caller that did not run CheckBounds.
  if (auto st = out.Validate(); !st) return pellix::Fail(pellix::Wrapf(st.error(), "validate schedule config"));
  return std::optional<core::Schedule>(std::move(out));
}

ScheduleForm ConfigToSchedule(const std::optional<core::Schedule>& s) {
  ScheduleForm out;
  if (!s) return out;
  out.enable = true;
  if (s->time_window) {
    out.first_run_time = MinutesToString(s->time_window->start.value);
    out.last_run_time = MinutesToString(s->time_window->end.value);
    out.interval = s->time_window->interval.value;
  } else {
    // Both times get the same text, which is how ScheduleToConfig recognises a single run. The
    // interval stays 0.
    out.first_run_time = out.last_run_time = MinutesToString(s->time.value);
  }
  if (s->type == core::kScheduleDaily) out.weekdays = "*";
  if (s->type == core::kScheduleWeekly) out.weekdays = FormatDaysFromInts(s->days);
  if (s->type == core::kScheduleMonthly) out.monthdays = FormatDaysFromInts(s->days);
  return out;
}

pellix::Result<core::RetentionPolicy> RetentionToPolicy(const RetentionForm& r) {
  core::RetentionPolicy p;
  if (r.advanced) {
    const auto& a = *r.advanced;
    p.keep_count = a.keep_count;
    p.keep_days = a.keep_days;
    // The calendar part is set only when some period is not 0. PolicyToRetention takes its
    // presence as the sign of the advanced mode.
    if (a.days != 0 || a.weeks != 0 || a.months != 0 || a.years != 0) {
      // The values are matched by position, so their order must follow the fields of GFSPolicy.
      p.gfs = core::GFSPolicy{a.days, a.weeks, a.months, a.years};
    }
  } else if (r.keep_days) {
    p.keep_days = *r.keep_days;
  } else if (r.keep_count) {
    p.keep_count = *r.keep_count;
  }
  if (auto st = p.Validate(); !st) return pellix::Fail(pellix::Wrapf(st.error(), "validate retention policy"));
  return p;
}

std::optional<RetentionForm> PolicyToRetention(const std::optional<core::RetentionPolicy>& p) {
  if (!p) return std::nullopt;
  RetentionForm out;
  if (p->gfs) {
    out.advanced = AdvancedRetentionForm{p->keep_count, p->keep_days, p->gfs->days, p->gfs->weeks, p->gfs->months, p->gfs->years};
  } else if (p->keep_count != 0 && p->keep_days != 0) {
    // The simple modes hold one rule each, so a policy with both a count and days goes back as
    // advanced, with every period 0.
    out.advanced = AdvancedRetentionForm{.keep_count = p->keep_count, .keep_days = p->keep_days};
  } else if (p->keep_days != 0) {
    out.keep_days = p->keep_days;
  } else if (p->keep_count != 0) {
    out.keep_count = p->keep_count;
  }
  // A policy without any rule gives a form with no mode set, so a request with keepCount 0 is
  // answered with null.
  return out;
}

}  // namespace tavix::api::m365backup
