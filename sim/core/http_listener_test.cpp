/*
 * Checks what becomes of a listener's port: it stays reserved between Stop and the next Start, and
 * is released when the object ends. Both tests begin with port 0, so they depend on no fixed
 * number.
 */
#include "sim/core/http_listener.h"

#include <cerrno>
#include <cstdint>

#include <gtest/gtest.h>

#include "pellix/testing/held_port.h"

namespace tavsim::core {
namespace {

void NoContent(pellix::http::ResponseWriter& w, pellix::http::Request&) { w.WriteHeader(204); }

TEST(HttpListenerTest, AStoppedListenerHoldsItsPortAndListensOnItAgain) {
  HttpListener listener;
  ASSERT_TRUE(listener.Start("test", "test server", 0, NoContent, pellix::logger::Discard()));
  const std::uint16_t port = listener.port();
  ASSERT_NE(port, 0);
  EXPECT_EQ(pellix::testing::DialLoopback(port), 0);

  listener.Stop();
  EXPECT_FALSE(listener.listening());
  // Refused but not free is the held state: nobody accepts connections, yet no other program can
  // take the port.
  EXPECT_EQ(pellix::testing::DialLoopback(port), ECONNREFUSED);
  EXPECT_FALSE(pellix::testing::LoopbackPortFree(port));

  // Asked for any port, a restart takes the one it had.
  ASSERT_TRUE(listener.Start("test", "test server", 0, NoContent, pellix::logger::Discard()));
  EXPECT_EQ(listener.port(), port);
  EXPECT_EQ(pellix::testing::DialLoopback(port), 0);
}

TEST(HttpListenerTest, TheEndOfAListenerFreesItsPort) {
  // Declared outside the block so that the number outlives the listener, whose destructor must
  // release the hold.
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
