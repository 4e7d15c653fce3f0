// The cloud storage API client: device credentials from the console core, the host's
// subscription, bucket credentials, key versions, settings and usage, with the one
// re-authentication after 401, the status mapping and the 60-second response cache.
#include <boost/json.hpp>
#include <fmt/format.h>

#include "pellix/restclient/restclient.h"
#include "pellix/thread/singleflight.h"
#include "pkg/xqs/xqs.h"

namespace tavix::xqs {

namespace json = boost::json;
using pellix::Error;
using pellix::Result;
using pellix::Status;

namespace {

constexpr auto kCacheTTL = std::chrono::seconds(60);
constexpr std::size_t kErrorBodyLimit = 1024;

std::string Str(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr || !v->is_string()) return "";
  return std::string(v->as_string());
}
std::optional<std::string> OptStr(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string(v->as_string());
}

// Members of the wrong type fail the decoding, as a strict decoder would.
Status CheckTypes(const json::object& o, std::initializer_list<std::pair<std::string_view, json::kind>> want) {
  for (const auto& [key, kind] : want) {
    const json::value* v = o.if_contains(key);
    if (v == nullptr || v->is_null()) continue;
    bool ok = v->kind() == kind;
    if (kind == json::kind::int64) ok = v->is_int64() || v->is_uint64();
    if (!ok) return pellix::Failf("member \"{}\" has the wrong type", key);
  }
  return pellix::Ok();
}
std::int64_t Int(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr) return 0;
  if (v->is_int64()) return v->as_int64();
  if (v->is_uint64()) return static_cast<std::int64_t>(v->as_uint64());
  return 0;
}

Result<json::object> ParseObject(std::string_view body) {
  boost::system::error_code ec;
  json::value v = json::parse(body, ec);
  if (ec) return pellix::Failf("{}", ec.message());
  if (!v.is_object()) return pellix::Failf("not a JSON object");
  return std::move(v.as_object());
}

std::string ErrorCode(std::string_view body) {
  auto o = ParseObject(body.substr(0, std::min(body.size(), kErrorBodyLimit)));
  if (!o) return "";
  return Str(*o, "code");
}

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

bool ValidBucketChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

Status ValidateBucket(std::string_view b) {
  if (b.empty()) return pellix::Failf("empty");
  if (b.size() >= 64) return pellix::Failf("name too long: {}", b.size());
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (!ValidBucketChar(b[i])) return pellix::Failf("invalid character '{}' at {}", b[i], i);
  }
  return pellix::Ok();
}

Status ValidatePrefix(std::string_view p) {
  if (p.empty()) return pellix::Ok();
  if (p.find("..") != std::string_view::npos) return pellix::Failf("contains '..'");
  if (p.front() == '/') return pellix::Failf("absolute path not allowed");
  for (std::size_t i = 0; i < p.size(); ++i) {
    const auto c = static_cast<unsigned char>(p[i]);
    if (c < 0x20 || c == 0x7f || c == '\\') return pellix::Failf("invalid byte 0x{:02X} at {}", c, i);
  }
  return pellix::Ok();
}

bool ValidAccessStatus(std::string_view s) {
  return s == kAccessStatusActive || s == kAccessStatusQuotaExceeded || s == kAccessStatusSubscriptionExpired ||
         s == kAccessStatusSuspended;
}
bool ValidAccessLevel(std::string_view s) {
  return s == kAccessLevelReadWrite || s == kAccessLevelReadDelete || s == kAccessLevelReadOnly;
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
      auto o = ParseObject(resp->body);
      Status types = o ? CheckTypes(*o, {{"deviceId", json::kind::string}, {"deviceAuth", json::kind::string},
                                         {"env", json::kind::string}})
                       : Status(pellix::Fail(o.error()));
      if (!types) return pellix::Fail(pellix::Wrap(std::move(types).error(), "decode cloud status"));
      std::string id = Str(*o, "deviceId");
      std::string auth = Str(*o, "deviceAuth");
      if (id.empty() || auth.empty()) return pellix::Failf("device not connected to cloud (deviceId or deviceAuth empty)");
      std::unique_lock lock(creds_mu);
      device_id = std::move(id);
      device_token = std::move(auth);
      device_env = Str(*o, "env");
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

  // One API operation up to the decoded JSON object of a 200 answer.
  Result<json::object> Call(const pellix::Context& ctx, Op op, const std::string& method, const std::string& path) {
    auto resp = DoRequest(ctx, method, path);
    if (!resp) return pellix::Fail(pellix::Wrap(std::move(resp).error(), fmt::format("get {}", OpName(op))));
    if (auto err = MapStatus(op, *resp)) return pellix::Fail(std::move(*err));
    auto o = ParseObject(resp->body);
    if (!o) return pellix::Fail(pellix::Wrap(std::move(o).error(), fmt::format("decode {}", OpName(op))));
    return o;
  }

  template <class T, class Fetch>
  Result<std::shared_ptr<const T>> CachedFetch(const std::string& key, Fetch fetch) {
    std::uint64_t gen = 0;
    {
      std::lock_guard lock(resp_mu);
      gen = resp_gen;
      if (auto it = resp_cache.find(key); it != resp_cache.end() && Clock().Now() - it->second.at < kCacheTTL) {
        return std::static_pointer_cast<const T>(it->second.value);
      }
    }
    auto got = resp_sf.Do(key + "/" + std::to_string(gen), [&]() -> Result<std::shared_ptr<const void>> {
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
    PX_ASSIGN_OR_RETURN(auto o, s_->Call(ctx, Op::kSubscription, "GET", "/subscriptions/standard"));
    if (auto st = CheckTypes(o, {{"subscriptionId", json::kind::string},
                                 {"type", json::kind::string},
                                 {"status", json::kind::string},
                                 {"isActive", json::kind::bool_},
                                 {"reason", json::kind::string}});
        !st) {
      return pellix::Fail(pellix::Wrap(std::move(st).error(), "decode subscription"));
    }
    auto info = std::make_shared<SubscriptionInfo>();
    info->subscription_id = Str(o, "subscriptionId");
    info->type = Str(o, "type");
    info->status = Str(o, "status");
    if (const auto* v = o.if_contains("isActive"); v != nullptr && v->is_bool()) info->is_active = v->as_bool();
    info->expired_at = OptStr(o, "expiredAt");
    info->data_will_be_deleted_at = OptStr(o, "dataWillBeDeletedAt");
    info->data_deleted_at = OptStr(o, "dataDeletedAt");
    info->reason = Str(o, "reason");
    info->cancel_at = OptStr(o, "cancelAt");
    return std::shared_ptr<const SubscriptionInfo>(std::move(info));
  });
}

Result<std::shared_ptr<const CredentialsResponse>> CloudAPIClient::GetCredentials(const pellix::Context& ctx) {
  PX_ASSIGN_OR_RETURN(auto o, s_->Call(ctx, Op::kCredentials, "POST", "/credentials"));
  if (auto st = CheckTypes(o, {{"endpoint", json::kind::string},
                               {"bucket", json::kind::string},
                               {"prefix", json::kind::string},
                               {"applicationKeyId", json::kind::string},
                               {"applicationKey", json::kind::string},
                               {"sseKeyVersion", json::kind::int64},
                               {"requiredMetadata", json::kind::object},
                               {"accessLevel", json::kind::string},
                               {"accessStatus", json::kind::string}});
      !st) {
    return pellix::Fail(pellix::Wrap(std::move(st).error(), "decode credentials"));
  }
  auto c = std::make_shared<CredentialsResponse>();
  c->endpoint = Str(o, "endpoint");
  c->bucket = Str(o, "bucket");
  c->prefix = Str(o, "prefix");
  c->application_key_id = Str(o, "applicationKeyId");
  c->application_key = Str(o, "applicationKey");
  c->expires_at = Str(o, "expiresAt");
  c->sse_key_algorithm = Str(o, "sseKeyAlgorithm");
  c->sse_key = Str(o, "sseKey");
  c->sse_key_md5 = Str(o, "sseKeyMd5");
  c->sse_key_id = Str(o, "sseKeyId");
  c->sse_key_version = Int(o, "sseKeyVersion");
  if (const auto* m = o.if_contains("requiredMetadata"); m != nullptr && m->is_object()) {
    for (const auto& kv : m->as_object()) {
      if (!kv.value().is_string()) {
        return pellix::Fail(pellix::Wrap(pellix::Errorf("requiredMetadata \"{}\" is not a text", std::string(kv.key())),
                                         "decode credentials"));
      }
      c->required_metadata[std::string(kv.key())] = std::string(kv.value().as_string());
    }
  }
  c->access_level = Str(o, "accessLevel");
  c->access_status = Str(o, "accessStatus");

  auto validate = [&]() -> Status {
    if (auto st = ValidateB2Endpoint(c->endpoint); !st) return pellix::Fail(pellix::Wrap(std::move(st).error(), "endpoint"));
    if (auto st = ValidateBucket(c->bucket); !st) return pellix::Fail(pellix::Wrap(std::move(st).error(), "bucket"));
    if (auto st = ValidatePrefix(c->prefix); !st) return pellix::Fail(pellix::Wrap(std::move(st).error(), "prefix"));
    if (c->application_key_id.empty() || c->application_key.empty()) return pellix::Failf("missing application key");
    if (!ValidAccessStatus(c->access_status)) return pellix::Failf("unknown accessStatus \"{}\"", c->access_status);
    if (!ValidAccessLevel(c->access_level)) return pellix::Failf("unknown accessLevel \"{}\"", c->access_level);
    return pellix::Ok();
  };
  if (auto st = validate(); !st) return pellix::Fail(pellix::Wrap(std::move(st).error(), "validate credentials"));
  if (!c->sse_key_id.empty() && c->sse_key_version >= 1 && !c->sse_key.empty()) {
    s_->sse.Store(SSEKeyMaterial{c->sse_key_id, c->sse_key_version, c->sse_key, c->sse_key_md5, c->sse_key_algorithm});
  }
  return std::shared_ptr<const CredentialsResponse>(std::move(c));
}

Result<std::shared_ptr<const EncryptionKeyResponse>> CloudAPIClient::GetEncryptionKey(const pellix::Context& ctx,
                                                                                     std::string_view key_id,
                                                                                     std::int64_t version) {
  if (key_id.empty()) return pellix::Failf("xqs: encryption key: empty keyID");
  if (version < 1) return pellix::Failf("xqs: encryption key: invalid version {}", version);
  PX_ASSIGN_OR_RETURN(auto o, s_->Call(ctx, Op::kEncryptionKey, "GET",
                                       fmt::format("/encryption-keys/{}/versions/{}", key_id, version)));
  if (auto st = CheckTypes(o, {{"keyId", json::kind::string},
                               {"version", json::kind::int64},
                               {"key", json::kind::string},
                               {"keyChecksumMd5", json::kind::string}});
      !st) {
    return pellix::Fail(pellix::Wrap(std::move(st).error(), "decode encryption key"));
  }
  auto k = std::make_shared<EncryptionKeyResponse>();
  k->key_id = Str(o, "keyId");
  k->version = Int(o, "version");
  k->key = Str(o, "key");
  k->key_checksum_md5 = Str(o, "keyChecksumMd5");
  if (k->key_id.empty() || k->key.empty() || k->version < 1) {
    return pellix::Failf("encryption key: malformed response (keyId=\"{}\" version={} key-present={})", k->key_id,
                         k->version, !k->key.empty());
  }
  return std::shared_ptr<const EncryptionKeyResponse>(std::move(k));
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
    PX_ASSIGN_OR_RETURN(auto o, s_->Call(ctx, Op::kSettings, "GET", "/settings"));
    auto r = std::make_shared<SettingsResponse>();
    auto sub = [&](std::string_view name, std::string_view member, std::int64_t* out) -> Status {
      const json::value* v = o.if_contains(name);
      if (v == nullptr || v->is_null()) return pellix::Ok();
      if (!v->is_object()) return pellix::Failf("member \"{}\" has the wrong type", name);
      PX_TRY(CheckTypes(v->as_object(), {{member, json::kind::int64}}));
      *out = Int(v->as_object(), member);
      return pellix::Ok();
    };
    Status st = sub("retentionPolicy", "keepVersions", &r->retention_policy.keep_versions);
    if (st) st = sub("quota", "limitBytes", &r->quota.limit_bytes);
    if (!st) return pellix::Fail(pellix::Wrap(std::move(st).error(), "decode settings"));
    return std::shared_ptr<const SettingsResponse>(std::move(r));
  });
}

Result<std::shared_ptr<const UsageResponse>> CloudAPIClient::GetUsage(const pellix::Context& ctx) {
  return s_->CachedFetch<UsageResponse>("usage", [&]() -> Result<std::shared_ptr<const UsageResponse>> {
    PX_ASSIGN_OR_RETURN(auto o, s_->Call(ctx, Op::kUsage, "GET", "/usage"));
    if (auto st = CheckTypes(o, {{"hostUsedBytes", json::kind::int64},
                                 {"applicationUsedBytes", json::kind::int64},
                                 {"applicationLimitBytes", json::kind::int64},
                                 {"totalUsedBytes", json::kind::int64},
                                 {"totalQuotaBytes", json::kind::int64}});
        !st) {
      return pellix::Fail(pellix::Wrap(std::move(st).error(), "decode usage"));
    }
    auto u = std::make_shared<UsageResponse>();
    u->host_used_bytes = Int(o, "hostUsedBytes");
    u->application_used_bytes = Int(o, "applicationUsedBytes");
    u->application_limit_bytes = Int(o, "applicationLimitBytes");
    u->total_used_bytes = Int(o, "totalUsedBytes");
    u->total_quota_bytes = Int(o, "totalQuotaBytes");
    return std::shared_ptr<const UsageResponse>(std::move(u));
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
