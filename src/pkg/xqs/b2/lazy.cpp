// The lazy object-store client and the periodic credential refresh.
#include <charconv>

#include <fmt/format.h>

#include "pkg/xqs/b2/b2.h"

namespace tavix::xqs::b2 {

using pellix::Result;
using pellix::Status;

// Nothing is fetched here; the first operation does that through Ensure. A null logger is
// replaced, so the methods can log without checking for one.
LazyClient::LazyClient(std::shared_ptr<CloudAPIClient> cloud_api, LazyConfig config, pellix::logger::LoggerPtr logger)
    : cloud_api_(std::move(cloud_api)), cfg_(std::move(config)), logger_(logger ? logger : pellix::logger::Discard()) {}

LazyClient::~LazyClient() = default;

// Builds the client on first use and returns the same one afterwards. A failure stores nothing, so
// the next operation starts again with a new credential request.
Result<std::shared_ptr<Client>> LazyClient::Ensure(const pellix::Context& ctx) {
  // Once the client exists this atomic load is the whole cost, and no operation waits on the
  // mutex.
  if (auto c = inner_.load()) return c;
  std::lock_guard lock(mu_);
  // Another thread may have built the client while this one waited for the lock; without the
  // second look it would be built twice and the first one replaced.
  if (auto c = inner_.load()) return c;
  // Runs under the lock, so callers that arrive together cause one request and the rest wait for
  // its outcome.
  auto creds = cloud_api_->GetCredentials(ctx);
  if (!creds) {
    logger_->Warn("XQS lazy init: fetch credentials failed: {}", creds.error());
    return pellix::Fail(pellix::Wrap(std::move(creds).error(), "b2: fetch XQS credentials"));
  }
  // A reference into the fetched response, valid because creds stays in scope until the function
  // returns.
  const CredentialsResponse& c = **creds;
  Config cfg{.key_id = c.application_key_id,
             .app_key = c.application_key,
             .bucket_name = c.bucket,
             .endpoint = c.endpoint,
             .key_prefix = c.prefix,
             .sse_key = c.sse_key,
             .sse_key_md5 = c.sse_key_md5,
             .sse_algorithm = c.sse_key_algorithm,
             .meta_timeout = cfg_.meta_timeout,
             .request_timeout = cfg_.request_timeout,
             .upload_metadata = c.required_metadata,
             .sse_key_resolver = cfg_.sse_key_resolver,
             .credentials_refresher = cfg_.credentials_refresher,
             .logger = logger_};
  // Copied only when set, so that an empty setting does not overwrite the default that Config
  // brings along.
  if (!cfg_.authorize_url.empty()) cfg.authorize_url = cfg_.authorize_url;
  cfg.allow_loopback_api_url = cfg_.allow_loopback_api_url;
  cfg.backoff_scale = cfg_.backoff_scale;
  auto built = Client::New(std::move(cfg));
  if (!built) {
    logger_->Warn("XQS lazy init: build b2 client failed (bucket={}): {}", c.bucket, built.error());
    return pellix::Fail(std::move(built).error());
  }
  logger_->Info("XQS cloud storage activated: bucket={} prefix={}", c.bucket, c.prefix);
  // Stored last, after every failure exit, so the lock-free load above can only see a finished
  // client.
  inner_.store(*built);
  return *built;
}

// This and the operations below share one pattern: Ensure's error becomes the operation's own
// error, and the local shared pointer keeps the client alive for the length of the call.
Status LazyClient::CopyObject(const pellix::Context& ctx, std::string_view src, std::string_view dst, std::int64_t size) {
  PX_ASSIGN_OR_RETURN(auto c, Ensure(ctx));
  return c->CopyObject(ctx, src, dst, size);
}
Status LazyClient::DeleteObject(const pellix::Context& ctx, std::string_view key) {
  PX_ASSIGN_OR_RETURN(auto c, Ensure(ctx));
  return c->DeleteObject(ctx, key);
}
Status LazyClient::DeletePrefix(const pellix::Context& ctx, std::string_view prefix) {
  PX_ASSIGN_OR_RETURN(auto c, Ensure(ctx));
  return c->DeletePrefix(ctx, prefix);
}
Status LazyClient::DownloadRangeTo(const pellix::Context& ctx, std::string_view key, std::int64_t offset,
                                   std::int64_t length, const DownloadConsumer& consumer) {
  PX_ASSIGN_OR_RETURN(auto c, Ensure(ctx));
  return c->DownloadRangeTo(ctx, key, offset, length, consumer);
}
Status LazyClient::DownloadTo(const pellix::Context& ctx, std::string_view key, const DownloadConsumer& consumer) {
  PX_ASSIGN_OR_RETURN(auto c, Ensure(ctx));
  return c->DownloadTo(ctx, key, consumer);
}
Result<std::vector<std::string>> LazyClient::ListCommonPrefixes(const pellix::Context& ctx, std::string_view prefix,
                                                               std::string_view delimiter) {
  PX_ASSIGN_OR_RETURN(auto c, Ensure(ctx));
  return c->ListCommonPrefixes(ctx, prefix, delimiter);
}
Status LazyClient::ListPrefixWithMetadata(const pellix::Context& ctx, std::string_view prefix,
                                          const ListCallback& callback) {
  PX_ASSIGN_OR_RETURN(auto c, Ensure(ctx));
  return c->ListPrefixWithMetadata(ctx, prefix, callback);
}
CloudStorage::RemovedUploads LazyClient::RemoveIncompleteUploads(const pellix::Context& ctx, std::string_view prefix) {
  auto c = Ensure(ctx);
  // The result is a count with an optional error and not a Result, so the failure is returned by
  // hand with a count of zero.
  if (!c) return {0, std::move(c).error()};
  return (*c)->RemoveIncompleteUploads(ctx, prefix);
}
Result<CloudStorage::StatResult> LazyClient::StatObject(const pellix::Context& ctx, std::string_view key) {
  PX_ASSIGN_OR_RETURN(auto c, Ensure(ctx));
  return c->StatObject(ctx, key);
}
Status LazyClient::Upload(const pellix::Context& ctx, std::string_view key, ReadSeeker& content,
                          const ObjectMetadata& metadata) {
  PX_ASSIGN_OR_RETURN(auto c, Ensure(ctx));
  return c->Upload(ctx, key, content, metadata);
}

// With no client yet, building one already fetches credentials, so Ensure takes the place of a
// refresh and no second request follows.
Status LazyClient::RefreshCredentials(const pellix::Context& ctx) {
  if (auto c = inner_.load()) return c->RefreshCredentials(ctx);
  PX_TRY(Ensure(ctx));
  return pellix::Ok();
}

Status LazyClient::Resync(const pellix::Context& ctx) {
  // Dropped even when there is no client, so that a later Ensure does not build one from the
  // answer cached before the resync.
  cloud_api_->InvalidateCache();
  auto c = inner_.load();
  if (!c) return pellix::Ok();
  // Has to precede the refresh, or the throttle left by a recent one could still apply to it.
  c->ResetRefreshThrottle();
  return c->RefreshCredentials(ctx);
}

// Turns the key id and version in an object's metadata into raw key bytes. The closure shares
// ownership of the API client, so it stays usable after the caller lets go of its pointer.
SSEKeyResolver MakeSSEKeyResolver(std::shared_ptr<CloudAPIClient> api) {
  return [api](const pellix::Context& ctx,
               const std::map<std::string, std::string>& info) -> Result<std::optional<std::string>> {
    auto id = info.find("encrypted-key-id");
    auto ver = info.find("encrypted-key-version");
    // Metadata that names no key is not an error: the empty optional tells the caller that there
    // is nothing to resolve.
    if (id == info.end() || ver == info.end() || id->second.empty()) return std::optional<std::string>();
    std::int64_t version = 0;
    const auto [end, ec] = std::from_chars(ver->second.data(), ver->second.data() + ver->second.size(), version);
    // The whole text must be a number of at least 1: "12" passes, while "", "12x", "0" and "-3"
    // are refused before the key service is asked.
    if (ec != std::errc() || end != ver->second.data() + ver->second.size() || version < 1) {
      return pellix::Failf("invalid encrypted-key-version \"{}\"", ver->second);
    }
    PX_ASSIGN_OR_RETURN(auto material, api->ResolveEncryptionKey(ctx, id->second, version));
    PX_ASSIGN_OR_RETURN(std::string key, DecodeSSEKey(material.key));
    return std::optional<std::string>(std::move(key));
  };
}

CredentialsRefresher MakeCredentialsRefresher(std::shared_ptr<CloudAPIClient> api) {
  return [api](const pellix::Context& ctx) -> Result<CredentialsMaterial> {
    // Without this GetCredentials could answer from its cache and the refresh would bring back the
    // credentials it is meant to replace.
    api->InvalidateCache();
    PX_ASSIGN_OR_RETURN(auto c, api->GetCredentials(ctx));
    CredentialsMaterial m{.key_id = c->application_key_id,
                          .app_key = c->application_key,
                          .upload_metadata = c->required_metadata,
                          .access_level = c->access_level,
                          .access_status = c->access_status,
                          .endpoint = c->endpoint,
                          .bucket = c->bucket,
                          .key_prefix = c->prefix};
    // An empty key is skipped and not decoded, which leaves sse_key_raw at its default.
    if (!c->sse_key.empty()) {
      PX_ASSIGN_OR_RETURN(m.sse_key_raw, DecodeSSEKey(c->sse_key));
    }
    return m;
  };
}

CredentialRefreshLoop::CredentialRefreshLoop(std::shared_ptr<CredentialRefresher> target,
                                             std::chrono::milliseconds interval, pellix::logger::LoggerPtr logger)
    : target_(std::move(target)), interval_(interval), logger_(std::move(logger)) {}

// The thread's lambda uses this object through its captured pointer, so the thread must have ended
// before the members go away.
CredentialRefreshLoop::~CredentialRefreshLoop() { Stop(); }

void CredentialRefreshLoop::Start() {
  if (interval_.count() <= 0 || !target_) return;
  std::lock_guard lock(mu_);
  // cancel_ doubles as the running mark, so a second Start does nothing until Stop has cleared it.
  if (cancel_) return;
  auto [ctx, cancel] = pellix::WithCancel(pellix::Context::Background());
  cancel_ = cancel;
  task_ = std::make_unique<std::jthread>([this, ctx = ctx] {
    // Sleeps before refreshing, so the first refresh comes one full interval after Start. A
    // cancelled context makes SleepFor return false, which ends the loop; a failed refresh is only
    // logged and the next round still comes.
    while (ctx.SleepFor(interval_)) {
      if (auto st = target_->RefreshCredentials(ctx); !st && logger_) {
        logger_->Warn("xqs credential refresh failed: {}", st.error());
      }
    }
  });
  if (logger_) {
    logger_->Info("xqs credential refresh loop started: every {}",
                  std::chrono::duration_cast<std::chrono::seconds>(interval_).count() % 3600 == 0
                      ? fmt::format("{}h0m0s", std::chrono::duration_cast<std::chrono::hours>(interval_).count())
                      : fmt::format("{}s", std::chrono::duration_cast<std::chrono::seconds>(interval_).count()));
  }
}

// Takes both members out under the lock and joins without it, so Start or another Stop is not
// blocked for the length of a running refresh. A repeated call finds both empty. It must not run
// on the loop's own thread, which cannot join itself.
void CredentialRefreshLoop::Stop() {
  std::optional<pellix::CancelFunc> cancel;
  std::unique_ptr<std::jthread> task;
  {
    std::lock_guard lock(mu_);
    cancel.swap(cancel_);
    task.swap(task_);
  }
  // The cancel has to come before the join; otherwise the loop would go on sleeping and
  // refreshing, and the join would not return.
  if (cancel) (*cancel)();
  if (task && task->joinable()) task->join();
}

}  // namespace tavix::xqs::b2
