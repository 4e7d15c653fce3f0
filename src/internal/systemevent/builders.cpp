/*
 * Builds system events from a type name and a set of named params. The generators turn users,
 * drives, tasks, pools and disks into params through small makers such as IDTextParam and
 * SeriesList, then hand them to NewSysEvent, which leaves out those that are nullopt. Several
 * generators adjust the type to fit their input, and some return a default SysEvent when there is
 * nothing to report, which the caller has to expect. Nothing here stores or sends an event, and no
 * state is kept between calls apart from constant tables.
 */
#include "internal/systemevent/builders.h"

#include <cctype>
#include <filesystem>
#include <set>

#include <boost/json/value_from.hpp>
#include <fmt/format.h>

#include "internal/systemevent/texts.h"
#include "pkg/tvorm/codec.h"

namespace tavix::systemevent {

namespace {

using model::SysEvent;
using model::SysEventDataTextID;

std::string S(const model::Uuid& id) { return tvorm::ToString(id); }

Param DriveParam(const model::SharedDrive& d) { return IDTextParam(S(d.id), d.name); }
Param TaskParam(const model::RemoteBackupTask& t) { return IDTextParam(S(t.id), t.name); }
// A pool numbered 0 is shown as plain "Storage Pool"; any other number goes through PoolText.
Param PoolFormParam(const storage::Pool& p) {
  return IDTextParam(p.id, p.number == 0 ? std::string("Storage Pool") : PoolText(p.number));
}

constexpr std::string_view kLearnMore = "Learn More";
constexpr std::string_view kViewSnapshots = "View Snapshots";

const model::Snapshot& FirstSnapshot(std::span<const model::Snapshot> snapshots) {
  static const model::Snapshot kNone{};
  return snapshots.empty() ? kNone : snapshots.front();
}

// The shape shared by task events that carry a "Learn More" action and nothing else besides the
// task.
SysEvent TaskOnly(std::string type, const model::RemoteBackupTask& task) {
  return NewSysEvent(std::move(type), {{"task", TaskParam(task)}, {"action", TextParam(std::string(kLearnMore))}});
}

}  // namespace

// Params are optional so that a generator can list them all in one brace list and decide
// beforehand which ones apply.
SysEvent NewSysEvent(std::string type, std::initializer_list<NamedParam> params) {
  SysEvent e;
  e.type = std::move(type);
  for (const auto& [name, param] : params) {
    // A nullopt leaves the key out altogether instead of storing an empty value. If a name is
    // listed twice, the later value wins.
    if (param) e.data.insert_or_assign(std::string(name), *param);
  }
  return e;
}

// Converts the params only; the event's type and timestamp are not part of the object.
boost::json::object DataObject(const SysEvent& e) {
  boost::json::object o;
  for (const auto& [k, v] : e.data) o[k] = boost::json::value_from(v);
  return o;
}

// For text that refers to no object: id and type keep their defaults and there are no sub entries.
Param TextParam(std::string text) { return Param{SysEventDataTextID{.text = std::move(text)}, {}}; }

// The id comes first and the shown text second. Both are strings, so swapping them compiles.
Param IDTextParam(std::string id, std::string text, std::string type) {
  return Param{SysEventDataTextID{.id = std::move(id), .text = std::move(text), .type = std::move(type)}, {}};
}

Param UserParam(const ConsoleUser& u) { return IDTextParam(S(u.id), u.name); }

Param LimitParam(std::int64_t limit_gb) { return TextParam(LimitText(limit_gb)); }

// Goes by the first letter's spelling, not its sound: "editor" gives "an", "viewer" gives "a".
// Empty text gives an empty article.
std::string Article(std::string_view text) {
  if (text.empty()) return "";
  switch (text.front()) {
    case 'a': case 'e': case 'i': case 'o': case 'u': return "an";
    default: return "a";
  }
}

std::string CapitalisedRole(std::string_view role) {
  std::string out(role);
  // The cast to unsigned char matters, because toupper is undefined for negative char values,
  // which bytes of non-ASCII text can be. Only the first byte changes: "editor" becomes "Editor".
  if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

// Keeps the list in two forms that must agree: value.text is the whole phrase, and sub_text_ids
// holds its pieces, separators included, so that each item keeps its own id. Joining the texts of
// the pieces gives value.text again. Items A, B and C give "A, B, and C" and five pieces; an empty
// list gives empty text and no pieces.
Param SeriesList(std::span<const SysEventDataTextID> items) {
  Param p;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) {
      // The last item gets ", and " before it and the others ", ". With three items, i = 1 takes
      // the comma and i = 2, where i + 1 == 3, takes the "and".
      std::string sep = i + 1 == items.size() ? ", and " : ", ";
      p.value.text += sep;
      // The separator is moved away here, so it has to be added to the phrase before this line.
      p.sub_text_ids.push_back(SysEventDataTextID{.text = std::move(sep), .type = std::string(kTextPlain)});
    }
    p.value.text += items[i].text;
    p.sub_text_ids.push_back(items[i]);
  }
  return p;
}

// Exactly two disks read "A and B", without the comma SeriesList would put in, and make three
// pieces. Every other count goes through SeriesList.
Param DiskList(std::span<const storage::DiskName> disks) {
  std::vector<SysEventDataTextID> items;
  items.reserve(disks.size());
  // The slot id identifies the disk; its name is only the shown text.
  for (const auto& d : disks) items.push_back(SysEventDataTextID{.id = d.slot_id, .text = d.String()});
  if (items.size() != 2) return SeriesList(items);
  Param p;
  p.value.text = items[0].text + " and " + items[1].text;
  p.sub_text_ids = {items[0], SysEventDataTextID{.text = " and "}, items[1]};
  return p;
}

// The first match decides, and a path that is none of the three kinds gets an empty type.
std::string GetTextIDType(const drivepath::PathHelper& path) {
  if (path.IsMyDrive()) return std::string(kTextPersonalDrive);
  if (path.IsSystemTrash()) return std::string(kTextSystemTrash);
  if (path.IsSharedDrive()) return std::string(kTextSharedDrive);
  return "";
}

// Users and personal drives.

SysEvent GenAdminSysEvent(std::string type, std::optional<std::int64_t> limit_gb, const ConsoleUser& user) {
  std::optional<Param> quota;
  // A limit means that a personal drive is involved. "adminAdded" with a limit of 500 becomes
  // "adminAddedWithPersonalDrive" with a quota made from 500; without a limit it stays
  // "adminAdded" and has no quota. Types not named below ignore the limit.
  if (limit_gb) {
    if (type == "adminAdded") {
      type = "adminAddedWithPersonalDrive";
      quota = LimitParam(*limit_gb);
    } else if (type == "adminActivatedWithPersonalDrive") {
      // This type already names the drive, so only the quota is added.
      quota = LimitParam(*limit_gb);
    } else if (type == "adminDeleted") {
      // The type changes but no quota is set, so the deletion event has just the admin.
      type = "adminDeletedWithPersonalDrive";
    }
  }
  return NewSysEvent(std::move(type), {{"admin", UserParam(user)}, {"quota", quota}});
}

SysEvent GenUserSysEvent(std::string type, std::optional<std::int64_t> limit_gb, const ConsoleUser& actor,
                         const ConsoleUser& subject) {
  // Only these four types have a variant for users with a personal drive.
  static const std::set<std::string, std::less<>> kWithDrive = {"userAdded", "userDeleted", "userActivated",
                                                                "userDeactivated"};
  std::optional<Param> quota;
  if (limit_gb) {
    // The quota is set for any type once a limit is given, while the suffix depends on the table.
    // So "userAdded" becomes "userAddedWithPersonalDrive", and a type outside the table keeps its
    // name but still gets the quota.
    quota = LimitParam(*limit_gb);
    if (kWithDrive.contains(type)) type += "WithPersonalDrive";
  }
  // A nil actor id means that no console user stands behind the change, so the fixed host admin
  // text is used, without an id.
  Param admin = actor.id.is_nil() ? TextParam(std::string(kHostAdmin)) : UserParam(actor);
  return NewSysEvent(std::move(type), {{"admin", admin}, {"user", UserParam(subject)}, {"quota", quota}});
}

// The limit goes under "after", the same key that the limit change event uses for its new value.
SysEvent GenMyDriveSysEvent(std::string type, std::int64_t limit_gb, const ConsoleUser& actor,
                            const ConsoleUser& owner) {
  return NewSysEvent(std::move(type),
                     {{"admin", UserParam(actor)}, {"user", UserParam(owner)}, {"after", LimitParam(limit_gb)}});
}

// The old limit comes before the new one. Both are plain integers, so the compiler won't notice a
// swap.
SysEvent GenMyDriveLimitChangedSysEvent(std::int64_t old_gb, std::int64_t new_gb, const ConsoleUser& actor,
                                        const ConsoleUser& owner) {
  return NewSysEvent("myDriveLimitChanged", {{"admin", UserParam(actor)},
                                             {"user", UserParam(owner)},
                                             {"before", LimitParam(old_gb)},
                                             {"after", LimitParam(new_gb)}});
}

// The owner is given by id and profile name instead of as a ConsoleUser. A nil id becomes an empty
// string, so the param shows the name without pointing to a user.
SysEvent GenPersonalDriveTransferredSysEvent(const ConsoleUser& actor, const model::Uuid& owner_id,
                                             std::string profile_name) {
  return NewSysEvent("personalDriveTransferred",
                     {{"admin", UserParam(actor)},
                      {"user", IDTextParam(owner_id.is_nil() ? std::string() : S(owner_id), std::move(profile_name))}});
}

// Shared drives, retention drives and permissions.

SysEvent GenSharedDriveSysEvent(std::string type, std::int64_t limit_gb, const ConsoleUser& actor,
                                const model::SharedDrive& drive) {
  // The limit under "after" carries the drive's id, unlike the params that LimitParam makes, which
  // are text alone.
  return NewSysEvent(std::move(type), {{"admin", UserParam(actor)},
                                       {"sharedDrive", DriveParam(drive)},
                                       {"after", IDTextParam(S(drive.id), LimitText(limit_gb))}});
}

// Both names are passed in, apart from drive.name, which fills "sharedDrive". All three params
// carry the same drive id, so each of them points to the renamed drive.
SysEvent GenSharedDriveRenamedSysEvent(std::string old_name, std::string new_name, const ConsoleUser& actor,
                                       const model::SharedDrive& drive) {
  return NewSysEvent("sharedDriveRenamed", {{"admin", UserParam(actor)},
                                            {"sharedDrive", DriveParam(drive)},
                                            {"before", IDTextParam(S(drive.id), std::move(old_name))},
                                            {"after", IDTextParam(S(drive.id), std::move(new_name))}});
}

SysEvent GenSharedDriveLimitChangedSysEvent(std::int64_t old_gb, std::int64_t new_gb, const ConsoleUser& actor,
                                            const model::SharedDrive& drive) {
  return NewSysEvent("sharedDriveLimitChanged", {{"admin", UserParam(actor)},
                                                 {"sharedDrive", DriveParam(drive)},
                                                 {"before", LimitParam(old_gb)},
                                                 {"after", LimitParam(new_gb)}});
}

// The limit goes under "storage" here, not under "after" as for ordinary shared drives. The mode
// is shown exactly as passed.
SysEvent GenSharedWormDriveAddedSysEvent(std::string mode, std::int64_t limit_gb, const ConsoleUser& actor,
                                         const model::SharedDrive& drive) {
  return NewSysEvent("sharedWormDriveAdded", {{"admin", UserParam(actor)},
                                              {"sharedDrive", DriveParam(drive)},
                                              {"mode", TextParam(std::move(mode))},
                                              {"storage", LimitParam(limit_gb)}});
}

SysEvent GenSharedWormDriveDeletedSysEvent(std::string mode, const ConsoleUser& actor,
                                           const model::SharedDrive& drive) {
  return NewSysEvent("sharedWormDriveDeleted", {{"admin", UserParam(actor)},
                                                {"sharedDrive", DriveParam(drive)},
                                                {"mode", TextParam(std::move(mode))}});
}

// "sharedDrive" is the new copy and "sourceSharedDrive" the one it was made from. The source comes
// as two strings, id before name.
SysEvent GenSharedWormDriveDuplicatedSysEvent(std::string mode, std::int64_t limit_gb, std::string source_id,
                                              std::string source_name, const ConsoleUser& actor,
                                              const model::SharedDrive& drive) {
  return NewSysEvent("sharedWormDriveDuplicated",
                     {{"admin", UserParam(actor)},
                      {"sharedDrive", DriveParam(drive)},
                      {"mode", TextParam(std::move(mode))},
                      {"storage", LimitParam(limit_gb)},
                      {"sourceSharedDrive", IDTextParam(std::move(source_id), std::move(source_name))}});
}

// Has no admin param, so the event doesn't say who caused the reset.
SysEvent GenWormSettingsResetSysEvent(const model::SharedDrive& drive) {
  return NewSysEvent("wormSettingsReset", {{"sharedDrive", DriveParam(drive)}});
}

// The entry supplies the drive's id and name as well as the role, so no separate SharedDrive is
// needed.
SysEvent GenSharedDrivePermSysEvent(const model::UserSharedDrive& entry, std::string type, const ConsoleUser& actor,
                                    const ConsoleUser& subject) {
  std::optional<Param> article;
  // Only the "added" event has an article. The role goes in as stored, before it is capitalised,
  // because Article compares with lower-case vowels: "editor" gives "an" next to the shown role
  // "Editor".
  if (type == "sharedDrivePermissionAdded") article = TextParam(Article(entry.role));
  return NewSysEvent(std::move(type), {{"admin", UserParam(actor)},
                                       {"user", UserParam(subject)},
                                       {"sharedDrive", IDTextParam(S(entry.id), entry.name)},
                                       {"role", TextParam(CapitalisedRole(entry.role))},
                                       {"article", article}});
}

// The role is shown as passed; unlike GenSharedDrivePermSysEvent, this doesn't capitalise it, so
// the caller decides how it reads.
SysEvent GenSharedDriveUserGroupPermissionSysEvent(std::string type, std::string role, const ConsoleUser& actor,
                                                   const model::SharedDrive& drive, const model::Group& group) {
  return NewSysEvent(std::move(type), {{"admin", UserParam(actor)},
                                       {"sharedDrive", DriveParam(drive)},
                                       {"userGroup", IDTextParam(S(group.id), group.name)},
                                       {"role", TextParam(std::move(role))}});
}

// Snapshots.

SysEvent GenPersonalDriveSnapshotSysEvent(std::string type, std::span<const model::Snapshot> snapshots,
                                          const ConsoleUser& actor, const ConsoleUser& owner) {
  // For an empty list this is a default snapshot, so the branches below can read it without
  // checking.
  const model::Snapshot& snap = FirstSnapshot(snapshots);
  // The type is copied, not moved, because the branches below still compare it. A type that
  // matches none of them keeps just the user.
  SysEvent e = NewSysEvent(type, {{"user", UserParam(owner)}});
  if (type == "personalDriveSnapshotDeleted") {
    e.data["admin"] = UserParam(actor);
    e.data["timestamp"] = TextParam(GetSnapshotTimestampText(snap.created_at));
  } else if (type == "personalDriveSnapshotsDeleted") {
    e.data["admin"] = UserParam(actor);
    // The plural event counts the whole list, while the singular ones describe the first snapshot
    // only.
    e.data["number"] = TextParam(std::to_string(snapshots.size()));
  } else if (type == "scheduledPersonalDriveSnapshotTaken") {
    e.data["timestamp"] = TextParam(GetSnapshotTimestampText(snap.created_at));
    // The event takes the snapshot's creation time as its own. The other types leave the timestamp
    // at its default.
    e.timestamp = snap.created_at;
  } else if (type == "scheduledPersonalDriveSnapshotFailedAllLocked" ||
             type == "scheduledPersonalDriveSnapshotFailedStorageFull") {
    e.data["personalDrive"] = TextParam(GetPersonalDriveText(owner.name));
  }
  return e;
}

// The type decides which params join the drive; an unknown type ends up with "sharedDrive" alone.
// The file system type matters only where the snapshot's name goes into the text, which is on
// deletion and restoration.
SysEvent GenSharedDriveSnapshotSysEvent(std::string type, std::span<const model::Snapshot> snapshots,
                                        const ConsoleUser& actor, const model::SharedDrive& drive,
                                        std::string_view file_system_type) {
  const model::Snapshot& snap = FirstSnapshot(snapshots);
  SysEvent e = NewSysEvent(type, {{"sharedDrive", DriveParam(drive)}});
  auto set = [&e](std::string_view k, Param p) { e.data.insert_or_assign(std::string(k), std::move(p)); };
  // Built on demand, because only the deletion and restoration branches use it. It joins time and
  // name, whereas the "taken" events show the time alone.
  const auto snapshot_text = [&] {
    return TextParam(GetSnapshotTimestampTextFromTimeAndName(snap.created_at, snap.name, file_system_type));
  };
  if (type == "sharedDriveSnapshotTaken") {
    set("admin", UserParam(actor));
    set("timestamp", TextParam(GetSnapshotTimestampText(snap.created_at)));
    set("article", TextParam(Article(drive.name)));
    // Dates the event by the snapshot itself, not by the moment this function runs.
    e.timestamp = snap.created_at;
  } else if (type == "sharedDriveSnapshotDeleted") {
    set("admin", UserParam(actor));
    set("timestamp", snapshot_text());
    set("action", TextParam(std::string(kViewSnapshots)));
    set("article", TextParam(Article(drive.name)));
  } else if (type == "sharedDriveSnapshotRestored" || type == "sharedDriveSnapshotRestorationFailed") {
    set("admin", UserParam(actor));
    set("timestamp", snapshot_text());
    set("article", TextParam(Article(drive.name)));
  } else if (type == "sharedDriveSnapshotsDeleted") {
    set("admin", UserParam(actor));
    set("number", TextParam(std::to_string(snapshots.size())));
    set("action", TextParam(std::string(kViewSnapshots)));
  } else if (type == "scheduledSharedDriveSnapshotTaken") {
    set("timestamp", TextParam(GetSnapshotTimestampText(snap.created_at)));
    // As with a snapshot taken by an admin, the event is dated by the snapshot.
    e.timestamp = snap.created_at;
  } else if (type == "sharedDriveSnapshotGenerationFailed") {
    set("admin", UserParam(actor));
    set("article", TextParam(Article(drive.name)));
  }
  return e;
}

// Remote backup.

SysEvent GenRemoteBackupTaskSysEvent(std::string type, const ConsoleUser& actor, const model::RemoteBackupTask& task) {
  return NewSysEvent(std::move(type), {{"admin", UserParam(actor)}, {"task", TaskParam(task)}});
}

SysEvent GenRemoteBackupTaskRunSysEvent(std::string type, const model::RemoteBackupTask& task) {
  // The run events that offer "Learn More". A new type that needs the action has to be added here;
  // otherwise its event carries the task alone. The set is static, so it is built once.
  static const std::set<std::string, std::less<>> kLearnMoreTypes = {
      "remoteBackupTaskRunFailed",
      "remoteBackupTaskRunAuthFailed",
      "remoteBackupTaskRunConnFailed",
      "remoteBackupTaskRunDstNotFound",
      "remoteBackupTaskRunMultiErrors",
      "remoteBackupTaskRunSrcNotFound",
      "remoteBackupTaskRunDrivesLocked",
      "remoteBackupDstDirRenameSucceeded",
      "remoteBackupTaskRunDstStorageFull",
      "remoteBackupTaskDstDirRenameFailed",
      "remoteBackupTaskRunB2LimitExceeded",
      "remoteBackupTaskDstDirRenameSkipped",
      "remoteBackupTaskRunRateLimitExceeded",
      "remoteBackupTaskDstDirConflictDetected",
      "remoteBackupTaskRunRemoteAccessDisabled",
      "remoteBackupTaskRunInvalidCloudCredentials",
  };
  std::optional<Param> action;
  // Must come before the type is moved into NewSysEvent below, which may leave the string empty.
  if (kLearnMoreTypes.contains(type)) action = TextParam(std::string(kLearnMore));
  return NewSysEvent(std::move(type), {{"task", TaskParam(task)}, {"action", action}});
}

// This type is not in the table of GenRemoteBackupTaskRunSysEvent, so building the event there
// would lose the action.
SysEvent GenRemoteBackupTaskRunPartiallySuccessfulSysEvent(const model::RemoteBackupTask& task) {
  return TaskOnly("remoteBackupTaskRunPartiallySuccessful", task);
}

// "Verify permission" takes the first action slot, so "Learn More" moves to "second_action".
SysEvent GenRemoteBackupTaskRunDrivesLockedSysEvent(std::string type, const model::RemoteBackupTask& task) {
  return NewSysEvent(std::move(type), {{"task", TaskParam(task)},
                                       {"action", TextParam("Verify permission")},
                                       {"second_action", TextParam(std::string(kLearnMore))}});
}

// Names the source server by its IP from the task's remote settings.
SysEvent GenRemoteBackupTaskRunRsyncSrcServerInaccessibleSysEvent(const model::RemoteBackupTask& task) {
  return NewSysEvent("remoteBackupTaskRunRsyncSrcServerInaccessible",
                     {{"task", TaskParam(task)},
                      {"action", TextParam(std::string(kLearnMore))},
                      {"source_server", TextParam(task.remote.ip)}});
}

// Only "rsync" is told apart; every other remote type is shown as "CIFS/SMB".
SysEvent GenRemoteBackupTaskRunInvalidServerCredentialsSysEvent(const model::RemoteBackupTask& task) {
  return NewSysEvent("remoteBackupTaskRunInvalidServerCredentials",
                     {{"task", TaskParam(task)},
                      {"action", TextParam(std::string(kLearnMore))},
                      {"server_type", TextParam(task.remote.type == "rsync" ? "Rsync" : "CIFS/SMB")}});
}

// This and the next two fix the type for the caller. The result matches that of
// GenRemoteBackupTaskRunSysEvent for the same type, since its table holds all three.
SysEvent GenRemoteBackupTaskDstDirRenameFailedSysEvent(const model::RemoteBackupTask& task) {
  return TaskOnly("remoteBackupTaskDstDirRenameFailed", task);
}
SysEvent GenRemoteBackupTaskDstDirConflictDetectedSysEvent(const model::RemoteBackupTask& task) {
  return TaskOnly("remoteBackupTaskDstDirConflictDetected", task);
}
SysEvent GenRemoteBackupTaskDstDirRenameSkippedSysEvent(const model::RemoteBackupTask& task) {
  return TaskOnly("remoteBackupTaskDstDirRenameSkipped", task);
}

// Encryption and Microsoft 365 tasks.

namespace {
// The entry keeps the drive's own text type, so a list can mix personal and shared drives and
// still tell them apart.
SysEventDataTextID DriveEntry(const EncryptionDrive& d) {
  return SysEventDataTextID{.id = d.id, .text = d.name, .type = d.text_type};
}
Param DriveEntryParam(const EncryptionDrive& d) { return Param{DriveEntry(d), {}}; }
// Gives task entries the Microsoft 365 task type, whether they stand alone or in a list.
SysEventDataTextID TaskEntry(const M365TaskInfo& t) {
  return SysEventDataTextID{.id = t.id, .text = t.name, .type = std::string(kTextM365Task)};
}
}  // namespace

// The key depends on the count: one drive goes under "drive", any other number under "drives" as a
// series. The type is not adjusted, so the caller must pass one that fits the count. An empty list
// still makes an event, with an empty "drives" param.
SysEvent GenDriveEncryptionSysEvent(std::string type, std::span<const EncryptionDrive> drives,
                                    const ConsoleUser& actor) {
  if (drives.size() == 1) {
    return NewSysEvent(std::move(type), {{"admin", UserParam(actor)}, {"drive", DriveEntryParam(drives.front())}});
  }
  std::vector<SysEventDataTextID> items;
  items.reserve(drives.size());
  for (const auto& d : drives) items.push_back(DriveEntry(d));
  return NewSysEvent(std::move(type), {{"admin", UserParam(actor)}, {"drives", SeriesList(items)}});
}

SysEvent GenDriveEncryptionFileNameErrorSysEvent(std::string type, std::int64_t number, const ConsoleUser& actor,
                                                 const EncryptionDrive& drive) {
  return NewSysEvent(std::move(type), {{"admin", UserParam(actor)},
                                       {"drive", DriveEntryParam(drive)},
                                       {"number", TextParam(std::to_string(number))}});
}

// The size arrives as finished text, so any rounding and unit are the caller's choice.
SysEvent GenDriveEncryptionNotEnoughSpaceErrorSysEvent(std::string type, std::string size, const ConsoleUser& actor,
                                                       const EncryptionDrive& drive) {
  return NewSysEvent(std::move(type), {{"admin", UserParam(actor)},
                                       {"drive", DriveEntryParam(drive)},
                                       {"size", TextParam(std::move(size))}});
}

SysEvent GenEncryptionAdminSysEvent(std::string type, const ConsoleUser& actor, const storage::Pool& pool) {
  return NewSysEvent(std::move(type), {{"admin", UserParam(actor)}, {"storagePool", PoolFormParam(pool)}});
}

// Offers an action but names no admin, unlike GenEncryptionAdminSysEvent.
SysEvent GenEncryptionVerifyPermissionActionSysEvent(std::string type, const storage::Pool& pool) {
  return NewSysEvent(std::move(type), {{"storagePool", PoolFormParam(pool)}, {"action", TextParam("verify permission")}});
}

// Follows the same rule as GenDriveEncryptionSysEvent: one task goes under "task", any other
// number under "tasks", and the type has to fit.
SysEvent GenM365TaskEncryptionSysEvent(std::string type, std::span<const M365TaskInfo> tasks,
                                       const ConsoleUser& actor) {
  if (tasks.size() == 1) {
    return NewSysEvent(std::move(type), {{"admin", UserParam(actor)}, {"task", Param{TaskEntry(tasks.front()), {}}}});
  }
  std::vector<SysEventDataTextID> items;
  items.reserve(tasks.size());
  for (const auto& t : tasks) items.push_back(TaskEntry(t));
  return NewSysEvent(std::move(type), {{"admin", UserParam(actor)}, {"tasks", SeriesList(items)}});
}

// Wraps the two strings in an M365TaskInfo so that TaskEntry makes the entry and the type is the
// same as in the other task events.
SysEvent GenM365TaskEncryptionOtherErrorSysEvent(std::string type, std::string task_id, std::string task_name,
                                                 const ConsoleUser& actor) {
  return NewSysEvent(std::move(type),
                     {{"admin", UserParam(actor)},
                      {"task", Param{TaskEntry(M365TaskInfo{std::move(task_id), std::move(task_name)}), {}}}});
}

// NFS, storage and share links.

SysEvent GenNFSResolveHostnameFailedSysEvent(std::span<const std::string> hostnames) {
  // With no hostnames there is nothing to report, so the caller gets a default event without
  // params.
  if (hostnames.empty()) return {};
  auto entry = [](const std::string& h) {
    // A hostname is its own identifier, so it serves as both id and text.
    return SysEventDataTextID{.id = h, .text = h, .type = std::string(kTextNFSClient)};
  };
  if (hostnames.size() == 1) {
    // Here the type follows the count: "nfsResolveHostnameFailed" with "hostname" for one, and
    // "nfsResolveHostnamesFailed" with "hostnames" for more.
    return NewSysEvent("nfsResolveHostnameFailed", {{"hostname", Param{entry(hostnames.front()), {}}}});
  }
  std::vector<SysEventDataTextID> items;
  items.reserve(hostnames.size());
  for (const auto& h : hostnames) items.push_back(entry(h));
  return NewSysEvent("nfsResolveHostnamesFailed", {{"hostnames", SeriesList(items)}});
}

SysEvent GenPoolActionSysEvent(std::string type, std::string pool_id, std::int64_t pool_number,
                               std::span<const storage::DiskName> disks) {
  // An event without disks would have nothing to name, so a default one is returned and the type
  // is dropped.
  if (disks.empty()) return {};
  return NewSysEvent(std::move(type), {{"pool", IDTextParam(std::move(pool_id), PoolText(pool_number))},
                                       {"disks", DiskList(disks)},
                                       {"action", TextParam(std::string(kControlPlaneStorage))}});
}

SysEvent GenCacheActionSysEvent(std::string type, std::string pool_id, std::int64_t pool_number, std::string_view mode,
                                bool with_action) {
  std::optional<Param> mode_param;
  // A mode without a text leaves "mode" out of the event. Otherwise the same text is used as id
  // and as label, so it is copied, not moved.
  if (auto text = CacheModeText(mode); !text.empty()) mode_param = IDTextParam(text, text);
  std::optional<Param> action;
  if (with_action) action = TextParam(std::string(kControlPlaneStorage));
  return NewSysEvent(std::move(type), {{"pool", IDTextParam(std::move(pool_id), PoolText(pool_number))},
                                       {"mode", mode_param},
                                       {"action", action}});
}

// One event covers several pools: the text names them all, but a param has room for one id, so the
// first pool's is used, or an empty one if there are none. The mode is fixed to "read-only".
SysEvent GenCacheActionSysEventForZFS(std::string type, std::span<const std::string> pool_ids,
                                      std::span<const std::int64_t> pool_numbers, bool with_action) {
  std::optional<Param> action;
  if (with_action) action = TextParam(std::string(kControlPlaneStorage));
  return NewSysEvent(std::move(type),
                     {{"pool", IDTextParam(pool_ids.empty() ? std::string() : pool_ids.front(),
                                           FormatStoragePoolsText(pool_numbers))},
                      {"mode", IDTextParam("read-only", "read-only")},
                      {"action", action}});
}

// "disk" is the spare and "disks" the drives it is reported against. Without any such drives a
// default event is returned.
SysEvent GenGlobalHotSpareSectorFormatNotSupportedSysEvent(const storage::DiskName& spare, std::string sector_format,
                                                           std::span<const storage::DiskName> disks) {
  if (disks.empty()) return {};
  return NewSysEvent("storageGlobalSpareSectorNotSupported",
                     {{"disk", IDTextParam(spare.slot_id, spare.String())},
                      {"sectorFormat", TextParam(std::move(sector_format))},
                      {"disks", DiskList(disks)}});
}

SysEvent GenSharedLinkAuthAttemptSysEvent(const model::FileSharing* link, std::string address, bool accessed,
                                          std::optional<std::int64_t> limit) {
  if (link == nullptr) return {};
  // A successful access decides the type first. After a failed one, a given limit means that the
  // link was removed, and no limit means a plain failed attempt.
  std::string type = accessed ? "sharedLinkAccessed"
                              : (limit ? "sharedLinkRemovedDueToTooManyFailedAttempts" : "sharedLinkAccessFailed");
  std::string base;
  // Both the id and the loaded drive are needed, as the name comes from the drive. Failing that,
  // the link's creator gives the base, for example "Ann's Drive"; with neither, no event can be
  // described.
  if (link->shared_drive_id && link->shared_drive) {
    base = link->shared_drive->name;
  } else if (link->created_by_user) {
    base = fmt::format("{}'s Drive", link->created_by_user->Name());
  } else {
    return {};
  }
  const std::filesystem::path resource(link->resource_path);
  // relative_path() drops the leading slash; with it, the / operator would discard the base.
  // "/docs/new/a.txt" under "Ann's Drive" gives "Ann's Drive/docs/new".
  std::string dir = (std::filesystem::path(base) / resource.relative_path().parent_path()).lexically_normal().generic_string();
  // A file at the top of the drive has an empty parent, and joining that leaves "Ann's Drive/", so
  // the slash is cut. The size check keeps a lone "/" whole.
  if (dir.size() > 1 && dir.ends_with('/')) dir.pop_back();
  std::string file = resource.filename().generic_string();
  std::optional<Param> limit_param;
  // Depends only on the limit being given, so a successful access that comes with one carries it
  // too.
  if (limit) limit_param = TextParam(std::to_string(*limit));
  // The link's id is attached to the file name; the directory is text alone.
  return NewSysEvent(std::move(type), {{"resourceDir", TextParam(std::move(dir))},
                                       {"resourceFile", IDTextParam(S(link->id), std::move(file))},
                                       {"address", TextParam(std::move(address))},
                                       {"limit", limit_param}});
}

SysEvent GenUSBDriveSysEvent(std::string type, std::string drive_id, std::string drive_name) {
  // Without an id the drive can't be identified, so the event goes out with its type only and the
  // name is ignored.
  if (drive_id.empty()) return NewSysEvent(std::move(type), {});
  return NewSysEvent(std::move(type), {{"drive", IDTextParam(std::move(drive_id), std::move(drive_name))}});
}

// The switch is told by the type alone; the params are the same for on and off.
SysEvent GenFileSharingSwitchSysEvent(bool enabled, const ConsoleUser& user) {
  return NewSysEvent(enabled ? "fileSharingEnabled" : "fileSharingDisabled", {{"user", UserParam(user)}});
}

}  // namespace tavix::systemevent
