/*
 * Judges from task start and end events whether work fills more than a given share of a sliding
 * time window. Report merges overlapping tasks into one stretch, Evaluate weighs the stretches and
 * returns a value only when the verdict changes, and one mutex guards the state they share.
 */
#include "internal/subvol/busy.h"

#include <algorithm>
#include <chrono>

namespace tavix::subvol {

BusyStateController::BusyStateController(pellix::logger::LoggerPtr logger, pellix::clock::Duration max_window,
                                         double busy_threshold)
    : logger_(std::move(logger)), max_window_(max_window), busy_threshold_(busy_threshold) {}

void BusyStateController::Report(const TaskEvent& event) {
  bool warn_end = false;
  {
    std::lock_guard lock(mu_);
    if (event.status == TaskStatus::kStart) {
      // Of overlapping tasks only the first sets the start; the stretch ends when the count
      // returns to zero.
      if (running_++ == 0) current_ = event;
    } else if (running_ == 0) {
      warn_end = true;
    } else if (--running_ == 0) {
      // A clock that stepped back gives a stretch of zero length, never a negative one.
      finished_.push_back({current_->time, std::max(current_->time, event.time)});
      current_.reset();
      // Stretches that ended before the window are dropped here too, so the list stays
      // bounded when nothing evaluates it.
      const auto window_start = event.time - max_window_;
      std::erase_if(finished_, [&](const Execution& e) { return e.end <= window_start; });
    }
  }
  if (warn_end) logger_->Warn("current task is nil when ending a task");
}

std::optional<bool> BusyStateController::Evaluate(pellix::clock::TimePoint now) {
  using Seconds = std::chrono::duration<double>;
  std::lock_guard lock(mu_);
  const auto window_start = now - max_window_;
  std::erase_if(finished_, [&](const Execution& e) { return e.end <= window_start; });
  Seconds busy_time{0};
  for (auto& e : finished_) {
    e.start = std::max(e.start, window_start);
    busy_time += e.end - e.start;
  }
  bool busy = false;
  // With nothing running the verdict is false, however full the window was.
  if (current_) {
    if (current_->time > window_start) {
      busy_time += now - current_->time;
      const double window = Seconds(max_window_).count();
      // With a 10 s window, 3 s finished and 4 s running give 0.7, which is busy at a threshold of
      // 0.5.
      busy = window > 0 && busy_time.count() > 0 && busy_threshold_ < busy_time.count() / window;
    } else {
      busy = current_->time < window_start;
    }
  }
  if (busy == busy_) return std::nullopt;
  busy_ = busy;
  return busy;
}

bool BusyStateController::IsBusy() const {
  std::lock_guard lock(mu_);
  return busy_;
}

}  // namespace tavix::subvol
