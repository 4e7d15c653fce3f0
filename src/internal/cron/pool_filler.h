// A test helper for firings that find their pool full: holds every worker and queue
// place of an executor pool until released.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "pellix/executor/executor.h"

namespace tavix::cron {

class PoolFiller {
 public:
  explicit PoolFiller(pellix::executor::Pool& pool) : pool_(pool), group_(pool) {}
  ~PoolFiller() { Release(); }
  PoolFiller(const PoolFiller&) = delete;
  PoolFiller& operator=(const PoolFiller&) = delete;

  // Returns once every worker runs one of the filler's tasks and the queue is full of
  // them; false when the pool takes no work at all (stopped). A worker only counted as
  // running may be about to take the next queued task, so the queue is filled after every
  // worker is seen to hold a blocking task: then nothing leaves the queue until Release,
  // and the refusal that ends the filling lasts.
  [[nodiscard]] bool Fill() {
    for (;;) {
      if (!SubmitUntilFull()) return false;
      std::unique_lock lock(mu_);
      if (held_ >= pool_.workers()) break;
      // A worker has yet to take one of ours: look again once one does (or a little
      // later, should the queue have held other work).
      const std::size_t seen = held_;
      cv_.wait_for(lock, std::chrono::milliseconds(1), [&] { return held_ != seen; });
    }
    return SubmitUntilFull();
  }

  // Tasks of the filler a worker has taken; each holds its worker until Release.
  std::size_t Held() {
    std::lock_guard lock(mu_);
    return held_;
  }

  void Release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
    group_.Wait();
  }

 private:
  // Queues blocking tasks until the pool refuses one; false when it refused for another
  // reason than a full queue.
  bool SubmitUntilFull() {
    for (;;) {
      auto st = group_.Go([this](const pellix::Context&) {
        std::unique_lock lock(mu_);
        ++held_;
        cv_.notify_all();
        cv_.wait(lock, [&] { return released_; });
      });
      if (!st) return pellix::Is(st.error(), pellix::executor::kPoolFull);
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t held_ = 0;
  bool released_ = false;
  pellix::executor::Pool& pool_;
  pellix::executor::TaskGroup group_;
};

}  // namespace tavix::cron
