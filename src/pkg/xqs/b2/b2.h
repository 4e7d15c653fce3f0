// The object-store client of the cloud backup bucket: one bucket, one key prefix and one
// current customer-supplied encryption key (SSE-C), reached through the store's
// S3-compatible API for uploads, downloads, stats, copies, deletes and delimited
// listings, and through its native API for listings with per-object file information.
// It retries transient failures, refreshes the bucket credentials once when the store
// rejects them, and falls back to the key an object was written with when the current
// key does not open it. Every request passes through the traffic tracing of nettrace.
//
// The rest of the daemon holds the LazyClient, which makes no request at start and
// builds its Client from freshly fetched credentials on the first operation; the
// CredentialRefreshLoop refreshes those credentials every configured number of days.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "pellix/context.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"
#include "pkg/xqs/xqs.h"

namespace tavix::xqs::b2 {

inline constexpr std::int64_t kMaxListRows = 5'000'000;
inline constexpr int kNativeListPageSize = 1000;
inline constexpr std::int64_t kMultipartThreshold = 134'217'728;  // 128 MiB
inline constexpr std::int64_t kMinPartSize = 67'108'864;          // 64 MiB
inline constexpr std::int64_t kMaxParts = 10'000;
inline constexpr std::int64_t kCopyPartSize = 4'999'610'368;
inline constexpr std::int64_t kNativeListBodyLimit = 10'485'760;
inline constexpr std::int64_t kAuthorizeBodyLimit = 1'048'576;

// A listing passed kMaxListRows entries.
inline constexpr pellix::Sentinel kErrListCap{"b2: list exceeded maxListRows cap", pellix::Kind::kTooMany};

// The 32-byte key an object was written with, from its file information; nullopt when
// the information names none.
using SSEKeyResolver = std::function<pellix::Result<std::optional<std::string>>(
    const pellix::Context& ctx, const std::map<std::string, std::string>& file_info)>;

// Freshly fetched bucket credentials. Empty fields leave the current values unchanged.
struct CredentialsMaterial {
  std::string key_id;
  std::string app_key;      // secret
  std::string sse_key_raw;  // 32 raw bytes, or empty
  std::optional<std::map<std::string, std::string>> upload_metadata;
  std::string access_level;
  std::string access_status;
  std::string endpoint;
  std::string bucket;
  std::string key_prefix;
};
using CredentialsRefresher = std::function<pellix::Result<CredentialsMaterial>(const pellix::Context& ctx)>;

// Something whose bucket credentials can be fetched anew.
class CredentialRefresher {
 public:
  virtual ~CredentialRefresher() = default;
  [[nodiscard]] virtual pellix::Status RefreshCredentials(const pellix::Context& ctx) = 0;
};

// Required: none (the account and bucket come as texts, checked when the client is
// made; the resolver and the refresher may be left out, as their comments say).
struct Config {
  std::string key_id;
  std::string app_key;  // secret
  std::string bucket_name;
  // The S3 endpoint host, with or without "https://" or "http://" (plain HTTP then).
  std::string endpoint;
  std::string key_prefix;  // empty, or ending in "/"
  // The current key: 32 raw bytes or standard base64 of 32 bytes; its checksum (base64 of
  // the MD5 digest; may be empty) and algorithm (empty or "AES256").
  std::string sse_key;
  std::string sse_key_md5;
  std::string sse_algorithm;
  std::chrono::milliseconds meta_timeout{0};     // 0 or less: 30 s
  std::chrono::milliseconds request_timeout{0};  // 0 or less: 30 min
  std::map<std::string, std::string> upload_metadata;
  SSEKeyResolver sse_key_resolver;            // may be empty
  CredentialsRefresher credentials_refresher;  // may be empty
  pellix::logger::LoggerPtr logger;            // null: discard

  // Origin of the native API's authorisation ("https://api.backblazeb2.com").
  std::string authorize_url = "https://api.backblazeb2.com";
  // Accepts plain-HTTP loopback addresses as the native API's address (test stand-ins
  // only; never set by the daemon).
  bool allow_loopback_api_url = false;
  // The time the client waits between retries is scaled by this (tests set it small).
  double backoff_scale = 1.0;
  // Size from which uploads go in parts, and the smallest part (0: 128 MiB and 64 MiB;
  // tests set them small).
  std::int64_t multipart_threshold = 0;
  std::int64_t min_part_size = 0;
  // Entries one listing may pass at most (0: kMaxListRows; tests set it small).
  std::int64_t max_list_rows = 0;
};

// The part size of a multipart upload: the larger of the smallest part and the size
// spread over the most parts allowed.
[[nodiscard]] std::int64_t PartSize(std::int64_t size, std::int64_t min_part_size = kMinPartSize);

// Accepts standard base64 of exactly 32 bytes, or else exactly 32 characters taken as
// raw bytes.
[[nodiscard]] pellix::Result<std::string> DecodeSSEKey(std::string_view key);

// True for a CloudStorageError of status 403, or, when the chain holds none, for the
// store's "AccessDenied" answer with status 403.
[[nodiscard]] bool IsB2PrefixHiddenError(const pellix::Error& err);

class Client final : public CloudStorage, public CredentialRefresher {
 public:
  // Validates the configuration and builds the client; makes no request.
  [[nodiscard]] static pellix::Result<std::shared_ptr<Client>> New(Config config);
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  pellix::Status CopyObject(const pellix::Context& ctx, std::string_view src, std::string_view dst,
                            std::int64_t size) override;
  pellix::Status DeleteObject(const pellix::Context& ctx, std::string_view key) override;
  pellix::Status DeletePrefix(const pellix::Context& ctx, std::string_view prefix) override;
  pellix::Status DownloadRangeTo(const pellix::Context& ctx, std::string_view key, std::int64_t offset,
                                 std::int64_t length, const DownloadConsumer& consumer) override;
  pellix::Status DownloadTo(const pellix::Context& ctx, std::string_view key, const DownloadConsumer& consumer) override;
  pellix::Result<std::vector<std::string>> ListCommonPrefixes(const pellix::Context& ctx, std::string_view prefix,
                                                             std::string_view delimiter) override;
  pellix::Status ListPrefixWithMetadata(const pellix::Context& ctx, std::string_view prefix,
                                        const ListCallback& callback) override;
  RemovedUploads RemoveIncompleteUploads(const pellix::Context& ctx, std::string_view prefix) override;
  pellix::Result<StatResult> StatObject(const pellix::Context& ctx, std::string_view key) override;
  pellix::Status Upload(const pellix::Context& ctx, std::string_view key, ReadSeeker& content,
                        const ObjectMetadata& metadata) override;

  // Fetches the credentials once (throttled after recent attempts) and applies them.
  pellix::Status RefreshCredentials(const pellix::Context& ctx) override;
  // Clears the refresh throttle (failure count and last attempt time).
  void ResetRefreshThrottle();

  // The access level and status last reported with refreshed credentials.
  std::string AccessLevel() const;
  std::string AccessStatus() const;

  // The client's insides (declared for its own source files only).
  struct State;

 private:
  Client();
  std::unique_ptr<State> s_;
  friend struct ClientTestPeer;
};

// The start-up's key resolver: the key version named by an object's "encrypted-key-id"
// and "encrypted-key-version", from the cloud storage API (cached for the process).
[[nodiscard]] SSEKeyResolver MakeSSEKeyResolver(std::shared_ptr<CloudAPIClient> api);
// The start-up's credentials refresher: fresh bucket credentials from the cloud storage
// API (dropping its cached answers, which may have changed with them).
[[nodiscard]] CredentialsRefresher MakeCredentialsRefresher(std::shared_ptr<CloudAPIClient> api);

// ---- Lazy client ----------------------------------------------------------------------

struct LazyConfig {
  std::chrono::milliseconds meta_timeout{0};
  std::chrono::milliseconds request_timeout{0};
  SSEKeyResolver sse_key_resolver;
  CredentialsRefresher credentials_refresher;
  // Passed on to the built client (tests only).
  std::string authorize_url;
  bool allow_loopback_api_url = false;
  double backoff_scale = 1.0;
};

// The CloudStorage of the daemon: built without traffic; the first operation fetches the
// bucket credentials and builds the Client, once for the life of the process (a failed
// build is tried again by the next operation).
class LazyClient final : public CloudStorage, public CredentialRefresher {
 public:
  LazyClient(std::shared_ptr<CloudAPIClient> cloud_api, LazyConfig config, pellix::logger::LoggerPtr logger);
  ~LazyClient() override;

  pellix::Status CopyObject(const pellix::Context& ctx, std::string_view src, std::string_view dst,
                            std::int64_t size) override;
  pellix::Status DeleteObject(const pellix::Context& ctx, std::string_view key) override;
  pellix::Status DeletePrefix(const pellix::Context& ctx, std::string_view prefix) override;
  pellix::Status DownloadRangeTo(const pellix::Context& ctx, std::string_view key, std::int64_t offset,
                                 std::int64_t length, const DownloadConsumer& consumer) override;
  pellix::Status DownloadTo(const pellix::Context& ctx, std::string_view key, const DownloadConsumer& consumer) override;
  pellix::Result<std::vector<std::string>> ListCommonPrefixes(const pellix::Context& ctx, std::string_view prefix,
                                                             std::string_view delimiter) override;
  pellix::Status ListPrefixWithMetadata(const pellix::Context& ctx, std::string_view prefix,
                                        const ListCallback& callback) override;
  RemovedUploads RemoveIncompleteUploads(const pellix::Context& ctx, std::string_view prefix) override;
  pellix::Result<StatResult> StatObject(const pellix::Context& ctx, std::string_view key) override;
  pellix::Status Upload(const pellix::Context& ctx, std::string_view key, ReadSeeker& content,
                        const ObjectMetadata& metadata) override;

  // With a built client its refresh; without one, a build.
  pellix::Status RefreshCredentials(const pellix::Context& ctx) override;
  // Drops the cloud API's cached answers; with a built client clears its refresh
  // throttle and refreshes once; without one succeeds without building.
  pellix::Status Resync(const pellix::Context& ctx);

 private:
  pellix::Result<std::shared_ptr<Client>> Ensure(const pellix::Context& ctx);

  std::shared_ptr<CloudAPIClient> cloud_api_;
  LazyConfig cfg_;
  pellix::logger::LoggerPtr logger_;
  std::atomic<std::shared_ptr<Client>> inner_;
  std::mutex mu_;
};

// Refreshes the target's credentials every interval (first one interval after Start).
class CredentialRefreshLoop {
 public:
  CredentialRefreshLoop(std::shared_ptr<CredentialRefresher> target, std::chrono::milliseconds interval,
                        pellix::logger::LoggerPtr logger);
  ~CredentialRefreshLoop();

  // Nothing unless the interval is above 0 and a target is set, or when running.
  void Start();
  // Stops and waits for the task; nothing when stopped. The loop can start again.
  void Stop();

 private:
  std::shared_ptr<CredentialRefresher> target_;
  std::chrono::milliseconds interval_;
  pellix::logger::LoggerPtr logger_;
  std::mutex mu_;
  std::optional<pellix::CancelFunc> cancel_;
  std::unique_ptr<std::jthread> task_;
};

}  // namespace tavix::xqs::b2
