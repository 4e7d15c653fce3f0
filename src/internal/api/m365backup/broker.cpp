// The sign-in broker client.
#include "internal/api/m365backup/broker.h"

#include <boost/json.hpp>
#include <fmt/format.h>

#include "pellix/jsonlimit/jsonlimit.h"

namespace tavix::api::m365backup {

namespace json = boost::json;

namespace {

std::string_view Trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

struct Envelope {
  json::object data;
  std::string trace_id;
};

pellix::Result<Envelope> Data(std::string_view body) {
  boost::system::error_code ec;
  json::value v = pellix::jsonlimit::Parse(body, ec);
  if (ec) return pellix::Fail(pellix::Error(pellix::Kind::kUnavailable, fmt::format("decode response: {}", ec.message())));
  const auto* o = v.if_object();
  if (!o) return pellix::Fail(pellix::Error(pellix::Kind::kUnavailable, "decode response: not an object"));
  Envelope out;
  if (const auto* t = o->if_contains("traceId"); t && t->is_string()) out.trace_id = t->get_string();
  const auto* d = o->if_contains("data");
  if (!d || d->is_null()) return out;
  if (!d->is_object()) return pellix::Fail(pellix::Error(pellix::Kind::kUnavailable, "decode response: data is not an object"));
  out.data = d->get_object();
  return out;
}

pellix::Result<std::string> Text(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (!v || v->is_null()) return std::string();
  if (!v->is_string()) return pellix::Fail(pellix::Error(pellix::Kind::kUnavailable, fmt::format("decode response: {} is not a text", key)));
  return std::string(v->get_string());
}

}  // namespace

pellix::Result<LoginAnswer> ParseLoginAnswer(std::string_view body) {
  PX_ASSIGN_OR_RETURN(auto env, Data(body));
  const auto& d = env.data;
  LoginAnswer out;
  PX_ASSIGN_OR_RETURN(out.auth_url, Text(d, "authUrl"));
  PX_ASSIGN_OR_RETURN(out.state, Text(d, "state"));
  if (const auto* e = d.if_contains("expiresAt"); e && !e->is_null()) {
    if (e->is_int64()) {
      out.expires_at = e->get_int64();
    } else if (e->is_uint64() && e->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
      out.expires_at = static_cast<std::int64_t>(e->get_uint64());
    } else {
      return pellix::Fail(pellix::Error(pellix::Kind::kUnavailable, "decode response: expiresAt is not an integer"));
    }
  }
  if (out.auth_url.empty()) return pellix::Fail(pellix::Error(pellix::Kind::kUnavailable, "missing authUrl in response"));
  if (out.state.empty()) return pellix::Fail(pellix::Error(pellix::Kind::kUnavailable, "missing state in response"));
  return out;
}

pellix::Result<TokenAnswer> ParseTokenAnswer(std::string_view body) {
  PX_ASSIGN_OR_RETURN(auto env, Data(body));
  TokenAnswer out;
  PX_ASSIGN_OR_RETURN(out.access_token, Text(env.data, "accessToken"));
  out.trace_id = std::move(env.trace_id);
  if (out.access_token.empty()) {
    return pellix::Fail(pellix::Error(pellix::Kind::kUnavailable, "missing accessToken in response"));
  }
  return out;
}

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
