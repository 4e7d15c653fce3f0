#include "internal/api/filesharing/auth_body.h"

#include <string_view>
#include <utility>

#include <boost/json.hpp>

namespace tavix::api::filesharing {

std::optional<AuthRequest> BindAuth(const boost::json::value& body) {
  if (!body.is_object()) return std::nullopt;
  const auto& o = body.as_object();
  AuthRequest r;
  for (auto [key, out] : {std::pair<std::string_view, std::string*>{"authType", &r.auth_type},
                          {"username", &r.username},
                          {"password", &r.password},
                          {"accessToken", &r.access_token}}) {
    const auto* v = o.if_contains(key);
    if (v == nullptr || v->is_null()) continue;
    if (!v->is_string()) return std::nullopt;
    *out = std::string(v->as_string());
  }
  if (const auto* v = o.if_contains("rememberMe"); v != nullptr && !v->is_null()) {
    if (!v->is_bool()) return std::nullopt;
    r.remember_me = v->as_bool();
  }
  return r;
}

}  // namespace tavix::api::filesharing
