/*
 * Runs the lock rules against a real database with one WORM drive and one plain drive. The fixture
 * seeds locks straight through the store, fixes the clock and records each hold that is sent, so a
 * test can compare the outcome, the hold and the stored record. A table covers the lock changes,
 * and the other tests cover the plain drive and the gates before a deletion.
 */
#include "internal/snapshot/worm_lock.h"

#include <gtest/gtest.h>

#include "internal/model/modeltest/modeltest.h"
#include "internal/snapshot/core/setting_core.h"
#include "internal/snapshot/errors/errors.h"
#include "pkg/tvorm/codec.h"

namespace tavix::snapshot {
namespace {
using namespace std::chrono_literals;
using Lock = model::SnapshotWormConfig;

// A lock as it is stored, without an action; an empty expiry means forever.
Lock Immutable(std::optional<model::Time> expiry) {
  return {.lock_kind = "immutable", .retention = std::nullopt, .expires_at = expiry};
}
Lock Standard() { return {.lock_kind = "standard"}; }
model::WormDuration Days(int n) { return {.value = n, .unit = "day"}; }

class WormLockTest : public model::modeltest::MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    // The worm column is the difference that matters between the two drives: this one has a mode
    // set, and the next insert leaves the column out.
    Exec("INSERT INTO shared_drives (id, created_at, updated_at, quota, name, worm) VALUES ($1::uuid, now(), now(), 0, $2, "
         "'{\"mode\":\"enterprise\"}'::jsonb)",
         tvorm::ToString(worm_drive_), "w" + tvorm::ToString(worm_drive_).substr(0, 8));
    Exec("INSERT INTO shared_drives (id, created_at, updated_at, quota, name) VALUES ($1::uuid, now(), now(), 0, $2)",
         tvorm::ToString(plain_drive_), "p" + tvorm::ToString(plain_drive_).substr(0, 8));
  }
  void TearDown() override {
    // The snapshots go first, since their rows refer to the drives by id.
    Exec("DELETE FROM shared_drive_snapshots WHERE shared_drive_id IN ($1::uuid, $2::uuid)", tvorm::ToString(worm_drive_),
         tvorm::ToString(plain_drive_));
    Exec("DELETE FROM shared_drives WHERE id IN ($1::uuid, $2::uuid)", tvorm::ToString(worm_drive_),
         tvorm::ToString(plain_drive_));
  }
  // Writes the lock through the store and not through Update, which would refuse an expiry in the
  // past. That is how a test gets a snapshot whose lock has already expired.
  model::Uuid Snap(const model::Uuid& drive, const std::optional<Lock>& lock) {
    const auto id = tvorm::NewUuid();
    Exec("INSERT INTO shared_drive_snapshots (id, created_at, updated_at, name, description, locked, shared_drive_id) "
         "VALUES ($1::uuid, now(), now(), '', '', false, $2::uuid)",
         tvorm::ToString(id), tvorm::ToString(drive));
    if (lock) {
      EXPECT_TRUE(store_->SetWorm(ctx_, drive, id, lock));
    }
    return id;
  }
  // An empty result means that no lock is recorded; a failed read is reported as a test failure of
  // its own.
  std::optional<Lock> Stored(const model::Uuid& drive, const model::Uuid& snap) {
    auto got = store_->Get(ctx_, drive, snap);
    EXPECT_TRUE(got);
    return got ? *got : std::nullopt;
  }
  SharedDriveWormLocks Locks(const model::Uuid& drive) {
    // The hold function and the clock both point back into the fixture, so the returned object
    // must not outlive the test. The hold succeeds each time and keeps its seconds in holds_.
    return SharedDriveWormLocks(store_, drive,
                                [this](const pellix::Context&, const model::Uuid&, std::int64_t sec) {
                                  holds_.push_back(sec);
                                  return pellix::Status(pellix::Ok());
                                },
                                [this] { return now_; });
  }
  static std::int64_t Sec(model::Time t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  }

  pellix::Context ctx_ = pellix::Context::Background();
  std::shared_ptr<core::SnapshotWormStore> store_ = std::make_shared<core::SnapshotWormStore>(Db());
  model::Uuid worm_drive_ = tvorm::NewUuid(), plain_drive_ = tvorm::NewUuid();
  // Cut to whole seconds and then left alone, so that expiries derived from it convert to hold
  // seconds without loss and a lock can be placed exactly at its instant of expiry.
  model::Time now_ = std::chrono::floor<std::chrono::seconds>(tvorm::Now());
  std::vector<std::int64_t> holds_;
};

// One lock change: the lock before it, the request, and what must be left behind afterwards. A
// refused request expects no hold and the old kind of lock still stored.
struct UpdateCase {
  const char* name;
  std::optional<Lock> current;
  Lock request;
  std::string error;                      // "" : accepted
  // The outer optional says whether the expiry is compared at all, the inner one whether there is
  // an end. An inner nullopt therefore demands a stored lock without expiry, not a skipped check.
  std::optional<std::optional<model::Time>> stored_expiry;  // accepted immutable: the stored expiry (nullopt inside: forever)
  std::optional<std::int64_t> hold;       // the hold sent, if any
  std::string stored_kind;                // "" : no record
};

// Together the rows show that an immutable lock in force can only be prolonged, that an expired
// one may be replaced by any kind, and that an unknown kind or action is refused as a conflict.
TEST_F(WormLockTest, UpdateTable) {
  const auto in30 = std::chrono::floor<std::chrono::microseconds>(Days(30).AddTo(now_));
  // Ten days ahead: extending by 5 days must give 15 days from now, and an hour less than this
  // counts as shortening.
  const auto later = now_ + 24h * 10;
  const std::vector<UpdateCase> cases = {
      {"add 30 days", std::nullopt, {.lock_kind = "immutable", .retention = model::WormRetention{.duration = Days(30)}, .action = "add"},
       "", std::optional<model::Time>(in30), Sec(in30), "immutable"},
      {"add forever", std::nullopt, {.lock_kind = "immutable", .retention = model::WormRetention{.forever = true}, .action = "add"},
       "", std::optional<model::Time>(), kHoldForever, "immutable"},
      {"add over an unexpired lock", Immutable(later),
       {.lock_kind = "immutable", .retention = model::WormRetention{.forever = true}, .action = "add"},
       "immutable lock cannot be unlocked, downgraded, or shortened", std::nullopt, std::nullopt, "immutable"},
      {"add over an expired lock", Immutable(now_ - 1min),
       {.lock_kind = "immutable", .expires_at = later, .action = "add"}, "", std::optional<model::Time>(later), Sec(later),
       "immutable"},
      {"extend by 5 days", Immutable(later), {.lock_kind = "immutable", .extend_by = Days(5), .action = "extend"}, "",
       std::optional<model::Time>(later + 24h * 5), Sec(later + 24h * 5), "immutable"},
      {"extend a forever lock", Immutable(std::nullopt), {.lock_kind = "immutable", .extend_by = Days(5), .action = "extend"},
       "cannot extend a lock set to forever", std::nullopt, std::nullopt, "immutable"},
      {"extend to an earlier expiry", Immutable(later), {.lock_kind = "immutable", .expires_at = later - 1h, .action = "extend"},
       "worm lock retention condition conflict", std::nullopt, std::nullopt, "immutable"},
      {"extend to forever", Immutable(later),
       {.lock_kind = "immutable", .retention = model::WormRetention{.forever = true}, .action = "extend"}, "",
       std::optional<model::Time>(), kHoldForever, "immutable"},
      {"extend without a lock", std::nullopt, {.lock_kind = "immutable", .extend_by = Days(1), .action = "extend"},
       "worm lock retention condition conflict", std::nullopt, std::nullopt, ""},
      {"expiry a minute ago", std::nullopt, {.lock_kind = "immutable", .expires_at = now_ - 1min, .action = "add"},
       "worm lock expiresAt is out of the allowed range: ", std::nullopt, std::nullopt, ""},
      {"expiry 101 years ahead", std::nullopt, {.lock_kind = "immutable", .expires_at = now_ + 24h * 366 * 101, .action = "add"},
       "worm lock expiresAt is out of the allowed range: ", std::nullopt, std::nullopt, ""},
      {"standard over expired immutable", Immutable(now_ - 1s), Standard(), "", std::nullopt, std::nullopt, "standard"},
      {"none over standard", Standard(), {.lock_kind = "none"}, "", std::nullopt, std::nullopt, ""},
      {"none over unexpired", Immutable(later), {.lock_kind = "none"},
       "immutable lock cannot be unlocked, downgraded, or shortened", std::nullopt, std::nullopt, "immutable"},
      {"standard at the instant of expiry: still in force", Immutable(now_), Standard(),
       "immutable lock cannot be unlocked, downgraded, or shortened", std::nullopt, std::nullopt, "immutable"},
      {"unknown kind", std::nullopt, {.lock_kind = "sticky"}, "worm lock retention condition conflict", std::nullopt,
       std::nullopt, ""},
      {"unknown action", std::nullopt, {.lock_kind = "immutable", .action = "renew"}, "worm lock retention condition conflict",
       std::nullopt, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each row, so a hold from an earlier row cannot satisfy or spoil the comparison
    // below.
    holds_.clear();
    // Each row gets its own snapshot, so the lock left by one row does not become the starting
    // point of the next.
    const auto snap = Snap(worm_drive_, c.current);
    auto st = Locks(worm_drive_).Update(ctx_, snap, c.request);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      // Compared by its beginning, because an out-of-range error goes on with the validator's own
      // text after the colon.
      EXPECT_TRUE(st.error().message().starts_with(c.error)) << st.error().message();
    }
    // Compares the whole list: an accepted immutable lock sends exactly one hold, while a refused
    // change, a standard lock or a removal sends none.
    EXPECT_EQ(holds_, c.hold ? std::vector<std::int64_t>{*c.hold} : std::vector<std::int64_t>{});
    // Read back also after a refusal, to show that the old lock survived. The row with the earlier
    // expiry must still find "immutable" here.
    const auto stored = Stored(worm_drive_, snap);
    EXPECT_EQ(stored ? stored->lock_kind : "", c.stored_kind);
    if (c.stored_expiry && stored) {
      EXPECT_EQ(stored->expires_at, *c.stored_expiry);
    }
  }
}

TEST_F(WormLockTest, PlainDriveRefusesAndStoresNothing) {
  const auto snap = Snap(plain_drive_, std::nullopt);
  auto st = Locks(plain_drive_).Update(ctx_, snap, Standard());
  EXPECT_TRUE(pellix::Is(st.error(), kErrDriveNotWorm));
  // The refusal comes before the store is written, so the snapshot has no lock record afterwards.
  EXPECT_FALSE(Stored(plain_drive_, snap));
  // The gates pass a plain drive untouched.
  EXPECT_TRUE(Locks(plain_drive_).GateDelete(ctx_, snap));
  // A plain drive gets back the force it asked for, whereas a WORM drive gets false.
  EXPECT_EQ(*Locks(plain_drive_).PrepareDeleteAll(ctx_, true), true);
}

TEST_F(WormLockTest, DeleteGates) {
  auto locks = Locks(worm_drive_);
  const auto standard = Snap(worm_drive_, Standard());
  const auto unexpired = Snap(worm_drive_, Immutable(now_ + 1h));
  // The same instant counts as in force in the update table, so this snapshot fixes the other side
  // of the rule.
  const auto at_expiry = Snap(worm_drive_, Immutable(now_));  // expired for a deletion
  ASSERT_TRUE(locks.GateDelete(ctx_, standard));
  // Passing the gate also removes the lock record, while the refusal below must leave the
  // unexpired one in place.
  EXPECT_FALSE(Stored(worm_drive_, standard));
  EXPECT_TRUE(pellix::Is(locks.GateDelete(ctx_, unexpired).error(), core::kErrImmutableLockShortened));
  EXPECT_TRUE(Stored(worm_drive_, unexpired));
  ASSERT_TRUE(locks.GateDelete(ctx_, at_expiry));
  EXPECT_FALSE(Stored(worm_drive_, at_expiry));
  // The unexpired lock is still there, and it alone makes the check for the whole drive refuse.
  EXPECT_TRUE(pellix::Is(locks.RejectDeleteAllIfImmutable(ctx_).error(), core::kErrImmutableLockShortened));
}

TEST_F(WormLockTest, DeleteAllKeepsUnexpiredImmutable) {
  // Fresh snapshots are made for both values of force, so the second pass does not depend on what
  // the first one cleared.
  for (bool force : {true, false}) {
    SCOPED_TRACE(force);
    const auto standard = Snap(worm_drive_, Standard());
    const auto expired = Snap(worm_drive_, Immutable(now_ - 1h));
    const auto unexpired = Snap(worm_drive_, Immutable(now_ + 1h));
    auto f = Locks(worm_drive_).PrepareDeleteAll(ctx_, force);
    ASSERT_TRUE(f);
    EXPECT_FALSE(*f);  // a WORM drive's delete-all never forces
    // The two modes differ in the standard lock: a forced run clears it, an unforced run keeps it.
    // The expired lock goes and the unexpired one stays in both.
    EXPECT_EQ(Stored(worm_drive_, standard).has_value(), !force);
    EXPECT_FALSE(Stored(worm_drive_, expired));
    EXPECT_TRUE(Stored(worm_drive_, unexpired));
  }
}

}  // namespace
}  // namespace tavix::snapshot
