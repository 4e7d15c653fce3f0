#include "brevane/pkg/util/rfc3339.h"

#include <time.h>

#include <charconv>

namespace brevane::util {
namespace {

// Reads exactly `width` digits at `pos`.
bool Digits(std::string_view s, std::size_t& pos, std::size_t width, int& out) {
  if (pos + width > s.size()) return false;
  auto [end, ec] = std::from_chars(s.data() + pos, s.data() + pos + width, out);
  if (ec != std::errc() || end != s.data() + pos + width) return false;
  pos += width;
  return true;
}

bool Expect(std::string_view s, std::size_t& pos, std::string_view chars) {
  if (pos >= s.size() || chars.find(s[pos]) == std::string_view::npos) return false;
  ++pos;
  return true;
}

}  // namespace

pellix::Result<Time> ParseRFC3339(std::string_view s) {
  auto bad = [&] { return pellix::Failf("parsing time {:?}: not an RFC 3339 time", s); };
  std::size_t pos = 0;
  int year, month, day, hour, minute, second;
  if (!Digits(s, pos, 4, year) || !Expect(s, pos, "-") || !Digits(s, pos, 2, month) || !Expect(s, pos, "-") ||
      !Digits(s, pos, 2, day) || !Expect(s, pos, "Tt") || !Digits(s, pos, 2, hour) || !Expect(s, pos, ":") ||
      !Digits(s, pos, 2, minute) || !Expect(s, pos, ":") || !Digits(s, pos, 2, second)) {
    return bad();
  }
  std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                  std::chrono::day(static_cast<unsigned>(day))};
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return bad();
  std::chrono::nanoseconds fraction{0};
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::int64_t ns = 0;
    int digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (++digits > 9) return bad();
      ns = ns * 10 + (s[pos++] - '0');
    }
    if (digits == 0) return bad();
    for (int i = digits; i < 9; ++i) ns *= 10;
    fraction = std::chrono::nanoseconds(ns);
  }
  std::chrono::minutes offset{0};
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else {
    if (pos >= s.size() || (s[pos] != '+' && s[pos] != '-')) return bad();
    int sign = s[pos++] == '-' ? -1 : 1;
    int oh, om;
    if (!Digits(s, pos, 2, oh) || !Expect(s, pos, ":") || !Digits(s, pos, 2, om) || oh > 23 || om > 59) return bad();
    offset = std::chrono::minutes(sign * (oh * 60 + om));
  }
  if (pos != s.size()) return bad();
  // Whole seconds first (they cannot overflow for four-digit years), then the range of
  // Time, which reaches only from 1677 to 2262. The earliest whole second lies below
  // Time's range, so it is handled one second up.
  using std::chrono::seconds;
  using Nanos = Time::duration;
  const std::chrono::sys_seconds whole = std::chrono::sys_days(ymd) + std::chrono::hours(hour) +
                                         std::chrono::minutes(minute) + seconds(second) - offset;
  const auto lo = std::chrono::floor<seconds>(Time::min().time_since_epoch());
  const auto hi = std::chrono::floor<seconds>(Time::max().time_since_epoch());
  const Nanos lo_fraction = Time::min().time_since_epoch() - Nanos(lo + seconds(1)) + seconds(1);
  const Nanos hi_fraction = Time::max().time_since_epoch() - Nanos(hi);
  const auto since = whole.time_since_epoch();
  if (since < lo || since > hi || (since == lo && fraction < lo_fraction) || (since == hi && fraction > hi_fraction)) {
    return pellix::Failf("parsing time {:?}: out of range (years 1678 to 2261)", s);
  }
  if (since == lo) return Time(Nanos(since + seconds(1)) + (fraction - seconds(1)));
  return Time(Nanos(since) + std::chrono::duration_cast<Nanos>(fraction));
}

std::string FormatRFC3339Nano(Time t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
  auto secs = std::chrono::floor<std::chrono::seconds>(ns);
  std::int64_t frac = (ns - secs).count();
  time_t tt = static_cast<time_t>(secs.count());
  tm local{};
  localtime_r(&tt, &local);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                                local.tm_hour, local.tm_min, local.tm_sec);
  if (frac != 0) {
    std::string digits = fmt::format("{:09}", frac);
    digits.erase(digits.find_last_not_of('0') + 1);
    out += "." + digits;
  }
  long off = local.tm_gmtoff / 60;
  if (off == 0) return out + "Z";
  return out + fmt::format("{}{:02}:{:02}", off < 0 ? '-' : '+', std::abs(off) / 60, std::abs(off) % 60);
}

}  // namespace brevane::util
