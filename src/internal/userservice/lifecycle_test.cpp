// Personal drives switched on and off, deleted and handled in batches, and the drive
// following its user's status: against tavsim's configuration service and a real
// PostgreSQL.
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/userservice/fixture_test.h"
#include "pellix/testing/eventually.h"

namespace tavix::userservice {
namespace {

namespace fs = std::filesystem;
using pellix::testing::Eventually;

// Reads the policies row directly with SQL, so the checks on stored state do not depend on the
// service under test.
class DriveLifecycleTest : public usertest::UserServiceTest {
 protected:
  // The stored profile's enable flag and quota, and whether disabled_at is set.
  struct Row {
    bool enable = false;
    std::int64_t quota = 0;
    std::string pool;
    bool disabled_at = false;
    // Lets a test compare the whole row in one expectation.
    bool operator==(const Row&) const = default;
  };
  // The comparison turns disabled_at into a flag; a NULL time gives a NULL result, which value_or
  // reads as not set.
  Row Stored(const Uuid& profile) {
    auto r = Db()->QueryRow(ctx_,
                            "SELECT enable, quota, storage_pool_id, disabled_at > '2000-01-01' FROM policies WHERE id = $1::uuid",
                            tvorm::ToString(profile));
    EXPECT_TRUE(r && *r);
    if (!r || !*r) return {};
    return {*(**r)[0].Bool(), *(**r)[1].Int(), *(**r)[2].String(), (**r)[3].Bool().value_or(false)};
  }
  // Deactivation reads the owner from the identity service: the users are made there too.
  User MakeUserWithDrive(const std::string& username, const std::string& name) {
    CreateOptions o;
    o.create_tavos_user = true;
    return UserServiceTest::MakeUserWithDrive(username, name, false, o);
  }
  // Read anew at each use, so a test passes the profile as it is now and not as it was when the
  // user was made.
  Policy Profile(const User& u) { return *Local(u.id).applied_policy; }
  // Looks the drive up by profile id, which also finds one whose user has been deleted; its user
  // id is then nil.
  model::PersonalDrive DriveOf(const Uuid& profile) {
    auto d = svc_->GetPersonalDrives({.ids = {profile}});
    EXPECT_TRUE(d && d->size() == 1);
    return d && !d->empty() ? d->front() : model::PersonalDrive{};
  }
};

TEST_F(DriveLifecycleTest, ActivationAndDeactivationFollowTheDrivesStateAndSwitchSMBAccess) {
  User u = MakeUserWithDrive("dora", "Dora");
  const Uuid id = u.applied_policy_id;
  struct Step {
    bool activate;
    const pellix::Sentinel* refused;  // null: done
    bool enable_after;
    std::vector<std::string> ops;
  };
  // The order matters, since each step starts from the state the one before it left. The new drive
  // is on: activating is refused, deactivating works, deactivating again is refused, and
  // activating works again.
  const std::vector<Step> steps = {
      {true, &kPersonalDriveNotDeactivated, true, {}},
      {false, nullptr, false, {"OP_SAMBA_DRIVEOFF"}},
      {false, &kPersonalDriveNotActive, false, {}},
      {true, nullptr, true, {"OP_SAMBA_DRIVEON"}},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    // Cleared for each step, so Ops() returns what this step alone sent.
    Ctl({{"cmd", "configsvc.journal.clear"}});
    auto st = s.activate ? svc_->ActivatePersonalDrive(Profile(u)) : svc_->DeactivatePersonalDrive(Profile(u));
    if (s.refused != nullptr) {
      ASSERT_FALSE(st) << "step " << i;
      EXPECT_TRUE(pellix::Is(st.error(), *s.refused)) << "step " << i << ": " << st.error().message();
    } else {
      EXPECT_TRUE(st) << "step " << i << ": " << st.error().message();
    }
    EXPECT_EQ(Stored(id).enable, s.enable_after) << "step " << i;
    // A refused step expects no operation at all: the state is checked before SMB is switched.
    EXPECT_EQ(Ops(), s.ops) << "step " << i;
  }
  // The drive is on again after the last step, yet the time of the deactivation is still there.
  EXPECT_TRUE(Stored(id).disabled_at);

  // A profile without a drive is neither switched on nor off.
  ASSERT_TRUE(Db()->Query(ctx_, "UPDATE policies SET quota = 0 WHERE id = $1::uuid", tvorm::ToString(id)));
  // The profile is still enabled, so without the earlier quota check the activation would be
  // refused with kPersonalDriveNotDeactivated instead.
  for (bool activate : {true, false}) {
    auto st = activate ? svc_->ActivatePersonalDrive(Profile(u)) : svc_->DeactivatePersonalDrive(Profile(u));
    ASSERT_FALSE(st);
    EXPECT_TRUE(pellix::Is(st.error(), kNoPersonalDrive)) << st.error().message();
  }
}

TEST_F(DriveLifecycleTest, AFailedSMBSwitchLeavesTheProfileAsItWas) {
  User u = MakeUserWithDrive("fern", "Fern");
  // The SMB switch fails after the UPDATE has run in the transaction, which makes this a test of
  // the rollback.
  Ctl({{"cmd", "configsvc.fault"}, {"op", "OP_SAMBA_DRIVEOFF"}, {"status", 500}});
  auto st = svc_->DeactivatePersonalDrive(Profile(u));
  ASSERT_FALSE(st);
  // The message names the profile "Fern", not the login "fern", followed by the step that failed.
  EXPECT_TRUE(st.error().message().starts_with("deactivate personal drive [Fern]: tvdc samba drive off")) << st.error().message();
  EXPECT_TRUE(Stored(u.applied_policy_id).enable);
  EXPECT_FALSE(Stored(u.applied_policy_id).disabled_at);
}

TEST_F(DriveLifecycleTest, TheDriveFollowsItsUsersStatus) {
  User u = MakeUserWithDrive("gail", "Gail");
  // The drive is never switched directly here; both changes of the flag come from the user's
  // status.
  ASSERT_TRUE(svc_->UpdateUserStatus(nullptr, Local(u.id), "deactivated"));
  EXPECT_EQ(Stored(u.applied_policy_id).enable, false);
  ASSERT_TRUE(svc_->UpdateUserStatus(nullptr, Local(u.id), "active"));
  EXPECT_EQ(Stored(u.applied_policy_id).enable, true);

  // A drive already off stays off without a word about the drive.
  ASSERT_TRUE(svc_->DeactivatePersonalDrive(Profile(u)));
  // Remembers where the log stands, so only lines written by the next status change are searched.
  const std::size_t seen = lines_->Lines().size();
  ASSERT_TRUE(svc_->UpdateUserStatus(nullptr, Local(u.id), "deactivated"));
  const auto lines = lines_->Lines();
  // FollowStatusWithDrive would log a line containing "drive" for any error other than the two it
  // ignores.
  for (std::size_t i = seen; i < lines.size(); ++i) EXPECT_EQ(lines[i].find("drive"), std::string::npos) << lines[i];

  // A user without a drive changes status with no drive operation.
  User none = MakeUserWithDrive("hal", "Hal");
  // Written straight to the database, since a quota of 0 is what makes a user one without a drive.
  ASSERT_TRUE(Db()->Query(ctx_, "UPDATE policies SET quota = 0, enable = false WHERE id = $1::uuid",
                          tvorm::ToString(none.applied_policy_id)));
  Ctl({{"cmd", "configsvc.journal.clear"}});
  ASSERT_TRUE(svc_->UpdateUserStatus(nullptr, Local(none.id), "deactivated"));
  // The login's own SMB switch is the single operation; OP_SAMBA_DRIVEOFF must not appear.
  EXPECT_EQ(Ops(), std::vector<std::string>{"OP_SAMBA_USEROFF"});
}

TEST_F(DriveLifecycleTest, OnlyDeactivatedDrivesAreDeletedAndARemovedUsersDriveLosesItsProfile) {
  User u = MakeUserWithDrive("ivan", "Ivan");
  auto st = svc_->DeletePersonalDrive(Profile(u), false);
  ASSERT_FALSE(st);
  EXPECT_TRUE(pellix::Is(st.error(), kPersonalDriveNotDeactivated));
  // The refusal comes before anything is deleted, so the home directory is still there.
  EXPECT_TRUE(fs::is_directory(Svc("p1") + "/homes/ivan"));

  ASSERT_TRUE(svc_->DeactivatePersonalDrive(Profile(u)));
  ASSERT_TRUE(svc_->DeletePersonalDrive(Profile(u), false));
  // The row outlives the drive: off, quota 0, no pool, with disabled_at kept from the
  // deactivation.
  EXPECT_EQ(Stored(u.applied_policy_id), (Row{false, 0, "", true}));
  EXPECT_FALSE(fs::exists(Svc("p1") + "/homes/ivan"));
  // The first deletion set the quota to 0, so the second finds no drive to delete.
  st = svc_->DeletePersonalDrive(Profile(u), false);
  ASSERT_FALSE(st);
  EXPECT_TRUE(pellix::Is(st.error(), kNoPersonalDrive));

  // A removed user's drive: the profile row goes, the trashed folder is emptied.
  User gone = MakeUserWithDrive("jill", "Jill");
  ASSERT_TRUE(svc_->DeleteUser(nullptr, gone, {}));
  // Named after the profile, "Jill", and not after the login "jill".
  const std::string trashed = Svc("p1") + "/.trashcan/homes/Jill";
  ASSERT_TRUE(fs::is_directory(trashed));
  model::PersonalDrive drive = DriveOf(gone.applied_policy_id);
  ASSERT_TRUE(drive.user.id.is_nil());
  // An enabled profile would be refused here, so this also shows that DeleteUser leaves the drive
  // switched off.
  ASSERT_TRUE(svc_->DeletePersonalDrive(drive.storage_profile, true));
  EXPECT_EQ(Count("SELECT count(*) FROM policies WHERE id = $1::uuid", gone.applied_policy_id), 0);
  EXPECT_FALSE(fs::exists(trashed));
}

TEST_F(DriveLifecycleTest, ABatchGoesOnPastFailuresAndRefusesDeactivatedUsersDrives) {
  User a = MakeUserWithDrive("kim", "Kim");
  User b = MakeUserWithDrive("lou", "Lou");
  User c = MakeUserWithDrive("max", "Max");
  // The drives must be off first, or the batch activation would refuse all three.
  for (const User* u : {&a, &b, &c}) ASSERT_TRUE(svc_->DeactivatePersonalDrive(Profile(*u)));
  // Set by SQL so that only the status changes and no drive operation follows from it.
  ASSERT_TRUE(Db()->Query(ctx_, "UPDATE users SET status = 'deactivated' WHERE id = $1::uuid", tvorm::ToString(b.id)));

  std::vector<model::PersonalDrive> drives;
  // Fetched after the status change, because the batch goes by the status each entry carries.
  for (const User* u : {&a, &b, &c}) drives.push_back(DriveOf(u->applied_policy_id));
  auto r = svc_->OperatePersonalDrives(kBatchActivate, drives);
  ASSERT_FALSE(r.status);
  EXPECT_TRUE(pellix::Is(r.status.error(), kUserIsDeactivated));
  EXPECT_EQ(r.failed, std::vector<Uuid>{b.applied_policy_id});
  // "max" comes after the refused "lou" and is still activated, which shows that the batch goes
  // on.
  ASSERT_EQ(r.done.size(), 2u);
  EXPECT_TRUE(Stored(a.applied_policy_id).enable);
  EXPECT_FALSE(Stored(b.applied_policy_id).enable);
  EXPECT_TRUE(Stored(c.applied_policy_id).enable);

  auto bad = svc_->OperatePersonalDrives("format", drives);
  ASSERT_FALSE(bad.status);
  EXPECT_TRUE(pellix::Is(bad.status.error(), kInvalidBatchOperation));
  // An unknown operation is no failure of single drives, so neither list has entries.
  EXPECT_TRUE(bad.done.empty() && bad.failed.empty());
  // The operation is looked at only once there is a drive, so an empty batch succeeds under any
  // name.
  EXPECT_TRUE(svc_->OperatePersonalDrives("format", {}).status);
}

}  // namespace
}  // namespace tavix::userservice
