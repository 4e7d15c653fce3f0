// The sign-in flows: Dropbox's authorization code with PKCE, and the device
// authorization of Google Drive and OneDrive.
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <list>
#include <map>
#include <mutex>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "internal/oauth2/oauth2.h"
#include "pellix/jsonlimit/jsonlimit.h"
#include "pkg/tvorm/codec.h"

namespace tavix::oauth2 {
namespace {

namespace json = boost::json;
namespace rc = pellix::restclient;

std::string JoinScopes(const std::vector<std::string>& scopes) {
  std::string out;
  for (const auto& s : scopes) out += (out.empty() ? "" : " ") + s;
  return out;
}

pellix::Result<std::string> NewVerifier() {
  unsigned char raw[32];
  if (RAND_bytes(raw, sizeof raw) != 1) return pellix::Failf("random source unavailable");
  return RawBase64URL(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
}

std::string Challenge(std::string_view verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return RawBase64URL(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// A request of the flows authenticated by the access token; the JSON answer of status
// 200, else "code: %d, body: %s".
pellix::Result<json::object> BearerCall(const pellix::Context& parent, const Client& http, std::string method, std::string url,
                                        std::string_view access_token, std::chrono::milliseconds timeout, bool want_json) {
  auto [ctx, cancel] = pellix::WithTimeout(parent, timeout);
  rc::Request req{.method = std::move(method), .path = std::move(url)};
  req.headers.Set("Authorization", "Bearer " + std::string(access_token));
  auto resp = http.Do(ctx, std::move(req));
  cancel();
  if (!resp) return pellix::Fail(resp.error());
  if (resp->status != 200) return pellix::Failf("code: {}, body: {}", resp->status, Excerpt(resp->body));
  if (!want_json) return json::object{};
  boost::system::error_code ec;
  auto v = pellix::jsonlimit::Parse(resp->body, ec);
  if (ec || !v.is_object())
    return pellix::Fail(pellix::Error(kErrBadAnswer, fmt::format("answer is not a JSON object: {}", Excerpt(resp->body))));
  return std::move(v.as_object());
}

std::string Text(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->as_string()) : "";
}

class dropboxCodeAuth final : public CodeAuthorization {
 public:
  explicit dropboxCodeAuth(FlowOptions o) : o_(std::move(o)), http_(o_.http) {}

  pellix::Result<oauth2::Config> Config() override { return ProviderConfig(*o_.config, o_.endpoints, kDropbox); }

  pellix::Result<model::CodeInfo> RequestAuthorization(const pellix::Context&, std::string_view user_id) override {
    auto cfg = Config();
    if (!cfg) return pellix::Fail(pellix::Wrap(cfg.error(), "get config"));
    PX_ASSIGN_OR_RETURN(std::string verifier, NewVerifier());
    const std::string challenge = Challenge(verifier);
    PutVerifier(user_id, std::move(verifier));
    rc::Query q{{"response_type", "code"},         {"client_id", cfg->client_id}, {"scope", JoinScopes(cfg->scopes)},
                {"code_challenge_method", "S256"}, {"code_challenge", challenge}, {"token_access_type", "offline"}};
    const char sep = cfg->endpoint.auth_url.find('?') == std::string::npos ? '?' : '&';
    return model::CodeInfo{.auth_url = cfg->endpoint.auth_url + sep + rc::EncodeQuery(q)};
  }

  pellix::Result<AuthResult> Exchange(const pellix::Context& ctx, std::string_view user_id, std::string_view code) override {
    auto cfg = Config();
    if (!cfg) return pellix::Fail(pellix::Wrap(cfg.error(), "get config"));
    auto verifier = TakeVerifier(user_id, false);
    if (!verifier) return pellix::Fail(pellix::Wrap(pellix::Error(kErrInvalidAuthCode), "invalid verifier"));
    auto token = http_.Exchange(ctx, *cfg, code, {{"code_verifier", *verifier}});
    if (!token) {
      pellix::Error err = token.error();
      if (ProviderCode(err) == "invalid_grant") {
        err = pellix::Error(kErrInvalidAuthCode);
      } else if (pellix::Is(err, pellix::kDeadlineExceeded) || pellix::Is(err, rc::kTimeout)) {
        err = pellix::Error(kErrAuthTimeout);
      }
      return pellix::Fail(pellix::Wrap(std::move(err), "exchange"));
    }
    auto email = getDropboxUserEmail(ctx, token->access_token);
    if (!email) return pellix::Fail(pellix::Wrap(email.error(), "email"));
    (void)TakeVerifier(user_id, true);
    return AuthResult{.user = {.account = std::move(*email)}, .token = std::move(*token)};
  }

 private:
  pellix::Result<std::string> getDropboxUserEmail(const pellix::Context& ctx, std::string_view access_token) const {
    PX_ASSIGN_OR_RETURN(auto who, BearerCall(ctx, http_, "POST", o_.endpoints.dropbox_api + "/2/users/get_current_account",
                                             access_token, o_.identity_timeout, true));
    std::string email = Text(who, "email");
    if (email.empty()) return pellix::Fail(pellix::Error(kErrBadAnswer, "answer has no email"));
    return email;
  }

  struct Pending {
    std::string verifier;
    std::chrono::steady_clock::time_point stored_at;
    std::list<std::string>::iterator order;
  };

  pellix::clock::Clock& Clock() const { return o_.http.clock != nullptr ? *o_.http.clock : pellix::clock::System(); }

  void PutVerifier(std::string_view user_id, std::string verifier) {
    std::lock_guard lock(mu_);
    if (auto it = pending_.find(user_id); it != pending_.end()) {
      order_.erase(it->second.order);
      pending_.erase(it);
    }
    while (pending_.size() >= std::max<std::size_t>(1, o_.max_pending_verifiers)) {
      pending_.erase(order_.front());
      order_.pop_front();
    }
    order_.emplace_back(user_id);
    pending_.emplace(std::string(user_id), Pending{std::move(verifier), Clock().Now(), std::prev(order_.end())});
  }

  // The user's live verifier; removed when `remove` is set or when it has expired.
  std::optional<std::string> TakeVerifier(std::string_view user_id, bool remove) {
    std::lock_guard lock(mu_);
    auto it = pending_.find(user_id);
    if (it == pending_.end()) return std::nullopt;
    const bool expired = Clock().Now() - it->second.stored_at >= o_.verifier_lifetime;
    std::optional<std::string> out;
    if (!expired) out = it->second.verifier;
    if (expired || remove) {
      order_.erase(it->second.order);
      pending_.erase(it);
    }
    return out;
  }

  FlowOptions o_;
  Client http_;
  std::mutex mu_;
  std::map<std::string, Pending, std::less<>> pending_;
  std::list<std::string> order_;  // oldest first
};

// The provider-specific parts of a device sign-in.
struct DeviceProvider {
  std::string_view service;
  // The provider's error codes and the failures they become.
  std::vector<std::pair<std::string_view, const pellix::Sentinel*>> errors;
  // The account name of the new token.
  std::function<pellix::Result<std::string>(const pellix::Context&, const Client&, const Endpoints&, const Token&,
                                            std::chrono::milliseconds)>
      identify;
};

class devCodeInfo final : public DeviceCodeInfo {
 public:
  devCodeInfo(const DeviceProvider& provider, const FlowOptions& o, std::shared_ptr<Client> http, Config cfg,
              DeviceAuthResponse resp)
      : provider_(provider),
        o_(o),
        http_(std::move(http)),
        cfg_(std::move(cfg)),
        resp_(std::move(resp)),
        device_auth_id_(tvorm::NewUuid()) {}

  model::DeviceVerificationInfo GetVerificationInfo() const override {
    return {.device_auth_id = device_auth_id_, .verification_uri = resp_.verification_uri, .user_code = resp_.user_code};
  }

  pellix::Result<AuthResult> PollForAuthResult(const pellix::Context& ctx) override {
    auto token = http_->PollDeviceToken(ctx, cfg_, resp_);
    if (!token) return pellix::Fail(MapError(token.error()));
    PX_ASSIGN_OR_RETURN(std::string account, provider_.identify(ctx, *http_, o_.endpoints, *token, o_.identity_timeout));
    return AuthResult{.user = {.account = std::move(account)}, .token = std::move(*token)};
  }

 private:
  pellix::Error MapError(const pellix::Error& err) const {
    const std::string code = ProviderCode(err);
    if (code == "expired_token") return kErrAuthTimeout;
    for (const auto& [c, sentinel] : provider_.errors) {
      if (!code.empty() && code == c) return *sentinel;
    }
    if (pellix::Is(err, pellix::kDeadlineExceeded) || pellix::Is(err, rc::kTimeout)) return kErrAuthTimeout;
    return err;
  }

  const DeviceProvider& provider_;
  const FlowOptions& o_;
  std::shared_ptr<Client> http_;
  Config cfg_;
  DeviceAuthResponse resp_;
  tvorm::Uuid device_auth_id_;
};

class deviceAuth : public DeviceAuthorization, public std::enable_shared_from_this<deviceAuth> {
 protected:
  deviceAuth(DeviceProvider provider, FlowOptions o)
      : provider_(std::move(provider)), o_(std::move(o)), http_(std::make_shared<Client>(o_.http)) {}

 public:
  pellix::Result<oauth2::Config> Config() override { return ProviderConfig(*o_.config, o_.endpoints, provider_.service); }

  pellix::Result<std::unique_ptr<DeviceCodeInfo>> RequestAuthorization(const pellix::Context& ctx) override {
    PX_ASSIGN_OR_RETURN(auto cfg, Config());
    PX_ASSIGN_OR_RETURN(auto resp, http_->DeviceAuth(ctx, cfg));
    return std::unique_ptr<DeviceCodeInfo>(
        std::make_unique<Holder>(shared_from_this(), provider_, o_, http_, std::move(cfg), std::move(resp)));
  }

 private:
  // Keeps the flow (whose provider and options the attempt reads) alive with the attempt.
  class Holder final : public DeviceCodeInfo {
   public:
    Holder(std::shared_ptr<const deviceAuth> owner, const DeviceProvider& p, const FlowOptions& o, std::shared_ptr<Client> http,
           oauth2::Config cfg, DeviceAuthResponse resp)
        : owner_(std::move(owner)), info_(p, o, std::move(http), std::move(cfg), std::move(resp)) {}
    model::DeviceVerificationInfo GetVerificationInfo() const override { return info_.GetVerificationInfo(); }
    pellix::Result<AuthResult> PollForAuthResult(const pellix::Context& ctx) override { return info_.PollForAuthResult(ctx); }

   private:
    std::shared_ptr<const deviceAuth> owner_;
    devCodeInfo info_;
  };

  DeviceProvider provider_;
  FlowOptions o_;
  std::shared_ptr<Client> http_;
};

pellix::Result<std::string> getGoogleUserEmail(const pellix::Context& ctx, const Client& http, const Endpoints& e, const Token& t,
                                               std::chrono::milliseconds timeout) {
  std::string base = e.google_api;
  if (!base.empty() && base.back() != '/') base += '/';
  PX_ASSIGN_OR_RETURN(auto o, BearerCall(ctx, http, "GET", base + "oauth2/v2/userinfo", t.access_token, timeout, true));
  std::string email = Text(o, "email");
  if (email.empty()) return pellix::Fail(pellix::Error(kErrBadAnswer, "user information has no email"));
  return email;
}

pellix::Result<std::string> getOneDriveUserPrincipalName(const pellix::Context& ctx, const Client& http, const Endpoints& e,
                                                         const Token& t, std::chrono::milliseconds timeout) {
  PX_ASSIGN_OR_RETURN(auto o, BearerCall(ctx, http, "GET", e.microsoft_graph + "/v1.0/me", t.access_token, timeout, true));
  std::string name = Text(o, "userPrincipalName");
  if (name.empty()) return pellix::Fail(kErrMissingPrincipalName);
  return name;
}

class googleDriveDeviceAuth final : public deviceAuth {
 public:
  explicit googleDriveDeviceAuth(FlowOptions o)
      : deviceAuth({.service = kGoogleDrive,
                    .errors = {{"access_denied", &kErrAccessDenied},
                               {"invalid_scope", &kErrAccessDenied},
                               {"admin_policy_enforced", &kErrAdminPolicyEnforced}},
                    .identify = getGoogleUserEmail},
                   std::move(o)) {}
};

class oneDriveDeviceAuth final : public deviceAuth {
 public:
  explicit oneDriveDeviceAuth(FlowOptions o)
      : deviceAuth({.service = kOneDrive,
                    .errors = {{"authorization_declined", &kErrAccessDenied}},
                    .identify = getOneDriveUserPrincipalName},
                   std::move(o)) {}
};

}  // namespace

std::shared_ptr<CodeAuthorization> NewDropboxCodeAuth(FlowOptions options) {
  pellix::MustHave(options.Check());
  return std::make_shared<dropboxCodeAuth>(std::move(options));
}

std::shared_ptr<DeviceAuthorization> NewGoogleDriveDeviceAuth(FlowOptions options) {
  pellix::MustHave(options.Check());
  return std::make_shared<googleDriveDeviceAuth>(std::move(options));
}

std::shared_ptr<DeviceAuthorization> NewOneDriveDeviceAuth(FlowOptions options) {
  pellix::MustHave(options.Check());
  return std::make_shared<oneDriveDeviceAuth>(std::move(options));
}

pellix::Status RevokeDropboxToken(const pellix::Context& ctx, std::string_view access_token, const Endpoints& endpoints,
                                  const ClientOptions& http) {
  Client client(http);
  PX_TRY(BearerCall(ctx, client, "POST", endpoints.dropbox_api + "/2/auth/token/revoke", access_token, http.timeout, false));
  return pellix::Ok();
}

}  // namespace tavix::oauth2
