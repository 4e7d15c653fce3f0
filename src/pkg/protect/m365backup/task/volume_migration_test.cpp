#include <gtest/gtest.h>
#include <fstream>

#include "pellix/testing/eventually.h"
#include "pkg/keyval/keyval.h"
#include "pkg/protect/m365backup/task/encryption_fixture_test.h"
#include "pkg/protect/m365backup/task/testing/quiet_options.h"

namespace tavix::m365backup::enctest {
namespace {

using std::chrono::seconds;

// Records every wait; from the `hold_after`-th on, a wait lasts until Release or until
// its context ends.
class HeldClock : public pellix::clock::Clock {
 public:
  explicit HeldClock(std::size_t hold_after) : hold_after_(hold_after) {}
  pellix::clock::TimePoint Now() const override { return pellix::clock::TimePoint{}; }
  bool Sleep(const pellix::Context& ctx, pellix::clock::Duration d) override {
    std::unique_lock lock(mu_);
    sleeps_.push_back(std::chrono::duration_cast<seconds>(d));
    cv_.notify_all();
    if (sleeps_.size() < hold_after_) return !ctx.Done();
    return pellix::Wait(ctx, cv_, lock, [&] { return released_; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  std::vector<seconds> Sleeps() {
    std::lock_guard lock(mu_);
    return sleeps_;
  }

 private:
  std::size_t hold_after_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<seconds> sleeps_;
  bool released_ = false;
};

class VolumeMigrationTest : public EncryptionTest {
 protected:
  void SetUp() override {
    EncryptionTest::SetUp();
    Exec("DELETE FROM key_values WHERE key = $1", std::string(TaskManager::kVolumeMigrationVersionKey));
  }
  std::unique_ptr<TaskManager> ManagerWith(pellix::clock::Clock* clock) {
    return std::make_unique<TaskManager>(tasktest::Quiet(TaskManagerOptions{
        .store = store_,
        .resolve_pool_path = [this](std::string_view pool) { return PoolPath(pool); },
        .logger = logger_,
        .console_backup = backup_,
        .clock = clock,
    }));
  }
  void SetMarker(int v) { ASSERT_TRUE(keyval::DBKeyVal(Db()).Store(Bg(), TaskManager::kVolumeMigrationVersionKey, v)); }
  int Marker() { return manager_->GetVolumeMigrationVersion().value(); }
  fs::path Pool() { return root_.path() / "pool-1"; }

  // A task laid out on its pool, as an older installation left it: no row in volume.db.
  M365BackupTask OlderTask(std::string_view name) {
    auto t = NewTask(false, name);
    EXPECT_TRUE(backup_->DeleteTaskConfig(Pool(), t.id));
    return t;
  }
  bool InVolumeDB(const M365BackupTask& t) {
    auto db = volumes_->Open(ConsoleBackup::VolumeDBPath(Pool()));
    EXPECT_TRUE(db);
    auto rows = (*db)->ListAllTasks();
    EXPECT_TRUE(rows);
    if (!rows) return false;
    for (const auto& r : *rows) {
      if (r.id == t.id) return true;
    }
    return false;
  }
  // A backup state with versions 1 and 2 in the main database.
  BackupState StateWithVersions(const M365BackupTask& t, std::string user, Time first) {
    InsertState(t.id, user, M365Service::kDrive, true, Status::kSucceeded);
    BackupState state;
    for (const auto& s : States(t.id)) {
      if (s.entity_id == user) state = s;
    }
    auto conn = Db()->Acquire(Bg());
    EXPECT_TRUE(conn);
    for (std::uint64_t v : {1, 2}) {
      Snapshot snap;
      snap.backup_state_id = state.id;
      snap.version = v;
      snap.created_at = first + std::chrono::hours(v - 1);
      auto st = tvorm::Insert(*conn, SnapshotTable(), snap);
      EXPECT_TRUE(st) << st.error().message();
    }
    return state;
  }
  std::unique_ptr<TaskVolumeDB> TaskDB(const M365BackupTask& t) {
    auto db = TaskVolumeDB::Open(TaskDir(t) / "task.db");
    EXPECT_TRUE(db);
    return db ? std::move(*db) : nullptr;
  }
  // A task whose pool cannot be examined: its tasks folder is a file.
  M365BackupTask UnreadableTask() {
    auto t = MakeTask("tenant-a", "Unreadable");
    t.storage_pool_id = "pool-bad";
    EXPECT_TRUE(Store().UpdateTask(t));
    fs::create_directories(root_.path() / "pool-bad" / ".m365_backups");
    std::ofstream(root_.path() / "pool-bad" / ".m365_backups" / "tasks") << "x";
    return t;
  }
  void MakeReadable() {
    fs::remove(root_.path() / "pool-bad" / ".m365_backups" / "tasks");
  }

  const Time t0_ = std::chrono::sys_days{std::chrono::year{2025} / 6 / 1} + std::chrono::microseconds(123456);
};

TEST_F(VolumeMigrationTest, NewInstallationReachesTheLastStepInOnePass) {
  EXPECT_EQ(Marker(), 0);
  ASSERT_TRUE(manager_->ApplyVolumeMigrations());
  EXPECT_EQ(Marker(), 3);
  for (int i = 1; i <= 3; ++i) {
    EXPECT_TRUE(log_->Contains(fmt::format("running volume migration v{}", i)));
    EXPECT_TRUE(log_->Contains(fmt::format("volume migration v{} completed", i)));
  }
}

TEST_F(VolumeMigrationTest, CopiesConfigsStatesAndVersionsOfTasksOnThePool) {
  auto t = OlderTask("Older");
  auto state = StateWithVersions(t, "u1", t0_);
  // A version a backup already wrote keeps its row and time.
  {
    auto db = TaskDB(t);
    ASSERT_TRUE(db->WriteSnapshots({VolumeSnapshot{.entity_id = "u1", .version = 2, .created_at = t0_ + seconds(5)}}));
    ASSERT_TRUE(db->Close());
  }
  auto never = MakeTask("tenant-a", "NeverInitialised");  // no directory on the pool
  auto away = MakeTask("tenant-a", "PoolAway");
  away.storage_pool_id = "gone";
  ASSERT_TRUE(Store().UpdateTask(away));
  auto deleted = OlderTask("DeletedLocally");
  ASSERT_TRUE(Store().MarkTaskLocalDeleted(Id(deleted), false));

  ASSERT_TRUE(manager_->ApplyVolumeMigrations());
  EXPECT_EQ(Marker(), 3);
  EXPECT_TRUE(InVolumeDB(t));
  EXPECT_FALSE(InVolumeDB(never));
  EXPECT_FALSE(InVolumeDB(deleted));
  EXPECT_FALSE(fs::exists(TaskDir(never)));

  auto db = TaskDB(t);
  auto states = db->ListAllBackupStates().value();
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].entity_id, "u1");
  EXPECT_EQ(states[0].status, Status::kSucceeded);
  auto snaps = db->ListAllSnapshots().value();
  ASSERT_EQ(snaps.size(), 2u);
  std::sort(snaps.begin(), snaps.end(), [](auto& a, auto& b) { return a.version < b.version; });
  EXPECT_EQ(snaps[0].created_at, t0_) << "the creation time is carried over unchanged";
  EXPECT_EQ(snaps[1].created_at, t0_ + seconds(5)) << "an existing version keeps its row";
  ASSERT_TRUE(db->Close());

  // Once finished, later starts do nothing.
  auto fresh = ManagerWith(&clock_);
  fresh->StartVolumeMigration(Bg());
  fresh->WaitVolumeMigration();
  EXPECT_TRUE(clock_.Sleeps().empty());
}

TEST_F(VolumeMigrationTest, AStoppedRunGoesOnFromTheNextStep) {
  auto t = OlderTask("Half");
  StateWithVersions(t, "u1", t0_);
  SetMarker(1);
  ASSERT_TRUE(manager_->ApplyVolumeMigrations());
  EXPECT_FALSE(InVolumeDB(t)) << "step 1 is not run again";
  EXPECT_FALSE(log_->Contains("running volume migration v1"));
  auto db = TaskDB(t);
  EXPECT_EQ(db->ListAllBackupStates().value().size(), 1u);
  EXPECT_EQ(db->ListAllSnapshots().value().size(), 2u);
  ASSERT_TRUE(db->Close());
}

TEST_F(VolumeMigrationTest, OneUnreadableTaskFailsTheStepAfterTheOthers) {
  auto good = OlderTask("Good");
  auto bad = UnreadableTask();
  auto st = manager_->ApplyVolumeMigrations();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "volume migration v1: task " + Id(bad) + ": stat task path: Not a directory");
  EXPECT_TRUE(InVolumeDB(good)) << "the other tasks are processed in the same pass";
  EXPECT_EQ(Marker(), 0);
  EXPECT_TRUE(log_->Contains("volume migration v1: task " + Id(bad) + ": stat task path: Not a directory"));
}

TEST_F(VolumeMigrationTest, RetriesWithGrowingWaitsUntilItSucceeds) {
  auto good = OlderTask("Good");
  UnreadableTask();
  HeldClock clock(6);
  auto m = ManagerWith(&clock);
  m->StartVolumeMigration(Bg());
  ASSERT_TRUE(pellix::testing::Eventually([&] { return clock.Sleeps().size() == 6; }));
  EXPECT_EQ(clock.Sleeps(), (std::vector<seconds>{seconds(2), seconds(4), seconds(8), seconds(16), seconds(30),
                                                  seconds(30)}));
  EXPECT_TRUE(log_->Contains("volume migration attempt 6 failed: volume migration v1: task "));
  EXPECT_TRUE(log_->Contains("retrying in 30s"));
  EXPECT_EQ(Marker(), 0);
  MakeReadable();
  clock.Release();
  m->WaitVolumeMigration();
  EXPECT_EQ(Marker(), 3);
  EXPECT_EQ(clock.Sleeps().size(), 6u) << "the seventh attempt succeeded";
}

TEST_F(VolumeMigrationTest, StopsWhenTheFeatureStops) {
  UnreadableTask();
  HeldClock clock(1);
  auto m = ManagerWith(&clock);
  auto [ctx, cancel] = pellix::WithCancel(Bg());
  m->StartVolumeMigration(ctx);
  ASSERT_TRUE(pellix::testing::Eventually([&] { return clock.Sleeps().size() == 1; }));
  cancel();
  m->WaitVolumeMigration();
  EXPECT_EQ(Marker(), 0);

  // A manager that goes while its migration waits ends it too.
  auto other = ManagerWith(&clock);
  other->StartVolumeMigration(Bg());
  ASSERT_TRUE(pellix::testing::Eventually([&] { return clock.Sleeps().size() == 2; }));
  other.reset();
}

}  // namespace
}  // namespace tavix::m365backup::enctest
