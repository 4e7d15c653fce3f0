/*
 * Carries a settings request through its common steps: find the caller, check the manager right,
 * look up the drive's user, open the drive's controller, read the body and load the stored
 * setting. Helpers that take a mutable context answer the request themselves on failure, so a
 * route that gets back nullopt, false or nullptr must return without writing again. The user
 * lookups instead return their error and leave the status to the route. No state is kept between
 * calls; what a step needs comes in through its arguments.
 */
#include "internal/api/snapshots/settings/common.h"

#include <fmt/format.h>

#include "internal/api/errors.h"
#include "internal/api/failures.h"
#include "internal/utils/lookups.h"
#include "pellix/http/responses/responses.h"
#include "pkg/tvorm/codec.h"

namespace tavix::api::snapshots::settings::internal {

namespace resp = pellix::http::responses;

std::optional<model::Uuid> Caller(Context& c) {
  auto u = api::ParseAuthUser(c);
  if (!u) return std::nullopt;
  return u->id;
}

bool ManagerGate(Context& c, const Deps& d, const model::Uuid& caller, GateFailure failure, std::string_view prefix,
                 std::string_view denied) {
  auto ok = utils::CheckManager(c.Req.ctx, *d.db, tvorm::ToString(caller));
  // The result has two layers: whether the check could run, and then whether the caller is a
  // manager. The outer one must be tested first, since a failed check holds no bool to read.
  if (!ok) {
    d.log->Error("{}check manager err: {}", prefix, ok.error());
    c.InternalError(failure == GateFailure::kCause ? ok.error() : pellix::Error(kInternal));
    return false;
  }
  if (!*ok) {
    // The format text arrives as an argument, so fmt can't check it at compile time; its one value
    // is the caller's id.
    if (!denied.empty()) d.log->Warn(fmt::runtime(denied), tvorm::ToString(caller));
    c.Forbidden();
    return false;
  }
  return true;
}

model::TavosUser LocalUser::ToTavosUser() const {
  // The names are empty unless the record came from UserDetails, so a record from UserByID alone
  // gives an incomplete identity.
  model::TavosUser u;
  u.id = id;
  u.username = username;
  u.first_name = first_name;
  u.last_name = last_name;
  return u;
}

pellix::Result<LocalUser> UserByID(const Context& c, const Deps& d, std::string_view id) {
  // Tested before parsing, so an empty id gives the access error and not "invalid user id".
  if (id.empty()) return pellix::Fail(api::kAccessProhibited);
  auto uid = tvorm::ParseUuid(id);
  if (!uid) return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, "invalid user id"));
  // The LEFT JOIN keeps a user whose profile is missing: the third column is then false and
  // COALESCE turns quota and enable into 0 and false, so the reads below meet no NULL there. Those
  // reads go by position and must follow the order of the SELECT.
  PX_ASSIGN_OR_RETURN(auto row, d.db->QueryRow(c.Req.ctx,
                                               "SELECT u.username, u.applied_policy_id, p.id IS NOT NULL, "
                                               "COALESCE(p.quota, 0), COALESCE(p.enable, false) FROM users u "
                                               "LEFT JOIN policies p ON p.id = u.applied_policy_id WHERE u.id = $1::uuid",
                                               std::string(id)));
  // A failed query has already returned above; an empty row here means that no such user exists.
  if (!row) return pellix::Fail(api::kAccessProhibited);
  LocalUser u;
  u.id = *uid;
  PX_ASSIGN_OR_RETURN(u.username, (*row)[0].String());
  // A value that does not parse leaves the id nil and does not fail the lookup.
  if (auto p = tvorm::ParseUuid((*row)[1].Text())) u.applied_policy_id = *p;
  PX_ASSIGN_OR_RETURN(u.has_policy, (*row)[2].Bool());
  PX_ASSIGN_OR_RETURN(u.quota, (*row)[3].Int());
  PX_ASSIGN_OR_RETURN(u.policy_enable, (*row)[4].Bool());
  return u;
}

pellix::Result<LocalUser> UserDetails(const Context& c, const Deps& d, const model::Uuid& id) {
  PX_ASSIGN_OR_RETURN(auto u, UserByID(c, d, tvorm::ToString(id)));
  // Comes after the local lookup, so an unknown user gets the access error even when no identity
  // service is set.
  if (!d.identity_user) return pellix::Fail(pellix::Error(pellix::Kind::kUnavailable, "no identity service"));
  PX_ASSIGN_OR_RETURN(auto t, d.identity_user(tvorm::ToString(id)));
  u.first_name = t.first_name;
  u.last_name = t.last_name;
  return u;
}

std::unique_ptr<snapshot::DriveController> SettingController(Context& c, const Deps& d,
                                                             const pellix::Result<drivepath::PathHelper>& area,
                                                             const model::Uuid& caller) {
  if (!area) {
    d.log->Warn("user ({}) tries to access invalid path", tvorm::ToString(caller));
    c.Forbidden();
    return nullptr;
  }
  auto controller = d.snapshots->DriveController(*area);
  if (!controller) {
    // The answer goes out before the log call, because LogAnswered is given the response.
    SendSnapshotError(c, controller.error());
    api::LogAnswered(*d.log, c.Resp, "failed to get drive setting controller: {}", controller.error());
    return nullptr;
  }
  return std::move(*controller);
}

std::optional<SnapshotSettingReq> SettingBody(Context& c, const Deps& d, bool partial) {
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

std::optional<model::SnapshotSetting> StoredSetting(Context& c, const Deps& d, snapshot::DriveController& controller,
                                                    std::string_view drive) {
  auto stored = controller.GetSnapshotSetting(c.Req.ctx);
  if (!stored) {
    SendSnapshotError(c, stored.error());
    api::LogAnswered(*d.log, c.Resp, "failed to get snapshot setting of {}: {}", drive, stored.error());
    return std::nullopt;
  }
  return std::move(*stored);
}

model::SnapshotSetting Replacement(const SnapshotSettingReq& req) {
  model::SnapshotSetting s;
  // Starts from a default record, so a part missing from the body takes the default and not the
  // stored value.
  if (req.Schedule) s.schedule = req.Schedule->ToSchedule();
  if (req.MaxSnapshots) s.max_snapshots = static_cast<std::int32_t>(*req.MaxSnapshots);
  s.paused = false;
  return s;
}

void MergeInto(model::SnapshotSetting& stored, const SnapshotSettingReq& req) {
  // The id, the paused flag and whatever else the record holds stay as stored. With a stored
  // maximum of 30 and a body that has just a schedule, the maximum remains 30.
  if (req.Schedule) stored.schedule = req.Schedule->ToSchedule();
  if (req.MaxSnapshots) stored.max_snapshots = static_cast<std::int32_t>(*req.MaxSnapshots);
}

void Single(Context& c, const pellix::Result<boost::json::value>& detail) {
  if (!detail) return c.InternalError(detail.error());
  c.JSON(200, resp::BaseResponse(resp::NewSingleArbitraryResponse(*detail)));
}

}  // namespace tavix::api::snapshots::settings::internal
