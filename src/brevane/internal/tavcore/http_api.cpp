#include "brevane/internal/tavcore/http_api.h"

#include <algorithm>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "pellix/restclient/restclient.h"

namespace brevane::tavcore {
namespace {

namespace json = boost::json;
namespace rest = pellix::restclient;

// "http://<host>" and the segments joined with single slashes.
std::string URL(const std::string& host, std::string_view base, std::initializer_list<std::string_view> segments) {
  std::string url = "http://" + host + std::string(base);
  for (auto s : segments) url += "/" + rest::EscapeSegment(s);
  return url;
}

}  // namespace

std::string ErrorText(const HTTPError& err) {
  if (const auto* api = std::get_if<TavCoreHTTPAPIError>(&err)) return api->Message;
  return std::get<pellix::Error>(err).message();
}

HTTPAPI::HTTPAPI(HTTPSettings settings, pellix::logger::LoggerPtr log)
    : settings_(std::move(settings)), log_(std::move(log)), client_(std::make_unique<rest::Client>(rest::Options{.proxy = ""})) {}

HTTPAPI::~HTTPAPI() = default;

pellix::Status HTTPAPI::Alarm(const pellix::Context& ctx, std::string method, std::string_view path, std::string body,
                              std::initializer_list<long> success) {
  rest::Request req{.method = std::move(method), .path = "http://" + settings_.alarm_address + std::string(path)};
  req.body = std::move(body);
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set("X-Source", settings_.app_name);
  auto resp = client_->Do(ctx, std::move(req));
  if (!resp) return pellix::Fail(pellix::Wrap(std::move(resp).error(), "request failed"));
  if (std::ranges::find(success, resp->status) != success.end()) return pellix::Ok();
  return pellix::Failf("unexpected status code({}): {}", resp->status, resp->body);
}

pellix::Status HTTPAPI::UpdateAlarmManagerManifest(const pellix::Context& ctx, std::string manifest) {
  return Alarm(ctx, "POST", "/api/v1/alarms/manifest", std::move(manifest), {204});
}

pellix::Status HTTPAPI::ResetAlarmManagerAlarms(const pellix::Context& ctx, const json::value& payload) {
  return Alarm(ctx, "PUT", "/api/v1/alarms", json::serialize(payload), {204});
}

pellix::Status HTTPAPI::SendAlarmManagerEvent(const pellix::Context& ctx, const json::value& payload) {
  return Alarm(ctx, "POST", "/api/v1/alarms/events", json::serialize(payload), {202, 204});
}

HTTPResult<std::string> HTTPAPI::SendCloudDM(const pellix::Context& ctx, const std::string& device_id,
                                             const std::string& user_sso_id, const json::object& payload) {
  const std::string body =
      json::serialize(json::object{{"deviceId", device_id}, {"userSsoId", user_sso_id}, {"payload", payload}});
  rest::Request req{.method = "POST", .path = URL(settings_.host, "/api/cloud/dm", {settings_.app_name})};
  req.body = body;
  req.headers.Set("Content-Type", "application/json");
  log_->Debug("Sending cloud DM request with payload: {}", body);
  auto resp = client_->Do(ctx, std::move(req));
  if (!resp) {
    return std::unexpected(pellix::Wrap(std::move(resp).error(), "failed to send cloud DM request, send req failed"));
  }
  // The body is read before the status is looked at.
  boost::system::error_code ec;
  json::value doc = json::parse(resp->body, ec);
  if (!ec && !doc.is_object()) ec = json::make_error_code(json::error::not_object);
  if (ec) {
    log_->Error("failed to parse cloud DM response, response code {}: {}", resp->status, ec.message());
    return std::unexpected(TavCoreHTTPAPIError{fmt::format("failed to parse cloud DM response: {}", ec.message()),
                                               resp->status, resp->body, pellix::Error(ec.message())});
  }
  if (resp->status != 200) {
    log_->Warn("cloud DM request failed, response code {}", resp->status);
    return std::unexpected(TavCoreHTTPAPIError{"cloud DM request failed", resp->status, resp->body, std::nullopt});
  }
  // The key "result" in any letter case.
  for (const auto& [key, value] : doc.as_object()) {
    std::string lower(key);
    std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower != "result") continue;
    if (!value.is_string()) {
      std::string why = fmt::format("result is a {}, not a string", json::to_string(value.kind()));
      log_->Error("failed to decode cloud DM response, response code {}: {}", resp->status, why);
      return std::unexpected(TavCoreHTTPAPIError{fmt::format("failed to decode cloud DM response: {}", why), resp->status,
                                                 resp->body, pellix::Error(why)});
    }
    log_->Debug("Send cloud DM request successfully");
    return std::string(value.get_string());
  }
  log_->Debug("Send cloud DM request successfully");
  return std::string();
}

HTTPResult<std::string> HTTPAPI::Get(const pellix::Context& ctx, std::string_view path, std::string_view what) {
  auto resp = client_->Do(ctx, rest::Request{.method = "GET", .path = URL(settings_.host, path, {})});
  if (!resp) return std::unexpected(pellix::Wrap(std::move(resp).error(), fmt::format("failed to get {}, send req failed", what)));
  if (resp->status != 200) {
    log_->Warn("get {} failed, response code {}", what, resp->status);
    return std::unexpected(TavCoreHTTPAPIError{fmt::format("get {} failed", what), resp->status, resp->body, std::nullopt});
  }
  log_->Debug("Get {} successfully", what);
  return std::move(resp->body);
}

HTTPResult<std::string> HTTPAPI::GetCloudStatus(const pellix::Context& ctx) { return Get(ctx, "/api/cloud/status", "cloud status"); }

HTTPResult<std::string> HTTPAPI::GetApplications(const pellix::Context& ctx) { return Get(ctx, "/api/applications", "applications"); }

HTTPResult<std::optional<std::string>> HTTPAPI::SendAppEvent(const pellix::Context& ctx, const std::string& event, const json::value& payload,
                                              bool use_http) {
  rest::Request req{.method = "POST", .path = URL(settings_.host, "/api/cloud/applicationEvent", {settings_.app_name, event})};
  if (use_http) req.query.emplace_back("useHttp", "");
  req.body = json::serialize(payload);
  req.headers.Set("Content-Type", "application/json");
  auto resp = client_->Do(ctx, std::move(req));
  if (!resp) {
    return std::unexpected(pellix::Wrap(std::move(resp).error(), "failed to send app event request, send req failed"));
  }
  if (resp->status != 200 && resp->status != 204) {
    log_->Warn("app event request failed, response code {}", resp->status);
    return std::unexpected(TavCoreHTTPAPIError{"app event request failed", resp->status, resp->body, std::nullopt});
  }
  log_->Debug("Send app event request successfully");
  if (resp->status == 204) return std::optional<std::string>();
  return std::optional<std::string>(std::move(resp->body));
}

}  // namespace brevane::tavcore
