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

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "brevane/pkg/notification/notification.h"
#include "internal/model/basic.h"
#include "internal/notification/drive/drive.h"
#include "internal/notification/notification.h"
#include "pellix/database/readcache.h"
#include "pellix/required.h"

namespace tavix::model {
struct Member;
struct RemoteBackupTaskRun;
struct Snapshot;
struct PersonalDriveSnapshot;
struct SharedDriveSnapshot;
struct SnapshotDeletionNotif;
struct ZFSDeduplicationRatioEstimation;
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
namespace tavix::m365backup {
struct RestorationStatusChangedEvent;
enum class M365Service : std::int64_t;
}

namespace tavix::notification {

// Required: clients, db, group_quota, console_owner, drives.quota, drives.users,
// drives.shared, drives.groups, drives.folder_quota (Check, when the manager is made).
struct Deps {
  pellix::logger::LoggerPtr log;  // topic "notificationManager"; absent: nothing is logged
  std::shared_ptr<brevane::notification::Manager> clients;  // the connected web clients
  std::shared_ptr<pellix::database::Service> db;            // the administrators and drive members
  // The administrators are read through it while the database announces every change of
  // the group memberships; absent: read anew for every event.
  std::shared_ptr<pellix::database::ReadCache> reads;
  drive::Deps drives;  // log and db default to the manager's own; the rest as required above
  // The quota groups of the lowest-numbered ready pool, for the space figures sent after
  // file changes.
  std::shared_ptr<tvdc::quota::Source> group_quota;
  // The console owner's id, nil while the console has none.
  std::function<model::Uuid()> console_owner;

  [[nodiscard]] pellix::Status Check() const {
    return pellix::RequireMembers(
        "notification::Deps", {PX_MEMBER(clients), PX_MEMBER(db), PX_MEMBER(group_quota), PX_MEMBER(console_owner),
                               PX_MEMBER(drives.quota), PX_MEMBER(drives.users), PX_MEMBER(drives.shared),
                               PX_MEMBER(drives.groups), PX_MEMBER(drives.folder_quota)});
  }
};

// One measurement of a drive's trash: the drive, the measured root, the bytes it holds
// on disk and when it was measured. The trash manager publishes these.
struct TrashUsageMeasuredEvent {
  model::Uuid drive_id{};
  std::string root_path;
  std::int64_t bytes = 0;
  model::Time measured_at = model::kZeroTime;
  bool operator==(const TrashUsageMeasuredEvent&) const = default;
};

// The body of a restore from the cloud copy of a Microsoft 365 backup: "id", "taskId",
// "version", "userId", "userName", and "reason" unless it is empty.
struct M365RestoreXQSNotif {
  std::string id, task_id, version, user_id, user_name;
  std::vector<std::string> reason;
};

// What the encryption senders do to a drive: "encrypt" or "decrypt".
using EncryptionAction = std::string;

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
  // The console owner alone; fails when the console has no owner.
  [[nodiscard]] pellix::Result<std::vector<std::string>> GetConsoleOwnerIDList() const;
  // The members of a shared drive, in member order; fails when the drive cannot be read.
  [[nodiscard]] pellix::Result<std::vector<std::string>> GetSharedDriveMemberIDs(const model::Uuid& drive_id) const;
  // The user whose personal drive the storage profile is; nil when it is nobody's.
  [[nodiscard]] pellix::Result<model::Uuid> GetUserIDByStorageProfileID(const model::Uuid& profile) const;
  // The people of the drive that holds the path; none (and a warning) when the drive
  // cannot be resolved.
  [[nodiscard]] std::vector<std::string> DriveFileRecipients(const tvpath::DriveFilePath& path) const;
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

  // ---- Items ----
  // "RESOURCE_ATTACHMENT_CREATED" for the people of the item's drive, as the drive gives
  // them: "name" (the attachment's last element), "path", "type", "modifyTime",
  // "resourcePath" (the item's path); keys left out when empty.
  [[nodiscard]] std::vector<event::Event> NewResAttchCreateEvents(const tvpath::DriveFilePath& path,
                                                                  const std::string& resource_path,
                                                                  const std::string& attachment_path,
                                                                  const std::string& type,
                                                                  const std::string& modify_time);
  // The same from paths inside the service directory; both paths go out in web form.
  [[nodiscard]] NotificationPtr NewResAttchCreateNotification(std::string resource_path, std::string attachment_path,
                                                              std::string type, std::string modify_time);
  // "RESOURCE_DELETED" with the item's web path, for the people of its drive.
  [[nodiscard]] std::vector<event::Event> NewResDeleteEvents(const tvpath::DriveFilePath& path,
                                                             const std::string& web_path);
  // "RESOURCE_TRANSFERRED" to the administrators: the item moved between two paths inside
  // the service directory; "toUser" when it landed in a personal drive.
  [[nodiscard]] NotificationPtr NewResTransferNotification(std::string old_path, std::string new_path);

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

  // ---- Maintenance and services ----
  [[nodiscard]] NotificationPtr NewDataScrubbingStatusChangedNotification(std::int64_t pool_number, std::string pool_id,
                                                                          std::string old_status, std::string new_status);
  [[nodiscard]] NotificationPtr NewDataScrubbingScheduleSkippedNotification(std::int64_t pool_number, std::string pool_id);
  // To the console owner alone.
  [[nodiscard]] NotificationPtr NewDeduplicationRatioEstimationUpdatedNotification(
      const model::ZFSDeduplicationRatioEstimation& estimate);
  // To every client.
  [[nodiscard]] NotificationPtr NewSMBEnabledNotification();
  [[nodiscard]] NotificationPtr NewTimeMachineEnabledNotification();
  [[nodiscard]] NotificationPtr NewNFSEnabledNotification();
  [[nodiscard]] NotificationPtr NewRemoteAccessOffNotif();
  // "SYSTEM_PERF_FILE_OPERATION_STATUS_BUSY" or "_OK".
  [[nodiscard]] NotificationPtr NewSystemPerfFileOperationStatusNotif(bool busy);
  // The recipients are worked out here, when the measurement arrives.
  [[nodiscard]] NotificationPtr NewTrashUsageMeasuredNotification(const TrashUsageMeasuredEvent& measured);

  // ---- Snapshots ----
  // user_id nil: taken by the schedule. error_code empty: taken.
  [[nodiscard]] NotificationPtr NewPDSnapshotCreateNotification(const model::Uuid& user_id,
                                                                const model::PersonalDriveSnapshot& snapshot,
                                                                std::string error_code);
  [[nodiscard]] NotificationPtr NewSDSnapshotCreateNotification(const model::Uuid& user_id,
                                                                const model::SharedDriveSnapshot& snapshot,
                                                                std::string error_code);
  [[nodiscard]] NotificationPtr NewPDSnapshotRestoreNotification(const model::Uuid& user_id, const model::Uuid& drive_id,
                                                                 const model::Snapshot& snapshot, const pellix::Status& err);
  [[nodiscard]] NotificationPtr NewSDSnapshotRestoreNotification(const model::Uuid& drive_id,
                                                                 const model::Snapshot& snapshot, const pellix::Status& err);
  [[nodiscard]] NotificationPtr NewPDSnapshotDeleteRestoreProgressNotification(const model::Uuid& user_id,
                                                                               const model::Uuid& drive_id,
                                                                               std::int64_t total, std::int64_t deleting,
                                                                               double progress);
  [[nodiscard]] NotificationPtr NewSDSnapshotDeleteRestoreProgressNotification(const model::Uuid& drive_id,
                                                                               std::int64_t total, std::int64_t deleting,
                                                                               double progress);
  [[nodiscard]] NotificationPtr NewPDSnapshotsDeletionNotification(const model::Uuid& user_id, const model::Uuid& drive_id,
                                                                   std::int64_t succeeded, std::int64_t failed);
  [[nodiscard]] NotificationPtr NewSDSnapshotsDeletionNotification(const model::Uuid& drive_id, std::int64_t succeeded,
                                                                   std::int64_t failed);
  [[nodiscard]] NotificationPtr NewSnapshotDeletionNotification(const model::SnapshotDeletionNotif& status);
  [[nodiscard]] NotificationPtr NewSnapshotRestoreTriggerNotification(bool disabled);

  // ---- Encryption ----
  [[nodiscard]] NotificationPtr NewEncryptionCompletedNotification(const model::Uuid& user_id, std::string pool_id,
                                                                   EncryptionAction action, std::int64_t succeeded,
                                                                   std::int64_t failed);
  [[nodiscard]] NotificationPtr NewEncryptionKeyUpdateNotification(const model::Uuid& user_id, std::string pool_id,
                                                                   bool succeeded);
  // The same with the drive counts of the change: "failed" (drives not encrypted again with
  // the new password) when it succeeded, "restored" and "notRestored" (decrypted drives
  // encrypted again with the unchanged password, and those left plain) when it did not.
  [[nodiscard]] NotificationPtr NewEncryptionKeyUpdateNotification(const model::Uuid& user_id, std::string pool_id,
                                                                   bool succeeded, std::int64_t failed, std::int64_t restored,
                                                                   std::int64_t not_restored);
  [[nodiscard]] NotificationPtr NewAllResourcesDecryptionNotification(const model::Uuid& user_id, std::string pool_id,
                                                                      bool succeeded);
  [[nodiscard]] NotificationPtr NewAllEncryptedDrivesUnlockingNotification(std::string pool_id, std::int64_t total,
                                                                           std::int64_t unlocked);
  [[nodiscard]] NotificationPtr NewAllEncryptedDrivesUnlockedNotification(std::string pool_id);
  [[nodiscard]] NotificationPtr NewAllEncryptedDrivesUnlockFailedNotification(std::string pool_id);
  [[nodiscard]] NotificationPtr NewStoragePoolLockedNotification(std::string pool_id);
  [[nodiscard]] NotificationPtr NewPDEncryptionStartedNotification(const model::Uuid& profile_id, EncryptionAction action,
                                                                   std::chrono::nanoseconds eta);
  [[nodiscard]] NotificationPtr NewPDEncryptionProgressNotification(const model::Uuid& profile_id,
                                                                    EncryptionAction action, double progress,
                                                                    std::chrono::nanoseconds eta);
  [[nodiscard]] NotificationPtr NewPDEncryptionFinishedNotification(const model::Uuid& profile_id,
                                                                    EncryptionAction action, std::string error_code,
                                                                    boost::json::value error_metadata);
  [[nodiscard]] NotificationPtr NewSDEncryptionStartedNotification(const model::Uuid& drive_id, EncryptionAction action,
                                                                   std::chrono::nanoseconds eta);
  [[nodiscard]] NotificationPtr NewSDEncryptionProgressNotification(const model::Uuid& drive_id,
                                                                    EncryptionAction action, double progress,
                                                                    std::chrono::nanoseconds eta);
  [[nodiscard]] NotificationPtr NewSDEncryptionFinishedNotification(const model::Uuid& drive_id,
                                                                    EncryptionAction action, std::string error_code,
                                                                    boost::json::value error_metadata);
  [[nodiscard]] NotificationPtr NewEncryptedPDMigrationStartedNotif(const model::Uuid& profile_id);
  [[nodiscard]] NotificationPtr NewEncryptedPDMigrationProgressNotif(const model::Uuid& profile_id, double progress);
  [[nodiscard]] NotificationPtr NewEncryptedPDMigrationFinishedNotif(const model::Uuid& profile_id,
                                                                     std::string error_code,
                                                                     std::int64_t required_space);
  [[nodiscard]] NotificationPtr NewEncryptedSDMigrationStartedNotif(const model::Uuid& drive_id);
  [[nodiscard]] NotificationPtr NewEncryptedSDMigrationProgressNotif(const model::Uuid& drive_id, double progress);
  [[nodiscard]] NotificationPtr NewEncryptedSDMigrationFinishedNotif(const model::Uuid& drive_id, std::string error_code,
                                                                     std::int64_t required_space);
  [[nodiscard]] NotificationPtr NewEncryptedPDSnapshotMigrationFailedNotif(const model::Uuid& profile_id,
                                                                           std::string error_code,
                                                                           std::int64_t required_space);
  [[nodiscard]] NotificationPtr NewEncryptedSDSnapshotMigrationFailedNotif(const model::Uuid& drive_id,
                                                                           std::string error_code,
                                                                           std::int64_t required_space);
  [[nodiscard]] NotificationPtr NewEncryptedPDSnapshotMigrationRestorationNotif(const model::Uuid& user_id,
                                                                                const model::Uuid& snapshot_id,
                                                                                const pellix::Status& err);
  [[nodiscard]] NotificationPtr NewEncryptedSDSnapshotMigrationRestorationNotif(const model::Uuid& drive_id,
                                                                                const model::Uuid& snapshot_id,
                                                                                const pellix::Status& err);

  // ---- Remote backup ----
  // Task runs, to the administrators.
  [[nodiscard]] NotificationPtr NewRemoteBackupTaskRunStartedNotification(std::string task_id, std::string task_name);
  // eta absent: the copy tool gave no estimate (null on the wire).
  [[nodiscard]] NotificationPtr NewRemoteBackupTaskRunProgressNotification(std::string task_id, std::string task_name,
                                                                          std::optional<std::chrono::nanoseconds> eta,
                                                                          double speed, double progress,
                                                                          std::string current_item);
  [[nodiscard]] NotificationPtr NewRemoteBackupTaskRunSucceededNotification(std::string task_id, std::string task_name);
  // The task's remote type is read when the events are asked for.
  [[nodiscard]] NotificationPtr NewRemoteBackupTaskRunFailedNotification(std::string task_id, std::string task_name,
                                                                        const model::RemoteBackupTaskRun& run);
  [[nodiscard]] NotificationPtr NewRemoteBackupTaskRunPartiallySuccessfulNotification(
      std::string task_id, std::string task_name, const model::RemoteBackupTaskRun& run);
  // Cloud-drive sign-in through a device or code flow, to the user who ran it.
  [[nodiscard]] NotificationPtr NewRemoteBackupDeviceAuthSucceededNotification(const model::Uuid& user_id,
                                                                              std::string remote_type,
                                                                              std::string device_auth_id,
                                                                              std::string remote_id,
                                                                              std::string oauth2_account,
                                                                              const model::Uuid& account_id);
  [[nodiscard]] NotificationPtr NewRemoteBackupDeviceAuthFailedNotification(const model::Uuid& user_id,
                                                                           std::string remote_type,
                                                                           std::string device_auth_id,
                                                                           std::string error_code);
  // The destination folders after a console rename: "..._RENAME_SKIPPED" when a task kept
  // the previous name, then one of succeeded, conflict detected or failed.
  [[nodiscard]] NotificationPtr NewRemoteBackupDstDirRenameNotification(bool failed, bool conflict_detected,
                                                                       bool task_skipped);

  // ---- Microsoft 365 backup ----
  // Archives, to the user who asked for one. error_msg empty: created.
  [[nodiscard]] NotificationPtr NewM365ArchiveCompletedNotification(std::string user_id, std::string archive_id,
                                                                   std::string error_msg);
  [[nodiscard]] NotificationPtr NewM365ArchiveProgressNotification(std::string user_id, std::string archive_id,
                                                                  double progress);
  // Encryption migration of a task, to every client.
  [[nodiscard]] NotificationPtr NewM365EncryptionMigrationProgressNotif(std::string task_id, double progress,
                                                                       std::string status, std::string target_state,
                                                                       std::int64_t eta_seconds);
  [[nodiscard]] NotificationPtr NewM365EncryptionMigrationCompletedNotif(std::string task_id, std::string target_state);
  [[nodiscard]] NotificationPtr NewM365EncryptionMigrationFailedNotif(std::string task_id, std::string target_state,
                                                                     std::string error_msg);
  // Restorations into Microsoft 365, to the administrators; one constructor per state.
  struct M365Restore {
    std::string id, task_id, scope_type, user_name;
    std::optional<std::string> file_name;
    std::int64_t restored_count = 0, total_count = 0;
    m365backup::M365Service service{};
  };
  [[nodiscard]] NotificationPtr NewM365RestoreIdleNotification(M365Restore r);
  [[nodiscard]] NotificationPtr NewM365RestoreInProgressNotification(M365Restore r);
  [[nodiscard]] NotificationPtr NewM365RestoreSuccessfulNotification(M365Restore r);
  [[nodiscard]] NotificationPtr NewM365RestorePartiallySuccessfulNotification(M365Restore r);
  [[nodiscard]] NotificationPtr NewM365RestoreFailedNotification(M365Restore r);
  [[nodiscard]] NotificationPtr NewM365RestoreCancelledNotification(M365Restore r);
  // The state's kind chosen by the restoration's status; an unknown status is a failure
  // (with a warning). Nothing without a restoration or a scope.
  [[nodiscard]] NotificationPtr NewM365RestoreNotification(const m365backup::RestorationStatusChangedEvent& e);
  // A restore from the cloud copy, named by the given event type.
  [[nodiscard]] NotificationPtr NewM365RestoreXQSNotification(std::string event_type, M365RestoreXQSNotif payload);

  // ---- Cloud storage backup ----
  [[nodiscard]] NotificationPtr NewXQSStatusChangedNotification(std::string cloud_event);
  // To the user who asked for the archive. error_code empty: created.
  [[nodiscard]] NotificationPtr NewXQSBackupArchiveCompletedNotification(std::string archive_id, std::string archive_name,
                                                                        std::string user_id, std::string error_code);
  [[nodiscard]] NotificationPtr NewXQSBackupArchiveProgressNotification(std::string archive_id, std::string archive_name,
                                                                       std::string user_id, int progress,
                                                                       std::int64_t downloaded_bytes);
  // The phase is the event's name.
  [[nodiscard]] NotificationPtr NewXQSBackupDeleteNotification(std::string deletion_id, std::string task_id,
                                                              std::string task_name, std::string error_code,
                                                              std::string phase);
  [[nodiscard]] NotificationPtr NewXQSBackupRestoreFinishedNotification(std::string restore_id, std::string task_id,
                                                                       std::string status);
  struct XQSRestore {
    std::string restore_id, task_id, subject_type, drive_id, drive_type, name, version;
    std::vector<std::string> reason;
    int progress = 0;
    bool has_progress = false;
    std::string error_list_path;
    std::string phase;  // the event's name
  };
  [[nodiscard]] NotificationPtr NewXQSBackupRestoreNotification(XQSRestore r);

  // ---- After file changes, to the people of the drive ----
  // As NewStorageUpdateEvents, for a path inside the service directory.
  [[nodiscard]] NotificationPtr NewStorageUpdateNotification(std::string path);
  // "STORAGE_UPDATED" with the pool's space figures, then the drive's own storage event
  // ("MY_DRIVE_UPDATED", "SHARED_UPDATED" or "DRIVE_UPDATED"); none when the drive's
  // storage cannot be read.
  [[nodiscard]] std::vector<event::Event> NewStorageUpdateEvents(const tvpath::DriveFilePath& path);

 private:
  // One event to the administrators, or none (with an error line) when they cannot be read.
  NotificationPtr ToAdmins(std::string name, boost::json::value body);
  // The space figures and the drive's own storage event; none without the drive's figures.
  [[nodiscard]] std::vector<event::Event> StorageEventsOf(drive::Drive& d) const;
  // One event to the administrators, or none when they cannot be read (logged as
  // "<failure>: <error>").
  NotificationPtr ToAdmins(std::string name, boost::json::value body, std::string_view failure);
  // The recipient rules of the encryption and snapshot kinds; each logs its own failure
  // and gives nothing then.
  [[nodiscard]] std::optional<std::vector<std::string>> OwnersAndDriveOwner(const Base& b, const model::Uuid& profile) const;
  [[nodiscard]] std::optional<std::vector<std::string>> Owners(const Base& b) const;
  [[nodiscard]] std::optional<std::vector<std::string>> AdminsAndMembers(const Base& b, const model::Uuid& drive) const;
  [[nodiscard]] std::optional<std::vector<std::string>> Admins(const Base& b, std::string_view failure) const;
  [[nodiscard]] std::optional<std::vector<std::string>> DriveOwner(const Base& b, const model::Uuid& profile) const;
  NotificationPtr M365RestoreState(M365Restore r, std::string_view state);
  NotificationPtr TaskRunToAdmins(std::string name, boost::json::value body);

  Deps d_;
};

}  // namespace tavix::notification
