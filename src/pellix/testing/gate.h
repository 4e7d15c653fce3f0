// A one-shot latch for tests: Open lets every waiter through, now and later. A wait that
// goes on for a minute records a test failure and gives up, so a lost Open fails the test
// instead of hanging it.
//
// A gate may die as soon as the test is done with it: once Wait has seen it open, Open has
// nothing left to touch, and the destructor opens the gate and returns only when every
// thread inside Wait has left it. (A thread that has yet to call Wait is its owner's to join.)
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

  Gate() = default;
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;
  ~Gate();

  void Open();
  bool IsOpen() const;
  // How many threads are inside Wait now.
  int Waiting() const;
  // True once the gate is open; false (with a test failure recorded) when `bound` passes first.
  bool Wait(std::chrono::milliseconds bound = kBound);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int waiting_ = 0;  // threads inside Wait
};

}  // namespace pellix::testing
