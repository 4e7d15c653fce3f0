// A TCP port kept from other sockets without being served: a socket bound to it with
// SO_REUSEADDR and not listening. Dials to the port are refused meanwhile, and neither a
// bind to port 0 nor a dial out is given it, yet a server that sets SO_REUSEADDR (as
// Asio's acceptors, the simulator's servers and the test servers do) binds and listens on
// it beside the hold. A server that stops and will listen again holds its port so that
// nothing else takes the number meanwhile; a test holds the port of a server it starts
// later. Closing the descriptor ends the hold.
//
//   PX_ASSIGN_OR_RETURN(pellix::net::PortHold hold, pellix::net::HoldTcpPort(0));
//   ... hand out hold.port; start the server on it; hold.fd.Reset();
#pragma once

#include <cstdint>
#include <string_view>

#include "pellix/error.h"
#include "pellix/fileio/fd.h"

namespace pellix::net {

struct PortHold {
  fileio::UniqueFd fd;
  std::uint16_t port = 0;
};

// Holds `ipv4`:`port` (0: one the system picks). Fails when the address is not an IPv4
// one of this machine or the port is in use by a socket that shares it with none.
[[nodiscard]] Result<PortHold> HoldTcpPort(std::uint16_t port, std::string_view ipv4 = "127.0.0.1");

}  // namespace pellix::net
