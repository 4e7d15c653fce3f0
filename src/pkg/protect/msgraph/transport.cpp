#include "pkg/protect/msgraph/transport.h"

#include <time.h>

#include <algorithm>
#include <cctype>
#include <limits>
#include <memory>
#include <random>

#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "pellix/http/http.h"
#include "pkg/protect/msgraph/codec.h"
#include "pkg/protect/msgraph/errors.h"

namespace tavix::msgraph {
namespace {

using std::chrono::hours;
using std::chrono::seconds;

// Go-style cleaning of a slash-separated path: empty and "." elements dropped, ".."
// resolved (kept at the front of a relative path), no trailing slash.
std::string CleanPath(std::string_view p) {
  const bool rooted = p.starts_with('/');
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i <= p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg.empty() || seg == ".") {
    } else if (seg == "..") {
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(seg);
      }
    } else {
      out.push_back(seg);
    }
    i = j + 1;
  }
  std::string s = rooted ? "/" : "";
  for (std::size_t k = 0; k < out.size(); ++k) {
    if (k > 0) s += '/';
    s += out[k];
  }
  return s;
}

std::string JoinParts(const std::vector<std::string_view>& parts) {
  if (parts.empty()) return "";
  std::string_view base;
  std::size_t idx = 0;
  if (IsFullURL(parts[0])) {
    base = parts[0];
    idx = 1;
  }
  if (idx == parts.size()) return std::string(base);
  std::string joined;
  for (; idx < parts.size(); ++idx) {
    if (parts[idx].empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += parts[idx];
  }
  std::string path = joined.empty() ? "" : CleanPath(joined);
  if (path.empty() || path.front() != '/') path.insert(0, "/");
  return std::string(base) + path;
}

std::mt19937_64& Random() {
  // Held on the heap: only threads that draw pay for the engine (each thread's
  // thread-local block is set up whole when the thread starts).
  thread_local const auto gen_held = std::make_unique<std::mt19937_64>(std::random_device{}());
  std::mt19937_64& gen = *gen_held;
  return gen;
}

std::optional<std::int64_t> ParseSeconds(std::string_view s) {
  if (s.empty() || s.size() > 18) return std::nullopt;
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

std::optional<std::chrono::system_clock::time_point> ParseHTTPDate(const std::string& s) {
  static const char* const kForms[] = {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"};
  for (const char* form : kForms) {
    struct tm tm {};
    const char* end = ::strptime(s.c_str(), form, &tm);
    if (end == nullptr || *end != '\0') continue;
    const time_t t = ::timegm(&tm);
    if (t == static_cast<time_t>(-1)) continue;
    return std::chrono::system_clock::from_time_t(t);
  }
  return std::nullopt;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// The URL without its query: pre-authenticated addresses carry their credential there.
std::string_view LoggedURL(std::string_view url) { return url.substr(0, url.find('?')); }

pellix::Result<std::string> ReadAll(Reader& reader) {
  std::string out;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    PX_ASSIGN_OR_RETURN(std::size_t n, reader.Read(std::span<char>(buf.data(), buf.size())));
    if (n == 0) return out;
    out.append(buf.data(), n);
  }
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  for (char c : name) {
    const bool ok = std::isalnum(static_cast<unsigned char>(c)) || std::string_view("!#$%&'*+-.^_`|~").find(c) !=
                                                                        std::string_view::npos;
    if (!ok) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
              : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

bool IsFullURL(std::string_view url) {
  return url.size() > 8 && (url.starts_with("http://") || url.starts_with("https://"));
}

std::string JoinURLs(std::initializer_list<std::string_view> parts) {
  return JoinParts(std::vector<std::string_view>(parts));
}

std::string JoinURLs(const std::vector<std::string>& parts) {
  return JoinParts(std::vector<std::string_view>(parts.begin(), parts.end()));
}

std::string EscapePathSegment(std::string_view segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Letters, digits and the characters a path segment may hold as they are ("b!x" drive
  // ids and "user@domain" names stay readable); everything else is percent-encoded.
  static constexpr std::string_view kKept = "-._~!$&'()*+=:@";
  // "." and ".." would be resolved by the path cleaning: all dots are encoded then.
  const bool only_dots = !segment.empty() && segment.find_first_not_of('.') == std::string_view::npos;
  std::string out;
  out.reserve(segment.size());
  for (char ch : segment) {
    const auto c = static_cast<unsigned char>(ch);
    if (!only_dots && ((c < 0x80 && std::isalnum(c) != 0) || kKept.find(ch) != std::string_view::npos)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string OriginOf(std::string_view url) {
  if (!IsFullURL(url)) return "";
  const std::size_t scheme_end = url.find("://") + 3;
  const std::size_t end = url.find_first_of("/?#", scheme_end);
  std::string out(url.substr(0, end));
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

RequestBody RequestBody::Bytes(std::string bytes) {
  RequestBody b;
  b.kind = Kind::kBytes;
  b.data = std::move(bytes);
  return b;
}
RequestBody RequestBody::Text(std::string text) {
  RequestBody b;
  b.kind = Kind::kText;
  b.data = std::move(text);
  return b;
}
RequestBody RequestBody::Stream(std::shared_ptr<Reader> reader) {
  RequestBody b;
  b.kind = Kind::kStream;
  b.stream = std::move(reader);
  return b;
}
RequestBody RequestBody::JSON(boost::json::value value) {
  RequestBody b;
  b.kind = Kind::kJSON;
  b.json = std::move(value);
  return b;
}

// ---- HttpRequest ----

HttpRequest::HttpRequest(std::shared_ptr<const HttpClient> client, std::string method, std::string url)
    : client_(std::move(client)), method_(std::move(method)), url_(std::move(url)) {}

HttpRequest& HttpRequest::SetNotParseResponse(bool on) {
  not_parse_response_ = on;
  return *this;
}
HttpRequest& HttpRequest::SkipAuth() {
  skip_auth_ = true;
  return *this;
}
HttpRequest& HttpRequest::SetResult(ResultDecoder decoder) {
  result_ = std::move(decoder);
  return *this;
}
HttpRequest& HttpRequest::SetHeader(std::string_view name, std::string_view value) {
  headers_[CanonicalHeaderKey(name)] = {std::string(value)};
  return *this;
}
HttpRequest& HttpRequest::SetBody(RequestBody body) {
  body_ = std::move(body);
  cached_body_.reset();
  return *this;
}
HttpRequest& HttpRequest::SetQuery(std::string_view key, std::string_view value) {
  query_[std::string(key)] = {std::string(value)};
  return *this;
}
HttpRequest& HttpRequest::SetTimeout(std::chrono::milliseconds timeout) {
  timeout_ = timeout;
  return *this;
}
HttpRequest& HttpRequest::SetURL(std::string url) {
  url_ = std::move(url);
  return *this;
}

HttpRequest& HttpRequest::SetMaxBodyBytes(std::size_t limit) {
  max_body_bytes_ = limit;
  return *this;
}

HttpRequest HttpRequest::FollowLink(std::string url) const {
  HttpRequest next(client_, method_, std::move(url));
  next.headers_ = headers_;
  next.timeout_ = timeout_;
  next.skip_auth_ = skip_auth_;
  next.max_body_bytes_ = max_body_bytes_;
  return next;
}

pellix::Result<HttpResponse> HttpRequest::Execute(const pellix::Context& ctx) {
  if (not_parse_response_ && result_) return pellix::Failf("response parsing is disabled");
  PX_ASSIGN_OR_RETURN(HttpResponse resp, client_->Do(ctx, *this));
  // The REST client has read the body whole already; a successful body is decoded
  // unless the caller takes it as it is.
  if (resp.IsSuccess() && result_ && !not_parse_response_) {
    if (auto st = result_(resp.Body()); !st) {
      return pellix::Fail(pellix::Wrap(std::move(st).error(), "unmarshal response body failed"));
    }
  }
  return resp;
}

// ---- DefaultRetryPolicy ----

RetryPolicy::Decision DefaultRetryPolicy::Retry(const HttpResponse* response, const pellix::Error* err, int attempt,
                                                Duration elapsed) const {
  if (response != nullptr && response->StatusCode() == 429) {
    if (elapsed >= hours(10)) return {};
    if (auto wait = RetryAfter(*response, std::chrono::system_clock::now())) {
      // A wait reaching past the window would only end in giving up: it stops at its end.
      return {std::min(ProportionalJitter(*wait), Duration(hours(10)) - elapsed), true};
    }
    return {BackoffDuration(seconds(2), seconds(90), attempt), true};
  }
  if (ShouldRetry(response, err, attempt)) return {CalculateDelay(response, attempt), true};
  return {};
}

int DefaultRetryPolicy::MaxRetriesForError(const HttpResponse* response, const pellix::Error* err) {
  if (response != nullptr) {
    switch (response->StatusCode()) {
      case 423:
        return 5;
      case 500:
      case 502:
      case 503:
      case 504:
        return 8;
      default:
        break;
    }
  }
  return err != nullptr ? 5 : 0;
}

bool DefaultRetryPolicy::ShouldRetry(const HttpResponse* response, const pellix::Error* err, int attempt) {
  if (attempt >= MaxRetriesForError(response, err)) return false;
  int status = 0;
  if (err != nullptr) {
    if (pellix::Is(*err, pellix::kCanceled)) return false;
    const LoginErrorResponse* login = AsLoginError(*err);
    if (login == nullptr) return true;
    status = login->status_code;
  } else if (response != nullptr) {
    status = response->StatusCode();
  } else {
    return false;
  }
  switch (status) {
    case 423:
    case 501:
    case 502:
    case 503:
    case 504:
      return true;
    case 500:
      return !IsPermanentServerError(err == nullptr ? response : nullptr);
    default:
      return false;
  }
}

bool DefaultRetryPolicy::IsPermanentServerError(const HttpResponse* response) {
  if (response == nullptr) return false;
  return HasErrorCode(ParseGraphAPIErrorResponse(response->StatusCode(), response->Body()),
                      {"ErrorMimeContentConversionFailed"});
}

Duration DefaultRetryPolicy::CalculateDelay(const HttpResponse* response, int attempt) {
  if (response != nullptr && response->StatusCode() == 423) return BackoffDuration(seconds(5), seconds(20), attempt);
  return BackoffDuration(seconds(1), seconds(30), attempt);
}

Duration DefaultRetryPolicy::BackoffDuration(Duration base, Duration cap, int attempt) {
  attempt = std::max(attempt, 0);
  Duration bound = cap;
  if (base.count() <= 0) {
    bound = Duration(0);
  } else if (attempt < 62 && base.count() <= (cap.count() >> attempt)) {
    bound = std::min(Duration(base.count() << attempt), cap);
  }
  return Jitter(bound);
}

Duration DefaultRetryPolicy::Jitter(Duration n) {
  if (n.count() <= 0) return Duration(0);
  std::uniform_int_distribution<std::int64_t> dist(0, n.count() - 1);
  return Duration(dist(Random()));
}

Duration DefaultRetryPolicy::ProportionalJitter(Duration d) { return d + Jitter(d / 4); }

std::optional<Duration> DefaultRetryPolicy::RetryAfter(const HttpResponse& response,
                                                       std::chrono::system_clock::time_point now) {
  if (!response.Header().Has("Retry-After")) return std::nullopt;
  const std::string value(Trim(response.Header().Get("Retry-After")));
  if (auto secs = ParseSeconds(value)) {
    // A number of seconds beyond what a duration holds is treated as absent.
    constexpr std::int64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max() / 1000000000;
    if (*secs <= 0 || *secs > kMaxSeconds) return std::nullopt;
    return Duration(seconds(*secs));
  }
  if (auto date = ParseHTTPDate(value)) {
    const auto wait = *date - now;
    if (wait > Duration(0)) return std::chrono::duration_cast<Duration>(wait);
  }
  return std::nullopt;
}

std::shared_ptr<RetryPolicy> NewDefaultRetryPolicy() { return std::make_shared<DefaultRetryPolicy>(); }

// ---- HttpClient ----

HttpClient::HttpClient(std::shared_ptr<pellix::restclient::Client> client, std::string base_url,
                       pellix::logger::LoggerPtr logger)
    : client_(std::move(client)), base_url_(std::move(base_url)), logger_(std::move(logger)) {}

HttpRequest HttpClient::R(std::string_view method, std::initializer_list<std::string_view> parts) const {
  return HttpRequest(shared_from_this(), std::string(method), JoinURLs(parts));
}

HttpRequest HttpClient::R(std::string_view method, const std::vector<std::string>& parts) const {
  return HttpRequest(shared_from_this(), std::string(method), JoinURLs(parts));
}

std::shared_ptr<HttpClient> HttpClient::Clone(std::initializer_list<std::string_view> parts) const {
  return Clone(std::vector<std::string>(parts.begin(), parts.end()));
}

std::shared_ptr<HttpClient> HttpClient::Clone(const std::vector<std::string>& parts) const {
  std::string joined = JoinURLs(parts);
  std::string base = IsFullURL(joined) ? joined : JoinURLs({base_url_, joined});
  auto c = std::make_shared<HttpClient>(client_, std::move(base), logger_);
  c->auth_provider_ = auth_provider_;
  c->retry_policy_ = retry_policy_;
  return c;
}

std::string HttpClient::Resolve(std::string_view url) const {
  if (IsFullURL(url)) return std::string(url);
  std::string out = base_url_;
  if (!url.empty() && !url.starts_with('/')) out += '/';
  out += url;
  return out;
}

pellix::Result<HttpResponse> HttpClient::Do(const pellix::Context& ctx, HttpRequest& req) const {
  const std::string url = Resolve(req.url_);
  if (auth_provider_ && !req.skip_auth_ && OriginOf(url) != OriginOf(base_url_)) {
    // Only the host is named: the rest of a link may carry a credential.
    const std::string host = OriginOf(url);
    return pellix::Fail(pellix::Error(
        kErrForeignHost, fmt::format("{}: {}", kErrForeignHost.text(), host.empty() ? "not a full URL" : host)));
  }
  if (!retry_policy_) return DoOnce(ctx, req, url);
  return DoWithRetry(ctx, req, url);
}

pellix::Result<HttpResponse> HttpClient::DoOnce(const pellix::Context& ctx, HttpRequest& req,
                                                const std::string& url) const {
  pellix::restclient::Request out;
  out.method = req.method_;
  out.timeout = req.timeout_;
  out.retries = 0;
  out.max_body_bytes = req.max_body_bytes_;

  // The body of this attempt.
  bool binary = false;
  switch (req.body_.kind) {
    case RequestBody::Kind::kNone:
      break;
    case RequestBody::Kind::kBytes:
      out.body = req.body_.data;
      binary = true;
      break;
    case RequestBody::Kind::kText:
      out.body = req.body_.data;
      break;
    case RequestBody::Kind::kStream:
      if (!req.cached_body_) {
        if (!req.body_.stream) {
          return pellix::Fail(pellix::Wrap(pellix::Error("cache body for retry: no reader"), "get body reader failed"));
        }
        auto all = ReadAll(*req.body_.stream);
        if (!all) {
          return pellix::Fail(pellix::Wrap(pellix::Wrap(std::move(all).error(), "cache body for retry"),
                                           "get body reader failed"));
        }
        req.cached_body_ = std::move(*all);
      }
      out.body = *req.cached_body_;
      binary = true;
      break;
    case RequestBody::Kind::kJSON:
      out.body = boost::json::serialize(req.body_.json);
      break;
  }

  for (const auto& [name, values] : req.headers_) {
    for (const auto& v : values) out.headers.Add(name, v);
  }

  std::string target = url;
  if (!req.query_.empty()) {
    std::vector<std::pair<std::string, std::string>> fields;
    for (const auto& [k, values] : req.query_) {
      for (const auto& v : values) fields.emplace_back(k, v);
    }
    const std::string encoded = codec::FormEncode(std::move(fields));
    const std::size_t q = target.find('?');
    if (q == std::string::npos) {
      target += '?';
    } else if (!Trim(std::string_view(target).substr(q + 1)).empty()) {
      target += '&';
    }
    target += encoded;
  }
  out.path = target;

  if (req.body_.kind != RequestBody::Kind::kNone && !out.headers.Has("Content-Type")) {
    out.headers.Set("Content-Type", binary ? "application/octet-stream" : "application/json");
  }

  if (auth_provider_ && !req.skip_auth_) {
    if (auto st = auth_provider_->Apply(ctx, out); !st) {
      return pellix::Fail(pellix::Wrap(std::move(st).error(), "apply auth failed"));
    }
  }

  PX_ASSIGN_OR_RETURN(auto resp, client_->Do(ctx, std::move(out)));
  return HttpResponse(static_cast<int>(resp.status), std::move(resp.headers), std::move(resp.body));
}

pellix::Result<HttpResponse> HttpClient::DoWithRetry(const pellix::Context& ctx, HttpRequest& req,
                                                     const std::string& url) const {
  const auto start = std::chrono::steady_clock::now();
  for (int attempt = 0;; ++attempt) {
    auto r = DoOnce(ctx, req, url);
    if (r && r->StatusCode() < 400) return r;
    const HttpResponse* resp = r ? &*r : nullptr;
    const pellix::Error* err = r ? nullptr : &r.error();
    const auto elapsed = std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - start);
    const auto decision = retry_policy_->Retry(resp, err, attempt, elapsed);
    if (!decision.retry) return r;
    if (logger_) {
      if (resp != nullptr) {
        logger_->Warn("request failed with status {}, retrying after {} (attempt {}, elapsed {}): {}",
                      resp->StatusCode(), pellix::http::DurationText(decision.delay), attempt + 1,
                      pellix::http::DurationText(elapsed), LoggedURL(url));
      } else {
        logger_->Warn("request failed with error, retrying after {} (attempt {}, elapsed {}): {}, error: {}",
                      pellix::http::DurationText(decision.delay), attempt + 1, pellix::http::DurationText(elapsed),
                      LoggedURL(url), err->message());
      }
    }
    if (!ctx.SleepFor(decision.delay)) {
      return pellix::Fail(pellix::Wrap(ctx.Err(), "request cancelled during retry backoff"));
    }
  }
}

}  // namespace tavix::msgraph
