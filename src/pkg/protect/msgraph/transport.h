// The HTTP layer under every Graph request: URL resolution against the client's base
// address, building the request (query options, headers, body, default content type),
// authorisation by the auth provider, sending through the toolkit's REST client, and the
// throttling-aware retries of DefaultRetryPolicy.
//
// A failed status is no error at this layer: Execute returns the response whatever its
// status, and the request builders (request.h) turn failures into the values of errors.h.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "pellix/context.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"
#include "pellix/restclient/restclient.h"

namespace tavix::msgraph {

using Duration = std::chrono::nanoseconds;
using Headers = pellix::restclient::Headers;
// A request body read in steps; 0 from Read means its end.
using Reader = pellix::restclient::Reader;

// Time-outs of one exchange: JSON requests get the short one, content transfers (file
// ranges, upload chunks, MIME text) the long one.
inline constexpr std::chrono::milliseconds kRequestTimeout{std::chrono::seconds(30)};
inline constexpr std::chrono::milliseconds kTransferTimeout{std::chrono::minutes(10)};
// Bodies held in memory: JSON answers up to the REST client's limit, content (a message's
// MIME text, exported items) up to this.
inline constexpr std::size_t kMaxContentBytes = std::size_t{256} << 20;

class HttpClient;

// An authorised request was aimed at another host than the client's base address.
inline constexpr pellix::Sentinel kErrForeignHost{"refusing to send the Graph token to another host"};

// "Content-Type" from "content-type": every word capitalised.
std::string CanonicalHeaderKey(std::string_view name);

// True when longer than 8 characters and beginning with "http://" or "https://".
bool IsFullURL(std::string_view url);
// A leading full URL is the base; the other parts are joined as one cleaned, rooted
// path. A full URL alone is returned unchanged (its query kept byte for byte); no parts
// give "".
std::string JoinURLs(std::initializer_list<std::string_view> parts);
std::string JoinURLs(const std::vector<std::string>& parts);
// One path segment from a value Graph handed out (an item, message or folder id): escaped
// so that its slashes, dots and reserved characters cannot change the path it is put in.
std::string EscapePathSegment(std::string_view segment);
// "scheme://host[:port]" of a full URL, lower-cased; "" for anything else.
std::string OriginOf(std::string_view url);

// Adds authorisation to an outgoing request.
class AuthProvider {
 public:
  virtual ~AuthProvider() = default;
  [[nodiscard]] virtual pellix::Status Apply(const pellix::Context& ctx, pellix::restclient::Request& req) = 0;
};

// A request body: none, bytes (application/octet-stream), text (application/json unless
// a type is set), a stream (read once, kept and resent on retries) or a JSON value
// (serialised on every attempt).
struct RequestBody {
  enum class Kind { kNone, kBytes, kText, kStream, kJSON };
  Kind kind = Kind::kNone;
  std::string data;
  std::shared_ptr<Reader> stream;
  boost::json::value json;

  static RequestBody Bytes(std::string bytes);
  static RequestBody Text(std::string text);
  static RequestBody Stream(std::shared_ptr<Reader> reader);
  static RequestBody JSON(boost::json::value value);
};

// A received answer with its whole body.
class HttpResponse {
 public:
  HttpResponse() = default;
  HttpResponse(int status, Headers headers, std::string body)
      : status_(status), headers_(std::move(headers)), body_(std::move(body)) {}

  bool IsSuccess() const { return status_ >= 200 && status_ <= 299; }
  int StatusCode() const { return status_; }
  const Headers& Header() const { return headers_; }
  const std::string& Body() const { return body_; }
  std::string String() const { return body_; }

 private:
  int status_ = 0;
  Headers headers_;
  std::string body_;
};

// One request being built and sent; made by HttpClient::R.
class HttpRequest {
 public:
  // Decodes a successful JSON body into the caller's target.
  using ResultDecoder = std::function<pellix::Status(std::string_view body)>;

  HttpRequest(std::shared_ptr<const HttpClient> client, std::string method, std::string url);

  HttpRequest& SetNotParseResponse(bool on);
  HttpRequest& SkipAuth();
  HttpRequest& SetResult(ResultDecoder decoder);
  // Stored under the canonical form of the name, replacing earlier values.
  HttpRequest& SetHeader(std::string_view name, std::string_view value);
  HttpRequest& SetBody(RequestBody body);
  // Replaces the values of a query option.
  HttpRequest& SetQuery(std::string_view key, std::string_view value);
  // The time-out of each attempt (kRequestTimeout unless set).
  HttpRequest& SetTimeout(std::chrono::milliseconds timeout);
  HttpRequest& SetURL(std::string url);
  // The limit of the answer's body (the REST client's unless set).
  HttpRequest& SetMaxBodyBytes(std::size_t limit);
  // A new request on the same client with the same method, headers and time-out, an
  // empty query and `url` (a next link, used as received).
  HttpRequest FollowLink(std::string url) const;

  // Sends (with retries when the client has a policy) and reads the body; decodes a
  // successful body into the result. "response parsing is disabled",
  // "read response body failed: %w", "unmarshal response body failed: %w", or the
  // error of Do unchanged.
  [[nodiscard]] pellix::Result<HttpResponse> Execute(const pellix::Context& ctx);

  const std::string& method() const { return method_; }
  const std::string& url() const { return url_; }
  const std::map<std::string, std::vector<std::string>>& query() const { return query_; }
  const std::map<std::string, std::vector<std::string>>& headers() const { return headers_; }
  const std::shared_ptr<const HttpClient>& client() const { return client_; }
  bool skip_auth() const { return skip_auth_; }
  std::chrono::milliseconds timeout() const { return timeout_; }

 private:
  friend class HttpClient;
  std::shared_ptr<const HttpClient> client_;
  std::string method_;
  std::string url_;
  std::map<std::string, std::vector<std::string>> query_;
  std::map<std::string, std::vector<std::string>> headers_;
  RequestBody body_;
  ResultDecoder result_;
  bool not_parse_response_ = false;
  bool skip_auth_ = false;
  std::optional<std::string> cached_body_;
  std::chrono::milliseconds timeout_ = kRequestTimeout;
  std::optional<std::size_t> max_body_bytes_;
};

// Decides whether a failed exchange is tried again, and after how long. `response` is
// null when there was none, `err` null when there was no error; `attempt` counts the
// retries made so far (0 for the first failure).
class RetryPolicy {
 public:
  struct Decision {
    Duration delay{0};
    bool retry = false;
  };
  virtual ~RetryPolicy() = default;
  virtual Decision Retry(const HttpResponse* response, const pellix::Error* err, int attempt,
                         Duration elapsed) const = 0;
};

// The one retry policy: 429 after Retry-After (or backoff) for up to 10 hours; 423 five
// times; 500 (unless permanent), 502, 503, 504 eight times; transport failures and
// token requests that failed with a retryable status five times.
class DefaultRetryPolicy final : public RetryPolicy {
 public:
  Decision Retry(const HttpResponse* response, const pellix::Error* err, int attempt,
                 Duration elapsed) const override;

  // The building blocks, open for tests.
  static bool ShouldRetry(const HttpResponse* response, const pellix::Error* err, int attempt);
  static int MaxRetriesForError(const HttpResponse* response, const pellix::Error* err);
  static bool IsPermanentServerError(const HttpResponse* response);
  static Duration CalculateDelay(const HttpResponse* response, int attempt);
  // Uniform below min(base * 2^attempt, cap).
  static Duration BackoffDuration(Duration base, Duration cap, int attempt);
  static Duration Jitter(Duration n);
  static Duration ProportionalJitter(Duration d);
  // The wait a 429's "Retry-After" asks for (seconds or an HTTP date), if it asks one.
  static std::optional<Duration> RetryAfter(const HttpResponse& response,
                                            std::chrono::system_clock::time_point now);
};
std::shared_ptr<RetryPolicy> NewDefaultRetryPolicy();

// Shared by all requests of a client and its clones; set up once, then only read.
class HttpClient : public std::enable_shared_from_this<HttpClient> {
 public:
  HttpClient(std::shared_ptr<pellix::restclient::Client> client, std::string base_url,
             pellix::logger::LoggerPtr logger);

  // A new request on this client: url = JoinURLs(parts).
  HttpRequest R(std::string_view method, std::initializer_list<std::string_view> parts) const;
  HttpRequest R(std::string_view method, const std::vector<std::string>& parts) const;
  // The same settings on another base: the parts when they form a full URL, else the
  // current base followed by them.
  std::shared_ptr<HttpClient> Clone(std::initializer_list<std::string_view> parts) const;
  std::shared_ptr<HttpClient> Clone(const std::vector<std::string>& parts) const;
  // Resolves the URL and sends, with retries when a policy is installed. Transport
  // errors of the REST client pass through unchanged. A request that would carry the
  // token to another host than the base URL's (a next or delta link naming a foreign
  // host) is refused before anything is sent: kErrForeignHost.
  [[nodiscard]] pellix::Result<HttpResponse> Do(const pellix::Context& ctx, HttpRequest& req) const;

  // Set-up only (not synchronised).
  void set_auth_provider(std::shared_ptr<AuthProvider> p) { auth_provider_ = std::move(p); }
  void set_retry_policy(std::shared_ptr<RetryPolicy> p) { retry_policy_ = std::move(p); }
  void set_logger(pellix::logger::LoggerPtr l) { logger_ = std::move(l); }
  void set_base_url(std::string url) { base_url_ = std::move(url); }

  const std::shared_ptr<pellix::restclient::Client>& client() const { return client_; }
  const std::shared_ptr<AuthProvider>& auth_provider() const { return auth_provider_; }
  const std::shared_ptr<RetryPolicy>& retry_policy() const { return retry_policy_; }
  const pellix::logger::LoggerPtr& logger() const { return logger_; }
  const std::string& base_url() const { return base_url_; }

  // The absolute URL a request URL goes to (before its query options).
  std::string Resolve(std::string_view url) const;

 private:
  pellix::Result<HttpResponse> DoOnce(const pellix::Context& ctx, HttpRequest& req, const std::string& url) const;
  pellix::Result<HttpResponse> DoWithRetry(const pellix::Context& ctx, HttpRequest& req,
                                           const std::string& url) const;

  std::shared_ptr<pellix::restclient::Client> client_;
  std::shared_ptr<AuthProvider> auth_provider_;
  std::shared_ptr<RetryPolicy> retry_policy_;
  std::string base_url_;
  pellix::logger::LoggerPtr logger_;
};

}  // namespace tavix::msgraph
