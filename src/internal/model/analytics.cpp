#include "internal/model/analytics.h"

#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace tavix::model {

namespace {

boost::json::object ToJson(const SnapshotStats& s) {
  return {{"limit_dist", s.limit_dist.ToJson()},
          {"schedule_type_counts", s.schedule_type_counts.ToJson()},
          {"time_mode_counts", s.time_mode_counts.ToJson()},
          {"interval_counts", s.interval_counts.ToJson()},
          {"expected_runs_per_day", s.expected_runs_per_day},
          {"max_runs_per_day", s.max_runs_per_day}};
}

boost::json::object ToJson(const BackupTaskStats& b) {
  return {{"type_dist", b.type_dist.ToJson()},
          {"rsync", boost::json::object{{"total", b.rsync.total},
                                        {"bw_limit_on", b.rsync.bw_limit_on},
                                        {"checksum_on", b.rsync.checksum_on},
                                        {"transfer_encryption", b.rsync.transfer_encryption.ToJson()},
                                        {"replication_dist", b.rsync.replication_dist.ToJson()}}},
          {"m365", boost::json::object{{"onedrive_count", b.m365.onedrive_count},
                                       {"exchange_count", b.m365.exchange_count},
                                       {"encryption_on", b.m365.encryption_on},
                                       {"secondary_backup_on", b.m365.secondary_backup_on},
                                       {"retention_dist", b.m365.retention_dist.ToJson()}}}};
}

boost::json::object ToJson(const StoragePoolStats& s) {
  boost::json::array pools;
  for (const auto& p : s.pools) {
    pools.push_back(boost::json::object{
        {"disk_count", p.disk_count}, {"raid_type", p.raid_type}, {"location", p.location.ToJson()}});
  }
  return {{"pool_count", s.pool_count}, {"pools", std::move(pools)}};
}

boost::json::object ToJson(const ACLJobErrorStats& a) {
  return {{"jobs_with_errors", a.jobs_with_errors},
          {"jobs_with_error_list", a.jobs_with_error_list},
          {"code_counts", a.code_counts.ToJson()},
          {"lists_scanned_24h", a.lists_scanned_24h},
          {"file_code_counts_24h", a.file_code_counts_24h.ToJson()},
          {"list_size_dist_24h", a.list_size_dist_24h.ToJson()}};
}

}  // namespace

boost::json::value Counter::ToJson() const {
  boost::json::object o;
  for (const auto& [k, v] : counts) o[k] = v;
  return o;
}

boost::json::object AnalyticsDriveRecordInfo::ToJson() const {
  boost::json::object o{{"model", model}};
  if (!firmware_version.empty()) o["firmware_version"] = firmware_version;
  o["status"] = status;
  o["created_at"] = FormatRFC3339(created_at);
  return o;
}

void SetRecordInfo(AnalyticsDriveRecord& row, const AnalyticsDriveRecordInfo& info) { row.info.value = info.ToJson(); }

boost::json::object ConnectionRecord::ToJson() const {
  return {{"type", type},
          {"times", times},
          {"request_size", request_size},
          {"response_size", response_size},
          {"chrome_times", chrome_times},
          {"safari_times", safari_times},
          {"edge_times", edge_times},
          {"firefox_times", firefox_times},
          {"other_browser_times", other_browser_times},
          {"created_at", FormatRFC3339(created_at)}};
}

void SetRecord(Connection& row, const ConnectionRecord& record) { row.record.value = record.ToJson(); }

pellix::Result<ConnectionRecord> GetRecord(const Connection& row) {
  const auto& v = row.record.value;
  if (!v.is_object()) return pellix::Failf("connection record: not an object");
  const auto& o = v.as_object();
  ConnectionRecord r;
  auto count = [&](std::string_view key, std::uint64_t& out) -> pellix::Status {
    auto it = o.find(key);
    if (it == o.end()) return pellix::Ok();
    if (!it->value().is_number()) return pellix::Failf("connection record: {} is not a number", key);
    std::error_code ec;
    out = it->value().to_number<std::uint64_t>(ec);
    if (ec) return pellix::Failf("connection record: {}: {}", key, ec.message());
    return pellix::Ok();
  };
  if (auto it = o.find("type"); it != o.end() && it->value().is_string()) r.type = it->value().as_string();
  for (auto [key, field] : {std::pair{"times", &r.times}, std::pair{"request_size", &r.request_size},
                            std::pair{"response_size", &r.response_size}, std::pair{"chrome_times", &r.chrome_times},
                            std::pair{"safari_times", &r.safari_times}, std::pair{"edge_times", &r.edge_times},
                            std::pair{"firefox_times", &r.firefox_times},
                            std::pair{"other_browser_times", &r.other_browser_times}}) {
    if (auto st = count(key, *field); !st) return pellix::Fail(st.error());
  }
  if (auto it = o.find("created_at"); it != o.end() && it->value().is_string()) {
    auto t = tvorm::ParseTimestamp(it->value().as_string());
    if (!t) return pellix::Fail(t.error());
    r.created_at = *t;
  }
  return r;
}

boost::json::object ConnectionRecordGroup::ToJson() const {
  boost::json::object o;
  for (auto [key, rec] : {std::pair{"rtc_relay", &rtc_relay}, std::pair{"rtc_nat", &rtc_nat},
                          std::pair{"rtc_direct", &rtc_direct}, std::pair{"direct", &direct},
                          std::pair{"local", &local}, std::pair{"unknown", &unknown}}) {
    if (*rec) o[key] = (*rec)->ToJson();
  }
  return o;
}

boost::json::object ReportConnections::ToJson() const {
  return {{"conns", conns.ToJson()}, {"drop_conns", drop_conns.ToJson()}};
}

std::string ReportConnections::ToJsonb() const { return boost::json::serialize(ToJson()); }

std::string DriveStorageTypeOf(std::int64_t quota) {
  if (quota == -1) return "unlimited";
  if (quota == 0) return "no_personal_drive";
  return "limited";
}

boost::json::object FeaturesMetric(const std::vector<Service>& services) {
  boost::json::array list;
  for (const auto& s : services) {
    list.push_back(boost::json::object{{"name", s.name}, {"enabled", s.enable}, {"updated_at", 0}});
  }
  return {{"features", std::move(list)}};
}

boost::json::object EventMetric::ToJson() const {
  return {{"event_name", event_name}, {"event_type", event_type}, {"anonymous_user_id", anonymous_user_id},
          {"os", os},                 {"browser", browser},       {"error_type", error_type},
          {"error_msg", error_msg}};
}

pellix::Result<boost::json::object> ReportMetric::ToJson() const {
  boost::json::object o;
  o["manager_count"] = manager_count;
  o["user_count"] = user_count;
  if (connections.empty()) {
    o["connections"] = nullptr;
  } else {
    boost::system::error_code ec;
    auto conns = tvorm::ParseJson(connections, ec);
    if (ec) return pellix::Failf("report connections: {}", ec.message());
    o["connections"] = std::move(conns);
  }
  o["personal_drive_count"] = personal_drive_count;
  o["shared_drive_count"] = shared_drive_count;
  boost::json::array storage;
  for (const auto& s : personal_drive_storage) storage.push_back(boost::json::object{{"type", s.type}, {"count", s.count}});
  o["personal_drive_storage"] = std::move(storage);
  if (file_types) {
    boost::json::object ft = file_types->ToJson().as_object();
    ft["updated_at"] = file_types_updated_at;
    o["file_types"] = std::move(ft);
  } else {
    o["file_types"] = nullptr;
  }
  o["personal_drive_encrypted_count"] = personal_drive_encrypted_count;
  o["deactivated_personal_drive_encrypted_count"] = deactivated_personal_drive_encrypted_count;
  o["deleted_user_personal_drive_encrypted_count"] = deleted_user_personal_drive_encrypted_count;
  o["shared_drive_encrypted_count"] = shared_drive_encrypted_count;
  o["deactivated_shared_drive_encrypted_count"] = deactivated_shared_drive_encrypted_count;
  o["need_encryption_migration"] = need_encryption_migration;
  const auto& m = encryption_migration_report;
  o["encryption_migration_report"] =
      boost::json::object{{"drive_count", m.drive_count},
                          {"snapshot_count", m.snapshot_count},
                          {"status", m.status},
                          {"personal_drive_failed_error_codes", TextArray(m.personal_drive_failed_error_codes)},
                          {"shared_drive_failed_error_codes", TextArray(m.shared_drive_failed_error_codes)}};
  o["shared_link_count"] = shared_link_count;
  boost::json::array failures;
  for (const auto& f : drive_failures) failures.push_back(f.ToJson());
  o["drive_failures"] = std::move(failures);
  if (personal_snapshot) o["personal_snapshot"] = model::ToJson(*personal_snapshot);
  if (shared_snapshot) o["shared_snapshot"] = model::ToJson(*shared_snapshot);
  if (backup_task) o["backup_task"] = model::ToJson(*backup_task);
  if (storage_pool) o["storage_pool"] = model::ToJson(*storage_pool);
  if (acl_job_errors) o["acl_job_errors"] = model::ToJson(*acl_job_errors);
  if (trusted_domain_count) o["trusted_domain_count"] = *trusted_domain_count;
  return o;
}

}  // namespace tavix::model
