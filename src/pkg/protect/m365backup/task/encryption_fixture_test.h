// The fixture of the encryption, reconciliation and volume-migration tests: a task
// manager over the real main database with tasks on a pool in a temporary folder, a key
// provider whose key and lock state the test sets, the feature's migration slot behind a
// stand-in facade whose migration callbacks give the slot back as the daemon's do, and a
// log that tests can wait on.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "pellix/testing/gate.h"
#include "pkg/protect/m365backup/store_testing.h"
#include "pkg/protect/m365backup/task/console_backup.h"
#include "pkg/protect/m365backup/task/migration_slot.h"
#include "pkg/protect/m365backup/task/task_manager.h"
#include "pkg/protect/m365backup/task/testing/quiet_options.h"
#include "pkg/protect/repository/v2/objects_fixture_test.h"
#include "pkg/tvorm/orm.h"

namespace tavix::m365backup::enctest {

namespace fs = std::filesystem;

// Gives every pool the same key: 32 bytes that all equal `fill`. A test changes `fill` to present
// a different key and clears `unlocked` to make key requests fail. Both are atomic, so a test can
// change them while other threads read them.
class SettableKeys : public StorageEncryptionManager {
 public:
  std::atomic<bool> unlocked{true};
  std::atomic<std::uint8_t> fill{7};
  pellix::Result<std::vector<std::uint8_t>> GetMasterKey(std::string_view) override {
    if (!unlocked) return pellix::Failf("storage locked");
    return std::vector<std::uint8_t>(32, fill.load());
  }
  bool IsStoragePoolUnlocked(std::string_view) override { return unlocked; }
  void TryDeleteEncryptionKey(std::string_view) override {}
};

// Forwards the slot calls to the test's MigrationLocker and ignores the other identifier that
// comes with the task id. It keeps only a reference, so the locker must outlive it. Graph clients
// fail and there is no cloud copy, which leaves tests with local work alone.
class SlotFacade : public TaskServiceFacade {
 public:
  explicit SlotFacade(MigrationLocker& slot, int item_workers = 4, int task_backups = 5)
      : slot_(slot), item_workers_(item_workers), task_backups_(task_backups) {}
  pellix::Result<GraphClientRef> GetGraphClient(std::string_view) override { return pellix::Failf("no graph"); }
  pellix::Status AcquireMigrationSlot(const pellix::Context& ctx, std::string_view, std::string_view task_id) override {
    return slot_.AcquireMigrationSlotBlocking(task_id, ctx);
  }
  void ReleaseMigrationSlot(std::string_view, std::string_view task_id) override { slot_.ReleaseMigrationSlot(task_id); }
  // Goes through the conditional release, so closing a task that does not hold the slot leaves
  // another task's hold alone.
  void ReleaseMigrationSlotOfClosedTask(std::string_view task_id) override { slot_.ReleaseIfHeldBy(task_id); }
  std::shared_ptr<TaskCloudCopy> CloudCopy() override { return nullptr; }
  int ItemWorkerConcurrency() override { return item_workers_; }
  int TaskBackupConcurrency() override { return task_backups_; }

 private:
  MigrationLocker& slot_;
  int item_workers_;
  int task_backups_;
};

// Keeps every line; a line containing `watch` opens `seen`.
class WatchedLog : public pellix::logger::Writer {
 public:
  pellix::Status Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
    for (auto& [text, gate] : watches_) {
      // Matches by substring, and one line may open several gates.
      if (line.find(text) != std::string_view::npos) gate->Open();
    }
    return pellix::Ok();
  }
  // Only lines written after this call open the gate, so call it before starting the work that
  // logs. For lines that may already be there, use Contains.
  std::shared_ptr<pellix::testing::Gate> Watch(std::string text) {
    std::lock_guard lock(mu_);
    auto gate = std::make_shared<pellix::testing::Gate>();
    watches_.emplace_back(std::move(text), gate);
    return gate;
  }
  bool Contains(std::string_view text) const {
    std::lock_guard lock(mu_);
    for (const auto& l : lines_) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  std::vector<std::pair<std::string, std::shared_ptr<pellix::testing::Gate>>> watches_;
};

// What the migration callbacks reported.
struct Reports {
  // Take this before reading the lists while a migration may still be running, because the
  // callbacks append under it.
  std::mutex mu;
  std::vector<std::string> completed, failed;  // "<target>" / "<target>: <error>"
  std::vector<MigrationProgressEvent> progress;
};

// Builds a new manager for each test and wires its callbacks to `reports_`, `slot_` and
// `on_progress_`. A typical test creates a task, stores packs, steers the migration through a
// progress hook and then checks the reports and that the data reads back.
class EncryptionTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    store_ = std::make_shared<TaskStore>(Db());
    volumes_ = std::make_shared<VolumeDBManager>(nullptr);
    backup_ = std::make_shared<ConsoleBackup>(store_, volumes_, nullptr);
    logger_ = pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, log_);
    // The manager gets a pointer to `clock_` and a resolver that captures the fixture, so it must
    // be gone before either of them.
    manager_ = std::make_unique<TaskManager>(tasktest::Quiet(TaskManagerOptions{
        .store = store_,
        .service = facade_,
        .resolve_pool_path = [this](std::string_view pool) { return PoolPath(pool); },
        .storage_enc_mgr = keys_,
        .logger = logger_,
        .console_backup = backup_,
        .clock = &clock_,
    }));
    // As the daemon's facade: report, then give the slot back.
    manager_->SetOnEncryptionMigrationComplete([this](const std::string& task, const std::string&,
                                                      const EncryptionMigrationTargetState& target) {
      {
        // The report is recorded before the slot is given back, so whoever gets the slot next can
        // already see it. The inner scope drops the mutex first, so it is not held during the
        // release.
        std::lock_guard lock(reports_.mu);
        reports_.completed.push_back(target);
      }
      slot_.ReleaseMigrationSlot(task);
    });
    manager_->SetOnEncryptionMigrationFailed([this](const std::string& task, const std::string&,
                                                    const EncryptionMigrationTargetState& target,
                                                    const std::string& error) {
      {
        std::lock_guard lock(reports_.mu);
        reports_.failed.push_back(target + ": " + error);
      }
      slot_.ReleaseMigrationSlot(task);
    });
    manager_->SetOnEncryptionMigrationProgress([this](const MigrationProgressEvent& e) {
      {
        // The lock ends before the hook runs, because a hook may block. Held longer, it would
        // stall a test that reads `reports_` while the worker is paused.
        std::lock_guard lock(reports_.mu);
        reports_.progress.push_back(e);
      }
      if (on_progress_) on_progress_(e);
    });
    fs::create_directories(root_.path() / "pool-1");
    ASSERT_TRUE(Store().CreateApplication(App("tenant-a", "app-1")));
  }
  void TearDown() override {
    // The manager goes first, while the volume databases and the members its callbacks use still
    // exist.
    manager_.reset();
    volumes_->CloseAll();
    StoreTest::TearDown();
  }

  pellix::Result<fs::path> PoolPath(std::string_view pool) {
    // The pool name "gone" lets a test exercise a pool that cannot be resolved.
    if (pool == "gone") return pellix::Failf("storage pool {} not found", pool);
    return root_.path() / pool;
  }

  M365BackupTask NewTask(bool encrypted = false, std::string_view name = "Weekly") {
    auto t = MakeTask("tenant-a", name);
    // The flag is stored before InitTask, so the task is encrypted from its start and needs no
    // migration to get there.
    if (encrypted) {
      t.encryption_enabled = true;
      EXPECT_TRUE(Store().UpdateTask(t));
    }
    auto st = manager_->InitTask(t);
    EXPECT_TRUE(st) << st.error().message();
    return t;
  }
  std::string Id(const M365BackupTask& t) { return tvorm::ToString(t.id); }
  // Spells the layout out instead of calling ConsoleBackup::TaskDir, so a change of the layout on
  // disk shows up in tests.
  fs::path TaskDir(const M365BackupTask& t) { return root_.path() / "pool-1" / ".m365_backups" / "tasks" / Id(t); }

  // Objects of `n` packs of their own in the open task's repository, remembered for
  // ReadsBack.
  void StorePacks(Task& task, int n, std::uint64_t seed) {
    // A failed ASSERT returns from this helper only, and the test itself runs on.
    auto b = task.Repo()->Bucket(pellix::Context::Background(), "/users/u1/drive");
    ASSERT_TRUE(b) << b.error().message();
    for (int i = 0; i < n; ++i) {
      const std::string id = "obj-" + std::to_string(seed) + "-" + std::to_string(i);
      // Contents are reproducible from the seed: seed 2 with n = 3 uses 200, 201 and 202. Keep n
      // at 100 or below, since seed 1 with i = 100 would also give 200. Calling again with the
      // same seed reuses the same ids.
      data_[id] = repository::v2::testdata::RandomBytes(60000, seed * 100 + static_cast<std::uint64_t>(i));
      auto st = repository::v2::testdata::StoreString(*b, id, data_[id]);
      ASSERT_TRUE(st) << st.error().message();
      // Sealing after each object makes the next one start a new pack, which gives a migration n
      // packs to step through.
      task.Repo()->SealAllActivePacks();
    }
  }
  // Checks everything stored so far, across all StorePacks calls. The task may be a reopened one,
  // as the expected bytes live in the fixture.
  void ExpectReadsBack(Task& task) {
    auto b = task.Repo()->Bucket(pellix::Context::Background(), "/users/u1/drive");
    ASSERT_TRUE(b) << b.error().message();
    for (const auto& [id, bytes] : data_) {
      auto got = repository::v2::testdata::ReadAll(*b, id);
      ASSERT_TRUE(got) << id << ": " << got.error().message();
      // Compares to a bool so that a mismatch prints the id and not 60000 bytes of data.
      EXPECT_EQ(*got == bytes, true) << id;
    }
  }

  // The first progress report of a migration stops its worker, as a shutdown would.
  void StopAtFirstPack(Task* task) {
    // The flag sits behind a shared_ptr because std::function needs a copyable target and an
    // atomic is not copyable. The exchange lets exactly one report through. `task` is a raw
    // pointer and must stay valid until that report.
    auto first = std::make_shared<std::atomic<bool>>(true);
    on_progress_ = [task, first](const MigrationProgressEvent&) {
      if (first->exchange(false)) task->Repo()->StopEncryptionMigration();
    };
  }
  // The first progress report opens `reached` and holds the worker until `release` opens.
  void HoldAtFirstPack(pellix::testing::Gate& reached, pellix::testing::Gate& release) {
    // Both gates are captured by reference and must outlive the hook's use of them. The worker
    // stays inside the callback until the test opens `release`.
    auto first = std::make_shared<std::atomic<bool>>(true);
    on_progress_ = [&reached, &release, first](const MigrationProgressEvent&) {
      if (first->exchange(false)) {
        reached.Open();
        release.Wait();
      }
    };
  }

  // The facade's part of a switch: the record follows the user's choice.
  void SetFlag(M365BackupTask& t, bool encrypted) {
    // Changes the caller's copy and the stored row alike, but starts no migration.
    t.encryption_enabled = encrypted;
    ASSERT_TRUE(Store().UpdateTask(t));
  }
  M365BackupTask Record(const M365BackupTask& t) {
    auto got = Store().GetTask(Id(t));
    EXPECT_TRUE(got);
    // A failed lookup marks the test as failed and returns an empty task, so the caller can go on
    // without dereferencing an error.
    return got ? *got : M365BackupTask{};
  }

  pellix::testing::TempDir root_{"m365enc"};
  pellix::clock::FakeClock clock_;
  // Declared before `facade_`, which holds a reference to it, so it is destroyed after this
  // fixture's own pointer to the facade.
  MigrationLocker slot_{nullptr};
  std::shared_ptr<SlotFacade> facade_ = std::make_shared<SlotFacade>(slot_);
  std::shared_ptr<SettableKeys> keys_ = std::make_shared<SettableKeys>();
  std::shared_ptr<WatchedLog> log_ = std::make_shared<WatchedLog>();
  pellix::logger::LoggerPtr logger_;
  std::shared_ptr<TaskStore> store_;
  std::shared_ptr<VolumeDBManager> volumes_;
  std::shared_ptr<ConsoleBackup> backup_;
  Reports reports_;
  // Set this before the migration starts, because the progress callback reads it without a lock.
  std::function<void(const MigrationProgressEvent&)> on_progress_;
  std::map<std::string, std::string> data_;
  std::unique_ptr<TaskManager> manager_;
};

inline const pellix::Context& Bg() {
  // A function-local static, so the returned reference stays valid for waits that outlast the
  // calling expression.
  static const pellix::Context ctx = pellix::Context::Background();
  return ctx;
}

}  // namespace tavix::m365backup::enctest
