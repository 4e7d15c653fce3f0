// The stand-in tools' one request to the simulator: a JSON line to its control socket and
// the JSON line it answers. Header-only: the stand-in programs link nothing of the simulator.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <boost/json.hpp>

namespace tavsim::tools {

// False when the socket cannot be reached or the answer is not one JSON object.
inline bool ControlCall(const std::string& socket_path, const boost::json::object& req, boost::json::object& reply) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socket_path.size() >= sizeof(addr.sun_path)) {
    ::close(fd);
    return false;
  }
  std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return false;
  }
  std::string line = boost::json::serialize(req) + "\n";
  for (std::size_t off = 0; off < line.size();) {
    ssize_t n = ::write(fd, line.data() + off, line.size() - off);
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
