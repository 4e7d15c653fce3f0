// The snapshot settings of shared drives, named in the path: managers list, read,
// replace, change and remove them. A shared drive may keep up to 256 snapshots.
#include <fmt/format.h>

#include "internal/api/failures.h"
#include "internal/api/snapshots/checks.h"
#include "internal/api/snapshots/settings/common.h"
#include "internal/api/snapshots/settings/report.h"
#include "internal/drivepath/drivepath.h"
#include "internal/utils/lookups.h"
#include "pellix/http/responses/responses.h"
#include "pkg/tvorm/codec.h"
#include "pkg/tvorm/orm.h"

namespace tavix::api::snapshots::settings {

namespace json = boost::json;
namespace resp = pellix::http::responses;
using namespace internal;

namespace {

std::string DriveName(Context& c) { return api::ParamsOf(c.Req)["sharedDriveName"]; }

std::unique_ptr<snapshot::DriveController> Controller(Context& c, const Deps& d, const std::string& name,
                                                      const model::Uuid& caller) {
  auto ph = drivepath::NewPathHelperFromSharedDriveSnapshot(name, "", "");
  if (!ph) {
    d.log->Warn("user ({}) tries to access invalid path", tvorm::ToString(caller));
    c.Forbidden();
    return nullptr;
  }
  auto controller = d.snapshots->DriveController(*ph);
  if (!controller) {
    d.log->Error("failed to get drive setting controller: {}", controller.error());
    SendSnapshotError(c, controller.error());
    return nullptr;
  }
  return std::move(*controller);
}

std::optional<SnapshotSettingReq> Body(Context& c, const Deps& d, bool partial) {
  SnapshotSettingReq req;
  if (auto st = c.BindBody(req); !st) {
    c.BadRequest(st.error());
    return std::nullopt;
  }
  if (auto st = CheckSetting(req, partial); !st) {
    d.log->Warn("invalid request body: {}", st.error());
    c.BadRequest(pellix::Error(api::kInvalidRequestBody, fmt::format("{}: {}", api::kInvalidRequestBody.text(),
                                                                      st.error().message())));
    return std::nullopt;
  }
  return req;
}

// The report of what a manager's retention change removed; every removal is reported.
// The caller's identity record and the drive's row are looked up when it runs; when
// either fails nothing is reported.
snapshot::Option ReportOption(const Deps& d, model::Uuid caller, std::string name) {
  return snapshot::WithCallback([&d, caller, name = std::move(name)](const pellix::Status& st,
                                                                     const std::vector<model::Snapshot>& removed) {
    if (!st || removed.empty() || !d.identity_user) return;
    auto user = d.identity_user(tvorm::ToString(caller));
    if (!user) {
      d.log->Error("get tavos user {} err: {}", tvorm::ToString(caller), user.error());
      return;
    }
    auto conn = d.db->Acquire(pellix::Context::Background());
    if (!conn) {
      d.log->Error("get shared drive {} err: {}", name, conn.error());
      return;
    }
    auto drive = tvorm::First(*conn, model::SharedDriveTable(), "WHERE name = $1", name);
    if (!drive) {
      d.log->Error("get shared drive {} err: {}", name, drive.error());
      return;
    }
    ReportSharedDeletions(d, *user, *drive, removed);
  });
}

void Upsert(Context& c, const Deps& d, const model::Uuid& caller, snapshot::DriveController& controller,
            const std::string& name, const model::SnapshotSetting& setting) {
  if (auto st = controller.UpsertSnapshotSetting(c.Req.ctx, setting, {ReportOption(d, caller, name)}); !st) {
    d.log->Error("failed to upsert snapshot setting of shared drive {}: {}", name, st.error());
    return SendSnapshotError(c, st.error());
  }
  c.Ok();
}

void GetSnapshotSettings(Context& c, const Deps& d) {
  auto caller = Caller(c);
  if (!caller) return;
  d.log->Info("get all shared drive snapshot settings, userID: {}", tvorm::ToString(*caller));
  if (!ManagerGate(c, d, *caller, GateFailure::kCause)) return;
  auto all = d.snapshots->GetSharedDriveSnapshotSettings(c.Req.ctx);
  if (!all) {
    d.log->Error("failed to get all snapshot settings: {}", all.error());
    return SendSnapshotError(c, all.error());
  }
  json::array out;
  for (const auto& s : *all) {
    auto v = s.ToDetail();
    if (!v) return c.InternalError(v.error());
    out.push_back(std::move(*v));
  }
  c.JSON(200, resp::NewCollectionArbitraryResponse(std::move(out)));
}

void GetSnapshotSetting(Context& c, const Deps& d) {
  auto caller = Caller(c);
  if (!caller) return;
  const std::string name = DriveName(c);
  d.log->Info("get snapshot setting of shared drive {}, userID: {}", name, tvorm::ToString(*caller));
  if (!ManagerGate(c, d, *caller, GateFailure::kCause)) return;
  auto controller = Controller(c, d, name, *caller);
  if (!controller) return;
  auto setting = controller->GetSnapshotSetting(c.Req.ctx);
  if (!setting) {
    d.log->Error("failed to get snapshot setting of shared drive {}: {}", name, setting.error());
    return SendSnapshotError(c, setting.error());
  }
  auto id = utils::GetSharedDriveID(c.Req.ctx, *d.db, name);
  if (!id && pellix::Is(id.error(), pellix::kNotFound)) return c.NotFound(fmt::format("shared drive {} not found", name));
  if (!id) return c.InternalError(pellix::Errorf("failed to get ID of shared drive {}", name));
  model::SharedDriveSnapshotSetting out;
  static_cast<model::SnapshotSetting&>(out) = *setting;
  out.shared_drive_id = *id;
  out.shared_drive_name = name;
  Single(c, out.ToDetail());
}

void UpsertSnapshotSetting(Context& c, const Deps& d) {
  auto caller = Caller(c);
  if (!caller) return;
  const std::string name = DriveName(c);
  d.log->Info("update snapshot setting of shared drive {}, userID: {}", name, tvorm::ToString(*caller));
  if (!ManagerGate(c, d, *caller, GateFailure::kCause)) return;
  auto controller = Controller(c, d, name, *caller);
  if (!controller) return;
  auto req = Body(c, d, false);
  if (!req) return;
  model::SnapshotSetting setting;
  setting.schedule = req->Schedule->ToSchedule();
  setting.max_snapshots = static_cast<std::int32_t>(*req->MaxSnapshots);
  setting.paused = false;
  Upsert(c, d, *caller, *controller, name, setting);
}

void UpdateSnapshotSetting(Context& c, const Deps& d) {
  auto caller = Caller(c);
  if (!caller) return;
  const std::string name = DriveName(c);
  d.log->Info("update snapshot setting of shared drive {}, userID: {}", name, tvorm::ToString(*caller));
  if (!ManagerGate(c, d, *caller, GateFailure::kCause)) return;
  auto controller = Controller(c, d, name, *caller);
  if (!controller) return;
  auto req = Body(c, d, true);
  if (!req) return;
  auto setting = controller->GetSnapshotSetting(c.Req.ctx);
  if (!setting) {
    d.log->Error("failed to get snapshot setting of shared drive {}: {}", name, setting.error());
    return SendSnapshotError(c, setting.error());
  }
  if (req->Schedule) setting->schedule = req->Schedule->ToSchedule();
  if (req->MaxSnapshots) setting->max_snapshots = static_cast<std::int32_t>(*req->MaxSnapshots);
  Upsert(c, d, *caller, *controller, name, *setting);
}

void DeleteSnapshotSetting(Context& c, const Deps& d) {
  auto caller = Caller(c);
  if (!caller) return;
  const std::string name = DriveName(c);
  d.log->Info("deleting snapshot setting of shared drive {}, userID: {}", name, tvorm::ToString(*caller));
  if (!ManagerGate(c, d, *caller, GateFailure::kCause)) return;
  auto controller = Controller(c, d, name, *caller);
  if (!controller) return;
  if (auto st = controller->DeleteSnapshotSetting(c.Req.ctx); !st) {
    d.log->Error("delete snapshot setting of shared drive {} failed: {}", name, st.error());
    return SendSnapshotError(c, st.error());
  }
  c.Ok();
}

}  // namespace

std::vector<NamedRoute> SharedRoutes(std::shared_ptr<const Deps> deps) {
  auto bind = [deps](void (*fn)(Context&, const Deps&)) { return [deps, fn](Context& c) { fn(c, *deps); }; };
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
