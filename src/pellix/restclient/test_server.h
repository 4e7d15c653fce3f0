// A tiny blocking HTTP/1.1 server for client tests: listens on 127.0.0.1 on a free
// port, serves each connection on a thread of its own, one request per connection
// ("Connection: close"), and answers with whatever the handler returns.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "pellix/restclient/restclient.h"

namespace pellix::restclient::testing {

// Filled in by Serve: a chunked body is stored joined, without its size lines, and the target is
// not percent-decoded.
struct RawRequest {
  std::string method;
  std::string target;  // path and query as sent
  Headers headers;
  std::string body;
};

// A complete answer with a Content-Length and "Connection: close".
inline std::string Reply(int status, std::string_view body,
                         std::initializer_list<std::pair<std::string_view, std::string_view>> headers = {}) {
  // Content-Length counts the body's bytes, so Reply(200, "ok") announces 2. The given headers
  // come after the fixed ones and add to them, never replace them.
  std::string out = fmt::format("HTTP/1.1 {} X\r\nContent-Length: {}\r\nConnection: close\r\n", status, body.size());
  for (const auto& [k, v] : headers) out += fmt::format("{}: {}\r\n", k, v);
  out += "\r\n";
  out += body;
  return out;
}

// One thread accepts and each connection gets its own; mu_ guards requests_ and conns_, which
// these threads share. The handler runs on the connection threads without the lock, so with
// parallel clients it must guard its own state.
class TestServer {
 public:
  using Handler = std::function<std::string(const RawRequest&)>;

  explicit TestServer(Handler handler) : handler_(std::move(handler)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, which lets the kernel pick a free one; getsockname then reads it back.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("test server: cannot listen");
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::jthread([this](std::stop_token st) { Accept(st); });
  }

  ~TestServer() {
    // The acceptor ends first, so that no connection can be added once conns_ is emptied.
    acceptor_.request_stop();
    acceptor_.join();
    std::vector<std::jthread> conns;
    {
      std::lock_guard lock(mu_);
      conns.swap(conns_);
    }
    // Joined without holding mu_, because Serve takes it to record a request and would deadlock.
    // The join waits for requests still being read or answered.
    conns.clear();  // joins
    ::close(fd_);
  }

  std::string URL() const { return fmt::format("http://127.0.0.1:{}", port_); }
  int port() const { return port_; }
  // Requests served so far, in arrival order.
  std::vector<RawRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void Accept(std::stop_token st) {
    while (!st.stop_requested()) {
      pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
      // The 20 ms timeout bounds how long a stop request goes unnoticed; a bare accept would block
      // until the next client.
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::lock_guard lock(mu_);
      conns_.emplace_back([this, c] { Serve(c); });
    }
  }

  // False means the peer closed or the read failed; callers treat both as the end of the request.
  static bool ReadMore(int c, std::string& buf) {
    char tmp[65536];
    ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<std::size_t>(n));
    return true;
  }

  // Reads a chunked body that starts at buf[pos].
  static bool ReadChunked(int c, std::string& buf, std::size_t pos, std::string& body) {
    // At each turn pos is at a size line. For "3\r\nabc\r\n0\r\n\r\n" the data starts 3 bytes on,
    // "abc" is appended, and pos moves 5 further, to the "0".
    for (;;) {
      std::size_t eol;
      while ((eol = buf.find("\r\n", pos)) == std::string::npos) {
        if (!ReadMore(c, buf)) return false;
      }
      std::size_t size = std::stoul(buf.substr(pos, eol - pos), nullptr, 16);
      pos = eol + 2;
      while (buf.size() < pos + size + 2) {
        if (!ReadMore(c, buf)) return false;
      }
      if (size == 0) return true;
      body.append(buf, pos, size);
      pos += size + 2;
    }
  }

  void Serve(int c) {
    std::string buf;
    std::size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (!ReadMore(c, buf)) return (void)::close(c);
    }
    RawRequest req;
    std::size_t line_end = buf.find("\r\n");
    std::string first = buf.substr(0, line_end);
    // The target lies between the first and the last space: "GET /a HTTP/1.1" gives 3 and 6, hence
    // "/a".
    std::size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
    req.method = first.substr(0, sp1);
    req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    // The last header's line end is the one at `end`, so the search below always finds one.
    for (std::size_t pos = line_end + 2; pos < end;) {
      std::size_t eol = buf.find("\r\n", pos);
      std::string line = buf.substr(pos, eol - pos);
      std::size_t colon = line.find(':');
      std::size_t vstart = line.find_first_not_of(' ', colon + 1);
      req.headers.Add(line.substr(0, colon), vstart == std::string::npos ? "" : line.substr(vstart));
      pos = eol + 2;
    }
    const std::size_t body_at = end + 4;
    bool ok = true;
    if (req.headers.Get("Transfer-Encoding") == "chunked") {
      ok = ReadChunked(c, buf, body_at, req.body);
    } else if (req.headers.Has("Content-Length")) {
      const std::size_t want = body_at + std::stoul(req.headers.Get("Content-Length"));
      while (ok && buf.size() < want) ok = ReadMore(c, buf);
      if (ok) req.body = buf.substr(body_at, want - body_at);
    }
    if (ok) {
      {
        // Recorded before the answer goes out, so a client that has its response finds its request
        // in requests(). A request cut short is neither recorded nor answered.
        std::lock_guard lock(mu_);
        requests_.push_back(req);
      }
      const std::string out = handler_(req);
      for (std::size_t sent = 0; sent < out.size();) {
        // One send may take only part of the answer. MSG_NOSIGNAL turns a client that hung up into
        // an error instead of a SIGPIPE that would end the test process.
        ssize_t n = ::send(c, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
    }
    ::shutdown(c, SHUT_WR);
    ::close(c);
  }

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  mutable std::mutex mu_;
  std::vector<RawRequest> requests_;
  std::vector<std::jthread> conns_;
  std::jthread acceptor_;
};

}  // namespace pellix::restclient::testing
