// Small stored records: storage maintenance (data scrubbing, deduplication estimates,
// clean-ups, configuration restores, storage ids, throughput samples), the event log
// tables, the display preference and the analytics rows.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/json/fwd.hpp>
#include <boost/json/object.hpp>

#include "internal/model/basic.h"

namespace tavix::model {

struct DataScrubbingSchedule {
  bool enable = false;
  std::int32_t frequency_months = 0;
  std::string monthdays;   // 1 to 28 and "L", as GetMonthdays reads them
  std::string start_date;  // YYYY-MM-DD, may be empty
  std::string first_run_time;
  bool operator==(const DataScrubbingSchedule&) const = default;
};
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const DataScrubbingSchedule& x);

struct DataScrubbingConfig : Basic {
  std::string pool_id;
  DataScrubbingSchedule schedule;
  bool operator==(const DataScrubbingConfig&) const = default;
};
const tvorm::Table<DataScrubbingConfig>& DataScrubbingConfigTable();

struct ZFSDeduplicationRatioEstimation {
  std::string id;
  std::string drive_id;
  std::string status;  // "running", "succeeded", "failed", "cancelled"
  Time created_at = kZeroTime;
  Time updated_at = kZeroTime;
  std::optional<Time> finished_at;
  std::int64_t estimated_savings = 0;
  double deduplication_ratio = 0;
  std::uint32_t progress = 0;  // not stored
  [[nodiscard]] pellix::Status BeforeCreate();
  void BeforeSave();
  // The answer form of an estimation.
  [[nodiscard]] boost::json::object ToDTO() const;
  bool operator==(const ZFSDeduplicationRatioEstimation&) const = default;
};
const tvorm::Table<ZFSDeduplicationRatioEstimation>& ZFSDeduplicationRatioEstimationTable();

struct Cleanup : Basic {
  Time finished_at = kZeroTime;
  bool operator==(const Cleanup&) const = default;
};
const tvorm::Table<Cleanup>& CleanupTable();

struct SystemRestoreResult : Basic {
  bool is_success = false;
  std::string error_message;
  bool operator==(const SystemRestoreResult&) const = default;
};
const tvorm::Table<SystemRestoreResult>& SystemRestoreResultTable();

struct Storage : Timestamps {
  std::string id;
  bool operator==(const Storage&) const = default;
};
const tvorm::Table<Storage>& StorageTable();

// One storage throughput sample.
struct IOStat {
  double read_kbps = 0;
  double write_kbps = 0;
  Time timestamp = kZeroTime;
  double read_iops = 0;
  double write_iops = 0;
  bool operator==(const IOStat&) const = default;
};
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const IOStat& x);
const tvorm::Table<IOStat>& IOStatTable();

// One logged event.
struct SysLog {
  Uuid id{};
  std::string category;  // "activity", "storage", "backups", "services", "snapshots"
  tvorm::Json event{boost::json::object()};
  std::int32_t template_revision = 0;
  std::string template_text;  // read only: supplied by the reading query as "template"
  std::string message;        // written when created, never read back
  Time created_at = kZeroTime;
  [[nodiscard]] pellix::Status BeforeCreate();
  bool operator==(const SysLog&) const = default;
};
const tvorm::Table<SysLog>& SysLogTable();

struct SysLogTemplate {
  std::string event_type;
  std::string template_text;
  std::int32_t revision = 0;
  bool operator==(const SysLogTemplate&) const = default;
};
const tvorm::Table<SysLogTemplate>& SysLogTemplateTable();

struct SysLogKeyword {
  std::string word;
  bool operator==(const SysLogKeyword&) const = default;
};
const tvorm::Table<SysLogKeyword>& SysLogKeywordTable();

// An alert or notice currently raised, named by its key.
struct OngoingAlert {
  std::string key;
  Time created_at = kZeroTime;
  [[nodiscard]] pellix::Status BeforeCreate();
  bool operator==(const OngoingAlert&) const = default;
};
const tvorm::Table<OngoingAlert>& OngoingAlertTable();

// The console-wide display preference (one row).
struct Preference {
  bool show_hidden_files = false;
  // The column values of an update of the row.
  [[nodiscard]] std::vector<std::pair<std::string, db::Param>> ToFields() const {
    return {{"show_hidden_files", db::Param(show_hidden_files)}};
  }
  [[nodiscard]] pellix::Result<boost::json::value> ToBrief() const {
    return boost::json::object{{"showHiddenFiles", show_hidden_files}};
  }
  [[nodiscard]] pellix::Result<boost::json::value> ToDetail() const { return ToBrief(); }
  bool operator==(const Preference&) const = default;
};
const tvorm::Table<Preference>& PreferenceTable();

// Rows the analytics collectors append between reports.
struct AnalyticsDriveRecord {
  tvorm::Json info;
  bool operator==(const AnalyticsDriveRecord&) const = default;
};
const tvorm::Table<AnalyticsDriveRecord>& AnalyticsDriveRecordTable();

struct Connection {
  tvorm::Json record;
  bool operator==(const Connection&) const = default;
};
const tvorm::Table<Connection>& ConnectionTable();

}  // namespace tavix::model
