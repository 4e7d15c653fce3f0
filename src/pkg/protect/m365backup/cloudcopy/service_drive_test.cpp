// The copy of a user's drive through the drive engine's own uploader: a real chunk
// repository and per-user database in a temporary folder, the in-memory object store and
// the real main database.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "pellix/testing/temp_dir.h"
#include "pkg/protect/m365backup/cloudcopy/service_fixture_test.h"
#include "pkg/protect/m365backup/onedrive/db.h"
#include "pkg/protect/m365backup/onedrive/stored_item.h"
#include "pkg/protect/repository/v2/objects_fixture_test.h"

namespace tavix::m365backup::cloudcopy {
namespace {

namespace od = protect::m365backup::onedrive;
using ::testing::Contains;

// The open task over a real repository bucket and per-user database.
class DriveTask final : public CopyTask {
 public:
  // One bucket and one path answer every call: the overrides ignore the entity, the service and
  // the bucket name, so this task can stand for a single user's drive.
  DriveTask(repository::v2::Bucket bucket, std::filesystem::path db) : bucket_(std::move(bucket)), db_(std::move(db)) {}
  std::filesystem::path BackupDatabasePath(EntityType, std::string_view, M365Service) const override { return db_; }
  pellix::Result<repository::v2::Bucket> Bucket(const pellix::Context&, std::string_view) override { return bucket_; }
  pellix::Result<std::optional<VolumeSnapshot>> GetSnapshot(EntityType t, std::string_view id, M365Service s,
                                                            std::uint64_t v) override {
    // Any version asked for is reported as present on the pool, stamped with the time of the call,
    // so no snapshot has to be seeded.
    return std::optional<VolumeSnapshot>(VolumeSnapshot{t, std::string(id), s, v, tvorm::Now()});
  }

 private:
  repository::v2::Bucket bucket_;
  std::filesystem::path db_;
};

class DriveTasks final : public CopyTaskOpener {
 public:
  explicit DriveTasks(std::shared_ptr<CopyTask> t) : t_(std::move(t)) {}
  pellix::Result<std::shared_ptr<CopyTask>> OpenTask(std::string_view) override { return t_; }
  void ReportXQSBackupError(const std::string&, const std::string&, const pellix::Error& err) override {
    // A copy that fails marks the test as failed with the copy's own message, which the checks on
    // the cloud objects could not show.
    ADD_FAILURE() << err.message();
  }

 private:
  std::shared_ptr<CopyTask> t_;
};

class DriveCopyTest : public testing::CloudCopyTest {
 protected:
  // The base teardown runs first because it stops the service; closing the repository earlier
  // would take the bucket away from a copy still running. `repo_` is null when the test ended
  // before opening it.
  void TearDown() override {
    CloudCopyTest::TearDown();
    if (repo_) {
      EXPECT_TRUE(repo_->Close());
    }
  }
  // Declared before `repo_`, hence destroyed after it: the repository object is gone before the
  // folder it lives in.
  pellix::testing::TempDir dir_{"cloudcopy-drive"};
  std::unique_ptr<repository::v2::Repository> repo_;
};

TEST_F(DriveCopyTest, DriveItemsReachTheCloud) {
  repo_ = repository::v2::testdata::MustOpen(dir_ / "repository");
  ASSERT_TRUE(repo_);
  auto bucket = repo_->Bucket(pellix::Context::Background(), "/users/u1/drive");
  ASSERT_TRUE(bucket) << bucket.error().message();
  const auto db_path = dir_ / "u1-drive.db";
  {
    auto db = od::OpenDatabase(db_path);
    ASSERT_TRUE(db) << db.error().message();
    // Stores both halves of an item at version 1: content and JSON metadata as a repository
    // object, state and version as database rows. A failed ASSERT in here leaves the lambda, not
    // the test.
    const auto put = [&](const std::string& id, const std::string& parent, od::ItemType type, std::string content) {
      boost::json::object meta{{"id", id}, {"name", id}};
      if (type == od::ItemType::kFolder) meta["folder"] = boost::json::object{{"childCount", 0}};
      if (type == od::ItemType::kFile) meta["file"] = boost::json::object{};
      if (!parent.empty()) meta["parentReference"] = boost::json::object{{"id", parent}};
      ASSERT_TRUE(repository::v2::testdata::StoreString(*bucket, od::ItemObjectID(id, 1), content,
                                                        boost::json::serialize(meta)));
      ASSERT_TRUE((*db)->SaveItem(od::ItemState{id, "e", "c", 1},
                                  od::ItemVersion{id, 1, od::ChangeType::kAdded, parent,
                                                  static_cast<std::int64_t>(content.size()), type}));
    };
    put("R", "", od::ItemType::kFolder, "");
    put("A", "R", od::ItemType::kFile, "alpha");
    // Closed before the copy starts, since the uploader opens the same file by its path.
    ASSERT_TRUE((*db)->Close());
  }

  auto task = CloudTask();
  // Version 1 matches the version `put` gave the items, so the copy has exactly that version to
  // upload.
  LocalUser(task, "u1", 1);
  auto opts = Options();
  opts.open_uploader = DriveUploaderOpener();
  opts.tasks = std::make_shared<DriveTasks>(std::make_shared<DriveTask>(*bucket, db_path));
  StartService(std::move(opts));
  service->TriggerBackup(task.id, EntityType::kUser, "u1", M365Service::kDrive);
  // Failed copies count as ended too, so the outcome still has to be checked below.
  ASSERT_TRUE(WaitEnded(1));

  const std::string p = Prefix(task, "u1") + "data/versions/1/";
  EXPECT_TRUE(storage->Get(p + "contents/A"));
  EXPECT_EQ(storage->Get(p + "contents/A")->body, "alpha");
  EXPECT_TRUE(storage->Get(p + "items/A.json"));
  auto meta = Meta(task, "u1", 1);
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->status, "completed");
  EXPECT_EQ(meta->type, "full");
  ASSERT_TRUE(meta->size);
  // The content "alpha" alone is 5 bytes; a larger size shows that more than file contents is
  // counted.
  EXPECT_GT(*meta->size, 5);
  auto state = Cloud(task, "u1");
  EXPECT_EQ(state->status, Status::kSucceeded);
  // Folder R counts as an item beside file A, though it has no content.
  EXPECT_EQ(state->total_item_count, 2);
  EXPECT_EQ(state->item_count, 2);
  // With one version in the cloud, the usage equals that version's size.
  EXPECT_EQ(state->storage_usage, meta->size);
}

}  // namespace
}  // namespace tavix::m365backup::cloudcopy
