/*
 * Binds a TCP socket to an IPv4 address and port without listening, and returns the descriptor
 * with the port number.
 */
#include "pellix/net/port_hold.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace pellix::net {

Result<PortHold> HoldTcpPort(std::uint16_t port, std::string_view ipv4) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string host(ipv4);
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) return Failf("hold {}:{}: not an IPv4 address", host, port);
  PortHold hold{fileio::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), port};
  if (!hold.fd) return Failf("hold {}:{}: socket: {}", host, port, std::strerror(errno));
  const int on = 1;
  socklen_t len = sizeof addr;
  // SO_REUSEADDR has to be set before bind to affect it. getsockname then overwrites addr with the
  // bound address, which turns a requested port 0 into the number the system picked.
  if (::setsockopt(hold.fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::bind(hold.fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(hold.fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return Failf("hold {}:{}: {}", host, port, std::strerror(errno));
  }
  hold.port = ntohs(addr.sin_port);
  return hold;
}

}  // namespace pellix::net
