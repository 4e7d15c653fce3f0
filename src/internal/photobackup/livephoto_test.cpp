/*
 * Drives a PhotoBackup over real files and extended attributes, and checks the asset record that
 * results. Most cases send upload events for a still and its video, change the disk, and then look
 * the asset up. Since a lookup repairs the record as it reads, a test that needs the stored row
 * unchanged reads it with GetAsset instead. The table at the end calls DeriveAssetState directly.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/photobackup/internal.h"
#include "internal/photobackup/livephoto.h"
#include "internal/photobackup/photobackuptest.h"
#include "pellix/testing/matchers.h"

namespace tavix::photobackup {
namespace {

namespace fs = std::filesystem;
using pellix::testing::ErrorIs;
using pellix::testing::IsOk;
using testing::kPool;

constexpr const char* kID = "3f2b8c9e-4d5a-4b6c-8d7e-9f0a1b2c3d4e";

// Gives each test a manager that knows the single pool kPool, plus a still and a video already on
// disk but without attributes or a record. Still and Video send the matching upload event and can
// be called in either order or repeatedly.
class LivePhotoTest : public testing::Console {
 protected:
  // The base set-up runs first because quota_ and data_ are used right after it. The files must
  // exist before an event is sent, as the handlers write attributes to them.
  void SetUp() override {
    Console::SetUp();
    m_ = std::make_unique<PhotoBackup>(photobackup::testing::Quiet(
        Options{.quota = quota_, .pool_provisioned = [](const std::string& id) { return id == kPool; }}));
    still_ = Put("Pixel/IMG_1.HEIC", "still");
    video_ = Put(std::string("Pixel/.livephoto/") + kID + "/paired_video.mov", "the video");
  }
  // The manager goes first, so its tasks are stopped and its databases closed before the base
  // class tears down what they use.
  void TearDown() override {
    m_.reset();
    Console::TearDown();
  }
  // Creates missing parent folders and replaces existing content. The temporary stream closes at
  // the end of its statement, so the file has its full size when the path is returned.
  std::string Put(const std::string& rel, std::string_view content) {
    const std::string p = data_ + "/" + rel;
    fs::create_directories(fs::path(p).parent_path());
    std::ofstream(p) << content;
    return p;
  }
  // A failed lookup marks the test as failed but returns an empty Asset, so the checks that follow
  // still run.
  Asset Lookup() {
    auto a = m_->LookupAsset(std::string(kPool), kID);
    EXPECT_TRUE(a) << a.error().message();
    return a ? *a : Asset{};
  }
  pellix::Status Still() { return m_->OnStillUploaded({.pool_id = std::string(kPool), .asset_id = kID, .still_path = still_}); }
  pellix::Status Video() { return m_->OnPairedVideoUploaded({.pool_id = std::string(kPool), .asset_id = kID, .path = video_}); }

  std::unique_ptr<PhotoBackup> m_;
  std::string still_, video_;
};

TEST_F(LivePhotoTest, StillThenVideo) {
  ASSERT_THAT(Still(), IsOk());
  EXPECT_EQ(Lookup().state, "photo_only");
  EXPECT_TRUE(Lookup().resources.empty());
  ASSERT_THAT(Video(), IsOk());
  auto a = Lookup();
  EXPECT_EQ(a.state, "complete");
  EXPECT_EQ(a.type, "ios_live_photo");
  EXPECT_EQ(a.primary_path, still_);
  // The size is the length of "the video", 9 bytes. The rewrite below to "a longer video" makes it
  // 14, which shows that the second event measures the file again.
  EXPECT_EQ(a.resources, (std::vector<AssetResource>{{.role = "paired_video", .path = video_, .size = 9}}));
  EXPECT_EQ(GetAttr(still_, kAttrAssetRole).value_or(""), "still_photo");
  EXPECT_EQ(GetAttr(video_, kAttrAssetRole).value_or(""), "paired_video");
  EXPECT_EQ(GetAttr(video_, kAttrAssetID).value_or(""), kID);
  // A second video event replaces the member instead of adding one.
  std::ofstream(video_) << "a longer video";
  ASSERT_THAT(Video(), IsOk());
  EXPECT_EQ(Lookup().resources, (std::vector<AssetResource>{{.role = "paired_video", .path = video_, .size = 14}}));
}

// The video event has to create the record itself, with no primary path, and the still event must
// then join that record rather than replace it. The lookup goes by the video's path, so it also
// covers the identity read from the attributes.
TEST_F(LivePhotoTest, VideoThenStill) {
  ASSERT_THAT(Video(), IsOk());
  auto match = m_->LookupAssetByPath(std::string(kPool), video_);
  ASSERT_TRUE(match);
  EXPECT_EQ(match->role, "paired_video");
  EXPECT_EQ(match->asset.state, "video_orphan");
  EXPECT_EQ(match->asset.primary_path, "");
  ASSERT_THAT(Still(), IsOk());
  auto a = Lookup();
  EXPECT_EQ(a.state, "complete");
  EXPECT_EQ(a.resources.size(), 1u);
}

// Both handlers read, change and store the same record. If the asset lock did not span all three
// steps, one member could be lost and the state would not be "complete".
TEST_F(LivePhotoTest, BothAtOnceEndInTheRecord) {
  std::thread t([&] { EXPECT_THAT(Video(), IsOk()); });
  EXPECT_THAT(Still(), IsOk());
  t.join();
  EXPECT_EQ(Lookup().state, "complete");
  // No asset keeps a lock entry once nobody holds it.
  EXPECT_EQ(m_->AssetLockCountForTest(), 0u);
}

TEST_F(LivePhotoTest, LookupsRepairWhatIsGoneAndScansDropDeadRecords) {
  ASSERT_THAT(Still(), IsOk());
  ASSERT_THAT(Video(), IsOk());
  fs::remove(video_);
  auto a = Lookup();
  EXPECT_TRUE(a.resources.empty());
  EXPECT_EQ(a.state, "photo_only");
  // With both files gone the lookup still succeeds and says "photo_only", because a lookup empties
  // the row but does not delete it. Only the pool scan below removes it, after which the asset is
  // not found.
  fs::remove(still_);
  a = Lookup();
  EXPECT_EQ(a.primary_path, "");
  EXPECT_EQ(a.state, "photo_only");
  ASSERT_THAT(m_->ReconcileAssetPool(std::string(kPool)), IsOk());
  EXPECT_THAT(m_->LookupAsset(std::string(kPool), kID), ErrorIs(kMediaAssetNotFound));
}

// Taking all permissions from the video's folder makes examining the video fail with a permission
// error rather than not-found. Root is not held back by permissions, hence the skip.
TEST_F(LivePhotoTest, MembersThatCannotBeExaminedAreKept) {
  if (::geteuid() == 0) GTEST_SKIP() << "root examines every file";
  ASSERT_THAT(Still(), IsOk());
  ASSERT_THAT(Video(), IsOk());
  fs::permissions(fs::path(video_).parent_path(), fs::perms::none);
  EXPECT_EQ(Lookup().resources.size(), 1u);
  // An EXPECT, so that a failure still reaches the line that gives the permissions back. The last
  // lookup then shows that the scan kept the video in the stored row.
  EXPECT_THAT(m_->ReconcileAssetPool(std::string(kPool)), IsOk());
  fs::permissions(fs::path(video_).parent_path(), fs::perms::owner_all);
  EXPECT_EQ(Lookup().resources.size(), 1u);
}

// A paired video reached through a link out of the drive is no member of the asset: it is
// neither marked nor measured.
TEST_F(LivePhotoTest, AVideoThroughALinkOutOfTheDriveIsRefused) {
  pellix::testing::TempDir outside{"outside"};
  const std::string secret = (outside.path() / "paired_video.mov").string();
  std::ofstream(secret) << "someone else's video";
  fs::create_directory_symlink(outside.path(), data_ + "/Pixel/out");
  // The link is a folder in the middle of the path, not the file itself, so refusing a link only
  // at the last step would not catch this case.
  auto st = m_->OnPairedVideoUploaded({.pool_id = std::string(kPool), .asset_id = kID, .path = data_ + "/Pixel/out/paired_video.mov"});
  EXPECT_FALSE(st);
  EXPECT_FALSE(GetAttr(secret, kAttrAssetRole));
  ASSERT_THAT(Still(), IsOk());
  // The still's event creates a record without resources, so the refused video left nothing behind
  // in the database.
  EXPECT_TRUE(Lookup().resources.empty());
}

TEST_F(LivePhotoTest, IdentityNeedsAKnownRole) {
  // The id and type are valid and only the role is unknown. Further down the role is valid and the
  // type is not, so each error message is tied to its own check.
  ASSERT_THAT(WriteMediaAssetXattrs(still_, kID, "ios_live_photo", "cover"), IsOk());
  EXPECT_FALSE(m_->GetAssetIdentity(still_));
  EXPECT_FALSE(m_->LookupAssetByPath(std::string(kPool), still_));
  auto st = m_->ReconcileAssetFile(std::string(kPool), still_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "reconcile " + still_ + ": unknown role \"cover\"");
  ASSERT_THAT(WriteMediaAssetXattrs(still_, kID, "android_motion", "still_photo"), IsOk());
  st = m_->ReconcileAssetFile(std::string(kPool), still_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "reconcile " + still_ + ": unsupported media-asset type \"android_motion\"");
  // A file without attributes is no member and no error.
  EXPECT_THAT(m_->ReconcileAssetFile(std::string(kPool), Put("Pixel/plain.jpg", "x")), IsOk());
}

// No upload event is sent: the attributes are written by hand and the record has to come from them
// alone, the video's size being measured from the file.
TEST_F(LivePhotoTest, ReconcileRebuildsTheRecordFromTheAttributes) {
  ASSERT_THAT(WriteMediaAssetXattrs(still_, kID, "ios_live_photo", "still_photo"), IsOk());
  ASSERT_THAT(WriteMediaAssetXattrs(video_, kID, "ios_live_photo", "paired_video"), IsOk());
  ASSERT_THAT(m_->ReconcileAssetFile(std::string(kPool), video_), IsOk());
  ASSERT_THAT(m_->ReconcileAssetFile(std::string(kPool), still_), IsOk());
  auto a = Lookup();
  EXPECT_EQ(a.state, "complete");
  EXPECT_EQ(a.primary_path, still_);
  EXPECT_EQ(a.resources, (std::vector<AssetResource>{{.role = "paired_video", .path = video_, .size = 9}}));
}

TEST_F(LivePhotoTest, MovesKeepTheCompanionBesideTheStill) {
  ASSERT_THAT(Still(), IsOk());
  ASSERT_THAT(Video(), IsOk());
  // A member outside the still's folder keeps its path.
  const std::string far = Put("Elsewhere/v.mov", "v");
  // Added straight to the stored record because the upload events only produce the paired video.
  auto rec = GetAsset(**m_->DB().Open(testing::Ctx(), std::string(kPool)), kID);
  ASSERT_TRUE(rec);
  rec->resources.push_back({.role = "extra", .path = far, .size = 1});
  ASSERT_THAT(PutAsset(**m_->DB().Open(testing::Ctx(), std::string(kPool)), kID, *rec), IsOk());
  const std::string moved = data_ + "/Pixel/2024/05/IMG_1.HEIC";
  ASSERT_THAT(m_->OnStillMoved(std::string(kPool), kID, still_, moved), IsOk());
  // Nothing was moved on disk, so Lookup would find the new paths gone and drop them. GetAsset
  // returns the row as stored.
  auto a = GetAsset(**m_->DB().Open(testing::Ctx(), std::string(kPool)), kID);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->primary_path, moved);
  EXPECT_EQ(a->resources[0].path, data_ + "/Pixel/2024/05/.livephoto/" + kID + "/paired_video.mov");
  EXPECT_EQ(a->resources[1].path, far);
  ASSERT_THAT(m_->UpdateStillPrimaryPath(std::string(kPool), kID, still_), IsOk());
  EXPECT_EQ(GetAsset(**m_->DB().Open(testing::Ctx(), std::string(kPool)), kID)->primary_path, still_);
  // Without a record both fail; a deletion has nothing to do.
  EXPECT_THAT(m_->OnStillMoved(std::string(kPool), "nosuch", still_, moved), ErrorIs(kMediaAssetNotFound));
  EXPECT_THAT(m_->UpdateStillPrimaryPath(std::string(kPool), "nosuch", moved), ErrorIs(kMediaAssetNotFound));
  EXPECT_THAT(m_->OnStillDeleted(std::string(kPool), "nosuch"), IsOk());
}

// A second asset's folder sits beside this one. Deleting must remove this asset's video and its
// folder, yet leave the shared .livephoto folder, since only the direct parent of a companion is
// ever tried for removal.
TEST_F(LivePhotoTest, DeletingTheStillTakesItsCompanionAlong) {
  const std::string other = Put("Pixel/.livephoto/other/paired_video.mov", "o");
  ASSERT_THAT(Still(), IsOk());
  ASSERT_THAT(Video(), IsOk());
  fs::remove(still_);
  ASSERT_THAT(m_->OnStillDeleted(std::string(kPool), kID), IsOk());
  EXPECT_FALSE(fs::exists(video_));
  EXPECT_FALSE(fs::exists(fs::path(video_).parent_path()));
  EXPECT_TRUE(fs::exists(other));
  EXPECT_TRUE(fs::is_directory(data_ + "/Pixel/.livephoto"));
  EXPECT_THAT(m_->LookupAsset(std::string(kPool), kID), ErrorIs(kMediaAssetNotFound));
}

// One existing file can stand for both the still and the video, because only presence is tested.
// An empty path behaves like a missing file.
TEST(DeriveAssetState, Table) {
  pellix::testing::TempDir dir;
  const std::string here = (dir.path() / "f").string();
  std::ofstream(here) << "x";
  const std::string gone = (dir.path() / "gone").string();
  EXPECT_EQ(DeriveAssetState(here, here), "complete");
  EXPECT_EQ(DeriveAssetState(here, gone), "photo_only");
  EXPECT_EQ(DeriveAssetState(gone, here), "video_orphan");
  EXPECT_EQ(DeriveAssetState(gone, ""), "photo_only");
  EXPECT_EQ(DeriveAssetState("", ""), "photo_only");
}

}  // namespace
}  // namespace tavix::photobackup
