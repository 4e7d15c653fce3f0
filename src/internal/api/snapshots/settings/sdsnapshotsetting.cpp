// The snapshot settings of shared drives, named in the path: managers list, read,
// replace, change and remove them. A shared drive may keep up to 256 snapshots.
#include <fmt/format.h>

#include "internal/api/failures.h"
#include "internal/api/errors.h"
#include "internal/api/snapshots/checks.h"
#include "internal/api/snapshots/settings/common.h"
#include "internal/api/snapshots/settings/report.h"
#include "internal/drivepath/drivepath.h"
#include "internal/utils/lookups.h"
#include "pkg/tvorm/codec.h"
#include "pkg/tvorm/orm.h"

namespace tavix::api::snapshots::settings {

using namespace internal;

namespace {

// The report of what a manager's retention change removed; every removal is reported.
// The caller's identity record and the drive's row are looked up when it runs; when
// either fails nothing is reported.
snapshot::Option ReportOption(const Deps& d, model::Uuid caller, std::string name) {
  // The callback keeps its own copies of caller and name but refers to d, so Deps has to live
  // until it has run. The handlers built in SharedRoutes hold a shared pointer to it.
  return snapshot::WithCallback([&d, caller, name = std::move(name)](const pellix::Status& st,
                                                                     const std::vector<model::Snapshot>& removed) {
    if (!st || removed.empty() || !d.identity_user) return;
    auto user = d.identity_user(tvorm::ToString(caller));
    if (!user) {
      d.log->Error("get tavos user {} err: {}", tvorm::ToString(caller), user.error());
      return;
    }
    // The lookup uses a background context, so it is not bound to the request's own context.
    auto conn = d.db->Acquire(pellix::Context::Background());
    // Names match without regard to case, so several rows may fit and the order picks one. False
    // sorts before true: rows of type 'shared' come first, then the exact spelling, then the
    // lowest id. For "team", a shared drive "team" wins over a shared "Team".
    auto drive = conn ? tvorm::First(*conn, model::SharedDriveTable(),
                                      "WHERE lower(name) = lower($1) ORDER BY type <> 'shared', name <> $1, id", name)
                      : pellix::Result<model::SharedDrive>(pellix::Fail(conn.error()));
    if (!drive) {
      d.log->Error("get shared drive {} err: {}", name, drive.error());
      return;
    }
    ReportSharedDeletions(d, *user, *drive, removed);
  });
}

// A route on one drive: the caller, the drive's name and its setting controller, past the
// log line and the manager gate; nullopt after answering.
struct OnDrive {
  model::Uuid caller{};
  std::string name;
  std::unique_ptr<snapshot::DriveController> controller;
};
// The common opening of the routes on one drive. A nullopt means the response is already written,
// so the handler must return without answering again.
std::optional<OnDrive> DriveRoute(Context& c, const Deps& d, std::string_view line) {
  auto caller = Caller(c);
  if (!caller) return std::nullopt;
  OnDrive r{*caller, api::ParamsOf(c.Req)["sharedDriveName"], nullptr};
  // The format string arrives as an argument, hence fmt::runtime. It needs its placeholders in
  // this order: drive name, then user id.
  d.log->Info(fmt::runtime(line), r.name, tvorm::ToString(r.caller));
  // The gate comes before the drive lookup, so a caller it turns away gets no hint whether the
  // name exists.
  if (!ManagerGate(c, d, r.caller, GateFailure::kCause)) return std::nullopt;
  // A name that names no shared drive is told so, not refused as out of reach.
  if (auto id = utils::GetSharedDriveID(c.Req.ctx, *d.db, r.name); !id) {
    // A missing drive is the client's mistake and gets a 404. Another lookup failure goes to the
    // log with its cause, while the client is told just which drive's ID could not be found.
    if (pellix::Is(id.error(), pellix::kNotFound)) {
      c.NotFound("shared drive: not found");
    } else {
      d.log->Error("get shared drive {} err: {}", r.name, id.error());
      c.InternalError(pellix::Errorf("failed to get ID of shared drive {}", r.name));
    }
    return std::nullopt;
  }
  r.controller = SettingController(c, d, drivepath::NewPathHelperFromSharedDriveSnapshot(r.name, "", ""), r.caller);
  if (!r.controller) return std::nullopt;
  return r;
}

// The last step of both PUT and PATCH. The report option goes along with the write, so snapshots
// trimmed because of the new setting reach the event log from either route.
void Upsert(Context& c, const Deps& d, OnDrive& r, const model::SnapshotSetting& setting) {
  if (auto st = r.controller->UpsertSnapshotSetting(c.Req.ctx, setting, {ReportOption(d, r.caller, r.name)}); !st) {
    SendSnapshotError(c, st.error());
    return api::LogAnswered(*d.log, c.Resp, "failed to upsert snapshot setting of shared drive {}: {}", r.name, st.error());
  }
  c.Ok();
}

// Names no drive, so it does the caller check, log line and manager gate itself instead of going
// through DriveRoute.
void GetSnapshotSettings(Context& c, const Deps& d) {
  auto caller = Caller(c);
  if (!caller) return;
  d.log->Info("get all shared drive snapshot settings, userID: {}", tvorm::ToString(*caller));
  if (!ManagerGate(c, d, *caller, GateFailure::kCause)) return;
  auto all = d.snapshots->GetSharedDriveSnapshotSettings(c.Req.ctx);
  if (!all) {
    SendSnapshotError(c, all.error());
    return api::LogAnswered(*d.log, c.Resp, "failed to get all snapshot settings: {}", all.error());
  }
  DetailCollection(c, *all);
}

void GetSnapshotSetting(Context& c, const Deps& d) {
  auto r = DriveRoute(c, d, "get snapshot setting of shared drive {}, userID: {}");
  if (!r) return;
  auto setting = StoredSetting(c, d, *r->controller, "shared drive " + r->name);
  if (!setting) return;
  // DriveRoute checks the id but does not keep it, so it is looked up again for the reply. A drive
  // deleted in the meantime ends in a 404 here.
  auto id = utils::GetSharedDriveID(c.Req.ctx, *d.db, r->name);
  if (!id && pellix::Is(id.error(), pellix::kNotFound)) return c.NotFound(fmt::format("shared drive {} not found", r->name));
  if (!id) return c.InternalError(pellix::Errorf("failed to get ID of shared drive {}", r->name));
  model::SharedDriveSnapshotSetting out;
  // Assigns just the base part of out, copying the stored setting; the drive's id and name belong
  // to the derived type and are filled in next.
  static_cast<model::SnapshotSetting&>(out) = *setting;
  out.shared_drive_id = *id;
  out.shared_drive_name = r->name;
  Single(c, out.ToDetail());
}

// PUT builds the new setting from the body alone and never reads the stored one, so nothing of the
// old setting is carried over by this handler.
void UpsertSnapshotSetting(Context& c, const Deps& d) {
  auto r = DriveRoute(c, d, "update snapshot setting of shared drive {}, userID: {}");
  if (!r) return;
  auto req = SettingBody(c, d, false);
  if (!req) return;
  Upsert(c, d, *r, Replacement(*req));
}

void UpdateSnapshotSetting(Context& c, const Deps& d) {
  auto r = DriveRoute(c, d, "update snapshot setting of shared drive {}, userID: {}");
  if (!r) return;
  // The body is checked before the stored setting is read, so a bad request costs no read of the
  // setting.
  auto req = SettingBody(c, d, true);
  if (!req) return;
  auto setting = StoredSetting(c, d, *r->controller, "shared drive " + r->name);
  if (!setting) return;
  // Merges into the local copy; nothing is stored until the upsert, which writes the merged
  // setting as a whole.
  MergeInto(*setting, *req);
  Upsert(c, d, *r, *setting);
}

// Unlike the upserts, this passes no report option, so the route itself sends no deletion event.
void DeleteSnapshotSetting(Context& c, const Deps& d) {
  auto r = DriveRoute(c, d, "deleting snapshot setting of shared drive {}, userID: {}");
  if (!r) return;
  if (auto st = r->controller->DeleteSnapshotSetting(c.Req.ctx); !st) {
    SendSnapshotError(c, st.error());
    return api::LogAnswered(*d.log, c.Resp, "delete snapshot setting of shared drive {} failed: {}", r->name, st.error());
  }
  c.Ok();
}

}  // namespace

std::vector<NamedRoute> SharedRoutes(std::shared_ptr<const Deps> deps) {
  // Checks the required members while the table is being built, before a handler can use them.
  pellix::MustHave(deps->Check());
  // Adapts a plain handler function to the router's one-argument form. The returned lambda holds
  // its own shared pointer, so Deps lives as long as the route does.
  auto bind = [deps](void (*fn)(Context&, const Deps&)) { return [deps, fn](Context& c) { fn(c, *deps); }; };
  // The name in braces must stay the same as the key DriveRoute reads from the path parameters.
  const std::string drive = "/v1/snapshot-settings/shared/{sharedDriveName}";
  return {
      {"getSnapshotSettings", {"GET", "/v1/snapshot-settings/shared", bind(GetSnapshotSettings), false}},
      {"getSnapshotSetting", {"GET", drive, bind(GetSnapshotSetting), false}},
      {"upsertSnapshotSetting", {"PUT", drive, bind(UpsertSnapshotSetting), false}},
      {"updateSnapshotSetting", {"PATCH", drive, bind(UpdateSnapshotSetting), false}},
      {"deleteSnapshotSetting", {"DELETE", drive, bind(DeleteSnapshotSetting), false}},
  };
}

}  // namespace tavix::api::snapshots::settings
