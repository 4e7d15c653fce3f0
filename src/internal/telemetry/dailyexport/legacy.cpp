/*
 * Turns the older JSON file of latency counters into imports for the daily exporter.
 * MigrateLegacyLatencyFile returns the operation that reads the file and passes its text to
 * LegacyImports, which splits each key with ParseLegacyKey, adds up the counters per UTC day and
 * attribute set, and makes one histogram import per day. A text of the wrong shape rejects the
 * whole import, while a bad key costs only its own aggregate. Removing the file is left to the
 * returned completion, which the exporter is to call once its own state is on disk.
 */
#include "internal/telemetry/dailyexport/legacy.h"

#include <array>
#include <charconv>
#include <climits>
#include <filesystem>
#include <map>
#include <tuple>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "pellix/fileio/fileio.h"

namespace tavix::telemetry::dailyexport {

namespace {

namespace json = boost::json;

// Counter names in the order of kBounds, with one more for everything above the last bound. The
// order matters: the position of a name decides which histogram bucket its count goes to.
constexpr std::array<std::string_view, 12> kBuckets = {
    "latency_bucket_50ms",   "latency_bucket_100ms",   "latency_bucket_200ms",   "latency_bucket_400ms",
    "latency_bucket_800ms",  "latency_bucket_1600ms",  "latency_bucket_3200ms",  "latency_bucket_6400ms",
    "latency_bucket_30000ms", "latency_bucket_60000ms", "latency_bucket_90000ms", "latency_bucket_inf"};
// Upper bounds in seconds, matching the millisecond names above: 50ms is 0.05 and 90000ms is 90.
// Eleven bounds go with twelve buckets.
const std::vector<double> kBounds = {0.05, 0.1, 0.2, 0.4, 0.8, 1.6, 3.2, 6.4, 30, 60, 90};

// Reads a whole decimal text with an optional sign. std::from_chars accepts a minus but no plus,
// so one leading plus is removed first.
pellix::Result<std::int64_t> ParseInt(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (digits.empty() || ec == std::errc::result_out_of_range) return pellix::Failf("strconv.ParseInt: parsing \"{}\": {}", s,
                                                                                  digits.empty() ? "invalid syntax" : "value out of range");
  // Rejects trailing characters, as in "12x", where parsing stops before the end. The last
  // condition catches "+-5", which would pass as -5 once its plus is removed.
  if (ec != std::errc() || p != digits.data() + digits.size() || (s.size() > 1 && s[0] == '+' && s[1] == '-')) {
    return pellix::Failf("strconv.ParseInt: parsing \"{}\": invalid syntax", s);
  }
  return v;
}

// Accepts exactly these spellings; "yes", "tRUE" and an empty text are errors.
pellix::Result<bool> ParseBool(std::string_view s) {
  for (auto t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (auto f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return pellix::Failf("strconv.ParseBool: parsing \"{}\": invalid syntax", s);
}

// A value object's number; a missing key or null counts 0, a negative number too.
pellix::Result<std::uint64_t> Number(const json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  if (!v || v->is_null()) return 0;
  // Boost.JSON uses uint64 only for integers too large for int64; smaller ones arrive as int64 and
  // are handled next. A number written with a fraction or exponent is a double and ends in the
  // error.
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64()) return v->get_int64() < 0 ? 0 : static_cast<std::uint64_t>(v->get_int64());
  return pellix::Failf("\"{}\" is not an integer", key);
}

// Puts a key in quotes for a message, with a backslash before quotes and backslashes: a"b becomes
// "a\"b".
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

pellix::Result<LegacyKey> ParseLegacyKey(std::string_view key) {
  std::vector<std::string_view> parts;
  std::string_view rest = key;
  // Cuts at the first four bars at most. "a|GET|200" gives three parts and is refused below; a
  // fifth part such as "true|x" stays whole and fails as a boolean.
  while (parts.size() < 4) {
    const auto bar = rest.find('|');
    if (bar == std::string_view::npos) break;
    parts.push_back(rest.substr(0, bar));
    rest = rest.substr(bar + 1);
  }
  parts.push_back(rest);  // the fifth part keeps any further bars
  if (parts.size() < 4) return pellix::Failf("invalid aggregate key {}: expected at least 4 pipe-separated fields", Quote(key));
  LegacyKey k{std::string(parts[0]), std::string(parts[1])};
  auto status = ParseInt(parts[2]);
  if (!status) return pellix::Failf("invalid status code in aggregate key {}: {}", Quote(key), status.error());
  k.status_code = *status;
  auto bucket = ParseInt(parts[3]);
  if (!bucket) return pellix::Failf("invalid time bucket in aggregate key {}: {}", Quote(key), bucket.error());
  k.time_bucket = *bucket;
  // A key with four fields keeps the default, matched = true.
  if (parts.size() == 5) {
    auto matched = ParseBool(parts[4]);
    if (!matched) return pellix::Failf("invalid matched flag in aggregate key {}: {}", Quote(key), matched.error());
    k.matched = *matched;
  }
  return k;
}

pellix::Result<std::vector<Import>> LegacyImports(std::string_view text, const pellix::logger::LoggerPtr& log) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) return pellix::Failf("{}", ec.message());
  if (!v.is_object()) return pellix::Failf("the legacy latency data is not an object");
  // Day, then attribute set, then thirteen counters: the request count at index 0 and the buckets
  // from index 1. A new entry starts with all zeros, so counts can be added straight away.
  std::map<std::int64_t, std::map<std::tuple<std::string, std::string, std::int64_t, bool>, std::array<std::uint64_t, 13>>> days;
  auto* aggregates = v.get_object().if_contains("aggregates");
  // A missing or null "aggregates" is no error and leads to an empty list.
  if (aggregates && !aggregates->is_null() && !aggregates->is_object()) return pellix::Failf("\"aggregates\" is not an object");
  if (aggregates && aggregates->is_object()) {
    // The whole file is checked before anything of it counts.
    for (const auto& [k, val] : aggregates->get_object()) {
      if (!val.is_null() && !val.is_object()) return pellix::Failf("aggregate {} is not an object", Quote(k));
      if (val.is_null()) continue;
      // One counter that is no integer fails the whole import here, before any key is parsed. The
      // second pass relies on this check when it takes the numbers without testing them.
      PX_TRY(Number(val.get_object(), "request_count"));
      for (auto b : kBuckets) PX_TRY(Number(val.get_object(), b));
    }
    for (const auto& [k, val] : aggregates->get_object()) {
      auto key = ParseLegacyKey(k);
      if (!key) {
        log->Error("failed to parse aggregate key: {}", key.error());
        continue;
      }
      if (val.is_null()) continue;
      const auto& o = val.get_object();
      const auto count = *Number(o, "request_count");
      // Without requests the aggregate is left out, whatever its buckets say.
      if (count == 0) continue;
      // The UTC midnight of the time bucket, in whole seconds (no clock type holds every
      // 64-bit second); one before the first representable midnight belongs to no day.
      const __int128 t = key->time_bucket;
      // The inner sum makes the remainder non-negative for times before 1970. For t = -1 the
      // remainder is 86399 and the day starts at -86400; a plain t % 86400 would round up to 0.
      const __int128 day128 = t - (((t % 86400) + 86400) % 86400);
      if (day128 < INT64_MIN) continue;
      const auto day = static_cast<std::int64_t>(day128);
      // Several keys can meet in one entry: different times of the same day, or a key without the
      // flag and one with "true". Their counts are added.
      auto& acc = days[day][{key->api_id, key->method, key->status_code, key->matched}];
      acc[0] += count;
      for (std::size_t i = 0; i < kBuckets.size(); ++i) acc[i + 1] += *Number(o, kBuckets[i]);
    }
  }
  std::vector<Import> out;
  // The maps are sorted, so the imports come out by ascending day, and each attribute set appears
  // once per day.
  for (auto& [day, points] : days) {
    Import im{{std::string(kRequestDurationScope), std::string(kRequestDurationName)}, day, {"histogram", kBounds, {}}};
    for (const auto& [key, acc] : points) {
      const auto& [api, method, status, matched] = key;
      // The sum stays 0, as no total duration is read from the counters.
      Point p;
      p.attributes = {{"http.route", api}, {"http.request.method", method}, {"http.response.status_code", status},
                      {"drive.route.matched", matched}};
      p.count = acc[0];
      p.bucket_counts.assign(acc.begin() + 1, acc.end());
      im.series.points.push_back(std::move(p));
    }
    out.push_back(std::move(im));
  }
  return out;
}

Migration MigrateLegacyLatencyFile(std::string path, pellix::logger::LoggerPtr log) {
  // The current time is ignored: the days of the file are all passed on, and choosing among them
  // is left to the exporter.
  return [path = std::move(path), log = std::move(log)](std::chrono::system_clock::time_point) {
    using Out = std::pair<std::vector<Import>, std::function<void()>>;
    auto text = pellix::fileio::ReadFile(path, 256u << 20);
    if (!text) {
      // No file is the normal case for an installation without old data, so it is logged at debug
      // level only. Other read failures are errors.
      if (pellix::KindOf(text.error()) == pellix::Kind::kNotFound) {
        log->Debug("no legacy latency data found");
      } else {
        log->Error("failed to read legacy latency data: {}", text.error());
      }
      // No imports and an empty completion: the old file stays where it is.
      return Out{};
    }
    auto imports = LegacyImports(*text, log);
    if (!imports) {
      log->Error("failed to unmarshal legacy latency data: {}", imports.error());
      return Out{};
    }
    // The completion holds its own copies of path and log, so it can be called after the migration
    // itself is gone.
    return Out{std::move(*imports), [path, log] {
                 std::error_code ec;
                 // With an error code the removal does not throw. A file that has already
                 // disappeared sets no error and is logged as migrated.
                 std::filesystem::remove(path, ec);
                 if (ec) log->Warn("failed to delete legacy latency file: {}", ec.message());
                 else log->Info("migrated legacy latency data");
               }};
  };
}

}  // namespace tavix::telemetry::dailyexport
