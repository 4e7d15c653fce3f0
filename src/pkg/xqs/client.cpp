// The cloud storage API client: device credentials from the console core, the host's
// subscription, bucket credentials, key versions, settings and usage, with the one
// re-authentication after 401, the status mapping and the 60-second response cache.
#include <boost/json.hpp>
#include <fmt/format.h>

#include "pellix/restclient/restclient.h"
#include "pellix/thread/singleflight.h"
#include "pkg/xqs/answers.h"
#include "pkg/xqs/xqs.h"

namespace tavix::xqs {

namespace json = boost::json;
using pellix::Error;
using pellix::Result;
using pellix::Status;

namespace {

constexpr auto kCacheTTL = std::chrono::seconds(60);
constexpr std::size_t kErrorBodyLimit = 1024;

enum class Op { kSubscription, kCredentials, kEncryptionKey, kSettings, kUsage };

const char* OpName(Op op) {
  switch (op) {
    case Op::kSubscription: return "subscription";
    case Op::kCredentials: return "credentials";
    case Op::kEncryptionKey: return "encryption key";
    case Op::kSettings: return "settings";
    case Op::kUsage: return "usage";
  }
  return "";
}

// The error of a non-200 answer, or nullopt for 200.
std::optional<Error> MapStatus(Op op, const pellix::restclient::Response& resp) {
  const long st = resp.status;
  if (st == 200) return std::nullopt;
  const char* name = OpName(op);
  auto wrap = [&](const pellix::Sentinel& s) { return pellix::Wrap(Error(s), fmt::format("get {}", name)); };
  switch (st) {
    case 401: return wrap(kErrUnauthorized);
    case 403:
      if (op == Op::kSubscription) break;
      if (op == Op::kCredentials && ErrorCode(resp.body) == "SUSPENDED") return wrap(kErrDeviceSuspended);
      return wrap(kErrNoSubscription);
    case 404:
      if (op == Op::kSubscription) {
        if (ErrorCode(resp.body) == "NO_SUBSCRIPTION_OWNER_CHANGED") return pellix::Wrap(ErrOwnerChanged(), "get subscription");
        return wrap(kErrNoSubscription);
      }
      return wrap(kErrHostNotFound);
    case 409:
      if (op == Op::kCredentials) return wrap(kErrHostConflict);
      break;
    case 422: return wrap(kErrUnprocessableEntity);
    case 500:
    case 502:
    case 503:
    case 504:
      return Error(kErrServerError, fmt::format("get {}: {} (HTTP {})", name, kErrServerError.text(), st));
    default: break;
  }
  const std::string_view body = std::string_view(resp.body).substr(0, std::min(resp.body.size(), kErrorBodyLimit));
  return pellix::Errorf("get {}: HTTP {}: {}", name, st, body);
}

}  // namespace

struct CloudAPIClient::State {
  std::string base_url;
  std::string tavcore_addr;
  APIOptions options;
  std::unique_ptr<pellix::restclient::Client> http;

  mutable std::shared_mutex creds_mu;
  std::string device_id;
  std::string device_token;
  std::string device_env;
  pellix::thread::SingleFlight<std::string, Status> creds_sf;

  struct Cached {
    std::shared_ptr<const void> value;
    pellix::clock::TimePoint at;
  };
  std::mutex resp_mu;
  std::map<std::string, Cached> resp_cache;
  std::uint64_t resp_gen = 0;
  pellix::thread::SingleFlight<std::string, Result<std::shared_ptr<const void>>> resp_sf;

  SSEKeyCache sse;

  pellix::clock::Clock& Clock() const { return options.clock != nullptr ? *options.clock : pellix::clock::System(); }

  Status FetchDeviceCredentials(const pellix::Context& ctx) {
    return creds_sf.Do("fetch", [&]() -> Status {
      pellix::restclient::Request req{.method = "GET", .path = tavcore_addr + "/api/cloud/status"};
      auto resp = http->Do(ctx, std::move(req));
      if (!resp) return pellix::Fail(pellix::Wrap(std::move(resp).error(), "fetch cloud status from tavcore"));
      if (resp->status != 200) return pellix::Failf("tavcore cloud status: HTTP {}", resp->status);
      auto st = DecodeCloudStatus(resp->body);
      if (!st) return pellix::Fail(pellix::Wrap(std::move(st).error(), "decode cloud status"));
      if (st->device_id.empty() || st->token.empty()) {
        return pellix::Failf("device not connected to cloud (deviceId or deviceAuth empty)");
      }
      std::unique_lock lock(creds_mu);
      device_id = std::move(st->device_id);
      device_token = std::move(st->token);
      device_env = std::move(st->env);
      return pellix::Ok();
    });
  }

  std::pair<std::string, std::string> DeviceCreds() const {
    std::shared_lock lock(creds_mu);
    return {device_id, device_token};
  }
  std::string CachedEnv() const {
    std::shared_lock lock(creds_mu);
    return device_env;
  }

  std::optional<std::string> BaseForEnv(const std::string& env) const {
    if (env == "prd") return options.production;
    if (env == "stg") return options.staging;
    return std::nullopt;
  }

  Result<std::string> ResolveBaseURL(const pellix::Context& ctx) {
    if (!base_url.empty()) return base_url;
    if (auto b = BaseForEnv(CachedEnv())) return *b;
    PX_TRY(FetchDeviceCredentials(ctx));
    const std::string env = CachedEnv();
    if (auto b = BaseForEnv(env)) return *b;
    return pellix::Failf("no XQS endpoint for env \"{}\"", env);
  }

  Result<pellix::restclient::Response> SendOnce(const pellix::Context& ctx, const std::string& method,
                                                const std::string& path) {
    auto [id, token] = DeviceCreds();
    PX_ASSIGN_OR_RETURN(std::string base, ResolveBaseURL(ctx));
    pellix::restclient::Request req{.method = method, .path = base + "/v1/drive/hosts/" + id + path};
    req.headers.Set("QX-Device-Token", token);
    req.headers.Set("Content-Type", "application/json");
    req.headers.Set("User-Agent", "Tavix-Drive/1.0");
    auto resp = http->Do(ctx, std::move(req));
    if (!resp) {
      Error err = std::move(resp).error();
      if (IsCloudUnreachable(err)) return pellix::Fail(pellix::Wrap(std::move(err), kErrCloudUnreachable, std::string(kErrCloudUnreachable.text())));
      return pellix::Fail(std::move(err));
    }
    return resp;
  }

  Result<pellix::restclient::Response> DoRequest(const pellix::Context& ctx, const std::string& method,
                                                 const std::string& path) {
    if (DeviceCreds().first.empty()) PX_TRY(FetchDeviceCredentials(ctx));
    PX_ASSIGN_OR_RETURN(auto resp, SendOnce(ctx, method, path));
    if (resp.status != 401) return resp;
    if (auto st = FetchDeviceCredentials(ctx); !st) return pellix::Fail(pellix::Wrap(std::move(st).error(), "re-auth"));
    return SendOnce(ctx, method, path);
  }

  // One API operation up to the decoded record of a 200 answer.
  template <class T>
  Result<T> Call(const pellix::Context& ctx, Op op, const std::string& method, const std::string& path,
                 Result<T> (*decode)(std::string_view)) {
    auto resp = DoRequest(ctx, method, path);
    if (!resp) return pellix::Fail(pellix::Wrap(std::move(resp).error(), fmt::format("get {}", OpName(op))));
    if (auto err = MapStatus(op, *resp)) return pellix::Fail(std::move(*err));
    auto v = decode(resp->body);
    if (!v) return pellix::Fail(pellix::Wrap(std::move(v).error(), fmt::format("decode {}", OpName(op))));
    return v;
  }

  // The kept answer for `key`, when it is of generation `gen` and still fresh.
  std::shared_ptr<const void> FreshLocked(const std::string& key, std::uint64_t gen) {
    if (resp_gen != gen) return nullptr;
    auto it = resp_cache.find(key);
    if (it == resp_cache.end() || Clock().Now() - it->second.at >= kCacheTTL) return nullptr;
    return it->second.value;
  }

  template <class T, class Fetch>
  Result<std::shared_ptr<const T>> CachedFetch(const std::string& key, Fetch fetch) {
    std::uint64_t gen = 0;
    {
      std::lock_guard lock(resp_mu);
      gen = resp_gen;
      if (auto v = FreshLocked(key, gen)) return std::static_pointer_cast<const T>(v);
    }
    auto got = resp_sf.Do(key + "/" + std::to_string(gen), [&]() -> Result<std::shared_ptr<const void>> {
      // A call that ended between the look above and this one has kept its answer.
      {
        std::lock_guard lock(resp_mu);
        if (auto v = FreshLocked(key, gen)) return v;
      }
      auto r = fetch();
      if (!r) return pellix::Fail(std::move(r).error());
      std::shared_ptr<const void> v = std::move(*r);
      std::lock_guard lock(resp_mu);
      if (resp_gen == gen) resp_cache[key] = Cached{v, Clock().Now()};
      return v;
    });
    if (!got) return pellix::Fail(std::move(got).error());
    return std::static_pointer_cast<const T>(*got);
  }
};

CloudAPIClient::CloudAPIClient() : s_(std::make_unique<State>()) {}
CloudAPIClient::~CloudAPIClient() = default;

Result<std::shared_ptr<CloudAPIClient>> CloudAPIClient::New(std::string base_url, std::string tavcore_addr,
                                                           APIOptions options) {
  PX_TRY(ValidateTavcoreAddr(tavcore_addr));
  std::shared_ptr<CloudAPIClient> c(new CloudAPIClient());
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  c->s_->base_url = std::move(base_url);
  c->s_->tavcore_addr = std::move(tavcore_addr);
  c->s_->options = std::move(options);
  c->s_->http = std::make_unique<pellix::restclient::Client>(
      pellix::restclient::Options{.user_agent = "Tavix-Drive/1.0", .timeout = std::chrono::seconds(30)});
  return c;
}

Result<std::shared_ptr<const SubscriptionInfo>> CloudAPIClient::GetSubscription(const pellix::Context& ctx) {
  return s_->CachedFetch<SubscriptionInfo>("subscription", [&]() -> Result<std::shared_ptr<const SubscriptionInfo>> {
    PX_ASSIGN_OR_RETURN(auto v, s_->Call(ctx, Op::kSubscription, "GET", "/subscriptions/standard", &DecodeSubscription));
    return std::make_shared<const SubscriptionInfo>(std::move(v));
  });
}

Result<std::shared_ptr<const CredentialsResponse>> CloudAPIClient::GetCredentials(const pellix::Context& ctx) {
  PX_ASSIGN_OR_RETURN(auto c, s_->Call(ctx, Op::kCredentials, "POST", "/credentials", &DecodeCredentials));
  if (auto st = ValidateCredentials(c, s_->options.allow_loopback_store); !st) {
    return pellix::Fail(pellix::Wrap(std::move(st).error(), "validate credentials"));
  }
  if (!c.sse_key_id.empty() && c.sse_key_version >= 1 && !c.sse_key.empty()) {
    s_->sse.Store(SSEKeyMaterial{c.sse_key_id, c.sse_key_version, c.sse_key, c.sse_key_md5, c.sse_key_algorithm});
  }
  return std::make_shared<const CredentialsResponse>(std::move(c));
}

Result<std::shared_ptr<const EncryptionKeyResponse>> CloudAPIClient::GetEncryptionKey(const pellix::Context& ctx,
                                                                                     std::string_view key_id,
                                                                                     std::int64_t version) {
  if (key_id.empty()) return pellix::Failf("xqs: encryption key: empty keyID");
  // The id comes from object metadata and the device token rides on this request: it is
  // one path segment, never a way to another path.
  if (key_id == "." || key_id == "..") return pellix::Failf("xqs: encryption key: invalid keyID {:?}", key_id);
  if (version < 1) return pellix::Failf("xqs: encryption key: invalid version {}", version);
  PX_ASSIGN_OR_RETURN(auto k, s_->Call(ctx, Op::kEncryptionKey, "GET",
                                       fmt::format("/encryption-keys/{}/versions/{}", pellix::restclient::EscapeSegment(key_id), version),
                                       &DecodeEncryptionKey));
  if (k.key_id.empty() || k.key.empty() || k.version < 1) {
    return pellix::Failf("encryption key: malformed response (keyId=\"{}\" version={} key-present={})", k.key_id,
                         k.version, !k.key.empty());
  }
  return std::make_shared<const EncryptionKeyResponse>(std::move(k));
}

Result<SSEKeyMaterial> CloudAPIClient::ResolveEncryptionKey(const pellix::Context& ctx, std::string_view key_id,
                                                           std::int64_t version) {
  return SSEKeyCache::Resolve(&s_->sse, ctx, key_id, version,
                              [&](const pellix::Context& c) -> Result<std::optional<SSEKeyMaterial>> {
                                PX_ASSIGN_OR_RETURN(auto k, GetEncryptionKey(c, key_id, version));
                                return SSEKeyMaterial{k->key_id, k->version, k->key, k->key_checksum_md5, ""};
                              });
}

Result<std::shared_ptr<const SettingsResponse>> CloudAPIClient::GetSettings(const pellix::Context& ctx) {
  return s_->CachedFetch<SettingsResponse>("settings", [&]() -> Result<std::shared_ptr<const SettingsResponse>> {
    PX_ASSIGN_OR_RETURN(auto v, s_->Call(ctx, Op::kSettings, "GET", "/settings", &DecodeSettings));
    return std::make_shared<const SettingsResponse>(std::move(v));
  });
}

Result<std::shared_ptr<const UsageResponse>> CloudAPIClient::GetUsage(const pellix::Context& ctx) {
  return s_->CachedFetch<UsageResponse>("usage", [&]() -> Result<std::shared_ptr<const UsageResponse>> {
    PX_ASSIGN_OR_RETURN(auto v, s_->Call(ctx, Op::kUsage, "GET", "/usage", &DecodeUsage));
    return std::make_shared<const UsageResponse>(std::move(v));
  });
}

Result<DeviceIdentity> CloudAPIClient::GetDeviceIdentity(const pellix::Context& ctx, bool refresh) {
  auto read = [&] {
    std::shared_lock lock(s_->creds_mu);
    return DeviceIdentity{s_->device_id, s_->device_token, s_->device_env};
  };
  DeviceIdentity id = read();
  if (refresh || id.device_id.empty() || id.token.empty()) {
    PX_TRY(s_->FetchDeviceCredentials(ctx));
    id = read();
  }
  return id;
}

SSEKeyCache* CloudAPIClient::SSEKeys() { return &s_->sse; }

void CloudAPIClient::InvalidateCache() {
  std::lock_guard lock(s_->resp_mu);
  s_->resp_cache.clear();
  ++s_->resp_gen;
}

}  // namespace tavix::xqs
