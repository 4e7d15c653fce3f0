// Reading the event log: stored events newest first, filtered by time, type, severity,
// event name and keywords, each decoded back into named data with its panel references.
// One producer reads pages (starting at the limit, doubling up to 2000 rows) and hands
// them over one at a time; Execute ends and joins it before it returns.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "internal/sysevent/service.h"

namespace tavix::sysevent {

struct LogEntryPanelData {
  std::string Type;            // the record's kind ("user", "drive", ...)
  boost::json::object Data;    // the record in its JSON form
};

struct LogEntry {
  std::string ID;  // the event id (EventUUID)
  pb::Category Category = pb::CATEGORY_UNSPECIFIED;
  pb::Type Type = pb::TYPE_UNSPECIFIED;
  std::string Name;
  std::string Severity;  // "low", "medium", "high", "very_high" or "unknown"
  boost::json::object Data;
  std::map<std::string, LogEntryPanelData> PanelData;
  WallTime CreatedAt;
  std::int64_t RowID = 0;
};

class LogQuery {
 public:
  LogQuery(std::shared_ptr<pellix::database::Service> db, pellix::logger::LoggerPtr log,
           WallTime now = std::chrono::system_clock::now());

  LogQuery& WithContext(const pellix::Context& ctx);
  // Taken only when 0 < limit <= 1000.
  LogQuery& WithLimit(int limit);
  // Any limit above 0, for callers that bound it themselves.
  LogQuery& WithFetchLimit(int limit);
  // A zero time leaves the bound as it was.
  LogQuery& WithBeforeTime(WallTime t);
  LogQuery& WithAfterTime(WallTime t);
  LogQuery& WithEventTypes(std::vector<pb::Type> types);
  LogQuery& WithSeverities(std::vector<std::string> severities);
  // Each general name stands for all its message names; any other name for itself.
  LogQuery& WithGeneralEventNames(const std::vector<std::string>& names);
  // Replaces the keywords; each is trimmed and lower-cased.
  LogQuery& WithKeywords(const std::vector<std::string>& keywords);

  [[nodiscard]] pellix::Result<std::vector<LogEntry>> Execute();

  // The page sizes the last Execute read, in order (for tests of the paging).
  const std::vector<int>& PageSizes() const { return page_sizes_; }

 private:
  std::shared_ptr<pellix::database::Service> db_;
  pellix::logger::LoggerPtr log_;
  WallTime before_;
  WallTime after_{};
  std::vector<std::int64_t> types_;
  std::vector<std::string> severities_;
  std::vector<std::string> keywords_;
  std::vector<std::string> names_;
  int limit_ = 100;
  pellix::Context ctx_ = pellix::Context::Background();
  std::vector<int> page_sizes_;
};

// Fills "{key}" placeholders with the data's values (lists joined by ", ", null as "").
[[nodiscard]] std::string RenderDescription(const std::string& tmpl, const boost::json::object& data);
// The names in "{name}" placeholders of a template, each once.
[[nodiscard]] std::set<std::string> TemplateFields(std::string_view tmpl);
// Every declared field of a message by its schema name, set or not.
[[nodiscard]] boost::json::object ProtoToMap(const Message& msg);

// Decodes one stored row into an entry (errors name what failed); keywords, when not
// empty, must all occur in the lower-cased description, else the result is nullopt.
[[nodiscard]] pellix::Result<std::optional<LogEntry>> ProcessRecord(const SystemEventRecord& row,
                                                                    const std::vector<std::string>& keywords);

}  // namespace tavix::sysevent
