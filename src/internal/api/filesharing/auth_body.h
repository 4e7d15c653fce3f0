// The body of a guest's sign-in to a share link: {"authType", "username", "password",
// "accessToken", "rememberMe"}, each optional (null is absent), the texts as they are and
// "rememberMe" a boolean. Anything else, or a body that is no object, binds nothing. The
// bytes read for it are limited to kMaxAuthBodyBytes.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include <boost/json/value.hpp>

namespace tavix::api::filesharing {

// The sign-in body is a handful of short texts.
inline constexpr std::size_t kMaxAuthBodyBytes = 64 << 10;

struct AuthRequest {
  std::string auth_type;
  std::string username, password;  // the link's challenge
  std::string access_token;
  bool remember_me = false;
};

[[nodiscard]] std::optional<AuthRequest> BindAuth(const boost::json::value& body);

}  // namespace tavix::api::filesharing
