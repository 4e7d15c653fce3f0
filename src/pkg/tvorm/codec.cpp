/*
 * Turns uuids, microsecond times, JSON and lists of texts into the text PostgreSQL takes, and
 * reads them back, refusing malformed text. The Codec members at the end settle NULL first, then
 * pass the field's text to the free parsers above them. ParseTimestamp and FormatTimestamp are a
 * pair, as are EncodeCsvRecord and DecodeCsvRecord, so a change to one form has to be made on both
 * sides.
 */
#include "pkg/tvorm/codec.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <charconv>
#include <cstdio>

namespace tavix::tvorm {

using pellix::Error;
using pellix::Fail;
using pellix::Failf;
using pellix::Ok;
using pellix::Result;
using pellix::Status;

boost::json::value ParseJson(std::string_view text, boost::system::error_code& ec) {
  return pellix::jsonlimit::Parse(text, ec);
}

Time Now() { return std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now()); }

Uuid NewUuid() {
  // A generator object must not be used by two threads at once; one per thread needs no lock.
  thread_local boost::uuids::random_generator gen;
  return gen();
}

std::string ToString(const Uuid& id) { return boost::uuids::to_string(id); }

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads `n` decimal digits at `pos`; -1 when they are not all digits.
int Digits(std::string_view s, std::size_t pos, std::size_t n) {
  // A non-negative result also proves that the text reaches pos + n, which ParseTimestamp relies
  // on before it indexes the separators.
  if (pos + n > s.size()) return -1;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

}  // namespace

Result<Uuid> ParseUuid(std::string_view text) {
  Uuid id{};
  // The fixed length is tested first because the loop reads text[i + 1] without a bounds test.
  if (text.size() != 36) return Failf("invalid UUID length: {}", text.size());
  std::size_t byte = 0;
  for (std::size_t i = 0; i < 36;) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return Failf("invalid UUID format: {}", text);
      ++i;
      continue;
    }
    // The groups have 8, 4, 4, 4 and 12 digits, all even, so a pair never spans a hyphen and the
    // 32 digits fill exactly 16 bytes. "7f" gives 7 << 4 | 15 = 127.
    int hi = HexValue(text[i]), lo = HexValue(text[i + 1]);
    if (hi < 0 || lo < 0) return Failf("invalid UUID format: {}", text);
    id.data[byte++] = static_cast<std::uint8_t>(hi << 4 | lo);
    i += 2;
  }
  return id;
}

Result<Time> ParseTimestamp(std::string_view s) {
  auto bad = [&] { return Failf("invalid timestamp {:?}", std::string(s)); };
  bool bc = false;
  if (s.ends_with(" BC")) {
    bc = true;
    s.remove_suffix(3);
  }
  // In "2024-02-29 13:04:05" dash is 4, the month starts at 5, the day at 8 and p is 10.
  std::size_t dash = s.find('-', 1);
  // Four to six digits of year: PostgreSQL writes no more.
  if (dash == std::string_view::npos || dash < 4 || dash > 6) return bad();
  int year = Digits(s, 0, dash);
  int month = Digits(s, dash + 1, 2);
  int day = Digits(s, dash + 4, 2);
  std::size_t p = dash + 6;
  // The order matters: a day that was read proves that s[dash + 3] exists, and p is compared with
  // the size before s[p] is read.
  if (year < 0 || month < 0 || day < 0 || s[dash + 3] != '-' || p >= s.size() || (s[p] != ' ' && s[p] != 'T')) {
    return bad();
  }
  int hour = Digits(s, p + 1, 2), minute = Digits(s, p + 4, 2), second = Digits(s, p + 7, 2);
  if (hour < 0 || minute < 0 || second < 0 || s[p + 3] != ':' || s[p + 6] != ':') return bad();
  p += 9;
  std::int64_t micros = 0;
  if (p < s.size() && s[p] == '.') {
    int n = 0;
    ++p;
    // Digits past the sixth are consumed but dropped, so the fraction is cut, not rounded. A
    // shorter one is padded below: ".5" gives 5, then 500000.
    for (; p < s.size() && s[p] >= '0' && s[p] <= '9'; ++p, ++n) {
      if (n < 6) micros = micros * 10 + (s[p] - '0');
    }
    if (n == 0) return bad();
    for (; n < 6; ++n) micros *= 10;
  }
  std::int64_t offset = 0;  // seconds east of UTC
  if (p < s.size()) {
    if (s[p] == 'Z' && p + 1 == s.size()) {
      p = s.size();
    } else if (s[p] == '+' || s[p] == '-') {
      int sign = s[p] == '-' ? -1 : 1;
      int parts[3] = {0, 0, 0};
      ++p;
      // Hours, minutes and seconds, of which the later ones may be absent and stay 0. The sign
      // covers all three: "-04:56:02" gives -(4 * 3600 + 56 * 60 + 2) = -17762.
      for (int i = 0; i < 3 && p < s.size(); ++i) {
        if (i > 0) {
          if (s[p] != ':') return bad();
          ++p;
        }
        parts[i] = Digits(s, p, 2);
        if (parts[i] < 0) return bad();
        p += 2;
      }
      if (p != s.size()) return bad();
      offset = sign * (parts[0] * 3600 + parts[1] * 60 + parts[2]);
    } else {
      return bad();
    }
  }
  using namespace std::chrono;
  // The std::chrono calendar has a year 0, so 1 BC maps to 0 and 2 BC to -1.
  const int y = bc ? 1 - year : year;
  // std::chrono::year holds -32767 to 32767 and an unspecified value beyond that, so the range is
  // tested before one is built.
  if (y < static_cast<int>(std::chrono::year::min()) || y > static_cast<int>(std::chrono::year::max())) return bad();
  year_month_day ymd{std::chrono::year{y}, std::chrono::month{static_cast<unsigned>(month)},
                     std::chrono::day{static_cast<unsigned>(day)}};
  // ok() refuses dates such as February 30. Hour 24 and second 60 pass, and the sums below carry
  // them into the next day or minute.
  if (!ymd.ok() || hour > 24 || minute > 59 || second > 60) return bad();
  return Time{sys_days{ymd}} + hours{hour} + minutes{minute} + seconds{second} + microseconds{micros} -
         seconds{offset};
}

std::string FormatTimestamp(Time t) {
  using namespace std::chrono;
  // Rounding down, not toward zero, keeps the time of day non-negative before 1970: one
  // microsecond before the epoch is 1969-12-31 23:59:59.999999.
  auto days = floor<std::chrono::days>(t);
  year_month_day ymd{days};
  hh_mm_ss<microseconds> tod{t - days};
  int y = static_cast<int>(ymd.year());
  bool bc = y < 1;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02ld:%02ld:%02ld.%06ld+00%s", bc ? 1 - y : y,
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<long>(tod.hours().count()), static_cast<long>(tod.minutes().count()),
                static_cast<long>(tod.seconds().count()), static_cast<long>(tod.subseconds().count()),
                bc ? " BC" : "");
  return buf;
}

std::string EncodeCsvRecord(const std::vector<std::string>& fields) {
  // The line feed that ends a record tells a list of one empty text, "\n", from the empty list,
  // "".
  if (fields.empty()) return "";
  std::string out;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ',';
    const std::string& f = fields[i];
    // A leading blank forces quotes, a trailing one does not. The text \. is quoted too; alone on
    // a line it ends the data of a COPY.
    bool quote = f == "\\." || f.find_first_of(",\"\r\n") != std::string::npos ||
                 (!f.empty() && (f[0] == ' ' || f[0] == '\t' || f[0] == '\n' || f[0] == '\r'));
    if (!quote) {
      out += f;
      continue;
    }
    out += '"';
    for (char c : f) {
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  out += '\n';
  return out;
}

Result<std::vector<std::string>> DecodeCsvRecord(std::string_view text) {
  std::vector<std::string> fields;
  if (text.empty()) return fields;
  std::size_t p = 0;
  int line = 1;
  while (true) {
    std::string field;
    if (p < text.size() && text[p] == '"') {
      ++p;
      while (true) {
        if (p >= text.size()) return Failf("record on line {}: extraneous or missing \" in quoted-field", line);
        char c = text[p++];
        if (c == '"') {
          if (p < text.size() && text[p] == '"') {
            field += '"';
            ++p;
            continue;
          }
          break;
        }
        if (c == '\n') ++line;
        field += c;
      }
      if (p < text.size() && text[p] != ',' && text[p] != '\n' && !(text[p] == '\r' && p + 1 < text.size())) {
        return Failf("record on line {}: extraneous or missing \" in quoted-field", line);
      }
    } else {
      while (p < text.size() && text[p] != ',' && text[p] != '\n') {
        if (text[p] == '"') return Failf("record on line {}: bare \" in non-quoted-field", line);
        field += text[p++];
      }
      // Drops the carriage return of a CRLF line end; one in the middle of the field stays.
      if (!field.empty() && field.back() == '\r' && (p >= text.size() || text[p] == '\n')) field.pop_back();
    }
    if (p < text.size() && text[p] == '\r') ++p;
    fields.push_back(std::move(field));
    // The first line feed outside quotes ends the record, and the text after it is not read. After
    // a comma the loop runs once more, so ",\n" gives two empty fields.
    if (p >= text.size() || text[p] == '\n') break;
    ++p;  // the comma
  }
  return fields;
}

namespace detail {

Error DecodeError(const db::Field& f, std::string_view what) {
  return Error(fmt::format("column {}: {}", f.name(), what));
}

Result<std::int64_t> ParseInt(const db::Field& f) { return f.Int(); }

db::Param ArrayParam(const std::vector<std::string>& items) { return db::Param(items); }

}  // namespace detail

Status Codec<Uuid>::Decode(const db::Field& f, Uuid& v) {
  if (f.IsNull()) {
    // An unset uuid column reads as the nil id.
    v = kNilUuid;
    return Ok();
  }
  // v is assigned only once the text has parsed, so a failure leaves it as it was.
  auto id = ParseUuid(f.Text());
  if (!id) return Fail(Wrap(id.error(), fmt::format("column {}", f.name())));
  v = *id;
  return Ok();
}

Status Codec<Time>::Decode(const db::Field& f, Time& v) {
  if (f.IsNull()) {
    // An unset time column reads as the zero time.
    v = kZeroTime;
    return Ok();
  }
  auto t = ParseTimestamp(f.Text());
  if (!t) return Fail(Wrap(t.error(), fmt::format("column {}", f.name())));
  v = *t;
  return Ok();
}

db::Param Codec<Json>::Encode(const Json& v) { return db::Param(boost::json::serialize(v.value)); }

Status Codec<Json>::Decode(const db::Field& f, Json& v) {
  if (f.IsNull()) {
    v.value = nullptr;
    return Ok();
  }
  boost::system::error_code ec;
  auto parsed = ParseJson(f.Text(), ec);
  if (ec) return Fail(detail::DecodeError(f, "invalid JSON: " + ec.message()));
  v.value = std::move(parsed);
  return Ok();
}

Status Codec<SliceString>::Decode(const db::Field& f, SliceString& v) {
  if (f.IsNull()) return Fail(kNotText);
  PX_ASSIGN_OR_RETURN(v.items, DecodeCsvRecord(f.Text()));
  return Ok();
}

db::Param Codec<std::vector<Uuid>>::Encode(const std::vector<Uuid>& v) {
  std::vector<std::string> texts;
  texts.reserve(v.size());
  for (const auto& id : v) texts.push_back(ToString(id));
  return db::Param(texts);
}

// NULL gives an empty list. When an element fails, v keeps the ids read before it, so its content
// counts only after Ok.
Status Codec<std::vector<Uuid>>::Decode(const db::Field& f, std::vector<Uuid>& v) {
  // uuid[] text form: {a,b,c}; uuids never need quoting.
  v.clear();
  if (f.IsNull()) return Ok();
  std::string_view s = f.Text();
  if (s.size() < 2 || s.front() != '{' || s.back() != '}') return Fail(detail::DecodeError(f, "not a uuid array"));
  s = s.substr(1, s.size() - 2);
  while (!s.empty()) {
    auto comma = s.find(',');
    auto id = ParseUuid(s.substr(0, comma));
    if (!id) return Fail(Wrap(id.error(), fmt::format("column {}", f.name())));
    v.push_back(*id);
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  return Ok();
}

}  // namespace tavix::tvorm
