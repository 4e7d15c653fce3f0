// A loopback TCP port held by a socket that is bound but not listening (pellix::net's
// HoldTcpPort, for as long as the object lives), for tests of clients that dial a server
// which is down and later comes back on the same port. While held, dials to the port are refused and no other socket is given it, yet a server that
// sets SO_REUSEADDR (as Asio's acceptors and the test servers do) can bind and listen on
// it, so there is no moment in which another test could take the port.
//
//   pellix::testing::HeldPort held;
//   client.Dial("ws://127.0.0.1:" + std::to_string(held.port()));  // refused, redials
//   Server server(Mode::kRespond, Echo, held.port());               // now it connects
//
// A test that starts a server of its own (or a child that binds with SO_REUSEADDR, as the
// rsync daemon and smbd do) keeps the HeldPort until that server is gone, instead of
// asking for a free port and letting it go: a port merely freed may be given to a test
// running beside it before the server binds it.
#pragma once

#include <string>

namespace pellix::testing {

class HeldPort {
 public:
  // A port on 127.0.0.1 chosen by the kernel; throws std::system_error when none can be
  // had (the test then fails).
  HeldPort();
  // The same on the IPv4 address `ipv4` (dotted text) of this machine.
  explicit HeldPort(const std::string& ipv4);
  ~HeldPort();
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;

  unsigned short port() const { return port_; }

 private:
  int fd_ = -1;
  unsigned short port_ = 0;
};

// Whether a socket that shares no port (one without SO_REUSEADDR, as a client's own bind)
// could be given 127.0.0.1:`port` now: false while a server or a hold has it.
[[nodiscard]] bool LoopbackPortFree(unsigned short port);
// Dials 127.0.0.1:`port` once: 0 when it connects, else the dial's errno (ECONNREFUSED
// while nothing listens there).
[[nodiscard]] int DialLoopback(unsigned short port);

}  // namespace pellix::testing
