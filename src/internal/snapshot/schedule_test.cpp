/*
 * Checks how schedules become run times, using a real cron manager whose clock stands still. The
 * fixture fixes both the current time and the zone, so expected runs can be written as literal
 * strings. Most checks go through Next, which folds a run time or an error message into one
 * string, and so one table column can hold either. ScheduleManager and the test share the same
 * cron manager, and jobs applied in one step stay visible to the next until they are unset.
 */
#include "internal/snapshot/schedule.h"

#include <gtest/gtest.h>

#include "pkg/tvorm/codec.h"

namespace tavix::snapshot {
namespace {
using namespace std::chrono_literals;

// Returns the same instant on each call and applies just the zone asked for, so the expected dates
// do not depend on the day the tests run.
class FixedClock final : public cron::TimeWrapper {
 public:
  explicit FixedClock(date::sys_time<cron::Duration> now) : now_(now) {}
  cron::Time Now(const date::time_zone* zone) const override { return cron::Time(zone, now_); }

 private:
  date::sys_time<cron::Duration> now_;
};

// Floors to whole minutes and formats in the time's own zone, for example "2025-01-15 08:00 Wed".
// The weekday is part of the text so that a wrong weekday rule is easy to spot in a failure.
std::string Wall(const cron::Time& t) {
  return date::format("%F %R %a", date::zoned_time<std::chrono::minutes>(
                                      t.get_time_zone(), std::chrono::floor<std::chrono::minutes>(t.get_sys_time())));
}

// The defaults give an enabled hourly window from 08:00 to 20:00. The tests pass an empty string
// for whichever of weekdays and monthdays they do not use.
model::SnapshotSchedule Sched(std::string weekdays, std::string monthdays, int interval = 60, bool enable = true,
                              std::string first = "08:00", std::string last = "20:00") {
  return {.interval = interval,
          .weekdays = std::move(weekdays),
          .monthdays = std::move(monthdays),
          .first_run_time = std::move(first),
          .last_run_time = std::move(last),
          .enable = enable};
}

class ScheduleManagerTest : public ::testing::Test {
 protected:
  // Wednesday 2025-01-15 06:00 UTC.
  void SetUp() override {
    const auto now = date::sys_days{date::year{2025} / 1 / 15} + 6h;
    cron_ = cron::New(pellix::logger::Discard(), {cron::WithTimeWrapper(std::make_shared<FixedClock>(now))});
    auto st = cron_->ChangeTimezone("UTC");
    // The manager may already be in UTC, in which case the change is reported as an error that the
    // setup accepts. Any other failure stops the test.
    ASSERT_TRUE(st || pellix::Is(st.error(), cron::kTimezoneAlreadySet));
    mgr_ = std::make_unique<ScheduleManager>(cron_, pellix::logger::Discard());
  }
  // Errors come back as their message, so a caller can compare a failure and a run time in the
  // same way.
  std::string Next(const model::SnapshotSchedule& s) {
    auto t = mgr_->GetNextScheduledTime(s, drive_);
    return t ? Wall(*t) : t.error().message();
  }

  std::shared_ptr<cron::Manager> cron_;
  std::unique_ptr<ScheduleManager> mgr_;
  model::Uuid drive_ = tvorm::NewUuid();
};

struct ApplyCase {
  const char* name;
  model::SnapshotSchedule schedule;
  std::string apply_error;  // "" : accepted
  std::string next;         // the next run after applying, or the failure asking for it
};

// The clock reads Wednesday 15 January, 06:00, before the default window opens. Hourly runs on
// every day therefore start the same day at 08:00, weekday 5 gives Friday the 17th, and month days
// "1,20" skip the 1st, already past, and give the 20th. "L" resolves to the 31st.
TEST_F(ScheduleManagerTest, ApplyTable) {
  const std::vector<ApplyCase> cases = {
      {"every day hourly: today's first slot", Sched("*", ""), "", "2025-01-15 08:00 Wed"},
      {"Friday only", Sched("5", ""), "", "2025-01-17 08:00 Fri"},
      {"duplicated weekday", Sched("1,1", ""),
       "failed to get cronjob for " + tvorm::ToString(drive_) + ": invalid schedule: duplicated weekday found: 1",
       "invalid schedule: duplicated weekday found: 1"},
      {"weekday out of range", Sched("7", ""), "weekday out of range", "invalid schedule: weekday out of range: 7"},
      {"last day of the month", Sched("", "L"), "", "2025-01-31 08:00 Fri"},
      {"month day 29 out of range", Sched("", "29"), "monthday out of range", "invalid schedule: monthday out of range: 29"},
      {"month days 1 and 20", Sched("", "1,20"), "", "2025-01-20 08:00 Mon"},
      {"interval 0: once a day at the first run time", Sched("*", "", 0, true, "07:30", "23:59"), "",
       "2025-01-15 07:30 Wed"},
      {"disabled: no job", Sched("*", "", 60, false), "", "snapshot schedule not enabled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case registered, so that a rejected or disabled case cannot find an
    // older job of the same drive.
    mgr_->UnsetAll();
    auto st = mgr_->ApplySchedule(drive_, c.schedule, [] {});
    if (c.apply_error.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      // The expected text may be a part of the message, because ApplySchedule puts its own prefix
      // with the drive id in front of the parser's text.
      EXPECT_NE(st.error().message().find(c.apply_error), std::string::npos) << st.error().message();
      EXPECT_TRUE(pellix::Is(st.error(), model::kInvalidSchedule));
    }
    // Asked after rejected schedules too: the query parses the schedule again and returns the
    // parser's message without that prefix.
    EXPECT_EQ(Next(c.schedule), c.next);
  }
}

TEST_F(ScheduleManagerTest, DisablingRemovesTheJobAndBadScheduleKeepsTheOld) {
  ASSERT_TRUE(mgr_->ApplySchedule(drive_, Sched("5", ""), [] {}));
  EXPECT_EQ(Next(Sched("5", "")), "2025-01-17 08:00 Fri");
  // A schedule that does not parse changes nothing.
  EXPECT_FALSE(mgr_->ApplySchedule(drive_, Sched("1,1", ""), [] {}));
  EXPECT_EQ(Next(Sched("5", "")), "2025-01-17 08:00 Fri");
  ASSERT_TRUE(mgr_->ApplySchedule(drive_, Sched("5", "", 60, false), [] {}));
  // The schedule passed here is enabled, so it gets past the enable check and the message comes
  // from the lookup of the removed job.
  EXPECT_EQ(Next(Sched("5", "")), "not found");
  EXPECT_TRUE(mgr_->UnsetSchedule(drive_));  // removing a job that is gone is no error
}

TEST_F(ScheduleManagerTest, ScheduleOfDay) {
  // Starting at 18:30, the hourly slots from 08:00 leave 19:00 and 20:00, which shows that the
  // last run time itself is included.
  const cron::Time start(date::locate_zone("UTC"), date::sys_days{date::year{2025} / 1 / 15} + 18h + 30min);
  auto slots = mgr_->ScheduleOfDay(start, Sched("*", "", 60), drive_);
  ASSERT_TRUE(slots);
  std::vector<std::string> got;
  for (const auto& t : *slots) got.push_back(Wall(t));
  EXPECT_EQ(got, (std::vector<std::string>{"2025-01-15 19:00 Wed", "2025-01-15 20:00 Wed"}));
  EXPECT_EQ(mgr_->ScheduleOfDay(start, Sched("*", "", 60, false), drive_).error().message(),
            "snapshot schedule not enabled");
  auto every_minute = mgr_->ScheduleOfDay(start, Sched("*", "", 1, true, "00:00", "23:59"), drive_);
  ASSERT_TRUE(every_minute);
  // From 18:30 to 23:59 with both ends counted: 1439 - 1110 + 1 = 330 runs.
  EXPECT_EQ(every_minute->size(), 23u * 60 + 59 - (18 * 60 + 30) + 1);
}

TEST_F(ScheduleManagerTest, TimezoneAlreadySet) {
  EXPECT_TRUE(pellix::Is(mgr_->ChangeTimezone("UTC").error(), cron::kTimezoneAlreadySet));
  EXPECT_TRUE(mgr_->ChangeTimezone("Asia/Taipei"));
}

}  // namespace
}  // namespace tavix::snapshot
