#include "internal/model/basic.h"
#include "internal/model/rfc3339.h"

#include <boost/json/array.hpp>

#include <algorithm>
#include <charconv>

#include "internal/model/tavos_user.h"

namespace tavix::model {

pellix::Status Basic::BeforeCreate() {
  if (id == tvorm::kNilUuid) id = tvorm::NewUuid();
  if (tvorm::IsZero(created_at)) created_at = tvorm::Now();
  return pellix::Ok();
}

void Basic::BeforeSave() { updated_at = tvorm::Now(); }

pellix::Status Timestamps::BeforeCreate() {
  if (tvorm::IsZero(created_at)) created_at = tvorm::Now();
  return pellix::Ok();
}

void Timestamps::BeforeSave() { updated_at = tvorm::Now(); }

std::string GenSysUsername(const Uuid& id) { return GenPrefixedUsername(kSysUsernamePrefix, id); }
std::string GenShadowUsername(const Uuid& id) { return GenPrefixedUsername(kShadowUsernamePrefix, id); }

bool IsSysGenUsername(std::string_view name) { return name.size() == 32 && name.starts_with(kSysUsernamePrefix); }
bool IsShadowUsername(std::string_view name) { return name.size() == 32 && name.starts_with(kShadowUsernamePrefix); }

std::pair<Uuid, bool> GetUserIDFromPrefixGeneratedUser(std::string_view name) {
  std::string_view rest;
  if (name.starts_with(kShadowUsernamePrefix)) {
    rest = name.substr(kShadowUsernamePrefix.size());
  } else if (name.starts_with(kSysUsernamePrefix)) {
    rest = name.substr(kSysUsernamePrefix.size());
  } else {
    return {tvorm::kNilUuid, false};
  }
  // 26 characters of the lower-case extended-hex alphabet carry the 128 bits (the last
  // character's two low bits are padding); any other remainder decodes to no id.
  if (rest.size() != 26) return {tvorm::kNilUuid, false};
  Uuid id{};
  std::uint32_t acc = 0;
  int bits = 0;
  std::size_t byte = 0;
  for (char c : rest) {
    int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'v' ? c - 'a' + 10 : -1;
    if (v < 0) return {tvorm::kNilUuid, false};
    acc = (acc << 5 | static_cast<std::uint32_t>(v)) & 0xfff;
    bits += 5;
    if (bits >= 8 && byte < 16) {
      bits -= 8;
      id.data[byte++] = static_cast<std::uint8_t>(acc >> bits);
    }
  }
  return {id, true};
}

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r' || s.front() == '\v' ||
                        s.front() == '\f')) {
    s.remove_prefix(1);
  }
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r' || s.back() == '\v' || s.back() == '\f')) {
    s.remove_suffix(1);
  }
  return s;
}

bool ParseDecimal(std::string_view s, int& out) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return !s.empty() && ec == std::errc() && end == s.data() + s.size();
}

std::vector<std::string_view> Split(std::string_view s) {
  std::vector<std::string_view> parts;
  while (true) {
    auto comma = s.find(',');
    parts.push_back(s.substr(0, comma));
    if (comma == std::string_view::npos) return parts;
    s.remove_prefix(comma + 1);
  }
}

template <typename... Args>
pellix::Error ScheduleError(fmt::format_string<Args...> f, Args&&... args) {
  return pellix::Error(kInvalidSchedule,
                       std::string(kInvalidSchedule.text()) + ": " + fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace

pellix::Result<std::vector<int>> GetWeekdays(std::string_view text) {
  if (text.empty()) return pellix::Fail(ScheduleError("empty weekdays"));
  if (text == "*") return std::vector<int>{0, 1, 2, 3, 4, 5, 6};
  std::vector<int> days;
  for (std::string_view part : Split(text)) {
    int d = 0;
    if (!ParseDecimal(Trim(part), d)) return pellix::Fail(ScheduleError("bad weekday: {}", part));
    if (d < 0 || d > 6) return pellix::Fail(ScheduleError("weekday out of range: {}", d));
    if (std::find(days.begin(), days.end(), d) != days.end()) {
      return pellix::Fail(ScheduleError("duplicated weekday found: {}", d));
    }
    days.push_back(d);
  }
  return days;
}

pellix::Result<Monthdays> GetMonthdays(std::string_view text) {
  if (text.empty()) return pellix::Fail(ScheduleError("empty monthdays"));
  constexpr int kLast = -1;
  Monthdays out;
  std::vector<int> seen;
  for (std::string_view part : Split(text)) {
    int d = 0;
    if (!ParseDecimal(Trim(part), d)) {
      if (part != "L") return pellix::Fail(ScheduleError("bad monthday: {}", part));
      d = kLast;
    }
    if (d != kLast && (d < 1 || d > 28)) return pellix::Fail(ScheduleError("monthday out of range: {}", d));
    if (std::find(seen.begin(), seen.end(), d) != seen.end()) {
      return pellix::Fail(ScheduleError("duplicated monthday found: {}", d));
    }
    seen.push_back(d);
    if (d == kLast) {
      out.last_day = true;
    } else {
      out.days.push_back(d);
    }
  }
  return out;
}

std::string FormatRFC3339(Time t) {
  std::string out;
  AppendRFC3339(out, t);
  return out;
}

void AppendRFC3339(std::string& to, Time t) {
  using namespace std::chrono;
  auto days = floor<std::chrono::days>(t);
  year_month_day ymd{days};
  hh_mm_ss<microseconds> tod{t - days};
  const int year = static_cast<int>(ymd.year());
  if (year >= 0 && year <= 9999) {
    // The common case written digit by digit: search answers hold two per hit.
    char buf[32];
    char* p = buf;
    auto put = [&p](std::int64_t v, int width) {
      for (int i = width - 1; i >= 0; --i, v /= 10) p[i] = static_cast<char>('0' + v % 10);
      p += width;
    };
    put(year, 4), *p++ = '-', put(static_cast<unsigned>(ymd.month()), 2), *p++ = '-';
    put(static_cast<unsigned>(ymd.day()), 2), *p++ = 'T', put(tod.hours().count(), 2), *p++ = ':';
    put(tod.minutes().count(), 2), *p++ = ':', put(tod.seconds().count(), 2);
    if (auto us = tod.subseconds().count(); us != 0) {
      *p++ = '.';
      put(us, 6);
      while (p[-1] == '0') --p;
    }
    *p++ = 'Z';
    to.append(buf, static_cast<std::size_t>(p - buf));
    return;
  }
  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                  static_cast<unsigned>(ymd.day()), tod.hours().count(), tod.minutes().count(), tod.seconds().count());
  if (auto us = tod.subseconds().count(); us != 0) {
    std::string frac = fmt::format("{:06}", us);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  to += out;
  to += 'Z';
}

std::optional<std::string> FormatRFC3339(const std::optional<Time>& t) {
  if (!t) return std::nullopt;
  return FormatRFC3339(*t);
}

boost::json::value TimeOrNull(Time t) {
  if (tvorm::IsZero(t)) return nullptr;
  return boost::json::value(FormatRFC3339(t));
}

boost::json::value UuidOrNull(const Uuid& id) {
  if (id == tvorm::kNilUuid) return nullptr;
  return IdValue(id);
}

boost::json::array TextArray(const std::vector<std::string>& list) {
  boost::json::array out;
  for (const auto& s : list) out.push_back(boost::json::value(s));
  return out;
}

boost::json::value IdsOrNull(const std::optional<std::vector<Uuid>>& ids) {
  if (!ids) return nullptr;
  boost::json::array out;
  for (const auto& id : *ids) out.push_back(IdValue(id));
  return out;
}

}  // namespace tavix::model
