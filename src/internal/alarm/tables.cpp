/*
 * Holds the fixed tables behind the alarms and the small lookups over them. DefaultAlarmTitles is
 * the base: DefaultTitle indexes it by trigger id, IsDefaultTrigger asks whether that lookup found
 * a title, and EmailOnByDefault combines the answer with the list of triggers whose e-mail starts
 * off. EventTypeTitle begins from an event type instead and reaches the same titles through the
 * model's mapping to trigger ids. Ids are kept here without the application prefix, which the last
 * two functions add and remove. The tables are built on first use and then stay unchanged, so
 * callers can share the returned references.
 */
#include "internal/alarm/tables.h"

#include <set>

#include "internal/model/sys_event.h"

namespace tavix::alarm {

namespace {

// Default alarms whose e-mail starts off: drive and encryption activity that managers
// cause themselves, and snapshot outcomes.
const std::set<std::string_view, std::less<>>& EmailOffByDefault() {
  // Ids are matched exactly and in full, so a misspelt one has no effect and leaves that trigger's
  // e-mail on. Related triggers can differ: "activity.iscsi.lun.created" is listed, while
  // "activity.iscsi.lun.removed" is not and so starts with e-mail on. The set has 30 entries, each
  // of which is also a default trigger.
  static const std::set<std::string_view, std::less<>> kOff = {
    "activity.my.drive.activated",
    "activity.my.drive.deleted",
    "activity.my.drive.limit.changed",
    "activity.shared.drive.added",
    "activity.shared.drive.deleted",
    "activity.shared.drive.limit.changed",
    "activity.shared.worm.drive.added",
    "activity.shared.worm.drive.deleted",
    "activity.shared.worm.drive.duplicated",
    "activity.iscsi.lun.created",
    "activity.iscsi.lun.size.changed",
    "activity.iscsi.host.group.created",
    "settings.shared.drive.snapshot.generation.failed",
    "settings.scheduled.drive.snapshot.failed.storage.full",
    "settings.scheduled.drive.snapshot.failed.all.locked",
    "settings.shared.drive.snapshot.restored",
    "settings.shared.drive.snapshot.restoration.failed",
    "settings.drives.encrypted",
    "settings.drives.encryption.failed.file.name.too.long",
    "settings.drives.encryption.failed.not.enough.storage.space",
    "settings.drives.encryption.failed.not.enough.drive.space",
    "settings.drives.encryption.failed.other.failed.reason",
    "settings.drives.decrypted",
    "settings.drives.decryption.failed.not.enough.storage.space",
    "settings.drives.decryption.failed.not.enough.drive.space",
    "settings.drives.decryption.failed.other.failed.reason",
    "settings.all.drives.decrypted",
    "settings.all.encrypted.drives.locked",
    "settings.all.encrypted.drives.unlocked",
    "settings.encryption.key.updated",
  };
  // The reference stays valid after the call because the set is a function-local static.
  return kOff;
}

}  // namespace

// Defines which triggers count as defaults and the title of each. A new entry needs an id used
// nowhere else in the list and a title that is not empty, because the lookups below read an empty
// title as "not a default". It also starts with e-mail on unless it is added to the off list
// above. The start-up tests require the id to be in the shipped manifest, under the category named
// by its first part.
const std::vector<DefaultAlarm>& DefaultAlarmTitles() {
  // Built once, on the first call, and initialized under the language's guard for local statics,
  // so simultaneous first callers get one finished table.
  static const std::vector<DefaultAlarm> kTitles = {
    {"activity.web.access.unauthenticated", "Tavix Drive Access Failed"},
    {"activity.shared.link.access.failed", "Shared Link Access Failed"},
    {"activity.shared.link.removed.due.to.too.many.failed.attempts", "Shared Link Removed After Failed Attempts"},
    {"activity.guest.upload.failed", "Guest Upload Failed"},
    {"activity.guest.upload.partially.successful", "Guest Upload Partially Successful"},
    {"activity.guest.upload.unusual.activity", "Unusual Guest Upload Activity"},
    {"activity.my.drive.activated", "Personal Drive Activated"},
    {"activity.my.drive.deleted", "Personal Drive Removed"},
    {"activity.my.drive.limit.changed", "Personal Drive Storage Size Changed"},
    {"activity.my.drive.storage.usage.approaching.limit", "Personal Drive Almost Full"},
    {"activity.my.drive.storage.usage.limit.reached", "Personal Drive Full"},
    {"activity.shared.drive.added", "Shared Drive Created"},
    {"activity.shared.drive.deleted", "Shared Drive Removed"},
    {"activity.shared.drive.limit.changed", "Shared Drive Storage Size Changed"},
    {"activity.shared.drive.storage.usage.approaching.limit", "Shared Drive Almost Full"},
    {"activity.shared.drive.storage.usage.limit.reached", "Shared Drive Full"},
    {"activity.shared.worm.drive.added", "WORM Shared Drive Created"},
    {"activity.shared.worm.drive.deleted", "WORM Shared Drive Removed"},
    {"activity.shared.worm.drive.duplicated", "WORM Shared Drive Duplicated"},
    {"activity.worm.settings.reset", "WORM Settings Reset"},
    {"activity.iscsi.lun.created", "LUN Created"},
    {"activity.iscsi.lun.unmapped.from.host.group", "LUN Unmapped from Host Group"},
    {"activity.iscsi.lun.size.changed", "LUN Size Changed"},
    {"activity.iscsi.lun.removed", "LUN Removed"},
    {"activity.iscsi.host.group.created", "Host Group Created"},
    {"activity.iscsi.host.group.deleted", "Host Group Removed"},
    {"activity.iscsi.host.group.disabled", "Host Group Disabled"},
    {"storage.pool.expanded", "Storage Pool Expanded"},
    {"storage.pool.failed", "Storage Pool Array Failed"},
    {"storage.pool.at.risk", "Storage Pool Array at Risk"},
    {"storage.pool.bad.blocks.detected", "Storage Pool Bad Blocks Detected"},
    {"storage.pool.bad.blocks.at.risk", "Storage Pool Bad Blocks At Risk"},
    {"storage.pool.usage.approaching.limit", "Storage Pool Almost Full"},
    {"storage.pool.usage.limit.reached", "Storage Pool Full"},
    {"storage.pool.no.data.protection", "Storage Pool Lacks Data Protection"},
    {"storage.pool.not.found", "Storage Pool Not Found"},
    {"storage.pool.removed", "Storage Pool Removed"},
    {"storage.pool.suspended", "Storage Pool Suspended"},
    {"storage.pool.cache.removed", "Storage Pool and SSD Cache Removed"},
    {"storage.drive.at.risk", "Drive at Risk"},
    {"storage.drive.investigation.needed", "Drive Investigation Needed"},
    {"storage.drive.failed", "Drive Failed"},
    {"storage.drive.removed", "Drive Removed"},
    {"storage.global.spare.at.risk", "Global Hot Spare at Risk"},
    {"storage.global.spare.failed", "Global Hot Spare Failed"},
    {"storage.global.spare.removed", "Global Hot Spare Removed"},
    {"storage.cache.removed", "SSD Cache Removed"},
    {"storage.cache.not.found", "SSD Cache Not Found"},
    {"storage.disk.enclosure.disconnected", "Disk Enclosure Disconnected"},
    {"settings.remote.backup.task.run.partially.successful", "Backup Task Partially Completed"},
    {"settings.remote.backup.task.run.conn.failed", "Backup Task Failed - Backup Destination Server Inaccessible"},
    {"settings.remote.backup.task.run.rsync.src.server.inaccessible", "Backup Task Failed - Rsync Backup Source Server Inaccessible"},
    {"settings.remote.backup.task.run.dst.not.found", "Backup Task Failed - Backup Destination Folder Doesn't Exist"},
    {"settings.remote.backup.task.run.src.not.found", "Backup Task Failed - Backup Source Folder Doesn't Exist"},
    {"settings.remote.backup.task.run.failed", "Backup Task Failed - Other Failed Reasons"},
    {"settings.remote.backup.task.run.multi.errors", "Backup Task Failed - Multiple Issues Occurred"},
    {"settings.remote.backup.task.run.dst.storage.full", "Backup Task Failed - Destination Storage Full"},
    {"settings.remote.backup.task.run.drives.locked", "Backup Task Failed - Some Drives Locked"},
    {"settings.remote.backup.task.run.drives.nfs.isolated", "Backup Task Failed - Source Folder(s) in an Isolated Drive"},
    {"settings.remote.backup.task.run.dst.drive.nfs.isolated", "Backup Task Failed - Destination Folder is in an Isolated Drive"},
    {"settings.remote.backup.task.run.encrypted.path.too.long", "Backup Task Failed - Source files with long names to an encrypted destination"},
    {"settings.remote.backup.task.run.auth.failed", "Backup Task Failed - Authorization Failed"},
    {"settings.remote.backup.task.run.invalid.cloud.credentials", "Backup Task Failed - Invalid Cloud Credentials"},
    {"settings.remote.backup.task.run.invalid.server.credentials", "Backup Task Failed - Invalid Server Credentials"},
    {"settings.remote.backup.dst.dir.conflict.detected", "Backup Task Paused - Console Rename Detected"},
    {"settings.remote.backup.dst.dir.rename.failed", "Backup Task Paused - Destination Directory Rename Failed"},
    {"settings.remote.backup.task.run.b2.limit.exceeded", "Backup Task Failed - Backblaze B2 Transaction Or Storage Cap Exceeded"},
    {"settings.remote.backup.task.run.rate.limit.exceeded", "Backup Task Failed - Google Drive Rate Limit Exceeded"},
    {"settings.shared.drive.snapshot.generation.failed", "Shared Drive Snapshot Creation Failed"},
    {"settings.scheduled.drive.snapshot.failed.storage.full", "Scheduled Snapshot Creation Failed - Console Storage Full"},
    {"settings.scheduled.drive.snapshot.failed.all.locked", "Scheduled Snapshot Creation Failed - Locked Snapshot Reached Retention Limit"},
    {"settings.shared.drive.snapshot.restored", "Shared Drive Snapshot Restored"},
    {"settings.shared.drive.snapshot.restoration.failed", "Shared Drive Snapshot Restoration Failed"},
    {"settings.smb.connectivity.disabled", "SMB Connectivity Disabled"},
    {"settings.nfs.connectivity.disabled", "NFS Connectivity Disabled"},
    {"settings.nfs.shared.drive.squash.option.changed", "NFS Shared Drive Squash Option Changed"},
    {"settings.drives.encrypted", "Drive Encrypted"},
    {"settings.drives.encryption.failed.file.name.too.long", "Drive Encryption Failed - File Name Is Too Long"},
    {"settings.drives.encryption.failed.not.enough.storage.space", "Drive Encryption Failed - Not Enough Storage Space"},
    {"settings.drives.encryption.failed.not.enough.drive.space", "Drive Encryption Failed - Not Enough Drive Space"},
    {"settings.drives.encryption.failed.other.failed.reason", "Drive Encryption Failed - Other Failed Reason"},
    {"settings.drives.decrypted", "Drive Decrypted"},
    {"settings.drives.decryption.failed.not.enough.storage.space", "Drive Decryption Failed - Not Enough Storage Space"},
    {"settings.drives.decryption.failed.not.enough.drive.space", "Drive Decryption Failed - Not Enough Drive Space"},
    {"settings.drives.decryption.failed.other.failed.reason", "Drive Decryption Failed - Other Failed Reason"},
    {"settings.all.drives.decrypted", "Drive Encryption Disabled"},
    {"settings.all.encrypted.drives.locked", "Encrypted Drives Locked"},
    {"settings.all.encrypted.drives.unlocked", "Encrypted Drives Unlocked"},
    {"settings.encryption.key.updated", "Encryption Key Updated"},
    {"settings.tavix.cloud.backup.task.restoration.failed", "Tavix Cloud Storage Restoration Failed"},
    {"settings.tavix.cloud.backup.task.failed", "Tavix Cloud Storage Backup Failed"},
    {"settings.tavix.cloud.backup.task.paused", "Tavix Cloud Storage Backup Paused"},
    {"settings.m365.backup.task.failed.storage.full", "Microsoft 365 Backup Task Failed - Destination Storage Full"},
    {"settings.m365.backup.task.failed.storage.locked", "Microsoft 365 Backup Task Failed - Some Drives Locked"},
    {"settings.m365.backup.task.failed.other", "Microsoft 365 Backup Task Failed - Other Failed Reasons"},
    {"settings.m365.backup.task.failed.xqs", "Microsoft 365 Backup Task Backup to Tavix Cloud Storage Was Not Completed"},
    {"settings.m365.secondary.backup.failed", "Microsoft 365 Backup to Tavix Cloud Storage Failed"},
    {"settings.m365.secondary.backup.paused", "Microsoft 365 Backup to Tavix Cloud Storage Paused"},
  };
  // Handing out a const reference avoids copying the table and lets DefaultTitle keep views into
  // it.
  return kTitles;
}

// Looks up the title for a trigger id given without the application prefix. An unknown id gives an
// empty view, not an error, and "drive:storage.pool.failed" is unknown here while
// "storage.pool.failed" is found.
std::string_view DefaultTitle(std::string_view trigger_id) {
  // The index is filled by a lambda that runs once, on the first call; later calls cost one search
  // in the map and do not walk the table again.
  static const std::map<std::string_view, std::string_view, std::less<>> kByID = [] {
    std::map<std::string_view, std::string_view, std::less<>> m;
    // The loop takes entries by reference, so the views in the map refer to the static table and
    // not to a temporary copy. emplace keeps the first entry for an id, so a repeated id further
    // down the table would lose its title without notice.
    for (const auto& a : DefaultAlarmTitles()) m.emplace(a.trigger_id, a.title);
    return m;
  }();
  auto it = kByID.find(trigger_id);
  // The view refers to data that stays for the life of the program, so the caller may keep it
  // without copying.
  return it == kByID.end() ? std::string_view() : it->second;
}

// Judges by the title, so an entry with a blank title would not count as a default even though it
// is in the table.
bool IsDefaultTrigger(std::string_view trigger_id) { return !DefaultTitle(trigger_id).empty(); }

// Gives the starting e-mail choice that a user's own setting may later reverse.
// "storage.pool.failed" is on, "activity.shared.drive.added" is off because it is listed above,
// and an id outside the defaults is off as well.
bool EmailOnByDefault(std::string_view trigger_id) {
  // The first test is what turns unknown ids off: they are missing from the off list too, so the
  // second test alone would report them as on.
  return IsDefaultTrigger(trigger_id) && !EmailOffByDefault().contains(trigger_id);
}

// Translates event names into the type strings used for them. The value cannot be derived from the
// name by a rule: "LunCreated" gains a prefix and becomes "iscsiLunCreated", while
// "SharedWormDriveCreated" changes its verb and becomes "sharedWormDriveAdded". A new event
// therefore needs its own row.
const std::map<std::string_view, std::string_view, std::less<>>& GeneralEventTypes() {
  // The transparent comparator lets callers search with a string or a view without building a key
  // of the map's own type.
  static const std::map<std::string_view, std::string_view, std::less<>> kTypes = {
    {"DiskEnclosureDisconnected", "storageDiskEnclosureDisconnected"},
    {"SSDCacheAssigned", "storageCacheAssignedWith1"},
    {"SSDCacheUpdated", "storageCacheModeUpdated"},
    {"SSDCacheRemoved", "storageCacheRemoved"},
    {"StoragePoolAndSsdCacheRemoved", "storagePoolCacheRemoved"},
    {"GlobalHotSpareAssigned", "storageGlobalSpareAssigned"},
    {"GlobalHotSpareAtRisk", "storageGlobalSpareAtRisk"},
    {"GlobalHotSpareFailed", "storageGlobalSpareFailed"},
    {"GlobalHotSpareSwipedIn", "storageGlobalSpareSwipedIn"},
    {"GlobalHotSpareRemoved", "storageGlobalSpareRemoved"},
    {"UsbDriveMounted", "usbDriveMounted"},
    {"UsbDriveEjected", "usbDriveEjected"},
    {"UsbDriveRemovedUnsafely", "usbDriveRemovedUnsafely"},
    {"UsbDriveNotRecognized", "usbDriveNotRecognized"},
    {"LunCreated", "iscsiLunCreated"},
    {"LunUnmappedFromHostGroup", "iscsiLunUnmappedFromHostGroup"},
    {"LunSizeChanged", "iscsiLunSizeChanged"},
    {"LunRemoved", "iscsiLunRemoved"},
    {"HostGroupCreated", "iscsiHostGroupCreated"},
    {"HostGroupDeleted", "iscsiHostGroupDeleted"},
    {"HostGroupDisabled", "iscsiHostGroupDisabled"},
    {"SharedWormDriveCreated", "sharedWormDriveAdded"},
    {"SharedWormDriveDeleted", "sharedWormDriveDeleted"},
    {"SharedWormDriveDuplicated", "sharedWormDriveDuplicated"},
    {"WormSettingsResetAfterRestore", "wormSettingsReset"},
    {"StoragePoolBadBlocksDetected", "storagePoolBadBlocksDetected"},
    {"StoragePoolBadBlocksAtRisk", "storagePoolBadBlocksAtRisk"},
  };
  // A name outside the table has no entry, so callers should search with find or contains, since
  // at() would throw.
  return kTypes;
}

// Finds the title for an event type in three steps, the first match deciding: types that must stay
// blank, types with a title of their own, and finally the default title of the trigger the type
// maps to. An empty result covers a blank type, a type without a trigger and a trigger without a
// default title, and the caller cannot tell these apart.
std::string EventTypeTitle(std::string_view type) {
  // Types whose mails carry no title of their own.
  static const std::set<std::string_view, std::less<>> kUntitled = {
      "m365TaskEncrypted", "m365TaskEncryptedMultiple", "m365TaskDecrypted", "m365TaskDecryptedMultiple",
      "m365TaskEncryptionFailedOtherReason", "m365TaskDecryptionFailedOtherReason", "sharedWormDriveAdded",
      "sharedWormDriveDeleted", "sharedWormDriveDuplicated", "wormSettingsReset"};
  // These titles win over the trigger's title. The B2 entry shows why the wording matters: it has
  // "Transaction or Storage" where the alarm title has "Transaction Or Storage", so the two texts
  // are not interchangeable in an exact comparison.
  static const std::map<std::string_view, std::string_view, std::less<>> kOwnTitles = {
      {"remoteBackupTaskRunB2LimitExceeded", "Backup Task Failed - Backblaze B2 Transaction or Storage Cap Exceeded"},
      {"remoteBackupTaskRunDstDriveLocked", "Backup Task Failed - Destination Locked"},
      {"remoteBackupTaskRunDstDriveDeactivated", "Backup Task Failed - Destination Deactivated"},
      {"remoteBackupTaskRunDstDriveEjected", "Backup Task Failed - USB Not Plugged In"}};
  // Must come before the trigger lookup, so that a type listed as untitled stays blank even if its
  // trigger has a default title.
  if (kUntitled.contains(type)) return "";
  // The iterator is limited to this statement, and the title is copied into the returned string.
  if (auto it = kOwnTitles.find(type); it != kOwnTitles.end()) return std::string(it->second);
  // From here on the title comes from the alarm table, so changing a default alarm's title also
  // changes the title of the event types that map to it.
  const std::string trigger = model::ToAlarmEventID(type);
  // An empty id means that the type has no alarm trigger, so there is nothing to look up.
  if (trigger.empty()) return "";
  // A trigger outside the default alarms gives an empty view here, which becomes an empty string.
  return std::string(DefaultTitle(trigger));
}

// Pairs a trigger with the title it had before. The ids still say "deleted" and are still the keys
// of the current table; just the visible wording differs, such as "Personal Drive Deleted" here
// against "Personal Drive Removed" in DefaultAlarmTitles.
const std::vector<RenamedTitle>& OldDefaultTitles() {
  // The old titles are kept exactly as they were written, since a changed letter would no longer
  // equal a stored one.
  static const std::vector<RenamedTitle> kOld = {
      {"activity.my.drive.deleted", "Personal Drive Deleted"},
      {"activity.shared.drive.deleted", "Shared Drive Deleted"},
      {"activity.iscsi.host.group.deleted", "Host Group Deleted"},
      {"activity.shared.worm.drive.deleted", "WORM Shared Drive Deleted"},
  };
  return kOld;
}

// Turns an alarm's trigger id into the bare form used as the key in these tables. An id without
// the prefix comes back unchanged, so calling it on a bare id does no harm.
std::string TriggerFromAlarmID(std::string_view id) {
  // The strict size comparison leaves an id that is nothing but the prefix as it is: "drive:"
  // stays "drive:", while "drive:x" becomes "x". The prefix is removed once, so "drive:drive:x"
  // becomes "drive:x".
  if (id.size() > kAppPrefix.size() && id.starts_with(kAppPrefix)) id.remove_prefix(kAppPrefix.size());
  // Returns an owned copy, so the result does not depend on the caller's buffer that the view
  // refers to.
  return std::string(id);
}

// Adds the prefix without looking for one, so an id that already has it would get it twice. For a
// bare id that is not empty, TriggerFromAlarmID gives the original back: "storage.pool.failed"
// becomes "drive:storage.pool.failed" and returns to "storage.pool.failed".
std::string AlarmTriggerID(std::string_view trigger_id) { return std::string(kAppPrefix) + std::string(trigger_id); }

}  // namespace tavix::alarm
