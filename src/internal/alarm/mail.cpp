/*
 * Turns one alarm event into a template name plus flat text variables, and wraps a finished mail
 * in the request JSON. EventMail tries three routes in a fixed order: custom text, then a named
 * template with its own JSON data, then a table keyed by legacy event type. The mail starts as a
 * copy of the caller's base variables, which the chosen route adds to or overwrites. The table is
 * built once, on first use, and says per type which event parameters feed which variables;
 * LegacyVars carries those instructions out. The template and legacy routes end in CheckVars, so
 * one empty variable, even a base one, stops the mail.
 */
#include "internal/alarm/mail.h"

#include <boost/json.hpp>

#include "internal/model/sys_event.h"
#include "internal/alarm/tables.h"
#include "internal/utils/host_facts.h"
#include "pellix/path/path.h"

namespace tavix::alarm {

namespace {

namespace json = boost::json;

// How a variable is read from the event's parameters.
enum class Take {
  // In effect mandatory: the empty text left by a missing parameter makes CheckVars refuse the
  // whole mail.
  kText,      // the parameter's text; a missing parameter leaves the variable empty
  // Only absence is tolerated. A parameter that is there with an empty text is still stored, and
  // CheckVars then fails the mail.
  kOptional,  // the parameter's text, only when the parameter is there
  // Mandatory like kText, since a missing parameter or an empty id leaves an empty variable.
  kID,        // the parameter's id
  // The comparison is exact, so "True" or "1" leaves the variable out just as "false" does.
  kPlural,    // "true" when the parameter's text is "true", else left out
  // A text that is no address costs the mail this one variable, not its delivery.
  kIP,        // the text when it is an IPv4 or IPv6 address, else left out
  // Ignores the param of its Var, because the two parameter names are fixed in LegacyVars.
  kPath,      // "resourceDir" and "resourceFile" joined as a cleaned path
};

// One instruction of a table row: `name` is the variable the template sees, `param` the key looked
// up in the event's data. Both are views, so they must point at text that outlives the table; the
// rows use string literals.
struct Var {
  std::string_view name;
  std::string_view param;
  Take take = Take::kText;
};

// What one legacy event type turns into. An empty `vars` is valid and means that the mail carries
// the base variables alone.
struct Row {
  std::string_view message_type;
  std::vector<Var> vars;
};

using Table = std::map<std::string_view, Row, std::less<>>;

// Gives each of the types its own copy of the row. emplace keeps an existing entry, so if a type
// is added twice the first row stays and the later one is dropped without an error.
void Add(Table& t, std::initializer_list<std::string_view> types, std::string_view message_type, std::vector<Var> vars) {
  for (auto type : types) t.emplace(type, Row{message_type, vars});
}

// Lists every legacy type that has a mail. Several types may share one template when they differ
// only in the parameter that holds the name. Keys and rows store views, so build new entries from
// literals, not from temporary strings.
Table BuildTable() {
  Table t;
  // These types read nothing from the event's parameters.
  for (auto [type, tmpl] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
           {"storageAtRisk", "drive-app-storage-at-risk"},
           {"storageFailed", "drive-app-storage-failed"},
           {"remoteBackupDstDirRenameFailed", "drive-app-remote-backup-dst-dir-rename-failed"},
           {"remoteBackupDstDirConflictDetected", "drive-app-remote-backup-dst-dir-conflict-detected"}}) {
    Add(t, {type}, tmpl, {});
  }

  // The one parameter "task" is read twice: with id "7" and text "Nightly" it yields task_id "7"
  // and task_name "Nightly". If it is missing, both variables are empty and the mail fails.
  const std::vector<Var> task = {{"task_id", "task", Take::kID}, {"task_name", "task"}};
  for (auto [type, tmpl] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
           {"remoteBackupTaskRunFailed", "drive-app-remote-backup-task-run-failed"},
           {"remoteBackupTaskRunAuthFailed", "drive-app-remote-backup-task-run-auth-failed"},
           {"remoteBackupTaskRunConnFailed", "drive-app-remote-backup-task-run-connection-failed"},
           {"remoteBackupTaskRunSrcNotFound", "drive-app-remote-backup-task-run-source-not-found"},
           {"remoteBackupTaskRunDstNotFound", "drive-app-remote-backup-task-run-destination-not-found"},
           {"remoteBackupTaskRunMultiErrors", "drive-app-remote-backup-task-run-multiple-errors"},
           {"remoteBackupTaskRunDrivesLocked", "drive-app-remote-backup-task-run-drives-locked"},
           {"remoteBackupTaskRunDstDriveLocked", "drive-app-remote-backup-task-run-dst-drive-locked"},
           {"remoteBackupTaskRunDstStorageFull", "drive-app-remote-backup-task-run-destination-storage-full"},
           {"remoteBackupTaskRunB2LimitExceeded", "drive-app-remote-backup-task-run-b2-limit-exceeded"},
           {"remoteBackupTaskRunDstDriveEjected", "drive-app-remote-backup-task-run-dst-drive-ejected"},
           {"remoteBackupTaskRunRateLimitExceeded", "drive-app-remote-backup-task-run-rate-limit-exceeded"},
           {"remoteBackupTaskRunDstDriveDeactivated", "drive-app-remote-backup-task-run-dst-drive-deactivated"},
           {"remoteBackupTaskRunPartiallySuccessful", "drive-app-remote-backup-task-run-partially-successful"},
           {"remoteBackupTaskRunInvalidCloudCredentials", "drive-app-remote-backup-task-run-invalid-cloud-credentials"},
           {"m365BackupTaskFailedOther", "drive-app-m365-backup-task-failed-other"},
           {"m365BackupTaskFailedStorageFull", "drive-app-m365-backup-task-failed-storage-full"},
           {"m365BackupTaskFailedStorageLocked", "drive-app-m365-backup-task-failed-storage-locked"}}) {
    Add(t, {type}, tmpl, task);
  }
  // Takes the list by value and extends that copy, so shared lists such as `task` stay unchanged
  // for the rows that follow.
  auto with = [](std::vector<Var> vars, std::initializer_list<Var> more) {
    vars.insert(vars.end(), more);
    return vars;
  };
  // The extra variable is optional, so an event that lacks "server_type" still gets its mail, with
  // the task variables alone.
  Add(t, {"remoteBackupTaskRunInvalidServerCredentials"}, "drive-app-remote-backup-task-run-invalid-server-credentials",
      with(task, {{"server_type", "server_type", Take::kOptional}}));
  Add(t, {"remoteBackupTaskRunRsyncSrcServerInaccessible"},
      "drive-app-remote-backup-task-run-rsync-source-server-inaccessible",
      with(task, {{"source_server", "source_server", Take::kOptional}}));

  // Builds the pair for a parameter name chosen per type. The variable is drive_names in each
  // case, whether the event carries "drive", "drives", "task" or "tasks", which lets singular and
  // plural events use the same template.
  auto drives = [](std::string_view second) { return std::vector<Var>{{"admin_name", "admin"}, {"drive_names", second}}; };
  Add(t, {"driveEncrypted"}, "drive-app-drives-encrypted", drives("drive"));
  Add(t, {"drivesEncrypted"}, "drive-app-drives-encrypted", drives("drives"));
  Add(t, {"m365TaskEncrypted"}, "drive-app-drives-encrypted", drives("task"));
  Add(t, {"m365TaskEncryptedMultiple"}, "drive-app-drives-encrypted", drives("tasks"));
  Add(t, {"driveDecrypted"}, "drive-app-drives-decrypted", drives("drive"));
  Add(t, {"drivesDecrypted"}, "drive-app-drives-decrypted", drives("drives"));
  Add(t, {"m365TaskDecrypted"}, "drive-app-drives-decrypted", drives("task"));
  Add(t, {"m365TaskDecryptedMultiple"}, "drive-app-drives-decrypted", drives("tasks"));
  Add(t, {"driveEncryptionFailedOtherFailedReason"}, "drive-app-drives-encryption-failed-other-failed-reason",
      drives("drive"));
  Add(t, {"driveDecryptionFailedOtherFailedReason"}, "drive-app-drives-decryption-failed-other-failed-reason",
      drives("drive"));
  Add(t, {"driveEncryptionFailedNotEnoughDriveSpace"}, "drive-app-drives-encryption-failed-not-enough-drive-space",
      drives("drive"));
  Add(t, {"driveDecryptionFailedNotEnoughDriveSpace"}, "drive-app-drives-decryption-failed-not-enough-drive-space",
      drives("drive"));
  // "size" is read as kText, so unlike the rows above this mail also needs that parameter to be
  // sent.
  Add(t, {"driveEncryptionFailedNotEnoughStorageSpace"}, "drive-app-drives-encryption-failed-not-enough-storage-space",
      with(drives("drive"), {{"size", "size"}}));
  Add(t, {"driveDecryptionFailedNotEnoughStorageSpace"}, "drive-app-drives-decryption-failed-not-enough-storage-space",
      with(drives("drive"), {{"size", "size"}}));
  Add(t, {"driveEncryptionFailedFileNameTooLong"}, "drive-app-drives-encryption-failed-file-name-too-long",
      with(drives("drive"), {{"number", "number"}}));

  // Shared by the three rows that name an admin. The row for locked drives below leaves admin_name
  // out; requiring it there would fail any such event that comes without an "admin" parameter.
  const std::vector<Var> pool_admin = {{"storage_pool", "storagePool"}, {"admin_name", "admin"}};
  Add(t, {"allDrivesDecrypted"}, "drive-app-all-drives-decrypted", pool_admin);
  Add(t, {"allEncryptedDrivesUnlocked"}, "drive-app-all-encrypted-drives-unlocked", pool_admin);
  Add(t, {"encryptionKeyUpdated"}, "drive-app-encryption-key-updated", pool_admin);
  Add(t, {"allEncryptedDrivesLocked"}, "drive-app-all-encrypted-drives-locked", {{"storage_pool", "storagePool"}});

  // The source of total_storage differs by group: "after" here and for shared drives, "storage"
  // for the worm rows and "limit" for the usage rows. Copying a list from one group to another
  // would leave the variable empty and stop the mail.
  const std::vector<Var> my_drive = {{"admin_name", "admin"}, {"user_name", "user"}, {"total_storage", "after"}};
  Add(t, {"myDriveActivated"}, "drive-app-personal-drive-activated", my_drive);
  Add(t, {"myDriveLimitChanged"}, "drive-app-personal-drive-storage-limit-changed", my_drive);
  Add(t, {"myDriveDeleted"}, "drive-app-personal-drive-deleted", {{"admin_name", "admin"}, {"user_name", "user"}});
  const std::vector<Var> shared = {{"admin_name", "admin"}, {"drive_name", "sharedDrive"}, {"total_storage", "after"}};
  Add(t, {"sharedDriveAdded"}, "drive-app-shared-drive-created", shared);
  Add(t, {"sharedDriveLimitChanged"}, "drive-app-shared-drive-storage-limit-changed", shared);
  Add(t, {"sharedDriveDeleted"}, "drive-app-shared-drive-deleted", {{"admin_name", "admin"}, {"drive_name", "sharedDrive"}});
  // total_storage is optional here, so a drive event without "storage" still produces a mail that
  // simply lacks the variable.
  const std::vector<Var> worm = {{"admin_name", "admin"},
                                 {"drive_name", "sharedDrive"},
                                 {"worm_mode", "mode"},
                                 {"total_storage", "storage", Take::kOptional}};
  Add(t, {"sharedWormDriveAdded"}, "drive-app-shared-worm-drive-created", worm);
  Add(t, {"sharedWormDriveDuplicated"}, "drive-app-shared-worm-drive-duplicated",
      with(worm, {{"source_drive_name", "sourceSharedDrive", Take::kOptional}}));
  Add(t, {"sharedWormDriveDeleted"}, "drive-app-shared-worm-drive-deleted",
      {{"admin_name", "admin"}, {"drive_name", "sharedDrive"}, {"worm_mode", "mode"}});
  Add(t, {"wormSettingsReset"}, "drive-app-worm-settings-reset-after-restore", {{"drive_name", "sharedDrive"}});

  // The template gets is_plural "true" or no such variable at all; "false" is never passed on.
  const Var plural{"is_plural", "isPlural", Take::kPlural};
  // This row and the next read the same "disks" parameter but store it under different names,
  // disk_name and drives, so the two lists can't be merged.
  Add(t, {"storagePoolAtRisk"}, "drive-app-storage-pool-array-at-risk-v2",
      {{"pool_name", "pool"}, {"disk_name", "disks", Take::kOptional}, plural});
  Add(t, {"storagePoolFailed"}, "drive-app-storage-pool-array-failed-v2",
      {{"pool_name", "pool"}, {"drives", "disks", Take::kOptional}, plural});
  // All six need only the pool's name, so an event without a "pool" parameter gets no mail.
  for (auto [type, tmpl] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
           {"storagePoolRemoved", "drive-app-storage-pool-removed"},
           {"storagePoolNotFound", "drive-app-storage-pool-not-found"},
           {"storagePoolNoDataProtection", "drive-app-storage-no-protection"},
           {"storagePoolCacheRemoved", "drive-app-storage-pool-cache-removed"},
           {"storageCacheRemoved", "drive-app-storage-ssd-cache-removed"},
           {"storageCacheNotFound", "drive-app-ssd-cache-not-found"}}) {
    Add(t, {type}, tmpl, {{"pool_name", "pool"}});
  }
  Add(t, {"storageDriveAtRisk"}, "drive-app-storage-drive-at-risk", {{"disk_name", "disk"}});
  Add(t, {"storageDriveFailed"}, "drive-app-storage-drive-failed", {{"disk_name", "disk"}});
  Add(t, {"storageDriveRemoved"}, "drive-app-storage-drive-removed", {{"disk_name", "disk"}});
  // All three values are mandatory for the at-risk and failed mails, while the removed mail below
  // needs just the disk's name.
  const std::vector<Var> spare = {
      {"disk_name", "disk"}, {"required_disk_type", "requiredDiskType"}, {"required_disk_size", "requiredDiskSize"}};
  Add(t, {"storageGlobalSpareAtRisk"}, "drive-app-storage-global-hot-spare-at-risk", spare);
  Add(t, {"storageGlobalSpareFailed"}, "drive-app-storage-global-hot-spare-failed", spare);
  Add(t, {"storageGlobalSpareRemoved"}, "drive-app-storage-global-hot-spare-removed", {{"disk_name", "disk"}});
  Add(t, {"storageDiskEnclosureDisconnected"}, "drive-app-disk-enclosure-disconnected",
      {{"enclosure_name", "diskEnclosure"}});

  // Shared by the usage rows: the approaching-limit mails take both values, the limit-reached
  // mails only the total.
  const Var used{"used_storage", "used"}, total{"total_storage", "limit"};
  Add(t, {"storagePoolUsageApproachingLimit"}, "drive-app-storage-approaching-pool-size", {{"pool_name", "pool"}, used, total});
  Add(t, {"storagePoolUsageLimitReached"}, "drive-app-storage-pool-size-reached", {{"pool_name", "pool"}, total});
  Add(t, {"consoleStorageUsageApproachingLimit"}, "drive-app-storage-usage-approaching-limit", {used, total});
  Add(t, {"consoleStorageUsageLimitReached"}, "drive-app-storage-usage-limit-reached", {total});
  Add(t, {"myDriveStorageUsageApproachingLimit"}, "drive-app-personal-drive-storage-usage-approaching-limit",
      {{"user_name", "user"}, used, total});
  Add(t, {"myDriveStorageUsageLimitReached"}, "drive-app-personal-drive-storage-usage-limit-reached",
      {{"user_name", "user"}, total});
  Add(t, {"sharedDriveStorageUsageApproachingLimit"}, "drive-app-shared-drive-storage-usage-approaching-limit",
      {{"drive_name", "sharedDrive"}, used, total});
  Add(t, {"sharedDriveStorageUsageLimitReached"}, "drive-app-shared-drive-storage-usage-limit-reached",
      {{"drive_name", "sharedDrive"}, total});

  // `admin` is also used by the snapshot and connectivity rows further down, so a change to it
  // reaches beyond the iSCSI mails.
  const Var admin{"admin_name", "admin"}, lun{"lun_name", "lun"}, group{"host_group", "hostGroup"};
  Add(t, {"iscsiLunCreated"}, "drive-app-iscsi-lun-created",
      {admin, lun, {"storage_pool", "storagePool"}, {"lun_size", "lunSize"}});
  Add(t, {"iscsiLunRemoved"}, "drive-app-iscsi-lun-removed", {admin, lun});
  Add(t, {"iscsiLunSizeChanged"}, "drive-app-iscsi-lun-size-changed", {admin, lun, {"lun_size", "lunSize"}});
  Add(t, {"iscsiLunUnmappedFromHostGroup"}, "drive-app-iscsi-lun-unmapped-from-host-group", {admin, lun, group});
  Add(t, {"iscsiHostGroupCreated"}, "drive-app-iscsi-host-group-created", {admin, group});
  Add(t, {"iscsiHostGroupDeleted"}, "drive-app-iscsi-host-group-deleted", {admin, group});
  Add(t, {"iscsiHostGroupDisabled"}, "drive-app-iscsi-host-group-disabled", {admin, group});

  // The restore rows add the time. The generation-failed row uses the list as it is, so it doesn't
  // depend on a "timestamp" parameter.
  const std::vector<Var> snap = {admin, {"article", "article"}, {"drive_name", "sharedDrive"}};
  Add(t, {"sharedDriveSnapshotRestored"}, "drive-app-snapshot-restored", with(snap, {{"time", "timestamp"}}));
  Add(t, {"sharedDriveSnapshotRestorationFailed"}, "drive-app-snapshot-restored-failed",
      with(snap, {{"time", "timestamp"}}));
  Add(t, {"sharedDriveSnapshotGenerationFailed"}, "drive-app-snapshot-creation-failed", snap);
  // The shared and personal variants use one template and fill the same drive_name, the first from
  // "sharedDrive" and the second from "personalDrive".
  Add(t, {"scheduledSharedDriveSnapshotFailedAllLocked"}, "drive-app-snapshot-failed-all-locked",
      {{"drive_name", "sharedDrive"}});
  Add(t, {"scheduledPersonalDriveSnapshotFailedAllLocked"}, "drive-app-snapshot-failed-all-locked",
      {{"drive_name", "personalDrive"}});
  Add(t, {"scheduledSharedDriveSnapshotFailedStorageFull"}, "drive-app-snapshot-failed-storage-full",
      {{"drive_name", "sharedDrive"}});
  Add(t, {"scheduledPersonalDriveSnapshotFailedStorageFull"}, "drive-app-snapshot-failed-storage-full",
      {{"drive_name", "personalDrive"}});

  // The address is checked here, so a text that is no IP address is left out and the mail still
  // goes.
  Add(t, {"webAccessUnauthenticated"}, "drive-app-web-access-unauthenticated",
      {{"user_name", "user"}, {"ip_address", "address", Take::kIP}, {"os_name", "platform"}});
  // Here ip_address is plain text: whatever non-empty text the event holds is passed on, and a
  // missing address stops the mail. The empty param of the path entry is only a placeholder.
  const std::vector<Var> link = {{"shared_resource_path", "", Take::kPath}, {"ip_address", "address"}};
  Add(t, {"sharedLinkAccessFailed"}, "drive-app-shared-link-access-failed", link);
  Add(t, {"sharedLinkRemovedDueToTooManyFailedAttempts"}, "drive-app-shared-link-removed-after-failed-attempts",
      with(link, {{"max_failed_attempts", "limit"}}));
  Add(t, {"smbConnectivityDisabled"}, "drive-app-smb-connectivity-disable", {admin});
  Add(t, {"nfsConnectivityDisabled"}, "drive-app-nfs-connectivity-disable", {admin});
  return t;
}

// The local static is initialised once, on the first call, even when threads race for it. It is
// never changed afterwards, so iterators and views taken from it stay valid.
const Table& LegacyTable() {
  static const Table kTable = BuildTable();
  return kTable;
}

// Fills `vars` from the event as the row instructs. The map already holds the base variables: one
// of the same name is overwritten, and the final check covers the old and new ones together. On
// failure the map is left partly filled, so the caller must drop it.
pellix::Status LegacyVars(const model::SysEvent& event, const Row& row, MailVars& vars) {
  // Returns a pointer into the event, or null for a missing parameter, so that each kind of Take
  // can decide what absence means.
  auto find = [&](std::string_view key) -> const model::SysEventDataParam* {
    auto it = event.data.find(std::string(key));
    return it == event.data.end() ? nullptr : &it->second;
  };
  for (const auto& v : row.vars) {
    // Looked up for every kind, though kPath doesn't use the result.
    const auto* p = find(v.param);
    switch (v.take) {
      case Take::kText:
        vars[std::string(v.name)] = p != nullptr ? p->value.text : std::string();
        break;
      case Take::kOptional:
        if (p != nullptr) vars[std::string(v.name)] = p->value.text;
        break;
      case Take::kID:
        vars[std::string(v.name)] = p != nullptr ? p->value.id : std::string();
        break;
      case Take::kPlural:
        if (p != nullptr && p->value.text == "true") vars[std::string(v.name)] = "true";
        break;
      case Take::kIP:
        if (p != nullptr && utils::IsValidIP(p->value.text)) vars[std::string(v.name)] = p->value.text;
        break;
      case Take::kPath: {
        const auto* dir = find("resourceDir");
        const auto* file = find("resourceFile");
        // With both parts missing the empty text is stored on purpose of the rule for mandatory
        // variables: CheckVars rejects it. With one part present the other counts as an empty text
        // and the join goes ahead.
        if (dir == nullptr && file == nullptr) {
          vars[std::string(v.name)] = "";
        } else {
          vars[std::string(v.name)] = pellix::path::Join({dir ? std::string_view(dir->value.text) : "", file ? std::string_view(file->value.text) : ""});
        }
        break;
      }
    }
  }
  return CheckVars(vars);
}

}  // namespace

// Two key forms share the map. The entries for 61712 exist only with a short name, so that id with
// an unlisted short name has no slug.
const DeviceTypes& DefaultDeviceTypes() {
  static const DeviceTypes kTypes = {
      {"31248", "tvs-m2"},       {"31504", "tvs-m3"},       {"31520", "tvs-m4"},
      {"31760", "tvs-m7"},       {"32016", "tvs-m8"},       {"32272", "tvs-m5"},
      {"32288", "tvs-m6"},       {"32528", "tvs-m9"},       {"61712/SIM-1", "tvs-sim"},
      {"61712/SIM-1X", "tvs-sim-x"},
  };
  return kTypes;
}

// Tries the more specific key first. Id 61712 with "SIM-1X" matches "61712/SIM-1X" and gives
// "tvs-sim-x"; id 31248 with any short name misses on the joined key, then matches "31248" and
// gives "tvs-m2".
pellix::Result<std::string> DeviceType(const DeviceTypes& types, std::optional<std::int64_t> sys_id,
                                       std::string_view short_name) {
  // An id of zero counts as no id, the same as an empty optional.
  if (!sys_id || *sys_id == 0) return pellix::Fail(kUnknownDeviceType);
  const std::string id = std::to_string(*sys_id);
  // An entry with an empty slug is treated as absent, so the search goes on to the plain id and
  // never returns an empty slug as a success.
  if (auto it = types.find(id + "/" + std::string(short_name)); it != types.end() && !it->second.empty()) {
    return it->second;
  }
  if (auto it = types.find(id); it != types.end() && !it->second.empty()) return it->second;
  return pellix::Fail(kUnknownDeviceType);
}

// Tests for emptiness only: a text of blanks passes, and so does a map without entries.
pellix::Status CheckVars(const MailVars& vars) {
  for (const auto& [name, value] : vars) {
    if (value.empty()) return pellix::Failf("var {} is empty", name);
  }
  return pellix::Ok();
}

// The views refer to the literals behind the table, not to the vector, so they may outlive it.
std::vector<std::string_view> LegacyMailTypes() {
  std::vector<std::string_view> out;
  for (const auto& [type, row] : LegacyTable()) out.push_back(type);
  return out;
}

// The order of the branches is the precedence: custom content wins over a template name, and the
// legacy table is used only when both are empty. `data` is parsed only on the last two routes. A
// failure returns no partial mail, since the variables are collected in a local object.
pellix::Result<Mail> EventMail(std::string_view trigger_id, std::string_view template_name, std::string_view data,
                               std::string_view custom_content, const MailVars& base, pellix::logger::Logger& log) {
  // Copied first, so that whatever the event supplies under the same name replaces the base value,
  // while the caller's map stays as it was.
  Mail mail{.vars = base};
  // The same text serves as subject and description. This route skips CheckVars, so an empty base
  // variable doesn't hold the mail back.
  if (!custom_content.empty()) {
    mail.vars["subject"] = std::string(custom_content);
    mail.vars["description"] = std::string(custom_content);
    // An unknown trigger costs only the title: the warning is logged and the mail is still
    // returned.
    if (auto type = model::SysEventTypeFromTriggerID(trigger_id); !type.empty()) {
      mail.vars["title"] = EventTypeTitle(type);
    } else {
      log.Warn("no sys event type found for trigger ID {}", trigger_id);
    }
    mail.message_type = "drive-app-generic";
    return mail;
  }
  // The data must be one flat object. {"disk_name": "Disk 1"} adds that variable, while {"count":
  // 3} is refused because the number is not turned into text.
  if (!template_name.empty()) {
    boost::system::error_code ec;
    // The overload with an error code reports bad input through `ec` instead of throwing. Empty
    // data is an error too, so a template without variables needs at least "{}".
    json::value v = json::parse(data, ec);
    if (ec) return pellix::Failf("failed to unmarshal event data: {}", ec.message());
    if (!v.is_object()) return pellix::Failf("failed to unmarshal event data: not an object of texts");
    for (const auto& [key, value] : v.as_object()) {
      if (!value.is_string()) {
        return pellix::Failf("failed to unmarshal event data: value of {} is not a text", std::string(key));
      }
      mail.vars[std::string(key)] = std::string(value.as_string());
    }
    // Runs after the merge, so a base variable that came in empty passes if the data supplied a
    // value for it, and a good one fails if the data blanked it.
    if (auto st = CheckVars(mail.vars); !st) return pellix::Fail(pellix::Wrap(st.error(), "invalid mail variables"));
    mail.message_type = std::string(template_name);
    return mail;
  }
  // Unlike the template route, the data here is a whole event, whose type picks both the template
  // and the variables.
  boost::system::error_code ec;
  json::value v = json::parse(data, ec);
  if (ec) return pellix::Failf("failed to unmarshal event data to legacy format: {}", ec.message());
  auto event = model::ParseSysEvent(v);
  if (!event) return pellix::Fail(pellix::Wrap(event.error(), "failed to unmarshal event data to legacy format"));
  // Looked up after parsing, so malformed data is reported as such, and kNotSupported means that
  // the event was readable but its type has no mail.
  auto row = LegacyTable().find(event->type);
  if (row == LegacyTable().end()) return pellix::Fail(pellix::Error(kNotSupported, "event type not supported"));
  PX_TRY(LegacyVars(*event, row->second, mail.vars));
  mail.message_type = std::string(row->second.message_type);
  return mail;
}

// Only shapes the JSON: no recipients give an empty "to" list, and empty variables are passed
// through, as the checks belong to EventMail.
json::value GeneralTopicEmail(const std::vector<std::string>& to, const MailVars& vars, std::string_view message_type) {
  json::array recipients;
  for (const auto& r : to) recipients.emplace_back(r);
  json::object v;
  for (const auto& [k, value] : vars) v[k] = value;
  return json::object{{"message", json::object{{"to", std::move(recipients)},
                                               {"vars", std::move(v)},
                                               {"messageType", std::string(message_type)}}}};
}

}  // namespace tavix::alarm
