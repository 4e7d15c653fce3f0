/*
 * Serves reading, creating and deleting files and folders on a caller's personal drive and on
 * shared drives, six routes in all. A request first goes through Personal or Shared, which find
 * the caller, the drive and the cleaned path and answer any refusal themselves; the result then
 * passes as one Who value to Read, Create or Trash. Shared drives add permission, read-only,
 * isolation, ACL and retention checks before that common work. Errors keep a sentinel through the
 * layers, and the sentinel picks the status and code sent. The handler holds no state per request,
 * so one instance serves all routes.
 */
#include "internal/api/resources/resources.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include <boost/json.hpp>

#include "internal/api/caller.h"
#include "internal/api/errors.h"
#include "internal/api/failures.h"
#include "internal/api/trashroutes/answers.h"
#include "internal/api/trashroutes/trashroutes.h"
#include "internal/api/urlpath.h"
#include "internal/api/wormgate.h"
#include "internal/drivetrash/drivetrash.h"
#include "internal/fileops/fileops.h"
#include "pellix/fileio/beneath.h"
#include "pellix/http/responses/responses.h"
#include "pellix/path/path.h"
#include "pkg/tvorm/codec.h"

namespace tavix::api::resources {
namespace {

namespace json = boost::json;
namespace fio = pellix::fileio;
namespace resp = pellix::http::responses;
using pellix::http::router::Context;

const pellix::Sentinel kInternal{"internal error"};
// The drive's folder is not on disk yet (its user never signed in, or it is still being
// made): nothing of it can be read or made, as for a missing item.
const pellix::Sentinel kDriveFolderMissing{"drive folder not found", pellix::Kind::kNotFound};

// Builds the error envelope by hand so that the body carries a string code beside the text; the
// HTTP status is passed separately and does not appear in the error object.
void Coded(Context& c, int status, std::string_view msg, std::string_view code) {
  resp::BaseResponse body;
  body.type = std::string(resp::kSingle);
  body.err = resp::Error{std::string(msg), {}, json::object{{"code", code}}};
  c.JSON(status, std::move(body));
}

// The failures the drive routes answer by kind: the shared ones of every legacy family,
// the full disk and the read-only file system; anything else is an internal error.
void SendDriveError(Context& c, const pellix::Error& err) {
  // These tests run before SendError so that their own codes win over whatever the shared mapping
  // would answer. Each branch answers once and returns, because a second answer on the same
  // context must not follow.
  if (pellix::Is(err, fileops::kNameTooLong)) return Coded(c, 403, "file name too long", "E_FILE_NAME_TOO_LONG");
  if (pellix::Is(err, fileops::kQuotaExceeded)) return Coded(c, 507, "disk quota exceeded", "E_INSUFFICIENT_DISK_QUOTA");
  if (pellix::Is(err, fileops::kNoSpace)) return Coded(c, 507, "no space left on device", "E_INSUFFICIENT_SPACE");
  if (pellix::Is(err, fileops::kReadOnly)) return Coded(c, 403, "destination is read-only", "E_DESTINATION_READ_ONLY");
  // Both path refusals collapse into the plain invalid-path error; the detail of which link or
  // root was involved is not passed to the client here.
  if (pellix::Is(err, fio::kOutsideRoot) || pellix::Is(err, fio::kLinkRefused)) return c.BadRequest(pellix::Error(kInvalidPath));
  if (pellix::Is(err, kDriveFolderMissing)) return SendItemFailure(c, 404);
  // SendError reports whether it has answered; only when it has not does the generic internal
  // error go out.
  if (SendError(c, err)) return;
  c.InternalError(pellix::Error(kInternal));
}

// The in-drive path of "resourcePath" (encoded once more by clients inside the request
// path): decoded, rooted and cleaned, so ".." stops at the root.
pellix::Result<std::string> InDrive(const std::string& raw) {
  // Decoding has to come before cleaning, or an encoded ".." would pass Clean as an ordinary name.
  // For example "docs/../../x" becomes "/docs/../../x" and then "/x", and an empty parameter
  // becomes "/". A value that cannot be decoded returns the error, which WithPath turns into a
  // 400.
  PX_ASSIGN_OR_RETURN(std::string decoded, DecodeFilePathParam(raw));
  return pellix::path::Clean("/" + decoded);
}
// Turns a rooted path into the relative form the beneath-root calls take: "/a/b" gives "a/b" and
// "/" gives an empty string. The argument must not be empty, since substr(1) would throw;
// InDrive's results start with "/".
std::string Rel(const std::string& path) { return path == "/" ? std::string() : path.substr(1); }

// The folder holding a rooted in-drive path ("/" for a top-level item and the root).
std::string ParentOf(const std::string& path) {
  // "/a/b" gives "/a". For "/a" the last slash is at 0 and a plain substr would give an empty
  // string, so that case returns "/" instead.
  const auto slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? std::string("/") : path.substr(0, slash);
}

// Splits on "/" and drops empty segments, so "a//b/" gives "a" and "b", and an empty input gives
// an empty list.
std::vector<std::string> Parts(std::string_view rel) {
  std::vector<std::string> out;
  while (!rel.empty()) {
    const auto slash = rel.find('/');
    std::string_view part = rel.substr(0, slash);
    if (!part.empty()) out.emplace_back(part);
    // Needed before the step below: npos + 1 wraps to 0, so the last segment would never be
    // removed and the loop would not end.
    if (slash == std::string_view::npos) break;
    rel.remove_prefix(slash + 1);
  }
  return out;
}

// A failure of the operating system as the file operations name it.
pellix::Error OSError(std::string_view what, int err) {
  // The error number comes in as an argument, so the text and the chosen sentinel describe the
  // same failure even if errno changes meanwhile.
  const std::string text = fmt::format("{}: {}", what, std::strerror(err));
  switch (err) {
    case ENOSPC: return pellix::Error(fileops::kNoSpace, text);
    case EDQUOT: return pellix::Error(fileops::kQuotaExceeded, text);
    case ENAMETOOLONG: return pellix::Error(fileops::kNameTooLong, text);
    case EROFS: return pellix::Error(fileops::kReadOnly, text);
    case EACCES:
    case EPERM: return pellix::Error(fio::kAccessDenied, text);
    // Carries no sentinel, so code that sorts errors by kind sees only a general failure with this
    // text.
    default: return pellix::Error(text);
  }
}

// All methods are const and all request data lives in Context and Who, which lets the routes share
// one instance. The resolvers and RequireACL answer a refusal themselves, so a public method that
// gets an empty or false result must return without writing anything more.
class Handler {
 public:
  explicit Handler(std::shared_ptr<const Deps> d) : d_(std::move(d)), log_(*d_->log) {}

  // ---- the personal drive ----

  void GetResources(Context& c) const {
    auto who = Personal(c, "get resources");
    if (!who) return;
    Read(c, who->drive, who->path, who->caller.unique_id, false);
  }

  void DeleteResource(Context& c) const {
    auto who = Personal(c, "delete resource");
    if (!who) return;
    Trash(c, who->drive, who->path, who->username, who->caller.unique_id);
  }

  void CreateResource(Context& c) const {
    auto who = Personal(c, "create resource");
    if (!who) return;
    Create(c, *who, "mydrive");
  }

  // ---- shared drives ----

  void GetSharedResources(Context& c) const {
    auto who = Shared(c, "get shared drive resources", {model::kPermissionViewFiles}, false);
    if (!who) return;
    // A folder needs the right to traverse as well as to read, a file only the right to read. A
    // path that cannot be opened as a folder, a missing one included, is checked like a file.
    if (who->acl && !RequireACL(c, *who, who->path, IsFolder(*who, who->path) ? kACLReadData | kACLTraverse : kACLReadData)) {
      return;
    }
    Read(c, who->drive, who->path, who->caller.unique_id, true, who->acl ? &*who->acl : nullptr);
  }

  void CreateSharedResource(Context& c) const {
    auto who = Shared(c, "create shared drive resource", {model::kPermissionUploadFiles}, true);
    if (!who) return;
    // The first folder to make goes into the deepest one there already.
    if (who->acl) {
      // Walks down from the root while folders exist. With only "/a" present and "/a/b/c"
      // requested, "at" moves to "/a", "/a/b" is not a folder, and the right to add a subfolder is
      // required on "/a" alone. If the whole path exists, no right is asked for, and MkdirAll then
      // has nothing to make.
      std::string at = "/";
      for (const auto& part : Parts(Rel(who->path))) {
        const std::string next = at == "/" ? "/" + part : at + "/" + part;
        if (!IsFolder(*who, next)) {
          if (!RequireACL(c, *who, at, kACLAddSubfolder)) return;
          break;
        }
        at = next;
      }
    }
    Create(c, *who, "shared drive");
  }

  void DeleteSharedResource(Context& c) const {
    auto who = Shared(c, "delete shared drive resource", {model::kPermissionDeleteFiles}, true);
    if (!who) return;
    // Either right is enough: delete on the item, or delete-child on its parent. The first test
    // calls require directly because RequireACL would already send a refusal; only the second,
    // final test may answer.
    if (who->acl && !who->acl->require(who->path, kACLDelete) &&
        !RequireACL(c, *who, ParentOf(who->path), kACLDeleteChild)) {
      return;
    }
    // A drive under retention is not touched while its ledger cannot tell locked items; a
    // locked item stays, and any other goes for good.
    if (auto st = WormGate(c.Req.ctx, *d_->db, who->drive.id); !st) {
      if (pellix::Is(st.error(), kWormStatusUnavailable)) {
        return Coded(c, 503, kWormStatusUnavailable.text(), "ErrServiceUnavailable");
      }
      log_.Error("resolve drive for worm gate err: {}", st.error());
      return c.InternalError(pellix::Error(kInternal));
    }
    // The item's inode, kind and birth time are read while it still exists; the gate needs them,
    // and the removed hook needs is_dir after the item is gone.
    if (auto info = who->drive.StatFile({}, who->path)) {
      auto disp = WormItemGate(c.Req.ctx, *d_->db, who->drive.id, info->inode, info->is_dir, info->btime);
      if (!disp && pellix::Is(disp.error(), kWormFileLocked)) return Coded(c, 423, kWormFileLocked.text(), kWormFileLockedCode);
      if (!disp && pellix::Is(disp.error(), kWormStatusUnavailable)) {
        return Coded(c, 503, kWormStatusUnavailable.text(), "ErrServiceUnavailable");
      }
      if (!disp) {
        log_.Error("worm delete disposition failed for {}, proceeding as non-worm: {}", who->drive.OSPath({}, who->path),
                   disp.error());
      } else if (disp->permanent) {
        // Goes past the trash altogether. The removed hook runs only after the removal succeeded,
        // so it is not told of an item that is still there.
        if (auto st = who->drive.RemoveFile(who->path); !st) return c.InternalError(st.error());
        if (d_->removed) d_->removed(c.Req.ctx, who->drive, who->path, info->is_dir, who->caller.unique_id);
        return c.JSON(200, nullptr);
      }
    }
    Trash(c, who->drive, who->path, who->username, who->caller.unique_id);
  }

 private:
  // What Personal and Shared hand to the rest of the request. The username stays empty for reads
  // of a shared drive, because Shared looks it up only for writes. An empty acl means that no ACL
  // test applies, as for personal drives.
  struct Who {
    AuthUser caller;
    std::string username;
    drives::Drive drive;
    std::string path;  // in-drive, cleaned
    std::optional<DriveReads> acl;  // the caller's rights where the drive's ACLs decide
  };

  // Answers a refusal itself.
  bool RequireACL(Context& c, const Who& who, const std::string& path, std::uint32_t mask) const {
    // who.acl must hold a value here, so callers test it first. On false the answer has been sent
    // and the caller has to stop.
    auto st = who.acl->require(path, mask);
    if (st) return true;
    log_.Warn("acl gate refused {} on drive {} to user {}: {}", path, who.drive.id, who.caller.unique_id, st.error());
    SendACLError(c, st.error());
    return false;
  }

  // Whether the in-drive path names a folder of the drive's data (links inside followed).
  static bool IsFolder(const Who& who, const std::string& path) {
    // Any failure to open counts as "not a folder": a missing path, a file, or a folder that may
    // not be opened. For the root the relative path is empty.
    auto root = fio::OpenRoot(who.drive.DrivePath()->GetDataPath("").RootDir());
    if (!root) return false;
    return static_cast<bool>(fio::OpenDirBeneath(root->get(), Rel(path), fio::Links::kInside));
  }

  void Create(Context& c, const Who& who, std::string_view kind) const {
    std::vector<std::string> made;
    auto st = MkdirAll(who.drive, who.path, who.username, made);
    // What was made gets the entries of its place, also when a deeper folder failed.
    if (d_->acl_created) {
      for (const auto& folder : made) d_->acl_created(c.Req.ctx, who.drive, folder);
    }
    if (!st) {
      SendDriveError(c, st.error());
      return api::LogAnswered(log_, c.Resp, "failed to create {} resource: {}", kind, st.error());
    }
    c.JSON(200, json::value(nullptr));
  }

  // The request's in-drive path on the drive found; nullopt after answering 400.
  static std::optional<Who> WithPath(Context& c, Who who, const std::string& raw) {
    // Takes Who by value and returns it with the path filled in, so a Who with a usable drive but
    // no path does not reach the handlers.
    auto path = InDrive(raw);
    if (!path) {
      c.BadRequest(pellix::Error(kInvalidPath, path.error().message()));
      return std::nullopt;
    }
    who.path = std::move(*path);
    return who;
  }

  // Resolves in a fixed order: storage and caller, username, drive, then path. A malformed path is
  // therefore answered with 400 only once the caller's drive has been found.
  std::optional<Who> Personal(Context& c, std::string_view what) const {
    auto caller = StorageAndCaller(c, d_->storage_ready);
    if (!caller) return std::nullopt;
    const std::string raw = c.Req.vars["resourcePath"];
    log_.Info("{}, path: {}", what, raw);
    auto username = Username(c.Req.ctx, caller->unique_id);
    if (!username) {
      // An id that names no user is the caller's; a failed lookup is ours.
      if (pellix::Is(username.error(), kAccessProhibited)) {
        log_.Info("failed to get username err: {}", username.error());
      } else {
        log_.Error("failed to get username err: {}", username.error());
      }
      c.Forbidden();
      return std::nullopt;
    }
    auto id = d_->drives->GetUserDriveID(c.Req.ctx, caller->unique_id);
    // A failed id lookup is rewrapped as a failed drive result, so the one test below covers both
    // steps and logs whichever error came first.
    auto drive = id ? d_->drives->GetDrive(c.Req.ctx, *id) : pellix::Result<drives::Drive>(pellix::Fail(id.error()));
    if (!drive) {
      log_.Error("failed to get drive path from user ({}): {}", *username, drive.error());
      c.InternalError(pellix::Error(kInternal));
      return std::nullopt;
    }
    return WithPath(c, Who{*caller, *username, *drive, {}}, raw);
  }

  // The order of the tests matters: the read-only and isolation answers come after the permission
  // test, so a caller without permission gets the same plain refusal whatever state the drive is
  // in. The write flag adds the username lookup and the read-only pool test; isolation applies to
  // reads as well.
  std::optional<Who> Shared(Context& c, std::string_view what, std::vector<model::Permission> need, bool write) const {
    auto caller = StorageAndCaller(c, d_->storage_ready);
    if (!caller) return std::nullopt;
    const std::string name = c.Req.vars["sharedDriveName"];
    const std::string raw = c.Req.vars["resourcePath"];
    log_.Info("{}: {}, path: {}", what, name, raw);
    std::string username;
    if (write) {
      auto got = Username(c.Req.ctx, caller->unique_id);
      // An empty name is refused like a missing user, since the write paths use it to find the
      // owner of new folders and the user recorded for a deletion.
      if (!got || got->empty()) {
        if (!got && pellix::Is(got.error(), kAccessProhibited)) {
          log_.Info("get user err: {}", got.error());
        } else if (!got) {
          log_.Error("get user err: {}", got.error());
        }
        c.Forbidden();
        return std::nullopt;
      }
      username = *got;
    }
    auto id = d_->drives->GetSharedDriveIDByName(c.Req.ctx, name);
    // Only real lookup failures stop here. Not-found falls through with "allowed" still false and
    // ends in the 403 below.
    if (!id && !pellix::Is(id.error(), pellix::kNotFound)) {
      log_.Error("check permission err: {}", id.error());
      c.InternalError(id.error());
      return std::nullopt;
    }
    // A drive of no such name is refused as one the caller holds no permission on.
    bool allowed = false;
    if (id) {
      auto ok = d_->drives->CheckUserPermission(c.Req.ctx, caller->unique_id, *id, caller->is_owner, need);
      if (!ok) {
        log_.Error("check permission err: {}", ok.error());
        c.InternalError(ok.error());
        return std::nullopt;
      }
      allowed = *ok;
    }
    if (!allowed) {
      c.Forbidden();
      return std::nullopt;
    }
    if (write && d_->filters && d_->filters->CheckSharedDriveOnFoundPoolByName(c.Req.ctx, name)) {
      Coded(c, 403, "Forbidden", "E_POOL_READ_ONLY");
      return std::nullopt;
    }
    auto isolated = d_->drives->IsSharedDriveNFSIsolated(c.Req.ctx, name);
    if (!isolated) {
      log_.Error("failed to check NFS isolation: {}", isolated.error());
      c.InternalError(isolated.error());
      return std::nullopt;
    }
    if (*isolated) {
      Coded(c, 403, "Forbidden", "E_DRIVE_NFS_ISOLATED");
      return std::nullopt;
    }
    // Dereferencing id is valid at this point because "allowed" can become true only inside the
    // branch where id holds a value.
    auto drive = d_->drives->GetDrive(c.Req.ctx, *id);
    if (!drive) {
      log_.Error("failed to get drive path for shared drive ({}): {}", name, drive.error());
      c.InternalError(pellix::Error(kInternal));
      return std::nullopt;
    }
    auto who = WithPath(c, Who{*caller, username, *drive, {}, {}}, raw);
    // Rights are loaded last, for a request whose drive and path are already settled. Without an
    // acl hook who->acl stays empty, and the handlers skip their ACL tests.
    if (who && d_->acl) {
      auto reads = d_->acl(c.Req.ctx, c.Req.ctx, *id, caller->unique_id, caller->is_owner);
      if (!reads) {
        SendACLError(c, reads.error());
        api::LogAnswered(log_, c.Resp, "acl gate on drive {} for user {}: {}", *id, caller->unique_id, reads.error());
        return std::nullopt;
      }
      who->acl = std::move(*reads);
    }
    return who;
  }

  // Keeps "no such user" (access prohibited) apart from a failed query, which the callers log at
  // different levels although both end in 403. Comparing the id as text makes a malformed caller
  // id match no row instead of failing a conversion.
  pellix::Result<std::string> Username(const pellix::Context& ctx, const std::string& id) const {
    PX_ASSIGN_OR_RETURN(auto row, d_->db->QueryRow(ctx, "SELECT username FROM users WHERE id::text = $1", id));
    if (!row) return pellix::Fail(pellix::Error(kAccessProhibited, "access prohibited"));
    return std::string((*row)[0].Text());
  }

  // Reads the item, retries without children when access is denied, filters by ACL, then fills in
  // quota figures for shared drives. The acl pointer is borrowed from the caller's Who and is used
  // only during this call. A failed lookup of full names is logged and the read goes on with an
  // empty map.
  void Read(Context& c, const drives::Drive& drive, const std::string& path, const std::string& caller, bool shared,
            const DriveReads* acl = nullptr) const {
    model::NameMap names;
    if (d_->full_names) {
      if (auto got = d_->full_names()) {
        names = std::move(*got);
      } else {
        log_.Warn("get users from zulmgo err: {}", got.error());
      }
    }
    auto dp = drive.DrivePath();
    const auto at = dp->GetDataPath(path);
    auto r = trashroutes::ReadResource(c.Req.ctx, at, names, model::SystemFileLookup().user_name);
    // A folder whose entries may not be read is shown without them.
    if (!r && pellix::Is(r.error(), fio::kAccessDenied)) {
      log_.Warn("get resource with expand failed due to permission error, try without expand: {}", r.error());
      r = trashroutes::ReadResourceWithoutChildren(c.Req.ctx, at, names, model::SystemFileLookup().user_name);
    }
    if (!r) {
      if (shared) {
        log_.Error("user ({}) get shared drive resource failed: {}", caller, r.error());
      } else {
        log_.Error("user ({}) get resource failed: {}", caller, r.error());
      }
      return SendItemFailure(c, fileops::HTTPStatus(r.error()));
    }
    // Under advanced ACLs a folder shows only the entries the caller may read.
    if (acl && r->items && acl->filter) {
      std::vector<std::string> names;
      for (const auto& i : *r->items) names.push_back(i.name);
      if (auto keep = acl->filter(path, names)) {
        std::erase_if(*r->items, [&](const model::Item& i) { return !keep->contains(i.name); });
        // The counts are redone after the erase, or they would still include the hidden entries.
        // If one folder and two files are kept, num_dirs is 1 and num_files is 3 - 1 = 2.
        r->num_dirs = std::count_if(r->items->begin(), r->items->end(), [](const model::Item& i) { return i.is_dir; });
        r->num_files = static_cast<std::int64_t>(r->items->size()) - r->num_dirs;
      }
    }
    if (shared) {
      // Zeroed first, so that a missing quota hook or a failed lookup leaves 0 in both fields
      // instead of what the read put there.
      r->quota = 0;
      r->usage = 0;
      if (d_->quota) {
        auto q = d_->quota(c.Req.ctx, dp->String());
        if (q) {
          // Only the quota is scaled down: 5000000000 is sent as 5, while usage goes out exactly
          // as the hook returned it.
          r->quota = q->first / 1000000000;
          r->usage = q->second;
        } else {
          log_.Error("failed to get quota err: {}", q.error());
        }
      }
    }
    c.JSON(200, resp::NewSingleArbitraryResponse(r->BriefObject()));
  }

  // The last step of both delete routes. The item either moves to the trash or is removed at once,
  // and exactly one of the trashed and removed hooks, if set, is told after success. Failing to
  // find the deleting user's id is only logged and leaves that tag unset.
  void Trash(Context& c, const drives::Drive& drive, const std::string& path, const std::string& username,
             const std::string& user_id) const {
    drivetrash::Tags tags{.deleted_from = drivetrash::DeletedFrom(drive, path)};
    if (d_->uid_of_name) {
      if (auto uid = d_->uid_of_name(username)) {
        tags.deleted_by = *uid;
      } else {
        log_.Warn("get user id by username {} err: {}", username, uid.error());
      }
    }
    auto done = drivetrash::TrashOrRemove(drive, path, tags);
    if (!done) {
      const bool removing = pellix::Is(done.error(), drivetrash::kRemoveFailed);
      // The drive's root gets a 403 of its own; other failures take the status the file operations
      // assign to them.
      const int status = pellix::Is(done.error(), drivetrash::kDriveRoot) ? 403 : fileops::HTTPStatus(done.error());
      SendItemFailure(c, status);
      if (removing) return api::LogAnswered(log_, c.Resp, "remove {} err: {}", path, done.error());
      return api::LogAnswered(log_, c.Resp, "move {} to trash err: {}", path, done.error());
    }
    // An empty "moved" means the item is gone for good. removed_because must then hold a value, as
    // it is dereferenced without a test.
    if (!done->moved) {
      log_.Info("{} removed at once from drive {}: {}", path, drive.id, *done->removed_because);
      if (d_->removed) d_->removed(c.Req.ctx, drive, path, done->is_dir, user_id);
      return c.JSON(200, json::value(nullptr));
    }
    const auto& moved = done->moved;
    // The item is already in the trash by now, so a tag that could not be set does not fail the
    // request. For links the tag error is not logged.
    if (moved->tag_error && !moved->is_link) log_.Error("set delete tags err: {}", *moved->tag_error);
    if (d_->trashed) d_->trashed(c.Req.ctx, drive, path, moved->trash_path);
    const auto to = drive.DrivePath()->GetTrashPath(moved->trash_path);
    c.JSON(200, resp::NewSingleArbitraryResponse(pellix::http::router::ToAnswer(trashroutes::LegacyPathAnswer{tvpath::URLPath(to)})));
  }

  // Makes the folder and its missing parents beneath the drive's data root, each owned
  // by the user; an existing folder is no failure. A link on the way is followed only
  // while it stays inside the drive.
  // `made` gets the rooted in-drive path of each folder made, parents first.
  pellix::Status MkdirAll(const drives::Drive& drive, const std::string& path, const std::string& username,
                          std::vector<std::string>& made) const {
    // The drive's own folder is made with the drive, never here.
    auto opened = fio::OpenRoot(drive.DrivePath()->GetDataPath("").RootDir());
    if (!opened && pellix::Is(opened.error(), pellix::kNotFound)) {
      return pellix::Fail(pellix::Wrap(opened.error(), kDriveFolderMissing, fmt::format("drive {}", drive.id)));
    }
    PX_ASSIGN_OR_RETURN(auto root, std::move(opened));
    std::optional<std::uint32_t> uid;
    // Ownership is changed only if the drive supports owners, the user's id parses as a number and
    // it differs from the process's effective uid, which already owns what it creates. Otherwise
    // uid stays empty and no chown is tried.
    if (!drive.file_owner_not_supported && d_->uid_of_name) {
      if (auto text = d_->uid_of_name(username)) {
        std::uint32_t n = 0;
        if (std::from_chars(text->data(), text->data() + text->size(), n).ec == std::errc() && n != ::geteuid()) uid = n;
      }
    }
    // The relative path of the deepest folder known to exist. For "/a/b/c" with "a" present, the
    // first round opens "a", the second makes "b" inside it and records "/a/b", and the third
    // makes "c" and records "/a/b/c". Each new folder is thus made in one that an earlier round
    // opened or made.
    std::string done;
    for (const auto& part : Parts(Rel(path))) {
      const std::string next = done.empty() ? part : done + "/" + part;
      auto existing = fio::OpenDirBeneath(root.get(), next, fio::Links::kInside);
      if (existing) {
        done = next;
        continue;
      }
      // Only not-found leads to a mkdir; any other failure, such as a refused link, ends the walk
      // with its own error.
      if (!pellix::Is(existing.error(), pellix::kNotFound)) return pellix::Fail(existing.error());
      // Owns the descriptor that "parent" borrows, so it must live to the end of the round:
      // mkdirat and the ownership step both use it. While "done" is empty the drive's root
      // descriptor serves as parent.
      std::optional<fio::UniqueFd> parent_fd;
      if (!done.empty()) {
        PX_ASSIGN_OR_RETURN(auto p, fio::OpenDirBeneath(root.get(), done, fio::Links::kInside));
        parent_fd = std::move(p);
      }
      const int parent = parent_fd ? parent_fd->get() : root.get();
      // Makes a single name relative to an open descriptor, so the parent is not looked up by path
      // again. The process umask can still narrow the mode 0770.
      if (::mkdirat(parent, part.c_str(), 0770) != 0) {
        // A name that appeared since the open above, for example through a parallel request, is
        // not a failure. It is left out of "made", so acl_created is not called for it by this
        // request.
        if (errno != EEXIST) return pellix::Fail(OSError("mkdir " + next, errno));
      } else {
        made.push_back("/" + next);
      }
      if (uid) {
        // mkdirat returns no descriptor, so the folder is opened again to change its owner; the
        // gid of -1 leaves the group as it is. This "made" is a descriptor and hides the vector of
        // the same name. A failed chown is only logged, and the walk continues.
        if (auto made = fio::OpenChildDir(parent, part); made && ::fchown(made->get(), *uid, static_cast<gid_t>(-1)) != 0) {
          log_.Warn("set owner {} of new folder {}: {}", username, next, std::strerror(errno));
        }
      }
      done = next;
    }
    return pellix::Ok();
  }

  // Must stay declared before log_: members are initialised in this order, and log_ is bound
  // through d_. Holding the shared pointer also keeps the logger's owner alive as long as the
  // handler.
  std::shared_ptr<const Deps> d_;
  const pellix::logger::Logger& log_;
};

}  // namespace

std::vector<NamedRoute> Routes(std::shared_ptr<const Deps> deps) {
  // Checked before the Handler is built, because its constructor already dereferences the logger
  // in these dependencies.
  pellix::MustHave(deps->Check());
  auto h = std::make_shared<const Handler>(std::move(deps));
  // Each route's lambda holds its own copy of the shared pointer, so the handler lives as long as
  // any route does, even after this function has returned.
  auto bind = [h](void (Handler::*fn)(Context&) const) { return [h, fn](Context& c) { ((*h).*fn)(c); }; };
  // The ".*" pattern lets one variable take the whole rest of the path, slashes included. The
  // variable names here must match the keys that Personal and Shared read from c.Req.vars.
  const std::string mine = "/v1/resources/mydrive/{resourcePath:.*}";
  const std::string shared = "/v1/resources/shared/{sharedDriveName}/{resourcePath:.*}";
  return {
      {"getResources", {"GET", mine, bind(&Handler::GetResources), false}},
      {"deleteResource", {"DELETE", mine, bind(&Handler::DeleteResource), false}},
      {"createResource", {"POST", mine, bind(&Handler::CreateResource), false}},
      {"getSharedResources", {"GET", shared, bind(&Handler::GetSharedResources), false}},
      {"createSharedResource", {"POST", shared, bind(&Handler::CreateSharedResource), false}},
      {"deleteSharedResource", {"DELETE", shared, bind(&Handler::DeleteSharedResource), false}},
  };
}

}  // namespace tavix::api::resources
