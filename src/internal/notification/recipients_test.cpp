#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "internal/drives/permission.h"
#include "internal/model/modeltest/modeltest.h"
#include "internal/notification/drive/drive.h"
#include "internal/notification/manager.h"
#include "internal/notification/notificationtest/clients.h"
#include "internal/notification/notificationtest/quiet_deps.h"
#include "internal/notification/resource.h"
#include "internal/shareddrive/cache/cache.h"
#include "internal/tvdc/drivequota/drivequota.h"
#include "internal/tvdc/quota/quota.h"
#include "internal/tvpath/drivepath.h"
#include "internal/tvpath/servicepath.h"
#include "internal/tvpath/tvpathtest.h"
#include "internal/userservice/usercache.h"
#include "pellix/testing/temp_dir.h"
#include "pkg/tvorm/codec.h"

namespace tavix::notification {
namespace {

// The boss is an administrator through the managers group and Ann is an editor of the drive. The
// third id has no row in any table: it can enter a recipient list only through the group
// expansion, so its presence shows that the expansion ran.
const std::string kBoss = "3f1e2d3c-4b5a-4c6d-8e7f-0a1b2c3d4e5f";
const std::string kAnn = "0c5a2b0e-3f57-4d8e-8a43-6f1e2d3c4b5a";
const std::string kGrouped = "7d1e2f3a-4b5c-4d6e-8f70-8192a3b4c5d6";
const std::string kDrive = "20000000-0000-4000-8000-000000000001";

// Group members of the drive: one more user, or a failure.
class Groups final : public drives::GroupLookup {
 public:
  // Read at each call, so a test can change it after the manager holding this object has been
  // built.
  bool fail = false;
  pellix::Result<std::vector<model::Uuid>> GetGroupIDsByUserID(const pellix::Context&, const model::Uuid&) const override {
    return std::vector<model::Uuid>{};
  }
  pellix::Result<std::vector<std::string>> ExpandDriveUserIDsWithGroup(const pellix::Context&, std::string_view,
                                                                       std::vector<std::string> ids) const override {
    if (fail) return pellix::Fail(pellix::Error("group service unavailable"));
    // Appended after the ids passed in, whose order is kept, and without looking for a duplicate.
    // Expanding {boss, ann} gives {boss, ann, grouped}.
    ids.push_back(kGrouped);
    return ids;
  }
};

// The fixture shared by all the tests here: rows in the database and matching entries in the path
// lookups. A drive has to be known to both for its path to resolve and its people to be found.
class RecipientsTest : public model::modeltest::MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    // Each test starts from the same few rows. CASCADE also empties the tables that hold foreign
    // keys to these.
    Exec("TRUNCATE groups_users, users, shared_drives, shared_drives_users_roles CASCADE");
    Exec("INSERT INTO users (id, username) VALUES ($1::uuid, 'boss'), ($2::uuid, 'ann')", kBoss, kAnn);
    Exec("INSERT INTO groups_users (group_id, user_id) VALUES ($1::uuid, $2::uuid)", tvorm::ToString(model::kManagerGroupID),
         kBoss);
    Exec("INSERT INTO shared_drives (id, quota, type, name, storage_pool_id) VALUES ($1::uuid, 5, 'shared', 'Team', 'p1')",
         kDrive);
    Exec("INSERT INTO shared_drives_users_roles (shared_drive_id, user_id, role_id) VALUES ($1::uuid, $2::uuid, $3::uuid)",
         kDrive, kAnn, tvorm::ToString(model::kEditorRoleID));
    // The lookups answer for names inside paths, the rows above for people. "Team" is in both and
    // "Gone" in neither, which is how the tests get a shared drive that does not exist.
    auto lookups = std::make_shared<tvpath::tvpathtest::FakeLookups>();
    lookups->shared["Team"] = {.pool_id = "p1", .dir_name = "Team"};
    lookups->users["ann"] = "p1";
    lookups->policies["ann-profile"] = "p1";  // a removed user's drive in the users' trash
    tvpath::InitMultiPool(lookups, [] { return pellix::Result<std::string>(std::string("p1")); });
  }

  drive::Deps DriveDeps() {
    return drive::Deps{.log = pellix::logger::Discard(),
                       .db = Db(),
                       .users = std::make_shared<userservice::UserCache>(Db(), userservice::UserCache::Options{}),
                       .shared = std::make_shared<shareddrive::cache::SharedDriveCache>(Db()),
                       .groups = groups_};
  }
  Manager NewManager() { return Manager(notificationtest::Quiet(Deps{.db = Db(), .drives = DriveDeps()})); }

  std::shared_ptr<Groups> groups_ = std::make_shared<Groups>();
};

// Covers the raw recipient list, in which people repeat. The repeats are harmless to clients
// because Base::AddEvent keeps just the first of each.
TEST_F(RecipientsTest, ADrivesPeopleAreItsAdministratorsMembersAndGroupMembers) {
  struct Case {
    std::string what;
    std::string drive;
    bool groups_fail;
    bool managers_unreadable;
    std::vector<std::string> want;
  };
  // The first list is three answers put end to end: administrators {boss}, drive people {boss,
  // ann}, and the expanded people {boss, ann, grouped}. When the expansion fails, the last part is
  // missing and three entries remain.
  const std::vector<Case> cases = {
      {"all of them: administrators, drive people, drive people with groups", kDrive, false, false,
       {kBoss, kBoss, kAnn, kBoss, kAnn, kGrouped}},
      {"the group expansion failing: the unexpanded people", kDrive, true, false, {kBoss, kBoss, kAnn}},
      {"a drive not found: the administrators", "20000000-0000-4000-8000-0000000000ff", false, false, {kBoss}},
      // The drive's people are read with its managers, from the same membership table.
      {"the managers group unreadable: nobody", kDrive, false, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    groups_->fail = c.groups_fail;
    // A new manager for each case brings its own caches, so people read for the drive in the first
    // case are not at hand in the last one, where the read has to fail.
    auto m = NewManager();
    // With the table gone under its usual name the query fails, which is a different case from a
    // managers group without members. The name is restored before the comparison, so the next
    // database read finds the table again.
    if (c.managers_unreadable) Exec("ALTER TABLE groups_users RENAME TO groups_users_away");
    auto got = m.DriveRecipients("test", *tvorm::ParseUuid(c.drive));
    if (c.managers_unreadable) Exec("ALTER TABLE groups_users_away RENAME TO groups_users");
    // The shared-drive cache lists the drive's managers (the administrators) before its members.
    EXPECT_EQ(got, c.want);
  }
}

// Drives are built here from a typed path, a user name or a USB drive id. Building from a typed
// path can fail and returns an error, while building from an unknown name or id gives the dummy
// drive, which has no recipients.
TEST_F(RecipientsTest, DriveKindsAndTheDummyDrive) {
  const auto d = DriveDeps();
  struct Case {
    std::string what;
    drive::DrivePtr drive;
    std::string_view type;
    std::vector<std::string> users;
  };
  auto team = tvpath::NewSharedDrivePath("p1", "Team");
  auto ann = tvpath::NewPersonalDrivePath("p1", "ann");
  auto gone = tvpath::NewSharedDrivePath("p1", "Gone");
  auto usb = tvpath::NewUSBDrivePath("AB-CD");
  auto shared = drive::NewWithTVPath(d, *team);
  auto mine = drive::NewWithTVPath(d, *ann);
  // Both results are dereferenced in the table below, so the test has to stop here if either is an
  // error.
  ASSERT_TRUE(shared) << shared.error().message();
  ASSERT_TRUE(mine) << mine.error().message();
  auto missing = drive::NewWithTVPath(d, *gone);
  EXPECT_FALSE(missing) << "a shared drive not in the database";
  // The path itself is valid; it is the USB kind that this way of building refuses, and the
  // message is checked so that another failure does not pass for it.
  auto unknown_type = drive::NewWithTVPath(d, *usb);
  ASSERT_FALSE(unknown_type);
  EXPECT_NE(unknown_type.error().message().find("unrecognized drive type for sending notification"), std::string::npos);
  const std::vector<Case> cases = {
      {"a shared drive: its people with group members", *shared, drive::kShared, {kBoss, kAnn, kGrouped}},
      {"a personal drive: its owner", *mine, drive::kMyDrive, {kAnn}},
      {"a personal drive of nobody: the dummy drive", drive::NewPersonalDrive(d, "nobody"), drive::kDummy, {}},
      {"a USB drive not in the database: the dummy drive", drive::NewWithUsbDriveID(d, "20000000-0000-4000-8000-0000000000aa"),
       drive::kDummy, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.drive->Type(), c.type);
    // A drive's own list names each person once, unlike the manager's list for a drive id, which
    // joins several such lists.
    EXPECT_EQ(c.drive->UserIDs(), c.users);
  }
  // Without a quota service no drive has storage figures, and the dummy drive never has.
  EXPECT_FALSE((*shared)->Storage().has_value());
  EXPECT_FALSE(drive::NewDummy()->Storage().has_value());
}

// Live drive figures: every drive uses 1,000 bytes of a 5 GB limit.
class Quotas final : public tvdc::drivequota::Service {
 public:
  pellix::Result<tvdc::quota::Quota> RealtimeQuota(const std::string&) override {
    return tvdc::quota::Quota{.avail = 4, .limit = 5, .usage = 1000};
  }
};
// The pool's quota groups: 300 bytes in personal drives, 200 in shared drives, 1,000 in
// all, 5,000 left.
class Groups2 final : public tvdc::quota::Source {
 public:
  bool fail = false;
  pellix::Result<tvdc::quota::Quota> DriveQuotaGet(const pellix::Context&, const std::string&, bool) override {
    return tvdc::quota::Quota{};
  }
  // The group decides the figure, so a body that mixed up two groups would show the wrong number.
  // Setting the flag makes all three groups fail at once.
  pellix::Result<tvdc::quota::Quota> DriveQuotaGroupGet(const pellix::Context&, const std::string&, tvdc::quota::Group g,
                                                         bool) override {
    if (fail) return pellix::Fail(pellix::Error("configuration service unavailable"));
    switch (g) {
      case tvdc::quota::Group::kGlobal: return tvdc::quota::Quota{.avail = 5000, .usage = 1000};
      case tvdc::quota::Group::kPersonalDrive: return tvdc::quota::Quota{.usage = 300};
      case tvdc::quota::Group::kSharedDrive: return tvdc::quota::Quota{.usage = 200};
    }
    // Reached only for a value outside the three enumerators; the function still needs a result
    // there.
    return tvdc::quota::Quota{};
  }
};

// One file change yields two events in a fixed order: the pool's figures first, then the figures
// of the drive that changed. Both go to the same people.
TEST_F(RecipientsTest, AFileChangeSendsTheSpaceFiguresAndTheDrivesOwnStorage) {
  auto deps = DriveDeps();
  deps.quota = std::make_shared<Quotas>();
  auto groups = std::make_shared<Groups2>();
  Manager m(notificationtest::Quiet(Deps{.db = Db(), .drives = deps, .group_quota = groups}));
  struct Case {
    std::string what;
    tvpath::DriveFilePath path;
    std::string second;
    std::vector<std::string> to;
    // The whole body expected of the second event, or null where the test looks at single keys
    // instead.
    boost::json::value storage;
  };
  const std::vector<Case> cases = {
      {"a personal drive", tvpath::NewPersonalDrivePath("p1", "ann")->GetDataPath("/a.txt"), "MY_DRIVE_UPDATED", {kAnn},
       nullptr},  // checked below
      {"a shared drive", tvpath::NewSharedDrivePath("p1", "Team")->GetDataPath("/a.txt"), "SHARED_UPDATED",
       {kBoss, kAnn, kGrouped}, boost::json::parse(R"({"id": ")" + kDrive + R"(", "name": "Team", "quota": 5, "usage": 1000})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto events = m.NewStorageUpdateEvents(c.path);
    // The entries are indexed below, so a wrong count has to end the test here.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].Name(), "STORAGE_UPDATED");
    EXPECT_EQ(events[0].To(), c.to);
    // The total is what is left plus what is used, 5000 + 1000 = 6000. The system share is the
    // usage that neither kind of drive accounts for, 1000 - 300 - 200 = 500.
    EXPECT_EQ(events[0].Body(), boost::json::parse(R"({"totalQuota": 6000, "usage": {"myDrives": 300, "sharedDrives": 200,
                                                      "system": 500, "unassigned": 5000}})"));
    EXPECT_EQ(events[1].Name(), c.second);
    EXPECT_EQ(events[1].To(), c.to);
    if (c.storage.is_null()) {
      // A user without a storage profile: the empty profile, always present.
      EXPECT_EQ(events[1].Body().at("usage"), 1000);
      EXPECT_EQ(events[1].Body().at("appliedStorageProfile").at("id"), "00000000-0000-0000-0000-000000000000");
      EXPECT_FALSE(events[1].Body().as_object().contains("uncompressedUsage")) << "0 on Btrfs, left out";
    } else {
      EXPECT_EQ(events[1].Body(), c.storage);
    }
  }
  // Without the pool's figures the drive's event still follows.
  groups->fail = true;
  // The manager shares the quota object, so the flag set above takes effect without building a new
  // one. The first event is still sent, with an empty object as its body, and clients must cope
  // with that.
  auto events = m.NewStorageUpdateEvents(tvpath::NewPersonalDrivePath("p1", "ann")->GetDataPath("/a.txt"));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].Body(), boost::json::object());
  EXPECT_EQ(events[1].Name(), "MY_DRIVE_UPDATED");
  // A drive that cannot be resolved: nothing.
  EXPECT_TRUE(m.NewStorageUpdateEvents(tvpath::NewSharedDrivePath("p1", "Gone")->GetDataPath("/a.txt")).empty());
}

// Paths here are relative to the service directory, with or without a leading slash. This way of
// building has no error to return: whatever does not lead to a drive becomes the dummy drive, so
// callers can use the result without a check.
TEST_F(RecipientsTest, APathInsideTheServiceDirectoryNamesItsDrive) {
  const auto d = DriveDeps();
  struct Case {
    std::string path;
    std::string_view type;
    std::vector<std::string> users;
  };
  // The same drive is found from its data folder and from its own trash. The trash at the top
  // level is different: although the path names one removed user, it stands for the trash of all
  // users and goes to the administrators.
  const std::vector<Case> cases = {
      {"homes/ann/.data/a.txt", drive::kMyDrive, {kAnn}},
      {"/homes/ann/.trashcan/a.txt", drive::kMyDrive, {kAnn}},
      {"Team/.data/docs/a.txt", drive::kShared, {kBoss, kAnn, kGrouped}},
      {"Team/.trashcan/a.txt", drive::kShared, {kBoss, kAnn, kGrouped}},
      {".trashcan/homes/ann-profile/a.txt", drive::kUsersTrashcan, {kBoss}},
      {"Gone/.data/a.txt", drive::kDummy, {}},                 // no such shared drive
      {"homes/nobody/.data/a.txt", drive::kDummy, {}},         // no such user
      {".snapshot/Team/s1/.data/a.txt", drive::kDummy, {}},    // a snapshot
      {"/", drive::kDummy, {}},                                // the service root
      {".hidden/a", drive::kDummy, {}},                        // nothing that parses
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = drive::New(d, c.path);
    EXPECT_EQ(got->Type(), c.type);
    EXPECT_EQ(got->UserIDs(), c.users);
  }
  // The users' trash is read by the administrators alone; with the managers group
  // unreadable, by nobody.
  Exec("ALTER TABLE groups_users RENAME TO groups_users_away");
  // The failed read of the managers shows up as an empty list, not as an error.
  EXPECT_TRUE(drive::NewUsersTrashcan(d)->UserIDs().empty());
  Exec("ALTER TABLE groups_users_away RENAME TO groups_users");
  // No folder-quota source: the users' trash has no storage body.
  EXPECT_FALSE(drive::NewUsersTrashcan(d)->Storage().has_value());
}

// The same kinds of event can be asked for in two ways. The calls ending in Events take a resolved
// path for the recipients and ready-made web paths for the body; the call ending in Notification
// takes service directory paths and works out both.
TEST_F(RecipientsTest, ItemKindsForTheirDrivesPeople) {
  Manager m(notificationtest::Quiet(Deps{.db = Db(), .drives = DriveDeps()}));
  const auto team = tvpath::NewSharedDrivePath("p1", "Team")->GetDataPath("/docs/a.jpg");
  const std::vector<std::string> people{kBoss, kAnn, kGrouped};

  // The name in the body is not passed in: it is the last element of the attachment's path, so
  // "/thumbs/a.jpg.webp" gives "a.jpg.webp".
  auto attached = m.NewResAttchCreateEvents(team, "/shared/Team/docs/a.jpg", "/thumbs/a.jpg.webp", "thumbnail",
                                            "2024-05-01T10:00:00Z");
  ASSERT_EQ(attached.size(), 1u);
  EXPECT_EQ(attached[0].Name(), "RESOURCE_ATTACHMENT_CREATED");
  EXPECT_EQ(attached[0].To(), people);
  EXPECT_EQ(attached[0].Body(), boost::json::parse(R"({"name": "a.jpg.webp", "path": "/thumbs/a.jpg.webp",
      "type": "thumbnail", "modifyTime": "2024-05-01T10:00:00Z", "resourcePath": "/shared/Team/docs/a.jpg"})"));
  // Keys with nothing in them are left out.
  auto bare = m.NewResAttchCreateEvents(team, "", "/t.webp", "", "");
  EXPECT_EQ(bare[0].Body(), boost::json::parse(R"({"name": "t.webp", "path": "/t.webp"})"));

  // From paths inside the service directory: web paths, the drive's people each once.
  auto from_paths = m.NewResAttchCreateNotification("homes/ann/.data/a.jpg", "homes/ann/.data/.thumb/a.webp",
                                                    "thumbnail", "")->Events();
  ASSERT_EQ(from_paths.size(), 1u);
  EXPECT_EQ(from_paths[0].To(), std::vector<std::string>{kAnn});
  // The home folder and ".data" turn into the web prefix, so "homes/ann/.data/a.jpg" becomes
  // "/mydrive/a.jpg". The empty modify time passed above leaves its key out.
  EXPECT_EQ(from_paths[0].Body(), boost::json::parse(R"({"name": "a.webp", "path": "/mydrive/.thumb/a.webp",
      "type": "thumbnail", "resourcePath": "/mydrive/a.jpg"})"));

  auto deleted = m.NewResDeleteEvents(team, "/shared/Team/docs/a.jpg");
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_EQ(deleted[0].Name(), "RESOURCE_DELETED");
  EXPECT_EQ(deleted[0].To(), people);
  EXPECT_EQ(deleted[0].Body(), boost::json::parse(R"({"path": "/shared/Team/docs/a.jpg"})"));
  // An empty path leaves the body without keys, but the event is still made.
  EXPECT_EQ(m.NewResDeleteEvents(team, "")[0].Body(), boost::json::object());
}

// The old path comes first and the new one second. Recipients are the administrators alone, even
// when the item lands in someone's personal drive; that person is named in the body instead.
TEST_F(RecipientsTest, TransfersGoToTheAdministratorsNamingAPersonalDrivesOwner) {
  Manager m(notificationtest::Quiet(Deps{.db = Db(), .drives = DriveDeps()}));
  auto into_mine =
      m.NewResTransferNotification(".trashcan/homes/ann-profile/a.txt", "homes/ann/.data/bob/a.txt")->Events();
  ASSERT_EQ(into_mine.size(), 1u);
  EXPECT_EQ(into_mine[0].Name(), "RESOURCE_TRANSFERRED");
  EXPECT_EQ(into_mine[0].To(), std::vector<std::string>{kBoss});
  const auto& body = into_mine[0].Body().as_object();
  EXPECT_EQ(body.at("path"), "/mydrive/bob/a.txt");
  EXPECT_EQ(body.at("oldPath"), "/trash/users/ann-profile/a.txt");
  ASSERT_TRUE(body.contains("toUser"));
  EXPECT_EQ(body.at("toUser").at("id").as_string(), kAnn);
  EXPECT_EQ(body.at("toUser").at("username"), "ann");
  // The seeded user has just an id and a name, so this checks that the other keys are present even
  // with nothing stored for them. Their values are not compared.
  for (const auto* key : {"avatar", "firstName", "lastName", "fullName", "email"}) {
    EXPECT_TRUE(body.at("toUser").as_object().contains(key)) << key;
  }
  auto into_shared = m.NewResTransferNotification("homes/ann/.data/a.txt", "Team/.data/a.txt")->Events();
  ASSERT_EQ(into_shared.size(), 1u);
  // The source was Ann's personal drive, yet nobody is named: the owner in the body is that of the
  // destination, and a shared drive has none.
  EXPECT_FALSE(into_shared[0].Body().as_object().contains("toUser"));
  EXPECT_EQ(into_shared[0].Body().at("path"), "/shared/Team/a.txt");

  Exec("ALTER TABLE groups_users RENAME TO groups_users_away");
  EXPECT_TRUE(m.NewResTransferNotification("a", "b")->Events().empty());
  Exec("ALTER TABLE groups_users_away RENAME TO groups_users");
}

// The route from a service directory path to the same pair of events as for a resolved path.
TEST_F(RecipientsTest, StorageUpdatesFromAServiceDirectoryPath) {
  auto deps = DriveDeps();
  deps.quota = std::make_shared<Quotas>();
  Manager m(notificationtest::Quiet(Deps{.db = Db(), .drives = deps}));
  auto events = m.NewStorageUpdateNotification("homes/ann/.data/a.txt")->Events();
  // No pool source is set, so the quiet one fails for every group. The pool's event comes first
  // all the same, and the drive's figures come from the separate source set above.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].Name(), "STORAGE_UPDATED");
  EXPECT_EQ(events[1].Name(), "MY_DRIVE_UPDATED");
  EXPECT_EQ(events[1].To(), std::vector<std::string>{kAnn});
  // Its group members are listed once, though the drive names them with its managers.
  auto shared = m.NewStorageUpdateNotification("Team/.data/a.txt")->Events();
  ASSERT_EQ(shared.size(), 2u);
  EXPECT_EQ(shared[1].Name(), "SHARED_UPDATED");
  EXPECT_EQ(shared[1].To(), (std::vector<std::string>{kBoss, kAnn, kGrouped}));
  // A path the service directory does not resolve to a drive with figures: nothing.
  EXPECT_TRUE(m.NewStorageUpdateNotification("usb/AB-CD/a.txt")->Events().empty());
  EXPECT_TRUE(m.NewStorageUpdateNotification("Gone/.data/a.txt")->Events().empty());
}

// The folders' quotas by the folder's last element; every path asked for is kept.
class FolderQuotas final : public tvdc::quota::Source {
 public:
  std::map<std::string, std::int64_t> usage;
  std::vector<std::pair<std::string, bool>> asked;  // path, with uncommitted writes
  pellix::Result<tvdc::quota::Quota> DriveQuotaGet(const pellix::Context&, const std::string& path,
                                                   bool uncommitted) override {
    // Recorded before the lookup, so requests that end in an error are counted too.
    asked.emplace_back(path, uncommitted);
    auto it = usage.find(std::filesystem::path(path).filename().string());
    // A folder without an entry is an error and not a usage of zero, which lets a test make one
    // folder unreadable by erasing it from the map.
    if (it == usage.end()) return pellix::Failf("no quota of {}", path);
    return tvdc::quota::Quota{.usage = it->second};
  }
  pellix::Result<tvdc::quota::Quota> DriveQuotaGroupGet(const pellix::Context&, const std::string&, tvdc::quota::Group,
                                                        bool) override {
    return pellix::Failf("no quota groups");
  }
};

// A file change in the users' trash tells the administrators the usage of every removed
// user's drive lying there, added up; one folder whose quota cannot be read sends nothing.
TEST_F(RecipientsTest, TheUsersTrashTellsTheAdministratorsItsWholeUsage) {
  pellix::testing::TempDir host("users-trash");
  // The host root outlives the test, so it has to be put back. The destructor below does that even
  // when an ASSERT returns early, and since it is declared after the temporary directory it runs
  // before that directory is destroyed.
  tvpath::SetHostRoot(host.path().string());
  struct RootBack {
    ~RootBack() { tvpath::SetHostRoot("/"); }
  } back;
  // Replaces the lookups from SetUp. Only ann-profile is known to them; cid-profile exists just as
  // a folder, and still counts towards the total.
  auto lookups = std::make_shared<tvpath::tvpathtest::FakeLookups>();
  lookups->policies["ann-profile"] = "p1";
  tvpath::InitMultiPool(lookups, [] { return pellix::Result<std::string>(std::string("p1")); });
  const std::filesystem::path trash = host.path() / "volume/p1" / tvpath::kServiceFolder / ".trashcan/homes";
  // The folders have to exist on disk, below the temporary root.
  std::filesystem::create_directories(trash / "ann-profile");
  std::filesystem::create_directories(trash / "cid-profile");

  auto quotas = std::make_shared<FolderQuotas>();
  // The changed path lies in ann-profile alone, but the body covers both folders: 300 + 4000 =
  // 4300.
  quotas->usage = {{"ann-profile", 300}, {"cid-profile", 4000}};
  auto deps = DriveDeps();
  deps.folder_quota = quotas;
  Manager m(notificationtest::Quiet(Deps{.db = Db(), .drives = deps}));
  auto events = m.NewStorageUpdateNotification(".trashcan/homes/ann-profile/a.txt")->Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].Name(), "STORAGE_UPDATED");
  EXPECT_EQ(events[1].Name(), "USERS_TRASHCAN_UPDATED");
  EXPECT_EQ(events[1].To(), std::vector<std::string>{kBoss});
  EXPECT_EQ(events[1].Body(), boost::json::parse(R"({"usage": 4300})"));
  // One request for each folder. The loop checks the parent of each path and not which came first,
  // so the test does not depend on the order in which the folders are listed.
  ASSERT_EQ(quotas->asked.size(), 2u);
  for (const auto& [path, uncommitted] : quotas->asked) {
    EXPECT_EQ(std::filesystem::path(path).parent_path(), trash) << path;
    EXPECT_TRUE(uncommitted) << "pending writes count";
  }

  quotas->usage.erase("cid-profile");
  // Not even the readable 300 is reported, since a partial sum would look like a real drop in
  // usage. The pool's event is held back as well, so the list is empty.
  EXPECT_TRUE(m.NewStorageUpdateNotification(".trashcan/homes/ann-profile/a.txt")->Events().empty());
}

// Runs the whole way from a full path to the bytes sent, with both users connected, so that who
// receives nothing is tested as well.
TEST_F(RecipientsTest, AnItemOfTheUsersTrashGoesWholeToItsReaders) {
  auto clients = std::make_shared<notificationtest::FakeClients>();
  const std::string boss = clients->Connect(kBoss);
  const std::string ann = clients->Connect(kAnn);
  auto m = std::make_shared<Manager>(notificationtest::Quiet(Deps{.clients = clients, .db = Db(), .drives = DriveDeps()}));
  // Captured by reference in the notifier's callback below, so it is declared before the notifier
  // and outlives it.
  std::vector<std::string> read;
  ResourceNotifier n(notificationtest::Quiet(ResourceDeps{
      .sink = m,
      .read = [](const pellix::Context&, const tvpath::DriveFilePath&) -> pellix::Result<model::Resource> {
        // Items in the users' trash lie in no drive, so the read by drive path fails here and the
        // item has to come from the raw read.
        return pellix::Fail(pellix::Error("not a drive item"));
      },
      .read_raw = [&](const pellix::Context&, const std::string& full) -> pellix::Result<model::Resource> {
        // Keeps the path as received, which shows that the notifier passes the full path on
        // unchanged.
        read.push_back(full);
        model::Resource r;
        r.item.name = "ann-profile";
        r.item.path = "/trash/users/ann-profile";
        r.item.size = 42;
        return r;
      }}));
  // The notifier takes full paths, so the service directory is taken from a known drive's path and
  // the rest is appended to it.
  const std::string srv = tvpath::NewSharedDrivePath("p1", "Team")->GetServicePath().String();
  n.ResourceCreatedFromPath(srv + "/.trashcan/homes/ann-profile");
  EXPECT_EQ(read, std::vector<std::string>{srv + "/.trashcan/homes/ann-profile"});
  // Checked right after the call, with no waiting: the message has to be delivered before the
  // notifier returns. The ASSERT also guards the first entry read next.
  ASSERT_EQ(clients->sent[boss].size(), 1u) << "the administrators read the users' trash";
  auto got = notificationtest::Decode(clients->sent[boss][0]);
  EXPECT_EQ(got.header.at("name"), "RESOURCE_CREATED");
  EXPECT_EQ(got.body.at("size"), 42) << "never masked";
  EXPECT_FALSE(got.body.as_object().contains("acl"));
  EXPECT_TRUE(clients->sent[ann].empty());
  // Other paths outside every drive are not told.
  n.ResourceCreatedFromPath(srv + "/.hidden/x");
  n.ResourceCreatedFromPath("/elsewhere/x");
  // Still one read, so the two paths above were dropped before anything was read for them, and not
  // merely left unsent.
  EXPECT_EQ(read.size(), 1u);
  EXPECT_EQ(clients->messages, 1u);
}

}  // namespace
}  // namespace tavix::notification
