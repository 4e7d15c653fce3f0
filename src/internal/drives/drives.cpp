/*
 * Answers questions about drives by running DriveQuery or a short SQL statement and turning the
 * rows into Drive records, ids or paths. Given a read cache, it keeps two stores: built drives by
 * id, valid for one change state of the database, and the rows that resolve drive names and disk
 * paths. Without a cache neither store exists. GetDriveInto is the core that single-drive lookups
 * go through, and the user and path helpers build on it. Permission checks are passed on with this
 * object's group lookup and cache.
 */
#include "internal/drives/drives.h"

#include <functional>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <boost/uuid/uuid_io.hpp>

#include "pellix/thread/brief_lock.h"
#include "pkg/tvorm/codec.h"

namespace tavix::drives {
namespace {

std::vector<Drive> ToDrives(const std::vector<DriveQueryResult>& rows) {
  std::vector<Drive> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(ToDrive(r));
  return out;
}

pellix::Error NotFound(std::string text) { return pellix::Error(pellix::kNotFound, std::move(text)); }

// The id of the shared drive of that name, read through `reads` when there is one. Names
// are one whatever their letter case, as the file servers take them; where two drives of
// an older state differ only in case, the one spelt as asked is found.
pellix::Result<std::string> SharedDriveIDByName(const pellix::Context& ctx, pellix::database::Service& db,
                                                pellix::database::ReadCache* reads, const std::string& name) {
  // No drive is named with text that is not UTF-8 or holds a NUL.
  if (!pellix::database::ValidText(name)) return pellix::Fail(NotFound(fmt::format("shared drive {:?} not found", name)));
  // A USB volume may carry a shared drive's name (its label): the shared drive comes first.
  PX_ASSIGN_OR_RETURN(auto row, pellix::database::QueryRowThrough(reads, db, ctx,
                                                                  "SELECT id::text FROM shared_drives WHERE lower(name) = lower($1) "
                                                                  "ORDER BY type <> 'shared', name <> $1, id LIMIT 1",
                                                                  name));
  if (!row) return pellix::Fail(NotFound(fmt::format("shared drive {:?} not found", name)));
  return std::string((*row)[0].Text());
}

}  // namespace

// Most fields are copied as they are; only the volume UUID and the file-owner flag are derived
// here. DrivePath() later reads the volume UUID according to the type, so the two functions must
// agree on what it holds for each type.
Drive ToDrive(const DriveQueryResult& row) {
  Drive d{.id = row.id,
          .type = row.type,
          .name = row.name,
          .on_disk_name = row.on_disk_name,
          .owner_id = row.owner_id,
          .status = row.status,
          .nfs_isolated = row.nfs_isolated,
          .acl_type = row.acl_type,
          .samba_recycle_enabled = row.samba_recycle_enabled,
          .encryption_status = row.encryption_status};
  if (row.type == kDriveTypeUSB) {
    d.volume_uuid = row.usb ? row.usb->volume_uuid : "";
    // A USB row without its volume data leaves the flag false and the UUID empty. A stick with
    // fs_type "exfat" gets true.
    d.file_owner_not_supported = row.usb && (row.usb->fs_type == "exfat" || row.usb->fs_type == "vfat");
  } else {
    d.volume_uuid = row.storage_pool_id;
  }
  return d;
}

// The USB path needs only the volume's UUID. A personal folder goes by the drive's name, not by
// its on-disk name, and only the shared branch goes through DirName().
tvpath::DrivePathPtr Drive::DrivePath() const {
  if (type == kDriveTypeUSB) return tvpath::NewUSBDrivePath(volume_uuid);
  if (type == kDriveTypePersonal) return tvpath::NewPersonalDrivePath(volume_uuid, name);
  return tvpath::NewSharedDrivePath(volume_uuid, DirName());
}

InDrivePath FullPathToDrivePath(std::string_view full_path) {
  auto parsed = tvpath::ParseDriveFilePath(full_path);
  // A path that doesn't parse gives the default value: an empty path with `parsed` false. The
  // parser's error is dropped, so callers have to test `parsed` before they use the rest.
  if (!parsed) return {};
  return {.path = parsed->FilePath(), .in_data = !parsed->IsTrash(), .parsed = true};
}

// Built drives shared by all callers of one Drives object. The mutex guards the state and both
// maps together, because the maps mean something only for the state they were filled under.
struct Drives::Kept {
  // The limit covers both maps together, so a drive asked for in both ways takes two places.
  static constexpr std::size_t kCapacity = 1024;
  std::mutex mu;
  pellix::database::ChangeState state;  // what every kept drive was read under
  // Found by the asked id as it stands, without a key built per look-up.
  struct IdHash {
    using is_transparent = void;
    // A std::string and a string_view of the same characters hash alike, so an entry stored under
    // a string is found by a view. The map needs both this transparent hash and std::equal_to<>
    // for that look-up.
    std::size_t operator()(std::string_view id) const { return std::hash<std::string_view>{}(id); }
  };
  using ById = std::unordered_map<std::string, std::shared_ptr<const Drive>, IdHash, std::equal_to<>>;
  // By id, active-only look-ups apart from any-state ones (their answers differ); shared,
  // so that a found drive is copied after the lock is let go.
  ById active, any;
  // With a single map, a deactivated drive kept by an any-state look-up would be handed to a
  // caller that asked for active drives only.
  ById& Of(bool active_only) { return active_only ? active : any; }
  std::size_t Size() const { return active.size() + any.size(); }
};

// The parameters are moved from, so the later initialisers test the member `reads_`, which is
// declared before `kept_` and `paths_` and thus set first. Changing the declaration order of these
// members would break that. A null group lookup is replaced, so `groups_` can be used without a
// check. With keep_empty off, a name that matched no row is asked again next time.
Drives::Drives(std::shared_ptr<pellix::database::Service> db, std::shared_ptr<const GroupLookup> groups,
               std::shared_ptr<pellix::database::ReadCache> reads)
    : db_(std::move(db)),
      groups_(groups ? std::move(groups) : NoGroups()),
      reads_(std::move(reads)),
      kept_(reads_ ? std::make_shared<Kept>() : nullptr),
      paths_(reads_ ? std::make_shared<pellix::database::ReadCache>(
                          db_, pellix::database::ReadCacheOptions{.capacity = kKeptDrivesOfPaths, .keep_empty = false})
                    : nullptr) {}

pellix::Result<Drive> Drives::GetDrive(const pellix::Context& ctx, const std::string& id, GetDriveOptions options) const {
  Drive out;
  PX_TRY(GetDriveInto(ctx, id, out, options));
  return out;
}

// Tries the kept drives first, then queries, and keeps the new drive if the database stood still
// meanwhile. `out` is written only on the two successful ways out, so a failed query leaves the
// caller's record alone.
pellix::Status Drives::GetDriveInto(const pellix::Context& ctx, const std::string& id, Drive& out,
                                    GetDriveOptions options) const {
  // Kept drives were read without the encryption column, so a caller that wants it must neither be
  // served from them nor add to them. Such a call also skips the row cache further down.
  const bool keep = kept_ && !options.encryption_status;
  pellix::database::ChangeState before;
  if (keep) {
    // The state is taken before the read, not after it. A change heard during the query then makes
    // the later comparison fail, and the possibly outdated drive is returned but not kept.
    before = reads_->Changes();
    // When the change state isn't live, nothing is served from the kept drives, and the same flag
    // stops this call from storing one.
    if (before.live) {
      std::shared_ptr<const Drive> found;
      {
        pellix::thread::LockBriefly(kept_->mu);  // every drive route's request passes here
        // The call above leaves the mutex locked, and adopt_lock makes the guard take over that
        // lock and release it at the end of the block. A plain lock_guard would lock the mutex a
        // second time.
        std::lock_guard lock(kept_->mu, std::adopt_lock);
        // On any difference the kept drives count as outdated. They stay where they are until a
        // later store clears them, so a reader never has to modify the maps.
        if (kept_->state == before) {
          const auto& kept = kept_->Of(options.active_only);
          // Copying the pointer under the lock keeps the drive alive even if another thread clears
          // the maps before it is copied out.
          if (auto it = kept.find(std::string_view(id)); it != kept.end()) found = it->second;
        }
      }
      if (found) {
        out = *found;
        return pellix::Ok();
      }
    }
  }
  DriveQuery q(*db_);
  q.SetDriveIDs({id});
  if (options.active_only) q.SetActiveOnly();
  if (options.encryption_status) {
    q.ExpandEncryptionStatus();
  } else {
    q.ReadThrough(reads_.get());
  }
  PX_ASSIGN_OR_RETURN(auto row, q.Get(ctx));
  Drive drive = ToDrive(row);
  // Kept only when nothing changed while it was read, and never over newer drives.
  if (keep && before.live && reads_->Changes() == before) {
    // Allocated and copied before the lock is taken, which keeps the locked part short.
    auto shared = std::make_shared<const Drive>(drive);
    std::lock_guard lock(kept_->mu);
    const auto& held = kept_->state;
    // The epoch counts first, then the number of changes. If the store holds epoch 2 with 5
    // changes and this read began at epoch 2 with 4, the store is newer and stays. A read from
    // epoch 3 with 0 changes is not older, so it replaces what is held.
    const bool newer = held.epoch > before.epoch || (held.epoch == before.epoch && held.changes > before.changes);
    if (!newer) {
      // `held` refers to the stored state itself, so this comparison has to come before the
      // assignment below. A full store is emptied rather than trimmed: with 1024 entries held, the
      // next one stored leaves a single entry.
      if (held != before || kept_->Size() >= Kept::kCapacity) {
        kept_->active.clear();
        kept_->any.clear();
      }
      kept_->state = before;
      // Two threads may miss on the same id and both arrive here. Both read under the same state,
      // so the later one may simply overwrite the earlier.
      kept_->Of(options.active_only).insert_or_assign(id, std::move(shared));
    }
  }
  out = std::move(drive);
  return pellix::Ok();
}

pellix::Result<Drive> Drives::GetUSBDriveByVolumeUUID(const pellix::Context& ctx, std::string_view volume_uuid) const {
  // The drive's id is computed from the volume UUID, so this becomes an ordinary look-up by id and
  // can be served from the kept drives. GetDriveIDByFilePath derives USB ids in the same way.
  return GetDrive(ctx, boost::uuids::to_string(tvpath::USBVolumeUUIDToDriveID(volume_uuid)));
}

pellix::Result<std::vector<Drive>> Drives::ListDrives(const pellix::Context& ctx) const {
  // No filter is set, so inactive drives and profiles applied to nobody are listed too.
  DriveQuery q(*db_);
  PX_ASSIGN_OR_RETURN(auto rows, q.Find(ctx));
  return ToDrives(rows);
}

pellix::Result<std::vector<Drive>> Drives::ListDrivesByIDs(const pellix::Context& ctx,
                                                           const std::vector<std::string>& ids) const {
  DriveQuery q(*db_);
  // An empty list gives no drives rather than all of them, and an id that matches nothing is
  // missing from the result without an error.
  PX_ASSIGN_OR_RETURN(auto rows, q.SetDriveIDs(ids).Find(ctx));
  return ToDrives(rows);
}

pellix::Result<std::vector<Drive>> Drives::ListUserDrives(const pellix::Context& ctx, const std::string& user_id) const {
  auto user = tvorm::ParseUuid(user_id);
  // A malformed id also ends here with an empty list; passed on to the query, it would come back
  // as an "invalid user id" error.
  if (!user || *user == tvorm::kNilUuid) return std::vector<Drive>{};  // the empty user sees no drive
  auto groups = groups_->GetGroupIDsByUserID(ctx, *user);
  if (!groups) return pellix::Fail(pellix::Wrap(std::move(groups).error(), "get group ids by user id failed"));
  DriveQuery q(*db_);
  // For a member of the manager group this filter yields every shared and USB drive, not just
  // granted ones.
  PX_ASSIGN_OR_RETURN(auto rows, q.SetUserAndGroups(user_id, *groups).Find(ctx));
  return ToDrives(rows);
}

pellix::Result<std::string> Drives::GetUserDriveID(const pellix::Context& ctx, const std::string& user_id) const {
  // Parsing first turns malformed text into "not found"; the cast in the statement would otherwise
  // make the database report an error.
  auto user = tvorm::ParseUuid(user_id);
  if (!user) return pellix::Fail(NotFound(fmt::format("user {:?} not found", user_id)));
  PX_ASSIGN_OR_RETURN(auto row, db_->QueryRow(ctx, "SELECT applied_policy_id::text FROM users WHERE id = $1::uuid",
                                              tvorm::ToString(*user)));
  // Two cases end here: no such user, and a user whose applied policy is NULL. The id of a
  // personal drive is the id of the policy applied to its user.
  if (!row || (*row)[0].IsNull()) return pellix::Fail(NotFound(fmt::format("drive of user {} not found", user_id)));
  return std::string((*row)[0].Text());
}

pellix::Result<std::string> Drives::GetSharedDriveIDByName(const pellix::Context& ctx, const std::string& name) const {
  // Every request that names its drive asks this: read through `paths_` (the same statement).
  return SharedDriveIDByName(ctx, *db_, paths_.get(), name);
}

pellix::Result<bool> Drives::IsSharedDriveNFSIsolated(const pellix::Context& ctx, const std::string& name) const {
  if (!pellix::database::ValidText(name)) return pellix::Fail(NotFound(fmt::format("shared drive {:?} not found", name)));
  // The condition and order must stay the same as in SharedDriveIDByName, or the id and this flag
  // could come from different drives. False sorts before true, so with "Docs" and "docs" both
  // shared, asking for "docs" picks the second, because its `name <> $1` is false.
  PX_ASSIGN_OR_RETURN(auto row, pellix::database::QueryRowThrough(paths_.get(), *db_, ctx,
                                                                  "SELECT nfs_isolated FROM shared_drives "
                                                                  "WHERE lower(name) = lower($1) "
                                                                  "ORDER BY type <> 'shared', name <> $1, id LIMIT 1",
                                                                  name));
  if (!row) return pellix::Fail(NotFound(fmt::format("shared drive {:?} not found", name)));
  // PostgreSQL writes a true boolean as "t" in text form.
  return (*row)[0].Text() == "t";
}

pellix::Result<Snapshot> Drives::GetSnapshot(const pellix::Context& ctx, std::string_view id) const {
  auto parsed = tvorm::ParseUuid(id);
  if (!parsed) return pellix::Fail(NotFound(fmt::format("snapshot {:?} not found", id)));
  // The id alone doesn't tell which kind of drive the snapshot belongs to, so both tables are
  // asked at once. The time is fetched as whole microseconds since 1970: a snapshot made 1.5
  // seconds after that start reads 1500000.
  PX_ASSIGN_OR_RETURN(
      auto row, db_->QueryRow(ctx,
                              "(SELECT id::text, (EXTRACT(EPOCH FROM created_at) * 1000000)::bigint, name "
                              "FROM personal_drive_snapshots WHERE id = $1::uuid) UNION "
                              "(SELECT id::text, (EXTRACT(EPOCH FROM created_at) * 1000000)::bigint, name "
                              "FROM shared_drive_snapshots WHERE id = $1::uuid) LIMIT 1",
                              tvorm::ToString(*parsed)));
  if (!row) return pellix::Fail(NotFound(fmt::format("snapshot {} not found", id)));
  Snapshot snap{.id = std::string((*row)[0].Text()), .name = std::string((*row)[2].Text())};
  // Without a stored time, created_at keeps its default, the clock's epoch.
  if (!(*row)[1].IsNull()) {
    PX_ASSIGN_OR_RETURN(auto micros, (*row)[1].Int());
    snap.created_at = std::chrono::system_clock::time_point(std::chrono::microseconds(micros));
  }
  return snap;
}

pellix::Result<std::vector<std::string>> Drives::ListDriveUserIDs(const pellix::Context& ctx,
                                                                  std::string_view drive_id) const {
  // The lambda gathers the direct users, so that each failure inside it gets the same outer
  // message in one place below.
  auto listed = [&]() -> pellix::Result<std::vector<std::string>> {
    auto drive = GetDrive(ctx, std::string(drive_id));
    if (!drive) return pellix::Fail(pellix::Wrap(std::move(drive).error(), "get drive failed"));
    std::vector<std::string> ids;
    // Managers are not added for a personal drive; the direct list is the owner or empty.
    if (drive->IsPersonalDrive()) {
      if (!drive->owner_id.empty()) ids.push_back(drive->owner_id);  // a profile applied to no one has no user
      return ids;
    }
    // Managers see shared and USB drives without a role row, so they are added from their group.
    // UNION, unlike UNION ALL, drops repeats, so a manager who is also a member is listed once.
    auto rows = db_->Query(ctx,
                           "SELECT user_id::text FROM shared_drives_users_roles WHERE shared_drive_id = $1::uuid "
                           "UNION SELECT user_id::text FROM groups_users WHERE group_id = $2::uuid",
                           drive->id, tvorm::ToString(model::kManagerGroupID));
    if (!rows) return pellix::Fail(pellix::Wrap(std::move(rows).error(), "list drive user IDs failed"));
    for (const auto& r : *rows) ids.emplace_back(r[0].Text());
    return ids;
  }();
  if (!listed) return pellix::Fail(pellix::Wrap(std::move(listed).error(), "list drive user ids failed"));
  // The direct list is handed over for the group lookup to extend, for personal drives as well.
  auto expanded = groups_->ExpandDriveUserIDsWithGroup(ctx, drive_id, std::move(*listed));
  if (!expanded) return pellix::Fail(pellix::Wrap(std::move(expanded).error(), "expand drive user ids with group failed"));
  return expanded;
}

pellix::Result<DriveOfPath> Drives::GetDriveIDByFilePath(const pellix::Context& ctx, std::string_view path) const {
  auto parsed = tvpath::ParseDriveFilePath(path);
  if (!parsed) return pellix::Fail(pellix::Wrap(std::move(parsed).error(), "parse drive file path failed"));
  const auto& drive = parsed->GetDrivePath();
  // A USB id is computed from the volume name in the path without asking the database, so getting
  // one doesn't show that a drive row exists; GetDrive tells that.
  if (drive->driveType() == tvpath::DriveType::kUSB) {
    return DriveOfPath{.kind = std::string(kDriveTypeUSB),
                       .id = boost::uuids::to_string(tvpath::USBVolumeUUIDToDriveID(drive->DriveName()))};
  }
  // Read through `paths_`: every statement below reads tables the change channel covers.
  const std::string name = drive->DriveName();
  if (drive->driveType() == tvpath::DriveType::kShared) {
    auto id = SharedDriveIDByName(ctx, *db_, paths_.get(), name);
    if (!id) return pellix::Fail(pellix::Wrap(std::move(id).error(), "get shared drive id failed"));
    return DriveOfPath{.kind = std::string(kDriveTypeShared), .id = std::move(*id)};
  }
  // A user without a profile applied has no drive: no row, so that it is never kept.
  auto row = pellix::database::QueryRowThrough(
      paths_.get(), *db_, ctx,
      "SELECT id FROM (SELECT applied_policy_id::text AS id FROM users WHERE username = $1 LIMIT 1) u "
      "WHERE id IS NOT NULL",
      name);
  if (!row) return pellix::Fail(pellix::Wrap(std::move(row).error(), "get personal drive id failed"));
  // `row` has two layers: the check above handles a failed query, this one a query that found
  // nothing. Only after both may the value be read through two dereferences.
  if (!*row) {
    return pellix::Fail(pellix::Wrap(NotFound(fmt::format("personal drive of {:?} not found", name)),
                                     "get personal drive id failed"));
  }
  return DriveOfPath{.kind = std::string(kDriveTypePersonal), .id = std::string((**row)[0].Text())};
}

namespace {

// Common body of the data and trash variants. The drive is fetched in any state, so an inactive
// drive still gets a path.
pellix::Result<std::string> DriveFileFullPath(const Drives& drives, const pellix::Context& ctx, std::string_view drive_id,
                                              std::string_view path, bool trash) {
  auto drive = drives.GetDrive(ctx, std::string(drive_id));
  if (!drive) return pellix::Fail(pellix::Wrap(std::move(drive).error(), "get drive failed"));
  auto dp = drive->DrivePath();
  return trash ? dp->GetTrashPath(path).String() : dp->GetDataPath(path).String();
}

}  // namespace

pellix::Result<std::string> Drives::GetDriveDataFileFullPath(const pellix::Context& ctx, std::string_view drive_id,
                                                             std::string_view path) const {
  return DriveFileFullPath(*this, ctx, drive_id, path, false);
}

pellix::Result<std::string> Drives::GetDriveTrashFileFullPath(const pellix::Context& ctx, std::string_view drive_id,
                                                              std::string_view path) const {
  return DriveFileFullPath(*this, ctx, drive_id, path, true);
}

pellix::Result<bool> Drives::CheckUserPermission(const pellix::Context& ctx, const std::string& user_id,
                                                 const std::string& drive_id, bool console_owner,
                                                 std::span<const model::Permission> permissions) const {
  // This and the RBAC variant below differ only in `fold_acl`, so a field added to one request
  // very likely belongs in the other too. Without a read cache, `reads` is null.
  return CheckUserPermissions(ctx, *db_, *groups_,
                              {.user_id = user_id, .drive_id = drive_id, .console_owner = console_owner,
                               .fold_acl = true, .permissions = permissions, .reads = reads_.get()});
}

pellix::Result<bool> Drives::CheckUserRBACPermission(const pellix::Context& ctx, const std::string& user_id,
                                                     const std::string& drive_id, bool console_owner,
                                                     std::span<const model::Permission> permissions) const {
  return CheckUserPermissions(ctx, *db_, *groups_,
                              {.user_id = user_id, .drive_id = drive_id, .console_owner = console_owner,
                               .fold_acl = false, .permissions = permissions, .reads = reads_.get()});
}

}  // namespace tavix::drives
