// A count of work in flight that a caller can wait to see drop to zero: Add before
// handing work out, Done when it ends, Wait for all of it.
//
//   pellix::thread::WaitGroup wg;
//   wg.Add();
//   pool.Submit([&] { Work(); wg.Done(); });
//   wg.Wait();
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace pellix::thread {

class WaitGroup {
 public:
  void Add() {
    std::lock_guard lock(mu_);
    ++n_;
  }
  // Notifies while holding the lock, so a waiter that returns and destroys the group
  // cannot race the notification.
  void Done() {
    std::lock_guard lock(mu_);
    if (--n_ == 0) cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return n_ == 0; });
  }
  // Work added and not done yet.
  [[nodiscard]] std::int64_t Pending() const {
    std::lock_guard lock(mu_);
    return n_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::int64_t n_ = 0;
};

}  // namespace pellix::thread
