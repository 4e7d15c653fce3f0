// A gate for tests: work that enters it waits there until the test opens it, and the test
// can wait until the work has entered.
#pragma once

#include <condition_variable>
#include <mutex>

namespace tavix::snapshot::testing {

class Gate {
 public:
  // Called by the work: marks it running and waits until Open.
  void Enter() {
    std::unique_lock lock(mu_);
    entered_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  void WaitEntered() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return entered_; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false, open_ = false;
};

}  // namespace tavix::snapshot::testing
