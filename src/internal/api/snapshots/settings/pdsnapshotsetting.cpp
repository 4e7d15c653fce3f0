// The snapshot settings of personal drives: a user reads the own drive's setting and
// changes its schedule; managers list, read, replace, change and remove any user's.
#include <fmt/format.h>

#include "internal/api/failures.h"
#include "internal/api/errors.h"
#include "internal/api/snapshots/checks.h"
#include "internal/api/snapshots/settings/common.h"
#include "internal/api/snapshots/settings/report.h"
#include "internal/drivepath/drivepath.h"
#include "pellix/http/router/mux.h"
#include "pkg/tvorm/codec.h"

namespace tavix::api::snapshots::settings {

using namespace internal;

namespace {

// The target user of a "personal" route; the table's pattern lets only lower-case UUIDs in.
model::Uuid Target(Context& c) { return tvorm::ParseUuid(api::ParamsOf(c.Req)["userId"]).value_or(model::Uuid{}); }

std::unique_ptr<snapshot::DriveController> Controller(Context& c, const Deps& d, const std::string& username,
                                                      const model::Uuid& caller) {
  return SettingController(c, d, drivepath::NewPathHelperFromMyDriveSnapshot(username, "", ""), caller);
}

std::string DriveText(const std::string& username) { return "personal drive " + username; }

// The user's local record by id (getUserByID); nullopt after answering 500.
std::optional<LocalUser> UserOrFail(Context& c, const Deps& d, const model::Uuid& id) {
  // A user without a local row ends as 500 here but as 403 in DetailsOrFail, so exchanging the two
  // changes what the client sees.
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
    // The access error is an expected outcome and is answered without a log line; the other
    // failures are logged as errors.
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

// Managers may keep at most 128 snapshots on a personal drive.
bool WithinPersonalLimit(Context& c, const Deps& d, const SnapshotSettingReq& req) {
  // A body without a maximum passes, and the limit itself is allowed: 128 is accepted, 129 gets
  // 400. The own-drive route does without this check because it refuses a maximum altogether.
  if (req.MaxSnapshots && *req.MaxSnapshots > kMaxPersonalSnapshots) {
    d.log->Warn("invalid max snapshots");
    c.BadRequest(pellix::Error(api::kInvalidRequestBody,
                               fmt::format("{}: {}", api::kInvalidRequestBody.text(), "maxSnapshots exceeds limit")));
    return false;
  }
  return true;
}

// An identity record for the deletion report; nullopt after answering 500.
std::optional<model::TavosUser> Identity(Context& c, const Deps& d, const model::Uuid& id, bool admin) {
  // Both branches have to be of the same Result type, so a missing service is wrapped as a failure
  // and takes the same path as a failed lookup.
  auto u = d.identity_user ? d.identity_user(tvorm::ToString(id))
                           : pellix::Result<model::TavosUser>(pellix::Fail(pellix::Error("no identity service")));
  if (!u) {
    d.log->Error(fmt::runtime(admin ? "failed to get admin TAVOS user: {}" : "failed to get TAVOS user: {}"), u.error());
    // The client gets a general error naming the step; the cause goes to the log line above.
    c.InternalError(pellix::Wrap(pellix::Error(kInternal), admin ? "get admin tavos info" : "get user tavos info"));
    return std::nullopt;
  }
  return std::move(*u);
}

void Upsert(Context& c, const Deps& d, snapshot::DriveController& controller, const std::string& username,
            const model::SnapshotSetting& setting, std::vector<snapshot::Option> options) {
  // A callback among the options runs during this call, so a deletion report is made before the
  // client gets its answer.
  if (auto st = controller.UpsertSnapshotSetting(c.Req.ctx, setting, options); !st) {
    SendSnapshotError(c, st.error());
    return api::LogAnswered(*d.log, c.Resp, "failed to upsert snapshot setting of personal drive {}: {}", username, st.error());
  }
  c.Ok();
}

// The deletion report of a manager's upsert; it runs inside the upsert.
snapshot::Option ReportOption(const Deps& d, model::TavosUser caller, model::TavosUser owner) {
  // The dependencies are captured by reference, which holds because the callback runs while the
  // route is still on the stack. Keeping the option for later use would need shared ownership of
  // them. Both users are moved in and belong to the callback.
  return snapshot::WithCallback([&d, caller = std::move(caller), owner = std::move(owner)](
                                    const pellix::Status& st, const std::vector<model::Snapshot>& removed) {
    // A failed upsert reports nothing, whatever the list holds.
    if (st) ReportPersonalDeletions(d, caller, owner, removed);
  });
}

// The setting of the drive of `user_id`, shown with that user.
void ReadSetting(Context& c, const Deps& d, const model::Uuid& caller, const model::Uuid& user_id) {
  // The target decides which drive is read; the caller is used just for the log line of a refused
  // path. Nothing here checks that the caller may see the drive, so a route has to settle that
  // first.
  auto user = UserOrFail(c, d, user_id);
  if (!user) return;
  auto controller = Controller(c, d, user->username, caller);
  if (!controller) return;
  auto setting = StoredSetting(c, d, *controller, DriveText(user->username));
  if (!setting) return;
  model::PersonalDriveSnapshotSetting out;
  // Assigning through the base copies the fields common to all settings; the owner's id and name
  // are then filled in separately, because the stored setting comes without them.
  static_cast<model::SnapshotSetting&>(out) = *setting;
  out.user_id = user_id;
  out.username = user->username;
  Single(c, out.ToDetail());
}

void GetSnapshotSetting(Context& c, const Deps& d) {
  auto caller = Caller(c);
  if (!caller) return;
  d.log->Info("get snapshot setting of personal drive, userID: {}", tvorm::ToString(*caller));
  // Caller and target are the same user, so no manager gate is needed: the drive follows from the
  // login and not from the request.
  ReadSetting(c, d, *caller, *caller);
}

void UpdateSnapshotSetting(Context& c, const Deps& d) {
  auto caller = Caller(c);
  if (!caller) return;
  d.log->Info("update snapshot setting of personal drive, userID: {}", tvorm::ToString(*caller));
  auto user = UserOrFail(c, d, *caller);
  if (!user) return;
  auto controller = Controller(c, d, user->username, *caller);
  if (!controller) return;
  // The body is read after the drive is opened, so a drive failure is answered before a bad body.
  // A body that fails its check gets 400, even if it also names a maximum; the 403 below is for a
  // valid one.
  auto req = SettingBody(c, d, true);
  if (!req) return;
  // The own drive's schedule only: its retention is the managers'.
  if (req->MaxSnapshots) {
    d.log->Warn("normal user can't update maxSnapshots");
    return c.Forbidden();
  }
  // The upsert takes a whole record, so the stored one is loaded first and the change laid over
  // it; sending the body alone would lose the maximum and the paused flag.
  auto setting = StoredSetting(c, d, *controller, DriveText(user->username));
  if (!setting) return;
  MergeInto(*setting, *req);
  // No options: a user's change to the own schedule makes no deletion report.
  Upsert(c, d, *controller, user->username, *setting, {});
}

void GetUsersSnapshotSettings(Context& c, const Deps& d) {
  auto caller = Caller(c);
  if (!caller) return;
  d.log->Info("get all personal drive snapshot settings, userID: {}", tvorm::ToString(*caller));
  // A non-manager gets 403 without a warning in the log, since no denied text is passed.
  if (!ManagerGate(c, d, *caller, GateFailure::kCause)) return;
  auto all = d.snapshots->GetPersonalDriveSnapshotSettings(c.Req.ctx);
  if (!all) {
    SendSnapshotError(c, all.error());
    return api::LogAnswered(*d.log, c.Resp, "failed to get all snapshot settings: {}", all.error());
  }
  DetailCollection(c, *all);
}

// The prelude of the managers' routes: the caller, the target, the log line and the gate.
struct Managed {
  // Handed out just after the gate has passed, so a route holding one may act on the target's
  // drive.
  model::Uuid caller{}, target{};
};
std::optional<Managed> ManagerRoute(Context& c, const Deps& d, std::string_view line, GateFailure failure) {
  auto caller = Caller(c);
  if (!caller) return std::nullopt;
  const auto target = Target(c);
  // Logged ahead of the gate, so refused attempts leave a trace too. The line must have two
  // placeholders, the target first and the caller second.
  d.log->Info(fmt::runtime(line), tvorm::ToString(target), tvorm::ToString(*caller));
  if (!ManagerGate(c, d, *caller, failure)) return std::nullopt;
  return Managed{*caller, target};
}

void GetUserSnapshotSetting(Context& c, const Deps& d) {
  auto m = ManagerRoute(c, d, "get snapshot setting of personal drive of user {}, userID: {}", GateFailure::kCause);
  if (m) ReadSetting(c, d, m->caller, m->target);
}

void UpsertUserSnapshotSetting(Context& c, const Deps& d) {
  auto m = ManagerRoute(c, d, "upsert snapshot setting of personal drive of user {}, userID: {}", GateFailure::kCause);
  if (!m) return;
  // The detailed record is needed here because its names go into the deletion report as the
  // drive's owner.
  auto user = DetailsOrFail(c, d, m->target);
  if (!user) return;
  // A user has a drive when the applied profile exists and its quota is not 0. A profile with
  // quota 0 is refused like a missing one; whether the profile is enabled plays no part.
  if (!user->has_policy || user->quota == 0) {
    d.log->Info("no drive for user {}", tvorm::ToString(m->target));
    return c.Forbidden();
  }
  auto controller = Controller(c, d, user->username, m->caller);
  if (!controller) return;
  auto req = SettingBody(c, d, false);
  if (!req || !WithinPersonalLimit(c, d, *req)) return;
  // Looked up before the write, so a failing identity service leaves the stored setting as it was.
  auto admin = Identity(c, d, m->caller, true);
  if (!admin) return;
  // The stored setting is not read, so the new one owes nothing to it: replacing a paused setting
  // with a maximum of 20 gives an unpaused one with 20.
  Upsert(c, d, *controller, user->username, Replacement(*req), {ReportOption(d, *admin, user->ToTavosUser())});
}

void UpdateUserSnapshotSetting(Context& c, const Deps& d) {
  auto m = ManagerRoute(c, d, "update snapshot setting of personal drive of user {}, userID: {}", GateFailure::kCause);
  if (!m) return;
  auto user = UserOrFail(c, d, m->target);
  if (!user) return;
  auto controller = Controller(c, d, user->username, m->caller);
  if (!controller) return;
  auto req = SettingBody(c, d, true);
  if (!req || !WithinPersonalLimit(c, d, *req)) return;
  auto setting = StoredSetting(c, d, *controller, DriveText(user->username));
  if (!setting) return;
  MergeInto(*setting, *req);
  // Until the upsert the merged setting is just a local copy, so a failure in either identity
  // lookup drops the change without touching the store.
  auto admin = Identity(c, d, m->caller, true);
  if (!admin) return;
  // The owner is fetched separately because UserOrFail gives the local record, which has no first
  // or last name.
  auto owner = Identity(c, d, m->target, false);
  if (!owner) return;
  Upsert(c, d, *controller, user->username, *setting, {ReportOption(d, *admin, *owner)});
}

void DeleteUserSnapshotSetting(Context& c, const Deps& d) {
  // Unlike the other managers' routes, a failed gate check shows the client "internal error" here;
  // the cause is still logged.
  auto m = ManagerRoute(c, d, "deleting snapshot setting of personal drive of user {}, userID: {}", GateFailure::kInternal);
  if (!m) return;
  // Besides giving the username, this answers 403 for an unknown target, where UserOrFail would
  // answer 500.
  auto user = DetailsOrFail(c, d, m->target);
  if (!user) return;
  auto controller = Controller(c, d, user->username, m->caller);
  if (!controller) return;
  if (auto st = controller->DeleteSnapshotSetting(c.Req.ctx); !st) {
    SendSnapshotError(c, st.error());
    return api::LogAnswered(*d.log, c.Resp, "delete snapshot setting of personal drive {}: {}", user->username, st.error());
  }
  c.Ok();
}

}  // namespace

std::vector<NamedRoute> PersonalRoutes(std::shared_ptr<const Deps> deps) {
  // Checked once while the routes are built, before a handler can use the dependencies.
  pellix::MustHave(deps->Check());
  // Each handler closure holds its own shared pointer, so the dependencies live as long as the
  // routes do and the references passed to the functions stay valid during a request. A handler
  // must be a plain function with exactly this signature.
  auto bind = [deps](void (*fn)(Context&, const Deps&)) { return [deps, fn](Context& c) { fn(c, *deps); }; };
  // The pattern limits userId to UUID text, which is what lets Target fall back to a nil id
  // without answering an error.
  const std::string user = "/v1/snapshot-settings/personal/{userId:" + std::string(pellix::http::router::kUUIDPattern) + "}";
  // PUT and PATCH share a path but differ: PUT stores a fresh record from a full body, PATCH needs
  // a stored setting and changes just what the body names.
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
