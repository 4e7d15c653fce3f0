/*
 * Turns the schedule of each remote backup task into a calendar job named by the task id, starts a
 * background run when that job fires, and answers which runs took place and which are planned.
 * BackupScheduleJob is the one translation from schedule to job, so registering, next-time lookups
 * and day listings follow the same rules. A firing job enters the manager through its owner guard,
 * fetches the current task manager under the mutex and hands it the task id. SetTaskManager
 * therefore has to come before Init and before a firing can start anything. ScheduleOverview reads
 * past runs from the database and computes planned ones day by day through ScheduleOfDay.
 */
#include "internal/remotebackup/schedule.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "pellix/thread/owner_guard.h"
#include "pkg/tvorm/codec.h"
#include "pkg/tvorm/orm.h"

namespace tavix::remotebackup {
namespace {

using pellix::Context;
using pellix::Error;
using pellix::Status;

std::string ScheduleText(const SnapshotSchedule& s) {
  return fmt::format("{{Interval:{} Weekdays:{} Monthdays:{} FirstRunTime:{} LastRunTime:{} Enable:{}}}", s.interval, s.weekdays,
                     s.monthdays, s.first_run_time, s.last_run_time, s.enable);
}

class scheduleManager final : public BackupScheduleManager {
 public:
  // The comma expression runs Check before o.cron is moved out. It sits in the initializer of
  // cron_ because that is the first member declared and so the first one initialized; moved to a
  // later member, the check would see an emptied cron.
  explicit scheduleManager(BackupScheduleManagerOptions o)
      : cron_((pellix::MustHave(o.Check()), std::move(o.cron))),
        system_(std::move(o.system)),
        log_(o.log ? std::move(o.log) : pellix::logger::Discard()) {}
  // A job firing from here on does nothing, and one firing now is waited for, before any
  // member goes; then the scheduler drops the jobs.
  ~scheduleManager() override {
    guard_.Release();
    // The scheduler is held by shared pointer and can outlive this object, so its jobs are removed
    // explicitly.
    if (cron_) cron_->UnsetAll();
  }
  scheduleManager(const scheduleManager&) = delete;
  scheduleManager& operator=(const scheduleManager&) = delete;

  // Both branches are repeatable: enabling replaces the job the task already has, and disabling a
  // task without a job succeeds.
  Status ApplySchedule(const Uuid& task_id, const SnapshotSchedule& schedule) override {
    log_->Info("apply schedule to backup task {}: {}", tvorm::ToString(task_id), ScheduleText(schedule));
    if (schedule.enable) return EnableSchedule(task_id, schedule);
    return DisableSchedule(task_id);
  }

  // A task without a known next time, because it is disabled, malformed or not registered, keeps
  // the next_task_run_time it came with. One such task does not stop the others.
  void UpdateNextRunTime(std::span<RemoteBackupTask> tasks) override {
    for (auto& t : tasks) {
      auto next = GetNextScheduledTime(t.id, t.schedule);
      if (!next) continue;
      t.next_task_run_time = std::chrono::time_point_cast<std::chrono::microseconds>(next->get_sys_time());
    }
  }

  pellix::Result<cron::Time> GetNextScheduledTime(const Uuid& task_id, const SnapshotSchedule& schedule) override {
    if (!schedule.enable) return pellix::Fail(kErrScheduleDisabled);
    // This job is never registered. It carries the name and rule for the question to the
    // scheduler, which answers with kNotFound when the task has no registered job, even if the
    // schedule itself is valid.
    PX_ASSIGN_OR_RETURN(auto job, BackupScheduleJob(task_id, schedule, nullptr));
    return cron_->GetNextRunTime(job);
  }

  Status Init() override {
    log_->Info("init remote backup schedule manager");
    auto tasks = TaskManager();
    // The check stands before the clearing, so a call made without a task manager leaves the
    // registered jobs as they are.
    if (!tasks) return pellix::Fail(pellix::Error("remote backup task manager not initialized"));
    // Clearing first also drops jobs of tasks that have since been deleted or disabled; the loop
    // below adds jobs and removes none for such tasks.
    cron_->UnsetAll();
    PX_ASSIGN_OR_RETURN(auto all, tasks->GetTasks(Context::Background(), {WithBriefMode()}));
    std::vector<Error> failures;
    for (const auto& t : all) {
      if (!t.schedule.enable) continue;
      // A refused schedule is collected and the loop goes on, so one bad task does not keep the
      // rest from being registered.
      if (auto st = EnableSchedule(t.id, t.schedule); !st) failures.push_back(st.error());
    }
    if (failures.empty()) return pellix::Ok();
    return pellix::Fail(pellix::Join(std::move(failures)));
  }

  // Has no result to return, so each outcome goes to the log. Jobs are registered again only after
  // the scheduler accepted a different zone; an empty, unchanged or refused zone returns before
  // Init and the tasks are not listed.
  void OnTimezoneChanged() override {
    const std::string zone = system_ ? system_->Timezone() : std::string();
    if (zone.empty()) {
      log_->Error("failed to get valid timezone");
      return;
    }
    log_->Info("update cron manager to use the new timezone: {}", zone);
    if (auto st = cron_->ChangeTimezone(zone); !st) {
      if (pellix::Is(st.error(), cron::kTimezoneAlreadySet)) {
        log_->Info("timezone has already been set to {}", zone);
      } else {
        log_->Error("failed to change timezone: {}", st.error());
      }
      return;
    }
    if (auto st = Init(); !st) {
      log_->Error("failed to reschedule tasks with init: {}", st.error());
      return;
    }
    log_->Info("all tasks have been updated to follow the schedule of the new timezone: {}", zone);
  }

  // Computed from the schedule alone, without asking the scheduler, so it also answers for a task
  // that has no registered job.
  pellix::Result<std::vector<cron::Time>> ScheduleOfDay(const Uuid& task_id, const cron::Time& t,
                                                        const SnapshotSchedule& schedule) override {
    if (!schedule.enable) return pellix::Fail(kErrScheduleDisabled);
    PX_ASSIGN_OR_RETURN(auto job, BackupScheduleJob(task_id, schedule, nullptr));
    return job.ScheduleOfDay(t);
  }

  void SetTaskManager(std::shared_ptr<ScheduleTaskManager> tasks) override {
    std::lock_guard lock(mu_);
    tasks_ = std::move(tasks);
  }

 private:
  // Hands out a copy of the pointer. The caller then works without holding mu_, and the task
  // manager stays alive through that call even if SetTaskManager replaces it meanwhile.
  std::shared_ptr<ScheduleTaskManager> TaskManager() const {
    std::lock_guard lock(mu_);
    return tasks_;
  }

  // Builds the new job before touching the old one, so a malformed day list fails with the old job
  // still in place. Interval and times are checked later, by Set; when Set refuses them the old
  // job is already gone and the task is left without one.
  Status EnableSchedule(const Uuid& task_id, const SnapshotSchedule& schedule) {
    const std::string name = tvorm::ToString(task_id);
    // The job captures a guard reference and not a bare this, because the scheduler may still hold
    // or fire it once the manager is gone; With then skips the call. The task id is captured by
    // value since the caller's reference ends with this function.
    PX_ASSIGN_OR_RETURN(auto job, BackupScheduleJob(task_id, schedule, [ref = guard_.ref(), task_id](const Context&) {
                           ref.With([&](scheduleManager& self) { self.CronJobFn(task_id); return true; }, false);
                         }));
    if (auto st = cron_->Unset(name); !st) {
      log_->Error("failed to unset cronjob for backup task {}: {}", name, st.error());
      return st;
    }
    if (auto st = cron_->Set(std::move(job)); !st) {
      log_->Error("failed to set cronjob for backup task {}: {}", name, st.error());
      return st;
    }
    return pellix::Ok();
  }

  Status DisableSchedule(const Uuid& task_id) {
    const std::string name = tvorm::ToString(task_id);
    if (auto st = cron_->Unset(name); !st) {
      log_->Error("failed to unset cronjob for backup task {}: {}", name, st.error());
      return st;
    }
    return pellix::Ok();
  }

  void CronJobFn(const Uuid& task_id) {
    const std::string name = tvorm::ToString(task_id);
    auto tasks = TaskManager();
    if (!tasks) {
      log_->Error("got cronjob err from {}: remote backup task manager not initialized", name);
      return;
    }
    HandleCronMainErr(name, tasks->RunTaskAsync(Context::Background(), task_id, kTriggerSchedule));
  }

  // A task that no longer exists would fail at every later firing, so its job is removed. Any
  // other error, such as a run already in progress, keeps the job and the next scheduled time
  // tries again. Is also matches kNotFound inside wrapped errors.
  void HandleCronMainErr(const std::string& name, const Status& st) {
    if (st) return;
    if (pellix::Is(st.error(), pellix::kNotFound)) {
      log_->Error("got cronjob err from {}: {}. The cronjob will be removed from cron manager", name, st.error());
      (void)cron_->Unset(name);
      return;
    }
    log_->Error("got cronjob err from {}: {}", name, st.error());
  }

  std::shared_ptr<cron::Manager> cron_;
  std::shared_ptr<TimezoneSource> system_;
  pellix::logger::LoggerPtr log_;
  mutable std::mutex mu_;
  std::shared_ptr<ScheduleTaskManager> tasks_;  // guarded by mu_
  pellix::thread::OwnerGuard<scheduleManager> guard_{this};  // the jobs' way in; the last member
};

}  // namespace

// Only the day lists are checked here. Interval and run times are copied as they are, and a wrong
// one surfaces later as the scheduler's own kInvalidSchedule, from Set or ScheduleOfDay.
pellix::Result<cron::Job> BackupScheduleJob(const Uuid& task_id, const SnapshotSchedule& schedule, cron::JobFn action) {
  PX_ASSIGN_OR_RETURN(auto rule, cron::GenPeriodicConfig(cron::ScheduleOf(schedule)));
  cron::Job job;
  job.name = tvorm::ToString(task_id);
  job.interval = std::chrono::minutes(schedule.interval);
  job.first_run_time = schedule.first_run_time;
  job.last_run_time = schedule.last_run_time;
  job.periodic_config = std::move(rule);
  // A null action is replaced by an empty function, so the job always carries something callable.
  job.action = action ? std::move(action) : cron::JobFn([](const Context&) {});
  return job;
}

std::shared_ptr<BackupScheduleManager> NewBackupScheduleManager(BackupScheduleManagerOptions options) {
  return std::make_shared<scheduleManager>(std::move(options));
}

// The returned hook shares ownership of the task manager. A user without tasks still leads to a
// batch call, with an empty id list.
std::function<Status(const model::User&)> PostUserStatusUpdate(std::shared_ptr<ScheduleTaskManager> tasks) {
  return [tasks = std::move(tasks)](const model::User& user) -> Status {
    std::string_view op;
    if (user.status == model::kUserStatusActive) {
      op = kBatchResume;
    } else if (user.status == model::kUserStatusDeactivated) {
      op = kBatchPause;
    } else {
      return pellix::Ok();
    }
    const Context ctx = Context::Background();
    PX_ASSIGN_OR_RETURN(auto listed, tasks->GetTasks(ctx, {WithUserID(user.id), WithBriefMode()}));
    std::vector<Uuid> ids;
    ids.reserve(listed.size());
    for (const auto& t : listed) ids.push_back(t.id);
    return tasks->OperateBatchTasks(ctx, op, ids);
  };
}

ScheduleOverviewOption WithPastDays(int n) {
  return [n](ScheduleOverviewConfig& c) { c.past_days = n; };
}
ScheduleOverviewOption WithFutureDays(int n) {
  return [n](ScheduleOverviewConfig& c) { c.future_days = n; };
}

ScheduleOverview::ScheduleOverview(ScheduleOverviewOptions options)
    : o_((pellix::MustHave(options.Check()), std::move(options))), log_(o_.log ? o_.log : pellix::logger::Discard()) {}

// Starts from the configured defaults and applies the options in order, so a later one overrides
// an earlier one; null options are skipped. The limits are inclusive and checked on the final
// values, and the first violation is the one reported: with limits 7 and 14, past 9 and future 99
// give "past days 9 exceeds limit 7".
pellix::Result<ScheduleOverviewConfig> ScheduleOverview::Window(const std::vector<ScheduleOverviewOption>& options) const {
  ScheduleOverviewConfig c{.past_days = o_.limits.past_days, .future_days = o_.limits.future_days};
  for (const auto& opt : options) {
    if (opt) opt(c);
  }
  std::optional<Error> bad;
  if (c.past_days < 0) {
    bad = pellix::Errorf("past days {} is lower than 0", c.past_days);
  } else if (c.past_days > o_.limits.max_past_days) {
    bad = pellix::Errorf("past days {} exceeds limit {}", c.past_days, o_.limits.max_past_days);
  } else if (c.future_days < 0) {
    bad = pellix::Errorf("future days {} is lower than 0", c.future_days);
  } else if (c.future_days > o_.limits.max_future_days) {
    bad = pellix::Errorf("future days {} exceeds limit {}", c.future_days, o_.limits.max_future_days);
  }
  if (bad) {
    log_->Warn("invalid schedule overview parameter: {}", *bad);
    return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, bad->message()));
  }
  return c;
}

namespace {

// Midnight of the calendar date `days` days after the date of t, in t's zone (the first
// minute of that date that exists).
cron::Time MidnightAfter(const cron::Time& t, int days) {
  const auto local = t.get_local_time();
  // Days are added to the local date, not as 24 hours to the instant, so a day shortened or
  // lengthened by a clock change still counts as one.
  const auto date = date::floor<date::days>(local) + date::days(days);
  // Noon stands for the date because a local midnight can be skipped or repeated by a clock
  // change, and building a zoned time from such a value without a choice throws.
  const cron::Time day(t.get_time_zone(), date::local_time<cron::Duration>(date) + std::chrono::hours(12));
  auto first = cron::FirstWallTimeFrom(day, 0);
  return first ? *first : day;
}

}  // namespace

// A disabled schedule adds nothing and a malformed day list is logged and skipped, so neither
// hides the other tasks. Any other error, such as a malformed run time, is returned and ends the
// whole overview.
Status ScheduleOverview::AppendScheduledRuns(const std::shared_ptr<const RemoteBackupTask>& task, const cron::Time& start,
                                             std::vector<model::RemoteBackupScheduleRun>& out) const {
  auto times = o_.schedules->ScheduleOfDay(task->id, start, task->schedule);
  if (!times) {
    const Error& err = times.error();
    if (pellix::Is(err, kErrScheduleDisabled)) return pellix::Ok();
    if (pellix::Is(err, model::kInvalidSchedule)) {
      log_->Warn("failed to get remote backup schedule of task {}: {}", tvorm::ToString(task->id), err);
      return pellix::Ok();
    }
    log_->Error("failed to get schedule of day, task {}, start {}: {}", tvorm::ToString(task->id),
                date::format("%F %T %Z", start), err);
    return pellix::Fail(err);
  }
  for (const auto& t : *times) {
    model::RemoteBackupScheduleRun run;
    run.task = task;
    run.scheduled_at = std::chrono::time_point_cast<std::chrono::microseconds>(t.get_sys_time());
    out.push_back(std::move(run));
  }
  return pellix::Ok();
}

pellix::Result<model::RemoteBackupScheduleOverview> ScheduleOverview::GetScheduleOverview(
    const Context& ctx, const std::vector<ScheduleOverviewOption>& options) const {
  PX_ASSIGN_OR_RETURN(const auto window, Window(options));
  const date::time_zone* zone = o_.zone ? o_.zone : date::current_zone();
  const auto now_sys = o_.now ? o_.now() : std::chrono::system_clock::now();
  // The clock is read once, so the window's start, its end and the day loop all count from the
  // same date.
  const cron::Time now(zone, std::chrono::time_point_cast<cron::Duration>(now_sys));
  const cron::Time start = MidnightAfter(now, -window.past_days);
  // The end is exclusive. For 3 June 11:00 with one past and two future days, start is 2 June
  // 00:00 and end is 6 June 00:00, so 5 June is covered whole.
  const cron::Time end = MidnightAfter(now, window.future_days + 1);

  // The tasks, by id.
  auto listed = o_.tasks->GetTasks(ctx, {WithBriefMode()});
  if (!listed) {
    log_->Error("failed to get schedule overview: remote backup tasks: {}", listed.error());
    return pellix::Fail(listed.error());
  }
  std::map<Uuid, std::shared_ptr<const RemoteBackupTask>> index;
  for (auto& t : *listed) {
    // The id is copied before the task is moved, so the key does not depend on a moved-from
    // object.
    auto id = t.id;
    index.emplace(id, std::make_shared<const RemoteBackupTask>(std::move(t)));
  }

  model::RemoteBackupScheduleOverview overview;
  // Runs that took place: everything created since the window's start.
  auto runs = [&]() -> pellix::Result<std::vector<model::RemoteBackupTaskRun>> {
    PX_ASSIGN_OR_RETURN(auto conn, o_.db->Acquire(ctx));
    return tvorm::Find(conn, model::RemoteBackupTaskRunTable(), "WHERE created_at >= $1",
                       std::chrono::time_point_cast<std::chrono::microseconds>(start.get_sys_time()));
  }();
  if (!runs) {
    log_->Error("failed to get schedule overview: remote backup task runs: {}", runs.error());
    return pellix::Fail(runs.error());
  }
  for (auto& r : *runs) {
    model::RemoteBackupScheduleRun entry;
    // A run whose task is no longer listed stays in the overview with a null task.
    if (auto it = index.find(r.task_id); it != index.end()) entry.task = it->second;
    entry.run = static_cast<model::TaskRun>(r);
    overview.occurred_runs.push_back(std::move(entry));
  }

  // Runs to come: the rest of today, then whole days up to the window's end.
  for (const auto& [id, task] : index) PX_TRY(AppendScheduledRuns(task, now, overview.scheduled_runs));
  // Day 0 was covered from now on by the loop above. With two future days, d = 1 and 2 add runs
  // and d = 3 equals end; with none, d = 1 already equals end.
  for (int d = 1;; ++d) {
    const cron::Time day = MidnightAfter(now, d);
    if (day.get_sys_time() >= end.get_sys_time()) break;
    for (const auto& [id, task] : index) PX_TRY(AppendScheduledRuns(task, day, overview.scheduled_runs));
  }

  // Each entry here had its run set in the loop above, so the comparison can dereference it.
  std::sort(overview.occurred_runs.begin(), overview.occurred_runs.end(),
            [](const auto& a, const auto& b) { return a.run->created_at < b.run->created_at; });
  // Runs were appended task by task within a day, so they need sorting to interleave by time. Runs
  // at the same instant come in no fixed order.
  std::sort(overview.scheduled_runs.begin(), overview.scheduled_runs.end(),
            [](const auto& a, const auto& b) { return a.scheduled_at < b.scheduled_at; });
  return overview;
}

}  // namespace tavix::remotebackup
