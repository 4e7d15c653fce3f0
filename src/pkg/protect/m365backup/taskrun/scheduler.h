// The scheduler of the backup feature: one loop that every 30 seconds looks at every
// task with a schedule and, for each task whose next trigger time has come, opens it and
// requests a scheduled backup of all its users; after a successful request the time of
// the check becomes the task's last trigger time. Whether a task is due follows from the
// stored schedule and last trigger time alone.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "pellix/context.h"
#include "pellix/error.h"
#include "pellix/executor/timer.h"
#include "pellix/logger/logger.h"
#include "pellix/thread/reaper.h"
#include "pkg/protect/m365backup/store.h"
#include "pkg/protect/m365backup/taskrun/hooks.h"

namespace tavix::m365backup::taskrun {

// Required: none (test seams, each with its production default).
struct SchedulerOptions {
  // The wall clock of the checks; empty: the system clock.
  std::function<Time()> now;
  // Waits for the next tick; false when the context ended first. Default: a check every
  // 30 seconds on the shared timer, with no thread of the scheduler's own.
  std::function<bool(const pellix::Context&)> wait_tick;
};

class Scheduler {
 public:
  Scheduler(TaskStore& store, ScheduledTaskOpener& opener, pellix::logger::LoggerPtr logger,
            SchedulerOptions options = {});
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  void Start();
  // Ends the loop and waits for it (a running check first finishes).
  void Stop();

  // One check: requests the backups of the due tasks.
  [[nodiscard]] pellix::Status CheckAndExecuteScheduledTasks();

 private:
  void Run();
  void Check();  // one check, its failure logged
  [[nodiscard]] pellix::Status ExecuteScheduledBackup(const M365BackupTask& task);

  TaskStore& store_;
  ScheduledTaskOpener& opener_;
  pellix::logger::LoggerPtr logger_;
  SchedulerOptions options_;
  pellix::Context ctx_;
  pellix::CancelFunc cancel_;
  bool own_ticks_ = false;  // no wait_tick given: the checks run on ticker_
  pellix::thread::Reaper loop_;
  pellix::executor::Ticker ticker_;
  bool running_ = false;
};

}  // namespace tavix::m365backup::taskrun
