// The cleaner's busy measurement: how much of a sliding window the workers spent
// deleting, the runs in progress included. Workers run side by side: what counts is the
// time during which at least one run was in progress, each stretch once. The cleaner is
// busy only while a run is in progress and those stretches fill more than the threshold
// of the window; a stretch that started before the window began fills it all.
#pragma once

#include <mutex>
#include <optional>
#include <vector>

#include "pellix/clock/clock.h"
#include "pellix/logger/logger.h"

namespace tavix::subvol {

enum class TaskStatus { kStart, kEnd };

struct TaskEvent {
  pellix::clock::TimePoint time;
  TaskStatus status = TaskStatus::kStart;
};

class BusyStateController {
 public:
  BusyStateController(pellix::logger::LoggerPtr logger, pellix::clock::Duration max_window, double busy_threshold);

  // A run's "start" or "end" (runs of several workers may overlap).
  void Report(const TaskEvent& event);
  // Re-evaluates at `now`; the new state when it changed.
  std::optional<bool> Evaluate(pellix::clock::TimePoint now);
  bool IsBusy() const;

 private:
  struct Execution {
    pellix::clock::TimePoint start, end;
  };

  const pellix::logger::LoggerPtr logger_;
  const pellix::clock::Duration max_window_;
  const double busy_threshold_;
  mutable std::mutex mu_;
  int running_ = 0;  // runs started and not yet ended
  // The start of the stretch in progress (while running_ > 0).
  std::optional<TaskEvent> current_;
  std::vector<Execution> finished_;  // ended stretches
  bool busy_ = false;
};

}  // namespace tavix::subvol
