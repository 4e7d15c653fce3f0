/*
 * Turns task and backup-state records into JSON metadata objects, reads them back and keeps the
 * stored copies current. The Build functions fill plain bodies from database records, and the
 * tag_invoke pairs let boost::json convert those bodies to and from values. Writing runs from
 * SyncMetadataObject, which serializes, to SyncMetadataText, which compares digests and uploads if
 * needed. SyncNoBackupState goes through the same path once it has found a status in cloud
 * storage. The Parse functions go the other way, decoding text and rejecting bodies that lack
 * their identifying members.
 */
#include "pkg/protect/m365backup/cloudcopy/cloudmeta/metadata.h"

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <date/date.h>

#include "brevane/pkg/jsonwire/jsonwire.h"
#include "internal/xqsbackup/layout.h"
#include "pkg/protect/m365backup/cloudcopy/cloudmeta/objects.h"

namespace tavix::m365backup::cloudmeta {

namespace jw = brevane::jsonwire;

// ---- Wire forms --------------------------------------------------------------------------

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const CloudMetadataTimeWindow& w) {
  // In each pair of converters the member names must match between writer and reader, or a value
  // written here is not found on the way back.
  jw::Writer(v).Always("start", w.start).Always("end", w.end).Always("interval", w.interval);
}
CloudMetadataTimeWindow tag_invoke(const boost::json::value_to_tag<CloudMetadataTimeWindow>&,
                                   const boost::json::value& v) {
  CloudMetadataTimeWindow w;
  jw::Reader(v).Get("start", w.start).Get("end", w.end).Get("interval", w.interval);
  return w;
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const CloudMetadataSchedule& s) {
  // `days`, `time` and `time_window` may be absent from the object, so a reader cannot tell a time
  // of 0 from one that was never set: both come back as 0.
  jw::Writer(v).Always("type", s.type).OmitEmpty("days", s.days).OmitEmpty("time", s.time).OmitEmpty("time_window",
                                                                                                   s.time_window);
}
CloudMetadataSchedule tag_invoke(const boost::json::value_to_tag<CloudMetadataSchedule>&, const boost::json::value& v) {
  CloudMetadataSchedule s;
  jw::Reader(v).Get("type", s.type).Get("days", s.days).Get("time", s.time).Get("time_window", s.time_window);
  return s;
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const CloudMetadataGFS& g) {
  jw::Writer(v).Always("days", g.days).Always("weeks", g.weeks).Always("months", g.months).Always("years", g.years);
}
CloudMetadataGFS tag_invoke(const boost::json::value_to_tag<CloudMetadataGFS>&, const boost::json::value& v) {
  CloudMetadataGFS g;
  jw::Reader(v).Get("days", g.days).Get("weeks", g.weeks).Get("months", g.months).Get("years", g.years);
  return g;
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const CloudMetadataRetention& r) {
  jw::Writer(v).Always("keep_count", r.keep_count).Always("keep_days", r.keep_days).OmitEmpty("gfs", r.gfs);
}
CloudMetadataRetention tag_invoke(const boost::json::value_to_tag<CloudMetadataRetention>&,
                                  const boost::json::value& v) {
  CloudMetadataRetention r;
  jw::Reader(v).Get("keep_count", r.keep_count).Get("keep_days", r.keep_days).Get("gfs", r.gfs);
  return r;
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const CloudMetadataTaskBody& b) {
  // A boost::json object keeps insertion order, so the order of these calls shapes the serialized
  // text and with it the digest SyncMetadataText compares. Reordering members would cause
  // unchanged tasks to be uploaded again.
  jw::Writer(v)
      .Always("id", b.id)
      .Always("name", b.name)
      .Always("tenant_id", b.tenant_id)
      .Always("tenant_name", b.tenant_name)
      .Always("storage_pool_id", b.storage_pool_id)
      .Always("services", b.services)
      .OmitEmpty("schedule", b.schedule)
      .OmitEmpty("retention_policy", b.retention_policy)
      .Always("immutability_enabled", b.immutability_enabled)
      .Always("auto_enable_new_users", b.auto_enable_new_users)
      .Always("cloud_backup_enabled", b.cloud_backup_enabled)
      .Always("created_by_user_id", b.created_by_user_id);
}
CloudMetadataTaskBody tag_invoke(const boost::json::value_to_tag<CloudMetadataTaskBody>&, const boost::json::value& v) {
  CloudMetadataTaskBody b;
  jw::Reader(v)
      .Get("id", b.id)
      .Get("name", b.name)
      .Get("tenant_id", b.tenant_id)
      .Get("tenant_name", b.tenant_name)
      .Get("storage_pool_id", b.storage_pool_id)
      .Get("services", b.services)
      .Get("schedule", b.schedule)
      .Get("retention_policy", b.retention_policy)
      .Get("immutability_enabled", b.immutability_enabled)
      .Get("auto_enable_new_users", b.auto_enable_new_users)
      .Get("cloud_backup_enabled", b.cloud_backup_enabled)
      .Get("created_by_user_id", b.created_by_user_id);
  return b;
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const CloudMetadataStateUser& u) {
  jw::Writer(v)
      .Always("user_principal_name", u.user_principal_name)
      .Always("display_name", u.display_name)
      .Always("deleted", u.deleted);
}
CloudMetadataStateUser tag_invoke(const boost::json::value_to_tag<CloudMetadataStateUser>&,
                                  const boost::json::value& v) {
  CloudMetadataStateUser u;
  jw::Reader(v)
      .Get("user_principal_name", u.user_principal_name)
      .Get("display_name", u.display_name)
      .Get("deleted", u.deleted);
  return u;
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const XQSStatus& s) {
  // A status without an error or a time, such as "noBackupYet", is written with the `status`
  // member alone.
  jw::Writer(v).Always("status", s.status).OmitEmpty("error_code", s.error_code).OmitEmpty("time", s.time);
}
XQSStatus tag_invoke(const boost::json::value_to_tag<XQSStatus>&, const boost::json::value& v) {
  XQSStatus s;
  jw::Reader(v).Get("status", s.status).Get("error_code", s.error_code).Get("time", s.time);
  return s;
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const CloudMetadataStateBody& b) {
  jw::Writer(v)
      .Always("task_id", b.task_id)
      .Always("entity_type", b.entity_type)
      .Always("entity_id", b.entity_id)
      .Always("service", b.service)
      .Always("enabled", b.enabled)
      .Always("latest_version", b.latest_version)
      .OmitEmpty("user", b.user)
      .Always("xqs_backup_status", b.xqs_backup_status);
}
CloudMetadataStateBody tag_invoke(const boost::json::value_to_tag<CloudMetadataStateBody>&,
                                  const boost::json::value& v) {
  CloudMetadataStateBody b;
  // Replaces the "noBackupYet" that the struct starts with, so decoding does not begin from a
  // state that the builder would have chosen.
  b.xqs_backup_status = {};
  jw::Reader(v)
      .Get("task_id", b.task_id)
      .Get("entity_type", b.entity_type)
      .Get("entity_id", b.entity_id)
      .Get("service", b.service)
      .Get("enabled", b.enabled)
      .Get("latest_version", b.latest_version)
      .Get("user", b.user)
      .Get("xqs_backup_status", b.xqs_backup_status);
  return b;
}

// ---- Building ----------------------------------------------------------------------------

std::optional<M365Service> StateService(const CloudMetadataStateBody& body) {
  for (auto s : {M365Service::kDrive, M365Service::kMailbox, M365Service::kSharePoint, M365Service::kTeams}) {
    if (body.service == String(s)) return s;
  }
  return std::nullopt;
}

std::string FormatMetadataTime(Time t) {
  // date's formatter, since fmt's goes through nanoseconds and overflows far from the epoch
  return date::format("%FT%TZ", std::chrono::floor<std::chrono::seconds>(t));
}

// Maps a cloud-copy record to the status shown in the metadata, testing the cases in order of
// precedence. A null record and any status the switch does not name both give "noBackupYet" with
// no time.
XQSStatus XQSStatusOf(const CloudBackupState* s) {
  XQSStatus out{.status = std::string(kXQSNoBackupYet)};
  if (s == nullptr) return out;
  // A pending deletion outranks whatever the last run reported, and the time is then that of the
  // deletion, not `updated_at`.
  if (s->data_deleting_at) return {.status = std::string(kXQSDataDeleting), .time = FormatMetadataTime(*s->data_deleting_at)};
  const std::string at = FormatMetadataTime(s->updated_at);
  switch (s->status) {
    case Status::kInProgress:
    // A run waiting to resume is shown as still in progress.
    case Status::kWaitingResume:
      return {.status = std::string(kXQSInProgress), .time = at};
    case Status::kSucceeded:
      // A cancelled run is stored as succeeded with the cancel code in `last_error`, so the code
      // has to be checked before success is reported. A failed record carrying that code is still
      // shown as failed.
      if (s->last_error == kErrCodeCancelled) return {.status = std::string(kXQSCancelled), .time = at};
      return {.status = std::string(kXQSSuccess), .time = at};
    case Status::kFailed:
      return {.status = std::string(kXQSFailed),
              .error_code = s->last_error.Empty() ? kErrCodeInternal.String() : s->last_error.String(),
              .time = at};
    default:
      return out;
  }
}

// Copies the task into its wire body; only the tenant name comes from the application record. A
// missing schedule or retention policy stays nullopt and is left out of the JSON, while a missing
// creator stays an empty string.
CloudMetadataTaskBody BuildTaskBody(const M365BackupTask& task, const M365Application& app) {
  CloudMetadataTaskBody b;
  b.id = boost::uuids::to_string(task.id);
  b.name = task.name;
  b.tenant_id = task.tenant_id;
  b.tenant_name = app.tenant_name;
  b.storage_pool_id = task.storage_pool_id;
  b.services.assign(task.services.items.begin(), task.services.items.end());
  if (task.schedule) {
    CloudMetadataSchedule s;
    s.type = task.schedule->type;
    s.days = task.schedule->days;
    s.time = task.schedule->time.value;
    // The window is optional within an optional schedule, so a schedule without one keeps
    // `time_window` unset. The same holds for `gfs` in the retention policy below.
    if (const auto& w = task.schedule->time_window) {
      s.time_window = CloudMetadataTimeWindow{.start = w->start.value, .end = w->end.value, .interval = w->interval.value};
    }
    b.schedule = std::move(s);
  }
  if (task.retention_policy) {
    CloudMetadataRetention r;
    r.keep_count = task.retention_policy->keep_count;
    r.keep_days = task.retention_policy->keep_days;
    if (const auto& g = task.retention_policy->gfs) {
      r.gfs = CloudMetadataGFS{.days = g->days, .weeks = g->weeks, .months = g->months, .years = g->years};
    }
    b.retention_policy = r;
  }
  b.immutability_enabled = task.immutability_enabled;
  b.auto_enable_new_users = task.auto_enable_new_users;
  b.cloud_backup_enabled = task.cloud_backup_enabled;
  if (task.created_by_user_id) b.created_by_user_id = boost::uuids::to_string(*task.created_by_user_id);
  return b;
}

CloudMetadataStateBody BuildStateBody(const User* user, const CloudBackupState* cloud_state, const BackupState& state) {
  CloudMetadataStateBody b;
  b.task_id = boost::uuids::to_string(state.task_id);
  b.entity_type = String(state.entity_type);
  b.entity_id = state.entity_id;
  b.service = String(state.service);
  b.enabled = state.enabled;
  b.latest_version = state.latest_version;
  // Names are attached just for user entities. For any other entity type a passed `user` is
  // ignored, and a user entity whose record is null is written without the `user` member.
  if (state.entity_type == EntityType::kUser && user != nullptr) {
    b.user = CloudMetadataStateUser{
        .user_principal_name = user->user_principal_name, .display_name = user->display_name, .deleted = user->deleted};
  }
  b.xqs_backup_status = XQSStatusOf(cloud_state);
  return b;
}

// ---- Parsing -----------------------------------------------------------------------------

pellix::Result<CloudMetadataTaskBody> ParseCloudTaskMetadata(std::string_view bytes) {
  // Text that does not decode returns the decoder's own error; the checks below see only
  // well-formed bodies. They run in the order id, tenant, services, and the first one missing
  // decides the message.
  PX_ASSIGN_OR_RETURN(auto body, jw::DecodeText<CloudMetadataTaskBody>(bytes));
  if (body.id.empty()) {
    return pellix::Fail(pellix::Error(kErrInvalidCloudMetadata, "invalid cloud metadata: task metadata missing id"));
  }
  if (body.tenant_id.empty()) {
    return pellix::Fail(
        pellix::Error(kErrInvalidCloudMetadata, "invalid cloud metadata: task metadata missing tenant_id"));
  }
  // An empty list fails just like an absent one, although BuildTaskBody can produce it from a task
  // with no services.
  if (body.services.empty()) {
    return pellix::Fail(
        pellix::Error(kErrInvalidCloudMetadata, "invalid cloud metadata: task metadata has empty services"));
  }
  return body;
}

pellix::Result<CloudMetadataStateBody> ParseCloudBackupStateMetadata(std::string_view bytes) {
  PX_ASSIGN_OR_RETURN(auto body, jw::DecodeText<CloudMetadataStateBody>(bytes));
  // These three members identify what the state belongs to. `task_id`, `latest_version` and the
  // status are not checked, and the service text may still be one StateService does not know.
  if (body.entity_type.empty() || body.entity_id.empty() || body.service.empty()) {
    return pellix::Fail(pellix::Error(
        kErrInvalidCloudMetadata,
        "invalid cloud metadata: backup-state metadata missing entity_type/entity_id/service"));
  }
  return body;
}

// ---- Writing -----------------------------------------------------------------------------


pellix::Status SyncMetadataText(const pellix::Context& ctx, xqs::CloudStorage& storage, std::string_view key,
                                std::string_view body) {
  const std::string digest = xqsbackup::Sha256OfBytes(body);
  auto stat = storage.StatObject(ctx, key);
  // A failed stat ends the call without uploading; it is not taken to mean that the object is
  // absent.
  if (!stat) return pellix::Fail(pellix::Wrapf(std::move(stat).error(), "stat {}", key));
  if (stat->found) {
    auto it = stat->info.file_info.find(std::string(kContentSHA256));
    // An object without the digest entry falls through to the upload, which stores one, so the
    // next call with the same text can skip it.
    if (it != stat->info.file_info.end() && it->second == digest) return pellix::Ok();
  }
  // The digest travels with the body in one upload, so the two do not get out of step between
  // separate writes.
  if (auto st = UploadBytes(ctx, storage, key, body, {{std::string(kContentSHA256), digest}}); !st) {
    return pellix::Fail(pellix::Wrapf(std::move(st).error(), "upload {}", key));
  }
  return pellix::Ok();
}

pellix::Status SyncMetadataObject(const pellix::Context& ctx, xqs::CloudStorage& storage, std::string_view key,
                                  const boost::json::value& body) {
  std::string bytes;
  // Serializing can throw, for instance when memory runs out; the exception becomes an error
  // Status naming the key, and nothing is uploaded.
  try {
    bytes = boost::json::serialize(body);
  } catch (const std::exception& e) {
    return pellix::Fail(pellix::Errorf("marshal {}: {}", key, e.what()));
  }
  return SyncMetadataText(ctx, storage, key, bytes);
}

// Takes `body` by value because its status is overwritten here with what cloud storage shows. Any
// lookup that fails returns before the delete or the upload, leaving the existing object as it
// was.
pellix::Status SyncNoBackupState(const pellix::Context& ctx, xqs::CloudStorage& storage, std::string_view key,
                                 const XQSKeyBuilder& keys, CloudMetadataStateBody body) {
  PX_ASSIGN_OR_RETURN(auto stat, storage.StatObject(ctx, key));
  // Tested first, so an entity-service that has no object costs one stat and no listing of
  // snapshots.
  if (!stat.found) return pellix::Ok();
  PX_ASSIGN_OR_RETURN(std::string listing, keys.SnapshotVersionsPrefix());
  PX_ASSIGN_OR_RETURN(std::uint64_t latest, FindLatestSnapshotVersion(ctx, storage, listing));
  // Zero means that no snapshot version was found, so the object would describe a copy that is not
  // there and is deleted. With a latest version of 7, the status is read from snapshot 7 instead.
  if (latest == 0) return storage.DeleteObject(ctx, key);
  PX_ASSIGN_OR_RETURN(body.xqs_backup_status, SnapshotXQSStatus(ctx, storage, keys, latest));
  // Goes through the digest check, so repeated calls with an unchanged snapshot status and body do
  // not upload again.
  return SyncMetadataObject(ctx, storage, key, boost::json::value_from(body));
}

}  // namespace tavix::m365backup::cloudmeta
