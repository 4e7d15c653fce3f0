/*
 * Turns events on files, drives and snapshots into FileActivity records and puts them on the
 * service's queue. An item report resolves its path to a drive location and a parent folder inode,
 * encodes any details as a protobuf message and enqueues the result of itemRecord; reports on a
 * whole drive use driveRecord and need no path lookup. The public reports return nothing: when a
 * step fails, the failure goes to the log and the record is dropped, so the caller's own operation
 * carries on.
 */
#include "internal/fileactivity/client.h"

#include <filesystem>
#include <set>
#include <utility>

namespace tavix::fileactivity {
namespace {

// Fractions are cut off, not rounded: 1.9 seconds after the epoch gives 1.
std::int64_t UnixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The details in wire form; false when they cannot be encoded.
bool Encode(const google::protobuf::Message& m, std::string& out) { return m.SerializeToString(&out); }

// Encode reports only success or failure, so this supplies one fixed error text for the callers to
// log or wrap.
pellix::Error EncodeError() { return pellix::Errorf("the details cannot be encoded"); }

// A report whose item went (moved, trashed or removed) before it was looked at is
// dropped at info level: nothing failed here, the item's own move or delete is reported
// by whoever made it. Any other failure is one of ours.
template <typename... Args>
void LogDropped(const pellix::logger::Logger& log, const pellix::Error& err, fmt::format_string<Args...> f,
                Args&&... args) {
  // The error only picks the level here. Its text reaches the log only when the caller also passes
  // it as a format argument.
  const auto level = pellix::Is(err, pellix::kNotFound) ? pellix::logger::Level::kInfo : pellix::logger::Level::kError;
  // The text is put together only when the log writes this level.
  if (log.Writes(level)) log.Log(level, fmt::format(f, std::forward<Args>(args)...));
}

// Normalising works on the text alone and does not touch the disk: "/d/a" with "./b" gives
// "/d/a/b".
std::string Join(const std::string& dir, const std::string& name) {
  return (std::filesystem::path(dir) / name).lexically_normal().string();
}

// What makes two permission entries of one principal the same. The defaulted comparison gives the
// ordering that std::set needs, so a field added here also takes part in finding duplicates.
struct EntryKey {
  bool deny;
  std::uint32_t mask;
  std::uint32_t scope;
  auto operator<=>(const EntryKey&) const = default;
};

}  // namespace

// Only fills in a record: no lookup, no queueing. The time is passed in so that the two records of
// one move or copy can share it, and the folder inode is separate because ReportDownloads already
// knows it from the folder. The Previous fields and ignoreSystemEvent are left for the caller to
// set.
FileActivity Client::itemRecord(WallTime at, const std::string& user_id, const DriveFileWithInfo& f,
                                std::uint64_t dir_ino, Action action, std::int32_t sub, std::string data) const {
  FileActivity a;
  a.CreatedAt = at;
  a.UserID = user_id;
  a.action = action;
  a.SubAction = sub;
  a.IsSharedDrive = f.IsSharedDrive;
  a.DriveID = f.DriveID;
  a.root_type = f.root_type;
  a.Path = f.Path;
  a.IsDir = f.is_dir;
  a.Ino = f.ino;
  a.DirIno = dir_ino;
  a.Data = std::move(data);
  a.source = source_;
  return a;
}

// For events on a whole drive: path, inodes, root type and sub-action are not set. It takes the
// current time itself, so a caller that needs a particular time must overwrite CreatedAt, as
// ReportCopiedFromSnapshot does.
FileActivity Client::driveRecord(const std::string& user_id, const std::string& drive_id, bool shared, Action action,
                                 std::string data) const {
  FileActivity a;
  a.CreatedAt = svc_->Now();
  a.UserID = user_id;
  a.action = action;
  a.IsSharedDrive = shared;
  a.DriveID = drive_id;
  a.Data = std::move(data);
  a.source = source_;
  return a;
}

// Returns its failure instead of logging it, which leaves the wording and level to simple. Nothing
// is queued unless both lookups succeed.
pellix::Status Client::reportData(const std::string& user_id, const std::string& path, Action action,
                                  std::int32_t sub_action, std::string data) {
  // Taken before the lookups, so the record carries the time of the report and not the time the
  // lookups ended.
  const auto at = svc_->Now();
  auto f = svc_->newDriveFileWithInfo(path);
  if (!f) return pellix::Fail(pellix::Wrap(std::move(f).error(), "get drive info failed"));
  auto dir = Service::DirInodeNumber(*f);
  if (!dir) return pellix::Fail(pellix::Wrap(std::move(dir).error(), "get dir inode failed"));
  svc_->Enqueue(itemRecord(at, user_id, *f, *dir, action, sub_action, std::move(data)));
  return pellix::Ok();
}

// The common end of the reports about one path. The details are moved onward, so the log line
// names the action, sub-action, user and path but not the details.
void Client::simple(const std::string& user_id, const std::string& path, Action action, std::int32_t sub_action,
                    std::string data) {
  if (auto st = reportData(user_id, path, action, sub_action, std::move(data)); !st) {
    LogDropped(*svc_->Log(), st.error(), "report activity failed({}, {}, {}, {}): {}", String(action), sub_action, user_id,
               path, st.error().message());
  }
}

void Client::ReportCreate(const std::string& user_id, const std::string& path) {
  simple(user_id, path, ACTION_CREATE, Create_Action_UNSPECIFIED);
}
void Client::ReportUpload(const std::string& user_id, const std::string& path) {
  simple(user_id, path, ACTION_CREATE, Create_Action_UPLOAD);
}

// Uses the same action and sub-action as ReportUpload; the guest's name in the details is what
// sets the two apart.
void Client::ReportGuestUpload(const std::string& user_id, const std::string& guest_name, const std::string& path) {
  Create_Upload m;
  m.set_guest_name(guest_name);
  std::string data;
  if (!Encode(m, data)) {
    svc_->Log()->Error("marshal guest upload data failed({}, {}): {}", user_id, path, EncodeError().message());
    return;
  }
  simple(user_id, path, ACTION_CREATE, Create_Action_UPLOAD, std::move(data));
}

void Client::ReportGuestFolderCreate(const std::string& user_id, const std::string& guest_name,
                                     const std::string& path) {
  // The encoded bytes carry no type name, so whoever decodes them must know the message type from
  // elsewhere. Keep the message paired with its action and sub-action when changing either.
  Create_Create m;
  m.set_guest_name(guest_name);
  std::string data;
  if (!Encode(m, data)) {
    svc_->Log()->Error("marshal guest folder create data failed({}, {}): {}", user_id, path, EncodeError().message());
    return;
  }
  simple(user_id, path, ACTION_CREATE, Create_Action_UNSPECIFIED, std::move(data));
}

void Client::ReportEdit(const std::string& user_id, const std::string& path) {
  simple(user_id, path, ACTION_EDIT, 0);
}
void Client::ReportPermissionUpdated(const std::string& user_id, const std::string& path) {
  simple(user_id, path, ACTION_PERMISSION_UPDATE, 0);
}

namespace {
// The permission details in wire form, or the failure logged with the common text.
std::optional<std::string> PermissionData(const PermissionUpdate& m, const pellix::logger::LoggerPtr& log,
                                          const std::string& user_id, const std::string& path) {
  std::string data;
  // A message with nothing set encodes to an empty string, which is a valid result. That is why
  // failure is told by nullopt and not by an empty string.
  if (!Encode(m, data)) {
    log->Error("marshal permission update data failed({}, {}): {}", user_id, path, EncodeError().message());
    return std::nullopt;
  }
  return data;
}
}  // namespace

// A refused change is filed under the same action as a successful one; the error field in the
// details marks it as refused.
void Client::ReportPermissionUpdateFailed(const std::string& user_id, const std::string& path) {
  PermissionUpdate m;
  m.set_error(ERROR_ACCESS_DENIED);
  if (auto data = PermissionData(m, svc_->Log(), user_id, path)) {
    simple(user_id, path, ACTION_PERMISSION_UPDATE, 0, std::move(*data));
  }
}

// Both directions share one action, so the enum value in the details is the only record of whether
// inheritance was turned on or off.
void Client::ReportInheritanceSet(const std::string& user_id, const std::string& path, bool enabled) {
  PermissionUpdate m;
  m.set_inheritance(enabled ? PermissionUpdate_Inheritance_INHERITANCE_ENABLED
                            : PermissionUpdate_Inheritance_INHERITANCE_DISABLED);
  if (auto data = PermissionData(m, svc_->Log(), user_id, path)) {
    simple(user_id, path, ACTION_PERMISSION_UPDATE, 0, std::move(*data));
  }
}

// Sets the flag alone and lists no entries, so the record says that the children were replaced but
// not with what.
void Client::ReportPermissionsReplaced(const std::string& user_id, const std::string& path) {
  PermissionUpdate m;
  m.set_replaced_children(true);
  if (auto data = PermissionData(m, svc_->Log(), user_id, path)) {
    simple(user_id, path, ACTION_PERMISSION_UPDATE, 0, std::move(*data));
  }
}

// Records one principal per call, the one of the first entry. Its duplicate entries are dropped,
// at most 10 distinct ones are stored, and the total counts them all. With 12 distinct entries and
// one repeat for A, plus two entries for B, the record holds 10 entries and a total of 12, and the
// warning speaks of 2 principals.
void Client::ReportPermissionSet(const std::string& user_id, const std::string& path,
                                 const std::vector<PermissionEntry>& entries) {
  // Without entries there is nothing to record, and front() below needs at least one.
  if (entries.empty()) return;
  auto key_of = [](const PermissionEntry& e) {
    // The prefixes keep a principal known by id apart from one known by name, even when the two
    // strings are equal.
    return e.user_id().empty() ? "name:" + e.name() : "user:" + e.user_id();
  };
  const std::string recorded = key_of(entries.front());
  std::set<std::string> others;
  std::set<EntryKey> seen;
  PermissionUpdate m;
  std::uint32_t total = 0;
  for (const auto& e : entries) {
    const std::string k = key_of(e);
    // Entries of other principals are gathered for the warning only and never reach the record.
    if (k != recorded) {
      others.insert(k);
      continue;
    }
    // An entry without a scope counts as equal to one whose scope is 0.
    const EntryKey id{e.deny(), e.mask(), e.has_scope() ? e.scope() : 0};
    // insert gives false when the same deny, mask and scope were seen before, so a repeat is
    // neither stored nor counted.
    if (!seen.insert(id).second) continue;
    ++total;
    // The total has already been raised at this point, so a reader can tell from it that entries
    // beyond the tenth were left out.
    if (m.entries_size() < 10) *m.add_entries() = e;
  }
  m.set_total_entries(total);
  if (!others.empty()) {
    // The set holds only the principals that were passed over, hence the added one for the
    // recorded principal.
    svc_->Log()->Warn("permission activity: web edit of {} changed {} principals, logging only the first", path,
                      others.size() + 1);
  }
  if (auto data = PermissionData(m, svc_->Log(), user_id, path)) {
    simple(user_id, path, ACTION_PERMISSION_UPDATE, 0, std::move(*data));
  }
}

void Client::ReportOwnershipChanged(const std::string& user_id, const std::string& path,
                                    const std::string& new_owner_id) {
  OwnershipChange m;
  m.set_new_owner_id(new_owner_id);
  std::string data;
  if (!Encode(m, data)) {
    svc_->Log()->Error("marshal ownership change data failed({}, {}): {}", user_id, path, EncodeError().message());
    return;
  }
  // The details hold only the new owner; the previous one is not recorded.
  simple(user_id, path, ACTION_OWNERSHIP_CHANGE, 0, std::move(data));
}

void Client::ReportCreateShareLink(const std::string& user_id, const std::string& path) {
  simple(user_id, path, ACTION_INFO, Info_Action_CREATE_SHARE_LINK);
}
void Client::ReportUpdateShareLink(const std::string& user_id, const std::string& path) {
  simple(user_id, path, ACTION_INFO, Info_Action_UPDATE_SHARE_LINK);
}
void Client::ReportRemoveShareLink(const std::string& user_id, const std::string& path) {
  simple(user_id, path, ACTION_INFO, Info_Action_REMOVE_SHARE_LINK);
}
void Client::ReportItemExpired(const std::string& path) {
  // No user is passed in for an expiry, so the record is filed under the system user id.
  simple(std::string(kSystemUserID), path, ACTION_ITEM_EXPIRED, 0);
}

// A lock without an end is written as an explicit forever flag, so a reader need not read meaning
// into an absent time. The drive id serves the failure log only: the drive in the record comes
// from looking up the path.
void Client::ReportItemLocked(const tvorm::Uuid& user_id, const tvorm::Uuid& drive_id, const std::string& path,
                              const std::string& lock_status, std::optional<std::chrono::system_clock::time_point> until,
                              std::optional<AutoLockRule> rule) {
  ItemLocked m;
  m.set_lock_status(lock_status);
  if (until) {
    m.set_expired_at(UnixSeconds(*until));
  } else {
    m.set_forever(true);
  }
  if (rule) {
    // A rule that locks on close sets only the immediate flag, and its idle value and unit are
    // ignored. Otherwise both idle fields are copied.
    if (rule->on_close) {
      m.set_idle_immediately(true);
    } else {
      m.set_idle_value(rule->idle_value);
      m.set_idle_unit(rule->idle_unit);
    }
  }
  const std::string user = tvorm::ToString(user_id);
  std::string data;
  if (!Encode(m, data)) {
    svc_->Log()->Error("marshal item locked data failed({}, {}, {}): {}", user, tvorm::ToString(drive_id), path,
                       EncodeError().message());
    return;
  }
  simple(user, path, ACTION_ITEM_LOCKED, 0, std::move(data));
}

// The new and the previous end are encoded in the same way, each as either a time or a forever
// flag. An item locked until second 1000 and now locked without end gives forever and
// previous_expired_at 1000. As with locking, drive_id appears only in the failure log.
void Client::ReportItemRetentionExtended(const tvorm::Uuid& user_id, const tvorm::Uuid& drive_id,
                                         const std::string& path,
                                         std::optional<std::chrono::system_clock::time_point> until,
                                         std::optional<std::chrono::system_clock::time_point> previous) {
  ItemRetentionExtended m;
  if (until) {
    m.set_expired_at(UnixSeconds(*until));
  } else {
    m.set_forever(true);
  }
  if (previous) {
    m.set_previous_expired_at(UnixSeconds(*previous));
  } else {
    m.set_previous_forever(true);
  }
  const std::string user = tvorm::ToString(user_id);
  std::string data;
  if (!Encode(m, data)) {
    svc_->Log()->Error("marshal item retention extended data failed({}, {}, {}): {}", user, tvorm::ToString(drive_id),
                       path, EncodeError().message());
    return;
  }
  simple(user, path, ACTION_ITEM_RETENTION_EXTENDED, 0, std::move(data));
}

// Writes one record per name, all with the same time. The folder is looked up once: if that fails
// the whole report is dropped, while a name that fails is logged and skipped and the rest go on.
void Client::ReportDownloads(const std::string& user_id, const std::string& folder,
                             const std::vector<std::string>& names) {
  const auto at = svc_->Now();
  auto dir = svc_->newDriveFileWithInfo(folder);
  if (!dir) {
    LogDropped(*svc_->Log(), dir.error(), "report files download failed({}, {}): {}", user_id, folder,
               pellix::Wrap(dir.error(), "get dir file failed").message());
    return;
  }
  for (const auto& name : names) {
    // Built on the full path that the lookup returned, not on the folder string the caller gave.
    const std::string p = Join(dir->fullPath, name);
    auto f = svc_->newDriveFileWithInfo(p);
    if (!f) {
      LogDropped(*svc_->Log(), f.error(), "get file '{}' with info for download activity failed: {}", p, f.error().message());
      continue;
    }
    // Path, inode and directory flag stay those of the item, while the drive fields are taken from
    // the folder, so all records of one download name the same drive.
    DriveFileWithInfo loc = *f;
    loc.IsSharedDrive = dir->IsSharedDrive;
    loc.DriveID = dir->DriveID;
    loc.root_type = dir->root_type;
    // The folder's own inode serves as the parent inode, which saves a DirInodeNumber call for
    // each file.
    svc_->Enqueue(itemRecord(at, user_id, loc, dir->ino, ACTION_INFO, Info_Action_DOWNLOAD, {}));
  }
}

// Expects the item to be at dst already, since its inode and directory flag are read there. The
// source is resolved to a location only. A move within one drive gives one record, and a move
// between drives gives two. All lookups come before the first Enqueue, so a failed one leaves no
// partial report.
void Client::ReportMove(const std::string& user_id, const std::string& src, const std::string& dst) {
  auto fail = [&](const pellix::Error& err) {
    LogDropped(*svc_->Log(), err, "report file move failed({}, {}, {}): {}", user_id, src, dst, err.message());
  };
  const auto at = svc_->Now();
  auto from = svc_->newDriveFile(src);
  if (!from) return fail(pellix::Wrap(std::move(from).error(), "get source drive info failed"));
  auto to = svc_->newDriveFileWithInfo(dst);
  if (!to) return fail(pellix::Wrap(std::move(to).error(), "get destination drive info failed"));
  auto dir = Service::DirInodeNumber(*to);
  if (!dir) return fail(pellix::Wrap(std::move(dir).error(), "get dir inode failed"));
  // The source's parent inode is required as well: when it cannot be found the whole move goes
  // unreported, the destination side included.
  auto prev_dir = Service::DirInodeNumber(*from);
  if (!prev_dir) return fail(pellix::Wrap(std::move(prev_dir).error(), "get previous dir inode failed"));
  // Within one drive a single record carries both places: the new one in the ordinary fields, the
  // old one in the Previous fields.
  if (from->DriveID == to->DriveID) {
    FileActivity a = itemRecord(at, user_id, *to, *dir, ACTION_MOVE, 0, {});
    a.PreviousRootType = static_cast<std::int32_t>(from->root_type);
    a.PreviousPath = from->Path;
    a.PreviousDirIno = *prev_dir;
    svc_->Enqueue(std::move(a));
    return;
  }
  // Between drives each side gets its own record pointing at the other. Moving /a from drive X to
  // /b on drive Y gives a create on Y that names X and /a, and a delete on X that names Y and /b.
  Create_MoveFromOtherDrive in;
  in.set_src_drive_id(from->DriveID);
  in.set_src_path(from->Path);
  Delete_MoveToOtherDrive out;
  out.set_dst_drive_id(to->DriveID);
  out.set_dst_path(to->Path);
  std::string in_data, out_data;
  // Both messages are encoded before either record is queued, so a failure here cannot leave a
  // create without its delete.
  if (!Encode(in, in_data) || !Encode(out, out_data)) {
    return fail(pellix::Wrap(EncodeError(), "marshal data failed"));
  }
  svc_->Enqueue(itemRecord(at, user_id, *to, *dir, ACTION_CREATE, Create_Action_MOVE_FROM_OTHER_DRIVE,
                           std::move(in_data)));
  DriveFileWithInfo old;
  // Copies only the location part. The directory flag then comes from the destination, as a move
  // does not turn a file into a folder, and the inode is set to 0 because the source was resolved
  // without one.
  static_cast<DriveFile&>(old) = *from;
  old.is_dir = to->is_dir;
  old.ino = 0;
  FileActivity del = itemRecord(at, user_id, old, *prev_dir, ACTION_DELETE, Delete_Action_MOVE_TO_OTHER_DRIVE,
                                std::move(out_data));
  // Set on the delete half only, and only when both drives are shared; the create record above
  // keeps the default.
  del.ignoreSystemEvent = from->IsSharedDrive && to->IsSharedDrive;
  svc_->Enqueue(std::move(del));
}

// Unlike a move, the source is still there, so both ends are looked up in full. The result is two
// records even within one drive: an info record on the source that says where the copy went, and a
// create record on the destination that says where it came from.
void Client::ReportCopy(const std::string& user_id, const std::string& src, const std::string& dst) {
  auto fail = [&](const pellix::Error& err) {
    LogDropped(*svc_->Log(), err, "report file copy failed({}, {}, {}): {}", user_id, src, dst, err.message());
  };
  const auto at = svc_->Now();
  auto from = svc_->newDriveFileWithInfo(src);
  if (!from) return fail(pellix::Wrap(std::move(from).error(), "get source drive info failed"));
  auto to = svc_->newDriveFileWithInfo(dst);
  if (!to) return fail(pellix::Wrap(std::move(to).error(), "get destination drive info failed"));
  auto src_dir = Service::DirInodeNumber(*from);
  if (!src_dir) return fail(pellix::Wrap(std::move(src_dir).error(), "get source dir inode failed"));
  auto dir = Service::DirInodeNumber(*to);
  if (!dir) return fail(pellix::Wrap(std::move(dir).error(), "get dir inode failed"));
  Info_Copied copied;
  copied.set_dst_drive_id(to->DriveID);
  copied.set_dst_path(to->Path);
  Create_Copy created;
  created.set_src_drive_id(from->DriveID);
  created.set_src_path(from->Path);
  std::string copied_data, created_data;
  // As in ReportMove, both encodings must succeed before the first record is queued.
  if (!Encode(copied, copied_data) || !Encode(created, created_data)) {
    return fail(pellix::Wrap(EncodeError(), "marshal data failed"));
  }
  svc_->Enqueue(itemRecord(at, user_id, *from, *src_dir, ACTION_INFO, Info_Action_COPIED, std::move(copied_data)));
  FileActivity c = itemRecord(at, user_id, *to, *dir, ACTION_CREATE, Create_Action_COPY, std::move(created_data));
  // Here the flag goes on the create record, whereas ReportMove puts it on the delete record.
  c.ignoreSystemEvent = from->IsSharedDrive && to->IsSharedDrive;
  svc_->Enqueue(std::move(c));
}

// The two sides are recorded differently: the destination as an item with path and inodes, the
// source as an event on its drive, with the item's path in the details only. The snapshot is
// looked up first because both messages carry its creation time. Failures are warnings here,
// whatever their cause.
void Client::ReportCopiedFromSnapshot(const std::string& user_id, const std::string& src_drive_id,
                                      const std::string& snapshot_id, const std::string& src_path,
                                      const std::string& dst) {
  auto fail = [&](const pellix::Error& err) {
    svc_->Log()->Warn("report copy items from snapshot failed({}, {}, {}): {}", user_id, snapshot_id, dst,
                      err.message());
  };
  auto snap = svc_->GetSnapshot(snapshot_id);
  if (!snap) return fail(pellix::Wrap(std::move(snap).error(), "get snapshot failed"));
  const auto at = svc_->Now();
  auto to = svc_->newDriveFileWithInfo(dst);
  if (!to) return fail(pellix::Wrap(std::move(to).error(), "get drive info failed"));
  auto dir = Service::DirInodeNumber(*to);
  if (!dir) return fail(pellix::Wrap(std::move(dir).error(), "get dir inode failed"));
  CopiedFromSnapshotDestination d;
  d.set_snapshot_id(snapshot_id);
  d.set_snapshot_timestamp(UnixSeconds(snap->created_at));
  d.set_source_path(src_path);
  d.set_source_drive_id(src_drive_id);
  std::string d_data;
  if (!Encode(d, d_data)) return fail(pellix::Wrap(EncodeError(), "marshal destination data failed"));
  FileActivity dest = itemRecord(at, user_id, *to, *dir, ACTION_COPIED_FROM_SNAPSHOT_DESTINATION, 0, std::move(d_data));
  // Set whatever the kind of drive, unlike in ReportCopy, where it depends on both drives being
  // shared.
  dest.ignoreSystemEvent = true;
  svc_->Enqueue(std::move(dest));
  CopiedFromSnapshotSource s;
  s.set_snapshot_id(snapshot_id);
  s.set_snapshot_timestamp(UnixSeconds(snap->created_at));
  s.set_source_path(src_path);
  s.set_dst_drive_id(to->DriveID);
  s.set_dst_path(to->Path);
  std::string s_data;
  if (!Encode(s, s_data)) return fail(pellix::Wrap(EncodeError(), "marshal source data failed"));
  // The source drive is marked as shared without a check, since the caller passes no flag for it.
  FileActivity source = driveRecord(user_id, src_drive_id, true, ACTION_COPIED_FROM_SNAPSHOT_SOURCE, std::move(s_data));
  // driveRecord stamped its own, later time; this puts the same time on both records of the copy.
  source.CreatedAt = at;
  svc_->Enqueue(std::move(source));
}

// The common end of the restore reports. The details arrive as the protobuf base class, so a
// single function can encode either message, and the sub-action must be the one that belongs to
// the message passed.
void Client::reportRestoreCreate(const pellix::Context& ctx, const std::string& user_id, const std::string& path,
                                 Create_Action sub, const google::protobuf::Message& details) {
  auto fail = [&](const pellix::Error& err) {
    LogDropped(*svc_->Log(), err, "report file restore {} failed({}, {}): {}", String(sub), user_id, path, err.message());
  };
  const auto at = svc_->Now();
  auto f = svc_->newDriveFileWithInfo(path);
  if (!f) return fail(pellix::Wrap(std::move(f).error(), "get drive info failed"));
  auto dir = Service::DirInodeNumber(*f);
  if (!dir) return fail(pellix::Wrap(std::move(dir).error(), "get dir inode failed"));
  std::string data;
  if (!Encode(details, data)) return fail(pellix::Wrap(EncodeError(), "marshal data failed"));
  // The context is looked at once, just before queueing: a report whose context has ended by then
  // is logged and dropped, even though every lookup succeeded.
  if (ctx.Done()) return fail(ctx.Err());
  svc_->Enqueue(itemRecord(at, user_id, *f, *dir, ACTION_CREATE, sub, std::move(data)));
}

void Client::ReportSnapshotRestoreFile(const std::string& user_id, const std::string& snapshot_id,
                                       const std::string& path) {
  auto snap = svc_->GetSnapshot(snapshot_id);
  // Logged here because the snapshot's time and name are part of the details, so without them
  // reportRestoreCreate is not reached.
  if (!snap) {
    svc_->Log()->Error("get snapshot for snapshot restore file activity failed({}, {}): {}", user_id, path,
                       snap.error().message());
    return;
  }
  Create_SnapshotRestore m;
  m.set_snapshot_id(snapshot_id);
  m.set_snapshot_timestamp(UnixSeconds(snap->created_at));
  m.set_snapshot_name(snap->name);
  reportRestoreCreate(pellix::Context::Background(), user_id, path, Create_Action_RESTORE_FROM_SNAPSHOT, m);
}

void Client::ReportXQSBackupRestore(const pellix::Context& ctx, const std::string& user_id, const std::string& path,
                                    const std::string& task_id, const std::string& task_name,
                                    std::chrono::system_clock::time_point version) {
  Create_XqsBackupRestore m;
  m.set_task_id(task_id);
  m.set_task_name(task_name);
  // The version of the backup is stored in the snapshot_timestamp field, in whole seconds.
  m.set_snapshot_timestamp(UnixSeconds(version));
  reportRestoreCreate(ctx, user_id, path, Create_Action_RESTORE_FROM_XQS_BACKUP, m);
}

// Made to work when the item itself is already gone: the path is resolved without item info, and
// the caller says whether it was a folder. The parent's inode is still needed, so a delete whose
// parent cannot be resolved is dropped.
void Client::reportDelete(const std::string& user_id, const std::string& path, bool is_dir, Delete_Action sub) {
  auto fail = [&](const pellix::Error& err) {
    LogDropped(*svc_->Log(), err, "report file delete failed({}, {}): {}", user_id, path, err.message());
  };
  const auto at = svc_->Now();
  auto f = svc_->newDriveFile(path);
  if (!f) return fail(pellix::Wrap(std::move(f).error(), "get drive info failed"));
  auto dir = Service::DirInodeNumber(*f);
  if (!dir) return fail(pellix::Wrap(std::move(dir).error(), "get dir inode failed"));
  DriveFileWithInfo loc;
  static_cast<DriveFile&>(loc) = *f;
  loc.is_dir = is_dir;
  // No inode was read for the item, so the record holds 0. Readers have to match deletes by drive
  // and path.
  loc.ino = 0;
  svc_->Enqueue(itemRecord(at, user_id, loc, *dir, ACTION_DELETE, sub, {}));
}

void Client::ReportDelete(const std::string& user_id, const std::string& path, bool is_dir) {
  reportDelete(user_id, path, is_dir, Delete_Action_UNSPECIFIED);
}
void Client::ReportPermanentDelete(const std::string& user_id, const std::string& path, bool is_dir) {
  reportDelete(user_id, path, is_dir, Delete_Action_PERMANENT);
}

// The at argument is the snapshot's own time and goes into the details. The record's CreatedAt is
// set separately by driveRecord, so the two can differ.
void Client::ReportTakeSnapshot(const std::string& user_id, const std::string& drive_id,
                                const std::string& snapshot_id, std::chrono::system_clock::time_point at,
                                bool shared) {
  TakeSnapshot m;
  m.set_snapshot_id(snapshot_id);
  m.set_snapshot_timestamp(UnixSeconds(at));
  std::string data;
  if (!Encode(m, data)) {
    svc_->Log()->Error("report take snapshot failed({}, {}): {}", user_id, drive_id,
                       pellix::Wrap(EncodeError(), "marshal data failed").message());
    return;
  }
  svc_->Enqueue(driveRecord(user_id, drive_id, shared, ACTION_TAKE_SNAPSHOT, std::move(data)));
}

void Client::ReportSystemUserTakeSnapshot(const std::string& drive_id, const std::string& snapshot_id,
                                          std::chrono::system_clock::time_point at, bool shared) {
  ReportTakeSnapshot(std::string(kSystemUserID), drive_id, snapshot_id, at, shared);
}

void Client::ReportRestoreSnapshot(const std::string& user_id, const std::string& drive_id,
                                   const std::string& snapshot_id, bool shared) {
  auto fail = [&](const pellix::Error& err) {
    svc_->Log()->Error("report restore snapshot failed({}, {}): {}", user_id, drive_id, err.message());
  };
  // The caller gives only the id. Time and name come from the lookup, so a snapshot that cannot be
  // found means no record.
  auto snap = svc_->GetSnapshot(snapshot_id);
  if (!snap) return fail(pellix::Wrap(std::move(snap).error(), "get snapshot failed"));
  RestoreSnapshot m;
  m.set_snapshot_id(snapshot_id);
  m.set_snapshot_timestamp(UnixSeconds(snap->created_at));
  m.set_snapshot_name(snap->name);
  std::string data;
  if (!Encode(m, data)) return fail(pellix::Wrap(EncodeError(), "marshal data failed"));
  svc_->Enqueue(driveRecord(user_id, drive_id, shared, ACTION_RESTORE_SNAPSHOT, std::move(data)));
}

namespace {
// Works for any message with a snapshot id and timestamp. On failure it returns nullopt without
// logging; reportDriveLevel does that, as it knows the user and the drive.
template <typename M>
std::optional<std::string> SnapshotData(const std::string& snapshot_id, std::chrono::system_clock::time_point at) {
  M m;
  m.set_snapshot_id(snapshot_id);
  m.set_snapshot_timestamp(UnixSeconds(at));
  std::string data;
  if (!Encode(m, data)) return std::nullopt;
  return data;
}

// As SnapshotData, with the end of the lock added: a time when there is one, otherwise the forever
// flag.
template <typename M>
std::optional<std::string> ImmutableData(const std::string& snapshot_id, std::chrono::system_clock::time_point at,
                                         std::optional<std::chrono::system_clock::time_point> until) {
  M m;
  m.set_snapshot_id(snapshot_id);
  m.set_snapshot_timestamp(UnixSeconds(at));
  if (until) {
    m.set_expired_at(UnixSeconds(*until));
  } else {
    m.set_forever(true);
  }
  std::string data;
  if (!Encode(m, data)) return std::nullopt;
  return data;
}
}  // namespace

// Takes the optional as the helpers return it, so callers can pass the result straight in. Nullopt
// is logged under the caller's failure text and nothing is queued.
void Client::reportDriveLevel(const std::string& user, const std::string& drive, bool shared, Action action,
                              std::optional<std::string> data, std::string_view failure) {
  if (!data) {
    svc_->Log()->Error("{}({}, {}): marshal data failed: {}", failure, user, drive, EncodeError().message());
    return;
  }
  svc_->Enqueue(driveRecord(user, drive, shared, action, std::move(*data)));
}

void Client::ReportLockSnapshot(const tvorm::Uuid& user_id, const tvorm::Uuid& drive_id,
                                const std::string& snapshot_id, std::chrono::system_clock::time_point at,
                                bool shared) {
  // The template argument chooses the message type and has to change together with the action,
  // since nothing else ties the two.
  reportDriveLevel(tvorm::ToString(user_id), tvorm::ToString(drive_id), shared, ACTION_LOCK_SNAPSHOT,
                   SnapshotData<LockSnapshot>(snapshot_id, at), "report snapshot lock toggle failed");
}

void Client::ReportUnlockSnapshot(const tvorm::Uuid& user_id, const tvorm::Uuid& drive_id,
                                  const std::string& snapshot_id, std::chrono::system_clock::time_point at,
                                  bool shared) {
  reportDriveLevel(tvorm::ToString(user_id), tvorm::ToString(drive_id), shared, ACTION_UNLOCK_SNAPSHOT,
                   SnapshotData<UnlockSnapshot>(snapshot_id, at), "report snapshot lock toggle failed");
}

void Client::ReportLockSnapshotImmutable(const tvorm::Uuid& user_id, const tvorm::Uuid& drive_id,
                                         const std::string& snapshot_id, std::chrono::system_clock::time_point at,
                                         std::optional<std::chrono::system_clock::time_point> until) {
  // There is no shared argument: records about immutable snapshots are marked as shared drive
  // events.
  reportDriveLevel(tvorm::ToString(user_id), tvorm::ToString(drive_id), true, ACTION_LOCK_SNAPSHOT_IMMUTABLE,
                   ImmutableData<LockSnapshotImmutable>(snapshot_id, at, until),
                   "report lock snapshot immutable failed");
}

void Client::ReportImmutableSnapshotRetentionExtended(const tvorm::Uuid& user_id, const tvorm::Uuid& drive_id,
                                                      const std::string& snapshot_id,
                                                      std::chrono::system_clock::time_point at,
                                                      std::optional<std::chrono::system_clock::time_point> until) {
  // Carries the new end only, unlike ReportItemRetentionExtended, which also records the previous
  // one.
  reportDriveLevel(tvorm::ToString(user_id), tvorm::ToString(drive_id), true,
                   ACTION_IMMUTABLE_SNAPSHOT_RETENTION_EXTENDED,
                   ImmutableData<ImmutableSnapshotRetentionExtended>(snapshot_id, at, until),
                   "report immutable snapshot retention extended failed");
}

}  // namespace tavix::fileactivity
