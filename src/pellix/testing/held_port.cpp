/*
 * Takes a kernel-chosen port from HoldTcpPort and keeps its descriptor for the object's life, and
 * offers two one-shot probes of loopback ports. Both probes build a LoopbackSocket, which closes
 * itself on return, so neither leaves a port bound.
 */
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
  // The descriptor leaves `hold` here, so it outlives this constructor and ~HeldPort closes it.
  fd_ = hold->fd.Release();
  port_ = hold->port;
}

HeldPort::~HeldPort() { ::close(fd_); }

namespace {

// A fresh socket's descriptor (or -1) and 127.0.0.1:`port`.
struct LoopbackSocket {
  int fd;
  sockaddr_in addr;
  explicit LoopbackSocket(unsigned short port) : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), addr{} {
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
  }
  ~LoopbackSocket() {
    if (fd >= 0) ::close(fd);
  }
  const sockaddr* address() const { return reinterpret_cast<const sockaddr*>(&addr); }
};

}  // namespace

bool LoopbackPortFree(unsigned short port) {
  LoopbackSocket s(port);
  return s.fd >= 0 && ::bind(s.fd, s.address(), sizeof s.addr) == 0;
}

int DialLoopback(unsigned short port) {
  LoopbackSocket s(port);
  if (s.fd < 0) return errno;
  // errno is copied into the returned int before ~LoopbackSocket calls close, which could change
  // it.
  return ::connect(s.fd, s.address(), sizeof s.addr) == 0 ? 0 : errno;
}

}  // namespace pellix::testing
