/*
 * Sends HTTP requests through pooled libcurl easy handles and maps the outcome to a Response or an
 * error. Client::Do copies the options, joins the URL, takes a handle from State, runs Perform and
 * gives the handle back before it decides on another attempt. Perform sets up the handle and a
 * Transfer on its stack; during curl_easy_perform the callbacks fill that Transfer with headers,
 * body or the failure that stopped them. State's mutex guards the options and the idle handles and
 * is not held during a transfer, so requests on several threads run side by side.
 */
#include "pellix/restclient/restclient.h"

#include <algorithm>
#include <mutex>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <curl/curl.h>

namespace pellix::restclient {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

bool Unreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

std::string Escape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // The bytes must be unsigned: a negative char would give a negative index into kHex. Byte 0xC3
  // gives 12 and 3, hence "%C3".
  for (unsigned char c : s) {
    if (Unreserved(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

void GlobalInit() {
  // The static runs the init once, even with several threads constructing clients, and keeps the
  // result, so after a failure later clients throw as well.
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_ALL);
  if (rc != CURLE_OK) throw std::runtime_error("libcurl global init failed");
}

// The URL without its query, for error texts (queries may carry secrets).
std::string_view Redacted(std::string_view url) { return url.substr(0, url.find('?')); }

// One transfer's state, shared with the libcurl callbacks.
struct Transfer {
  const Context* ctx;
  const Request* req;
  CURL* handle;
  std::size_t limit;
  Response resp;
  bool decided = false;  // whether the body goes to the sink is decided on its first byte
  bool to_sink = false;
  // Set by a callback just before it aborts the transfer; Perform returns it in preference to
  // libcurl's own error.
  std::optional<Error> failure;
};

// A body may arrive in several pieces, so its route is chosen on the first piece and kept for the
// rest.
size_t OnWrite(char* data, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  const std::size_t len = size * n;
  if (!t->decided) {
    // The header block precedes the body, so the status and resp.headers are already those of this
    // answer.
    long code = 0;
    curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &code);
    t->to_sink = t->req->sink != nullptr && code >= 200 && code < 300;
    t->decided = true;
    if (t->to_sink) {
      if (auto st = t->req->sink->Begin(code, t->resp.headers); !st) {
        t->failure = Wrap(st.error(), "write response body");
        return CURL_WRITEFUNC_ERROR;
      }
    }
  }
  if (t->to_sink) {
    if (auto st = t->req->sink->Write({data, len}); !st) {
      t->failure = Wrap(st.error(), "write response body");
      return CURL_WRITEFUNC_ERROR;
    }
    return len;
  }
  // A body of exactly the limit passes: with a limit of 1024 and 1000 bytes held, 24 more fit and
  // 25 fail.
  if (t->resp.body.size() + len > t->limit) {
    t->failure = Error(kBodyTooLarge, fmt::format("response body over {} bytes", t->limit));
    return CURL_WRITEFUNC_ERROR;
  }
  t->resp.body.append(data, len);
  return len;
}

size_t OnHeader(char* data, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  const std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new answer begins (after "100 Continue" or a redirect).
    t->resp.headers = Headers();
    return line.size();
  }
  // The blank line that ends the header block has no colon and is skipped. Splitting at the first
  // colon leaves later ones in the value, as in "Host: h:80".
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->resp.headers.Add(Trim(line.substr(0, colon)), Trim(line.substr(colon + 1)));
  }
  return line.size();
}

// Returning 0 tells libcurl that the body has ended, which matches Reader::Read's own end mark.
size_t OnRead(char* buf, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  auto got = t->req->body_reader->Read(std::span<char>(buf, size * n));
  if (!got) {
    t->failure = Wrap(got.error(), "read request body");
    return CURL_READFUNC_ABORT;
  }
  return *got;
}

// A non-zero result aborts the transfer. With no data moving, libcurl calls this about once a
// second, so a cancellation can take that long to show.
int OnProgress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(p)->ctx->Done() ? 1 : 0;
}

// Owns the header lines. libcurl does not copy the list given to CURLOPT_HTTPHEADER, so this
// object has to outlive curl_easy_perform.
struct SList {
  curl_slist* list = nullptr;
  ~SList() { curl_slist_free_all(list); }
  void Append(const std::string& line) {
    if (auto* next = curl_slist_append(list, line.c_str())) list = next;
  }
};

// A context error, an oversized body, a refused header and a reader or sink error are final:
// another attempt would not be made for them.
bool Retryable(const Result<Response>& r) {
  if (r) return r->status == 429 || r->status >= 500;
  return Is(r.error(), kTransport) || Is(r.error(), kTimeout);
}

}  // namespace

Request& Request::Json(const boost::json::value& value) {
  body = boost::json::serialize(value);
  // Set replaces a Content-Type given earlier; one set after this call wins.
  headers.Set("Content-Type", "application/json");
  return *this;
}

Result<boost::json::value> Response::Json() const {
  boost::system::error_code ec;
  auto v = boost::json::parse(body, ec);
  if (ec) return Failf("decode JSON answer (status {}): {}", status, ec.message());
  return v;
}

std::string EscapeSegment(std::string_view segment) { return Escape(segment); }
std::string EscapeQuery(std::string_view value) { return Escape(value); }

std::string EncodeQuery(const Query& query) {
  std::string out;
  for (const auto& [k, v] : query) {
    // After the first pair, out holds at least "=", so the separator is right even for an empty
    // key and value.
    if (!out.empty()) out += '&';
    out += Escape(k);
    out += '=';
    out += Escape(v);
  }
  return out;
}

// Shared by the threads that use one Client. A handle belongs to a single transfer between Acquire
// and Release, since an easy handle must not be used by two threads at once.
struct Client::State {
  std::mutex mu;
  Options options;
  std::vector<CURL*> idle;  // easy handles kept for connection reuse

  CURL* Acquire() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        // Takes the handle returned last, whose connection is the likeliest to be still open.
        CURL* h = idle.back();
        idle.pop_back();
        return h;
      }
    }
    return curl_easy_init();
  }
  void Release(CURL* h) {
    // The reset drops the options, among them pointers into Perform's finished stack frame and a
    // custom method that the next request may not override. It keeps the handle's live
    // connections.
    curl_easy_reset(h);
    std::lock_guard lock(mu);
    // Up to 16 handles stay idle; a further one is destroyed along with its connections.
    if (idle.size() < 16) {
      idle.push_back(h);
      return;
    }
    curl_easy_cleanup(h);
  }
  ~State() {
    for (CURL* h : idle) curl_easy_cleanup(h);
  }
};

Client::Client(Options options) : s_(std::make_unique<State>()) {
  // Has to come before the first curl_easy_init, which Acquire calls on behalf of Do.
  GlobalInit();
  s_->options = std::move(options);
}

// Defined here because unique_ptr needs the complete State to delete it, and the header only
// declares it.
Client::~Client() = default;

Options Client::options() const {
  std::lock_guard lock(s_->mu);
  return s_->options;
}

void Client::SetDefaultHeader(std::string_view name, std::string value) {
  std::lock_guard lock(s_->mu);
  s_->options.default_headers.Set(name, std::move(value));
}

void Client::SetTimeout(Duration timeout) {
  std::lock_guard lock(s_->mu);
  s_->options.timeout = timeout;
}

namespace {

std::string JoinURL(const std::string& base, const Request& req) {
  std::string url;
  if (req.path.starts_with("http://") || req.path.starts_with("https://")) {
    url = req.path;
  } else {
    url = base;
    while (!url.empty() && url.back() == '/') url.pop_back();
    std::string_view path = req.path;
    while (path.starts_with('/')) path.remove_prefix(1);
    if (!path.empty()) {
      url += '/';
      url += path;
    }
  }
  if (!req.query.empty()) {
    // A path such as "/y?z=1" already has a query, so the encoded pairs are added to it with '&'.
    url += url.find('?') == std::string::npos ? '?' : '&';
    url += EncodeQuery(req.query);
  }
  return url;
}

// One attempt of a request.
Result<Response> Perform(CURL* h, const Context& ctx, const Options& opt, const Request& req, const std::string& url) {
  PX_TRY(ctx.Check());
  Transfer t{.ctx = &ctx, .req = &req, .handle = h, .limit = req.max_body_bytes.value_or(opt.max_body_bytes)};

  Duration timeout = req.timeout.value_or(opt.timeout);
  if (auto left = ctx.Remaining()) {
    // Rounds up, so that libcurl does not give up before the deadline: 2.3 ms left becomes 3 ms.
    // The floor of 1 ms matters because libcurl reads 0 as no time-out.
    timeout = std::min(timeout, std::max(Duration(1), std::chrono::ceil<Duration>(*left)));
  }

  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  // Keeps libcurl from using signals for time-outs, which does not work with several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, opt.follow_redirects ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, opt.insecure_skip_verify ? 0L : 1L);
  // The value 2 demands that the certificate names the host being contacted.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, opt.insecure_skip_verify ? 0L : 2L);
  if (!opt.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, opt.ca_file.c_str());
  if (!req.pinned_public_key.empty()) curl_easy_setopt(h, CURLOPT_PINNEDPUBLICKEY, req.pinned_public_key.c_str());
  if (!opt.ca_path.empty()) curl_easy_setopt(h, CURLOPT_CAPATH, opt.ca_path.c_str());
  if (opt.proxy) curl_easy_setopt(h, CURLOPT_PROXY, opt.proxy->c_str());
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opt.connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnWrite);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  // Without this, libcurl leaves OnProgress uncalled and a cancelled context would go unnoticed
  // during the transfer.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);

  SList headers;
  Headers merged = opt.default_headers;
  if (!opt.user_agent.empty() && !merged.Has("User-Agent")) merged.Set("User-Agent", opt.user_agent);
  // All defaults that the request names are removed before any of its fields is added. Deleting
  // and adding in one loop would lose the first of two request fields with the same name.
  for (const auto& [k, v] : req.headers.fields()) merged.Del(k);
  for (const auto& [k, v] : req.headers.fields()) merged.Add(k, v);
  merged.Set("Expect", "");  // no "100-continue" round trip
  const bool has_body = req.body_reader != nullptr || !req.body.empty() || req.method == "POST" ||
                        req.method == "PUT" || req.method == "PATCH";
  if (req.body_reader != nullptr && !req.body_size) merged.Set("Transfer-Encoding", "chunked");
  for (const auto& [k, v] : merged.fields()) {
    // The explicit lengths keep the NUL in the set; a view built from the bare literal would stop
    // in front of it.
    static constexpr std::string_view kBadInName{":\r\n\0", 4};
    static constexpr std::string_view kBadInValue{"\r\n\0", 3};
    if (k.empty() || k.find_first_of(kBadInName) != std::string::npos ||
        v.find_first_of(kBadInValue) != std::string::npos) {
      return Fail(Error(kInvalidHeader, fmt::format("invalid header {:?}", k)));
    }
    // libcurl drops "Name:" lines; "Name;" sends an empty value, except for fields it must drop.
    headers.Append(v.empty() ? k + (pellix::http::EqualFold(k, "Expect") ? ":" : ";") : k + ": " + v);
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);

  if (req.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (has_body) {
    // PUT, PATCH and other methods with a body also go through libcurl's POST mode; CUSTOMREQUEST
    // below then changes just the method name.
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    if (req.body_reader != nullptr) {
      curl_easy_setopt(h, CURLOPT_READFUNCTION, OnRead);
      curl_easy_setopt(h, CURLOPT_READDATA, &t);
      // A size of -1 means unknown and goes with the chunked header set above.
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body_size.value_or(-1)));
    } else {
      // libcurl keeps this pointer without copying, so req must live until the transfer ends. The
      // explicit size lets the body contain NUL bytes.
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    }
    if (req.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    if (req.method != "GET") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  const CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    // The order matters. A callback's failure reaches libcurl as a plain abort, and a passed
    // deadline looks like a time-out, so both causes are looked up before the result code is
    // interpreted.
    if (t.failure) return Fail(*std::move(t.failure));
    if (ctx.Done()) return Fail(ctx.Err());
    const std::string what = fmt::format("{} {}", req.method, Redacted(url));
    const std::string detail = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
    if (rc == CURLE_OPERATION_TIMEDOUT) return Fail(Error(kTimeout, fmt::format("{}: {}", what, detail)));
    return Fail(Error(kTransport, fmt::format("{}: {}", what, detail)));
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &t.resp.status);
  // An empty body never reached the write callback: the sink still hears the answer began.
  if (!t.decided && req.sink != nullptr && t.resp.status >= 200 && t.resp.status < 300) {
    t.decided = t.to_sink = true;
    if (auto st = req.sink->Begin(t.resp.status, t.resp.headers); !st) return Fail(Wrap(st.error(), "write response body"));
  }
  return std::move(t.resp);
}

}  // namespace

std::string Client::BuildURL(const Request& req) const {
  std::lock_guard lock(s_->mu);
  return JoinURL(s_->options.base_url, req);
}

Result<Response> Client::Do(const Context& ctx, Request req) const {
  // One snapshot serves all attempts: a setting changed meanwhile applies from the next Do on.
  const Options opt = options();
  const std::string url = JoinURL(opt.base_url, req);
  // A streamed body can be neither read again nor taken back from the sink.
  const bool streamed = req.body_reader != nullptr || req.sink != nullptr;
  const int retries = streamed ? 0 : std::max(0, req.retries.value_or(opt.retries));
  // With 2 retries there are at most 3 attempts. The wait grows by one step each time, 500 ms and
  // then 1000 ms by default, and the last attempt's result is returned whatever it is.
  for (int attempt = 0;; ++attempt) {
    if (opt.transport) {
      Result<Response> r = opt.transport(req, url);
      if (attempt >= retries || !Retryable(r)) return r;
      if (!ctx.SleepFor(opt.retry_wait * (attempt + 1))) return Fail(ctx.Err());
      continue;
    }
    CURL* h = s_->Acquire();
    if (h == nullptr) return Fail(Error(kTransport, "libcurl: cannot create a handle"));
    Result<Response> r = Perform(h, ctx, opt, req, url);
    // Released before the wait, so other threads can use the handle and its connection in the
    // meantime.
    s_->Release(h);
    if (attempt >= retries || !Retryable(r)) return r;
    if (!ctx.SleepFor(opt.retry_wait * (attempt + 1))) return Fail(ctx.Err());
  }
}

}  // namespace pellix::restclient
