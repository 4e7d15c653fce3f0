// Sign-ins of console users at the cloud drives that remote backup writes to, and the
// OAuth2 client configuration of each provider for everything that talks to them.
//
// The client id and secret of the product's application are not configured on the
// console: ConfigManager asks the maker's cloud for them through the console's cloud
// application event "cloud-backup-client-credential-request" and keeps an answer ten
// minutes. Every flow, token refresh and rclone remote that needs the client
// configuration goes through it, so they all fail alike when the cloud is out of reach.
//
// Dropbox signs in with the authorization-code flow with PKCE and no redirect (the user
// pastes the code Dropbox shows); Google Drive and OneDrive with the device
// authorization grant (the user enters a short code on any device while the daemon
// polls).
//
//   auto dropbox = oauth2::NewDropboxCodeAuth({.config = cfg_mgr});
//   PX_ASSIGN_OR_RETURN(auto info, dropbox->RequestAuthorization(ctx, user_id));  // show info.auth_url
//   PX_ASSIGN_OR_RETURN(auto result, dropbox->Exchange(ctx, user_id, pasted_code));
//
//   auto google = oauth2::NewGoogleDriveDeviceAuth({.config = cfg_mgr});
//   PX_ASSIGN_OR_RETURN(auto dev, google->RequestAuthorization(ctx));
//   show(dev->GetVerificationInfo());
//   PX_ASSIGN_OR_RETURN(auto result, dev->PollForAuthResult(deadline_ctx));
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "internal/model/api_records.h"
#include "internal/oauth2/protocol.h"
#include "pellix/required.h"
#include "pellix/clock/clock.h"
#include "pellix/context.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"

namespace tavix::oauth2 {

// Providers.
inline constexpr std::string_view kDropbox = "dropbox";
inline constexpr std::string_view kGoogleDrive = "googleDrive";
inline constexpr std::string_view kOneDrive = "oneDrive";

inline constexpr std::string_view kClientCredentialEvent = "cloud-backup-client-credential-request";

inline constexpr pellix::Sentinel kErrSystemDependencyFailed{"system dependency failed", pellix::Kind::kUnavailable};
inline constexpr pellix::Sentinel kErrRemoteAccessDisabled{"remote access disabled", pellix::Kind::kUnavailable};
inline constexpr pellix::Sentinel kErrInvalidAuthCode{"invalid auth code", pellix::Kind::kInvalid};
inline constexpr pellix::Sentinel kErrAuthTimeout{"auth timeout", pellix::Kind::kDeadline};
inline constexpr pellix::Sentinel kErrAccessDenied{"access denied", pellix::Kind::kPermission};
inline constexpr pellix::Sentinel kErrAdminPolicyEnforced{"admin policy enforced", pellix::Kind::kPermission};
inline constexpr pellix::Sentinel kErrMissingClientCredentials{"missing clientID and clientSecret", pellix::Kind::kUnavailable};
inline constexpr pellix::Sentinel kErrMissingPrincipalName{"missing user pricipal name", pellix::Kind::kUnavailable};

// The client credentials of one provider (JSON "clientId", "clientSecret").
struct OAuth2AppConfig {
  std::string client_id;
  std::string client_secret;
  bool operator==(const OAuth2AppConfig&) const = default;
};

// The addresses of the providers; the defaults are the providers' own.
struct Endpoints {
  std::string dropbox_auth_url = "https://www.dropbox.com/oauth2/authorize";
  std::string dropbox_token_url = "https://api.dropboxapi.com/oauth2/token";
  std::string dropbox_api = "https://api.dropboxapi.com";  // "/2/users/get_current_account", "/2/auth/token/revoke"
  std::string google_auth_url = "https://accounts.google.com/o/oauth2/auth";
  std::string google_device_auth_url = "https://oauth2.googleapis.com/device/code";
  std::string google_token_url = "https://oauth2.googleapis.com/token";
  std::string google_api = "https://www.googleapis.com/";                    // "oauth2/v2/userinfo" under it
  std::string microsoft_login = "https://login.microsoftonline.com/common";  // "/oauth2/v2.0/..." under it
  std::string microsoft_graph = "https://graph.microsoft.com";               // "/v1.0/me"
};

// The console facts the credential request depends on.
class SystemFacts {
 public:
  virtual ~SystemFacts() = default;
  // The console core carries cloud application events over its HTTP path (the
  // ApplicationEventsHttp flag of the Cloud feature group).
  [[nodiscard]] virtual bool ApplicationEventsHttp() const = 0;
  [[nodiscard]] virtual bool IsRemoteAccessEnabled() const = 0;
};

// The console's cloud API: sends a cloud application event and gives the answer body.
class AppEventSender {
 public:
  virtual ~AppEventSender() = default;
  [[nodiscard]] virtual pellix::Result<std::string> SendAppEvent(const pellix::Context& ctx, std::string_view event,
                                                                 const boost::json::value& body, bool use_http) = 0;
};

class ConfigManager {
 public:
  virtual ~ConfigManager() = default;
  // The client credentials of the provider ("dropbox", "googleDrive", "oneDrive").
  // Fails with kErrSystemDependencyFailed or kErrRemoteAccessDisabled before anything is
  // sent; with kErrMissingClientCredentials when the cloud answered neither.
  [[nodiscard]] virtual pellix::Result<OAuth2AppConfig> GetOAuth2AppConfig(std::string_view service) = 0;
};

// Required: none (each member says what its absence means; without the console's facts or
// the cloud's event channel the credentials are not asked for).
struct ConfigManagerOptions {
  // The console's facts; absent: every request fails with kErrSystemDependencyFailed.
  std::shared_ptr<SystemFacts> system;
  // The cloud's application events; absent: every request fails with
  // kErrSystemDependencyFailed (a daemon without the cloud's channel).
  std::shared_ptr<AppEventSender> events;
  pellix::logger::LoggerPtr log;  // absent: nothing is logged
  pellix::clock::Clock* clock = nullptr;  // null: the real one (cache lifetime, retry waits)
  std::chrono::milliseconds event_timeout{std::chrono::seconds(60)};  // tuning
  std::function<double()> rand01;  // jitter of the retry waits (null: random; a test seam)
};
[[nodiscard]] std::shared_ptr<ConfigManager> NewConfigManager(ConfigManagerOptions options);

// The client configuration of a provider, from the credentials of `cfg`.
[[nodiscard]] pellix::Result<Config> ProviderConfig(ConfigManager& cfg, const Endpoints& endpoints, std::string_view service);

// A completed sign-in: the account's name at the provider and its token.
struct User {
  std::string account;
};
struct AuthResult {
  User user;
  Token token;
};

class CodeAuthorization {
 public:
  virtual ~CodeAuthorization() = default;
  [[nodiscard]] virtual pellix::Result<oauth2::Config> Config() = 0;
  // Exchanges the code the user pasted; the user must have asked for the address last.
  [[nodiscard]] virtual pellix::Result<AuthResult> Exchange(const pellix::Context& ctx, std::string_view user_id,
                                                            std::string_view code) = 0;
  // The address where the user signs in; replaces the user's earlier attempt.
  [[nodiscard]] virtual pellix::Result<model::CodeInfo> RequestAuthorization(const pellix::Context& ctx,
                                                                             std::string_view user_id) = 0;
};

// One device sign-in attempt; used by one task at a time.
class DeviceCodeInfo {
 public:
  virtual ~DeviceCodeInfo() = default;
  [[nodiscard]] virtual model::DeviceVerificationInfo GetVerificationInfo() const = 0;
  // Waits for the user's approval until the code expires or ctx ends.
  [[nodiscard]] virtual pellix::Result<AuthResult> PollForAuthResult(const pellix::Context& ctx) = 0;
};

class DeviceAuthorization {
 public:
  virtual ~DeviceAuthorization() = default;
  [[nodiscard]] virtual pellix::Result<oauth2::Config> Config() = 0;
  [[nodiscard]] virtual pellix::Result<std::unique_ptr<DeviceCodeInfo>> RequestAuthorization(const pellix::Context& ctx) = 0;
};

// Required: config (Check, when a flow is made); the rest are tuning values, each with its
// default.
struct FlowOptions {
  std::shared_ptr<ConfigManager> config;  // the providers' client credentials
  Endpoints endpoints;
  ClientOptions http;
  // Dropbox: how long a requested address stays good for its exchange.
  std::chrono::milliseconds verifier_lifetime{std::chrono::minutes(5)};
  // Dropbox: users with a pending address at most (the oldest is dropped past it).
  std::size_t max_pending_verifiers = 4096;
  // Time-out of the account-identity requests after a sign-in.
  std::chrono::milliseconds identity_timeout{std::chrono::seconds(30)};

  [[nodiscard]] pellix::Status Check() const { return pellix::RequireMembers("oauth2::FlowOptions", {PX_MEMBER(config)}); }
};

[[nodiscard]] std::shared_ptr<CodeAuthorization> NewDropboxCodeAuth(FlowOptions options);
[[nodiscard]] std::shared_ptr<DeviceAuthorization> NewGoogleDriveDeviceAuth(FlowOptions options);
[[nodiscard]] std::shared_ptr<DeviceAuthorization> NewOneDriveDeviceAuth(FlowOptions options);

// Revokes a Dropbox access token; any answer but 200 fails with "code: %d, body: %s".
[[nodiscard]] pellix::Status RevokeDropboxToken(const pellix::Context& ctx, std::string_view access_token,
                                                const Endpoints& endpoints = {}, const ClientOptions& http = {});

}  // namespace tavix::oauth2
