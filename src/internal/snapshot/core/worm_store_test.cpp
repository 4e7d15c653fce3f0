/*
 * Runs the store against a migrated database holding one drive with write-once settings and one
 * without. Rows are inserted by plain SQL, so states that SetWorm would not produce, such as an
 * immutable lock on an unlocked row, can be set up too. The checks read the flag and the column
 * back directly, independent of the store's own reads, and time moves only through the instant
 * passed to each call.
 */
#include "internal/snapshot/core/worm_store.h"

#include <chrono>

#include <gtest/gtest.h>

#include "internal/model/modeltest/modeltest.h"
#include "internal/snapshot/errors/errors.h"
#include "pkg/tvorm/codec.h"

namespace tavix::snapshot::core {
namespace {

using namespace std::chrono_literals;

// Fixed at 10:00 UTC on 19 December 2026; expiries and creation times are offsets from it, which
// makes the equality cases exact.
const model::Time kNow = model::Time(std::chrono::sys_days(std::chrono::year(2026) / 12 / 19).time_since_epoch()) + 10h;

class SnapshotWormStoreTest : public model::modeltest::MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    ExecScript("DELETE FROM shared_drive_snapshots; DELETE FROM shared_drives;");
    store_ = std::make_unique<SnapshotWormStore>(Db());
    // The mere presence of this document is what DriveIsWorm reports; the second drive leaves the
    // column out and must read as false.
    Exec("INSERT INTO shared_drives (id, quota, name, worm) VALUES ($1::uuid, 0, 'Vault', '{\"mode\":\"compliance\"}'::jsonb)",
         tvorm::ToString(drive_));
    Exec("INSERT INTO shared_drives (id, quota, name) VALUES ($1::uuid, 0, 'Plain')", tvorm::ToString(plain_));
  }
  // A snapshot row; lock_json "" for none.
  model::Uuid Row(const model::Uuid& drive, bool locked, const std::string& lock_json, model::Time created) {
    // The creation time is a parameter because the search for the oldest snapshot sorts by it.
    auto id = tvorm::NewUuid();
    Exec("INSERT INTO shared_drive_snapshots (id, created_at, updated_at, name, description, locked, shared_drive_id, worm) "
         "VALUES ($1::uuid, $2::timestamptz, $2::timestamptz, '', '', $3, $4::uuid, $5::jsonb)",
         tvorm::ToString(id), tvorm::FormatTimestamp(created), locked, tvorm::ToString(drive),
         lock_json.empty() ? pellix::database::Param(nullptr) : pellix::database::Param(lock_json));
    return id;
  }
  // Without an expiry the expiresAt key is left out altogether, which stands for a lock that never
  // ends.
  static std::string Immutable(std::optional<model::Time> expires) {
    if (!expires) return R"({"lockKind":"immutable"})";
    return R"({"lockKind":"immutable","expiresAt":")" + model::FormatRFC3339(*expires) + "\"}";
  }
  // The query yields text such as "true,false": the start gives the locked flag, the end tells
  // whether a lock is stored.
  std::pair<bool, bool> LockedAndHasWorm(const model::Uuid& id) {
    auto rows = Strings("SELECT locked::text || ',' || (worm IS NOT NULL)::text FROM shared_drive_snapshots WHERE id = '" +
                        tvorm::ToString(id) + "'");
    EXPECT_EQ(rows.size(), 1u);
    return {rows[0].starts_with("true"), rows[0].ends_with("true")};
  }

  // googletest builds a new fixture object per test, so each test gets fresh drive ids, ready
  // before SetUp inserts them.
  model::Uuid drive_ = tvorm::NewUuid();
  model::Uuid plain_ = tvorm::NewUuid();
  std::unique_ptr<SnapshotWormStore> store_;
  pellix::Context ctx_ = pellix::Context::Background();
};

// Covers the instant that belongs to neither class: the lock is not in force, yet clearing expired
// locks leaves it alone.
TEST_F(SnapshotWormStoreTest, ExpiryEqualToNowIsNeitherUnexpiredNorExpired) {
  const auto at_now = Row(drive_, true, Immutable(kNow), kNow - 5h);
  auto has = store_->HasUnexpiredImmutable(ctx_, drive_, kNow);
  ASSERT_TRUE(has);
  EXPECT_FALSE(*has);
  ASSERT_TRUE(store_->ClearExpiredImmutableLocks(ctx_, drive_, kNow));
  EXPECT_EQ(LockedAndHasWorm(at_now), std::make_pair(true, true));  // left as it was
  // One second later the same lock is strictly past its end and goes.
  ASSERT_TRUE(store_->ClearExpiredImmutableLocks(ctx_, drive_, kNow + 1s));
  EXPECT_EQ(LockedAndHasWorm(at_now), std::make_pair(false, false));

  // A second row is needed, as the first has just lost its lock. ClearDeletableLocks takes it at
  // the very instant at which the narrower call did not.
  const auto again = Row(drive_, true, Immutable(kNow), kNow - 4h);
  ASSERT_TRUE(store_->ClearDeletableLocks(ctx_, drive_, kNow));
  EXPECT_EQ(LockedAndHasWorm(again), std::make_pair(false, false));
}

TEST_F(SnapshotWormStoreTest, ClearingKeepsLocksInForce) {
  const auto forever = Row(drive_, true, Immutable(std::nullopt), kNow - 5h);
  const auto later = Row(drive_, true, Immutable(kNow + 1h), kNow - 4h);
  const auto standard = Row(drive_, true, R"({"lockKind":"standard"})", kNow - 3h);
  const auto none = Row(drive_, false, R"({"lockKind":"none"})", kNow - 2h);
  const auto expired = Row(drive_, true, Immutable(kNow - 1h), kNow - 1h);
  // The narrower clearing has to run first: ClearDeletableLocks would remove the expired lock too,
  // and the test could no longer tell the two apart.
  ASSERT_TRUE(store_->ClearExpiredImmutableLocks(ctx_, drive_, kNow));
  EXPECT_EQ(LockedAndHasWorm(expired), std::make_pair(false, false));
  EXPECT_EQ(LockedAndHasWorm(standard), std::make_pair(true, true));
  ASSERT_TRUE(store_->ClearDeletableLocks(ctx_, drive_, kNow));
  EXPECT_EQ(LockedAndHasWorm(standard), std::make_pair(false, false));
  // This row was never locked, but its stored document of kind "none" is removed all the same.
  EXPECT_EQ(LockedAndHasWorm(none), std::make_pair(false, false));
  EXPECT_EQ(LockedAndHasWorm(forever), std::make_pair(true, true));
  EXPECT_EQ(LockedAndHasWorm(later), std::make_pair(true, true));
  // 1000 hours on, the lock that ended after one hour has lapsed, so only the endless one can make
  // this true.
  auto has = store_->HasUnexpiredImmutable(ctx_, drive_, kNow + 1000h);
  ASSERT_TRUE(has);
  EXPECT_TRUE(*has);  // the lock without an end
}

// From oldest to newest: a standard lock, a locked row without a document and an immutable lock in
// force on an unlocked row all block. The fourth is the answer although its locked flag is set,
// because its immutable lock ended an hour ago. The fifth is free as well but younger.
TEST_F(SnapshotWormStoreTest, OldestReapableSkipsBlockingRows) {
  Row(drive_, true, R"({"lockKind":"standard"})", kNow - 5h);
  Row(drive_, true, "", kNow - 4h);
  Row(drive_, false, Immutable(kNow + 1h), kNow - 3h);
  const auto reapable = Row(drive_, true, Immutable(kNow - 1h), kNow - 2h);
  Row(drive_, false, "", kNow - 1h);
  auto oldest = store_->GetOldestReapableSharedSnapshot(ctx_, drive_, kNow);
  ASSERT_TRUE(oldest) << oldest.error().message();
  EXPECT_EQ(oldest->id, reapable);
  EXPECT_EQ(oldest->created_at, kNow - 2h);
  // The plain drive has no snapshots, and the vault's must not be offered in their place.
  auto none = store_->GetOldestReapableSharedSnapshot(ctx_, plain_, kNow);
  ASSERT_FALSE(none);
  EXPECT_TRUE(pellix::Is(none.error(), errors::kErrNotFound));
}

TEST_F(SnapshotWormStoreTest, SetWormSetsLockedWithAnyConfiguration) {
  const auto id = Row(drive_, true, Immutable(kNow + 1h), kNow - 1h);
  // Clearing succeeds although the lock still has an hour to run; SetWorm does not look at the
  // expiry.
  ASSERT_TRUE(store_->SetWorm(ctx_, drive_, id, std::nullopt));
  EXPECT_EQ(LockedAndHasWorm(id), std::make_pair(false, false));
  ASSERT_TRUE(store_->SetWorm(ctx_, drive_, id, model::SnapshotWormConfig{.lock_kind = "none"}));
  EXPECT_EQ(LockedAndHasWorm(id), std::make_pair(true, true));
  auto got = store_->Get(ctx_, drive_, id);
  ASSERT_TRUE(got);
  // Two layers to unwrap: the call succeeded, and the row carries a lock.
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->lock_kind, "none");
  // Another drive's snapshot is not touched, and a missing row is no error.
  ASSERT_TRUE(store_->SetWorm(ctx_, plain_, id, std::nullopt));
  // Still locked after the call that named the wrong drive.
  EXPECT_EQ(LockedAndHasWorm(id), std::make_pair(true, true));
  EXPECT_TRUE(store_->SetWorm(ctx_, drive_, tvorm::NewUuid(), std::nullopt));
  // Unlike SetWorm, which accepts an unknown id, Get reports it as not found.
  auto missing = store_->Get(ctx_, drive_, tvorm::NewUuid());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(pellix::Is(missing.error(), errors::kErrNotFound));
}

TEST_F(SnapshotWormStoreTest, GetManyAndDriveIsWorm) {
  const auto locked = Row(drive_, true, Immutable(std::nullopt), kNow);
  const auto bare = Row(drive_, false, "", kNow);
  const auto foreign = Row(plain_, true, Immutable(std::nullopt), kNow);
  // Four ids give one entry: the second has no lock, the third belongs to the other drive and the
  // last has no row.
  auto many = store_->GetMany(ctx_, drive_, {locked, bare, foreign, tvorm::NewUuid()});
  ASSERT_TRUE(many) << many.error().message();
  ASSERT_EQ(many->size(), 1u);
  EXPECT_EQ(many->begin()->first, locked);
  // The same rule from the other side: a locked snapshot stays out when asked for under the wrong
  // drive.
  auto other = store_->GetMany(ctx_, plain_, {locked});
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->empty());
  // An empty list gives an empty map, not an error.
  auto empty = store_->GetMany(ctx_, drive_, {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  auto worm = store_->DriveIsWorm(ctx_, drive_);
  ASSERT_TRUE(worm);
  EXPECT_TRUE(*worm);
  auto plain = store_->DriveIsWorm(ctx_, plain_);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(*plain);
  // An unknown drive must be told apart from one without write-once settings, which gave false
  // just above.
  auto missing = store_->DriveIsWorm(ctx_, tvorm::NewUuid());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(pellix::Is(missing.error(), errors::kErrNotFound));
}

}  // namespace
}  // namespace tavix::snapshot::core
