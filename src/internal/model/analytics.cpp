#include "internal/model/analytics.h"

#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value_from.hpp>

#include "brevane/pkg/jsonwire/jsonwire.h"

namespace tavix::model {

using brevane::jsonwire::Reader;
using brevane::jsonwire::Writer;

namespace {

boost::json::object ToJson(const SnapshotStats& s) {
  boost::json::object o;
  Writer(o)
      .Always("limit_dist", s.limit_dist)
      .Always("schedule_type_counts", s.schedule_type_counts)
      .Always("time_mode_counts", s.time_mode_counts)
      .Always("interval_counts", s.interval_counts)
      .Always("expected_runs_per_day", s.expected_runs_per_day)
      .Always("max_runs_per_day", s.max_runs_per_day);
  return o;
}

boost::json::object ToJson(const BackupTaskStats& b) {
  return {{"type_dist", boost::json::value_from(b.type_dist)},
          {"rsync", boost::json::object{{"total", b.rsync.total},
                                        {"bw_limit_on", b.rsync.bw_limit_on},
                                        {"checksum_on", b.rsync.checksum_on},
                                        {"transfer_encryption", boost::json::value_from(b.rsync.transfer_encryption)},
                                        {"replication_dist", boost::json::value_from(b.rsync.replication_dist)}}},
          {"m365", boost::json::object{{"onedrive_count", b.m365.onedrive_count},
                                       {"exchange_count", b.m365.exchange_count},
                                       {"encryption_on", b.m365.encryption_on},
                                       {"secondary_backup_on", b.m365.secondary_backup_on},
                                       {"retention_dist", boost::json::value_from(b.m365.retention_dist)}}}};
}

boost::json::object ToJson(const StoragePoolStats& s) {
  boost::json::array pools;
  for (const auto& p : s.pools) {
    pools.push_back(boost::json::object{
        {"disk_count", p.disk_count}, {"raid_type", p.raid_type}, {"location", boost::json::value_from(p.location)}});
  }
  return {{"pool_count", s.pool_count}, {"pools", std::move(pools)}};
}

boost::json::object ToJson(const ACLJobErrorStats& a) {
  return {{"jobs_with_errors", a.jobs_with_errors},
          {"jobs_with_error_list", a.jobs_with_error_list},
          {"code_counts", boost::json::value_from(a.code_counts)},
          {"lists_scanned_24h", a.lists_scanned_24h},
          {"file_code_counts_24h", boost::json::value_from(a.file_code_counts_24h)},
          {"list_size_dist_24h", boost::json::value_from(a.list_size_dist_24h)}};
}

}  // namespace

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const Counter& x) {
  Writer w(v);
  for (const auto& [k, n] : x.counts) w.Always(k, n);
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const AnalyticsDriveRecordInfo& x) {
  Writer(v)
      .Always("model", x.model)
      .OmitEmpty("firmware_version", x.firmware_version)
      .Always("status", x.status)
      .Always("created_at", FormatRFC3339(x.created_at));
}

void SetRecordInfo(AnalyticsDriveRecord& row, const AnalyticsDriveRecordInfo& info) {
  row.info.value = boost::json::value_from(info);
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const ConnectionRecord& x) {
  Writer(v)
      .Always("type", x.type)
      .Always("times", x.times)
      .Always("request_size", x.request_size)
      .Always("response_size", x.response_size)
      .Always("chrome_times", x.chrome_times)
      .Always("safari_times", x.safari_times)
      .Always("edge_times", x.edge_times)
      .Always("firefox_times", x.firefox_times)
      .Always("other_browser_times", x.other_browser_times)
      .Always("created_at", FormatRFC3339(x.created_at));
}

ConnectionRecord tag_invoke(const boost::json::value_to_tag<ConnectionRecord>&, const boost::json::value& v) {
  ConnectionRecord r;
  std::string created_at;
  Reader(v)
      .Get("type", r.type)
      .Get("times", r.times)
      .Get("request_size", r.request_size)
      .Get("response_size", r.response_size)
      .Get("chrome_times", r.chrome_times)
      .Get("safari_times", r.safari_times)
      .Get("edge_times", r.edge_times)
      .Get("firefox_times", r.firefox_times)
      .Get("other_browser_times", r.other_browser_times)
      .Get("created_at", created_at);
  if (!created_at.empty()) {
    auto t = tvorm::ParseTimestamp(created_at);
    if (!t) throw std::invalid_argument("created_at: " + t.error().message());
    r.created_at = *t;
  }
  return r;
}

void SetRecord(Connection& row, const ConnectionRecord& record) { row.record.value = boost::json::value_from(record); }

pellix::Result<ConnectionRecord> GetRecord(const Connection& row) {
  auto r = brevane::jsonwire::Decode<ConnectionRecord>(row.record.value);
  if (!r) return pellix::Fail(pellix::Wrap(r.error(), "connection record"));
  return r;
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const ConnectionRecordGroup& x) {
  Writer(v)
      .OmitEmpty("rtc_relay", x.rtc_relay)
      .OmitEmpty("rtc_nat", x.rtc_nat)
      .OmitEmpty("rtc_direct", x.rtc_direct)
      .OmitEmpty("direct", x.direct)
      .OmitEmpty("local", x.local)
      .OmitEmpty("unknown", x.unknown);
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const ReportConnections& x) {
  Writer(v).Always("conns", x.conns).Always("drop_conns", x.drop_conns);
}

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

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const EventMetric& x) {
  Writer(v)
      .Always("event_name", x.event_name)
      .Always("event_type", x.event_type)
      .Always("anonymous_user_id", x.anonymous_user_id)
      .Always("os", x.os)
      .Always("browser", x.browser)
      .Always("error_type", x.error_type)
      .Always("error_msg", x.error_msg);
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
    boost::json::object ft = boost::json::value_from(*file_types).as_object();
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
  o["drive_failures"] = boost::json::value_from(drive_failures);
  if (personal_snapshot) o["personal_snapshot"] = model::ToJson(*personal_snapshot);
  if (shared_snapshot) o["shared_snapshot"] = model::ToJson(*shared_snapshot);
  if (backup_task) o["backup_task"] = model::ToJson(*backup_task);
  if (storage_pool) o["storage_pool"] = model::ToJson(*storage_pool);
  if (acl_job_errors) o["acl_job_errors"] = model::ToJson(*acl_job_errors);
  if (trusted_domain_count) o["trusted_domain_count"] = *trusted_domain_count;
  return o;
}

}  // namespace tavix::model
