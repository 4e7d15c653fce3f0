// A weighted semaphore whose waiters are served strictly in the order they asked: a
// request for many units blocks the smaller requests behind it, so taking every unit
// (changing the encryptor, sealing every pack) is not starved by a stream of writers.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

#include "pellix/context.h"
#include "pellix/error.h"

namespace tavix::repository::v2 {

class WeightedSemaphore {
 public:
  explicit WeightedSemaphore(std::int64_t size) : size_(size) {}

  // Takes n units, waiting as long as needed; the context's error when it ends first
  // (nothing is then taken). n above the size fails at once.
  [[nodiscard]] pellix::Status Acquire(const pellix::Context& ctx, std::int64_t n);
  // Takes n units when they are free and nobody waits before.
  bool TryAcquire(std::int64_t n);
  // Gives n units back.
  void Release(std::int64_t n);
  std::int64_t size() const { return size_; }

 private:
  struct Waiter {
    std::int64_t n;
    bool granted = false;
  };
  void GrantLocked();

  const std::int64_t size_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::int64_t used_ = 0;
  std::deque<Waiter*> waiters_;
};

}  // namespace tavix::repository::v2
