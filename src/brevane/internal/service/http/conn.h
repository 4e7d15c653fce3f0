// Byte streams of one accepted connection, plain TCP or TLS. The event loop uses the
// non-blocking steps (TryHandshake, TryRead, TryWrite), which say what the socket must
// become ready for; a handler's worker uses the blocking calls, which wait until data
// moves, the deadline passes (kTimeout) or the peer goes away.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <span>
#include <string_view>

#include "pellix/error.h"

using ssl_ctx_st = struct ssl_ctx_st;
using ssl_st = struct ssl_st;

namespace brevane::service::http {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

inline constexpr pellix::Sentinel kTimeout{"i/o timeout", pellix::Kind::kDeadline};
inline constexpr pellix::Sentinel kWoken{"woken for shutdown"};

// What a non-blocking step did: bytes moved, the end of the stream, or what the socket
// must become ready for before the step can go on.
struct Step {
  enum Want : std::uint8_t { kNone, kRead, kWrite };
  std::size_t n = 0;
  bool eof = false;
  Want want = kNone;
};

class Conn {
 public:
  explicit Conn(int fd) : fd_(fd) {}
  virtual ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Completes the TLS handshake; nothing to do on plain TCP.
  [[nodiscard]] virtual pellix::Status Handshake(Deadline d) { (void)d; return pellix::Ok(); }
  // One non-blocking step of each; a handshake is done when the step wants nothing.
  [[nodiscard]] virtual pellix::Result<Step> TryHandshake() { return Step{}; }
  [[nodiscard]] virtual pellix::Result<Step> TryRead(char* buf, std::size_t size) = 0;
  [[nodiscard]] virtual pellix::Result<Step> TryWrite(const char* data, std::size_t size) = 0;
  // Ends the sending side: a TLS close_notify (best effort), then the TCP half-close.
  virtual void CloseWrite();
  // Reads what is available (at least one byte); 0 at the end of the stream.
  [[nodiscard]] virtual pellix::Result<std::size_t> Read(char* buf, std::size_t size, Deadline d) = 0;
  [[nodiscard]] virtual pellix::Status Write(const char* data, std::size_t size, Deadline d) = 0;
  // Writes `head` then `body` as one stream of bytes, in one call where the connection
  // can gather them (a response's head and its body leave together, with no copy).
  [[nodiscard]] pellix::Status WriteTwo(std::string_view head, std::string_view body, Deadline d) {
    const std::string_view both[2] = {head, body};
    return WriteMany(both, d);
  }
  // Writes `parts` in order as one stream of bytes, gathered into as few calls as the
  // connection can (one on plain TCP, up to the system's bound on gathered buffers).
  [[nodiscard]] virtual pellix::Status WriteMany(std::span<const std::string_view> parts, Deadline d);
  // Sends `length` bytes of `fd` from `offset` (sendfile on plain TCP).
  [[nodiscard]] virtual pellix::Status SendFile(int fd, std::uint64_t offset, std::uint64_t length, Deadline d) = 0;
  // Waits until a read would make progress; fails with kWoken when `wake_fd` becomes
  // readable first, kTimeout at the deadline.
  [[nodiscard]] virtual pellix::Status WaitReadable(Deadline d, int wake_fd);

  // The TLS session, given up by the connection (which then only closes its descriptor
  // and must not be read or written any more); none on plain TCP.
  virtual ssl_st* ReleaseTLS() { return nullptr; }
  // The certificate the TLS client showed, DER; empty for none (and on plain TCP).
  virtual std::string PeerCertificate() const { return {}; }

  int fd() const { return fd_; }
  // Unblocks every read and write (used when the shutdown grace has run out).
  void Abort();

 protected:
  // Polls for `events` until the deadline; kTimeout when it passes.
  [[nodiscard]] pellix::Status Poll(short events, Deadline d, int wake_fd = -1) const;

  int fd_;
};

std::unique_ptr<Conn> NewPlainConn(int fd);

// Blocks SIGPIPE in the calling thread (and the threads it starts): a write to a peer
// that has gone, by OpenSSL or sendfile, then fails with EPIPE instead of raising it.
void BlockPipeSignal();

// Called before every blocking wait: a handler running on an event loop's thread gives
// the loop to another thread first (see RunOnLoop).
void LeaveLoopBeforeBlocking();

// What a server TLS context offers beyond TLS 1.2 and later: cipher lists in OpenSSL's
// names ("" keeps OpenSSL's defaults) and whether the server's order of them wins.
struct TLSPolicy {
  std::string tls12_ciphers;   // TLS 1.2 suites, ":"-separated, in order of preference
  std::string tls13_suites;    // TLS 1.3 suites, the same way
  bool server_preference = false;
  // Ask clients for a certificate without requiring one, and take whatever they show
  // unverified (its holder proves the key; what the certificate stands for is the
  // reader's to judge, PeerCertificate).
  bool request_client_certificate = false;
};

// A server TLS context from PEM certificate chain and key files.
[[nodiscard]] pellix::Result<std::shared_ptr<ssl_ctx_st>> NewTLSContext(const std::string& cert_file, const std::string& key_file,
                                                                        const TLSPolicy& policy = {});
std::unique_ptr<Conn> NewTLSConn(int fd, const std::shared_ptr<ssl_ctx_st>& ctx);

}  // namespace brevane::service::http
