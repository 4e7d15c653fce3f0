// The client credentials of the providers, asked from the maker's cloud and kept ten
// minutes.
#include <map>
#include <mutex>

#include <boost/json.hpp>

#include "internal/oauth2/oauth2.h"
#include "pellix/jsonlimit/jsonlimit.h"

namespace tavix::oauth2 {
namespace {

namespace json = boost::json;

constexpr auto kCacheLifetime = std::chrono::minutes(10);
constexpr int kAttempts = 3;

class driveCloudConfigManager final : public ConfigManager {
 public:
  explicit driveCloudConfigManager(ConfigManagerOptions o) : o_(std::move(o)) {
    if (!o_.log) o_.log = pellix::logger::Discard();
  }

  pellix::Result<OAuth2AppConfig> GetOAuth2AppConfig(std::string_view service) override {
    PX_TRY(checkSystemCompatibility());
    pellix::clock::Clock& clock = Clock();
    {
      std::lock_guard lock(mu_);
      if (auto it = cache_.find(service); it != cache_.end()) {
        if (clock.Now() - it->second.fetched_at < kCacheLifetime) return it->second.config;
        cache_.erase(it);
      }
    }
    PX_ASSIGN_OR_RETURN(std::string body, Ask(service));
    boost::system::error_code ec;
    auto v = pellix::jsonlimit::Parse(body, ec);
    if (ec || !v.is_object()) return pellix::Failf("error parsing JSON file: {}", ec ? ec.message() : "not a JSON object");
    OAuth2AppConfig cfg;
    const auto& o = v.as_object();
    for (auto [key, field] : {std::pair{"clientId", &cfg.client_id}, std::pair{"clientSecret", &cfg.client_secret}}) {
      const auto* m = o.if_contains(key);
      if (m == nullptr || m->is_null()) continue;
      if (!m->is_string()) return pellix::Failf("error parsing JSON file: {} is not a text", key);
      *field = std::string(m->as_string());
    }
    if (cfg.client_id.empty() && cfg.client_secret.empty()) return pellix::Fail(kErrMissingClientCredentials);
    {
      std::lock_guard lock(mu_);
      cache_.insert_or_assign(std::string(service), Entry{cfg, clock.Now()});
    }
    return cfg;
  }

 private:
  struct Entry {
    OAuth2AppConfig config;
    pellix::clock::TimePoint fetched_at;
  };

  pellix::clock::Clock& Clock() const { return o_.clock != nullptr ? *o_.clock : pellix::clock::System(); }

  pellix::Status checkSystemCompatibility() const {
    if (!o_.system || !o_.system->ApplicationEventsHttp()) return pellix::Fail(kErrSystemDependencyFailed);
    if (!o_.system->IsRemoteAccessEnabled()) return pellix::Fail(kErrRemoteAccessDisabled);
    return pellix::Ok();
  }

  // Sends the credential request in up to three attempts.
  pellix::Result<std::string> Ask(std::string_view service) {
    if (!o_.events) return pellix::Fail(kErrSystemDependencyFailed);
    pellix::clock::Backoff backoff(
        {.initial = std::chrono::milliseconds(500), .max = std::chrono::seconds(10), .multiplier = 1.5, .jitter = 0.5}, Clock(),
        o_.rand01);
    const json::value body = json::object{{"service", service}};
    pellix::Error last("no attempt made");
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      if (attempt > 0) {
        auto wait = backoff.Next();
        if (wait) (void)Clock().Sleep(pellix::Context::Background(), *wait);  // a background context never ends the wait early
      }
      auto [ctx, cancel] = pellix::WithTimeout(pellix::Context::Background(), o_.event_timeout);
      auto answer = o_.events->SendAppEvent(ctx, kClientCredentialEvent, body, true);
      cancel();
      if (answer) return answer;
      o_.log->Error("send app event err: {}", answer.error());
      last = answer.error();
    }
    return pellix::Fail(std::move(last));
  }

  ConfigManagerOptions o_;
  std::mutex mu_;
  std::map<std::string, Entry, std::less<>> cache_;
};

}  // namespace

std::shared_ptr<ConfigManager> NewConfigManager(ConfigManagerOptions options) {
  return std::make_shared<driveCloudConfigManager>(std::move(options));
}

pellix::Result<Config> ProviderConfig(ConfigManager& mgr, const Endpoints& e, std::string_view service) {
  PX_ASSIGN_OR_RETURN(auto app, mgr.GetOAuth2AppConfig(service));
  Config cfg{.client_id = app.client_id, .client_secret = app.client_secret};
  if (service == kDropbox) {
    cfg.endpoint = {.auth_url = e.dropbox_auth_url, .token_url = e.dropbox_token_url, .auth_style = AuthStyle::kInParams};
    cfg.scopes = {"account_info.read", "files.metadata.read", "files.content.read", "files.content.write"};
  } else if (service == kGoogleDrive) {
    cfg.endpoint = {.auth_url = e.google_auth_url,
                    .device_auth_url = e.google_device_auth_url,
                    .token_url = e.google_token_url,
                    .auth_style = AuthStyle::kInParams};
    cfg.scopes = {"email", "https://www.googleapis.com/auth/drive.file"};
  } else if (service == kOneDrive) {
    cfg.endpoint = {.auth_url = e.microsoft_login + "/oauth2/v2.0/authorize",
                    .device_auth_url = e.microsoft_login + "/oauth2/v2.0/devicecode",
                    .token_url = e.microsoft_login + "/oauth2/v2.0/token",
                    .auth_style = AuthStyle::kAutoDetect};
    cfg.scopes = {"Files.ReadWrite", "offline_access", "User.Read"};
  } else {
    return pellix::Failf("unsupported remote type: {}", service);
  }
  return cfg;
}

}  // namespace tavix::oauth2
