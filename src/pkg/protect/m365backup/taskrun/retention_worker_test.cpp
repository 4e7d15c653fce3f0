// The retention rules (count and days, GFS selections, Sunday-based week labels) as
// tables, and the retention worker against real PostgreSQL with a recording stand-in of
// the engines' retention managers.
#include "pkg/protect/m365backup/taskrun/retention_worker.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>

#include <date/date.h>
#include <date/tz.h>

#include "pellix/testing/eventually.h"
#include "pkg/protect/m365backup/onedrive/backup_fixture_test.h"
#include "pkg/protect/m365backup/store_testing.h"
#include "pkg/tvorm/codec.h"
#include "pkg/tvorm/orm.h"

namespace tavix::m365backup::taskrun {
namespace {

using namespace std::chrono_literals;
using date::operator""_y;
using Versions = std::vector<std::uint64_t>;

const date::time_zone* Utc() { return date::locate_zone("UTC"); }
Time At(date::year_month_day d, std::chrono::seconds clock = 12h) {
  return std::chrono::time_point_cast<std::chrono::microseconds>(date::sys_days(d) + clock);
}

// Snapshots newest first from (version, created) pairs given in any order.
std::vector<Snapshot> Snaps(std::vector<std::pair<std::uint64_t, Time>> v) {
  // Sorted by version, not by time, so the list is newest first only if callers give creation
  // times that rise with the version.
  std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<Snapshot> out;
  for (const auto& [ver, at] : v) out.push_back(Snapshot{.version = ver, .created_at = at});
  return out;
}
// Versions 1..n, version i made i days after `first`.
std::vector<Snapshot> Daily(int n, Time first) {
  std::vector<std::pair<std::uint64_t, Time>> v;
  // Version 1 lies at `first` itself: Daily(10, now - 10 days) puts version 10 one day and version
  // 5 six days before now.
  for (int i = 1; i <= n; ++i) v.emplace_back(i, first + std::chrono::days(i - 1));
  return Snaps(v);
}

TEST(RetentionRulesTest, CountAndDayRuleGiveTheCutOff) {
  const Time now = At(2026_y / 3 / 20);
  struct Case {
    std::string name;
    int keep_count, keep_days;
    std::vector<Snapshot> snaps;
    std::optional<std::uint64_t> cutoff;
  };
  // With ten versions, count 3 stops at position 2, version 8; count 0 is raised to 1 and stops at
  // version 10; count 20 is lowered to 10, the whole list, so there is no cut-off. In the day
  // cases a creation time must lie after now - 7 days: version 5 of the daily list is 6 days old
  // and held, while version 4 is exactly 7 days old.
  const std::vector<Case> cases = {
      {"three of ten", 3, 0, Daily(10, now - std::chrono::days(30)), 8},
      {"count zero keeps one", 0, 0, Daily(10, now - std::chrono::days(30)), 10},
      {"count above the list keeps all", 20, 0, Daily(10, now - std::chrono::days(30)), std::nullopt},
      // Daily versions up to yesterday: the last seven 24-hour periods hold versions 4..10.
      {"days reach past the count", 2, 7, Daily(10, now - std::chrono::days(10)), 5},
      {"two yesterday, the rest older than the day limit", 2, 7,
       Snaps({{1, now - std::chrono::days(30)}, {2, now - std::chrono::days(20)}, {3, now - 26h}, {4, now - 25h}}), 3},
      {"one second inside the limit stays", 1, 7,
       Snaps({{3, now - 1h}, {2, now - std::chrono::days(7) + 1s}, {1, now - std::chrono::days(9)}}), 2},
      {"exactly at the limit is not held", 1, 7,
       Snaps({{3, now - 1h}, {2, now - std::chrono::days(7)}, {1, now - std::chrono::days(9)}}), 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EvaluateRetentionPolicy(c.keep_count, c.keep_days, c.snaps, now), c.cutoff);
  }
}

// A week belongs to the year of its Sunday. 28 December 2025 to 3 January 2026 therefore share one
// label, and 2026-W01 starts on 4 January, the first Sunday of 2026. The year 2023 itself begins
// on a Sunday, so 1 January is already in week 1.
TEST(RetentionRulesTest, SundayWeekLabels) {
  const std::vector<std::pair<date::year_month_day, std::string>> cases = {
      {2025_y / 12 / 28, "2025-W52"}, {2026_y / 1 / 1, "2025-W52"}, {2026_y / 1 / 3, "2025-W52"},
      {2026_y / 1 / 4, "2026-W01"},   {2026_y / 1 / 10, "2026-W01"}, {2026_y / 1 / 11, "2026-W02"},
      {2023_y / 1 / 1, "2023-W01"},
  };
  for (const auto& [day, label] : cases) {
    EXPECT_EQ(GetSundayWeek(At(day), Utc()), label) << static_cast<int>(day.year()) << "-"
                                                      << static_cast<unsigned>(day.month()) << "-"
                                                      << static_cast<unsigned>(day.day());
  }
}

// The label is worked out from the local day, so one instant can fall into different weeks in two
// zones, and a day of 23 or 25 hours must not shift the count.
TEST(RetentionRulesTest, WeeksFollowTheLocalCalendarAcrossZonesAndDaylightSaving) {
  const date::time_zone* berlin = date::locate_zone("Europe/Berlin");
  const date::time_zone* new_york = date::locate_zone("America/New_York");
  // Saturday 3 January 2026 23:30 UTC is already Sunday 4 January 00:30 in Berlin.
  const Time late_saturday_utc = At(2026_y / 1 / 3, 23h + 30min);
  EXPECT_EQ(GetSundayWeek(late_saturday_utc, Utc()), "2025-W52");
  EXPECT_EQ(GetSundayWeek(late_saturday_utc, berlin), "2026-W01");
  // Sunday 15 March 2026 in New York, a week after the clocks went forward: every hour
  // of that Sunday carries the same label, ten weeks after Sunday 4 January.
  for (auto local : {30min, 1h + 30min, 23h + 30min}) {
    // to_sys needs no choice here: the clocks changed on 8 March, so these three times exist
    // exactly once on the 15th.
    const Time t = std::chrono::time_point_cast<std::chrono::microseconds>(
        new_york->to_sys(date::local_days(2026_y / 3 / 15) + local));
    EXPECT_EQ(GetSundayWeek(t, new_york), "2026-W11") << date::format("%F %T", t);
  }

  // GFS weeks 1 on Wednesday 7 January keeps the newest version of the local week.
  const Time now = At(2026_y / 1 / 7, 12h);
  // In Berlin, version 1 is at 23:30 on Saturday and version 2 at 00:30 on Sunday. A week before
  // now is in 2025-W52 in both zones, so a version needs a later label: version 2 has 2026-W01 in
  // Berlin, but in UTC both are still in 2025-W52 and nothing is kept.
  const auto snaps = Snaps({{1, At(2026_y / 1 / 3, 22h + 30min)}, {2, late_saturday_utc}});
  EXPECT_EQ(GetGFSVersions(GFSPolicy{.weeks = 1}, snaps, now, berlin), Versions{2});
  EXPECT_EQ(GetGFSVersions(GFSPolicy{.weeks = 1}, snaps, now, Utc()), Versions{});
  // Years 1 on New Year's night: 00:30 in Berlin is still 2025 in UTC.
  const Time new_year = At(2025_y / 12 / 31, 23h + 30min);
  // In Berlin these are 23:00 on 31 December 2025 and 00:10 on 1 January 2026, and now is already
  // in 2026. One year admits 2026 alone; two years admit 2025 too, where version 1 is the newest.
  const auto around = Snaps({{1, At(2025_y / 12 / 31, 22h)}, {2, At(2025_y / 12 / 31, 23h + 10min)}});
  EXPECT_EQ(GetGFSVersions(GFSPolicy{.years = 1}, around, new_year, berlin), Versions{2});
  EXPECT_EQ(GetGFSVersions(GFSPolicy{.years = 2}, around, new_year, berlin), (Versions{1, 2}));
}

TEST(RetentionRulesTest, GfsSelectionsKeepTheNewestVersionOfEachPeriod) {
  // Wednesday 7 January 2026: the week began on Sunday 4 January.
  const Time now = At(2026_y / 1 / 7, 18h);
  const auto snaps = Snaps({{1, At(2025_y / 6 / 1)},
                            {2, At(2025_y / 12 / 30)},
                            {3, At(2026_y / 1 / 3)},
                            {4, At(2026_y / 1 / 4, 9h)},
                            {5, At(2026_y / 1 / 5, 9h)},
                            {6, At(2026_y / 1 / 5, 17h)},
                            {7, At(2026_y / 1 / 7, 8h)}});
  struct Case {
    std::string name;
    GFSPolicy gfs;
    Versions want;
  };
  // One week back is 2025-W52, so versions 4 to 7 of 2026-W01 compete and 7 wins; two weeks back
  // is 2025-W51, which lets in 2025-W52 with version 3. For 3 days the window opens on 4 January
  // at 18:00, so version 4 of 09:00 that day is out, and 6 beats 5 on 5 January. The last case
  // joins {6, 7}, {3, 7} and {2, 7}.
  const std::vector<Case> cases = {
      {"weeks 1: only the current week's newest", {.weeks = 1}, {7}},
      {"weeks 2: also the week of 28 December", {.weeks = 2}, {3, 7}},
      {"days 3: newest of each of the dates since 4 January 18:00", {.days = 3}, {6, 7}},
      {"months 1: newest of each month after 7 December", {.months = 1}, {2, 7}},
      {"years 2: newest of 2026 and of 2025", {.years = 2}, {2, 7}},
      {"union without duplicates", {.days = 3, .weeks = 2, .years = 2}, {2, 3, 6, 7}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(GetGFSVersions(c.gfs, snaps, now, Utc()), c.want);
  }
}

// ---- The worker ------------------------------------------------------------------------

struct Recorded {
  // Ranges deleted without error, in call order; a range that was told to fail is not noted.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  int closes = 0;
  std::map<std::string, std::int64_t> sizes;
};

// Plays the engine. It notes its calls in a Recorded that belongs to RecordingTasks, because the
// worker destroys the manager when it is done with a user-service. fail_at is compared with the
// lower bound of a range, not with a version to delete.
class RecordingRetention final : public ServiceRetentionManager {
 public:
  RecordingRetention(Recorded& r, std::mutex& mu, std::optional<std::uint64_t> fail_at)
      : r_(r), mu_(mu), fail_at_(fail_at) {}
  pellix::Status DeleteDataInVersionRange(const pellix::Context& ctx, std::uint64_t lower,
                                          std::uint64_t upper) override {
    PX_TRY(ctx.Check());
    std::lock_guard lock(mu_);
    if (fail_at_ && *fail_at_ == lower) return pellix::Fail(pellix::Error("disk error"));
    r_.ranges.emplace_back(lower, upper);
    return pellix::Ok();
  }
  // A fixed value other than 0, so the stored size shows whether the worker recomputed it.
  pellix::Result<std::int64_t> GetTotalSize() override { return 4242; }
  pellix::Status Close() override {
    std::lock_guard lock(mu_);
    ++r_.closes;
    return pellix::Ok();
  }

 private:
  Recorded& r_;
  std::mutex& mu_;
  std::optional<std::uint64_t> fail_at_;
};

class RecordingTasks final : public RetentionTaskOpener {
 public:
  class Open final : public RetentionTask {
   public:
    Open(RecordingTasks& o, TaskDB view) : o_(o), view_(std::move(view)) {}
    pellix::Result<std::unique_ptr<ServiceRetentionManager>> GetServiceRetentionManager(const pellix::Context&,
                                                                                       std::string_view,
                                                                                       M365Service) override {
      // A new manager per call, all writing to the same rec. fail_range_at is copied here, so a
      // change reaches only managers opened later.
      return std::make_unique<RecordingRetention>(o_.rec, o_.mu, o_.fail_range_at);
    }
    pellix::Status DeleteSnapshotsByVersions(const BackupID& id, const std::vector<std::uint64_t>& v) override {
      return view_.DeleteSnapshotsByVersions(id.entity_type, id.entity_id, id.service, v);
    }
    pellix::Status UpdateTotalSize(const BackupID& id, std::int64_t size) override {
      return view_.UpdateTotalSize(id.entity_type, id.entity_id, id.service, size);
    }

   private:
    RecordingTasks& o_;
    TaskDB view_;
  };

  explicit RecordingTasks(std::shared_ptr<pellix::database::Service> db) : db_(std::move(db)) {}
  pellix::Result<std::shared_ptr<RetentionTask>> OpenTask(std::string_view id) override {
    std::lock_guard lock(mu);
    // Noted before the failure switch, so a refused open counts as an attempt too.
    opened.emplace_back(id);
    if (fail_open) return pellix::Fail(pellix::Error("storage pool is not ready"));
    auto uuid = tvorm::ParseUuid(id);
    if (!uuid) return pellix::Fail(uuid.error());
    return std::make_shared<Open>(*this, TaskDB(db_, *uuid));
  }

  std::mutex mu;
  Recorded rec;
  std::vector<std::string> opened;
  bool fail_open = false;
  std::optional<std::uint64_t> fail_range_at;

 private:
  std::shared_ptr<pellix::database::Service> db_;
};

// Runs the worker against the test database with a clock the test sets and UTC periods. worker_ is
// never started: tests call EnforceRetentionForAllTasks on it directly, so the pass runs on their
// own thread. The two tests of Start build a worker of their own.
class RetentionWorkerTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    tasks_ = std::make_unique<RecordingTasks>(Db());
    worker_ = std::make_unique<RetentionWorker>(
        Store(), *tasks_, pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, lines_),
        RetentionWorkerOptions{.now = [this] { return now_; }, .wait_tick = {}, .zone = Utc()});
  }
  void TearDown() override {
    // The worker holds a reference to the store, so it goes before the store is torn down.
    worker_.reset();
    StoreTest::TearDown();
  }

  M365BackupTask TaskWith(std::optional<RetentionPolicy> policy) {
    M365BackupTask t = MakeTask("tenant-1", "Kept");
    t.retention_policy = policy;
    EXPECT_TRUE(Store().UpdateTask(t));
    return t;
  }
  // A drive state of u1 with versions 1..n, version i made i hours after `first`.
  BackupState WithVersions(const M365BackupTask& t, int n, Time first, std::string user = "u1") {
    BackupState s = InsertState(t.id, user, M365Service::kDrive);
    auto conn = Db()->Acquire(Ctx());
    EXPECT_TRUE(conn);
    for (int i = 1; i <= n; ++i) {
      Snapshot snap{.backup_state_id = s.id, .version = static_cast<std::uint64_t>(i),
                    .created_at = first + std::chrono::hours(i)};
      EXPECT_TRUE(tvorm::Insert(*conn, SnapshotTable(), snap));
    }
    return s;
  }
  Versions Left(const M365BackupTask& t, const std::string& user = "u1") {
    auto snaps = TaskDB(Db(), t.id).ListSnapshots(EntityType::kUser, user, M365Service::kDrive);
    EXPECT_TRUE(snaps);
    Versions out;
    if (snaps) {
      for (const auto& s : *snaps) out.push_back(s.version);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  std::int64_t TotalSize(const M365BackupTask& t, const std::string& user = "u1") {
    auto s = TaskDB(Db(), t.id).GetUserBackupState(user, M365Service::kDrive);
    EXPECT_TRUE(s);
    // -1 is neither the 0 of an untouched state nor the 4242 of a recomputed one, so a failed read
    // cannot pass for a result.
    return s ? s->total_size : -1;
  }

  Time now_ = At(2026_y / 3 / 20);
  std::unique_ptr<RecordingTasks> tasks_;
  std::shared_ptr<protect::m365backup::onedrive::testdata::Lines> lines_ =
      std::make_shared<protect::m365backup::onedrive::testdata::Lines>();
  std::unique_ptr<RetentionWorker> worker_;
};

TEST_F(RetentionWorkerTest, KeepCountDeletesTheOldestVersionsAndRecomputesTheSize) {
  auto t = TaskWith(RetentionPolicy{.keep_count = 3});
  WithVersions(t, 10, now_ - std::chrono::days(30));
  ASSERT_TRUE(worker_->EnforceRetentionForAllTasks());
  EXPECT_EQ(Left(t), (Versions{8, 9, 10}));
  // The cut-off is version 8, so kept is {0, 8, 9, 10}: the seven versions below go in the single
  // range (0, 8), and the empty gaps between 8, 9 and 10 cause no call.
  EXPECT_EQ(tasks_->rec.ranges, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 8}}));
  EXPECT_EQ(tasks_->rec.closes, 1);
  EXPECT_EQ(TotalSize(t), 4242);
  EXPECT_TRUE(lines_->Has("retention enforcement completed: tasks=1, deletions=1, errors=0"));
}

TEST_F(RetentionWorkerTest, ProtectionLocksSplitTheDeletionIntoRangesAroundProtectedVersions) {
  auto t = TaskWith(RetentionPolicy{.keep_count = 2});
  const Time first = now_ - std::chrono::days(30);
  WithVersions(t, 10, first);
  // Between versions 4 and 5 (protects 4), exactly at version 7, and before version 1.
  ASSERT_TRUE(Store().CreateProtectionLock(tvorm::ToString(t.id), first + 4h + 30min));
  ASSERT_TRUE(Store().CreateProtectionLock(tvorm::ToString(t.id), first + 7h));
  ASSERT_TRUE(Store().CreateProtectionLock(tvorm::ToString(t.id), first - 1h));
  ASSERT_TRUE(worker_->EnforceRetentionForAllTasks());
  EXPECT_EQ(Left(t), (Versions{4, 7, 9, 10}));
  // Count 2 sets the cut-off at version 9; with 4 and 7 protected, kept is {0, 4, 7, 9, 10}.
  // Neighbouring ranges share a protected version as their open end, and (9, 10) holds nothing to
  // delete.
  EXPECT_EQ(tasks_->rec.ranges, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 4}, {4, 7}, {7, 9}}));
}

TEST_F(RetentionWorkerTest, GfsOnlyKeepsTheNewestPlusTheSelectedVersions) {
  // Versions one day apart up to yesterday; keep the newest of each of the last 3 dates.
  auto t = TaskWith(RetentionPolicy{.keep_count = 0, .gfs = GFSPolicy{.days = 3}});
  BackupState s = InsertState(t.id, "u1", M365Service::kDrive);
  auto conn = Db()->Acquire(Ctx());
  ASSERT_TRUE(conn);
  for (int i = 1; i <= 6; ++i) {
    Snapshot snap{.backup_state_id = s.id, .version = static_cast<std::uint64_t>(i),
                  .created_at = now_ - std::chrono::days(7 - i)};
    ASSERT_TRUE(tvorm::Insert(*conn, SnapshotTable(), snap));
  }
  // Count 0 still keeps the newest, so the cut-off is 6 and versions 1 to 5 are candidates.
  // Version 4 is exactly 3 days old, and the start of the day window is inclusive, so it stays.
  ASSERT_TRUE(worker_->EnforceRetentionForAllTasks());
  // Versions 4, 5, 6 lie on the last three dates (6 is the newest anyway).
  EXPECT_EQ(Left(t), (Versions{4, 5, 6}));
}

TEST_F(RetentionWorkerTest, TasksWithoutPolicyOrDeletedLocallyAreNotTouched) {
  auto none = TaskWith(std::nullopt);
  WithVersions(none, 5, now_ - std::chrono::days(30));
  // A policy with no rule set is treated as no policy; otherwise the count of 0 would be raised to
  // 1 and all but the newest version deleted.
  auto zero = TaskWith(RetentionPolicy{});
  WithVersions(zero, 5, now_ - std::chrono::days(30));
  auto gone = TaskWith(RetentionPolicy{.keep_count = 1});
  WithVersions(gone, 5, now_ - std::chrono::days(30));
  ASSERT_TRUE(Store().MarkTaskLocalDeleted(tvorm::ToString(gone.id), false));
  ASSERT_TRUE(worker_->EnforceRetentionForAllTasks());
  // A task is opened only when a version has to go. The locally deleted task has four versions
  // beyond its count of 1, so an empty list shows that the pass left it out.
  EXPECT_TRUE(tasks_->opened.empty());
  EXPECT_EQ(Left(none).size(), 5u);
  EXPECT_EQ(Left(zero).size(), 5u);
}

// Three passes over the same rows, so a later one starts from what the one before left. For u1
// kept is {0, 4, 9, 10}, which gives the ranges (0, 4) and (4, 9); for u2 it is {0, 2, 3}, with
// version 1 alone to delete.
TEST_F(RetentionWorkerTest, FailuresAreCountedPerStateAndLeaveLaterRangesForTheNextPass) {
  auto t = TaskWith(RetentionPolicy{.keep_count = 2});
  const Time first = now_ - std::chrono::days(30);
  WithVersions(t, 10, first);
  WithVersions(t, 3, first, "u2");
  ASSERT_TRUE(Store().CreateProtectionLock(tvorm::ToString(t.id), first + 4h));
  // The task cannot be opened: nothing goes, both states with something to delete fail.
  tasks_->fail_open = true;
  // The pass itself reports success: failures of single states show only in the log and the error
  // count.
  ASSERT_TRUE(worker_->EnforceRetentionForAllTasks());
  EXPECT_EQ(Left(t).size(), 10u);
  EXPECT_TRUE(lines_->Has("retention enforcement completed: tasks=1, deletions=0, errors=2"));
  EXPECT_TRUE(lines_->Has("failed to enforce retention for task " + tvorm::ToString(t.id)));

  // The range above version 4 fails: the first range is deleted, the rest stays, and the
  // size is not recomputed.
  tasks_->fail_open = false;
  tasks_->fail_range_at = 4;
  ASSERT_TRUE(worker_->EnforceRetentionForAllTasks());
  EXPECT_EQ(Left(t), (Versions{4, 5, 6, 7, 8, 9, 10}));
  EXPECT_EQ(TotalSize(t), 0);
  // The next pass finishes.
  tasks_->fail_range_at.reset();
  ASSERT_TRUE(worker_->EnforceRetentionForAllTasks());
  EXPECT_EQ(Left(t), (Versions{4, 9, 10}));
  EXPECT_EQ(TotalSize(t), 4242);
  // None in the first pass, where opening failed; two in the second, for u1 with its failed range
  // and for u2; one in the third, as u2 has nothing left to delete.
  EXPECT_EQ(tasks_->rec.closes, 3);  // every opened manager was closed
}

TEST_F(RetentionWorkerTest, StartRunsAPassAtOnceAndStopJoinsTheLoop) {
  auto t = TaskWith(RetentionPolicy{.keep_count = 1});
  WithVersions(t, 3, now_ - std::chrono::days(30));
  // mu, cv and waits are declared before `loop`, so they outlive it: its wait_tick uses them by
  // reference until the loop is joined.
  std::mutex mu;
  std::condition_variable_any cv;
  int waits = 0;
  RetentionWorker loop(Store(), *tasks_, pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, lines_),
                       RetentionWorkerOptions{.now = [this] { return now_; },
                                              .wait_tick =
                                                  [&](const pellix::Context& ctx) {
                                                    std::unique_lock lock(mu);
                                                    // Reached after the first pass has returned, so
                                                    // waits == 1 tells the test that the pass is over.
                                                    ++waits;
                                                    cv.notify_all();
                                                    (void)pellix::Wait(ctx, cv, lock, [] { return false; });
                                                    // The predicate above never holds, so the wait ends
                                                    // with the context, and false then lets Run leave
                                                    // its loop.
                                                    return false;
                                                  },
                                              .zone = Utc()});
  loop.Start();
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return waits == 1; }));
  }
  EXPECT_EQ(Left(t), (Versions{3}));
  loop.Stop();
  EXPECT_TRUE(lines_->Has("retention worker started"));
  EXPECT_TRUE(lines_->Has("retention worker stopped"));
  // A stopped worker's pass fails at once.
  EXPECT_FALSE(loop.EnforceRetentionForAllTasks());
}

TEST_F(RetentionWorkerTest, WithoutItsOwnWaitThePassesRunOnTheSharedTimer) {
  auto t = TaskWith(RetentionPolicy{.keep_count = 1});
  WithVersions(t, 3, now_ - std::chrono::days(30));
  RetentionWorker loop(Store(), *tasks_, pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, lines_),
                       RetentionWorkerOptions{.now = [this] { return now_; }, .wait_tick = {}, .zone = Utc()});
  loop.Start();
  // The first pass is due at once, the next a day later.
  EXPECT_TRUE(pellix::testing::Eventually([&] { return lines_->Has("retention enforcement completed"); }));
  // The completion line is logged after the deletions, so once it has been seen the rows can be
  // read without a race.
  EXPECT_EQ(Left(t), (Versions{3}));
  loop.Stop();
  EXPECT_TRUE(lines_->Has("retention worker stopped"));
  EXPECT_FALSE(loop.EnforceRetentionForAllTasks());
}

}  // namespace
}  // namespace tavix::m365backup::taskrun
