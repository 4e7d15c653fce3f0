#include "pellix/testing/held_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <gtest/gtest.h>

namespace pellix::testing {
namespace {

// A loopback socket; `reuse` sets SO_REUSEADDR.
int Socket(bool reuse) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  if (reuse) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  return fd;
}

sockaddr_in Loopback(unsigned short port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return addr;
}

int Bind(int fd, unsigned short port) {
  const sockaddr_in addr = Loopback(port);
  return ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 ? 0 : errno;
}

TEST(HeldPortTest, RefusesDialsAndOnlyAServerThatReusesTheAddressGetsIt) {
  HeldPort held;
  ASSERT_NE(held.port(), 0);
  EXPECT_EQ(DialLoopback(held.port()), ECONNREFUSED);

  const int plain = Socket(false);
  EXPECT_EQ(Bind(plain, held.port()), EADDRINUSE);
  ::close(plain);

  const int server = Socket(true);
  ASSERT_EQ(Bind(server, held.port()), 0);
  ASSERT_EQ(::listen(server, 4), 0);
  EXPECT_EQ(DialLoopback(held.port()), 0);
  ::close(server);
  EXPECT_EQ(DialLoopback(held.port()), ECONNREFUSED);  // down again, and still held

  const int again = Socket(true);
  EXPECT_EQ(Bind(again, held.port()), 0);
  ::close(again);
}

// A port held on an address named by the test: dials to it there are refused, a server
// that reuses the address takes it there; a text that is no IPv4 address is refused.
TEST(HeldPortTest, HoldsAPortOnTheAddressItIsGiven) {
  HeldPort held("127.0.0.1");
  ASSERT_NE(held.port(), 0);
  EXPECT_EQ(DialLoopback(held.port()), ECONNREFUSED);
  const int server = Socket(true);
  ASSERT_EQ(Bind(server, held.port()), 0);
  ASSERT_EQ(::listen(server, 4), 0);
  EXPECT_EQ(DialLoopback(held.port()), 0);
  ::close(server);

  for (const char* bad : {"", "localhost", "::1", "127.0.0.256"}) {
    EXPECT_THROW(HeldPort{bad}, std::system_error) << bad;
  }
}

// A held port is not free to a socket that shares none; once let go, it is.
TEST(HeldPortTest, AHeldPortIsNotFreeUntilItIsLetGo) {
  unsigned short port = 0;
  {
    HeldPort held;
    port = held.port();
    EXPECT_FALSE(LoopbackPortFree(port));
  }
  EXPECT_TRUE(LoopbackPortFree(port));
}

}  // namespace
}  // namespace pellix::testing
