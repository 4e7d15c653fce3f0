// Test and benchmark support: an HTTP/2 client written out by hand, for driving the
// internal gRPC server the way a misbehaving peer would.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

namespace brevane::service::grpc {

// A connected TCP socket to the IPv4 loopback at the port; -1 when it cannot connect.
inline int DialLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// An HTTP/2 client written out by hand that never acknowledges the server's settings,
// so the stream limit it was told binds it only through the server's own count.
class RawH2 {
 public:
  explicit RawH2(int port) : fd_(DialLoopback(port)) {
    Send("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
    Frame(4, 0, 0, "");  // SETTINGS, empty
  }
  ~RawH2() { Close(); }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // HEADERS of a health check on stream `id`, without END_STREAM: the call waits for
  // its request message.
  void OpenCall(std::uint32_t id) {
    std::string block;
    block += '\x83';  // :method POST
    block += '\x86';  // :scheme http
    auto literal = [&](std::string_view name_index, std::string_view value) {
      block += name_index;
      block += static_cast<char>(value.size());
      block += value;
    };
    literal(std::string_view("\x04", 1), "/grpc.health.v1.Health/Check");      // :path
    literal(std::string_view("\x01", 1), "127.0.0.1");                         // :authority
    literal(std::string_view("\x0f\x10", 2), "application/grpc");             // content-type
    literal(std::string_view("\x00\x02te", 4), "trailers");                    // te
    Frame(1, 0x4, id, block);  // END_HEADERS
  }
  // Streams the server ended (trailers-only HEADERS with END_STREAM, or RST_STREAM),
  // reading for up to `wait`.
  const std::set<std::uint32_t>& Ended(std::chrono::milliseconds wait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    char tmp[65536];
    while (!closed_ && std::chrono::steady_clock::now() < until) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) != 1) continue;
      const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n <= 0) {
        closed_ = true;
        break;
      }
      in_.append(tmp, static_cast<std::size_t>(n));
      while (in_.size() >= 9) {
        const std::size_t len = (static_cast<unsigned char>(in_[0]) << 16) | (static_cast<unsigned char>(in_[1]) << 8) |
                                static_cast<unsigned char>(in_[2]);
        if (in_.size() < 9 + len) break;
        const auto type = static_cast<unsigned char>(in_[3]);
        const auto flags = static_cast<unsigned char>(in_[4]);
        const std::uint32_t id = ((static_cast<unsigned char>(in_[5]) & 0x7f) << 24) |
                                 (static_cast<unsigned char>(in_[6]) << 16) | (static_cast<unsigned char>(in_[7]) << 8) |
                                 static_cast<unsigned char>(in_[8]);
        if ((type == 1 && (flags & 0x1)) || type == 3) ended_.insert(id);
        in_.erase(0, 9 + len);
      }
    }
    return ended_;
  }
  // Whether the server closed the connection (seen by Ended).
  bool Closed() const { return closed_; }

 private:
  void Frame(int type, int flags, std::uint32_t id, std::string_view payload) {
    std::string f;
    f += static_cast<char>(payload.size() >> 16);
    f += static_cast<char>(payload.size() >> 8);
    f += static_cast<char>(payload.size());
    f += static_cast<char>(type);
    f += static_cast<char>(flags);
    f += static_cast<char>(id >> 24);
    f += static_cast<char>(id >> 16);
    f += static_cast<char>(id >> 8);
    f += static_cast<char>(id);
    f += payload;
    Send(f);
  }
  void Send(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  int fd_;
  std::string in_;
  std::set<std::uint32_t> ended_;
  bool closed_ = false;
};

}  // namespace brevane::service::grpc
