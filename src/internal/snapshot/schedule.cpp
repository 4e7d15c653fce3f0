/*
 * Turns a drive's snapshot schedule into a cron::Job and passes it to the cron manager held in
 * cron_. Registering a job and both queries build it through ScheduleJob, so they read a schedule
 * by the same rules. The drive id as text names the job and is also the key that removes it, so
 * the two conversions must stay the same. ScheduleManager keeps no schedule of its own; callers
 * pass one in with each call.
 */
#include "internal/snapshot/schedule.h"

#include <chrono>

#include "pkg/tvorm/codec.h"

namespace tavix::snapshot {

pellix::Result<cron::Job> ScheduleJob(const model::Uuid& drive_id, const model::SnapshotSchedule& schedule,
                                      std::function<void()> job) {
  // A rule that does not parse ends the function here with the parser's own error. ApplySchedule
  // adds the drive id to that error, while the two queries return it as it is.
  PX_ASSIGN_OR_RETURN(auto rule, cron::GenPeriodicConfig(cron::ScheduleOf(schedule)));
  cron::Job out;
  out.name = tvorm::ToString(drive_id);
  // One run a day: a step longer than any daily window leaves the first run time alone.
  out.interval = schedule.interval > 0 ? cron::Duration(std::chrono::minutes(schedule.interval))
                                       : cron::Duration(std::chrono::hours(24));
  out.first_run_time = schedule.first_run_time;
  out.last_run_time = schedule.last_run_time;
  out.periodic_config = std::move(rule);
  // Calling an empty std::function throws std::bad_function_call, so a missing job becomes an
  // action that does nothing. The two queries pass {} because they need the timing and not the
  // work.
  if (job) {
    out.action = [job = std::move(job)](const pellix::Context&) { job(); };
  } else {
    out.action = [](const pellix::Context&) {};
  }
  return out;
}

ScheduleManager::ScheduleManager(std::shared_ptr<cron::Manager> cron, pellix::logger::LoggerPtr logger)
    : cron_(std::move(cron)), logger_(std::move(logger)) {}

pellix::Status ScheduleManager::ApplySchedule(const model::Uuid& drive_id, const model::SnapshotSchedule& schedule,
                                              std::function<void()> job) {
  const auto id = tvorm::ToString(drive_id);
  logger_->Info("apply schedule to {}: {{interval:{} weekdays:{} monthdays:{} first:{} last:{} enable:{}}}", id,
                schedule.interval, schedule.weekdays, schedule.monthdays, schedule.first_run_time,
                schedule.last_run_time, schedule.enable);
  // Tested before the rule is parsed, so a disabled schedule removes the job even when its
  // weekdays or month days are malformed.
  if (!schedule.enable) return cron_->Unset(id);
  auto built = ScheduleJob(drive_id, schedule, std::move(job));
  if (!built) return pellix::Fail(pellix::Wrapf(built.error(), "failed to get cronjob for {}", id));
  // A parse failure has already returned above, so the drive's earlier job is replaced by a fully
  // built one or not touched from here.
  if (auto st = cron_->Set(std::move(*built)); !st) {
    return pellix::Fail(pellix::Wrapf(st.error(), "failed to set cronjob for {}", id));
  }
  return pellix::Ok();
}

pellix::Status ScheduleManager::UnsetSchedule(const model::Uuid& drive_id) {
  const auto id = tvorm::ToString(drive_id);
  logger_->Info("unset schedule to {}", id);
  return cron_->Unset(id);
}

void ScheduleManager::UnsetAll() { cron_->UnsetAll(); }

pellix::Status ScheduleManager::ChangeTimezone(std::string_view zone) { return cron_->ChangeTimezone(zone); }

pellix::Result<cron::Time> ScheduleManager::GetNextScheduledTime(const model::SnapshotSchedule& schedule,
                                                                 const model::Uuid& drive_id) const {
  if (!schedule.enable) return pellix::Fail(kErrScheduleNotEnabled);
  PX_ASSIGN_OR_RETURN(auto job, ScheduleJob(drive_id, schedule, {}));
  // The cron manager answers this one, so its failures, such as an unknown job, reach the caller
  // unchanged.
  return cron_->GetNextRunTime(job);
}

pellix::Result<std::vector<cron::Time>> ScheduleManager::ScheduleOfDay(const cron::Time& day_start,
                                                                       const model::SnapshotSchedule& schedule,
                                                                       const model::Uuid& drive_id) const {
  if (!schedule.enable) return pellix::Fail(kErrScheduleNotEnabled);
  PX_ASSIGN_OR_RETURN(auto job, ScheduleJob(drive_id, schedule, {}));
  // The job works out its own runs here, and cron_ is not consulted.
  return job.ScheduleOfDay(day_start);
}

}  // namespace tavix::snapshot
