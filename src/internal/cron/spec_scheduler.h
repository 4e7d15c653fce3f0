// The daemon's maintenance scheduler: periodic jobs on schedule expressions (spec.h),
// each run on a bounded executor pool with a context that Stop cancels.
//
//   auto cron = cron::NewSpecScheduler(app_log);
//   (void)cron->AddJob({.name = "cleanup", .spec = "0 0 3 * * *",
//                       .add_error = "add cleanup cronjob err", .run = [](const pellix::Context& ctx) { ... }});
//   cron->Start();   // runs until Stop
//   cron->Stop();    // no job of ours runs afterwards
//
// Jobs are numbered 1, 2, ... in the order they were added (the entry number of the log
// lines). Each due job starts on a task of its own, so jobs run beside each other and a
// run that outlasts its period overlaps the next one: the jobs guard their own state.
// Runs that fell due while the scheduler was stopped or the process was down are not
// made up. A job that throws is caught, logged at error level as "panic: <what>", and
// runs again at its next time. Times are wall-clock times of the process's local zone
// (LocalZone), read at every computation, so a changed zone applies from the next run.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <date/tz.h>

#include "internal/cron/spec.h"
#include "pellix/context.h"
#include "pellix/error.h"
#include "pellix/executor/executor.h"
#include "pellix/logger/logger.h"

namespace tavix::cron {

// A periodic job as a subsystem declares it.
struct SpecJob {
  std::string name;       // for log lines ("userservice sync users")
  std::string spec;       // six fields with seconds, or a descriptor
  std::string add_error;  // logged as "<add_error>: <parser's error>" when the expression is refused
  std::function<void(const pellix::Context& ctx)> run;  // watches ctx: Stop cancels it
};

// Required: none (tuning values, each with its default).
struct SpecSchedulerOptions {
  // Runs the jobs on `pool` (which must outlive the scheduler); a pool of its own with
  // 16 workers when null.
  pellix::executor::Pool* pool = nullptr;
  // The zone of the wall-clock times; LocalZone() when null.
  const date::time_zone* zone = nullptr;
};

class SpecScheduler {
 public:
  virtual ~SpecScheduler() = default;
  // Adds the job and returns its entry number. A spec that does not parse (an empty one
  // included) is logged at error level as "<add_error>: <error>", the job is left out and
  // the parser's error (kBadSpec) is returned.
  [[nodiscard]] virtual pellix::Result<int> AddJob(SpecJob job) = 0;
  // Starts the scheduler. Later calls, and calls after Stop, do nothing.
  virtual void Start() = 0;
  // Stops the scheduler: nothing starts afterwards, the running jobs' context is
  // cancelled and Stop waits for them. Idempotent.
  virtual void Stop() = 0;
  // When the entry runs next; nothing before Start, after Stop or for an unknown entry.
  virtual std::optional<std::chrono::sys_seconds> NextRun(int entry) const = 0;
};

// Destroying the scheduler stops it.
std::unique_ptr<SpecScheduler> NewSpecScheduler(pellix::logger::LoggerPtr log, SpecSchedulerOptions options = {});

}  // namespace tavix::cron
