/*
 * Keeps a job armed in a JobScheduler under two tags, one for its next working day and one for the
 * next slot of the current day. Set arms them; after that the chain feeds itself, since a firing
 * first books its successor under mu_ and then runs the action with mu_ released. Generation
 * numbers and entry ids let a firing under way notice that its booking was replaced or removed.
 * Helpers ending in Locked expect the caller to hold mu_.
 */
#include "internal/cron/cron.h"

#include <map>
#include <mutex>
#include <stdexcept>

#include "internal/cron/job_internal.h"
#include "internal/cron/scheduler.h"

namespace tavix::cron {
namespace {

class SystemClock final : public TimeWrapper {
 public:
  Time Now(const date::time_zone* zone) const override { return Time(zone, std::chrono::system_clock::now()); }
};

// current_zone throws when the machine's zone cannot be determined; the manager then still starts,
// with times of day read as UTC.
const date::time_zone* LocalZone(const pellix::logger::LoggerPtr& log) {
  try {
    return date::current_zone();
  } catch (const std::exception& e) {
    log->Warn("cannot read the local time zone, using UTC: {}", e.what());
    return date::locate_zone("Etc/UTC");
  }
}

std::string Rfc3339(const Time& t) {
  return date::format("%FT%T%Ez", date::zoned_time<std::chrono::seconds>(
                                       t.get_time_zone(), std::chrono::floor<std::chrono::seconds>(t.get_sys_time())));
}

// Any type but kWeekly maps to "month", so kUnknown has to be turned away first. A weekly job
// drive-1 is found under week-drive-1.
std::string PeriodicTag(const Job& job) {
  return fmt::format("{}-{}", job.GetPeriodicType() == PeriodicType::kWeekly ? "week" : "month", job.name);
}
std::string DayTag(const std::string& name) { return "day-" + name; }

class ManagerImpl final : public Manager {
 public:
  // logger_ is declared before scheduler_ and so is initialized first; the later initializers read
  // the member because the parameter is already moved from.
  ManagerImpl(pellix::logger::LoggerPtr logger, Config config)
      : logger_(std::move(logger)),
        scheduler_(LocalZone(logger_),
                   config.time_wrapper ? std::move(config.time_wrapper) : std::make_shared<SystemClock>(), logger_,
                   config.pool ? *config.pool : pellix::executor::Shared("cron")) {
    scheduler_.Start();
  }

  ~ManagerImpl() override { scheduler_.Stop(); }

  pellix::Status ChangeTimezone(std::string_view name) override {
    const date::time_zone* zone = nullptr;
    try {
      zone = date::locate_zone(name);
    } catch (const std::exception& e) {
      return pellix::Failf("unknown time zone {}: {}", name, e.what());
    }
    if (zone->name() == scheduler_.Location()->name()) return pellix::Fail(kTimezoneAlreadySet);
    std::lock_guard lock(mu_);
    // Goes before the loop, as SubmitPeriodicLocked works out the next run from scheduler_.Now().
    scheduler_.SetLocation(zone);
    for (const auto& [job_name, job] : jobs_) {
      scheduler_.Remove(PeriodicTag(*job));
      // A fresh generation stops a firing armed under the old zone from re-arming the job a second
      // time. A day slot already armed keeps its instant.
      const std::uint64_t gen = ++last_gen_;
      gens_[job_name] = gen;
      if (auto st = SubmitPeriodicLocked(job, gen); !st) {
        logger_->Error("failed to reschedule job {} after timezone change: {}", job_name, st.error());
      }
    }
    return pellix::Ok();
  }

  // The periodic entry must exist; a day slot wins only when it is earlier. For Mondays and
  // Wednesdays, 08:00 to 20:00 every 4h, set on Monday at 09:30: periodic Wednesday 08:00, slot
  // Monday 12:00, answer Monday 12:00.
  pellix::Result<Time> GetNextRunTime(const Job& job) override {
    if (job.GetPeriodicType() == PeriodicType::kUnknown) return pellix::Fail(kInvalidJob);
    std::lock_guard lock(mu_);
    auto next = scheduler_.NextRun(PeriodicTag(job));
    if (!next) return pellix::Fail(kNotFound);
    if (auto day = scheduler_.NextRun(DayTag(job.name)); day && *day < *next) next = day;
    return Time(scheduler_.Location(), *next);
  }

  pellix::Status Set(Job job) override {
    PX_TRY(Check(job));
    auto shared = std::make_shared<const Job>(std::move(job));
    std::lock_guard lock(mu_);
    UnsetLocked(shared->name);
    const std::uint64_t gen = ++last_gen_;
    gens_[shared->name] = gen;
    if (auto st = SubmitPeriodicLocked(shared, gen); !st) {
      return pellix::Fail(pellix::Wrap(st.error(), "submit periodic job failed"));
    }
    if (auto st = SubmitTodayLocked(shared); !st) {
      return pellix::Fail(pellix::Wrap(st.error(), "submit today job failed"));
    }
    jobs_[shared->name] = shared;
    return pellix::Ok();
  }

  pellix::Status Unset(const std::string& name) override {
    std::lock_guard lock(mu_);
    UnsetLocked(name);
    return pellix::Ok();
  }

  std::uint64_t RefusedFirings() const override { return scheduler_.Refused(); }

  void UnsetAll() override {
    std::lock_guard lock(mu_);
    scheduler_.Clear();
    jobs_.clear();
    gens_.clear();
  }

 private:
  using JobPtr = std::shared_ptr<const Job>;

  // Everything a job must satisfy; checked before the job set under its name is touched.
  static pellix::Status Check(const Job& job) {
    const auto type = job.GetPeriodicType();
    if (type == PeriodicType::kUnknown) return pellix::Fail(Invalid(kInvalidJob, "unknown periodic type"));
    if (!job.action) return pellix::Fail(Invalid(kInvalidJob, "missing Do"));
    if (job.interval <= Duration::zero()) return pellix::Fail(Invalid(kInvalidSchedule, "non-positive interval"));
    if (!IsTimeOfDay(job.first_run_time)) return pellix::Fail(Invalid(kInvalidSchedule, "wrong first run time format"));
    if (!IsTimeOfDay(job.last_run_time)) return pellix::Fail(Invalid(kInvalidSchedule, "wrong last run time format"));
    // The dereferences rely on both format checks above. Minutes are compared, not text: "8:00" is
    // 480 and "20:00" is 1200, though "8:00" sorts after "20:00".
    if (*GetMinuteOfDay(job.last_run_time) < *GetMinuteOfDay(job.first_run_time)) {
      return pellix::Fail(Invalid(kInvalidSchedule, "wrong first run time and last run time pair"));
    }
    return VerifyDayRule(job.periodic_config, type);
  }

  // Both periodic tags go, since the job being replaced may have had the other kind of day rule.
  void UnsetLocked(const std::string& name) {
    jobs_.erase(name);
    scheduler_.Remove("week-" + name);
    scheduler_.Remove("month-" + name);
    scheduler_.Remove(DayTag(name));
    gens_.erase(name);
  }

  bool CurrentLocked(const std::string& name, std::uint64_t gen) const {
    auto it = gens_.find(name);
    return it != gens_.end() && it->second == gen;
  }

  pellix::Status SubmitPeriodicLocked(const JobPtr& job, std::uint64_t gen) {
    PX_ASSIGN_OR_RETURN(const Time next, NextWorkingRun(scheduler_.Now(), job->periodic_config,
                                                        *GetMinuteOfDay(job->first_run_time)));
    // The second callback stands in for the first when the pool refuses the firing: it re-arms
    // without running the action.
    PX_TRY(scheduler_.Add(
        PeriodicTag(*job), next.get_sys_time(),
        [this, job, gen](const pellix::Context& ctx, std::uint64_t) { FirePeriodic(ctx, job, gen); },
        [this, job, gen](std::uint64_t) { RearmPeriodic(job, gen); }));
    return pellix::Ok();
  }

  // Arms today's chain only when the first run time has already come; before that the periodic
  // entry starts it. On a working day of 08:00 to 20:00 every 4h, nothing is armed here at 07:00,
  // and the 12:00 slot is at 09:30.
  pellix::Status SubmitTodayLocked(const JobPtr& job) {
    const Time now = scheduler_.Now();
    if (!IsWorkingDay(job->periodic_config, std::chrono::floor<date::days>(now.get_local_time()))) return pellix::Ok();
    auto first = FirstWallTimeFrom(now, *GetMinuteOfDay(job->first_run_time));
    if (!first || first->get_sys_time() > now.get_sys_time()) return pellix::Ok();
    return SubmitNextSlotLocked(job);
  }

  pellix::Status SubmitNextSlotLocked(const JobPtr& job) {
    const Time now = scheduler_.Now();
    PX_ASSIGN_OR_RETURN(auto slots, DaySlots(now, job->first_run_time, job->last_run_time, job->interval));
    for (const Time& slot : slots) {
      // Strictly later than now: at 12:00 sharp the slot that is firing is passed over and 16:00
      // is armed. After the last slot nothing is armed, which is no error.
      if (slot.get_sys_time() <= now.get_sys_time()) continue;
      PX_TRY(scheduler_.Add(
          DayTag(job->name), slot.get_sys_time(),
          [this, job, slot](const pellix::Context& ctx, std::uint64_t id) { FireSlot(ctx, job, slot, id); },
          [this, job, slot](std::uint64_t id) { (void)AdvanceSlot(job, slot, id); }));
      break;
    }
    return pellix::Ok();
  }

  void ChainNextSlotLocked(const JobPtr& job) {
    if (auto st = SubmitNextSlotLocked(job); !st) logger_->Error("failed to submit day job {}: {}", job->name, st.error());
  }

  // The bookkeeping of a periodic firing: unless a later Set, Unset or zone change replaced
  // the generation, the job waits for its next working day and today's slots start again.
  // Also what a firing that the pool refused does, so the job keeps its next time.
  void RearmPeriodic(const JobPtr& job, std::uint64_t gen) {
    std::lock_guard lock(mu_);
    if (!CurrentLocked(job->name, gen)) return;
    scheduler_.Remove(PeriodicTag(*job));
    if (auto st = SubmitPeriodicLocked(job, gen); !st) {
      logger_->Error("failed to re-arm periodic job {}: {}", job->name, st.error());
    }
    // SubmitNextSlotLocked does not clear the tag itself, so a slot left from before is dropped
    // first.
    scheduler_.Remove(DayTag(job->name));
    ChainNextSlotLocked(job);
  }

  void FirePeriodic(const pellix::Context& ctx, const JobPtr& job, std::uint64_t gen) {
    // Booking comes first, so a long action does not delay the job's next time.
    RearmPeriodic(job, gen);
    job->action(ctx);
  }

  // The bookkeeping of a slot firing; false when the slot fell on an earlier date than
  // now, so its action must not run.
  bool AdvanceSlot(const JobPtr& job, const Time& slot, std::uint64_t id) {
    std::lock_guard lock(mu_);
    // Read in the slot's own zone: the scheduler may have changed zone since, and the two dates
    // must be comparable. A 12:00 slot that fires at 15:00 still runs; at 00:30 the next day it
    // does not.
    const Time now(slot.get_time_zone(), scheduler_.Now().get_sys_time());
    if (std::chrono::floor<date::days>(now.get_local_time()) != std::chrono::floor<date::days>(slot.get_local_time())) {
      logger_->Warn("day job {} missed its {} slot, no more runs until the next periodic run", job->name, Rfc3339(slot));
      scheduler_.Remove(DayTag(job->name), id);
      return false;
    }
    // Passing the id limits the removal to this firing's own entry; if a Set put a new slot under
    // the tag, that one stays and no second chain starts.
    if (scheduler_.Remove(DayTag(job->name), id)) ChainNextSlotLocked(job);
    return true;
  }

  void FireSlot(const pellix::Context& ctx, const JobPtr& job, const Time& slot, std::uint64_t id) {
    if (AdvanceSlot(job, slot, id)) job->action(ctx);
  }

  const pellix::logger::LoggerPtr logger_;
  std::mutex mu_;
  std::map<std::string, JobPtr> jobs_;
  std::map<std::string, std::uint64_t> gens_;
  // Only grows, under mu_, so a name that is unset and set again gets a number no older firing
  // holds.
  std::uint64_t last_gen_ = 0;
  JobScheduler scheduler_;  // last: stopped and destroyed before the maps its firings use
};

}  // namespace

std::shared_ptr<const TimeWrapper> SystemTime() {
  static const auto clock = std::make_shared<const SystemClock>();
  return clock;
}

Option WithTimeWrapper(std::shared_ptr<const TimeWrapper> clock) {
  return [clock = std::move(clock)](Config& c) { c.time_wrapper = clock; };
}

Option WithPool(pellix::executor::Pool& pool) {
  return [&pool](Config& c) { c.pool = &pool; };
}

std::unique_ptr<Manager> New(pellix::logger::LoggerPtr logger, std::vector<Option> options) {
  Config config;
  for (const auto& o : options) o(config);
  return std::make_unique<ManagerImpl>(std::move(logger), std::move(config));
}

}  // namespace tavix::cron
