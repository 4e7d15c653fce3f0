/*
 * Checks that a key's entry lives exactly as long as someone uses it and that a key has one holder
 * at a time. Users and Size make the table's inner state visible, so a test can wait for a state
 * instead of sleeping for a guessed time.
 */
#include "pellix/thread/key_locks.h"

#include <array>
#include <optional>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace pellix::thread {
namespace {

// Polls cond until it holds or a generous deadline passes.
template <class Cond>
bool Eventually(Cond cond) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(KeyLocks, EntriesGoOnceReleased) {
  KeyLocks locks;
  for (int i = 0; i < 1000; ++i) {
    const auto held = locks.Lock(fmt::format("key-{}", i));
    // held is released at the end of each turn, so the count stays 1 instead of growing to i + 1.
    EXPECT_EQ(locks.Size(), 1U);
  }
  EXPECT_EQ(locks.Size(), 0U);
}

TEST(KeyLocks, AWaiterWaitsForTheHolderAndKeepsTheEntry) {
  KeyLocks locks;
  std::atomic<bool> got{false};
  // Wrapped in an optional so that the lock can be released in mid-test with reset.
  std::optional<KeyLocks::Held> first(locks.Lock("a"));
  std::jthread waiter([&] {
    const auto held = locks.Lock("a");
    got = true;
  });
  // A caller is counted before it blocks, so 2 means the waiter has registered, though it may not
  // have reached the mutex yet. Either way it cannot have set got.
  ASSERT_TRUE(Eventually([&] { return locks.Users("a") == 2; }));
  EXPECT_FALSE(got.load());
  {
    const auto other = locks.Lock("b");  // another key is not held up
    EXPECT_EQ(locks.Size(), 2U);
  }
  first.reset();  // the waiter's count keeps the entry while it takes the mutex
  waiter.join();
  EXPECT_TRUE(got.load());
  EXPECT_EQ(locks.Size(), 0U);
  EXPECT_EQ(locks.Users("a"), 0U);
}

TEST(KeyLocks, OneHolderPerKeyUnderContention) {
  KeyLocks locks;
  std::array<std::atomic<int>, 4> inside{};
  std::atomic<bool> overlap{false};
  {
    // The inner scope joins the workers before the final checks read the results.
    std::vector<std::jthread> workers;
    for (int t = 0; t < 8; ++t) {
      workers.emplace_back([&, t] {
        for (int i = 0; i < 300; ++i) {
          // Threads t and t + 4 walk the keys in the same sequence (t = 1 and t = 5 both begin 1,
          // 2, 3, 0), so each key has rivals.
          const int k = (t + i) % 4;
          const auto held = locks.Lock(fmt::format("k{}", k));
          // fetch_add gives the value before the addition: anything but 0 means another holder is
          // still inside.
          if (inside[k].fetch_add(1) != 0) overlap = true;
          std::this_thread::yield();
          inside[k].fetch_sub(1);
        }
      });
    }
  }
  EXPECT_FALSE(overlap.load());
  EXPECT_EQ(locks.Size(), 0U);
}

}  // namespace
}  // namespace pellix::thread
