// A weighted semaphore that grants its units in the order they were asked for: a caller
// waiting for many units is not overtaken by later callers asking for fewer. The chunk
// writers hold one unit each; whoever must exclude every writer takes all of them.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>

#include "pellix/context.h"
#include "pellix/error.h"

namespace tavix::protect::repository::v2 {

class WeightedSemaphore {
 public:
  explicit WeightedSemaphore(std::int64_t size) : size_(size) {}
  WeightedSemaphore(const WeightedSemaphore&) = delete;
  WeightedSemaphore& operator=(const WeightedSemaphore&) = delete;

  // Takes n units, waiting behind earlier callers; fails with the context's error when it
  // ends first (nothing is then held). Asking for more than the size fails at once.
  [[nodiscard]] pellix::Status Acquire(const pellix::Context& ctx, std::int64_t n);
  // Gives n units back.
  void Release(std::int64_t n);

  std::int64_t Size() const { return size_; }
  // Units held at the moment (for tests and diagnostics).
  std::int64_t Held() const;

 private:
  const std::int64_t size_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::int64_t held_ = 0;             // guarded by mu_
  std::list<std::int64_t> waiters_;   // guarded by mu_: units asked for, oldest first
};

}  // namespace tavix::protect::repository::v2
