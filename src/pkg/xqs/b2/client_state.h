// Inside the object-store client: its state and the helpers its operations share.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "pellix/thread/singleflight.h"
#include "pkg/xqs/b2/b2.h"
#include "pkg/xqs/b2/s3wire.h"
#include "pkg/xqs/b2/transport.h"

namespace tavix::xqs::b2 {

// The store's error answer, kept in the chain of mapped errors.
struct S3Answer {
  // HTTP status of the answer, 0 while unset. The operations choose it themselves when the store
  // reports a failure inside a 200 body, which has no status of its own.
  int status = 0;
  std::string code;
  std::string message;
};

// Target holds this by shared pointer, so the key pair can change in place while operations keep
// the same Target. The two strings belong together: take mu for both, or a request could mix an
// old id with a new key.
struct RotatableCreds {
  mutable std::shared_mutex mu;
  std::string key_id;
  std::string app_key;
};

// Endpoint, bucket and key prefix with their credentials; replaced whole when the
// namespace changes.
struct Target {
  std::string endpoint;  // host[:port], no scheme
  bool tls = true;
  std::string bucket;
  // Put directly in front of the caller's key with no separator added: "ns/" and "a" give "ns/a",
  // while "ns" would give "nsa".
  std::string key_prefix;
  std::string region;
  std::shared_ptr<RotatableCreds> creds;
};

struct S3Call {
  std::string method = "GET";
  std::string key;  // full key (prefix included); empty: the bucket
  std::vector<std::pair<std::string, std::string>> query;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Borrowed from the caller, so it must outlive the call. Upload and PutOnce set its position
  // before they hand it over.
  ReadSeeker* body_reader = nullptr;
  // Bytes to send from body_reader. One reader serves many parts, so this can be less than what
  // the reader still holds.
  std::int64_t body_size = -1;
  std::shared_ptr<HttpRequest> request_keepalive;
};

// Keeps the request alive as long as its response (the transfer reads from it).
class KeepRequest final : public HttpResponse {
 public:
  KeepRequest(std::unique_ptr<HttpResponse> inner, std::shared_ptr<HttpRequest> req)
      : inner_(std::move(inner)), req_(std::move(req)) {}
  // The close has to come first. Members are destroyed in reverse order, so req_ would be released
  // before inner_ while a transfer could still be reading from the request.
  ~KeepRequest() override { inner_->Close(); }
  int Status() const override { return inner_->Status(); }
  std::string Header(std::string_view n) const override { return inner_->Header(n); }
  const std::multimap<std::string, std::string>& Headers() const override { return inner_->Headers(); }
  Reader& Body() override { return inner_->Body(); }
  pellix::Result<std::string> ReadAll(std::int64_t limit) override { return inner_->ReadAll(limit); }
  void Close() override { inner_->Close(); }

 private:
  std::unique_ptr<HttpResponse> inner_;
  std::shared_ptr<HttpRequest> req_;
};

// mu covers the session fields. api_url, token and bucket_id count only while authed is true;
// Authorize writes them together, and readers copy them under the lock because another operation
// may re-authorize meanwhile.
struct NativeAuth {
  std::mutex mu;
  std::string key_id, app_key, bucket, api_url, token, bucket_id;
  bool authed = false;
  std::string authorize_url;
};

struct Client::State {
  // Swapped as a whole. An operation loads the pointer and keeps it for the attempt or run, so
  // endpoint, bucket and prefix stay consistent even when a newer target is published in between.
  std::atomic<std::shared_ptr<Target>> target;
  NativeAuth native;
  // Thirty seconds for short work such as stat and delete; the thirty minutes below are for work
  // over a whole prefix. WithDefaultDeadline applies them only if the caller set no deadline,
  // while AbortUploadsOf uses this one directly.
  std::chrono::milliseconds meta_timeout{30000};
  std::chrono::milliseconds request_timeout{1800000};
  SSEKeyResolver sse_key_resolver;
  CredentialsRefresher creds_refresher;
  pellix::thread::SingleFlight<std::string, pellix::Status> refresh_sf;
  std::atomic<std::int64_t> last_refresh_nanos{0};
  std::mutex refresh_mu;
  std::optional<pellix::Error> last_refresh_err;
  std::atomic<std::int64_t> consecutive_refresh_failures{0};
  mutable std::shared_mutex mu;
  std::optional<std::string> sse;
  std::map<std::string, std::string> upload_meta;
  std::string access_level, access_status;
  pellix::logger::LoggerPtr logger;
  double backoff_scale = 1.0;
  bool allow_loopback_api_url = false;
  std::int64_t multipart_threshold = kMultipartThreshold;
  std::int64_t min_part_size = kMinPartSize;
  std::int64_t max_list_rows = kMaxListRows;
  std::unique_ptr<Transport> s3;
  std::unique_ptr<Transport> native_http;

  std::optional<std::string> CurrentSSE() const;
  std::map<std::string, std::string> CurrentUploadMeta() const;
  std::chrono::milliseconds Backoff(int attempt) const;
  pellix::Status Wait(const pellix::Context& ctx, std::chrono::milliseconds d) const;
  // The attempt may run more than once, so it must undo what a failed run left behind, as Upload
  // does by seeking to 0 and ListCommonPrefixes by clearing its output.
  pellix::Status Retry(const pellix::Context& ctx, const std::string& label, const std::function<pellix::Status()>& attempt);
  pellix::Status WithCredRefresh(const pellix::Context& ctx, const std::string& label,
                                 const std::function<pellix::Status()>& attempt);
  pellix::Status RefreshOnce(const pellix::Context& ctx);
  pellix::Status ApplyCredentials(const CredentialsMaterial& m);
  // A failed result means that no answer was obtained. HTTP errors arrive as an ordinary response,
  // so callers have to check Status() and turn it into an error with AnswerError.
  pellix::Result<std::unique_ptr<HttpResponse>> S3(const pellix::Context& ctx, const Target& t, S3Call call);
  static pellix::Error AnswerError(HttpResponse& resp);

  // Operations' inner parts.
  pellix::Result<StatResult> StatSeries(const pellix::Context& ctx, std::string_view key,
                                        const std::optional<std::string>& sse);
  pellix::Result<std::optional<std::string>> ResolveSSEForObject(const pellix::Context& ctx, std::string_view key);
  pellix::Status NativeList(const pellix::Context& ctx, std::string_view prefix, std::optional<std::string>& resume,
                            const ListCallback& callback);
  pellix::Status Authorize(const pellix::Context& ctx, bool force);
  pellix::Status CopySeries(const pellix::Context& ctx, std::string_view src, std::string_view dst, std::int64_t size);
  pellix::Status PutOnce(const pellix::Context& ctx, const Target& t, const std::string& full_key, ReadSeeker& content,
                         std::int64_t size, const ObjectMetadata& meta, const std::optional<std::string>& sse);
  void AbortUploadsOf(const pellix::Context& ctx, const Target& t, const std::string& full_key);
};

bool IsNotPresent(const S3Answer& a);
bool IsAuthStatus(const pellix::Error& err);
bool IsRetryable(const pellix::Error& err);
pellix::Error MapErr(pellix::Error err, const std::string& label);
void AddSSEHeaders(std::vector<std::pair<std::string, std::string>>& h, const std::optional<std::string>& key,
                   bool copy_source);
pellix::Result<std::shared_ptr<Target>> BuildTarget(std::string endpoint, std::string bucket, std::string key_prefix,
                                                    const std::string& key_id, const std::string& app_key);

// A context with the timeout when the caller's has no deadline.
inline std::pair<pellix::Context, std::optional<pellix::CancelFunc>> WithDefaultDeadline(const pellix::Context& ctx,
                                                                                        std::chrono::milliseconds d) {
  // The caller's deadline wins even when it is longer than d, and there is then nothing to cancel.
  // When a cancel function is returned, the caller has to run it once the work is over.
  if (ctx.deadline()) return {ctx, std::nullopt};
  auto [c, cancel] = pellix::WithTimeout(ctx, d);
  return {c, std::move(cancel)};
}

}  // namespace tavix::xqs::b2
