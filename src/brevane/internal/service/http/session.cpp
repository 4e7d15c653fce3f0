// One connection's HTTP/1.1 loop: Beast's parser reads requests from the connection's
// bytes; responses are framed here (fixed length, chunked, or up to the close).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>
#include <stdexcept>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "brevane/internal/service/http/engine_internal.h"

namespace brevane::service::http {

namespace bhttp = boost::beast::http;
using pellix::Fail;
using pellix::Failf;
using pellix::Ok;
using pellix::Result;
using pellix::Status;
using pellix::http::Headers;
using pellix::http::Request;

namespace {

using Parser = bhttp::request_parser<bhttp::buffer_body>;

constexpr std::size_t kReadBuffer = 64 << 10;
constexpr std::size_t kResponseBuffer = 64 << 10;
constexpr std::size_t kMaxDrain = 256 << 10;

// The Date header's value, formatted once a second per worker.
const std::string& HTTPDate() {
  thread_local std::time_t last = 0;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != last) {
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    text = buf;
    last = now;
  }
  return text;
}

// The bytes read from the connection and not yet given to the parser. The parser takes
// a header's fields only once they are whole, so the buffer grows to hold up to `max`
// bytes (the header limit) before the parser can answer 431.
class Input {
 public:
  Input(Conn& conn, std::size_t max) : conn_(conn), buf_(kReadBuffer), max_(std::max(max, kReadBuffer)) {}

  std::size_t pending() const { return end_ - beg_; }
  boost::asio::const_buffer data() const { return {buf_.data() + beg_, end_ - beg_}; }
  void Consume(std::size_t n) { beg_ += n; }

  // Reads more; false at the end of the stream.
  Result<bool> Fill(Deadline d) {
    if (beg_ == end_) beg_ = end_ = 0;
    if (end_ == buf_.size()) {
      std::memmove(buf_.data(), buf_.data() + beg_, end_ - beg_);
      end_ -= beg_;
      beg_ = 0;
    }
    if (end_ == buf_.size()) {
      if (buf_.size() >= max_) return Failf("http: request data beyond {} bytes not taken by the parser", max_);
      buf_.resize(std::min(buf_.size() * 2, max_));
    }
    PX_ASSIGN_OR_RETURN(std::size_t n, conn_.Read(buf_.data() + end_, buf_.size() - end_, d));
    end_ += n;
    return n > 0;
  }

 private:
  Conn& conn_;
  std::vector<char> buf_;
  std::size_t max_;
  std::size_t beg_ = 0, end_ = 0;
};

// The request body, pulled from the parser as the handler reads.
class ParserBody final : public pellix::http::BodyReader {
 public:
  ParserBody(Parser& p, Input& in, Conn& conn, std::chrono::milliseconds idle, bool expect_continue,
             const bool& response_started)
      : p_(p), in_(in), conn_(conn), idle_(idle), expect_continue_(expect_continue), response_started_(response_started) {}

  Result<std::size_t> Read(char* out, std::size_t size) override {
    if (p_.is_done() || size == 0) return 0;
    if (expect_continue_ && !response_started_ && !continue_sent_) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      PX_TRY(conn_.Write(kContinue.data(), kContinue.size(), Clock::now() + idle_));
    }
    continue_sent_ = true;
    auto& body = p_.get().body();
    for (;;) {
      body.data = out;
      body.size = size;
      if (in_.pending() > 0) {
        boost::system::error_code ec;
        std::size_t used = p_.put(in_.data(), ec);
        in_.Consume(used);
        if (ec && ec != bhttp::error::need_buffer && ec != bhttp::error::need_more) {
          return Failf("http: read body: {}", ec.message());
        }
        std::size_t produced = size - body.size;
        if (produced > 0 || p_.is_done()) return produced;
        if (used > 0 && ec != bhttp::error::need_more) continue;
      }
      PX_ASSIGN_OR_RETURN(bool more, in_.Fill(Clock::now() + idle_));
      if (!more) {
        // The end of the stream ends a body without declared length (HTTP/1.0 style).
        boost::system::error_code ec;
        p_.put_eof(ec);
        if (ec) return Failf("http: read body: unexpected EOF");
        return 0;
      }
    }
  }

  bool continue_sent() const { return continue_sent_; }

 private:
  Parser& p_;
  Input& in_;
  Conn& conn_;
  std::chrono::milliseconds idle_;
  bool expect_continue_;
  const bool& response_started_;
  bool continue_sent_ = false;
};

enum class Framing { kNone, kLength, kChunked, kClose };

class ConnWriter final : public pellix::http::ResponseWriter {
 public:
  ConnWriter(Conn& conn, Input& in, bool tls, std::chrono::milliseconds idle, int version, bool head, bool keep_alive)
      : conn_(conn), in_(in), tls_(tls), idle_(idle), version_(version), head_(head), keep_alive_(keep_alive) {}

  Result<pellix::http::HijackedConn> Hijack() override {
    if (tls_) return Failf("http: a TLS connection cannot be taken over");
    if (sent_ || hijacked_) return Failf("http: the response has begun; the connection cannot be taken over");
    int fd = ::fcntl(conn_.fd(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return Failf("http: take over the connection: {}", std::strerror(errno));
    // Handed over in blocking mode, as a plain socket.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    hijacked_ = true;
    pellix::http::HijackedConn out{fd, std::string(static_cast<const char*>(in_.data().data()), in_.pending())};
    in_.Consume(in_.pending());
    return out;
  }
  bool hijacked() const { return hijacked_; }

  Headers& Header() override { return headers_; }
  void WriteHeader(int status) override {
    if (status_ != 0) return;
    if (status < 100 || status > 999) status = 500;
    status_ = status;
  }
  bool HeaderWritten() const override { return status_ != 0; }
  int StatusCode() const override { return status_; }

  Status Write(std::string_view data) override {
    if (status_ == 0) WriteHeader(200);
    if (failed_) return Fail(*failed_);
    if (!sent_ && buffer_.size() + data.size() <= kResponseBuffer) {
      buffer_.append(data);
      return Ok();
    }
    PX_TRY(Check(SendHead(false)));
    return Check(Body(data));
  }

  Status WriteFile(int fd, std::uint64_t offset, std::uint64_t length) override {
    if (status_ == 0) WriteHeader(200);
    if (failed_) return Fail(*failed_);
    PX_TRY(Check(SendHead(false)));
    if (framing_ == Framing::kNone || length == 0) return Ok();
    PX_TRY(Check(Counted(length)));
    if (framing_ == Framing::kChunked) {
      std::string size = fmt::format("{:x}\r\n", length);
      PX_TRY(Check(conn_.Write(size.data(), size.size(), Clock::now() + idle_)));
    }
    PX_TRY(Check(conn_.SendFile(fd, offset, length, Clock::now() + idle_)));
    if (framing_ == Framing::kChunked) return Check(conn_.Write("\r\n", 2, Clock::now() + idle_));
    return Ok();
  }

  // Sends what is still buffered and ends the body. False when the connection cannot
  // carry another request.
  bool Finish() {
    if (status_ == 0) WriteHeader(200);
    if (failed_) return false;
    if (!Check(SendHead(true))) return false;
    if (framing_ == Framing::kChunked && !Check(conn_.Write("0\r\n\r\n", 5, Clock::now() + idle_))) return false;
    if (framing_ == Framing::kLength && written_ != declared_) return false;
    return keep_alive_ && framing_ != Framing::kClose;
  }

  bool started() const { return sent_; }
  // Drops what the handler set and buffered, and answers `status` instead, closing after.
  void Discard(int status) {
    headers_ = Headers{};
    buffer_.clear();
    status_ = status;
    keep_alive_ = false;
  }
  const bool& started_ref() const { return sent_; }
  void ForceClose() { keep_alive_ = false; }

 private:
  Status Check(Status st) {
    if (!st && !failed_) failed_ = st.error();
    return st;
  }

  Status Counted(std::uint64_t n) {
    written_ += n;
    if (framing_ == Framing::kLength && written_ > declared_) {
      return Failf("http: wrote more than the declared Content-Length");
    }
    return Ok();
  }

  Status Body(std::string_view data) {
    if (framing_ == Framing::kNone || data.empty()) return Ok();
    PX_TRY(Counted(data.size()));
    Deadline d = Clock::now() + idle_;
    if (framing_ == Framing::kChunked) {
      std::string chunk = fmt::format("{:x}\r\n", data.size());
      chunk.append(data);
      chunk.append("\r\n");
      return conn_.Write(chunk.data(), chunk.size(), d);
    }
    return conn_.Write(data.data(), data.size(), d);
  }

  // Sends the status line and the headers, then the buffered body. `final` says the
  // handler has returned, so the buffer is the whole body.
  Status SendHead(bool final) {
    if (sent_) return Ok();
    sent_ = true;
    bool bodiless = status_ == 204 || status_ == 304 || (status_ >= 100 && status_ < 200);
    std::string cl = headers_.Get("Content-Length");
    if (bodiless) {
      framing_ = Framing::kNone;
      headers_.Del("Content-Length");
    } else if (!cl.empty()) {
      framing_ = Framing::kLength;
      declared_ = std::strtoull(cl.c_str(), nullptr, 10);
    } else if (final) {
      framing_ = Framing::kLength;
      declared_ = buffer_.size();
      headers_.Set("Content-Length", std::to_string(buffer_.size()));
    } else if (version_ >= 11) {
      framing_ = Framing::kChunked;
      headers_.Set("Transfer-Encoding", "chunked");
    } else {
      framing_ = Framing::kClose;
    }
    if (head_) {
      if (framing_ == Framing::kChunked) headers_.Del("Transfer-Encoding");
      framing_ = Framing::kNone;
    }
    if (EqualsClose(headers_.Get("Connection"))) keep_alive_ = false;
    if (framing_ == Framing::kClose) keep_alive_ = false;
    if (!keep_alive_) {
      headers_.Set("Connection", "close");
    } else if (version_ < 11) {
      headers_.Set("Connection", "keep-alive");
    }
    if (!headers_.Has("Date")) headers_.Set("Date", HTTPDate());
    std::string out = fmt::format("HTTP/1.{} {} {}\r\n", version_ >= 11 ? 1 : 0, status_, pellix::http::StatusText(status_));
    for (const auto& [k, v] : headers_) {
      // Header values never carry line breaks onto the wire.
      if (k.find_first_of("\r\n:") != std::string::npos || v.find_first_of("\r\n") != std::string::npos) continue;
      out += k;
      out += ": ";
      out += v;
      out += "\r\n";
    }
    out += "\r\n";
    std::string body = std::move(buffer_);
    buffer_.clear();
    if (framing_ == Framing::kLength && !body.empty()) {
      PX_TRY(Counted(body.size()));
      out += body;
      body.clear();
    }
    PX_TRY(conn_.Write(out.data(), out.size(), Clock::now() + idle_));
    return Body(body);
  }

  static bool EqualsClose(const std::string& v) { return pellix::http::EqualFold(v, "close"); }

  Conn& conn_;
  Input& in_;
  bool tls_;
  bool hijacked_ = false;
  std::chrono::milliseconds idle_;
  int version_;
  bool head_;
  bool keep_alive_;
  Headers headers_;
  int status_ = 0;
  std::string buffer_;
  bool sent_ = false;
  Framing framing_ = Framing::kNone;
  std::uint64_t declared_ = 0;
  std::uint64_t written_ = 0;
  std::optional<pellix::Error> failed_;
};

// A short answer for a request that never reached a handler.
void Reject(Conn& conn, int status, std::string_view text, std::chrono::milliseconds idle) {
  std::string out = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: {}\r\n\r\n{}",
      status, pellix::http::StatusText(status), text.size(), text);
  (void)conn.Write(out.data(), out.size(), Clock::now() + idle);
}

// Fills the request from the parsed header; false when the target is malformed.
bool BuildRequest(const Parser& p, Request& r) {
  const auto& m = p.get();
  r.method = std::string(m.method_string());
  r.target = std::string(m.target());
  r.version = m.version() >= 11 ? 11 : 10;
  for (const auto& f : m) r.headers.Add(std::string(f.name_string()), std::string(f.value()));
  r.host = r.headers.Get("Host");
  if (r.target == "*") {
    r.path = r.raw_path = "*";
    return true;
  }
  auto u = boost::urls::parse_origin_form(r.target);
  if (!u) u = boost::urls::parse_uri(r.target);
  if (!u) return false;
  r.path = u->path();
  r.raw_path = std::string(u->encoded_path());
  if (r.path.empty()) r.path = r.raw_path = "/";
  r.raw_query = std::string(u->encoded_query());
  if (auto cl = p.content_length()) {
    r.content_length = *cl;
  } else if (p.chunked()) {
    r.content_length = std::nullopt;
  } else {
    r.content_length = 0;
  }
  return true;
}

}  // namespace

void ServeConn(Engine::State& s, Conn& conn, const std::string& remote_addr, const std::string& remote_ip) {
  const auto& opt = s.options;
  if (auto st = conn.Handshake(Clock::now() + opt.header_timeout); !st) {
    s.log->Info("http: TLS handshake error from {}: {}", remote_addr, st.error().message());
    return;
  }
  // One byte past the header limit lets the parser see that the limit is passed.
  Input in(conn, opt.max_header_bytes + 1);
  bool first = true;
  for (;;) {
    // Wait for the next request; an idle connection closes when shutdown begins.
    if (in.pending() == 0) {
      auto wait = first ? opt.header_timeout : opt.idle_timeout;
      if (!conn.WaitReadable(Clock::now() + wait, s.wake_fd)) return;
    }
    if (s.shutting_down) return;
    first = false;

    Parser p;
    p.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(opt.max_header_bytes, UINT32_MAX)));
    p.body_limit(boost::none);
    Deadline header_deadline = Clock::now() + opt.header_timeout;
    bool closed = false;
    while (!p.is_header_done()) {
      if (in.pending() > 0) {
        boost::system::error_code ec;
        std::size_t used = 0;
        try {
          used = p.put(in.data(), ec);
        } catch (const std::length_error&) {
          ec = bhttp::error::header_limit;  // one field too long for the parser to hold
        }
        in.Consume(used);
        if (ec == bhttp::error::header_limit) {
          Reject(conn, 431, "431 Request Header Fields Too Large", opt.idle_timeout);
          return;
        }
        if (ec && ec != bhttp::error::need_more) {
          Reject(conn, 400, "400 Bad Request", opt.idle_timeout);
          return;
        }
        if (p.is_header_done()) break;
      }
      auto more = in.Fill(header_deadline);
      if (!more || !*more) {
        closed = true;
        break;
      }
    }
    if (closed) return;

    Request req;
    req.remote_addr = remote_addr;
    req.remote_ip = remote_ip;
    req.tls = s.tls != nullptr;
    if (!BuildRequest(p, req)) {
      Reject(conn, 400, "400 Bad Request: malformed target", opt.idle_timeout);
      return;
    }
    if (req.version >= 11 && !req.headers.Has("Host")) {
      Reject(conn, 400, "400 Bad Request: missing required Host header", opt.idle_timeout);
      return;
    }
    bool expect_continue = pellix::http::EqualFold(req.headers.Get("Expect"), "100-continue");
    ConnWriter w(conn, in, s.tls != nullptr, opt.idle_timeout, req.version, req.method == "HEAD",
                 p.keep_alive() && !s.shutting_down);
    auto body = std::make_unique<ParserBody>(p, in, conn, opt.idle_timeout, expect_continue, w.started_ref());
    ParserBody* body_ptr = body.get();
    req.SetBody(std::move(body));
    req.ctx = s.base;  // cancelled when the server gives up on its requests

    SetActive(s, true);
    std::optional<std::string> panic;
    try {
      s.handler(w, req);
    } catch (const std::exception& e) {
      panic = e.what();
    } catch (...) {
      panic = "unknown exception";
    }
    SetActive(s, false);
    if (w.hijacked()) return;  // the handler owns the connection now
    if (panic) {
      s.log->Error("http: panic serving {}: {}", remote_addr, *panic);
      // A response already on its way is cut short, so the client cannot take it as whole.
      if (w.started()) return;
      w.Discard(500);
    }
    // A body the handler left unread is drained when short; otherwise the connection ends.
    if (!p.is_done()) {
      if (expect_continue && !body_ptr->continue_sent()) w.ForceClose();
    }
    bool keep = w.Finish();
    if (keep && !p.is_done()) {
      char sink[16384];
      std::size_t drained = 0;
      while (!p.is_done() && drained <= kMaxDrain) {
        auto n = req.Body().Read(sink, sizeof sink);
        if (!n || *n == 0) break;
        drained += *n;
      }
      keep = p.is_done();
    }
    if (!keep || s.shutting_down) return;
  }
}

}  // namespace brevane::service::http
