// Backup schedules on a calendar scheduler with a clock the tests move: the run times a
// schedule gives on a day, jobs registered and removed as schedules change, firings that
// start runs (and drop the job of a task that is gone), next run times across a change
// of the time zone, the pause and resume of a user's tasks, and the schedule overview
// with its window limits against a real database.
#include "internal/remotebackup/schedule.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

#include <gtest/gtest.h>

#include <thread>

#include <atomic>

#include "internal/model/modeltest/modeltest.h"
#include "internal/remotebackup/testing/quiet_options.h"
#include "pellix/testing/eventually.h"
#include "pkg/tvorm/codec.h"

namespace tavix::remotebackup {
namespace {

using namespace std::chrono_literals;
using pellix::Context;
using pellix::Status;

// Matches a substring of a line, so callers need not know what the logger puts around the message.
bool HasLine(const pellix::logger::MemoryWriter& logs, std::string_view text) {
  for (const auto& l : logs.Lines()) {
    if (l.find(text) != std::string::npos) return true;
  }
  return false;
}

// Throws for a name the time-zone database does not know. The zone belongs to that database, so
// callers keep the bare pointer.
const date::time_zone* Zone(std::string_view name) { return date::locate_zone(name); }

// The earliest choice settles a wall time that occurs twice when clocks go back; without a choice
// the constructor would throw for it.
cron::Time At(const date::time_zone* zone, int y, unsigned mo, unsigned d, int h, int mi) {
  const auto local = date::local_days(date::year(y) / mo / d) + std::chrono::hours(h) + std::chrono::minutes(mi);
  return cron::Time(zone, date::local_time<cron::Duration>(local), date::choose::earliest);
}

// "2026-06-01 08:00 Mon" in the time's own zone.
std::string Wall(const cron::Time& t) {
  return date::format("%F %R %a", date::zoned_time<std::chrono::minutes>(
                                      t.get_time_zone(), std::chrono::floor<std::chrono::minutes>(t.get_sys_time())));
}
// Model times carry no zone, so the zone to read them in is passed along.
std::string WallIn(const date::time_zone* zone, model::Time t) {
  return Wall(cron::Time(zone, std::chrono::time_point_cast<cron::Duration>(t)));
}
std::vector<std::string> Walls(const std::vector<cron::Time>& times) {
  std::vector<std::string> out;
  for (const auto& t : times) out.push_back(Wall(t));
  return out;
}

// Stores an instant and not a wall time, so the same moment can be read in whichever zone the
// scheduler asks for. The mutex lets a test move the clock while the scheduler is reading it.
class FakeClock final : public cron::TimeWrapper {
 public:
  explicit FakeClock(const cron::Time& now) : now_(now.get_sys_time()) {}
  cron::Time Now(const date::time_zone* zone) const override {
    std::lock_guard lock(mu_);
    return cron::Time(zone, now_);
  }
  void Set(const cron::Time& t) {
    std::lock_guard lock(mu_);
    now_ = t.get_sys_time();
  }

 private:
  mutable std::mutex mu_;
  date::sys_time<cron::Duration> now_;
};

// Records what the schedules ask for and fails on demand, through fail_listing for GetTasks and
// run_error for RunTaskAsync. The tests read and set its fields directly.
class FakeTasks final : public ScheduleTaskManager {
 public:
  pellix::Result<std::vector<RemoteBackupTask>> GetTasks(const Context&, const std::vector<GetOption>& options) override {
    GetConfig cfg;
    // Applies the caller's options to a fresh config, so last_listing shows what the code under
    // test asked for, such as brief mode.
    for (const auto& o : options) o(cfg);
    std::lock_guard lock(mu);
    // Counted before the failure check, so a failed listing counts as well.
    ++listings;
    last_listing = cfg;
    if (fail_listing) return pellix::Failf("database is down");
    std::vector<RemoteBackupTask> out;
    for (const auto& t : tasks) {
      // A nil user id means that no user filter was given, and then every task matches.
      if (cfg.user_id == tvorm::kNilUuid || t.user_id == cfg.user_id) out.push_back(t);
    }
    return out;
  }
  Status RunTaskAsync(const Context&, const Uuid& id, std::string_view trigger) override {
    std::lock_guard lock(mu);
    // Recorded before run_error is looked at, so WaitForStarts also counts starts that are
    // refused. The caller handles the refusal after this returns, which is why tests poll for its
    // effects.
    started.emplace_back(id, std::string(trigger));
    cv.notify_all();
    if (run_error) return pellix::Fail(*run_error);
    return pellix::Ok();
  }
  Status OperateBatchTasks(const Context&, std::string_view op, const std::vector<Uuid>& ids) override {
    std::lock_guard lock(mu);
    batches.emplace_back(std::string(op), ids);
    return pellix::Ok();
  }
  // Waits until at least n starts were recorded in total, not n more since the last call. The 30
  // seconds only bound a failing test; the result is false when they run out.
  bool WaitForStarts(std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 30s, [&] { return started.size() >= n; });
  }
  // Without a user argument each task gets a random owner, so it does not show up in another
  // user's listing. Changing the schedule through the returned reference changes what later
  // listings return.
  RemoteBackupTask& Add(SnapshotSchedule s, Uuid user = tvorm::NewUuid()) {
    RemoteBackupTask t;
    t.id = tvorm::NewUuid();
    t.name = "Task " + tvorm::ToString(t.id).substr(0, 8);
    t.user_id = user;
    t.schedule = std::move(s);
    std::lock_guard lock(mu);
    tasks.push_back(std::move(t));
    return tasks.back();
  }

  std::mutex mu;
  std::condition_variable cv;
  std::deque<RemoteBackupTask> tasks;  // references from Add stay valid
  std::vector<std::pair<Uuid, std::string>> started;
  std::vector<std::pair<std::string, std::vector<Uuid>>> batches;
  std::optional<pellix::Error> run_error;
  bool fail_listing = false;
  int listings = 0;
  GetConfig last_listing;
};

// Begins with an empty name, which the manager takes as an unknown zone, until a test sets one.
class FakeZone final : public TimezoneSource {
 public:
  std::string Timezone() const override {
    std::lock_guard lock(mu);
    return zone;
  }
  void Set(std::string z) {
    std::lock_guard lock(mu);
    zone = std::move(z);
  }
  mutable std::mutex mu;
  std::string zone;
};

// An enabled schedule on weekdays, or on days of the month when `weekly` is false.
SnapshotSchedule Enabled(bool weekly, std::string days, std::string first, std::string last, int interval) {
  // Fills one day list and leaves the other empty, since weekdays take precedence when both are
  // given.
  SnapshotSchedule s{.interval = interval, .first_run_time = std::move(first), .last_run_time = std::move(last), .enable = true};
  (weekly ? s.weekdays : s.monthdays) = std::move(days);
  return s;
}
SnapshotSchedule Weekly(std::string days, std::string first, std::string last, int interval) {
  return Enabled(true, std::move(days), std::move(first), std::move(last), interval);
}
SnapshotSchedule Monthly(std::string days, std::string first, std::string last, int interval) {
  return Enabled(false, std::move(days), std::move(first), std::move(last), interval);
}

// Asks the translated job directly, with no scheduler or clock involved, so each case depends only
// on the schedule and the time it is asked from.
TEST(ScheduleJobTest, RunTimesOfADay) {
  const auto* berlin = Zone("Europe/Berlin");
  const auto id = tvorm::NewUuid();
  struct Case {
    std::string what;
    SnapshotSchedule schedule;
    cron::Time from;
    std::vector<std::string> want;
  };
  // Steps count from the first run time and stop at the last: 45 minutes from 09:00 give 09:00 and
  // 09:45, and 10:30 is past 10:00. Asked at 12:30, the 240-minute schedule has 08:00 and 12:00
  // behind it and 16:00 left. L stands for the last day of the month, so it is 28 February in 2026
  // and 29 February in 2028. In the last case 1 June 2026 is a Monday and matches the month day,
  // but the weekday list names Tuesday and decides.
  const std::vector<Case> cases{
      {"Monday of a 1,3,5 schedule",
       Weekly("1,3,5", "08:00", "18:00", 120),
       At(berlin, 2026, 6, 1, 0, 0),
       {"2026-06-01 08:00 Mon", "2026-06-01 10:00 Mon", "2026-06-01 12:00 Mon", "2026-06-01 14:00 Mon", "2026-06-01 16:00 Mon",
        "2026-06-01 18:00 Mon"}},
      {"Tuesday of a 1,3,5 schedule", Weekly("1,3,5", "08:00", "18:00", 120), At(berlin, 2026, 6, 2, 0, 0), {}},
      {"Friday of a 1,3,5 schedule from 17:00",
       Weekly("1,3,5", "08:00", "18:00", 120),
       At(berlin, 2026, 6, 5, 17, 0),
       {"2026-06-05 18:00 Fri"}},
      {"a 45-minute step in one hour",
       Weekly("*", "09:00", "10:00", 45),
       At(berlin, 2026, 6, 2, 0, 0),
       {"2026-06-02 09:00 Tue", "2026-06-02 09:45 Tue"}},
      {"asked at 12:30", Weekly("*", "08:00", "16:00", 240), At(berlin, 2026, 6, 2, 12, 30), {"2026-06-02 16:00 Tue"}},
      {"the 15th of a 1,15,L schedule", Monthly("1,15,L", "02:00", "02:00", 60), At(berlin, 2026, 6, 15, 0, 0),
       {"2026-06-15 02:00 Mon"}},
      {"the 14th of a 1,15,L schedule", Monthly("1,15,L", "02:00", "02:00", 60), At(berlin, 2026, 6, 14, 0, 0), {}},
      {"February 28th is the last day", Monthly("1,15,L", "02:00", "02:00", 60), At(berlin, 2026, 2, 28, 0, 0),
       {"2026-02-28 02:00 Sat"}},
      {"February 28th of a leap year is not", Monthly("1,15,L", "02:00", "02:00", 60), At(berlin, 2028, 2, 28, 0, 0), {}},
      {"February 29th of a leap year is", Monthly("1,15,L", "02:00", "02:00", 60), At(berlin, 2028, 2, 29, 0, 0),
       {"2028-02-29 02:00 Tue"}},
      {"weekdays win over month days",
       SnapshotSchedule{.interval = 60, .weekdays = "2", .monthdays = "1", .first_run_time = "07:00", .last_run_time = "07:00",
                        .enable = true},
       At(berlin, 2026, 6, 1, 0, 0),
       {}},
  };
  for (const auto& c : cases) {
    auto job = BackupScheduleJob(id, c.schedule, nullptr);
    ASSERT_TRUE(job) << c.what << ": " << job.error().message();
    EXPECT_EQ(job->name, tvorm::ToString(id));
    auto times = job->ScheduleOfDay(c.from);
    ASSERT_TRUE(times) << c.what << ": " << times.error().message();
    EXPECT_EQ(Walls(*times), c.want) << c.what;
  }
}

// A list with an unknown weekday, a repeated day, no day at all or a refused month day fails while
// the job is built, with the model's error and not the scheduler's. The overview relies on that
// difference to skip such tasks.
TEST(ScheduleJobTest, MalformedDayListsAreTheModelsInvalidSchedule) {
  for (auto s : {Weekly("1,9", "08:00", "09:00", 60), Weekly("1,1", "08:00", "09:00", 60),
                 Monthly("", "08:00", "09:00", 60), Monthly("29", "08:00", "09:00", 60)}) {
    auto job = BackupScheduleJob(tvorm::NewUuid(), s, nullptr);
    ASSERT_FALSE(job) << s.weekdays << "/" << s.monthdays;
    EXPECT_TRUE(pellix::Is(job.error(), model::kInvalidSchedule)) << job.error().message();
  }
}

// Runs the manager on a real scheduler with a fake clock, fake tasks and a fake zone. The manager
// and the scheduler write to the same memory log, so Logged finds lines from both.
class ScheduleManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { Start(At(Zone("UTC"), 2026, 6, 1, 6, 0)); }  // a Monday
  void Start(const cron::Time& now) {
    // The manager goes first, which removes its jobs from the scheduler it still holds; resetting
    // cron_ afterwards drops the fixture's reference to it.
    mgr_.reset();
    cron_.reset();
    clock_ = std::make_shared<FakeClock>(now);
    cron_ = cron::New(pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, logs_), {cron::WithTimeWrapper(clock_)});
    auto st = cron_->ChangeTimezone("UTC");
    // The scheduler may already be in UTC, depending on the machine, and reports that as an error;
    // both answers leave it where the tests need it.
    ASSERT_TRUE(st || pellix::Is(st.error(), cron::kTimezoneAlreadySet));
    mgr_ = NewBackupScheduleManager(
        {.log = pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, logs_), .cron = cron_, .system = zone_});
    mgr_->SetTaskManager(tasks_);
  }
  // Gives the error text in place of a time when there is none, so a failed comparison shows the
  // reason. Times are printed in UTC whatever zone the scheduler follows.
  std::string Next(const RemoteBackupTask& t) {
    auto next = mgr_->GetNextScheduledTime(t.id, t.schedule);
    return next ? date::format("%F %R UTC", std::chrono::floor<std::chrono::minutes>(next->get_sys_time()))
                : next.error().message();
  }
  bool Logged(std::string_view text) const { return HasLine(*logs_, text); }

  std::shared_ptr<pellix::logger::MemoryWriter> logs_ = std::make_shared<pellix::logger::MemoryWriter>();
  std::shared_ptr<FakeTasks> tasks_ = std::make_shared<FakeTasks>();
  std::shared_ptr<FakeZone> zone_ = std::make_shared<FakeZone>();
  std::shared_ptr<FakeClock> clock_;
  std::shared_ptr<cron::Manager> cron_;
  std::shared_ptr<BackupScheduleManager> mgr_;
};

// Follows one task through enabling, changing and disabling. The clock stands at Monday 06:00 UTC,
// so the first schedule is next due the same day at 08:00.
TEST_F(ScheduleManagerTest, ApplyingSchedulesRegistersAndRemovesJobs) {
  auto& t = tasks_->Add(Weekly("1,3", "08:00", "20:00", 240));
  ASSERT_TRUE(mgr_->ApplySchedule(t.id, t.schedule));
  EXPECT_EQ(Next(t), "2026-06-01 08:00 UTC");
  EXPECT_TRUE(Logged("apply schedule to backup task " + tvorm::ToString(t.id)));

  // A changed schedule replaces the job.
  t.schedule = Weekly("3", "09:30", "09:30", 60);
  ASSERT_TRUE(mgr_->ApplySchedule(t.id, t.schedule));
  // Monday's 08:00 would come sooner, so Wednesday 09:30 shows that the old job was replaced and
  // not kept beside the new one.
  EXPECT_EQ(Next(t), "2026-06-03 09:30 UTC");

  // Disabled: the job is gone, and the next time of a disabled schedule is refused.
  SnapshotSchedule off = t.schedule;
  off.enable = false;
  ASSERT_TRUE(mgr_->ApplySchedule(t.id, off));
  // Asks with the schedule that is still enabled; the disabled copy would be refused before the
  // scheduler was consulted and would not show that the job is gone.
  auto next = mgr_->GetNextScheduledTime(t.id, t.schedule);
  ASSERT_FALSE(next);
  EXPECT_TRUE(pellix::Is(next.error(), cron::kNotFound)) << next.error().message();
  next = mgr_->GetNextScheduledTime(t.id, off);
  ASSERT_FALSE(next);
  EXPECT_TRUE(pellix::Is(next.error(), kErrScheduleDisabled));
  EXPECT_EQ(next.error().message(), "schedule disabled");

  // Disabling a task that never had a job is no failure.
  EXPECT_TRUE(mgr_->ApplySchedule(tvorm::NewUuid(), off));
}

// Covers the two points at which a schedule can be refused. A bad day list fails while the job is
// built and keeps the old job; a bad interval or time fails in the scheduler, after the old job
// was removed.
TEST_F(ScheduleManagerTest, RefusedSchedulesLeaveNoJob) {
  auto& t = tasks_->Add(Weekly("1", "08:00", "09:00", 60));
  ASSERT_TRUE(mgr_->ApplySchedule(t.id, t.schedule));

  // A bad day list fails before anything changes.
  auto st = mgr_->ApplySchedule(t.id, Weekly("8", "08:00", "09:00", 60));
  ASSERT_FALSE(st);
  EXPECT_TRUE(pellix::Is(st.error(), model::kInvalidSchedule));
  EXPECT_EQ(Next(t), "2026-06-01 08:00 UTC");

  // The scheduler refuses the job after the old one was removed.
  for (const auto& s : {Weekly("1", "08:00", "09:00", 0), Weekly("1", "8am", "09:00", 60), Weekly("1", "10:00", "09:00", 60)}) {
    // Registers the good schedule again on each round, because the refusal in the round before
    // left the task without a job. The three bad ones have a zero interval, an unreadable first
    // time, and a last time before the first.
    ASSERT_TRUE(mgr_->ApplySchedule(t.id, t.schedule));
    st = mgr_->ApplySchedule(t.id, s);
    ASSERT_FALSE(st) << s.first_run_time << " " << s.interval;
    EXPECT_TRUE(pellix::Is(st.error(), cron::kInvalidSchedule)) << st.error().message();
    EXPECT_TRUE(Logged("failed to set cronjob for backup task " + tvorm::ToString(t.id)));
    auto next = mgr_->GetNextScheduledTime(t.id, t.schedule);
    ASSERT_FALSE(next);
    EXPECT_TRUE(pellix::Is(next.error(), cron::kNotFound));
  }
}

// The three tasks differ only in why a next time is known or not: registered, disabled, and
// enabled but never applied.
TEST_F(ScheduleManagerTest, NextRunTimesAreFilledWhereKnown) {
  auto& on = tasks_->Add(Weekly("2", "07:15", "07:15", 60));
  auto& off = tasks_->Add(Weekly("2", "07:15", "07:15", 60));
  off.schedule.enable = false;
  auto& unregistered = tasks_->Add(Weekly("2", "07:15", "07:15", 60));
  ASSERT_TRUE(mgr_->ApplySchedule(on.id, on.schedule));
  // The list holds copies of the tasks, so the results are checked in the list and not through the
  // references.
  std::vector<RemoteBackupTask> list{on, off, unregistered};
  mgr_->UpdateNextRunTime(list);
  EXPECT_EQ(WallIn(Zone("UTC"), list[0].next_task_run_time), "2026-06-02 07:15 Tue");
  EXPECT_EQ(list[1].next_task_run_time, model::kZeroTime);
  EXPECT_EQ(list[2].next_task_run_time, model::kZeroTime);
}

// Starts with jobs that should not survive and one schedule the scheduler refuses, and checks that
// Init clears the former and still registers the good tasks around the latter.
TEST_F(ScheduleManagerTest, InitRegistersEveryEnabledTaskAndJoinsFailures) {
  auto& a = tasks_->Add(Weekly("1", "08:00", "08:00", 60));
  auto& b = tasks_->Add(Monthly("1,L", "23:00", "23:00", 60));
  auto& off = tasks_->Add(Weekly("1", "08:00", "08:00", 60));
  off.schedule.enable = false;
  // The weekday is fine, so the job builds; the hour 25 is refused by the scheduler, which gives
  // Init a failure from a single task.
  auto& bad = tasks_->Add(Weekly("1", "25:00", "25:00", 60));
  const Uuid stale = tvorm::NewUuid();
  // This id is not in the task table at all, as if the task had been deleted while its job
  // remained.
  ASSERT_TRUE(mgr_->ApplySchedule(stale, Weekly("1", "08:00", "08:00", 60)));
  // Registers a job for a task whose stored schedule is disabled. Init passes over such tasks, so
  // the job can only disappear through the clearing at its start.
  ASSERT_TRUE(mgr_->ApplySchedule(off.id, Weekly("1", "08:00", "08:00", 60)));

  auto st = mgr_->Init();
  // The call reports the one refusal, yet the checks below find the other enabled tasks
  // registered.
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("wrong first run time format"), std::string::npos) << st.error().message();
  EXPECT_TRUE(tasks_->last_listing.brief_mode);
  EXPECT_EQ(Next(a), "2026-06-01 08:00 UTC");
  EXPECT_EQ(Next(b), "2026-06-01 23:00 UTC");
  SnapshotSchedule off_enabled = off.schedule;
  // Enabled only in this copy, to get past the disabled check and reach the scheduler's answer
  // that there is no job.
  off_enabled.enable = true;
  EXPECT_TRUE(pellix::Is(mgr_->GetNextScheduledTime(off.id, off_enabled).error(), cron::kNotFound));
  EXPECT_TRUE(pellix::Is(mgr_->GetNextScheduledTime(stale, Weekly("1", "08:00", "08:00", 60)).error(), cron::kNotFound));
  (void)bad;

  tasks_->fail_listing = true;
  st = mgr_->Init();
  ASSERT_FALSE(st);
  // The listing error comes back unchanged, not joined with others.
  EXPECT_EQ(st.error().message(), "database is down");
}

TEST_F(ScheduleManagerTest, InitNeedsTheTaskManager) {
  // Undoes the fixture's SetTaskManager, which gives the state before the daemon has handed the
  // task manager over.
  mgr_->SetTaskManager(nullptr);
  auto st = mgr_->Init();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "remote backup task manager not initialized");
}

// Moving the clock onto a scheduled time makes the scheduler fire; no job is called by hand. The
// first firing succeeds, the second one at 09:00 is refused by the task manager.
TEST_F(ScheduleManagerTest, FiringStartsAScheduledRun) {
  auto& t = tasks_->Add(Weekly("1", "08:00", "09:00", 60));
  ASSERT_TRUE(mgr_->ApplySchedule(t.id, t.schedule));
  clock_->Set(At(Zone("UTC"), 2026, 6, 1, 8, 0));
  ASSERT_TRUE(tasks_->WaitForStarts(1));
  {
    std::lock_guard lock(tasks_->mu);
    EXPECT_EQ(tasks_->started.front(), (std::pair<Uuid, std::string>{t.id, "schedule"}));
  }
  // Any other failure keeps the job.
  tasks_->run_error = pellix::Error("backup task is already running");
  clock_->Set(At(Zone("UTC"), 2026, 6, 1, 9, 0));
  ASSERT_TRUE(tasks_->WaitForStarts(2));
  // The start is recorded before the manager gets the error back, so the log line can come a
  // little after WaitForStarts returns and has to be polled for.
  ASSERT_TRUE(pellix::testing::Eventually([&] { return Logged("got cronjob err from " + tvorm::ToString(t.id)); }));
  // 09:00 was the last time on Monday 1 June, so the next is 08:00 a week later. A time at all
  // shows that the job survived the error.
  EXPECT_EQ(Next(t), "2026-06-08 08:00 UTC");
}

TEST_F(ScheduleManagerTest, FiringForATaskThatIsGoneRemovesTheJob) {
  auto& t = tasks_->Add(Weekly("1", "08:00", "09:00", 60));
  ASSERT_TRUE(mgr_->ApplySchedule(t.id, t.schedule));
  // Wrapped twice, so the test also shows that the manager recognizes kNotFound beneath added
  // context.
  tasks_->run_error = pellix::Wrap(pellix::Wrap(pellix::Error(pellix::kNotFound), "task"), "run task");
  clock_->Set(At(Zone("UTC"), 2026, 6, 1, 8, 0));
  ASSERT_TRUE(tasks_->WaitForStarts(1));
  // The removal follows the recorded start on the scheduler's side, so it is polled for too. The
  // schedule passed is enabled, so kNotFound can only mean that the job is gone.
  ASSERT_TRUE(pellix::testing::Eventually([&] {
    auto next = mgr_->GetNextScheduledTime(t.id, t.schedule);
    return !next && pellix::Is(next.error(), cron::kNotFound);
  }));
  EXPECT_TRUE(Logged("The cronjob will be removed from cron manager"));
}

// Each accepted zone change has to list the tasks exactly once more, and the unchanged, empty and
// unknown zones not at all. The listing counter tells these apart.
TEST_F(ScheduleManagerTest, TimezoneChangeMovesTheNextRuns) {
  auto& t = tasks_->Add(Weekly("1", "08:00", "08:00", 60));
  ASSERT_TRUE(mgr_->Init());
  EXPECT_EQ(Next(t), "2026-06-01 08:00 UTC");  // now is Monday 06:00 UTC

  // In Tokyo it is already 15:00 on Monday: the next run is next Monday 08:00 there.
  zone_->Set("Asia/Tokyo");
  const int listings = tasks_->listings;
  mgr_->OnTimezoneChanged();
  EXPECT_EQ(tasks_->listings, listings + 1);
  // Monday 8 June 08:00 in Tokyo is nine hours ahead of UTC, which makes it Sunday 7 June 23:00
  // UTC.
  EXPECT_EQ(Next(t), "2026-06-07 23:00 UTC");
  EXPECT_TRUE(Logged("all tasks have been updated to follow the schedule of the new timezone: Asia/Tokyo"));
  auto times = mgr_->ScheduleOfDay(t.id, At(Zone("Asia/Tokyo"), 2026, 6, 8, 0, 0), t.schedule);
  ASSERT_TRUE(times);
  EXPECT_EQ(Walls(*times), std::vector<std::string>{"2026-06-08 08:00 Mon"});

  // The same zone again, or none: nothing is registered again.
  mgr_->OnTimezoneChanged();
  EXPECT_TRUE(Logged("timezone has already been set to Asia/Tokyo"));
  zone_->Set("");
  mgr_->OnTimezoneChanged();
  EXPECT_TRUE(Logged("failed to get valid timezone"));
  // No such zone exists, so the scheduler refuses the change and keeps Tokyo, as the unchanged
  // next time at the end confirms.
  zone_->Set("Mars/Olympus");
  mgr_->OnTimezoneChanged();
  EXPECT_TRUE(Logged("failed to change timezone: "));
  EXPECT_EQ(tasks_->listings, listings + 1);
  EXPECT_EQ(Next(t), "2026-06-07 23:00 UTC");
}

// Keeps every job it is given, so that a job can be fired after its owner is gone, as a
// scheduler thread that had already picked it would.
class KeepingCron final : public cron::Manager {
 public:
  pellix::Status ChangeTimezone(std::string_view) override { return pellix::Ok(); }
  pellix::Result<cron::Time> GetNextRunTime(const cron::Job&) override { return pellix::Fail(pellix::Error(cron::kNotFound)); }
  pellix::Status Set(cron::Job job) override {
    std::lock_guard lock(mu);
    // Kept for good: neither Unset nor UnsetAll removes it, so the test can call the action after
    // the manager has given up its jobs.
    actions.push_back(job.action);
    return pellix::Ok();
  }
  pellix::Status Unset(const std::string&) override { return pellix::Ok(); }
  void UnsetAll() override {
    std::lock_guard lock(mu);
    ++cleared;
  }
  std::mutex mu;
  std::vector<cron::JobFn> actions;
  int cleared = 0;
};

// Fires the same kept action three ways: while the manager lives, while it is being destroyed, and
// after it is gone.
TEST(ScheduleTeardownTest, AJobFiringOnceTheManagerIsGoneDoesNothing) {
  auto cron = std::make_shared<KeepingCron>();
  auto tasks = std::make_shared<FakeTasks>();
  auto mgr = NewBackupScheduleManager({.log = pellix::logger::Discard(), .cron = cron, .system = std::make_shared<rbtest::UnknownZone>()});
  mgr->SetTaskManager(tasks);
  auto& t = tasks->Add(Weekly("1", "08:00", "09:00", 60));
  ASSERT_TRUE(mgr->ApplySchedule(t.id, t.schedule));
  ASSERT_EQ(cron->actions.size(), 1U);
  // Shows first that the action does start a run while the manager exists; otherwise the silence
  // checked at the end would prove nothing.
  cron->actions[0](Context::Background());
  EXPECT_EQ(tasks->started.size(), 1U);

  // A job racing the teardown: it either runs whole before the manager goes or not at all.
  std::atomic<bool> go{false};
  // The thread spins until go is set, so that its firings start close to the reset below. How many
  // of the 200 get through depends on timing, so the test makes no claim about their number.
  std::thread firer([&] {
    while (!go) std::this_thread::yield();
    for (int i = 0; i < 200; ++i) cron->actions[0](Context::Background());
  });
  go = true;
  // Drops the only reference, so the destructor runs here. It waits for a firing in progress and
  // turns later ones away.
  mgr.reset();
  firer.join();
  // One clearing, from the destructor: neither ApplySchedule nor anything else in this test clears
  // the scheduler.
  EXPECT_EQ(cron->cleared, 1);
  // Read after the join, when no other thread can add starts, so the last firing is compared with
  // a settled count.
  const std::size_t before = tasks->started.size();
  cron->actions[0](Context::Background());
  EXPECT_EQ(tasks->started.size(), before);
}

// Ada owns two tasks and Bob one, so a batch holding exactly Ada's ids shows that the listing was
// filtered by user.
TEST(UserStatusHookTest, DeactivatedUsersTasksPauseActiveOnesResume) {
  auto tasks = std::make_shared<FakeTasks>();
  const Uuid ada = tvorm::NewUuid(), bob = tvorm::NewUuid();
  const Uuid a1 = tasks->Add(Weekly("1", "08:00", "08:00", 60), ada).id;
  const Uuid a2 = tasks->Add(Weekly("1", "08:00", "08:00", 60), ada).id;
  tasks->Add(Weekly("1", "08:00", "08:00", 60), bob);
  auto hook = PostUserStatusUpdate(tasks);

  model::User user;
  user.id = ada;
  user.status = "deactivated";
  ASSERT_TRUE(hook(user));
  user.status = "active";
  ASSERT_TRUE(hook(user));
  user.status = "pending";
  // A status that is neither active nor deactivated succeeds without a batch, which is why four
  // hook calls leave three batches.
  ASSERT_TRUE(hook(user));
  model::User nobody;
  // A user who owns no task still gets a batch, with an empty id list, and the hook succeeds.
  nobody.id = tvorm::NewUuid();
  nobody.status = "active";
  ASSERT_TRUE(hook(nobody));

  ASSERT_EQ(tasks->batches.size(), 3u);
  EXPECT_EQ(tasks->batches[0], (std::pair<std::string, std::vector<Uuid>>{"pause", {a1, a2}}));
  EXPECT_EQ(tasks->batches[1], (std::pair<std::string, std::vector<Uuid>>{"resume", {a1, a2}}));
  EXPECT_EQ(tasks->batches[2], (std::pair<std::string, std::vector<Uuid>>{"resume", {}}));
  EXPECT_TRUE(tasks->last_listing.brief_mode);

  tasks->fail_listing = true;
  user.status = "active";
  // The hook passes a listing error on to its caller.
  EXPECT_FALSE(hook(user));
}

// Combines a real database for the runs with fake tasks and a fixed now. Planned times come from
// the real schedule manager, whose jobs are never registered here, since the overview computes
// each day from the schedule.
class OverviewTest : public model::modeltest::MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    // The tests count the runs they find, so rows that are already in the table have to go first.
    Exec("DELETE FROM remote_backup_task_runs");
    // This scheduler runs on the system clock, which does not affect the results: ScheduleOfDay
    // works from the time it is given.
    cron_ = cron::New(pellix::logger::Discard());
    schedules_ =
        NewBackupScheduleManager({.log = pellix::logger::Discard(), .cron = cron_, .system = std::make_shared<rbtest::UnknownZone>()});
  }
  // Takes the zone from now, so the overview's days are those of the zone the test wrote its times
  // in and not those of the machine.
  ScheduleOverview Overview(ScheduleOverviewLimits limits, const cron::Time& now) {
    return ScheduleOverview({.log = pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, logs_),
                             .db = Db(),
                             .tasks = tasks_,
                             .schedules = schedules_,
                             .limits = limits,
                             .zone = now.get_time_zone(),
                             .now = [t = now.get_sys_time()] {
                               // The scheduler's time may have another resolution than the system
                               // clock, so it is converted to the type the option returns.
                               return std::chrono::time_point_cast<std::chrono::system_clock::duration>(t);
                             }});
  }
  // Writes the instant in UTC with an explicit +00 offset, so the stored value does not depend on
  // the database session's time zone. The task id need not belong to a known task. Returns the new
  // run's id as text for comparison.
  std::string AddRun(const Uuid& task, const cron::Time& created) {
    const std::string id = tvorm::ToString(tvorm::NewUuid());
    const std::string at =
        date::format("%F %T", std::chrono::floor<std::chrono::microseconds>(created.get_sys_time())) + "+00";
    Exec("INSERT INTO remote_backup_task_runs (id, created_at, updated_at, task_id, trigger, status, error_codes) "
         "VALUES ($1::uuid, $2::timestamptz, $2::timestamptz, $3::uuid, 'schedule', 'succeeded', '')",
         id, at, tvorm::ToString(task));
    return id;
  }
  bool Logged(std::string_view text) const { return HasLine(*logs_, text); }

  std::shared_ptr<pellix::logger::MemoryWriter> logs_ = std::make_shared<pellix::logger::MemoryWriter>();
  std::shared_ptr<FakeTasks> tasks_ = std::make_shared<FakeTasks>();
  std::shared_ptr<cron::Manager> cron_;
  std::shared_ptr<BackupScheduleManager> schedules_;
};

// The limits themselves are accepted and one day more is refused. When both values are out of
// range the past days are reported, since they are checked first, and a bad value overridden by a
// later option does no harm.
TEST_F(OverviewTest, WindowLimits) {
  const ScheduleOverviewLimits limits{.max_past_days = 7, .max_future_days = 14, .past_days = 2, .future_days = 3};
  struct Case {
    std::vector<ScheduleOverviewOption> options;
    std::string want;  // empty: accepted
  };
  const std::vector<Case> cases{
      {{}, ""},
      {{WithPastDays(7), WithFutureDays(14)}, ""},
      {{WithPastDays(0), WithFutureDays(0)}, ""},
      {{WithPastDays(-1)}, "past days -1 is lower than 0"},
      {{WithPastDays(8)}, "past days 8 exceeds limit 7"},
      {{WithFutureDays(-2)}, "future days -2 is lower than 0"},
      {{WithFutureDays(15)}, "future days 15 exceeds limit 14"},
      {{WithPastDays(9), WithFutureDays(99)}, "past days 9 exceeds limit 7"},
      {{WithPastDays(9), WithPastDays(1)}, ""},  // options apply in order
  };
  const auto now = At(Zone("Europe/Berlin"), 2026, 6, 3, 11, 0);
  for (const auto& c : cases) {
    auto got = Overview(limits, now).GetScheduleOverview(Context::Background(), c.options);
    if (c.want.empty()) {
      EXPECT_TRUE(got) << got.error().message();
    } else {
      ASSERT_FALSE(got) << c.want;
      EXPECT_EQ(got.error().message(), c.want);
      // The refusal is checked in the log as well, with the same text the caller gets.
      EXPECT_TRUE(Logged("invalid schedule overview parameter: " + c.want));
    }
  }
  // Without configured limits only the empty window is accepted.
  EXPECT_TRUE(Overview({}, now).GetScheduleOverview(Context::Background()));
  // With all limits zero a single future day already exceeds the maximum.
  EXPECT_FALSE(Overview({}, now).GetScheduleOverview(Context::Background(), {WithFutureDays(1)}));
}

// One past and two future days around Wednesday 3 June give a window from Tuesday 2 June 00:00 to
// the end of Friday 5 June.
TEST_F(OverviewTest, OccurredAndPlannedRunsOfTheWindow) {
  const auto* berlin = Zone("Europe/Berlin");
  const auto now = At(berlin, 2026, 6, 3, 11, 0);  // a Wednesday
  auto& a = tasks_->Add(Weekly("1,3,5", "08:00", "18:00", 120));
  auto& off = tasks_->Add(Weekly("*", "08:00", "18:00", 120));
  off.schedule.enable = false;
  // Weekday 9 is malformed. The task is logged and left out, and the overview still succeeds with
  // the runs of the others.
  auto& malformed = tasks_->Add(Weekly("9", "08:00", "18:00", 120));
  auto& b = tasks_->Add(Monthly("4", "06:00", "06:00", 60));

  AddRun(a.id, At(berlin, 2026, 6, 1, 23, 59));  // before the window
  // Lies exactly on the window's start, which is included; the run one minute before midnight
  // above is not.
  const auto first = AddRun(a.id, At(berlin, 2026, 6, 2, 0, 0));
  const auto later = AddRun(off.id, cron::Time(berlin, now.get_sys_time() + 1h));  // created after now: still listed
  // Belongs to a task the task manager does not list, so it has to appear with a null task and not
  // be dropped.
  const auto orphan = AddRun(tvorm::NewUuid(), At(berlin, 2026, 6, 2, 12, 0));

  auto got = Overview({.max_past_days = 7, .max_future_days = 7, .past_days = 1, .future_days = 2}, now)
                 .GetScheduleOverview(Context::Background());
  ASSERT_TRUE(got) << got.error().message();

  ASSERT_EQ(got->occurred_runs.size(), 3u);
  EXPECT_EQ(tvorm::ToString(got->occurred_runs[0].run->id), first);
  EXPECT_EQ(got->occurred_runs[0].task->id, a.id);
  EXPECT_EQ(tvorm::ToString(got->occurred_runs[1].run->id), orphan);
  EXPECT_EQ(got->occurred_runs[1].task, nullptr);
  EXPECT_EQ(tvorm::ToString(got->occurred_runs[2].run->id), later);
  EXPECT_EQ(got->occurred_runs[2].task->id, off.id);
  // A run that took place carries no planned time, just as a planned one carries no run.
  for (const auto& r : got->occurred_runs) EXPECT_EQ(r.scheduled_at, model::kZeroTime);

  std::vector<std::string> planned;
  for (const auto& r : got->scheduled_runs) {
    EXPECT_FALSE(r.run);
    planned.push_back(WallIn(berlin, r.scheduled_at) + " " + (r.task->id == a.id ? "a" : r.task->id == b.id ? "b" : "?"));
  }
  // On Wednesday the runs at 08:00 and 10:00 are already behind 11:00, so the list begins at
  // 12:00. Task b falls on the 4th of the month, a Thursday, between the two days of task a, which
  // shows the order by time across tasks. The disabled task adds nothing.
  EXPECT_EQ(planned, (std::vector<std::string>{"2026-06-03 12:00 Wed a", "2026-06-03 14:00 Wed a", "2026-06-03 16:00 Wed a",
                                               "2026-06-03 18:00 Wed a", "2026-06-04 06:00 Thu b", "2026-06-05 08:00 Fri a",
                                               "2026-06-05 10:00 Fri a", "2026-06-05 12:00 Fri a", "2026-06-05 14:00 Fri a",
                                               "2026-06-05 16:00 Fri a", "2026-06-05 18:00 Fri a"}));
  EXPECT_TRUE(Logged("failed to get remote backup schedule of task " + tvorm::ToString(malformed.id)));
}

// With no days before or after, the window is still the whole of today for runs that took place,
// and the rest of today for planned ones. The run at 23:00 the evening before stays out and the
// one at 00:30 is in. Steps of 240 minutes from 08:00 give 12:00 and 16:00 after now; 20:00 would
// be past the last time.
TEST_F(OverviewTest, TodayOnlyWithAnEmptyWindow) {
  const auto* berlin = Zone("Europe/Berlin");
  const auto now = At(berlin, 2026, 6, 3, 11, 0);
  tasks_->Add(Weekly("*", "08:00", "18:00", 240));
  AddRun(tvorm::NewUuid(), At(berlin, 2026, 6, 2, 23, 0));
  const auto today = AddRun(tvorm::NewUuid(), At(berlin, 2026, 6, 3, 0, 30));
  auto got = Overview({}, now).GetScheduleOverview(Context::Background());
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->occurred_runs.size(), 1u);
  EXPECT_EQ(tvorm::ToString(got->occurred_runs[0].run->id), today);
  ASSERT_EQ(got->scheduled_runs.size(), 2u);
  EXPECT_EQ(WallIn(berlin, got->scheduled_runs[0].scheduled_at), "2026-06-03 12:00 Wed");
  EXPECT_EQ(WallIn(berlin, got->scheduled_runs[1].scheduled_at), "2026-06-03 16:00 Wed");
}

// 29 March has only 23 hours in Berlin. Adding 24 hours to its midnight would give 01:00 on the
// 30th, after the 00:30 run, which would then be missed. Today's 00:30 has passed at 10:00, so two
// runs remain.
TEST_F(OverviewTest, DaysFollowTheCalendarAcrossADaylightSavingChange) {
  const auto* berlin = Zone("Europe/Berlin");
  const auto now = At(berlin, 2026, 3, 28, 10, 0);  // the clocks go forward in the night to the 29th
  tasks_->Add(Weekly("*", "00:30", "00:30", 60));
  auto got = Overview({.max_past_days = 0, .max_future_days = 2}, now)
                 .GetScheduleOverview(Context::Background(), {WithFutureDays(2)});
  ASSERT_TRUE(got) << got.error().message();
  std::vector<std::string> planned;
  for (const auto& r : got->scheduled_runs) planned.push_back(WallIn(berlin, r.scheduled_at));
  EXPECT_EQ(planned, (std::vector<std::string>{"2026-03-29 00:30 Sun", "2026-03-30 00:30 Mon"}));
}

// Unlike a malformed day list, a last time before the first is an error that ends the overview. It
// shows only on a day the schedule matches: from Wednesday, one day ahead reaches Thursday and
// succeeds, two reach Friday and fail.
TEST_F(OverviewTest, MalformedTimesEndTheOverview) {
  const auto now = At(Zone("Europe/Berlin"), 2026, 6, 3, 11, 0);
  tasks_->Add(Weekly("*", "08:00", "18:00", 240));
  tasks_->Add(Weekly("5", "18:00", "08:00", 60));  // only Fridays; the window must reach one
  auto ok = Overview({.max_future_days = 7}, now).GetScheduleOverview(Context::Background(), {WithFutureDays(1)});
  EXPECT_TRUE(ok) << ok.error().message();
  auto bad = Overview({.max_future_days = 7}, now).GetScheduleOverview(Context::Background(), {WithFutureDays(2)});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(pellix::Is(bad.error(), cron::kInvalidSchedule)) << bad.error().message();
  EXPECT_TRUE(Logged("failed to get schedule of day, task "));

  // A failed task listing ends the overview too, and is logged with its cause.
  tasks_->fail_listing = true;
  auto failed = Overview({.max_future_days = 7}, now).GetScheduleOverview(Context::Background());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(Logged("failed to get schedule overview: remote backup tasks: database is down"));
}

}  // namespace
}  // namespace tavix::remotebackup
