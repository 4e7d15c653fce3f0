// Callbacks that outlive their owner: they reach it while it lives, its release waits for
// a call in progress, and later calls give the fallback.
#include "pellix/thread/owner_guard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace pellix::thread {
namespace {

struct Owner {
  int calls = 0;
  OwnerGuard<Owner> guard{this};
};

TEST(OwnerGuardTest, CallsReachTheOwnerOnlyWhileItLives) {
  auto owner = std::make_unique<Owner>();
  auto ref = owner->guard.ref();
  EXPECT_EQ(ref.With([](Owner& o) { return ++o.calls; }, -1), 1);
  owner.reset();
  EXPECT_EQ(ref.With([](Owner& o) { return ++o.calls; }, -1), -1);
}

TEST(OwnerGuardTest, ReleaseWaitsForACallInProgress) {
  auto owner = std::make_unique<Owner>();
  auto ref = owner->guard.ref();
  std::atomic<bool> entered{false}, finished{false};
  std::thread call([&] {
    ref.With(
        [&](Owner& o) {
          entered = true;
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          ++o.calls;  // the owner must still be there
          finished = true;
          return 0;
        },
        -1);
  });
  while (!entered) std::this_thread::yield();
  owner.reset();  // waits for the call
  EXPECT_TRUE(finished);
  call.join();
}

}  // namespace
}  // namespace pellix::thread
