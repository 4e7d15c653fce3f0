#include "sim/core/http_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include <gtest/gtest.h>

#include "pellix/testing/held_port.h"
#include "sim/core/fd.h"

namespace tavsim::core {
namespace {

sockaddr_in Loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return addr;
}

// 0 when a dial to the port connects, else the dial's errno.
int Dial(std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr = Loopback(port);
  return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 ? 0 : errno;
}

void NoContent(pellix::http::ResponseWriter& w, pellix::http::Request&) { w.WriteHeader(204); }

TEST(HttpListenerTest, AStoppedListenerHoldsItsPortAndListensOnItAgain) {
  HttpListener listener;
  ASSERT_TRUE(listener.Start("test", "test server", 0, NoContent, pellix::logger::Discard()));
  const std::uint16_t port = listener.port();
  ASSERT_NE(port, 0);
  EXPECT_EQ(Dial(port), 0);

  listener.Stop();
  EXPECT_FALSE(listener.listening());
  EXPECT_EQ(Dial(port), ECONNREFUSED);
  EXPECT_FALSE(pellix::testing::LoopbackPortFree(port));

  // Asked for any port, a restart takes the one it had.
  ASSERT_TRUE(listener.Start("test", "test server", 0, NoContent, pellix::logger::Discard()));
  EXPECT_EQ(listener.port(), port);
  EXPECT_EQ(Dial(port), 0);
}

TEST(HttpListenerTest, TheEndOfAListenerFreesItsPort) {
  std::uint16_t port = 0;
  {
    HttpListener listener;
    ASSERT_TRUE(listener.Start("test", "test server", 0, NoContent, pellix::logger::Discard()));
    port = listener.port();
    listener.Stop();
  }
  EXPECT_TRUE(pellix::testing::LoopbackPortFree(port));
}

}  // namespace
}  // namespace tavsim::core
