// The application and tenant routes and the brokered sign-in.
#include <mutex>

#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "internal/api/errors.h"
#include "internal/api/m365backup/answers.h"
#include "internal/api/m365backup/requests.h"
#include "internal/api/m365backup/api.h"
#include "internal/api/m365backup/backend.h"
#include "internal/api/m365backup/broker.h"
#include "internal/api/m365backup/internal.h"
#include "settings_m365backups.pb.h"

namespace tavix::api::m365backup {

namespace json = boost::json;
using pellix::http::router::ToAnswer;
namespace pb = ::tavix::drive::sysevent;

namespace {

ApplicationAnswer ApplicationResponse(const m3::M365Application& app) {
  ApplicationAnswer o{.applicationId = app.application_id, .tenantName = app.tenant_name};
  if (auto e = app.LegacyAuthError(); !e.Empty()) o.authError = e.String();
  return o;
}

TenantAnswer TenantResponse(const m3::M365Application& app) {
  TenantAnswer o{.id = app.tenant_id, .name = app.tenant_name};
  if (auto e = app.LegacyAuthError(); !e.Empty()) o.authError = e.String();
  for (const auto& [k, v] : app.ServiceAuthStatusMap()) o.serviceAuthStatus[k] = v;
  return o;
}

// The body read into its record: a member absent, null or of the wrong kind stays empty.
template <typename T>
T Lenient(const std::optional<json::value>& body) {
  T r;
  if (body && body->is_object()) ReadMembersLenient(body->get_object(), r);
  return r;
}

// An absolute URL with a scheme and a host.
bool IsAbsoluteURL(std::string_view text) {
  auto u = boost::urls::parse_absolute_uri(text);
  return u && !u->scheme().empty() && u->has_authority() && !u->host().empty();
}

pellix::Result<DeviceAuth> GetZODDeviceAuth(const Deps& deps, const pellix::Context& ctx) {
  if (!deps.cloud_status) return pellix::Fail(pellix::Error(pellix::Kind::kUnavailable, "get cloud status: no cloud manager"));
  auto st = deps.cloud_status(ctx);
  if (!st) return pellix::Fail(pellix::Wrapf(st.error(), "get cloud status"));
  if (!st->enabled || !st->connected) return pellix::Fail(pellix::Error(pellix::Kind::kUnavailable, "device not connected to cloud"));
  if (st->deviceId.empty() || st->deviceAuth.empty()) {
    return pellix::Fail(pellix::Error(pellix::Kind::kUnavailable, "device auth not available (deviceId or deviceAuth empty)"));
  }
  return DeviceAuth{st->deviceId, st->deviceAuth, st->env};
}

// The console's device credentials could not be had: a console that is not connected to
// its cloud (or whose cloud status cannot be read) answers 503 in those words; anything
// else is a fault of ours.
void DeviceAuthFailed(const Filters& f, tree::Context& c, const pellix::Error& err) {
  if (pellix::KindOf(err) == pellix::Kind::kUnavailable) return f.AbortWithError(c, 503, err.message(), &err);
  f.AbortWithInternalError(c, 500, "failed to get device authentication", &err);
}

}  // namespace

void M365BackupApi::InitiateEntraOAuth2(tree::Context& c) const {
  const std::string redirect = Lenient<OAuth2InitiateReq>(JSONBody(c)).redirectUri;
  if (redirect.empty() || !IsAbsoluteURL(redirect)) return f().AbortWithError(c, 400, "invalid request body", nullptr);
  log()->Info("initiating entra oauth2 flow with redirect uri: {}", redirect);
  auto device = GetZODDeviceAuth(deps_, c.Req.ctx);
  if (!device) return DeviceAuthFailed(f(), c, device.error());
  auto login = broker_->Login(c.Req.ctx, redirect, *device);
  if (!login) return f().AbortWithError(c, 502, "failed to initiate oauth2 flow", &login.error());
  // The state, with the console's device credentials, fetches the tenant's access token:
  // it goes to the client only, never to the log.
  log()->Info("successfully initiated entra oauth2 flow, state: [redacted], expires: {}", login->expires_at);
  c.JSON(200, ToAnswer(OAuth2InitiateAnswer{.authUrl = login->auth_url, .state = login->state, .expiresAt = login->expires_at}));
}

void M365BackupApi::CreateApplication(tree::Context& c) const {
  const std::string state = Lenient<CreateApplicationReq>(JSONBody(c)).state;
  if (state.empty()) return f().AbortWithError(c, 400, "invalid request body", nullptr);
  log()->Info("creating M365 application with oauth state");
  auto device = GetZODDeviceAuth(deps_, c.Req.ctx);
  if (!device) return DeviceAuthFailed(f(), c, device.error());
  auto token = broker_->Token(c.Req.ctx, state, *device);
  if (!token) return f().AbortWithError(c, 502, "failed to retrieve oauth token", &token.error());
  auto app = B().CreateApplicationWithOAuth(c.Req.ctx, *token);
  if (!app) {
    if (pellix::Is(app.error(), m3::kErrMultipleApplicationsNotAllowed)) {
      return f().AbortWithErrorCode(c, 409, "multipleApplicationsNotAllowed", "multiple applications not allowed",
                                    &app.error());
    }
    return f().AbortWithInternalError(c, 500, "create m365 application failed", &app.error());
  }
  log()->Info("successfully created M365 application: {}", app->application_id);
  c.JSON(200, ToAnswer(ApplicationResponse(*app)));
}

void M365BackupApi::CreateApplicationWithDeviceCode(tree::Context& c) const {
  const std::string client_id = Lenient<DeviceCodeApplicationReq>(JSONBody(c)).clientId;
  if (client_id.empty()) return f().AbortWithError(c, 400, "clientId is required", nullptr);
  // The callback runs before the call returns, on this thread or on the flow's.
  auto code = std::make_shared<std::pair<std::string, std::string>>();
  auto mu = std::make_shared<std::mutex>();
  auto app = B().CreateApplicationWithDeviceCode(
      c.Req.ctx, client_id, [code, mu, log = log()](const std::string& uri, const std::string& user_code) {
        log->Info("device code flow initiated: visit {} and enter code {}", uri, user_code);
        std::lock_guard l(*mu);
        *code = {uri, user_code};
      });
  if (!app) {
    // The caller went away while the sign-in was waited for: nothing failed here.
    if (c.Req.ctx.Done() || pellix::KindOf(app.error()) == pellix::Kind::kCanceled) {
      return f().AbortWithError(c, 499, "the client went away", &app.error());
    }
    // The sign-in service out of reach, or too slow to answer: a peer of ours, not our fault.
    if (pellix::KindOf(app.error()) == pellix::Kind::kUnavailable) {
      return f().AbortWithError(c, 502, "failed to reach the sign-in service", &app.error());
    }
    if (pellix::KindOf(app.error()) == pellix::Kind::kDeadline) {
      return f().AbortWithError(c, 504, "the sign-in service did not answer in time", &app.error());
    }
    return f().AbortWithInternalError(c, 500, "create application with device code failed", &app.error());
  }
  std::lock_guard l(*mu);
  c.JSON(200, ToAnswer(DeviceCodeApplicationAnswer{
                  .application = ApplicationResponse(*app), .verificationUri = code->first, .userCode = code->second}));
}

void M365BackupApi::GetApplications(tree::Context& c) const {
  auto apps = B().ListApplications();
  if (!apps) return f().AbortWithInternalError(c, 500, "list m365 applications failed", &apps.error());
  ApplicationsAnswer out;
  for (const auto& a : *apps) out.applications.push_back(ApplicationResponse(a));
  c.JSON(200, ToAnswer(out));
}

void M365BackupApi::GetTenants(tree::Context& c) const {
  auto apps = B().ListApplications();
  if (!apps) return f().AbortWithInternalError(c, 500, "list tenants failed", &apps.error());
  TenantsAnswer out;
  for (const auto& a : *apps) out.tenants.push_back(TenantResponse(a));
  c.JSON(200, ToAnswer(out));
}

void M365BackupApi::DeleteTenant(tree::Context& c) const {
  const std::string tenant = c.Param("tenantID");
  log()->Info("deleting M365 tenant: {}", tenant);
  std::optional<m3::M365Application> app;
  if (auto got = B().GetTenantApplication(tenant); got) {
    app = std::move(*got);
  } else if (pellix::KindOf(got.error()) != pellix::Kind::kNotFound) {
    return f().AbortWithInternalError(c, 500, "get tenant application failed", &got.error());
  }
  if (auto st = B().DeleteTenant(tenant); !st) {
    return f().AbortWithInternalError(c, 500, "delete tenant failed", &st.error());
  }
  if (app && deps_.events) {
    if (auto who = EventPerformer(c)) {
      auto m = std::make_unique<pb::M365AccountDeletedV1>();
      m->mutable_data()->set_user(who->name);
      m->mutable_data()->set_account(app->tenant_name);
      m->mutable_panel_data()->mutable_performedby()->set_id(who->id);
      deps_.events->Report(std::move(m));
    }
  }
  c.Resp.WriteHeader(204);
  c.Abort();
}

}  // namespace tavix::api::m365backup
