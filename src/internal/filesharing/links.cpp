// The manager's operations on single links and listings for signed-in users: creating,
// reading, listing, changing and removing links, with the permission rules of personal
// and shared drives, the items the links share, and the clean-up of invalid links.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <set>
#include <shared_mutex>

#include "internal/filesharing/errors.h"
#include "internal/filesharing/link.h"
#include "internal/filesharing/manager.h"
#include "internal/filesharing/password.h"
#include "internal/tvpath/servicepath.h"
#include "internal/utils/lookups.h"
#include "pkg/tvorm/codec.h"
#include "pkg/tvorm/orm.h"

namespace tavix::filesharing {

namespace {

using model::Uuid;

// For log lines only: a link outlives its creator's account, so the creator's id can be absent.
std::string IdText(const std::optional<Uuid>& id) { return id ? tvorm::ToString(*id) : std::string("<removed>"); }

// Compares ids alone, so it also works on users whose other fields were not filled in.
bool InList(const std::vector<model::User>& users, const Uuid& id) {
  return std::ranges::any_of(users, [&](const model::User& u) { return u.id == id; });
}

// The pool the item lies on ("" when its path names none).
std::string PoolOf(const drivepath::PathHelper& base) {
  // A path that can't be parsed gives the same empty text as a path without a pool. The expiry
  // rule then finds no broken pool under it, and the clean-up leaves such a link alone.
  auto parsed = tvpath::DefaultHelper()->ParseServicePath(base.FileFullPath());
  return parsed ? parsed->first.StoragePoolID() : std::string();
}

}  // namespace

// Turns a path from a signed-in user's request into a drive path, with personal paths resolved
// under that user's name. It checks the form and the kind of location only; whether the user may
// see the item is left to CheckViewPermission, which callers run next.
pellix::Result<drivepath::PathHelper> Manager::ParseURLPath(const model::User& user, std::string_view path) const {
  auto h = drivepath::NewPathHelper(user.username, path);
  if (!h) {
    log_->Info("failed to get path helper for user {} path {}: {}", tvorm::ToString(user.id), path, h.error());
    return h;
  }
  // The helper can parse locations that are neither a personal nor a shared drive. Links exist for
  // those two only, and the permission checks below branch on just these kinds.
  if (!h->IsMyDrive() && !h->IsSharedDrive()) {
    log_->Info("invalid location requested by user {}, path {}", tvorm::ToString(user.id), path);
    return pellix::Fail(kErrInvalidPath);
  }
  return h;
}

// Rebuilds the drive path from the stored row. It reads resource_path, so it has to run before
// EraseResourcePathIfNecessary blanks that field; callers therefore keep the returned path and
// pass it on instead of asking again.
pellix::Result<drivepath::PathHelper> Manager::PathOfLink(const model::FileSharing& link) const {
  pellix::Result<drivepath::PathHelper> h = pellix::Fail(kErrInvalidPath);
  if (link.shared_drive_id) {
    // The name comes from the loaded shared drive, not from the id. A row whose drive was not
    // loaded gives an empty name, and the helper decides what to make of it.
    const std::string name = link.shared_drive ? link.shared_drive->name : std::string();
    h = drivepath::NewPathHelperFromSharedDrive(name, link.resource_path);
    if (!h) {
      log_->Info("failed to get path helper for shared drive {} path {}: {}", name, link.resource_path, h.error());
      return h;
    }
  } else {
    // A personal path is rooted at the creator's user name, so without the creator there is no
    // path to build. Links on shared drives don't depend on the creator here.
    if (!link.created_by_user) return pellix::Fail(kErrCreatedByRemovedUser);
    h = drivepath::NewPathHelperFromMyDrive(link.created_by_user->username, link.resource_path);
    if (!h) {
      log_->Info("failed to get path helper for user {} path {}: {}", tvorm::ToString(link.created_by_user->id),
                 link.resource_path, h.error());
      return h;
    }
  }
  if (!h->IsMyDrive() && !h->IsSharedDrive()) {
    log_->Info("invalid location for file-sharing, file path: {}", h->FilePath());
    return pellix::Fail(kErrInvalidPath);
  }
  return h;
}

// Resolves a path inside a share for a user or, when `accessor` is null, for a guest. JoinSubPath
// does the containment check on text; the result then replaces the path within the same drive, so
// the drive itself can't be changed by a sub-path.
pellix::Result<drivepath::PathHelper> Manager::ResourceSubPath(const model::User* accessor,
                                                               const drivepath::PathHelper& base,
                                                               std::string_view sub_path) const {
  const std::string who = accessor ? "user " + tvorm::ToString(accessor->id) : std::string("guest");
  auto joined = JoinSubPath(base.ResourcePath(), sub_path);
  if (!joined) {
    log_->Warn("{} tries to escape from file path {} by resource path {}", who, base.FilePath(), sub_path);
    return pellix::Fail(joined.error());
  }
  // An address of the share itself returns the base as it stands, which covers "", "/" and the
  // item's own name.
  if (*joined == base.ResourcePath()) return base;
  auto h = base.ReplacePath(*joined);
  if (!h) {
    log_->Warn("{} tries to access invalid resource path {} with file path {}", who, sub_path, base.FilePath());
    // The wrapped kErrInvalidResourcePath marks a path the helper refused, apart from the escape
    // reported above, though both read alike to the client.
    return pellix::Fail(pellix::Wrap(h.error(), kErrInvalidResourcePath, "invalid resource path"));
  }
  return h;
}

pellix::Result<bool> Manager::HasSharedDrivePermission(const pellix::Context& ctx, const Uuid& user,
                                                       const std::vector<Uuid>& groups, std::string_view drive,
                                                       std::span<const model::Permission> perms) const {
  // Without a permission lookup the answer is no, so a manager set up without it grants nothing on
  // shared drives beyond what the shared-with list gives.
  if (!lookups_.shared_drive_permission) return false;
  return lookups_.shared_drive_permission(ctx, user, groups, drive, perms);
}

// Decides whether a user may see the item behind a link. On a personal drive the creator and the
// users the link is shared with may; on a shared drive being the creator is not enough, and anyone
// not on the list needs the view permission on that drive. An error from the lookup refuses the
// request and is passed on unchanged.
pellix::Status Manager::CheckViewPermission(const pellix::Context& ctx, const std::optional<Uuid>& creator,
                                            const model::User& accessor, const std::vector<Uuid>& groups,
                                            const drivepath::PathHelper& base,
                                            const std::vector<model::User>& shared_with) const {
  log_->Debug("check view permission, create user {}, access user {}, file path {}", IdText(creator),
              tvorm::ToString(accessor.id), base.FilePath());
  if (base.IsMyDrive()) {
    // An absent creator matches nobody, so a personal link without one stays open to its
    // shared-with users only.
    if (InList(shared_with, accessor.id) || (creator && *creator == accessor.id)) return {};
    log_->Warn("user {} does not have permission to access personal drive file of user {}, path {}",
               tvorm::ToString(accessor.id), IdText(creator), base.FilePath());
    return pellix::Fail(kErrNoPermission);
  }
  if (base.IsSharedDrive()) {
    // The list is tested first, which lets a user without any role on the shared drive open a link
    // that was shared with them and spares the lookup.
    if (InList(shared_with, accessor.id)) return {};
    const model::Permission view[] = {model::kPermissionViewFiles};
    auto ok = HasSharedDrivePermission(ctx, accessor.id, groups, base.SharedDriveName(), view);
    if (!ok) {
      log_->Error("failed to check permission for user {} path {}: {}", tvorm::ToString(accessor.id), base.FilePath(),
                  ok.error());
      return pellix::Fail(ok.error());
    }
    if (*ok) return {};
    log_->Warn("user {} does not have permission to view shared drive path {}", tvorm::ToString(accessor.id),
               base.FilePath());
    return pellix::Fail(kErrNoPermission);
  }
  log_->Warn("invalid location requested by user {}, path {}", tvorm::ToString(accessor.id), base.FilePath());
  return pellix::Fail(kErrInvalidPath);
}

// Decides whether a user may change or delete a link; `kind` is "update" or "delete" and also goes
// into the log text. Unlike CheckViewPermission it takes no shared-with list, because receiving a
// link gives no right to manage it.
pellix::Status Manager::CheckPermissionByType(const pellix::Context& ctx, std::string_view kind,
                                              const std::optional<Uuid>& creator, const model::User& accessor,
                                              const std::vector<Uuid>& groups,
                                              const drivepath::PathHelper& base) const {
  // A nil id stands for nobody. It is refused before the comparison below, where it would equal a
  // creator whose id is nil as well.
  if (accessor.id.is_nil()) return pellix::Fail(kErrNoPermission);
  log_->Debug("check {} permission, create user {}, access user {}, file path {}", kind, IdText(creator),
              tvorm::ToString(accessor.id), base.FilePath());
  const bool is_creator = creator && *creator == accessor.id;
  if (base.IsMyDrive()) {
    if (is_creator) return {};
    log_->Warn("user {} does not have permission to {} personal drive file of user {}, path {}",
               tvorm::ToString(accessor.id), kind, IdText(creator), base.FilePath());
    return pellix::Fail(kErrNoPermission);
  }
  if (base.IsSharedDrive()) {
    std::vector<model::Permission> perms;
    // The creator needs only to view the drive still, whatever the kind. Other users need the edit
    // permission to update a link and the delete permission to delete it, so a creator who lost
    // access to the drive can no longer manage the link.
    if (is_creator) {
      perms.push_back(model::kPermissionViewFiles);
    } else if (kind == "update") {
      perms.push_back(model::kPermissionEditFiles);
    } else if (kind == "delete") {
      perms.push_back(model::kPermissionDeleteFiles);
    }
    // Any other kind from someone who is not the creator leaves the list empty and is refused
    // here, so the lookup is not asked about an empty set of permissions.
    if (perms.empty()) return pellix::Fail(kErrNoPermission);
    auto ok = HasSharedDrivePermission(ctx, accessor.id, groups, base.SharedDriveName(), perms);
    if (!ok) {
      log_->Error("failed to check {} permission for user {} path {}: {}", kind, tvorm::ToString(accessor.id),
                  base.FilePath(), ok.error());
      // The cause stays in the log and the caller gets a general internal error, while
      // CheckViewPermission hands the lookup's own error on.
      return pellix::Fail(kErrInternalError);
    }
    if (*ok) return {};
    log_->Warn("user {} does not have permission to {} file-sharing link on path {}", tvorm::ToString(accessor.id),
               kind, base.FilePath());
    return pellix::Fail(kErrNoPermission);
  }
  log_->Warn("invalid location requested by user {}, path {}", tvorm::ToString(accessor.id), base.FilePath());
  return pellix::Fail(kErrInvalidPath);
}

// Reads the shared item through the lookup and reduces its failures to three values: no
// permission, not found and unknown. RevokeInvalidFileSharings relies on this split, since it
// removes a link only for not found; mapping another failure to that value would delete links
// whose items still exist.
pellix::Result<model::Resource> Manager::GetResource(const pellix::Context& ctx, const drivepath::PathHelper& at,
                                                     bool detect) const {
  log_->Debug("get resource file path {}", at.FilePath());
  // A manager without the lookup reports the item as missing, which fails creation and counts as a
  // missing item in the clean-up.
  if (!lookups_.read_resource) return pellix::Fail(kErrResourceNotFound);
  auto r = lookups_.read_resource(ctx, at, detect);
  if (r) return r;
  const auto kind = pellix::KindOf(r.error());
  if (kind == pellix::Kind::kPermission) {
    log_->Warn("no permission to get resource {}", at.FilePath());
    return pellix::Fail(kErrNoPermission);
  }
  if (kind == pellix::Kind::kNotFound) {
    log_->Info("resource {} not found", at.FilePath());
    return pellix::Fail(kErrResourceNotFound);
  }
  log_->Error("failed to get resource {}: unknown error", at.FilePath());
  return pellix::Fail(kErrUnknownResourceError);
}

pellix::Result<bool> Manager::DriveLocked(const pellix::Context& ctx, const drivepath::PathHelper& at) const {
  // Without a lookup no drive counts as locked, the opposite default to the permission lookup,
  // which then refuses.
  if (!lookups_.drive_locked) return false;
  return lookups_.drive_locked(ctx, at);
}

// Lock state for one listing: links on the same drive share one lookup, so fifty links on two
// drives ask twice as long as the lookups succeed. The cache belongs to the caller and lives for
// one call, so a drive unlocked later is seen by the next listing.
bool Manager::CachedLock(const pellix::Context& ctx, std::map<std::string, bool>& cache,
                         const drivepath::PathHelper& at, const Uuid& link) const {
  const std::string drive = at.DrivePath();
  if (auto it = cache.find(drive); it != cache.end()) return it->second;
  auto locked = DriveLocked(ctx, at);
  if (!locked) {
    // Counted as not locked, and asked again for the next link of that drive.
    log_->Warn("failed to check drive locked status for file-sharing link {}: {}", tvorm::ToString(link),
               locked.error());
    return false;
  }
  // Only a real answer is stored. Storing a failure would fix the drive as unlocked for the rest
  // of the listing.
  cache[drive] = *locked;
  return *locked;
}

// Hides where an item lies from viewers who could not open the drive themselves, such as a user a
// personal file was shared with. It changes the loaded link, not the stored row, and must follow
// PathOfLink. The creator of a personal link keeps the path; on a shared drive even the creator
// needs the view permission.
void Manager::EraseResourcePathIfNecessary(const pellix::Context& ctx, const model::User& viewer,
                                           const std::vector<Uuid>& groups, const drivepath::PathHelper& base,
                                           model::FileSharing& link) const {
  if (base.IsMyDrive() && link.created_by && *link.created_by == viewer.id) return;
  if (base.IsSharedDrive()) {
    const model::Permission view[] = {model::kPermissionViewFiles};
    auto ok = HasSharedDrivePermission(ctx, viewer.id, groups, base.SharedDriveName(), view);
    if (!ok) {
      // A failed lookup falls through to the clearing below: when the permission is unknown, the
      // path is hidden and the request goes on.
      log_->Error("failed to check permission for user {} path {}: {}", tvorm::ToString(viewer.id), base.FilePath(),
                  ok.error());
    } else if (*ok) {
      return;
    }
  }
  link.resource_path.clear();
}

// Maps each broken storage pool to the time since when it has been broken. Callers load it once
// and apply it to many links, so one listing uses one state of the pools.
pellix::Result<std::map<std::string, model::Time>> Manager::BrokenStoragePoolTimes(const pellix::Context& ctx) const {
  // The inner function gives all early returns one exit, so a failed connection, query or
  // conversion gets the same wrapped message below.
  auto rows = [&]() -> pellix::Result<std::map<std::string, model::Time>> {
    PX_ASSIGN_OR_RETURN(auto conn, db_->Acquire(ctx));
    PX_ASSIGN_OR_RETURN(auto rs, conn.Exec("SELECT storage_pool_id, (extract(epoch FROM since) * 1000000)::bigint "
                                           "FROM file_sharing_broken_storage_pool_times",
                                           {}));
    std::map<std::string, model::Time> out;
    for (const auto& row : rs) {
      PX_ASSIGN_OR_RETURN(const std::int64_t us, row[1].Int());
      // The query returns whole microseconds since the epoch, so 1.5 s arrives as 1500000 and
      // becomes a time without going through a floating-point value or a text format.
      out[std::string(row[0].Text())] = model::Time(std::chrono::microseconds(us));
    }
    return out;
  }();
  if (!rows) return pellix::Fail(pellix::Wrap(rows.error(), "failed to get broken storage pools for file-sharing link expiring"));
  return rows;
}

// Lowers the expiry shown for a link whose pool is broken, in memory only. With seven days of
// grace and a pool broken since 1 March 20:00 UTC, a link without expiry shows 8 March 23:59:59
// UTC, and one that expires on 5 March keeps its own date.
void Manager::ApplyBrokenPoolExpiry(model::FileSharing& link, const drivepath::PathHelper& base,
                                    const std::map<std::string, model::Time>& broken) const {
  // With no broken pool, the usual state, this saves parsing the service path of each link.
  if (broken.empty()) return;
  auto it = broken.find(PoolOf(base));
  if (it == broken.end()) return;
  link.expires_at = BrokenPoolExpiry(link.expires_at, it->second, settings_.permanent_delete_time, nullptr);
}

// Fills the users inside the given links with the console's data. It writes through pointers into
// the links, so the vectors holding them must not grow or move during the call. Callers choose how
// strict to be: reads return an error when it fails, while creating and updating ignore it because
// the change is already stored.
pellix::Status Manager::MergeConsoleUsers(const pellix::Context& ctx, std::vector<model::FileSharing*> links) const {
  if (!lookups_.console_user) return {};
  // Grouping by id asks once for each user: a creator of twenty links costs one lookup, and its
  // answer is merged into all twenty copies.
  std::map<Uuid, std::vector<model::User*>> by_id;
  for (auto* link : links) {
    if (link->created_by_user) by_id[link->created_by_user->id].push_back(&*link->created_by_user);
    for (auto& u : link->shared_with_users) by_id[u.id].push_back(&u);
  }
  std::vector<std::string> failures;
  for (auto& [id, users] : by_id) {
    log_->Debug("get TAVOS user {}", tvorm::ToString(id));
    auto tavos = lookups_.console_user(ctx, id);
    if (!tavos) {
      failures.push_back(fmt::format("user {}: {}", tvorm::ToString(id), tavos.error()));
      // One failed user doesn't stop the others. Users found are merged even when the call as a
      // whole returns an error listing the failures.
      continue;
    }
    for (auto* u : users) u->MergeTavosUser(*tavos);
  }
  if (failures.empty()) return {};
  log_->Error("failed to get TAVOS users: {}", fmt::join(failures, "; "));
  return pellix::Fail(pellix::Error(kErrFailedToGetUserData, fmt::format("{}", fmt::join(failures, "; "))));
}

// Creates a link on an item of the user's own or of a shared drive. The checks run from the
// request itself to permission, lock and item, and the row is stored last, so a refusal leaves
// nothing behind.
pellix::Result<LinkWithPaths> Manager::CreateFileSharing(const pellix::Context& ctx, CreateOptions opts) {
  log_->Debug("create file-sharing, opts {}", opts.FormatForLog());
  if (auto st = opts.Validate(); !st) {
    log_->Warn("{}", st.error());
    return pellix::Fail(st.error());
  }
  const model::User& user = opts.user;
  PX_ASSIGN_OR_RETURN(auto base, ParseURLPath(user, opts.path));
  // The user is passed as the creator too, so their own personal drive passes at once and a shared
  // drive asks for the view permission.
  PX_TRY(CheckViewPermission(ctx, user.id, user, opts.group_ids, base, {}));
  // An empty resource path is the root of a drive; sharing it would open the whole drive.
  if (base.ResourcePath().empty()) return pellix::Fail(kErrCannotShareRoot);
  PX_ASSIGN_OR_RETURN(const bool locked, DriveLocked(ctx, base));
  if (locked) return pellix::Fail(kErrDriveLocked);

  model::FileSharing link;
  if (base.IsSharedDrive()) {
    // Starting from not found makes a missing lookup end like an unknown drive: creation fails
    // with an internal error.
    pellix::Result<Uuid> id = pellix::Fail(pellix::kNotFound);
    if (lookups_.shared_drive_id) id = lookups_.shared_drive_id(ctx, base.SharedDriveName());
    if (!id) {
      log_->Error("failed to get shared drive by name {}: {}", base.SharedDriveName(), id.error());
      return pellix::Fail(kErrInternalError);
    }
    link.shared_drive_id = *id;
  } else {
    link.storage_profile_id = user.applied_policy_id;
  }
  // Any upload setting asks for the upload permission, not only the switch itself; a size limit
  // stored now would take effect once uploads are enabled.
  if (opts.upload_enabled || opts.max_upload_file_size != 0 || !opts.size_limit_mode.empty()) {
    if (lookups_.guest_upload_permission) PX_TRY(lookups_.guest_upload_permission(ctx, link.shared_drive_id, user));
  }
  // The item must be there to be shared; guests upload only into folders.
  PX_ASSIGN_OR_RETURN(auto resource, GetResource(ctx, base, true));
  if (opts.upload_enabled && !resource.item.is_dir) return pellix::Fail(RequestError(kErrGuestUploadFolderOnly));
  // Only the hash goes into the link. An empty password skips this step and leaves the link's
  // password unset.
  if (!opts.password.empty()) {
    auto hashed = HashPassword(opts.password);
    if (!hashed) {
      log_->Error("failed to hash password: {}", hashed.error());
      return pellix::Fail(kErrInternalError);
    }
    link.password = std::move(*hashed);
  }
  link.type = opts.type;
  link.expires_at = opts.expires_at;
  link.access_limit = static_cast<std::int32_t>(opts.access_limit);
  link.created_by = user.id;
  link.resource_path = base.ResourcePath();
  link.upload_enabled = opts.upload_enabled;
  link.max_upload_file_size = opts.max_upload_file_size;
  link.size_limit_mode = opts.size_limit_mode;
  PX_ASSIGN_OR_RETURN(auto stored, StoreNewLink(ctx, std::move(link), opts.shared_with));
  (void)MergeConsoleUsers(ctx, {&stored});
  return LinkWithPaths{.link = std::move(stored), .share_base = base, .resource_path = base,
                       .resource = std::move(resource)};
}

// Reads one link for a signed-in user, with the item at `sub_path` inside the share. The order
// matters: the path is built from the row, the permission is checked against it, and only then may
// the row's path be hidden, because the later steps work on `base` and not on the row.
pellix::Result<LinkWithPaths> Manager::GetFileSharing(const pellix::Context& ctx, const Uuid& id,
                                                      const model::User& user, const std::vector<Uuid>& groups,
                                                      std::string_view sub_path, bool with_resource) {
  log_->Debug("get file-sharing by id {}, user {}, resource path {}, get resource {}", tvorm::ToString(id),
              tvorm::ToString(user.id), sub_path, with_resource);
  LinkWithPaths out;
  PX_ASSIGN_OR_RETURN(out.link, store_.GetByID(ctx, id));
  // Here the console data is required, unlike after creating a link, and a failure is returned
  // under one fixed error without the list of users.
  if (!MergeConsoleUsers(ctx, {&out.link})) return pellix::Fail(kErrFailedToGetUserData);
  PX_ASSIGN_OR_RETURN(auto base, PathOfLink(out.link));
  out.share_base = base;
  PX_TRY(CheckViewPermission(ctx, out.link.created_by, user, groups, base, out.link.shared_with_users));
  PX_ASSIGN_OR_RETURN(auto broken, BrokenStoragePoolTimes(ctx));
  ApplyBrokenPoolExpiry(out.link, base, broken);
  EraseResourcePathIfNecessary(ctx, user, groups, base, out.link);
  // The sub-path is resolved after the permission check, so someone without access learns nothing
  // about which sub-paths are valid.
  PX_ASSIGN_OR_RETURN(auto at, ResourceSubPath(&user, base, sub_path));
  PX_TRY(ReadAt(ctx, out, std::move(at), with_resource));
  return out;
}

// Fills in the lock state, the item and its path. A failed lock lookup fails the call, but a
// failed read of the item does not: it is kept in resource_status, so the link can still be shown
// when its item is missing.
pellix::Status Manager::ReadAt(const pellix::Context& ctx, LinkWithPaths& out, drivepath::PathHelper at,
                               bool with_resource) const {
  PX_ASSIGN_OR_RETURN(out.link.drive_locked, DriveLocked(ctx, at));
  // The item on a locked drive is not read; the caller sees drive_locked set and no resource.
  if (!out.link.drive_locked && with_resource) {
    auto r = GetResource(ctx, at, false);
    if (r) {
      out.resource = std::move(*r);
    } else {
      out.resource_status = pellix::Fail(r.error());
    }
  }
  // The move comes last because the lock check and the read above still use the path.
  out.resource_path = std::move(at);
  return {};
}

// Changes a link under a row lock. The upload permission is checked first on a plain read;
// validation, the update permission, the drive lock and the folder check then run on the locked
// row, so another change can't slip in between check and write. The answer is read back before the
// commit, and the console data merged after it.
pellix::Result<LinkWithPaths> Manager::UpdateFileSharing(const pellix::Context& ctx, const Uuid& id,
                                                         const model::User& user, const std::vector<Uuid>& groups,
                                                         const UpdateOptions& opts) {
  log_->Debug("update file-sharing by id {}, user {}, opts {}", tvorm::ToString(id), tvorm::ToString(user.id),
              opts.FormatForLog());
  // Setting either limit counts as a change of upload settings even when uploads stay off, as it
  // does on creation.
  if (opts.upload_enabled.value_or(false) || opts.max_upload_file_size || opts.size_limit_mode) {
    PX_ASSIGN_OR_RETURN(auto current, store_.GetByID(ctx, id));
    if (lookups_.guest_upload_permission) {
      // The stored creator has no console roles or scopes: the identity service's view of
      // them decides whether the creator is the owner or an administrator.
      (void)MergeConsoleUsers(ctx, {&current});
      // A removed creator is replaced by an empty user, so the lookup is still asked and decides
      // on a user without id or roles.
      const model::User none;
      PX_TRY(lookups_.guest_upload_permission(ctx, current.shared_drive_id,
                                              current.created_by_user ? *current.created_by_user : none));
    }
  }
  // From here the transaction is open and holds the row, so each failure up to the commit goes
  // through `fail`.
  PX_ASSIGN_OR_RETURN(auto locked, store_.LockByID(ctx, id));
  // Every way out below rolls back unless the change was committed.
  auto& tx = locked.tx;
  // Rolls back and returns the same error, so the original cause is reported even if the rollback
  // fails too.
  auto fail = [&](const pellix::Error& err) -> pellix::Error {
    (void)tx.Rollback();
    return err;
  };
  model::FileSharing& link = locked.link;
  log_->Debug("locked file-sharing link {} for update", tvorm::ToString(id));
  // Which options are allowed depends on the link's type, which is known only once the row is
  // loaded.
  if (auto st = opts.Validate(link.type); !st) {
    log_->Warn("{}", st.error());
    return pellix::Fail(fail(st.error()));
  }
  auto base = PathOfLink(link);
  if (!base) return pellix::Fail(fail(base.error()));
  if (auto st = CheckPermissionByType(ctx, "update", link.created_by, user, groups, *base); !st) {
    return pellix::Fail(fail(st.error()));
  }
  auto is_locked = DriveLocked(ctx, *base);
  if (!is_locked) return pellix::Fail(fail(is_locked.error()));
  link.drive_locked = *is_locked;
  if (*is_locked) return pellix::Fail(fail(kErrDriveLocked));
  LinkWithPaths out;
  // Enabling uploads needs the item to be a folder now; the item read for this check is reused in
  // the answer. Other changes don't read it, so a link with a missing item can still be edited.
  if (opts.upload_enabled.value_or(false)) {
    auto r = GetResource(ctx, *base, true);
    if (!r) return pellix::Fail(fail(r.error()));
    if (!r->item.is_dir) return pellix::Fail(fail(RequestError(kErrGuestUploadFolderOnly)));
    out.resource = std::move(*r);
  }
  const std::string link_id = tvorm::ToString(link.id);
  // Public links carry their settings in the row itself, while other links are changed only
  // through their list of users.
  if (link.type == model::kFileSharingPublic) {
    auto q = opts.ToUpdateQuery(user.id);
    if (!q) {
      log_->Error("failed to generate update struct: {}", q.error());
      return pellix::Fail(fail(kErrInternalError));
    }
    q->update_values.updated_at = tvorm::Now();
    std::vector<std::pair<std::string, pellix::database::Param>> values;
    // The query names only the columns the request sets, so fields left out keep their stored
    // values. The update time is added by hand because it is not one of the request's options.
    auto fields = q->selected_fields;
    fields.emplace_back("updated_at");
    for (const auto& f : fields) {
      // Column names are looked up in the table model, so a name it doesn't know stops the update
      // instead of reaching the SQL.
      const auto* col = model::FileSharingTable().Find(f);
      if (col == nullptr) return pellix::Fail(fail(kErrInternalError));
      auto p = col->encode(q->update_values);
      if (!p) return pellix::Fail(fail(p.error()));
      values.emplace_back(f, std::move(*p));
    }
    if (auto n = tvorm::UpdateColumns(tx, model::FileSharingTable(), values, "id = $1", tvorm::Params(link.id)); !n) {
      log_->Error("failed to update file-sharing link: {}", n.error());
      return pellix::Fail(fail(n.error()));
    }
  } else if (opts.shared_with) {
    auto st = [&]() -> pellix::Status {
      // The new list replaces the old one: all rows go, then the given users are added. An empty
      // list therefore removes everyone, and the transaction keeps others from seeing the gap.
      PX_TRY(tvorm::Exec(tx, "DELETE FROM file_sharings_users WHERE file_sharing_id = $1", link.id));
      for (const auto& u : *opts.shared_with) {
        // The conflict clause lets a request name the same user twice without failing the change.
        PX_TRY(tvorm::Exec(tx, "INSERT INTO file_sharings_users (file_sharing_id, user_id) VALUES ($1, $2) "
                               "ON CONFLICT DO NOTHING",
                           link.id, u));
      }
      // The user who made the change becomes the creator. On a personal drive that is the creator
      // already; on a shared drive the link passes to the editor, who then manages it with the
      // creator's rights.
      PX_TRY(tvorm::Exec(tx, "UPDATE file_sharings SET created_by = $2, updated_at = now() WHERE id = $1", link.id,
                         user.id));
      return {};
    }();
    if (!st) {
      log_->Error("failed to update file-sharing link: {}", st.error());
      return pellix::Fail(fail(st.error()));
    }
  }
  // Read the row back inside the transaction, so the answer shows what was written.
  auto rows = tvorm::Find(tx, model::FileSharingTable(), "WHERE id = $1", link.id);
  if (!rows || rows->empty()) {
    log_->Error("failed to read back file-sharing link {}", link_id);
    return pellix::Fail(fail(kErrInternalError));
  }
  model::FileSharing updated = std::move(rows->front());
  if (auto st = store_.Reload(tx, updated); !st) return pellix::Fail(fail(st.error()));
  // After a failed commit the function returns directly, without the rollback that the earlier
  // exits go through.
  if (auto st = tx.Commit(); !st) {
    log_->Error("failed to commit the change of file-sharing link {}: {}", link_id, st.error());
    return pellix::Fail(kErrInternalError);
  }
  // The row read back replaces the locked one, so the state found above, an unlocked drive, is set
  // again.
  updated.drive_locked = false;
  (void)MergeConsoleUsers(ctx, {&updated});
  out.link = std::move(updated);
  out.share_base = *base;
  out.resource_path = *base;
  return out;
}

// Loads links by condition, oldest first, with the id breaking ties so the order is stable. The
// condition becomes part of the SQL text, so it must be a fixed string, with values passed through
// `args` as $1, $2 and so on.
pellix::Result<std::vector<model::FileSharing>> Manager::LoadWhere(const pellix::Context& ctx,
                                                                   const std::string& condition,
                                                                   std::vector<pellix::database::Param> args) const {
  PX_ASSIGN_OR_RETURN(auto links, store_.Find(ctx, "WHERE " + condition + " ORDER BY created_at, id", std::move(args)));
  std::vector<model::FileSharing*> ptrs;
  // The pointers are taken once the vector is complete and stays in place, as MergeConsoleUsers
  // needs.
  for (auto& l : links) ptrs.push_back(&l);
  if (!MergeConsoleUsers(ctx, ptrs)) return pellix::Fail(kErrFailedToGetUserData);
  return links;
}

// Lists the links a user may oversee. A manager gets their own links and those on all shared
// drives; anyone else gets their own personal links and those on shared drives where they hold the
// view permission. The access rule sits in the query, so the loop below checks no permission.
pellix::Result<std::vector<LinkWithPaths>> Manager::GetAllFileSharings(const pellix::Context& ctx,
                                                                       const model::User& user, bool with_resources) {
  log_->Debug("get all file-sharing links, user {}, get resource {}", tvorm::ToString(user.id), with_resources);
  // Without a manager lookup the user is treated as an ordinary drive user, the narrower listing.
  bool manager = false;
  if (lookups_.is_manager) {
    auto m = lookups_.is_manager(ctx, user.id);
    if (!m) {
      log_->Error("check permission err: {}", m.error());
      return pellix::Fail(m.error());
    }
    manager = *m;
  }
  pellix::Result<std::vector<model::FileSharing>> links = std::vector<model::FileSharing>{};
  if (manager) {
    log_->Debug("user {} is manager", tvorm::ToString(user.id));
    links = LoadWhere(ctx, "created_by = $1 OR shared_drive_id IS NOT NULL", tvorm::Params(user.id));
  } else {
    log_->Debug("user {} is drive user", tvorm::ToString(user.id));
    std::vector<Uuid> groups;
    if (lookups_.group_ids) {
      auto g = lookups_.group_ids(ctx, user.id);
      if (!g) return pellix::Fail(pellix::Wrap(g.error(), "get group ids by user id failed"));
      groups = std::move(*g);
    }
    // Group ids go in as text because the query compares them with a text array; without groups
    // the array is empty and only direct roles count.
    std::vector<std::string> group_texts;
    for (const auto& g : groups) group_texts.push_back(tvorm::ToString(g));
    // The view permission on a shared drive, held directly or through a group.
    links = LoadWhere(
        ctx,
        "(shared_drive_id IS NULL AND created_by = $1) OR shared_drive_id IN ("
        "SELECT sdur.shared_drive_id FROM shared_drives_users_roles sdur "
        "JOIN roles_permissions rp ON rp.role_id = sdur.role_id "
        "WHERE sdur.user_id = $1 AND rp.permission_id = $2 "
        "UNION SELECT gdr.drive_id FROM groups_drives_roles gdr "
        "JOIN roles_permissions rp ON rp.role_id = gdr.role_id "
        "WHERE gdr.group_id::text = ANY($3::text[]) AND rp.permission_id = $2)",
        tvorm::Params(user.id, model::kPermissionViewFiles.id, group_texts));
  }
  if (!links) return pellix::Fail(links.error());
  PX_ASSIGN_OR_RETURN(auto broken, BrokenStoragePoolTimes(ctx));
  std::vector<LinkWithPaths> out;
  std::map<std::string, bool> locks;  // drive path -> locked, for this listing
  for (auto& link : *links) {
    PX_ASSIGN_OR_RETURN(auto base, PathOfLink(link));
    // The link is moved into the entry, so from here on only entry.link may be read.
    LinkWithPaths entry{.link = std::move(link), .share_base = base, .resource_path = base};
    entry.link.drive_locked = CachedLock(ctx, locks, base, entry.link.id);
    if (with_resources && !entry.link.drive_locked) {
      // A failed read leaves the entry without a resource and the listing goes on; one missing
      // file must not hide the other links.
      if (auto r = GetResource(ctx, base, true)) entry.resource = std::move(*r);
    }
    ApplyBrokenPoolExpiry(entry.link, base, broken);
    out.push_back(std::move(entry));
  }
  return out;
}

// Lists what others shared with the user. Being on the list is the permission, so no check
// follows, but the user may have no access to the drive itself, and each path is hidden unless
// they do.
pellix::Result<std::vector<LinkWithPaths>> Manager::GetFileSharingsSharedWithUser(const pellix::Context& ctx,
                                                                                  const model::User& user,
                                                                                  const std::vector<Uuid>& groups,
                                                                                  bool with_resources) {
  log_->Debug("get file-sharing links shared with user {}, get resource {}", tvorm::ToString(user.id), with_resources);
  auto links = LoadWhere(ctx, "id IN (SELECT file_sharing_id FROM file_sharings_users WHERE user_id = $1)",
                         tvorm::Params(user.id));
  if (!links) {
    log_->Error("failed to get file-sharing links shared with user {}: {}", tvorm::ToString(user.id), links.error());
    return pellix::Fail(links.error());
  }
  std::vector<LinkWithPaths> out;
  std::map<std::string, bool> locks;
  for (auto& link : *links) {
    PX_ASSIGN_OR_RETURN(auto base, PathOfLink(link));
    LinkWithPaths entry{.link = std::move(link), .share_base = base, .resource_path = base};
    entry.link.drive_locked = CachedLock(ctx, locks, base, entry.link.id);
    if (with_resources && !entry.link.drive_locked) {
      if (auto r = GetResource(ctx, base, false)) entry.resource = std::move(*r);
    }
    // The path is cleared last, after the lock and the item have been looked up through `base`.
    EraseResourcePathIfNecessary(ctx, user, groups, base, entry.link);
    out.push_back(std::move(entry));
  }
  return out;
}

// Lists the links on one item, found by drive and path. The view permission is checked on the item
// and not on each link, and a locked drive refuses the whole call instead of being flagged on the
// entries as in the other listings.
pellix::Result<std::vector<LinkWithPaths>> Manager::GetFileSharingsByURLPath(const pellix::Context& ctx,
                                                                             const model::User& user,
                                                                             const std::vector<Uuid>& groups,
                                                                             std::string_view url_path) {
  log_->Debug("get file-sharing links by url path {}, user {}", url_path, tvorm::ToString(user.id));
  PX_ASSIGN_OR_RETURN(auto base, ParseURLPath(user, url_path));
  PX_TRY(CheckViewPermission(ctx, user.id, user, groups, base, {}));
  // A personal item is identified by its creator and path; for a shared drive the drive's id is
  // added below.
  ItemKey item{.creator = user.id, .resource_path = base.ResourcePath()};
  if (base.IsSharedDrive()) {
    pellix::Result<Uuid> id = pellix::Fail(pellix::kNotFound);
    if (lookups_.shared_drive_id) id = lookups_.shared_drive_id(ctx, base.SharedDriveName());
    // An unknown drive has no links, so the answer is an empty list; only other lookup errors are
    // returned.
    if (!id && pellix::KindOf(id.error()) == pellix::Kind::kNotFound) return std::vector<LinkWithPaths>{};
    if (!id) return pellix::Fail(id.error());
    item.shared_drive_id = *id;
  }
  PX_ASSIGN_OR_RETURN(auto found, store_.ByItem(ctx, item));
  if (found.empty()) return std::vector<LinkWithPaths>{};
  PX_ASSIGN_OR_RETURN(auto broken, BrokenStoragePoolTimes(ctx));
  auto locked = DriveLocked(ctx, base);
  // A drive the lock lookup can't find counts as not locked, and the links are still listed; other
  // errors stop the call.
  if (!locked && pellix::KindOf(locked.error()) != pellix::Kind::kNotFound) return pellix::Fail(locked.error());
  if (locked && *locked) return pellix::Fail(kErrDriveLocked);
  std::vector<model::FileSharing*> ptrs;
  std::vector<LinkWithPaths> out;
  out.reserve(found.size());
  for (auto& link : found) {
    ApplyBrokenPoolExpiry(link, base, broken);
    LinkWithPaths entry{.link = std::move(link), .share_base = base, .resource_path = base};
    if (auto r = GetResource(ctx, base, true)) entry.resource = std::move(*r);
    out.push_back(std::move(entry));
  }
  // Pointers are collected after the last entry was added and the links were moved, so they point
  // at the final copies in `out`.
  for (auto& e : out) ptrs.push_back(&e.link);
  if (!MergeConsoleUsers(ctx, ptrs)) return pellix::Fail(kErrFailedToGetUserData);
  return out;
}

// Removes one link for a user or, with an empty `by`, for the system. It checks no permission, so
// callers must have done so. The order is lock check, token, row, hooks.
pellix::Status Manager::RemoveOne(const pellix::Context& ctx, model::FileSharing& link,
                                  const drivepath::PathHelper& base, const std::string& by) {
  // A locked drive refuses the removal before anything is touched, so the token stays valid as
  // well.
  PX_ASSIGN_OR_RETURN(link.drive_locked, DriveLocked(ctx, base));
  if (link.drive_locked) return pellix::Fail(kErrDriveLocked);
  // The token goes first: a row that could not be deleted keeps no valid token.
  revoker_.Revoke(ctx, {link.token});
  const std::string id = tvorm::ToString(link.id);
  auto st = [&]() -> pellix::Status {
    PX_ASSIGN_OR_RETURN(auto conn, db_->Acquire(ctx));
    PX_TRY(tvorm::Exec(conn, "DELETE FROM file_sharings WHERE id = $1", link.id));
    return {};
  }();
  if (!st) {
    log_->Error("failed to delete file-sharing link {}: {}", id, st.error());
    return st;
  }
  if (by.empty()) {
    log_->Info("file-sharing link {} deleted by system", id);
  } else {
    log_->Info("file-sharing link {} deleted by user {}", id, by);
  }
  // The hooks run only after the row is gone, and get the link as it was loaded, since it can no
  // longer be read back.
  for (const auto& hook : del_hooks_) hook(link);
  return {};
}

// Returns the link next to the status, also when the removal fails after loading, so the caller
// can still name it. The first part is empty only when the link could not be loaded.
std::pair<std::optional<model::FileSharing>, pellix::Status> Manager::DeleteFileSharing(
    const pellix::Context& ctx, const Uuid& id, const model::User& user, const std::vector<Uuid>& groups) {
  log_->Debug("delete file-sharing link by id {}, user {}", tvorm::ToString(id), tvorm::ToString(user.id));
  auto link = store_.GetByID(ctx, id);
  if (!link) return {std::nullopt, pellix::Fail(link.error())};
  auto base = PathOfLink(*link);
  if (!base) return {std::move(*link), pellix::Fail(base.error())};
  // The status is built before the link is moved into the pair, so moving it does not disturb the
  // check.
  if (auto st = CheckPermissionByType(ctx, "delete", link->created_by, user, groups, *base); !st) {
    return {std::move(*link), st};
  }
  auto st = RemoveOne(ctx, *link, *base, tvorm::ToString(user.id));
  return {std::move(*link), st};
}

// Removal by token on the system's behalf, with no user and so no permission check. A locked drive
// still refuses it through RemoveOne.
pellix::Status Manager::DeleteFileSharingBySystem(const pellix::Context& ctx, const std::string& token) {
  // The token is the link's secret: the log names the link only once it is loaded.
  log_->Debug("delete file-sharing link by system");
  PX_ASSIGN_OR_RETURN(auto link, store_.GetByToken(ctx, token));
  PX_ASSIGN_OR_RETURN(auto base, PathOfLink(link));
  return RemoveOne(ctx, link, base, "");
}

// Cleans up all links in two stages. Expired or used-up links are first marked revoked and stay
// for the grace period; links past it, on a pool broken for longer than it, or whose item is gone
// are removed. Doubtful cases are skipped until a later run, because a removal can't be undone.
// Failures are logged only.
void Manager::RevokeInvalidFileSharings(const pellix::Context& ctx) {
  auto links = store_.Find(ctx, "ORDER BY created_at, id", {});
  if (!links) {
    log_->Error("failed to get all file-sharing links: {}", links.error());
    return;
  }
  auto broken = BrokenStoragePoolTimes(ctx);
  if (!broken) {
    log_->Error("failed to get broken storage pool times: {}", broken.error());
    return;
  }
  // One time for the whole run, so all links are judged alike and the revocation time stored
  // equals the one compared.
  const model::Time now = now_();
  std::vector<std::string> revoke;
  std::vector<std::string> remove;
  std::map<std::string, bool> locks;
  for (const auto& link : *links) {
    const std::string id = tvorm::ToString(link.id);
    auto base = PathOfLink(link);
    if (!base) {
      log_->Warn("failed to get path from file-sharing link {}: {}", id, base.error());
      continue;
    }
    const bool revoked = !tvorm::IsZero(link.revoked_at);
    // Revoking doesn't end the checks: the same link can also be removed below when its item is
    // gone.
    if (!revoked && (link.Expired(now) || link.BeyondAccessLimit())) revoke.push_back(id);
    // With seven days of grace, a link revoked on 1 March at noon goes in the first run after 8
    // March noon; exactly at noon it is kept.
    if (revoked && link.revoked_at + settings_.permanent_delete_time < now) {
      remove.push_back(id);
      continue;
    }
    const std::string pool = PoolOf(*base);
    if (pool.empty()) {
      log_->Error("failed to parse share base service path for file-sharing link {}", id);
      continue;
    }
    // A link on a broken pool is judged by the age of the fault alone. Its item can't be looked
    // for, so the checks below would take it for missing.
    if (auto it = broken->find(pool); it != broken->end()) {
      if (it->second + settings_.permanent_delete_time < now) remove.push_back(id);
      continue;
    }
    const std::string drive = base->DrivePath();
    if (!locks.contains(drive)) {
      auto locked = DriveLocked(ctx, *base);
      if (!locked) {
        log_->Warn("failed to check drive locked status for file-sharing link {}: {}", id, locked.error());
        // Unlike CachedLock, a failed lookup skips the link instead of treating the drive as
        // unlocked, since a wrong guess here could remove it. Nothing is cached, so the next link
        // on that drive asks again.
        continue;
      }
      locks[drive] = *locked;
    }
    // The items of a locked drive can't be judged, so its links are left until it is unlocked.
    if (locks[drive]) continue;
    // A missing item counts only on a pool that is ready: a pool being mounted or
    // repaired shows no files, and its links must survive that.
    if (lookups_.pool_ready && !lookups_.pool_ready(pool)) continue;
    auto r = GetResource(ctx, *base, true);
    if (!r) {
      log_->Info("can not get resource of file-sharing link {}: {}; removing", id, r.error());
      // Only a definite not found removes the link; a permission problem or an unknown error keeps
      // it.
      if (pellix::Is(r.error(), kErrResourceNotFound)) remove.push_back(id);
    }
  }
  if (!revoke.empty()) {
    // Marks come before removals. They are separate steps, so a failure of one is logged and the
    // other still runs.
    auto st = [&]() -> pellix::Status {
      PX_ASSIGN_OR_RETURN(auto conn, db_->Acquire(ctx));
      PX_TRY(tvorm::Exec(conn, "UPDATE file_sharings SET revoked_at = $2 WHERE id::text = ANY($1::text[])",
                         revoke, now));
      return {};
    }();
    if (!st) log_->Warn("failed to revoke invalid file-sharing links: {}", st.error());
  }
  if (!remove.empty()) {
    if (auto st = RemoveWhere(ctx, "id::text = ANY($1::text[])", tvorm::Params(remove), "found invalid"); !st) {
      log_->Warn("failed to remove invalid file-sharing links: {}", st.error());
    }
  }
}

// Tells whether a drive event ends the drive's links: its deletion, or a status update that leaves
// it inactive or isolated. Other updates, such as those without a status change, keep them.
bool SharedDriveChangeRemovesLinks(const shareddrive::event::Event& e) {
  if (e.action == shareddrive::event::kDelete) return true;
  const auto* extras = e.GetUpdateExtras();
  if (extras == nullptr || !extras->HasUpdateStatus()) return false;
  return !e.shared_drive.IsActive() || e.shared_drive.nfs_isolated;
}

// State shared between the event callback and the code that stops it. `source` is a plain pointer
// and `owner` keeps what it belongs to alive, so unregistering still finds a valid subject.
// `closed` is read and written under `mu`.
struct Manager::DriveChanges {
  std::shared_mutex mu;  // shared while a change is handled; unique to close
  bool closed = false;
  pellix::observer::subject::Observable<shareddrive::event::Event>* source = nullptr;
  std::shared_ptr<const void> owner;
  pellix::observer::subscriber::SubscriberPtr<shareddrive::event::Event> subscriber;
};

// Removes a drive's links when an event calls for it. `owner` must keep `changes` alive for as
// long as the subscription is held.
void Manager::OnSharedDriveChanged(pellix::observer::subject::Observable<shareddrive::event::Event>& changes,
                                   std::shared_ptr<const void> owner) {
  auto gate = std::make_shared<DriveChanges>();
  gate->source = &changes;
  gate->owner = std::move(owner);
  // The gate holds the subscriber and the subscriber holds this callback, so a shared pointer here
  // would form a cycle and neither would be freed.
  gate->subscriber = pellix::observer::subscriber::New<shareddrive::event::Event>(
      [this, weak = std::weak_ptr<DriveChanges>(gate)](const shareddrive::event::Event& e) {
        auto g = weak.lock();
        if (!g) return;
        // Held until the links are removed, which is what lets StopSharedDriveChanges wait for the
        // work. Being shared, it allows several events to be handled at once.
        std::shared_lock lock(g->mu);
        if (g->closed || !SharedDriveChangeRemovesLinks(e)) return;
        (void)DeleteSDFileSharings(pellix::Context::Background(), {e.shared_drive.id});
      });
  changes.Register(gate->subscriber);
  const std::lock_guard lock(drive_changes_mu_);
  drive_changes_ = std::move(gate);
}

// Ends the subscription and returns once no event is being handled, so the manager the callback
// uses may be destroyed afterwards. It must not be called while handling an event: the wait below
// would then be for its own caller.
void Manager::StopSharedDriveChanges() {
  std::shared_ptr<DriveChanges> gate;
  {
    const std::lock_guard lock(drive_changes_mu_);
    // Taking the gate out under the mutex makes a second call find nothing and return; the mutex
    // is released before the wait.
    gate.swap(drive_changes_);
  }
  if (!gate) return;
  gate->source->Unregister(gate->subscriber);
  std::unique_lock lock(gate->mu);  // waits for a change being handled
  // A callback that started before the unregistering but had not yet taken the lock sees this and
  // does nothing.
  gate->closed = true;
}

// Resolves the name to an id first, because the removal works by id; an unknown name returns the
// lookup's error and removes nothing.
pellix::Status Manager::DeletePDFileSharingsByUsername(const pellix::Context& ctx, std::string_view username) {
  auto id = utils::GetUserID(ctx, *db_, username);
  if (!id) {
    log_->Error("failed to get user id by username {}: {}", username, id.error());
    return pellix::Fail(id.error());
  }
  return DeletePDFileSharingsByUserID(ctx, *id);
}

// Reports success as a plain bool, so the cause of a failure is found only in the log.
bool Manager::OnRemoteAccessDisabled(const pellix::Context& ctx) {
  log_->Info("remote access is disabled, removing all file sharings");
  if (auto st = DeleteAllFileSharings(ctx); !st) {
    log_->Error("failed to remove all file sharings on remote access disabled: {}", st.error());
    return false;
  }
  return true;
}

}  // namespace tavix::filesharing
