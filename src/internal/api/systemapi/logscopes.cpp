/*
 * Maps the text of a scope to an enum value and hands out spans over compile-time tables of event
 * types and general event names. The kAll scope has no table and falls out of each switch to an
 * empty span, so a caller has to read an empty span as "no narrowing" and not as "nothing
 * matches". The tables have static storage, so the spans stay valid for the whole run.
 * ScopeTypeKeys is the one that allocates, because it looks up the catalogue name of each type.
 */
#include "internal/api/systemapi/logscopes.h"

#include <array>

namespace tavix::api::systemapi {

namespace {

namespace pb = sysevent::pb;

// The order here is the order ScopeTypeKeys returns. The array size is deduced, so a type can be
// added without changing a count.
constexpr std::array kFlowTypes{pb::TYPE_FILE_ACTIVITY, pb::TYPE_STORAGE_POOL, pb::TYPE_BACKUPS, pb::TYPE_SNAPSHOTS,
                                pb::TYPE_SHARED_LINKS};

// The size is written out and has to follow the list: one name too many does not compile, while
// one too few leaves an empty name at the end. The names carry no version suffix, so
// "SnapshotRestored" stands for the event "SnapshotRestoredV1".
constexpr std::array<std::string_view, 35> kFlowNames{
    "ItemUploaded", "ItemDownloaded", "ItemDuplicated", "ItemCopied", "ItemMoved", "ItemMovedToTrash",
    "ItemPermanentlyDeleted", "ItemPermanentlyDeletedFromTrash", "ItemRenamed", "ItemRestoredFromTrash",
    "ItemRestoredFromSnapshot", "FolderCreated", "SharedLinkCreated", "SharedLinkRemoved", "SharedLinksRemoved",
    "GuestFilesUploaded", "GuestUploadFailed", "GuestUploadPartiallySuccessful", "AbnormalGuestUploadDetected",
    "StoragePoolArrayFailed", "StoragePoolArrayAtRisk", "BackupTaskUpdated", "BackupTaskPaused", "BackupTaskCompleted",
    "BackupTaskPartiallyCompleted", "BackupTaskFailed", "SnapshotRestored", "SnapshotRestorationFailed",
    "SharedLinksPermissionEnabled", "SharedLinksPermissionDisabled", "M365BackupTaskFailed",
    "M365SecondaryBackupFailed", "BackupTaskRestorationStarted", "BackupTaskRestorationCompleted",
    "BackupTaskRestorationFailed"};

// File activity, backups, snapshots and shared links are flow types as well, so a type alone does
// not tell the two scopes apart; the name lists do that.
constexpr std::array kAuditTypes{pb::TYPE_USER_ACCESS,  pb::TYPE_USER_AND_DRIVE_MANAGEMENT,
                                 pb::TYPE_USB_ACTIVITY, pb::TYPE_BACKUPS,
                                 pb::TYPE_SNAPSHOTS,    pb::TYPE_SHARED_LINKS,
                                 pb::TYPE_FILE_SERVICES, pb::TYPE_DRIVE_ENCRYPTION,
                                 pb::TYPE_FAN_MODE,     pb::TYPE_ISCSI,
                                 pb::TYPE_FILE_ACTIVITY};

// Not disjoint from kFlowNames: "SnapshotRestored", "SnapshotRestorationFailed" and the two
// "SharedLinksPermission" names are in both, so such an event belongs to both scopes. The written
// size has to be kept in step here too.
constexpr std::array<std::string_view, 85> kAuditNames{
    "TavixDriveAccessed", "TavixDriveAccessFailed", "AdminAdded", "UserAdded", "UserDeactivated", "UserReactivated",
    "UserDeleted", "AdminDeactivated", "AdminReactivated", "AdminRemoved", "FileServicesPasswordReset",
    "PersonalDriveActivated", "PersonalDriveDeactivated", "PersonalDriveDeleted", "PersonalDriveStorageSizeChanged",
    "SharedDriveCreated", "SharedDriveReactivated", "SharedDriveDeactivated", "SharedDriveDeleted",
    "SharedWormDriveDuplicated", "WormSettingsResetAfterRestore", "SharedDriveStorageSizeChanged",
    "SharedDriveRenamed", "SharedDrivePermissionUpdated", "SharedDriveAddedToUserGroup",
    "SharedDriveRemovedFromUserGroup", "UsbPermissionUpdated", "BackupTaskCreated", "BackupTaskDeleted",
    "RsyncEnabled", "RsyncDisabled", "RsyncAccountAdded", "RsyncAccountUpdated", "SnapshotCreated",
    "SnapshotCreationFailed", "SnapshotRestored", "SnapshotRestorationFailed", "SnapshotDeleted", "SnapshotLocked",
    "SnapshotUnlocked", "SharedLinksPermissionEnabled", "SharedLinksPermissionDisabled", "SMBConnectivityEnabled",
    "SMBConnectivityDisabled", "TimeMachineEnabled", "TimeMachineDisabled", "NFSConnectivityEnabled",
    "NFSConnectivityDisabled", "NFSConnectionsAdded", "NFSConnectionRemoved", "DriveEncrypted", "DriveDecrypted",
    "DriveEncryptionFailed", "DriveDecryptionFailed", "TaskEncrypted", "TaskEncryptionFailed",
    "DriveEncryptionDisabled", "EncryptedDrivesUnlocked", "EncryptionKeyUpdated", "FanModeUpdated", "LunCreated",
    "LunMappedToHostGroup", "LunUnmappedFromHostGroup", "LunSizeChanged", "LunRemoved", "HostGroupCreated",
    "HostGroupDeleted", "HostGroupEnabled", "HostGroupDisabled", "M365BackupTaskCreated", "M365BackupTaskDeleted",
    "M365BackupTaskUpdated", "M365AccountDeleted", "M365SecondaryBackupTurnedOff", "M365CloudBackupDataDeleted",
    "M365UserCloudBackupDataDeleted", "ItemLocked", "ItemAutoLocked", "ItemRetentionExtended", "ItemExpired",
    "CopiedFromSnapshot", "ItemPermissionsChanged", "InheritanceToggled", "OwnershipChanged", "ACLAccessDenied"};

// Contains each type of the flow and audit tables, so a scope only ever narrows this list. A type
// added to a scope should be added here as well to keep that true.
constexpr std::array kListedTypes{
    pb::TYPE_USER_ACCESS,  pb::TYPE_USER_AND_DRIVE_MANAGEMENT, pb::TYPE_USB_ACTIVITY, pb::TYPE_FILE_ACTIVITY,
    pb::TYPE_ISCSI,        pb::TYPE_STORAGE_POOL,              pb::TYPE_DRIVE,        pb::TYPE_HOT_SPARE,
    pb::TYPE_SSD_CACHE,    pb::TYPE_BACKUPS,                   pb::TYPE_SNAPSHOTS,    pb::TYPE_SHARED_LINKS,
    pb::TYPE_FILE_SERVICES, pb::TYPE_DRIVE_ENCRYPTION,         pb::TYPE_FAN_MODE,     pb::TYPE_DIRECTORY_INTEGRATION,
    pb::TYPE_DISK_ENCLOSURE, pb::TYPE_DATA_SCRUBBING};

}  // namespace

// There is no error result: a misspelt or differently cased scope, such as "Flow", widens to
// everything instead of being refused.
LogScope ParseLogScope(std::string_view scope) {
  if (scope == "flow") return LogScope::kFlow;
  if (scope == "audit") return LogScope::kAudit;
  return LogScope::kAll;
}

// The switch has no default, so a compiler that warns about unhandled enumerators can point out a
// new scope. The return after it serves kAll.
std::span<const pb::Type> ScopeTypes(LogScope scope) {
  switch (scope) {
    case LogScope::kFlow: return kFlowTypes;
    case LogScope::kAudit: return kAuditTypes;
    case LogScope::kAll: break;
  }
  return {};
}

std::span<const std::string_view> ScopeGeneralEventNames(LogScope scope) {
  switch (scope) {
    case LogScope::kFlow: return kFlowNames;
    case LogScope::kAudit: return kAuditNames;
    case LogScope::kAll: break;
  }
  return {};
}

// For kFlow this gives "fileActivity", "storagePool", "backups", "snapshots", "sharedLinks"; for
// kAll the loop has nothing to visit and the result is empty.
std::vector<std::string> ScopeTypeKeys(LogScope scope) {
  std::vector<std::string> out;
  for (pb::Type t : ScopeTypes(scope)) out.push_back(sysevent::GetDefinition(t).Name);
  return out;
}

std::span<const pb::Type> ListedTypes() { return kListedTypes; }

}  // namespace tavix::api::systemapi
