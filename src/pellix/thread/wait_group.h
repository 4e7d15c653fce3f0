// A count of pieces of work under way that one can wait to reach zero: each piece is
// added before it is handed to another thread and marked done when it ends.
//
//   pellix::thread::WaitGroup wg;
//   wg.Add();
//   pool.Go([&] { Work(); wg.Done(); });
//   wg.Wait();  // every piece added so far has ended
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace pellix::thread {

class WaitGroup {
 public:
  void Add() {
    std::lock_guard l(mu_);
    ++n_;
  }
  void Done() {
    std::lock_guard l(mu_);
    if (--n_ == 0) cv_.notify_all();
  }
  // Returns once the count is zero.
  void Wait() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return n_ == 0; });
  }
  [[nodiscard]] std::int64_t Pending() const {
    std::lock_guard l(mu_);
    return n_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::int64_t n_ = 0;
};

}  // namespace pellix::thread
