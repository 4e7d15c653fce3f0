/*
 * Maps small stored records to their database tables and renders some of them as JSON. A table
 * function builds its column list in a function-local static on the first call and returns a
 * reference to that same object afterwards, so callers share one mapping for the life of the
 * process. The create and save hooks change the record in place, filling in times and, for a log
 * event, an id, and so have to run before the row is written.
 */
#include "internal/model/records.h"

#include "brevane/pkg/jsonwire/jsonwire.h"
#include "pkg/tvorm/orm.h"

namespace tavix::model {

using brevane::jsonwire::Writer;
using tvorm::Col;
using tvorm::kNoUpdate;
using tvorm::kPrimaryKey;

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const DataScrubbingSchedule& x) {
  Writer(v)
      .Always("enable", x.enable)
      .Always("frequencyMonths", x.frequency_months)
      .Always("monthdays", x.monthdays)
      .Always("startDate", x.start_date)
      .Always("firstRunTime", x.first_run_time);
}

// Flattens the nested schedule into schedule_ columns: the first member pointer reaches the
// schedule and the second the field inside it. A field added to the schedule needs a column here
// and a key in its JSON form, since neither list is derived from the struct.
const tvorm::Table<DataScrubbingConfig>& DataScrubbingConfigTable() {
  using R = DataScrubbingConfig;
  using S = DataScrubbingSchedule;
  static const tvorm::Table<R> t(
      "data_scrubbing_configs",
      Concat(BasicColumns<R>(), {Col<R>("pool_id", &R::pool_id), Col<R>("schedule_enable", &R::schedule, &S::enable),
                                 Col<R>("schedule_frequency_months", &R::schedule, &S::frequency_months),
                                 Col<R>("schedule_monthdays", &R::schedule, &S::monthdays),
                                 Col<R>("schedule_start_date", &R::schedule, &S::start_date),
                                 Col<R>("schedule_first_run_time", &R::schedule, &S::first_run_time)}));
  return t;
}

// Fills created_at only when it is zero, so a time set by the caller survives. No id is generated
// here, so the caller has to supply one.
pellix::Status ZFSDeduplicationRatioEstimation::BeforeCreate() {
  if (tvorm::IsZero(created_at)) created_at = tvorm::Now();
  return pellix::Ok();
}

// Overwrites updated_at unconditionally, unlike created_at, so a value set by the caller is lost.
void ZFSDeduplicationRatioEstimation::BeforeSave() { updated_at = tvorm::Now(); }

boost::json::object ZFSDeduplicationRatioEstimation::ToDTO() const {
  boost::json::object o{{"taskId", id}, {"driveId", drive_id}, {"status", status}, {"createdAt", FormatRFC3339(created_at)}};
  // An unfinished estimation has no finishedAt key at all, rather than a null one. The keys set
  // after it are present in either case.
  if (finished_at) o["finishedAt"] = FormatRFC3339(*finished_at);
  o["estimatedSavings"] = estimated_savings;
  o["deduplicationRatio"] = deduplication_ratio;
  o["progress"] = progress;
  return o;
}

// progress has no column, so a freshly read estimation shows 0 until something else sets it.
// created_at is marked kNoUpdate and updated_at is not, because BeforeSave renews the latter.
const tvorm::Table<ZFSDeduplicationRatioEstimation>& ZFSDeduplicationRatioEstimationTable() {
  using R = ZFSDeduplicationRatioEstimation;
  static const tvorm::Table<R> t(
      "zfs_deduplication_ratio_estimations",
      {Col<R>("id", kPrimaryKey, &R::id), Col<R>("drive_id", &R::drive_id), Col<R>("status", &R::status),
       Col<R>("created_at", kNoUpdate, &R::created_at), Col<R>("updated_at", &R::updated_at),
       Col<R>("finished_at", &R::finished_at), Col<R>("estimated_savings", &R::estimated_savings),
       Col<R>("deduplication_ratio", &R::deduplication_ratio)});
  return t;
}

const tvorm::Table<Cleanup>& CleanupTable() {
  static const tvorm::Table<Cleanup> t("cleanups",
                                       Concat(BasicColumns<Cleanup>(), {Col<Cleanup>("finished_at", &Cleanup::finished_at)}));
  return t;
}

const tvorm::Table<SystemRestoreResult>& SystemRestoreResultTable() {
  using R = SystemRestoreResult;
  static const tvorm::Table<R> t(
      "system_restore_results",
      Concat(BasicColumns<R>(), {Col<R>("is_success", &R::is_success), Col<R>("error_message", &R::error_message)}));
  return t;
}

// Storage builds on Timestamps rather than Basic, so its text id is declared here as the primary
// key and joined with the timestamp columns.
const tvorm::Table<Storage>& StorageTable() {
  static const tvorm::Table<Storage> t("storages",
                                       Concat({Col<Storage>("id", kPrimaryKey, &Storage::id)}, TimestampColumns<Storage>()));
  return t;
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const IOStat& x) {
  Writer(v)
      .Always("readKBPS", x.read_kbps)
      .Always("writeKBPS", x.write_kbps)
      .Always("timestamp", FormatRFC3339(x.timestamp))
      .Always("readIOPS", x.read_iops)
      .Always("writeIOPS", x.write_iops);
}

// No column is marked as a primary key: a sample is told apart only by its timestamp and values.
const tvorm::Table<IOStat>& IOStatTable() {
  using R = IOStat;
  static const tvorm::Table<R> t(
      "io_stats", {Col<R>("read_kbps", &R::read_kbps), Col<R>("write_kbps", &R::write_kbps), Col<R>("timestamp", &R::timestamp),
                   Col<R>("read_iops", &R::read_iops), Col<R>("write_iops", &R::write_iops)});
  return t;
}

// Both values are filled only when unset, so a caller can log an event under a chosen id or with
// an earlier time.
pellix::Status SysLog::BeforeCreate() {
  if (id == tvorm::kNilUuid) id = tvorm::NewUuid();
  if (tvorm::IsZero(created_at)) created_at = tvorm::Now();
  return pellix::Ok();
}

// template is marked kQueryOnly because its text comes from the reading query. A query that reads
// through this mapping has to supply a column of that name.
const tvorm::Table<SysLog>& SysLogTable() {
  using R = SysLog;
  static const tvorm::Table<R> t(
      "sys_logs", {Col<R>("id", kPrimaryKey, &R::id), Col<R>("category", &R::category), Col<R>("event", &R::event),
                   Col<R>("template_revision", &R::template_revision), Col<R>("template", tvorm::kQueryOnly, &R::template_text),
                   Col<R>("message", &R::message), Col<R>("created_at", kNoUpdate, &R::created_at)});
  return t;
}

// Event type and revision form the key together, so several revisions of one event's template can
// be stored side by side.
const tvorm::Table<SysLogTemplate>& SysLogTemplateTable() {
  using R = SysLogTemplate;
  static const tvorm::Table<R> t("sys_log_templates",
                                 {Col<R>("event_type", kPrimaryKey, &R::event_type), Col<R>("template", &R::template_text),
                                  Col<R>("revision", kPrimaryKey, &R::revision)});
  return t;
}

const tvorm::Table<SysLogKeyword>& SysLogKeywordTable() {
  static const tvorm::Table<SysLogKeyword> t("sys_log_keywords", {Col<SysLogKeyword>("word", kPrimaryKey, &SysLogKeyword::word)});
  return t;
}

pellix::Status OngoingAlert::BeforeCreate() {
  if (tvorm::IsZero(created_at)) created_at = tvorm::Now();
  return pellix::Ok();
}

// The alert's key is the primary key, so one key can have only one raised alert. created_at
// carries no kNoUpdate mark here, unlike in the event log.
const tvorm::Table<OngoingAlert>& OngoingAlertTable() {
  static const tvorm::Table<OngoingAlert> t("ongoing_alerts", {Col<OngoingAlert>("key", kPrimaryKey, &OngoingAlert::key),
                                                               Col<OngoingAlert>("created_at", &OngoingAlert::created_at)});
  return t;
}

// Nothing in this mapping identifies a row, which works because the table holds a single one.
const tvorm::Table<Preference>& PreferenceTable() {
  static const tvorm::Table<Preference> t("preferences", {Col<Preference>("show_hidden_files", &Preference::show_hidden_files)});
  return t;
}

const tvorm::Table<AnalyticsDriveRecord>& AnalyticsDriveRecordTable() {
  static const tvorm::Table<AnalyticsDriveRecord> t("analytics_drive_records",
                                                    {Col<AnalyticsDriveRecord>("info", &AnalyticsDriveRecord::info)});
  return t;
}

const tvorm::Table<Connection>& ConnectionTable() {
  static const tvorm::Table<Connection> t("connections", {Col<Connection>("record", &Connection::record)});
  return t;
}

}  // namespace tavix::model
