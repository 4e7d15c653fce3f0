/*
 * Checks port holds against real loopback sockets: what a dial meets, when the port is free again,
 * and which binds succeed beside a hold or a server. Ports come from the system by asking for port
 * 0, so no test depends on a fixed number.
 */
#include "pellix/net/port_hold.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "pellix/testing/held_port.h"

namespace pellix::net {
namespace {

sockaddr_in Loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return addr;
}


// A server on a port of its own, as the servers here listen: with SO_REUSEADDR.
fileio::UniqueFd Listening(std::uint16_t port) {
  fileio::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int on = 1;
  sockaddr_in addr = Loopback(port);
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd.get(), 4) != 0) {
    return fileio::UniqueFd();
  }
  return fd;
}

TEST(HoldTcpPortTest, HoldsAFreePortThatRefusesDialsUntilLetGo) {
  auto hold = HoldTcpPort(0);
  ASSERT_TRUE(hold) << hold.error().message();
  ASSERT_NE(hold->port, 0);
  // The socket is bound but does not listen, so the connection is refused.
  EXPECT_EQ(testing::DialLoopback(hold->port), ECONNREFUSED);
  EXPECT_FALSE(testing::LoopbackPortFree(hold->port));
  hold->fd.Reset();
  EXPECT_TRUE(testing::LoopbackPortFree(hold->port));
}

// The port a server had, held while it is down, and taken by it again beside the hold.
TEST(HoldTcpPortTest, HoldsAGivenPortAServerTakesAgain) {
  // Borrows a free number from the system and lets it go, so that the next call can ask for it
  // explicitly.
  auto first = HoldTcpPort(0);
  ASSERT_TRUE(first) << first.error().message();
  const std::uint16_t port = first->port;
  first->fd.Reset();
  auto hold = HoldTcpPort(port);
  ASSERT_TRUE(hold) << hold.error().message();
  EXPECT_EQ(hold->port, port);
  // Both sockets set SO_REUSEADDR and the hold does not listen, so the second bind is allowed
  // while the hold is still open.
  auto server = Listening(port);
  ASSERT_TRUE(server) << std::strerror(errno);
  EXPECT_EQ(testing::DialLoopback(port), 0);
}

TEST(HoldTcpPortTest, APortAServerListensOnOrABadAddressCannotBeHeld) {
  auto any = HoldTcpPort(0);
  ASSERT_TRUE(any);
  const std::uint16_t port = any->port;
  any->fd.Reset();
  auto server = Listening(port);
  ASSERT_TRUE(server) << std::strerror(errno);
  // SO_REUSEADDR does not help against a socket that is already listening on the same address and
  // port, so bind fails.
  auto held = HoldTcpPort(port);
  ASSERT_FALSE(held);
  EXPECT_NE(held.error().message().find("hold 127.0.0.1:"), std::string::npos) << held.error().message();
  // Only dotted IPv4 text is accepted: names are not resolved, and 256 exceeds an octet's range.
  for (const char* bad : {"", "localhost", "::1", "127.0.0.256"}) {
    auto refused = HoldTcpPort(0, bad);
    EXPECT_FALSE(refused) << bad;
  }
}

}  // namespace
}  // namespace pellix::net
