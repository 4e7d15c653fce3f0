// The copy's view of the daemon's task manager: a real manager over the real database and
// a pool in a temporary folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pellix/testing/temp_dir.h"
#include "pkg/protect/m365backup/cloudcopy/service.h"
#include "pkg/protect/m365backup/store_testing.h"
#include "pkg/protect/m365backup/task/task_manager.h"
#include "pkg/protect/m365backup/task/testing/quiet_options.h"

namespace tavix::m365backup::cloudcopy {
namespace {

namespace fs = std::filesystem;

// Puts the adapter on top of real parts, so these tests cover the translation between the copy's
// interface and the manager, including what is read from a pool's task database.
class TaskAdapterTest : public m365backup::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    store_ = std::make_shared<TaskStore>(Db());
    volumes_ = std::make_shared<VolumeDBManager>(nullptr);
    manager_ = std::make_shared<TaskManager>(tasktest::Quiet(TaskManagerOptions{
        .store = store_,
        .resolve_pool_path = [this](std::string_view pool) -> pellix::Result<fs::path> { return dir_.path() / pool; },
        .console_backup = std::make_shared<ConsoleBackup>(store_, volumes_, nullptr),
    }));
    fs::create_directories(dir_.path() / "pool-1");
    ASSERT_TRUE(Store().CreateApplication(App("tenant-a", "app-1")));
  }
  void TearDown() override {
    // The manager is closed and released before the volume databases, and the store's database
    // goes last with the base class. Each layer is gone before the one it uses.
    manager_->Close();
    manager_.reset();
    volumes_->CloseAll();
    StoreTest::TearDown();
  }

  // Declared before the store and the managers and so destroyed after them, which keeps the folder
  // in place while they may still have files open in it.
  pellix::testing::TempDir dir_{"cloudcopy-tasks"};
  std::shared_ptr<TaskStore> store_;
  std::shared_ptr<VolumeDBManager> volumes_;
  std::shared_ptr<TaskManager> manager_;
};

TEST_F(TaskAdapterTest, OpenTaskGivesPathsBucketsAndPoolSnapshots) {
  auto t = MakeTask("tenant-a");
  ASSERT_TRUE(manager_->InitTask(t));
  auto tasks = TaskManagerCopyTasks(manager_);
  EXPECT_EQ(tasks->Manager(), manager_);
  auto opened = tasks->OpenTask(tvorm::ToString(t.id));
  ASSERT_TRUE(opened) << opened.error().message();
  auto& task = *opened;

  const auto db = task->BackupDatabasePath(EntityType::kUser, "u1", M365Service::kDrive);
  EXPECT_EQ(db.filename(), "u1-drive.db");
  EXPECT_EQ(db.parent_path().filename(), "users");

  // The path doubles as the bucket's name, so no other form of it is expected back.
  auto bucket = task->Bucket(pellix::Context::Background(), "/users/u1/drive");
  ASSERT_TRUE(bucket) << bucket.error().message();
  EXPECT_EQ(bucket->Name(), "/users/u1/drive");

  // A version the pool's task database lacks is none, not a failure.
  auto missing = task->GetSnapshot(EntityType::kUser, "u1", M365Service::kDrive, 7);
  ASSERT_TRUE(missing) << missing.error().message();
  // Two layers are checked: the result is a success, and the optional inside it is empty.
  EXPECT_FALSE(missing->has_value());

  auto open = manager_->GetTask(tvorm::ToString(t.id));
  ASSERT_TRUE(open);
  // Writes through the manager's own handle to the task. The adapter's task, opened earlier, must
  // see the new version without being opened again.
  ASSERT_TRUE((*open)->VolumeDB()->WriteSnapshot(EntityType::kUser, "u1", M365Service::kDrive, 7));
  auto found = task->GetSnapshot(EntityType::kUser, "u1", M365Service::kDrive, 7);
  ASSERT_TRUE(found) << found.error().message();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->version, 7U);
}

TEST_F(TaskAdapterTest, UnknownTaskDoesNotOpen) {
  auto tasks = TaskManagerCopyTasks(manager_);
  // The id is well formed but belongs to no stored task, so the refusal comes from the lookup.
  EXPECT_FALSE(tasks->OpenTask("6f1c2b9e-0000-4000-8000-000000000000"));
}

}  // namespace
}  // namespace tavix::m365backup::cloudcopy
