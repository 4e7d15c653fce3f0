#include "internal/api/services/services.h"

#include <boost/json.hpp>

#include "internal/api/failures.h"
#include "internal/api/routes/routes.h"
#include "internal/utils/lookups.h"
#include "pellix/http/responses/responses.h"
#include "pellix/http/router/context.h"

namespace tavix::api::services {
namespace {

namespace json = boost::json;
using Context = pellix::http::router::Context;

std::string PathOf(std::string_view handler) {
  for (const auto& row : routes::LegacyRows()) {
    if (row.family == "services" && row.handler == handler) return routes::LegacyPath(row);
  }
  return {};
}

// The body {"enable": bool}: keys matched without regard to case, a missing "enable"
// reads as false.
pellix::Result<bool> EnableOf(Context& c) {
  PX_ASSIGN_OR_RETURN(auto body, c.ReadJSON());
  if (!body.is_object()) return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, "body must be an object"));
  bool enable = false;
  for (const auto& [key, value] : body.as_object()) {
    std::string k(key);
    for (auto& ch : k) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (k != "enable") continue;
    if (!value.is_bool()) return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, "enable must be a boolean"));
    enable = value.as_bool();
  }
  return enable;
}

class Handler {
 public:
  explicit Handler(std::shared_ptr<const Deps> d) : d_(std::move(d)), log_(*d_->log) {}

  // GET /v1/services/{serviceName}/settings
  void GetServiceSettings(Context& c) const {
    const std::string name = ParamsOf(c.Req)["serviceName"];
    log_.Info("get {} service settings", name);
    auto row = d_->services->GetServiceSettings(c.Req.ctx, name);
    if (!row) {
      if (pellix::Is(row.error(), service::kNotFound)) {
        log_.Warn("{} service not registered", name);
        return c.NotFound(fmt::format("{} service not registered", name));
      }
      log_.Error("get {} service settings err: {}", name, row.error());
      return c.InternalError(row.error());
    }
    auto brief = row->ToBrief();
    if (!brief) return c.InternalError(brief.error());
    c.JSON(200, pellix::http::responses::BaseResponse(pellix::http::responses::NewSingleArbitraryResponse(std::move(*brief))));
  }

  // PUT /v1/services/{serviceName}/settings
  void UpdateServiceSettings(Context& c) const {
    auto caller = ParseAuthUser(c);
    if (!caller) return;
    const std::string name = ParamsOf(c.Req)["serviceName"];
    auto enable = EnableOf(c);
    if (!enable) return c.BadRequest(enable.error());
    log_.Info("update {} service settings: {}", name, *enable);
    auto manager = utils::CheckManager(c.Req.ctx, *d_->db, caller->unique_id);
    if (!manager) {
      log_.Error("check manager in db err: {}", manager.error());
      return c.InternalError(manager.error());
    }
    if (!*manager) return c.Forbidden();
    auto user = d_->user_of(caller->unique_id);
    if (!user) {
      log_.Error("get admin from zulm-go err: {}", user.error());
      return c.InternalError(user.error());
    }
    const char* verb = *enable ? "start" : "stop";
    auto st = *enable ? d_->services->ActivateService(c.Req.ctx, *user, name)
                      : d_->services->DeactivateService(c.Req.ctx, *user, name);
    if (st) {
      c.Resp.WriteHeader(200);
      return;
    }
    if (pellix::Is(st.error(), service::kNotFound)) {
      log_.Warn("{} {} service err: {}", verb, name, st.error());
      return c.JSON(501, json::value(nullptr));
    }
    if (*enable && pellix::Is(st.error(), service::kNotActivated)) {
      log_.Warn("{} {} service err: {}", verb, name, st.error());
      pellix::http::responses::BaseResponse r;
      r.type = pellix::http::responses::kSingle;
      r.err = pellix::http::responses::NewError("Failed Dependency", json::object{{"error", st.error().message()}});
      return c.JSON(424, std::move(r));
    }
    log_.Error("{} {} service err: {}", verb, name, st.error());
    c.InternalError(st.error());
  }

 private:
  std::shared_ptr<const Deps> d_;
  const pellix::logger::Logger& log_;
};

}  // namespace

std::vector<NamedRoute> Routes(std::shared_ptr<const Deps> deps) {
  auto h = std::make_shared<Handler>(std::move(deps));
  return {
      {"getServiceSettings", {"GET", PathOf("getServiceSettings"), [h](Context& c) { h->GetServiceSettings(c); }, false}},
      {"updateServiceSettings", {"PUT", PathOf("updateServiceSettings"), [h](Context& c) { h->UpdateServiceSettings(c); }, false}},
  };
}

}  // namespace tavix::api::services
