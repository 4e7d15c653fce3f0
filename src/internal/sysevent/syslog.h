// The older system log: rows of `sys_logs` (legacy events with their rendered message),
// read beside the catalogue events. The log center answers page queries newest first,
// counts (also grouped by event parameters) and keyword suggestions ranked by trigram
// similarity. It only reads: nothing in the daemon writes these tables, and retention
// trims `sys_logs`. Every value reaches the database as a bound parameter, and keywords
// match literally (a "%" or "_" in a keyword matches only itself), in any letter case.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/model/records.h"
#include "internal/model/sys_event.h"
#include "pellix/context.h"
#include "pellix/database/database.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"

namespace tavix::sysevent {

inline constexpr pellix::Sentinel kInvalidOffset{"invalid offset", pellix::Kind::kInvalid};
inline constexpr pellix::Sentinel kInvalidLimit{"invalid limit", pellix::Kind::kInvalid};
inline constexpr pellix::Sentinel kMissingEventDataFields{"missing eventDataFields", pellix::Kind::kInvalid};

// The options of one call. Times not after the Unix epoch mean no bound.
struct SysLogParameter {
  std::string category;
  std::vector<std::string> event_types;
  std::vector<std::string> keywords;
  std::chrono::system_clock::time_point created_before{};
  std::chrono::system_clock::time_point created_after{};
  int offset = 0;
  int limit = 0;  // the operation's default when not set
  bool detail = false;
};
using SysLogOption = std::function<void(SysLogParameter*)>;

[[nodiscard]] SysLogOption WithCategory(std::string category);
[[nodiscard]] SysLogOption WithEventTypes(std::vector<std::string> types);
[[nodiscard]] SysLogOption WithKeywords(std::vector<std::string> keywords);
[[nodiscard]] SysLogOption WithCreatedBefore(std::chrono::system_clock::time_point t);
[[nodiscard]] SysLogOption WithCreatedAfter(std::chrono::system_clock::time_point t);
// The offset is always taken, the limit only when above 0.
[[nodiscard]] SysLogOption WithPagination(int offset, int limit);
[[nodiscard]] SysLogOption WithDetail();

struct SysLogPagination {
  int offset = 0;
  int limit = 0;
  std::int64_t total = 0;
  bool operator==(const SysLogPagination&) const = default;
};

// Counts by the texts of some event parameters.
class SysLogCountsResult {
 public:
  virtual ~SysLogCountsResult() = default;
  // The count of the combination that `values` gives for the counted parameters (a
  // missing name reads as ""), and whether it occurred.
  [[nodiscard]] virtual std::pair<std::int64_t, bool> Get(const std::map<std::string, std::string>& values) const = 0;
};

class LogQueryEngine {
 public:
  virtual ~LogQueryEngine() = default;
  // A page of rows, newest first (25 by default), with the total count of matches.
  [[nodiscard]] virtual pellix::Result<std::pair<std::vector<model::SysLog>, SysLogPagination>> QuerySysLogs(
      const pellix::Context& ctx, const std::vector<SysLogOption>& opts) = 0;
  [[nodiscard]] virtual pellix::Result<std::int64_t> QuerySysLogCount(const pellix::Context& ctx,
                                                                      const std::vector<SysLogOption>& opts) = 0;
  // Rows in which any of `fields` is missing or empty are not counted.
  [[nodiscard]] virtual pellix::Result<std::unique_ptr<SysLogCountsResult>> QuerySysLogCountsByEventDataFields(
      const pellix::Context& ctx, const std::vector<std::string>& fields, const std::vector<SysLogOption>& opts) = 0;
  // For the first keyword and the known words most like it (5 by default), how many
  // messages hold each, most frequent first; no keyword gives no suggestion.
  [[nodiscard]] virtual pellix::Result<std::vector<model::SysLogKeywordRecommendationItem>> RecommendKeywords(
      const pellix::Context& ctx, const std::vector<SysLogOption>& opts) = 0;
};

// The log center over the main database ("syslogCenter" is its logger's topic).
[[nodiscard]] std::shared_ptr<LogQueryEngine> NewLogCenter(std::shared_ptr<pellix::database::Service> db,
                                                           pellix::logger::LoggerPtr log);

// Loads the message template of every legacy event type (its newest revision) once; a
// failure is logged and leaves the map empty.
void InitEventTypeToTemplateMap(const pellix::Context& ctx, pellix::database::Service& db,
                                const pellix::logger::Logger& log);
// The loaded template of a legacy event type; "" when none was loaded.
[[nodiscard]] std::string EventTypeTemplate(std::string_view event_type);

// A keyword as an ILIKE pattern that finds it anywhere, its "%", "_" and "\" escaped.
[[nodiscard]] std::string ContainsPattern(std::string_view keyword);

}  // namespace tavix::sysevent
