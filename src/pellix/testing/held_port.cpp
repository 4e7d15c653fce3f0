#include "pellix/testing/held_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "pellix/net/port_hold.h"

namespace pellix::testing {

HeldPort::HeldPort() : HeldPort("127.0.0.1") {}

HeldPort::HeldPort(const std::string& ipv4) {
  auto hold = net::HoldTcpPort(0, ipv4);
  if (!hold) throw std::system_error(std::make_error_code(std::errc::address_not_available), hold.error().message());
  fd_ = hold->fd.Release();
  port_ = hold->port;
}

HeldPort::~HeldPort() { ::close(fd_); }

bool LoopbackPortFree(unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return free;
}

}  // namespace pellix::testing
