// The calendar jobs of drives' snapshot settings: one job per drive, named by the drive
// id, that fires on the schedule's weekdays (or month days) between its first and last
// run times in the scheduler's time zone. The same translation answers the next run of
// a schedule and its runs on a day without registering anything.
//
//   ScheduleManager schedules(cron::New(log), log);
//   PX_TRY(schedules.ApplySchedule(drive_id, setting.schedule, job));
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "internal/cron/cron.h"
#include "internal/model/snapshot.h"
#include "internal/snapshot/core/core.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"

namespace tavix::snapshot {

inline constexpr pellix::Sentinel kErrScheduleNotEnabled{"snapshot schedule not enabled", pellix::Kind::kInvalid};

// The calendar job a schedule gives for a drive; the parser's failures wrap
// model::kInvalidSchedule. An interval of 0 runs once a day at the first run time.
[[nodiscard]] pellix::Result<cron::Job> ScheduleJob(const model::Uuid& drive_id, const model::SnapshotSchedule& schedule,
                                                   std::function<void()> job);

class ScheduleManager final : public core::ScheduleManager {
 public:
  ScheduleManager(std::shared_ptr<cron::Manager> cron, pellix::logger::LoggerPtr logger);

  // An enabled schedule sets (or replaces) the drive's job; a disabled one removes it. A
  // schedule that does not parse changes nothing.
  pellix::Status ApplySchedule(const model::Uuid& drive_id, const model::SnapshotSchedule& schedule,
                               std::function<void()> job) override;
  pellix::Status UnsetSchedule(const model::Uuid& drive_id) override;
  void UnsetAll();
  // cron::kTimezoneAlreadySet when the zone is the one in use.
  [[nodiscard]] pellix::Status ChangeTimezone(std::string_view zone);
  [[nodiscard]] pellix::Result<cron::Time> GetNextScheduledTime(const model::SnapshotSchedule& schedule,
                                                                const model::Uuid& drive_id) const;
  // The runs on the calendar day of day_start that are not before it.
  [[nodiscard]] pellix::Result<std::vector<cron::Time>> ScheduleOfDay(const cron::Time& day_start,
                                                                      const model::SnapshotSchedule& schedule,
                                                                      const model::Uuid& drive_id) const;

 private:
  std::shared_ptr<cron::Manager> cron_;
  pellix::logger::LoggerPtr logger_;
};

}  // namespace tavix::snapshot
