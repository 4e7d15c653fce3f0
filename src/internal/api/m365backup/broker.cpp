// The sign-in broker client.
#include "internal/api/m365backup/broker.h"

#include <boost/json.hpp>
#include <fmt/format.h>


namespace tavix::api::m365backup {

namespace json = boost::json;

namespace {

std::string_view Trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

}  // namespace

Broker::Broker(BrokerOptions options, pellix::logger::LoggerPtr log)
    : options_(std::move(options)), log_(std::move(log)) {
  pellix::restclient::Options o;
  o.timeout = std::chrono::seconds(10);
  o.retries = 2;
  o.retry_wait = std::chrono::milliseconds(500);
  o.transport = options_.transport;
  client_ = std::make_unique<pellix::restclient::Client>(std::move(o));
}

pellix::Result<std::string> Broker::BaseURL(std::string_view env) const {
  if (!options_.base_url.empty()) return options_.base_url;
  if (env == "prd" && !options_.production_url.empty()) return options_.production_url;
  if (env == "stg" && !options_.staging_url.empty()) return options_.staging_url;
  return pellix::Fail(pellix::Error(pellix::Kind::kUnavailable, fmt::format("no enterprise cloud endpoint for env {:?}", env)));
}

pellix::Result<std::string> Broker::Post(const pellix::Context& ctx, std::string_view path, const json::value& body,
                                         const DeviceAuth& device) const {
  PX_ASSIGN_OR_RETURN(auto base, BaseURL(device.env));
  while (!base.empty() && base.back() == '/') base.pop_back();
  pellix::restclient::Request req;
  req.method = "POST";
  req.path = base + std::string(path);
  req.Json(body);
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set("x-qx-device-id", device.device_id);
  req.headers.Set("x-qx-device-auth", device.device_auth);
  auto resp = client_->Do(ctx, std::move(req));
  if (!resp) return pellix::Fail(pellix::Wrapf(resp.error(), "execute http request"));
  if (!resp->Success()) {
    return pellix::Fail(pellix::Error(pellix::Kind::kUnavailable,
                                      fmt::format("unexpected status code {}: {}", resp->status, Trim(resp->body))));
  }
  return std::move(resp->body);
}

pellix::Result<LoginAnswer> Broker::Login(const pellix::Context& ctx, std::string_view redirect_uri,
                                          const DeviceAuth& device) const {
  PX_ASSIGN_OR_RETURN(auto body, Post(ctx, kBrokerLoginPath, json::object{{"redirectUri", redirect_uri}}, device));
  return ParseLoginAnswer(body);
}

pellix::Result<std::string> Broker::Token(const pellix::Context& ctx, std::string_view state,
                                          const DeviceAuth& device) const {
  PX_ASSIGN_OR_RETURN(auto body, Post(ctx, kBrokerTokenPath, json::object{{"state", state}}, device));
  PX_ASSIGN_OR_RETURN(auto answer, ParseTokenAnswer(body));
  log_->Debug("successfully retrieved access token from enterprise service (traceId: {})", answer.trace_id);
  return std::move(answer.access_token);
}

}  // namespace tavix::api::m365backup
