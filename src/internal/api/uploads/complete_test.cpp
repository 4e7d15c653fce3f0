/*
 * Checks what CompleteUpload does with an upload whose bytes have all arrived, using a recording
 * indexer and a drive tree in a temporary directory. Ordinary files are expected at the indexer
 * with their photo-backup metadata, paired videos at a separate call, and guest uploads at
 * neither. Thumbnails take another route: a staged file is moved to its final place, or the upload
 * fails with a code. Each test builds a FileInfo with Info, passes it in and then reads the
 * indexer's lists or the disk.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/api/uploads/uploads.h"
#include "internal/thumbnail/client.h"
#include "internal/tvpath/servicepath.h"
#include "internal/tvpath/tvpathtest.h"
#include "pellix/testing/temp_dir.h"

namespace tavix::api::uploads {
namespace {

constexpr std::string_view kPool = "0b6f0c3e-5f7a-4a4e-9d55-6d3c1a2b9e01";

// Records each call instead of indexing, so a test can tell which path an upload took by which
// list grew.
class FakeIndexer final : public fileupload::UploadIndexer {
 public:
  std::vector<fileupload::LandedUpload> landed;
  std::vector<fileupload::PairedVideoUpload> videos;
  std::vector<std::string> dropped;
  // Empty means that no path counts as photo backup; tests set it to switch that on.
  std::string backup_folder;
  pellix::Result<std::string> UploadChecksum(const std::string&) override { return std::string("00000000"); }
  void DropPendingIndex(const std::string& id, const std::string&) override { dropped.push_back(id); }
  bool IsPhotoBackupPath(const std::string& path) override {
    // The added "/" keeps the match to whole folder names: with ".../Pixel" set, a file in
    // ".../Pixel2" is not a backup.
    return !backup_folder.empty() && path.starts_with(backup_folder + "/");
  }
  void OnFileUploadAsync(const fileupload::LandedUpload& u) override { landed.push_back(u); }
  pellix::Status OnPairedVideoUploaded(const fileupload::PairedVideoUpload& v) override {
    videos.push_back(v);
    return pellix::Ok();
  }
};

class CompleteUploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Paths are resolved under the temporary directory from here on, so it must be set before any
    // path is parsed.
    tvpath::SetHostRoot(host_.path().string());
    // The default pool is the one used in data_, so the paths built by the tests belong to a known
    // pool.
    tvpath::InitMultiPool(std::make_shared<tvpath::tvpathtest::FakeLookups>(),
                          [] { return pellix::Result<std::string>(std::string(kPool)); });
    // The layout of a user's home drive inside the pool; the tests' ordinary uploads are placed
    // below it.
    data_ = (host_ / "volume" / std::string(kPool) / ".srv/.tavix-drive/homes/bob/.data").string();
    std::filesystem::create_directories(data_);
  }
  // The root is set through a free function and would outlast the fixture, leaving later tests
  // pointed at a deleted directory.
  void TearDown() override { tvpath::SetHostRoot("/"); }
  // Extra entries are written last and replace the default path if they use the same key.
  fileupload::FileInfo Info(std::string id, const std::string& path, fileupload::MetaData extra = {}) {
    fileupload::FileInfo info;
    info.id = std::move(id);
    info.meta_data = {{"upload-final-path", path}};
    for (auto& [k, v] : extra) info.meta_data[k] = v;
    return info;
  }

  pellix::testing::TempDir host_{"complete"};
  std::string data_;
  FakeIndexer indexer_;
};

// No file is written at the final path: the test rests on the id, the path and the metadata, and
// checks that each key reaches its own field of the record.
TEST_F(CompleteUploadTest, ALandedUploadGoesToTheIndexerWithItsPhotoBackupMetadata) {
  ASSERT_TRUE(CompleteUpload(pellix::logger::Discard(),
                             Info("up-1", data_ + "/Pixel/a.jpg",
                                  {{"photo-backup-local-id", "L1"},
                                   {"photo-backup-create-date", "2024-05-01T10:11:12Z"},
                                   {"photo-backup-media-asset-id", "5f0c0a4e-1b2c-4d3e-8f90-112233445566"},
                                   {"photo-backup-media-asset-type", "ios_live_photo"},
                                   {"photo-backup-media-asset-role", "still_photo"}}),
                             &indexer_));
  ASSERT_EQ(indexer_.landed.size(), 1u);
  const auto& u = indexer_.landed[0];
  EXPECT_EQ(u.upload_id, "up-1");
  EXPECT_EQ(u.final_path, data_ + "/Pixel/a.jpg");
  EXPECT_EQ(u.local_id, "L1");
  EXPECT_EQ(u.create_date, "2024-05-01T10:11:12Z");
  EXPECT_EQ(u.asset_id, "5f0c0a4e-1b2c-4d3e-8f90-112233445566");
  EXPECT_EQ(u.asset_type, "ios_live_photo");
  EXPECT_EQ(u.asset_role, "still_photo");
}

TEST_F(CompleteUploadTest, APairedVideoInItsCompanionFolderGoesToTheAssetsOnly) {
  // Both conditions for a paired video hold at first: a path inside the backup folder, and the
  // companion folder named after the asset. The steps below take them away one at a time.
  indexer_.backup_folder = data_ + "/Pixel";
  const std::string asset = "5f0c0a4e-1b2c-4d3e-8f90-112233445566";
  const std::string path = data_ + "/Pixel/.livephoto/" + asset + "/paired_video.mov";
  fileupload::MetaData meta{{"photo-backup-media-asset-id", asset}, {"photo-backup-media-asset-role", "paired_video"}};
  ASSERT_TRUE(CompleteUpload(pellix::logger::Discard(), Info("up-1", path, meta), &indexer_));
  ASSERT_EQ(indexer_.videos.size(), 1u);
  // The pool id is not in the metadata, yet it must match the pool in the path.
  EXPECT_EQ(indexer_.videos[0].pool_id, kPool);
  EXPECT_EQ(indexer_.videos[0].asset_id, asset);
  EXPECT_EQ(indexer_.videos[0].path, path);
  // The video must not be indexed as a file of its own as well.
  EXPECT_TRUE(indexer_.landed.empty());
  // Elsewhere, or outside a backup folder, it is an ordinary upload.
  ASSERT_TRUE(CompleteUpload(pellix::logger::Discard(), Info("up-2", data_ + "/Pixel/paired_video.mov", meta), &indexer_));
  // The same path and metadata as the first upload; only the backup folder is gone, so the result
  // shows that this condition counts by itself.
  indexer_.backup_folder.clear();
  ASSERT_TRUE(CompleteUpload(pellix::logger::Discard(), Info("up-3", path, meta), &indexer_));
  // Still the one video from the first upload, while the two later ones went to the ordinary list.
  EXPECT_EQ(indexer_.videos.size(), 1u);
  EXPECT_EQ(indexer_.landed.size(), 2u);
}

TEST_F(CompleteUploadTest, GuestsAndThumbnailsAreNotIndexedAndAFailureDropsTheMarker) {
  // The "guest-" id is what sets this upload apart; it succeeds but leaves the indexer's list
  // empty.
  ASSERT_TRUE(CompleteUpload(pellix::logger::Discard(), Info("guest-1", data_ + "/a.jpg"), &indexer_));
  // A thumbnail lands only as a staging file of the thumbnail tree; one anywhere else is refused.
  EXPECT_FALSE(CompleteUpload(pellix::logger::Discard(), Info("up-1", data_ + "/a.jpg", {{"is-thumbnail", "true"}}), &indexer_));
  EXPECT_TRUE(indexer_.landed.empty());
  // The path lies outside the drive tree, so completion fails.
  EXPECT_FALSE(CompleteUpload(pellix::logger::Discard(), Info("up-2", "/nowhere/a.jpg"), &indexer_));
  // The exact list matters: the guest upload and the refused thumbnail before it must not have
  // dropped a marker.
  EXPECT_EQ(indexer_.dropped, (std::vector<std::string>{"up-2"}));
}

// A client's thumbnail that cannot be put in place fails its upload, with the code the
// uploader's notice carries.
TEST_F(CompleteUploadTest, AThumbnailThatCannotBePutInPlaceFailsTheUpload) {
  auto picture = tvpath::ParseDriveFilePath(data_ + "/IMG_1.HEIC");
  ASSERT_TRUE(picture) << picture.error().message();
  // The final place is derived from the picture's path, and its folder is created here so that a
  // missing directory is not what makes a case fail.
  const std::string final_path = picture->ThumbnailPath();
  std::filesystem::create_directories(std::filesystem::path(final_path).parent_path());
  struct Case {
    const char* name;
    std::string content;  // empty: the staged file is gone
    bool failed;
    const char* code;
  };
  // The order counts: the JPEG case puts a thumbnail in place, and the failing cases after it
  // check that this one is still there.
  const Case cases[] = {
      {"a JPEG", "\xff\xd8\xff\xe0 thumb", false, ""},
      {"a GIF", "GIF89a...", true, "E_INVALID_THUMBNAIL_FORMAT"},
      {"gone before its promotion", "", true, "E_UNKNOWN"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new id per case gives each its own staging name, such as the final path followed by
    // ".up-1.staging".
    const std::string id = "up-" + std::to_string(++n);
    const std::string staging = final_path + "." + id + ".staging";
    // With empty content no file is created at all, which is how the missing staged file is
    // produced.
    if (!c.content.empty()) std::ofstream(staging, std::ios::binary) << c.content;
    // The staging file is passed as the upload's final path; the real destination travels in the
    // metadata.
    auto st = CompleteUpload(pellix::logger::Discard(),
                             Info(id, staging, {{"is-thumbnail", "true"}, {"thumbnail-final-path", final_path}}), &indexer_);
    // Holds for success and failure alike: a rejected file must not stay behind in the thumbnail
    // tree.
    EXPECT_FALSE(std::filesystem::exists(staging));
    if (!c.failed) {
      EXPECT_TRUE(st) << st.error().message();
      EXPECT_EQ(pellix::testing::ReadFile(final_path), c.content);
      continue;
    }
    // Stops the test here if the upload succeeded, since the checks below read the error.
    ASSERT_FALSE(st);
    // The error answers to two questions: it is a completion failure in general, and it still
    // carries the specific promotion code checked next.
    EXPECT_TRUE(pellix::Is(st.error(), fileupload::kCompletionFailed)) << st.error().message();
    EXPECT_EQ(thumbnail::PromotionErrorCode(st.error()), c.code) << st.error().message();
    EXPECT_EQ(pellix::testing::ReadFile(final_path), "\xff\xd8\xff\xe0 thumb");  // the earlier one stays
  }
  // Thumbnails never reach the index, whether they were put in place or not.
  EXPECT_TRUE(indexer_.landed.empty());
}

}  // namespace
}  // namespace tavix::api::uploads
