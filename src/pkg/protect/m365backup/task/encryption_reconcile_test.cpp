/*
 * Drives the reconciler against real task repositories from the shared fixture and compares the
 * stored flag before and after. The tests make a mismatch by writing packs under one flag and then
 * setting the other with SetFlag. They cover open and closed tasks, migrations that are running,
 * interrupted or failed, and a repository that cannot be read. Results are read back through
 * Record, PoolCopy and the captured log.
 */
#include "pkg/protect/m365backup/task/encryption_reconcile.h"

#include <gtest/gtest.h>

#include "pellix/testing/eventually.h"
#include "pkg/protect/m365backup/task/encryption_fixture_test.h"

namespace tavix::m365backup::enctest {
namespace {

namespace v2 = repository::v2;

class EncryptionReconcileTest : public EncryptionTest {
 protected:
  // Made anew for each call; `tasks` is a raw pointer into the fixture, so the result must not
  // outlive the test.
  EncryptionReconciler Reconciler() {
    return EncryptionReconciler({.store = store_,
                                 .tasks = manager_.get(),
                                 .console_backup = backup_,
                                 .resolve_pool_path = [this](std::string_view pool) { return PoolPath(pool); },
                                 .logger = logger_});
  }
  // The task's row in its pool's volume database.
  std::optional<VolumeTask> PoolCopy(const M365BackupTask& t) {
    // The path is fixed to pool-1 whatever pool `t` names, so this helper serves tasks of that
    // pool.
    auto db = volumes_->Open(ConsoleBackup::VolumeDBPath(root_.path() / "pool-1"));
    EXPECT_TRUE(db);
    // EXPECT_TRUE records a failure but goes on, and ASSERT cannot be used in a function that
    // returns a value, hence the explicit return.
    if (!db) return std::nullopt;
    auto rows = (*db)->ListAllTasks();
    EXPECT_TRUE(rows);
    for (const auto& r : rows.value()) {
      if (r.id == t.id) return r;
    }
    return std::nullopt;
  }
  // A closed task whose repository holds `packs` packs written with (or without) the key.
  M365BackupTask TaskOnDisk(std::string_view name, bool written_encrypted, int packs, std::uint64_t seed) {
    // The task is created with the flag its packs are written under, so flag and disk agree until
    // a test calls SetFlag.
    auto t = NewTask(written_encrypted, name);
    auto task = manager_->OpenTask(Id(t));
    EXPECT_TRUE(task);
    if (task) StorePacks(**task, packs, seed);
    EXPECT_TRUE(manager_->CloseTask(Id(t)));
    return t;
  }
};

TEST_F(EncryptionReconcileTest, FlagFollowsAUniformDiskOfTheOtherKind) {
  // Flagged encrypted, plain on disk: flagged plaintext and copied to the pool.
  auto plain = TaskOnDisk("Plain", false, 2, 1);
  SetFlag(plain, true);
  // Flagged plaintext, encrypted on disk: flagged encrypted.
  auto sealed = TaskOnDisk("Sealed", true, 2, 2);
  SetFlag(sealed, false);
  // Matching flags stay; an empty or missing repository says nothing.
  auto matching = TaskOnDisk("Matching", true, 1, 3);
  auto empty = NewTask(true, "Empty");
  auto missing = NewTask(false, "Missing");
  fs::remove_all(TaskDir(missing) / "repository");

  Reconciler().ReconcileEncryptionStateForPool("pool-1");

  EXPECT_FALSE(Record(plain).encryption_enabled);
  // Stops the test here when the row is absent, because the next line dereferences the optional.
  ASSERT_TRUE(PoolCopy(plain).has_value());
  EXPECT_FALSE(PoolCopy(plain)->encryption_enabled);
  EXPECT_TRUE(log_->Contains("encryption reconcile: task " + Id(plain) +
                             " flag true -> false to match pool pool-1 on-disk state (plaintext)"));
  EXPECT_TRUE(Record(sealed).encryption_enabled);
  EXPECT_TRUE(PoolCopy(sealed)->encryption_enabled);
  EXPECT_TRUE(Record(matching).encryption_enabled);
  // The empty repository gives no reason to clear the flag, so true stays true; the missing one
  // below likewise keeps false.
  EXPECT_TRUE(Record(empty).encryption_enabled);
  EXPECT_FALSE(Record(missing).encryption_enabled);
}

TEST_F(EncryptionReconcileTest, OpenTaskIsJudgedThroughItsOwnRepository) {
  auto t = NewTask(false, "Open");
  auto task = manager_->OpenTask(Id(t));
  ASSERT_TRUE(task);
  StorePacks(**task, 2, 4);
  SetFlag(t, true);
  // The record is read again after SetFlag, so the reconciler gets the stored flag (true) while
  // the packs are plain.
  Reconciler().ReconcileTaskEncryptionState(Record(t));
  EXPECT_FALSE(Record(t).encryption_enabled);
  // The task was opened with the flag false, so Initialize set no encryptor, and reconciling
  // changes the record without touching the open task.
  EXPECT_EQ((*task)->Encryption().GetEncryptor(), nullptr) << "the open task keeps what it has";
}

TEST_F(EncryptionReconcileTest, InterruptedMigrationKeepsTheFlag) {
  auto t = NewTask(false, "Interrupted");
  auto task = manager_->OpenTask(Id(t));
  ASSERT_TRUE(task);
  StorePacks(**task, 3, 5);
  // Kept for the polling lambda below; used only while the task is still open.
  Task* raw = task->get();
  StopAtFirstPack(raw);
  SetFlag(t, true);
  ASSERT_TRUE(manager_->TriggerEncryptionMigration(Bg(), Id(t), true));
  // The worker must have stopped first. Otherwise the verdict would end at the running check and
  // the saved status of the interrupted migration would not be tested.
  ASSERT_TRUE(pellix::testing::Eventually([&] { return !raw->IsMigrationRunning(); }));

  // Open with the worker stopped, then closed: both ways the flag is left alone.
  Reconciler().ReconcileTaskEncryptionState(Record(t));
  EXPECT_TRUE(Record(t).encryption_enabled);
  task->reset();
  ASSERT_TRUE(manager_->CloseTask(Id(t)));
  // The flag is turned the other way for the closed case, so the two calls cover both values: true
  // must stay true, then false must stay false.
  SetFlag(t, false);
  Reconciler().ReconcileTaskEncryptionState(Record(t));
  EXPECT_FALSE(Record(t).encryption_enabled);
}

TEST_F(EncryptionReconcileTest, RunningMigrationIsSkipped) {
  auto t = NewTask(false, "Running");
  auto task = manager_->OpenTask(Id(t));
  ASSERT_TRUE(task);
  StorePacks(**task, 3, 6);
  pellix::testing::Gate in_progress, release;
  HoldAtFirstPack(in_progress, release);
  SetFlag(t, true);
  auto done = manager_->TriggerEncryptionMigration(Bg(), Id(t), true);
  ASSERT_TRUE(done);
  // Waits until the worker is held inside the migration, so that the reconcile below surely meets
  // a running one.
  ASSERT_TRUE(in_progress.Wait());
  SetFlag(t, false);  // disagrees with where the running migration goes
  Reconciler().ReconcileTaskEncryptionState(Record(t));
  EXPECT_FALSE(Record(t).encryption_enabled) << "a running migration makes the disk unusable";
  // Must come before the wait on the next line, as the held worker could not finish otherwise.
  release.Open();
  ASSERT_TRUE((*done)->Wait(Bg()));
}

// After a failed migration every pack is examined: one encrypted pack among plain ones
// counts as encrypted.
TEST_F(EncryptionReconcileTest, FailedMigrationIsJudgedByEveryPack) {
  // Both starting flags must end as true: false is corrected and true is left alone.
  for (bool flag : {false, true}) {
    auto t = NewTask(false, flag ? "FailedSet" : "FailedClear");
    auto task = manager_->OpenTask(Id(t));
    ASSERT_TRUE(task);
    StorePacks(**task, 3, flag ? 7 : 8);
    auto key = v2::NewEncryptorWithKey(std::vector<std::uint8_t>(32, 7));
    ASSERT_TRUE(key);
    (*task)->Repo()->SetEncryptor(*key);
    // The repository now holds three plain packs and one written with the key, four in all.
    StorePacks(**task, 1, flag ? 9 : 10);
    // The failed status is saved by hand, with no migration run, so the mix of packs is exactly
    // the one built above.
    ASSERT_TRUE((*task)->Repo()->SaveMigrationState(v2::MigrationState{
        .target_encrypted = true, .status = std::string(v2::kMigrationFailed), .last_error = "disk full"}));
    task->reset();
    ASSERT_TRUE(manager_->CloseTask(Id(t)));
    SetFlag(t, flag);
    Reconciler().ReconcileTaskEncryptionState(Record(t));
    EXPECT_TRUE(Record(t).encryption_enabled) << "flag was " << flag;
  }
}

TEST_F(EncryptionReconcileTest, UnreadableRepositoryLeavesTheFlag) {
  auto t = NewTask(true, "Broken");
  fs::remove_all(TaskDir(t) / "repository");
  // A directory where a file is expected makes the audit fail, unlike the wholly missing
  // repository of the first test, which raises no error there.
  fs::create_directories(TaskDir(t) / "repository" / "config.json");  // not a file
  Reconciler().ReconcileTaskEncryptionState(Record(t));
  EXPECT_TRUE(Record(t).encryption_enabled);
  EXPECT_TRUE(log_->Contains("encryption reconcile: disk audit for task " + Id(t) + " failed, leaving flag unchanged"));
}

}  // namespace
}  // namespace tavix::m365backup::enctest
