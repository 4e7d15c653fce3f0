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
#include <memory>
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

// Reads from a connection into one buffer kept (and grown) for the connection's life,
// with what arrived past the last answer kept for the next. `Next` hands out an answer's
// body in place, valid until the next call, so that a client reading many answers (a
// walk's pages) copies and clears nothing; the other calls copy what they return.
class Reader {
 public:
  explicit Reader(int fd) : fd_(fd) {}

  // Up to and including "\r\n\r\n"; empty at the end of the stream.
  std::string Head() {
    Release();
    for (;;) {
      if (const void* at = ::memmem(data_.get() + start_, end_ - start_, "\r\n\r\n", 4)) {
        const auto stop = static_cast<std::size_t>(static_cast<const char*>(at) - data_.get()) + 4;
        std::string head(data_.get() + start_, stop - start_);
        start_ = stop;
        return head;
      }
      if (!Fill(0)) return {};
    }
  }
  std::string Exactly(std::size_t n) {
    Release();
    Want(n);
    std::string out(data_.get() + start_, n);
    Drop(n);
    return out;
  }
  std::string Line() {
    Release();
    for (;;) {
      if (const void* at = ::memmem(data_.get() + start_, end_ - start_, "\r\n", 2)) {
        const auto stop = static_cast<std::size_t>(static_cast<const char*>(at) - data_.get());
        std::string line(data_.get() + start_, stop - start_);
        Drop(stop + 2 - start_);
        return line;
      }
      if (!Fill(0)) Die("connection closed inside a chunked body");
    }
  }
  // Drops n body bytes: what is buffered, then the rest unread from the socket.
  void Discard(std::uint64_t n) {
    Release();
    const std::size_t held = static_cast<std::size_t>(std::min<std::uint64_t>(n, end_ - start_));
    Drop(held);
    n -= held;
    while (n > 0) {
      // MSG_TRUNC on a TCP socket drops the bytes without copying them out.
      ssize_t got = ::recv(fd_, nullptr, static_cast<std::size_t>(std::min<std::uint64_t>(n, 1 << 30)), MSG_TRUNC);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) Die("connection closed inside a body");
      n -= static_cast<std::uint64_t>(got);
    }
  }

  struct Page {
    int status = 0;
    std::string head;
    std::string_view body;
  };
  // The next answer, its body in place (a chunked one is joined into a buffer of its own).
  Page Next();

 private:
  // The body handed out by Next goes at the next call.
  void Release() {
    Drop(taken_);
    taken_ = 0;
  }
  // At least `n` bytes past start_.
  void Want(std::size_t n) {
    while (end_ - start_ < n) {
      if (!Fill(n - (end_ - start_))) Die("connection closed inside a body");
    }
  }
  void Drop(std::size_t n) {
    start_ += n;
    if (start_ == end_) start_ = end_ = 0;
  }
  // Reads what has arrived (up to what `more` asks for, at least 64 KiB) after end_,
  // moving what is unread to the front or growing the buffer first when room is short:
  // a large body is read in few calls and copied once.
  bool Fill(std::size_t more) {
    const std::size_t room = std::max<std::size_t>(more, 64 << 10);
    if (cap_ - end_ < room) {
      const std::size_t held = end_ - start_;
      if (cap_ - held < room) {
        const std::size_t cap = std::max(cap_ * 2, held + room);
        std::unique_ptr<char[]> grown(new char[cap]);
        std::memcpy(grown.get(), data_.get() + start_, held);
        data_ = std::move(grown);
        cap_ = cap;
      } else {
        std::memmove(data_.get(), data_.get() + start_, held);
      }
      start_ = 0;
      end_ = held;
    }
    for (;;) {
      const ssize_t n = ::recv(fd_, data_.get() + end_, cap_ - end_, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) Die(Errno("recv"));
      end_ += static_cast<std::size_t>(n);
      return n > 0;
    }
  }

  int fd_;
  std::unique_ptr<char[]> data_{new char[1 << 16]};
  std::size_t cap_ = 1 << 16, start_ = 0, end_ = 0;
  std::size_t taken_ = 0;  // the body Next handed out last
  std::string chunked_;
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


inline Reader::Page Reader::Next() {
  Page page;
  page.head = Head();
  const std::string& head = page.head;
  if (head.empty()) Die("connection closed before an answer");
  if (head.size() < 12 || head.compare(0, 5, "HTTP/") != 0) Die("not an HTTP answer: " + head.substr(0, 80));
  page.status = std::atoi(head.c_str() + 9);
  if (::strcasecmp(HeaderOf(head, "Transfer-Encoding").c_str(), "chunked") == 0) {
    chunked_.clear();
    for (;;) {
      const std::size_t n = std::strtoul(Line().c_str(), nullptr, 16);
      if (n == 0) {
        while (!Line().empty()) {
        }
        break;
      }
      chunked_ += Exactly(n);
      (void)Line();
    }
    page.body = chunked_;
    return page;
  }
  const std::string len = HeaderOf(head, "Content-Length");
  const std::size_t n = len.empty() ? 0 : std::strtoull(len.c_str(), nullptr, 10);
  Want(n);
  page.body = std::string_view(data_.get() + start_, n);
  taken_ = n;
  return page;
}

struct Answer {
  int status = 0;
  std::string head;
  std::string body;
};

inline Answer ReadAnswer(Reader& in) {
  Reader::Page page = in.Next();
  return Answer{.status = page.status, .head = std::move(page.head), .body = std::string(page.body)};
}

}  // namespace benchhttp
