#include "internal/drivepath/drivepath.h"

#include <gtest/gtest.h>

#include <map>

#include "internal/tvdc/helper/helper.h"
#include "internal/tvpath/servicepath.h"
#include "internal/tvpath/tvpathtest.h"
#include "pkg/tvorm/codec.h"

namespace tavix::drivepath {
namespace {

constexpr std::string_view kPool = "3f0c2b1e-8a7d-4e55-9a51-0d6c1b2f4a10";
const std::string kSrv = "/volume/3f0c2b1e-8a7d-4e55-9a51-0d6c1b2f4a10/.srv/.tavix-drive";
const std::string kRoot = "/srv/tavix-root";

// Shared drives by name (pool, folder); users' pools.
std::shared_ptr<tvpath::ServicePathDB> Lookups() {
  auto db = std::make_shared<tvpath::tvpathtest::FakeLookups>();
  db->shared = {{"Team", {std::string(kPool), "team-dir"}}, {"Plain", {std::string(kPool), "Plain"}}};
  db->users = {{"ann", std::string(kPool)}};
  db->policies = {{"gone", std::string(kPool)}};
  return db;
}

class DrivePathHelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tvpath::SetHostRoot("/");
    tvpath::InitMultiPool(Lookups(), [] { return pellix::Result<std::string>(std::string(kPool)); });
    auto cfg = brevane::application::Config::Parse(R"({"rootDir": "/srv/tavix-root"})");
    ASSERT_TRUE(cfg);
    tvdc::helper::LoadConfig(*cfg);
  }
  void TearDown() override { tvpath::SetHostRoot("/"); }
};

std::string Text(const pellix::Result<PathHelper>& h) { return h ? "<ok>" : h.error().message(); }

TEST_F(DrivePathHelperTest, LocationPaths) {
  struct Case {
    std::string user, path;
    Location location;
    std::string endpoint, shared, resource, snapshot, srv, file_full, drive_full;
  };
  const std::string inv(kInvalidPathText);
  const std::vector<Case> cases = {
      {"ann", "/mydrive/docs/../a.txt", Location::kMyDrive, "mydrive", "", "a.txt", "", kSrv,
       kSrv + "/homes/ann/.data/a.txt", kSrv + "/homes/ann"},
      {"bob", "/shared/Team/a", Location::kSharedDrive, "shared", "Team", "a", "", kSrv, kSrv + "/team-dir/.data/a",
       kSrv + "/team-dir"},
      {"ann", "/trash/mydrive/x", Location::kMyDriveTrash, "trash/mydrive", "", "x", "", kSrv,
       kSrv + "/homes/ann/.trashcan/x", kSrv + "/homes/ann"},
      {"", "/trash/shared/Team", Location::kSharedDriveTrash, "trash/shared", "Team", "", "", kSrv,
       kSrv + "/team-dir/.trashcan", kSrv + "/team-dir"},
      {"", "/trash/users/gone/f", Location::kSystemTrash, "trash/users", "", "gone/f", "", kSrv,
       kSrv + "/.trashcan/homes/gone/f", kSrv + "/.trashcan/homes/gone"},
      {"", "/snapshot/shared/Team/7/a", Location::kSharedDriveSnapshot, "snapshot/shared", "Team", "a", "7", kSrv,
       kSrv + "/.snapshot/team-dir/7/.data/a", kSrv + "/.snapshot/team-dir/7"},
      {"", "/snapshot/shared/Team", Location::kSharedDriveSnapshotRoot, "snapshot/shared", "Team", "", "", kSrv,
       kSrv + "/.snapshot/team-dir", inv},
      {"ann", "/snapshot/mydrive/7/a", Location::kMyDriveSnapshot, "snapshot/mydrive", "", "a", "7", kSrv,
       kSrv + "/.snapshot/homes/ann/7/.data/a", kSrv + "/.snapshot/homes/ann/7"},
      {"ann", "/snapshot/mydrive", Location::kMyDriveSnapshotRoot, "snapshot/mydrive", "", "", "", kSrv,
       kSrv + "/.snapshot/homes/ann", inv},
      {"", "/usb/anything", Location::kUSB, "usb", "", "", "", kRoot, inv, inv},
      {"", "/trash", Location::kTrashRoot, "trash", "", "", "", "", inv, inv},
      {"", "/shared", Location::kSharedRoot, "shared", "", "", "", kRoot, inv, inv},
      {"", "/trash/shared", Location::kSharedTrashRoot, "trash/shared", "", "", "", kRoot, inv, inv},
      {"", "/", Location::kRoot, "", "", "", "", kRoot, inv, inv},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto h = NewPathHelper(c.user, c.path);
    ASSERT_TRUE(h) << h.error().message();
    EXPECT_EQ(h->location(), c.location);
    EXPECT_EQ(h->Endpoint(), c.endpoint);
    EXPECT_EQ(h->Username(), c.user);
    EXPECT_EQ(h->SharedDriveName(), c.shared);
    EXPECT_EQ(h->ResourcePath(), c.resource);
    EXPECT_EQ(h->SnapshotID(), c.snapshot);
    EXPECT_EQ(h->ServicePath(), c.srv);
    EXPECT_EQ(h->FileFullPath(), c.file_full);
    EXPECT_EQ(h->DriveFullPath(), c.drive_full);
  }

  struct Bad {
    std::string user, path, error;
  };
  const std::vector<Bad> bad = {
      {"", "/mydrive/a", "missing username"},
      {"", "/trash/mydrive", "missing username"},
      {"", "/snapshot/mydrive/7", "missing username"},
      {"ann", "/drives/1/files", "unsupported drives endpoint"},
      {"ann", "/trash/other", "invalid path"},
      {"ann", "/snapshot", "invalid path"},
      {"ann", "/snapshot/shared", "invalid path"},
      {"ann", "/config/x", "invalid path"},
      {"nobody", "/mydrive/a", "get service path failed"},
      {"", "/shared/Unknown/a", "get service path failed"},
      {"", "/trash/users", "get service path failed"},
  };
  for (const auto& b : bad) {
    auto h = NewPathHelper(b.user, b.path);
    EXPECT_NE(Text(h).find(b.error), std::string::npos) << b.path << ": " << Text(h);
  }
}

TEST_F(DrivePathHelperTest, ConstructorsNeverClimbOut) {
  EXPECT_TRUE(pellix::Is(NewPathHelperFromMyDrive("ann", "a/../../x").error(), kErrInvalidPath));
  EXPECT_TRUE(pellix::Is(NewPathHelperFromMyDrive("ann", "../x").error(), kErrInvalidPath));
  auto rooted = NewPathHelperFromMyDrive("ann", "/../x");
  ASSERT_TRUE(rooted) << rooted.error().message();
  EXPECT_EQ(rooted->FileFullPath(), kSrv + "/homes/ann/.data/x");

  // Names that would become more than one element of the location path are refused.
  for (std::string_view name : {"", "..", "Team/../../mydrive", "a/b"}) {
    EXPECT_TRUE(pellix::Is(NewPathHelperFromSharedDrive(name, "x").error(), kErrInvalidPath)) << name;
    EXPECT_TRUE(pellix::Is(NewPathHelperFromSharedDriveTrash(name, "x").error(), kErrInvalidPath)) << name;
  }
  EXPECT_TRUE(pellix::Is(NewPathHelperFromSharedDriveSnapshot("Team", "../7", "x").error(), kErrInvalidPath));
  EXPECT_TRUE(pellix::Is(NewPathHelperFromMyDriveSnapshot("", "7", "x").error(), kErrInvalidPath));
  EXPECT_TRUE(pellix::Is(NewPathHelperFromMyDriveSnapshot("ann", "a/b", "").error(), kErrInvalidPath));
  EXPECT_TRUE(pellix::Is(NewPathHelperFromSharedDriveSnapshot("", "", "").error(), kErrInvalidPath));
  // Without a snapshot id: the drive's snapshot area, naming no snapshot.
  struct Area {
    pellix::Result<PathHelper> helper;
    bool personal;
  };
  for (auto& [area, personal] : {Area{NewPathHelperFromMyDriveSnapshot("ann", "", ""), true},
                                 Area{NewPathHelperFromSharedDriveSnapshot("Team", "", ""), false}}) {
    ASSERT_TRUE(area) << area.error().message();
    EXPECT_EQ(area->IsMyDriveSnapshot(), personal);
    EXPECT_EQ(area->IsSharedDriveSnapshot(), !personal);
    EXPECT_EQ(area->SnapshotID(), "");
  }
  EXPECT_TRUE(pellix::Is(NewPathHelperFromRemovedPersonalDrive("../ann", kPool, "x").error(), kErrInvalidPath));

  auto shared = NewPathHelperFromSharedDrive("Team", "a/b");
  ASSERT_TRUE(shared);
  EXPECT_EQ(shared->Username(), "");
  auto removed = NewPathHelperFromRemovedPersonalDrive("gone", kPool, "f");
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_EQ(removed->FileFullPath(), kSrv + "/.trashcan/homes/gone/f");
  auto users = NewPathHelperFromRemovedPersonalDrive("", kPool, "");
  ASSERT_TRUE(users) << users.error().message();
  EXPECT_EQ(users->SystemTrashName(), "");
  EXPECT_EQ(users->DrivePath(), kInvalidPathText);

  // A user name with a slash never becomes two folders.
  auto odd = NewPathHelper("a/../../b", "/mydrive/x", {.storage_pool_id = std::string(kPool)});
  ASSERT_TRUE(odd) << odd.error().message();
  EXPECT_EQ(odd->FileFullPath(), kSrv + "/homes/a_.._.._b/.data/x");
}

TEST_F(DrivePathHelperTest, ReplaceJoinAndSnapshots) {
  auto h = NewPathHelper("ann", "/mydrive/docs");
  ASSERT_TRUE(h);
  auto replaced = h->ReplacePath("../../etc/passwd");
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->FileFullPath(), kSrv + "/homes/ann/.data/etc/passwd");
  auto joined = h->JoinPath({"a", "../../../b"});
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->ResourcePath(), "b");
  auto snap = h->ToSnapshotPath("9");
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->location(), Location::kMyDriveSnapshot);
  EXPECT_EQ(snap->FileFullPath(), kSrv + "/.snapshot/homes/ann/9/.data/docs");

  auto usb = NewPathHelper("", "/usb/x");
  ASSERT_TRUE(usb);
  EXPECT_TRUE(pellix::Is(usb->ReplacePath("a").error(), kErrInvalidPath));
  EXPECT_TRUE(pellix::Is(usb->ToSnapshotPath("1").error(), kErrInvalidPath));

  auto file = ToTVDriveFilePath(*snap);
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_EQ(file->String(), kSrv + "/.snapshot/homes/ann/9/.data/docs");
  auto trash = NewPathHelper("", "/trash/shared/Team/t");
  ASSERT_TRUE(trash);
  EXPECT_EQ(ToTVDriveFilePath(*trash)->String(), kSrv + "/team-dir/.trashcan/t");
  EXPECT_FALSE(ToTVDriveFilePath(*usb));
}

TEST_F(DrivePathHelperTest, FromPathsOnDisk) {
  struct Case {
    std::string rel, user, location;
  };
  const std::string inv(kInvalidPathText);
  const std::vector<Case> cases = {
      {"/homes/ann/.data/a.txt", "ann", "/mydrive/a.txt"},
      {"/homes/ann", "ann", "/mydrive"},
      {"/homes/ann/.trashcan/x", "ann", "/trash/mydrive/x"},
      {"/Team/.trashcan/x", "", "/trash/shared/Team/x"},
      {"/Team/.data/a", "", "/shared/Team/a"},
      {"/Team", "", "/shared/Team"},
      {"/.snapshot/homes/ann/7/.data/a", "ann", "/snapshot/mydrive/7/a"},
      {"/.snapshot/Team/7/.data/a", "", "/snapshot/shared/Team/7/a"},
      {"/.snapshot/Team/7", "", inv},
      {"/.trashcan/homes", "", "/trash/users"},
      {"/.trashcan/homes/gone/f", "", "/trash/users/gone/f"},
      {"/.config/x", "", inv},
      {"/homes", "", inv},
      {"/homes/ann/other", "", inv},
      {"/", "", inv},
  };
  for (const auto& c : cases) {
    auto [user, location] = ParseFilePath(c.rel);
    EXPECT_EQ(user, c.user) << c.rel;
    EXPECT_EQ(location, c.location) << c.rel;
  }

  EXPECT_EQ(FullPathToFilePath(kSrv + "/homes/ann/.data/a"), "/homes/ann/.data/a");
  EXPECT_EQ(FullPathToFilePath(kRoot + "/x/../y"), "/y");
  EXPECT_EQ(FullPathToFilePath("/etc/passwd"), kInvalidPathText);
  // The display name stands in for the folder; a later "shared" element is left alone.
  EXPECT_EQ(FullPathToURLPath(kSrv + "/team-dir/.data/shared/team-dir/x"), "/shared/Team/shared/team-dir/x");
  EXPECT_EQ(FullPathToURLPath(kSrv + "/Plain/.data/x"), "/shared/Plain/x");

  auto full = NewPathHelperFromFullPath(kSrv + "/team-dir/.data/a");
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_EQ(full->SharedDriveName(), "Team");
  EXPECT_EQ(full->FileFullPath(), kSrv + "/team-dir/.data/a");
  EXPECT_TRUE(pellix::Is(NewPathHelperFromFullPath("/etc/passwd").error(), kErrInvalidPath));
  EXPECT_EQ(FullPathToURLPath("/etc/passwd"), kInvalidPathText);
  EXPECT_FALSE(IsInSameDrive("/etc/a", "/etc/b"));

  auto root_snap = NewPathHelperFromRootSnapshotPath(kSrv + "/team-dir/.data/a");
  ASSERT_TRUE(root_snap) << root_snap.error().message();
  EXPECT_EQ(root_snap->location(), Location::kSharedDriveSnapshot);
  EXPECT_EQ(root_snap->SharedDriveName(), "Team");
  EXPECT_EQ(root_snap->ToSnapshotPath("5")->FileFullPath(), kSrv + "/.snapshot/team-dir/5/.data");

  EXPECT_TRUE(IsInSameDrive(kSrv + "/homes/ann/.data/a", kSrv + "/homes/ann/.trashcan/b"));
  EXPECT_TRUE(IsInSameDrive(kSrv + "/Plain/.data/a", kSrv + "/Plain/.trashcan/b/c"));
  // A drive is found again by its folder name; one whose folder differs from its name is not.
  EXPECT_FALSE(IsInSameDrive(kSrv + "/team-dir/.data/a", kSrv + "/team-dir/.data/b/c"));
  EXPECT_FALSE(IsInSameDrive(kSrv + "/homes/ann/.data/a", kSrv + "/team-dir/.data/a"));
  EXPECT_FALSE(IsInSameDrive(kSrv + "/nodir/.data/a", kSrv + "/nodir/.data/b"));

  EXPECT_TRUE(IsUsersTrashcanDrive("/.trashcan/homes/gone"));
  EXPECT_FALSE(IsUsersTrashcanDrive("/.trashcan/homes/gone/x"));
  EXPECT_TRUE(IsSnapshot(".snapshot/Team"));
  EXPECT_EQ(GetMyDriveTrashcanDir("ann"), kSrv + "/homes/ann/.trashcan");
  EXPECT_EQ(GetMyDriveTrashcanDir("nobody"), std::string(kInvalidPathText) + "/.trashcan");
  EXPECT_EQ(GetSharedDriveDir("Team"), kSrv + "/team-dir");
}

TEST(DrivePathPersonalURLs, RoundTrip) {
  const model::Uuid id = tvorm::NewUuid();
  const std::string url = PersonalDriveIDToURLPath(id);
  EXPECT_TRUE(IsPersonalDriveURLPath(url + "/docs"));
  EXPECT_FALSE(IsPersonalDriveURLPath("/personal"));
  EXPECT_FALSE(IsPersonalDriveURLPath("/personal/not-a-uuid"));
  auto back = ParsePersonalDriveID(url);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, id);
  EXPECT_TRUE(pellix::Is(ParsePersonalDriveID("/mydrive/x").error(), kErrInvalidPath));
  EXPECT_EQ(SharedDriveTrashShareName("d1"), ".trash-d1");
}

}  // namespace
}  // namespace tavix::drivepath
