/*
 * Checks path building, name parsing and folder listing on plain folders in a temporary directory,
 * then the functions that link the pool-wide cache folders to a drive's own. No dataset is mounted
 * here: the owner of a folder plays that part, with uid and gid 1000 for a mounted drive and root
 * for an unmounted one. The cases therefore need the right to change owners, and folders that
 * SetUp makes count as unmounted until a case hands them over. The host root is set through a free
 * function and outlives a fixture, so TearDown puts it back.
 */
#include "internal/encryption/system/zfs_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include <gtest/gtest.h>

#include "internal/encryption/system/mediadirs_link.h"
#include "internal/tvpath/servicepath.h"
#include "internal/tvpath/tvpathtest.h"
#include "pellix/testing/matchers.h"
#include "pellix/testing/temp_dir.h"

namespace tavix::encryption::system {
namespace {

namespace fs = std::filesystem;
using pellix::testing::IsOk;

// A pool "p1" laid out under a temporary host root.
class ZfsPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tvpath::SetHostRoot(dir_.path().string());
    tvpath::InitMultiPool(std::make_shared<tvpath::tvpathtest::FakeLookups>(), [] { return pellix::Result<std::string>("p1"); });
    // Has to be the place the path parser takes for the service folder of pool "p1", or New would
    // refuse the paths the cases build on it.
    srv_ = (dir_ / "volume/p1/.srv/.tavix-drive").string();
    fs::create_directories(srv_ + "/homes/alice");
    fs::create_directories(srv_ + "/Team");
  }
  void TearDown() override { tvpath::SetHostRoot("/"); }

  // Uses EXPECT because gtest's fatal ASSERT macros can't be used in a function that returns a
  // value.
  ZfsEncryptionPath Path(const std::string& rel) {
    auto p = ZfsEncryptionPath::New(srv_ + rel);
    EXPECT_TRUE(p) << p.error().message();
    return *p;
  }
  // Also makes the missing parents, so the first entry creates the drive's encryption folder. Only
  // the entry itself changes owner; passing 0, 0 makes it look unmounted.
  void MakeEntry(const std::string& dir, const std::string& name, uid_t uid = 1000, gid_t gid = 1000) {
    const std::string path = dir + "/" + name;
    fs::create_directories(path);
    ASSERT_EQ(::chown(path.c_str(), uid, gid), 0);
  }

  pellix::testing::TempDir dir_{"zfspath"};
  std::string srv_;
};

TEST(EncryptionDriveTime, NamesAndBases) {
  struct Case {
    std::string name;
    std::int64_t want;  // -1: refused
  };
  // The prefix picks the base: 0x10 is 16, 0o17 and 017 are both 8 + 7 = 15, and 0b101 is 4 + 1 =
  // 5. One underscore between digits is dropped, two in a row are refused, and the long row of
  // nines doesn't fit in 64 bits.
  for (const auto& c : std::vector<Case>{{"encrypting-1700000000", 1700000000},
                                         {"decrypting-0x10", 16},
                                         {"encrypting-0o17", 15},
                                         {"encrypting-017", 15},
                                         {"encrypting-0b101", 5},
                                         {"encrypting-1_000", 1000},
                                         {"encrypting-abc", -1},
                                         {"encrypting-1-2", -1},
                                         {"encrypting", -1},
                                         {"encrypting-1700000000_temp", -1},
                                         {"encrypting-1__0", -1},
                                         {"encrypting-99999999999999999999", -1}}) {
    auto got = GetEncryptionDriveTime(c.name);
    // -1 is free to mark a refusal, since a name can't carry a negative time.
    if (c.want < 0) {
      EXPECT_FALSE(got) << c.name;
    } else {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.name;
    }
  }
  // "b" is no number either, so this message shows that the suffix is tested before the number is
  // parsed.
  EXPECT_EQ(GetEncryptionDriveTime("a-b_temp").error().message(), "it's a temp drive");
  EXPECT_EQ(GetEncryptionDriveTime("a-1-2").error().message(), "invalid encryption drive name: a-1-2");
  EXPECT_TRUE(GetEncryptionDriveTime("a-x").error().message().starts_with("failed to parse encryption drive time: "));
}

TEST(SkipCopyDir, OnlyTopLevelFolders) {
  EXPECT_TRUE(SkipCopyDir(".uploads"));
  EXPECT_TRUE(SkipCopyDir(".zfs"));
  EXPECT_TRUE(SkipCopyDir(".unencrypted"));
  EXPECT_FALSE(SkipCopyDir(".data"));
  // The folder name alone isn't enough: below the top level the same name belongs to the user's
  // data and is copied.
  EXPECT_FALSE(SkipCopyDir(".data/.uploads"));
  EXPECT_FALSE(SkipCopyDir("."));
}

// SetUp makes neither the snapshot nor the removed drive, so these expectations also show that New
// works from the path's text without the folder being there.
TEST_F(ZfsPathTest, PathsOfPersonalSharedRemovedAndSnapshotDrives) {
  auto p = Path("/homes/alice");
  EXPECT_EQ(p.FilePath(), "/homes/alice");
  EXPECT_EQ(p.PoolID(), "p1");
  EXPECT_EQ(p.DriveDataset(), srv_ + "/homes/alice");
  EXPECT_EQ(p.EncryptionDir(), srv_ + "/.encryption_drive/homes/alice");
  // Set only now, because the dataset and the encryption folder checked above don't depend on a
  // run's name.
  p.SetEncryptionDriveName("encrypting-5");
  EXPECT_EQ(p.EncryptionDrivePath(), srv_ + "/.encryption_drive/homes/alice/encrypting-5");
  EXPECT_EQ(p.TempDrivePath(), srv_ + "/.encryption_drive/homes/alice/encrypting-5_temp");
  EXPECT_EQ(p.UnencryptedThumbnailDir(), srv_ + "/homes/alice/.unencrypted/.thumbnails/.main");
  EXPECT_EQ(p.UnencryptedStreamingDir(), srv_ + "/homes/alice/.unencrypted/.streaming/.main");
  EXPECT_EQ(p.UnencryptedThumbnailSnapshotRootDir(), srv_ + "/homes/alice/.unencrypted/.thumbnails/.snapshot");
  EXPECT_EQ(p.UnencryptedStreamingSnapshotRootDir(), srv_ + "/homes/alice/.unencrypted/.streaming/.snapshot");
  EXPECT_FALSE(p.IsTrashcanDrive());

  auto team = Path("/Team");
  EXPECT_EQ(team.EncryptionDir(), srv_ + "/.encryption_drive/Team");
  EXPECT_EQ(team.UnencryptedPath(), srv_ + "/Team/.unencrypted");

  // Inside a snapshot: the caches lie in the live drive, the run datasets under the
  // snapshot's relative path.
  auto snap = Path("/.snapshot/homes/alice/s1");
  snap.SetEncryptionDriveName("decrypting-7");
  EXPECT_EQ(snap.UnencryptedThumbnailDir(), srv_ + "/homes/alice/.unencrypted/.thumbnails/.snapshot/s1");
  EXPECT_EQ(snap.UnencryptedStreamingDir(), srv_ + "/homes/alice/.unencrypted/.streaming/.snapshot/s1");
  EXPECT_EQ(snap.EncryptionDrivePath(), srv_ + "/.encryption_drive/.snapshot/homes/alice/s1/decrypting-7");

  // A removed personal drive keeps its caches in its own folder.
  auto removed = Path("/.trashcan/homes/bob");
  EXPECT_TRUE(removed.IsTrashcanDrive());
  EXPECT_EQ(removed.UnencryptedThumbnailDir(), srv_ + "/.trashcan/homes/bob/.unencrypted/.thumbnails/.main");
  EXPECT_EQ(removed.EncryptionDir(), srv_ + "/.encryption_drive/.trashcan/homes/bob");
}

TEST_F(ZfsPathTest, NoEncryptionFolderMeansNoRuns) {
  auto p = Path("/homes/alice");
  auto runs = p.ExistingEncryptionDrives();
  ASSERT_THAT(runs, IsOk());
  EXPECT_TRUE(runs->empty());
  auto temp = p.ExistingTempDrive();
  ASSERT_THAT(temp, IsOk());
  // The call succeeds and the empty path alone says that there is no temp dataset.
  EXPECT_TRUE(temp->path.empty());
}

TEST_F(ZfsPathTest, RunDatasetsNewestFirstWithoutTempOrBadNames) {
  auto p = Path("/homes/alice");
  const std::string dir = p.EncryptionDir();
  for (const auto* name :
       {"encrypting-100", "decrypting-0x10", "encrypting-300", "encrypting-abc", "encrypting-1-2", "encrypting-300_temp"}) {
    MakeEntry(dir, name);
  }
  auto runs = p.ExistingEncryptionDrives();
  ASSERT_THAT(runs, IsOk());
  // Order follows the parsed number, not the name or the kind of run: 0x10 is 16 and so comes
  // after 100. The other three names are left out without an error.
  EXPECT_EQ(*runs, (std::vector<EncryptionDriveDir>{
                       {dir + "/encrypting-300", 300}, {dir + "/encrypting-100", 100}, {dir + "/decrypting-0x10", 16}}));
  auto temp = p.ExistingTempDrive();
  ASSERT_THAT(temp, IsOk());
  // The entry the run list leaves out is the one this call looks for; MakeEntry gave it to uid
  // 1000, so it counts as mounted.
  EXPECT_EQ(temp->path, dir + "/encrypting-300_temp");
  EXPECT_FALSE(temp->umounted);
}

TEST_F(ZfsPathTest, TempDatasetOwnedByRootIsReportedUnmounted) {
  auto p = Path("/Team");
  // Only the owner differs from the temp folder in the case above, which is what turns umounted to
  // true.
  MakeEntry(p.EncryptionDir(), "decrypting-9_temp", 0, 0);
  auto temp = p.ExistingTempDrive();
  ASSERT_THAT(temp, IsOk());
  EXPECT_EQ(temp->path, p.EncryptionDir() + "/decrypting-9_temp");
  EXPECT_TRUE(temp->umounted);
}

TEST_F(ZfsPathTest, UnreadableEncryptionFolderFails) {
  auto p = Path("/Team");
  // Makes just the parent, so that a file can take the folder's own place. Listing it fails with
  // something other than "not found", and that must not pass for an empty folder.
  fs::create_directories(fs::path(p.EncryptionDir()).parent_path());
  { std::ofstream(p.EncryptionDir()) << "not a folder"; }
  auto runs = p.ExistingEncryptionDrives();
  ASSERT_FALSE(runs);
  EXPECT_TRUE(runs.error().message().starts_with("read encryption drive dir " + p.EncryptionDir() + ": "));
  EXPECT_FALSE(p.ExistingTempDrive());
}

// --- symbolic links of the thumbnail and streaming caches ---------------------------

TEST_F(ZfsPathTest, LinksPointIntoTheDrivesUnencryptedFolder) {
  auto p = Path("/homes/alice");
  // Without this the drive would count as unmounted and the target folders checked below would not
  // be made.
  ASSERT_EQ(::chown((srv_ + "/homes/alice").c_str(), 1000, 1000), 0);  // mounted: the user's
  struct Case {
    pellix::Result<rollback::Fn> (*op)(const ZfsEncryptionPath&);
    std::string link, target;
  };
  // The two snapshot cases link the folder above all snapshots, so their targets end in
  // ".snapshot" with no snapshot id.
  const std::vector<Case> cases = {
      {SymlinkThumbnailMainDir, srv_ + "/.thumbnails/homes/alice", srv_ + "/homes/alice/.unencrypted/.thumbnails/.main"},
      {SymlinkStreamingMainDir, srv_ + "/.streaming/homes/alice", srv_ + "/homes/alice/.unencrypted/.streaming/.main"},
      {SymlinkThumbnailSnpDir, srv_ + "/.thumbnails/.snapshot/homes/alice",
       srv_ + "/homes/alice/.unencrypted/.thumbnails/.snapshot"},
      {SymlinkStreamingSnpDir, srv_ + "/.streaming/.snapshot/homes/alice",
       srv_ + "/homes/alice/.unencrypted/.streaming/.snapshot"},
  };
  for (const auto& c : cases) {
    auto undo = c.op(p);
    ASSERT_THAT(undo, IsOk());
    EXPECT_EQ(fs::read_symlink(c.link).string(), c.target);
    EXPECT_TRUE(fs::is_directory(c.target));
    struct stat st {};
    ASSERT_EQ(::stat(c.target.c_str(), &st), 0);
    // The mask keeps the setuid, setgid and sticky bits too, so the mode must be exactly 0700: the
    // owner alone gets in.
    EXPECT_EQ(st.st_mode & 07777, 0700u) << c.target;
    // A second call accepts the link it finds, and either undo step removes it.
    auto again = c.op(p);
    ASSERT_THAT(again, IsOk());
    ASSERT_THAT((*again)(), IsOk());
    // symlink_status looks at the link itself; following it would report a dangling link as
    // absent.
    EXPECT_FALSE(fs::exists(fs::symlink_status(c.link)));
    // The second call's undo has already removed the link they share, so the first one finds
    // nothing and reports an error instead of passing silently.
    auto gone = (*undo)();
    ASSERT_FALSE(gone);
    EXPECT_TRUE(gone.error().message().starts_with("remove ")) << gone.error().message();
    EXPECT_TRUE(fs::is_directory(c.target));  // the cache folder stays
  }
}

TEST_F(ZfsPathTest, DriveThatIsNotMountedGetsTheLinkButNothingInItsMountPoint) {
  auto p = Path("/Team");  // made by root: the mount point of a dataset that is not mounted
  auto undo = SymlinkThumbnailMainDir(p);
  ASSERT_THAT(undo, IsOk());
  // Compares the link's text, as the target doesn't exist yet and the link dangles until the drive
  // is mounted and the folder made.
  EXPECT_EQ(fs::read_symlink(srv_ + "/.thumbnails/Team").string(), p.UnencryptedThumbnailDir());
  // Entries left here could stand in the way of mounting the dataset on this folder later.
  EXPECT_TRUE(fs::is_empty(srv_ + "/Team"));
}

TEST_F(ZfsPathTest, ExistingLinkIsKeptWhateverItPointsTo) {
  auto p = Path("/Team");
  const std::string link = srv_ + "/.thumbnails/Team";
  fs::create_directories(srv_ + "/.thumbnails");
  fs::create_symlink("/elsewhere", link);
  auto undo = SymlinkThumbnailMainDir(p);
  ASSERT_THAT(undo, IsOk());
  EXPECT_EQ(fs::read_symlink(link).string(), "/elsewhere");
  EXPECT_FALSE(fs::exists(p.UnencryptedThumbnailDir()));  // nothing made for a kept link
  // The undo removes the link even though this call only found it and did not make it.
  ASSERT_THAT((*undo)(), IsOk());
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
}

TEST_F(ZfsPathTest, RealCacheFolderInTheLinksPlaceIsRefused) {
  auto p = Path("/Team");
  // The inner folder "old" stands for existing cache content; finding it afterwards shows that the
  // refusal left the real folder as it was.
  fs::create_directories(srv_ + "/.streaming/Team/old");
  auto undo = SymlinkStreamingMainDir(p);
  ASSERT_FALSE(undo);
  EXPECT_EQ(undo.error().message(), "existing path " + srv_ + "/.streaming/Team is not a symlink");
  EXPECT_TRUE(fs::is_directory(srv_ + "/.streaming/Team/old"));
}

TEST_F(ZfsPathTest, UnreadableLinkPlaceFailsBeforeAnythingIsMade) {
  auto p = Path("/Team");
  // A file stands where the pool-wide cache folder goes.
  { std::ofstream(srv_ + "/.thumbnails") << "x"; }
  // With a file as the parent, looking up the link fails with an error other than "not found", so
  // the call stops at its check instead of going on as if the place were free.
  auto undo = SymlinkThumbnailSnpDir(p);
  ASSERT_FALSE(undo);
  EXPECT_TRUE(undo.error().message().starts_with("check existing thumbnail symlink: ")) << undo.error().message();
  EXPECT_FALSE(fs::exists(p.UnencryptedThumbnailSnapshotRootDir()));
}

}  // namespace
}  // namespace tavix::encryption::system
