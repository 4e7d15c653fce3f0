// When each pool's scheduled data scrub is due, and the call at that moment: schedules on
// days 1 to 28 or on the last day of the month become jobs of a calendar manager of their
// own; schedules on day 29, 30 or 31 (a "clamped" schedule, which falls on a shorter
// month's last day) get a one-shot timer that is armed again after every fire, and after
// a fire that the pool refused (that scrub is skipped, as a calendar job's is). The
// scheduler knows only pool ids and schedules: the data scrubbing manager stores them and
// decides in its fire callback whether a scrub really starts.
//
//   auto s = datascrubbing::NewScheduler({.log = log, .timezone = [&] { return sys.Timezone(); }});
//   (void)s->Init(pool_ids, load_schedule, [&](const std::string& pool) { m->FireScheduled(pool); });
//   PX_TRY(s->ApplySchedule(pool_id, schedule));
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/cron/cron.h"
#include "internal/model/records.h"
#include "pellix/error.h"
#include "pellix/executor/executor.h"
#include "pellix/logger/logger.h"

namespace tavix::datascrubbing {

inline constexpr pellix::Sentinel ErrScheduleDisabled{"schedule is disabled"};
inline constexpr pellix::Sentinel ErrInvalidFirstRunTime{"invalid firstRunTime format (expected HH:MM)"};
inline constexpr pellix::Sentinel ErrNotClamped{"not a clamped schedule"};

using LoadSchedule = std::function<pellix::Result<model::DataScrubbingSchedule>(const std::string& pool_id)>;
using FireFn = std::function<void(const std::string& pool_id)>;

class Scheduler {
 public:
  virtual ~Scheduler() = default;
  // Enables an enabled schedule and disables the pool's schedule otherwise.
  [[nodiscard]] virtual pellix::Status ApplySchedule(const std::string& pool_id,
                                                     const model::DataScrubbingSchedule& schedule) = 0;
  // The next time a scrub is due (in a scrub month, not before the start date).
  [[nodiscard]] virtual pellix::Result<cron::Time> GetNextScheduledTime(
      const std::string& pool_id, const model::DataScrubbingSchedule& schedule) = 0;
  // Forgets every schedule, then enables the loaded schedule of each pool; failures are
  // logged per pool and never returned.
  [[nodiscard]] virtual pellix::Status Init(const std::vector<std::string>& pool_ids, const LoadSchedule& load,
                                            FireFn fire) = 0;
  // Moves the jobs and clamped timers to the console's current time zone.
  virtual void OnTimezoneChanged() = 0;
  // Ends every job and timer and waits for a clamped timer's fire under way; nothing fires
  // and nothing is enabled afterwards.
  virtual void Stop() = 0;
};

// Required: none (each member says what its absence means).
struct SchedulerOptions {
  pellix::logger::LoggerPtr log;  // null: nothing is logged
  // The console's time-zone name; empty means the process's local zone.
  std::function<std::string()> timezone;
  // The clock of the jobs and timers; the system clock when null.
  std::shared_ptr<const cron::TimeWrapper> clock;
  // Where the fire callbacks run (must outlive the scheduler); the shared "cron" pool when null.
  pellix::executor::Pool* pool = nullptr;
};

// Destroying the scheduler stops its jobs and timers and waits for running callbacks.
[[nodiscard]] std::unique_ptr<Scheduler> NewScheduler(SchedulerOptions options);

// The day of a clamped schedule: the whole day list is one number from 29 to 31.
[[nodiscard]] std::optional<int> ParseClampedDay(const std::string& monthdays);

}  // namespace tavix::datascrubbing
