// The activation token of an invitation link, checked on its own: signature, times and
// issuer by the token service, then the user it names and that user's activation.
#include <fmt/format.h>

#include "internal/api/users/users.h"
#include "pkg/tvorm/codec.h"

namespace tavix::api::users {

pellix::Result<ActivationToken> CheckActivationToken(const auth::Service& tokens, std::string_view authorization) {
  std::string_view token = authorization;
  if (token.size() >= 7 && token.starts_with("Bearer ")) token.remove_prefix(7);
  PX_ASSIGN_OR_RETURN(auth::Claims claims, tokens.CheckToken(token));
  const auto* uid_value = claims.if_contains("uid");
  std::string uid_text = uid_value != nullptr && uid_value->is_string() ? std::string(uid_value->as_string()) : "";
  auto uid = tvorm::ParseUuid(uid_text);
  if (!uid) return pellix::Fail(pellix::Error(auth::kInvalidToken, "invalid token: no user in the token"));
  const auto* rsrc = claims.if_contains("rsrc");
  if (rsrc == nullptr || !rsrc->is_string() || rsrc->as_string() != fmt::format("/users/{}/activation", tvorm::ToString(*uid))) {
    return pellix::Fail(pellix::Error(auth::kInvalidToken, fmt::format("invalid token: user {} with a wrong resource statement", tvorm::ToString(*uid))));
  }
  ActivationToken out{.uid = *uid};
  if (const auto* inv = claims.if_contains("inv"); inv != nullptr && inv->is_string()) out.invitation = std::string(inv->as_string());
  return out;
}

}  // namespace tavix::api::users
