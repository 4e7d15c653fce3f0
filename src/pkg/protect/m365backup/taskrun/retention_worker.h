// The retention worker of the backup feature: once at start and then every 24 hours it
// goes through the tasks that carry a retention policy and, for every user-service,
// works out which backup versions the policy lets go (the newest ones by count and by
// age stay, as do the grandfather-father-son selection and every version a protection
// lock covers), asks the service's engine to delete the data only those versions use,
// deletes their snapshot rows and recomputes the stored total size.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "pellix/context.h"
#include "pellix/error.h"
#include "pellix/executor/timer.h"
#include "pellix/logger/logger.h"
#include "pellix/thread/reaper.h"
#include "pkg/protect/m365backup/model.h"
#include "pkg/protect/m365backup/retention.h"
#include "pkg/protect/m365backup/store.h"
#include "pkg/protect/m365backup/task_db.h"
#include "pkg/protect/m365backup/taskrun/hooks.h"

namespace date {
class time_zone;
}  // namespace date

namespace tavix::m365backup::taskrun {

// The version at the last position the count-and-day rule keeps, in a newest-first list;
// nothing when the rule keeps every snapshot.
[[nodiscard]] std::optional<std::uint64_t> EvaluateRetentionPolicy(int keep_count, int keep_days,
                                                                   const std::vector<Snapshot>& newest_first, Time now);
// The versions the GFS selection keeps, ascending and without duplicates. Calendar
// periods are those of the zone.
[[nodiscard]] std::vector<std::uint64_t> GetGFSVersions(const GFSPolicy& gfs, const std::vector<Snapshot>& newest_first,
                                                        Time now, const date::time_zone* zone);
// "YYYY-Www" of the Sunday-based week of t in the zone.
[[nodiscard]] std::string GetSundayWeek(Time t, const date::time_zone* zone);

// Required: none (test seams, each with its production default).
struct RetentionWorkerOptions {
  // The wall clock of the passes; empty: the system clock.
  std::function<Time()> now;
  // Waits for the next pass; false when the context ended first. Default: a pass every
  // 24 hours on the shared timer, with no thread of the worker's own.
  std::function<bool(const pellix::Context&)> wait_tick;
  // The zone of calendar periods; the daemon's local zone when null.
  const date::time_zone* zone = nullptr;
};

class RetentionWorker {
 public:
  RetentionWorker(TaskStore& store, RetentionTaskOpener& opener, pellix::logger::LoggerPtr logger,
                  RetentionWorkerOptions options = {});
  ~RetentionWorker();
  RetentionWorker(const RetentionWorker&) = delete;
  RetentionWorker& operator=(const RetentionWorker&) = delete;

  void Start();
  void Stop();

  // One pass over every task.
  [[nodiscard]] pellix::Status EnforceRetentionForAllTasks();

 private:
  void Run();
  void Pass();  // one pass, its failure logged
  [[nodiscard]] pellix::Status EnforceRetentionForBackupState(const M365BackupTask& task,
                                                              const RetentionPolicy& policy, const BackupState& state,
                                                              TaskDB& view);

  TaskStore& store_;
  RetentionTaskOpener& opener_;
  pellix::logger::LoggerPtr logger_;
  RetentionWorkerOptions options_;
  pellix::Context ctx_;
  pellix::CancelFunc cancel_;
  bool own_ticks_ = false;  // no wait_tick given: the passes run on ticker_
  pellix::thread::Reaper loop_;
  pellix::executor::Ticker ticker_;
  bool running_ = false;
};

}  // namespace tavix::m365backup::taskrun
