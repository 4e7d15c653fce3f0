// The snapshot settings of personal drives: a user reads the own drive's setting and
// changes its schedule; managers list, read, replace, change and remove any user's.
#include <fmt/format.h>

#include "internal/api/failures.h"
#include "internal/api/snapshots/checks.h"
#include "internal/api/snapshots/settings/common.h"
#include "internal/api/snapshots/settings/report.h"
#include "internal/drivepath/drivepath.h"
#include "pellix/http/responses/responses.h"
#include "pellix/http/router/mux.h"
#include "pkg/tvorm/codec.h"

namespace tavix::api::snapshots::settings {

namespace json = boost::json;
namespace resp = pellix::http::responses;
using namespace internal;

namespace {

// The target user of a "personal" route; the table's pattern lets only lower-case UUIDs in.
model::Uuid Target(Context& c) { return tvorm::ParseUuid(api::ParamsOf(c.Req)["userId"]).value_or(model::Uuid{}); }

// The drive's setting controller; nullptr after answering.
std::unique_ptr<snapshot::DriveController> Controller(Context& c, const Deps& d, const std::string& username,
                                                      const model::Uuid& caller) {
  auto ph = drivepath::NewPathHelperFromMyDriveSnapshot(username, "", "");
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

// The user's local record by id (getUserByID); nullopt after answering 500.
std::optional<LocalUser> UserOrFail(Context& c, const Deps& d, const model::Uuid& id) {
  auto u = UserByID(c, d, tvorm::ToString(id));
  if (!u) {
    d.log->Error("failed to get username: {}", u.error());
    c.InternalError(u.error());
    return std::nullopt;
  }
  return std::move(*u);
}

// The local record merged with the identity data (getUserDetails); a user the table does
// not have is 403, other failures 500.
std::optional<LocalUser> DetailsOrFail(Context& c, const Deps& d, const model::Uuid& id) {
  auto u = UserDetails(c, d, id);
  if (!u) {
    if (pellix::Is(u.error(), api::kAccessProhibited)) {
      c.Forbidden();
    } else {
      d.log->Error("failed to get user info: {}", u.error());
      c.InternalError(u.error());
    }
    return std::nullopt;
  }
  return std::move(*u);
}

// The body bound and checked; nullopt after answering.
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

// Managers may keep at most 128 snapshots on a personal drive.
bool WithinPersonalLimit(Context& c, const Deps& d, const SnapshotSettingReq& req) {
  if (req.MaxSnapshots && *req.MaxSnapshots > kMaxPersonalSnapshots) {
    d.log->Warn("invalid max snapshots");
    c.BadRequest(pellix::Error(api::kInvalidRequestBody,
                               fmt::format("{}: {}", api::kInvalidRequestBody.text(), "maxSnapshots exceeds limit")));
    return false;
  }
  return true;
}

// The stored setting with the body merged in: a schedule replaces the stored one whole.
std::optional<model::SnapshotSetting> Merged(Context& c, const Deps& d, snapshot::DriveController& controller,
                                             const std::string& username, const SnapshotSettingReq& req) {
  auto stored = controller.GetSnapshotSetting(c.Req.ctx);
  if (!stored) {
    d.log->Error("failed to get snapshot setting of personal drive {}: {}", username, stored.error());
    SendSnapshotError(c, stored.error());
    return std::nullopt;
  }
  if (req.Schedule) stored->schedule = req.Schedule->ToSchedule();
  if (req.MaxSnapshots) stored->max_snapshots = static_cast<std::int32_t>(*req.MaxSnapshots);
  return std::move(*stored);
}

// The caller's identity record; nullopt after answering 500.
std::optional<model::TavosUser> Identity(Context& c, const Deps& d, const model::Uuid& id, bool admin) {
  auto u = d.identity_user ? d.identity_user(tvorm::ToString(id))
                           : pellix::Result<model::TavosUser>(pellix::Fail(pellix::Error("no identity service")));
  if (!u) {
    if (admin) {
      d.log->Error("failed to get admin TAVOS user: {}", u.error());
      c.InternalError(pellix::Wrap(pellix::Error(kInternal), "get admin tavos info"));
    } else {
      d.log->Error("failed to get TAVOS user: {}", u.error());
      c.InternalError(pellix::Wrap(pellix::Error(kInternal), "get user tavos info"));
    }
    return std::nullopt;
  }
  return std::move(*u);
}

void Upsert(Context& c, const Deps& d, snapshot::DriveController& controller, const std::string& username,
            const model::SnapshotSetting& setting, std::vector<snapshot::Option> options) {
  if (auto st = controller.UpsertSnapshotSetting(c.Req.ctx, setting, options); !st) {
    d.log->Error("failed to upsert snapshot setting of personal drive {}: {}", username, st.error());
    return SendSnapshotError(c, st.error());
  }
  c.Ok();
}

// The deletion report of a manager's upsert.
snapshot::Option ReportOption(const Deps& d, model::TavosUser caller, model::TavosUser owner) {
  return snapshot::WithCallback([&d, caller = std::move(caller), owner = std::move(owner)](
                                    const pellix::Status& st, const std::vector<model::Snapshot>& removed) {
    if (!st) return;
    ReportPersonalDeletions(d, caller, owner, removed);
  });
}

void Answer(Context& c, const model::SnapshotSetting& setting, const model::Uuid& user_id, const std::string& username) {
  model::PersonalDriveSnapshotSetting out;
  static_cast<model::SnapshotSetting&>(out) = setting;
  out.user_id = user_id;
  out.username = username;
  Single(c, out.ToDetail());
}

void GetSnapshotSetting(Context& c, const Deps& d) {
  auto caller = Caller(c);
  if (!caller) return;
  d.log->Info("get snapshot setting of personal drive, userID: {}", tvorm::ToString(*caller));
  auto user = UserOrFail(c, d, *caller);
  if (!user) return;
  auto controller = Controller(c, d, user->username, *caller);
  if (!controller) return;
  auto setting = controller->GetSnapshotSetting(c.Req.ctx);
  if (!setting) {
    d.log->Error("failed to get snapshot setting of personal drive {}: {}", user->username, setting.error());
    return SendSnapshotError(c, setting.error());
  }
  Answer(c, *setting, *caller, user->username);
}

void UpdateSnapshotSetting(Context& c, const Deps& d) {
  auto caller = Caller(c);
  if (!caller) return;
  d.log->Info("update snapshot setting of personal drive, userID: {}", tvorm::ToString(*caller));
  auto user = UserOrFail(c, d, *caller);
  if (!user) return;
  auto controller = Controller(c, d, user->username, *caller);
  if (!controller) return;
  auto req = Body(c, d, true);
  if (!req) return;
  // The own drive's schedule only: its retention is the managers'.
  if (req->MaxSnapshots) {
    d.log->Warn("normal user can't update maxSnapshots");
    return c.Forbidden();
  }
  auto setting = Merged(c, d, *controller, user->username, *req);
  if (!setting) return;
  Upsert(c, d, *controller, user->username, *setting, {});
}

void GetUsersSnapshotSettings(Context& c, const Deps& d) {
  auto caller = Caller(c);
  if (!caller) return;
  d.log->Info("get all personal drive snapshot settings, userID: {}", tvorm::ToString(*caller));
  if (!ManagerGate(c, d, *caller, GateFailure::kCause)) return;
  auto all = d.snapshots->GetPersonalDriveSnapshotSettings(c.Req.ctx);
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

void GetUserSnapshotSetting(Context& c, const Deps& d) {
  auto caller = Caller(c);
  if (!caller) return;
  const auto target = Target(c);
  d.log->Info("get snapshot setting of personal drive of user {}, userID: {}", tvorm::ToString(target),
              tvorm::ToString(*caller));
  if (!ManagerGate(c, d, *caller, GateFailure::kCause)) return;
  auto user = UserOrFail(c, d, target);
  if (!user) return;
  auto controller = Controller(c, d, user->username, *caller);
  if (!controller) return;
  auto setting = controller->GetSnapshotSetting(c.Req.ctx);
  if (!setting) {
    d.log->Error("failed to get snapshot setting of personal drive {}: {}", user->username, setting.error());
    return SendSnapshotError(c, setting.error());
  }
  Answer(c, *setting, target, user->username);
}

void UpsertUserSnapshotSetting(Context& c, const Deps& d) {
  auto caller = Caller(c);
  if (!caller) return;
  const auto target = Target(c);
  d.log->Info("upsert snapshot setting of personal drive of user {}, userID: {}", tvorm::ToString(target),
              tvorm::ToString(*caller));
  if (!ManagerGate(c, d, *caller, GateFailure::kCause)) return;
  auto user = DetailsOrFail(c, d, target);
  if (!user) return;
  if (!user->has_policy || user->quota == 0) {
    d.log->Error("no drive for user {}", tvorm::ToString(target));
    return c.Forbidden();
  }
  auto controller = Controller(c, d, user->username, *caller);
  if (!controller) return;
  auto req = Body(c, d, false);
  if (!req || !WithinPersonalLimit(c, d, *req)) return;
  // A replacement: a new record, not paused.
  model::SnapshotSetting setting;
  setting.schedule = req->Schedule->ToSchedule();
  setting.max_snapshots = static_cast<std::int32_t>(*req->MaxSnapshots);
  setting.paused = false;
  auto admin = Identity(c, d, *caller, true);
  if (!admin) return;
  Upsert(c, d, *controller, user->username, setting, {ReportOption(d, *admin, user->ToTavosUser())});
}

void UpdateUserSnapshotSetting(Context& c, const Deps& d) {
  auto caller = Caller(c);
  if (!caller) return;
  const auto target = Target(c);
  d.log->Info("update snapshot setting of personal drive of user {}, userID: {}", tvorm::ToString(target),
              tvorm::ToString(*caller));
  if (!ManagerGate(c, d, *caller, GateFailure::kCause)) return;
  auto user = UserOrFail(c, d, target);
  if (!user) return;
  auto controller = Controller(c, d, user->username, *caller);
  if (!controller) return;
  auto req = Body(c, d, true);
  if (!req || !WithinPersonalLimit(c, d, *req)) return;
  auto setting = Merged(c, d, *controller, user->username, *req);
  if (!setting) return;
  auto admin = Identity(c, d, *caller, true);
  if (!admin) return;
  auto owner = Identity(c, d, target, false);
  if (!owner) return;
  Upsert(c, d, *controller, user->username, *setting, {ReportOption(d, *admin, *owner)});
}

void DeleteUserSnapshotSetting(Context& c, const Deps& d) {
  auto caller = Caller(c);
  if (!caller) return;
  const auto target = Target(c);
  d.log->Info("deleting snapshot setting of personal drive of user {}, userID: {}", tvorm::ToString(target),
              tvorm::ToString(*caller));
  if (!ManagerGate(c, d, *caller, GateFailure::kInternal)) return;
  auto user = DetailsOrFail(c, d, target);
  if (!user) return;
  auto controller = Controller(c, d, user->username, *caller);
  if (!controller) return;
  if (auto st = controller->DeleteSnapshotSetting(c.Req.ctx); !st) {
    d.log->Error("delete snapshot setting of personal drive {}: {}", user->username, st.error());
    return SendSnapshotError(c, st.error());
  }
  c.Ok();
}

}  // namespace

std::vector<NamedRoute> PersonalRoutes(std::shared_ptr<const Deps> deps) {
  auto bind = [deps](void (*fn)(Context&, const Deps&)) { return [deps, fn](Context& c) { fn(c, *deps); }; };
  const std::string user = "/v1/snapshot-settings/personal/{userId:" + std::string(pellix::http::router::kUUIDPattern) + "}";
  return {
      {"getSnapshotSetting", {"GET", "/v1/snapshot-settings/mydrive", bind(GetSnapshotSetting), false}},
      {"updateSnapshotSetting", {"PATCH", "/v1/snapshot-settings/mydrive", bind(UpdateSnapshotSetting), false}},
      {"getUsersSnapshotSettings", {"GET", "/v1/snapshot-settings/personal", bind(GetUsersSnapshotSettings), false}},
      {"getUserSnapshotSetting", {"GET", user, bind(GetUserSnapshotSetting), false}},
      {"upsertUserSnapshotSetting", {"PUT", user, bind(UpsertUserSnapshotSetting), false}},
      {"updateUserSnapshotSetting", {"PATCH", user, bind(UpdateUserSnapshotSetting), false}},
      {"deleteUserSnapshotSetting", {"DELETE", user, bind(DeleteUserSnapshotSetting), false}},
  };
}

}  // namespace tavix::api::snapshots::settings
