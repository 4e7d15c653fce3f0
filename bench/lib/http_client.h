// The plain HTTP/1.1 client the benchmark's native clients share: blocking sockets, one
// kept-alive connection, answers read whole (fixed length or chunked). A failure ends the
// program with its reason on standard error.
//
//   int fd = benchhttp::Connect("127.0.0.1", 16080);
//   benchhttp::SendAll(fd, "GET /api/sys/healthcheck HTTP/1.1\r\nHost: x\r\n\r\n");
//   benchhttp::Reader in(fd);
//   benchhttp::Answer a = benchhttp::ReadAnswer(in);
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

namespace benchhttp {

[[noreturn]] inline void Die(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
  std::exit(1);
}

inline std::string Errno(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

inline int Connect(const std::string& host, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) Die(Errno("socket"));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) Die("not an IPv4 address: " + host);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Die(Errno("connect"));
  const int one = 1;
  // A request's head and its body need no acknowledgement between them.
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

inline void SendAll(int fd, std::string_view data, int flags = 0) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), flags | MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) Die(Errno("send"));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Reads from a connection with what arrived past the last answer kept for the next.
class Reader {
 public:
  explicit Reader(int fd) : fd_(fd) {}

  // Up to and including "\r\n\r\n"; empty at the end of the stream.
  std::string Head() {
    for (;;) {
      if (auto end = buf_.find("\r\n\r\n"); end != std::string::npos) {
        std::string head = buf_.substr(0, end + 4);
        buf_.erase(0, end + 4);
        return head;
      }
      if (!Fill()) return {};
    }
  }
  std::string Exactly(std::size_t n) {
    while (buf_.size() < n) {
      if (!Fill(n - buf_.size())) Die("connection closed inside a body");
    }
    if (buf_.size() == n) return std::exchange(buf_, std::string());
    std::string out = buf_.substr(0, n);
    buf_.erase(0, n);
    return out;
  }
  std::string Line() {
    for (;;) {
      if (auto end = buf_.find("\r\n"); end != std::string::npos) {
        std::string line = buf_.substr(0, end);
        buf_.erase(0, end + 2);
        return line;
      }
      if (!Fill()) Die("connection closed inside a chunked body");
    }
  }
  // Drops n body bytes: what is buffered, then the rest unread from the socket.
  void Discard(std::uint64_t n) {
    const std::size_t held = static_cast<std::size_t>(std::min<std::uint64_t>(n, buf_.size()));
    buf_.erase(0, held);
    n -= held;
    while (n > 0) {
      // MSG_TRUNC on a TCP socket drops the bytes without copying them out.
      ssize_t got = ::recv(fd_, nullptr, static_cast<std::size_t>(std::min<std::uint64_t>(n, 1 << 30)), MSG_TRUNC);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) Die("connection closed inside a body");
      n -= static_cast<std::uint64_t>(got);
    }
  }

 private:
  // Reads what has arrived, up to `want` bytes (at least 64 KiB) straight into the buffer:
  // a large body is read in few calls and copied once.
  bool Fill(std::size_t want = 0) {
    const std::size_t held = buf_.size();
    const std::size_t room = std::max<std::size_t>(want, 64 << 10);
    buf_.resize(held + room);
    for (;;) {
      ssize_t n = ::recv(fd_, buf_.data() + held, room, 0);
      if (n < 0 && errno == EINTR) continue;
      buf_.resize(held + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
      if (n < 0) Die(Errno("recv"));
      return n > 0;
    }
  }
  int fd_;
  std::string buf_;
};

// The value of a header in a head, matched without letter case; empty when absent.
inline std::string HeaderOf(const std::string& head, std::string_view name) {
  std::size_t pos = head.find("\r\n");
  while (pos != std::string::npos && pos + 2 < head.size()) {
    const std::size_t start = pos + 2;
    const std::size_t end = head.find("\r\n", start);
    if (end == std::string::npos) break;
    std::string_view line(head.data() + start, end - start);
    if (line.size() > name.size() && line[name.size()] == ':' &&
        ::strncasecmp(line.data(), name.data(), name.size()) == 0) {
      line.remove_prefix(name.size() + 1);
      while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
      while (!line.empty() && line.back() == ' ') line.remove_suffix(1);
      return std::string(line);
    }
    pos = end;
  }
  return {};
}

struct Answer {
  int status = 0;
  std::string head;
  std::string body;
};

inline Answer ReadAnswer(Reader& in) {
  Answer a;
  a.head = in.Head();
  if (a.head.empty()) Die("connection closed before an answer");
  if (a.head.size() < 12 || a.head.compare(0, 5, "HTTP/") != 0) Die("not an HTTP answer: " + a.head.substr(0, 80));
  a.status = std::atoi(a.head.c_str() + 9);
  if (::strcasecmp(HeaderOf(a.head, "Transfer-Encoding").c_str(), "chunked") == 0) {
    for (;;) {
      const std::size_t n = std::strtoul(in.Line().c_str(), nullptr, 16);
      if (n == 0) {
        while (!in.Line().empty()) {
        }
        break;
      }
      a.body += in.Exactly(n);
      (void)in.Line();
    }
  } else if (std::string len = HeaderOf(a.head, "Content-Length"); !len.empty()) {
    a.body = in.Exactly(std::strtoull(len.c_str(), nullptr, 10));
  }
  return a;
}

}  // namespace benchhttp
