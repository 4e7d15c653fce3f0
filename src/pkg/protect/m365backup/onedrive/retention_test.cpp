#include "pkg/protect/m365backup/onedrive/retention.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/protect/m365backup/onedrive/backup_fixture_test.h"

namespace tavix::protect::m365backup::onedrive {
namespace {

using ::testing::ElementsAre;
using testdata::Bg;

class RetentionTest : public testdata::DriveFixture {
 protected:
  std::unique_ptr<RetentionManager> Manager() {
    auto m = OpenRetentionManager(DBPath(), *bucket_, Log());
    EXPECT_TRUE(m) << m.error().message();
    return m ? std::move(*m) : nullptr;
  }
  std::vector<std::uint64_t> Versions(const std::string& id) {
    std::vector<std::uint64_t> out;
    auto rows = db_->ListVersions(id);
    EXPECT_TRUE(rows);
    if (rows) {
      for (const auto& r : *rows) out.push_back(r.version);
    }
    return out;
  }
};

TEST_F(RetentionTest, DeletesOnlyRowsAndObjectsBetweenKeptVersions) {
  Put("x", 2, ChangeType::kAdded, "root", ItemType::kFile, "two");
  Put("x", 4, ChangeType::kModified, "root", ItemType::kFile, "four");
  Put("x", 6, ChangeType::kModified, "root", ItemType::kFile, "six");
  auto m = Manager();
  ASSERT_TRUE(m->DeleteDataInVersionRange(Bg(), 3, 8));
  EXPECT_THAT(Versions("x"), ElementsAre(6, 2));
  EXPECT_FALSE(Exists("x", 4));
  EXPECT_TRUE(Exists("x", 2));
  EXPECT_TRUE(Exists("x", 6));
  EXPECT_EQ(*m->GetTotalSize(), 6);
  EXPECT_TRUE(m->Close());
}

TEST_F(RetentionTest, DeletionRowThatIsLatestStaysAndTheItemStaysAbsent) {
  Put("y", 2, ChangeType::kAdded, "root", ItemType::kFile, "data");
  Put("y", 4, ChangeType::kDeleted, "root", ItemType::kUnknown);
  auto m = Manager();
  ASSERT_TRUE(m->DeleteDataInVersionRange(Bg(), 1, 5));
  EXPECT_THAT(Versions("y"), ElementsAre(4));
  EXPECT_FALSE(Exists("y", 2));
  EXPECT_TRUE(pellix::Is(db_->GetItemAtVersion(Bg(), "y", 5).error(), kErrRecordNotFound));
}

TEST_F(RetentionTest, SharedContentOfUnchangedVersionsSurvives) {
  Put("z", 2, ChangeType::kAdded, "root", ItemType::kFile, "shared bytes");
  ASSERT_TRUE(bucket_->Copy(Bg(), ItemObjectID("z", 2), ItemObjectID("z", 4), "{\"id\":\"z\",\"name\":\"z2\",\"file\":{}}"));
  ASSERT_TRUE(db_->SaveItem({"z", "e2", "c", 4}, ItemVersion{"z", 4, ChangeType::kUnchanged, "root", 12, ItemType::kFile}));
  auto m = Manager();
  ASSERT_TRUE(m->DeleteDataInVersionRange(Bg(), 0, 5));
  EXPECT_FALSE(Exists("z", 2));
  EXPECT_EQ(*repository::v2::testdata::ReadAll(*bucket_, ItemObjectID("z", 4)), "shared bytes");
}

TEST_F(RetentionTest, LargeRangesGoInBatchesAndMissingObjectsAreNoError) {
  // 450 items with a superseded row at 2 (no object for one of them) and a kept row at 5.
  for (int i = 0; i < 450; ++i) {
    std::string id = fmt::format("i{:03}", i);
    ItemType t = ItemType::kFolder;
    if (i == 7) {
      ASSERT_TRUE(db_->SaveItem({id, "e", "c", 2}, ItemVersion{id, 2, ChangeType::kAdded, "root", 0, t}));
    } else {
      Put(id, 2, ChangeType::kAdded, "root", t);
    }
    ASSERT_TRUE(db_->SaveItem({id, "e", "c", 5}, ItemVersion{id, 5, ChangeType::kModified, "root", 0, t}));
  }
  auto m = Manager();
  ASSERT_TRUE(m->DeleteDataInVersionRange(Bg(), 1, 6));
  auto batches = lines_->Matching("objects so far in range (1, 6)");
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_THAT(batches[0], ::testing::HasSubstr("deleted 200 objects so far in range (1, 6) (batch: 200)"));
  EXPECT_THAT(batches[1], ::testing::HasSubstr("deleted 400 objects so far in range (1, 6) (batch: 200)"));
  EXPECT_THAT(batches[2], ::testing::HasSubstr("deleted 450 objects so far in range (1, 6) (batch: 50)"));
  EXPECT_EQ(lines_->Matching("completed deletion for range (1, 6), total objects: 450").size(), 1u);
  EXPECT_TRUE(db_->GetDeletableItemsInVersionRange(1, 6, 0)->empty());
  EXPECT_FALSE(Exists("i000", 2));
  // Nothing left: a second call logs no completion.
  ASSERT_TRUE(m->DeleteDataInVersionRange(Bg(), 1, 6));
  EXPECT_EQ(lines_->Matching("completed deletion").size(), 1u);

  auto [ctx, cancel] = pellix::WithCancel(Bg());
  cancel();
  EXPECT_FALSE(m->DeleteDataInVersionRange(ctx, 1, 6));
}

}  // namespace
}  // namespace tavix::protect::m365backup::onedrive
