// Backup schedules: every task whose schedule is enabled has one job in a calendar
// scheduler of its own, named by the task id, that starts a run of the task (trigger
// "schedule") at each scheduled time. The same translation answers when a task runs next
// and at which times it runs on a day; the schedule overview puts the runs of the past
// days next to the runs planned for the coming days. A user's tasks pause when the user
// is deactivated and resume when the user is active again.
//
//   auto schedules = NewBackupScheduleManager({.log = log, .cron = cron::New(log), .system = sys});
//   ... build the task manager with `schedules` ...
//   schedules->SetTaskManager(tasks);
//   (void)schedules->Init();
//
// The jobs live only in the scheduler's memory: Init rebuilds them from the task table,
// at start and after a time-zone change.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/cron/cron.h"
#include "internal/model/remote_backup.h"
#include "internal/model/user.h"
#include "internal/remotebackup/runs.h"
#include "internal/remotebackup/task_manager.h"
#include "pellix/context.h"
#include "pellix/database/database.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"
#include "pellix/required.h"

namespace tavix::remotebackup {

inline constexpr pellix::Sentinel kErrScheduleDisabled{"schedule disabled", pellix::Kind::kInvalid};

inline constexpr std::string_view kBatchPause = "pause";
inline constexpr std::string_view kBatchResume = "resume";

// What the schedules ask of the task manager.
class ScheduleTaskManager {
 public:
  virtual ~ScheduleTaskManager() = default;
  // The matching tasks (the schedules read them in brief mode).
  [[nodiscard]] virtual pellix::Result<std::vector<RemoteBackupTask>> GetTasks(const pellix::Context& ctx,
                                                                               const std::vector<GetOption>& options = {}) = 0;
  // Starts a run of the task in the background; a task that does not exist fails with an
  // error that is pellix::kNotFound.
  [[nodiscard]] virtual pellix::Status RunTaskAsync(const pellix::Context& ctx, const Uuid& task_id,
                                                    std::string_view trigger) = 0;
  // "pause", "resume" or "delete" for each of the tasks.
  [[nodiscard]] virtual pellix::Status OperateBatchTasks(const pellix::Context& ctx, std::string_view operation,
                                                         const std::vector<Uuid>& ids) = 0;
};

// The console's time zone.
class TimezoneSource {
 public:
  virtual ~TimezoneSource() = default;
  // The zone's name ("Europe/Berlin"); empty when unknown.
  [[nodiscard]] virtual std::string Timezone() const = 0;
};

// The schedule manager: the task manager's ScheduleManager and what the rest of the
// daemon asks of the schedules.
class BackupScheduleManager : public ScheduleManager {
 public:
  // kErrScheduleDisabled for a disabled schedule; the scheduler's kNotFound when the
  // task has no job.
  [[nodiscard]] virtual pellix::Result<cron::Time> GetNextScheduledTime(const Uuid& task_id,
                                                                        const SnapshotSchedule& schedule) = 0;
  // Removes every job, then registers one for each task with an enabled schedule; the
  // failures of single tasks are joined.
  [[nodiscard]] virtual pellix::Status Init() = 0;
  // Moves the scheduler to the console's time zone and registers all jobs again.
  virtual void OnTimezoneChanged() = 0;
  // The run times on the date of `t` (in t's zone) that are not before t;
  // kErrScheduleDisabled for a disabled schedule.
  [[nodiscard]] virtual pellix::Result<std::vector<cron::Time>> ScheduleOfDay(const Uuid& task_id, const cron::Time& t,
                                                                              const SnapshotSchedule& schedule) = 0;
  // The schedules keep the task manager until it is replaced (null at teardown).
  virtual void SetTaskManager(std::shared_ptr<ScheduleTaskManager> tasks) = 0;
};

// Required: cron, system (Check, when the manager is made).
struct BackupScheduleManagerOptions {
  pellix::logger::LoggerPtr log;      // topic "remoteBackupScheduleManager"; null: discarded
  std::shared_ptr<cron::Manager> cron;  // a scheduler of its own, not shared
  std::shared_ptr<TimezoneSource> system;  // the console's zone, followed when it changes

  [[nodiscard]] pellix::Status Check() const {
    return pellix::RequireMembers("remotebackup::BackupScheduleManagerOptions", {PX_MEMBER(cron), PX_MEMBER(system)});
  }
};
[[nodiscard]] std::shared_ptr<BackupScheduleManager> NewBackupScheduleManager(BackupScheduleManagerOptions options);

// The calendar job of a task's schedule; `action` null gives a job that does nothing.
// The model's kInvalidSchedule for an empty or malformed day list.
[[nodiscard]] pellix::Result<cron::Job> BackupScheduleJob(const Uuid& task_id, const SnapshotSchedule& schedule,
                                                         cron::JobFn action);

// The hook of the user service after a user's status changed: "active" resumes the
// user's tasks, "deactivated" pauses them, any other status changes nothing.
[[nodiscard]] std::function<pellix::Status(const model::User&)> PostUserStatusUpdate(
    std::shared_ptr<ScheduleTaskManager> tasks);

// The window of a schedule overview, in days before and after today.
struct ScheduleOverviewConfig {
  int past_days = 0;
  int future_days = 0;
};
using ScheduleOverviewOption = std::function<void(ScheduleOverviewConfig&)>;
[[nodiscard]] ScheduleOverviewOption WithPastDays(int n);
[[nodiscard]] ScheduleOverviewOption WithFutureDays(int n);

// The keys "scheduleOverview.*" of the remote backup configuration (absent keys are 0).
struct ScheduleOverviewLimits {
  int max_past_days = 0;
  int max_future_days = 0;
  int past_days = 0;    // when the caller gives none
  int future_days = 0;  // when the caller gives none
};

// Required: db, tasks, schedules (Check, when the overview is made).
struct ScheduleOverviewOptions {
  pellix::logger::LoggerPtr log;  // null: discarded
  std::shared_ptr<pellix::database::Service> db;
  std::shared_ptr<ScheduleTaskManager> tasks;
  std::shared_ptr<BackupScheduleManager> schedules;
  ScheduleOverviewLimits limits;  // zero: no day before or after today
  const date::time_zone* zone = nullptr;                      // the daemon's local zone when null
  std::function<std::chrono::system_clock::time_point()> now;  // the system clock when null

  [[nodiscard]] pellix::Status Check() const {
    return pellix::RequireMembers("remotebackup::ScheduleOverviewOptions", {PX_MEMBER(db), PX_MEMBER(tasks), PX_MEMBER(schedules)});
  }
};

// The runs created since midnight `past_days` days ago, and the runs planned from now to
// the end of the day `future_days` days ahead.
class ScheduleOverview {
 public:
  explicit ScheduleOverview(ScheduleOverviewOptions options);
  [[nodiscard]] pellix::Result<model::RemoteBackupScheduleOverview> GetScheduleOverview(
      const pellix::Context& ctx, const std::vector<ScheduleOverviewOption>& options = {}) const;

 private:
  [[nodiscard]] pellix::Result<ScheduleOverviewConfig> Window(const std::vector<ScheduleOverviewOption>& options) const;
  [[nodiscard]] pellix::Status AppendScheduledRuns(const std::shared_ptr<const RemoteBackupTask>& task, const cron::Time& start,
                                                   std::vector<model::RemoteBackupScheduleRun>& out) const;

  ScheduleOverviewOptions o_;
  pellix::logger::LoggerPtr log_;
};

}  // namespace tavix::remotebackup
