// libcurl exchanges with streamed bodies, shared connections and traffic tracing.
#include "pkg/xqs/b2/transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "pkg/xqs/nettrace/nettrace.h"

namespace tavix::xqs::b2 {

namespace {

using SteadyClock = std::chrono::steady_clock;
// Runs each HTTP exchange on its own thread in libcurl and gives the caller the answer as a
// stream. Open prepares the handle, starts the thread and waits for the final headers or the end
// of the transfer. The body then passes through a buffer that OnWrite fills and Read drains, under
// one mutex and condition variable. Closing, or a done context, makes the callbacks abort the
// transfer, and Close joins the thread before it frees the handle. Exchanges of one Transport
// share DNS results, connections and TLS sessions.
constexpr std::size_t kBufferLimit = 1u << 20;  // bytes of a response held ahead of the reader

std::once_flag g_curl_once;

// The lambda takes unsigned char because std::tolower is undefined for negative values, which
// bytes above 0x7F would be as plain char.
std::string LowerCopy(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Picks the fault kind from the curl code first and from the message text where the code is too
// general. A reset, for example, is recognised only by the word "reset" in the detail.
pellix::Error NetErrorOf(CURLcode rc, const std::string& detail) {
  const std::string lower = LowerCopy(detail);
  NetFaultKind kind = NetFaultKind::kOther;
  if (rc == CURLE_OPERATION_TIMEDOUT) {
    kind = NetFaultKind::kTimeout;
  } else if (rc == CURLE_COULDNT_RESOLVE_HOST || rc == CURLE_COULDNT_RESOLVE_PROXY) {
    kind = NetFaultKind::kNameResolution;
  } else if (rc == CURLE_COULDNT_CONNECT || lower.find("refused") != std::string::npos) {
    kind = NetFaultKind::kConnectionRefused;
  } else if (lower.find("reset") != std::string::npos) {
    kind = NetFaultKind::kConnectionReset;
  }
  return MakeNetError(kind, detail);
}

}  // namespace

// Leaves only the unreserved characters as they are and writes other bytes as upper-case hex, the
// form that request signing expects. A blank becomes "%20", and '/' becomes "%2F" unless
// keep_slash is set, as for a path.
std::string URIEncode(std::string_view s, bool keep_slash) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || (keep_slash && c == '/')) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// What the exchanges of one Transport have in common. libcurl calls Lock and Unlock from the
// transfer threads with this object as user data, so its address must not change while the share
// handle exists.
struct Transport::State {
  TransportOptions opts;
  CURLSH* share = nullptr;
  // One mutex for each kind of shared data, indexed by curl's own constants, so a DNS lookup does
  // not hold up use of the connection cache.
  std::mutex share_mu[CURL_LOCK_DATA_LAST];

  // The access mode is ignored: shared and exclusive requests both take the mutex exclusively.
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* p) {
    static_cast<State*>(p)->share_mu[data].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* p) { static_cast<State*>(p)->share_mu[data].unlock(); }
};

namespace {

// One exchange: the transfer thread and what it hands to the reader.
struct Exchange : HttpResponse, Reader {
  pellix::Context ctx = pellix::Context::Background();
  std::unique_ptr<nettrace::RequestTrace> trace;
  const HttpRequest* req = nullptr;
  std::size_t body_pos = 0;  // in req->body
  std::int64_t body_sent = 0;
  SteadyClock::time_point started;

  std::mutex mu;
  std::condition_variable cv;
  bool headers_done = false;
  bool finished = false;
  bool closed = false;
  bool saw_header = false;
  int status = 0;
  std::multimap<std::string, std::string> headers;
  std::string buf;
  std::size_t buf_off = 0;
  CURLcode rc = CURLE_OK;
  char errbuf[CURL_ERROR_SIZE] = {0};
  // Set in OnRead when the request body cannot be supplied. curl itself only reports that a
  // callback aborted, so the real cause is kept here for Open.
  pellix::Error read_error{"read failed"};
  bool read_failed = false;
  std::thread worker;
  CURL* easy = nullptr;
  curl_slist* hdrs = nullptr;

  ~Exchange() override { Close(); }

  int Status() const override { return status; }
  // Names are stored in lower case, so the argument must be lower case too. One value is returned
  // even if the header was repeated; use Headers for the others.
  std::string Header(std::string_view lower_name) const override {
    auto it = headers.find(std::string(lower_name));
    return it == headers.end() ? "" : it->second;
  }
  const std::multimap<std::string, std::string>& Headers() const override { return headers; }
  Reader& Body() override { return *this; }

  // Blocks until there is data or the transfer is over. Buffered bytes are delivered before an
  // error or the end is reported. A result of 0 means the end of the body, so the caller must pass
  // a span that is not empty.
  pellix::Result<std::size_t> Read(std::span<std::byte> out) override {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return buf_off < buf.size() || finished || closed; });  // the transfer ends on cancellation
    if (buf_off < buf.size()) {
      const std::size_t n = std::min(out.size(), buf.size() - buf_off);
      std::memcpy(out.data(), buf.data() + buf_off, n);
      buf_off += n;
      // The storage is reset only once it is fully read; until then the offset marks the consumed
      // part, which avoids moving bytes on each read.
      if (buf_off == buf.size()) {
        buf.clear();
        buf_off = 0;
      }
      // Wakes OnWrite, which may be waiting for room in the buffer.
      cv.notify_all();
      if (trace) trace->DownBytes(static_cast<std::int64_t>(n));
      return n;
    }
    if (closed && !finished) return pellix::Failf("body closed");
    if (rc == CURLE_OK) return std::size_t{0};
    // A cancelled transfer also ends with a curl error, so the context is asked first and its own
    // error is returned instead of a network fault.
    const bool canceled = ctx.Done();
    if (trace) trace->BodyReadFailed(canceled && pellix::Is(ctx.Err(), pellix::kCanceled));
    if (canceled) return pellix::Fail(ctx.Err());
    const std::string detail = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
    return pellix::Fail(NetErrorOf(rc, detail));
  }

  pellix::Result<std::string> ReadAll(std::int64_t limit) override {
    std::string out;
    std::array<std::byte, 16384> chunk{};
    for (;;) {
      PX_ASSIGN_OR_RETURN(std::size_t n, Read(chunk));
      if (n == 0) return out;
      // Checked before appending, so an answer of exactly limit bytes passes. With a limit of
      // 20000, a full chunk of 16384 fits and a further 4000 bytes fail.
      if (static_cast<std::int64_t>(out.size() + n) > limit) return pellix::Failf("answer larger than {} bytes", limit);
      out.append(reinterpret_cast<const char*>(chunk.data()), n);
    }
  }

  // Stops a running transfer and releases everything. It may be called again, as the destructor
  // does, because each resource is cleared once released.
  void Close() override {
    {
      std::lock_guard lock(mu);
      closed = true;
    }
    cv.notify_all();
    // The join must come before the clean-up: until the thread ends, curl still uses the handle,
    // the header list and this object. The notify above wakes a blocked OnWrite, and OnProgress
    // ends a transfer that is moving no data.
    if (worker.joinable()) worker.join();
    if (easy != nullptr) {
      curl_easy_cleanup(easy);
      easy = nullptr;
    }
    if (hdrs != nullptr) {
      curl_slist_free_all(hdrs);
      hdrs = nullptr;
    }
    if (trace) {
      trace->Closed();
      trace.reset();
    }
  }

  // Called on the transfer thread after curl_easy_perform. curl's times all count from the start
  // of the transfer, so each phase is a difference: DNS at 12 ms and connect at 30 ms report 18 ms
  // for connecting.
  void Timings() {
    if (!trace) return;
    long connects = 0;
    curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &connects);
    trace->Connection(connects == 0);
    // No new connection means a reused one, which has no connection phases to report.
    if (connects == 0) return;
    curl_off_t dns = 0, conn = 0, app = 0;
    curl_easy_getinfo(easy, CURLINFO_NAMELOOKUP_TIME_T, &dns);
    curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &conn);
    curl_easy_getinfo(easy, CURLINFO_APPCONNECT_TIME_T, &app);
    trace->DNS(std::chrono::microseconds(dns));
    if (conn > 0) trace->Connect(std::chrono::microseconds(conn - dns));
    // The TLS time stays 0 for plain HTTP, so no handshake is reported then.
    if (app > 0) trace->TLS(std::chrono::microseconds(app - conn));
  }

  // curl calls this once for each header line, including the status line and the blank line that
  // ends a block.
  static size_t OnHeader(char* data, size_t size, size_t n, void* p) {
    auto* x = static_cast<Exchange*>(p);
    const std::string_view line(data, size * n);
    const auto now = SteadyClock::now();
    if (!x->saw_header) {
      x->saw_header = true;
      if (x->trace) {
        // Without a body OnRead has no bytes to time, so the moment just before the transfer began
        // serves as the end of both headers and request.
        if (x->req->body_reader == nullptr && x->req->body.empty()) {
          curl_off_t pre = 0;
          curl_easy_getinfo(x->easy, CURLINFO_PRETRANSFER_TIME_T, &pre);
          x->trace->HeadersWritten(x->started + std::chrono::microseconds(pre));
          x->trace->RequestWritten(x->started + std::chrono::microseconds(pre));
        } else {
          x->trace->RequestWritten(now);
        }
        x->trace->FirstResponseByte(now);
      }
    }
    std::lock_guard lock(x->mu);
    if (line.starts_with("HTTP/")) {
      // A new status line starts a new block, so headers of an interim answer such as 100 do not
      // mix with those of the final one.
      x->headers.clear();
      const auto sp = line.find(' ');
      // Takes the three characters after the first blank: "HTTP/1.1 404 Not Found" gives 404. A
      // line without a blank gives 0.
      x->status = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
      return size * n;
    }
    if (line == "\r\n" || line == "\n") {
      // A 1xx block is not the answer; Open keeps waiting until a block with status 200 or more is
      // complete.
      if (x->status >= 200) {
        x->headers_done = true;
        if (x->trace) x->trace->Status(x->status);
        x->cv.notify_all();
      }
      return size * n;
    }
    const auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string name = LowerCopy(line.substr(0, colon));
      std::string_view v = line.substr(colon + 1);
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ')) v.remove_suffix(1);
      x->headers.emplace(std::move(name), std::string(v));
    }
    return size * n;
  }

  static size_t OnWrite(char* data, size_t size, size_t n, void* p) {
    auto* x = static_cast<Exchange*>(p);
    std::unique_lock lock(x->mu);
    // Holds the transfer back while 1 MiB or more is unread, so a slow reader slows the download.
    // The test comes before the append, so the unread part can pass the limit by one chunk.
    while (!(x->buf.size() - x->buf_off < kBufferLimit || x->closed || x->ctx.Done())) {
      // A cancelled context does not signal cv, so the wait is cut into steps of 100 ms to notice
      // it.
      x->cv.wait_for(lock, std::chrono::milliseconds(100));
    }
    // Returning less than was offered makes curl abort the transfer with a write error.
    if (x->closed || x->ctx.Done()) return 0;
    x->buf.append(data, size * n);
    x->cv.notify_all();
    return size * n;
  }

  // Supplies the request body from the reader if there is one, else from the string. Returning 0
  // tells curl that the body is complete.
  static size_t OnRead(char* out, size_t size, size_t n, void* p) {
    auto* x = static_cast<Exchange*>(p);
    const std::size_t want = size * n;
    std::size_t got = 0;
    if (x->req->body_reader != nullptr) {
      // Never asks the reader for more than the announced size, even if it holds more. At 0 left,
      // got stays 0 and the body ends.
      const std::int64_t left = x->req->body_size - x->body_sent;
      if (left > 0) {
        auto r = x->req->body_reader->Read(
            std::span<std::byte>(reinterpret_cast<std::byte*>(out), std::min<std::size_t>(want, static_cast<std::size_t>(left))));
        if (!r) {
          std::lock_guard lock(x->mu);
          x->read_failed = true;
          x->read_error = std::move(r).error();
          return CURL_READFUNC_ABORT;
        }
        got = *r;
        // The reader ran dry before body_size bytes were sent. Returning 0 would look like a
        // normal end to curl, so the upload is aborted with the number of missing bytes.
        if (got == 0) {
          std::lock_guard lock(x->mu);
          x->read_failed = true;
          x->read_error = pellix::Errorf("content ended {} bytes early", left);
          return CURL_READFUNC_ABORT;
        }
      }
    } else {
      got = std::min(want, x->req->body.size() - x->body_pos);
      std::memcpy(out, x->req->body.data() + x->body_pos, got);
      x->body_pos += got;
    }
    if (x->trace && x->body_sent == 0 && got > 0) {
      curl_off_t pre = 0;
      curl_easy_getinfo(x->easy, CURLINFO_PRETRANSFER_TIME_T, &pre);
      x->trace->HeadersWritten(pre > 0 ? x->started + std::chrono::microseconds(pre) : SteadyClock::now());
    }
    x->body_sent += static_cast<std::int64_t>(got);
    if (x->trace) {
      x->trace->UpBytes(static_cast<std::int64_t>(got));
      if (got == 0) x->trace->RequestWritten(SteadyClock::now());
    }
    return got;
  }

  // A nonzero result aborts the transfer. curl also calls this while no data moves, so a stalled
  // exchange still notices Close or a cancelled context.
  static int OnProgress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* x = static_cast<Exchange*>(p);
    std::lock_guard lock(x->mu);
    return (x->closed || x->ctx.Done()) ? 1 : 0;
  }
};

}  // namespace

Transport::Transport(TransportOptions options) : s_(std::make_shared<State>()) {
  // Global initialisation is done once per process, before the first curl handle is made.
  std::call_once(g_curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  s_->opts = options;
  s_->share = curl_share_init();
  // The lock functions must be in place before handles on several threads use the share.
  curl_share_setopt(s_->share, CURLSHOPT_LOCKFUNC, &State::Lock);
  curl_share_setopt(s_->share, CURLSHOPT_UNLOCKFUNC, &State::Unlock);
  curl_share_setopt(s_->share, CURLSHOPT_USERDATA, s_.get());
  curl_share_setopt(s_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(s_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(s_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

Transport::~Transport() {
  // libcurl refuses to free a share that handles still use, so responses must be closed before
  // their Transport is destroyed.
  if (s_->share != nullptr) curl_share_cleanup(s_->share);
}

// Returns once the final headers are in, with the body still arriving. An HTTP error status is a
// normal response here; only a missing answer is a failure.
pellix::Result<std::unique_ptr<HttpResponse>> Transport::Open(const pellix::Context& ctx, const HttpRequest& req) {
  if (ctx.Done()) return pellix::Fail(ctx.Err());
  auto x = std::make_unique<Exchange>();
  x->ctx = ctx;
  // Kept as a pointer and read by the transfer thread, possibly after Open has returned, so the
  // request must live until the response is closed.
  x->req = &req;
  x->easy = curl_easy_init();
  if (x->easy == nullptr) return pellix::Fail(MakeNetError(NetFaultKind::kOther, "libcurl: cannot create a handle"));

  std::string host, path, query;
  {
    std::string_view u = req.url;
    const auto sep = u.find("://");
    std::string_view rest = sep == std::string_view::npos ? u : u.substr(sep + 3);
    const auto slash = rest.find('/');
    host = std::string(rest.substr(0, slash));
    std::string_view pq = slash == std::string_view::npos ? "/" : rest.substr(slash);
    const auto q = pq.find('?');
    path = std::string(pq.substr(0, q));
    if (q != std::string_view::npos) query = std::string(pq.substr(q + 1));
  }
  x->trace = nettrace::RequestTrace::Begin(ctx, req.method, host, path, query);

  CURL* e = x->easy;
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_SHARE, s_->share);
  // Keeps curl from using signals for timeouts, which is necessary when transfers run on several
  // threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, x->errbuf);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(s_->opts.connect_timeout.count()));
  if (s_->opts.total_timeout.count() > 0) {
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(s_->opts.total_timeout.count()));
  }
  if (auto dl = ctx.deadline()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*dl - pellix::Context::Clock::now());
    // At least 1, because curl reads a timeout of 0 as no limit, which would let a deadline that
    // has just passed run on forever.
    const long ms = std::max<long>(1, static_cast<long>(left.count()));
    // The shorter limit wins: with a total of 30000 ms and 5000 ms left to the deadline, 5000 is
    // set.
    if (s_->opts.total_timeout.count() == 0 || ms < s_->opts.total_timeout.count()) {
      curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, ms);
    }
  }
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, 30L);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
  curl_easy_setopt(e, CURLOPT_MAXCONNECTS, s_->opts.max_idle_per_host);
  curl_easy_setopt(e, CURLOPT_EXPECT_100_TIMEOUT_MS, 1000L);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Exchange::OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, x.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Exchange::OnWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, x.get());
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Exchange::OnProgress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, x.get());

  const bool has_body = req.body_reader != nullptr || !req.body.empty();
  // The reader takes precedence over the string, as in OnRead. A negative size counts as 0 and
  // sends an empty body.
  const std::int64_t body_size = req.body_reader != nullptr ? std::max<std::int64_t>(req.body_size, 0)
                                                            : static_cast<std::int64_t>(req.body.size());
  if (req.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (req.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    // PUT and POST take the upload path even without a body, so that a length of 0 is announced.
    // Other methods, such as DELETE, use it only when they have content.
    if (has_body || req.method == "PUT" || req.method == "POST") {
      curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(e, CURLOPT_READFUNCTION, &Exchange::OnRead);
      curl_easy_setopt(e, CURLOPT_READDATA, x.get());
      curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(body_size));
    }
  }
  bool has_expect = false;
  for (const auto& [k, v] : req.headers) {
    // A line break in a name or value, or a colon in a name, would change how the header block is
    // read, so the request is refused before anything is sent.
    if (k.find_first_of("\r\n:") != std::string::npos || v.find_first_of("\r\n") != std::string::npos) {
      return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, fmt::format("header {} would break the request", k)));
    }
    if (LowerCopy(k) == "expect") has_expect = true;
    x->hdrs = curl_slist_append(x->hdrs, fmt::format("{}: {}", k, v).c_str());
  }
  // An empty "Expect:" removes the header that curl adds by itself to larger uploads, which could
  // cost a wait for a 100 answer. A caller's own Expect header is kept.
  if (!has_expect) x->hdrs = curl_slist_append(x->hdrs, "Expect:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, x->hdrs);

  // Set before the thread starts, since the callbacks add curl's relative times to it.
  x->started = SteadyClock::now();
  Exchange* raw = x.get();
  // The thread holds a plain pointer. That works because the Exchange stays in place on the heap
  // when its unique_ptr is moved to the caller, and Close joins the thread before the object goes
  // away.
  raw->worker = std::thread([raw] {
    const CURLcode rc = curl_easy_perform(raw->easy);
    raw->Timings();
    std::lock_guard lock(raw->mu);
    raw->rc = rc;
    raw->finished = true;
    raw->cv.notify_all();
  });

  std::unique_lock lock(x->mu);
  auto answered = [&] { return x->headers_done || x->finished; };
  if (s_->opts.header_timeout.count() > 0) {
    if (!x->cv.wait_for(lock, s_->opts.header_timeout, answered)) {
      lock.unlock();
      auto trace = std::move(x->trace);
      x->Close();
      if (trace) trace->RoundTripFailed(false);
      return pellix::Fail(MakeNetError(NetFaultKind::kTimeout, "timeout awaiting response headers"));
    }
  } else {
    x->cv.wait(lock, answered);
  }
  // A transfer that fails after its headers still counts as answered; the error then comes out of
  // Read, after the bytes that did arrive.
  if (x->headers_done && !(x->finished && x->rc != CURLE_OK && x->status == 0)) {
    lock.unlock();
    return std::unique_ptr<HttpResponse>(std::move(x));
  }
  // No answer.
  const CURLcode rc = x->rc;
  // Copied out because Close and the end of this function release the exchange that holds them.
  const bool read_failed = x->read_failed;
  pellix::Error read_error = x->read_error;
  const std::string detail = x->errbuf[0] != '\0' ? x->errbuf : curl_easy_strerror(rc);
  lock.unlock();
  // Taken out first so that Close does not report a normal closing; the trace gets the failed
  // round trip instead.
  auto trace = std::move(x->trace);
  x->Close();
  const bool canceled = ctx.Done();
  if (trace) trace->RoundTripFailed(canceled && pellix::Is(ctx.Err(), pellix::kCanceled));
  // The most specific cause comes first: a failed request body, then cancellation, then curl's own
  // code, which for the first two would only say that a callback aborted.
  if (read_failed) return pellix::Fail(pellix::Wrap(std::move(read_error), "read request body"));
  if (canceled) return pellix::Fail(ctx.Err());
  if (rc == CURLE_OK) return pellix::Fail(MakeNetError(NetFaultKind::kOther, "no answer"));
  return pellix::Fail(NetErrorOf(rc, detail));
}

}  // namespace tavix::xqs::b2
