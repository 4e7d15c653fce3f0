/*
 * Runs the repositories, the retrying writer and the legacy migration against a migrated
 * PostgreSQL schema, so constraints and column defaults come from the real database. Writes go
 * through PoolWriter on a fake clock that moves only when the retry sleeps, which lets a 15 s
 * schedule finish at once and makes its waits exact. The fixture empties the tables first, then
 * each test inserts its own rows, calls the code and checks the outcome through a repository or
 * plain SQL. Failures are checked by error kind or message prefix, and often by what must not have
 * been written.
 */
#include "pkg/storage/db/db.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/model/modeltest/modeltest.h"
#include "pellix/testing/temp_dir.h"
#include "pkg/tvorm/orm.h"

namespace tavix::pkg::storage::db {
namespace {

using namespace std::chrono_literals;
namespace tvorm = tavix::tvorm;

// Time passes only in Sleep; a hook may act between attempts.
class FakeClock final : public RetryClock {
 public:
  std::chrono::steady_clock::time_point Now() override { return now_; }
  // Follows the RetryClock contract: an ended context gives false and records no wait. Otherwise
  // time jumps by d first and the hook runs last, with a count that starts at 1, so a hook sees
  // the wait as already over.
  bool Sleep(const pellix::Context& ctx, std::chrono::steady_clock::duration d) override {
    if (ctx.Done()) return false;
    now_ += d;
    sleeps.push_back(d);
    if (on_sleep) on_sleep(sleeps.size());
    return true;
  }
  double Random() override { return random; }
  // Sum of the waits granted so far; time spent in the database does not count.
  std::chrono::steady_clock::duration Elapsed() const { return now_ - start_; }

  // The midpoint of [0, 1) turns the ±50 % randomisation into a factor of 1, so by default the
  // waits are the plain 500, 750, 1125 ms.
  double random = 0.5;
  std::vector<std::chrono::steady_clock::duration> sleeps;
  std::function<void(std::size_t)> on_sleep;

 private:
  // Must stay declared before now_, which is initialised from it; members are initialised in
  // declaration order.
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::time_point{} + 1h;
  std::chrono::steady_clock::time_point now_ = start_;
};

class StorageDbTest : public model::modeltest::MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    // The base SetUp has to run first. CASCADE also empties tables that refer to these by foreign
    // key, without which PostgreSQL would refuse the truncation.
    ExecScript("TRUNCATE storage_pools, raid_groups, disk_smart_test_histories, shared_drives, policies CASCADE");
  }
  pellix::Context ctx = pellix::Context::Background();
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
};

TEST_F(StorageDbTest, APoolIsCreatedWithItsRaidGroupsOrNotAtAll) {
  PoolWriter writer(Db(), clock);
  ASSERT_TRUE(writer.CreateDBPool(ctx, {.id = "p1", .number = 1, .prefer_raid_level = "raid5"},
                                  {{.id = "g1", .number = 1, .storage_pool_id = "p1"},
                                   {.id = "g2", .number = 2, .storage_pool_id = "p1"}}));
  StoragePoolRepository pools(Db());
  auto p1 = pools.Get(ctx, "p1");
  ASSERT_TRUE(p1) << p1.error().message();
  // The row was created with an empty storage_type, so "lvm" here shows that the column's default
  // was applied and not an empty string stored. The group_type check below does the same for
  // "data".
  EXPECT_EQ(p1->storage_type, "lvm");
  EXPECT_EQ(p1->id_for_migration, std::nullopt);
  EXPECT_NE(p1->created_at, Time{});
  RaidGroupRepository groups(Db());
  auto all = groups.GetAll(ctx);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].group_type, "data");

  // A second group with an id that exists fails the insert: no pool row stays, and
  // every attempt of the retry failed the same way.
  auto st = writer.CreateDBPool(ctx, {.id = "p2", .number = 2, .prefer_raid_level = "raid1"},
                                {{.id = "g3", .number = 1, .storage_pool_id = "p2"},
                                 {.id = "g1", .number = 2, .storage_pool_id = "p2"}});
  ASSERT_FALSE(st);
  EXPECT_TRUE(pellix::Is(st.error(), pellix::database::kUniqueViolation));
  // A unique violation is retried like any other failure. With the fake clock at 0.5 there are six
  // waits and so seven errors; the test asks only for more than three, so small changes to the
  // schedule do not break it.
  EXPECT_GT(st.error().joined().size(), 3u);
  auto missing = pools.Get(ctx, "p2");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsRecordNotFound(missing.error()));
  // g3 was valid by itself, so its absence shows that the whole group insert was undone along with
  // the pool row.
  EXPECT_EQ(Strings("SELECT id FROM raid_groups ORDER BY id"), (std::vector<std::string>{"g1", "g2"}));
}

TEST_F(StorageDbTest, RaidGroupsFollowTheirPoolsIdAndGoWithIt) {
  PoolWriter writer(Db(), clock);
  ASSERT_TRUE(writer.CreateDBPool(ctx, {.id = "tmp", .number = 1, .prefer_raid_level = "raid1"},
                                  {{.id = "g1", .number = 1, .storage_pool_id = "tmp", .remnant_reason = "creation"}}));
  ASSERT_TRUE(writer.UpdateDBPoolID(ctx, "tmp", "fs-uuid"));
  // Addresses the group by the new pool id. Had the rename left the group under "tmp", this call
  // would match nothing and the reason would still read "creation".
  ASSERT_TRUE(writer.DeleteDBRaidGroupRemnantReasonByPoolID(ctx, "fs-uuid"));
  RaidGroupRepository groups(Db());
  auto all = groups.GetAll(ctx);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].storage_pool_id, "fs-uuid");
  EXPECT_EQ((*all)[0].remnant_reason, "");

  // Renaming or deleting a pool that is not there changes nothing and is no error.
  ASSERT_TRUE(writer.UpdateDBPoolID(ctx, "nothing", "else"));
  ASSERT_TRUE(writer.DeleteDBPool(ctx, "nothing"));
  ASSERT_TRUE(writer.DeleteDBPool(ctx, "fs-uuid"));
  EXPECT_TRUE(Strings("SELECT id FROM raid_groups").empty());

  // Save inserts a missing row and updates an existing one.
  StoragePoolRepository pools(Db());
  StoragePoolDB row{.id = "z", .number = 3, .prefer_raid_level = "raidz1", .storage_type = "zfs"};
  // No row "z" exists yet, so this takes the insert path of Update; the UpdateDBPool call below
  // takes the update path with the same id.
  ASSERT_TRUE(pools.Update(ctx, row));
  row.prefer_raid_level = "raidz2";
  ASSERT_TRUE(writer.UpdateDBPool(ctx, row));
  auto z = pools.Get(ctx, "z");
  ASSERT_TRUE(z);
  EXPECT_EQ(z->prefer_raid_level, "raidz2");
  EXPECT_EQ(z->storage_type, "zfs");
}

TEST_F(StorageDbTest, WritesRetryOnTheClockUntilTheyHoldOrTheTimeIsUp) {
  PoolWriter writer(Db(), clock);
  // A RAID group of a pool that does not exist yet: refused until the pool appears.
  clock->on_sleep = [&](std::size_t n) {
    // Runs after the third wait and before the fourth attempt, which is then the first to satisfy
    // the foreign key. Hence exactly three sleeps, and the three earlier errors are dropped on
    // success.
    if (n == 3) ExecScript("INSERT INTO storage_pools (id, number, prefer_raid_level) VALUES ('late', 1, 'raid1')");
  };
  ASSERT_TRUE(writer.CreateDBRaidGroup(ctx, {.id = "g", .number = 1, .storage_pool_id = "late"}));
  EXPECT_EQ(clock->sleeps.size(), 3u);
  EXPECT_EQ(clock->sleeps[0], 500ms);
  EXPECT_EQ(clock->sleeps[1], 750ms);

  // A pool that never appears: about 15 s of waits, every failure kept in order.
  auto fresh = std::make_shared<FakeClock>();
  // A separate clock starts with no recorded sleeps and without the hook set above.
  PoolWriter never(Db(), fresh);
  auto st = never.CreateDBRaidGroup(ctx, {.id = "h", .number = 1, .storage_pool_id = "never"});
  ASSERT_FALSE(st);
  EXPECT_LE(fresh->Elapsed(), 15s);
  // The waits are 500, 750, 1125, 1687.5, 2531.25 and 3796.875 ms, 10390.625 ms in all. The next
  // one, capped at 5 s, would end at about 15.4 s, past the limit, so the retry stops there and
  // the elapsed time lies between 10 s and 15 s.
  EXPECT_GE(fresh->Elapsed(), 10s);
  // An attempt precedes the first wait and another follows each wait, so there is one error more
  // than there are sleeps.
  EXPECT_EQ(st.error().joined().size(), fresh->sleeps.size() + 1);
  for (const auto& e : st.error().joined()) EXPECT_TRUE(pellix::Is(e, pellix::database::kForeignKeyViolation));
  for (auto d : fresh->sleeps) EXPECT_LE(d, 5s);
}

TEST_F(StorageDbTest, RetryWaitsAreRandomisedAndCapped) {
  struct Case {
    double random;
    std::vector<std::chrono::milliseconds> first;
  };
  // The randomisation scales the unrandomised interval and does not feed into the next one: at 0.0
  // the second wait is 750 * 0.5 = 375 ms, not 250 * 1.5 * 0.5. The cast to milliseconds
  // truncates, so 562.5 becomes 562 and 500 * 1.499999 becomes 749.
  const std::vector<Case> cases = {
      {0.0, {250ms, 375ms, 562ms}},
      {0.5, {500ms, 750ms, 1125ms}},
      {0.999999, {749ms, 1124ms, 1687ms}},
  };
  for (const auto& c : cases) {
    FakeClock fake;
    fake.random = c.random;
    auto st = Retry(ctx, fake, {}, [] { return pellix::Status(pellix::Fail(pellix::Error("down"))); });
    ASSERT_FALSE(st);
    ASSERT_GE(fake.sleeps.size(), 3u);
    for (std::size_t i = 0; i < c.first.size(); ++i) {
      EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(fake.sleeps[i]), c.first[i]) << c.random;
    }
    EXPECT_LE(fake.Elapsed(), 15s);
    // The 5 s cap applies to the interval before randomisation, so a single wait may reach 5 s *
    // 1.5 = 7.5 s.
    for (auto d : fake.sleeps) EXPECT_LE(d, 7500ms);
  }
  // A cancelled context stops the waits.
  auto [cctx, cancel] = pellix::WithCancel(ctx);
  // Cancelled before Retry is called: op still runs once, then the wait is refused, and the
  // returned error also matches kCanceled.
  cancel();
  FakeClock fake;
  int attempts = 0;
  auto st = Retry(cctx, fake, {}, [&] {
    ++attempts;
    return pellix::Status(pellix::Fail(pellix::Error("down")));
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(attempts, 1);
  EXPECT_TRUE(pellix::Is(st.error(), pellix::kCanceled));
}

TEST_F(StorageDbTest, UnknownPoolIDs) {
  ExecScript(R"(
    INSERT INTO storage_pools (id, number, prefer_raid_level) VALUES ('known', 1, 'raid1');
    INSERT INTO shared_drives (id, quota, name, storage_pool_id, type) VALUES
      (gen_random_uuid(), 0, 'a', 'gone', 'shared'),
      (gen_random_uuid(), 0, 'b', 'gone', 'shared'),
      (gen_random_uuid(), 0, 'c', 'known', 'shared'),
      (gen_random_uuid(), 0, 'usb', 'usb-pool', 'usb'),
      (gen_random_uuid(), 0, 'd', '', 'shared'),
      (gen_random_uuid(), 0, 'e', NULL, 'shared');
    INSERT INTO policies (id, name, storage_pool_id) VALUES
      (gen_random_uuid(), 'personal', ''),
      (gen_random_uuid(), 'p1', 'gone'),
      (gen_random_uuid(), 'p2', 'profile-only'),
      (gen_random_uuid(), 'p3', NULL);
  )");
  auto ids = UnknownPoolIDs(ctx, *Db());
  ASSERT_TRUE(ids) << ids.error().message();
  // "gone" is named by two drives and one profile but is listed once, and "profile-only" comes
  // from the profiles alone. The known pool, the usb drive's pool, empty ids and NULLs drop out.
  // Comparing vectors fixes the order as well.
  EXPECT_EQ(*ids, (std::vector<std::string>{"gone", "profile-only"}));
}

TEST_F(StorageDbTest, SmartTestHistory) {
  SmartTestDBRepository repo(Db());
  // Whole seconds, so the times compare equal after a round trip through the database.
  auto at = [](int s) { return Time{} + std::chrono::seconds(1700000000 + s); };
  // The checks below use these positions: rows[3] is the running test of slot 1 that is finished
  // later. The row after it has the same slot id but sits in a cache slot, so it must count as
  // another slot.
  std::vector<SmartTestDB> rows = {
      {.slot_id = "1", .serial = "A", .type = "quick", .status = "successful", .result = "optimal", .created_at = at(1),
       .finished_at = at(2)},
      {.slot_id = "1", .serial = "A", .type = "extended", .status = "failed", .result = "interrupted",
       .created_at = at(3), .finished_at = at(4)},
      {.slot_id = "1", .serial = "B", .type = "quick", .status = "cancelled", .result = "aborted",
       .aborted_by = "Ann", .created_at = at(5), .finished_at = at(6)},
      {.slot_id = "1", .serial = "B", .type = "quick", .status = "inProgress", .created_at = at(7), .progress = 40},
      {.slot_id = "1", .serial = "B", .is_cache_slots = true, .type = "quick", .status = "inProgress",
       .created_at = at(2)},
      {.slot_id = "2", .serial = "C", .type = "quick", .status = "inProgress", .created_at = at(1)},
      {.slot_id = "2", .serial = "C", .type = "quick", .status = "successful", .created_at = at(9)},
  };
  for (auto& r : rows) {
    ASSERT_TRUE(repo.Create(ctx, r));
    EXPECT_GT(r.id, 0);
  }
  // Create writes the new id into the caller's row; the progress set there must survive that.
  EXPECT_EQ(rows[3].progress, 40);

  auto all = repo.GetBySlotID(ctx, "1", false, "", 0);
  ASSERT_TRUE(all) << all.error().message();
  // Five rows have slot id 1; the running one and the cache slot's are left out.
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].serial, "B");  // newest first, the running one left out
  EXPECT_EQ((*all)[0].aborted_by, "Ann");
  EXPECT_EQ((*all)[0].finished_at, at(6));
  EXPECT_EQ((*all)[2].created_at, at(1));
  EXPECT_EQ(repo.GetBySlotID(ctx, "1", false, "A", 0)->size(), 2u);
  EXPECT_EQ(repo.GetBySlotID(ctx, "1", false, "", 1)->size(), 1u);
  EXPECT_TRUE(repo.GetBySlotID(ctx, "1", true, "", 0)->empty());

  auto running = repo.GetLatestPerSlot(ctx, "inProgress");
  ASSERT_TRUE(running) << running.error().message();
  // One each for slot 1, cache slot 1 and slot 2; the cache flag is part of the key.
  ASSERT_EQ(running->size(), 3u);
  // Slot 2's newest row is finished, yet its newest running one is still found.
  EXPECT_EQ((*running)[2].slot_id, "2");
  EXPECT_EQ((*running)[2].status, "inProgress");
  auto newest = repo.GetLatestPerSlot(ctx, "");
  ASSERT_TRUE(newest);
  EXPECT_EQ(newest->back().status, "successful");

  rows[3].status = "successful";
  rows[3].result = "optimal";
  rows[3].finished_at = at(8);
  // Save finds the row by the id that Create wrote back. Once finished, it joins the history and,
  // as serial B's newest test, comes first.
  ASSERT_TRUE(repo.Save(ctx, rows[3]));
  EXPECT_EQ(repo.GetBySlotID(ctx, "1", false, "B", 0)->front().result, "optimal");
}

TEST_F(StorageDbTest, LegacyPoolMigration) {
  ExecScript(R"(
    INSERT INTO storage_pools (id, number, prefer_raid_level, id_for_migration) VALUES ('legacy', 1, 'raid1', '12345');
    INSERT INTO shared_drives (id, quota, name, storage_pool_id) VALUES (gen_random_uuid(), 0, 'a', 'legacy');
    INSERT INTO policies (id, name, storage_pool_id) VALUES (gen_random_uuid(), 'p', 'legacy');
  )");
  RaidGroup group{.id = "md-uuid", .config_level = "raid5"};
  // The guards are checked in turn: an empty legacy id is refused first, then an empty new pool
  // id, each with its own message.
  EXPECT_EQ(LegacyPool(Db(), "", "").Migrate(ctx, "fs", &group).error().message(), "legacy pool does not exist");
  EXPECT_EQ(LegacyPool(Db(), "legacy", "12345").Migrate(ctx, "", &group).error().message(),
            "poolID or raidGroup is empty");

  // A storage id that names no row: the RAID group insert fails and nothing is kept.
  auto bad = LegacyPool(Db(), "legacy", "999").Migrate(ctx, "fs", &group);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().rfind("migrate: create raid_groups: ", 0), 0u) << bad.error().message();
  // The drive still names the old pool, so no part of the failed migration was kept.
  EXPECT_EQ(Strings("SELECT storage_pool_id FROM shared_drives"), std::vector<std::string>{"legacy"});

  ASSERT_TRUE(LegacyPool(Db(), "legacy", "12345").Migrate(ctx, "fs", &group));
  // The single row was renamed from "legacy" to "fs", and its level went from raid1 to raid5,
  // taken from the RAID group's config_level.
  EXPECT_EQ(Strings("SELECT id || ':' || prefer_raid_level FROM storage_pools"), std::vector<std::string>{"fs:raid5"});
  EXPECT_TRUE(Strings("SELECT id FROM storage_pools WHERE id_for_migration IS NOT NULL").empty());
  EXPECT_EQ(Strings("SELECT storage_pool_id FROM raid_groups"), std::vector<std::string>{"fs"});
  EXPECT_EQ(Strings("SELECT storage_pool_id FROM shared_drives"), std::vector<std::string>{"fs"});
  EXPECT_EQ(Strings("SELECT storage_pool_id FROM policies"), std::vector<std::string>{"fs"});
}

// The firmware names a pool by its mount point on the host ("/volume/p1"); the storage id
// is read there under the host root, never at the same path of the machine the daemon
// sees directly.
TEST_F(StorageDbTest, StorageIDOfAMountPointUnderTheHostRoot) {
  pellix::testing::TempDir host("storage-id");
  const std::string root = host.path().string();
  // The homes directory is not there yet, so this is an error and not a plain false: a storage
  // that cannot be read is no proof of a different pool.
  auto missing = LegacyPool(Db(), "legacy", "1").StorageExists(root, "/volume/p1");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message().rfind("get current storage id: home dir not found: ", 0), 0u)
      << missing.error().message();
  std::filesystem::create_directories(host / "volume/p1/.srv/.tavix-drive/homes");
  auto id = GetCurrentStorageID(root, "/volume/p1");
  if (!id) {
    // File systems without birth times cannot name their storage.
    EXPECT_EQ(id.error().message().rfind("get file time: ", 0), 0u) << id.error().message();
    return;
  }
  // A trailing slash on the mount point or on the host root must not change the path that is read.
  EXPECT_TRUE(*LegacyPool(Db(), "legacy", *id).StorageExists(root, "/volume/p1/"));
  EXPECT_TRUE(*LegacyPool(Db(), "legacy", *id).StorageExists(root + "/", "/volume/p1"));
  EXPECT_FALSE(*LegacyPool(Db(), "legacy", "1").StorageExists(root, "/volume/p1"));
  // A mount point that climbs out stays beneath the host root.
  EXPECT_FALSE(GetCurrentStorageID(root, "/../../volume/p2"));
  // The leading ".." is dropped at the host root, so this reads the existing volume/p1. The call
  // above fails because volume/p2 does not exist under the root.
  EXPECT_TRUE(GetCurrentStorageID(root, "/../volume/p1"));
}

}  // namespace
}  // namespace tavix::pkg::storage::db
