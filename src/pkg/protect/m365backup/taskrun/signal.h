// The small waiting tools of the backup loops: a wake-up signal with room for one
// pending post (posting never blocks; a post while one is pending merges into it) and a
// counting semaphore whose waits end with a context.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "pellix/context.h"

namespace tavix::m365backup::taskrun {

class WakeSignal {
 public:
  void Post() {
    {
      std::lock_guard lock(mu_);
      pending_ = true;
    }
    cv_.notify_all();
  }
  // Waits up to `d` for a post; consumes it. False on time-out or when ctx ends.
  bool WaitFor(const pellix::Context& ctx, std::chrono::steady_clock::duration d) {
    std::unique_lock lock(mu_);
    bool got = pellix::WaitUntil(ctx, cv_, lock, std::chrono::steady_clock::now() + d, [&] { return pending_; });
    if (got) pending_ = false;
    return got && !ctx.Done();
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool pending_ = false;
};

class Semaphore {
 public:
  explicit Semaphore(std::int64_t slots) : free_(slots) {}
  // False when ctx ended first (no slot taken).
  bool Acquire(const pellix::Context& ctx) {
    std::unique_lock lock(mu_);
    if (!pellix::Wait(ctx, cv_, lock, [&] { return free_ > 0; })) return false;
    --free_;
    return true;
  }
  // Takes a slot when one is free now.
  bool TryAcquire() {
    std::lock_guard lock(mu_);
    if (free_ <= 0) return false;
    --free_;
    return true;
  }
  // Takes `n` slots, waiting as long as needed.
  void AcquireAll(std::int64_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return free_ >= n; });
    free_ -= n;
  }
  // Notifies under the lock: the owner may destroy the semaphore as soon as its
  // AcquireAll returns.
  void Release() {
    std::lock_guard lock(mu_);
    ++free_;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::int64_t free_;
};

}  // namespace tavix::m365backup::taskrun
