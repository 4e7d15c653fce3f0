// A guest's sign-in body to a share link as the route reads it: bytes past the route's
// limit are never parsed; what binds is exactly the body's texts and flag, written back
// it binds to the same request; a body that is no object, or whose known keys hold
// values of another kind, binds nothing.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json.hpp>

#include "internal/api/filesharing/auth_body.h"
#include "pellix/jsonlimit/jsonlimit.h"

namespace api = tavix::api::filesharing;
namespace json = boost::json;

namespace {

// What a key of the body gives: its text, "" when absent or null; nullopt for another kind.
std::optional<std::string> TextOf(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return std::string();
  if (!v->is_string()) return std::nullopt;
  return std::string(v->as_string());
}

bool Same(const api::AuthRequest& a, const api::AuthRequest& b) {
  return a.auth_type == b.auth_type && a.username == b.username &&
         a.password == b.password && a.access_token == b.access_token && a.remember_me == b.remember_me;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > api::kMaxAuthBodyBytes) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  boost::system::error_code ec;
  const json::value body = pellix::jsonlimit::Parse(text, ec);
  if (ec) return 0;
  const auto got = api::BindAuth(body);
  if (!body.is_object()) {
    if (got) __builtin_trap();
    return 0;
  }
  const auto& o = body.as_object();
  const auto type = TextOf(o, "authType"), user = TextOf(o, "username"), password = TextOf(o, "password"),
             token = TextOf(o, "accessToken");
  const auto* remember = o.if_contains("rememberMe");
  const bool flag_ok = remember == nullptr || remember->is_null() || remember->is_bool();
  const bool well_formed = type && user && password && token && flag_ok;
  if (got.has_value() != well_formed) __builtin_trap();
  if (!got) return 0;
  if (got->auth_type != *type || got->username != *user || got->password != *password ||
      got->access_token != *token || got->remember_me != (remember != nullptr && remember->is_bool() && remember->as_bool())) {
    __builtin_trap();
  }
  const json::value back = json::object{{"authType", got->auth_type},
                                        {"username", got->username},
                                        {"password", got->password},
                                        {"accessToken", got->access_token},
                                        {"rememberMe", got->remember_me}};
  const auto again = api::BindAuth(json::parse(json::serialize(back)));
  if (!again || !Same(*again, *got)) __builtin_trap();
  return 0;
}
