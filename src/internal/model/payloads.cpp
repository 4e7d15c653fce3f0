/*
 * Renders notification payloads and a few API results as JSON. The notification types do it
 * through tag_invoke, which Boost.JSON finds when it converts a value, while the directory entry
 * and the region list build their objects in ToBrief. The choice of writer call decides whether a
 * field without a value is left out, written as null or always present.
 */
#include "internal/model/payloads.h"

#include <boost/json/array.hpp>
#include <boost/json/value_from.hpp>

#include "brevane/pkg/jsonwire/jsonwire.h"

namespace tavix::model {

using brevane::jsonwire::Writer;

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const RemoteBackupTaskRunNotif& n) {
  Writer(v).OmitEmpty("taskID", n.task_id).OmitEmpty("taskName", n.task_name);
}

// Task id, name and remote type are always present here, unlike in the plain task run payload
// above, which may leave out its id and name.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const RemoteBackupTaskRunFailedNotif& n) {
  Writer(v)
      .Always("taskID", n.task_id)
      .Always("taskName", n.task_name)
      .Always("remoteType", n.remote_type)
      .OmitEmpty("errorCode", n.error_code)
      .OmitEmpty("report", n.report);
}

// eta is null when absent, so its key is always there. Speed and progress are always written, so a
// run still at 0 reports that value.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const RemoteBackupTaskRunProgressNotif& n) {
  Writer(v)
      .OmitEmpty("taskID", n.task_id)
      .OmitEmpty("taskName", n.task_name)
      .NullIfAbsent("eta", n.eta)
      .Always("speed", n.speed)
      .Always("progress", n.progress)
      .OmitEmpty("currentItems", n.current_items);
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const RemoteBackupDeviceAuthSucceededNotif& n) {
  Writer(v)
      .OmitEmpty("remoteType", n.remote_type)
      .OmitEmpty("deviceAuthID", n.device_auth_id)
      .OmitEmpty("remoteID", n.remote_id)
      .OmitEmpty("oauth2Account", n.oauth2_account)
      .OmitEmpty("accountID", n.account_id);
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const RemoteBackupDeviceAuthFailedNotif& n) {
  Writer(v)
      .OmitEmpty("remoteType", n.remote_type)
      .OmitEmpty("deviceAuthID", n.device_auth_id)
      .OmitEmpty("errorCode", n.error_code);
}

// Path and name are always present; the other keys appear only when their optional holds a value,
// and are never null.
pellix::Result<boost::json::value> DirEntry::ToBrief() const {
  boost::json::object o{{"path", path}, {"name", name}};
  if (drive_type) o["driveType"] = *drive_type;
  // The pair is positional: first is the state and second the status.
  if (acl) o["acl"] = boost::json::object{{"state", acl->first}, {"status", acl->second}};
  if (worm_mode) o["worm"] = boost::json::object{{"mode", *worm_mode}};
  return o;
}

pellix::Result<boost::json::value> RemoteBackupRegionList::ToBrief() const {
  // Keeps the order of the regions and gives an empty array for none, so both provider keys always
  // hold an array.
  auto list = [](const std::vector<Region>& regions) {
    boost::json::array out;
    for (const auto& r : regions) out.push_back(boost::json::object{{"id", r.id}, {"name", r.name}});
    return out;
  };
  return boost::json::object{{"s3", list(s3)}, {"wasabi", list(wasabi)}};
}

// usage is written even when it is zero, while an empty total quota drops its key.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const StorageNotification& n) {
  Writer(v).OmitEmpty("totalQuota", n.total_quota).Always("usage", n.usage);
}

// Every field may be left out, so a reader must accept any of the keys missing.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const SharedDriveStorageNotification& n) {
  Writer(v)
      .OmitEmpty("id", n.id)
      .OmitEmpty("name", n.name)
      .OmitEmpty("quota", n.quota)
      .OmitEmpty("usage", n.usage)
      .OmitEmpty("uncompressedUsage", n.uncompressed_usage);
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const MyDriveStorageNotification& n) {
  Writer(v)
      .OmitEmpty("usage", n.usage)
      .OmitEmpty("uncompressedUsage", n.uncompressed_usage)
      .Always("appliedStorageProfile", n.applied_storage_profile.BriefObject());
}

}  // namespace tavix::model
