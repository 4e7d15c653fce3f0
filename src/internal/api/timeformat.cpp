/*
 * Turns a point in time into the JSON form a request asks for. TimeFormatOf picks the format name,
 * JSONTime::From and FromMicros split a count into seconds and a non-negative fraction, and
 * TimeJSON and AppendTimeJSON render the result as a value or as text. Both renderers try
 * IntegerTime first and fall back to AppendTimeText, so they agree on every format. The integer
 * forms wrap on overflow, while the text form clamps.
 */
#include "internal/api/timeformat.h"

#include <charconv>
#include <optional>

#include <boost/url/parse_query.hpp>
#include <fmt/format.h>

namespace tavix::api {

std::string TimeFormatOf(const pellix::http::Request& r) {
  std::string h = r.headers.Get("X-Time-Format");
  if (!h.empty()) return h;
  auto params = boost::urls::parse_query(r.raw_query);
  // A query that does not parse counts as naming no format, which gives the text form.
  if (!params) return {};
  boost::urls::encoding_opts opts;
  // With this a "+" in the query decodes to a blank, as in form encoding.
  opts.space_as_plus = true;
  for (auto p : *params) {
    if (p.key.decode(opts) == "X-Time-Format") return p.has_value ? p.value.decode(opts) : std::string();
  }
  return {};
}

namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// Days since the epoch to a civil date (proleptic Gregorian), for any 64-bit range.
void CivilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  // Moves day 0 to 0000-03-01, so that a leap day falls at the end of a counted year. Day 0 of the
  // epoch becomes 719468: era 4, day 135080 of the era, year 369, day 306, month index 10, which
  // gives 1970-01-01.
  z += 719468;
  // Division truncates toward zero, so negative days are shifted first to round down. An era is
  // 400 years, or 146097 days.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February end the year counted from March, so they belong to the next civil year.
  if (m <= 2) ++y;
}

// Seconds of 0001-01-01T00:00:00Z and 9999-12-31T23:59:59Z since the epoch.
constexpr std::int64_t kMinUnix = -62135596800;
constexpr std::int64_t kMaxUnix = 253402300799;

}  // namespace

JSONTime JSONTime::From(std::chrono::sys_time<nanoseconds> t, seconds offset) {
  std::int64_t ns = t.time_since_epoch().count();
  JSONTime out{ns / 1000000000, ns % 1000000000, offset};
  // Division leaves a negative remainder before 1970, and nanos must not be negative. So -1 ns
  // becomes second -1 with 999999999 ns.
  if (out.nanos < 0) {
    out.nanos += 1000000000;
    --out.unix_seconds;
  }
  return out;
}

JSONTime JSONTime::FromMicros(std::chrono::sys_time<std::chrono::microseconds> t, seconds offset) {
  const std::int64_t us = t.time_since_epoch().count();
  // The remainder is taken before the factor 1000, so the product stays below one second in
  // nanoseconds and cannot overflow.
  JSONTime out{us / 1000000, us % 1000000 * 1000, offset};
  if (out.nanos < 0) {
    out.nanos += 1000000000;
    --out.unix_seconds;
  }
  return out;
}

namespace {

// The integer forms in wrapping 64-bit arithmetic, as a count that does not fit wraps;
// nullopt for the text form.
std::optional<std::int64_t> IntegerTime(const JSONTime& t, std::string_view format) {
  // Computed unsigned because signed overflow is undefined. As nanos is not negative, it is simply
  // added: second -1 with 500000000 ns is -1000 + 500 = -500 in "unixMilli".
  auto wrap = [](std::int64_t s, std::int64_t mul, std::int64_t add) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(s) * static_cast<std::uint64_t>(mul) +
                                     static_cast<std::uint64_t>(add));
  };
  if (format == "unix") return t.unix_seconds;
  if (format == "unixMilli") return wrap(t.unix_seconds, 1000, t.nanos / 1000000);
  if (format == "unixMicro") return wrap(t.unix_seconds, 1000000, t.nanos / 1000);
  if (format == "unixNano") return wrap(t.unix_seconds, 1000000000, t.nanos);
  return std::nullopt;
}

// The text form, unquoted (it holds nothing JSON escapes).
void AppendTimeText(std::string& out, const JSONTime& t) {
  std::int64_t secs = t.unix_seconds;
  std::int64_t frac = t.nanos;
  // Clamp to the years 1 to 9999 (UTC), then show in the time's offset.
  if (secs < kMinUnix) {
    secs = kMinUnix;
    frac = 0;
  } else if (secs > kMaxUnix) {
    secs = kMaxUnix;
    frac = 999999999;
  }
  std::int64_t off = t.offset.count();
  std::int64_t local = secs + off;
  // Rounds down for times before 1970: local -1 gives day -1 and second 86399 of that day,
  // 23:59:59.
  std::int64_t days = local >= 0 ? local / 86400 : (local - 86399) / 86400;
  std::int64_t sod = local - days * 86400;
  std::int64_t y;
  unsigned m, d;
  CivilFromDays(days, y, m, d);
  const std::int64_t abs_off = off < 0 ? -off : off;
  // put() writes a fixed number of digits, so this guards its widths. The clamp is in UTC, so a
  // positive offset can still push the local year to 10000, which goes to the formatter below.
  if (y >= 0 && y <= 9999 && abs_off / 3600 <= 99) {
    // The common case written digit by digit (a listing writes two of these per entry).
    char buf[48];
    char* p = buf;
    auto put = [&p](std::int64_t v, int width) {
      for (int i = width - 1; i >= 0; --i, v /= 10) p[i] = static_cast<char>('0' + v % 10);
      p += width;
    };
    put(y, 4), *p++ = '-', put(m, 2), *p++ = '-', put(d, 2), *p++ = 'T';
    put(sod / 3600, 2), *p++ = ':', put(sod / 60 % 60, 2), *p++ = ':', put(sod % 60, 2);
    if (frac != 0) {
      *p++ = '.';
      // Nine digits with leading zeros, then the trailing zeros go: 5000000 ns is ".005". A
      // fraction that is not zero stops the loop before the point.
      put(frac, 9);
      while (p[-1] == '0') --p;
    }
    if (off == 0) {
      *p++ = 'Z';
    } else {
      *p++ = off < 0 ? '-' : '+';
      put(abs_off / 3600, 2), *p++ = ':', put(abs_off / 60 % 60, 2);
    }
    out.append(buf, static_cast<std::size_t>(p - buf));
    return;
  }
  out += fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", y, m, d, sod / 3600, sod / 60 % 60, sod % 60);
  if (frac != 0) {
    std::string f = fmt::format("{:09d}", frac);
    while (f.ends_with('0')) f.pop_back();
    out += "." + f;
  }
  if (off == 0) {
    out += "Z";
  } else {
    out += fmt::format("{}{:02d}:{:02d}", off < 0 ? '-' : '+', abs_off / 3600, abs_off / 60 % 60);
  }
}

}  // namespace

boost::json::value TimeJSON(const JSONTime& t, std::string_view format) {
  if (auto n = IntegerTime(t, format)) return *n;
  std::string text;
  AppendTimeText(text, t);
  return boost::json::value(text);
}

void AppendTimeJSON(std::string& out, const JSONTime& t, std::string_view format) {
  if (auto n = IntegerTime(t, format)) {
    // Room enough, as a 64-bit integer takes at most 20 characters with its sign.
    char buf[24];
    auto end = std::to_chars(buf, buf + sizeof buf, *n).ptr;
    out.append(buf, static_cast<std::size_t>(end - buf));
    return;
  }
  out += '"';
  AppendTimeText(out, t);
  out += '"';
}

}  // namespace tavix::api
