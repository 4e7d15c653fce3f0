/*
 * Deletes one item of a drive and brings one item back from a snapshot, each answering the request
 * itself. A delete passes the access and path checks, then the drive's type and the WORM gate
 * decide between removal for good and MoveToTrash, which can itself end in a removal. A restore
 * checks the request, settles who will own the result and packs the work into one step, run at
 * once or handed to the asynchronous runner. Once the files have changed, optional hooks tell the
 * rest of the system, so a refusal or a failed operation reports no change.
 */
#include "internal/api/files/internal.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <charconv>
#include <cstring>

#include <boost/json.hpp>

#include "internal/api/urlpath.h"
#include "internal/api/wormgate.h"
#include "internal/drivetrash/drivetrash.h"
#include "internal/fileactivity/client.h"
#include "internal/fileops/fileops.h"
#include "internal/snapshot/item/item.h"
#include "pellix/fileio/beneath.h"
#include "pkg/tvorm/codec.h"

namespace tavix::api::files {
namespace handlers {

// ---- delete -------------------------------------------------------------------------

void API::DeleteFile(tree::Context& c, Target& t) const {
  // A default root, with no snapshot and no trash flag: the guard, the stats and the logged path
  // below all look at the live tree, whatever t.root holds.
  const drives::RootType live{};
  if (d_.require_acl) {
    // The delete family: DELETE on the item, or DELETE_CHILD on its folder.
    if (!d_.require_acl(c.Req.ctx, t, t.path, kDelete) && !RequireACL(c, t, ParentOf(t.path), kDeleteChild)) return;
  }
  // A link is deleted itself, never followed.
  if (!Guard(c, t, live, t.path, true)) return;
  // Checked ahead of the branches on the drive's type, so that none of them can be handed the
  // whole drive.
  if (t.path == "/") {
    pellix::Error cause("the drive's root cannot be deleted");
    return f_.AbortWithError(c, 403, "invalid path", &cause);
  }
  // What goes for good (a USB drive has no trash; a WORM drive lets an unlocked item go) is
  // told as the batch route tells it: the activity, the thumbnails, the room and the links.
  auto removed = [&](bool is_dir) {
    // By now the item is gone and can't be asked whether it was a folder, so the caller passes
    // what it learnt before.
    if (d_.removed) d_.removed(c.Req.ctx, t.drive, t.path, is_dir, t.user_id);
    c.JSON(200, nullptr);
  };
  if (t.drive.type == drives::kDriveTypeUSB) {
    // The stat has to come before the removal: is_dir is needed for the report afterwards.
    auto info = t.drive.StatFile(live, t.path);
    if (!info) return FailStatus(c, info.error(), "delete file failed");
    if (auto st = t.drive.RemoveFile(t.path); !st) return FailStatus(c, st.error(), "delete file failed");
    return removed(info->is_dir);
  }
  if (t.drive.type == drives::kDriveTypeShared) {
    auto info = t.drive.StatFile(live, t.path);
    if (!info) return FailStatus(c, info.error(), "delete file failed");
    // On a WORM drive a locked item stays, and any other goes for good instead of into
    // the trash; a decision that cannot be made otherwise is logged and the drive
    // handled as one without WORM.
    auto disp = WormItemGate(c.Req.ctx, *d_.db, t.drive.id, info->inode, info->is_dir, info->btime);
    // These two errors end the request with the item untouched: 423 for a locked item, 503 while
    // the WORM status can't be had. They must be tested before the general error branch below,
    // which carries on to the trash.
    if (!disp && pellix::Is(disp.error(), kWormFileLocked)) {
      return f_.AbortWithErrorCode(c, 423, kWormFileLockedCode, std::string(kWormFileLocked.text()), &disp.error());
    }
    if (!disp && pellix::Is(disp.error(), kWormStatusUnavailable)) {
      return f_.AbortWithError(c, 503, std::string(kWormStatusUnavailable.text()), &disp.error());
    }
    if (!disp) {
      f_.log()->Error("worm delete disposition failed for {}, proceeding as non-worm: {}", t.drive.OSPath(live, t.path),
                      disp.error());
    } else if (disp->permanent) {
      // Removed in place and reported as on a USB drive; the trash is not involved.
      if (auto st = t.drive.RemoveFile(t.path); !st) return FailStatus(c, st.error(), "delete file failed");
      return removed(info->is_dir);
    }
    // Reached when the gate answered that the item need not go for good, or failed with an error
    // other than the two above.
    return MoveToTrash(c, t);
  }
  if (t.drive.type == drives::kDriveTypePersonal) return MoveToTrash(c, t);
  return f_.AbortWithError(c, 400, "invalid drive type", nullptr);
}

void API::RestoreFile(tree::Context& c, Target& t) const {
  const Query q = ParseQuery(c.Req);
  if (!q.ok) return f_.AbortWithError(c, 400, "invalid query parameters", nullptr);
  const std::string snapshot_id = t.root.snapshot_id;
  if (snapshot_id.empty()) return f_.AbortWithError(c, 400, "missing snapshotId", nullptr);
  const std::string async_id = q.Get("asyncId");
  // The user id is needed further on: for the fallback owner, the asynchronous start and the
  // activity report.
  if (t.user_id.empty()) {
    pellix::Error cause("missing login user");
    return f_.AbortWithInternalError(c, 401, "missing login user", &cause);
  }
  // Only a drive whose id parses as a UUID is looked up; any other id skips the WORM check. Unlike
  // in DeleteFile, a failed lookup stops the request, so nothing is restored while the answer is
  // unknown.
  if (tvorm::ParseUuid(t.drive.id)) {
    auto worm = IsWormDrive(c.Req.ctx, *d_.db, t.drive.id);
    if (!worm) return f_.AbortWithInternalError(c, 500, "check worm config failed", &worm.error());
    if (*worm) {
      d_.log->Warn("security audit: snapshot restore denied on WORM drive {}, userID: {}", t.drive.id, t.user_id);
      return f_.AbortWithErrorCode(c, 403, snapshot::item::kCodeWormRestoreBlocked, snapshot::item::kErrWormRestoreBlocked.text(),
                                   nullptr);
    }
  }
  // Besides refusing the root, this keeps the relative path below from being empty: "/docs/a.txt"
  // becomes "docs/a.txt", while "/" would become "".
  if (t.path == "/") {
    pellix::Error cause("the drive's root is restored as a whole snapshot");
    return f_.AbortWithError(c, 403, "invalid file path", &cause);
  }
  // Both roots are the OS paths of "/", one in the snapshot and one in the live tree, so the same
  // drive path names the item in either.
  snapshot::item::ItemRestore r{.snapshot_root = t.drive.OSPath({.snapshot_id = snapshot_id}, "/"),
                          .live_root = t.drive.OSPath({}, "/"),
                          .path = t.path};
  // The restored entries belong to the snapshot item's owner, or to the caller when that
  // owner is no user any more.
  struct stat st {};
  {
    auto root = fio::OpenRoot(r.snapshot_root);
    // O_PATH is enough for fstat and needs no read permission on the item; with O_NOFOLLOW a link
    // at the end is opened itself, so the owner found is the link's. A root that failed to open
    // passes its error on as the item's, and one block answers for both.
    auto item = root ? fio::OpenBeneath(root->get(), t.path.substr(1), O_PATH | O_NOFOLLOW, fio::Links::kInside)
                     : pellix::Result<fio::UniqueFd>(pellix::Fail(root.error()));
    if (!item) {
      if (pellix::Is(item.error(), pellix::kNotFound)) {
        return f_.AbortWithError(c, 404, snapshot::item::kErrSnapshotItemNotFound.text(), &item.error());
      }
      if (pellix::Is(item.error(), fio::kOutsideRoot) || pellix::Is(item.error(), fio::kLinkRefused)) {
        return f_.AbortWithError(c, 403, "invalid file path", &item.error());
      }
      return f_.AbortWithInternalError(c, 500, "get owner failed", &item.error());
    }
    if (::fstat(item->get(), &st) != 0) {
      pellix::Error cause(std::string(std::strerror(errno)));
      return f_.AbortWithInternalError(c, 500, "get owner failed", &cause);
    }
  }
  if (d_.name_of_uid && d_.name_of_uid(st.st_uid)) {
    r.owner = st.st_uid;
  } else if (d_.username && d_.uid_of_name) {
    auto name = d_.username(c.Req.ctx, t.user_id);
    if (!name) return f_.AbortWithInternalError(c, 500, "get cur username failed", &name.error());
    d_.log->Warn("use current user {} as fileowner of {}", *name, t.path);
    // If the lookup fails or its text doesn't start with a number, r.owner keeps its initial value
    // and the restore still goes on.
    if (auto uid = d_.uid_of_name(*name)) {
      std::uint64_t n = 0;
      if (std::from_chars(uid->data(), uid->data() + uid->size(), n).ec == std::errc()) r.owner = static_cast<uid_t>(n);
    }
  }
  // The quota is asked on the context of the step: an asynchronous step outlives the
  // request.
  auto step = [d = d_, r, drive = t.drive, user = t.user_id, snapshot_id, log = d_.log](const pellix::Context& ctx) -> int {
    // The captured r is const inside the lambda, so each run works on its own copy. The quota
    // function refers to this call's ctx and therefore has to be set here, not when r is built.
    auto run = r;
    if (d.available_bytes) run.available = [&] { return d.available_bytes(ctx, drive); };
    auto done = snapshot::item::RestoreItem(ctx, run);
    if (!done) {
      // The caller gets only a status number from the step, so the cause is kept in the log.
      log->Warn("restore {} from snapshot {}: {}", r.path, snapshot_id, done.error());
      if (pellix::Is(done.error(), snapshot::item::kErrSnapshotItemNotFound)) return 404;
      if (pellix::Is(done.error(), snapshot::item::kErrInsufficientQuota)) return 507;
      return fileops::HTTPStatus(done.error());
    }
    if (d.acl_plan && tvorm::ParseUuid(drive.id)) d.acl_plan(ctx, drive, done->outcome);
    // The final place is told, a renamed arrival under its new name.
    const std::string full = drive.OSPath({}, done->outcome.path);
    // An item that took the place of an existing one is reported as updated, any other as created,
    // never both.
    if (done->replaced) {
      if (d.resource_updated) d.resource_updated(full);
    } else if (d.resource_created) {
      d.resource_created(full);
    }
    if (d.activity) d.activity->ReportSnapshotRestoreFile(user, snapshot_id, full);
    return 200;
  };
  // With no asyncId the restore runs within the request.
  if (async_id.empty()) {
    // Checked here too so the answer carries the client code.
    if (d_.available_bytes) {
      auto size = fileops::Size(c.Req.ctx, {.root = r.snapshot_root, .path = t.path, .area = fileops::Area::kSnapshot});
      if (!size) {
        if (pellix::Is(size.error(), pellix::kNotFound)) {
          return f_.AbortWithError(c, 404, snapshot::item::kErrSnapshotItemNotFound.text(), &size.error());
        }
        return f_.AbortWithInternalError(c, 500, "get size failed", &size.error());
      }
      auto left = d_.available_bytes(c.Req.ctx, t.drive);
      if (!left) return f_.AbortWithInternalError(c, 500, "check quota failed", &left.error());
      // Only a larger size is refused: with 100 bytes left, an item of 100 passes and one of 101
      // gets 507. The step still has its own quota check, as room may shrink in between.
      if (*size > *left) {
        pellix::Error cause("destination drive has no enough space");
        // A refusal for room is the room answer, as an upload or a copy gets it.
        return f_.AbortWithErrorCode(c, 507, "E_INSUFFICIENT_DISK_QUOTA", snapshot::item::kErrInsufficientQuota.text(), &cause);
      }
    }
    // The step's number becomes the HTTP status, with a null body for success and failure alike.
    return c.JSON(step(c.Req.ctx), nullptr);
  }
  if (!d_.start_async) {
    pellix::Error cause("asynchronous operations are not available");
    return f_.AbortWithError(c, 501, "asynchronous restore is not available", &cause);
  }
  // The step holds its captures by value, so it can run after this handler has returned. A
  // conflict answers 409 and too many running operations 429.
  if (auto started = d_.start_async(async_id, t.user_id, step); !started) {
    const auto kind = pellix::KindOf(started.error());
    if (kind == pellix::Kind::kConflict) return f_.AbortWithError(c, 409, "operation already exists", &started.error());
    if (kind == pellix::Kind::kTooMany) return f_.AbortWithError(c, 429, "too many running operations", &started.error());
    return f_.AbortWithInternalError(c, 500, "start batch operation", &started.error());
  }
  // 202 says only that the operation was started; its result is not part of this answer.
  c.JSON(202, nullptr);
}

void API::MoveToTrash(tree::Context& c, Target& t) const {
  if (t.user_id.empty()) {
    pellix::Error cause("missing login user");
    return f_.AbortWithInternalError(c, 401, "missing login user", &cause);
  }
  // A missing lookup is turned into an error, so it ends in the same 500 as a failed one, before
  // the item is touched.
  auto username = d_.username ? d_.username(c.Req.ctx, t.user_id)
                              : pellix::Result<std::string>(pellix::Fail(pellix::Errorf("no user lookup")));
  if (!username) return f_.AbortWithInternalError(c, 500, "get username failed", &username.error());
  drivetrash::Tags tags{.deleted_from = drivetrash::DeletedFrom(t.drive, t.path)};
  if (d_.uid_of_name) {
    // Failing to find the uid doesn't stop the delete: the item is trashed without deleted_by, and
    // a warning is logged.
    if (auto uid = d_.uid_of_name(*username)) {
      tags.deleted_by = *uid;
    } else {
      d_.log->Warn("get user id by username {} err: {}", *username, uid.error());
    }
  }
  auto done = drivetrash::TrashOrRemove(t.drive, t.path, tags);
  if (!done) {
    if (pellix::Is(done.error(), fio::kOutsideRoot) || pellix::Is(done.error(), fio::kLinkRefused)) {
      return f_.AbortWithError(c, 403, "invalid path", &done.error());
    }
    return FailStatus(c, done.error(), pellix::Is(done.error(), drivetrash::kRemoveFailed) ? "delete file failed" : "move to trash failed");
  }
  // No moved value means the item was removed instead, and removed_because then holds the reason.
  // The report and the null answer match those of a permanent removal in DeleteFile.
  if (!done->moved) {
    d_.log->Info("{} removed at once from drive {}: {}", t.path, t.drive.id, *done->removed_because);
    if (d_.removed) d_.removed(c.Req.ctx, t.drive, t.path, done->is_dir, t.user_id);
    return c.JSON(200, nullptr);
  }
  const auto& moved = done->moved;
  // The move stands even if its tags could not be set; for a link that failure isn't logged.
  if (moved->tag_error && !moved->is_link) d_.log->Error("set delete tags err: {}", *moved->tag_error);
  if (d_.trashed) d_.trashed(c.Req.ctx, t.drive, t.path, moved->trash_path);
  auto dp = t.drive.DrivePath();
  // Built from the path the trash actually gave the item, which may differ from t.path; the
  // thumbnail's move and the answer both use it.
  const auto to = dp->GetTrashPath(moved->trash_path);
  if (d_.move_thumbnail) d_.move_thumbnail(dp->GetDataPath(t.path), to);
  if (d_.activity) {
    d_.activity->ReportMove(t.user_id, t.drive.OSPath({}, t.path), t.drive.OSPath({.is_trash = true}, moved->trash_path));
  }
  c.JSON(200, pellix::http::router::ToAnswer(TrashedAnswer{.path = tvpath::URLPath(to)}));
}

}  // namespace handlers

}  // namespace tavix::api::files
