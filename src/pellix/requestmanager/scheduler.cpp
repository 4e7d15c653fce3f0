#include "pellix/requestmanager/scheduler.h"

#include <exception>
#include <vector>

namespace pellix::requestmanager {

Scheduler::Scheduler(logger::LoggerPtr log)
    : log_(std::move(log)), thread_([this](std::stop_token stop) { Run(stop); }) {}

Scheduler::~Scheduler() {
  thread_.request_stop();
  thread_.join();
  // Callbacks that were due before the stop still run: they deliver settled outcomes.
  std::vector<std::function<void()>> due;
  {
    std::lock_guard lock(mu_);
    auto now = Clock::now();
    for (auto it = queue_.begin(); it != queue_.end() && it->first.first <= now; ++it) due.push_back(std::move(it->second));
    queue_.clear();
    due_.clear();
  }
  for (const auto& fn : due) Invoke(fn);
}

Scheduler::Handle Scheduler::At(Clock::time_point when, std::function<void()> fn) {
  Handle h;
  {
    std::lock_guard lock(mu_);
    h = next_++;
    queue_.emplace(Key{when, h}, std::move(fn));
    due_.emplace(h, when);
  }
  cv_.notify_one();
  return h;
}

bool Scheduler::Cancel(Handle handle) {
  std::lock_guard lock(mu_);
  auto it = due_.find(handle);
  if (it == due_.end()) return false;
  queue_.erase(Key{it->second, handle});
  due_.erase(it);
  return true;
}

void Scheduler::Run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    if (queue_.empty()) {
      cv_.wait(lock, stop, [&] { return !queue_.empty(); });
      continue;
    }
    auto first = queue_.begin();
    if (first->first.first > Clock::now()) {
      auto when = first->first.first;
      cv_.wait_until(lock, stop, when, [&] { return queue_.empty() || queue_.begin()->first.first < when; });
      continue;
    }
    auto fn = std::move(first->second);
    due_.erase(first->first.second);
    queue_.erase(first);
    lock.unlock();
    Invoke(fn);
    lock.lock();
  }
}

void Scheduler::Invoke(const std::function<void()>& fn) const {
  try {
    fn();
  } catch (const std::exception& e) {
    log_->Error("request callback failed: {}", e.what());
  } catch (...) {
    log_->Error("request callback failed with an unknown exception");
  }
}

}  // namespace pellix::requestmanager
