/*
 * Carries bytes over a socket, either plain or through OpenSSL, behind one Conn interface. The Try
 * calls make one attempt and return a Step that gives the bytes moved, the end of the stream, or
 * the readiness to wait for. The blocking calls repeat the same operations and sleep in Conn::Poll
 * whenever the socket is not ready, up to an absolute deadline shared by the whole call. Both
 * styles expect a non-blocking socket. TLS connections share a context built once by
 * NewTLSContext, and each keeps a reference to it.
 */
#include "brevane/internal/service/http/conn.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>
#include <vector>

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace brevane::service::http {

using pellix::Fail;
using pellix::Failf;
using pellix::Ok;
using pellix::Result;
using pellix::Status;

namespace {

// Never negative, since poll would take that as "wait forever". The cap of 1 << 30 ms, about 12
// days, keeps the value within an int.
int RemainingMs(Deadline d) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(d - Clock::now()).count();
  if (left <= 0) return 0;
  return static_cast<int>(std::min<long long>(left, 1 << 30));
}

// Reads errno, so it must be called before anything else can change it.
pellix::Error SysError(const char* what) { return pellix::Errorf("{}: {}", what, std::strerror(errno)); }

constexpr std::size_t kChunk = 1 << 20;

}  // namespace

// The connection owns the descriptor. In a TLSConn the SSL object is freed first, as derived
// destructors run before this one.
Conn::~Conn() { ::close(fd_); }

// Shuts down without closing: a thread waiting on this socket wakes up, and the descriptor number
// cannot be reused while the object lives.
void Conn::Abort() { ::shutdown(fd_, SHUT_RDWR); }

// The peer sees the end of the stream, while its remaining data can still be read.
void Conn::CloseWrite() { ::shutdown(fd_, SHUT_WR); }

// Waits for the socket or, when wake_fd is not negative, for a wake-up as well; gives kTimeout at
// the deadline and kWoken on a wake-up alone.
Status Conn::Poll(short events, Deadline d, int wake_fd) const {
  LeaveLoopBeforeBlocking();
  for (;;) {
    pollfd fds[2] = {{fd_, events, 0}, {wake_fd, POLLIN, 0}};
    int n = ::poll(fds, wake_fd >= 0 ? 2 : 1, RemainingMs(d));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("poll"));
    }
    if (n == 0) {
      // Remaining time is cut to whole milliseconds, so with 0.4 ms left poll returns at once; the
      // clock decides whether the deadline has really passed.
      if (Clock::now() >= d) return Fail(kTimeout);
      continue;
    }
    // The socket wins when both are ready. Error and hang-up flags count as ready too, so the next
    // read or write reports the actual cause.
    if (fds[0].revents != 0) return Ok();
    return Fail(kWoken);
  }
}

Status Conn::WaitReadable(Deadline d, int wake_fd) { return Poll(POLLIN, d, wake_fd); }

Status Conn::WriteMany(std::span<const std::string_view> parts, Deadline d) {
  std::size_t total = 0, nonempty = 0;
  for (const auto& part : parts) {
    total += part.size();
    if (!part.empty()) ++nonempty;
  }
  // With at most one non-empty part there is nothing to join, so the copy is avoided.
  if (nonempty <= 1) {
    for (const auto& part : parts) {
      if (!part.empty()) return Write(part.data(), part.size(), d);
    }
    return Ok();
  }
  // One write, so that a TLS connection sends one record where it can.
  std::string all;
  all.reserve(total);
  for (const auto& part : parts) all.append(part);
  return Write(all.data(), all.size(), d);
}

namespace {

class PlainConn final : public Conn {
 public:
  using Conn::Conn;

  Result<Step> TryRead(char* buf, std::size_t size) override {
    for (;;) {
      ssize_t n = ::recv(fd_, buf, size, 0);
      if (n > 0) return Step{.n = static_cast<std::size_t>(n)};
      if (n == 0) return Step{.eof = true};
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Step{.want = Step::kRead};
      return Fail(SysError("read"));
    }
  }

  Result<Step> TryWrite(const char* data, std::size_t size) override {
    for (;;) {
      // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of a SIGPIPE.
      ssize_t n = ::send(fd_, data, size, MSG_NOSIGNAL);
      if (n >= 0) return Step{.n = static_cast<std::size_t>(n)};
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Step{.want = Step::kWrite};
      return Fail(SysError("write"));
    }
  }

  Result<std::size_t> Read(char* buf, std::size_t size, Deadline d) override {
    for (;;) {
      ssize_t n = ::recv(fd_, buf, size, 0);
      // 0 is the end of the stream, not a time-out; a time-out comes back as an error from Poll.
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(SysError("read"));
      PX_TRY(Poll(POLLIN, d));
    }
  }

  // Succeeds only once all bytes are handed to the kernel; on failure, part of them may already be
  // sent.
  Status Write(const char* data, std::size_t size, Deadline d) override {
    while (size > 0) {
      ssize_t n = ::send(fd_, data, size, MSG_NOSIGNAL);
      if (n >= 0) {
        data += n;
        size -= static_cast<std::size_t>(n);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(SysError("write"));
      PX_TRY(Poll(POLLOUT, d));
    }
    return Ok();
  }

  Status WriteMany(std::span<const std::string_view> parts, Deadline d) override {
    // Gathered from where the parts lie, IOV_MAX at a time.
    constexpr std::size_t kBatch = IOV_MAX;
    // sendmsg refuses more than IOV_MAX entries, so longer lists go out in several rounds.
    iovec vec[kBatch];
    std::size_t next = 0;  // the first part not yet in `vec`
    std::size_t offset = 0;  // of it, the bytes already sent
    while (next < parts.size()) {
      std::size_t n = 0;
      for (std::size_t k = next; k < parts.size() && n < kBatch; ++k) {
        const std::size_t skip = k == next ? offset : 0;
        // Empty parts, and a first part already sent in full, take no entry.
        if (parts[k].size() == skip) continue;
        vec[n++] = {const_cast<char*>(parts[k].data() + skip), parts[k].size() - skip};
      }
      // Nothing but empty parts remains, so there is nothing to send.
      if (n == 0) break;
      msghdr msg{};
      msg.msg_iov = vec;
      msg.msg_iovlen = n;
      ssize_t sent = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
      if (sent < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(SysError("write"));
        PX_TRY(Poll(POLLOUT, d));
        continue;
      }
      // Past what was sent.
      auto left = static_cast<std::size_t>(sent);
      // For parts of 5, 0 and 10 bytes with 8 sent, this passes the first two and leaves offset 3,
      // so the next round starts at byte 3 of the third part.
      while (next < parts.size() && left >= parts[next].size() - offset) {
        left -= parts[next].size() - offset;
        offset = 0;
        ++next;
      }
      offset += left;
    }
    return Ok();
  }

  Status SendFile(int fd, std::uint64_t offset, std::uint64_t length, Deadline d) override {
    off_t off = static_cast<off_t>(offset);
    while (length > 0) {
      // sendfile advances off itself and leaves the file's own position alone, so only length is
      // counted down here.
      ssize_t n = ::sendfile(fd_, fd, &off, std::min<std::uint64_t>(length, kChunk));
      if (n > 0) {
        length -= static_cast<std::uint64_t>(n);
        continue;
      }
      // The file is shorter than the promised length; going on would loop forever, as each further
      // call would also return 0.
      if (n == 0) return Failf("sendfile: file ended early");
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(SysError("sendfile"));
      PX_TRY(Poll(POLLOUT, d));
    }
    return Ok();
  }
};

std::string SSLErrorText() {
  unsigned long e = ERR_get_error();
  if (e == 0) return "tls: connection failed";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  // Only the oldest error is reported. The rest is dropped because SSL_get_error looks at the same
  // queue and would misjudge a later call.
  ERR_clear_error();
  return buf;
}

class TLSConn final : public Conn {
 public:
  TLSConn(int fd, std::shared_ptr<ssl_ctx_st> ctx) : Conn(fd), ctx_(std::move(ctx)), ssl_(SSL_new(ctx_.get())) {
    SSL_set_fd(ssl_, fd);
  }
  // SSL_free accepts null, which is what remains after ReleaseTLS. It does not close the
  // descriptor, because SSL_set_fd leaves that to the caller.
  ~TLSConn() override { SSL_free(ssl_); }

  // Hands the SSL object to the caller, who must then free it. Afterwards reads, writes and
  // handshakes must not be called here; the methods that check for null still work.
  ssl_st* ReleaseTLS() override { return std::exchange(ssl_, nullptr); }

  std::string PeerCertificate() const override {
    X509* cert = ssl_ != nullptr ? SSL_get0_peer_certificate(ssl_) : nullptr;
    if (cert == nullptr) return {};
    // The first call only measures the DER form; the second writes it and advances p, which is why
    // p is a separate pointer.
    const int n = i2d_X509(cert, nullptr);
    if (n <= 0) return {};
    std::string der(static_cast<std::size_t>(n), '\0');
    auto* p = reinterpret_cast<unsigned char*>(der.data());
    if (i2d_X509(cert, &p) != n) return {};
    return der;
  }

  Status Handshake(Deadline d) override {
    for (;;) {
      int rc = SSL_accept(ssl_);
      if (rc == 1) return Ok();
      PX_TRY(Retry(rc, d));
    }
  }

  Result<Step> TryHandshake() override {
    int rc = SSL_accept(ssl_);
    if (rc == 1) return Step{};
    // A handshake may need to read or write next, so the caller must wait for what the Step asks
    // before calling again.
    return Wants(rc);
  }

  Result<Step> TryRead(char* buf, std::size_t size) override {
    // SSL_read takes an int length, so larger buffers are capped at 1 GiB per call.
    int rc = SSL_read(ssl_, buf, static_cast<int>(std::min<std::size_t>(size, 1 << 30)));
    if (rc > 0) return Step{.n = static_cast<std::size_t>(rc)};
    int err = SSL_get_error(ssl_, rc);
    if (err == SSL_ERROR_ZERO_RETURN) return Step{.eof = true};
    // A system-call failure with no queued error and no errno behind it counts as end of stream
    // too; rc -1 with ECONNRESET, for example, goes on to Wants and becomes an error.
    if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0 && (rc == 0 || errno == 0)) return Step{.eof = true};
    return Wants(rc);
  }

  Result<Step> TryWrite(const char* data, std::size_t size) override {
    int rc = SSL_write(ssl_, data, static_cast<int>(std::min<std::size_t>(size, 1 << 30)));
    if (rc > 0) return Step{.n = static_cast<std::size_t>(rc)};
    return Wants(rc);
  }

  void CloseWrite() override {
    // Sends the close_notify alert, which has to go out before the write side is shut. The peer's
    // reply is not awaited, and errors left by the attempt are cleared.
    if (ssl_ != nullptr) (void)SSL_shutdown(ssl_);
    ERR_clear_error();
    Conn::CloseWrite();
  }

  Result<std::size_t> Read(char* buf, std::size_t size, Deadline d) override {
    for (;;) {
      int rc = SSL_read(ssl_, buf, static_cast<int>(std::min<std::size_t>(size, 1 << 30)));
      if (rc > 0) return static_cast<std::size_t>(rc);
      int err = SSL_get_error(ssl_, rc);
      if (err == SSL_ERROR_ZERO_RETURN) return 0;
      if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0 && (rc == 0 || errno == 0)) return 0;  // peer closed
      PX_TRY(Retry(rc, d));
    }
  }

  Status Write(const char* data, std::size_t size, Deadline d) override {
    while (size > 0) {
      int rc = SSL_write(ssl_, data, static_cast<int>(std::min<std::size_t>(size, 1 << 30)));
      if (rc > 0) {
        data += rc;
        size -= static_cast<std::size_t>(rc);
        continue;
      }
      // data and size are unchanged here, as OpenSSL requires the interrupted write to be repeated
      // with the same bytes.
      PX_TRY(Retry(rc, d));
    }
    return Ok();
  }

  Status SendFile(int fd, std::uint64_t offset, std::uint64_t length, Deadline d) override {
    // The content has to pass through memory to be encrypted. A 600 KiB range goes out as reads of
    // up to 256 KiB: 256, 256 and 88.
    std::vector<char> buf(std::min<std::uint64_t>(length, 256 << 10));
    while (length > 0) {
      ssize_t n = ::pread(fd, buf.data(), std::min<std::uint64_t>(length, buf.size()), static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(SysError("read file"));
      if (n == 0) return Failf("read file: file ended early");
      PX_TRY(Write(buf.data(), static_cast<std::size_t>(n), d));
      offset += static_cast<std::uint64_t>(n);
      length -= static_cast<std::uint64_t>(n);
    }
    return Ok();
  }

  Status WaitReadable(Deadline d, int wake_fd) override {
    // Decrypted bytes may already sit inside the SSL object; poll sees only the socket and could
    // wait until the deadline although data is there.
    if (ssl_ != nullptr && SSL_pending(ssl_) > 0) return Ok();
    return Conn::WaitReadable(d, wake_fd);
  }

 private:
  // What the failed call waits for, or its failure as an error.
  Result<Step> Wants(int rc) {
    switch (SSL_get_error(ssl_, rc)) {
      case SSL_ERROR_WANT_READ: return Step{.want = Step::kRead};
      // A read can ask for writability and a write for readability, so the direction comes from
      // OpenSSL, not from the operation.
      case SSL_ERROR_WANT_WRITE: return Step{.want = Step::kWrite};
      case SSL_ERROR_SYSCALL:
        if (errno == EINTR) return Step{.want = Step::kRead};
        if (ERR_peek_error() == 0) return Failf("tls: {}", errno ? std::strerror(errno) : "unexpected end of stream");
        return Failf("{}", SSLErrorText());
      default: return Failf("{}", SSLErrorText());
    }
  }

  // Waits as the failed call asks, or turns its failure into an error.
  Status Retry(int rc, Deadline d) {
    switch (SSL_get_error(ssl_, rc)) {
      case SSL_ERROR_WANT_READ: return Poll(POLLIN, d);
      case SSL_ERROR_WANT_WRITE: return Poll(POLLOUT, d);
      case SSL_ERROR_SYSCALL:
        // Ok without waiting makes the caller's loop repeat the call at once.
        if (errno == EINTR) return Ok();
        if (ERR_peek_error() == 0) return Failf("tls: {}", errno ? std::strerror(errno) : "unexpected end of stream");
        return Failf("{}", SSLErrorText());
      default: return Failf("{}", SSLErrorText());
    }
  }

  std::shared_ptr<ssl_ctx_st> ctx_;
  SSL* ssl_;
};

}  // namespace

std::unique_ptr<Conn> NewPlainConn(int fd) { return std::make_unique<PlainConn>(fd); }

// sendfile and OpenSSL's socket writes take no MSG_NOSIGNAL, so the signal is blocked for the
// calling thread; threads it starts later inherit the mask.
void BlockPipeSignal() {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
}

Result<std::shared_ptr<ssl_ctx_st>> NewTLSContext(const std::string& cert_file, const std::string& key_file,
                                                  const TLSPolicy& policy) {
  // The deleter frees the context on each early return below.
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!ctx) return Failf("tls: {}", SSLErrorText());
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  // OpenSSL keeps TLS 1.2 ciphers and TLS 1.3 suites in separate settings; an empty policy text
  // leaves the library's default in place.
  if (!policy.tls12_ciphers.empty() && SSL_CTX_set_cipher_list(ctx.get(), policy.tls12_ciphers.c_str()) != 1) {
    return Failf("tls: cipher list {}: {}", policy.tls12_ciphers, SSLErrorText());
  }
  if (!policy.tls13_suites.empty() && SSL_CTX_set_ciphersuites(ctx.get(), policy.tls13_suites.c_str()) != 1) {
    return Failf("tls: cipher suites {}: {}", policy.tls13_suites, SSLErrorText());
  }
  if (policy.server_preference) SSL_CTX_set_options(ctx.get(), SSL_OP_CIPHER_SERVER_PREFERENCE);
  // Partial writes let SSL_write return after a record instead of the whole buffer; the
  // moving-buffer mode lets a TryWrite be repeated from another address holding the same bytes.
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), cert_file.c_str()) != 1) {
    return Failf("tls: load certificate {}: {}", cert_file, SSLErrorText());
  }
  if (SSL_CTX_use_PrivateKey_file(ctx.get(), key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    return Failf("tls: load key {}: {}", key_file, SSLErrorText());
  }
  if (SSL_CTX_check_private_key(ctx.get()) != 1) return Failf("tls: key does not match certificate: {}", SSLErrorText());
  if (policy.request_client_certificate) {
    // Without FAIL_IF_NO_PEER_CERT a client that shows none goes on as before.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
    // Sessions resumed on a listener that asks for certificates need a context id.
    static constexpr unsigned char kSessionContext[] = "tavix-public";
    // The length leaves out the terminating zero: 12 bytes, within OpenSSL's limit of 32.
    SSL_CTX_set_session_id_context(ctx.get(), kSessionContext, sizeof kSessionContext - 1);
  }
  return ctx;
}

std::unique_ptr<Conn> NewTLSConn(int fd, const std::shared_ptr<ssl_ctx_st>& ctx) { return std::make_unique<TLSConn>(fd, ctx); }

}  // namespace brevane::service::http
