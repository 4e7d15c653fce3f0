/*
 * Runs the database-backed Source against a migrated database filled with a small set of users,
 * policies, drives and roles. SetUp inserts rows before the rows that name their ids, then builds
 * the source without an identity service and without groups, so what a member sees depends on
 * direct roles alone. The tests compare drive names and owner ids as sorted lists, which keeps
 * them independent of query order.
 */
#include <algorithm>

#include <gtest/gtest.h>

#include "internal/drives/drives.h"
#include "internal/drives/permission.h"
#include "internal/model/modeltest/modeltest.h"
#include "internal/snapshot/deletion/deletion.h"
#include "pkg/tvorm/codec.h"

namespace tavix::snapshot::deletion {
namespace {

std::string S(const model::Uuid& id) { return tvorm::ToString(id); }

// The database lookups: a manager, a member with a role on "media", the NFS-isolated
// "lab" and "finance", each user with a personal drive.
class DatabaseSourceTest : public model::modeltest::MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    // The users, drives and roles below are all there is, whatever earlier tests added.
    ClearDrivesAndUsers();
    Exec("INSERT INTO storage_pools (id, number, prefer_raid_level) VALUES ($1, 1, 'raid1') ON CONFLICT DO NOTHING", pool_);
    for (auto [user, policy, name] : {std::tuple{boss_, boss_drive_, "boss"}, {ann_, ann_drive_, "ann"}}) {
      // The policy goes in before the user whose applied_policy_id names it. This personal policy
      // is what makes the user appear as a personal drive's owner in Drives.
      Exec("INSERT INTO policies (id, name, storage_pool_id, enable, type, quota) "
           "VALUES ($1::uuid, $1, $2, true, 'personal', 100)",
           S(policy), pool_);
      Exec("INSERT INTO users (id, username, applied_policy_id) VALUES ($1::uuid, $2, $3::uuid)", S(user), name, S(policy));
    }
    // Membership of the manager group is what IsManager has to detect; ann gets no such row.
    Exec("INSERT INTO groups_users (group_id, user_id) VALUES ($1::uuid, $2::uuid)", S(model::kManagerGroupID), S(boss_));
    for (auto [id, name, isolated] : {std::tuple{media_, "media", false}, {lab_, "lab", true}, {finance_, "finance", false}}) {
      Exec("INSERT INTO shared_drives (id, quota, type, name, acl_type, storage_pool_id, status, nfs_isolated) "
           "VALUES ($1::uuid, 0, 'shared', $2, 'rbac', $3, 'active', $4)",
           S(id), name, pool_, isolated);
    }
    // ann holds the same role on both drives, so lab can be missing from her list only because it
    // is isolated, and finance only because she has no role there.
    for (auto d : {media_, lab_}) {
      Exec("INSERT INTO shared_drives_users_roles (shared_drive_id, user_id, role_id) VALUES ($1::uuid, $2::uuid, $3::uuid)",
           S(d), S(ann_), S(model::kViewerRoleID));
    }
    source_ = NewDatabaseSource(Db(), std::make_shared<const drives::Drives>(Db(), drives::NoGroups()), drives::NoGroups(),
                                nullptr);
  }
  // Keeps the shared drives only and sorts their names, since the order of the rows is not part of
  // what is tested.
  std::vector<std::string> Shared(const std::vector<VisibleDrive>& drives) {
    std::vector<std::string> out;
    for (const auto& d : drives) {
      if (d.type == "shared") out.push_back(d.name);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // Collects owner ids, not drive ids, because the owner is what GetSnapshotDeletion reads from a
  // personal drive.
  std::vector<std::string> Owners(const std::vector<VisibleDrive>& drives) {
    std::vector<std::string> out;
    for (const auto& d : drives) {
      if (d.type == "personal") out.push_back(d.owner_id);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // The ids below are drawn anew for each test, as GoogleTest constructs the fixture once per
  // test.
  const pellix::Context ctx_ = pellix::Context::Background();
  std::string pool_ = S(tvorm::NewUuid());
  model::Uuid boss_ = tvorm::NewUuid(), ann_ = tvorm::NewUuid();
  model::Uuid boss_drive_ = tvorm::NewUuid(), ann_drive_ = tvorm::NewUuid();
  model::Uuid media_ = tvorm::NewUuid(), lab_ = tvorm::NewUuid(), finance_ = tvorm::NewUuid();
  std::shared_ptr<Source> source_;
};

TEST_F(DatabaseSourceTest, DrivesLeaveOutNFSIsolatedOnesAndFollowRoles) {
  auto manager = source_->IsManager(ctx_, S(boss_));
  ASSERT_TRUE(manager) << manager.error().message();
  EXPECT_TRUE(*manager);
  auto member = source_->IsManager(ctx_, S(ann_));
  ASSERT_TRUE(member);
  EXPECT_FALSE(*member);

  // boss has no role on any drive, so media and finance come back purely because the manager flag
  // is true.
  auto all = source_->Drives(ctx_, S(boss_), true, {});
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(Shared(*all), (std::vector<std::string>{"finance", "media"}));
  // The ids are random, so the expected list has to be sorted the same way Owners sorts its
  // result.
  std::vector<std::string> owners{S(boss_), S(ann_)};
  std::sort(owners.begin(), owners.end());
  EXPECT_EQ(Owners(*all), owners);

  auto own = source_->Drives(ctx_, S(ann_), false, {});
  ASSERT_TRUE(own) << own.error().message();
  EXPECT_EQ(Shared(*own), std::vector<std::string>{"media"});
  EXPECT_EQ(Owners(*own), std::vector<std::string>{S(ann_)});
}

TEST_F(DatabaseSourceTest, SharedDriveNamesAndMissingLookups) {
  auto media = source_->SharedDrive(ctx_, media_);
  ASSERT_TRUE(media) << media.error().message();
  EXPECT_EQ(media->name, "media");
  EXPECT_EQ(media->id, media_);
  // A new random id matches no drive. The prefix checked below is the one SharedDrive wraps around
  // the facade's error.
  auto gone = source_->SharedDrive(ctx_, tvorm::NewUuid());
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().message().starts_with("get shared drive: ")) << gone.error().message();
  // Without the identity service the owners' names cannot be told.
  auto owner = source_->PersonalDriveOwner(ctx_, ann_);
  // ann does have a users row, but the null identity service is noticed before the database is
  // queried.
  EXPECT_FALSE(owner);
}

}  // namespace
}  // namespace tavix::snapshot::deletion
