// Usage report records: distributions, connection statistics, drive failures, feature
// switches, single events and the periodic report, with their JSON layout.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/fwd.hpp>
#include <boost/json/object.hpp>

#include "internal/model/basic.h"
#include "internal/model/records.h"
#include "internal/model/service.h"

namespace tavix::model {

// A distribution: key → count; an absent key counts as 0.
struct Counter {
  std::map<std::string, std::int64_t> counts;
  void Inc(const std::string& key) { ++counts[key]; }
  void Add(const std::string& key, std::int64_t n) { counts[key] += n; }
};
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const Counter& x);

struct AnalyticsDriveRecordInfo {
  std::string model;
  std::string firmware_version;
  std::string status;  // "atRisk" or "failed"
  Time created_at = kZeroTime;
};
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const AnalyticsDriveRecordInfo& x);
// Stores the JSON of a drive failure in an analytics row.
void SetRecordInfo(AnalyticsDriveRecord& row, const AnalyticsDriveRecordInfo& info);

struct ConnectionRecord {
  std::string type;
  std::uint64_t times = 0, request_size = 0, response_size = 0;
  std::uint64_t chrome_times = 0, safari_times = 0, edge_times = 0, firefox_times = 0, other_browser_times = 0;
  Time created_at = kZeroTime;
  bool operator==(const ConnectionRecord&) const = default;
};
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const ConnectionRecord& x);
ConnectionRecord tag_invoke(const boost::json::value_to_tag<ConnectionRecord>&, const boost::json::value& v);
void SetRecord(Connection& row, const ConnectionRecord& record);
// The row's record; an empty record and the error when it does not decode.
[[nodiscard]] pellix::Result<ConnectionRecord> GetRecord(const Connection& row);

struct ConnectionRecordGroup {
  std::optional<ConnectionRecord> rtc_relay, rtc_nat, rtc_direct, direct, local, unknown;
};
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const ConnectionRecordGroup& x);

struct ReportConnections {
  ConnectionRecordGroup conns;
  ConnectionRecordGroup drop_conns;
};
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const ReportConnections& x);

struct DriveStorageSetting {
  std::string type;        // "unlimited", "no_personal_drive" or "limited"
  std::int64_t count = 0;  // -1 when counting failed
};
// The storage type of an applied profile's quota.
[[nodiscard]] std::string DriveStorageTypeOf(std::int64_t quota);

struct EncryptionMigrationReport {
  std::int64_t drive_count = 0, snapshot_count = 0;
  std::string status;
  std::vector<std::string> personal_drive_failed_error_codes, shared_drive_failed_error_codes;
};

struct SnapshotStats {
  Counter limit_dist, schedule_type_counts, time_mode_counts, interval_counts;
  double expected_runs_per_day = 0;
  std::int64_t max_runs_per_day = 0;
};

struct RsyncStats {
  std::int64_t total = 0, bw_limit_on = 0, checksum_on = 0;
  Counter transfer_encryption, replication_dist;
};

struct M365Stats {
  std::int64_t onedrive_count = 0, exchange_count = 0, encryption_on = 0, secondary_backup_on = 0;
  Counter retention_dist;
};

struct BackupTaskStats {
  Counter type_dist;
  RsyncStats rsync;
  M365Stats m365;
};

struct PoolInfo {
  std::int64_t disk_count = 0;
  std::string raid_type;
  Counter location;
};

struct StoragePoolStats {
  std::int64_t pool_count = 0;
  std::vector<PoolInfo> pools;
};

struct ACLJobErrorStats {
  std::int64_t jobs_with_errors = 0, jobs_with_error_list = 0;
  Counter code_counts;
  std::int64_t lists_scanned_24h = 0;
  Counter file_code_counts_24h, list_size_dist_24h;
};

struct Feature {
  std::string name;
  bool enabled = false;
  std::int64_t updated_at = 0;
};
// The features report: each service's name and switch.
[[nodiscard]] boost::json::object FeaturesMetric(const std::vector<Service>& services);

struct EventMetric {
  std::string event_name, event_type, anonymous_user_id, os, browser, error_type, error_msg;
};
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const EventMetric& x);

struct ReportMetric {
  std::int64_t manager_count = 0, user_count = 0;
  std::string connections;  // the encoded ReportConnections of the period
  std::int64_t personal_drive_count = 0, shared_drive_count = 0;
  std::vector<DriveStorageSetting> personal_drive_storage;
  std::optional<FileTypesRecord> file_types;
  std::int64_t file_types_updated_at = 0;  // the census row's update time, Unix seconds
  std::int64_t personal_drive_encrypted_count = 0, deactivated_personal_drive_encrypted_count = 0,
               deleted_user_personal_drive_encrypted_count = 0, shared_drive_encrypted_count = 0,
               deactivated_shared_drive_encrypted_count = 0;
  bool need_encryption_migration = false;
  EncryptionMigrationReport encryption_migration_report;
  std::int64_t shared_link_count = 0;
  std::vector<AnalyticsDriveRecordInfo> drive_failures;
  std::optional<SnapshotStats> personal_snapshot, shared_snapshot;
  std::optional<BackupTaskStats> backup_task;
  std::optional<StoragePoolStats> storage_pool;
  std::optional<ACLJobErrorStats> acl_job_errors;
  std::optional<std::int64_t> trusted_domain_count;
  [[nodiscard]] pellix::Result<boost::json::object> ToJson() const;
};

}  // namespace tavix::model
