// The cleaner's busy measurement: how much of a sliding window the workers spent
// deleting, the run in progress included. The cleaner is busy only while a run is in
// progress and the window's runs fill more than the threshold of it; a run that started
// before the window began fills it all.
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

  // A run's "start" or "end".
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
  std::optional<TaskEvent> current_;
  std::vector<Execution> finished_;
  bool busy_ = false;
};

}  // namespace tavix::subvol
