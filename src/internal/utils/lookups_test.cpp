/*
 * Checks the lookups against a migrated test database, a simulated identity service and a
 * temporary folder tree. The fixture fills the database anew before each of its tests, with ids
 * held in members that the expectations compare against. Tests of the folder and process helpers
 * need no database and stand outside the fixture. Most results pass through V, which reports an
 * unexpected error and lets the test go on.
 */
#include "internal/utils/lookups.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "internal/drives/permission.h"
#include "internal/model/modeltest/modeltest.h"
#include "internal/tvpath/drivepath.h"
#include "pellix/testing/temp_dir.h"
#include "pkg/tvorm/codec.h"
#include "pkg/zulmgo/zulmgo.h"
#include "sim/testing/sim.h"

namespace tavix::utils {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

std::string S(const Uuid& id) { return tvorm::ToString(id); }

// The value, or a test failure naming the error and an empty value.
template <typename T>
T V(pellix::Result<T> r) {
  // ADD_FAILURE does not stop the test, so a value must still be returned and T needs a default
  // constructor. An error behind EXPECT_FALSE(V(...)) still fails the test, although the returned
  // false matches.
  if (!r) {
    ADD_FAILURE() << r.error().message();
    return T{};
  }
  return std::move(*r);
}

// The data form small contrasts: alice and bob own profile_a_ and profile_b_, orphan_ has no user,
// manager_ is in the managers group, and owner_ has no grant in the database at all.
class UtilsLookupsTest : public model::modeltest::MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    // The rows below are all there is, whatever earlier tests added.
    ClearDrivesAndUsers();
    // New ids for every test, so no expectation can depend on a fixed value or on how the ids
    // sort.
    for (auto* id : {&alice_, &bob_, &manager_, &owner_, &profile_a_, &profile_b_, &orphan_, &team_, &usb_, &group_}) {
      *id = tvorm::NewUuid();
    }
    // The orphan profile sits alone on "p2", which lets a test ask for its name on the wrong pool.
    Exec("INSERT INTO policies (id, name, type, enable, quota, storage_pool_id) VALUES "
         "($1::uuid, 'pa', 'personal', true, 1, 'p1'), ($2::uuid, 'pb', 'personal', true, 1, 'p1'), "
         "($3::uuid, 'gone-user', 'personal', true, 1, 'p2')",
         S(profile_a_), S(profile_b_), S(orphan_));
    // The two NULL profiles exercise the case where the row exists but its column holds no id.
    Exec("INSERT INTO users (id, username, applied_policy_id) VALUES ($1::uuid, 'alice', $2::uuid), "
         "($3::uuid, 'bob', $4::uuid), ($5::uuid, 'manager', NULL), ($6::uuid, 'owner', NULL)",
         S(alice_), S(profile_a_), S(bob_), S(profile_b_), S(manager_), S(owner_));
    Exec("INSERT INTO groups_users (group_id, user_id) VALUES ($1::uuid, $2::uuid)", S(model::kManagerGroupID), S(manager_));
    // The USB volume has an empty pool, which the pool list must leave out.
    Exec("INSERT INTO shared_drives (id, quota, type, name, storage_pool_id) VALUES ($1::uuid, 1, 'shared', 'Team', 'p1'), "
         "($2::uuid, -1, 'usb', 'Stick', '')",
         S(team_), S(usb_));
    // Alice holds the viewer role directly, enough to view but not to upload.
    Exec("INSERT INTO shared_drives_users_roles (shared_drive_id, user_id, role_id) VALUES ($1::uuid, $2::uuid, $3::uuid)",
         S(team_), S(alice_), S(model::kViewerRoleID));
    // The group holds the editor role, but no row makes anyone its member. The grant counts only
    // when a test passes group_ in as one of the user's groups.
    Exec("INSERT INTO groups_drives_roles (group_id, drive_id, role_id) VALUES ($1::uuid, $2::uuid, $3::uuid)", S(group_),
         S(team_), S(model::kEditorRoleID));
  }

  const pellix::Context ctx_ = pellix::Context::Background();
  Uuid alice_, bob_, manager_, owner_, profile_a_, profile_b_, orphan_, team_, usb_, group_;
};

TEST_F(UtilsLookupsTest, UsersProfilesAndSharedDrives) {
  auto& db = *Db();
  EXPECT_EQ(V(GetUserID(ctx_, db, "alice")), alice_);
  auto nobody = GetUserID(ctx_, db, "nobody");
  ASSERT_FALSE(nobody);
  EXPECT_TRUE(pellix::Is(nobody.error(), pellix::kNotFound));

  EXPECT_EQ(V(GetUserIDByStorageProfileID(ctx_, db, profile_b_)), bob_);
  // The profile exists but nobody has it applied; this is nil, not an error.
  EXPECT_EQ(V(GetUserIDByStorageProfileID(ctx_, db, orphan_)), tvorm::kNilUuid);
  auto profiles = V(GetStorageProfileIDs(ctx_, db));
  EXPECT_EQ(profiles.size(), 3u);
  EXPECT_EQ(V(GetStorageProfileIDByUsername(ctx_, db, "alice")), profile_a_);
  EXPECT_EQ(V(GetStorageProfileIDByUsername(ctx_, db, "manager")), tvorm::kNilUuid);
  // The quotes are part of the name being searched. Were the text pasted into the SQL, the
  // condition would hold for every row and could return a profile.
  EXPECT_EQ(V(GetStorageProfileIDByUsername(ctx_, db, "x' OR '1'='1")), tvorm::kNilUuid);
  EXPECT_EQ(V(GetStorageProfileIDByProfileName(ctx_, db, "gone-user", "p2")), orphan_);
  EXPECT_EQ(V(GetStorageProfileIDByProfileName(ctx_, db, "gone-user", "p1")), tvorm::kNilUuid);

  EXPECT_EQ(V(GetSharedDriveID(ctx_, db, "Team")), team_);
  EXPECT_EQ(V(GetSharedDriveID(ctx_, db, "tEAM")), team_) << "a name is one in any letter case";
  auto missing = GetSharedDriveID(ctx_, db, "Nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(pellix::Is(missing.error(), pellix::kNotFound));
  EXPECT_EQ(V(GetSharedDriveIDByName(ctx_, db, "Nope")), tvorm::kNilUuid);
  // Names no drive can have (not UTF-8, or with a NUL) are unknown names: never a
  // failure of the database, never the drive of the text before the NUL.
  for (const std::string& name : {std::string("\xff"), std::string("Team\0", 5), std::string("Team\0x", 6),
                                  std::string("Te\xc0\xaf" "am")}) {
    EXPECT_EQ(V(GetSharedDriveIDByName(ctx_, db, name)), tvorm::kNilUuid) << ::testing::PrintToString(name);
    auto unknown = GetSharedDriveID(ctx_, db, name);
    ASSERT_FALSE(unknown) << ::testing::PrintToString(name);
    EXPECT_TRUE(pellix::Is(unknown.error(), pellix::kNotFound)) << unknown.error().message();
  }
  // A USB volume labelled like a shared drive, its id sorting first, never stands in for it.
  Exec("INSERT INTO shared_drives (id, quota, type, name) VALUES ('00000000-0000-4000-8000-000000000000', -1, 'usb', "
       "'Team')");
  // The USB row has the same spelling and the lower id, so only ordering by type first can yield
  // team_.
  EXPECT_EQ(V(GetSharedDriveIDByName(ctx_, db, "Team")), team_);
  // Removed again so that the count below sees just the two fixture drives.
  Exec("DELETE FROM shared_drives WHERE id = '00000000-0000-4000-8000-000000000000'");
  EXPECT_EQ(V(GetSharedDriveIDs(ctx_, db)).size(), 2u);

  EXPECT_TRUE(V(CheckManager(ctx_, db, S(manager_))));
  EXPECT_FALSE(V(CheckManager(ctx_, db, S(alice_))));
  // This is the username of a real manager, but the function takes an id, so the answer is false
  // and not an error.
  EXPECT_FALSE(V(CheckManager(ctx_, db, "manager")));
  EXPECT_EQ(V(GetAdminIDs(ctx_, db)), std::vector<Uuid>{manager_});

  // Sorts with CompareUUID and then checks with the type's own "<", which shows that both orders
  // agree.
  std::vector<Uuid> sorted = {team_, alice_, bob_};
  std::sort(sorted.begin(), sorted.end(), [](const Uuid& a, const Uuid& b) { return CompareUUID(a, b) < 0; });
  EXPECT_TRUE(std::is_sorted(sorted.begin(), sorted.end()));
  EXPECT_EQ(CompareUUID(alice_, alice_), 0);
}

TEST_F(UtilsLookupsTest, StoragePools) {
  auto& db = *Db();
  EXPECT_EQ(V(GetStoragePoolIDByStorageProfileID(ctx_, db, profile_a_)), "p1");
  EXPECT_EQ(V(GetStoragePoolIDBySharedDriveID(ctx_, db, team_)), "p1");
  // A call's result with the kind and the part of the message expected from it.
  struct Bad {
    pellix::Result<std::string> got;
    std::string text;
    pellix::Kind kind;
  };
  // The last row passes a shared drive's id as a profile id: a valid UUID with no row in policies,
  // so it gets past the nil check and ends as not found.
  const Bad bad[] = {
      {GetStoragePoolIDByStorageProfileID(ctx_, db, tvorm::kNilUuid), "invalid storage profile ID", pellix::Kind::kInvalid},
      {GetStoragePoolIDBySharedDriveID(ctx_, db, tvorm::kNilUuid), "invalid shared drive ID", pellix::Kind::kInvalid},
      {GetStoragePoolIDByStorageProfileID(ctx_, db, team_), "failed to get storage pool ID by storage profile id",
       pellix::Kind::kNotFound},
  };
  for (const auto& b : bad) {
    ASSERT_FALSE(b.got) << b.text;
    // Searched as a substring because the not-found message goes on with the id, which changes on
    // every run.
    EXPECT_NE(b.got.error().message().find(b.text), std::string::npos) << b.got.error().message();
    EXPECT_EQ(b.got.error().kind(), b.kind) << b.text;
  }

  const Uuid profiles[] = {profile_a_, profile_b_};
  const Uuid shared[] = {team_, usb_};
  // Three of the four drives are on "p1" and the USB volume has no pool, so one entry remains.
  EXPECT_EQ(V(GetStoragePoolIDs(ctx_, db, profiles, shared)), std::vector<std::string>{"p1"});
  EXPECT_TRUE(V(GetStoragePoolIDs(ctx_, db, {}, {})).empty());
}

TEST_F(UtilsLookupsTest, DriveChecksUseTheOneDecision) {
  // The simulated service knows the same user ids as the database, and only owner_ carries the
  // owner role there.
  auto sim = tavsim::testing::Sim::Start(
      {.state = json::object{
           {"users", json::array{json::object{{"id", S(owner_)}, {"username", "owner"},
                                              {"roles", json::array{json::object{{"system_key", "owner"}, {"level", 1}}}}},
                                 json::object{{"id", S(alice_)}, {"username", "alice"}},
                                 json::object{{"id", S(bob_)}, {"username", "bob"}},
                                 json::object{{"id", S(manager_)}, {"username", "manager"}}}}}});
  ASSERT_TRUE(sim) << sim.error().message();
  // The port is known only once the simulation runs, so it is asked for before the client is
  // built.
  auto info = (*sim)->Ctl({{"cmd", "identity.info"}});
  ASSERT_TRUE(info) << info.error().message();
  zulmgo::Client identity({.port = static_cast<int>(info->at("port").as_int64()), .agent = "test/1"});
  auto& db = *Db();

  EXPECT_TRUE(V(IsConsoleOwner(identity, owner_)));
  EXPECT_FALSE(V(IsConsoleOwner(identity, alice_)));

  // Personal drives: the owner alone; not a manager, not another user, not the empty user.
  EXPECT_TRUE(V(CheckPersonalDrivePermission(ctx_, db, profile_a_, alice_)));
  EXPECT_FALSE(V(CheckPersonalDrivePermission(ctx_, db, profile_a_, bob_)));
  EXPECT_FALSE(V(CheckPersonalDrivePermission(ctx_, db, profile_a_, manager_)));
  // The profile has no owner and the user is nil; the two absences must not be taken for a match.
  EXPECT_FALSE(V(CheckPersonalDrivePermission(ctx_, db, orphan_, tvorm::kNilUuid)));

  const model::Permission view[] = {model::kPermissionViewFiles};
  const model::Permission upload[] = {model::kPermissionUploadFiles};
  const model::Permission view_upload[] = {model::kPermissionViewFiles, model::kPermissionUploadFiles};
  // One question to the shared drive check. The span does not own its permissions, so the arrays
  // above must outlive the cases.
  struct Case {
    std::string name;
    Uuid user;
    std::vector<Uuid> groups;
    std::span<const model::Permission> perms;
    bool want;
  };
  // Each pair of rows changes one thing. Bob passes with group_ and fails without it; alice may
  // view, but fails view_upload because the viewer role lacks upload. The manager and the console
  // owner pass with no role on the drive and no groups given, while the nil user fails even with
  // group_.
  const std::vector<Case> cases = {
      {"member role", alice_, {}, view, true},
      {"member role lacks upload", alice_, {}, upload, false},
      {"all of the list are needed", alice_, {}, view_upload, false},
      {"group grant", bob_, {group_}, view_upload, true},
      {"no role, no group", bob_, {}, view, false},
      {"manager", manager_, {}, view_upload, true},
      {"console owner", owner_, {}, view_upload, true},
      {"the empty user", tvorm::kNilUuid, {group_}, view, false},
  };
  for (const auto& c : cases) {
    auto got = CheckSharedDrivePermission(ctx_, db, identity, "Team", c.groups, c.perms, c.user);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
  // Asking for no permission is an error, so an empty list cannot pass as "holds all of them".
  auto none_asked = CheckSharedDrivePermission(ctx_, db, identity, "Team", {}, {}, alice_);
  ASSERT_FALSE(none_asked);
  EXPECT_TRUE(pellix::Is(none_asked.error(), drives::kNoPermissionAsked));
  // Even a manager gets not found for an unknown drive name; the role does not hide the miss.
  auto unknown = CheckSharedDrivePermission(ctx_, db, identity, "Nope", {}, view, manager_);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(pellix::Is(unknown.error(), pellix::kNotFound));
}

TEST(UtilsPersonalDriveFolders, LocationAndLayoutVersion) {
  pellix::testing::TempDir host("utils-personal");
  tvpath::SetHostRoot(host.path().string());
  // The host root outlives this test, so the destructor resets it even when the test returns
  // early. Being declared after host, it runs before the temporary folder is destroyed.
  struct Restore {
    ~Restore() { tvpath::SetHostRoot("/"); }
  } restore;

  const std::string in_place = tvpath::NewPersonalDrivePath("p1", "alice")->String();
  fs::create_directories(in_place);
  auto found = LocatePersonalDrive("p1", "alice");
  EXPECT_EQ(found.path, in_place);
  EXPECT_FALSE(found.in_trash);
  // A plain file where the folder should be: the drive is looked for in the trash.
  const std::string as_file = tvpath::NewPersonalDrivePath("p1", "bob")->String();
  // Write is given the path relative to the temporary folder, hence the conversion from the full
  // path.
  host.Write(fs::relative(as_file, host.path()), "x");
  auto trashed = LocatePersonalDrive("p1", "bob");
  EXPECT_TRUE(trashed.in_trash);
  // Nothing was created at the trash path, which shows that it is returned without being checked.
  EXPECT_EQ(trashed.path, tvpath::NewTrashedPersonalDrivePath("p1", "bob"));

  struct Case {
    std::vector<std::string> names;
    int want;
  };
  // "Report.docx" is the one name without a leading dot, so the first folder is version 1; hidden
  // names alone, or none, give 2.
  const Case cases[] = {{{".data", ".trashcan", "Report.docx"}, 1}, {{".data", ".trashcan"}, 2}, {{}, 2}};
  int n = 0;
  for (const auto& c : cases) {
    const fs::path dir = host / ("removed-" + std::to_string(n++));
    fs::create_directories(dir);
    // Every entry is made as a directory, even "Report.docx", since the version depends on names
    // and not on file types.
    for (const auto& name : c.names) fs::create_directory(dir / name);
    EXPECT_EQ(V(RemovedPersonalDriveVersion(dir.string())), c.want) << dir;
  }
  // A folder that cannot be read must fail; otherwise it would look like an empty one and give 2.
  EXPECT_FALSE(RemovedPersonalDriveVersion((host / "missing").string()));
}

TEST(UtilsBypassQuota, AddsTheResourceCapabilityOnce) {
  // Starts with another capability to show that existing entries stay and keep their place.
  pellix::process::Command cmd{.name = "mv", .ambient_caps = {12}};
  SetBypassQuotaCheck(cmd);
  SetBypassQuotaCheck(cmd);
  EXPECT_EQ(cmd.ambient_caps, (std::vector<int>{12, 24}));
}

}  // namespace
}  // namespace tavix::utils
