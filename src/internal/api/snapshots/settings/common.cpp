#include "internal/api/snapshots/settings/common.h"

#include <fmt/format.h>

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
  if (!ok) {
    d.log->Error("{}check manager err: {}", prefix, ok.error());
    c.InternalError(failure == GateFailure::kCause ? ok.error() : pellix::Error(kInternal));
    return false;
  }
  if (!*ok) {
    if (!denied.empty()) d.log->Warn(fmt::runtime(denied), tvorm::ToString(caller));
    c.Forbidden();
    return false;
  }
  return true;
}

model::TavosUser LocalUser::ToTavosUser() const {
  model::TavosUser u;
  u.id = id;
  u.username = username;
  u.first_name = first_name;
  u.last_name = last_name;
  return u;
}

pellix::Result<LocalUser> UserByID(const Context& c, const Deps& d, std::string_view id) {
  if (id.empty()) return pellix::Fail(api::kAccessProhibited);
  auto uid = tvorm::ParseUuid(id);
  if (!uid) return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, "invalid user id"));
  PX_ASSIGN_OR_RETURN(auto row, d.db->QueryRow(c.Req.ctx,
                                               "SELECT u.username, u.applied_policy_id, p.id IS NOT NULL, "
                                               "COALESCE(p.quota, 0), COALESCE(p.enable, false) FROM users u "
                                               "LEFT JOIN policies p ON p.id = u.applied_policy_id WHERE u.id = $1::uuid",
                                               std::string(id)));
  if (!row) return pellix::Fail(api::kAccessProhibited);
  LocalUser u;
  u.id = *uid;
  PX_ASSIGN_OR_RETURN(u.username, (*row)[0].String());
  if (auto p = tvorm::ParseUuid((*row)[1].Text())) u.applied_policy_id = *p;
  PX_ASSIGN_OR_RETURN(u.has_policy, (*row)[2].Bool());
  PX_ASSIGN_OR_RETURN(u.quota, (*row)[3].Int());
  PX_ASSIGN_OR_RETURN(u.policy_enable, (*row)[4].Bool());
  return u;
}

pellix::Result<LocalUser> UserDetails(const Context& c, const Deps& d, const model::Uuid& id) {
  PX_ASSIGN_OR_RETURN(auto u, UserByID(c, d, tvorm::ToString(id)));
  if (!d.identity_user) return pellix::Fail(pellix::Error(pellix::Kind::kUnavailable, "no identity service"));
  PX_ASSIGN_OR_RETURN(auto t, d.identity_user(tvorm::ToString(id)));
  u.first_name = t.first_name;
  u.last_name = t.last_name;
  return u;
}

void Single(Context& c, const pellix::Result<boost::json::value>& detail) {
  if (!detail) return c.InternalError(detail.error());
  c.JSON(200, resp::BaseResponse(resp::NewSingleArbitraryResponse(*detail)));
}

}  // namespace tavix::api::snapshots::settings::internal
