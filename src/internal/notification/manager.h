// The daemon's notification manager: the framework's client operations, forwarded
// unchanged, the recipient rules the kinds share, one constructor per kind, and the
// delivery of events to the connected web clients.
//
//   auto m = std::make_shared<notification::Manager>(notification::Deps{...});
//   m->Publish(*m->NewStoragePoolExpandedNotification(3, pool_id));
//
// Delivery: every event becomes one YSPv4 event message (header "id", "name",
// "timestamp", "type" = "event"; the body as JSON), built once and sent as one binary
// frame to every client, or to each connection of each recipient. The connections are
// grouped by their user once per event. Sends go through the framework's per-connection
// queues; nothing is stored, and an event without a connected recipient is dropped.
// The manager keeps no state between calls and takes no lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "brevane/pkg/notification/notification.h"
#include "internal/model/basic.h"
#include "internal/notification/drive/drive.h"
#include "internal/notification/notification.h"

namespace tavix::model {
struct Member;
}
namespace tavix::tvdc::quota {
class Source;
}
namespace tavix::tvpath {
class DriveFilePath;
}
namespace tavix::group {
struct GroupRoleItem;
}
namespace tavix::pkg::storage {
struct RaidGroupRemovedEvent;
struct DiskHotSpareUpdatedEvent;
struct DiskReplacedEvent;
struct DiskOfflinedEvent;
struct PoolStatusChangedEvent;
struct DiskStateChangedEvent;
struct CacheAddedEvent;
struct CacheUpdatedEvent;
struct CacheRemovedEvent;
struct CacheStatusChangedEvent;
struct DiskSmartTestUpdatedEvent;
struct DiskStatUpdatedEvent;
}  // namespace tavix::pkg::storage

namespace tavix::notification {

struct Deps {
  pellix::logger::LoggerPtr log;  // topic "notificationManager"
  std::shared_ptr<brevane::notification::Manager> clients;
  std::shared_ptr<pellix::database::Service> db;  // absent: no administrators
  drive::Deps drives;
  // The quota groups of the lowest-numbered ready pool, for the space figures sent after
  // file changes; absent: those figures are null.
  std::shared_ptr<tvdc::quota::Source> group_quota;
};

// The status texts clients know for job statuses: "in-progress" is "running",
// "partially-successful" "partiallySucceeded", "skipped" "skip"; others pass.
[[nodiscard]] std::string ClientJobStatus(std::string_view status);

class Manager final : public brevane::notification::Manager {
 public:
  explicit Manager(Deps deps);

  // ---- The framework's operations, unchanged ----
  std::vector<std::string> Clients() const override { return d_.clients->Clients(); }
  pellix::Result<brevane::ws::ClientInfo> GetClientInfoFromKey(std::string_view key) const override {
    return d_.clients->GetClientInfoFromKey(key);
  }
  pellix::Result<std::string> GetUserIDFromKey(std::string_view key) const override {
    return d_.clients->GetUserIDFromKey(key);
  }
  bool KeyBelongsToUser(std::string_view user_id, std::string_view key) const override {
    return d_.clients->KeyBelongsToUser(user_id, key);
  }
  void Notify(const std::string& key, std::string_view data) override { d_.clients->Notify(key, data); }
  void NotifyAll(std::string_view data) override { d_.clients->NotifyAll(data); }

  // ---- Delivery ----
  // Sends the events in order; never fails toward the caller.
  void NotifyClients(const std::vector<event::Event>& events);
  // Events of the notification, then NotifyClients.
  void Publish(Notification& n) { NotifyClients(n.Events()); }
  void Publish(const NotificationPtr& n) {
    if (n) Publish(*n);
  }

  // ---- Recipients ----
  // The members of the managers group, as the database returns them.
  [[nodiscard]] pellix::Result<std::vector<std::string>> GetAdminUserIDs() const;
  // The administrators; none (and an error line naming `context`) when they cannot be read.
  [[nodiscard]] std::vector<std::string> AdminRecipients(std::string_view context) const;
  // The administrators, then the user unless the id is nil.
  [[nodiscard]] std::vector<std::string> AdminRecipientsWith(std::string_view context, const model::Uuid& user) const;
  // The administrators, then the drive's managers and members, then the members of the
  // groups with a role on it (the expansion given two seconds).
  [[nodiscard]] std::vector<std::string> DriveRecipients(std::string_view context, const model::Uuid& drive_id) const;
  [[nodiscard]] const drive::Deps& Drives() const { return d_.drives; }
  [[nodiscard]] const pellix::logger::LoggerPtr& Log() const { return d_.log; }

  // ---- Kinds for one user ----
  // "UPLOAD_FAILED" when the error code is set, else "UPLOAD_COMPLETED"; keys left out
  // when empty.
  [[nodiscard]] NotificationPtr NewUploadNotification(std::string user_id, std::string upload_id, std::string task_id,
                                                      std::string error_code, std::string original_path,
                                                      std::string actual_path);
  // An event whose body its producer built (batch operations, folder sizes, archives).
  [[nodiscard]] NotificationPtr NewUserNotification(std::string user_id, std::string name, boost::json::value body);
  // An event for the listed users, whose body its producer built (USB drives).
  [[nodiscard]] NotificationPtr NewUsersNotification(std::vector<std::string> user_ids, std::string name,
                                                     boost::json::value body);

  // ---- Drives, roles, ACL jobs, directory ----
  [[nodiscard]] NotificationPtr NewSharedDriveNotification(std::string storage_pool_id, const model::Uuid& drive_id,
                                                           std::string drive_type, std::string drive_name,
                                                           std::vector<model::Member> original_members);
  [[nodiscard]] NotificationPtr NewSharedDriveDeletedNotification(const model::Uuid& drive_id, std::string drive_name,
                                                                  std::vector<model::Member> members);
  [[nodiscard]] NotificationPtr NewDriveGroupRolesNotification(std::string storage_pool_id, const model::Uuid& drive_id,
                                                               std::string drive_name, std::string drive_type,
                                                               std::vector<group::GroupRoleItem> group_roles,
                                                               std::vector<std::string> user_ids);
  [[nodiscard]] NotificationPtr NewACLReplacingNotification(const model::Uuid& job_id, const model::Uuid& drive_id,
                                                            const model::Uuid& created_by, std::string file_path,
                                                            std::string target_type, std::int64_t processed,
                                                            std::int64_t total);
  [[nodiscard]] NotificationPtr NewACLReplaceCompletedNotification(const model::Uuid& job_id, const model::Uuid& drive_id,
                                                                   const model::Uuid& created_by, std::string file_path,
                                                                   std::string target_type, std::string status,
                                                                   std::string error_code);
  [[nodiscard]] NotificationPtr NewACLUpdatingNotification(const model::Uuid& job_id, const model::Uuid& drive_id,
                                                           const model::Uuid& created_by, std::string file_path,
                                                           std::string target_type, std::int64_t processed,
                                                           std::int64_t total, std::string source);
  [[nodiscard]] NotificationPtr NewACLUpdateCompletedNotification(const model::Uuid& job_id, const model::Uuid& drive_id,
                                                                  const model::Uuid& created_by, std::string file_path,
                                                                  std::string target_type, std::string status,
                                                                  std::string error_code, std::string source);
  [[nodiscard]] NotificationPtr NewServiceMigratingNotification(const model::Uuid& job_id);
  [[nodiscard]] NotificationPtr NewServiceMigrationCompletedNotification(const model::Uuid& job_id, std::string result);
  [[nodiscard]] NotificationPtr NewDriveMigratingNotification(const model::Uuid& job_id, const model::Uuid& drive_id,
                                                              std::int64_t processed, std::int64_t total);
  [[nodiscard]] NotificationPtr NewDriveMigrationCompletedNotification(const model::Uuid& job_id,
                                                                       const model::Uuid& drive_id, std::string status,
                                                                       std::string error_code);
  [[nodiscard]] NotificationPtr NewADIntegrationNotification(std::string event_name);
  void SendPersonalDriveUpdatedEvent(const std::string& username);
  void SendPersonalDriveDeletedEvent(const std::string& user_id, const std::string& personal_drive_id);

  // ---- Storage, to the administrators ----
  // Pool added, updated or removed: the payload's JSON form under the given name.
  [[nodiscard]] NotificationPtr NewStoragePoolNotification(std::string event_type, boost::json::value payload);
  [[nodiscard]] NotificationPtr NewStorageRaidGroupNotification(std::string event_type,
                                                                const pkg::storage::RaidGroupRemovedEvent& e);
  [[nodiscard]] NotificationPtr NewStorageDiskHotSpareNotification(std::string event_type,
                                                                   const pkg::storage::DiskHotSpareUpdatedEvent& e);
  [[nodiscard]] NotificationPtr NewStorageDiskReplacedNotification(const pkg::storage::DiskReplacedEvent& e);
  [[nodiscard]] NotificationPtr NewStorageDiskOfflinedNotification(const pkg::storage::DiskOfflinedEvent& e);
  [[nodiscard]] NotificationPtr NewStorageDiskOnlinedNotification(const pkg::storage::DiskOfflinedEvent& e);
  // Expansion enclosures: the body its caller built from the payload.
  [[nodiscard]] NotificationPtr NewStorageExpansionNotification(std::string event_type, boost::json::value body);
  [[nodiscard]] NotificationPtr NewStoragePoolStatusUpdateNotification(const pkg::storage::PoolStatusChangedEvent& e);
  [[nodiscard]] NotificationPtr NewStorageDiskStateUpdateNotification(const pkg::storage::DiskStateChangedEvent& e);
  [[nodiscard]] NotificationPtr NewStorageCacheSlotStateUpdateNotification(const pkg::storage::DiskStateChangedEvent& e);
  [[nodiscard]] NotificationPtr NewStorageCacheNotification(const pkg::storage::CacheAddedEvent& e);
  [[nodiscard]] NotificationPtr NewStorageCacheNotification(const pkg::storage::CacheUpdatedEvent& e);
  [[nodiscard]] NotificationPtr NewStorageCacheNotification(const pkg::storage::CacheRemovedEvent& e);
  [[nodiscard]] NotificationPtr NewStorageCacheStatusUpdateNotification(const pkg::storage::CacheStatusChangedEvent& e);
  [[nodiscard]] NotificationPtr NewStorageDiskSmartTestUpdatedNotification(const pkg::storage::DiskSmartTestUpdatedEvent& e);
  [[nodiscard]] NotificationPtr NewStoragePoolExpandedNotification(std::int64_t pool_number, std::string pool_id);
  // state: 0 unknown, 1 provisioning, 2 provisioned, 3 failed.
  [[nodiscard]] NotificationPtr NewStoragePoolInitStatusUpdateNotification(std::string pool_id, int state,
                                                                           bool storage_found);
  [[nodiscard]] NotificationPtr NewStorageDiskIOStatUpdatedNotification(const pkg::storage::DiskStatUpdatedEvent& e);

  // ---- After file changes, to the people of the drive ----
  // "STORAGE_UPDATED" with the pool's space figures, then the drive's own storage event
  // ("MY_DRIVE_UPDATED", "SHARED_UPDATED" or "DRIVE_UPDATED"); none when the drive's
  // storage cannot be read.
  [[nodiscard]] std::vector<event::Event> NewStorageUpdateEvents(const tvpath::DriveFilePath& path);

 private:
  // One event to the administrators, or none (with an error line) when they cannot be read.
  NotificationPtr ToAdmins(std::string name, boost::json::value body);

  Deps d_;
};

}  // namespace tavix::notification
