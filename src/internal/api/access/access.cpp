#include "internal/api/access/access.h"

#include <cctype>
#include <optional>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "internal/api/access/requests.h"
#include "internal/api/failures.h"
#include "internal/api/routes/routes.h"
#include "internal/filesharing/limits.h"
#include "internal/model/analytics.h"
#include "internal/systemevent/builders.h"
#include "internal/utils/host_facts.h"
#include "pellix/http/router/context.h"
#include "pkg/httpext/httpext.h"
#include "pkg/tvorm/codec.h"

namespace tavix::api::access {

namespace {

namespace json = boost::json;
using pellix::http::router::Context;

inline constexpr pellix::Sentinel kInvalidLoginType{"invalid login type", pellix::Kind::kInvalid};
inline constexpr pellix::Sentinel kTooManyReports{"too many sign-in reports from this address", pellix::Kind::kTooMany};

constexpr std::string_view kTavix = "tavix";
constexpr std::string_view kCloudDrivePortal = "cloud_drive_portal";
constexpr std::string_view kQvid = "qvid";
constexpr std::string_view kLocalDrivePortal = "local_drive_portal";

bool KnownKind(std::string_view k) {
  return k == kQvid || k == "samba" || k == kTavix || k == "local_tavos" || k == kCloudDrivePortal ||
         k == kLocalDrivePortal;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// The body's fields (AccessReq, or UnauthenticatedAccessReq on the failure route).
struct Body {
  std::string login_type, username, error_code;
};

// The text member of T whose name equals `key` without regard to case, with its name;
// null when none does.
template <typename T>
std::pair<std::string*, std::string_view> MemberFold(T& rec, std::string_view key) {
  std::pair<std::string*, std::string_view> out{nullptr, {}};
  boost::mp11::mp_for_each<boost::describe::describe_members<T, boost::describe::mod_public>>([&](auto d) {
    if (out.first == nullptr && EqualFold(key, d.name)) out = {&(rec.*d.pointer), d.name};
  });
  return out;
}

pellix::Status CheckField(std::string_view name, const std::string& value) {
  if (value.size() > kMaxField) {
    return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, fmt::format("{} is longer than {} characters", name, kMaxField)));
  }
  for (unsigned char ch : value) {
    if (ch < 0x20 || ch == 0x7f) {
      return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, fmt::format("{} holds a control character", name)));
    }
  }
  return pellix::Ok();
}

pellix::Result<Body> ReadBody(Context& c, bool failure_route) {
  auto text = c.Req.ReadAll(kMaxBody);
  if (!text) return pellix::Fail(pellix::Wrap(text.error(), "read body"));
  json::error_code ec;
  json::value v = json::parse(*text, ec);
  if (ec) return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, fmt::format("invalid JSON: {}", ec.message())));
  const auto* obj = v.if_object();
  if (obj == nullptr) return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, "the body is no JSON object"));
  AccessReq plain;
  UnauthenticatedAccessReq failed;
  for (const auto& [key, value] : *obj) {
    auto [target, name] = failure_route ? MemberFold(failed, key) : MemberFold(plain, key);
    if (target == nullptr) continue;
    if (value.is_null()) {
      target->clear();
      continue;
    }
    const auto* s = value.if_string();
    if (s == nullptr) return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, fmt::format("{} must be a text", name)));
    *target = std::string(*s);
  }
  Body b;
  if (failure_route) {
    b = {std::move(failed.LoginType), std::move(failed.Username), std::move(failed.ErrorCode)};
  } else {
    b.login_type = std::move(plain.LoginType);
  }
  if (pellix::http::router::IsBlank(b.login_type)) {
    return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, "LoginType is required"));
  }
  PX_TRY(CheckField("LoginType", b.login_type));
  if (failure_route) {
    PX_TRY(CheckField("Username", b.username));
    PX_TRY(CheckField("ErrorCode", b.error_code));
    if (b.login_type == kLocalDrivePortal && b.username.empty()) {
      return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, "Username is required for local_drive_portal"));
    }
  }
  return b;
}

// The platform as the event texts show it.
std::string Shown(const std::string& platform) { return platform == "Others" ? "Other OS" : platform; }

std::string SourceLabel(std::string_view kind, const ClientInfo& info) {
  if (kind == kTavix) return std::string(kCloudPortalHost);
  if (kind == kCloudDrivePortal) return "Tavix Endpoint";
  return info.address;
}

// The legacy event of a sign-in; the user parameter as the route has it.
model::SysEvent LegacyEvent(std::string type, std::string_view kind, const ClientInfo& info,
                            systemevent::Param user, std::string platform) {
  const bool via = kind == kTavix || kind == kCloudDrivePortal;
  std::string extra;
  if (via && !info.address.empty()) extra = fmt::format(". Source IP: {}", info.address);
  std::string address_id = kind == kTavix ? fmt::format("https://{}", kCloudPortalHost) : std::string();
  return systemevent::NewSysEvent(std::move(type),
                                  {{"user", std::move(user)},
                                   {"platform", systemevent::TextParam(std::move(platform))},
                                   {"preposition", systemevent::TextParam(via ? "via" : "from")},
                                   {"address", systemevent::IDTextParam(std::move(address_id), SourceLabel(kind, info))},
                                   {"extraAddressInfo", systemevent::TextParam(std::move(extra))}});
}

std::string CatalogueName(std::string_view kind, bool success) {
  const char* base = success ? "TavixDriveAccessed" : "TavixDriveAccessFailed";
  if (kind == kTavix) return fmt::format("{}V1", base);
  if (kind == kCloudDrivePortal) return fmt::format("{}IdentityV1", base);
  return fmt::format("{}DirectV1", base);
}

userservice::CatalogueEvent Catalogue(std::string_view kind, bool success, std::string user, const ClientInfo& info,
                                      const std::string& target_id) {
  json::object target;
  if (!target_id.empty()) target["id"] = target_id;
  return {.message = CatalogueName(kind, success),
          .data = {{"user", std::move(user)}, {"address", info.address}, {"platform", Shown(info.platform)}},
          .panel_data = {{"targetUser", std::move(target)}}};
}

json::value Metric(std::string_view kind, bool success, std::string user_id, const ClientInfo& info,
                   std::string error_msg) {
  model::EventMetric m{.event_name = fmt::format("{}{}", kind, success ? "_login_success" : "_login_failure"),
                       .event_type = "login",
                       .anonymous_user_id = std::move(user_id),
                       .os = info.platform,
                       .browser = info.client,
                       .error_type = "",
                       .error_msg = std::move(error_msg)};
  return json::value_from(m);
}

std::string PathOf(std::string_view handler) {
  for (const auto& row : routes::LegacyRows()) {
    if (row.family == "users" && row.handler == handler) return routes::LegacyPath(row);
  }
  return {};
}

class Handler {
 public:
  explicit Handler(std::shared_ptr<const Deps> d) : d_(std::move(d)) {}

  void HandleAccess(Context& c) const {
    auto caller = ParseAuthUser(c);
    if (!caller) return;
    d_->log->Info("user access, user: {}", caller->unique_id);
    auto body = ReadBody(c, false);
    if (!body) {
      d_->log->Warn("bind access request body err: {}", body.error());
      return c.BadRequest(body.error());
    }
    if (!KnownKind(body->login_type)) {
      d_->log->Warn("validate access request err: invalid login type: {}", body->login_type);
      return c.BadRequest(pellix::Error(kInvalidLoginType, fmt::format("invalid login type: {}", body->login_type)));
    }
    if (!d_->get_user) return c.InternalError(pellix::Error(pellix::Kind::kUnavailable, "no identity service"));
    auto user = d_->get_user(caller->unique_id);
    if (!user) {
      d_->log->Error("get user from zulm-go err: {}", user.error());
      return c.InternalError(user.error());
    }
    const ClientInfo info = GetClientInfo(c.Req);
    const std::string& kind = body->login_type;
    if (kind != kQvid && d_->events) {
      const std::string id = tvorm::ToString(user->id);
      auto legacy = LegacyEvent("webAccessSucceeded", kind, info, systemevent::IDTextParam(id, user->Name()),
                                Shown(info.platform));
      d_->events->ProcessAndReportNewEvent(userservice::FromSysEvent(legacy), Catalogue(kind, true, user->Name(), info, id));
    }
    if (d_->send_metric) d_->send_metric(Metric(kind, true, caller->unique_id, info, ""));
    c.Ok();
  }

  void HandleUnauthenticatedAccess(Context& c) const {
    const ClientInfo info = GetClientInfo(c.Req);
    if (d_->limiter) {
      const std::string key = info.address.empty() ? c.Req.remote_ip : info.address;
      if (!d_->limiter->Allow(key)) {
        d_->log->Warn("unauthenticated access from {} refused: too many reports", key);
        return c.TooManyRequests(pellix::Error(kTooManyReports));
      }
    }
    auto body = ReadBody(c, true);
    if (!body) {
      d_->log->Warn("bind unauthenticated access request body err: {}", body.error());
      return c.BadRequest(body.error());
    }
    if (!KnownKind(body->login_type)) {
      d_->log->Warn("validate unauthenticated access request err: invalid login type: {}", body->login_type);
      return c.BadRequest(pellix::Error(kInvalidLoginType, fmt::format("invalid login type: {}", body->login_type)));
    }
    const std::string& kind = body->login_type;
    d_->log->Info("unauthenticated access, login type: {}, username: {}", kind, body->username);
    const std::string user_id = UserIDByUsername(c.Req.ctx, body->username);
    if (d_->events && kind != kQvid) {
      auto catalogue = Catalogue(kind, false, body->username, info, user_id);
      if (kind == kCloudDrivePortal) {
        d_->events->ReportNewEventOnly(std::move(catalogue));
      } else {
        auto legacy = LegacyEvent("webAccessUnauthenticated", kind, info, systemevent::TextParam(body->username),
                                  info.platform);
        d_->events->ProcessAndReportNewEvent(userservice::FromSysEvent(legacy), std::move(catalogue));
      }
    }
    if (d_->send_metric) d_->send_metric(Metric(kind, false, user_id, info, body->error_code));
    c.Ok();
  }

 private:
  std::string UserIDByUsername(const pellix::Context& ctx, const std::string& name) const {
    if (name.empty() || !d_->db) return {};
    auto row = d_->db->QueryRow(ctx, "SELECT id::text FROM users WHERE username = $1 ORDER BY id LIMIT 1", name);
    if (!row) {
      d_->log->Error("get user id err: {}", row.error());
      return {};
    }
    if (!row->has_value()) return {};
    return std::string((**row)[0].Text());
  }

  std::shared_ptr<const Deps> d_;
};

}  // namespace

ClientInfo GetClientInfo(const pellix::http::Request& r) {
  const auto ua = httpext::ParseUserAgent(r.headers);
  ClientInfo info{.platform = ua.Platform(), .client = ua.Client(), .address = {}};
  if (utils::IsLoopbackIP(r.remote_ip)) {
    info.address = httpext::GetClientIP(r.headers).value_or("");
  } else {
    info.address = r.remote_ip;
  }
  return info;
}

std::vector<brevane::restful::API> Routes(std::shared_ptr<const Deps> deps) {
  pellix::MustHave(deps->Check());
  auto h = std::make_shared<const Handler>(std::move(deps));
  return {
      {"POST", PathOf("handleAccess"), [h](Context& c) { h->HandleAccess(c); }, false},
      {"POST", PathOf("handleUnauthenticatedAccess"), [h](Context& c) { h->HandleUnauthenticatedAccess(c); }, true},
  };
}

}  // namespace tavix::api::access
