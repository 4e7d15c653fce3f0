// The restore manager's in-memory handle of a running restoration: its id, the cancel
// operation of its execution and the signal that the execution has ended.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include "pellix/context.h"

namespace tavix::m365backup {

class RestorationHandle {
 public:
  RestorationHandle(std::string id, std::function<void()> cancel) : id_(std::move(id)), cancel_(std::move(cancel)) {}
  RestorationHandle(const RestorationHandle&) = delete;
  RestorationHandle& operator=(const RestorationHandle&) = delete;

  [[nodiscard]] const std::string& ID() const { return id_; }
  // Cancels the restoration's execution; ending it is left to the execution.
  void Cancel() const {
    if (cancel_) cancel_();
  }
  // Waits until the execution has ended (true) or ctx ends first (false).
  bool Wait(const pellix::Context& ctx) {
    std::unique_lock lock(mu_);
    return pellix::Wait(ctx, cv_, lock, [&] { return done_; }) && done_;
  }
  [[nodiscard]] bool Done() const {
    std::lock_guard lock(mu_);
    return done_;
  }
  // Signals the end of the execution; later calls do nothing.
  void Finish() {
    {
      std::lock_guard lock(mu_);
      if (done_) return;
      done_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::string id_;
  std::function<void()> cancel_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  bool done_ = false;
};

}  // namespace tavix::m365backup
