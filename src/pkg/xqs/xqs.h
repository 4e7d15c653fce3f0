// The daemon's client of the maker's cloud storage service (XQS) and what every user of
// that service shares: the records of its API (host subscription, bucket credentials,
// encryption-key versions, settings, usage), the process-wide cache of server-side
// encryption keys, the error kinds of the service and of the object store, the test of
// an unreachable cloud, the object-store operations (`CloudStorage`) that the backup,
// the restore and the Microsoft 365 cloud copy use, and the object metadata of items of
// that cloud copy.
//
// One CloudAPIClient exists per process. It identifies the console by the device id and
// token that the console core hands out, makes no request at construction, and fetches
// the device credentials on the first call that needs them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pellix/clock/clock.h"
#include "pellix/context.h"
#include "pellix/error.h"
#include "pkg/eta/eta.h"

namespace pellix::restclient {
class Client;
}

namespace tavix::xqs {

// ---- Errors of the cloud storage service --------------------------------------------

inline constexpr pellix::Sentinel kErrUnauthorized{"xqs: unauthorized", pellix::Kind::kUnauthenticated};
inline constexpr pellix::Sentinel kErrNoSubscription{"xqs: no subscription", pellix::Kind::kPermission};
// Matches kErrNoSubscription too; see ErrOwnerChanged().
inline constexpr pellix::Sentinel kErrOwnerChanged{"xqs: no subscription: owner changed", pellix::Kind::kPermission};
inline constexpr pellix::Sentinel kErrHostNotFound{"xqs: host not found", pellix::Kind::kNotFound};
inline constexpr pellix::Sentinel kErrHostConflict{"xqs: host conflict", pellix::Kind::kConflict};
inline constexpr pellix::Sentinel kErrUnprocessableEntity{"xqs: unprocessable entity", pellix::Kind::kInvalid};
inline constexpr pellix::Sentinel kErrServerError{"xqs: server error", pellix::Kind::kUnavailable};
inline constexpr pellix::Sentinel kErrSubscriptionExpired{"xqs: subscription expired", pellix::Kind::kPermission};
inline constexpr pellix::Sentinel kErrQuotaExceeded{"xqs: quota exceeded", pellix::Kind::kTooMany};
inline constexpr pellix::Sentinel kErrDeviceSuspended{"xqs: device suspended", pellix::Kind::kPermission};
inline constexpr pellix::Sentinel kErrCloudUnreachable{"xqs cloud unreachable", pellix::Kind::kUnavailable};
inline constexpr pellix::Sentinel kErrTavcoreAddrUntrusted{"xqs: tavcore addr untrusted", pellix::Kind::kInvalid};

// The error of a refusal because the console's owner changed: its text is
// "xqs: no subscription: owner changed" and it is both kErrOwnerChanged and
// kErrNoSubscription.
[[nodiscard]] pellix::Error ErrOwnerChanged();

// The access statuses that refuse writes, by their status text ("quota_exceeded",
// "subscription_expired", "suspended"); null for "active" and unknown texts.
[[nodiscard]] const pellix::Sentinel* AccessStatusError(std::string_view access_status);
// The same table as a map.
[[nodiscard]] const std::map<std::string, const pellix::Sentinel*, std::less<>>& AccessStatusErrors();

inline constexpr std::string_view kAccessLevelReadWrite = "read_write";
inline constexpr std::string_view kAccessLevelReadDelete = "read_delete";
inline constexpr std::string_view kAccessLevelReadOnly = "read_only";
inline constexpr std::string_view kAccessStatusActive = "active";
inline constexpr std::string_view kAccessStatusQuotaExceeded = "quota_exceeded";
inline constexpr std::string_view kAccessStatusSubscriptionExpired = "subscription_expired";
inline constexpr std::string_view kAccessStatusSuspended = "suspended";

// A failed object-store call. status_code is 0 when no HTTP answer was involved.
struct CloudStorageError {
  int status_code = 0;
  std::string message;

  // "cloud storage: HTTP %d: %s".
  [[nodiscard]] std::string Error() const;
  // Status 0, 429 or 500 and above.
  [[nodiscard]] bool IsTransient() const;
};

// An error value carrying the CloudStorageError as its detail, with its text.
[[nodiscard]] pellix::Error MakeCloudStorageError(int status_code, std::string message);
// The CloudStorageError in the error's chain, or null.
[[nodiscard]] const CloudStorageError* AsCloudStorageError(const pellix::Error& err);

// The dates of an expired subscription. The error made of it is kErrSubscriptionExpired
// with the sentinel's text.
struct SubscriptionExpiredErr {
  std::optional<std::string> expired_at;
  std::optional<std::string> data_will_be_deleted_at;
  std::optional<std::string> data_deleted_at;
  std::string reason;
};
[[nodiscard]] pellix::Error MakeSubscriptionExpiredError(SubscriptionExpiredErr details);
// The dates in the chain, or null.
[[nodiscard]] const SubscriptionExpiredErr* AsSubscriptionExpiredErr(const pellix::Error& err);

// What a failed exchange with a peer was, attached by the HTTP layers of this package as
// the detail of their transport errors.
enum class NetFaultKind : std::uint8_t { kTimeout, kNameResolution, kConnectionRefused, kConnectionReset, kOther };
struct NetFault {
  NetFaultKind kind = NetFaultKind::kOther;
};
[[nodiscard]] pellix::Error MakeNetError(NetFaultKind kind, std::string message);

// True when the error means that the cloud cannot be reached: kErrCloudUnreachable or a
// passed deadline in the chain; a CloudStorageError of status 0 or 500 and above; a
// transport time-out, a failed name resolution, a refused or reset connection.
[[nodiscard]] bool IsCloudUnreachable(const pellix::Error& err);

// ---- Records of the cloud storage API ------------------------------------------------

struct SubscriptionInfo {
  std::string subscription_id;  // "subscriptionId"
  std::string type;
  std::string status;
  bool is_active = false;
  std::optional<std::string> expired_at;
  std::optional<std::string> data_will_be_deleted_at;
  std::optional<std::string> data_deleted_at;
  std::string reason;
  std::optional<std::string> cancel_at;
};

struct CredentialsResponse {
  std::string endpoint;
  std::string bucket;
  std::string prefix;
  std::string application_key_id;
  std::string application_key;  // secret
  std::string expires_at;
  std::string sse_key_algorithm;
  std::string sse_key;  // base64 of the key bytes; secret
  std::string sse_key_md5;
  std::string sse_key_id;
  std::int64_t sse_key_version = 0;
  std::map<std::string, std::string> required_metadata;
  std::string access_level;
  std::string access_status;
};

struct EncryptionKeyResponse {
  std::string key_id;
  std::int64_t version = 0;
  std::string key;  // base64; secret
  std::string key_checksum_md5;
};

struct SettingsResponse {
  struct RetentionPolicy {
    std::int64_t keep_versions = 0;
  } retention_policy;
  struct Quota {
    std::int64_t limit_bytes = 0;
  } quota;
};

struct UsageResponse {
  std::int64_t host_used_bytes = 0;
  std::int64_t application_used_bytes = 0;
  std::int64_t application_limit_bytes = 0;
  std::int64_t total_used_bytes = 0;
  std::int64_t total_quota_bytes = 0;
};

struct DeviceIdentity {
  std::string device_id;
  std::string token;  // secret
  std::string env;    // "prd", "stg", or anything else (no endpoint)
};

// ---- Server-side encryption keys -----------------------------------------------------

struct SSEKeyMaterial {
  std::string key_id;
  std::int64_t version = 0;  // at least 1 when valid
  std::string key;           // base64 of the key bytes
  std::string key_md5;
  std::string algorithm;  // empty when the key came from the encryption-key endpoint
};

// The process-wide cache of key versions, keyed by key id and version; never evicts.
// Every operation accepts a null cache.
class SSEKeyCache {
 public:
  using Loader = std::function<pellix::Result<std::optional<SSEKeyMaterial>>(const pellix::Context&)>;

  SSEKeyCache();
  ~SSEKeyCache();

  static std::optional<SSEKeyMaterial> Lookup(const SSEKeyCache* cache, std::string_view key_id, std::int64_t version);
  static void Store(SSEKeyCache* cache, const SSEKeyMaterial* material);
  // The cached material, or the loader's, which is stored; concurrent resolutions of one
  // key version share one load.
  static pellix::Result<SSEKeyMaterial> Resolve(SSEKeyCache* cache, const pellix::Context& ctx, std::string_view key_id,
                                                std::int64_t version, const Loader& loader);
  static std::size_t Len(const SSEKeyCache* cache);

  std::optional<SSEKeyMaterial> Lookup(std::string_view key_id, std::int64_t version) const {
    return Lookup(this, key_id, version);
  }
  void Store(const SSEKeyMaterial& material) { Store(this, &material); }
  std::size_t Len() const { return Len(this); }

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// ---- The cloud storage API client ----------------------------------------------------

// Settings of the client: the base URLs that the device environment chooses (HTTPS
// origins without a trailing slash) and the clock of the response cache.
// Required: none (settings and a test seam, each with its default).
struct APIOptions {
  std::string production = "https://xqs-api.tavix.cloud";
  std::string staging = "https://xqs-api.stg.tavix.cloud";
  pellix::clock::Clock* clock = nullptr;  // null: the system clock
  // Accepts an object-store endpoint of plain http on 127.0.0.1 or localhost in the bucket
  // credentials (a local stand-in of the store; off in production).
  bool allow_loopback_store = false;
};

// True for "http://127.0.0.1:<port>" or "http://localhost:<port>" (nothing after the port
// but an optional "/").
[[nodiscard]] bool IsLoopbackHTTP(std::string_view url);

// The public domain of the object store's endpoints.
inline constexpr std::string_view kB2Domain = "backblazeb2.com";

// Success, or why the text is not an acceptable object-store endpoint: it must be https
// on the store's public domain or a host under it ("https://" is assumed when the text
// has no scheme).
[[nodiscard]] pellix::Status ValidateB2Endpoint(std::string_view endpoint);

// The console core's address must be https, or http on "::1", "127.0.0.1" or
// "localhost"; anything else is kErrTavcoreAddrUntrusted.
[[nodiscard]] pellix::Status ValidateTavcoreAddr(std::string_view addr);

class CloudAPIClient {
 public:
  // Checks the console core's address (https, or http on a loopback host), else fails
  // with kErrTavcoreAddrUntrusted (the wiring stops the start with
  // "xqs: NewCloudAPIClient: %v"). Makes no request.
  [[nodiscard]] static pellix::Result<std::shared_ptr<CloudAPIClient>> New(std::string base_url, std::string tavcore_addr,
                                                                          APIOptions options = {});
  ~CloudAPIClient();
  CloudAPIClient(const CloudAPIClient&) = delete;
  CloudAPIClient& operator=(const CloudAPIClient&) = delete;

  // Results are shared with the 60-second cache where cached; treat them as read-only.
  [[nodiscard]] pellix::Result<std::shared_ptr<const SubscriptionInfo>> GetSubscription(const pellix::Context& ctx);
  [[nodiscard]] pellix::Result<std::shared_ptr<const CredentialsResponse>> GetCredentials(const pellix::Context& ctx);
  [[nodiscard]] pellix::Result<std::shared_ptr<const EncryptionKeyResponse>> GetEncryptionKey(const pellix::Context& ctx,
                                                                                             std::string_view key_id,
                                                                                             std::int64_t version);
  [[nodiscard]] pellix::Result<SSEKeyMaterial> ResolveEncryptionKey(const pellix::Context& ctx, std::string_view key_id,
                                                                   std::int64_t version);
  [[nodiscard]] pellix::Result<std::shared_ptr<const SettingsResponse>> GetSettings(const pellix::Context& ctx);
  [[nodiscard]] pellix::Result<std::shared_ptr<const UsageResponse>> GetUsage(const pellix::Context& ctx);
  // The stored device identity, fetched from the console core when refresh is set or
  // the id or token is still unknown.
  [[nodiscard]] pellix::Result<DeviceIdentity> GetDeviceIdentity(const pellix::Context& ctx, bool refresh);
  SSEKeyCache* SSEKeys();
  // Drops the cached subscription, settings and usage answers.
  void InvalidateCache();

 private:
  CloudAPIClient();
  struct State;
  std::unique_ptr<State> s_;
};

// ---- Object store --------------------------------------------------------------------

// User metadata of an object.
using ObjectMetadata = std::map<std::string, std::string>;

struct ObjectInfo {
  std::string key;  // relative to the bucket's key prefix
  std::int64_t size = 0;
  std::map<std::string, std::string> file_info;  // lower-cased names from a stat
  std::int64_t upload_timestamp_ms = 0;          // from a listing; 0 from a stat
};

// A plain byte source; Read returns 0 at the end.
class Reader {
 public:
  virtual ~Reader() = default;
  [[nodiscard]] virtual pellix::Result<std::size_t> Read(std::span<std::byte> buf) = 0;
};

using ReadSeeker = eta::ReadSeeker;
using Whence = eta::Whence;

// Reads the content of a download; may be called again from the start when an attempt
// fails (four calls at most).
using DownloadConsumer = std::function<pellix::Status(Reader& content)>;
// Called per listed entry; an error stops the listing and is returned unchanged
// (kStopListing stops it early on purpose).
using ListCallback = std::function<pellix::Status(const ObjectInfo& info)>;

// Returned by a list callback to stop the listing once the wanted entry is found.
inline constexpr pellix::Sentinel kStopListing{"EOF"};

// The operations on the cloud backup bucket, with keys relative to its key prefix.
class CloudStorage {
 public:
  virtual ~CloudStorage() = default;

  // Copies inside the bucket; size < 0 means unknown. A missing source is no error.
  [[nodiscard]] virtual pellix::Status CopyObject(const pellix::Context& ctx, std::string_view src, std::string_view dst,
                                                  std::int64_t size) = 0;
  // Removes every stored version of exactly that key; a missing key is no error.
  [[nodiscard]] virtual pellix::Status DeleteObject(const pellix::Context& ctx, std::string_view key) = 0;
  // Removes every stored version of every object under the prefix.
  [[nodiscard]] virtual pellix::Status DeletePrefix(const pellix::Context& ctx, std::string_view prefix) = 0;
  [[nodiscard]] virtual pellix::Status DownloadRangeTo(const pellix::Context& ctx, std::string_view key,
                                                       std::int64_t offset, std::int64_t length,
                                                       const DownloadConsumer& consumer) = 0;
  [[nodiscard]] virtual pellix::Status DownloadTo(const pellix::Context& ctx, std::string_view key,
                                                  const DownloadConsumer& consumer) = 0;
  // Names directly under the prefix that end with the delimiter, without prefix and
  // delimiter, each once, in listing order.
  [[nodiscard]] virtual pellix::Result<std::vector<std::string>> ListCommonPrefixes(const pellix::Context& ctx,
                                                                                   std::string_view prefix,
                                                                                   std::string_view delimiter) = 0;
  // One listing level under the prefix, in name order, with each entry's file information.
  [[nodiscard]] virtual pellix::Status ListPrefixWithMetadata(const pellix::Context& ctx, std::string_view prefix,
                                                              const ListCallback& callback) = 0;
  // Aborts unfinished multipart uploads under the prefix; how many were aborted. On an
  // error the count is still the number aborted before it (0 when nothing ran).
  struct RemovedUploads {
    int count = 0;
    std::optional<pellix::Error> error;
  };
  [[nodiscard]] virtual RemovedUploads RemoveIncompleteUploads(const pellix::Context& ctx, std::string_view prefix) = 0;
  // found = false (no error) when the object is missing or access to it is refused (403).
  struct StatResult {
    ObjectInfo info;
    bool found = false;
  };
  [[nodiscard]] virtual pellix::Result<StatResult> StatObject(const pellix::Context& ctx, std::string_view key) = 0;
  // Stores the whole content (size found by seeking to the end; every attempt seeks back
  // to the start) with the metadata plus the required metadata, under the current key.
  [[nodiscard]] virtual pellix::Status Upload(const pellix::Context& ctx, std::string_view key, ReadSeeker& content,
                                              const ObjectMetadata& metadata) = 0;
};

// ---- Items of the Microsoft 365 cloud copy ---------------------------------------------

struct CloudItemMeta {
  std::uint64_t version = 0;
  std::string item_type;
  bool deleted = false;
  std::string deleted_at;  // omitted when empty
  std::string drive_item;  // raw JSON; omitted when empty
};

// "item-version", "item-type", "item-data-size".
[[nodiscard]] ObjectMetadata ItemObjectMetadata(std::uint64_t version, std::string_view item_type,
                                                std::int64_t data_size);
// "item-deleted" "true", "item-version", "item-type", "item-deleted-at" (UTC, RFC 3339,
// whole seconds, "Z").
[[nodiscard]] ObjectMetadata DeletedItemObjectMetadata(std::uint64_t version, std::string_view item_type,
                                                       std::chrono::system_clock::time_point deleted_at);

}  // namespace tavix::xqs
