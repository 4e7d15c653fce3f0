// Personal drives following their pools: folders made again at provisioning, folders of
// nobody moved to the trash or, on a found pool, registered, the console owner's drive on
// the first pool, and a removed pool's drives forgotten.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/userservice/fixture_test.h"

namespace tavix::userservice {
namespace {

namespace fs = std::filesystem;

// Compares three views of a pool: the names on disk, the profiles in the database and the log.
// MakeUserWithDrive puts a drive with quota 5 on p1, which the later checks count on.
class PersonalDrivePoolHooksTest : public usertest::UserServiceTest {
 protected:
  std::string Home(const std::string& pool) { return Svc(pool) + "/homes"; }
  std::string Trash(const std::string& pool) { return Svc(pool) + "/.trashcan/homes"; }
  // A folder that cannot be opened gives an empty list and not an exception. Sorting frees the
  // comparisons from the order the disk returns.
  std::vector<std::string> Names(const std::string& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // Profiles without an owner on the pool, by name.
  std::vector<std::string> OwnerlessProfiles(const std::string& pool) {
    // Selects by the missing user alone and not by the enable flag, so a profile that lost its
    // user shows up whether or not it was disabled. A helper with a return value cannot use
    // ASSERT, hence the early return after the EXPECT.
    auto conn = Db()->Acquire(ctx_);
    EXPECT_TRUE(conn);
    if (!conn) return {};
    auto rows = tvorm::Pluck<std::string>(*conn,
                                          "SELECT p.name FROM policies p LEFT JOIN users u ON u.applied_policy_id = p.id "
                                          "WHERE u.id IS NULL AND p.type = 'personal' AND p.storage_pool_id = $1 ORDER BY p.name",
                                          pool);
    EXPECT_TRUE(rows);
    return rows ? *rows : std::vector<std::string>{};
  }
  // Searches all lines logged so far in the test, so a text must belong to the one outcome it is
  // meant to prove.
  bool LogsMention(std::string_view text) {
    const auto lines = lines_->Lines();
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }
};

TEST_F(PersonalDrivePoolHooksTest, MissingDriveFoldersAreMadeAgainWithRootsAndQuota) {
  User a = MakeUserWithDrive("anna", "Anna");
  User b = MakeUserWithDrive("ben", "Ben");
  // Ben's profile is disabled to show that the flag does not decide: his folder is made again like
  // Anna's.
  ASSERT_TRUE(Db()->Query(ctx_, "UPDATE policies SET enable = false WHERE id = $1::uuid", tvorm::ToString(b.applied_policy_id)));
  fs::remove_all(Home("p1") + "/anna");
  fs::remove_all(Home("p1") + "/ben");
  // Empties the journal of what the setup did, so that the count below holds only the hook's own
  // operations.
  Ctl({{"cmd", "configsvc.journal.clear"}});
  svc_->EnsurePersonalDrives("p1");
  for (const char* name : {"anna", "ben"}) {
    EXPECT_TRUE(fs::is_directory(Home("p1") + "/" + name + "/.data")) << name;
    EXPECT_TRUE(fs::is_directory(Home("p1") + "/" + name + "/.trashcan")) << name;
  }
  const auto ops = Ops();
  // One quota per user, Anna and Ben, although both folders had to be made anew.
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "OP_DRIVE_QUOTA_SET"), 2);
  EXPECT_TRUE(LogsMention("ensured personal drives successfully"));

  // A second run finds every folder: nothing is lost, the quota is set again.
  std::ofstream(Home("p1") + "/anna/.data/keep.txt") << "keep";
  svc_->EnsurePersonalDrives("p1");
  EXPECT_TRUE(fs::exists(Home("p1") + "/anna/.data/keep.txt"));
  // Another pool's users are not touched.
  Ctl({{"cmd", "configsvc.journal.clear"}});
  // No profile names p2, so the user list is empty and not one operation reaches the configuration
  // service.
  svc_->EnsurePersonalDrives("p2");
  EXPECT_TRUE(Ops().empty());
}

TEST_F(PersonalDrivePoolHooksTest, FoldersOfNobodyGoToTheTrashAndUsersDrivesStay) {
  User a = MakeUserWithDrive("cleo", "Cleo");
  // A username of the generated form, which must not turn up as a folder name in the trash.
  const std::string sys = model::GenSysUsername(tvorm::NewUuid());
  for (const std::string& n : {std::string("stray"), sys}) fs::create_directories(Home("p1") + "/" + n + "/.data");
  std::ofstream(Home("p1") + "/stray/.data/old.txt") << "old";

  svc_->EnsurePersonalDriveConsistency("p1", false);
  EXPECT_EQ(Names(Home("p1")), std::vector<std::string>{"cleo"});
  // The generated name arrives as "Invalid User" while stray keeps its own; Cleo's folder is
  // struck out because she has a drive.
  EXPECT_EQ(Names(Trash("p1")), (std::vector<std::string>{"Invalid User", "stray"}));
  EXPECT_TRUE(fs::exists(Trash("p1") + "/stray/.data/old.txt"));
  // Each moved folder is now a removed user's drive.
  EXPECT_EQ(OwnerlessProfiles("p1"), (std::vector<std::string>{"Invalid User", "stray"}));

  // A second run has nothing to move; another generated name takes the next free name.
  svc_->EnsurePersonalDriveConsistency("p1", false);
  EXPECT_EQ(Names(Trash("p1")).size(), 2u);
  // The earlier "Invalid User" still lies in the trash, so this folder has to get a numbered name
  // and must not replace or join it.
  fs::create_directories(Home("p1") + "/" + model::GenSysUsername(tvorm::NewUuid()));
  svc_->EnsurePersonalDriveConsistency("p1", false);
  EXPECT_EQ(Names(Trash("p1")), (std::vector<std::string>{"Invalid User", "Invalid User (1)", "stray"}));
  EXPECT_EQ(Names(Home("p1")), std::vector<std::string>{"cleo"});
}

TEST_F(PersonalDrivePoolHooksTest, TrashedFoldersAndRemovedUsersProfilesAreBroughtTogether) {
  User live = MakeUserWithDrive("liv", "Liv");
  User gone = MakeUserWithDrive("gil", "Gil");
  ASSERT_TRUE(svc_->DeleteUser(nullptr, gone, {}));  // profile "Gil" and its folder in the trash
  // A user without a profile must not hide the removed users' profiles.
  ASSERT_TRUE(Db()->Query(ctx_, "INSERT INTO users (id, username) VALUES ($1::uuid, 'bare')", tvorm::ToString(tvorm::NewUuid())));
  // A profile with neither a user nor a trash folder: the case the cleanup deletes. The Orphan
  // folder further down is the opposite case, a folder without a profile.
  Policy vanished = model::GenUserPolicy("Vanished", -1);
  vanished.type = "personal";
  vanished.storage_pool_id = "p1";
  vanished.enable = false;
  {
    auto conn = Db()->Acquire(ctx_);
    ASSERT_TRUE(conn && tvorm::Insert(*conn, model::PolicyTable(), vanished));
  }
  fs::create_directories(Trash("p1") + "/Orphan/.data");

  // A pool whose workspace was just made: profiles of gone folders go, none is recovered.
  svc_->EnsurePersonalDriveConsistency("p1", false, true);
  // With first_init set the cleanup still runs, so Vanished is gone, but the recovery is skipped
  // and Orphan has no profile yet.
  EXPECT_EQ(OwnerlessProfiles("p1"), std::vector<std::string>{"Gil"});
  svc_->EnsurePersonalDriveConsistency("p1", false, false);
  // The same call without first_init now registers Orphan. Gil has both folder and profile and is
  // neither deleted nor doubled.
  EXPECT_EQ(OwnerlessProfiles("p1"), (std::vector<std::string>{"Gil", "Orphan"}));
  // Liv's profile has no folder in the trash either, but a user applies it, so the cleanup must
  // leave it alone.
  EXPECT_EQ(Count("SELECT quota FROM policies WHERE id = $1::uuid", live.applied_policy_id), 5);
  // Nothing changes on a second run.
  svc_->EnsurePersonalDriveConsistency("p1", false, false);
  EXPECT_EQ(OwnerlessProfiles("p1"), (std::vector<std::string>{"Gil", "Orphan"}));
}

TEST_F(PersonalDrivePoolHooksTest, AFoundPoolsFoldersWithoutAProfileAreRegisteredNotMoved) {
  User a = MakeUserWithDrive("dave", "Dave");
  fs::create_directories(Home("p1") + "/visitor/.data");
  // A plain file beside the folders: it must stay in place and get no profile.
  std::ofstream(Home("p1") + "/loose.txt") << "x";
  svc_->EnsurePersonalDriveConsistency("p1", true);
  EXPECT_EQ(Names(Home("p1")), (std::vector<std::string>{"dave", "loose.txt", "visitor"}));
  EXPECT_EQ(OwnerlessProfiles("p1"), std::vector<std::string>{"visitor"});
  // On the second run visitor is known by its profile's name, so no second profile appears.
  svc_->EnsurePersonalDriveConsistency("p1", true);
  EXPECT_EQ(OwnerlessProfiles("p1"), std::vector<std::string>{"visitor"});
}

// Takes the guards one after another in the order the hook tests them, and changes just what is
// needed to reach the next one.
TEST_F(PersonalDrivePoolHooksTest, TheOwnerGetsADriveOnlyOnTheFirstAndOnlyPool) {
  const Uuid id = AddIdentityUser("olga", "Olga", "Olga-Pass-123");
  ASSERT_TRUE(svc_->CreateUserFromTavosUser(nullptr, Remote(id), {}));
  // The quota of the profile the owner applies tells whether a drive was made: it stays 0 through
  // the refusals and turns to -1 on success.
  auto quota = [&] { return Count("SELECT quota FROM policies WHERE id = (SELECT applied_policy_id FROM users WHERE id = $1::uuid)", id); };

  owner_ = Uuid{};
  svc_->EnsureConsoleOwnerPersonalDriveOnFirstCreatedPool("p1");
  EXPECT_TRUE(LogsMention("console owner ID not available"));

  owner_ = id;
  svc_->EnsureConsoleOwnerPersonalDriveOnFirstCreatedPool("p1");  // two pools
  EXPECT_TRUE(LogsMention("there are already 2 storage pools"));
  EXPECT_EQ(quota(), 0);

  // Leaves p1 as the single pool but not yet provisioned, which gets past the pool count and stops
  // at the state check.
  pools_->states.erase("p2");
  pools_->states["p1"] = PoolProvision::kProvisioning;
  svc_->EnsureConsoleOwnerPersonalDriveOnFirstCreatedPool("p1");
  EXPECT_TRUE(LogsMention("storage pool p1 is not the first provisioned pool"));
  EXPECT_EQ(quota(), 0);

  pools_->states["p1"] = PoolProvision::kProvisioned;
  svc_->EnsureConsoleOwnerPersonalDriveOnFirstCreatedPool("p1");
  EXPECT_EQ(quota(), -1);
  EXPECT_TRUE(fs::is_directory(Home("p1") + "/olga/.data"));
  // The owner has a drive now, and that check comes before the pool checks, so the repeat ends
  // there.
  svc_->EnsureConsoleOwnerPersonalDriveOnFirstCreatedPool("p1");
  EXPECT_TRUE(LogsMention("already has personal drive"));
}

TEST_F(PersonalDrivePoolHooksTest, ARemovedPoolsDrivesAreForgottenWithoutTouchingThePool) {
  User a = MakeUserWithDrive("erin", "Erin");
  User b = MakeUserWithDrive("finn", "Finn");
  User gone = MakeUserWithDrive("gus", "Gus");
  // Moves the two profiles to p2 in the database only; the folders stay on p1. Finn's profile
  // stays there too, as the one that must not change.
  for (const User* u : {&a, &gone}) {
    ASSERT_TRUE(Db()->Query(ctx_, "UPDATE policies SET storage_pool_id = 'p2' WHERE id = $1::uuid", tvorm::ToString(u->applied_policy_id)));
  }
  // Makes Gus's profile ownerless without deleting the user. The local object keeps the profile's
  // id, which the statements below still use.
  ASSERT_TRUE(Db()->Query(ctx_, "UPDATE users SET applied_policy_id = NULL WHERE id = $1::uuid", tvorm::ToString(gone.id)));
  // The second pass selects disabled profiles only, so without this the row would not be found.
  ASSERT_TRUE(Db()->Query(ctx_, "UPDATE policies SET enable = false WHERE id = $1::uuid", tvorm::ToString(gone.applied_policy_id)));

  Ctl({{"cmd", "configsvc.journal.clear"}});
  svc_->DeletePersonalDrivesOnStoragePoolRemoved("p2");
  // The pool is gone, so forgetting its drives must be a matter of the database: no operation may
  // reach the configuration service.
  EXPECT_TRUE(Ops().empty());
  auto row = Db()->QueryRow(ctx_, "SELECT quota, storage_pool_id, enable FROM policies WHERE id = $1::uuid",
                            tvorm::ToString(a.applied_policy_id));
  ASSERT_TRUE(row && *row);
  // Erin still applies her profile, so the row is kept and reset: quota 0, no pool, disabled.
  // Gus's, which nobody applies, is deleted as a whole.
  EXPECT_EQ(*(**row)[0].Int(), 0);
  EXPECT_EQ(*(**row)[1].String(), "");
  EXPECT_FALSE(*(**row)[2].Bool());
  EXPECT_EQ(Count("SELECT count(*) FROM policies WHERE id = $1::uuid", gone.applied_policy_id), 0);
  // The links on the removed pool's personal drives go through the share-link manager.
  EXPECT_EQ(drive_links_deleted_, std::vector<std::string>{tvorm::ToString(a.applied_policy_id)});
  // The drive on the other pool stays as it was.
  EXPECT_EQ(Count("SELECT quota FROM policies WHERE id = $1::uuid", b.applied_policy_id), 5);
  EXPECT_TRUE(LogsMention("deleted personal drive on storage pool successfully"));
}

}  // namespace
}  // namespace tavix::userservice
