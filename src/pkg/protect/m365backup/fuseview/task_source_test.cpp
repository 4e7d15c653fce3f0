#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "pellix/testing/matchers.h"
#include "pellix/testing/temp_dir.h"
#include "pkg/protect/m365backup/fuseview/fuseview.h"
#include "pkg/protect/m365backup/store_testing.h"
#include "pkg/protect/m365backup/task/console_backup.h"
#include "pkg/protect/m365backup/task/task_manager.h"
#include "pkg/protect/m365backup/task/testing/quiet_options.h"
#include "pkg/protect/m365backup/volumedb.h"
#include "pkg/protect/repository/v2/chunking.h"
#include "pkg/protect/repository/v2/repository.h"
#include "pkg/tvorm/orm.h"

namespace tavix::m365backup::fuseview {
namespace {

namespace fs = std::filesystem;
using pellix::testing::IsOk;
using ::testing::ElementsAre;

// Two tasks of a real task manager on a pool folder; the first one is open and holds
// one drive object in its repository.
class TaskSourceTest : public m365backup::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    store_ = std::make_shared<TaskStore>(Db());
    volumes_ = std::make_shared<VolumeDBManager>(nullptr);
    manager_ = std::make_unique<TaskManager>(tasktest::Quiet(TaskManagerOptions{
        .store = store_,
        .resolve_pool_path = [this](std::string_view pool) -> pellix::Result<fs::path> { return tmp_.path() / pool; },
        .console_backup = std::make_shared<ConsoleBackup>(store_, volumes_, nullptr),
    }));
    fs::create_directories(tmp_ / "pool-1");
    ASSERT_TRUE(Store().CreateApplication(App("tenant-a", "app-1")));
    open_ = MakeTask("tenant-a", "Open");
    closed_ = MakeTask("tenant-a", "Closed");
    ASSERT_THAT(manager_->InitTask(open_), IsOk());
    ASSERT_THAT(manager_->InitTask(closed_), IsOk());
    auto task = manager_->OpenTask(tvorm::ToString(open_.id));
    ASSERT_THAT(task, IsOk());
    auto* repo = (*task)->Repo();
    ASSERT_NE(repo, nullptr);
    auto bucket = repo->Bucket(Ctx(), "/users/u1/drive");
    ASSERT_THAT(bucket, IsOk());
    repository::v2::BytesReader content(kContent);
    ASSERT_THAT(bucket->Store(Ctx(), "/items/i1:7", "{}", &content), IsOk());
    source_ = NewTaskManagerSource(*manager_);
  }
  void TearDown() override {
    manager_.reset();
    if (volumes_) volumes_->CloseAll();
    StoreTest::TearDown();
  }

  static constexpr std::string_view kContent = "the backed-up bytes of i1";
  pellix::testing::TempDir tmp_{"fusetasks"};
  std::shared_ptr<TaskStore> store_;
  std::shared_ptr<VolumeDBManager> volumes_;
  std::unique_ptr<TaskManager> manager_;
  M365BackupTask open_, closed_;
  std::shared_ptr<TaskSource> source_;
};

TEST_F(TaskSourceTest, ShowsOpenTasksAndTheirObjects) {
  EXPECT_THAT(source_->OpenTaskIDs(), ElementsAre(tvorm::ToString(open_.id)));
  EXPECT_EQ(source_->FindOpenTask(tvorm::ToString(closed_.id)), nullptr);
  EXPECT_EQ(source_->FindOpenTask("not-a-task"), nullptr);

  auto task = source_->FindOpenTask(tvorm::ToString(open_.id));
  ASSERT_NE(task, nullptr);
  EXPECT_THAT(task->ListBuckets(Ctx()), pellix::testing::IsOkAndHolds(ElementsAre("/users/u1/drive")));
  auto bucket = task->Bucket(Ctx(), "/users/u1/drive");
  ASSERT_THAT(bucket, IsOk());
  EXPECT_THAT((*bucket)->ListObjectIDs(Ctx()), pellix::testing::IsOkAndHolds(ElementsAre("/items/i1:7")));
  EXPECT_THAT((*bucket)->Exists(Ctx(), "/items/i1:7"), pellix::testing::IsOkAndHolds(true));
  EXPECT_THAT((*bucket)->Exists(Ctx(), "/items/i2:1"), pellix::testing::IsOkAndHolds(false));
  EXPECT_THAT((*bucket)->GetObjectSize(Ctx(), "/items/i1:7"), pellix::testing::IsOkAndHolds(kContent.size()));

  auto reader = (*bucket)->GetSeekableReader("/items/i1:7");
  ASSERT_THAT(reader, IsOk());
  std::array<std::byte, 64> buf{};
  auto n = (*reader)->ReadAt(buf, 4);
  ASSERT_THAT(n, IsOk());
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(buf.data()), *n), kContent.substr(4));
  EXPECT_THAT((*reader)->ReadAt(buf, 1000), pellix::testing::IsOkAndHolds(0u));
  EXPECT_THAT((*reader)->Close(), IsOk());
  EXPECT_THAT((*bucket)->GetSeekableReader("/items/i2:1"), pellix::testing::KindIs(pellix::Kind::kNotFound));
}

TEST_F(TaskSourceTest, LookingUpAMissingBucketCreatesNothing) {
  auto task = source_->FindOpenTask(tvorm::ToString(open_.id));
  ASSERT_NE(task, nullptr);
  EXPECT_THAT(task->Bucket(Ctx(), "/users/u9/drive"), pellix::testing::KindIs(pellix::Kind::kNotFound));
  EXPECT_THAT(task->ListBuckets(Ctx()), pellix::testing::IsOkAndHolds(ElementsAre("/users/u1/drive")));
}

TEST_F(TaskSourceTest, ReadThroughTheMountedView) {
  if (::geteuid() != 0 || ::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "needs root and /dev/fuse";
  FUSEManager fuse(source_, pellix::logger::Discard(), {.base_dir = (tmp_ / "base").string()});
  fuse.MountFUSE();
  ASSERT_TRUE(fuse.IsMounted());
  auto path = fuse.GetFUSEItemPath(tvorm::ToString(open_.id), "/users/u1/drive", "/items/i1:7");
  ASSERT_TRUE(path.has_value());
  std::stringstream ss;
  ss << std::ifstream(*path, std::ios::binary).rdbuf();
  EXPECT_EQ(ss.str(), kContent);
  ASSERT_THAT(manager_->CloseTask(tvorm::ToString(open_.id)), IsOk());
  EXPECT_FALSE(fs::exists(*path));  // a closed task leaves the view
  fuse.UnmountFUSE();
}

}  // namespace
}  // namespace tavix::m365backup::fuseview
