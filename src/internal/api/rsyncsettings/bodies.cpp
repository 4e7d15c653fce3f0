#include "internal/api/rsyncsettings/bodies.h"

#include <boost/json.hpp>

#include "pellix/http/http.h"
#include "pellix/http/router/context.h"
#include "pellix/strconv/strconv.h"

namespace tavix::api::rsyncsettings {
namespace {

namespace json = boost::json;

const json::value* Member(const json::object& o, std::string_view name) {
  const json::value* found = nullptr;
  for (const auto& kv : o) {
    if (pellix::http::EqualFold(kv.key(), name)) found = &kv.value();
  }
  return found;
}

// The body as an object; null counts as {}.
std::optional<json::object> Object(const json::value& body) {
  if (body.is_null()) return json::object{};
  if (!body.is_object()) return std::nullopt;
  return body.as_object();
}

// Absent and null leave `out` as it is; false for another kind of value.
bool ReadBool(const json::object& o, std::string_view name, bool& out) {
  const json::value* v = Member(o, name);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_bool()) return false;
  out = v->as_bool();
  return true;
}
bool ReadString(const json::object& o, std::string_view name, std::string& out) {
  const json::value* v = Member(o, name);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = std::string(v->as_string());
  return true;
}

}  // namespace

std::optional<bool> BindUpdate(const json::value& body) {
  auto o = Object(body);
  bool enable = false;
  if (!o || !ReadBool(*o, "enable", enable)) return std::nullopt;
  return enable;
}

std::optional<std::optional<AccountRequest>> BindPatch(const json::value& body) {
  auto o = Object(body);
  if (!o) return std::nullopt;
  const json::value* account = Member(*o, "rsyncAccount");
  if (account == nullptr || account->is_null()) return std::optional<AccountRequest>{};
  if (!account->is_object()) return std::nullopt;
  AccountRequest req;
  if (!ReadString(account->as_object(), "username", req.username)) return std::nullopt;
  if (!ReadString(account->as_object(), "password", req.password)) return std::nullopt;
  if (req.username.empty() || pellix::http::router::IsBlank(req.username)) return std::nullopt;
  const std::size_t n = pellix::strconv::CountChars(req.password);
  if (n < kMinPassword || n > kMaxPassword) return std::nullopt;
  return std::optional<AccountRequest>{std::move(req)};
}

}  // namespace tavix::api::rsyncsettings
