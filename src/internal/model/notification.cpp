/*
 * Holds the table of notification switches and everything derived from it: a user's defaults, the
 * JSON views, the lookup by event type and the database columns. Position ties them together, as
 * sets[i] of a configuration belongs to entry i of the switch table. Rows reach sets through the
 * column codecs, and the views read it back through the same index. The master switch is kept
 * apart and does not change the sets.
 */
#include "internal/model/notification.h"

#include "pkg/tvorm/orm.h"

namespace tavix::model {

// Built once on first use and kept for the life of the process, so references to it stay valid.
// The other functions here loop over it by index, so a new entry reaches the defaults, the views
// and the column list without further code.
const std::array<NotificationSwitch, kNotificationSwitchCount>& NotificationSwitches() {
  // The entry count must equal kNotificationSwitchCount. Extra entries do not compile, but missing
  // ones do: they would be filled with empty keys, empty column names and no event types.
  // Reordering entries does not mix up stored values, because the column name and the sets index
  // come from the same entry. A changed column name needs a matching change in the database.
  static const std::array<NotificationSwitch, kNotificationSwitchCount> kSwitches = {{
    {"myDriveStorageUsageApproachingLimit", "my_drive_storage_usage_approaching_limit", true, {"myDriveStorageUsageApproachingLimit"}},
    {"myDriveStorageUsageLimitReached", "my_drive_storage_usage_limit_reached", true, {"myDriveStorageUsageLimitReached"}},
    {"sharedDriveStorageUsageApproachingLimit", "shared_drive_storage_usage_approaching_limit", true, {"sharedDriveStorageUsageApproachingLimit"}},
    {"sharedDriveStorageUsageLimitReached", "shared_drive_storage_usage_limit_reached", true, {"sharedDriveStorageUsageLimitReached"}},
    {"storagePoolFailed", "storage_pool_failed", true, {"storagePoolFailed"}},
    {"storagePoolAtRisk", "storage_pool_at_risk", true, {"storagePoolAtRisk"}},
    {"storagePoolUsageApproachingLimit", "storage_pool_usage_approaching_limit", true, {"storagePoolUsageApproachingLimit"}},
    {"storagePoolUsageLimitReached", "storage_pool_usage_limit_reached", true, {"storagePoolUsageLimitReached"}},
    {"storagePoolNoDataProtection", "storage_pool_no_data_protection", true, {"storagePoolNoDataProtection"}},
    {"storagePoolNotFound", "storage_pool_not_found", true, {"storagePoolNotFound"}},
    {"storagePoolRemoved", "storage_pool_removed", true, {"storagePoolRemoved"}},
    {"storagePoolCacheRemoved", "storage_pool_cache_removed", true, {"storagePoolCacheRemoved"}},
    {"storageDriveAtRisk", "storage_drive_at_risk", true, {"storageDriveAtRisk"}},
    {"storageDriveFailed", "storage_drive_failed", true, {"storageDriveFailed"}},
    {"storageDriveRemoved", "storage_drive_removed", true, {"storageDriveRemoved"}},
    {"storageGlobalSpareAtRisk", "storage_global_spare_at_risk", true, {"storageGlobalSpareAtRisk"}},
    {"storageGlobalSpareFailed", "storage_global_spare_failed", true, {"storageGlobalSpareFailed"}},
    {"storageGlobalSpareRemoved", "storage_global_spare_removed", true, {"storageGlobalSpareRemoved"}},
    {"storageCacheRemoved", "storage_cache_removed", true, {"storageCacheRemoved"}},
    {"webAccessUnauthenticated", "web_access_unauthenticated", true, {"webAccessUnauthenticated"}},
    {"smbAccessUnauthenticated", "smb_access_unauthenticated", true, {"smbAccessUnauthenticated"}},
    {"smbConnectivityDisabled", "smb_connectivity_disabled", true, {"smbConnectivityDisabled"}},
    {"nfsConnectivityDisabled", "nfs_connectivity_disabled", false, {"nfsConnectivityDisabled"}},
    {"myDriveActivated", "my_drive_activated", false, {"myDriveActivated"}},
    {"myDriveDeleted", "my_drive_deleted", false, {"myDriveDeleted"}},
    {"myDriveLimitChanged", "my_drive_limit_changed", false, {"myDriveLimitChanged"}},
    {"sharedDriveAdded", "shared_drive_added", false, {"sharedDriveAdded"}},
    {"sharedDriveDeleted", "shared_drive_deleted", false, {"sharedDriveDeleted"}},
    {"sharedDriveLimitChanged", "shared_drive_limit_changed", false, {"sharedDriveLimitChanged"}},
    {"sharedLinkAccessFailed", "shared_link_access_failed", true, {"sharedLinkAccessFailed"}},
    {"sharedLinkRemovedDueToTooManyFailedAttempts", "shared_link_removed_due_to_too_many_failed_attempts", true, {"sharedLinkRemovedDueToTooManyFailedAttempts"}},
    {"sharedDriveSnapshotGenerationFailed", "shared_drive_snapshot_generation_failed", false, {"sharedDriveSnapshotGenerationFailed"}},
    {"sharedDriveSnapshotRestored", "shared_drive_snapshot_restored", false, {"sharedDriveSnapshotRestored"}},
    {"sharedDriveSnapshotRestorationFailed", "shared_drive_snapshot_restoration_failed", false, {"sharedDriveSnapshotRestorationFailed"}},
    {"scheduledDriveSnapshotFailedStorageFull", "scheduled_drive_snapshot_failed_storage_full", false, {"scheduledPersonalDriveSnapshotFailedStorageFull", "scheduledSharedDriveSnapshotFailedStorageFull"}},
    {"scheduledDriveSnapshotFailedAllLocked", "scheduled_drive_snapshot_failed_all_locked", false, {"scheduledPersonalDriveSnapshotFailedAllLocked", "scheduledSharedDriveSnapshotFailedAllLocked"}},
    {"remoteBackupTaskRunPartiallySuccessful", "remote_backup_task_run_partially_successful", false, {"remoteBackupTaskRunPartiallySuccessful"}},
    {"remoteBackupTaskRunConnFailed", "remote_backup_task_run_conn_failed", false, {"remoteBackupTaskRunConnFailed"}},
    {"remoteBackupTaskRunDstNotFound", "remote_backup_task_run_dst_not_found", false, {"remoteBackupTaskRunDstNotFound"}},
    {"remoteBackupTaskRunSrcNotFound", "remote_backup_task_run_src_not_found", false, {"remoteBackupTaskRunSrcNotFound"}},
    {"remoteBackupTaskRunFailed", "remote_backup_task_run_failed", false, {"remoteBackupTaskRunFailed"}},
    {"remoteBackupTaskRunMultiErrors", "remote_backup_task_run_multi_errors", false, {"remoteBackupTaskRunMultiErrors"}},
    {"remoteBackupTaskRunDstStorageFull", "remote_backup_task_run_dst_storage_full", false, {"remoteBackupTaskRunDstStorageFull"}},
    {"remoteBackupTaskRunAuthFailed", "remote_backup_task_run_auth_failed", false, {"remoteBackupTaskRunAuthFailed"}},
    {"remoteBackupTaskRunDrivesLocked", "remote_backup_task_run_drives_locked", false, {"remoteBackupTaskRunDrivesLocked"}},
    {"remoteBackupTaskRunB2LimitExceeded", "remote_backup_task_run_b2_limit_exceeded", false, {"remoteBackupTaskRunB2LimitExceeded"}},
    {"remoteBackupDstDirRenameFailed", "remote_backup_dst_dir_rename_failed", false, {"remoteBackupDstDirRenameFailed"}},
    {"remoteBackupDstDirConflictDetected", "remote_backup_dst_dir_conflict_detected", false, {"remoteBackupDstDirConflictDetected"}},
    {"remoteBackupTaskRunInvalidCloudCredentials", "remote_backup_task_run_invalid_cloud_credentials", false, {"remoteBackupTaskRunInvalidCloudCredentials"}},
    {"remoteBackupTaskRunInvalidServerCredentials", "remote_backup_task_run_invalid_server_credentials", false, {"remoteBackupTaskRunInvalidServerCredentials"}},
    {"drivesEncrypted", "drives_encrypted", false, {"driveEncrypted", "drivesEncrypted"}},
    {"drivesDecrypted", "drives_decrypted", false, {"driveDecrypted", "drivesDecrypted"}},
    {"allDrivesDecrypted", "all_drives_decrypted", false, {"allDrivesDecrypted"}},
    {"allEncryptedDrivesLocked", "all_encrypted_drives_locked", false, {"allEncryptedDrivesLocked"}},
    {"allEncryptedDrivesUnlocked", "all_encrypted_drives_unlocked", false, {"allEncryptedDrivesUnlocked"}},
    {"encryptionKeyUpdated", "encryption_key_updated", false, {"encryptionKeyUpdated"}},
  }};
  return kSwitches;
}

// Only the user, the master switch and the sets are filled; the inherited fields keep their
// initial values.
UserNotificationConfig UserNotificationConfig::Default(const Uuid& user) {
  UserNotificationConfig c;
  c.user_id = user;
  c.enable = true;
  // The value 1 is bit 0, e-mail. The first entry is on by default and gives sets[0] = 1;
  // nfsConnectivityDisabled, at index 22, is off and gives sets[22] = 0.
  for (std::size_t i = 0; i < kNotificationSwitchCount; ++i) c.sets[i] = NotificationSwitches()[i].default_on ? 1 : 0;
  return c;
}

// Shows each switch as stored, even when the master switch is off, so a reader has to combine the
// two.
boost::json::object UserNotificationConfig::ToMap() const {
  boost::json::object o{{"enable", enable}};
  for (std::size_t i = 0; i < kNotificationSwitchCount; ++i) {
    // Only bit 0 is shown: a set of 1 or 3 gives email true, and 0 or 2 gives false. Other bits do
    // not appear in the JSON.
    o[NotificationSwitches()[i].key] = boost::json::object{{"email", NotificationMethod::From(sets[i]).email}};
  }
  return o;
}

// Starts from the full view and removes keys, so the stored sets are untouched and a hidden switch
// keeps its value. Boost.JSON's erase may move the last member into the gap, so the members need
// not follow table order afterwards.
boost::json::object UserNotificationConfig::ToBriefFor(bool has_global_hot_spare, bool has_ssd_cache) const {
  boost::json::object o = ToMap();
  if (!has_global_hot_spare) {
    // These names have to match the keys of the switch table exactly. Erasing an unknown key does
    // nothing, so a key renamed only in the table would stay visible.
    for (auto key : {"storageGlobalSpareAtRisk", "storageGlobalSpareFailed", "storageGlobalSpareRemoved"}) o.erase(key);
  }
  if (!has_ssd_cache) {
    // Two switches depend on the cache: the one for a pool's cache and the one for the cache
    // itself.
    for (auto key : {"storagePoolCacheRemoved", "storageCacheRemoved"}) o.erase(key);
  }
  return o;
}

// Keyed by event type rather than by switch key. The master switch is not applied, so a caller has
// to look at enable itself.
std::map<std::string, NotificationMethodSet> UserNotificationConfig::ToSysEventMap() const {
  std::map<std::string, NotificationMethodSet> out;
  for (std::size_t i = 0; i < kNotificationSwitchCount; ++i) {
    // One switch can serve several event types, which then share its set: drivesEncrypted fills
    // both driveEncrypted and drivesEncrypted. Four switches have two types each, so the 56
    // switches give 60 entries. The set is copied whole, including bits other than e-mail. If two
    // switches named the same type, the later one would win.
    for (auto type : NotificationSwitches()[i].event_types) out[std::string(type)] = sets[i];
  }
  return out;
}

const tvorm::Table<UserNotificationConfig>& UserNotificationConfigTable() {
  using R = UserNotificationConfig;
  // The lambda runs once, when the static table is first built, because the switch columns come
  // from a loop and cannot be written as a fixed list.
  static const tvorm::Table<R> t("user_notification_configs", [] {
    auto cols = Concat(BasicColumns<R>(), {tvorm::Col<R>("user_id", &R::user_id), tvorm::Col<R>("enable", &R::enable)});
    for (std::size_t i = 0; i < kNotificationSwitchCount; ++i) {
      tvorm::Column<R> c;
      c.name = std::string(NotificationSwitches()[i].column);
      // The index is captured by value because the column functions outlive the loop; a reference
      // to i would dangle. The set is widened from 16 bits to int for the parameter.
      c.encode = [i](const R& r) -> pellix::Result<db::Param> { return db::Param(static_cast<int>(r.sets[i])); };
      // Decodes straight into the array slot that encode reads, so a loaded row keeps each column
      // with its switch.
      c.decode = [i](R& r, const db::Field& f) { return tvorm::Codec<NotificationMethodSet>::Decode(f, r.sets[i]); };
      // Zero means that no delivery method is set, which is also a valid choice of the user.
      c.is_zero = [i](const R& r) { return r.sets[i] == 0; };
      cols.push_back(std::move(c));
    }
    return cols;
  }());
  return t;
}

}  // namespace tavix::model
