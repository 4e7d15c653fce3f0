#include "internal/api/rsyncsettings/bodies.h"

#include <boost/json.hpp>

#include "internal/api/bodydecode.h"
#include "pellix/http/http.h"
#include "pellix/http/router/context.h"
#include "pellix/strconv/strconv.h"

namespace tavix::api::rsyncsettings {
namespace {

namespace json = boost::json;

// The body as an object; null counts as {}.
std::optional<json::object> Object(const json::value& body) {
  if (body.is_null()) return json::object{};
  if (!body.is_object()) return std::nullopt;
  return body.as_object();
}

template <typename T>
bool BindLast(const json::object& o, T& out) {
  return static_cast<bool>(tavix::api::bodies::Decode(json::value(tavix::api::bodies::LastKeysWin(o)), out));
}

}  // namespace

std::optional<bool> BindUpdate(const json::value& body) {
  auto o = Object(body);
  RsyncSwitchReq req;
  if (!o || !BindLast(*o, req)) return std::nullopt;
  return req.enable;
}

std::optional<std::optional<AccountRequest>> BindPatch(const json::value& body) {
  auto o = Object(body);
  RsyncAccountReq r;
  if (!o || !BindLast(*o, r)) return std::nullopt;
  if (!r.rsyncAccount) return std::optional<AccountRequest>{};
  AccountRequest req = std::move(*r.rsyncAccount);
  if (req.username.empty() || pellix::http::router::IsBlank(req.username)) return std::nullopt;
  const std::size_t n = pellix::strconv::CountChars(req.password);
  if (n < kMinPassword || n > kMaxPassword) return std::nullopt;
  return std::optional<AccountRequest>{std::move(req)};
}

}  // namespace tavix::api::rsyncsettings
