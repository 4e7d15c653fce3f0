// The merged system log ("/api/v2/systems/logs"): the events of the event log and the
// rows of the older system log in one newest-first list, narrowed by scope, types,
// general names, severities, keywords, a disk and (in the audit scope) a set of
// administrators, and paged by a cursor: the creation time of a page's last entry in
// microseconds, 8 bytes big-endian in URL-safe base64.
//
// A page never ends inside a run of entries created in the same microsecond: it ends
// before the run, and the next page starts with the whole run, from both stores, once.
// A store is asked for one entry more than the page (three times that with a filter
// applied after the store); where a store had more to give, only the entries newer than
// the oldest one it gave are certain, and the page is built from those alone, asking the
// stores again from there while the page is not full.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "internal/api/systemapi/logscopes.h"
#include "internal/model/records.h"
#include "internal/sysevent/query.h"
#include "internal/sysevent/syslog.h"
#include "pellix/context.h"
#include "pellix/database/database.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"

namespace tavix::api::systemapi {

using Micros = std::chrono::sys_time<std::chrono::microseconds>;

// A comma list of a query parameter: split at every comma, each piece trimmed (empty
// pieces kept); a value that is empty or only white space gives no list.
[[nodiscard]] std::vector<std::string> SplitCommaList(std::string_view value);

// Times of a query are held within what the system clock counts (about 292 years
// either side of 1970), with room for a microsecond either way.
inline constexpr std::int64_t kMaxLogSeconds = std::numeric_limits<std::int64_t>::max() / 1000000000 - 1;
[[nodiscard]] Micros ClampLogTime(Micros t);

// The largest page of the older system log's list.
inline constexpr std::int64_t kMaxSysLogPage = 1000;

[[nodiscard]] std::string EncodeLogCursor(Micros t);
// nullopt for a token shorter than 8 bytes (ignored); an error when it is no padded
// URL-safe base64. The time is clamped as ClampLogTime does.
[[nodiscard]] pellix::Result<std::optional<Micros>> DecodeLogCursor(std::string_view token);

struct SystemLogFilters {
  std::vector<std::string> general_event_names;
  std::vector<std::string> keywords;
  std::vector<std::string> admins;
  std::string slot_id;
  std::optional<bool> is_cache_slots;
  std::string disk_serial;
  LogScope scope = LogScope::kAll;
};

struct SystemLogQuery {
  int limit = 100;
  // Entries created before this time; `before_inclusive` keeps the older log's rows at
  // exactly this time too (as the "before" parameter does, the cursor does not).
  std::optional<Micros> before;
  bool before_inclusive = false;
  std::optional<Micros> after;  // at or after
  std::vector<std::string> severities;
  std::vector<std::string> types;
  SystemLogFilters filters;
};

// One entry of the answer, with its creation time for the merge.
struct SystemLogEntry {
  boost::json::object json;
  Micros created_at;
};

struct SystemLogPage {
  std::vector<SystemLogEntry> logs;
  std::optional<Micros> next;  // the cursor of the next page
};

// Where the two stores live.
struct SystemLogStores {
  std::shared_ptr<pellix::database::Service> db;           // the event log's table
  std::shared_ptr<sysevent::LogQueryEngine> legacy;        // the older log; none: no rows
  pellix::logger::LoggerPtr log;
};

[[nodiscard]] SystemLogPage QuerySystemLogs(const pellix::Context& ctx, const SystemLogStores& stores,
                                            const SystemLogQuery& q);

// A row of the older log as an entry; fails when its event is no JSON object.
[[nodiscard]] pellix::Result<SystemLogEntry> ConvertSysLog(const model::SysLog& row, const pellix::logger::Logger& log);
[[nodiscard]] bool MatchesDiskFilter(const boost::json::object& data, const std::string& slot_id,
                                     std::optional<bool> is_cache_slots, const std::string& disk_serial);
[[nodiscard]] bool MatchesAdminFilter(const std::set<std::string>& admins, const boost::json::object& entry);

}  // namespace tavix::api::systemapi
