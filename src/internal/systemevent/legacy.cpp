/*
 * Maps legacy event names to event definitions, answers reverse queries from types, severities or
 * general names back to legacy names, and builds the text pieces used in event messages. The
 * static rows are turned once into a map sorted by key, which the lookup and the reverse queries
 * share; the queries differ just in the predicate they hand to Select. A name absent from the map
 * still gets a definition, with a title made by splitting its camel case. That splitting works on
 * UTF-8 characters through the small decode and encode helpers. The time formatters share one
 * conversion to local time and have no link to the map.
 */
#include "internal/systemevent/legacy.h"

#include <locale.h>
#include <time.h>
#include <wctype.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cstdlib>
#include <cwctype>
#include <map>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "internal/sysevent/registry.h"

namespace tavix::systemevent {

namespace {

// One legacy event as plain constant data, so the whole table can be constexpr. Both text fields
// are read without a null check when the protobuf message is built, so an absent value has to be
// an empty string and not a null pointer.
struct Row {
  // The lookup key, matched exactly and with regard to case. Keys need to be unique: the map is
  // filled with emplace, so a second row with the same key would be dropped silently and the first
  // would win.
  const char* key;
  pb::Category category;
  // Number of a pb::Type value, cast when the definition is built, so it has to agree with the
  // enum's numbering. In the present rows a type belongs to a single category, and 14 is not used,
  // so a query for that number finds nothing.
  int type;
  // Belongs to the key, not to the general name. sharedDrivePermissionAdded is LOW and
  // sharedDrivePermissionDeleted is MEDIUM, though both carry the name
  // SharedDrivePermissionUpdated, so a severity query can return some of the keys behind a name
  // and leave out others.
  pb::Severity severity;
  // General name that GetLegacyEventNameFromGeneralEventNames matches against. Changing it changes
  // which legacy keys that query returns, whereas a change to the title affects display text
  // alone.
  const char* name;  // "" for no general name
  const char* title;
};

// Grouped by category and type; several keys may share a general name and title.
constexpr Row kRows[] = {
    {"webAccessSucceeded", pb::CATEGORY_ACTIVITY, 1, pb::SEVERITY_LOW, "TavixDriveAccessed", "Tavix Drive Accessed"},
    {"smbAccessSucceeded", pb::CATEGORY_ACTIVITY, 1, pb::SEVERITY_LOW, "TavixDriveAccessed", "Tavix Drive Accessed"},
    {"webAccessUnauthenticated", pb::CATEGORY_ACTIVITY, 1, pb::SEVERITY_MEDIUM, "TavixDriveAccessFailed", "Tavix Drive Access Failed"},
    {"sharedLinkAccessed", pb::CATEGORY_ACTIVITY, 1, pb::SEVERITY_LOW, "SharedLinkAccessSuccessful", "Shared Link Access Successful"},
    {"sharedLinkAccessFailed", pb::CATEGORY_ACTIVITY, 1, pb::SEVERITY_MEDIUM, "SharedLinkAccessFailed", "Shared Link Access Failed"},
    {"sharedLinkRemovedDueToTooManyFailedAttempts", pb::CATEGORY_ACTIVITY, 1, pb::SEVERITY_HIGH, "SharedLinkRemovedAfterFailedAttempts", "Shared Link Removed After Failed Attempts"},
    {"adminAdded", pb::CATEGORY_ACTIVITY, 2, pb::SEVERITY_LOW, "AdminAdded", "Admin Added"},
    {"adminAddedWithPersonalDrive", pb::CATEGORY_ACTIVITY, 2, pb::SEVERITY_LOW, "AdminAdded", "Admin Added"},
    {"userAdded", pb::CATEGORY_ACTIVITY, 2, pb::SEVERITY_LOW, "UserAdded", "User Added"},
    {"userAddedWithPersonalDrive", pb::CATEGORY_ACTIVITY, 2, pb::SEVERITY_LOW, "UserAdded", "User Added"},
    {"userActivated", pb::CATEGORY_ACTIVITY, 2, pb::SEVERITY_LOW, "UserReactivated", "User Reactivated"},
    {"userActivatedWithPersonalDrive", pb::CATEGORY_ACTIVITY, 2, pb::SEVERITY_LOW, "UserReactivated", "User Reactivated"},
    {"userDeactivated", pb::CATEGORY_ACTIVITY, 2, pb::SEVERITY_MEDIUM, "UserDeactivated", "User Deactivated"},
    {"userDeactivatedWithPersonalDrive", pb::CATEGORY_ACTIVITY, 2, pb::SEVERITY_MEDIUM, "UserDeactivated", "User Deactivated"},
    {"userDeleted", pb::CATEGORY_ACTIVITY, 2, pb::SEVERITY_HIGH, "UserDeleted", "User Removed"},
    {"userDeletedWithPersonalDrive", pb::CATEGORY_ACTIVITY, 2, pb::SEVERITY_HIGH, "UserDeleted", "User Removed"},
    {"adminDeactivatedWithPersonalDrive", pb::CATEGORY_ACTIVITY, 2, pb::SEVERITY_HIGH, "AdminDeactivated", "Admin Deactivated"},
    {"adminActivatedWithPersonalDrive", pb::CATEGORY_ACTIVITY, 2, pb::SEVERITY_MEDIUM, "AdminReactivated", "Admin Reactivated"},
    {"adminDeleted", pb::CATEGORY_ACTIVITY, 2, pb::SEVERITY_HIGH, "AdminRemoved", "Admin Removed"},
    {"adminDeletedWithPersonalDrive", pb::CATEGORY_ACTIVITY, 2, pb::SEVERITY_HIGH, "AdminRemoved", "Admin Removed"},
    {"resetPassword", pb::CATEGORY_ACTIVITY, 2, pb::SEVERITY_MEDIUM, "FileServicesPasswordReset", "File Services Password Reset"},
    {"personalDriveTransferred", pb::CATEGORY_ACTIVITY, 2, pb::SEVERITY_MEDIUM, "PersonalDriveTransferred", "Personal Drive Transferred"},
    {"myDriveActivated", pb::CATEGORY_ACTIVITY, 2, pb::SEVERITY_LOW, "PersonalDriveActivated", "Personal Drive Activated"},
    {"myDriveDeactivated", pb::CATEGORY_ACTIVITY, 2, pb::SEVERITY_HIGH, "PersonalDriveDeactivated", "Personal Drive Deactivated"},
    {"myDriveDeleted", pb::CATEGORY_ACTIVITY, 2, pb::SEVERITY_HIGH, "PersonalDriveDeleted", "Personal Drive Removed"},
    {"myDriveLimitChanged", pb::CATEGORY_ACTIVITY, 2, pb::SEVERITY_LOW, "PersonalDriveStorageSizeChanged", "Personal Drive Storage Size Changed"},
    {"myDriveStorageUsageApproachingLimit", pb::CATEGORY_ACTIVITY, 2, pb::SEVERITY_MEDIUM, "PersonalDriveAlmostFull", "Personal Drive Almost Full"},
    {"myDriveStorageUsageLimitReached", pb::CATEGORY_ACTIVITY, 2, pb::SEVERITY_MEDIUM, "PersonalDriveFull", "Personal Drive Full"},
    {"sharedDriveAdded", pb::CATEGORY_ACTIVITY, 2, pb::SEVERITY_LOW, "SharedDriveCreated", "Shared Drive Created"},
    {"sharedDriveActivated", pb::CATEGORY_ACTIVITY, 2, pb::SEVERITY_LOW, "SharedDriveReactivated", "Shared Drive Reactivated"},
    {"sharedDriveDeactivated", pb::CATEGORY_ACTIVITY, 2, pb::SEVERITY_HIGH, "SharedDriveDeactivated", "Shared Drive Deactivated"},
    {"sharedDriveDeleted", pb::CATEGORY_ACTIVITY, 2, pb::SEVERITY_HIGH, "SharedDriveDeleted", "Shared Drive Removed"},
    {"sharedDriveLimitChanged", pb::CATEGORY_ACTIVITY, 2, pb::SEVERITY_LOW, "SharedDriveStorageSizeChanged", "Shared Drive Storage Size Changed"},
    {"sharedDriveRenamed", pb::CATEGORY_ACTIVITY, 2, pb::SEVERITY_LOW, "SharedDriveRenamed", "Shared Drive Renamed"},
    {"sharedDrivePermissionAdded", pb::CATEGORY_ACTIVITY, 2, pb::SEVERITY_LOW, "SharedDrivePermissionUpdated", "Shared Drive Permission Updated"},
    {"sharedDrivePermissionDeleted", pb::CATEGORY_ACTIVITY, 2, pb::SEVERITY_MEDIUM, "SharedDrivePermissionUpdated", "Shared Drive Permission Updated"},
    {"sharedDriveStorageUsageApproachingLimit", pb::CATEGORY_ACTIVITY, 2, pb::SEVERITY_MEDIUM, "SharedDriveAlmostFull", "Shared Drive Almost Full"},
    {"sharedDriveStorageUsageLimitReached", pb::CATEGORY_ACTIVITY, 2, pb::SEVERITY_MEDIUM, "SharedDriveFull", "Shared Drive Full"},
    {"sharedDriveUserGroupPermissionAdded", pb::CATEGORY_ACTIVITY, 2, pb::SEVERITY_LOW, "SharedDriveAddedToUserGroup", "Shared Drive Added to User Group"},
    {"sharedDriveUserGroupPermissionDeleted", pb::CATEGORY_ACTIVITY, 2, pb::SEVERITY_MEDIUM, "SharedDriveRemovedFromUserGroup", "Shared Drive Removed from User Group"},
    {"myDriveRevoked", pb::CATEGORY_ACTIVITY, 2, pb::SEVERITY_LOW, "", "Personal Drive Revoked"},
    {"usbDriveMounted", pb::CATEGORY_ACTIVITY, 3, pb::SEVERITY_LOW, "UsbDriveMounted", "USB Drive Mounted"},
    {"usbDriveEjected", pb::CATEGORY_ACTIVITY, 3, pb::SEVERITY_LOW, "UsbDriveEjected", "USB Drive Ejected"},
    {"usbDriveRemovedUnsafely", pb::CATEGORY_ACTIVITY, 3, pb::SEVERITY_MEDIUM, "UsbDriveRemovedUnsafely", "USB Drive Removed Unsafely"},
    {"usbDriveNotRecognized", pb::CATEGORY_ACTIVITY, 3, pb::SEVERITY_LOW, "UsbDriveNotRecognized", "USB Drive Not Recognized"},
    {"sharedLinkCreated", pb::CATEGORY_ACTIVITY, 4, pb::SEVERITY_LOW, "SharedLinkCreated", "Shared Link Created"},
    {"sharedLinkCreatedWithExpiration", pb::CATEGORY_ACTIVITY, 4, pb::SEVERITY_LOW, "SharedLinkCreated", "Shared Link Created"},
    {"sharedLinkRemoved", pb::CATEGORY_ACTIVITY, 4, pb::SEVERITY_LOW, "SharedLinkRemoved", "Shared Link Removed"},
    {"storageFailed", pb::CATEGORY_STORAGE, 5, pb::SEVERITY_VERY_HIGH, "StoragePoolArrayFailed", "Storage Pool Array Failed"},
    {"storagePoolFailed", pb::CATEGORY_STORAGE, 5, pb::SEVERITY_VERY_HIGH, "StoragePoolArrayFailed", "Storage Pool Array Failed"},
    {"storageAtRisk", pb::CATEGORY_STORAGE, 5, pb::SEVERITY_VERY_HIGH, "StoragePoolArrayAtRisk", "Storage Pool Array at Risk"},
    {"storagePoolAtRisk", pb::CATEGORY_STORAGE, 5, pb::SEVERITY_VERY_HIGH, "StoragePoolArrayAtRisk", "Storage Pool Array at Risk"},
    {"storagePoolUsageApproachingLimit", pb::CATEGORY_STORAGE, 5, pb::SEVERITY_MEDIUM, "StoragePoolAlmostFull", "Storage Pool Almost Full"},
    {"consoleStorageUsageApproachingLimit", pb::CATEGORY_STORAGE, 5, pb::SEVERITY_MEDIUM, "StoragePoolAlmostFull", "Storage Pool Almost Full"},
    {"storagePoolUsageLimitReached", pb::CATEGORY_STORAGE, 5, pb::SEVERITY_HIGH, "StoragePoolFull", "Storage Pool Full"},
    {"consoleStorageUsageLimitReached", pb::CATEGORY_STORAGE, 5, pb::SEVERITY_HIGH, "StoragePoolFull", "Storage Pool Full"},
    {"storagePoolStorageFound", pb::CATEGORY_STORAGE, 5, pb::SEVERITY_MEDIUM, "TavixStoragePoolFound", "Tavix Storage Pool Found"},
    {"storagePoolNoDataProtection", pb::CATEGORY_STORAGE, 5, pb::SEVERITY_MEDIUM, "StoragePoolLacksDataProtection", "Storage Pool Lacks Data Protection"},
    {"storagePoolCreated", pb::CATEGORY_STORAGE, 5, pb::SEVERITY_LOW, "StoragePoolCreated", "Storage Pool Created"},
    {"storagePoolSynced", pb::CATEGORY_STORAGE, 5, pb::SEVERITY_LOW, "StoragePoolSynced", "Storage Pool Synced"},
    {"storagePoolExpanded", pb::CATEGORY_STORAGE, 5, pb::SEVERITY_LOW, "StoragePoolExpanded", "Storage Pool Expanded"},
    {"storagePoolRepaired", pb::CATEGORY_STORAGE, 5, pb::SEVERITY_MEDIUM, "StoragePoolRepaired", "Storage Pool Repaired"},
    {"storagePoolRAIDTypeUpdated", pb::CATEGORY_STORAGE, 5, pb::SEVERITY_LOW, "StoragePoolUpdatedRaidType", "Storage Pool Updated RAID Type"},
    {"storagePoolNotFound", pb::CATEGORY_STORAGE, 5, pb::SEVERITY_VERY_HIGH, "StoragePoolNotFound", "Storage Pool Not Found"},
    {"storagePoolRemoved", pb::CATEGORY_STORAGE, 5, pb::SEVERITY_VERY_HIGH, "StoragePoolRemoved", "Storage Pool Removed"},
    {"storagePoolCacheRemoved", pb::CATEGORY_STORAGE, 5, pb::SEVERITY_VERY_HIGH, "StoragePoolAndSsdCacheRemoved", "Storage Pool and SSD Cache Removed"},
    {"storageDriveInsertedOptimal", pb::CATEGORY_STORAGE, 6, pb::SEVERITY_LOW, "DriveInserted", "Drive Inserted"},
    {"storageDriveInsertedHasErrors", pb::CATEGORY_STORAGE, 6, pb::SEVERITY_MEDIUM, "DriveInserted", "Drive Inserted"},
    {"storageDriveInsertedSmaller", pb::CATEGORY_STORAGE, 6, pb::SEVERITY_MEDIUM, "DriveInserted", "Drive Inserted"},
    {"storageDriveAtRisk", pb::CATEGORY_STORAGE, 6, pb::SEVERITY_VERY_HIGH, "DriveAtRisk", "Drive at Risk"},
    {"storageDriveFailed", pb::CATEGORY_STORAGE, 6, pb::SEVERITY_VERY_HIGH, "DriveFailed", "Drive Failed"},
    {"storageDriveRemoved", pb::CATEGORY_STORAGE, 6, pb::SEVERITY_VERY_HIGH, "DriveEjected", "Drive Ejected"},
    {"storageGlobalSpareAssigned", pb::CATEGORY_STORAGE, 7, pb::SEVERITY_LOW, "GlobalHotSpareAssignedForRepair", "Global Hot Spare Assigned for Repair"},
    {"storageGlobalSpareSwipedIn", pb::CATEGORY_STORAGE, 7, pb::SEVERITY_MEDIUM, "GlobalHotSpareAssignedForRepair", "Global Hot Spare Assigned for Repair"},
    {"storageGlobalSpareSmaller", pb::CATEGORY_STORAGE, 7, pb::SEVERITY_MEDIUM, "LimitedHotSpareCompatibility", "Limited Hot Spare Compatibility"},
    {"storageGlobalSpareSlower", pb::CATEGORY_STORAGE, 7, pb::SEVERITY_MEDIUM, "LimitedHotSpareCompatibility", "Limited Hot Spare Compatibility"},
    {"storageGlobalSpareSmallerSlower", pb::CATEGORY_STORAGE, 7, pb::SEVERITY_MEDIUM, "LimitedHotSpareCompatibility", "Limited Hot Spare Compatibility"},
    {"storageGlobalSpareSectorNotSupported", pb::CATEGORY_STORAGE, 7, pb::SEVERITY_MEDIUM, "LimitedHotSpareCompatibility", "Limited Hot Spare Compatibility"},
    {"storageGlobalSpareAtRisk", pb::CATEGORY_STORAGE, 7, pb::SEVERITY_VERY_HIGH, "GlobalHotSpareAtRisk", "Global Hot Spare at Risk"},
    {"storageGlobalSpareFailed", pb::CATEGORY_STORAGE, 7, pb::SEVERITY_VERY_HIGH, "GlobalHotSpareFailed", "Global Hot Spare Failed"},
    {"storageGlobalSpareRemoved", pb::CATEGORY_STORAGE, 7, pb::SEVERITY_MEDIUM, "GlobalHotSpareRemoved", "Global Hot Spare Removed"},
    {"storageCacheAssignedWith1", pb::CATEGORY_STORAGE, 8, pb::SEVERITY_LOW, "SsdCacheAssigned", "SSD Cache Assigned"},
    {"storageCacheAssignedWith2", pb::CATEGORY_STORAGE, 8, pb::SEVERITY_LOW, "SsdCacheAssigned", "SSD Cache Assigned"},
    {"storageCacheModeUpdated", pb::CATEGORY_STORAGE, 8, pb::SEVERITY_LOW, "SsdCacheUpdated", "SSD Cache Updated"},
    {"storageCacheRemoved", pb::CATEGORY_STORAGE, 8, pb::SEVERITY_VERY_HIGH, "SsdCacheRemoved", "SSD Cache Removed"},
    {"remoteBackupTaskCreated", pb::CATEGORY_SETTINGS, 9, pb::SEVERITY_LOW, "BackupTaskCreated", "Backup Task Created"},
    {"remoteBackupTaskDeleted", pb::CATEGORY_SETTINGS, 9, pb::SEVERITY_LOW, "BackupTaskDeleted", "Backup Task Removed"},
    {"remoteBackupTaskRunCompleted", pb::CATEGORY_SETTINGS, 9, pb::SEVERITY_LOW, "BackupTaskCompleted", "Backup Task Completed"},
    {"remoteBackupTaskRunPartiallySuccessful", pb::CATEGORY_SETTINGS, 9, pb::SEVERITY_HIGH, "BackupTaskPartiallyCompleted", "Backup Task Partially Completed"},
    {"remoteBackupTaskRunConnFailed", pb::CATEGORY_SETTINGS, 9, pb::SEVERITY_HIGH, "BackupTaskFailed", "Backup Task Failed"},
    {"remoteBackupTaskRunDstNotFound", pb::CATEGORY_SETTINGS, 9, pb::SEVERITY_HIGH, "BackupTaskFailed", "Backup Task Failed"},
    {"remoteBackupTaskRunSrcNotFound", pb::CATEGORY_SETTINGS, 9, pb::SEVERITY_HIGH, "BackupTaskFailed", "Backup Task Failed"},
    {"remoteBackupTaskRunFailed", pb::CATEGORY_SETTINGS, 9, pb::SEVERITY_HIGH, "BackupTaskFailed", "Backup Task Failed"},
    {"remoteBackupTaskRunMultiErrors", pb::CATEGORY_SETTINGS, 9, pb::SEVERITY_HIGH, "BackupTaskFailed", "Backup Task Failed"},
    {"remoteBackupTaskRunDstStorageFull", pb::CATEGORY_SETTINGS, 9, pb::SEVERITY_HIGH, "BackupTaskFailed", "Backup Task Failed"},
    {"remoteBackupTaskRunDrivesLocked", pb::CATEGORY_SETTINGS, 9, pb::SEVERITY_HIGH, "BackupTaskFailed", "Backup Task Failed"},
    {"remoteBackupTaskRunAuthFailed", pb::CATEGORY_SETTINGS, 9, pb::SEVERITY_HIGH, "BackupTaskFailed", "Backup Task Failed"},
    {"remoteBackupTaskRunRemoteAccessDisabled", pb::CATEGORY_SETTINGS, 9, pb::SEVERITY_HIGH, "BackupTaskFailed", "Backup Task Failed"},
    {"remoteBackupTaskRunB2LimitExceeded", pb::CATEGORY_SETTINGS, 9, pb::SEVERITY_HIGH, "BackupTaskFailed", "Backup Task Failed"},
    {"remoteBackupDstDirRenameSucceeded", pb::CATEGORY_SETTINGS, 9, pb::SEVERITY_LOW, "BackupTaskUpdated", "Backup Task Updated"},
    {"remoteBackupTaskDstDirRenameSkipped", pb::CATEGORY_SETTINGS, 9, pb::SEVERITY_MEDIUM, "BackupTaskUpdated", "Backup Task Updated"},
    {"remoteBackupTaskDstDirConflictDetected", pb::CATEGORY_SETTINGS, 9, pb::SEVERITY_HIGH, "BackupTaskPaused", "Backup Task Paused"},
    {"remoteBackupTaskDstDirRenameFailed", pb::CATEGORY_SETTINGS, 9, pb::SEVERITY_HIGH, "BackupTaskPaused", "Backup Task Paused"},
    {"sharedDriveSnapshotTaken", pb::CATEGORY_SETTINGS, 10, pb::SEVERITY_LOW, "SnapshotCreated", "Snapshot Created"},
    {"scheduledSharedDriveSnapshotTaken", pb::CATEGORY_SETTINGS, 10, pb::SEVERITY_LOW, "SnapshotScheduled", "Snapshot Scheduled"},
    {"scheduledPersonalDriveSnapshotTaken", pb::CATEGORY_SETTINGS, 10, pb::SEVERITY_LOW, "SnapshotScheduled", "Snapshot Scheduled"},
    {"sharedDriveSnapshotGenerationFailed", pb::CATEGORY_SETTINGS, 10, pb::SEVERITY_MEDIUM, "SnapshotCreationFailed", "Snapshot Creation Failed"},
    {"scheduledSharedDriveSnapshotFailedStorageFull", pb::CATEGORY_SETTINGS, 10, pb::SEVERITY_HIGH, "SnapshotCreationFailed", "Snapshot Creation Failed"},
    {"scheduledSharedDriveSnapshotFailedAllLocked", pb::CATEGORY_SETTINGS, 10, pb::SEVERITY_HIGH, "SnapshotCreationFailed", "Snapshot Creation Failed"},
    {"scheduledPersonalDriveSnapshotFailedStorageFull", pb::CATEGORY_SETTINGS, 10, pb::SEVERITY_HIGH, "SnapshotCreationFailed", "Snapshot Creation Failed"},
    {"scheduledPersonalDriveSnapshotFailedAllLocked", pb::CATEGORY_SETTINGS, 10, pb::SEVERITY_HIGH, "SnapshotCreationFailed", "Snapshot Creation Failed"},
    {"sharedDriveSnapshotRestored", pb::CATEGORY_SETTINGS, 10, pb::SEVERITY_MEDIUM, "SnapshotRestored", "Snapshot Restored"},
    {"sharedDriveSnapshotRestorationFailed", pb::CATEGORY_SETTINGS, 10, pb::SEVERITY_HIGH, "SnapshotRestorationFailed", "Snapshot Restoration Failed"},
    {"sharedDriveSnapshotDeleted", pb::CATEGORY_SETTINGS, 10, pb::SEVERITY_HIGH, "SnapshotDeleted", "Snapshot Removed"},
    {"sharedDriveSnapshotsDeleted", pb::CATEGORY_SETTINGS, 10, pb::SEVERITY_HIGH, "SnapshotDeleted", "Snapshot Removed"},
    {"personalDriveSnapshotDeleted", pb::CATEGORY_SETTINGS, 10, pb::SEVERITY_HIGH, "SnapshotDeleted", "Snapshot Removed"},
    {"personalDriveSnapshotsDeleted", pb::CATEGORY_SETTINGS, 10, pb::SEVERITY_HIGH, "SnapshotDeleted", "Snapshot Removed"},
    {"fileSharingEnabled", pb::CATEGORY_SETTINGS, 11, pb::SEVERITY_LOW, "SharedLinksPermissionEnabled", "Shared Links Permission Enabled"},
    {"fileSharingDisabled", pb::CATEGORY_SETTINGS, 11, pb::SEVERITY_MEDIUM, "SharedLinksPermissionDisabled", "Shared Links Permission Disabled"},
    {"smbConnectivityEnabled", pb::CATEGORY_SETTINGS, 12, pb::SEVERITY_LOW, "SmbConnectivityEnabled", "SMB Connectivity Enabled"},
    {"smbConnectivityDisabled", pb::CATEGORY_SETTINGS, 12, pb::SEVERITY_MEDIUM, "SmbConnectivityDisabled", "SMB Connectivity Disabled"},
    {"timeMachineEnabled", pb::CATEGORY_SETTINGS, 12, pb::SEVERITY_LOW, "TimeMachineEnabled", "Time Machine Enabled"},
    {"timeMachineDisabled", pb::CATEGORY_SETTINGS, 12, pb::SEVERITY_MEDIUM, "TimeMachineDisabled", "Time Machine Disabled"},
    {"nfsConnectivityEnabled", pb::CATEGORY_SETTINGS, 12, pb::SEVERITY_LOW, "NfsConnectivityEnabled", "NFS Connectivity Enabled"},
    {"nfsConnectivityDisabled", pb::CATEGORY_SETTINGS, 12, pb::SEVERITY_MEDIUM, "NfsConnectivityDisabled", "NFS Connectivity Disabled"},
    {"nfsConnectionsAdded", pb::CATEGORY_SETTINGS, 12, pb::SEVERITY_LOW, "NfsConnectionsAdded", "NFS Connections Added"},
    {"nfsConnectionRemoved", pb::CATEGORY_SETTINGS, 12, pb::SEVERITY_MEDIUM, "NfsConnectionRemoved", "NFS Connection Removed"},
    {"nfsResolveHostnameFailed", pb::CATEGORY_SETTINGS, 12, pb::SEVERITY_MEDIUM, "InvalidNfsHostname", "Invalid NFS Hostname"},
    {"nfsResolveHostnamesFailed", pb::CATEGORY_SETTINGS, 12, pb::SEVERITY_MEDIUM, "InvalidNfsHostname", "Invalid NFS Hostname"},
    {"driveEncrypted", pb::CATEGORY_SETTINGS, 13, pb::SEVERITY_LOW, "DriveEncrypted", "Drive Encrypted"},
    {"drivesEncrypted", pb::CATEGORY_SETTINGS, 13, pb::SEVERITY_LOW, "DriveEncrypted", "Drive Encrypted"},
    {"driveDecrypted", pb::CATEGORY_SETTINGS, 13, pb::SEVERITY_MEDIUM, "DriveDecrypted", "Drive Decrypted"},
    {"drivesDecrypted", pb::CATEGORY_SETTINGS, 13, pb::SEVERITY_MEDIUM, "DriveDecrypted", "Drive Decrypted"},
    {"allDrivesDecrypted", pb::CATEGORY_SETTINGS, 13, pb::SEVERITY_HIGH, "DriveEncryptionDisabled", "Drive Encryption Disabled"},
    {"allEncryptedDrivesLocked", pb::CATEGORY_SETTINGS, 13, pb::SEVERITY_MEDIUM, "EncryptedDrivesLocked", "Encrypted Drives Locked"},
    {"allEncryptedDrivesUnlocked", pb::CATEGORY_SETTINGS, 13, pb::SEVERITY_LOW, "EncryptedDrivesUnlocked", "Encrypted Drives Unlocked"},
    {"encryptionKeyUpdated", pb::CATEGORY_SETTINGS, 13, pb::SEVERITY_MEDIUM, "EncryptionKeyUpdated", "Encryption Key Updated"},
    {"adForSMBEnabled", pb::CATEGORY_SETTINGS, 15, pb::SEVERITY_LOW, "DirectoryIntegrationSetUp", "Directory Integration for SMB and Time Machine Access Set Up"},
    {"adForSMBDisabled", pb::CATEGORY_SETTINGS, 15, pb::SEVERITY_MEDIUM, "DirectoryIntegrationDeactivated", "Directory Integration for SMB and Time Machine Access Deactivated"},
    {"adForSMBRemoved", pb::CATEGORY_SETTINGS, 15, pb::SEVERITY_VERY_HIGH, "DirectoryIntegrationRemoved", "Directory Integration for SMB and Time Machine Access Removed"},
    {"adForSMBEnableError", pb::CATEGORY_SETTINGS, 15, pb::SEVERITY_HIGH, "DirectoryIntegrationFailed", "Directory Integration for SMB and Time Machine Access Failed"},
    {"adForSMBEnableErrorNoPerm", pb::CATEGORY_SETTINGS, 15, pb::SEVERITY_HIGH, "DirectoryIntegrationFailed", "Directory Integration for SMB and Time Machine Access Failed"},
    {"driveVersion", pb::CATEGORY_UNSPECIFIED, 0, pb::SEVERITY_UNSPECIFIED, "", ""},
    {"newDriveUpdate", pb::CATEGORY_UNSPECIFIED, 0, pb::SEVERITY_UNSPECIFIED, "", ""},
    {"tavosVersion", pb::CATEGORY_UNSPECIFIED, 0, pb::SEVERITY_UNSPECIFIED, "", ""},
};

// Builds the message for one row. Category, type, severity and title are set even when they hold
// unspecified or empty values, as in the driveVersion row; the name is the one field that may stay
// unset.
pb::EventDefinition DefinitionOf(const Row& r) {
  pb::EventDefinition d;
  d.set_category(r.category);
  d.set_type(static_cast<pb::Type>(r.type));
  d.set_severity(r.severity);
  d.set_title(r.title);
  // Leaves the field absent for an empty name, so has_name() is false for rows such as
  // myDriveRevoked. The search by general name relies on that presence bit.
  if (*r.name != '\0') d.set_name(r.name);
  return d;
}

// Returns the map from legacy key to definition, built on first use. The transparent comparator
// std::less<> lets find() take a string_view without making a temporary std::string, and the
// ordering by key fixes the order of the lists that Select returns.
const std::map<std::string, pb::EventDefinition, std::less<>>& Table() {
  // Initialisation of a function-local static runs once even when several threads arrive together,
  // and the map is not modified afterwards, so readers need no lock. The object is deliberately
  // not deleted, which keeps references to it valid while other static objects are being destroyed
  // at exit.
  static const auto* table = [] {
    auto* t = new std::map<std::string, pb::EventDefinition, std::less<>>();
    for (const Row& r : kRows) t->emplace(r.key, DefinitionOf(r));
    return t;
  }();
  return *table;
}

// Shared engine of the reverse queries: walks the whole map and copies out the keys whose
// definition satisfies the predicate. The predicate sees the definition but not the key. Results
// come in the map's byte order, not in the order of the rows or of the caller's arguments, and a
// key appears at most once.
template <typename Match>
std::vector<std::string> Select(Match match) {
  std::vector<std::string> out;
  for (const auto& [key, def] : Table()) {
    if (match(def)) out.push_back(key);
  }
  return out;
}


// The byte length of the UTF-8 sequence that starts with `lead` (1 for stray bytes).
std::size_t SeqLen(unsigned char lead) {
  // The count of leading one bits in the first byte gives the length: 0xC3 is 11000011, and 0xC3 &
  // 0xE0 equals 0xC0, so the sequence has 2 bytes. Continuation bytes (0x80 to 0xBF) and bytes
  // from 0xF8 up match no test and fall through to 1, so a caller stepping by the result still
  // moves forward.
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

// Decodes one character; returns nullopt for a malformed sequence.
std::optional<char32_t> Decode(std::string_view s) {
  // Bytes are read as unsigned because plain char may be signed, and a sign-extended 0xC3 would
  // spoil the masks and shifts below. The view must not be empty, as the first byte is read
  // unconditionally; its length, not the lead byte, decides how many bytes are decoded.
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  // One byte is handled apart because the mask formula below would give 0x3F for it and cut ASCII
  // letters short: 'A' (0x41) would become 0x01. A lone byte of 0x80 or more is not a character.
  if (s.size() == 1) return b[0] < 0x80 ? std::optional<char32_t>(b[0]) : std::nullopt;
  // Strips the length marker from the lead byte: the mask is 0x1F for two bytes, 0x0F for three
  // and 0x07 for four. For C3 A9, 0xC3 & 0x1F leaves 3, and the loop then yields (3 << 6) | 0x29 =
  // 0xE9, the letter é.
  char32_t c = b[0] & (0xFF >> (s.size() + 1));
  for (std::size_t i = 1; i < s.size(); ++i) {
    // Bytes after the first must have the form 10xxxxxx; anything else makes the whole sequence
    // malformed, and the callers then pass the bytes through unchanged.
    if ((b[i] & 0xC0) != 0x80) return std::nullopt;
    c = (c << 6) | (b[i] & 0x3F);
  }
  return c;
}

// Inverse of Decode: picks the shortest UTF-8 form by range and spreads the bits over it, six per
// continuation byte. U+00C9 is below 0x800, so it becomes 0xC0 | 3 = 0xC3 followed by 0x80 | 0x09
// = 0x89.
std::string Encode(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
  return out;
}

// Case rules of Unicode letters beyond ASCII, whatever the process's own locale.
locale_t Utf8Ctype() {
  // Created once and kept for the life of the process, as newlocale loads data and the object is
  // needed for each non-ASCII letter. If the system has no C.UTF-8 locale the result is null; that
  // null is cached too, so there is no second try and callers have to test for it.
  static const locale_t loc = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

// Tells whether one UTF-8 character is an uppercase letter. Malformed bytes count as not
// uppercase, so SplitCamelCase copies them without putting a space in front. ASCII is decided by
// range and works even when the locale could not be created.
bool IsUpper(std::string_view ch) {
  auto c = Decode(ch);
  if (!c) return false;
  if (*c < 0x80) return *c >= 'A' && *c <= 'Z';
  const locale_t loc = Utf8Ctype();
  // The null test has to come first, because iswupper_l has undefined behaviour without a valid
  // locale object. Without the locale, non-ASCII letters are simply treated as not uppercase.
  return loc != static_cast<locale_t>(nullptr) && ::iswupper_l(static_cast<wint_t>(*c), loc) != 0;
}

// Returns the uppercase form of one UTF-8 character. Malformed bytes, and non-ASCII characters
// when the locale is missing, come back as they were, so text is never lost here. Characters with
// no uppercase counterpart, such as digits, also stay the same.
std::string Upper(std::string_view ch) {
  auto c = Decode(ch);
  if (!c) return std::string(ch);
  if (*c < 0x80) return std::string(1, static_cast<char>(std::toupper(static_cast<int>(*c))));
  const locale_t loc = Utf8Ctype();
  if (loc == static_cast<locale_t>(nullptr)) return std::string(ch);
  // towupper_l works on code points, hence the round trip: é arrives as C3 A9, decodes to 0xE9,
  // maps to 0xC9 and is encoded as C3 89.
  return Encode(static_cast<char32_t>(::towupper_l(static_cast<wint_t>(*c), loc)));
}

// Breaks a time point into calendar fields in the process's local time zone and writes the rest
// below one second through micros, which must not be null. The callers' output therefore depends
// on the zone configured for the process.
struct tm LocalTm(model::Time t, long* micros) {
  // floor rounds towards the past, so the remainder is never negative. For a moment 0.25 s before
  // the epoch it gives second -1 and a remainder of 0.75 s; a truncating cast would give second 0
  // and a negative remainder, which FormatSnapshotTime would then leave out of its output.
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  *micros = static_cast<long>((t - secs).count());
  const time_t tt = static_cast<time_t>(secs.time_since_epoch().count());
  struct tm tm {};
  ::localtime_r(&tt, &tm);
  return tm;
}

}  // namespace

// Looks a legacy name up and returns a copy of its definition, which the caller may change without
// touching the shared map. An unknown name is not an error for the caller: it is logged as a
// warning and answered with a substitute definition.
pb::EventDefinition GetEventDefinitionForLegacyEvent(std::string_view name, const pellix::logger::Logger& log) {
  const auto& t = Table();
  if (auto it = t.find(name); it != t.end()) return it->second;
  log.Warn("No mapping found for legacy event name: {}", name);
  // The substitute carries low severity and a readable title, for example "fooBarAdded" becomes
  // "Foo Bar Added". Category, type and name stay unset, so has_name() is false for it. It is not
  // stored, so each call with the same unknown name logs and builds it again.
  pb::EventDefinition d;
  d.set_severity(pb::SEVERITY_LOW);
  d.set_title(SplitCamelCase(name));
  return d;
}

// Translates the type strings to enum numbers and returns the legacy keys of those types. The set
// merges duplicates, so repeating a type does not repeat keys. A string that GetTypeEnum turns
// into 0 selects the rows of type 0: driveVersion, newDriveUpdate and tavosVersion.
std::vector<std::string> GetLegacyEventNameFromTypes(std::span<const std::string> types) {
  std::set<int> wanted;
  for (const auto& k : types) wanted.insert(sysevent::GetTypeEnum(k));
  // No types means no names, not all names; LegacyEventNames is the call for the full list. The
  // early return just saves the walk through the map, since an empty set would match nothing
  // anyway.
  if (wanted.empty()) return {};
  return Select([&](const pb::EventDefinition& d) { return wanted.contains(d.type()); });
}

// Same scheme as the query by type, but on severity. Levels are matched exactly and not as a
// minimum: asking for the medium level does not bring in the high ones.
std::vector<std::string> GetLegacyEventNameFromSeverities(std::span<const std::string> severities) {
  std::set<int> wanted;
  for (const auto& k : severities) wanted.insert(sysevent::SeverityStringToEnum(k));
  if (wanted.empty()) return {};
  return Select([&](const pb::EventDefinition& d) { return wanted.contains(d.severity()); });
}

// Expands general names to the legacy keys behind them; "AdminAdded" gives adminAdded and
// adminAddedWithPersonalDrive. Matching is exact, and names that no row carries are ignored
// without a log entry.
std::vector<std::string> GetLegacyEventNameFromGeneralEventNames(std::span<const std::string> names) {
  std::set<std::string, std::less<>> wanted(names.begin(), names.end());
  if (wanted.empty()) return {};
  // The presence test matters because name() returns an empty string for an unset field. Without
  // it, an empty string among the requested names would match myDriveRevoked and the other rows
  // that have no general name.
  return Select([&](const pb::EventDefinition& d) { return d.has_name() && wanted.contains(d.name()); });
}

// Returns all keys of the map in sorted order, including those with an unspecified category and an
// empty title, such as driveVersion.
std::vector<std::string> LegacyEventNames() {
  return Select([](const pb::EventDefinition&) { return true; });
}

// Turns a camel case name into a title: the first character is uppercased and a space goes before
// each later uppercase letter. Runs of capitals are therefore split letter by letter,
// "usbRAIDLost" giving "Usb R A I D Lost", which is one reason the table has its own titles.
// Digits get no space, and an empty name gives an empty string.
std::string SplitCamelCase(std::string_view name) {
  std::string out;
  bool first = true;
  for (std::size_t i = 0; i < name.size();) {
    // The length announced by the lead byte is capped at what is left, so a sequence cut off at
    // the end of the name does not reach past it. Both operands are at least 1 inside the loop, so
    // i advances in each round and the loop ends.
    const std::size_t n = std::min(SeqLen(static_cast<unsigned char>(name[i])), name.size() - i);
    const std::string_view ch = name.substr(i, n);
    // The first character is handled apart so that a name which already starts with a capital gets
    // no leading space.
    if (first) {
      out += Upper(ch);
      first = false;
    } else {
      if (IsUpper(ch)) out.push_back(' ');
      out.append(ch);
    }
    i += n;
  }
  return out;
}

// Joins texts as an English list without a comma before the "and": one item stays as it is, two
// give "a and b", three give "a, b and c". An empty span gives an empty string.
std::string FormatStringList(std::span<const std::string> texts) {
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // The separator is written before an item, so the choice depends on whether the current item
    // is the last one. With three items, i = 1 gets ", " and i = 2 gets " and ", because 2 + 1
    // equals the size.
    if (i > 0) out += i + 1 == texts.size() ? " and " : ", ";
    out += texts[i];
  }
  return out;
}

// Gives the display name of a personal drive. The possessive ending is the same for all owners, so
// "ops" becomes "ops's Drive"; without an owner the generic label is used instead of a bare "'s
// Drive".
std::string FormatPersonalDriveName(std::string_view owner) {
  if (owner.empty()) return "Personal Drive";
  return fmt::format("{}'s Drive", owner);
}

// Formats a time for display in local time, with an optional fraction, the UTC offset and the zone
// abbreviation, for example "2024-03-05 07:08:09.25 +0100 CET". The text has variable length,
// because the fraction is shortened or left out.
std::string FormatSnapshotTime(model::Time t) {
  long micros = 0;
  const struct tm tm = LocalTm(t, &micros);
  // struct tm counts years from 1900 and months from 0, hence the two corrections.
  std::string out = fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (micros > 0) {
    // Padding to six digits keeps the place value: 5 becomes "000005" and not "5". Trailing zeros
    // are then dropped, so 250000 prints as ".25". The trimming cannot empty the string, because
    // the value is above zero here and so has a nonzero digit.
    std::string frac = fmt::format("{:06d}", micros);
    while (frac.ends_with('0')) frac.pop_back();
    out += "." + frac;
  }
  const long off = tm.tm_gmtoff;
  // The sign is taken off before the division and printed separately, otherwise hours and minutes
  // would both carry a minus. An offset of -12600 seconds gives 210 minutes, then 3 and 30,
  // printed as "-0330".
  const long abs_min = std::labs(off) / 60;
  out += fmt::format(" {}{:02d}{:02d} {}", off < 0 ? '-' : '+', abs_min / 60, abs_min % 60,
                     tm.tm_zone != nullptr ? tm.tm_zone : "");
  return out;
}

// Compact form of the same local time, such as "2024-03-05_07-08", with neither spaces nor colons.
// It stops at the minute, so two times within one minute give the same text; a caller that needs
// unique names has to add something of its own.
std::string FormatSnapshotTimeZFS(model::Time t) {
  // Needed just as a target, since LocalTm writes through the pointer without testing it; the
  // value is not used here.
  long micros = 0;
  const struct tm tm = LocalTm(t, &micros);
  return fmt::format("{:04d}-{:02d}-{:02d}_{:02d}-{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min);
}

}  // namespace tavix::systemevent
