/*
 * Answers questions about users, storage profiles, shared drives and pools, mostly with one query
 * per call and no state kept between calls. Single-id lookups run through FirstUuid, which folds
 * "no row", NULL and unparsable text into an empty optional; the caller then turns that into the
 * nil UUID or a not-found failure. List lookups go through Uuids and the two single-pool lookups
 * through PoolOf. The drive checks turn their ids into text and leave the decision to
 * drives::CheckUserPermissions. A failed query is returned as an error and is not reported as a
 * miss.
 */
#include "internal/utils/lookups.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include <sys/stat.h>

#include <fmt/format.h>

#include "internal/drives/drive_query.h"
#include "internal/drives/permission.h"
#include "internal/tvpath/drivepath.h"
#include "pkg/osext/readdir.h"
#include "pkg/tvorm/codec.h"
#include "pkg/zulmgo/zulmgo.h"

namespace tavix::utils {
namespace {

// The Linux number of CAP_SYS_RESOURCE, the capability that lets a process go over disk quota
// limits.
constexpr int kCapSysResource = 24;

// Ids cross the database boundary as text, which is why the queries cast with $n::uuid on the way
// in and ::text on the way out.
std::string S(const Uuid& id) { return tvorm::ToString(id); }

// The UUIDs of a one-column result; a value that is not a UUID (or NULL) is skipped.
std::vector<Uuid> Uuids(const pellix::database::Rows& rows) {
  // Keeps the order of the rows. The queries that end here have no ORDER BY, so their callers must
  // not rely on any order.
  std::vector<Uuid> out;
  for (const auto& r : rows) {
    if (auto id = tvorm::ParseUuid(r[0].Text())) out.push_back(*id);
  }
  return out;
}

// The first row's UUID, or nullopt when there is no row (or its value is no UUID).
template <typename... Args>
pellix::Result<std::optional<Uuid>> FirstUuid(const pellix::Context& ctx, pellix::database::Service& db,
                                              std::string_view sql, const Args&... args) {
  PX_ASSIGN_OR_RETURN(auto row, db.QueryRow(ctx, sql, args...));
  // A NULL column is a normal outcome: a user without a storage profile has a row whose
  // applied_policy_id is NULL. It has to be caught before the text is parsed.
  if (!row || (*row)[0].IsNull()) return std::optional<Uuid>();
  auto id = tvorm::ParseUuid((*row)[0].Text());
  if (!id) return std::optional<Uuid>();
  return std::optional<Uuid>(*id);
}

// A group lookup that gives the groups the caller already knows.
class KnownGroups final : public drives::GroupLookup {
 public:
  explicit KnownGroups(std::vector<Uuid> groups) : groups_(std::move(groups)) {}
  // Both arguments are ignored, so an object must only be used for the user whose groups it was
  // built with.
  pellix::Result<std::vector<Uuid>> GetGroupIDsByUserID(const pellix::Context&, const Uuid&) const override {
    return groups_;
  }

 private:
  std::vector<Uuid> groups_;
};

}  // namespace

pellix::Result<bool> CheckManager(const pellix::Context& ctx, pellix::database::Service& db, std::string_view user_id) {
  auto user = tvorm::ParseUuid(user_id);
  // Text that is no UUID is answered here because the $2::uuid cast in the query would make it a
  // database error instead of a plain "no".
  if (!user || *user == tvorm::kNilUuid) return false;
  PX_ASSIGN_OR_RETURN(auto row, db.QueryRow(ctx,
                                            "SELECT 1 FROM groups_users WHERE group_id = $1::uuid AND user_id = $2::uuid "
                                            "LIMIT 1",
                                            S(model::kManagerGroupID), S(*user)));
  // The selected 1 is never read; that a row exists is the answer.
  return row.has_value();
}

pellix::Result<std::vector<Uuid>> GetAdminIDs(const pellix::Context& ctx, pellix::database::Service& db) {
  PX_ASSIGN_OR_RETURN(auto rows, db.Query(ctx, "SELECT user_id::text FROM groups_users WHERE group_id = $1::uuid",
                                          S(model::kManagerGroupID)));
  return Uuids(rows);
}

pellix::Result<bool> IsConsoleOwner(const zulmgo::Client& identity, const Uuid& user) {
  // If the identity service fails, the error is passed on, so a caller can tell "not the owner"
  // from "could not ask".
  PX_ASSIGN_OR_RETURN(auto u, identity.GetUser(S(user)));
  return u.IsOwner();
}

int CompareUUID(const Uuid& a, const Uuid& b) {
  // memcmp compares unsigned bytes, so 0x7f sorts before 0x80, and only the sign of its result is
  // defined. The next line reduces it to -1, 0 or 1.
  const int c = std::memcmp(a.data, b.data, sizeof a.data);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

pellix::Result<Uuid> GetUserID(const pellix::Context& ctx, pellix::database::Service& db, std::string_view username) {
  // ORDER BY id makes the pick repeatable should several rows match. The name is compared with a
  // plain "=", without the lower() used for shared drives.
  PX_ASSIGN_OR_RETURN(auto id, FirstUuid(ctx, db, "SELECT id::text FROM users WHERE username = $1 ORDER BY id LIMIT 1",
                                         std::string(username)));
  if (!id) return pellix::Fail(pellix::Error(pellix::kNotFound, fmt::format("user {:?} not found", username)));
  return *id;
}

pellix::Result<Uuid> GetUserIDByStorageProfileID(const pellix::Context& ctx, pellix::database::Service& db,
                                                 const Uuid& profile) {
  PX_ASSIGN_OR_RETURN(auto id, FirstUuid(ctx, db, "SELECT id::text FROM users WHERE applied_policy_id = $1::uuid LIMIT 1",
                                         S(profile)));
  return id.value_or(tvorm::kNilUuid);
}

pellix::Result<std::vector<Uuid>> GetStorageProfileIDs(const pellix::Context& ctx, pellix::database::Service& db) {
  PX_ASSIGN_OR_RETURN(auto rows, db.Query(ctx, "SELECT id::text FROM policies"));
  return Uuids(rows);
}

pellix::Result<Uuid> GetStorageProfileIDByUsername(const pellix::Context& ctx, pellix::database::Service& db,
                                                   std::string_view username) {
  PX_ASSIGN_OR_RETURN(auto id, FirstUuid(ctx, db, "SELECT applied_policy_id::text FROM users WHERE username = $1 LIMIT 1",
                                         std::string(username)));
  // Nil stands for an unknown user as well as for a user without a profile; callers cannot tell
  // the two apart from this value.
  return id.value_or(tvorm::kNilUuid);
}

pellix::Result<Uuid> GetStorageProfileIDByProfileName(const pellix::Context& ctx, pellix::database::Service& db,
                                                      std::string_view name, std::string_view pool_id) {
  // Name and pool must both match: a profile "x" on pool "p2" is not found when asked for on "p1".
  PX_ASSIGN_OR_RETURN(auto id, FirstUuid(ctx, db,
                                         "SELECT id::text FROM policies WHERE name = $1 AND storage_pool_id = $2 LIMIT 1",
                                         std::string(name), std::string(pool_id)));
  return id.value_or(tvorm::kNilUuid);
}

pellix::Result<Uuid> GetSharedDriveID(const pellix::Context& ctx, pellix::database::Service& db, std::string_view name) {
  // Built on the by-name lookup so that both follow the same matching rules; only the meaning of a
  // miss differs.
  PX_ASSIGN_OR_RETURN(auto id, GetSharedDriveIDByName(ctx, db, name));
  if (id == tvorm::kNilUuid) {
    return pellix::Fail(pellix::Error(pellix::kNotFound, fmt::format("shared drive {:?} not found", name)));
  }
  return id;
}

pellix::Result<Uuid> GetSharedDriveIDByName(const pellix::Context& ctx, pellix::database::Service& db,
                                            std::string_view name) {
  // No drive is named with text that is not UTF-8 or holds a NUL.
  if (!pellix::database::ValidText(name)) return tvorm::kNilUuid;
  // In PostgreSQL false sorts before true, so each "<>" term puts its equal rows first: shared
  // drives before other types, then the exact spelling, then the lowest id. Asked for "Team" with
  // shared "team", shared "Team" and usb "Team" present, it picks shared "Team". A drive of
  // another type is still returned when no shared one matches.
  PX_ASSIGN_OR_RETURN(auto id, FirstUuid(ctx, db, "SELECT id::text FROM shared_drives WHERE lower(name) = lower($1) "
                                         "ORDER BY type <> 'shared', name <> $1, id LIMIT 1",
                                         std::string(name)));
  return id.value_or(tvorm::kNilUuid);
}

pellix::Result<std::vector<Uuid>> GetSharedDriveIDs(const pellix::Context& ctx, pellix::database::Service& db) {
  PX_ASSIGN_OR_RETURN(auto rows, db.Query(ctx, "SELECT id::text FROM shared_drives"));
  return Uuids(rows);
}

namespace {

// The table name is formatted into the SQL because an identifier cannot be a bound parameter, so
// callers must pass a fixed literal, as both below do. The last name, what, only words the error
// messages.
pellix::Result<std::string> PoolOf(const pellix::Context& ctx, pellix::database::Service& db, std::string_view table,
                                   std::string_view what, const Uuid& id) {
  if (id == tvorm::kNilUuid) return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, fmt::format("invalid {} ID", what)));
  // COALESCE turns a NULL pool into an empty string, so a drive that exists without a pool
  // succeeds with "" and only a missing row becomes not found.
  auto row = db.QueryRow(ctx, fmt::format("SELECT COALESCE(storage_pool_id, '') FROM {} WHERE id = $1::uuid", table), S(id));
  if (!row) {
    return pellix::Fail(pellix::Wrapf(std::move(row).error(), "failed to get storage pool ID by {} id {}", what, S(id)));
  }
  // Two layers are unwrapped: the Result was checked above, and this tests the optional row inside
  // it.
  if (!*row) {
    return pellix::Fail(pellix::Error(pellix::kNotFound, fmt::format("failed to get storage pool ID by {} id {}: not found",
                                                                      what, S(id))));
  }
  return std::string((**row)[0].Text());
}

}  // namespace

pellix::Result<std::string> GetStoragePoolIDByStorageProfileID(const pellix::Context& ctx, pellix::database::Service& db,
                                                               const Uuid& profile) {
  return PoolOf(ctx, db, "policies", "storage profile", profile);
}

pellix::Result<std::string> GetStoragePoolIDBySharedDriveID(const pellix::Context& ctx, pellix::database::Service& db,
                                                            const Uuid& drive) {
  return PoolOf(ctx, db, "shared_drives", "shared drive", drive);
}

pellix::Result<std::vector<std::string>> GetStoragePoolIDs(const pellix::Context& ctx, pellix::database::Service& db,
                                                           std::span<const Uuid> profiles,
                                                           std::span<const Uuid> shared_drives) {
  // The set removes duplicates across both kinds of drive and sorts the result: profiles on "p2"
  // and "p1" with a shared drive on "p1" give {"p1", "p2"}.
  std::set<std::string> pools;
  auto collect = [&](std::span<const Uuid> ids, std::string_view table, std::string_view what) -> pellix::Status {
    // With nothing to look up the query is skipped; two empty spans give an empty list without
    // touching the database.
    if (ids.empty()) return pellix::Ok();
    auto rows = db.Query(ctx, fmt::format("SELECT storage_pool_id FROM {} WHERE id = ANY($1::uuid[])", table),
                         drives::UuidArray(ids));
    if (!rows) {
      return pellix::Fail(pellix::Wrapf(std::move(rows).error(), "failed to query storage pool IDs for {}", what));
    }
    // Ids that have no row simply add nothing here, whereas PoolOf reports them as not found.
    for (const auto& r : *rows) {
      if (!r[0].Text().empty()) pools.emplace(r[0].Text());
    }
    return pellix::Ok();
  };
  PX_TRY(collect(profiles, "policies", "personal drives"));
  PX_TRY(collect(shared_drives, "shared_drives", "shared drives"));
  return std::vector<std::string>(pools.begin(), pools.end());
}

PersonalDriveLocation LocatePersonalDrive(std::string_view pool_id, std::string_view folder) {
  const std::string path = tvpath::NewPersonalDrivePath(pool_id, folder)->String();
  struct stat st{};
  // stat follows symbolic links, so a link to a directory counts as in place. Any stat failure,
  // and anything that is not a directory, leads to the trash path.
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {.path = path, .in_trash = false};
  return {.path = tvpath::NewTrashedPersonalDrivePath(pool_id, folder), .in_trash = true};
}

pellix::Result<int> RemovedPersonalDriveVersion(const std::string& dir) {
  // Starts at the answer for an empty or all-hidden folder; a single visible name changes it to 1
  // and nothing sets it back. A failed read leaves through PX_TRY, so a missing folder is an error
  // and not version 2.
  int version = 2;
  PX_TRY(osext::ReadDir(pellix::Context::Background(), dir, [&](const osext::DirEntry& e) {
    // The empty() test comes first because front() on an empty string is undefined.
    if (e.name.empty() || e.name.front() != '.') {
      version = 1;
      return false;
    }
    return true;
  }));
  return version;
}

pellix::Result<bool> CheckPersonalDrivePermission(const pellix::Context& ctx, pellix::database::Service& db,
                                                  const Uuid& profile, const Uuid& user) {
  const model::Permission view[] = {model::kPermissionViewFiles};
  const std::string user_id = S(user), drive_id = S(profile);
  // The profile's id serves as the drive id, and NoGroups stands in for a group lookup because
  // ownership alone decides here.
  return drives::CheckUserPermissions(ctx, db, *drives::NoGroups(),
                                      {.user_id = user_id, .drive_id = drive_id, .permissions = view});
}

pellix::Result<bool> CheckSharedDrivePermission(const pellix::Context& ctx, pellix::database::Service& db,
                                                const zulmgo::Client& identity, std::string_view name,
                                                std::vector<Uuid> groups, std::span<const model::Permission> permissions,
                                                const Uuid& user) {
  // Answered before the identity service and the database are asked, so the nil user gets false
  // even for a drive name that does not exist.
  if (user == tvorm::kNilUuid) return false;
  PX_ASSIGN_OR_RETURN(bool owner, IsConsoleOwner(identity, user));
  auto drive = GetSharedDriveID(ctx, db, name);
  if (!drive) return pellix::Fail(std::move(drive).error());
  const std::string user_id = S(user), drive_id = S(*drive);
  // The groups move into a temporary KnownGroups, which lives until this call returns.
  return drives::CheckUserPermissions(
      ctx, db, KnownGroups(std::move(groups)),
      {.user_id = user_id, .drive_id = drive_id, .console_owner = owner, .permissions = permissions});
}

void SetBypassQuotaCheck(pellix::process::Command& cmd) {
  // Looks before adding, so repeated calls leave one entry: {12} becomes {12, 24} and then stays
  // so.
  if (std::ranges::find(cmd.ambient_caps, kCapSysResource) == cmd.ambient_caps.end()) {
    cmd.ambient_caps.push_back(kCapSysResource);
  }
}

}  // namespace tavix::utils
