/*
 * Checks how service, drive and drive-file paths are parsed and built, mostly through tables of
 * inputs with the exact string or error text expected. The layout depends on process-wide state:
 * SetHostRoot selects the single fixed service folder, and a later InitMultiPool switches to one
 * folder per storage pool. A test that changes this state has to do so before building the paths
 * it checks. Lookups by name go to a fake that tests fill through db_. Towards the end, a seeded
 * random round trip ties building to parsing, and a threaded test reads paths while the state is
 * switched.
 */
#include <atomic>
#include <filesystem>
#include <thread>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <boost/uuid/uuid_io.hpp>
#include <gtest/gtest.h>

#include "internal/tvpath/drivepath.h"
#include "internal/tvpath/servicepath.h"
#include "internal/tvpath/tvpathtest.h"
#include "pellix/testing/temp_dir.h"

namespace tavix::tvpath {
namespace {

constexpr std::string_view kPool = "3f0c2b1e-8a7d-4e55-9a51-0d6c1b2f4a10";
// Service folder of kPool under host root "/". The pool id is spelled out again here, so both
// constants have to change together. Sandbox tests put their root in front of it.
const std::string kS = "/volume/3f0c2b1e-8a7d-4e55-9a51-0d6c1b2f4a10/.srv/.tavix-drive";

using FakeDB = tvpathtest::FakeLookups;

// Starts each test with pools in use at host root "/". TearDown needs only SetHostRoot, because
// that call drops the pool resolver along with the old root.
class TvpathTest : public ::testing::Test {
 protected:
  void SetUp() override { UseMultiPool("/"); }
  void TearDown() override { SetHostRoot("/"); }

  // The order matters: SetHostRoot goes back to the fixed layout, so InitMultiPool has to follow
  // it. Each call also replaces db_, and entries a test added earlier are gone afterwards. An
  // empty min_pool makes the minimum-pool lookup fail, which stands for a host where no pool is
  // ready.
  void UseMultiPool(const std::string& host_root, std::string min_pool = std::string(kPool)) {
    SetHostRoot(host_root);
    db_ = std::make_shared<FakeDB>();
    // Captures min_pool by value, since the resolver keeps this callback and can run it after the
    // parameter has gone out of scope.
    InitMultiPool(db_, [min_pool]() -> pellix::Result<std::string> {
      if (min_pool.empty()) return pellix::Failf("no pool is ready");
      return min_pool;
    });
  }

  // The same object the resolver holds, so entries written after UseMultiPool are still seen by
  // lookups.
  std::shared_ptr<FakeDB> db_;
};

// Gives "<ok>" for a success, so a case that wrongly succeeds shows up as a plain text mismatch
// and error() is not called on a result that has none.
std::string ErrorText(const auto& result) { return result ? std::string("<ok>") : result.error().message(); }

// Leading slashes are skipped, however many there are. found tells whether a slash follows the
// segment, not whether there is a segment: "/a" yields "a" with found false, while "a/" yields "a"
// with found true. rest keeps its leading slash, so it can be cut again.
TEST(CutFirstSegment, Cases) {
  struct Case {
    std::string_view in, segment, rest;
    bool found;
  };
  for (const auto& c : std::vector<Case>{{"", "", "", false},
                                         {"/", "", "", false},
                                         {"/a", "a", "", false},
                                         {"///a/b", "a", "/b", true},
                                         {"a/", "a", "/", true},
                                         {"/a/b/c", "a", "/b/c", true}}) {
    auto cut = CutFirstSegment(c.in);
    EXPECT_EQ(cut.segment, c.segment) << c.in;
    EXPECT_EQ(cut.rest, c.rest) << c.in;
    EXPECT_EQ(cut.found, c.found) << c.in;
  }
}

TEST_F(TvpathTest, ParseServicePathMultiPool) {
  struct Case {
    std::string in, srv, rest, error;
  };
  const std::string p(kPool);
  // Input is cleaned before matching: "/volume//<pool>/./.srv/.tavix-drive/x/" gives the plain
  // service folder and the rest "/x". The pool id counts only when more path follows it, so
  // "/volume/<pool>" reports a missing id. A relative or empty path fails before its folders are
  // examined.
  for (const auto& c : std::vector<Case>{
           {kS, kS, "", ""},
           {kS + "/homes/a/.data", kS, "/homes/a/.data", ""},
           {"/volume//" + p + "/./.srv/.tavix-drive/x/", kS, "/x", ""},
           {"/volume/" + p, "", "", "parse volume path failed: missing storage pool id"},
           {"/volume", "", "", "parse volume path failed: missing volume folder"},
           {"/", "", "", "parse volume path failed: missing volume folder"},
           {"/data/" + p + "/.srv/.tavix-drive", "", "", "parse volume path failed: invalid volume folder"},
           {"/volume/" + p + "/.srv/other", "", "", "parse volume path failed: invalid service path"},
           {"volume/" + p, "", "", "service path should be absolute"},
           {"", "", "", "service path should be absolute"},
       }) {
    auto got = ParseServicePath(c.in);
    if (c.error.empty()) {
      // ASSERT rather than EXPECT, because the next lines dereference got. A failure here ends the
      // whole test, so later rows are not run.
      ASSERT_TRUE(got) << c.in << ": " << ErrorText(got);
      EXPECT_EQ(got->first.String(), c.srv) << c.in;
      EXPECT_EQ(got->second, c.rest) << c.in;
    } else {
      EXPECT_EQ(ErrorText(got), c.error) << c.in;
    }
  }
}

// Uses no fixture, so it selects the fixed layout itself instead of relying on what an earlier
// test left behind.
TEST(ServicePathConstant, ParseAndIds) {
  SetHostRoot("/");
  struct Case {
    std::string in, rest, error;
  };
  // The two failures differ: "/srv/.tavix-drive2/x" begins with the service folder's text but does
  // not end at a segment boundary, while "/tmp/x" does not share the prefix at all.
  for (const auto& c : std::vector<Case>{
           {"/srv/.tavix-drive", "", ""},
           {"/srv/.tavix-drive/team/.data", "/team/.data", ""},
           {"/srv/.tavix-drive2/x", "", "parse volume path failed: not in the service path"},
           {"/tmp/x", "", "parse volume path failed: path prefix is not match to the service path"},
       }) {
    auto got = ParseServicePath(c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.in << ": " << ErrorText(got);
      EXPECT_EQ(got->first.String(), "/srv/.tavix-drive");
      EXPECT_EQ(got->second, c.rest);
    } else {
      EXPECT_EQ(ErrorText(got), c.error) << c.in;
    }
  }
  // In the fixed layout the pool id passed in has no effect on the folder, and the id read back is
  // the legacy one. The minimum pool needs no lookup here, so it succeeds without a callback.
  EXPECT_EQ(GetServicePathByStoragePoolID("anything").String(), "/srv/.tavix-drive");
  EXPECT_EQ(GetServicePathByStoragePoolID("anything").StoragePoolID(), kLegacyStoragePoolID);
  auto min = GetMinPoolServicePath();
  ASSERT_TRUE(min);
  EXPECT_EQ(min->String(), "/srv/.tavix-drive");
}

TEST_F(TvpathTest, ServicePathFacts) {
  EXPECT_EQ(GetServicePathByStoragePoolID(kPool).String(), kS);
  // An empty pool id is no error when building: its segment simply disappears from the path.
  EXPECT_EQ(GetServicePathByStoragePoolID("").String(), "/volume/.srv/.tavix-drive");
  EXPECT_EQ(GetServicePathByStoragePoolID(kPool).StoragePoolID(), kPool);
  // The id is worked out from the path text. A path too short to hold one gives an empty id, and
  // the fixed folder gives the legacy id even while pools are in use.
  EXPECT_EQ(ServicePath("/volume").StoragePoolID(), "");
  EXPECT_EQ(ServicePath("/srv/.tavix-drive").StoragePoolID(), kLegacyStoragePoolID);
  // For a USB service path the volume name takes the place of the pool id.
  EXPECT_EQ(GetUSBServicePath("ABCD-1234").StoragePoolID(), "ABCD-1234");
  EXPECT_EQ(GetServicePathHomeDir(kPool), kS + "/homes");
  // Shared drives sit directly in the service folder, so their parent is the service folder
  // itself, whereas personal drives have "homes" in between.
  EXPECT_EQ(GetServicePathSharedDriveDir(kPool), kS);
  EXPECT_EQ(GetServicePathUserTrashcanDir(kPool), kS + "/.trashcan/homes");
  EXPECT_EQ(GetServicePathByStoragePoolID(kPool).ThumbnailDir(), kS + "/.thumbnails");

  // A known user with an empty pool and an unknown name are separate failures, kErrNoStoragePool
  // and kNotFound, so callers can tell them apart.
  db_->users["bob"] = "";
  EXPECT_TRUE(pellix::Is(GetServicePathByPersonalDriveName("bob").error(), kErrNoStoragePool));
  EXPECT_TRUE(pellix::Is(GetServicePathBySharedDriveName("none").error(), pellix::kNotFound));
  UseMultiPool("/", "");
  EXPECT_EQ(ErrorText(GetMinPoolServicePath()), "get minimum pool id failed: no pool is ready");
}

TEST_F(TvpathTest, LegacySubPaths) {
  // Only ".archives" and what lies below it count, compared after cleaning.
  // "/srv/.tavix-drive/.archives/../../etc" becomes "/srv/etc" and is refused, while a detour
  // through ".." that ends in ".archives" is accepted. The answer does not depend on the pools
  // being in use, as they are here.
  for (auto [path, want] : std::vector<std::pair<std::string_view, bool>>{
           {"/srv/.tavix-drive/.archives", true},
           {"/srv/.tavix-drive/.archives/a/b", true},
           {"/srv/.tavix-drive/homes/a", false},
           {"/srv/.tavix-drive", false},
           {"/srv/.tavix-drive/../.tavix-drive/.archives", true},
           {"/srv/.tavix-drive/.archives/../../etc", false},
           {"srv/.tavix-drive/.archives", false},
           {"/srv/.tavix-drive2/.archives", false},
       }) {
    EXPECT_EQ(IsLegacyServiceSubPath(path), want) << path;
  }
  // Paths below the legacy folder no longer parse once the pools are in use.
  EXPECT_FALSE(ParseServicePath("/srv/.tavix-drive/.archives/x"));
}

// The fixed folders sit under the host root: the pool listing reads the sandbox, and paths
// built and parsed there carry the sandbox in front.
TEST_F(TvpathTest, HostRootSandbox) {
  pellix::testing::TempDir sandbox("tvpath");
  const std::string root = sandbox.path().string();
  UseMultiPool(root);
  EXPECT_FALSE(AllServicePaths());  // no volume folder yet
  std::filesystem::create_directories(sandbox / "volume" / std::string(kPool) / ".srv/.tavix-drive");
  // A plain file in the volume folder is listed like a pool. The listing neither asks for a
  // directory nor looks for ".srv" inside, so a returned path need not exist.
  sandbox.Write("volume/stray", "x");
  auto all = AllServicePaths();
  ASSERT_TRUE(all) << all.error().message();
  std::vector<std::string> got;
  for (const auto& s : *all) got.push_back(s.String());
  // Directory iteration has no defined order, so the result is sorted before comparing. The pool
  // id starts with a digit and therefore comes before "stray".
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{root + kS, root + "/volume/stray/.srv/.tavix-drive"}));
  auto trash = AllUsersTrashcanPaths();
  ASSERT_TRUE(trash);
  // One trashcan folder for each listed service path, the stray entry included.
  EXPECT_EQ(trash->size(), 2u);

  auto srv = GetServicePathByStoragePoolID(kPool);
  EXPECT_EQ(srv.String(), root + kS);
  EXPECT_EQ(srv.StoragePoolID(), kPool);
  auto parsed = ParseServicePath(root + kS + "/team/.data");
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->first, srv);
  EXPECT_EQ(parsed->second, "/team/.data");
  EXPECT_FALSE(ParseServicePath(kS));  // the console's own folder is outside the sandbox

  // A relative root is taken from the working folder: the paths handed to other
  // processes are absolute.
  SetHostRoot("rel/sandbox");
  EXPECT_EQ(HostRoot(), (std::filesystem::current_path() / "rel/sandbox").string());
  EXPECT_TRUE(GetServicePathByStoragePoolID(kPool).String().starts_with("/"));
  // Setting the relative root above also dropped the pool resolver, so both are restored before
  // the sandbox is used again.
  UseMultiPool(root);

  // U1 is never created in the sandbox: parsing a drive path works on the text alone.
  auto usb = ParseDrivePath(root + "/usbvolume/U1/a");
  ASSERT_TRUE(usb) << usb.error().message();
  EXPECT_TRUE(usb->drive->IsUSB());
  EXPECT_EQ(usb->drive->String(), root + "/usbvolume/U1");
  EXPECT_EQ(usb->rest, "/a");

  // SetHostRoot without InitMultiPool brings back the fixed layout, now below the sandbox. The
  // legacy check follows the root too, so the same path without the sandbox prefix is refused.
  SetHostRoot(root);
  EXPECT_EQ(GetServicePathByStoragePoolID(kPool).String(), root + "/srv/.tavix-drive");
  EXPECT_TRUE(IsLegacyServiceSubPath(root + "/srv/.tavix-drive/.archives/x"));
  EXPECT_FALSE(IsLegacyServiceSubPath("/srv/.tavix-drive/.archives/x"));
}

TEST_F(TvpathTest, ParseDrivePathCases) {
  struct Case {
    std::string in;
    DriveType type;
    std::string dir, snapshot, rest, error;
  };
  // USB paths are tried first and may lack the leading slash; anything else goes to the service
  // path parser, whose error gets a further prefix. A snapshot folder with no id after the drive
  // name still parses, as the drive with an empty snapshot id. The rest is cleaned, so
  // "/.data/a/../b" comes back as "/.data/b". In error rows the type, dir, snapshot and rest
  // columns are not compared.
  for (const auto& c : std::vector<Case>{
           {"/usbvolume/U1/a/b", DriveType::kUSB, "U1", "", "/a/b", ""},
           {"usbvolume/U1", DriveType::kUSB, "U1", "", "", ""},
           {"/usbvolume", DriveType::kUSB, "", "", "", "missing usb volume uuid"},
           {"/usbvolume/", DriveType::kUSB, "", "", "", "missing usb volume uuid"},
           {kS, DriveType::kShared, "", "", "", "missing drive name"},
           {kS + "/homes", DriveType::kShared, "", "", "", "missing personal drive name"},
           {kS + "/homes/alice", DriveType::kPersonal, "alice", "", "", ""},
           {kS + "/.snapshot/homes/alice/7/.data/x", DriveType::kPersonal, "alice", "7", "/.data/x", ""},
           {kS + "/.snapshot/team", DriveType::kShared, "team", "", "", ""},
           {kS + "/team/.data/a/../b", DriveType::kShared, "team", "", "/.data/b", ""},
           {"/tmp/x", DriveType::kShared, "", "", "", "parse service path failed: parse volume path failed: invalid volume folder"},
       }) {
    auto got = ParseDrivePath(c.in);
    if (!c.error.empty()) {
      EXPECT_EQ(ErrorText(got), c.error) << c.in;
      continue;
    }
    ASSERT_TRUE(got) << c.in << ": " << ErrorText(got);
    EXPECT_EQ(got->drive->driveType(), c.type) << c.in;
    EXPECT_EQ(got->drive->DirName(), c.dir) << c.in;
    EXPECT_EQ(got->drive->SnapshotID(), c.snapshot) << c.in;
    EXPECT_EQ(got->rest, c.rest) << c.in;
  }
}

TEST_F(TvpathTest, ParseFilePathOfDrive) {
  struct Case {
    std::string drive_snapshot;
    std::string in;
    DriveFileRoot root;
    std::string file, error;
  };
  // Names are compared by whole segments, so "team2" and ".database" do not pass for "team" and
  // ".data". A snapshot path needs a drive with the same id, but a drive set to snapshot "7" also
  // accepts the live path. In the row with four "..", they remove "team", ".tavix-drive", ".srv"
  // and the pool id, leaving "/volume/etc/.data", which lies outside this pool's folder.
  for (const auto& c : std::vector<Case>{
           {"", kS + "/team/.data", DriveFileRoot::kData, "", ""},
           {"", kS + "/team/.trashcan/a/b", DriveFileRoot::kTrash, "/a/b", ""},
           {"", kS + "/team/.database/x", DriveFileRoot::kNone, "", "missing file root directory"},
           {"", kS + "/team2/.data/x", DriveFileRoot::kNone, "", "drive name mismatch"},
           {"", kS + "/.snapshot/team/7/.data/x", DriveFileRoot::kNone, "", "snapshot id mismatch"},
           {"7", kS + "/.snapshot/team/7/.data/x", DriveFileRoot::kData, "/x", ""},
           {"7", kS + "/team/.data/x", DriveFileRoot::kData, "/x", ""},
           {"", kS + "/.snapshot/team", DriveFileRoot::kNone, "", "missing drive name in snapshot folder"},
           {"", kS + "/.snapshot/team/7", DriveFileRoot::kNone, "", "missing snapshot id"},
           {"", kS + "/homes/team", DriveFileRoot::kNone, "", "missing personal drive name"},
           {"", kS, DriveFileRoot::kNone, "", "missing drive name"},
           {"", "/volume/other/.srv/.tavix-drive/team/.data", DriveFileRoot::kNone, "", "path is not belongs to this volume"},
           {"", kS + "x/team/.data", DriveFileRoot::kNone, "", "path is not belongs to this volume"},
           {"", kS + "/team/../../../../etc/.data", DriveFileRoot::kNone, "", "path is not belongs to this volume"},
       }) {
    // Each row gets its own drive, because SetSnapshotID changes the drive in place and would
    // carry over into the next row.
    auto drive = NewSharedDrivePath(kPool, "team");
    drive->SetSnapshotID(c.drive_snapshot);
    auto got = drive->ParseFilePath(c.in);
    if (!c.error.empty()) {
      EXPECT_EQ(ErrorText(got), c.error) << c.in;
      continue;
    }
    ASSERT_TRUE(got) << c.in << ": " << ErrorText(got);
    EXPECT_EQ(got->Root(), c.root) << c.in;
    EXPECT_EQ(got->FilePath(), c.file) << c.in;
    EXPECT_EQ(got->GetDrivePath(), drive) << "the file path refers to the drive itself";
  }
  auto usb = NewUSBDrivePath("U1");
  // "U1x" begins with the drive's name and "U2" does not, and the two are refused with different
  // messages.
  EXPECT_EQ(ErrorText(usb->ParseFilePath("/usbvolume/U1x/a")), "invalid usb drive path");
  EXPECT_EQ(ErrorText(usb->ParseFilePath("/usbvolume/U2/a")), "path must start with '/' for USB drive");
  auto ok = usb->ParseFilePath("usbvolume/U1/a");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->FilePath(), "/a");
}

// Names and in-drive paths from outside never leave the drive or the pool: each built
// path lies below the folder it belongs to and keeps no "..".
TEST_F(TvpathTest, TraversalStaysInside) {
  struct Case {
    std::string what, built, inside;
  };
  auto team = NewSharedDrivePath(kPool, "team");
  const std::string data = kS + "/team/.data";
  // Rows fix only the folder that must contain the result, not the result itself, so the way a bad
  // name is reduced may change as long as the path stays inside. Where the pool id is the hostile
  // part, the bound is "/volume", since no particular pool can be expected.
  std::vector<Case> cases = {
      {"data ../../etc/x", team->GetDataPath("../../etc/x").String(), data},
      {"data a/../..", team->GetDataPath("a/../..").String(), data},
      {"trash /../../x", team->GetTrashPath("/../../x").String(), kS + "/team/.trashcan"},
      {"join ../../..", team->GetDataPath("a").Join("../../../x").String(), data},
      {"new joined", team->GetDataPath("a").NewJoinedPath("../../x").String(), data},
      {"replace", team->GetDataPath("a").ReplaceFilePath("../../x").String(), data},
      {"shared folder ..", NewSharedDrivePath(kPool, "..")->String(), kS},
      {"shared folder ../x", NewSharedDrivePath(kPool, "../x")->String(), kS},
      {"shared folder a/b", NewSharedDrivePath(kPool, "a/b")->String(), kS},
      {"user ../../etc", NewPersonalDrivePath(kPool, "../../etc")->String(), kS + "/homes"},
      {"user .", NewPersonalDrivePath(kPool, ".")->String(), kS + "/homes"},
      {"pool ../..", NewSharedDrivePath("../..", "team")->String(), "/volume"},
      {"pool a/../../..", GetServicePathByStoragePoolID("a/../../..").String(), "/volume"},
      {"usb ..", NewUSBDrivePath("..")->String(), "/usbvolume"},
      {"usb a/../../etc", NewUSBDrivePath("a/../../etc")->String(), "/usbvolume"},
      {"snapshot ../../x", NewSharedDrivePath(kPool, "team")->SetSnapshotID("../../x").SnapshotPath(),
       kS + "/.snapshot/team"},
      {"trashed user ../x", NewTrashedPersonalDrivePath(kPool, "../x"), kS + "/.trashcan/homes"},
      {"parsed usb ../..", ParseDrivePath("/usbvolume/U1/../../etc")->drive->GetDataPath("")
                               .NewJoinedPath(ParseDrivePath("/usbvolume/U1/../../etc")->rest)
                               .String(),
       "/usbvolume/U1"},
  };
  for (const auto& c : cases) {
    // The slash added to the folder keeps a sibling such as "team2" from passing as being below
    // "team". Equality is allowed because a path may be reduced to the folder itself.
    EXPECT_TRUE(c.built.starts_with(c.inside + "/") || c.built == c.inside) << c.what << ": " << c.built;
    // The added slash also catches a ".." at the very end, while names like "a.." remain
    // permitted.
    EXPECT_EQ((c.built + "/").find("/../"), std::string::npos) << c.what << ": " << c.built;
  }
  // A folder name reduced to one segment cannot pose as the personal-drive parent either.
  EXPECT_EQ(NewSharedDrivePath(kPool, "-rf")->DirName(), "_rf");
}

// Any drive file path, shared, personal or USB, live or in a snapshot, in either root,
// comes back equal through its absolute path.
TEST_F(TvpathTest, ParseBuildRoundTrip) {
  // The fixed seed makes a failing run repeatable with the same standard library; the
  // distributions may produce other values in a different one.
  std::mt19937 rng(20261218);
  // The list must not be empty, as size() - 1 would wrap around to the largest size_t.
  auto pick = [&rng](const std::vector<std::string>& from) {
    return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(rng)];
  };
  // Several names come close to the fixed folders or to dot segments, such as "homes2", ".data",
  // "..a" and "a..", to show that only exact segments are treated specially.
  const std::vector<std::string> names = {"team", "a b", "été", "x.y", ".hidden", "data", ".data", "trash",
                                          "-x", "homes2", "..a", "a..", "0"};
  const std::vector<std::string> pools = {std::string(kPool), "p1", "6b1f6c9e-0000-4000-8000-000000000001"};
  const std::vector<std::string> parts = {"a", "b", "..", ".", "", "c d", ".data", ".trashcan", ".snapshot",
                                          "homes", "x.thumb.jpg", "ü"};
  for (int i = 0; i < 2000; ++i) {
    DrivePathPtr drive;
    switch (std::uniform_int_distribution<int>(0, 2)(rng)) {
      case 0:
        drive = NewSharedDrivePath(pick(pools), pick(names));
        break;
      case 1:
        drive = NewPersonalDrivePath(pick(pools), pick(names));
        break;
      default:
        drive = NewUSBDrivePath(pick(names));
        break;
    }
    if (!drive->IsUSB() && std::uniform_int_distribution<int>(0, 1)(rng) == 1) {
      drive->SetSnapshotID(std::to_string(std::uniform_int_distribution<int>(1, 99999)(rng)));
    }
    std::string rel;
    // Joins up to five parts, each followed by a slash, for example "a/../b/". The builder thus
    // gets empty, "." and ".." segments as well as a trailing slash, and no parts at all means the
    // root of the drive's data or trash.
    for (int n = std::uniform_int_distribution<int>(0, 5)(rng); n > 0; --n) rel += pick(parts) + "/";
    auto file = std::uniform_int_distribution<int>(0, 1)(rng) == 0 ? drive->GetDataPath(rel) : drive->GetTrashPath(rel);
    // A shared drive with one of these names would occupy the parent folder of the personal drives
    // or of the snapshots, so its path text could not lead back to it.
    if (drive->IsShared() && (drive->DirName() == "homes" || drive->DirName() == ".snapshot")) continue;

    const std::string text = file.String();
    auto back = ParseDriveFilePath(text);
    ASSERT_TRUE(back) << text << ": " << back.error().message();
    EXPECT_TRUE(back->Equals(&file)) << text << " came back as " << back->String();
    EXPECT_TRUE(back->SameDrive(&file)) << text;
    EXPECT_EQ(back->GetDrivePath()->driveType(), drive->driveType()) << text;
    EXPECT_EQ(back->GetDrivePath()->DirName(), drive->DirName()) << text;
    EXPECT_EQ(back->SnapshotID(), drive->SnapshotID()) << text;
    EXPECT_EQ(back->Root(), file.Root()) << text;
    // The root has two forms: a built path holds "/" and a parsed one holds an empty string.
    // Equals, checked above, treats them as the same.
    EXPECT_EQ(back->FilePath(), file.FilePath() == "/" ? "" : file.FilePath()) << text;
    // The drive's own parse agrees with the one that finds the drive.
    auto own = drive->ParseFilePath(text);
    ASSERT_TRUE(own) << text << ": " << own.error().message();
    EXPECT_TRUE(own->Equals(&file)) << text;
  }
}

TEST_F(TvpathTest, DriveFilePathOperations) {
  auto team = NewSharedDrivePath(kPool, "team");
  auto f = team->GetDataPath("a/b");
  EXPECT_EQ(f.Dir().FilePath(), "/a");
  EXPECT_EQ(f.Dir().Dir().FilePath(), "/");
  EXPECT_EQ(f.BaseName(), "b");
  auto root = ParseDriveFilePath(kS + "/team/.data");
  ASSERT_TRUE(root);
  EXPECT_TRUE(root->IsRootDir());
  // A parsed root has an empty file path, so Dir() and BaseName() give ".", while a root built
  // with GetDataPath("") has the base name "/". The absolute path stays the same, so going up from
  // the root does not leave the drive.
  EXPECT_EQ(root->Dir().FilePath(), ".");
  EXPECT_EQ(root->Dir().String(), kS + "/team/.data");
  EXPECT_EQ(root->BaseName(), ".");
  EXPECT_EQ(team->GetDataPath("").BaseName(), "/");
  // The parentheses show the segment found where the root folder was expected; they are empty when
  // the path ends at the drive.
  EXPECT_EQ(ErrorText(ParseDriveFilePath(kS + "/team")), "invalid drive file root()");
  EXPECT_EQ(ErrorText(ParseDriveFilePath(kS + "/team/docs/x")), "invalid drive file root(docs)");

  // File paths share their drive path: a snapshot set through one is seen by all.
  auto g = f.NewJoinedPath("c");
  g.SetSnapshotID("7");
  EXPECT_EQ(f.String(), kS + "/.snapshot/team/7/.data/a/b");
  EXPECT_EQ(g.String(), kS + "/.snapshot/team/7/.data/a/b/c");
  // Copy() detaches from the shared drive: clearing the snapshot on the copy leaves team at "7",
  // the id it received through g. Equals then tells the two apart by their snapshots.
  auto copy = team->Copy();
  copy->SetSnapshotID("");
  EXPECT_EQ(team->SnapshotID(), "7");
  EXPECT_FALSE(copy->Equals(team.get()));

  auto snap = ParseDriveFilePath(kS + "/.snapshot/team/7/.trashcan/x");
  ASSERT_TRUE(snap);
  EXPECT_TRUE(snap->IsTrash());
  EXPECT_EQ(snap->String(), kS + "/.snapshot/team/7/.trashcan/x");
}

TEST_F(TvpathTest, ThumbnailsAndWebPaths) {
  // Maps the display name to its pool and folder. The two names differ on purpose of the checks
  // below: file and thumbnail paths use "team", web paths use "Team Files".
  db_->shared["Team Files"] = {std::string(kPool), "team"};
  auto file = ParseDriveFilePath(kS + "/team/.data/a.jpg");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->ThumbnailPath(), kS + "/.thumbnails/team/.data/a.jpg.thumb.jpg");
  auto back = ThumbnailFilePathToDriveFilePath(file->ThumbnailPath());
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_TRUE(back->Equals(&*file));
  // A thumbnail called just ".thumb.jpg" belongs to the folder holding it, so "dir/.thumb.jpg"
  // leads back to "/dir".
  auto folder = ThumbnailFilePathToDriveFilePath(kS + "/.thumbnails/team/.data/dir/.thumb.jpg");
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->FilePath(), "/dir");
  EXPECT_EQ(ErrorText(ThumbnailFilePathToDriveFilePath(kS + "/team/.data/a.jpg")), "the path is not a thumbnail path");

  // Works on a copy, because setting the snapshot on the file's own drive would also move file,
  // which the table below still expects to be live.
  auto snap_drive = file->GetDrivePath()->Copy();
  snap_drive->SetSnapshotID("7");
  auto snap_file = snap_drive->GetTrashPath("a/b");
  EXPECT_EQ(snap_file.ThumbnailNoSuffixPath(), kS + "/.thumbnails/.snapshot/team/7/.trashcan/a/b");

  auto usb = NewUSBDrivePath("AB12");
  auto id = boost::uuids::to_string(usb->USBDriveID());
  // The drive id depends only on the volume name, so it is the same on each call, and letter case
  // matters. Drives that are not USB give the nil id.
  EXPECT_EQ(id, boost::uuids::to_string(USBVolumeUUIDToDriveID("AB12")));
  EXPECT_NE(id, boost::uuids::to_string(USBVolumeUUIDToDriveID("ab12")));
  EXPECT_TRUE(NewPersonalDrivePath(kPool, "alice")->USBDriveID().is_nil());
  // A USB drive belongs to no pool, so its thumbnails go to the service folder of the minimum
  // pool, under ".usbvolume".
  EXPECT_EQ(usb->GetDataPath("a").ThumbnailPath(), kS + "/.thumbnails/.usbvolume/AB12/a.thumb.jpg");

  struct Case {
    std::string what, got, want;
  };
  auto personal = NewPersonalDrivePath(kPool, "alice");
  auto personal_snap = NewPersonalDrivePath(kPool, "alice");
  personal_snap->SetSnapshotID("9");
  auto usb_snap = NewUSBDrivePath("AB12");
  usb_snap->SetSnapshotID("3");
  // Web paths leave out the data folder and express the trash as a prefix. A snapshot adds
  // "/snapshot" in front and its id just before the file path, as in "/snapshot/trash/shared/Team
  // Files/7/a/b".
  for (const auto& c : std::vector<Case>{
           {"shared", URLPath(*file), "/shared/Team Files/a.jpg"},
           {"shared trash", URLPath(file->GetDrivePath()->GetTrashPath("a/b")), "/trash/shared/Team Files/a/b"},
           {"shared snapshot trash", URLPath(snap_file), "/snapshot/trash/shared/Team Files/7/a/b"},
           {"personal", URLPath(personal->GetDataPath("a/b")), "/mydrive/a/b"},
           {"personal trash", URLPath(personal->GetTrashPath("a/b")), "/trash/mydrive/a/b"},
           {"personal snapshot", URLPath(personal_snap->GetDataPath("a/b")), "/snapshot/mydrive/9/a/b"},
           {"usb", URLPath(usb->GetDataPath("a")), "/drives/" + id + "/files/a"},
           {"usb snapshot", URLPath(usb_snap->GetDataPath("a")), "/snapshot/drives/" + id + "/files/3/a"},
       }) {
    EXPECT_EQ(c.got, c.want) << c.what;
  }
  // The display name is looked up once and kept, also when it falls back to the folder.
  auto gone = NewSharedDrivePath(kPool, "gone");
  EXPECT_EQ(gone->DriveName(), "gone");
  int lookups = db_->name_lookups;
  EXPECT_EQ(gone->DriveName(), "gone");
  EXPECT_EQ(db_->name_lookups, lookups);

  // With no minimum pool there is no place for USB thumbnails, and the path becomes "/dev/null"
  // instead of an error.
  UseMultiPool("/", "");
  EXPECT_EQ(usb->GetDataPath("a").ThumbnailNoSuffixPath(), "/dev/null");
}

// Readers on other tasks keep working while the resolver is switched: each sees either
// the old resolver or the new one, whole.
TEST_F(TvpathTest, SwitchWhileReading) {
  std::atomic<bool> stop{false};
  std::atomic<int> odd{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        auto s = GetServicePathByStoragePoolID(kPool).String();
        // Both strings are valid, because each round of the loop below passes through the fixed
        // layout between its two calls. The parse result that follows is discarded for the same
        // reason: it may fail at that moment.
        if (s != kS && s != "/srv/.tavix-drive") ++odd;
        (void)ParseDriveFilePath(kS + "/team/.data/a");
      }
    });
  }
  for (int i = 0; i < 200; ++i) {
    SetHostRoot("/");
    InitMultiPool(db_, [] { return pellix::Result<std::string>(std::string(kPool)); });
  }
  stop = true;
  // The readers use stop and odd by reference, so they have to finish before those go out of
  // scope, and the count is final only after the joins.
  for (auto& t : readers) t.join();
  EXPECT_EQ(odd.load(), 0);
}

TEST_F(TvpathTest, DrivesByName) {
  db_->shared["Team Files"] = {std::string(kPool), "team"};
  db_->users["alice"] = std::string(kPool);
  auto shared = NewSharedDrivePathByName("Team Files");
  ASSERT_TRUE(shared);
  EXPECT_EQ((*shared)->String(), kS + "/team");
  EXPECT_EQ((*shared)->DriveName(), "Team Files");
  // A drive created by name already knows its display name, so DriveName() above caused no lookup.
  EXPECT_EQ(db_->name_lookups, 0);
  auto personal = NewPersonalDrivePathByName("alice");
  ASSERT_TRUE(personal);
  EXPECT_EQ((*personal)->String(), kS + "/homes/alice");
  EXPECT_TRUE(pellix::Is(NewSharedDrivePathByName("nope").error(), pellix::kNotFound));
  EXPECT_EQ(ToString(DriveType::kUSB), "usb");
  // A value outside the enumeration is printed as its number.
  EXPECT_EQ(ToString(static_cast<DriveType>(7)), "7");
}

}  // namespace
}  // namespace tavix::tvpath
