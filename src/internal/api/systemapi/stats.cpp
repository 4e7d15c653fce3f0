/*
 * Turns the text parameters of a chart request into a checked time window, and lays rows out on
 * that window as JSON series of equal length. GetStorageIOStatsParams rounds both ends to bin
 * starts and bounds the number of samples. The two Fill functions rely on those guarantees when
 * they allocate one null per sample and write rows by index. Rows outside the window are logged
 * and skipped, so they never fail a request. The day counts of the schedule overviews share the
 * integer parser but report bad text as an error instead of reading it as 0.
 */
#include "internal/api/systemapi/stats.h"

#include <charconv>
#include <limits>

#include <boost/json.hpp>

namespace tavix::api::systemapi {
namespace {

namespace json = boost::json;

// Days wraps this with the parameter's label, which gives messages such as "past days: value out
// of range".
const pellix::Sentinel kOutOfRange{"value out of range", pellix::Kind::kInvalid};

// Seconds from 0001-01-01T00:00:00Z to the Unix epoch.
constexpr std::int64_t kYear1ToEpoch = 62135596800;

std::optional<std::int64_t> ParseInt(const std::string& s) {
  std::int64_t v = 0;
  const char* b = s.data();
  const char* e = b + s.size();
  // from_chars accepts a leading minus but no plus, so a plus is stepped over first.
  if (b != e && *b == '+') ++b;
  auto [p, ec] = std::from_chars(b, e, v);
  // The whole text has to be the number: "12x" leaves p before e and is refused, and so is a value
  // beyond 64 bits.
  if (ec != std::errc() || p != e || b == e) return std::nullopt;
  return v;
}

// Absent and unparsable both become 0. For the interval that leads to "bad interval value"; for
// start or end it means the Unix epoch.
std::int64_t Param(const Params& p, const std::string& key) {
  auto it = p.find(key);
  if (it == p.end()) return 0;
  return ParseInt(it->second).value_or(0);
}

// Rounds down to a multiple of the interval counted from year 1, as 128-bit arithmetic
// so no time overflows.
__int128 Truncate(std::int64_t unix, std::int64_t interval) {
  // Widened before the addition, since a start near the 64-bit limits plus the offset would
  // overflow.
  const __int128 abs = static_cast<__int128>(unix) + kYear1ToEpoch;
  __int128 q = abs / interval;
  // Division drops the fraction towards zero, which rounds a negative value up. With abs = -90 and
  // interval 60, q is -1 and becomes -2, so the bin starts at -120 and not at -60.
  if (abs % interval != 0 && abs < 0) --q;
  return q * interval - kYear1ToEpoch;
}

// The index of a timestamp in the window, or nullopt outside it.
std::optional<std::size_t> IndexOf(const StatsTimeWindow& w, std::int64_t ts) {
  // With start 600 and interval 60, a timestamp of 719 gives 119 / 60 = 1, and 900 gives 5, which
  // is outside a window of 5 samples.
  const __int128 diff = static_cast<__int128>(ts) - w.start;
  const __int128 idx = diff / w.interval;  // truncated towards zero
  if (idx < 0 || idx >= w.samples) return std::nullopt;
  return static_cast<std::size_t>(idx);
}

// The array has its full length from the start, so rows can be written by index in any order and
// bins without a row stay null.
json::array Nulls(std::int64_t n) { return json::array(static_cast<std::size_t>(n), json::value(nullptr)); }

template <typename T>
json::value OrNull(const std::optional<T>& v) {
  if (!v) return nullptr;
  return json::value(*v);
}

pellix::Result<std::optional<std::int64_t>> Days(const Params& p, const std::string& key, std::string_view what) {
  auto it = p.find(key);
  if (it == p.end()) return std::optional<std::int64_t>{};
  auto v = ParseInt(it->second);
  if (!v) return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, fmt::format("{}: strconv.ParseInt: parsing \"{}\": invalid syntax", what, it->second)));
  // Both limits are allowed values: 0 and 2147483646 pass, -1 and 2147483647 do not.
  if (*v < 0 || *v > 2147483646) return pellix::Fail(pellix::Wrapf(pellix::Error(kOutOfRange), "{}", what));
  return std::optional<std::int64_t>(*v);
}

}  // namespace

pellix::Result<StatsTimeWindow> GetStorageIOStatsParams(const Params& p) {
  const std::int64_t start = Param(p, "start"), end = Param(p, "end"), interval = Param(p, "interval");
  // Tested before anything else because Truncate and the sample count divide by the interval.
  if (interval <= 0) return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, "bad interval value"));
  if (interval % 60 != 0) return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, "interval must be multiple of minutes"));
  // The ends are compared after rounding. Start 650 and end 610 with interval 60 both become 600,
  // so they are refused for having no sample point, not for their order.
  const __int128 from = Truncate(start, interval), to = Truncate(end, interval);
  if (to < from) return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, "end time should be beyond start time"));
  // Exact, because both ends are a multiple of the interval less the same offset.
  const __int128 samples = (to - from) / interval;
  if (samples == 0) return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, "need at least 1 sample point"));
  // This cap also bounds the arrays the Fill functions allocate, and makes the cast of samples
  // below lossless.
  if (samples > 1000) return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, "too many sample points"));
  // A start rounded below the earliest time there is.
  if (from < std::numeric_limits<std::int64_t>::min()) return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, "bad start time"));
  return StatsTimeWindow{.start = static_cast<std::int64_t>(from), .end = static_cast<std::int64_t>(to),
                         .interval = interval, .samples = static_cast<std::int64_t>(samples)};
}

pellix::Result<ScheduleOverviewDays> GetScheduleOverviewParams(const Params& p) {
  ScheduleOverviewDays d;
  PX_ASSIGN_OR_RETURN(d.past_days, Days(p, "pastDays", "past days"));
  PX_ASSIGN_OR_RETURN(d.future_days, Days(p, "futureDays", "future days"));
  return d;
}

json::value FillIOStatHistory(const StatsTimeWindow& w, const std::vector<IOStatRow>& rows,
                              const pellix::logger::LoggerPtr& log) {
  json::array read = Nulls(w.samples), write = Nulls(w.samples);
  // Rows are taken in order, so the last of several rows in one bin wins. FillDiskStatsHistory
  // does the opposite.
  for (const auto& r : rows) {
    auto idx = IndexOf(w, r.timestamp);
    if (!idx) {
      log->Warn("stat timestamp out of range, timestamp: {}, start: {}, end: {}, interval: {}s", r.timestamp, w.start,
                w.end, w.interval);
      continue;
    }
    read[*idx] = r.read_kbps;
    write[*idx] = r.write_kbps;
  }
  // The rows carry no IOPS values, so both IOPS series are sent as nulls of the full length.
  return json::object{
      {"series",
       {{"readKBPS", std::move(read)}, {"writeKBPS", std::move(write)}, {"readIOPS", Nulls(w.samples)},
        {"writeIOPS", Nulls(w.samples)}}},
      {"window", {{"samples", w.samples}}}};
}

json::value FillDiskStatsHistory(const StatsTimeWindow& w, const std::vector<DiskStatRow>& rows,
                                 const pellix::logger::LoggerPtr& log) {
  struct Series {
    json::object o;
    std::string serial;
    bool cache = false;
  };
  std::map<std::string, Series> by_key;
  // Walked from newest to oldest: the newest row inside the window creates a slot's series and so
  // decides its serial and type. Within a bin the oldest row is written last and wins.
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
    const DiskStatRow& r = *it;
    auto idx = IndexOf(w, r.timestamp);
    if (!idx) {
      log->Warn("stats stat timestamp out of range, timestamp: {}, start: {}, end: {}, interval: {}s", r.timestamp,
                w.start, w.end, w.interval);
      continue;
    }
    // The cache flag is part of the key because a disk slot and a cache slot may have the same id.
    // The map orders keys as text, so slot "10" comes before slot "2".
    const std::string key = r.slot_id + "_" + (r.is_cache_slot ? "true" : "false");
    auto [s, fresh] = by_key.try_emplace(key);
    if (fresh) {
      s->second.cache = r.is_cache_slot;
      s->second.serial = r.serial;
      auto& o = s->second.o;
      o = {{"slotId", r.slot_id},
           {"type", r.type},
           {"serial", r.serial},
           {"temperatures", Nulls(w.samples)},
           {"readKBPS", Nulls(w.samples)},
           {"writeKBPS", Nulls(w.samples)}};
      if (r.type == "HDD") {
        o["badSectorCount"] = Nulls(w.samples);
      } else if (r.type == "SSD") {
        o["lifeSpan"] = Nulls(w.samples);
      } else {
        log->Warn("fillDiskHistory: unknown disk type: {}", r.type);
      }
    }
    auto& o = s->second.o;
    // Writes nothing when the series has no such list, so callers need not check which lists the
    // disk's type was given.
    auto set = [&](std::string_view list, json::value v) {
      if (auto* a = o.if_contains(list); a != nullptr) a->as_array()[*idx] = std::move(v);
    };
    // The series belongs to the newest disk. Since older rows come later in this walk, another
    // disk's row also blanks a point already written in the same bin.
    if (r.serial != s->second.serial) {
      // Another disk sat in the slot then: its points are gaps of this series.
      for (auto list : {"temperatures", "readKBPS", "writeKBPS", "badSectorCount", "lifeSpan"}) set(list, nullptr);
      continue;
    }
    set("temperatures", OrNull(r.temperature));
    set("readKBPS", OrNull(r.read_kbps));
    set("writeKBPS", OrNull(r.write_kbps));
    if (r.type == "HDD") set("badSectorCount", OrNull(r.bad_sector_count));
    if (r.type == "SSD") set("lifeSpan", OrNull(r.life_span));
  }
  json::array disks, cache;
  for (auto& [key, s] : by_key) (s.cache ? cache : disks).push_back(std::move(s.o));
  return json::object{{"series", {{"disks", std::move(disks)}, {"cacheSlots", std::move(cache)}}},
                      {"window", {{"samples", w.samples}}}};
}

}  // namespace tavix::api::systemapi
