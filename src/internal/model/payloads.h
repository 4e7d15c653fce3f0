// Payloads that realtime notifications and small answers carry in their JSON form:
// remote-backup run and sign-in notifications, destination folders, resource and
// storage notifications.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/json/fwd.hpp>
#include <boost/json/object.hpp>

#include "internal/model/group.h"
#include "internal/model/remote_backup.h"
#include "internal/model/system_info.h"

namespace tavix::model {

// Run started or succeeded: "taskID", "taskName" (each left out when empty).
struct RemoteBackupTaskRunNotif {
  std::string task_id, task_name;
};

// Run failed or partly succeeded: "taskID", "taskName" and "remoteType" always present.
struct RemoteBackupTaskRunFailedNotif {
  std::string task_id, task_name, remote_type, error_code;
  std::optional<boost::json::value> report;
};

struct RemoteBackupTaskRunProgressNotif {
  std::string task_id, task_name;
  std::optional<DurationSec> eta;
  double speed = 0, progress = 0;
  std::vector<ProcessingItem> current_items;
};

struct RemoteBackupDeviceAuthSucceededNotif {
  std::string remote_type, device_auth_id, remote_id, oauth2_account, account_id;
};

struct RemoteBackupDeviceAuthFailedNotif {
  std::string remote_type, device_auth_id, error_code;
};

// One folder at a backup destination.
struct DirEntry {
  std::string path, name;
  std::optional<std::string> drive_type;
  std::optional<std::pair<std::string, std::string>> acl;  // state, status
  std::optional<std::string> worm_mode;
  [[nodiscard]] pellix::Result<boost::json::value> ToBrief() const;
  [[nodiscard]] pellix::Result<boost::json::value> ToDetail() const { return ToBrief(); }
};

struct Region {
  std::string id, name;
};
struct RemoteBackupRegionList {
  std::vector<Region> s3, wasabi;
  [[nodiscard]] pellix::Result<boost::json::value> ToBrief() const;
  [[nodiscard]] pellix::Result<boost::json::value> ToDetail() const { return ToBrief(); }
};

// Storage usage notifications ("left out" keys are left out when 0).
struct StorageNotification {
  std::int64_t total_quota = 0;
  StorageUsage usage;
};
struct SharedDriveStorageNotification {
  std::string id, name;
  std::int64_t quota = 0, usage = 0, uncompressed_usage = 0;
};
struct MyDriveStorageNotification {
  std::int64_t usage = 0, uncompressed_usage = 0;
  Policy applied_storage_profile;
};

// JSON forms.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const RemoteBackupTaskRunNotif& n);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const RemoteBackupTaskRunFailedNotif& n);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const RemoteBackupTaskRunProgressNotif& n);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const RemoteBackupDeviceAuthSucceededNotif& n);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const RemoteBackupDeviceAuthFailedNotif& n);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const StorageNotification& n);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const SharedDriveStorageNotification& n);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const MyDriveStorageNotification& n);

}  // namespace tavix::model
