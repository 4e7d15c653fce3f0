// Answers of the cloud storage API and of the console core's cloud status.
#include "pkg/xqs/answers.h"

#include <boost/json.hpp>
#include <fmt/format.h>

namespace tavix::xqs {

namespace json = boost::json;
using pellix::Result;
using pellix::Status;

namespace {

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

std::string ErrorCode(std::string_view body) {
  auto o = ParseObject(body.substr(0, std::min(body.size(), kErrorBodyLimit)));
  if (!o) return "";
  return Str(*o, "code");
}

namespace {

template <class T, class Fill>
Result<T> Decode(std::string_view body, std::initializer_list<std::pair<std::string_view, json::kind>> types, Fill fill) {
  PX_ASSIGN_OR_RETURN(auto o, ParseObject(body));
  PX_TRY(CheckTypes(o, types));
  T out;
  PX_TRY(fill(o, out));
  return out;
}

// A nested object's integer member, checked like the top level's.
Status SubInt(const json::object& o, std::string_view name, std::string_view member, std::int64_t* out) {
  const json::value* v = o.if_contains(name);
  if (v == nullptr || v->is_null()) return pellix::Ok();
  if (!v->is_object()) return pellix::Failf("member \"{}\" has the wrong type", name);
  PX_TRY(CheckTypes(v->as_object(), {{member, json::kind::int64}}));
  *out = Int(v->as_object(), member);
  return pellix::Ok();
}

}  // namespace

Result<DeviceIdentity> DecodeCloudStatus(std::string_view body) {
  return Decode<DeviceIdentity>(body, {{"deviceId", json::kind::string}, {"deviceAuth", json::kind::string}, {"env", json::kind::string}},
                                [](const json::object& o, DeviceIdentity& d) -> Status {
                                  d.device_id = Str(o, "deviceId");
                                  d.token = Str(o, "deviceAuth");
                                  d.env = Str(o, "env");
                                  return pellix::Ok();
                                });
}

Result<SubscriptionInfo> DecodeSubscription(std::string_view body) {
  return Decode<SubscriptionInfo>(
      body,
      {{"subscriptionId", json::kind::string}, {"type", json::kind::string}, {"status", json::kind::string},
       {"isActive", json::kind::bool_}, {"reason", json::kind::string}, {"expiredAt", json::kind::string},
       {"dataWillBeDeletedAt", json::kind::string}, {"dataDeletedAt", json::kind::string}, {"cancelAt", json::kind::string}},
      [](const json::object& o, SubscriptionInfo& info) -> Status {
        info.subscription_id = Str(o, "subscriptionId");
        info.type = Str(o, "type");
        info.status = Str(o, "status");
        if (const auto* v = o.if_contains("isActive"); v != nullptr && v->is_bool()) info.is_active = v->as_bool();
        info.expired_at = OptStr(o, "expiredAt");
        info.data_will_be_deleted_at = OptStr(o, "dataWillBeDeletedAt");
        info.data_deleted_at = OptStr(o, "dataDeletedAt");
        info.reason = Str(o, "reason");
        info.cancel_at = OptStr(o, "cancelAt");
        return pellix::Ok();
      });
}

Result<CredentialsResponse> DecodeCredentials(std::string_view body) {
  return Decode<CredentialsResponse>(
      body,
      {{"endpoint", json::kind::string}, {"bucket", json::kind::string}, {"prefix", json::kind::string},
       {"applicationKeyId", json::kind::string}, {"applicationKey", json::kind::string}, {"expiresAt", json::kind::string},
       {"sseKeyAlgorithm", json::kind::string}, {"sseKey", json::kind::string}, {"sseKeyMd5", json::kind::string},
       {"sseKeyId", json::kind::string}, {"sseKeyVersion", json::kind::int64}, {"requiredMetadata", json::kind::object},
       {"accessLevel", json::kind::string}, {"accessStatus", json::kind::string}},
      [](const json::object& o, CredentialsResponse& c) -> Status {
        c.endpoint = Str(o, "endpoint");
        c.bucket = Str(o, "bucket");
        c.prefix = Str(o, "prefix");
        c.application_key_id = Str(o, "applicationKeyId");
        c.application_key = Str(o, "applicationKey");
        c.expires_at = Str(o, "expiresAt");
        c.sse_key_algorithm = Str(o, "sseKeyAlgorithm");
        c.sse_key = Str(o, "sseKey");
        c.sse_key_md5 = Str(o, "sseKeyMd5");
        c.sse_key_id = Str(o, "sseKeyId");
        c.sse_key_version = Int(o, "sseKeyVersion");
        if (const auto* m = o.if_contains("requiredMetadata"); m != nullptr && m->is_object()) {
          for (const auto& kv : m->as_object()) {
            if (!kv.value().is_string()) return pellix::Failf("requiredMetadata \"{}\" is not a text", std::string(kv.key()));
            c.required_metadata[std::string(kv.key())] = std::string(kv.value().as_string());
          }
        }
        c.access_level = Str(o, "accessLevel");
        c.access_status = Str(o, "accessStatus");
        return pellix::Ok();
      });
}

Status ValidateCredentials(const CredentialsResponse& c, bool loopback_store) {
  if (!(loopback_store && IsLoopbackHTTP(c.endpoint))) {
    if (auto st = ValidateB2Endpoint(c.endpoint); !st) return pellix::Fail(pellix::Wrap(std::move(st).error(), "endpoint"));
  }
  if (auto st = ValidateBucket(c.bucket); !st) return pellix::Fail(pellix::Wrap(std::move(st).error(), "bucket"));
  if (auto st = ValidatePrefix(c.prefix); !st) return pellix::Fail(pellix::Wrap(std::move(st).error(), "prefix"));
  if (c.application_key_id.empty() || c.application_key.empty()) return pellix::Failf("missing application key");
  if (!ValidAccessStatus(c.access_status)) return pellix::Failf("unknown accessStatus \"{}\"", c.access_status);
  if (!ValidAccessLevel(c.access_level)) return pellix::Failf("unknown accessLevel \"{}\"", c.access_level);
  return pellix::Ok();
}

Result<EncryptionKeyResponse> DecodeEncryptionKey(std::string_view body) {
  return Decode<EncryptionKeyResponse>(
      body,
      {{"keyId", json::kind::string}, {"version", json::kind::int64}, {"key", json::kind::string}, {"keyChecksumMd5", json::kind::string}},
      [](const json::object& o, EncryptionKeyResponse& k) -> Status {
        k.key_id = Str(o, "keyId");
        k.version = Int(o, "version");
        k.key = Str(o, "key");
        k.key_checksum_md5 = Str(o, "keyChecksumMd5");
        return pellix::Ok();
      });
}

Result<SettingsResponse> DecodeSettings(std::string_view body) {
  return Decode<SettingsResponse>(body, {}, [](const json::object& o, SettingsResponse& r) -> Status {
    PX_TRY(SubInt(o, "retentionPolicy", "keepVersions", &r.retention_policy.keep_versions));
    return SubInt(o, "quota", "limitBytes", &r.quota.limit_bytes);
  });
}

Result<UsageResponse> DecodeUsage(std::string_view body) {
  return Decode<UsageResponse>(
      body,
      {{"hostUsedBytes", json::kind::int64}, {"applicationUsedBytes", json::kind::int64},
       {"applicationLimitBytes", json::kind::int64}, {"totalUsedBytes", json::kind::int64}, {"totalQuotaBytes", json::kind::int64}},
      [](const json::object& o, UsageResponse& u) -> Status {
        u.host_used_bytes = Int(o, "hostUsedBytes");
        u.application_used_bytes = Int(o, "applicationUsedBytes");
        u.application_limit_bytes = Int(o, "applicationLimitBytes");
        u.total_used_bytes = Int(o, "totalUsedBytes");
        u.total_quota_bytes = Int(o, "totalQuotaBytes");
        return pellix::Ok();
      });
}

}  // namespace tavix::xqs
