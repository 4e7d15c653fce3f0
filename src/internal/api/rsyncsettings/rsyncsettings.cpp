#include "internal/api/rsyncsettings/rsyncsettings.h"

#include <optional>
#include <string>
#include <string_view>

#include <boost/json.hpp>

#include "internal/api/failures.h"
#include "internal/api/rsyncsettings/answers.h"
#include "internal/api/rsyncsettings/bodies.h"

namespace tavix::api::rsyncsettings {
namespace {

namespace json = boost::json;

// The body parsed as JSON; nullopt for no body, one too large or one that is no JSON.
std::optional<json::value> Body(tree::Context& c) { return tree::ReadJSONBody(c, kMaxBodyBytes); }

class API {
 public:
  explicit API(std::shared_ptr<const Deps> d) : d_(std::move(d)), f_(*d_->filters) {}

  void GetSettings(tree::Context& c) const {
    auto row = d_->rsync->Settings(c.Req.ctx);
    if (!row) return f_.AbortWithInternalError(c, 500, "get rsync service settings", &row.error());
    auto account = d_->rsync->GetSettings(c.Req.ctx);
    if (!account) return f_.AbortWithInternalError(c, 500, "get rsync settings", &account.error());
    RsyncSettingsAnswer out{.enable = row->enable};
    if (!account->username.empty()) out.rsyncAccount.value = RsyncAccountAnswer{account->username};
    c.JSON(200, pellix::http::router::ToAnswer(out));
  }

  void UpdateSettings(tree::Context& c) const {
    auto body = Body(c);
    auto enable = body ? BindUpdate(*body) : std::nullopt;
    if (!enable) return f_.AbortWithError(c, 400, "invalid request body", nullptr);
    auto user = Admin(c);
    if (!user) return;
    const std::string_view name = rsync::kServiceName;
    if (*enable) {
      if (auto st = d_->services->ActivateService(c.Req.ctx, *user, name); !st) {
        return f_.AbortWithInternalError(c, 500, "activate rsync", &st.error());
      }
    } else if (auto st = d_->services->DeactivateService(c.Req.ctx, *user, name); !st) {
      return f_.AbortWithInternalError(c, 500, "deactivate rsync", &st.error());
    }
    c.Resp.WriteHeader(204);
  }

  void PatchSettings(tree::Context& c) const {
    auto body = Body(c);
    auto req = body ? BindPatch(*body) : std::nullopt;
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
  pellix::MustHave(deps->Check());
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
