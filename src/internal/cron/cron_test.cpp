/*
 * Tests the calendar arithmetic directly and the manager through a clock that tests set by hand,
 * so days of schedule pass in moments. Firings run on pool threads: a test moves the clock, then
 * waits on a condition variable or polls until the effect shows. Expected times are compared as
 * text, with the zone abbreviation or in UTC, which makes daylight-saving shifts visible. The
 * refusal tests hold a small pool full with PoolFiller, and the last ones check that stopping
 * cancels and waits for a running action.
 */
#include "internal/cron/cron.h"
#include "internal/cron/fake_time.h"
#include "internal/cron/pool_filler.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/cron/job_internal.h"
#include "internal/cron/scheduler.h"

namespace tavix::cron {
namespace {

using namespace std::chrono_literals;

// A fixed zone with daylight saving keeps the results independent of the machine's own zone.
const date::time_zone* Berlin() { return date::locate_zone("Europe/Berlin"); }

// A wall-clock time in Berlin ("2026-03-29 02:30"), earliest occurrence.
Time At(int y, unsigned mo, unsigned d, int h, int mi, const date::time_zone* zone = Berlin()) {
  const auto local = date::local_days(date::year(y) / mo / d) + std::chrono::hours(h) + std::chrono::minutes(mi);
  // For a time inside the spring gap, choose::earliest gives the instant of the change instead of
  // throwing, so 02:30 on 29 March 2026 becomes 03:00 CEST.
  return Time(zone, date::local_time<Duration>(local), date::choose::earliest);
}

// UTC text tells the two passes through a repeated autumn hour apart.
std::string Utc(const Time& t) {
  return date::format("%F %R", std::chrono::floor<std::chrono::minutes>(t.get_sys_time()));
}
std::string Wall(const Time& t) {
  return date::format("%F %R %Z", date::zoned_time<std::chrono::minutes>(
                                      t.get_time_zone(), std::chrono::floor<std::chrono::minutes>(t.get_sys_time())));
}

using FakeClock = FakeTime;

// Counts runs of an action and lets a test wait for the next one.
class Runs {
 public:
  // The returned action keeps a pointer to this object, so a Runs has to outlive the manager that
  // may still fire it.
  JobFn Action() {
    return [this](const pellix::Context&) {
      std::lock_guard lock(mu_);
      ++count_;
      cv_.notify_all();
    };
  }
  bool WaitFor(int n) {
    std::unique_lock lock(mu_);
    // Returns at once when n runs have already happened, so a firing that beats the wait is not
    // missed. The 30s only bound a failing test.
    return cv_.wait_for(lock, 30s, [&] { return count_ >= n; });
  }
  int Count() {
    std::lock_guard lock(mu_);
    return count_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

// Runs on Mondays and Wednesdays at 08:00, 12:00, 16:00 and 20:00. The manager tests start around
// Monday 1 June 2026, so the following working day is Wednesday 3 June.
Job Weekly13(JobFn action) {
  return Job{.name = "drive-1",
             .interval = 4h,
             .first_run_time = "08:00",
             .last_run_time = "20:00",
             .periodic_config = {.weekly = Weekly{{1, 3}}},
             .action = std::move(action)};
}

TEST(FirstWallTimeFrom, ResolvesSkippedAndRepeatedMinutes) {
  struct Case {
    Time day;
    int minute;
    std::string want_utc;
  };
  // Berlin is two hours ahead of UTC in summer and one in winter: 08:00 in June is 06:00 UTC,
  // while 03:00 on 25 October falls after the clocks went back and is 02:00 UTC.
  const std::vector<Case> cases{
      {At(2026, 6, 1, 0, 0), 8 * 60, "2026-06-01 06:00"},
      // 02:00 to 02:59 do not exist on 29 March: 02:30 runs at 03:00 CEST.
      {At(2026, 3, 29, 0, 0), 2 * 60 + 30, "2026-03-29 01:00"},
      // 02:30 occurs twice on 25 October: the first occurrence (CEST) wins.
      {At(2026, 10, 25, 0, 0), 2 * 60 + 30, "2026-10-25 00:30"},
      {At(2026, 10, 25, 0, 0), 3 * 60, "2026-10-25 02:00"},
  };
  for (const auto& c : cases) {
    auto got = FirstWallTimeFrom(c.day, c.minute);
    ASSERT_TRUE(got) << c.want_utc;
    EXPECT_EQ(Utc(*got), c.want_utc);
  }
  // Minute 1440 lies past 23:59, which is minute 1439, so the day has nothing to offer.
  EXPECT_FALSE(FirstWallTimeFrom(At(2026, 6, 1, 0, 0), 24 * 60));
}

TEST(GetScheduledTimesInADay, CountsRunsBetweenTimes) {
  struct Case {
    std::string first, last;
    Duration interval;
    int want;
  };
  // Both ends count when the interval hits them: 12h in steps of 4h gives 3 + 1 = 4 runs. With
  // 25min steps, 08:00, 08:25 and 08:50 fit before 09:00, so 3. Equal times give one run, a
  // reversed pair none.
  const std::vector<Case> cases{
      {"08:00", "20:00", 4h, 4}, {"20:00", "08:00", 4h, 0}, {"8:00", "8:00", 1min, 1},
      {"08:00", "09:00", 25min, 3}, {"0:00", "23:59", 1min, 1440},
  };
  for (const auto& c : cases) {
    auto got = GetScheduledTimesInADay(c.first, c.last, c.interval);
    ASSERT_TRUE(got) << c.first << "-" << c.last;
    EXPECT_EQ(*got, c.want) << c.first << "-" << c.last;
  }
  auto zero = GetScheduledTimesInADay("08:00", "09:00", 0s);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().message(), "invalid interval");
  // Without a colon the text is no time of day.
  auto bad = GetScheduledTimesInADay("0800", "09:00", 1h);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid time expr");
}

TEST(ScheduleOfDay, SlotsAcrossDaylightSavingChanges) {
  Job job{.interval = 30min, .first_run_time = "1:00", .last_run_time = "4:00",
          .periodic_config = {.weekly = Weekly{{0}}}};
  // Seven wall-clock steps from 1:00 to 4:00 become five runs: 02:00 and 02:30 do not exist that
  // night, and 03:00 appears only once even though the skipped steps move up to it.
  auto spring = job.ScheduleOfDay(At(2026, 3, 29, 0, 0));
  ASSERT_TRUE(spring);
  std::vector<std::string> got;
  for (const auto& t : *spring) got.push_back(Wall(t));
  EXPECT_EQ(got, (std::vector<std::string>{"2026-03-29 01:00 CET", "2026-03-29 01:30 CET", "2026-03-29 03:00 CEST",
                                           "2026-03-29 03:30 CEST", "2026-03-29 04:00 CEST"}));

  job.first_run_time = "1:30";
  job.last_run_time = "3:00";
  auto autumn = job.ScheduleOfDay(At(2026, 10, 25, 0, 0));
  ASSERT_TRUE(autumn);
  got.clear();
  // In UTC the last two runs are 90 minutes apart, 00:30 and 02:00, because the clock passes
  // through the hour after 02:00 twice before it reaches 03:00.
  for (const auto& t : *autumn) got.push_back(Utc(t));
  // 02:00 and 02:30 run once, at their first occurrence.
  EXPECT_EQ(got, (std::vector<std::string>{"2026-10-24 23:30", "2026-10-25 00:00", "2026-10-25 00:30",
                                           "2026-10-25 02:00"}));
}

TEST(ScheduleOfDay, DayRulesAndLimits) {
  // ScheduleOfDay only computes times, so a job without an action will do.
  Job weekly = Weekly13(nullptr);
  // 1 June 2026 is a Monday, 2 June a Tuesday.
  ASSERT_EQ(date::weekday(date::sys_days(date::year(2026) / 6 / 1)), date::Monday);
  auto later = weekly.ScheduleOfDay(At(2026, 6, 1, 9, 30));
  ASSERT_TRUE(later);
  // At 09:30 the 08:00 run has passed, which leaves 12:00, 16:00 and 20:00.
  ASSERT_EQ(later->size(), 3u);
  EXPECT_EQ(Wall(later->front()), "2026-06-01 12:00 CEST");
  // A day outside the rule, like a moment after the last run, gives an empty list and not an
  // error.
  EXPECT_TRUE(weekly.ScheduleOfDay(At(2026, 6, 2, 9, 30))->empty());
  EXPECT_TRUE(weekly.ScheduleOfDay(At(2026, 6, 1, 20, 1))->empty());

  // With an interval of zero ScheduleOfDay yields just the first run time, if still ahead, whereas
  // Set refuses such a job.
  weekly.interval = 0s;
  EXPECT_EQ(weekly.ScheduleOfDay(At(2026, 6, 1, 7, 0))->size(), 1u);
  EXPECT_TRUE(weekly.ScheduleOfDay(At(2026, 6, 1, 8, 1))->empty());

  // An empty day list is valid here because last_day is set. April has 30 days, so the 30th
  // matches and the 29th does not.
  Job monthly{.interval = 1h, .first_run_time = "10:00", .last_run_time = "11:00",
              .periodic_config = {.monthly = Monthly{.days = {}, .last_day = true}}};
  EXPECT_EQ(monthly.ScheduleOfDay(At(2026, 4, 30, 0, 0))->size(), 2u);
  EXPECT_TRUE(monthly.ScheduleOfDay(At(2026, 4, 29, 0, 0))->empty());

  Job reversed = Weekly13(nullptr);
  reversed.first_run_time = "20:00";
  reversed.last_run_time = "08:00";
  // ScheduleOfDay reports a reversed pair as an error, while GetScheduledTimesInADay counts it as
  // 0 runs.
  auto err = reversed.ScheduleOfDay(At(2026, 6, 1, 0, 0));
  ASSERT_FALSE(err);
  EXPECT_TRUE(pellix::Is(err.error(), kInvalidSchedule));
  EXPECT_EQ(err.error().message(), "invalid schedule: last run time is earlier than first run time");
}

TEST(NextWorkingRun, LastDayOfEveryMonth) {
  const PeriodicConfig config{.monthly = Monthly{.days = {}, .last_day = true}};
  // 2028 is a leap year, so February's last day is the 29th.
  Time now = At(2028, 1, 1, 0, 0);
  std::vector<std::string> got;
  for (int i = 0; i < 4; ++i) {
    auto next = NextWorkingRun(now, config, 8 * 60);
    ASSERT_TRUE(next);
    got.push_back(Wall(*next));
    // Feeding the result back in shows that a run due exactly now is not returned again; otherwise
    // the loop would stay on 31 January.
    now = *next;
  }
  EXPECT_EQ(got, (std::vector<std::string>{"2028-01-31 08:00 CET", "2028-02-29 08:00 CET", "2028-03-31 08:00 CEST",
                                           "2028-04-30 08:00 CEST"}));
}

// An action that runs until its context ends, and tells what ended it.
struct LongAction {
  std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  // Empty until the action has come back from its sleep, so a value here proves that the action
  // finished.
  std::optional<pellix::Error> ended_by;

  JobFn Fn() {
    return [this](const pellix::Context& ctx) {
      {
        // The lock is held for this block only. Keeping it through the hour-long sleep would block
        // AwaitStart, which needs the mutex to see the flag.
        std::lock_guard lock(mu);
        started = true;
        cv.notify_all();
      }
      (void)ctx.SleepFor(1h);
      std::lock_guard lock(mu);
      // Canceling the context cuts the sleep short, and Err() then tells the cause that the tests
      // compare with kCanceled.
      ended_by = ctx.Err();
    };
  }
  bool AwaitStart() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 30s, [&] { return started; });
  }
};

class ManagerTest : public ::testing::Test {
 protected:
  // Builds the manager on a clock that already shows the wanted time, since jobs are booked
  // relative to it. Tests call this before they use the other helpers.
  void StartAt(const Time& now) {
    clock_ = std::make_shared<FakeClock>(now);
    logs_ = std::make_shared<pellix::logger::MemoryWriter>();
    manager_ = New(pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, logs_), {WithTimeWrapper(clock_)});
    auto st = manager_->ChangeTimezone("Europe/Berlin");
    // A new manager starts in the machine's zone. On a machine that is already in Berlin the
    // change is refused with kTimezoneAlreadySet, which is just as good here.
    ASSERT_TRUE(st || pellix::Is(st.error(), kTimezoneAlreadySet));
  }
  // Folds a failure into its message, so a test can compare the result with a time or with "not
  // found" in the same way.
  std::string Next(const Job& job) {
    auto next = manager_->GetNextRunTime(job);
    return next ? Wall(*next) : next.error().message();
  }
  // Moves the clock and waits for the action's n-th run.
  void RunUntil(const Time& t, Runs& runs, int n) {
    clock_->Set(t);
    // A failed ASSERT returns from this helper only; the calling test carries on with its next
    // line.
    ASSERT_TRUE(runs.WaitFor(n)) << Wall(t);
  }

  // What the actions touch is declared before the manager: a late firing (a day slot the
  // clock jumped past) may still be running when a test body ends, and the manager joins
  // it first.
  Runs runs_;
  LongAction long_action_;
  std::shared_ptr<FakeClock> clock_;
  std::shared_ptr<pellix::logger::MemoryWriter> logs_;
  std::unique_ptr<Manager> manager_;
};

TEST_F(ManagerTest, SetDuringTheDayRunsTheRemainingSlotsThenTheNextWorkingDay) {
  StartAt(At(2026, 6, 1, 9, 30));
  Runs& runs = runs_;
  const Job job = Weekly13(runs.Action());
  ASSERT_TRUE(manager_->Set(job));
  // The day slot wins here: the 08:00 run has passed, so the periodic entry already points to
  // Wednesday.
  EXPECT_EQ(Next(job), "2026-06-01 12:00 CEST");
  RunUntil(At(2026, 6, 1, 12, 0), runs, 1);
  // Can be read without polling: the manager books the next time before it calls the action, so
  // once the run is counted the booking is in place.
  EXPECT_EQ(Next(job), "2026-06-01 16:00 CEST");
  RunUntil(At(2026, 6, 1, 16, 0), runs, 2);
  EXPECT_EQ(Next(job), "2026-06-01 20:00 CEST");
  RunUntil(At(2026, 6, 1, 20, 0), runs, 3);
  // Monday has no slot left after 20:00, which leaves only the periodic entry.
  EXPECT_EQ(Next(job), "2026-06-03 08:00 CEST");
  RunUntil(At(2026, 6, 3, 8, 0), runs, 4);
  // Wednesday's 08:00 firing was the periodic one, and it started that day's chain of slots.
  EXPECT_EQ(Next(job), "2026-06-03 12:00 CEST");
}

TEST_F(ManagerTest, SetBeforeTheFirstRunAndAfterTheLast) {
  StartAt(At(2026, 6, 1, 7, 0));
  Runs& runs = runs_;
  Job job = Weekly13(runs.Action());
  ASSERT_TRUE(manager_->Set(job));
  // Before the first run time no day slot is armed; this answer comes from the periodic entry.
  EXPECT_EQ(Next(job), "2026-06-01 08:00 CEST");
  RunUntil(At(2026, 6, 1, 8, 0), runs, 1);
  EXPECT_EQ(Next(job), "2026-06-01 12:00 CEST");

  // The jump also makes the first job's 12:00 slot due, and it may still run late on the same day,
  // so no run count is checked from here on.
  clock_->Set(At(2026, 6, 1, 21, 0));
  job.name = "drive-2";
  ASSERT_TRUE(manager_->Set(job));
  EXPECT_EQ(Next(job), "2026-06-03 08:00 CEST");
}

TEST_F(ManagerTest, FirstRunTimeInsideTheSpringForwardGap) {
  StartAt(At(2026, 3, 28, 12, 0));
  Runs& runs = runs_;
  // Equal first and last times mean one run a day; the interval merely has to be positive.
  Job job{.name = "scrub", .interval = 1min, .first_run_time = "2:30", .last_run_time = "2:30",
          .periodic_config = {.weekly = Weekly{{0}}}, .action = runs.Action()};
  ASSERT_TRUE(manager_->Set(job));
  // 02:30 is skipped on this Sunday, so the run moves to 03:00. A week later the job is back at
  // 02:30.
  EXPECT_EQ(Next(job), "2026-03-29 03:00 CEST");
  RunUntil(At(2026, 3, 29, 3, 0), runs, 1);
  EXPECT_EQ(Next(job), "2026-04-05 02:30 CEST");

  clock_->Set(At(2026, 10, 24, 12, 0));
  // The clock jumped past the 5 April run, which may fire while this Set is at work. Both orders
  // end at 25 October: the firing either books from the new time or finds its generation replaced.
  ASSERT_TRUE(manager_->Set(job));
  auto next = manager_->GetNextRunTime(job);
  ASSERT_TRUE(next);
  EXPECT_EQ(Utc(*next), "2026-10-25 00:30");  // the first of the two 02:30s
}

TEST_F(ManagerTest, DayJobFiringAfterMidnightDoesNotRun) {
  StartAt(At(2026, 6, 1, 9, 30));
  Runs& runs = runs_;
  const Job job = Weekly13(runs.Action());
  ASSERT_TRUE(manager_->Set(job));
  clock_->Set(At(2026, 6, 2, 0, 30));  // suspended over the rest of Monday
  // A skipped slot calls no action that a test could wait for, so the booking is polled, for 300
  // times 20ms at least. Until the late firing drops the 12:00 slot, Next still names Monday.
  for (int i = 0; i < 300 && Next(job) != "2026-06-03 08:00 CEST"; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(Next(job), "2026-06-03 08:00 CEST");
  EXPECT_EQ(runs.Count(), 0);
  bool warned = false;
  // The warning is written before the slot is removed, under the same lock, so it is there once
  // Next has moved on.
  for (const auto& l : logs_->Lines()) warned |= l.find("day job drive-1 missed its 2026-06-01T12:00:00+02:00 slot") != std::string::npos;
  EXPECT_TRUE(warned);
}

TEST_F(ManagerTest, InvalidJobKeepsTheRunningJob) {
  StartAt(At(2026, 6, 1, 9, 30));
  const Job good = Weekly13([](const pellix::Context&) {});
  struct Case {
    PeriodicConfig config;
    std::string want;
  };
  // An empty list gets the same message as a day out of range, and a rule with both kinds set the
  // same as one with neither.
  const std::vector<Case> cases{
      {{.monthly = Monthly{{29}}}, "invalid job: day of month should be 1~28"},
      {{.monthly = Monthly{{0}}}, "invalid job: day of month should be 1~28"},
      {{.monthly = Monthly{{}}}, "invalid job: day of month should be 1~28"},
      {{.monthly = Monthly{{3, 5, 3}}}, "invalid job: duplicate monthly day"},
      {{.weekly = Weekly{{7}}}, "invalid job: day of week should be 0~6"},
      {{.weekly = Weekly{{2, 2}}}, "invalid job: duplicate weekly day"},
      {{.weekly = Weekly{{}}}, "invalid job: day of week should be 0~6"},
      {{.weekly = Weekly{{1}}, .monthly = Monthly{{1}}}, "invalid job: unknown periodic type"},
      {{}, "invalid job: unknown periodic type"},
  };
  for (const auto& c : cases) {
    // Setting the valid job again gives each case a running job to protect.
    ASSERT_TRUE(manager_->Set(good));
    Job bad = good;
    bad.periodic_config = c.config;
    auto st = manager_->Set(bad);
    ASSERT_FALSE(st) << c.want;
    EXPECT_TRUE(pellix::Is(st.error(), kInvalidJob)) << c.want;
    EXPECT_EQ(st.error().message(), c.want);
    // The refused Set left both bookings alone: Monday's 12:00 slot is still the next run.
    EXPECT_EQ(Next(good), "2026-06-01 12:00 CEST") << c.want;
  }
}

TEST_F(ManagerTest, InvalidScheduleIsRefused) {
  StartAt(At(2026, 6, 1, 9, 30));
  struct Case {
    std::function<void(Job&)> change;
    std::string want;
    const pellix::Sentinel* kind;
  };
  // A change breaks one rule of an otherwise valid job, so the message can be traced to that rule.
  // Hours take one or two digits and minutes exactly two: "8:0" and "007:00" both fail.
  const std::vector<Case> cases{
      {[](Job& j) { j.action = nullptr; }, "invalid job: missing Do", &kInvalidJob},
      {[](Job& j) { j.interval = 0s; }, "invalid schedule: non-positive interval", &kInvalidSchedule},
      {[](Job& j) { j.first_run_time = "24:00"; }, "invalid schedule: wrong first run time format", &kInvalidSchedule},
      {[](Job& j) { j.first_run_time = "8:0"; }, "invalid schedule: wrong first run time format", &kInvalidSchedule},
      {[](Job& j) { j.last_run_time = "20:60"; }, "invalid schedule: wrong last run time format", &kInvalidSchedule},
      {[](Job& j) { j.last_run_time = "007:00"; }, "invalid schedule: wrong last run time format", &kInvalidSchedule},
      {[](Job& j) { j.first_run_time = "20:00", j.last_run_time = "08:00"; },
       "invalid schedule: wrong first run time and last run time pair", &kInvalidSchedule},
  };
  for (const auto& c : cases) {
    Job job = Weekly13([](const pellix::Context&) {});
    c.change(job);
    auto st = manager_->Set(job);
    ASSERT_FALSE(st) << c.want;
    EXPECT_EQ(st.error().message(), c.want);
    EXPECT_TRUE(pellix::Is(st.error(), *c.kind)) << c.want;
  }
  Job same = Weekly13([](const pellix::Context&) {});
  // "08:00" and "8:00" are the same minute, so the pair is in order and allows a single run.
  same.last_run_time = "8:00";
  EXPECT_TRUE(manager_->Set(same));
}

TEST_F(ManagerTest, UnsetAndNotFound) {
  StartAt(At(2026, 6, 1, 9, 30));
  const Job job = Weekly13([](const pellix::Context&) {});
  // Removing an unknown name succeeds, whereas asking for its next run gives "not found".
  EXPECT_TRUE(manager_->Unset("never-set"));
  EXPECT_EQ(Next(job), "not found");
  ASSERT_TRUE(manager_->Set(job));
  ASSERT_TRUE(manager_->Unset(job.name));
  EXPECT_EQ(Next(job), "not found");
  ASSERT_TRUE(manager_->Set(job));
  manager_->UnsetAll();
  EXPECT_EQ(Next(job), "not found");
  Job unknown = job;
  unknown.periodic_config = {};
  // Without a day rule there is no tag to look up, so the job itself is reported as invalid.
  EXPECT_EQ(Next(unknown), "invalid job");
}

TEST_F(ManagerTest, ChangeTimezoneMovesPeriodicJobs) {
  // After the last slot no day job is armed, so Next shows the periodic entry by itself.
  StartAt(At(2026, 6, 1, 21, 0));
  const Job job = Weekly13([](const pellix::Context&) {});
  ASSERT_TRUE(manager_->Set(job));
  EXPECT_EQ(Next(job), "2026-06-03 08:00 CEST");

  auto same = manager_->ChangeTimezone("Europe/Berlin");
  ASSERT_FALSE(same);
  EXPECT_TRUE(pellix::Is(same.error(), kTimezoneAlreadySet));
  EXPECT_EQ(same.error().message(), "timezone already set");
  EXPECT_FALSE(manager_->ChangeTimezone("Mars/Olympus_Mons"));

  ASSERT_TRUE(manager_->ChangeTimezone("America/New_York"));
  // The wall-clock time stays and the instant moves: 08:00 is 06:00 UTC in Berlin and 12:00 UTC in
  // New York. It is 15:00 on Monday there, so Wednesday is still the next working day.
  EXPECT_EQ(Next(job), "2026-06-03 08:00 EDT");
}

TEST(GenPeriodicConfig, FromSchedule) {
  struct Fake final : Schedule {
    bool weekly;
    pellix::Result<std::pair<std::vector<int>, bool>> GetMonthdays() const override {
      return std::pair<std::vector<int>, bool>{{1, 15}, true};
    }
    pellix::Result<std::vector<int>> GetWeekdays() const override {
      // Fails for a monthly schedule, so GenPeriodicConfig would return an error if it asked for
      // weekdays there.
      if (!weekly) return pellix::Fail(pellix::Error("unreachable"));
      return std::vector<int>{0, 6};
    }
    bool IsWeeklyBased() const override { return weekly; }
  };
  Fake w;
  w.weekly = true;
  auto weekly = GenPeriodicConfig(w);
  ASSERT_TRUE(weekly);
  EXPECT_EQ(weekly->weekly->days, (std::vector<int>{0, 6}));
  EXPECT_FALSE(weekly->monthly);
  Fake m;
  m.weekly = false;
  auto monthly = GenPeriodicConfig(m);
  ASSERT_TRUE(monthly);
  EXPECT_EQ(monthly->monthly->days, (std::vector<int>{1, 15}));
  EXPECT_TRUE(monthly->monthly->last_day);
}

// Polls every 5ms and gives up after 30s. The steady clock keeps a change of the system time from
// stretching or cutting the wait. The condition is checked at least once.
template <typename Cond>
bool Eventually(Cond cond) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// What a refused-firing test relies on: once filled, the pool refuses work until the
// filler lets go, with every worker held and every queue place taken.
TEST(PoolFiller, HoldsEveryWorkerAndQueuePlaceUntilReleased) {
  struct Case {
    std::size_t workers, queued;
  };
  // The sizes cover a single worker, a queue longer than the number of workers, and one shorter.
  for (const auto& c : std::vector<Case>{{1, 1}, {2, 3}, {4, 1}}) {
    SCOPED_TRACE(std::to_string(c.workers) + " workers, " + std::to_string(c.queued) + " queued");
    pellix::executor::Pool pool({.name = "filled", .workers = c.workers, .max_queued = c.queued});
    pellix::executor::TaskGroup other(pool);
    std::atomic<int> ran = 0;
    {
      PoolFiller filler(pool);
      ASSERT_TRUE(filler.Fill());
      EXPECT_EQ(filler.Held(), c.workers);
      EXPECT_EQ(pool.Running(), c.workers);
      EXPECT_EQ(pool.Queued(), c.queued);
      // This task is refused and never runs, which is why the count at the end is 1 and not 2.
      auto st = other.Go([&](const pellix::Context&) { ++ran; });
      ASSERT_FALSE(st);
      EXPECT_TRUE(pellix::Is(st.error(), pellix::executor::kPoolFull));
    }
    // The filler went out of scope above, and its destructor let go of the workers and queue
    // places.
    ASSERT_TRUE(other.Go([&](const pellix::Context&) { ++ran; }));  // room again
    other.Wait();
    EXPECT_EQ(ran.load(), 1);
  }
}

// A worker counted as running may be about to take the filler's queued task: filling ends
// only once the filler's own tasks hold every worker, so a queue place cannot open later.
TEST(PoolFiller, WaitsForAWorkerBusyWithOtherWork) {
  pellix::executor::Pool pool({.name = "filled", .workers = 1, .max_queued = 1});
  std::mutex mu;
  std::condition_variable cv;
  bool started = false, open = false;
  pellix::executor::TaskGroup other(pool);
  // Takes the only worker and keeps it until the test sets `open`. Waiting on the condition
  // variable releases the mutex, so the test can see `started` and later change `open`.
  ASSERT_TRUE(other.Go([&](const pellix::Context&) {
    std::unique_lock lock(mu);
    started = true;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
  }));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return started; }));
  }
  PoolFiller filler(pool);
  bool filled = false;
  // Fill cannot finish while the other work holds the worker, so it runs on its own thread and
  // this one stays free to end that work.
  std::thread filling([&] { filled = filler.Fill(); });
  // The filler's first task waits behind the other work; then that work ends.
  EXPECT_TRUE(Eventually([&] { return pool.Queued() == 1; }));
  {
    std::lock_guard lock(mu);
    open = true;
  }
  cv.notify_all();
  filling.join();
  other.Wait();
  // Read only after the join, which makes the other thread's write visible without a lock.
  ASSERT_TRUE(filled);
  ASSERT_TRUE(Eventually([&] { return filler.Held() == 1; }));
  EXPECT_EQ(pool.Queued(), 1u);
  auto st = other.Go([](const pellix::Context&) {});
  ASSERT_FALSE(st);
  EXPECT_TRUE(pellix::Is(st.error(), pellix::executor::kPoolFull));
}

TEST(ManagerRefusedFiring, TheJobKeepsItsNextTime) {
  struct Case {
    std::string name;
    Time set_at;
    Time refused_at;     // the firing that finds the pool full
    std::string next;    // the job's next time after the refusal
    Time runs_at;        // the pool has room again
  };
  // The three cases refuse a periodic firing, a slot with a successor, and the day's last slot,
  // after which only Wednesday's periodic entry is left.
  const std::vector<Case> cases = {
      {"periodic run", At(2026, 6, 1, 7, 0), At(2026, 6, 1, 8, 0), "2026-06-01 12:00 CEST", At(2026, 6, 1, 12, 0)},
      {"day slot", At(2026, 6, 1, 9, 30), At(2026, 6, 1, 12, 0), "2026-06-01 16:00 CEST", At(2026, 6, 1, 16, 0)},
      {"last slot of the day", At(2026, 6, 1, 17, 0), At(2026, 6, 1, 20, 0), "2026-06-03 08:00 CEST",
       At(2026, 6, 3, 8, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the manager, as is the pool, so both are still there when its firings are
    // waited for.
    Runs runs;
    // One worker and one queue place are quickly filled, and a pool of its own keeps the test away
    // from the shared one.
    pellix::executor::Pool pool({.name = "cron-full", .workers = 1, .max_queued = 1});
    auto clock = std::make_shared<FakeClock>(c.set_at);
    auto logs = std::make_shared<pellix::logger::MemoryWriter>();
    auto manager = New(pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, logs),
                       {WithTimeWrapper(clock), WithPool(pool)});
    auto st = manager->ChangeTimezone("Europe/Berlin");
    ASSERT_TRUE(st || pellix::Is(st.error(), kTimezoneAlreadySet));
    const Job job = Weekly13(runs.Action());
    ASSERT_TRUE(manager->Set(job));
    // The job is armed for the firing that will find the pool full before the pool fills.
    ASSERT_TRUE(Eventually([&] {
      auto armed = manager->GetNextRunTime(job);
      return armed && Wall(*armed) == Wall(c.refused_at);
    }));
    {
      PoolFiller filler(pool);
      // The pool has to be full before the clock moves, or the firing would find room and run.
      ASSERT_TRUE(filler.Fill());
      clock->Set(c.refused_at);
      ASSERT_TRUE(Eventually([&] { return manager->RefusedFirings() == 1; }));
      auto next = manager->GetNextRunTime(job);
      // The refusal may be counted before the job is booked again, so the next time is polled too.
      ASSERT_TRUE(Eventually([&] {
        next = manager->GetNextRunTime(job);
        return next && Wall(*next) == c.next;
      })) << (next ? Wall(*next) : next.error().message());
    }
    // A refused firing does the bookkeeping alone; its action is not made up later.
    EXPECT_EQ(runs.Count(), 0);
    int warnings = 0;
    for (const auto& l : logs->Lines()) warnings += l.find("not run") != std::string::npos ? 1 : 0;
    EXPECT_EQ(warnings, 1);

    clock->Set(c.runs_at);
    // The filler is gone by now, so the kept booking leads to a real run, and the refusal count
    // stays at 1.
    ASSERT_TRUE(runs.WaitFor(1));
    EXPECT_EQ(manager->RefusedFirings(), 1u);
    manager.reset();
  }
}

TEST(JobSchedulerTest, StopCancelsAFiringMidRun) {
  auto clock = std::make_shared<FakeClock>(At(2026, 6, 1, 9, 0));
  LongAction action;  // outlives the scheduler, whose firing calls into it
  pellix::executor::Pool pool({.name = "cron-test", .workers = 2});
  JobScheduler scheduler(Berlin(), clock, pellix::logger::Discard(), pool);
  scheduler.Start();
  auto fn = action.Fn();
  // Due at the clock's current time, so it fires without the clock being moved.
  ASSERT_TRUE(scheduler.Add("long", clock->Now(Berlin()).get_sys_time(),
                            [fn](const pellix::Context& ctx, std::uint64_t) { fn(ctx); }));
  // Stop has to meet an action that is already running; stopping earlier might only drop the
  // entry.
  ASSERT_TRUE(action.AwaitStart());
  scheduler.Stop();
  ASSERT_TRUE(action.ended_by.has_value());  // Stop returned after the action did
  EXPECT_TRUE(pellix::Is(*action.ended_by, pellix::kCanceled));
  // The worker is free again too, so nothing of the firing is left in the pool.
  EXPECT_EQ(pool.Running(), 0u);
}

TEST_F(ManagerTest, DestroyingTheManagerEndsARunningAction) {
  StartAt(At(2026, 6, 1, 11, 59));
  // The fixture's member is used because it is declared before manager_ and so outlives it even
  // when an assertion ends the test early.
  LongAction& action = long_action_;
  ASSERT_TRUE(manager_->Set(Weekly13(action.Fn())));
  // One minute on, the 12:00 slot is due.
  clock_->Set(At(2026, 6, 1, 12, 0));
  ASSERT_TRUE(action.AwaitStart());
  manager_.reset();
  ASSERT_TRUE(action.ended_by.has_value());
  // kCanceled shows that the manager's end cut the hour-long sleep short.
  EXPECT_TRUE(pellix::Is(*action.ended_by, pellix::kCanceled));
}

}  // namespace
}  // namespace tavix::cron
