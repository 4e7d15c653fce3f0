#include "pellix/requestmanager/scheduler.h"

#include <exception>
#include <vector>

namespace pellix::requestmanager {

Scheduler::Scheduler(logger::LoggerPtr log) : log_(std::move(log)) {
  // Runs when poked or when the earliest callback is due (RunIn); the first run, a day
  // away, finds nothing due.
  runner_.Start({.name = "request callbacks", .first = std::chrono::hours(24), .logger = log_},
                [this](const Context&) { RunDue(); });
}

Scheduler::~Scheduler() {
  runner_.Stop();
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
  bool earliest = false;
  {
    std::lock_guard lock(mu_);
    h = next_++;
    earliest = queue_.empty() || when < queue_.begin()->first.first;
    queue_.emplace(Key{when, h}, std::move(fn));
    due_.emplace(h, when);
  }
  // A new earliest callback: a run now sets the wait again (a run under way is followed
  // by another, which sees it).
  if (earliest) runner_.Poke();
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

void Scheduler::RunDue() {
  std::unique_lock lock(mu_);
  while (!queue_.empty() && queue_.begin()->first.first <= Clock::now()) {
    auto first = queue_.begin();
    auto fn = std::move(first->second);
    due_.erase(first->first.second);
    queue_.erase(first);
    lock.unlock();
    Invoke(fn);
    lock.lock();
  }
  if (!queue_.empty()) runner_.RunIn(queue_.begin()->first.first - Clock::now());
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
