// A single thread that runs callbacks at their due time, in due order.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "pellix/logger/logger.h"

namespace pellix::requestmanager {

class Scheduler {
 public:
  using Clock = std::chrono::steady_clock;
  using Handle = std::uint64_t;

  explicit Scheduler(logger::LoggerPtr log);
  // Runs what is already due, drops later callbacks, and joins the thread.
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  Handle At(Clock::time_point when, std::function<void()> fn);
  Handle Post(std::function<void()> fn) { return At(Clock::now(), std::move(fn)); }
  // Drops a callback that has not started; false when it already ran or was dropped.
  bool Cancel(Handle handle);

 private:
  using Key = std::pair<Clock::time_point, Handle>;
  void Run(std::stop_token stop);
  void Invoke(const std::function<void()>& fn) const;

  logger::LoggerPtr log_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  Handle next_ = 1;
  std::map<Key, std::function<void()>> queue_;
  std::unordered_map<Handle, Clock::time_point> due_;
  std::jthread thread_;
};

}  // namespace pellix::requestmanager
