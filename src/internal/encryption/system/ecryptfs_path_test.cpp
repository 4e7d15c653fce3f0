/*
 * Checks which paths EncryptionPath derives from a drive's folder and which phase
 * GetEncryptionPhase reads off what lies on disk. The fixture points the process-wide host root at
 * a temporary directory, registers fake lookups for pool p1 and lays out one shared drive, so
 * expected strings are built from srv_ and drive_. The path tests compare strings without needing
 * the named folders to exist, while the snapshot and phase tests create, close or remove real
 * folders first. No encryption takes place here: the phase follows from folder names and modes
 * alone.
 */
#include "internal/encryption/system/ecryptfs_path.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/tvpath/servicepath.h"
#include "internal/tvpath/tvpathtest.h"
#include "pellix/testing/temp_dir.h"

namespace tavix::encryption::system::ecryptfs {
namespace {

namespace fs = std::filesystem;

// Used as a folder name in both places where a snapshot's ID can stand: after the drive's folder
// (.snapshot/team/ID) and before it (.snapshot/ID/team).
constexpr std::string_view kSnapID = "0f8fad5b-d9cb-469f-a165-70867728950e";

class EcryptfsPathTest : public ::testing::Test {
 protected:
  // The host root has to be redirected before a path is resolved, because EncryptionPath::New is
  // handed absolute paths below the temporary directory. The fake lookups place the folder "team"
  // and the user "alice" in pool p1, matching the volume/p1 part of srv_.
  void SetUp() override {
    tvpath::SetHostRoot(tmp_.path().string());
    auto lookups = std::make_shared<tvpath::tvpathtest::FakeLookups>();
    lookups->shared = {{"Team", {"p1", "team"}}};
    lookups->users = {{"alice", "p1"}};
    tvpath::InitMultiPool(lookups, [] { return pellix::Result<std::string>(std::string("p1")); });
    srv_ = (tmp_.path() / "volume/p1/.srv/.tavix-drive").string();
    drive_ = srv_ + "/team";
    // Neither .encrypted nor a rollback snapshot is created, so a test starts from a drive whose
    // phase is kDecrypted.
    for (auto sub : {".data", ".trashcan", ".uploads"}) fs::create_directories(drive_ + "/" + sub);
  }
  // The host root is global and outlives the fixture; left alone, it would point later tests at a
  // temporary directory that is gone.
  void TearDown() override { tvpath::SetHostRoot("/"); }

  EncryptionPath Path(const std::string& d) {
    auto ep = EncryptionPath::New(d);
    EXPECT_TRUE(ep) << ep.error().message();
    return *ep;
  }
  // An empty folder is enough: kind and creation time of a rollback snapshot are read from its
  // name, not from its content.
  void Snapshot(const std::string& name) { fs::create_directories(srv_ + "/.encryption_snapshot/team/" + name); }

  pellix::testing::TempDir tmp_;
  std::string srv_;
  std::string drive_;
};

TEST_F(EcryptfsPathTest, FoldersOfADrive) {
  auto ep = Path(drive_);
  // SnapshotPath and the folders below it end in this name, so it is set before they are asked
  // for. SnapshotDir stays one level above and holds the snapshots of the drive side by side.
  ep.SetSnapshotName("encrypting-100");
  EXPECT_EQ(ep.SrvPath(), srv_);
  EXPECT_EQ(ep.FilePath(), "/team");
  EXPECT_FALSE(ep.IsSnapshot());
  EXPECT_EQ(ep.SnapshotDir(), srv_ + "/.encryption_snapshot/team");
  EXPECT_EQ(ep.SnapshotPath(), srv_ + "/.encryption_snapshot/team/encrypting-100");
  EXPECT_EQ(ep.SnapshotEncryptedPath(), srv_ + "/.encryption_snapshot/team/encrypting-100/.encrypted");
  EXPECT_EQ(ep.EncryptedPath(), drive_ + "/.encrypted");
  EXPECT_EQ(ep.UnencryptedPath(), drive_ + "/.unencrypted");
  EXPECT_EQ(*ep.UnencryptedThumbnailDir(), drive_ + "/.unencrypted/.thumbnails/.main");
  EXPECT_EQ(*ep.UnencryptedStreamingDir(), drive_ + "/.unencrypted/.streaming/.main");

  auto subs = ep.DriveSubDirs();
  ASSERT_EQ(subs.size(), 3u);
  EXPECT_EQ(subs[0].full_path, drive_ + "/.data");
  EXPECT_EQ(subs[0].mode, 0770u);
  EXPECT_EQ(subs[1].full_path, drive_ + "/.trashcan");
  EXPECT_EQ(subs[2].full_path, drive_ + "/.uploads");
  EXPECT_EQ(subs[2].mode, 0700u);
  // sub_dir is empty for the drive's own folders but names the folder in the plain view's list
  // below, which is what lets a copy tell .uploads from .data.
  EXPECT_EQ(subs[0].sub_dir, "");
  auto plain = ep.UnencryptedDirs();
  EXPECT_EQ(plain[1].full_path, drive_ + "/.unencrypted/.trashcan");
  EXPECT_EQ(plain[1].sub_dir, ".trashcan");
  EXPECT_EQ(ep.EncryptionSnapshotDirs()[2].full_path, srv_ + "/.encryption_snapshot/team/encrypting-100/.uploads");
  EXPECT_EQ(ep.EncryptedDirs().size(), 3u);
  EXPECT_EQ(ep.EncryptedDirs()[0].FullPath(), drive_ + "/.encrypted/.data");
}

TEST_F(EcryptfsPathTest, SnapshotDriveKeepsItsMediaInTheLiveDrive) {
  const std::string snap = srv_ + "/.snapshot/team/" + std::string(kSnapID);
  auto ep = Path(snap);
  EXPECT_TRUE(ep.IsSnapshot());
  EXPECT_EQ(ep.FilePath(), "/.snapshot/team/" + std::string(kSnapID));
  // A snapshot drive has just its .data encrypted, against three folders for a live drive.
  auto dirs = ep.EncryptedDirs();
  ASSERT_EQ(dirs.size(), 1u);
  EXPECT_EQ(dirs[0].sub_dir, ".data");
  EXPECT_EQ(dirs[0].mode, 0770u);
  // The media folder is found by dropping .snapshot and the ID from the drive's path and adding
  // them again under .thumbnails, so it lies below team/.unencrypted and not below the snapshot.
  EXPECT_EQ(*ep.UnencryptedThumbnailDir(), drive_ + "/.unencrypted/.thumbnails/.snapshot/" + std::string(kSnapID));
  EXPECT_EQ(*ep.UnencryptedStreamingDir(), drive_ + "/.unencrypted/.streaming/.snapshot/" + std::string(kSnapID));
}

TEST_F(EcryptfsPathTest, PersonalDriveRelativePath) {
  auto ep = Path(srv_ + "/homes/alice");
  EXPECT_EQ(ep.FilePath(), "/homes/alice");
  EXPECT_EQ(ep.SnapshotDir(), srv_ + "/.encryption_snapshot/homes/alice");
}

TEST_F(EcryptfsPathTest, CopyDestinations) {
  auto ep = Path(drive_);
  ep.SetSnapshotName("encrypting-100");
  EXPECT_EQ(ep.CopyToUnencryptedDstFn(ep.SnapshotPath() + "/.data/a"), drive_ + "/.unencrypted/.data/a");
  // The .tmp suffix goes on the drive's top folder, not on the end of the path:
  // .unencrypted/.data/a becomes .data.tmp/a. The copy thus grows beside the real .data until the
  // folders are swapped.
  EXPECT_EQ(ep.CopyToDriveDstFn(drive_ + "/.unencrypted/.data/a"), drive_ + "/.data.tmp/a");
  EXPECT_EQ(ep.CopyToDriveDstFn(drive_ + "/.unencrypted/.trashcan"), drive_ + "/.trashcan.tmp");
  EXPECT_TRUE(EncryptionPath::SkipCopyDir(".uploads"));
  EXPECT_TRUE(EncryptionPath::SkipCopyDir(".encrypted"));
  EXPECT_FALSE(EncryptionPath::SkipCopyDir(".data"));
  // The whole relative path is compared, so a path below a skipped folder does not match by
  // itself.
  EXPECT_FALSE(EncryptionPath::SkipCopyDir(".uploads/x"));
}

// Only the drive's own folders are mapped: a user's folder whose name merely contains one
// of theirs must not be sent to a place that is not its own.
TEST_F(EcryptfsPathTest, FallbackPathMapsOnlyTheDrivesOwnFolders) {
  const std::string home = srv_ + "/homes/alice";
  const std::string snap = srv_ + "/.snapshot/" + std::string(kSnapID) + "/team";
  struct Case {
    std::string in, want;
  };
  // A path is rewritten when the first folder below the drive is exactly one of the drive's own.
  // So .data/a gains .unencrypted, while my.data, x.database and docs/.data come back as they went
  // in, as does a path outside the pools.
  for (const auto& c : std::vector<Case>{
           {drive_ + "/.data/a/b", drive_ + "/.unencrypted/.data/a/b"},
           {drive_ + "/.trashcan/a", drive_ + "/.unencrypted/.trashcan/a"},
           {drive_ + "/.uploads/u1", drive_ + "/.unencrypted/.uploads/u1"},
           {drive_ + "/.data", drive_ + "/.unencrypted/.data"},
           {home + "/.data/docs", home + "/.unencrypted/.data/docs"},
           {snap + "/.data/a", snap + "/.unencrypted/.data/a"},
           {drive_ + "/.trashcan/.data", drive_ + "/.unencrypted/.trashcan/.data"},  // the first folder only
           {drive_ + "/my.data/a", drive_ + "/my.data/a"},
           {drive_ + "/x.database", drive_ + "/x.database"},
           {drive_ + "/.data.tmp/a", drive_ + "/.data.tmp/a"},
           {drive_ + "/docs/.data/a", drive_ + "/docs/.data/a"},
           {drive_ + "/docs/a", drive_ + "/docs/a"},
           {drive_, drive_},
           {"/elsewhere/.data/a", "/elsewhere/.data/a"},
       }) {
    EXPECT_EQ(CrossDeviceFallbackPathFn(c.in), c.want) << c.in;
  }
}

TEST_F(EcryptfsPathTest, ExistingSnapshotsNewestFirstIgnoringOtherNames) {
  Snapshot("encrypting-100");
  Snapshot("decrypting-0x12c");  // 300
  Snapshot("decrypting-200");
  Snapshot("bad-name-1");
  Snapshot("nodash");
  Snapshot("encrypting-abc");
  auto snaps = Path(drive_).ExistingSnapshots();
  ASSERT_TRUE(snaps) << snaps.error().message();
  // Six folders were made and three count: an unknown verb, a name without a dash and a stamp that
  // is no number are passed over without failing the listing. The hexadecimal stamp sorts by its
  // value, ahead of 200.
  ASSERT_EQ(snaps->size(), 3u);
  EXPECT_EQ((*snaps)[0].create_time, 300);
  EXPECT_EQ((*snaps)[1].path, srv_ + "/.encryption_snapshot/team/decrypting-200");
  EXPECT_EQ((*snaps)[2].create_time, 100);
}

TEST_F(EcryptfsPathTest, NoSnapshotFolderIsAnEmptyList) {
  auto snaps = Path(drive_).ExistingSnapshots();
  ASSERT_TRUE(snaps);
  EXPECT_TRUE(snaps->empty());
}

TEST_F(EcryptfsPathTest, PhaseFromTheLayout) {
  EXPECT_EQ(GetEncryptionPhase(drive_), Phase::kDecrypted);

  ::chmod((drive_ + "/.uploads").c_str(), 0);
  // Just .uploads was closed; .data and .trashcan still have their modes. An encryption lock cut
  // off halfway is therefore recognised as well.
  EXPECT_EQ(GetEncryptionPhase(drive_), Phase::kPreparing) << "one forbidden sub-folder suffices";
  ::chmod((drive_ + "/.uploads").c_str(), 0700);

  fs::remove(drive_ + "/.uploads");
  EXPECT_EQ(GetEncryptionPhase(drive_), Phase::kDecrypted) << "a missing sub-folder is skipped";

  fs::create_directories(drive_ + "/.encrypted");
  EXPECT_EQ(GetEncryptionPhase(drive_), Phase::kEncrypted);

  // .encrypted still exists from the step above, so two signs now disagree. A rollback snapshot
  // means that a run has not finished, which is why it is looked at first.
  Snapshot("decrypting-200");
  EXPECT_EQ(GetEncryptionPhase(drive_), Phase::kDecrypting) << "the snapshot wins over the folder";

  Snapshot("encrypting-100");
  EXPECT_EQ(GetEncryptionPhase(drive_), Phase::kDecrypting) << "the newest snapshot decides";
  // 300 is newer than decrypting-200, so the verdict turns round; encrypting-100 was older and
  // changed nothing.
  Snapshot("encrypting-300");
  EXPECT_EQ(GetEncryptionPhase(drive_), Phase::kEncrypting);
}

TEST_F(EcryptfsPathTest, BadSnapshotNamesLeaveThePhaseToTheOtherTests) {
  // One name has a second dash and the other no stamp at all. Neither counts as a snapshot, so the
  // phase falls back to the folders and reads as decrypted.
  Snapshot("encrypting-1-2");
  Snapshot("encrypting");
  EXPECT_EQ(GetEncryptionPhase(drive_), Phase::kDecrypted);
}

TEST_F(EcryptfsPathTest, UnreadableSnapshotFolderIsUnknown) {
  // A file where the snapshot folder should be cannot be listed.
  fs::create_directories(srv_ + "/.encryption_snapshot");
  // Unlike a missing snapshot folder, which is an empty list, one that cannot be listed leaves the
  // state open, so no phase is claimed.
  std::ofstream(srv_ + "/.encryption_snapshot/team") << "x";
  EXPECT_EQ(GetEncryptionPhase(drive_), Phase::kUnknown);
}

TEST_F(EcryptfsPathTest, PathOutsideEveryPoolIsUnknown) { EXPECT_EQ(GetEncryptionPhase("/nowhere/team"), Phase::kUnknown); }

}  // namespace
}  // namespace tavix::encryption::system::ecryptfs
