// The administrator's overviews and schedule views over PostgreSQL.
#include <date/tz.h>
#include <gtest/gtest.h>

#include "internal/snapshot/testing/quiet_deps.h"
#include "internal/model/modeltest/modeltest.h"
#include "internal/snapshot/cleaner/cleaner.h"
#include "internal/snapshot/facts_test.h"
#include "internal/snapshot/manager.h"
#include "internal/tvdc/snapshot/snapshot.h"
#include "internal/tvpath/servicepath.h"
#include "internal/tvpath/tvpathtest.h"
#include "pellix/testing/temp_dir.h"
#include "pkg/tvorm/codec.h"

namespace tavix::snapshot {
namespace {

using testing::SetUpSystem;

// Pools by id with their free share in percent.
class Pools final : public PoolSource {
 public:
  // Free share is out of 100, and the methods below turn it into usage: 5 free becomes a total of
  // 100 with 95 used.
  std::map<std::string, int> free_percent;
  pellix::Result<PoolUsage> GetStoragePool(const std::string& id) const override {
    // `at` throws on an id missing from the map instead of returning a failed result, so a test
    // may only name pools that `SetUp` has put in.
    return PoolUsage{id, 100, 100 - free_percent.at(id)};
  }
  pellix::Result<std::vector<PoolUsage>> GetAllStoragePools() const override {
    std::vector<PoolUsage> out;
    for (const auto& [id, free] : free_percent) out.push_back({id, 100, 100 - free});
    return out;
  }
  int ProvisionState(const std::string&) const override { return kProvisioned; }
  pellix::Result<std::vector<std::string>> ServicePoolIDs() const override { return std::vector<std::string>{}; }
  pellix::Status CheckPoolNotStorageFound(const std::string&) const override { return pellix::Ok(); }
};

// Deletion queue whose entries a test sets directly through `items`. The age of the oldest pending
// deletion is a constant zero, so only the names can influence a result.
class Queue final : public DeletionQueue {
 public:
  std::vector<std::string> items;
  pellix::Result<std::vector<std::string>> Items() const override { return items; }
  pellix::Result<std::chrono::nanoseconds> OldestPendingDeletionAge() const override { return std::chrono::nanoseconds{}; }
};

// The configuration service's coverage answers: the k-th path gets 100 * k unprotected
// bytes; every request is recorded.
class Coverage final : public tvdc::snapshot::CoverageSource {
 public:
  bool fail = false;
  std::vector<std::vector<std::string>> requests;
  pellix::Result<std::vector<tvdc::snapshot::Coverage>> SnapshotCoverage(const pellix::Context&,
                                                                         const std::vector<std::string>& paths) override {
    // Recorded before the failure check, so a request that fails still appears in `requests`.
    requests.push_back(paths);
    if (fail) return pellix::Fail(pellix::Error(pellix::Kind::kUnavailable, "coverage unavailable"));
    std::vector<tvdc::snapshot::Coverage> out;
    for (std::size_t i = 0; i < paths.size(); ++i) {
      // The size depends on the position in the request and not on the path: two paths get 100 and
      // 200. A test that does not know the order of the paths can therefore only rely on their
      // sum.
      out.push_back({.protected_bytes = 1, .unprotected_bytes = static_cast<std::int64_t>(100 * (i + 1))});
    }
    return out;
  }
};

// Fixture that pairs database rows with in-memory fakes. A test first fills both through `User`,
// `Drive`, `Setting` and `Snapshot`, then calls `New` for a manager that reads them. The fakes are
// held by shared pointers, so a test can still change them after the manager exists.
class OverviewTest : public model::modeltest::MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    // Starts each test from empty tables. Rows that refer to a drive, user or policy go before the
    // rows they refer to: settings before drives, and users before policies, because a user
    // carries `applied_policy_id`.
    ExecScript(
        "DELETE FROM shared_drive_snapshot_runs; DELETE FROM shared_drive_snapshots; "
        "DELETE FROM shared_drive_snapshot_settings; DELETE FROM shared_drives; "
        "DELETE FROM personal_drive_snapshot_runs; DELETE FROM personal_drive_snapshots; "
        "DELETE FROM personal_drive_snapshot_settings; DELETE FROM users; DELETE FROM policies;");
    // p1 has ample space, while p2 is low enough that the tests expect `ErrSnapshotStorageLow` for
    // each drive on it.
    pools_->free_percent = {{"p1", 50}, {"p2", 5}};
    // The host root is process-wide state, so it points into the temporary directory only for the
    // length of one test and `TearDown` sets it back to "/".
    tvpath::SetHostRoot(root_.path().string());
    tvpath::InitMultiPool(lookups_, [] { return pellix::Result<std::string>(std::string("p1")); });
  }
  // Gets the summary controller for one personal drive. The controller is reached through a
  // snapshot path, so a fresh random snapshot id fills that part; no snapshot row with this id is
  // created.
  std::unique_ptr<DriveController> Summaries(Manager& m, const std::string& user) {
    auto ph = drivepath::NewPathHelperFromMyDriveSnapshot(user, tvorm::ToString(tvorm::NewUuid()), "");
    EXPECT_TRUE(ph) << ph.error().message();
    auto c = m.DriveSummaryController(*ph);
    EXPECT_TRUE(c) << c.error().message();
    return std::move(*c);
  }
  void TearDown() override { tvpath::SetHostRoot("/"); }
  // Builds a manager over the fixture's database and fakes. Call it after the `Setting` calls,
  // because `schedules_` is read once, here; a setting added later would have a row but no
  // schedule in force. The callbacks capture `this`, so the manager must not outlive the fixture.
  std::unique_ptr<Manager> New(ManagerConfig config = {}, std::string kind = "btrfs") {
    ManagerDeps d{.db = Db(),
                  .logger = pellix::logger::Discard(),
                  .cron = cron::New(pellix::logger::Discard()),
                  .system = std::make_shared<SetUpSystem>(),
                  .pools = pools_,
                  .deletions = queue_,
                  .cleaner = cleaner::NewResourceCleaner(Db(), nullptr, pellix::logger::Discard()),  // no deletion is asked
                  .storage_kind = std::move(kind),
                  .config = config};
    d.coverage = coverage_;
    d.user_names = [this](const pellix::Context&) -> pellix::Result<std::map<model::Uuid, model::UserFullName>> {
      return names_;
    };
    // Resolves a drive's pool from the same `lookups_` that `User` and `Drive` fill, so a row
    // inserted by hand without them has no entry there.
    d.pool_of = [this](bool personal, const std::string& name) -> pellix::Result<std::string> {
      return personal ? lookups_->GetStoragePoolIDByPersonalDriveUsername(name)
                      : lookups_->GetStoragePoolIDBySharedDriveName(name);
    };
    ::tavix::snapshot::snapshottest::QuietCollaborators(d);
    auto m = std::make_unique<Manager>(std::move(d));
    // The schedules of the settings are in force, as the manager's start applies them.
    for (const auto& [id, schedule] : schedules_) EXPECT_TRUE(m->Schedules().ApplySchedule(id, schedule, [] {}));
    return m;
  }
  // Creates a policy for this user alone, because quota and pool are stored on the policy and not
  // on the user. The pool is written twice, to the policy row and to `lookups_`, and both have to
  // agree.
  model::Uuid User(const std::string& name, int quota, const std::string& pool) {
    const auto policy = tvorm::NewUuid(), id = tvorm::NewUuid();
    Exec("INSERT INTO policies (id, name, quota, storage_pool_id, enable) VALUES ($1::uuid, $2, $3, $4, true)",
         tvorm::ToString(policy), name, quota, pool);
    Exec(
        "INSERT INTO users (id, created_at, updated_at, username, applied_policy_id) VALUES ($1::uuid, now(), now(), $2, "
        "$3::uuid)",
        tvorm::ToString(id), name, tvorm::ToString(policy));
    lookups_->users[name] = pool;
    return id;
  }
  // The quota is 0, yet these drives are listed; unlike for users, a zero quota does not hide a
  // shared drive. As in `User`, the pool goes to both the row and `lookups_`.
  model::Uuid Drive(const std::string& name, const std::string& pool) {
    const auto id = tvorm::NewUuid();
    Exec("INSERT INTO shared_drives (id, quota, name, storage_pool_id) VALUES ($1::uuid, 0, $2, $3)", tvorm::ToString(id), name,
         pool);
    lookups_->shared[name] = {pool, name};
    return id;
  }
  // Adds an hourly setting for every weekday. With a 60-minute interval from 00:00 to 23:59 a full
  // day has 24 runs, 00:00 through 23:00, which the planned-run counts depend on. `paused` and
  // `max` reach only the row, while `enable` also goes into the schedule that `New` applies; a
  // paused setting thus keeps its next planned time.
  void Setting(bool personal, const model::Uuid& id, bool enable, bool paused = false, int max = 5) {
    // Only table and column names are formatted into the text, since they cannot be bound as
    // parameters; the values are bound.
    Exec(fmt::format("INSERT INTO {} (id, created_at, updated_at, schedule_interval, schedule_weekdays, schedule_monthdays, "
                     "schedule_first_run_time, schedule_last_run_time, schedule_enable, paused, max_snapshots, {}) VALUES "
                     "(gen_random_uuid(), now(), now(), 60, '*', '', '00:00', '23:59', $1, $2, $3, $4::uuid)",
                     personal ? "personal_drive_snapshot_settings" : "shared_drive_snapshot_settings",
                     personal ? "user_id" : "shared_drive_id"),
         enable, paused, max, tvorm::ToString(id));
    schedules_.emplace_back(
        id, model::SnapshotSchedule{
                .interval = 60, .weekdays = "*", .first_run_time = "00:00", .last_run_time = "23:59", .enable = enable});
  }
  // Adds a snapshot to a shared drive. An empty `worm` is turned into NULL before the cast,
  // because an empty string is not valid JSON and the cast to jsonb would fail.
  void Snapshot(const model::Uuid& drive, bool locked, const std::string& worm = "") {
    Exec(
        "INSERT INTO shared_drive_snapshots (id, created_at, updated_at, name, description, locked, worm, shared_drive_id) "
        "VALUES (gen_random_uuid(), now(), now(), 's', '', $1, NULLIF($2, '')::jsonb, $3::uuid)",
        locked, worm, tvorm::ToString(drive));
  }

  std::shared_ptr<Pools> pools_ = std::make_shared<Pools>();
  std::shared_ptr<Queue> queue_ = std::make_shared<Queue>();
  // Filled by `Setting` and applied by `New`; each entry mirrors a settings row.
  std::vector<std::pair<model::Uuid, model::SnapshotSchedule>> schedules_;
  std::shared_ptr<Coverage> coverage_ = std::make_shared<Coverage>();
  std::map<model::Uuid, model::UserFullName> names_;  // the identity service's users
  std::shared_ptr<tvpath::tvpathtest::FakeLookups> lookups_ = std::make_shared<tvpath::tvpathtest::FakeLookups>();
  pellix::testing::TempDir root_{"snapoverview"};
  pellix::Context ctx_ = pellix::Context::Background();
};

TEST_F(OverviewTest, PersonalSummaries) {
  const auto ann = User("ann", 100, "p1");
  const auto bob = User("bob", 100, "p2");
  User("cid", 0, "p1");  // quota 0: not listed
  Setting(true, ann, /*enable=*/true);
  Exec(
      "INSERT INTO personal_drive_snapshots (id, created_at, updated_at, name, description, locked, user_id) VALUES "
      "(gen_random_uuid(), now(), now(), 'a', '', true, $1::uuid), (gen_random_uuid(), now(), now(), 'b', '', false, "
      "$1::uuid)",
      tvorm::ToString(ann));
  // Both names carry ann's id with the second flag true, and both count whatever the first flag
  // is. "trash-1" belongs to no drive and must not be counted, hence 2.
  queue_->items = {tvdc::snapshot::DeferredDeletionName(false, true, ann), tvdc::snapshot::DeferredDeletionName(true, true, ann),
                   "trash-1"};
  auto list = New()->GetPersonalDriveSnapshotOverview(ctx_);
  ASSERT_TRUE(list) << list.error().message();
  std::map<model::Uuid, model::PersonalDriveSnapshotSummary> by;
  // Keyed by user so that the order of the list does not matter. The size of 2 shows that cid was
  // left out.
  for (const auto& s : *list) by[s.user_id] = s;
  ASSERT_EQ(by.size(), 2u);
  const auto& a = by[ann];
  EXPECT_EQ(a.username, "ann");
  EXPECT_EQ(a.total_count, 2);
  EXPECT_EQ(a.locked_count, 1);
  EXPECT_EQ(a.max_count, 5);
  // An all-default id stands for "no setting", and `kZeroTime` likewise for "no time"; bob's
  // checks below expect exactly these.
  EXPECT_NE(a.setting_id, model::Uuid{});
  EXPECT_NE(a.next_snapshot_time, model::kZeroTime);
  EXPECT_EQ(a.deletion_count, 2);
  EXPECT_EQ(a.pause_reason, "");
  EXPECT_FALSE(a.restoring_drive);
  EXPECT_FALSE(a.restore_trigger_disabled);
  // Without a setting and without snapshots, on a pool with 5 % free.
  const auto& b = by[bob];
  EXPECT_EQ(b.total_count, 0);
  EXPECT_EQ(b.last_snapshot_time, model::kZeroTime);
  EXPECT_EQ(b.setting_id, model::Uuid{});
  EXPECT_EQ(b.max_count, 0);
  EXPECT_EQ(b.next_snapshot_time, model::kZeroTime);
  EXPECT_EQ(b.pause_reason, "ErrSnapshotStorageLow");
  // Low space alone pauses a drive, even one without a setting.
  EXPECT_TRUE(b.paused);
  EXPECT_EQ(b.coverage_size, 0);
}

TEST_F(OverviewTest, SharedSummaries) {
  // One shared drive and its expected summary. An absent `setting` means no settings row, and an
  // empty `reason` means the drive is not paused.
  struct Case {
    std::string name;
    std::string pool;
    std::optional<std::pair<bool, bool>> setting;  // enable, paused
    std::vector<std::pair<bool, std::string>> snapshots;
    std::int64_t total, locked;
    std::string reason;
    bool next;
  };
  // Three lock documents that differ only in expiry: far ahead, already passed, and none at all.
  const std::string future = R"({"lockKind":"immutable","expiresAt":"2999-01-01T00:00:00Z"})";
  const std::string past = R"({"lockKind":"immutable","expiresAt":"2001-01-01T00:00:00Z"})";
  const std::string forever = R"({"lockKind":"immutable"})";
  // In the first case four of the five snapshots have the locked column set, but the one whose
  // lock expired in 2001 no longer counts. That leaves the future lock, the lock without expiry
  // and the plain lock without a document: 3.
  const std::vector<Case> cases = {
      {.name = "immutable locks count while they last",
       .pool = "p1",
       .setting = std::pair{true, false},
       .snapshots = {{true, future}, {true, past}, {true, forever}, {true, ""}, {false, ""}},
       .total = 5,
       .locked = 3,
       .reason = "",
       .next = true},
      {.name = "disabled schedule: no next time",
       .pool = "p1",
       .setting = std::pair{false, false},
       .total = 0,
       .locked = 0,
       .reason = "",
       .next = false},
      {.name = "paused setting",
       .pool = "p1",
       .setting = std::pair{true, true},
       .total = 0,
       .locked = 0,
       .reason = "ErrSnapshotReorganizing",
       .next = true},
      {.name = "no setting on a full pool",
       .pool = "p2",
       .total = 0,
       .locked = 0,
       .reason = "ErrSnapshotStorageLow",
       .next = false},
      {.name = "a second drive on the full pool",
       .pool = "p2",
       .setting = std::pair{true, false},
       .total = 0,
       .locked = 0,
       .reason = "ErrSnapshotStorageLow",
       .next = true},
  };
  // Maps the case name to the drive created for it, so case names must be distinct.
  std::map<std::string, model::Uuid> ids;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const auto id = Drive("d" + std::to_string(i), c.pool);
    ids[c.name] = id;
    if (c.setting) Setting(false, id, c.setting->first, c.setting->second);
    for (const auto& [locked, worm] : c.snapshots) Snapshot(id, locked, worm);
  }
  Exec("INSERT INTO shared_drives (id, quota, name, type) VALUES (gen_random_uuid(), 0, 'rb', 'backup')");  // not listed
  auto list = New()->GetSharedDriveSnapshotOverview(ctx_);
  ASSERT_TRUE(list) << list.error().message();
  // Equal sizes also prove that the backup drive inserted above is missing from the list.
  EXPECT_EQ(list->size(), cases.size());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto it = std::find_if(list->begin(), list->end(), [&](const auto& s) { return s.shared_drive_id == ids[c.name]; });
    ASSERT_NE(it, list->end());
    EXPECT_EQ(it->total_count, c.total);
    EXPECT_EQ(it->locked_count, c.locked);
    EXPECT_EQ(it->pause_reason, c.reason);
    EXPECT_EQ(it->paused, !c.reason.empty());
    EXPECT_EQ(it->next_snapshot_time != model::kZeroTime, c.next);
    EXPECT_EQ(it->setting_id != model::Uuid{}, c.setting.has_value());
    // 5 is the default of `max` in `Setting`; without a setting the limit is reported as 0.
    EXPECT_EQ(it->max_count, c.setting ? 5 : 0);
    EXPECT_EQ(it->storage_pool_id, c.pool);
    EXPECT_EQ(it->shared_drive_status, "active");
  }
}

TEST_F(OverviewTest, ScheduleWindowLimits) {
  auto m = New({.sched_overview_max_past = 7,
                .sched_overview_max_future = 7,
                .sched_overview_past = 1,
                .sched_overview_future = 1,
                .sched_busy_day_threshold = 1});
  struct Case {
    std::vector<ScheduleOverviewOption> options;
    std::string error;
  };
  // The limits are inclusive: 7 passes and 8 fails. An empty option list falls back to the
  // configured single day each way. In the last case both values are out of range and the past one
  // is reported, so it is checked first.
  const std::vector<Case> cases = {
      {{}, ""},
      {{WithPastDays(7), WithFutureDays(7)}, ""},
      {{WithPastDays(8)}, "past days 8 exceeds limit 7"},
      {{WithPastDays(-1)}, "past days -1 is lower than 0"},
      {{WithFutureDays(8)}, "future days 8 exceeds limit 7"},
      {{WithFutureDays(-1)}, "future days -1 is lower than 0"},
      {{WithPastDays(-1), WithFutureDays(9)}, "past days -1 is lower than 0"},
  };
  for (const auto& c : cases) {
    auto got = m->GetScheduleOverview(ctx_, c.options);
    if (c.error.empty()) {
      EXPECT_TRUE(got) << got.error().message();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
  // Busy days obey the same limits, with the failure wrapped in a prefix of their own.
  auto busy = m->GetScheduleBusyDays(ctx_, {WithPastDays(8)});
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message(), "get schedule busy days: past days 8 exceeds limit 7");
}

TEST_F(OverviewTest, PlannedRunsAndBusyDays) {
  const auto team = Drive("team", "p1");
  Setting(false, team, true);  // every hour, all day
  const auto ann = User("ann", 100, "p1");
  Setting(true, ann, false);  // disabled: plans nothing
  // One run a minute old and one 30 days old; with a past window of 0 days only the recent one may
  // appear.
  Exec(
      "INSERT INTO shared_drive_snapshot_runs (id, created_at, updated_at, trigger, status, error_codes, shared_drive_id) "
      "VALUES (gen_random_uuid(), now() - interval '1 minute', now(), 'schedule', 'succeeded', '', $1::uuid), "
      "(gen_random_uuid(), now() - interval '30 days', now(), 'schedule', 'succeeded', '', $1::uuid)",
      tvorm::ToString(team));
  auto m = New({.sched_overview_max_past = 7,
                .sched_overview_max_future = 7,
                .sched_overview_past = 0,
                .sched_overview_future = 0,
                .sched_busy_day_threshold = 0});
  // Future days 0: the rest of today only.
  auto today = m->GetScheduleOverview(ctx_);
  ASSERT_TRUE(today) << today.error().message();
  ASSERT_EQ(today->occurred_runs.size(), 1u) << "only runs since the window's start";
  ASSERT_TRUE(today->occurred_runs[0].shared_drive);
  EXPECT_EQ(today->occurred_runs[0].shared_drive->name, "team");
  const auto* zone = date::current_zone();
  const auto now = std::chrono::system_clock::now();
  // Days are compared in the local time zone, since the window ends with the local day and not
  // with the UTC one.
  const auto local_day = [&](model::Time t) {
    return date::floor<date::days>(date::zoned_time<model::Time::duration>(zone, t).get_local_time());
  };
  const auto today_date = local_day(std::chrono::time_point_cast<model::Time::duration>(now));
  // The list may be empty: after 23:00 local time an hourly schedule has no run left today, and
  // the loop then checks nothing.
  for (std::size_t i = 0; i < today->scheduled_runs.size(); ++i) {
    const auto& r = today->scheduled_runs[i];
    EXPECT_EQ(local_day(r.scheduled_at), today_date);
    // `now` is read after the overview was built, so a run planned between the two moments would
    // lie slightly before it; the minute allows for that.
    EXPECT_GE(r.scheduled_at, std::chrono::time_point_cast<model::Time::duration>(now) - std::chrono::minutes(1));
    ASSERT_TRUE(r.shared_drive);
    EXPECT_EQ(r.shared_drive->id, team);
    if (i > 0) {
      EXPECT_LE(today->scheduled_runs[i - 1].scheduled_at, r.scheduled_at);
    }
  }
  // Two more days: every date has 24 planned runs; threshold 0 lists each date once.
  auto more = m->GetScheduleOverview(ctx_, {WithFutureDays(2)});
  ASSERT_TRUE(more);
  // 48 is two full days of 24 runs. At 15:30, for example, today still has 8 runs, from 16:00 to
  // 23:00, and the longer view has 56.
  EXPECT_EQ(more->scheduled_runs.size(), today->scheduled_runs.size() + 48);
  auto busy = m->GetScheduleBusyDays(ctx_, {WithFutureDays(2)});
  ASSERT_TRUE(busy);
  std::map<std::string, int> days;
  for (const auto& d : *busy) days[d.date] = d.scheduled_runs;
  // Today is listed only if it has runs left, so there are 2 dates late in the evening and 3
  // otherwise.
  EXPECT_EQ(days.size(), today->scheduled_runs.empty() ? 2u : 3u);
  // Only the first date may fall short of 24, because part of today has passed. At 15:30 the
  // counts are 8, 24 and 24.
  for (const auto& [date, n] : days) EXPECT_TRUE(n == 24 || date == days.begin()->first) << date << " " << n;
  // A threshold above a day's count lists nothing.
  auto none = New({.sched_overview_max_past = 7, .sched_overview_max_future = 7, .sched_busy_day_threshold = 25})
                  ->GetScheduleBusyDays(ctx_, {WithFutureDays(2)});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(OverviewTest, DriveSummary) {
  const auto ann = User("ann", 100, "p1");
  Setting(true, ann, /*enable=*/true, /*paused=*/true, /*max=*/4);
  Exec(
      "INSERT INTO personal_drive_snapshots (id, created_at, updated_at, name, description, locked, user_id) VALUES "
      "(gen_random_uuid(), now() - interval '1 hour', now(), 'a', '', true, $1::uuid), "
      "(gen_random_uuid(), now(), now(), 'b', '', false, $1::uuid)",
      tvorm::ToString(ann));
  // The two names share ann's id and differ in the second flag, which separates personal from
  // shared drives. Only the personal one counts, so the expected count is 1.
  queue_->items = {tvdc::snapshot::DeferredDeletionName(false, true, ann),
                   tvdc::snapshot::DeferredDeletionName(false, false, ann), "trash-1"};
  struct Case {
    std::string name;
    std::string kind;
    bool fail_coverage = false;
    std::string error;
    std::int64_t coverage = 0;
  };
  const std::vector<Case> cases = {
      {.name = "btrfs: no coverage asked", .kind = "btrfs"},
      {.name = "zfs: the drive's unprotected bytes", .kind = "ZFS", .coverage = 100},
      {.name = "zfs, coverage unavailable",
       .kind = "ZFS",
       .fail_coverage = true,
       .error = "get drive storage info: coverage unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // `coverage_` is shared by the managers of all cases, so its state is reset before each one.
    coverage_->fail = c.fail_coverage;
    coverage_->requests.clear();
    auto m = New({}, c.kind);
    auto got = Summaries(*m, "ann")->GetSnapshotSummary(ctx_);
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
      // In the failing case there is no summary to check. For a single drive a coverage failure
      // fails the whole call, whereas the shared drive overview keeps its list and reports 0.
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->total_count, 2);
    EXPECT_EQ(got->locked_count, 1);
    EXPECT_EQ(got->max_count, 4);
    EXPECT_NE(got->setting_id, model::Uuid{});
    EXPECT_NE(got->next_snapshot_time, model::kZeroTime);
    EXPECT_NE(got->last_snapshot_time, model::kZeroTime);
    EXPECT_EQ(got->pause_reason, "ErrSnapshotReorganizing");
    EXPECT_TRUE(got->paused);
    EXPECT_EQ(got->deletion_count, 1) << "the personal drive's own";
    EXPECT_FALSE(got->restoring_drive);
    EXPECT_FALSE(got->restore_trigger_disabled);
    EXPECT_EQ(got->coverage_size, c.coverage);
    EXPECT_EQ(coverage_->requests.size(), c.kind == "ZFS" ? 1u : 0u);
  }
  // A drive without a setting has no summary.
  User("bob", 100, "p1");
  // The temporary manager lives until the end of the full statement, so it is still there while
  // the controller answers.
  auto none = Summaries(*New(), "bob")->GetSnapshotSummary(ctx_);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "snapshot setting: not found");
}

TEST_F(OverviewTest, CoverageOfTheDrivesWithASettingInOneRequestPerPool) {
  const auto a = Drive("alpha", "p1");
  const auto b = Drive("beta", "p1");
  const auto c = Drive("gamma", "p2");
  Drive("nosetting", "p1");
  Setting(false, a, true);
  // A disabled setting still counts as a setting, so beta's coverage is asked for as well.
  Setting(false, b, false);
  Setting(false, c, true);
  auto list = New({}, "ZFS")->GetSharedDriveSnapshotOverview(ctx_);
  ASSERT_TRUE(list) << list.error().message();
  std::map<std::string, std::int64_t> sizes;
  for (const auto& s : *list) sizes[s.shared_drive_name] = s.coverage_size;
  // Gamma is the only path in p2's request and therefore gets the first answer, 100.
  EXPECT_EQ(sizes["gamma"], 100);
  EXPECT_EQ(sizes["nosetting"], 0);
  ASSERT_EQ(coverage_->requests.size(), 2u) << "one request per pool";
  std::size_t paths = 0;
  for (const auto& r : coverage_->requests) paths += r.size();
  EXPECT_EQ(paths, 3u) << "the drive without a setting is not asked";
  // Alpha and beta share p1's request: 100 and 200 bytes in the order they were sent.
  std::int64_t p1 = 0;
  // Which of alpha and beta was sent first is left open, so only the sum 100 + 200 is checked.
  for (const auto& s : *list) {
    if (s.storage_pool_id == "p1" && s.setting_id != model::Uuid{}) p1 += s.coverage_size;
  }
  EXPECT_EQ(p1, 300);

  // A failing service leaves the sizes at 0 and the list whole.
  coverage_->fail = true;
  auto failed = New({}, "ZFS")->GetSharedDriveSnapshotOverview(ctx_);
  ASSERT_TRUE(failed);
  for (const auto& s : *failed) EXPECT_EQ(s.coverage_size, 0);
  // Not ZFS: nothing is asked.
  coverage_->requests.clear();
  // The kind is compared with its case: "zfs" in lower case is not taken as ZFS.
  ASSERT_TRUE(New({}, "zfs")->GetSharedDriveSnapshotOverview(ctx_));
  EXPECT_TRUE(coverage_->requests.empty());
}

TEST_F(OverviewTest, RecordedRunsCarryTheirUsersAndDrives) {
  const auto ann = User("ann", 100, "p1");
  const auto gone = tvorm::NewUuid();  // a user the identity service does not know
  const auto team = Drive("team", "p1");
  const auto removed = tvorm::NewUuid();  // a shared drive that has gone
  names_[ann] = {.id = ann, .first_name = "Ann", .last_name = "Lee", .full_name = "Ann Lee"};
  // Inserts a finished scheduled run with a chosen age. `table` and `key` are formatted into the
  // statement, so pass only fixed names.
  auto run = [&](const char* table, const char* key, const model::Uuid& id, int minutes_ago) {
    Exec(fmt::format("INSERT INTO {} (id, created_at, updated_at, trigger, status, error_codes, {}) VALUES "
                     "(gen_random_uuid(), now() - make_interval(mins => $1), now(), 'schedule', 'succeeded', '', $2::uuid)",
                     table, key),
         minutes_ago, tvorm::ToString(id));
  };
  run("personal_drive_snapshot_runs", "user_id", ann, 3);
  run("personal_drive_snapshot_runs", "user_id", gone, 2);
  run("shared_drive_snapshot_runs", "shared_drive_id", team, 4);
  run("shared_drive_snapshot_runs", "shared_drive_id", removed, 1);
  // The past window of one day keeps runs from a few minutes ago inside it even when the test runs
  // just after midnight.
  auto view = New({.sched_overview_max_past = 7, .sched_overview_max_future = 7, .sched_overview_past = 1})
                  ->GetScheduleOverview(ctx_);
  ASSERT_TRUE(view) << view.error().message();
  ASSERT_EQ(view->occurred_runs.size(), 4u);
  // The ages of 4, 3, 2 and 1 minutes put team first, then ann, the unknown user and the removed
  // drive, although they were inserted in another order.
  const auto& r = view->occurred_runs;  // oldest first
  ASSERT_TRUE(r[0].shared_drive);
  EXPECT_EQ(r[0].shared_drive->name, "team");
  ASSERT_TRUE(r[1].user);
  EXPECT_EQ(r[1].user->full_name, "Ann Lee");
  ASSERT_TRUE(r[2].user);
  EXPECT_EQ(*r[2].user, model::UserFullName{}) << "an unknown user has an empty record";
  ASSERT_TRUE(r[3].shared_drive);
  // A run whose drive is gone keeps the drive's id but has no name, whereas an unknown user's
  // record is empty throughout, id included.
  EXPECT_EQ(r[3].shared_drive->id, removed);
  EXPECT_EQ(r[3].shared_drive->name, "");
  for (std::size_t i = 1; i < r.size(); ++i) EXPECT_LE(r[i - 1].run->created_at, r[i].run->created_at);
}

}  // namespace
}  // namespace tavix::snapshot
