// The data scrubbing scheduler: calendar jobs for ordinary schedules and re-armed
// one-shot timers for schedules on day 29, 30 or 31.
#include "internal/datascrubbing/scheduler.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <map>
#include <mutex>

#include <date/date.h>
#include <date/tz.h>

#include "internal/cron/scheduler.h"
#include "internal/cron/spec.h"
#include "internal/model/system_info.h"

namespace tavix::datascrubbing {
namespace {

using namespace std::chrono_literals;

// Reads a one or two digit number. The length limit rules out overflow, and the end-pointer check
// rejects text that is only partly numeric, such as "7h".
std::optional<int> SmallNumber(std::string_view s) {
  if (s.empty() || s.size() > 2) return std::nullopt;
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// "HH:MM" as hour and minute.
std::optional<std::pair<int, int>> ParseHourMinute(const std::string& t) {
  // The minutes must have two characters but the hour may have one, so "7:30" gives 7 and 30,
  // while "7:3", "24:00" and "02:60" give nothing.
  auto colon = t.find(':');
  if (colon == std::string::npos) return std::nullopt;
  auto h = SmallNumber(std::string_view(t).substr(0, colon));
  auto m = SmallNumber(std::string_view(t).substr(colon + 1));
  if (!h || !m || *h > 23 || *m > 59 || t.size() - colon - 1 != 2) return std::nullopt;
  return std::make_pair(*h, *m);
}

// Flooring to whole seconds keeps fractions out of the text; the offset is written with a colon,
// such as +02:00.
std::string Rfc3339(std::chrono::sys_time<cron::Duration> t, const date::time_zone* z) {
  return date::format("%FT%T%Ez", date::zoned_time<std::chrono::seconds>(z, std::chrono::floor<std::chrono::seconds>(t)));
}

bool BeforeStart(const model::DataScrubbingSchedule& s, std::chrono::sys_time<cron::Duration> t,
                 const date::time_zone* z) {
  // The offset is the one in force at t itself, so an instant in summer time and one in winter
  // time are each compared with their own offset.
  const auto offset = z->get_info(std::chrono::floor<std::chrono::seconds>(t)).offset;
  return model::BeforeStartDate(s, std::chrono::floor<std::chrono::microseconds>(t), offset);
}

// The day rule of a scrub schedule: always month based.
class MonthlySchedule final : public cron::Schedule {
 public:
  // Keeps a reference, so the schedule must outlive this object; BuildJob uses it only as a
  // temporary within one call.
  explicit MonthlySchedule(const model::DataScrubbingSchedule& s) : s_(s) {}
  pellix::Result<std::pair<std::vector<int>, bool>> GetMonthdays() const override {
    PX_ASSIGN_OR_RETURN(auto m, model::GetMonthdays(s_.monthdays));
    return std::make_pair(m.days, m.last_day);
  }
  pellix::Result<std::vector<int>> GetWeekdays() const override { return std::vector<int>{}; }
  bool IsWeeklyBased() const override { return false; }

 private:
  const model::DataScrubbingSchedule& s_;
};

class SchedulerImpl final : public Scheduler {
 public:
  // Options(o) still reads the clock and the pool here, so only timezone may be moved out of o
  // before it.
  explicit SchedulerImpl(SchedulerOptions o)
      : log_(o.log ? o.log : pellix::logger::Discard()),
        timezone_(std::move(o.timezone)),
        clock_(o.clock ? o.clock : cron::SystemTime()),
        cron_mgr_(cron::New(log_, Options(o))),
        timers_(cron::LocalZone(), clock_, log_, o.pool ? *o.pool : pellix::executor::Shared("cron")) {
    timers_.Start();
  }

  ~SchedulerImpl() override {
    // The calendar jobs capture this and use fire_mu_ and on_fire_, which are declared after
    // cron_mgr_ and would be destroyed before it. Resetting the manager here ends it while they
    // still exist.
    Stop();
    cron_mgr_.reset();
  }

  void Stop() override {
    // Set before anything is torn down: from here Enable fails, CallFire drops the callback and
    // RearmRefused arms nothing.
    stopped_ = true;
    cron_mgr_->UnsetAll();
    timers_.Stop();
  }

  pellix::Status ApplySchedule(const std::string& pool_id, const model::DataScrubbingSchedule& s) override {
    return s.enable ? Enable(pool_id, s) : Disable(pool_id);
  }

  pellix::Result<cron::Time> GetNextScheduledTime(const std::string& pool_id,
                                                  const model::DataScrubbingSchedule& s) override {
    if (!s.enable) return pellix::Fail(ErrScheduleDisabled);
    // A clamped schedule is worked out from the schedule and the clock alone. The calendar path
    // below asks the manager about the pool's job, so a pool without one gets "not found".
    if (auto day = ParseClampedDay(s.monthdays)) {
      PX_ASSIGN_OR_RETURN(auto at, NextClampedFire(s, *day, clock_->Now(Location()).get_sys_time()));
      return cron::Time(Location(), at);
    }
    // The job is built only to put the question, so its action does nothing.
    PX_ASSIGN_OR_RETURN(auto job, BuildJob(pool_id, s, [](const pellix::Context&) {}));
    PX_ASSIGN_OR_RETURN(auto next, cron_mgr_->GetNextRunTime(job));
    // The walk below, month by month, is for schedules that skip months; a frequency of 0 or 1
    // takes the calendar's answer as it is.
    if (s.frequency_months < 2) return next;
    const date::time_zone* z = Location();
    const auto hm = ParseHourMinute(s.first_run_time).value_or(std::make_pair(0, 0));
    const int minute_of_day = hm.first * 60 + hm.second;
    PX_ASSIGN_OR_RETURN(auto days, model::GetMonthdays(s.monthdays));
    cron::Time cand(z, next.get_sys_time());
    // False while cand is only a noon placeholder that marks the month reached, not a time at
    // which the schedule can fire.
    bool exists = true;
    // Each step moves one month on. Day 15 every 6 months from March, asked on 16 March 2027,
    // starts at 15 April, passes over the inactive months and returns 15 September. A start date
    // in 2031 is not reached within 36 steps.
    for (int i = 0; i < 36; ++i) {
      const auto local = cand.get_local_time();
      const date::year_month_day ymd{date::floor<date::days>(local)};
      if (exists && model::ActiveInMonth(s, static_cast<unsigned>(ymd.month())) &&
          !BeforeStart(s, cand.get_sys_time(), z)) {
        return cand;
      }
      const auto this_month_last = (ymd.year() / ymd.month() / date::last).day();
      const int d = static_cast<int>(static_cast<unsigned>(ymd.day()));
      // Tells whether the date came from the "L" mark or from a listed day. On 28 February, "L"
      // has no 28 in its list and moves on to 31 March, while "28" moves on to 28 March.
      const bool by_last_mark = ymd.day() == this_month_last && days.last_day &&
                                std::find(days.days.begin(), days.days.end(), d) == days.days.end();
      // Adding to a year and month rolls December over into January of the next year.
      const date::year_month next_month = date::year_month(ymd.year(), ymd.month()) + date::months(1);
      const date::year_month_day next_day =
          by_last_mark ? date::year_month_day(next_month / date::last)
                       : date::year_month_day(next_month / std::min(ymd.day(), (next_month / date::last).day()));
      // Noon picks out the day while keeping clear of clock changes in the night. With a first run
      // at 02:30 on 28 March 2027 in Berlin, where that time is skipped, the result is 03:00.
      const auto noon_local = date::local_days(next_day) + 12h;
      const cron::Time noon(z, z->to_sys(noon_local, date::choose::earliest));
      if (auto first = cron::FirstWallTimeFrom(noon, minute_of_day)) {
        cand = *first;
        exists = true;
      } else {
        // Keeps the walk on the new month even though the day has no usable time; exists stops
        // this noon from being returned.
        cand = noon;
        exists = false;
      }
    }
    return pellix::Fail(ErrScheduleDisabled);
  }

  pellix::Status Init(const std::vector<std::string>& pool_ids, const LoadSchedule& load, FireFn fire) override {
    {
      // The callback is in place before any schedule is enabled, so a job that comes due during
      // the loop below already finds the new one.
      std::lock_guard lock(fire_mu_);
      on_fire_ = std::move(fire);
    }
    cron_mgr_->UnsetAll();
    CancelAllClamped();
    for (const auto& id : pool_ids) {
      auto s = load(id);
      // A pool whose schedule fails to load or to be enabled is logged and passed over, so one bad
      // row does not keep the others from being scheduled.
      if (!s) {
        log_->Error("data scrubbing: failed to load schedule for pool {}: {}", id, s.error().message());
        continue;
      }
      if (!s->enable) continue;
      if (auto st = Enable(id, *s); !st) {
        log_->Error("data scrubbing: failed to enable schedule for pool {}: {}", id, st.error().message());
      }
    }
    std::size_t armed = 0;
    {
      std::lock_guard lock(clamped_mu_);
      armed = clamped_configs_.size();
    }
    log_->Info("data scrubbing scheduler initialized: {} clamped schedule(s) armed", armed);
    return pellix::Ok();
  }

  void OnTimezoneChanged() override {
    const std::string name = timezone_ ? timezone_() : std::string();
    if (name.empty()) {
      log_->Error("data scrubbing scheduler: failed to get timezone");
    } else if (auto st = cron_mgr_->ChangeTimezone(name); !st && !pellix::Is(st.error(), cron::kTimezoneAlreadySet)) {
      log_->Error("data scrubbing scheduler: failed to change timezone: {}", st.error().message());
    }
    // Clamped timers hold absolute instants computed in the old zone, so each must be computed
    // again. Moving from Berlin to Taipei brings 30 April 00:00 forward to 18:00 Berlin time on 29
    // April.
    RearmAllClamped();
  }

 private:
  static std::vector<cron::Option> Options(const SchedulerOptions& o) {
    std::vector<cron::Option> out;
    if (o.clock) out.push_back(cron::WithTimeWrapper(o.clock));
    if (o.pool) out.push_back(cron::WithPool(*o.pool));
    return out;
  }

  // The console's zone; an unknown name falls back to the process's zone.
  const date::time_zone* Location() const {
    // The name is read on every call and not cached, so a result follows the zone in force when it
    // is computed.
    const std::string name = timezone_ ? timezone_() : std::string();
    if (name.empty()) return cron::LocalZone();
    try {
      // locate_zone throws on a name that the time-zone database does not have.
      return date::locate_zone(name);
    } catch (const std::exception& e) {
      log_->Warn("data scrubbing scheduler: invalid timezone {}, falling back to local: {}", pellix::strconv::Quote(name),
                 e.what());
      return cron::LocalZone();
    }
  }

  pellix::Result<cron::Job> BuildJob(const std::string& pool_id, const model::DataScrubbingSchedule& s,
                                     cron::JobFn fn) const {
    PX_ASSIGN_OR_RETURN(auto config, cron::GenPeriodicConfig(MonthlySchedule(s)));
    // First and last run time are the same minute, which leaves a single start on a due day
    // despite the one-minute interval.
    return cron::Job{.name = pool_id,
                     .interval = std::chrono::minutes(1),
                     .first_run_time = s.first_run_time,
                     .last_run_time = s.first_run_time,
                     .periodic_config = std::move(config),
                     .action = std::move(fn)};
  }

  cron::JobFn MakeJobFn(const std::string& pool_id) {
    return [this, pool_id](const pellix::Context&) { CallFire(pool_id); };
  }

  void CallFire(const std::string& pool_id) {
    // The callback is copied under the lock and called outside it, so a slow callback does not
    // hold up Init, and one that calls back into the scheduler does not deadlock on fire_mu_.
    FireFn fire;
    {
      std::lock_guard lock(fire_mu_);
      fire = on_fire_;
    }
    if (fire && !stopped_) fire(pool_id);
  }

  // A pool is served by either a calendar job or a clamped timer. Each branch removes the other
  // kind first, or a pool moved from day 10 to day 29 would fire on both.
  pellix::Status Enable(const std::string& pool_id, const model::DataScrubbingSchedule& s) {
    if (stopped_) return pellix::Failf("data scrubbing scheduler is stopped");
    if (ParseClampedDay(s.monthdays)) {
      (void)cron_mgr_->Unset(pool_id);
      return ArmClamped(pool_id, s, false);
    }
    CancelClamped(pool_id);
    // The job is built before the old one is unset, so a rejected day list such as "15,30" returns
    // here without touching a calendar job already set.
    PX_ASSIGN_OR_RETURN(auto job, BuildJob(pool_id, s, MakeJobFn(pool_id)));
    (void)cron_mgr_->Unset(pool_id);
    return cron_mgr_->Set(std::move(job));
  }

  // The pool id does not tell which kind of schedule it has, so both are removed; a pool with
  // neither still succeeds.
  pellix::Status Disable(const std::string& pool_id) {
    CancelClamped(pool_id);
    return cron_mgr_->Unset(pool_id);
  }

  // Tries the current month first, then the following ones, 14 in all. That reaches the same month
  // of the next year, which a yearly schedule needs right after its fire.
  pellix::Result<std::chrono::sys_time<cron::Duration>> NextClampedFire(const model::DataScrubbingSchedule& s, int day,
                                                                        std::chrono::sys_time<cron::Duration> now) const {
    auto hm = ParseHourMinute(s.first_run_time);
    if (!hm) return pellix::Fail(ErrInvalidFirstRunTime);
    const date::time_zone* z = Location();
    const date::year_month_day today{date::floor<date::days>(z->to_local(now))};
    date::year_month ym(today.year(), today.month());
    for (int i = 0; i < 14; ++i, ym += date::months(1)) {
      const auto last = (ym / date::last).day();
      // Day 31 becomes 30 in April, 29 in February 2028 and 28 in February 2029. It is worked out
      // anew from the wanted day each month, so a short month does not shorten the later ones.
      const auto d = std::min(date::day(static_cast<unsigned>(day)), last);
      const auto local = date::local_days(ym / d) + std::chrono::hours(hm->first) + std::chrono::minutes(hm->second);
      // A local time that occurs twice takes its first occurrence; one skipped by a clock change
      // becomes the moment of the change.
      const auto at = std::chrono::time_point_cast<cron::Duration>(z->to_sys(local, date::choose::earliest));
      // Strictly later than now: re-arming at the very instant of a fire, 30 April 00:00, must
      // give 31 May and not the same time again.
      if (at > now && model::ActiveInMonth(s, static_cast<unsigned>(ym.month())) && !BeforeStart(s, at, z)) return at;
    }
    return pellix::Fail(ErrScheduleDisabled);
  }

  pellix::Status ArmClamped(const std::string& pool_id, const model::DataScrubbingSchedule& s, bool only_if_tracked) {
    auto day = ParseClampedDay(s.monthdays);
    if (!day) return pellix::Fail(ErrNotClamped);
    // Computed before the lock and before the old timer is removed, so a schedule with no time to
    // fire leaves the existing timer alone.
    PX_ASSIGN_OR_RETURN(auto at, NextClampedFire(s, *day, clock_->Now(Location()).get_sys_time()));
    std::lock_guard lock(clamped_mu_);
    // A re-arm must not bring back a schedule that was cancelled while its callback ran or before
    // the lock was taken.
    if (only_if_tracked && !clamped_configs_.contains(pool_id)) return pellix::Ok();
    // Timer and stored schedule change under one lock, so a new timer that fires at once waits in
    // Tracked until its schedule is in the map.
    timers_.Remove(pool_id);
    clamped_configs_[pool_id] = s;
    auto id = timers_.Add(
        pool_id, at, [this, pool_id](const pellix::Context&, std::uint64_t) { FireClamped(pool_id); },
        [this, pool_id](std::uint64_t) { RearmRefused(pool_id); });
    if (!id) return pellix::Fail(id.error());
    log_->Info("data scrubbing: armed clamped timer for pool {}, next fire {}", pool_id, Rfc3339(at, Location()));
    return pellix::Ok();
  }

  void FireClamped(const std::string& pool_id) {
    auto s = Tracked(pool_id);
    if (!s) return;
    log_->Info("data scrubbing: clamped timer fired for pool {}", pool_id);
    // Runs without clamped_mu_, so the callback may apply or disable schedules. Arming comes
    // afterwards, from the clock at that point, so times that pass during a long callback are not
    // made up.
    CallFire(pool_id);
    Rearm(pool_id, *s);
  }

  // A fire the pool refused (full or stopped) is skipped, as a calendar job's is: the
  // timer waits for the schedule's next time instead of staying spent.
  void RearmRefused(const std::string& pool_id) {
    // A refusal caused by stopping is no busy pool: nothing is logged or armed.
    if (stopped_) return;
    auto s = Tracked(pool_id);
    if (!s) return;
    log_->Warn("data scrubbing: scheduled fire of pool {} skipped, the pool was busy", pool_id);
    Rearm(pool_id, *s);
  }

  // The clamped schedule of the pool, while it has one.
  std::optional<model::DataScrubbingSchedule> Tracked(const std::string& pool_id) {
    std::lock_guard lock(clamped_mu_);
    auto it = clamped_configs_.find(pool_id);
    if (it == clamped_configs_.end()) return std::nullopt;
    // Returns a copy, which stays valid after the lock is released even if the entry is erased.
    return it->second;
  }

  void Rearm(const std::string& pool_id, const model::DataScrubbingSchedule& s) {
    if (auto st = ArmClamped(pool_id, s, true); !st) {
      log_->Error("data scrubbing: failed to re-arm clamped timer for pool {}: {}", pool_id, st.error().message());
    }
  }

  void CancelClamped(const std::string& pool_id) {
    std::lock_guard lock(clamped_mu_);
    const bool had = timers_.Remove(pool_id);
    // Erasing the entry is what keeps a fire already under way from arming the timer again.
    clamped_configs_.erase(pool_id);
    if (had) log_->Info("data scrubbing: cancelled clamped timer for pool {}", pool_id);
  }

  void CancelAllClamped() {
    std::lock_guard lock(clamped_mu_);
    timers_.Clear();
    clamped_configs_.clear();
  }

  void RearmAllClamped() {
    std::map<std::string, model::DataScrubbingSchedule> tracked;
    {
      std::lock_guard lock(clamped_mu_);
      // The loop works on a copy because ArmClamped locks the same mutex, which is not recursive,
      // and writes to the map.
      tracked = clamped_configs_;
    }
    for (const auto& [pool_id, s] : tracked) {
      if (auto st = ArmClamped(pool_id, s, true); !st) {
        log_->Error("data scrubbing scheduler: failed to re-arm clamped timer for pool {}: {}", pool_id,
                    st.error().message());
      }
    }
  }

  // log_ and clock_ must stay declared before cron_mgr_ and timers_, whose initializers use them.
  const pellix::logger::LoggerPtr log_;
  const std::function<std::string()> timezone_;
  const std::shared_ptr<const cron::TimeWrapper> clock_;
  std::unique_ptr<cron::Manager> cron_mgr_;
  // Atomic because fire callbacks read it without holding a lock.
  std::atomic<bool> stopped_{false};
  std::mutex fire_mu_;
  FireFn on_fire_;
  // Guards clamped_configs_ and keeps it in step with timers_.
  std::mutex clamped_mu_;
  std::map<std::string, model::DataScrubbingSchedule> clamped_configs_;
  // The one-shot timers of the clamped schedules, keyed by pool id; declared last so that
  // stopping it (and waiting for a running fire) happens before the maps go.
  cron::JobScheduler timers_;
};

}  // namespace

std::optional<int> ParseClampedDay(const std::string& monthdays) {
  auto v = SmallNumber(monthdays);
  // Lists such as "15,30" and the mark "L" are already empty here, and "28" fails the range since
  // every month has that day; all of these go to the calendar manager.
  if (!v || *v < 29 || *v > 31) return std::nullopt;
  return v;
}

std::unique_ptr<Scheduler> NewScheduler(SchedulerOptions options) {
  return std::make_unique<SchedulerImpl>(std::move(options));
}

}  // namespace tavix::datascrubbing
