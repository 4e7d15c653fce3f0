#include "internal/oauth2/protocol.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "brevane/pkg/util/rfc3339.h"
#include "pellix/jsonlimit/jsonlimit.h"
#include "pellix/strconv/base64.h"

namespace tavix::oauth2 {
namespace {

namespace json = boost::json;
namespace rc = pellix::restclient;

constexpr auto kExpiryDelta = std::chrono::seconds(10);
constexpr auto kDefaultInterval = std::chrono::seconds(5);
constexpr auto kSlowDownStep = std::chrono::seconds(5);
// The longest token lifetime taken from an answer: ten years.
constexpr std::int64_t kMaxLifetime = 10ll * 365 * 24 * 3600;

std::string StringMember(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (v == nullptr || !v->is_string()) return "";
  return std::string(v->as_string());
}

// A number of seconds given as a number or as a numeric text; nullopt when absent or bad.
std::optional<std::int64_t> SecondsMember(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (v == nullptr) return std::nullopt;
  if (v->is_int64()) return v->as_int64();
  if (v->is_uint64() && v->as_uint64() < (1ull << 40)) return static_cast<std::int64_t>(v->as_uint64());
  if (v->is_double()) {
    const double d = v->as_double();
    if (!(d > -1e12 && d < 1e12)) return std::nullopt;  // NaN and numbers no lifetime has
    return static_cast<std::int64_t>(d);
  }
  if (v->is_string()) {
    const auto& s = v->as_string();
    std::int64_t n = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (ec == std::errc() && p == s.data() + s.size()) return n;
  }
  return std::nullopt;
}

// Seconds from a provider, kept within a sane range (a day at most).
std::chrono::seconds ClampSeconds(std::int64_t n) { return std::chrono::seconds(std::clamp<std::int64_t>(n, 0, 24 * 3600)); }

pellix::Result<json::object> ParseObject(std::string_view body) {
  boost::system::error_code ec;
  auto v = pellix::jsonlimit::Parse(body, ec);
  if (ec || !v.is_object()) return pellix::Fail(pellix::Error(kErrBadAnswer, "answer is not a JSON object"));
  return std::move(v.as_object());
}

// The error of an answer that is not a token: the provider's code when it gave one.
pellix::Error AnswerError(const rc::Response& resp) {
  auto o = ParseObject(resp.body);
  if (o) {
    ProviderError pe{
        .status = resp.status, .code = StringMember(*o, "error"), .description = StringMember(*o, "error_description")};
    if (!pe.code.empty()) {
      std::string text = pe.description.empty()
                             ? fmt::format("token endpoint: {}", Excerpt(pe.code))
                             : fmt::format("token endpoint: {}: {}", Excerpt(pe.code), Excerpt(pe.description));
      return pellix::WithDetail(pellix::Error(kErrProvider, std::move(text)), std::move(pe));
    }
  }
  return pellix::Error(kErrBadAnswer, fmt::format("token endpoint: status {}: {}", resp.status, Excerpt(resp.body)));
}

std::string FormBody(const rc::Query& form) { return rc::EncodeQuery(form); }

// The token endpoint refused the client's credentials (and not the grant).
bool RefusedClient(const pellix::Error& err) {
  const auto* pe = pellix::DetailOf<ProviderError>(err);
  if (pe == nullptr) return false;
  return pe->status == 401 || pe->code == "invalid_client" || pe->code == "unauthorized_client" || pe->code == "invalid_request";
}

std::string StdBase64(std::string_view data) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    const std::uint32_t n = (std::uint32_t(std::uint8_t(data[i])) << 16) | (std::uint32_t(std::uint8_t(data[i + 1])) << 8) |
                            std::uint8_t(data[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  if (i < data.size()) {
    std::uint32_t n = std::uint32_t(std::uint8_t(data[i])) << 16;
    if (i + 1 < data.size()) n |= std::uint32_t(std::uint8_t(data[i + 1])) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < data.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace

bool Valid(const Token& token, SysTime now) {
  if (token.access_token.empty()) return false;
  if (!token.expiry) return true;
  return *token.expiry - kExpiryDelta > now;
}

pellix::Result<Token> ParseToken(std::string_view text) {
  auto o = ParseObject(text);
  if (!o) return pellix::Fail(pellix::Error("token is not a JSON object"));
  Token t;
  t.access_token = StringMember(*o, "access_token");
  t.token_type = StringMember(*o, "token_type");
  t.refresh_token = StringMember(*o, "refresh_token");
  for (std::string_view key : {"access_token", "token_type", "refresh_token", "expiry"}) {
    if (const auto* v = o->if_contains(key); v != nullptr && !v->is_string() && !v->is_null()) {
      return pellix::Failf("token: {} is not a text", key);
    }
  }
  // The zero time ("0001-01-01T00:00:00Z") means "does not expire".
  if (auto expiry = StringMember(*o, "expiry"); !expiry.empty() && !expiry.starts_with("0001-01-01")) {
    auto when = brevane::util::ParseRFC3339(expiry);
    if (!when) return pellix::Fail(pellix::Wrap(when.error(), "token: expiry"));
    t.expiry = *when;
  } else if (auto secs = SecondsMember(*o, "expires_in"); secs && *secs > 0) {
    t.expiry = std::chrono::system_clock::now() + std::chrono::seconds(std::min<std::int64_t>(*secs, kMaxLifetime));
  }
  return t;
}

std::string FormatToken(const Token& token) {
  json::object o;
  o["access_token"] = token.access_token;
  o["token_type"] = token.token_type;
  if (!token.refresh_token.empty()) o["refresh_token"] = token.refresh_token;
  if (token.expiry) {
    o["expiry"] =
        brevane::util::FormatRFC3339Nano(std::chrono::time_point_cast<std::chrono::system_clock::duration>(*token.expiry));
  }
  return json::serialize(o);
}

std::string ProviderCode(const pellix::Error& err) {
  const auto* pe = pellix::DetailOf<ProviderError>(err);
  return pe == nullptr ? "" : pe->code;
}

std::string RawBase64URL(std::string_view data) {
  std::string s = pellix::strconv::EncodeBase64URL(data);
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

std::string Excerpt(std::string_view body) {
  std::string out(body.substr(0, 256));
  std::replace_if(
      out.begin(), out.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  if (body.size() > 256) out += "...";
  return out;
}

Client::Client(ClientOptions options) : options_(std::move(options)) {
  http_ = std::make_shared<rc::Client>(rc::Options{.timeout = options_.timeout,
                                                   .connect_timeout = options_.connect_timeout,
                                                   .max_body_bytes = options_.max_body_bytes,
                                                   .transport = options_.transport});
}

SysTime Client::Now() const { return options_.now ? options_.now() : std::chrono::system_clock::now(); }

pellix::Result<rc::Response> Client::Do(const pellix::Context& ctx, rc::Request req) const {
  return http_->Do(ctx, std::move(req));
}

pellix::Result<Token> Client::PostToken(const pellix::Context& ctx, const Config& cfg, const rc::Query& form, AuthStyle style) {
  rc::Query body = form;
  rc::Request req{.method = "POST", .path = cfg.endpoint.token_url};
  if (style == AuthStyle::kInHeader) {
    req.headers.Set("Authorization",
                    "Basic " + StdBase64(rc::EscapeQuery(cfg.client_id) + ":" + rc::EscapeQuery(cfg.client_secret)));
  } else {
    body.emplace_back("client_id", cfg.client_id);
    if (!cfg.client_secret.empty()) body.emplace_back("client_secret", cfg.client_secret);
  }
  req.headers.Set("Content-Type", "application/x-www-form-urlencoded");
  req.headers.Set("Accept", "application/json");
  req.body = FormBody(body);
  PX_ASSIGN_OR_RETURN(auto resp, http_->Do(ctx, std::move(req)));
  if (!resp.Success()) return pellix::Fail(AnswerError(resp));
  auto o = ParseObject(resp.body);
  if (!o)
    return pellix::Fail(pellix::Error(kErrBadAnswer, fmt::format("token endpoint: answer is not JSON: {}", Excerpt(resp.body))));
  if (!StringMember(*o, "error").empty()) return pellix::Fail(AnswerError(resp));
  Token t;
  t.access_token = StringMember(*o, "access_token");
  if (t.access_token.empty()) return pellix::Fail(pellix::Error(kErrBadAnswer, "token endpoint: answer has no access_token"));
  t.token_type = StringMember(*o, "token_type");
  t.refresh_token = StringMember(*o, "refresh_token");
  if (auto secs = SecondsMember(*o, "expires_in"); secs && *secs > 0) {
    t.expiry = Now() + std::chrono::seconds(std::min<std::int64_t>(*secs, kMaxLifetime));
  }
  return t;
}

pellix::Result<Token> Client::RetrieveToken(const pellix::Context& ctx, const Config& cfg, rc::Query form) {
  AuthStyle style = cfg.endpoint.auth_style;
  bool detecting = false;
  if (style == AuthStyle::kAutoDetect) {
    std::lock_guard lock(styles_mu_);
    if (auto it = styles_.find(cfg.endpoint.token_url); it != styles_.end()) {
      style = it->second;
    } else {
      style = AuthStyle::kInHeader;
      detecting = true;
    }
  }
  auto token = PostToken(ctx, cfg, form, style);
  if (!detecting) return token;
  // An answer about the grant (a token, or "authorization_pending" and the like) shows
  // that the endpoint took the client's credentials in that form.
  auto remember = [&](const pellix::Result<Token>& got, AuthStyle s) {
    if (got || (pellix::DetailOf<ProviderError>(got.error()) != nullptr && !RefusedClient(got.error()))) {
      std::lock_guard lock(styles_mu_);
      styles_[cfg.endpoint.token_url] = s;
    }
  };
  if (!token && RefusedClient(token.error())) {
    auto second = PostToken(ctx, cfg, form, AuthStyle::kInParams);
    remember(second, AuthStyle::kInParams);
    return second;
  }
  remember(token, AuthStyle::kInHeader);
  return token;
}

pellix::Result<Token> Client::Exchange(const pellix::Context& ctx, const Config& cfg, std::string_view code,
                                       const rc::Query& extra) {
  rc::Query form{{"grant_type", "authorization_code"}, {"code", std::string(code)}};
  form.insert(form.end(), extra.begin(), extra.end());
  return RetrieveToken(ctx, cfg, std::move(form));
}

pellix::Result<Token> Client::Refresh(const pellix::Context& ctx, const Config& cfg, std::string_view refresh_token) {
  if (refresh_token.empty())
    return pellix::Fail(pellix::Error(pellix::Kind::kUnauthenticated, "token expired and refresh token is not set"));
  PX_ASSIGN_OR_RETURN(auto t,
                      RetrieveToken(ctx, cfg, {{"grant_type", "refresh_token"}, {"refresh_token", std::string(refresh_token)}}));
  if (t.refresh_token.empty()) t.refresh_token = std::string(refresh_token);
  return t;
}

pellix::Result<Token> Client::TokenFor(const pellix::Context& ctx, const Config& cfg, const Token& token) {
  if (Valid(token, Now())) return token;
  return Refresh(ctx, cfg, token.refresh_token);
}

pellix::Result<DeviceAuthResponse> Client::DeviceAuth(const pellix::Context& ctx, const Config& cfg) {
  std::string scopes;
  for (const auto& s : cfg.scopes) scopes += (scopes.empty() ? "" : " ") + s;
  rc::Query form{{"client_id", cfg.client_id}};
  if (!scopes.empty()) form.emplace_back("scope", scopes);
  rc::Request req{.method = "POST", .path = cfg.endpoint.device_auth_url};
  req.headers.Set("Content-Type", "application/x-www-form-urlencoded");
  req.headers.Set("Accept", "application/json");
  req.body = FormBody(form);
  PX_ASSIGN_OR_RETURN(auto resp, http_->Do(ctx, std::move(req)));
  if (!resp.Success()) return pellix::Fail(pellix::Wrap(AnswerError(resp), "device authorization"));
  auto o = ParseObject(resp.body);
  if (!o)
    return pellix::Fail(
        pellix::Error(kErrBadAnswer, fmt::format("device authorization: answer is not JSON: {}", Excerpt(resp.body))));
  DeviceAuthResponse d;
  d.device_code = StringMember(*o, "device_code");
  d.user_code = StringMember(*o, "user_code");
  d.verification_uri = StringMember(*o, "verification_uri");
  if (d.verification_uri.empty()) d.verification_uri = StringMember(*o, "verification_url");  // Google's older name
  if (d.device_code.empty() || d.user_code.empty() || d.verification_uri.empty()) {
    return pellix::Fail(
        pellix::Error(kErrBadAnswer, "device authorization: answer lacks device_code, user_code or verification_uri"));
  }
  if (auto s = SecondsMember(*o, "expires_in")) d.expires_in = ClampSeconds(*s);
  if (auto s = SecondsMember(*o, "interval")) d.interval = ClampSeconds(*s);
  return d;
}

pellix::Result<Token> Client::PollDeviceToken(const pellix::Context& ctx, const Config& cfg, const DeviceAuthResponse& device) {
  pellix::clock::Clock& clock = options_.clock != nullptr ? *options_.clock : pellix::clock::System();
  auto interval = device.interval > std::chrono::seconds(0) ? device.interval : kDefaultInterval;
  const auto expires_at = clock.Now() + device.expires_in;
  const rc::Query form{{"grant_type", "urn:ietf:params:oauth:grant-type:device_code"}, {"device_code", device.device_code}};
  for (;;) {
    if (device.expires_in > std::chrono::seconds(0) && clock.Now() + interval > expires_at) {
      return pellix::Fail(
          pellix::WithDetail(pellix::Error(kErrProvider, "token endpoint: expired_token: the device code expired"),
                             ProviderError{.code = "expired_token"}));
    }
    if (!clock.Sleep(ctx, interval)) return pellix::Fail(ctx.Err());
    auto token = RetrieveToken(ctx, cfg, form);
    if (token) return token;
    if (ctx.Done()) return pellix::Fail(ctx.Err());
    const std::string code = ProviderCode(token.error());
    if (code == "authorization_pending") continue;
    if (code == "slow_down") {
      interval += kSlowDownStep;
      continue;
    }
    return token;
  }
}

}  // namespace tavix::oauth2
