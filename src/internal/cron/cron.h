// Calendar schedules: on chosen days of the week or of the month, a job runs at a first
// time of day and then at a fixed interval up to a last time of day.
//
//   auto cron = cron::New(log);
//   auto st = cron->Set({.name = drive_id, .interval = 4h, .first_run_time = "8:00",
//                        .last_run_time = "20:00", .periodic_config = {.weekly = cron::Weekly{{1, 3}}},
//                        .action = [=](const pellix::Context& ctx) { TakeSnapshot(ctx, drive_id); }});
//
// State lives in memory only: owners set their jobs again after every start and whenever a
// schedule changes. Runs that fell due while the daemon was down are not made up. Each job
// name has at most one periodic job (the first run of its next working day) and, between
// the first and last run times of a working day, one day job (the next slot of that day).
// Actions run on the executor's "cron" pool (at most a few at once; a firing that finds the
// pool full is skipped, counted and logged once, and its job still waits for its next
// time), with no lock held, so an action may call the
// manager. An action receives a context that destroying the manager cancels: a long action
// watches it and returns early.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <date/tz.h>

#include "pellix/context.h"
#include "pellix/error.h"
#include "pellix/executor/executor.h"
#include "pellix/logger/logger.h"

namespace tavix::cron {

inline constexpr pellix::Sentinel kInvalidJob{"invalid job"};
inline constexpr pellix::Sentinel kInvalidSchedule{"invalid schedule"};
inline constexpr pellix::Sentinel kNotFound{"not found"};
inline constexpr pellix::Sentinel kTimezoneAlreadySet{"timezone already set"};

using Duration = std::chrono::nanoseconds;
// An instant together with the time zone it is read in.
using Time = date::zoned_time<Duration>;
using JobFn = std::function<void(const pellix::Context& ctx)>;

// Weekdays 0 (Sunday) to 6 (Saturday); at least one, no duplicates.
struct Weekly {
  std::vector<int> days;
};

// Days of the month 1 to 28, no duplicates; last_day adds the last day of every month.
struct Monthly {
  std::vector<int> days;
  bool last_day = false;
};

// Exactly one of the two is set.
struct PeriodicConfig {
  std::optional<Weekly> weekly;
  std::optional<Monthly> monthly;
};

enum class PeriodicType { kUnknown, kWeekly, kMonthly };
// "weekly", "monthly" or "unknown".
std::string_view PeriodicTypeName(PeriodicType type);

struct Job {
  std::string name;           // the job's key within its manager
  Duration interval{};        // step between the runs of a day; > 0
  std::string first_run_time;  // "H:MM" or "HH:MM", 24-hour clock
  std::string last_run_time;   // not earlier than first_run_time
  PeriodicConfig periodic_config;
  JobFn action;

  PeriodicType GetPeriodicType() const;
  // The run times of this job on t's calendar day (in t's zone) that are not earlier than t.
  [[nodiscard]] pellix::Result<std::vector<Time>> ScheduleOfDay(const Time& t) const;
};

// A schedule record of a user (snapshot, backup or scrubbing schedule).
class Schedule {
 public:
  virtual ~Schedule() = default;
  // The days of the month and the last-day flag.
  [[nodiscard]] virtual pellix::Result<std::pair<std::vector<int>, bool>> GetMonthdays() const = 0;
  [[nodiscard]] virtual pellix::Result<std::vector<int>> GetWeekdays() const = 0;
  virtual bool IsWeeklyBased() const = 0;
};

// A schedule record as a Schedule: its GetWeekdays gives the weekday list and its
// GetMonthdays a result whose value has `days` and `last_day`. Keeps a reference to the
// record.
template <typename Record>
class ScheduleOf final : public Schedule {
 public:
  explicit ScheduleOf(const Record& record) : r_(record) {}
  pellix::Result<std::pair<std::vector<int>, bool>> GetMonthdays() const override {
    PX_ASSIGN_OR_RETURN(auto m, r_.GetMonthdays());
    return std::make_pair(m.days, m.last_day);
  }
  pellix::Result<std::vector<int>> GetWeekdays() const override { return r_.GetWeekdays(); }
  bool IsWeeklyBased() const override { return r_.IsWeeklyBased(); }

 private:
  const Record& r_;
};

// The clock of a manager and its job scheduler; the system clock unless a test sets one.
class TimeWrapper {
 public:
  virtual ~TimeWrapper() = default;
  virtual Time Now(const date::time_zone* zone) const = 0;
};

// The system clock as a TimeWrapper.
[[nodiscard]] std::shared_ptr<const TimeWrapper> SystemTime();

// Required: none (filled by the options; a member left empty takes its default, the
// system clock or the shared "cron" pool).
struct Config {
  std::shared_ptr<const TimeWrapper> time_wrapper;
  pellix::executor::Pool* pool = nullptr;  // the shared "cron" pool when null
};
using Option = std::function<void(Config&)>;
Option WithTimeWrapper(std::shared_ptr<const TimeWrapper> clock);
// Runs the actions on `pool`, which must outlive the manager.
Option WithPool(pellix::executor::Pool& pool);

class Manager {
 public:
  virtual ~Manager() = default;
  // Moves every job to the named zone; kTimezoneAlreadySet when it is the current one.
  [[nodiscard]] virtual pellix::Status ChangeTimezone(std::string_view name) = 0;
  // The next run of the named job (only the job's name and day rule are read).
  [[nodiscard]] virtual pellix::Result<Time> GetNextRunTime(const Job& job) = 0;
  // Sets (or replaces) the job of job.name. A job that fails validation leaves the job
  // already set under that name untouched.
  [[nodiscard]] virtual pellix::Status Set(Job job) = 0;
  // Ends the named job; a name that was never set is no error.
  [[nodiscard]] virtual pellix::Status Unset(const std::string& name) = 0;
  virtual void UnsetAll() = 0;
  // Firings whose action the pool refused (it was full or stopped) since the manager was made.
  virtual std::uint64_t RefusedFirings() const { return 0; }
};

// A manager whose job scheduler runs in the process's local time zone until
// ChangeTimezone; destroying it stops the scheduler, cancels the running actions' context
// and waits for them.
std::unique_ptr<Manager> New(pellix::logger::LoggerPtr logger, std::vector<Option> options = {});

// The day rule of a user's schedule; a getter's failure is returned as it came.
[[nodiscard]] pellix::Result<PeriodicConfig> GenPeriodicConfig(const Schedule& schedule);

// How many run times lie between two times of day at the given interval (0 when last is
// earlier than first); "invalid interval" for an interval of 0 or less.
[[nodiscard]] pellix::Result<int> GetScheduledTimesInADay(std::string_view first, std::string_view last,
                                                          Duration interval);

// The first wall-clock minute of day's date (in day's zone) at or after minute_of_day that
// exists (is not skipped by a daylight-saving change); a minute that occurs twice resolves
// to its first occurrence. Nothing when no minute up to 23:59 exists.
std::optional<Time> FirstWallTimeFrom(const Time& day, int minute_of_day);

}  // namespace tavix::cron
