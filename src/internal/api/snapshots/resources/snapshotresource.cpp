// The item a snapshot URL path names, and the restoration of one item of a snapshot into
// the live drive: back to its own place while its folder is there (overwriting what is
// there), else to the drive's root under its name (renamed when the name is taken).
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include <boost/describe.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>

#include "internal/api/failures.h"
#include "internal/api/errors.h"
#include "internal/api/snapshots/checks.h"
#include "internal/api/snapshots/resources/resources.h"
#include "internal/api/trashroutes/trashroutes.h"
#include "internal/api/urlpath.h"
#include "internal/api/wormgate.h"
#include "internal/fileactivity/client.h"
#include "internal/snapshot/item/item.h"
#include "internal/utils/lookups.h"
#include "pellix/fileio/beneath.h"
#include "pellix/http/responses/responses.h"
#include "pkg/tvorm/codec.h"

namespace tavix::api::snapshots::resources {

namespace {

namespace json = boost::json;
namespace resp = pellix::http::responses;
namespace fio = pellix::fileio;
using pellix::http::router::Context;

inline constexpr pellix::Sentinel kInternal{"internal error"};
inline constexpr pellix::Sentinel kStorageNotReady{"storage is not ready"};

bool StorageReady(Context& c, const Deps& d) {
  if (!d.storage_ready || d.storage_ready()) return true;
  c.InternalError(kStorageNotReady);
  return false;
}

// The caller's user name (getUserByID); nullopt after answering 500.
std::optional<std::string> UserName(Context& c, const Deps& d, const model::Uuid& id) {
  auto row = d.db->QueryRow(c.Req.ctx, "SELECT username FROM users WHERE id = $1::uuid", tvorm::ToString(id));
  pellix::Result<std::string> name = row ? (row->has_value() ? (**row)[0].String()
                                                            : pellix::Result<std::string>(pellix::Fail(api::kAccessProhibited)))
                                         : pellix::Result<std::string>(pellix::Fail(row.error()));
  if (!name) {
    d.log->Error("failed to get username: {}", name.error());
    c.InternalError(name.error());
    return std::nullopt;
  }
  return std::move(*name);
}

// The manager check of shared-drive snapshots; false after answering.
bool Manager(Context& c, const Deps& d, const model::Uuid& caller) {
  auto ok = utils::CheckManager(c.Req.ctx, *d.db, tvorm::ToString(caller));
  if (!ok) {
    d.log->Error("check manager err: {}", ok.error());
    c.InternalError(ok.error());
    return false;
  }
  if (!*ok) {
    c.Forbidden();
    return false;
  }
  return true;
}

model::NameMap Names(const Deps& d) {
  if (!d.full_names) return {};
  auto got = d.full_names();
  if (!got) {
    d.log->Warn("get users from zulmgo err: {}", got.error());
    return {};
  }
  return std::move(*got);
}

// The drive a snapshot path lies in, as the drive facade gives it; nullopt after answering.
std::optional<drives::Drive> DriveOf(Context& c, const Deps& d, const tvpath::DriveFilePath& at, const model::Uuid& caller,
                                     const std::string& username) {
  const auto& dp = at.GetDrivePath();
  pellix::Result<std::string> id = pellix::Fail(pellix::Error("no drive"));
  if (dp->IsShared()) {
    id = d.drives->GetSharedDriveIDByName(c.Req.ctx, dp->DriveName());
  } else if (dp->IsPersonal()) {
    // Only the form with a drive id can name another user's personal drive.
    if (dp->DirName() != username) {
      c.Forbidden();
      return std::nullopt;
    }
    id = d.drives->GetUserDriveID(c.Req.ctx, tvorm::ToString(caller));
  } else {
    c.BadRequest(api::kInvalidPath);
    return std::nullopt;
  }
  auto drive = id ? d.drives->GetDrive(c.Req.ctx, *id) : pellix::Result<drives::Drive>(pellix::Fail(id.error()));
  if (!drive) {
    if (pellix::KindOf(drive.error()) == pellix::Kind::kNotFound) {
      c.NotFound(dp->IsShared() ? "shared drive not found" : "drive not found");
    } else {
      d.log->Error("failed to get drive: {}", drive.error());
      c.InternalError(drive.error());
    }
    return std::nullopt;
  }
  // Shared drives only: a USB volume's row carries whatever name its stick was given.
  if (dp->IsShared() && drive->type != drives::kDriveTypeShared) {
    c.NotFound("shared drive not found");
    return std::nullopt;
  }
  return std::move(*drive);
}

void Coded(Context& c, std::string_view code) {
  resp::BaseResponse body;
  body.type = std::string(resp::kSingle);
  body.err = resp::NewError("Forbidden", json::object{{"code", code}});
  c.JSON(403, std::move(body));
}

// The drives the file routes refuse: on a suspended pool, or a shared drive isolated for
// NFS; true after answering.
bool Refused(Context& c, const Deps& d, const drives::Drive& drive) {
  if (const auto pool = drive.StoragePoolID(); !pool.empty() && d.pool_status) {
    if (auto status = d.pool_status(pool); status && *status == "suspended") {
      d.log->Warn("storage pool {} of drive {} is suspended", pool, drive.id);
      Coded(c, "E_POOL_SUSPENDED");
      return true;
    }
  }
  if (drive.IsSharedDrive() && drive.nfs_isolated) {
    d.log->Warn("shared drive {} is isolated for NFS", drive.id);
    Coded(c, "E_DRIVE_NFS_ISOLATED");
    return true;
  }
  return false;
}

// The answer to a snapshot item that is not there: the snapshot and the path in the
// drive, never the folder the pool keeps snapshots in.
std::string MissingItem(std::string_view snapshot_id, std::string_view path) {
  return fmt::format("no such file or folder in snapshot {}: {}", snapshot_id, path);
}

// A snapshot item that is missing (404, `missing` as its text) or lies behind a link that
// leaves the snapshot (400 "invalid path"): answered, true; anything else false.
bool ItemFailure(Context& c, const pellix::Error& err, const std::string& missing) {
  if (pellix::Is(err, pellix::kNotFound)) {
    c.NotFound(missing);
    return true;
  }
  if (pellix::Is(err, fio::kOutsideRoot) || pellix::Is(err, fio::kLinkRefused)) {
    c.BadRequest(api::kInvalidPath);
    return true;
  }
  return false;
}

// The owner of the snapshot item on disk, or the caller when that owner is no user any
// more; nullopt after answering.
std::optional<std::optional<uid_t>> OwnerOf(Context& c, const Deps& d, const std::string& snapshot_root,
                                            const std::string& path, const std::string& username, const std::string& dest,
                                            const std::string& missing) {
  auto root = fio::OpenRoot(snapshot_root);
  auto item = root ? fio::OpenBeneath(root->get(), path.substr(1), O_PATH | O_NOFOLLOW, fio::Links::kInside)
                   : pellix::Result<fio::UniqueFd>(pellix::Fail(root.error()));
  struct stat st {};
  if (item && ::fstat(item->get(), &st) != 0) item = pellix::Fail(pellix::Error(std::strerror(errno)));
  if (!item) {
    d.log->Error("failed to get src owner err: {}", item.error());
    if (!ItemFailure(c, item.error(), missing)) c.InternalError(item.error());
    return std::nullopt;
  }
  if (d.name_of_uid && d.name_of_uid(st.st_uid)) return std::optional<uid_t>(st.st_uid);
  d.log->Warn("use current user {} as fileowner of {}", username, dest);
  if (d.uid_of_name) {
    if (auto uid = d.uid_of_name(username)) {
      std::uint64_t n = 0;
      if (std::from_chars(uid->data(), uid->data() + uid->size(), n).ec == std::errc()) {
        return std::optional<uid_t>(static_cast<uid_t>(n));
      }
    }
  }
  return std::optional<uid_t>();
}

void GetResources(Context& c, const Deps& d) {
  if (!StorageReady(c, d)) return;
  const std::string url = c.Req.vars["urlPath"];
  auto caller = api::ParseAuthUser(c);
  if (!caller) return;
  d.log->Info("get snapshot resources, path: {}, userID: {}", url, caller->unique_id);
  auto username = UserName(c, d, caller->id);
  if (!username) return;
  auto at = api::ParseURLPath(c.Req.ctx, *d.drives, *username, url);
  if (!at) {
    d.log->Info("failed to parse url path: {}", at.error());
    return c.BadRequest(at.error());
  }
  auto ph = drivepath::NewPathHelper(*username, url);
  if (!ph) {
    d.log->Info("invalid path: {}", url);
    return c.BadRequest(ph.error());
  }
  // One snapshot of a drive; the list of a drive's snapshots is not served here.
  if (!(ph->IsMyDriveSnapshot() || ph->IsSharedDriveSnapshot()) || ph->SnapshotID().empty() || !at->IsSnapshot()) {
    d.log->Warn("not a snapshot: {}", url);
    return c.BadRequest(api::kInvalidPath);
  }
  if (ph->IsSharedDriveSnapshot() && !Manager(c, d, caller->id)) return;
  auto drive = DriveOf(c, d, *at, caller->id, *username);
  if (!drive || Refused(c, d, *drive)) return;
  if (d.unlock) {
    if (auto st = d.unlock(c.Req.ctx, *ph); !st) {
      d.log->Error("failed to check and unlock snapshot: {}", st.error());
      return c.InternalError(kInternal);
    }
  }
  // Read beneath the snapshot's root: links inside it are shown, never followed out.
  auto r = trashroutes::ReadResource(c.Req.ctx, *at, Names(d), model::SystemFileLookup().user_name);
  if (!r) {
    d.log->Error("user ({}) get resource failed: {}", caller->unique_id, r.error());
    return api::SendItemFailure(c, fileops::HTTPStatus(r.error()));
  }
  c.JSON(200, resp::BaseResponse(resp::NewSingleArbitraryResponse(r->BriefObject())));
}

void RestoreResource(Context& c, const Deps& d) {
  if (!StorageReady(c, d)) return;
  auto caller = api::ParseAuthUser(c);
  if (!caller) return;
  RestoreSnapshotResourceReq req;
  if (auto st = c.BindBody(req); !st) return c.BadRequest(st.error());
  d.log->Info("restore snapshot resource, path: {}, userID: {}", req.URLPath, caller->unique_id);
  auto username = UserName(c, d, caller->id);
  if (!username) return;
  auto at = api::ParseURLPath(c.Req.ctx, *d.drives, *username, req.URLPath);
  if (!at) {
    d.log->Warn("invalid path: {}", req.URLPath);
    return c.BadRequest(at.error());
  }
  // One item below the root of one snapshot.
  if (!at->IsSnapshot() || at->IsRootDir()) {
    d.log->Warn("invalid snapshot url path: {}", req.URLPath);
    return c.BadRequest(api::kInvalidPath);
  }
  // The drive is looked up once; every check below and the copy are about that drive.
  if (at->GetDrivePath()->IsShared() && !Manager(c, d, caller->id)) return;
  auto drive = DriveOf(c, d, *at, caller->id, *username);
  if (!drive) return;
  if (drive->IsSharedDrive()) {
    auto worm = api::IsWormDrive(c.Req.ctx, *d.db, drive->id);
    if (!worm) {
      d.log->Error("failed to get shared drive: {}", worm.error());
      return c.InternalError(worm.error());
    }
    if (*worm) return DenyWormRestore(c, *d.log, drive->name, caller->unique_id);
    if (d.on_found_pool && d.on_found_pool(c.Req.ctx, *drive)) return Coded(c, "E_POOL_READ_ONLY");
  }
  if (Refused(c, d, *drive)) return;
  const std::string snapshot_id = at->SnapshotID();
  snapshot::item::ItemRestore r{.snapshot_root = drive->OSPath({.snapshot_id = snapshot_id}, "/"),
                                .live_root = drive->OSPath({}, "/"),
                                .path = at->FilePath()};
  auto target = snapshot::item::GetRestorePath(r.live_root, r.path);
  const std::string dest = target ? drive->OSPath({}, target->path) : r.live_root;
  const std::string missing = MissingItem(snapshot_id, r.path);
  // The quota first, so the answer carries its own text.
  if (d.available_bytes) {
    auto size = fileops::Size(c.Req.ctx, {.root = r.snapshot_root, .path = r.path, .area = fileops::Area::kSnapshot});
    if (!size && ItemFailure(c, size.error(), missing)) return;
    auto left = size ? d.available_bytes(c.Req.ctx, *drive) : pellix::Result<std::int64_t>(pellix::Fail(size.error()));
    if (!left) {
      d.log->Error("failed to check storage limit: {}", left.error());
      return c.InternalError(left.error());
    }
    if (*size > *left) {
      d.log->Info("the size of the source({}) exceeds the destination({})'s available space", at->String(), dest);
      // The room answer every legacy route gives: 507 with its code.
      (void)SendError(c, pellix::Error(kInsufficientDiskQuota));
      return;
    }
  }
  auto owner = OwnerOf(c, d, r.snapshot_root, r.path, *username, dest, missing);
  if (!owner) return;
  r.owner = *owner;
  // The copy does not end with the request.
  const auto ctx = pellix::Context::Background();
  auto done = snapshot::item::RestoreItem(ctx, r);
  if (!done) {
    if (pellix::Is(done.error(), snapshot::item::kErrSnapshotItemNotFound)) {
      api::SendItemFailure(c, 404);
    } else if (pellix::Is(done.error(), snapshot::item::kErrInsufficientQuota)) {
      (void)SendError(c, pellix::Error(kInsufficientDiskQuota));
    } else {
      api::SendItemFailure(c, fileops::HTTPStatus(done.error()));
    }
    return api::LogAnswered(*d.log, c.Resp, "restore {} from snapshot {}: {}", r.path, snapshot_id, done.error());
  }
  if (d.acl_plan && drive->IsSharedDrive()) d.acl_plan(c.Req.ctx, *drive, done->outcome);
  const std::string full = drive->OSPath({}, done->outcome.path);
  if (done->replaced) {
    if (d.resource_updated) d.resource_updated(full);
  } else if (d.resource_created) {
    d.resource_created(full);
  }
  if (d.activity) d.activity->ReportSnapshotRestoreFile(caller->unique_id, snapshot_id, full);
  c.JSON(200, json::value(nullptr));
}

}  // namespace

std::vector<NamedRoute> ResourceRoutes(std::shared_ptr<const Deps> deps) {
  pellix::MustHave(deps->Check());
  auto bind = [deps](void (*fn)(Context&, const Deps&)) { return [deps, fn](Context& c) { fn(c, *deps); }; };
  return {
      {"getResources", {"GET", "/v1/snapshot-resources/{urlPath:.*}", bind(GetResources), false}},
      {"restoreResource", {"POST", "/v1/snapshot-resource-restorations", bind(RestoreResource), false}},
  };
}

}  // namespace tavix::api::snapshots::resources
