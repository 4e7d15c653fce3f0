// Runs callbacks at their due time, one at a time in due order, on the shared timer (no
// thread of its own).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <unordered_map>

#include "pellix/executor/timer.h"
#include "pellix/logger/logger.h"

namespace pellix::requestmanager {

class Scheduler {
 public:
  using Clock = std::chrono::steady_clock;
  using Handle = std::uint64_t;

  explicit Scheduler(logger::LoggerPtr log);
  // Waits for a callback under way, runs what is already due and drops later callbacks.
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  Handle At(Clock::time_point when, std::function<void()> fn);
  Handle Post(std::function<void()> fn) { return At(Clock::now(), std::move(fn)); }
  // Drops a callback that has not started; false when it already ran or was dropped.
  bool Cancel(Handle handle);

 private:
  using Key = std::pair<Clock::time_point, Handle>;
  void RunDue();
  void Invoke(const std::function<void()>& fn) const;

  logger::LoggerPtr log_;
  std::mutex mu_;
  Handle next_ = 1;
  std::map<Key, std::function<void()>> queue_;
  std::unordered_map<Handle, Clock::time_point> due_;
  executor::Ticker runner_;  // last: stopped first
};

}  // namespace pellix::requestmanager
