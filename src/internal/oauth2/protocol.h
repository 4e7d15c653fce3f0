// The OAuth2 client side that the cloud-drive sign-ins and token refreshes share: the
// token record in the JSON form rclone also keeps, the client configuration of one
// provider, and the requests to its token endpoint (authorization code, refresh token,
// device authorization and the device-code poll).
//
//   oauth2::Client http({});
//   PX_ASSIGN_OR_RETURN(auto dev, http.DeviceAuth(ctx, cfg));
//   PX_ASSIGN_OR_RETURN(auto token, http.PollDeviceToken(ctx, cfg, dev));
//
// A provider's refusal is an error whose ProviderError detail carries the provider's
// error code ("authorization_pending", "invalid_grant", ...); ProviderCode reads it.
// Answers are bounded in size and time; tokens and client secrets are never logged or
// put into an error text.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pellix/clock/clock.h"
#include "pellix/context.h"
#include "pellix/error.h"
#include "pellix/restclient/restclient.h"

namespace tavix::oauth2 {

using SysTime = std::chrono::system_clock::time_point;

// An OAuth2 token. Its JSON form has "access_token", "token_type", "refresh_token" and
// "expiry" (RFC 3339; absent when the token does not expire).
struct Token {
  std::string access_token;
  std::string token_type;
  std::string refresh_token;
  std::optional<SysTime> expiry;
  bool operator==(const Token&) const = default;
};

// An access token is there and it does not expire within the next ten seconds.
[[nodiscard]] bool Valid(const Token& token, SysTime now);
// The token of its JSON form; "expires_in" (seconds from now) is taken when there is no
// "expiry".
[[nodiscard]] pellix::Result<Token> ParseToken(std::string_view json);
[[nodiscard]] std::string FormatToken(const Token& token);

// How the client id and secret reach the token endpoint.
enum class AuthStyle {
  kInParams,    // in the form body
  kInHeader,    // as HTTP basic authorization
  kAutoDetect,  // basic authorization first, the form body when the endpoint refuses it
};

struct Endpoint {
  std::string auth_url;
  std::string device_auth_url;
  std::string token_url;
  AuthStyle auth_style = AuthStyle::kInParams;
};

// The client configuration of one provider.
struct Config {
  std::string client_id;
  std::string client_secret;
  Endpoint endpoint;
  std::vector<std::string> scopes;
};

// The provider answered a token request with an error.
inline constexpr pellix::Sentinel kErrProvider{"oauth2 provider error", pellix::Kind::kUnauthenticated};
// The provider's answer is not what the protocol says.
inline constexpr pellix::Sentinel kErrBadAnswer{"unexpected oauth2 answer", pellix::Kind::kUnavailable};

// The detail of a kErrProvider error.
struct ProviderError {
  long status = 0;
  std::string code;
  std::string description;
};
// The provider's error code of a failure, or "" when the provider did not refuse.
[[nodiscard]] std::string ProviderCode(const pellix::Error& err);

// The device authorization answer.
struct DeviceAuthResponse {
  std::string device_code;
  std::string user_code;
  std::string verification_uri;
  std::chrono::seconds expires_in{0};  // zero: the provider gave no lifetime
  std::chrono::seconds interval{0};    // zero: the provider gave no interval
};

// Required: none (tuning values, each with its default; the clocks and the transport are
// test seams with the real ones in their place).
struct ClientOptions {
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  // Answers longer than this fail (a provider's answers are a few kilobytes).
  std::size_t max_body_bytes = 1u << 20;
  // The clock of the device-code poll (null: the real one).
  pellix::clock::Clock* clock = nullptr;
  // The wall clock that token expiries are computed from (null: the system's).
  std::function<SysTime()> now;
  // In place of the network (tests of what callers make of answers).
  pellix::restclient::Transport transport;
};

class Client {
 public:
  explicit Client(ClientOptions options = {});

  // Exchanges an authorization code (grant type authorization_code) with extra form
  // parameters such as "code_verifier".
  [[nodiscard]] pellix::Result<Token> Exchange(const pellix::Context& ctx, const Config& cfg, std::string_view code,
                                               const pellix::restclient::Query& extra = {});
  // A new token for a refresh token; the old refresh token is kept when the answer has
  // none.
  [[nodiscard]] pellix::Result<Token> Refresh(const pellix::Context& ctx, const Config& cfg, std::string_view refresh_token);
  // The token itself while it is valid, else a refreshed one.
  [[nodiscard]] pellix::Result<Token> TokenFor(const pellix::Context& ctx, const Config& cfg, const Token& token);
  // Asks for a device code and a user code.
  [[nodiscard]] pellix::Result<DeviceAuthResponse> DeviceAuth(const pellix::Context& ctx, const Config& cfg);
  // Polls the token endpoint at the provider's interval (5 s when it gave none, 5 s more
  // after each "slow_down") until a token arrives, the provider answers another error,
  // the device code expires (a kErrProvider error with the code "expired_token") or ctx
  // ends (its error).
  [[nodiscard]] pellix::Result<Token> PollDeviceToken(const pellix::Context& ctx, const Config& cfg,
                                                      const DeviceAuthResponse& device);
  // Sends any request of the flows (user information, revocation) with the client's
  // limits.
  [[nodiscard]] pellix::Result<pellix::restclient::Response> Do(const pellix::Context& ctx,
                                                                pellix::restclient::Request req) const;

  [[nodiscard]] SysTime Now() const;

 private:
  pellix::Result<Token> RetrieveToken(const pellix::Context& ctx, const Config& cfg, pellix::restclient::Query form);
  pellix::Result<Token> PostToken(const pellix::Context& ctx, const Config& cfg, const pellix::restclient::Query& form,
                                  AuthStyle style);

  ClientOptions options_;
  std::shared_ptr<pellix::restclient::Client> http_;
  std::mutex styles_mu_;
  std::map<std::string, AuthStyle> styles_;  // by token address, for kAutoDetect
};

// Unpadded URL-safe Base64.
[[nodiscard]] std::string RawBase64URL(std::string_view data);
// The answer text for an error message: at most 256 bytes, one line.
[[nodiscard]] std::string Excerpt(std::string_view body);

}  // namespace tavix::oauth2
