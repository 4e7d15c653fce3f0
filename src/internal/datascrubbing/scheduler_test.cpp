// The scrub scheduler on a fake clock: ordinary schedules fire through the calendar
// manager, schedules on day 29 to 31 fire on the month's last day when it is shorter and
// are armed again, disabled and replaced schedules stop firing, and the next scheduled
// time honours the scrub months, the start date and the console's time zone.
#include "internal/datascrubbing/scheduler.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>

#include <date/date.h>
#include <date/tz.h>
#include <gtest/gtest.h>

#include "internal/cron/fake_time.h"
#include "internal/cron/pool_filler.h"
#include "internal/cron/spec.h"
#include "pellix/testing/eventually.h"

namespace tavix::datascrubbing {
namespace {

using namespace std::chrono_literals;

cron::Time At(const char* zone, int y, unsigned mo, unsigned d, int h, int mi) {
  const date::time_zone* z = date::locate_zone(zone);
  return cron::Time(z, z->to_sys(date::local_days(date::year{y} / mo / d) + std::chrono::hours(h) +
                                     std::chrono::minutes(mi),
                                 date::choose::earliest));
}

std::string Wall(const cron::Time& t, const char* zone) {
  return date::format("%F %R", date::zoned_time<std::chrono::minutes>(
                                   date::locate_zone(zone), std::chrono::floor<std::chrono::minutes>(t.get_sys_time())));
}

using FakeClock = cron::FakeTime;

// The fire callback: counts fires per pool and lets a test wait for one.
class Fires {
 public:
  FireFn Fn() {
    return [this](const std::string& pool) {
      std::lock_guard lock(mu_);
      ++count_[pool];
      cv_.notify_all();
    };
  }
  bool WaitFor(const std::string& pool, int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return count_[pool] >= n; });
  }
  int Count(const std::string& pool) {
    std::lock_guard lock(mu_);
    return count_[pool];
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, int> count_;
};

// Log lines, with a wait for a line holding a text to appear n times.
class WaitableLog final : public pellix::logger::Writer {
 public:
  pellix::Status Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
    cv_.notify_all();
    return pellix::Ok();
  }
  bool WaitFor(std::string_view text, int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] {
      return std::count_if(lines_.begin(), lines_.end(),
                           [&](const std::string& l) { return l.find(text) != std::string::npos; }) >= n;
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

model::DataScrubbingSchedule Sched(std::string days, int freq = 1, std::string start = "",
                                   std::string time = "00:00") {
  return {.enable = true, .frequency_months = freq, .monthdays = std::move(days), .start_date = std::move(start),
          .first_run_time = std::move(time)};
}

class SchedulerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_zone_ = cron::LocalZone();
    cron::SetLocalZone(date::locate_zone("Etc/UTC"));
  }
  void TearDown() override {
    scheduler_.reset();
    cron::SetLocalZone(saved_zone_);
  }
  const date::time_zone* saved_zone_ = nullptr;
  void StartAt(const cron::Time& now, std::string zone = "Europe/Berlin", pellix::executor::Pool* pool = nullptr) {
    {
      std::lock_guard lock(zone_mu_);
      zone_ = std::move(zone);
    }
    scheduler_.reset();  // before its clock goes
    clock_ = std::make_shared<FakeClock>(now);
    scheduler_ = NewScheduler({.log = pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, log_),
                               .timezone = [this] { return Zone(); },
                               .clock = clock_,
                               .pool = pool});
    scheduler_->OnTimezoneChanged();
    ASSERT_TRUE(scheduler_->Init({}, {}, fires_.Fn()));
  }
  std::string Zone() {
    std::lock_guard lock(zone_mu_);
    return zone_;
  }
  void SetZone(std::string z) {
    std::lock_guard lock(zone_mu_);
    zone_ = std::move(z);
  }
  std::string Next(const std::string& pool, const model::DataScrubbingSchedule& s, const char* zone = "Europe/Berlin") {
    auto next = scheduler_->GetNextScheduledTime(pool, s);
    return next ? Wall(*next, zone) : next.error().message();
  }
  // Moves the clock and waits for the pool's n-th fire.
  void FireAt(const cron::Time& t, const std::string& pool, int n) {
    clock_->Set(t);
    ASSERT_TRUE(fires_.WaitFor(pool, n)) << pool << " at " << Wall(t, "Etc/UTC");
  }

  Fires fires_;  // outlives the scheduler, whose callbacks touch it
  // Where the fires run when a test gives StartAt a pool; outlives the scheduler.
  pellix::executor::Pool small_pool_{{.name = "scrub-full", .workers = 1, .max_queued = 1}};
  std::shared_ptr<WaitableLog> log_ = std::make_shared<WaitableLog>();
  std::mutex zone_mu_;
  std::string zone_;
  std::shared_ptr<FakeClock> clock_;
  std::unique_ptr<Scheduler> scheduler_;
};

TEST_F(SchedulerTest, CronScheduleFiresOnItsDaysAtTheFirstRunTime) {
  StartAt(At("Europe/Berlin", 2027, 3, 1, 8, 0));
  const auto s = Sched("1,15,L", 1, "", "02:30");
  ASSERT_TRUE(scheduler_->ApplySchedule("p1", s));
  EXPECT_EQ(Next("p1", s), "2027-03-15 02:30");
  FireAt(At("Europe/Berlin", 2027, 3, 15, 2, 30), "p1", 1);
  EXPECT_EQ(Next("p1", s), "2027-03-31 02:30");
  FireAt(At("Europe/Berlin", 2027, 3, 31, 2, 30), "p1", 2);
  EXPECT_EQ(Next("p1", s), "2027-04-01 02:30");
}

TEST_F(SchedulerTest, DisabledOrReplacedSchedulesStopFiring) {
  StartAt(At("Europe/Berlin", 2027, 4, 1, 8, 0));
  ASSERT_TRUE(scheduler_->ApplySchedule("cron", Sched("10")));
  ASSERT_TRUE(scheduler_->ApplySchedule("clamped", Sched("30")));
  ASSERT_TRUE(scheduler_->ApplySchedule("moved", Sched("10")));
  ASSERT_TRUE(scheduler_->ApplySchedule("witness", Sched("30", 1, "", "00:01")));
  auto off = Sched("10");
  off.enable = false;
  ASSERT_TRUE(scheduler_->ApplySchedule("cron", off));
  ASSERT_TRUE(scheduler_->ApplySchedule("clamped", off));
  ASSERT_TRUE(scheduler_->ApplySchedule("moved", Sched("29")));  // now clamped, on the 29th
  EXPECT_EQ(Next("cron", Sched("10")), "not found");
  EXPECT_EQ(Next("cron", off), "schedule is disabled");
  // The witness fires after every time the others were set for.
  FireAt(At("Europe/Berlin", 2027, 4, 30, 0, 1), "witness", 1);
  ASSERT_TRUE(fires_.WaitFor("moved", 1));
  EXPECT_EQ(fires_.Count("cron"), 0);
  EXPECT_EQ(fires_.Count("clamped"), 0);
  EXPECT_EQ(fires_.Count("moved"), 1);  // on the 29th only, not on the 10th
  // Disabling a pool that has nothing scheduled succeeds.
  EXPECT_TRUE(scheduler_->ApplySchedule("never", off));
}

TEST_F(SchedulerTest, ClampedScheduleFiresOnTheMonthsLastDayAndIsArmedAgain) {
  StartAt(At("Europe/Berlin", 2027, 4, 1, 8, 0));
  const auto s = Sched("31");
  ASSERT_TRUE(scheduler_->ApplySchedule("p1", s));
  EXPECT_EQ(Next("p1", s), "2027-04-30 00:00");
  FireAt(At("Europe/Berlin", 2027, 4, 30, 0, 0), "p1", 1);
  EXPECT_EQ(Next("p1", s), "2027-05-31 00:00");
  clock_->Set(At("Europe/Berlin", 2028, 2, 1, 0, 0));
  EXPECT_EQ(Next("p1", s), "2028-02-29 00:00");  // leap year
  clock_->Set(At("Europe/Berlin", 2029, 2, 1, 0, 0));
  EXPECT_EQ(Next("p1", s), "2029-02-28 00:00");
  clock_->Set(At("Europe/Berlin", 2029, 3, 1, 0, 0));
  EXPECT_EQ(Next("p1", s), "2029-03-31 00:00");
}

TEST_F(SchedulerTest, ClampedScheduleKeepsToTheScrubMonths) {
  StartAt(At("Europe/Berlin", 2027, 1, 1, 8, 0));
  const auto s = Sched("31", 3, "2027-01-31");
  ASSERT_TRUE(scheduler_->ApplySchedule("p1", s));
  const char* expected[] = {"2027-01-31 00:00", "2027-04-30 00:00", "2027-07-31 00:00", "2027-10-31 00:00",
                            "2028-01-31 00:00"};
  int n = 0;
  for (const char* want : expected) {
    ASSERT_EQ(Next("p1", s), want);
    auto next = scheduler_->GetNextScheduledTime("p1", s);
    ASSERT_TRUE(next);
    FireAt(*next, "p1", ++n);
    // The timer is armed again once the fire has returned: the first arming and one per fire.
    ASSERT_TRUE(log_->WaitFor("armed clamped timer for pool p1", n + 1));
  }
}

TEST_F(SchedulerTest, NextScheduledTimeOfMultiMonthCronSchedules) {
  struct Case {
    const char* name;
    model::DataScrubbingSchedule schedule;
    cron::Time now;
    const char* want;
  } cases[] = {
      {"day 15 every 6 months from March", Sched("15", 6, "2027-03-15"), At("Europe/Berlin", 2027, 1, 2, 0, 0),
       "2027-03-15 00:00"},
      {"after March comes September", Sched("15", 6, "2027-03-15"), At("Europe/Berlin", 2027, 3, 16, 0, 0),
       "2027-09-15 00:00"},
      {"start date holds back the first scrub month", Sched("15", 6, "2027-09-16"),
       At("Europe/Berlin", 2027, 3, 1, 0, 0), "2028-03-15 00:00"},
      {"last day steps 31 Jan, 28 Feb, 31 Mar", Sched("L", 3, "2026-03-01"), At("Europe/Berlin", 2027, 1, 5, 0, 0),
       "2027-03-31 00:00"},
      {"day 28 steps from February to 28 March", Sched("28", 3, "2026-03-01"), At("Europe/Berlin", 2027, 2, 1, 0, 0),
       "2027-03-28 00:00"},
      {"first-run time in the spring gap", Sched("28", 12, "2027-03-28", "02:30"),
       At("Europe/Berlin", 2027, 1, 5, 0, 0), "2027-03-28 03:00"},
      {"start date beyond 36 months", Sched("15", 6, "2031-03-15"), At("Europe/Berlin", 2027, 1, 5, 0, 0),
       "schedule is disabled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StartAt(c.now);
    ASSERT_TRUE(scheduler_->ApplySchedule("p1", c.schedule));
    EXPECT_EQ(Next("p1", c.schedule), c.want);
  }
}

TEST_F(SchedulerTest, SchedulesThatCannotBeArmed) {
  StartAt(At("Europe/Berlin", 2027, 1, 5, 0, 0));
  struct Case {
    model::DataScrubbingSchedule schedule;
    std::string error;
  } cases[] = {
      {Sched("30", 1, "2028-06-01"), "schedule is disabled"},  // beyond the 14 months searched
      {Sched("30", 1, "", "7h"), "invalid firstRunTime format (expected HH:MM)"},
      {Sched("15,30"), "invalid schedule"},
      {Sched("0"), "invalid schedule"},
  };
  for (const auto& c : cases) {
    auto st = scheduler_->ApplySchedule("p1", c.schedule);
    ASSERT_FALSE(st) << c.schedule.monthdays;
    EXPECT_NE(st.error().message().find(c.error), std::string::npos) << st.error().message();
  }
  EXPECT_EQ(ParseClampedDay("30"), 30);
  EXPECT_EQ(ParseClampedDay("1,15,L"), std::nullopt);
  EXPECT_EQ(ParseClampedDay("28"), std::nullopt);
}

TEST_F(SchedulerTest, TimezoneChangeMovesClampedTimersAndUnknownZonesFallBack) {
  StartAt(At("Europe/Berlin", 2027, 4, 1, 8, 0));
  const auto s = Sched("30");
  ASSERT_TRUE(scheduler_->ApplySchedule("p1", s));
  EXPECT_EQ(Next("p1", s, "Europe/Berlin"), "2027-04-30 00:00");
  SetZone("Asia/Taipei");
  scheduler_->OnTimezoneChanged();
  EXPECT_EQ(Next("p1", s, "Asia/Taipei"), "2027-04-30 00:00");
  // The timer follows: it fires at midnight Taipei time, which is 18:00 Berlin time.
  FireAt(At("Asia/Taipei", 2027, 4, 30, 0, 0), "p1", 1);
  // A name that is no known zone: the process's zone (UTC here), where 30 April 00:00 is
  // still ahead.
  SetZone("Nowhere/Special");
  EXPECT_EQ(Next("p1", s, "Etc/UTC"), "2027-04-30 00:00");
}

TEST_F(SchedulerTest, InitEnablesTheLoadedSchedulesAndSkipsFailures) {
  StartAt(At("Europe/Berlin", 2027, 4, 1, 8, 0));
  auto off = Sched("5");
  off.enable = false;
  std::map<std::string, model::DataScrubbingSchedule> stored{
      {"a", Sched("5")}, {"b", Sched("30")}, {"c", off}, {"d", Sched("15,30")}};
  ASSERT_TRUE(scheduler_->ApplySchedule("stale", Sched("3")));
  auto st = scheduler_->Init(
      {"a", "b", "c", "d", "missing"},
      [&](const std::string& id) -> pellix::Result<model::DataScrubbingSchedule> {
        auto it = stored.find(id);
        if (it == stored.end()) return pellix::Failf("no row");
        return it->second;
      },
      fires_.Fn());
  ASSERT_TRUE(st);
  EXPECT_EQ(Next("a", Sched("5")), "2027-04-05 00:00");
  EXPECT_EQ(Next("b", Sched("30")), "2027-04-30 00:00");
  EXPECT_EQ(Next("c", Sched("5")), "not found");
  EXPECT_EQ(Next("stale", Sched("3")), "not found");  // Init forgot it
  FireAt(At("Europe/Berlin", 2027, 4, 3, 0, 0), "stale", 0);
  FireAt(At("Europe/Berlin", 2027, 4, 5, 0, 0), "a", 1);
  FireAt(At("Europe/Berlin", 2027, 4, 30, 0, 0), "b", 1);
  EXPECT_EQ(fires_.Count("stale"), 0);
}

// A fire that finds the pool full is skipped and counted; the schedule still fires at its
// next time, whether it is a calendar job or a clamped timer.
TEST_F(SchedulerTest, AFireThePoolRefusesLeavesTheNextFire) {
  struct Case {
    const char* pool;
    model::DataScrubbingSchedule schedule;
    cron::Time refused_at;
    const char* next;  // the schedule's next time after the refusal, Berlin time
    cron::Time next_at;
  } cases[] = {
      {"calendar", Sched("10"), At("Europe/Berlin", 2027, 4, 10, 0, 0), "2027-05-10 00:00",
       At("Europe/Berlin", 2027, 5, 10, 0, 0)},
      {"clamped", Sched("31"), At("Europe/Berlin", 2027, 4, 30, 0, 0), "2027-05-31 00:00",
       At("Europe/Berlin", 2027, 5, 31, 0, 0)},
  };
  int refusals = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pool);
    StartAt(At("Europe/Berlin", 2027, 4, 1, 8, 0), "Europe/Berlin", &small_pool_);
    ASSERT_TRUE(scheduler_->ApplySchedule(c.pool, c.schedule));
    const std::string armed = std::string("armed clamped timer for pool ") + c.pool;
    {
      cron::PoolFiller filler(small_pool_);
      ASSERT_TRUE(filler.Fill());
      clock_->Set(c.refused_at);
      ASSERT_TRUE(log_->WaitFor("not run", ++refusals));
      // Armed for the next time before the clock gets there.
      if (ParseClampedDay(c.schedule.monthdays)) {
        ASSERT_TRUE(log_->WaitFor(armed, 2));
      } else {
        ASSERT_TRUE(pellix::testing::Eventually([&] { return Next(c.pool, c.schedule) == c.next; }, 30s)) << Next(c.pool, c.schedule);
      }
    }
    EXPECT_EQ(fires_.Count(c.pool), 0);
    EXPECT_EQ(Next(c.pool, c.schedule), c.next);
    FireAt(c.next_at, c.pool, 1);
    EXPECT_EQ(fires_.Count(c.pool), 1);
    scheduler_.reset();
  }
}

}  // namespace
}  // namespace tavix::datascrubbing
