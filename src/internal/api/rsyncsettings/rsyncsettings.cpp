#include "internal/api/rsyncsettings/rsyncsettings.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json.hpp>

#include "internal/api/failures.h"
#include "pellix/http/http.h"
#include "pellix/http/router/context.h"

namespace tavix::api::rsyncsettings {
namespace {

namespace json = boost::json;

constexpr std::size_t kMinPassword = 12;
constexpr std::size_t kMaxPassword = 64;
constexpr std::size_t kMaxBody = 64 << 10;

// The member a field of this name takes: keys match without regard to letter case and
// the last matching key wins, as the JSON binding of the other routes decodes.
const json::value* Member(const json::object& o, std::string_view name) {
  const json::value* found = nullptr;
  for (const auto& kv : o) {
    if (pellix::http::EqualFold(kv.key(), name)) found = &kv.value();
  }
  return found;
}

// Characters of a UTF-8 text (bytes that begin one).
std::size_t Characters(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char b : s) n += (b & 0xC0) != 0x80;
  return n;
}

// The body as an object: null counts as {}; nullopt for no body, bad JSON or another
// kind of value.
std::optional<json::object> BodyObject(tree::Context& c) {
  auto body = tree::ReadJSONBody(c, kMaxBody);
  if (!body) return std::nullopt;
  if (body->is_null()) return json::object{};
  if (!body->is_object()) return std::nullopt;
  return std::move(body->as_object());
}

// A boolean member: absent and null leave `out` as it is; false for another kind.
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

struct AccountRequest {
  std::string username;
  std::string password;
};

// The PATCH body: nullopt for a body that does not decode or break a rule; an inner
// nullopt when no account is given.
std::optional<std::optional<AccountRequest>> BindPatch(tree::Context& c) {
  auto o = BodyObject(c);
  if (!o) return std::nullopt;
  const json::value* account = Member(*o, "rsyncAccount");
  if (account == nullptr || account->is_null()) return std::optional<AccountRequest>{};
  if (!account->is_object()) return std::nullopt;
  AccountRequest req;
  if (!ReadString(account->as_object(), "username", req.username)) return std::nullopt;
  if (!ReadString(account->as_object(), "password", req.password)) return std::nullopt;
  if (req.username.empty() || pellix::http::router::IsBlank(req.username)) return std::nullopt;
  const std::size_t n = Characters(req.password);
  if (n < kMinPassword || n > kMaxPassword) return std::nullopt;
  return std::optional<AccountRequest>{std::move(req)};
}

class API {
 public:
  explicit API(std::shared_ptr<const Deps> d) : d_(std::move(d)), f_(*d_->filters) {}

  void GetSettings(tree::Context& c) const {
    auto row = d_->rsync->Settings(c.Req.ctx);
    if (!row) return f_.AbortWithInternalError(c, 500, "get rsync service settings", &row.error());
    auto account = d_->rsync->GetSettings(c.Req.ctx);
    if (!account) return f_.AbortWithInternalError(c, 500, "get rsync settings", &account.error());
    json::value rsync_account = nullptr;
    if (!account->username.empty()) rsync_account = json::object{{"username", account->username}};
    c.JSON(200, json::object{{"enable", row->enable}, {"rsyncAccount", std::move(rsync_account)}});
  }

  void UpdateSettings(tree::Context& c) const {
    bool enable = false;
    auto o = BodyObject(c);
    if (!o || !ReadBool(*o, "enable", enable)) return f_.AbortWithError(c, 400, "invalid request body", nullptr);
    auto user = Admin(c);
    if (!user) return;
    const std::string_view name = rsync::kServiceName;
    if (enable) {
      if (auto st = d_->services->ActivateService(c.Req.ctx, *user, name); !st) {
        return f_.AbortWithInternalError(c, 500, "activate rsync", &st.error());
      }
    } else if (auto st = d_->services->DeactivateService(c.Req.ctx, *user, name); !st) {
      return f_.AbortWithInternalError(c, 500, "deactivate rsync", &st.error());
    }
    c.Resp.WriteHeader(204);
  }

  void PatchSettings(tree::Context& c) const {
    auto req = BindPatch(c);
    if (!req) return f_.AbortWithError(c, 400, "invalid request body", nullptr);
    if (req->has_value()) {
      auto user = Admin(c);
      if (!user) return;
      const auto& account = **req;
      if (auto st = d_->rsync->UpsertRsyncAccount(c.Req.ctx, *user, account.username, account.password); !st) {
        if (rsync::IsValidationError(st.error())) return f_.AbortWithError(c, 400, "invalid rsync account", &st.error());
        return f_.AbortWithInternalError(c, 500, "upsert rsync account", &st.error());
      }
    }
    c.Resp.WriteHeader(204);
  }

 private:
  // The signed-in manager as the identity service knows them; nullopt after answering 500.
  std::optional<model::TavosUser> Admin(tree::Context& c) const {
    const std::string id = GetUserID(c.Req);
    pellix::Result<model::TavosUser> user =
        d_->user_of ? d_->user_of(id) : pellix::Result<model::TavosUser>(pellix::Failf("no identity service"));
    if (!user) {
      f_.AbortWithInternalError(c, 500, "get admin from zulm-go", &user.error());
      return std::nullopt;
    }
    return std::move(*user);
  }

  std::shared_ptr<const Deps> d_;
  const Filters& f_;
};

}  // namespace

api::Handlers Handlers(std::shared_ptr<const Deps> deps) {
  auto api = std::make_shared<const API>(std::move(deps));
  auto bind = [api](void (API::*fn)(tree::Context&) const) {
    return [api, fn](tree::Context& c) { ((*api).*fn)(c); };
  };
  return {
      {{"rsync", "getSettings"}, bind(&API::GetSettings)},
      {{"rsync", "updateSettings"}, bind(&API::UpdateSettings)},
      {{"rsync", "patchSettings"}, bind(&API::PatchSettings)},
  };
}

}  // namespace tavix::api::rsyncsettings
