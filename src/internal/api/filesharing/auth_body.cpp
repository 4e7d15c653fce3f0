/*
 * Reads a guest's sign-in body into a LinkAuthReq and moves its values over into an AuthRequest; a
 * body that is no object, or one that ReadMembersChecked refuses, gives nullopt, so a half-filled
 * request does not reach the caller.
 */
#include "internal/api/filesharing/auth_body.h"

#include <string_view>
#include <utility>

#include <boost/json.hpp>

#include "internal/api/bodies.h"
#include "internal/api/filesharing/requests.h"

namespace tavix::api::filesharing {

std::optional<AuthRequest> BindAuth(const boost::json::value& body) {
  if (!body.is_object()) return std::nullopt;
  LinkAuthReq q;
  if (!ReadMembersChecked(body.as_object(), q)) return std::nullopt;
  return AuthRequest{.auth_type = std::move(q.authType),
                     .username = std::move(q.username),
                     .password = std::move(q.password),
                     .access_token = std::move(q.accessToken),
                     .remember_me = q.rememberMe};
}

}  // namespace tavix::api::filesharing
