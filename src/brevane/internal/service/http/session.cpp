// One connection's HTTP/1.1 loop: Beast's parser reads requests from the connection's
// bytes; responses are framed here (fixed length, chunked, or up to the close).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <span>
#include <stdexcept>
#include <string_view>
#include <vector>

#include <sys/socket.h>

#include <mutex>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "brevane/internal/service/http/engine_internal.h"
#include "pellix/http/abort.h"

namespace brevane::service::http {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using pellix::Fail;
using pellix::Failf;
using pellix::Ok;
using pellix::Result;
using pellix::Status;
using pellix::http::Headers;
using pellix::http::Request;

namespace {


constexpr std::size_t kReadBuffer = 64 << 10;  // for bodies
constexpr std::size_t kIdleBuffer = 4 << 10;   // for headers; grows as needed
constexpr std::size_t kResponseBuffer = 64 << 10;
constexpr std::size_t kMaxDrain = 256 << 10;
constexpr std::size_t kMaxFieldBytes = 65533;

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

// The parser of one request: Beast's grammar, with the header fields going straight
// into the request's Headers (the one copy of them) and body bytes into the buffer the
// reader offers.
class RequestParser final : public bhttp::basic_parser<true> {
 public:
  explicit RequestParser(std::size_t max_fields) : max_fields_(max_fields) {}

  std::string method;
  std::string target;
  int version = 11;
  Headers headers;
  // Where body bytes go, and room left there.
  char* out = nullptr;
  std::size_t room = 0;

 private:
  void on_request_impl(bhttp::verb, boost::beast::string_view m, boost::beast::string_view t, int v,
                       boost::system::error_code&) override {
    method.assign(m.data(), m.size());
    target.assign(t.data(), t.size());
    version = v;
  }
  void on_response_impl(int, boost::beast::string_view, int, boost::system::error_code& ec) override {
    ec = bhttp::error::bad_method;
  }
  void on_field_impl(bhttp::field, boost::beast::string_view name, boost::beast::string_view value,
                     boost::system::error_code& ec) override {
    // A field longer than 64 KiB is refused like too many fields.
    if (headers.size() >= max_fields_ || name.size() > kMaxFieldBytes || value.size() > kMaxFieldBytes) {
      ec = bhttp::error::header_limit;
      return;
    }
    headers.Add(std::string_view(name.data(), name.size()), std::string_view(value.data(), value.size()));
  }
  void on_header_impl(boost::system::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, boost::system::error_code&) override {}
  std::size_t on_body_impl(boost::beast::string_view body, boost::system::error_code& ec) override {
    if (room == 0) {
      ec = bhttp::error::need_buffer;
      return 0;
    }
    std::size_t n = std::min(room, body.size());
    // Bytes read straight into the reader's buffer are already where they belong.
    if (body.data() != out) std::memmove(out, body.data(), n);
    out += n;
    room -= n;
    return n;
  }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, boost::system::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, boost::system::error_code& ec) override {
    return on_body_impl(body, ec);
  }
  void on_finish_impl(boost::system::error_code&) override {}

  std::size_t max_fields_;
};

using Parser = RequestParser;

}  // namespace

// What a request's body reader and response writer tell their connection.
class RequestEvents {
 public:
  // A read or write failed: the client cannot get its answer, the request is over.
  virtual void RequestFailed() = 0;
  // The whole body is in.
  virtual void BodyDone() = 0;
  // The connection is taken over: the hold keeps its slot under the cap.
  [[nodiscard]] virtual pellix::Result<std::shared_ptr<void>> HoldSlot(std::string_view owner) = 0;

 protected:
  ~RequestEvents() = default;
};

namespace {

// The bytes read from the connection and not yet given to the parser. The parser takes
// a header only once it is whole, so the buffer grows to hold up to `max` bytes (the
// header limit) before the parser can answer 431. While a header is read, its lines are
// counted as they arrive, so that a request of too many fields is refused long before
// its header could be whole.
class Input {
 public:
  Input(Conn& conn, std::size_t max) : conn_(conn), buf_(kIdleBuffer), max_(std::max(max, kReadBuffer)) {}

  std::size_t pending() const { return end_ - beg_; }
  boost::asio::const_buffer data() const { return {buf_.data() + beg_, end_ - beg_}; }
  void Consume(std::size_t n) {
    beg_ += n;
    scanned_ = n >= scanned_ ? 0 : scanned_ - n;
  }

  // Room for the next read; fails when the buffer holds `max` bytes the parser has not taken.
  pellix::Result<std::pair<char*, std::size_t>> Room() {
    if (beg_ == end_) beg_ = end_ = 0;
    if (end_ == buf_.size() && beg_ > 0) {
      std::memmove(buf_.data(), buf_.data() + beg_, end_ - beg_);
      end_ -= beg_;
      beg_ = 0;
    }
    if (end_ == buf_.size()) {
      if (buf_.size() >= max_) return Failf("http: request data beyond {} bytes not taken by the parser", max_);
      buf_.resize(std::min(buf_.size() * 2, max_));
    }
    return std::pair{buf_.data() + end_, buf_.size() - end_};
  }
  void Commit(std::size_t n) { end_ += n; }

  // Reads more, blocking until the deadline; false at the end of the stream.
  Result<bool> Fill(Deadline d) {
    if (buf_.size() < kReadBuffer) buf_.resize(kReadBuffer);  // a body: larger reads
    PX_ASSIGN_OR_RETURN(auto room, Room());
    PX_ASSIGN_OR_RETURN(std::size_t n, conn_.Read(room.first, room.second, d));
    end_ += n;
    return n > 0;
  }

  // Counts the header lines among the bytes not yet scanned, up to the header's end.
  // The number of lines so far.
  std::size_t ScanLines() {
    const char* p = buf_.data() + beg_;
    std::size_t n = end_ - beg_;
    while (!header_end_ && scanned_ < n) {
      char ch = p[scanned_++];
      if (ch == '\n') {
        if (line_empty_) {
          header_end_ = true;
          break;
        }
        ++lines_;
        line_empty_ = true;
      } else if (ch != '\r') {
        line_empty_ = false;
      }
    }
    return lines_;
  }
  // Gives back a large buffer while the connection idles.
  void Shrink() {
    if (pending() == 0 && buf_.size() > kIdleBuffer) {
      beg_ = end_ = 0;
      std::vector<char>(kIdleBuffer).swap(buf_);
    }
  }
  // Starts counting for the next request's header.
  void ResetScan() {
    scanned_ = 0;
    lines_ = 0;
    line_empty_ = false;
    header_end_ = false;
  }
  std::size_t buffered_capacity() const { return buf_.size(); }

 private:
  Conn& conn_;
  std::vector<char> buf_;
  std::size_t max_;
  std::size_t beg_ = 0, end_ = 0;
  std::size_t scanned_ = 0;
  std::size_t lines_ = 0;
  bool line_empty_ = false;
  bool header_end_ = false;
};

// net.core.rmem_max, read once; 0 when it cannot be read.
std::int64_t SystemReceiveLimit() {
  static const std::int64_t limit = [] {
    std::int64_t v = 0;
    if (FILE* f = std::fopen("/proc/sys/net/core/rmem_max", "re")) {
      if (std::fscanf(f, "%" SCNd64, &v) != 1) v = 0;
      std::fclose(f);
    }
    return v;
  }();
  return limit;
}

// The request body, pulled from the parser as the handler reads. Each read waits at
// most the idle time-out, and the whole body must keep to the minimum rate once its
// grace has passed. A failed read cancels the request's context.
class ParserBody final : public pellix::http::BodyReader {
 public:
  struct Limits {
    std::chrono::milliseconds idle;
    std::size_t min_rate;
    std::chrono::milliseconds grace;
    // A plain socket: may raise its low-water mark while a large body streams in, and its
    // receive buffer for such a body.
    bool low_water = false;
  };
  ParserBody(Parser& p, Input& in, Conn& conn, Limits limits, bool expect_continue, const bool& response_started,
             RequestEvents& events)
      : p_(p), in_(in), conn_(conn), limits_(limits), expect_continue_(expect_continue),
        response_started_(response_started), events_(events) {}

  Result<std::size_t> Read(char* out, std::size_t size) override {
    // Once a read failed, the parser holds input it has half consumed; feeding it again
    // breaks its contract (a chunk size cut short asserts), so the failure stands.
    if (failed_) return pellix::Fail(*failed_);
    bool was_done = p_.is_done();
    auto got = ReadSome(out, size);
    if (!got) failed_ = got.error();
    if (!got) events_.RequestFailed();
    if (got && !was_done && p_.is_done()) events_.BodyDone();
    return got;
  }

  bool continue_sent() const { return continue_sent_; }

  // Gives the socket back its usual low-water mark: once the handler is done with the
  // body, a single byte of the next request must wake the connection's loop again.
  void EndLowWater() { SetLowWater(0); }
  // A handler may put another body in this one's place (the body trace does) while a
  // raised mark is still set on the socket: it goes with this body.
  ~ParserBody() override { EndLowWater(); }
  ParserBody(const ParserBody&) = delete;
  ParserBody& operator=(const ParserBody&) = delete;

 private:
  // The deadline of the next wait for the client: the idle time-out, and no more than
  // the minimum rate still allows. Only time spent waiting for the client counts, not
  // time the handler spends between its reads.
  Deadline NextDeadline() const {
    auto now = Clock::now();
    Deadline d = now + limits_.idle;
    if (limits_.min_rate > 0) {
      auto allowed = std::chrono::duration_cast<Clock::duration>(limits_.grace) +
                     std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(received_ * 1000 / limits_.min_rate));
      d = std::min(d, now + std::max(Clock::duration::zero(), allowed - waited_));
    }
    return d;
  }

  bool RateSpent() const {
    if (limits_.min_rate == 0) return false;
    auto allowed = std::chrono::duration_cast<Clock::duration>(limits_.grace) +
                   std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(received_ * 1000 / limits_.min_rate));
    return waited_ >= allowed;
  }

  Result<std::size_t> ReadSome(char* out, std::size_t size) {
    if (p_.is_done() || size == 0) return 0;
    if (expect_continue_ && !response_started_ && !continue_sent_) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      PX_TRY(conn_.Write(kContinue.data(), kContinue.size(), Clock::now() + limits_.idle));
    }
    continue_sent_ = true;
    if (in_.pending() == 0) {
      if (auto direct = ReadDirect(out, size)) return *direct;
    }
    for (;;) {
      p_.out = out;
      p_.room = size;
      if (in_.pending() > 0) {
        boost::system::error_code ec;
        std::size_t used = p_.put(in_.data(), ec);
        in_.Consume(used);
        if (ec && ec != bhttp::error::need_buffer && ec != bhttp::error::need_more) {
          return Failf("http: read body: {}", ec.message());
        }
        std::size_t produced = size - p_.room;
        received_ += produced;
        if (produced > 0 || p_.is_done()) return produced;
        if (used > 0 && ec != bhttp::error::need_more) continue;
      }
      auto wait_start = Clock::now();
      auto more = in_.Fill(NextDeadline());
      waited_ += Clock::now() - wait_start;
      if (!more) {
        if (pellix::Is(more.error(), kTimeout) && RateSpent()) {
          return Failf("http: read body: slower than {} bytes a second", limits_.min_rate);
        }
        return Fail(more.error());
      }
      if (!*more) {
        // The end of the stream ends a body without declared length (HTTP/1.0 style).
        boost::system::error_code ec;
        p_.put_eof(ec);
        if (ec) return Failf("http: read body: unexpected EOF");
        return 0;
      }
    }
  }

  // A body of declared length whose bytes are not buffered yet is read from the
  // connection straight into the caller's buffer, up to the body's end (never into the
  // next request), and the parser is handed those bytes where they lie: one copy
  // fewer, and reads as large as the caller asks for. Nullopt where the body is framed
  // otherwise (chunked, up to the close): the parser reads it through the input buffer.
  std::optional<Result<std::size_t>> ReadDirect(char* out, std::size_t size) {
    if (!p_.is_header_done() || p_.chunked() || p_.need_eof()) return std::nullopt;
    auto left = p_.content_length_remaining();
    if (!left || *left == 0) return std::nullopt;
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(*left, size));
    // While much of the body is still to come, the socket wakes its waiters (this reader
    // and the loop's watch) only once a good part has arrived, not for every packet. The
    // mark never exceeds what the body still brings, and a client too slow to reach it
    // soon turns it off for the rest of the body, so no wait outlasts its data.
    if (limits_.low_water && !low_water_off_) SetLowWater(*left >= 2 * kLowWater ? kLowWater : 0);
    if (limits_.low_water && !buffer_raised_) RaiseReceiveBuffer(*left);
    Result<std::size_t> n = std::size_t{0};
    for (;;) {
      const bool raised = low_water_ > 0;
      Deadline d = NextDeadline();
      if (raised) d = std::min(d, Clock::now() + kLowWaterWait);
      auto wait_start = Clock::now();
      n = conn_.Read(out, want, d);
      waited_ += Clock::now() - wait_start;
      if (n || !raised || !pellix::Is(n.error(), kTimeout)) break;
      low_water_off_ = true;
      SetLowWater(0);
    }
    if (!n) {
      if (pellix::Is(n.error(), kTimeout) && RateSpent()) {
        return Result<std::size_t>(Failf("http: read body: slower than {} bytes a second", limits_.min_rate));
      }
      return Result<std::size_t>(Fail(n.error()));
    }
    if (*n == 0) return Result<std::size_t>(Failf("http: read body: unexpected EOF"));
    p_.out = out;
    p_.room = *n;
    boost::system::error_code ec;
    const std::size_t used = p_.put(asio::const_buffer(out, *n), ec);
    if ((ec && ec != bhttp::error::need_more) || used != *n || p_.room != 0) {
      return Result<std::size_t>(Failf("http: read body: {}", ec ? ec.message() : "body bytes not taken"));
    }
    received_ += *n;
    return Result<std::size_t>(*n);
  }

  static constexpr int kLowWater = 256 << 10;
  static constexpr auto kLowWaterWait = std::chrono::milliseconds(50);

  // Once per body: a large one gets a receive buffer of its size (ReceiveBufferFor).
  void RaiseReceiveBuffer(std::uint64_t left) {
    buffer_raised_ = true;
    int current = 0;
    socklen_t len = sizeof current;
    if (::getsockopt(conn_.fd(), SOL_SOCKET, SO_RCVBUF, &current, &len) != 0) return;
    if (const int v = ReceiveBufferFor(left, SystemReceiveLimit(), current); v > 0) {
      (void)::setsockopt(conn_.fd(), SOL_SOCKET, SO_RCVBUF, &v, sizeof v);
    }
  }

  void SetLowWater(int bytes) {
    if (bytes == low_water_) return;
    const int v = std::max(bytes, 1);
    if (::setsockopt(conn_.fd(), SOL_SOCKET, SO_RCVLOWAT, &v, sizeof v) == 0) low_water_ = bytes;
  }

  Parser& p_;
  Input& in_;
  Conn& conn_;
  Limits limits_;
  bool expect_continue_;
  const bool& response_started_;
  RequestEvents& events_;
  std::uint64_t received_ = 0;
  Clock::duration waited_{};  // time spent waiting for the client's bytes
  bool continue_sent_ = false;
  int low_water_ = 0;           // the socket's raised low-water mark; 0: its usual one byte
  bool low_water_off_ = false;  // the client was too slow for a raised mark
  bool buffer_raised_ = false;  // RaiseReceiveBuffer ran for this body
  std::optional<pellix::Error> failed_;  // the first failure, returned to every later read
};

enum class Framing { kNone, kLength, kChunked, kClose };

// The buffers of a response (its head, its body) kept by each thread between answers:
// an answer of a few KiB would otherwise take the allocator's shared arena twice, which
// the threads serving at once then queue for. Only buffers of up to kKeptBuffer are kept.
constexpr std::size_t kKeptBuffer = 16 << 10;
std::string& SpareBuffer(int which) {
  thread_local std::string spare[2];
  return spare[which];
}
std::string TakeBuffer(int which) {
  std::string out = std::move(SpareBuffer(which));
  out.clear();
  return out;
}
void KeepBuffer(int which, std::string&& buffer) {
  if (buffer.capacity() <= kKeptBuffer && buffer.capacity() > SpareBuffer(which).capacity()) {
    SpareBuffer(which) = std::move(buffer);
  }
}

class ConnWriter final : public pellix::http::ResponseWriter {
 public:
  ConnWriter(Conn& conn, Input& in, bool tls, std::chrono::milliseconds idle, int version, bool head, bool keep_alive,
             RequestEvents& events)
      : conn_(conn), in_(in), tls_(tls), idle_(idle), version_(version), head_(head), keep_alive_(keep_alive),
        buffer_(TakeBuffer(kBody)), events_(events) {}
  ~ConnWriter() override { KeepBuffer(kBody, std::move(buffer_)); }
  ConnWriter(const ConnWriter&) = delete;
  ConnWriter& operator=(const ConnWriter&) = delete;

  Result<pellix::http::HijackedConn> HijackFor(std::string_view owner) override {
    if (sent_ || hijacked_) return Failf("http: the response has begun; the connection cannot be taken over");
    // Counted first: past its caps the request is still the handler's to answer.
    PX_ASSIGN_OR_RETURN(std::shared_ptr<void> hold, events_.HoldSlot(owner));
    int fd = ::fcntl(conn_.fd(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return Failf("http: take over the connection: {}", std::strerror(errno));
    // Handed over in blocking mode, as a plain socket.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    hijacked_ = true;
    pellix::http::HijackedConn out{fd, std::string(static_cast<const char*>(in_.data().data()), in_.pending())};
    out.hold = std::move(hold);
    // The TLS session goes with the socket: the taker reads and writes through it.
    if (tls_) out.tls = conn_.ReleaseTLS();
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
    const std::string_view one[1] = {data};
    return WriteParts(one);
  }

  Status WriteParts(std::span<const std::string_view> parts) override {
    if (status_ == 0) WriteHeader(200);
    if (failed_) return Fail(*failed_);
    if (!sent_) {
      std::size_t total = 0;
      for (const auto& part : parts) total += part.size();
      // A large body written whole under the length it declared leaves now with the
      // head, gathered from where it lies: copied into the buffer it would only be sent
      // from there when the handler returns.
      const bool whole = buffer_.empty() && total > kKeptBuffer && DeclaresLength(total);
      if (!whole && buffer_.size() + total <= kResponseBuffer) {
        for (const auto& part : parts) buffer_.append(part);
        return Ok();
      }
      if (whole) return Check(SendHead(false, parts));
      PX_TRY(Check(SendHead(false)));
    }
    for (const auto& part : parts) PX_TRY(Check(Body(part)));
    return Ok();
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
  // After Finish: the whole answer was sent (though the connection may not go on).
  bool Complete() const { return !failed_ && (framing_ != Framing::kLength || written_ == declared_); }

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
    if (!st && !failed_) {
      failed_ = st.error();
      events_.RequestFailed();
    }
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

  // Sends the status line and the headers, then the buffered body and `more` (body
  // bytes the buffer does not hold). `final` says the handler has returned, so the
  // buffer is the whole body.
  Status SendHead(bool final, std::span<const std::string_view> more = {}) {
    if (sent_) return Ok();
    sent_ = true;
    bool bodiless = status_ == 204 || status_ == 304 || (status_ >= 100 && status_ < 200);
    // The fields the framing and the connection's state put in: each replaces the
    // handler's own of that name, after its other fields, in this order.
    std::string_view cl = headers_.GetView("Content-Length");
    bool drop_cl = false, drop_te = false, drop_conn = false;
    bool add_length = false, add_chunked = false;
    std::string_view connection;
    if (bodiless) {
      framing_ = Framing::kNone;
      drop_cl = true;
    } else if (!cl.empty()) {
      framing_ = Framing::kLength;
      declared_ = std::strtoull(std::string(cl).c_str(), nullptr, 10);
    } else if (final) {
      framing_ = Framing::kLength;
      declared_ = buffer_.size();
      drop_cl = add_length = true;
    } else if (version_ >= 11) {
      framing_ = Framing::kChunked;
      drop_te = add_chunked = true;
    } else {
      framing_ = Framing::kClose;
    }
    if (head_) {
      if (framing_ == Framing::kChunked) add_chunked = false;
      framing_ = Framing::kNone;
    }
    if (EqualsClose(headers_.GetView("Connection"))) keep_alive_ = false;
    if (framing_ == Framing::kClose) keep_alive_ = false;
    if (!keep_alive_) {
      connection = "close";
    } else if (version_ < 11) {
      connection = "keep-alive";
    }
    drop_conn = !connection.empty();
    const bool add_date = !headers_.Has("Date");
    std::string out = TakeBuffer(kHead);
    out.reserve(256);
    out += version_ >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
    char code[4] = {static_cast<char>('0' + status_ / 100), static_cast<char>('0' + status_ / 10 % 10),
                    static_cast<char>('0' + status_ % 10), ' '};
    out.append(code, 4);
    out += pellix::http::StatusText(status_);
    out += "\r\n";
    auto field = [&out](std::string_view k, std::string_view v) {
      out += k;
      out += ": ";
      out += v;
      out += "\r\n";
    };
    for (const auto& [k, v] : headers_) {
      // Header values never carry line breaks onto the wire.
      if (k.find_first_of("\r\n:") != std::string::npos || v.find_first_of("\r\n") != std::string::npos) continue;
      if ((drop_cl && pellix::http::EqualFold(k, "Content-Length")) ||
          (drop_te && pellix::http::EqualFold(k, "Transfer-Encoding")) ||
          (drop_conn && pellix::http::EqualFold(k, "Connection"))) {
        continue;
      }
      field(k, v);
    }
    if (add_length) {
      char digits[24];
      auto end = fmt::format_to(digits, "{}", buffer_.size());
      field("Content-Length", std::string_view(digits, static_cast<std::size_t>(end - digits)));
    }
    if (add_chunked) field("Transfer-Encoding", "chunked");
    if (!connection.empty()) field("Connection", connection);
    if (add_date) field("Date", HTTPDate());
    out += "\r\n";
    // The buffered body goes with the head, in one gathered write where its length is
    // declared; otherwise it follows as the framing has it.
    std::string body = std::move(buffer_);
    buffer_.clear();
    Status st = Ok();
    std::size_t more_bytes = 0;
    for (const auto& part : more) more_bytes += part.size();
    if (framing_ == Framing::kLength && !body.empty() && more.empty()) {
      st = Counted(body.size());
      if (st) st = conn_.WriteTwo(out, body, Clock::now() + idle_);
    } else if (framing_ == Framing::kLength && more_bytes > 0) {
      st = Counted(body.size() + more_bytes);
      if (st) {
        std::vector<std::string_view> all;
        all.reserve(more.size() + 2);
        all.push_back(out);
        all.push_back(body);
        all.insert(all.end(), more.begin(), more.end());
        st = conn_.WriteMany(all, Clock::now() + idle_);
      }
    } else {
      st = conn_.Write(out.data(), out.size(), Clock::now() + idle_);
      if (st) st = Body(body);
      for (std::size_t i = 0; st && i < more.size(); ++i) st = Body(more[i]);
    }
    KeepBuffer(kHead, std::move(out));
    // Its room serves whatever the handler writes next, and the next answer.
    buffer_ = std::move(body);
    buffer_.clear();
    return st;
  }

  // The handler declared a Content-Length of `n`.
  bool DeclaresLength(std::size_t n) const {
    const std::string_view cl = headers_.GetView("Content-Length");
    std::uint64_t v = 0;
    const auto [end, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), v);
    return !cl.empty() && ec == std::errc() && end == cl.data() + cl.size() && v == n;
  }

  static bool EqualsClose(std::string_view v) { return pellix::http::EqualFold(v, "close"); }
  static constexpr int kHead = 0, kBody = 1;  // which spare buffer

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
  RequestEvents& events_;
};

// The text of a refusal that never reached a handler.
std::string RefusalText(int status, std::string_view text) {
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: {}\r\n\r\n{}",
      status, pellix::http::StatusText(status), text.size(), text);
}

// Fills the request from the parsed header; false when the target is malformed.
bool BuildRequest(Parser& p, Request& r) {
  r.method = std::move(p.method);
  r.target = std::move(p.target);
  r.version = p.version >= 11 ? 11 : 10;
  r.headers = std::move(p.headers);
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

constexpr auto kRefusalDrain = std::chrono::seconds(2);
// What a closing connection reads away of a body its handler answered without reading:
// a client that sends its whole body before it reads (most do) would otherwise lose the
// answer to the reset that unread input causes. A resumable upload's chunk fits.
constexpr std::size_t kLingerDrain = 16 << 20;

}  // namespace

// One connection. Its socket is watched by its event loop; a request's handler runs on
// a worker, which reads the body and writes the answer with blocking calls on the same
// (non-blocking) socket, then hands the connection back to the loop.
class Session final : public std::enable_shared_from_this<Session>, public RequestEvents {
 public:
  Session(std::shared_ptr<Engine::State> s, Loop& loop, int fd, std::string remote_addr, std::string remote_ip)
      : s_(std::move(s)), loop_(loop), io_(*static_cast<asio::io_context*>(LoopContext(loop))), sd_(io_), timer_(io_),
        conn_(s_->tls ? NewTLSConn(fd, s_->tls) : NewPlainConn(fd)),
        in_(*conn_, s_->options.max_header_bytes + 1),
        remote_addr_(std::move(remote_addr)), remote_ip_(std::move(remote_ip)), fd_(fd) {
    // Watched as a socket of its own family: a read through the loop that leaves the
    // socket empty tells the loop so, and the next read waits without a try first.
    int family = AF_INET;
    socklen_t len = sizeof family;
    if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &family, &len) != 0) family = AF_INET;
    boost::system::error_code ec;
    sd_.assign(asio::generic::stream_protocol(family, 0), fd, ec);
  }

  ~Session() {
    CountConnection(loop_, -1);
    EndBodyCount();
    {
      std::lock_guard lock(s_->mu);
      s_->sessions.erase(this);
    }
    s_->Release(remote_ip_);
  }

  void Start() {
    {
      std::lock_guard lock(s_->mu);
      s_->sessions.insert(this);
    }
    if (s_->shutting_down) return Close();
    Arm(s_->options.header_timeout);
    if (s_->tls) return Handshake();
    WaitRequest(true);
  }

  asio::io_context& Context() { return io_; }
  // On the loop.
  void CloseIfIdle() {
    if (!active_) Close();
  }
  // Any thread.
  void Abort() {
    std::lock_guard lock(fd_mu_);
    if (conn_) ::shutdown(fd_, SHUT_RDWR);
  }

 private:
  // ---- on the loop ----

  // The connection closes `after` from now unless armed again or disarmed. The timer
  // is only moved to an earlier time; when it fires before the deadline (which moved
  // on), it is set again for the rest. So a request on a kept-alive connection costs
  // no timer change.
  void Arm(std::chrono::milliseconds after) { ArmAt(Clock::now() + after); }
  void ArmAt(Deadline d) {
    if (closed_) return;
    deadline_ = d;
    if (timer_set_ && timer_.expiry() <= deadline_) return;
    SetTimer();
  }
  void Disarm() { deadline_ = Deadline::max(); }

  void SetTimer() {
    timer_set_ = true;
    timer_.expires_at(deadline_);
    timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (ec) return;  // cancelled, or set again
      self->timer_set_ = false;
      if (self->closed_ || self->deadline_ == Deadline::max()) return;
      if (Clock::now() < self->deadline_) return self->SetTimer();
      self->Close();
    });
  }

  // Reads the connection's next bytes into `room` through the loop (a plain connection
  // only), then goes on with the header. Used where the socket is known or likely to be
  // empty: a read queued on the loop costs no change of the descriptor's watch (a wait
  // does: one call more per request), and no read is tried first once the last one
  // emptied the socket, since the loop knows when bytes come.
  void ReadAsync(char* room, std::size_t size) {
    sd_.async_read_some(asio::buffer(room, size),
                        [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
                          if (self->closed_) return;
                          if (ec) return self->Close();  // the end of the stream too
                          self->in_.Commit(n);
                          self->ReadHeader();
                        });
  }

  template <typename Then>
  void WaitFor(Step::Want want, Then then) {
    auto kind = want == Step::kWrite ? asio::socket_base::wait_write : asio::socket_base::wait_read;
    sd_.async_wait(kind, [self = shared_from_this(), then = std::move(then)](boost::system::error_code ec) mutable {
      if (ec || self->closed_) return;
      then();
    });
  }

  void Handshake() {
    auto step = conn_->TryHandshake();
    if (!step) {
      s_->log->Info("http: TLS handshake error from {}: {}", remote_addr_, step.error().message());
      return Close();
    }
    if (step->want != Step::kNone) return WaitFor(step->want, [this] { Handshake(); });
    WaitRequest(true);
  }

  // Waits for the next request: the header time-out for the first, the idle time-out
  // between requests.
  void WaitRequest(bool first) {
    in_.Shrink();
    in_.ResetScan();
    parser_.emplace(s_->options.max_header_fields);
    parser_->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(s_->options.max_header_bytes, UINT32_MAX)));
    parser_->body_limit(boost::none);
    if (!first) Arm(s_->options.idle_timeout);
    header_started_ = first;
    header_timer_ = first;  // the first header's time-out runs from the connection's start
    // After an answer the client has seldom sent its next request yet: a plain
    // connection waits for it on the loop straight away rather than trying a read.
    ReadHeader(!first && !s_->tls && in_.pending() == 0);
  }

  void ReadHeader(bool wait_first = false) {
    for (;;) {
      if (in_.pending() > 0) {
        if (!header_started_) {
          // The header time-out counts from its first byte; it is set only if the
          // header has to be waited for.
          header_started_ = true;
          header_begun_ = Clock::now();
          header_timer_ = false;
        }
        if (in_.ScanLines() > s_->options.max_header_fields + 1) {
          return Refuse(431, "431 Request Header Fields Too Large");
        }
        boost::system::error_code ec;
        std::size_t used = 0;
        try {
          used = parser_->put(in_.data(), ec);
        } catch (const std::length_error&) {
          ec = bhttp::error::header_limit;  // one field too long for the parser to hold
        }
        in_.Consume(used);
        if (ec == bhttp::error::header_limit) return Refuse(431, "431 Request Header Fields Too Large");
        if (ec && ec != bhttp::error::need_more) return Refuse(400, "400 Bad Request");
        if (parser_->is_header_done()) return Dispatch();
      }
      auto room = in_.Room();
      if (!room) return Refuse(431, "431 Request Header Fields Too Large");
      if (wait_first) return ReadAsync(room->first, room->second);
      auto step = conn_->TryRead(room->first, room->second);
      if (!step || step->eof) return Close();
      if (step->want != Step::kNone) {
        if (header_started_ && !header_timer_) {
          header_timer_ = true;
          ArmAt(header_begun_ + s_->options.header_timeout);
        }
        if (!s_->tls) return ReadAsync(room->first, room->second);
        return WaitFor(step->want, [this] { ReadHeader(); });
      }
      in_.Commit(step->n);
    }
  }

  void Dispatch() {
    Disarm();
    req_.emplace();
    Request& req = *req_;
    req.remote_addr = remote_addr_;
    req.remote_ip = remote_ip_;
    req.tls = s_->tls != nullptr;
    if (req.tls) req.tls_peer_certificate = conn_->PeerCertificate();
    if (!BuildRequest(*parser_, req)) return Refuse(400, "400 Bad Request: malformed target");
    if (req.version >= 11 && !req.headers.Has("Host")) {
      return Refuse(400, "400 Bad Request: missing required Host header");
    }
    // A request with a body holds a worker while its client sends it: one owner holds
    // a bounded number, and all of them leave workers to requests without one.
    if (!parser_->is_done()) {
      const auto& header = s_->options.owner_header;
      body_owner_ = header.empty() ? remote_ip_ : std::string(req.headers.Get(header));
      if (!s_->BeginBody(body_owner_)) return Refuse(503, "503 Service Unavailable");
      body_counted_ = true;
    }
    auto [ctx, cancel] = pellix::WithCancel(LoopBase(*s_, loop_));  // cancelled when the server gives up
    req.ctx = ctx;
    cancel_ = cancel;
    active_ = true;
    ++ActiveCount(*s_, loop_);
    // A request without a body runs on this thread, unless its route was seen to
    // block lately or the workers are all taken; should it run long or wait for its
    // client, the loop passes to another thread (RunOnLoop).
    std::size_t route = std::hash<std::string_view>{}(req.method) * 31 + std::hash<std::string_view>{}(req.path);
    if (RunByCaller(loop_) || (parser_->is_done() && s_->off_loop.load(std::memory_order_relaxed) <
                                                           s_->options.worker_threads &&
                               !RouteBlocks(*s_, route))) {
      auto self = shared_from_this();
      const bool left = RunOnLoop(loop_, *s_, self, [](Session& session) { session.Serve(); });
      NoteRoute(*s_, route, left);
      // Still the loop's thread: the connection goes on at once, without a trip through
      // the loop's queue (which costs it a look at its descriptors first). Only where
      // that waits for the client's next bytes on the loop, so that requests sent
      // together never nest here one inside the other.
      if (!left && !s_->tls && in_.pending() == 0) return AfterRequest(after_keep_, after_linger_);
      return PostAfterRequest();
    }
    ++s_->off_loop;
    if (!s_->workers->TrySubmit([self = shared_from_this()] {
          self->Serve();
          --self->s_->off_loop;
          self->PostAfterRequest();
        })) {
      --s_->off_loop;
      active_ = false;
      --ActiveCount(*s_, loop_);
      EndBodyCount();
      return Refuse(503, "503 Service Unavailable");
    }
    // A request without a body is complete: the loop watches for the client leaving.
    if (parser_->is_done()) Watch();
  }

 public:
  // After the handler running on the loop's thread left it.
  void Resume() { Watch(); }

 private:

  // While the handler runs: a client that closes its end cancels the request.
  void Watch() {
    if (watching_ || !active_) return;
    if (PeerGone()) return cancel_();
    watching_ = true;
    sd_.async_wait(asio::socket_base::wait_read, [self = shared_from_this()](boost::system::error_code ec) {
      self->watching_ = false;
      if (ec || self->closed_ || !self->active_) return;
      if (self->PeerGone()) return self->cancel_();
      if (!self->peer_sent_) self->Watch();
      // Bytes of a next request wait for this one to end.
    });
  }

  // Whether the client has closed its end (or reset); notes whether it has sent more.
  bool PeerGone() {
    char byte;
    ssize_t n = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    peer_sent_ = n > 0;
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
  }

  // Back from the worker. `linger`: the answer is out but the client is still sending a
  // body no one read.
  void AfterRequest(bool keep, bool linger) {
    EndBodyCount();
    active_ = false;
    boost::system::error_code ignored;
    if (watching_) sd_.cancel(ignored);
    --ActiveCount(*s_, loop_);
    // The request goes first, with the contexts the handler derived from its own: then
    // ending the request's context has none of them left to stop (a stop of each costs
    // a wake-up call), unless the handler handed one on.
    req_.reset();
    cancel_();  // ends the request's context (and its tie to the base)
    if (closed_) return Finalize();
    if (s_->shutting_down) return Close();
    if (!keep) return linger ? Linger() : Close();
    WaitRequest(false);
  }

  // Ends the sending side after a complete answer and reads away what the client still
  // sends of its body (briefly), so that the answer is not lost to a reset.
  void Linger() {
    Arm(std::chrono::duration_cast<std::chrono::milliseconds>(kRefusalDrain));
    conn_->CloseWrite();
    drained_ = 0;
    drain_cap_ = kLingerDrain;
    Drain();
  }

  // Answers a request that never reached a handler, then ends the sending side and
  // reads what the client still sends (briefly), so that the answer is not lost to a
  // reset caused by unread input.
  void Refuse(int status, std::string_view text) {
    refusal_ = RefusalText(status, text);
    written_ = 0;
    Arm(std::chrono::duration_cast<std::chrono::milliseconds>(kRefusalDrain));
    WriteRefusal();
  }

  void WriteRefusal() {
    while (written_ < refusal_.size()) {
      auto step = conn_->TryWrite(refusal_.data() + written_, refusal_.size() - written_);
      if (!step) return Close();
      if (step->want != Step::kNone) return WaitFor(step->want, [this] { WriteRefusal(); });
      written_ += step->n;
    }
    conn_->CloseWrite();
    drained_ = 0;
    drain_cap_ = kMaxDrain * 4;
    Drain();
  }

  void Drain() {
    char sink[16384];
    for (;;) {
      auto step = conn_->TryRead(sink, sizeof sink);
      if (!step || step->eof) return Close();
      if (step->want != Step::kNone) return WaitFor(step->want, [this] { Drain(); });
      drained_ += step->n;
      if (drained_ > drain_cap_) return Close();
    }
  }

  void Close() {
    if (closed_) return;
    closed_ = true;
    boost::system::error_code ignored;
    timer_.cancel();
    if (active_) {
      // The worker still uses the socket: it is broken now, and closed when the worker is done.
      Abort();
      cancel_();
      return;
    }
    Finalize();
  }

  void Finalize() {
    boost::system::error_code ignored;
    sd_.cancel(ignored);
    (void)sd_.release();  // the connection object closes the descriptor
    std::lock_guard lock(fd_mu_);
    conn_.reset();
  }

  // ---- on a worker ----

  void Serve() {
    Request& req = *req_;
    const auto& opt = s_->options;
    Parser& p = *parser_;
    bool expect_continue = pellix::http::EqualFold(req.headers.GetView("Expect"), "100-continue");
    ConnWriter w(*conn_, in_, s_->tls != nullptr, opt.idle_timeout, req.version, req.method == "HEAD",
                 p.keep_alive() && !s_->shutting_down, *this);
    // A request whose body is all in (most have none) reads the empty body every such
    // request shares: a reader of the parser would only ever answer its end.
    ParserBody* body_ptr = nullptr;
    if (!p.is_done()) {
      auto body = std::make_unique<ParserBody>(
          p, in_, *conn_,
          ParserBody::Limits{opt.idle_timeout, opt.min_body_rate, opt.body_grace, s_->tls == nullptr},
          expect_continue, w.started_ref(), *this);
      body_ptr = body.get();
      req.SetBody(std::move(body));
    }
    std::optional<std::string> panic;
    bool aborted = false;
    try {
      s_->handler(w, req);
    } catch (const pellix::http::ResponseAborted& e) {
      // Not a fault of the server's: the handler could not finish what it began to send.
      s_->log->Warn("http: response to {} cut short: {}", remote_addr_, e.what());
      aborted = true;
    } catch (const std::exception& e) {
      panic = e.what();
    } catch (...) {
      panic = "unknown exception";
    }
    // Still the request's body unless the handler put another in its place (which freed it).
    if (&req.Body() != body_ptr) body_ptr = nullptr;
    if (body_ptr != nullptr) body_ptr->EndLowWater();
    bool keep = false;
    bool linger = false;
    if (w.hijacked()) {
      keep = false;  // the handler owns the connection now
    } else {
      keep = Conclude(w, req, p, expect_continue, body_ptr, panic, aborted);
      linger = !keep && !p.is_done() && !panic && !aborted && w.Complete();
    }
    after_keep_ = keep;
    after_linger_ = linger;
  }

  // Back to the loop with what Serve concluded.
  void PostAfterRequest() {
    asio::post(io_, [self = shared_from_this(), keep = after_keep_, linger = after_linger_] {
      self->AfterRequest(keep, linger);
    });
  }

  // ---- from the request's reader and writer, on the handler's thread ----

  void RequestFailed() override { cancel_(); }
  void BodyDone() override {
    // The body is in: the loop may watch for the client leaving.
    asio::post(io_, [self = shared_from_this()] { self->Watch(); });
  }
  pellix::Result<std::shared_ptr<void>> HoldSlot(std::string_view owner) override {
    return HoldUpgraded(s_, remote_ip_, std::string(owner));
  }

  void EndBodyCount() {
    if (!body_counted_) return;
    body_counted_ = false;
    s_->EndBody(body_owner_);
  }

  bool Conclude(ConnWriter& w, Request& req, Parser& p, bool expect_continue, ParserBody* body,
                const std::optional<std::string>& panic, bool aborted) {
    // A handler that gave up on its response was logged where it was caught.
    if (panic || aborted) {
      if (panic) s_->log->Error("http: panic serving {}: {}", remote_addr_, *panic);
      // A response already on its way is cut short, so the client cannot take it as whole.
      if (w.started()) return false;
      w.Discard(500);
    }
    if (!p.is_done()) {
      if (expect_continue && (body == nullptr || !body->continue_sent())) w.ForceClose();
      // On the public listener an unread body is not drained: the answer closes.
      if (!s_->options.drain_unread) w.ForceClose();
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
    return keep;
  }

  std::shared_ptr<Engine::State> s_;
  Loop& loop_;
  asio::io_context& io_;
  asio::generic::stream_protocol::socket sd_;
  asio::steady_timer timer_;
  std::unique_ptr<Conn> conn_;
  Input in_;
  std::string remote_addr_;
  std::string remote_ip_;
  std::optional<Parser> parser_;
  std::optional<Request> req_;
  pellix::CancelFunc cancel_;
  Deadline deadline_ = Deadline::max();  // of the time-out (Arm)
  bool timer_set_ = false;
  bool header_started_ = false;
  bool header_timer_ = false;  // the header's time-out is set
  Deadline header_begun_{};
  bool active_ = false;    // a worker has the request
  bool watching_ = false;
  bool peer_sent_ = false;
  bool closed_ = false;
  // What Serve concluded: the connection may carry another request; or the answer is
  // out while the client still sends a body no one read.
  bool after_keep_ = false;
  bool after_linger_ = false;
  std::string refusal_;
  std::string body_owner_;     // whose body the request carries (counted while body_counted_)
  bool body_counted_ = false;
  std::size_t written_ = 0;
  std::size_t drained_ = 0;
  std::size_t drain_cap_ = 0;  // what Drain reads at most
  int fd_;
  std::mutex fd_mu_;  // conn_'s end against Abort
};

namespace {

// The session of a freshly accepted socket; null (the socket closed, its slot given
// back) when it cannot be made.
std::shared_ptr<Session> NewSession(const std::shared_ptr<Engine::State>& s, Loop& loop, int fd,
                                    const std::string& remote_addr, const std::string& remote_ip) {
  try {
    return std::make_shared<Session>(s, loop, fd, remote_addr, remote_ip);
  } catch (const std::exception& e) {
    CountConnection(loop, -1);
    s->log->Error("http: connection from {}: {}", remote_addr, e.what());
    ::close(fd);
    s->Release(remote_ip);
    return nullptr;
  }
}

}  // namespace

void StartSession(const std::shared_ptr<Engine::State>& s, Loop& loop, int fd, const std::string& remote_addr,
                  const std::string& remote_ip) {
  auto& io = *static_cast<asio::io_context*>(LoopContext(loop));
  CountConnection(loop, +1);  // now: the next pick sees it
  asio::post(io, [s, &loop, fd, remote_addr, remote_ip] {
    if (auto session = NewSession(s, loop, fd, remote_addr, remote_ip)) session->Start();
  });
}

void ServeSession(const std::shared_ptr<Engine::State>& s, Loop& loop, int fd, const std::string& remote_addr,
                  const std::string& remote_ip, const std::function<void(const std::function<bool()>& ended)>& run) {
  auto& io = *static_cast<asio::io_context*>(LoopContext(loop));
  bool begun = false;
  std::weak_ptr<Session> weak;
  CountConnection(loop, +1);
  asio::post(io, [&] {
    begun = true;
    auto session = NewSession(s, loop, fd, remote_addr, remote_ip);
    if (!session) return;
    weak = session;
    session->Start();
  });
  run([&] { return begun && weak.expired(); });
}

std::shared_ptr<Session> LiveSession(Session* session) { return session->weak_from_this().lock(); }

void CloseIfIdle(const std::shared_ptr<Session>& session) {
  asio::post(session->Context(), [self = session] { self->CloseIfIdle(); });
}

void AbortSession(Session* session) { session->Abort(); }

void ResumeAfterHandOff(const std::shared_ptr<Session>& session) { session->Resume(); }

int ReceiveBufferFor(std::uint64_t body_left, std::int64_t system_max, int current) {
  constexpr std::int64_t kLarge = std::int64_t{4} << 20, kMost = std::int64_t{8} << 20;
  if (body_left < static_cast<std::uint64_t>(kLarge) || system_max <= 0) return 0;
  // The value set is half the buffer the kernel makes of it.
  const std::int64_t wanted = std::min<std::uint64_t>(body_left, kMost);
  const std::int64_t value = std::min(wanted / 2, system_max);
  if (2 * value < kLarge || 2 * value <= current) return 0;
  return static_cast<int>(value);
}

}  // namespace brevane::service::http
