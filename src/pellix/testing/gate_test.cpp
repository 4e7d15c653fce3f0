#include "pellix/testing/gate.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace pellix::testing {
namespace {

using namespace std::chrono_literals;

TEST(Gate, OpenLetsEveryWaiterThroughNowAndLater) {
  Gate gate;
  EXPECT_FALSE(gate.IsOpen());
  std::atomic<int> through = 0;
  std::vector<std::jthread> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&] {
      if (gate.Wait()) ++through;
    });
  }
  gate.Open();
  waiters.clear();
  EXPECT_EQ(through, 4);
  EXPECT_TRUE(gate.IsOpen());
  EXPECT_TRUE(gate.Wait(0ms));
  gate.Open();  // opening again changes nothing
  EXPECT_TRUE(gate.Wait());
}

TEST(Gate, WaitPastItsBoundFailsTheTest) {
  static Gate closed;
  static bool opened = true;
  EXPECT_NONFATAL_FAILURE(opened = closed.Wait(20ms), "gate not opened within 20 ms");
  EXPECT_FALSE(opened);
}

}  // namespace
}  // namespace pellix::testing
