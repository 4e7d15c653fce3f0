// A test helper for firings that find their pool full: holds every worker and queue
// place of an executor pool until released.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "pellix/executor/executor.h"

namespace tavix::cron {

class PoolFiller {
 public:
  explicit PoolFiller(pellix::executor::Pool& pool) : pool_(pool), group_(pool) {}
  ~PoolFiller() { Release(); }
  PoolFiller(const PoolFiller&) = delete;
  PoolFiller& operator=(const PoolFiller&) = delete;
  // Submits blocking tasks until every worker runs one and the queue refuses the next.
  void Fill() {
    for (;;) {
      const bool queued = static_cast<bool>(group_.Go([this](const pellix::Context&) {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return released_; });
      }));
      if (!queued && pool_.Running() == pool_.workers()) return;
      if (!queued) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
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
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  pellix::executor::Pool& pool_;
  pellix::executor::TaskGroup group_;
};

}  // namespace tavix::cron
