#include "internal/model/payloads.h"

#include <boost/json/array.hpp>

namespace tavix::model {

namespace {
void PutText(boost::json::object& o, std::string_view key, const std::string& v) {
  if (!v.empty()) o[key] = v;
}
void PutCount(boost::json::object& o, std::string_view key, std::int64_t v) {
  if (v != 0) o[key] = v;
}
}  // namespace

boost::json::object RemoteBackupTaskRunNotif::ToJson() const {
  boost::json::object o;
  PutText(o, "taskID", task_id);
  PutText(o, "taskName", task_name);
  return o;
}

boost::json::object RemoteBackupTaskRunFailedNotif::ToJson() const {
  boost::json::object o;
  PutText(o, "taskID", task_id);
  PutText(o, "taskName", task_name);
  o["remoteType"] = remote_type;
  PutText(o, "errorCode", error_code);
  if (report) o["report"] = *report;
  return o;
}

boost::json::object RemoteBackupTaskRunProgressNotif::ToJson() const {
  boost::json::object o;
  PutText(o, "taskID", task_id);
  PutText(o, "taskName", task_name);
  o["eta"] = eta ? eta->ToJson() : boost::json::value(nullptr);
  o["speed"] = speed;
  o["progress"] = progress;
  if (!current_items.empty()) {
    boost::json::array items;
    for (const auto& i : current_items) items.push_back(boost::json::object{{"name", i.name}});
    o["currentItems"] = std::move(items);
  }
  return o;
}

boost::json::object RemoteBackupDeviceAuthSucceededNotif::ToJson() const {
  boost::json::object o;
  PutText(o, "remoteType", remote_type);
  PutText(o, "deviceAuthID", device_auth_id);
  PutText(o, "remoteID", remote_id);
  PutText(o, "oauth2Account", oauth2_account);
  PutText(o, "accountID", account_id);
  return o;
}

boost::json::object RemoteBackupDeviceAuthFailedNotif::ToJson() const {
  boost::json::object o;
  PutText(o, "remoteType", remote_type);
  PutText(o, "deviceAuthID", device_auth_id);
  PutText(o, "errorCode", error_code);
  return o;
}

pellix::Result<boost::json::value> DirEntry::ToBrief() const {
  boost::json::object o{{"path", path}, {"name", name}};
  if (drive_type) o["driveType"] = *drive_type;
  if (acl) o["acl"] = boost::json::object{{"state", acl->first}, {"status", acl->second}};
  if (worm_mode) o["worm"] = boost::json::object{{"mode", *worm_mode}};
  return o;
}

pellix::Result<boost::json::value> RemoteBackupRegionList::ToBrief() const {
  auto list = [](const std::vector<Region>& regions) {
    boost::json::array out;
    for (const auto& r : regions) out.push_back(boost::json::object{{"id", r.id}, {"name", r.name}});
    return out;
  };
  return boost::json::object{{"s3", list(s3)}, {"wasabi", list(wasabi)}};
}

boost::json::object StorageNotification::ToJson() const {
  boost::json::object o;
  PutCount(o, "totalQuota", total_quota);
  o["usage"] = usage.ToJson();
  return o;
}

boost::json::object SharedDriveStorageNotification::ToJson() const {
  boost::json::object o;
  PutText(o, "id", id);
  PutText(o, "name", name);
  PutCount(o, "quota", quota);
  PutCount(o, "usage", usage);
  PutCount(o, "uncompressedUsage", uncompressed_usage);
  return o;
}

boost::json::object MyDriveStorageNotification::ToJson() const {
  boost::json::object o;
  PutCount(o, "usage", usage);
  PutCount(o, "uncompressedUsage", uncompressed_usage);
  o["appliedStorageProfile"] = applied_storage_profile.BriefObject();
  return o;
}

}  // namespace tavix::model
