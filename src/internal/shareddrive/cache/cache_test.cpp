/*
 * Runs the cache against a migrated database holding one drive, one manager and one member, with a
 * fake clock in place of real waiting. The tests change rows behind the cache's back and move the
 * clock across the 30-second limit, so an old value proves an answer from memory and a new one
 * proves a load.
 */
#include "internal/shareddrive/cache/cache.h"

#include <gtest/gtest.h>

#include "internal/model/modeltest/modeltest.h"
#include "pkg/tvorm/codec.h"

namespace tavix::shareddrive::cache {
namespace {

using model::Uuid;
std::string S(const Uuid& id) { return tvorm::ToString(id); }

class CacheTest : public model::modeltest::MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    Exec("INSERT INTO shared_drives (id, quota, type, name, storage_pool_id) VALUES ($1::uuid, 5, 'shared', 'Team', 'p1')",
         S(drive_));
    Exec("INSERT INTO users (id, username) VALUES ($1::uuid, 'boss'), ($2::uuid, 'ann')", S(boss_), S(ann_));
    Exec("INSERT INTO groups_users (group_id, user_id) VALUES ($1::uuid, $2::uuid)", S(model::kManagerGroupID), S(boss_));
    Exec("INSERT INTO shared_drives_users_roles (shared_drive_id, user_id, role_id) VALUES ($1::uuid, $2::uuid, $3::uuid)",
         S(drive_), S(ann_), S(model::kEditorRoleID));
  }
  template <typename... Args>
  void Exec(std::string_view sql, const Args&... args) {
    // A failed assertion here ends only this helper; the calling test runs on with the failure
    // recorded.
    auto r = Db()->Query(ctx_, sql, args...);
    ASSERT_TRUE(r) << r.error().message();
  }

  pellix::Context ctx_ = pellix::Context::Background();
  pellix::clock::FakeClock clock_;
  Uuid drive_ = tvorm::NewUuid(), boss_ = tvorm::NewUuid(), ann_ = tvorm::NewUuid();
};

TEST_F(CacheTest, ServesFromMemoryForThirtySecondsThenLoadsAgain) {
  SharedDriveCache c(Db(), {.clock = &clock_});
  auto users = c.GetUserIDs(ctx_, "Team");
  ASSERT_TRUE(users) << users.error().message();
  EXPECT_EQ(*users, (std::vector<std::string>{S(boss_), S(ann_)})) << "managers first, then members";
  auto by_id = c.GetSharedDriveByID(ctx_, S(drive_));
  ASSERT_TRUE(by_id) << by_id.error().message();
  EXPECT_EQ((*by_id)->name, "Team");
  // This spelling gets an entry of its own, apart from "Team", though both hold the same drive.
  auto other_case = c.GetSharedDrive(ctx_, "tEAM");
  ASSERT_TRUE(other_case) << "a name is one in any letter case: " << other_case.error().message();
  EXPECT_EQ((*other_case)->id, drive_);

  // From here the database and the cached items disagree: quota 9 against 5, and one user against
  // two.
  Exec("UPDATE shared_drives SET quota = 9 WHERE id = $1::uuid", S(drive_));
  Exec("DELETE FROM shared_drives_users_roles");
  clock_.Advance(std::chrono::seconds(29));
  EXPECT_EQ((*c.GetSharedDrive(ctx_, "Team"))->quota, 5);
  EXPECT_EQ((*c.GetSharedDriveByID(ctx_, S(drive_)))->quota, 5);
  EXPECT_EQ(c.GetUserIDs(ctx_, "Team")->size(), 2u);
  // 29 + 2 = 31 seconds since the loads, past the limit, so the next lookup reads the changed
  // rows.
  clock_.Advance(std::chrono::seconds(2));
  EXPECT_EQ((*c.GetSharedDrive(ctx_, "Team"))->quota, 9);
  EXPECT_EQ(*c.GetUserIDs(ctx_, "Team"), std::vector<std::string>{S(boss_)});
}

TEST_F(CacheTest, AFailedLoadReturnsTheErrorAndKeepsNothingNew) {
  SharedDriveCache c(Db(), {.clock = &clock_});
  auto missing = c.GetSharedDrive(ctx_, "Nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(pellix::Is(missing.error(), pellix::database::kResourceNotFound)) << missing.error().message();
  // The query compares the id as text, so a malformed id simply matches no row instead of failing
  // a cast.
  EXPECT_FALSE(c.GetSharedDriveByID(ctx_, "not-a-uuid"));
  ASSERT_TRUE(c.GetSharedDrive(ctx_, "Team"));
  Exec("DELETE FROM shared_drives");
  // The expired item is still in the map, but Get returns the failed load's error rather than fall
  // back on it.
  clock_.Advance(std::chrono::seconds(31));
  EXPECT_FALSE(c.GetSharedDrive(ctx_, "Team"));
}

}  // namespace
}  // namespace tavix::shareddrive::cache
