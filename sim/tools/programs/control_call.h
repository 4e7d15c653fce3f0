// The stand-in tools' one request to the simulator: a JSON line to its control socket and
// the JSON line it answers. Header-only: the stand-in programs link nothing of the simulator.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include <boost/json.hpp>

namespace tavsim::tools {

namespace detail {

// One connection, or -1. A listener whose queue is full, or that is being set up again,
// refuses for a moment: those are tried again for up to about five seconds.
inline int ConnectControl(const std::string& socket_path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socket_path.size() >= sizeof(addr.sun_path)) return -1;
  std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
  for (int attempt = 0;; ++attempt) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) return fd;
    const int err = errno;
    ::close(fd);
    const bool passing = err == EAGAIN || err == EINTR || err == ECONNREFUSED || err == ENOBUFS;
    if (!passing || attempt >= 100) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace detail

// False when the socket cannot be reached or the answer is not one JSON object.
inline bool ControlCall(const std::string& socket_path, const boost::json::object& req, boost::json::object& reply) {
  const int fd = detail::ConnectControl(socket_path);
  if (fd < 0) return false;
  std::string line = boost::json::serialize(req) + "\n";
  for (std::size_t off = 0; off < line.size();) {
    ssize_t n = ::send(fd, line.data() + off, line.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return false;
    }
    off += static_cast<std::size_t>(n);
  }
  std::string in;
  char buf[4096];
  while (in.find('\n') == std::string::npos) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    in.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  boost::system::error_code ec;
  auto v = boost::json::parse(in.substr(0, in.find('\n')), ec);
  if (ec || !v.is_object()) return false;
  reply = v.as_object();
  return true;
}

}  // namespace tavsim::tools
