/*
 * Checks the snapshot folder layout, the drive path conversions and the pool hook against a pool
 * rooted in a temporary directory. The fixture points the process-wide host root, lookups and
 * metadata name at fake values, and srv_ repeats the service directory that the code under test
 * should arrive at. The path tests compare strings only and need no folders on disk, while the two
 * hook tests look at what ConfigManager creates or logs.
 */
#include "internal/snapshot/path/path.h"

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "internal/tvpath/servicepath.h"
#include "internal/tvpath/tvpathtest.h"
#include "pellix/testing/temp_dir.h"

namespace tavix::snapshot::path {
namespace {
namespace stdfs = std::filesystem;

constexpr std::string_view kPool = "p1";
constexpr std::string_view kID = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Sets up one pool with one user and one shared drive. The settings are global to the process, so
// TearDown puts back the host root and empties the metadata name; otherwise a later test could
// resolve paths below a temporary directory that is gone.
class SnapshotPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tvpath::SetHostRoot(tmp_.path().string());
    auto lookups = std::make_shared<tvpath::tvpathtest::FakeLookups>();
    lookups->users = {{"alice", std::string(kPool)}};
    // The display name differs from the folder the drive lives in.
    lookups->shared = {{"Team Docs", {std::string(kPool), "team_docs_1"}}};
    // The callback names the same pool as the lookups, so every drive in these tests resolves to
    // p1 and srv_ fits them all.
    tvpath::InitMultiPool(lookups, [] { return pellix::Result<std::string>(std::string(kPool)); });
    SetMetadataDir(".snapmeta");
    srv_ = (tmp_.path() / "volume" / std::string(kPool) / ".srv/.tavix-drive").string();
  }
  void TearDown() override {
    SetMetadataDir("");
    tvpath::SetHostRoot("/");
  }
  pellix::testing::TempDir tmp_{"snappath"};
  std::string srv_;
};

TEST_F(SnapshotPathTest, PersonalSnapshotFolders) {
  auto ph = drivepath::NewPathHelperFromMyDriveSnapshot("alice", kID, "/");
  ASSERT_TRUE(ph) << ph.error().message();
  auto sp = NewSnapshotPath(*ph);
  ASSERT_TRUE(sp) << sp.error().message();
  const std::string id(kID);
  EXPECT_EQ(sp->SnapshotThumbnailDirFullPath(), srv_ + "/.thumbnails/.snapshot/homes/alice/" + id);
  EXPECT_EQ(sp->SnapshotStreamingDirFullPath(), srv_ + "/.streaming/.snapshot/homes/alice/" + id);
  EXPECT_EQ(sp->SnapshotMetadataDirFullPath(), srv_ + "/.snapmeta/homes/alice/" + id);
  EXPECT_EQ(sp->SnapshotMetadataFileFullPath(), srv_ + "/.snapmeta/homes/alice/" + id + "/meta.json");
}

// The helper is built from "Team Docs", yet the expected paths hold "team_docs_1", the folder the
// fake lookup returns for that name.
TEST_F(SnapshotPathTest, SharedSnapshotUsesTheFolderNameNotTheDisplayName) {
  auto ph = drivepath::NewPathHelperFromSharedDriveSnapshot("Team Docs", kID, "/");
  ASSERT_TRUE(ph) << ph.error().message();
  auto sp = NewSnapshotPath(*ph);
  ASSERT_TRUE(sp) << sp.error().message();
  const std::string id(kID);
  EXPECT_EQ(sp->SnapshotMetadataDirFullPath(), srv_ + "/.snapmeta/team_docs_1/" + id);
  EXPECT_EQ(sp->SnapshotThumbnailDirFullPath(), srv_ + "/.thumbnails/.snapshot/team_docs_1/" + id);
}

// With no metadata name the join leaves just the part after ".snapshot/", so the snapshot's
// metadata folder is "<srv>/team_docs_1/<id>".
TEST_F(SnapshotPathTest, EmptyMetadataDirPutsFoldersUnderTheServiceDir) {
  SetMetadataDir("");
  auto ph = drivepath::NewPathHelperFromSharedDriveSnapshot("Team Docs", kID, "/");
  ASSERT_TRUE(ph);
  auto sp = NewSnapshotPath(*ph);
  ASSERT_TRUE(sp);
  EXPECT_EQ(sp->SnapshotMetadataDirFullPath(), srv_ + "/team_docs_1/" + std::string(kID));
}

// Live locations of both drive kinds must fail the location check in NewSnapshotPath, before any
// drive path is derived.
TEST_F(SnapshotPathTest, RefusesHelpersThatAreNoSnapshot) {
  auto live = drivepath::NewPathHelperFromMyDrive("alice", "/");
  ASSERT_TRUE(live);
  auto sp = NewSnapshotPath(*live);
  ASSERT_FALSE(sp);
  EXPECT_EQ(sp.error().message(), "invalid path");
  auto shared_live = drivepath::NewPathHelperFromSharedDrive("Team Docs", "/");
  ASSERT_TRUE(shared_live);
  EXPECT_FALSE(NewSnapshotPath(*shared_live));
}

TEST_F(SnapshotPathTest, SnapshotDrivePathToLiveDrive) {
  const std::string id(kID);
  // The input goes on below the snapshot id; the expected result drops "/.data/a.txt" as well as
  // the snapshot part.
  auto shared = SnapshotDrivePathToDrivePathAndID(srv_ + "/.snapshot/team_docs_1/" + id + "/.data/a.txt");
  ASSERT_TRUE(shared) << shared.error().message();
  EXPECT_EQ(shared->drive_path, srv_ + "/team_docs_1");
  EXPECT_EQ(tvorm::ToString(shared->snapshot_id), id);
  auto personal = SnapshotDrivePathToDrivePathAndID(srv_ + "/.snapshot/homes/alice/" + id);
  ASSERT_TRUE(personal) << personal.error().message();
  EXPECT_EQ(personal->drive_path, srv_ + "/homes/alice");

  // A snapshot path with a malformed id, a live drive path and a path outside the service
  // directory must all give the same sentinel, so callers need to test for one error only.
  for (const std::string& bad : std::vector<std::string>{srv_ + "/.snapshot/team_docs_1/not-a-uuid", srv_ + "/team_docs_1", std::string("/etc")}) {
    auto r = SnapshotDrivePathToDrivePathAndID(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(pellix::Is(r.error(), kErrNotSnapshotDrivePath)) << bad;
  }
}

TEST_F(SnapshotPathTest, RootSnapshotFolderOfADrive) {
  auto shared = DrivePathToRootSnapshotDrivePath(srv_ + "/team_docs_1");
  ASSERT_TRUE(shared);
  EXPECT_EQ(*shared, srv_ + "/.snapshot/team_docs_1");
  // A path inside the drive is accepted too: "/.data/x" is dropped and the drive's snapshot folder
  // comes back.
  auto personal = DrivePathToRootSnapshotDrivePath(srv_ + "/homes/alice/.data/x");
  ASSERT_TRUE(personal);
  EXPECT_EQ(*personal, srv_ + "/.snapshot/homes/alice");
  auto bad = DrivePathToRootSnapshotDrivePath("/etc/passwd");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(pellix::Is(bad.error(), kErrNotDrivePath));
}

TEST_F(SnapshotPathTest, PoolReadyHookMakesAPrivateMetadataFolder) {
  ConfigManager mgr(pellix::logger::Discard());
  mgr.OnStoragePoolReady(std::string(kPool));
  struct stat st {};
  ASSERT_EQ(::stat((srv_ + "/.snapmeta").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // Masking with 0777 leaves out the file type bits, so only the permissions are compared with the
  // 0700 passed to MkdirAllBeneath.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Running it again over the existing folder changes nothing and does not fail.
  mgr.OnStoragePoolReady(std::string(kPool));
  EXPECT_TRUE(stdfs::is_directory(srv_ + "/.snapmeta"));
}

// The link leads to a real directory, so a check that follows links would take it for an existing
// metadata folder. The hook returns nothing, which leaves the logged error as the sign that
// creation was refused.
TEST_F(SnapshotPathTest, PoolReadyHookRefusesAPlantedLink) {
  stdfs::create_directories(srv_);
  stdfs::create_directories(tmp_.path() / "elsewhere");
  stdfs::create_directory_symlink(tmp_.path() / "elsewhere", srv_ + "/.snapmeta");
  auto writer = std::make_shared<pellix::logger::MemoryWriter>();
  ConfigManager mgr(pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, writer));
  mgr.OnStoragePoolReady(std::string(kPool));
  std::string all;
  for (const auto& l : writer->Lines()) all += l;
  EXPECT_NE(all.find("failed to create snapshot metadata dir for storage pool p1"), std::string::npos);
}

}  // namespace
}  // namespace tavix::snapshot::path
