// A one-shot latch for tests: Open lets every waiter through, now and later. A wait that
// goes on for a minute records a test failure and gives up, so a lost Open fails the test
// instead of hanging it.
//
//   pellix::testing::Gate release;
//   server.OnRequest([&] { release.Wait(); return Reply(200); });
//   ...
//   release.Open();
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace pellix::testing {

class Gate {
 public:
  static constexpr std::chrono::seconds kBound{60};

  void Open();
  bool IsOpen() const;
  // True once the gate is open; false (with a test failure recorded) when `bound` passes first.
  bool Wait(std::chrono::milliseconds bound = kBound);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

}  // namespace pellix::testing
