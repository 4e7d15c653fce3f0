/*
 * Runs SettingCore against a migrated test database and a schedule manager that only records its
 * calls. Rows are inserted directly, a core is run, and the tables and Snapshots() are compared
 * with what should remain. Each core here is for a shared drive; a personal setting appears only
 * as a share of the overall total. The cores get no path helper, so no background removal starts
 * and the tests look at the recorded removal rows instead.
 */
#include "internal/snapshot/core/setting_core.h"

#include <set>

#include <gtest/gtest.h>

#include "internal/model/modeltest/modeltest.h"
#include "pkg/tvorm/codec.h"

namespace tavix::snapshot::core {
namespace {
using namespace std::chrono_literals;

// Notes each accepted call as text, with the interval to tell schedules apart, and drops the job.
// A failing apply is not recorded, and fail has no effect on UnsetSchedule.
class RecordingSchedules final : public ScheduleManager {
 public:
  std::vector<std::string> calls;
  bool fail = false;
  pellix::Status ApplySchedule(const model::Uuid&, const model::SnapshotSchedule& s, std::function<void()>) override {
    if (fail) return pellix::Fail(pellix::Error("scheduler away"));
    calls.push_back("apply " + std::to_string(s.interval));
    return pellix::Ok();
  }
  pellix::Status UnsetSchedule(const model::Uuid&) override {
    calls.push_back("unset");
    return pellix::Ok();
  }
};

class SnapshotSettingCoreTest : public model::modeltest::MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    // The limit on the total counts every setting row in both tables, so rows left by another test
    // would shift the sums used here.
    ExecScript("DELETE FROM shared_drive_snapshots; DELETE FROM shared_drive_snapshot_settings; "
               "DELETE FROM shared_drive_snapshot_removals; DELETE FROM personal_drive_snapshot_settings;");
    cleaner_ = cleaner::NewResourceCleaner(Db(), nullptr, pellix::logger::Discard());
  }
  Deps D() { return Deps{.db = Db(), .logger = pellix::logger::Discard(), .cleaner = cleaner_}; }
  // Inserts the row directly, past the core's limit and retention checks. The interval is bound as
  // $3 although it comes first among the values, so the arguments follow the parameter numbers and
  // not the column order.
  void Setting(bool personal, const model::Uuid& drive, int max, int interval = 0) {
    Exec(std::string("INSERT INTO ") + (personal ? "personal_drive_snapshot_settings" : "shared_drive_snapshot_settings") +
             " (id, created_at, updated_at, schedule_interval, schedule_weekdays, schedule_monthdays, schedule_first_run_time, "
             "schedule_last_run_time, schedule_enable, paused, max_snapshots, " +
             (personal ? "user_id" : "shared_drive_id") +
             ") VALUES (gen_random_uuid(), now(), now(), $3, '', '', '', '', false, false, $1, $2::uuid)",
         max, tvorm::ToString(drive), interval);
  }
  // Adds a snapshot to drive_ with a chosen creation time, since retention goes by age. An empty
  // lock_json stores NULL, which means no worm lock, whatever locked says.
  model::Uuid Snap(bool locked, const std::string& lock_json, model::Time at) {
    auto id = tvorm::NewUuid();
    Exec("INSERT INTO shared_drive_snapshots (id, created_at, updated_at, name, description, locked, shared_drive_id, worm) "
         "VALUES ($1::uuid, $2::timestamptz, now(), '', '', $3, $4::uuid, $5::jsonb)",
         tvorm::ToString(id), tvorm::FormatTimestamp(at), locked, tvorm::ToString(drive_),
         lock_json.empty() ? pellix::database::Param(nullptr) : pellix::database::Param(lock_json));
    return id;
  }
  // A core for drive_ whose setting has no id, so that each upsert stores its row under a new one.
  std::shared_ptr<SettingCore> Upsert(int max, int interval = 0) {
    model::SnapshotSetting s;
    s.max_snapshots = max;
    s.schedule.interval = interval;
    return std::make_shared<SettingCore>(D(), false, drive_, std::nullopt, s, schedules_, [] {});
  }
  // The stored maximum as text. The list is empty when the drive has no setting row, which the
  // removal test relies on.
  std::vector<std::string> Max() {
    return Strings("SELECT max_snapshots::text FROM shared_drive_snapshot_settings WHERE shared_drive_id = '" +
                   tvorm::ToString(drive_) + "'");
  }

  model::Uuid drive_ = tvorm::NewUuid();
  std::shared_ptr<cleaner::ResourceCleaner> cleaner_;
  std::shared_ptr<RecordingSchedules> schedules_ = std::make_shared<RecordingSchedules>();
  const model::Time now_ = tvorm::Now();
};

// 4000 + 96 = 4096 is just allowed, and the drive's earlier 10 does not count because its row is
// replaced. 4000 + 97 = 4097 is refused.
TEST_F(SnapshotSettingCoreTest, TotalOfMaximaUpTo4096) {
  Setting(true, tvorm::NewUuid(), 4000);
  Setting(false, drive_, 10);
  ASSERT_TRUE(Upsert(96)->UpsertDBSnapshotSettingWithRetention());
  EXPECT_EQ(Max(), std::vector<std::string>{"96"});
  auto over = Upsert(97)->UpsertDBSnapshotSettingWithRetention();
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "total snapshot limit reached");
  EXPECT_EQ(Max(), std::vector<std::string>{"96"});  // the old row is still there
}

TEST_F(SnapshotSettingCoreTest, UnexpiredImmutableSnapshotsBoundTheMaximum) {
  Setting(false, drive_, 10);
  const std::string forever = R"({"lockKind":"immutable"})";
  // Five locks without an expiry, on snapshots from 10 down to 6 hours old. A lock with no
  // expiresAt counts as in force.
  for (int i = 0; i < 5; ++i) Snap(true, forever, now_ - std::chrono::hours(10 - i));
  // The sixth and oldest snapshot has a lock that ran out an hour ago, so it does not count
  // towards the bound.
  Snap(true, R"({"lockKind":"immutable","expiresAt":")" + model::FormatRFC3339(now_ - 1h) + "\"}", now_ - 20h);
  // 4 is less than the five locks in force, so the upsert fails and the stored maximum stays 10.
  auto refused = Upsert(4)->UpsertDBSnapshotSettingWithRetention();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "immutable lock cannot be unlocked, downgraded, or shortened");
  EXPECT_EQ(Max(), std::vector<std::string>{"10"});
  // 5 equals the number of locks in force and passes. Six snapshots are one too many, and only the
  // expired one may go.
  auto core = Upsert(5);
  ASSERT_TRUE(core->UpsertDBSnapshotSettingWithRetention());
  // The expired one went; the five in force stay.
  EXPECT_EQ(core->Snapshots().size(), 1u);
  EXPECT_EQ(Strings("SELECT count(*)::text FROM shared_drive_snapshots"), std::vector<std::string>{"5"});
}

// Three snapshots against a maximum of 1 means that two go. The survivor is the newer locked one,
// 4 hours old, although the unlocked one is only 1 hour old: locked snapshots outlast unlocked
// ones, and age decides among the locked.
TEST_F(SnapshotSettingCoreTest, LoweredMaximumDeletesWhatNoLongerFitsAndListsIt) {
  Setting(false, drive_, 10);
  const auto oldest_locked = Snap(true, "", now_ - 5h);
  const auto newer_locked = Snap(true, "", now_ - 4h);
  const auto unlocked = Snap(false, "", now_ - 1h);
  auto core = Upsert(1);
  ASSERT_TRUE(core->UpsertDBSnapshotSettingWithRetention());
  ASSERT_EQ(core->Snapshots().size(), 2u);
  // Compared as a set because DELETE ... RETURNING promises no order.
  std::set<model::Uuid> gone{core->Snapshots()[0].id, core->Snapshots()[1].id};
  EXPECT_EQ(gone, (std::set<model::Uuid>{oldest_locked, unlocked}));
  EXPECT_EQ(Strings("SELECT id::text FROM shared_drive_snapshots"), std::vector<std::string>{tvorm::ToString(newer_locked)});
  // One removal row per deleted snapshot, written in the transaction that deleted it.
  EXPECT_EQ(Strings("SELECT count(*)::text FROM shared_drive_snapshot_removals"), std::vector<std::string>{"2"});
}

// Unlike a lowered maximum, removing the setting also takes a snapshot under an immutable lock
// that has no expiry.
TEST_F(SnapshotSettingCoreTest, RemovalTakesEverySnapshotAndTheSetting) {
  Setting(false, drive_, 10);
  Snap(true, R"({"lockKind":"immutable"})", now_ - 2h);
  Snap(false, "", now_ - 1h);
  auto core = std::make_shared<SettingCore>(D(), false, drive_, std::nullopt, std::nullopt, schedules_, [] {});
  ASSERT_TRUE(core->DeleteDBSnapshotSettingWithRetention());
  EXPECT_EQ(core->Snapshots().size(), 2u);
  EXPECT_TRUE(Max().empty());
  EXPECT_EQ(Strings("SELECT count(*)::text FROM shared_drive_snapshots"), std::vector<std::string>{"0"});
  EXPECT_EQ(Strings("SELECT count(*)::text FROM shared_drive_snapshot_removals"), std::vector<std::string>{"2"});
}

// The database holds interval 60 while the core carries 15. Only the schedule is changed, so the
// stored row still says 60, and that is what the undo applies.
TEST_F(SnapshotSettingCoreTest, UndoReappliesTheStoredSchedule) {
  Setting(false, drive_, 10, 60);
  auto core = Upsert(5, 15);
  auto undo = core->UpsertSnapshotSchedule();
  ASSERT_TRUE(undo);
  ASSERT_TRUE((*undo)());
  EXPECT_EQ(schedules_->calls, (std::vector<std::string>{"apply 15", "apply 60"}));
  // Removal works without a setting, and its undo finds the same stored row.
  auto removal = std::make_shared<SettingCore>(D(), false, drive_, std::nullopt, std::nullopt, schedules_, [] {});
  auto undo2 = removal->DeleteSnapshotSchedule();
  ASSERT_TRUE(undo2);
  ASSERT_TRUE((*undo2)());
  EXPECT_EQ(schedules_->calls.back(), "apply 60");
  // Without a stored setting the undo fails and leaves the schedule as last applied.
  auto orphan = std::make_shared<SettingCore>(D(), false, tvorm::NewUuid(), std::nullopt, std::nullopt, schedules_, [] {});
  // Unsetting succeeds without a stored row, since the database is read only when the undo runs.
  auto undo3 = orphan->DeleteSnapshotSchedule();
  ASSERT_TRUE(undo3);
  EXPECT_FALSE((*undo3)());
  // When the scheduler refuses, the upsert returns the error and no undo step.
  schedules_->fail = true;
  EXPECT_FALSE(Upsert(5)->UpsertSnapshotSchedule());
}

}  // namespace
}  // namespace tavix::snapshot::core
