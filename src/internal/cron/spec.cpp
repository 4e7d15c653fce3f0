/*
 * Turns cron text into a Spec and finds the times it fires. ParseSpec reads either "@every" with a
 * duration, kept as a plain interval, or six fields from seconds to day of week, each kept as a
 * 64-bit set with one bit per allowed value; the other descriptors are first rewritten as six
 * fields. Next then walks forward through local wall time, testing those bits from month down to
 * second, and converts the match to an instant. Parsing involves no time zone, so one Spec can be
 * asked about several. Apart from that, the code keeps one process-wide local zone, found on first
 * use or set by hand.
 */
#include "internal/cron/spec.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <charconv>
#include <vector>

#include <fmt/format.h>

namespace tavix::cron {
namespace {

using namespace std::chrono_literals;

// The values a field may take. Range turns each value into a bit position, so min must not be
// negative and max must stay below 64.
struct Bounds {
  int min;
  int max;
  const char* const* names;  // upper-case names of min, min+1, ... (or null)
  int name_count;
};

// Order matters in both name tables: Number returns min plus the index, so "MAR" is 1 + 2 = 3 and
// "TUE" is 0 + 2 = 2.
constexpr const char* kMonthNames[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                       "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
constexpr const char* kDayNames[] = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};

constexpr Bounds kSeconds{0, 59, nullptr, 0};
constexpr Bounds kMinutes{0, 59, nullptr, 0};
constexpr Bounds kHours{0, 23, nullptr, 0};
constexpr Bounds kDom{1, 31, nullptr, 0};
constexpr Bounds kMonths{1, 12, kMonthNames, 12};
constexpr Bounds kDow{0, 7, kDayNames, 7};  // 7 is Sunday as well

pellix::Error Bad(std::string text) { return pellix::Error(kBadSpec, std::move(text)); }

// Empty parts are kept, so "1,,2" gives three parts and the empty one is later refused by Number.
// There is at least one part even for empty text, which lets callers read element 0 unchecked. The
// parts are views into s.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    auto pos = s.find(sep, start);
    out.push_back(s.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  return out;
}

// Unlike Split, runs of white space count as one separator and give no empty fields. The results
// point into s, which must outlive them.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    std::size_t start = i;
    while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// Accepts a name in upper or lower case, or a whole decimal number. The value is not held against
// min and max here; Range does that, since it can quote the full expression in its message.
pellix::Result<int> Number(std::string_view s, const Bounds& b) {
  for (int i = 0; i < b.name_count; ++i) {
    std::string_view name = b.names[i];
    if (s.size() == name.size() &&
        std::equal(s.begin(), s.end(), name.begin(), [](char a, char c) { return std::toupper(static_cast<unsigned char>(a)) == c; })) {
      return b.min + i;
    }
  }
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) {
    return pellix::Fail(Bad(fmt::format("failed to parse int from {}", s)));
  }
  return v;
}

// One comma-separated part of a field: "*", "?", "a", "a-b", with an optional "/step".
pellix::Result<std::uint64_t> Range(std::string_view expr, const Bounds& b, bool allow_question) {
  // The step is cut off before the range: "10-20/5" splits into "10-20" and "5", and ends up as
  // bits 10, 15 and 20.
  auto step_parts = Split(expr, '/');
  if (step_parts.size() > 2) return pellix::Fail(Bad(fmt::format("too many slashes: {}", expr)));
  auto range_parts = Split(step_parts[0], '-');
  if (range_parts.size() > 2) return pellix::Fail(Bad(fmt::format("too many hyphens: {}", expr)));
  int start = 0, end = 0;
  bool star = false;
  if (range_parts[0] == "*" || (allow_question && range_parts[0] == "?")) {
    if (range_parts.size() > 1) return pellix::Fail(Bad(fmt::format("a range cannot start with *: {}", expr)));
    start = b.min;
    end = b.max;
    star = true;
  } else {
    PX_ASSIGN_OR_RETURN(start, Number(range_parts[0], b));
    if (range_parts.size() == 2) {
      PX_ASSIGN_OR_RETURN(end, Number(range_parts[1], b));
    } else {
      end = start;
    }
  }
  int step = 1;
  if (step_parts.size() == 2) {
    PX_ASSIGN_OR_RETURN(step, Number(step_parts[1], Bounds{0, 0, nullptr, 0}));
    // "a/n" runs from a to the end of the field.
    if (!star && range_parts.size() == 1) end = b.max;
  }
  if (start < b.min) return pellix::Fail(Bad(fmt::format("beginning of range ({}) below minimum ({}): {}", start, b.min, expr)));
  if (end > b.max) return pellix::Fail(Bad(fmt::format("end of range ({}) above maximum ({}): {}", end, b.max, expr)));
  if (start > end) return pellix::Fail(Bad(fmt::format("beginning of range ({}) beyond end of range ({}): {}", start, end, expr)));
  if (step <= 0) return pellix::Fail(Bad(fmt::format("step of range should be a positive number: {}", expr)));
  std::uint64_t bits = 0;
  for (int v = start; v <= end; v += step) bits |= std::uint64_t{1} << v;
  return bits;
}

// The parts are joined as a union, so overlaps and duplicates do no harm: "1-3,2" is the same as
// "1-3". One bad part fails the whole field.
pellix::Result<std::uint64_t> Field(std::string_view field, const Bounds& b, bool allow_question = false) {
  std::uint64_t bits = 0;
  for (auto part : Split(field, ',')) {
    PX_ASSIGN_OR_RETURN(auto r, Range(part, b, allow_question));
    bits |= r;
  }
  return bits;
}

// A duration such as "4h", "1h30m", "90s", "1.5m" or "500ms".
pellix::Result<std::chrono::nanoseconds> ParseDuration(std::string_view s) {
  if (s.empty()) return pellix::Fail(Bad("invalid duration \"\""));
  const auto bad = [&] { return pellix::Fail(Bad(fmt::format("invalid duration \"{}\"", s))); };
  struct Unit {
    std::string_view name;
    std::int64_t ns;
  };
  static constexpr std::array<Unit, 7> kUnits{{{"ns", 1},
                                               {"us", 1'000},
                                               {"\xC2\xB5s", 1'000},
                                               {"ms", 1'000'000},
                                               {"s", 1'000'000'000},
                                               {"m", 60'000'000'000},
                                               {"h", 3'600'000'000'000}}};
  long double total = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t start = i;
    while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '.')) ++i;
    if (i == start) return bad();
    std::string number(s.substr(start, i - start));
    // Text without a digit would make stold throw, and with two dots it would quietly stop at the
    // second.
    if (number == "." || std::count(number.begin(), number.end(), '.') > 1) return bad();
    std::size_t unit_start = i;
    while (i < s.size() && !std::isdigit(static_cast<unsigned char>(s[i])) && s[i] != '.') ++i;
    std::string_view unit = s.substr(unit_start, i - unit_start);
    const Unit* found = nullptr;
    // The unit is all the text up to the next digit or dot and must match in full, so "ms" is
    // never taken for "m".
    for (const auto& u : kUnits) {
      if (u.name == unit) found = &u;
    }
    if (found == nullptr) {
      if (unit.empty()) return pellix::Fail(Bad(fmt::format("missing unit in duration \"{}\"", s)));
      return pellix::Fail(Bad(fmt::format("unknown unit \"{}\" in duration \"{}\"", unit, s)));
    }
    total += std::stold(number) * static_cast<long double>(found->ns);
    // Just under the largest 64-bit signed value, about 9.22e18, so that the cast after the loop
    // cannot overflow.
    if (total > 9.2e18L) return bad();
  }
  return std::chrono::nanoseconds(static_cast<std::int64_t>(total));
}

// The star flags are kept beside the sets because "*" and "1-31" give the same bits for the day of
// month, yet Next treats them differently.
struct Bits {
  std::uint64_t second = 0, minute = 0, hour = 0, dom = 0, month = 0, dow = 0;
  bool dom_star = false, dow_star = false;
};

pellix::Result<Bits> FromFields(std::string_view text) {
  auto fields = Fields(text);
  if (fields.size() != 6) {
    std::string joined;
    for (auto f : fields) joined += (joined.empty() ? "" : " ") + std::string(f);
    return pellix::Fail(Bad(fmt::format("expected exactly 6 fields, found {}: [{}]", fields.size(), joined)));
  }
  Bits b;
  PX_ASSIGN_OR_RETURN(b.second, Field(fields[0], kSeconds));
  PX_ASSIGN_OR_RETURN(b.minute, Field(fields[1], kMinutes));
  PX_ASSIGN_OR_RETURN(b.hour, Field(fields[2], kHours));
  PX_ASSIGN_OR_RETURN(b.dom, Field(fields[3], kDom, true));
  PX_ASSIGN_OR_RETURN(b.month, Field(fields[4], kMonths));
  PX_ASSIGN_OR_RETURN(b.dow, Field(fields[5], kDow, true));
  // Next asks for weekdays as 0 to 6, so bit 7 alone would never match. "5-7" sets bits 5, 6 and
  // 7, and this adds bit 0 for Sunday.
  if (b.dow & (std::uint64_t{1} << 7)) b.dow |= 1;  // 7 is Sunday
  b.dom_star = fields[3].starts_with('*') || fields[3].starts_with('?');
  b.dow_star = fields[5].starts_with('*') || fields[5].starts_with('?');
  return b;
}

bool Has(std::uint64_t bits, unsigned v) { return (bits >> v) & 1U; }

// Null until LocalZone or SetLocalZone stores a zone; it never goes back to null afterwards.
std::atomic<const date::time_zone*> g_local_zone{nullptr};

}  // namespace

pellix::Result<Spec> ParseSpec(std::string_view text) {
  auto fields = Fields(text);
  if (fields.empty()) return pellix::Fail(Bad("empty spec string"));
  std::string expr(text);
  if (fields[0].starts_with('@')) {
    const std::string_view d = fields[0];
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kDescriptors{{
        {"@yearly", "0 0 0 1 1 *"},
        {"@annually", "0 0 0 1 1 *"},
        {"@monthly", "0 0 0 1 * *"},
        {"@weekly", "0 0 0 * * 0"},
        {"@daily", "0 0 0 * * *"},
        {"@midnight", "0 0 0 * * *"},
        {"@hourly", "0 0 * * * *"},
    }};
    // Handled apart from the table because it takes a second field. The other descriptors must
    // stand alone.
    if (d == "@every") {
      if (fields.size() != 2) return pellix::Fail(Bad(fmt::format("failed to parse duration {}", text)));
      PX_ASSIGN_OR_RETURN(auto dur, ParseDuration(fields[1]));
      // Checked before the rounding below, which would otherwise turn "0s" into a valid interval
      // of one second.
      if (dur <= std::chrono::nanoseconds::zero()) {
        return pellix::Fail(Bad(fmt::format("failed to parse duration {}: not positive", text)));
      }
      Spec spec;
      // Fractions of a second are dropped, with one second as the least: "1500ms" and "500ms" both
      // become 1 s.
      spec.every_ = std::max(std::chrono::duration_cast<std::chrono::seconds>(dur), std::chrono::seconds(1));
      return spec;
    }
    bool found = false;
    for (const auto& [name, e] : kDescriptors) {
      if (d == name && fields.size() == 1) {
        expr = e;
        found = true;
      }
    }
    if (!found) return pellix::Fail(Bad(fmt::format("unrecognized descriptor: {}", text)));
  }
  PX_ASSIGN_OR_RETURN(auto b, FromFields(expr));
  Spec spec;
  spec.second_ = b.second;
  spec.minute_ = b.minute;
  spec.hour_ = b.hour;
  spec.dom_ = b.dom;
  spec.month_ = b.month;
  spec.dow_ = b.dow;
  spec.dom_star_ = b.dom_star;
  spec.dow_star_ = b.dow_star;
  return spec;
}

// The result is a whole second later than after, cut to seconds. Empty means that no time within
// about five years fits, as with "0 0 0 30 2 *", which asks for 30 February.
std::optional<Spec::Instant> Spec::Next(std::chrono::system_clock::time_point after, const date::time_zone* zone) const {
  const auto after_s = std::chrono::floor<std::chrono::seconds>(after);
  // An interval counts from the given time, not from a fixed grid: 90 s after 10:00:00.7 is
  // 10:01:30. The zone plays no part.
  if (every_) return after_s + *every_;
  if (zone == nullptr) zone = date::locate_zone("Etc/UTC");
  using date::local_seconds;
  local_seconds t = std::chrono::floor<std::chrono::seconds>(zone->to_local(after_s)) + 1s;
  const auto limit = t + date::days(5 * 366);
  // When both day fields are restricted, either one is enough: "0 0 0 13 * FRI" fires on each 13th
  // and on each Friday. When one starts with "*" or "?", both must match, so "0 0 0 13 * *" fires
  // on the 13th alone.
  const auto day_matches = [&](const date::year_month_day& ymd) {
    const bool dom = Has(dom_, static_cast<unsigned>(ymd.day()));
    const bool dow = Has(dow_, date::weekday(ymd).c_encoding());
    if (dom_star_ || dow_star_) return dom && dow;
    return dom || dow;
  };
  while (t < limit) {
    const auto day = std::chrono::floor<date::days>(t);
    const date::year_month_day ymd(day);
    if (!Has(month_, static_cast<unsigned>(ymd.month()))) {
      // Each mismatch jumps to the start of the next larger unit and begins the checks again,
      // because the jump may cross into another day, month or year. Adding a month to the first of
      // December gives the first of January.
      t = local_seconds(date::local_days((ymd.year() / ymd.month() / 1) + date::months(1)));
      continue;
    }
    if (!day_matches(ymd)) {
      t = local_seconds(day + date::days(1));
      continue;
    }
    const date::hh_mm_ss<std::chrono::seconds> tod(t - day);
    if (!Has(hour_, static_cast<unsigned>(tod.hours().count()))) {
      t = day + tod.hours() + 1h;
      continue;
    }
    if (!Has(minute_, static_cast<unsigned>(tod.minutes().count()))) {
      t = day + tod.hours() + tod.minutes() + 1min;
      continue;
    }
    if (!Has(second_, static_cast<unsigned>(tod.seconds().count()))) {
      t += 1s;
      continue;
    }
    const auto info = zone->get_info(t);
    // A skipped time is not moved to the end of the gap: a daily 02:30 run is left out on the day
    // clocks jump from 02:00 to 03:00, and the search goes on to the next day.
    if (info.result == date::local_info::nonexistent) {
      t += 1s;
      continue;
    }
    // A time that occurs twice runs at its first occurrence only.
    const auto at = std::chrono::sys_seconds(t.time_since_epoch() - info.first.offset);
    // Needed when after lies in the second pass of a repeated hour. From the second 02:10, the
    // wall time 02:30 maps to its first occurrence, 40 minutes earlier, and must not be returned.
    if (at > after_s) return at;
    t += 1s;
  }
  return std::nullopt;
}

const date::time_zone* LocalZone() {
  if (const auto* z = g_local_zone.load(std::memory_order_acquire)) return z;
  const date::time_zone* zone = nullptr;
  try {
    zone = date::current_zone();
  } catch (const std::exception&) {
    zone = date::locate_zone("Etc/UTC");
  }
  const date::time_zone* expected = nullptr;
  // Stores the zone found here only if none is set yet, so a SetLocalZone call made meanwhile by
  // another thread is kept. The load that follows returns whichever zone won, and callers agree on
  // it.
  g_local_zone.compare_exchange_strong(expected, zone, std::memory_order_acq_rel);
  return g_local_zone.load(std::memory_order_acquire);
}

// Null is ignored, so the current zone stays in place.
void SetLocalZone(const date::time_zone* zone) {
  if (zone != nullptr) g_local_zone.store(zone, std::memory_order_release);
}

}  // namespace tavix::cron
