// The service-path lookups against the migrated schema in a real PostgreSQL.
#include <gtest/gtest.h>

#include "internal/model/modeltest/modeltest.h"
#include "internal/tvpath/drivepath.h"
#include "internal/tvpath/servicepath.h"
#include "internal/migration/migration.h"
#include "pellix/database/database.h"
#include "pellix/database/readcache.h"
#include "pellix/testing/eventually.h"

namespace tavix::tvpath {
namespace {

// Every test starts from the same small set of rows, each row standing for one case of the
// lookups: a folder name of its own, an empty one, no pool, a personal drive, a shared policy
// name.
class LookupsTest : public model::modeltest::MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    auto ctx = pellix::Context::Background();
    auto st = Db()->Acquire(ctx);
    ASSERT_TRUE(st) << st.error().message();
    // The three tables are emptied first, so the lookups can meet only the rows written here. In
    // the drive name with the quote, '' is SQL's way to write one ', so the stored name is: it's;
    // DROP TABLE users --
    ASSERT_TRUE(st->ExecScript(R"sql(
      DELETE FROM users; DELETE FROM policies; DELETE FROM shared_drives;
      INSERT INTO shared_drives (id, quota, name, on_disk_name, type, storage_pool_id) VALUES
        (gen_random_uuid(), 0, 'Team', 'team_dir', 'shared', 'p1'),
        (gen_random_uuid(), 0, 'Plain', '', 'shared', 'p2'),
        (gen_random_uuid(), 0, 'Nowhere', '', 'shared', NULL),
        (gen_random_uuid(), 0, 'Bobs', '', 'personal', 'p9'),
        (gen_random_uuid(), 0, 'it''s; DROP TABLE users --', '', 'shared', 'p3');
      INSERT INTO policies (id, name, storage_pool_id) VALUES
        ('00000000-0000-4000-8000-000000000001', 'gold', 'p1'),
        ('00000000-0000-4000-8000-000000000002', 'gold', 'p1'),
        ('00000000-0000-4000-8000-000000000003', 'split', 'p1'),
        ('00000000-0000-4000-8000-000000000004', 'split', 'p2'),
        ('00000000-0000-4000-8000-000000000005', 'empty', ''),
        ('00000000-0000-4000-8000-000000000006', 'unset', NULL);
      INSERT INTO users (id, username, applied_policy_id) VALUES
        (gen_random_uuid(), 'alice', '00000000-0000-4000-8000-000000000001'),
        (gen_random_uuid(), 'carol', '00000000-0000-4000-8000-000000000006');
    )sql"));
    // No read cache is passed, so lookups through db_ always ask the database; the test of kept
    // lookups builds a second object with a cache.
    db_ = NewServicePathDB(Db());
  }
  std::shared_ptr<ServicePathDB> db_;
};

TEST_F(LookupsTest, SharedDrives) {
  auto team = db_->GetSharedDriveLocationByName("Team");
  ASSERT_TRUE(team) << team.error().message();
  EXPECT_EQ(team->pool_id, "p1");
  EXPECT_EQ(team->dir_name, "team_dir");
  auto plain = db_->GetSharedDriveLocationByName("Plain");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->dir_name, "Plain") << "an empty on-disk name falls back to the name";
  // A name is one whatever its letter case; the folder is the drive's own.
  auto shouted = db_->GetSharedDriveLocationByName("TEAM");
  ASSERT_TRUE(shouted) << shouted.error().message();
  EXPECT_EQ(shouted->dir_name, "team_dir");
  EXPECT_EQ(shouted->name, "Team");
  auto lowered = db_->GetSharedDriveLocationByName("plain");
  ASSERT_TRUE(lowered) << lowered.error().message();
  EXPECT_EQ(lowered->dir_name, "Plain") << "the stored name, not the asked one";
  // The name goes in as a bound parameter, so its quote and semicolon are plain data. In another
  // letter case it still finds the row on p3.
  EXPECT_EQ(db_->GetStoragePoolIDBySharedDriveName("IT'S; drop table USERS --").value_or("?"), "p3");
  // The row exists but its pool is NULL, which must give a different error from a name that has no
  // row at all.
  EXPECT_TRUE(pellix::Is(db_->GetSharedDriveLocationByName("Nowhere").error(), kErrNoStoragePool));
  EXPECT_TRUE(pellix::Is(db_->GetSharedDriveLocationByName("Bobs").error(), pellix::kNotFound)) << "personal rows are not shared";
  EXPECT_TRUE(pellix::Is(db_->GetSharedDriveLocationByName("Missing").error(), pellix::kNotFound));
  EXPECT_EQ(db_->GetStoragePoolIDBySharedDriveName("it's; DROP TABLE users --").value_or("?"), "p3");
  EXPECT_TRUE(pellix::Is(db_->GetStoragePoolIDBySharedDriveName("Nowhere").error(), kErrNoStoragePool));

  // The way back, from pool and folder to name. "team_dir" matches the on-disk name; "Plain"
  // matches through the drive's name, since its on-disk name is empty.
  EXPECT_EQ(db_->GetSharedDriveNameByLocation("p1", "team_dir").value_or("?"), "Team");
  EXPECT_EQ(db_->GetSharedDriveNameByLocation("p2", "Plain").value_or("?"), "Plain");
  EXPECT_FALSE(db_->GetSharedDriveNameByLocation("p1", "Team")) << "a drive with an on-disk name is found by it only";
  EXPECT_FALSE(db_->GetSharedDriveNameByLocation("p2", "team_dir"));
}

TEST_F(LookupsTest, PoolsOfUsersAndProfiles) {
  EXPECT_EQ(db_->GetStoragePoolIDByPersonalDriveUsername("alice").value_or("?"), "p1");
  EXPECT_TRUE(pellix::Is(db_->GetStoragePoolIDByPersonalDriveUsername("carol").error(), kErrNoStoragePool));
  // No user row means not found, while carol has a policy whose pool is NULL and so gets the
  // no-pool error. Callers can tell the two apart.
  EXPECT_TRUE(pellix::Is(db_->GetStoragePoolIDByPersonalDriveUsername("dave").error(), pellix::kNotFound));

  // Both "gold" rows hold p1, and DISTINCT folds them into one answer. "split" holds p1 and p2, so
  // no single pool can be given and the lookup fails with the name in its message.
  EXPECT_EQ(db_->GetStoragePoolIDByPolicyName("gold").value_or("?"), "p1") << "two profiles on one pool";
  auto split = db_->GetStoragePoolIDByPolicyName("split");
  ASSERT_FALSE(split);
  EXPECT_TRUE(pellix::Is(split.error(), kErrNameMapsToMultiplePools));
  EXPECT_EQ(split.error().message(), "name maps to more than one storage pool: split");
  EXPECT_TRUE(pellix::Is(db_->GetStoragePoolIDByPolicyName("empty").error(), kErrNoStoragePool));
  // A policy that does not exist gives the same error as one without a pool: the query filters on
  // the pool as well, so both cases come back as zero rows.
  EXPECT_TRUE(pellix::Is(db_->GetStoragePoolIDByPolicyName("none").error(), kErrNoStoragePool));
}

// Kept between calls through a read cache, as the daemon keeps them: each change of the
// rows they read is seen by the very next lookup.
TEST_F(LookupsTest, KeptLookupsFollowEveryChange) {
  // A second connection to the same test database, opened with the change channel that the read
  // cache follows.
  auto watched = pellix::database::Open({.dsn = Dsn(), .change_channel = std::string(migration::kDriveAccessChannel)});
  ASSERT_TRUE(watched) << watched.error().message();
  auto db = *watched;
  // The lookups and updates wait until the channel reports itself live, so that every change below
  // is made while it is listening.
  ASSERT_TRUE(pellix::testing::Eventually([&] { return db->Changes().live; }));
  auto kept = NewServicePathDB(db, std::make_shared<pellix::database::ReadCache>(db, pellix::database::ReadCacheOptions{}));
  // ASSERT_TRUE leaves only this lambda when a statement fails: the test is marked as failed, but
  // the lines after the call still run.
  auto run = [&](std::string_view sql) {
    auto done = db->Query(pellix::Context::Background(), sql);
    ASSERT_TRUE(done) << done.error().message();
  };
  // The first round of lookups gives the cache answers to keep, a not-found one for "Later" among
  // them. The changes below make these answers out of date.
  ASSERT_EQ(kept->GetSharedDriveLocationByName("Team").value_or(ServicePathDB::SharedDriveLocation{}).dir_name, "team_dir");
  ASSERT_EQ(kept->GetStoragePoolIDByPersonalDriveUsername("alice").value_or("?"), "p1");
  ASSERT_EQ(kept->GetStoragePoolIDByPolicyName("gold").value_or("?"), "p1");
  ASSERT_TRUE(pellix::Is(kept->GetSharedDriveLocationByName("Later").error(), pellix::kNotFound));

  run("UPDATE shared_drives SET on_disk_name = 'moved', storage_pool_id = 'p7' WHERE name = 'Team'");
  auto team = kept->GetSharedDriveLocationByName("team");
  ASSERT_TRUE(team) << team.error().message();
  EXPECT_EQ(team->dir_name, "moved");
  EXPECT_EQ(team->pool_id, "p7");
  EXPECT_EQ(kept->GetSharedDriveNameByLocation("p7", "moved").value_or("?"), "Team");
  // Alice's own row stays as it was; her pool moves because the policy she points to does. The
  // kept answer must therefore follow the policies table as well as users.
  run("UPDATE policies SET storage_pool_id = 'p8' WHERE id = '00000000-0000-4000-8000-000000000001'");
  EXPECT_EQ(kept->GetStoragePoolIDByPersonalDriveUsername("alice").value_or("?"), "p8");
  run("UPDATE users SET applied_policy_id = '00000000-0000-4000-8000-000000000006' WHERE username = 'alice'");
  EXPECT_TRUE(pellix::Is(kept->GetStoragePoolIDByPersonalDriveUsername("alice").error(), kErrNoStoragePool));
  // After the update above, "gold" stands on p8 and p1, which would be an error. Deleting the p1
  // row leaves p8 as the only pool.
  run("DELETE FROM policies WHERE id = '00000000-0000-4000-8000-000000000002'");
  EXPECT_EQ(kept->GetStoragePoolIDByPolicyName("gold").value_or("?"), "p8");
  // "Later" was looked up before it existed, so this insert checks that a kept "not found" gives
  // way too.
  run("INSERT INTO shared_drives (id, quota, name, on_disk_name, type, storage_pool_id) VALUES "
      "(gen_random_uuid(), 0, 'Later', '', 'shared', 'p1')");
  EXPECT_EQ(kept->GetSharedDriveLocationByName("LATER").value_or(ServicePathDB::SharedDriveLocation{}).dir_name, "Later");
  EXPECT_EQ(kept->GetStoragePoolIDBySharedDriveName("later").value_or("?"), "p1");
}

// With the lookups installed, drives are found by name and show their display names.
TEST_F(LookupsTest, DrivePathsByName) {
  // The root has to be set before the pool mode: SetHostRoot installs a constant-mode resolver and
  // would undo an earlier InitMultiPool.
  SetHostRoot("/");
  InitMultiPool(db_, [] { return pellix::Result<std::string>("p1"); });
  auto team = NewSharedDrivePathByName("Team");
  ASSERT_TRUE(team) << team.error().message();
  EXPECT_EQ((*team)->String(), "/volume/p1/.srv/.tavix-drive/team_dir");
  // Asked in another letter case: the same folder, and the drive's own name.
  auto shouted = NewSharedDrivePathByName("TEAM");
  ASSERT_TRUE(shouted) << shouted.error().message();
  EXPECT_EQ((*shouted)->String(), "/volume/p1/.srv/.tavix-drive/team_dir");
  EXPECT_EQ((*shouted)->DriveName(), "Team");
  // The path holds the folder "team_dir", yet the URL must show "Team", so the folder is turned
  // back into the drive's name through the installed lookups.
  auto parsed = ParseDriveFilePath("/volume/p1/.srv/.tavix-drive/team_dir/.data/a");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(URLPath(*parsed), "/shared/Team/a");
  // Alice's policy is on p1, so the answer is that pool's service directory itself, without a
  // folder for the user.
  auto alice = GetServicePathByPersonalDriveName("alice");
  ASSERT_TRUE(alice);
  EXPECT_EQ(alice->String(), "/volume/p1/.srv/.tavix-drive");
  // The default resolver belongs to the whole process, so setting the root again puts the constant
  // mode back for whatever runs after this test.
  SetHostRoot("/");
}

}  // namespace
}  // namespace tavix::tvpath
