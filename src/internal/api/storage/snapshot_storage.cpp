/*
 * Answers requests for how much data a drive's snapshots protect. A handler first settles the
 * caller and what that caller may see, then asks the coverage source through the tvdc::snapshot
 * calls, and hands the result to Figures for the 200 answer. Helpers that refuse a request write
 * the answer themselves, so the handler returns at once and must not write a second one.
 * SnapshotStorageRoutes binds the handlers to one shared, read-only dependency object. Where the
 * ZFS check stands among the other checks differs by handler and decides which error code the
 * client sees.
 */
#include "internal/api/storage/snapshot_storage.h"

#include <boost/json.hpp>

#include "internal/api/storage/answers.h"
#include "internal/api/storage/common.h"
#include "internal/drives/drives.h"
#include "internal/tvpath/drivepath.h"
#include "pkg/tvorm/codec.h"

namespace tavix::api::storage {

namespace json = boost::json;
namespace resp = pellix::http::responses;
namespace snap = tvdc::snapshot;
using pellix::http::router::Context;
using namespace internal;

namespace {

struct UserRecord {
  std::string username;
  std::string applied_policy_id;
};

// The user's record; kNotFound when there is none.
pellix::Result<UserRecord> UserByID(const pellix::Context& ctx, pellix::database::Service& db, const std::string& id) {
  // The query casts $1 to uuid, and PostgreSQL raises an error for text that is not one. Checking
  // first makes an id such as "nobody" a plain kNotFound instead of a database failure.
  if (!tvorm::ParseUuid(id)) return pellix::Fail(pellix::Error(pellix::kNotFound, "user not found"));
  PX_ASSIGN_OR_RETURN(auto row, db.QueryRow(ctx, "SELECT username, applied_policy_id FROM users WHERE id = $1::uuid", id));
  if (!row) return pellix::Fail(pellix::Error(pellix::kNotFound, "user not found"));
  UserRecord u;
  PX_ASSIGN_OR_RETURN(u.username, (*row)[0].String());
  u.applied_policy_id = std::string((*row)[1].Text());
  return u;
}

void Figures(Context& c, const model::SnapshotStorageInfo& info) {
  // The member is protected_ because protected is a C++ keyword; the client still sees
  // "protected". Figures of 1000 and 24 arrive as data {"protected": 1000, "unprotected": 24}.
  const SnapshotCoverageAnswer out{.protected_ = info.protected_bytes, .unprotected = info.unprotected_bytes};
  c.JSON(200, resp::BaseResponse(resp::NewSingleArbitraryResponse(pellix::http::router::ToAnswer(out))));
}

// ZFS only: 403 elsewhere.
bool ZFSOnly(Context& c, const SnapshotStorageDeps& d) {
  if (d.zfs) return true;
  c.Forbidden();
  return false;
}

// The client gets the sentinel's fixed text with 409 whatever went wrong, so a caller has to log
// the cause before coming here.
void CoverageUnavailable(Context& c) { Answer(c, 409, std::string(kCoverageUnavailable.text())); }

pellix::Result<snap::CoverageSource*> Source(const SnapshotStorageDeps& d) {
  if (!d.coverage) return pellix::Fail(pellix::Error(pellix::Kind::kUnavailable, "no configuration service"));
  return d.coverage.get();
}

void GetSnapshotStorageInfo(Context& c, const SnapshotStorageDeps& d) {
  auto caller = Caller(c);
  if (!caller) return;
  d.log->Info("get snapshot storage info: {}", tvorm::ToString(*caller));
  c.JSON(501, nullptr);
}

void GetPersonalDriveSnapshotStorageInfo(Context& c, const SnapshotStorageDeps& d) {
  auto caller = Caller(c);
  if (!caller) return;
  // Reading the record comes before the ZFS check, so a caller without a record gets 500 on
  // consoles without ZFS too, not 403.
  auto user = UserByID(c.Req.ctx, *d.db, tvorm::ToString(*caller));
  if (!user) {
    d.log->Error("failed to get username: {}", user.error());
    return c.InternalError(user.error());
  }
  if (!ZFSOnly(c, d)) return;
  auto source = Source(d);
  // The first star unwraps the Result and the second the pointer, and both run only when Source
  // succeeded. The other branch carries Source's error in the same result type, so one test below
  // covers a missing source and a failed request.
  auto info = source ? snap::GetPersonalDriveStorageInfo(c.Req.ctx, **source, user->username, d.retry)
                     : pellix::Result<model::SnapshotStorageInfo>(pellix::Fail(source.error()));
  if (!info) {
    d.log->Error("get snapshot storage info of personal drive {} err: {}", user->username, info.error());
    return CoverageUnavailable(c);
  }
  Figures(c, *info);
}

void GetUserPersonalDriveSnapshotStorageInfo(Context& c, const SnapshotStorageDeps& d) {
  auto caller = Caller(c);
  if (!caller || !Manager(c, *d.log, *d.db, *caller)) return;
  if (!ZFSOnly(c, d)) return;
  auto user = UserByID(c.Req.ctx, *d.db, c.Req.vars["userId"]);
  if (!user) return c.InternalError(user.error());
  auto source = Source(d);
  // A list call with a single name; its map is keyed by username, so the entry still has to be
  // looked up.
  auto figures = source ? snap::GetPersonalDrivesStorageInfo(c.Req.ctx, **source, {user->username}, d.retry)
                        : pellix::Result<std::map<std::string, model::SnapshotStorageInfo>>(pellix::Fail(source.error()));
  if (!figures) {
    d.log->Error("get snapshot storage info of personal drive {} err: {}", user->username, figures.error());
    return CoverageUnavailable(c);
  }
  // The request can succeed and yet hold no entry for this user. That is answered with 500 and a
  // not-found error, unlike the 409 for a failed request.
  auto it = figures->find(user->username);
  if (it == figures->end()) {
    d.log->Error("get snapshot storage info of personal drive {} err: not found", user->username);
    return c.InternalError(pellix::Error(pellix::kNotFound));
  }
  Figures(c, it->second);
}

void GetSharedDriveSnapshotStorageInfo(Context& c, const SnapshotStorageDeps& d) {
  auto caller = Caller(c);
  if (!caller || !Manager(c, *d.log, *d.db, *caller)) return;
  if (!ZFSOnly(c, d)) return;
  const std::string name = c.Req.vars["sharedDriveName"];
  auto source = Source(d);
  auto figures = source ? snap::GetSharedDrivesStorageInfo(c.Req.ctx, **source, {name}, d.retry)
                        : pellix::Result<std::map<std::string, model::SnapshotStorageInfo>>(pellix::Fail(source.error()));
  if (!figures) {
    d.log->Error("get snapshot storage info of shared drive {} err: {}", name, figures.error());
    return CoverageUnavailable(c);
  }
  auto it = figures->find(name);
  if (it == figures->end()) return c.InternalError(pellix::Error(pellix::kNotFound));
  Figures(c, it->second);
}

void GetDriveSingleSnapshotStorageInfo(Context& c, const SnapshotStorageDeps& d) {
  auto caller = Caller(c);
  if (!caller) return;
  const std::string drive_id = c.Req.vars["driveId"];
  const std::string snapshot_id = c.Req.vars["snapshotId"];
  auto drive = d.drives->GetDrive(c.Req.ctx, drive_id);
  if (!drive) {
    if (pellix::Is(drive.error(), drives::kDriveNotFound) || pellix::Is(drive.error(), pellix::kNotFound)) {
      d.log->Warn("drive {} not found: {}", drive_id, drive.error());
      return c.NotFound(fmt::format("drive {} not found", drive_id));
    }
    return c.InternalError(pellix::Error(kInternal));
  }
  const std::string caller_id = tvorm::ToString(*caller);
  if (drive->IsSharedDrive()) {
    const model::Permission view[] = {model::kPermissionViewFiles};
    auto ok = d.drives->CheckUserPermission(c.Req.ctx, caller_id, drive->id, false, view);
    if (!ok) return c.InternalError(ok.error());
    if (!*ok) return c.Forbidden();
  } else if (drive->IsPersonalDrive()) {
    auto user = UserByID(c.Req.ctx, *d.db, caller_id);
    if (!user) return c.InternalError(user.error());
    // Being a manager does not help here: a manager's own applied_policy_id differs from another
    // user's drive id, so the answer is 403 all the same.
    if (user->applied_policy_id != drive->id) {
      d.log->Warn("can't access other personal drive: {}", drive->id);
      return c.Forbidden();
    }
  } else {
    // A USB drive keeps no snapshots.
    return c.Forbidden();
  }
  // Reached after the drive and permission checks, so on other file systems an unknown drive is
  // still 404.
  if (!ZFSOnly(c, d)) return;
  // Setting the snapshot id changes the path object, so it is done on a copy and the drive's own
  // path stays as it was.
  auto dp = drive->DrivePath()->Copy();
  dp->SetSnapshotID(snapshot_id);
  auto source = Source(d);
  auto info = source ? snap::GetDriveSingleSnapshotStorageInfo(c.Req.ctx, **source, dp->SnapshotPath(), d.retry)
                     : pellix::Result<model::SnapshotStorageInfo>(pellix::Fail(source.error()));
  if (!info) {
    d.log->Error("get snapshot storage info of drive {} snapshot {} err: {}", drive_id, snapshot_id, info.error());
    return CoverageUnavailable(c);
  }
  Figures(c, *info);
}

}  // namespace

std::vector<NamedRoute> SnapshotStorageRoutes(std::shared_ptr<const SnapshotStorageDeps> deps) {
  pellix::MustHave(deps->Check());
  // The lambda copies the shared_ptr, so the dependencies live as long as a route that uses them.
  auto bind = [deps](void (*fn)(Context&, const SnapshotStorageDeps&)) {
    return [deps, fn](Context& c) { fn(c, *deps); };
  };
  const std::string uuid = "[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}";
  return {
      {"getSnapshotStorageInfo", {"GET", "/v1/systems/storage/snapshot", bind(GetSnapshotStorageInfo), false}},
      {"getPersonalDriveSnapshotStorageInfo",
       {"GET", "/v1/systems/storage/snapshot/mydrive", bind(GetPersonalDriveSnapshotStorageInfo), false}},
      {"getUserPersonalDriveSnapshotStorageInfo",
       {"GET", "/v1/systems/storage/snapshot/personal/{userId:" + uuid + "}", bind(GetUserPersonalDriveSnapshotStorageInfo),
        false}},
      {"getSharedDriveSnapshotStorageInfo",
       {"GET", "/v1/systems/storage/snapshot/shared/{sharedDriveName}", bind(GetSharedDriveSnapshotStorageInfo), false}},
      {"getDriveSingleSnapshotStorageInfo",
       {"GET", "/v1/systems/storage/snapshot/drives/{driveId:" + uuid + "}/{snapshotId:" + uuid + "}",
        bind(GetDriveSingleSnapshotStorageInfo), false}},
  };
}

}  // namespace tavix::api::storage
