// The statistics history: the time window of a chart request (start, end and interval
// in seconds, at most 1000 sample points), the rows of the statistics managers laid out
// as fixed-length series with null gaps, and the day counts of the schedule overviews.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "pellix/context.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"

namespace tavix::api::systemapi {

struct StatsTimeWindow {
  std::int64_t start = 0;     // Unix seconds, on a bin start
  std::int64_t end = 0;       // Unix seconds, on a bin start
  std::int64_t interval = 0;  // seconds, a multiple of 60
  std::int64_t samples = 0;
};

using Params = std::map<std::string, std::string>;

// The window of the "start", "end" and "interval" parameters, or an error whose text is
// the client's message ("bad interval value", ...).
[[nodiscard]] pellix::Result<StatsTimeWindow> GetStorageIOStatsParams(const Params& p);

// The "pastDays" and "futureDays" of the schedule overviews: each absent or 0 ...
// 2147483646.
struct ScheduleOverviewDays {
  std::optional<std::int64_t> past_days;
  std::optional<std::int64_t> future_days;
};
[[nodiscard]] pellix::Result<ScheduleOverviewDays> GetScheduleOverviewParams(const Params& p);

// One binned throughput row of a pool.
struct IOStatRow {
  std::int64_t timestamp = 0;  // Unix seconds
  double read_kbps = 0;
  double write_kbps = 0;
};
// {"series": {"readKBPS", "writeKBPS", "readIOPS", "writeIOPS"}, "window": {"samples"}}.
[[nodiscard]] boost::json::value FillIOStatHistory(const StatsTimeWindow& w, const std::vector<IOStatRow>& rows,
                                                   const pellix::logger::LoggerPtr& log);

// One binned row of a disk.
struct DiskStatRow {
  std::int64_t timestamp = 0;
  std::string slot_id;
  bool is_cache_slot = false;
  std::string type;  // "HDD", "SSD"
  std::string serial;
  std::optional<double> temperature, read_kbps, write_kbps;
  std::optional<std::int64_t> bad_sector_count, life_span;
};
// {"series": {"disks", "cacheSlots"}, "window": {"samples"}}; rows ascending by time.
[[nodiscard]] boost::json::value FillDiskStatsHistory(const StatsTimeWindow& w, const std::vector<DiskStatRow>& rows,
                                                      const pellix::logger::LoggerPtr& log);

// The query interfaces of the statistics managers; absent until they exist, and then
// every series is empty (nulls) and the latest sample zero.
struct StatsSource {
  std::function<pellix::Result<std::vector<IOStatRow>>(const pellix::Context&, const std::string& pool_id,
                                                       std::int64_t interval, std::int64_t start, std::int64_t end)>
      query_io;
  std::function<pellix::Result<std::vector<DiskStatRow>>(const pellix::Context&, const std::string& pool_id,
                                                         std::int64_t interval, std::int64_t start, std::int64_t end)>
      query_disks;
  // The latest sample of every pool, by pool id.
  std::function<std::map<std::string, IOStatRow>(const pellix::Context&)> latest_io;
};

}  // namespace tavix::api::systemapi
