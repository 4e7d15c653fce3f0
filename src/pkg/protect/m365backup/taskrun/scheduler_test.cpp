// The scheduler against real PostgreSQL on a fake wall clock and fake ticks: which tasks
// are due, what a firing records, what failures leave, and the loop's start and stop.
#include "pkg/protect/m365backup/taskrun/scheduler.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>

#include <date/date.h>
#include <date/tz.h>

#include "internal/cron/spec.h"
#include "pkg/protect/m365backup/onedrive/backup_fixture_test.h"
#include "pkg/protect/m365backup/store_testing.h"
#include "pkg/tvorm/codec.h"

namespace tavix::m365backup::taskrun {
namespace {

using namespace std::chrono_literals;
using date::operator""_y;

// Builds an instant from a calendar day and a time of day counted from UTC midnight, so At(kMar10,
// 2h) is 02:00 UTC on 10 March 2026. The fixture sets the cron zone to UTC as well; in another
// zone a schedule of 120 minutes and 2h here would name different instants.
Time At(date::year_month_day d, std::chrono::seconds clock) {
  return std::chrono::time_point_cast<std::chrono::microseconds>(date::sys_days(d) + clock);
}
constexpr auto kMar10 = 2026_y / 3 / 10;
constexpr auto kMar9 = 2026_y / 3 / 9;

// Stands in for the opener of real tasks. An open is recorded before it may fail, a trigger only
// once it succeeds, so `opened` lists attempts and `triggered` lists accepted requests.
class RecordingOpener final : public ScheduledTaskOpener {
 public:
  class Opened final : public SchedulableTask {
   public:
    Opened(RecordingOpener& o, std::string id) : o_(o), id_(std::move(id)) {}
    pellix::Status TriggerBackup(std::int32_t priority) override {
      // The loop test triggers from the scheduler's thread while the test thread waits on `cv`, so
      // the push and the notification happen under the opener's mutex.
      std::lock_guard lock(o_.mu);
      if (o_.fail_trigger.contains(id_)) return pellix::Fail(pellix::Error("no states"));
      o_.triggered.push_back({id_, priority});
      o_.cv.notify_all();
      return pellix::Ok();
    }

   private:
    RecordingOpener& o_;
    std::string id_;
  };

  pellix::Result<std::shared_ptr<SchedulableTask>> OpenTask(std::string_view id) override {
    std::lock_guard lock(mu);
    opened.emplace_back(id);
    if (fail_open.contains(std::string(id))) return pellix::Fail(pellix::Error("storage pool is not ready"));
    return std::make_shared<Opened>(*this, std::string(id));
  }

  // Guards the two lists and the two failure sets. CheckAt reads `triggered` without it, relying
  // on a check having made all its requests when it returns.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> opened;
  std::vector<std::pair<std::string, std::int32_t>> triggered;
  std::set<std::string> fail_open;
  std::set<std::string> fail_trigger;
};

class SchedulerTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    saved_zone_ = cron::LocalZone();
    cron::SetLocalZone(date::locate_zone("UTC"));
    // This scheduler is not started: the tests call its check directly, so the empty wait_tick
    // plays no part. The clock reads now_ through `this`, and a test moves time by assigning that
    // field.
    sched_ = std::make_unique<Scheduler>(Store(), opener_,
                                         pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, lines_),
                                         SchedulerOptions{.now = [this] { return now_; }, .wait_tick = {}});
  }
  void TearDown() override {
    // The scheduler holds a reference to the store, so it goes before the base fixture takes the
    // store down. The zone is put back because it was set outside this object and would carry over
    // into other tests.
    sched_.reset();
    cron::SetLocalZone(saved_zone_);
    StoreTest::TearDown();
  }

  // Stores a task with the given schedule; an empty `last` stands for a task that has not been
  // triggered yet. The returned copy does not follow later changes, which is why LastTrigger reads
  // the row again.
  M365BackupTask Scheduled(Schedule s, std::optional<Time> last) {
    M365BackupTask t = MakeTask("tenant-1", "Scheduled");
    t.schedule = std::move(s);
    t.last_trigger_time = last;
    EXPECT_TRUE(Store().UpdateTask(t));
    return t;
  }
  // The time is in minutes after midnight: 120 is 02:00.
  static Schedule Daily(int minutes) { return Schedule{.type = "daily", .time = Minutes{minutes}}; }

  // One check at `now`; the ids of the tasks whose backup it requested.
  std::vector<std::string> CheckAt(Time now) {
    now_ = now;
    // The opener's list grows over the whole test, so only entries from this index on belong to
    // this check.
    std::size_t before = opener_.triggered.size();
    auto st = sched_->CheckAndExecuteScheduledTasks();
    EXPECT_TRUE(st) << st.error().message();
    std::vector<std::string> out;
    for (std::size_t i = before; i < opener_.triggered.size(); ++i) {
      EXPECT_EQ(opener_.triggered[i].second, kPriorityScheduled);
      out.push_back(opener_.triggered[i].first);
    }
    return out;
  }
  std::optional<Time> LastTrigger(const M365BackupTask& t) {
    auto got = Store().GetTask(tvorm::ToString(t.id));
    EXPECT_TRUE(got);
    return got ? got->last_trigger_time : std::nullopt;
  }

  const date::time_zone* saved_zone_ = nullptr;
  Time now_{};
  RecordingOpener opener_;
  std::shared_ptr<protect::m365backup::onedrive::testdata::Lines> lines_ =
      std::make_shared<protect::m365backup::onedrive::testdata::Lines>();
  std::unique_ptr<Scheduler> sched_;
};

TEST_F(SchedulerTest, ADailyTaskIsDueAtItsTimeAndRecordsTheCheckTime) {
  auto t = Scheduled(Daily(120), At(kMar9, 2h + 20s));
  const std::string id = tvorm::ToString(t.id);
  // With the last trigger at 02:00:20 on 9 March the next time is 02:00 on the 10th. Thirty
  // seconds earlier the task is not due; at exactly 02:00 it is, so the bound is inclusive.
  EXPECT_TRUE(CheckAt(At(kMar10, 1h + 59min + 30s)).empty());
  EXPECT_EQ(LastTrigger(t), At(kMar9, 2h + 20s));
  EXPECT_EQ(CheckAt(At(kMar10, 2h)), std::vector<std::string>{id});
  EXPECT_EQ(LastTrigger(t), At(kMar10, 2h));
  // Not again the same day.
  EXPECT_TRUE(CheckAt(At(kMar10, 2h + 30s)).empty());
  EXPECT_TRUE(lines_->Has("executing scheduled backup for task " + id));
}

// Without a usable last trigger the check looks back a limited time: at 02:10 it still finds
// 02:00, at 02:20 it no longer does. A last trigger in the future counts as unusable; taken
// literally, 05:00 would put the next firing at 02:00 on the following day.
TEST_F(SchedulerTest, ATaskWithoutLastTriggerIsJudgedFromALookBack) {
  struct Case {
    std::string name;
    std::optional<Time> last;
    Time now;
    bool due;
  };
  const std::vector<Case> cases = {
      {"created ten minutes after the time", std::nullopt, At(kMar10, 2h + 10min), true},
      {"created twenty minutes after the time", std::nullopt, At(kMar10, 2h + 20min), false},
      {"last trigger in the future", At(kMar10, 5h), At(kMar10, 2h + 5min), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row needs an empty table. The second row's task stays without a last trigger, so at the
    // third row's 02:05 it would be due too and make the count 2.
    ExecScript("TRUNCATE m365_backup_tasks CASCADE");
    auto t = Scheduled(Daily(120), c.last);
    EXPECT_EQ(CheckAt(c.now).size(), c.due ? 1u : 0u);
  }
}

TEST_F(SchedulerTest, AWindowScheduleMissedWhileDownFiresOnceThenFollowsItsGrid) {
  // The grid runs hourly from 00:00 to 23:00. After a last trigger at 01:00, the times 02:00 to
  // 05:00 have all passed by 05:00:10, yet one backup is requested. That check becomes the last
  // trigger, and the next request is expected from 06:00 on.
  Schedule s{.type = "daily",
             .time_window = ScheduleWindow{.start = Minutes{0}, .end = Minutes{23 * 60}, .interval = Minutes{60}}};
  auto t = Scheduled(s, At(kMar10, 1h));
  EXPECT_EQ(CheckAt(At(kMar10, 5h + 10s)).size(), 1u);
  EXPECT_TRUE(CheckAt(At(kMar10, 5h + 40s)).empty());
  EXPECT_TRUE(CheckAt(At(kMar10, 5h + 59min + 50s)).empty());
  EXPECT_EQ(CheckAt(At(kMar10, 6h + 20s)).size(), 1u);
}

TEST_F(SchedulerTest, DeletedAndUnscheduledTasksAreNeverOpened) {
  // A schedule at midnight checked at 00:01 would be due, so only the deletion mark keeps this
  // task out. The empty `opened` list shows that it is passed over before an open is even tried.
  auto deleted = Scheduled(Daily(0), std::nullopt);
  ASSERT_TRUE(Store().MarkTaskLocalDeleted(tvorm::ToString(deleted.id), false));
  MakeTask("tenant-1", "No schedule");
  EXPECT_TRUE(CheckAt(At(kMar10, 0h + 1min)).empty());
  EXPECT_TRUE(opener_.opened.empty());
}

TEST_F(SchedulerTest, ATaskThatCannotBeOpenedOrTriggeredKeepsItsLastTriggerAndIsRetried) {
  auto closed = Scheduled(Daily(120), At(kMar9, 2h));
  auto refusing = Scheduled(Daily(120), At(kMar9, 2h));
  auto fine = Scheduled(Daily(120), At(kMar9, 2h));
  opener_.fail_open.insert(tvorm::ToString(closed.id));
  opener_.fail_trigger.insert(tvorm::ToString(refusing.id));
  // All three tasks are due. A failed open and a failed trigger neither end the check nor turn its
  // status into an error, so the third task still gets its backup.
  EXPECT_EQ(CheckAt(At(kMar10, 2h + 1min)), std::vector<std::string>{tvorm::ToString(fine.id)});
  EXPECT_EQ(LastTrigger(closed), At(kMar9, 2h));
  EXPECT_EQ(LastTrigger(refusing), At(kMar9, 2h));
  EXPECT_TRUE(lines_->Has("execute scheduled backup for task " + tvorm::ToString(closed.id) + " failed: open task:"));
  EXPECT_TRUE(lines_->Has("failed: trigger backup: no states"));
  // The pool is back: the next check fires it.
  opener_.fail_open.clear();
  // The refusing task is due again but still fails, and the fine one already has 02:01 of this day
  // as its last trigger, so just the reopened task appears.
  EXPECT_EQ(CheckAt(At(kMar10, 2h + 1min + 30s)), std::vector<std::string>{tvorm::ToString(closed.id)});
  EXPECT_EQ(LastTrigger(closed), At(kMar10, 2h + 1min + 30s));
}

// Ticks the test hands out one at a time.
class Ticks {
 public:
  // Consumes one tick, or returns false when the context ends, as wait_tick requires. Ticks are
  // counted, so two handed out in a row allow two checks.
  bool Wait(const pellix::Context& ctx) {
    std::unique_lock lock(mu_);
    if (!pellix::Wait(ctx, cv_, lock, [&] { return pending_ > 0; })) return false;
    --pending_;
    return true;
  }
  void Tick() {
    std::lock_guard lock(mu_);
    ++pending_;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  int pending_ = 0;
};

TEST_F(SchedulerTest, TheLoopChecksOnEachTickAndStopJoinsIt) {
  auto t = Scheduled(Daily(120), At(kMar9, 2h));
  Ticks ticks;
  // Set before Start, because the loop's thread reads now_ without a lock.
  now_ = At(kMar10, 3h);
  // Declared after `ticks`, which its wait captures by reference, so it is destroyed first.
  Scheduler loop(Store(), opener_, pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, lines_),
                 SchedulerOptions{.now = [this] { return now_; },
                                  .wait_tick = [&](const pellix::Context& ctx) { return ticks.Wait(ctx); }});
  loop.Start();
  // Nothing before the first tick.
  {
    std::lock_guard lock(opener_.mu);
    EXPECT_TRUE(opener_.triggered.empty());
  }
  ticks.Tick();
  {
    std::unique_lock lock(opener_.mu);
    ASSERT_TRUE(opener_.cv.wait_for(lock, 60s, [&] { return opener_.triggered.size() == 1; }));
  }
  // The opener signals from inside the trigger, before the scheduler records the last trigger
  // time. Stop waits for the running check, so the read below sees the finished write.
  loop.Stop();
  EXPECT_TRUE(lines_->Has("backup scheduler started"));
  EXPECT_TRUE(lines_->Has("scheduler stopped"));
  EXPECT_EQ(LastTrigger(t), At(kMar10, 3h));
}

}  // namespace
}  // namespace tavix::m365backup::taskrun
