/*
 * Checks that overlapping calls for one key run the function once and share its value or
 * exception, while calls that follow one another each run their own. A promise holds the first
 * function open, and WaitJoined polls the count of joined callers, so the overlap is certain
 * before the promise is set.
 */
#include "pellix/thread/singleflight.h"

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace pellix::thread {
namespace {

// Waits (bounded) until n callers have joined the call under way for key.
bool WaitJoined(const SingleFlight<std::string, int>& f, const std::string& key, std::size_t n) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Joined gives 0 when no call runs, so n = 0 is met at once.
  while (f.Joined(key) < n) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(SingleFlight, CallersThatArriveDuringACallShareItsResult) {
  SingleFlight<std::string, int> flight;
  std::atomic<int> calls{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::vector<std::future<SingleFlight<std::string, int>::Outcome>> got;
  got.push_back(std::async(std::launch::async, [&] {
    return flight.DoShared("k", [&] {
      ++calls;
      released.wait();
      return 42;
    });
  }));
  ASSERT_TRUE(WaitJoined(flight, "k", 0));
  while (calls.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The first function is running by now, so its key is registered and these 19 join it.
  for (int i = 0; i < 19; ++i) {
    // A caller that ran this itself would get -1 and raise calls to 2.
    got.push_back(std::async(std::launch::async, [&] { return flight.DoShared("k", [&] { return ++calls, -1; }); }));
  }
  ASSERT_TRUE(WaitJoined(flight, "k", 19));
  release.set_value();
  int shared = 0;
  for (auto& g : got) {
    auto o = g.get();
    EXPECT_EQ(o.value, 42);
    shared += o.shared ? 1 : 0;
  }
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(shared, 19);
  // Forget runs before the promise is set, so the key is gone once a result arrives.
  EXPECT_EQ(flight.Joined("k"), 0u);
}

TEST(SingleFlight, AFinishedCallIsForgottenAndKeysAreIndependent) {
  SingleFlight<std::string, int> flight;
  int calls = 0;
  EXPECT_EQ(flight.Do("a", [&] { return ++calls; }), 1);
  EXPECT_EQ(flight.Do("a", [&] { return ++calls; }), 2);
  EXPECT_EQ(flight.Do("b", [&] { return ++calls; }), 3);
}

TEST(SingleFlight, AThrowingCallReachesEveryCallerAndIsForgotten) {
  SingleFlight<std::string, int> flight;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> started{false};
  auto first = std::async(std::launch::async, [&] {
    // The body only throws, so the int must be spelled out: a void result would fail Do's
    // constraint.
    return flight.Do("k", [&]() -> int {
      started = true;
      released.wait();
      throw std::runtime_error("boom");
    });
  });
  while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Run on its own this would return 1, so a throw from second is the shared error.
  auto second = std::async(std::launch::async, [&] { return flight.Do("k", [] { return 1; }); });
  ASSERT_TRUE(WaitJoined(flight, "k", 1));
  release.set_value();
  EXPECT_THROW(first.get(), std::runtime_error);
  EXPECT_THROW(second.get(), std::runtime_error);
  EXPECT_EQ(flight.Do("k", [] { return 7; }), 7);
}

}  // namespace
}  // namespace pellix::thread
