#include "internal/wss/rpc/rpc.h"

#include <thread>

#include <gtest/gtest.h>

namespace tavix::wss::rpc {
namespace {

TEST(Chan, SendWaitsForTheReceiverAndCloseDrains) {
  Chan<int> ch;
  std::atomic<int> sent = 0;
  std::jthread sender([&] {
    for (int i = 1; i <= 3; ++i) {
      EXPECT_TRUE(ch.Send(i));
      sent = i;
    }
    ch.Close();
  });
  for (int want = 1; want <= 3; ++want) {
    auto v = ch.Recv();
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, want);
  }
  EXPECT_FALSE(ch.Recv());
  EXPECT_EQ(sent.load(), 3);
  EXPECT_FALSE(ch.Send(4));
}

}  // namespace
}  // namespace tavix::wss::rpc
