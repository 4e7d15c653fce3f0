#include "pellix/testing/gate.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <sanitizer/asan_interface.h>

#include <atomic>
#include <memory>
#include <new>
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

// The usual end of a test: open the gate and return, while the threads let through may
// still be on their way out of Wait. Once the destructor has returned, nothing touches the
// gate's memory again; under the address sanitizer a touch of the poisoned memory stops
// the test.
TEST(Gate, DestroyedAtOnceAfterOpenWhileWaitersLeave) {
  for (int round = 0; round < 200; ++round) {
    auto storage = std::make_unique<unsigned char[]>(sizeof(Gate));
    auto* gate = new (storage.get()) Gate;
    std::atomic<int> through = 0;
    std::vector<std::jthread> waiters;
    for (int i = 0; i < 3; ++i) {
      waiters.emplace_back([&] {
        if (gate->Wait()) ++through;
      });
    }
    while (gate->Waiting() < 3) std::this_thread::yield();
    gate->Open();
    gate->~Gate();
    ASAN_POISON_MEMORY_REGION(storage.get(), sizeof(Gate));
    waiters.clear();
    ASAN_UNPOISON_MEMORY_REGION(storage.get(), sizeof(Gate));
    ASSERT_EQ(through.load(), 3) << "round " << round;
  }
}

}  // namespace
}  // namespace pellix::testing
