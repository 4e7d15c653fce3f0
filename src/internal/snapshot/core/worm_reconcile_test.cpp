/*
 * Tests the reconciliation at two levels. A table drives the pure decision function through its
 * combinations of row lock and hold at a fixed time, with no database involved. A fixture on a
 * migrated database then runs the whole pass once, with lambdas in place of the drive path lookup
 * and the hold query, and checks rows, counts, log lines and the returned error together.
 */
#include "internal/snapshot/core/worm_reconcile.h"

#include <chrono>
#include <map>

#include <gtest/gtest.h>

#include "internal/model/modeltest/modeltest.h"
#include "pkg/tvorm/codec.h"

namespace tavix::snapshot::core {
namespace {

using namespace std::chrono_literals;

// 10:00 UTC on 19 December 2026; a fixed instant lets the cases sit exactly on, one second before
// and one second after an expiry.
const model::Time kNow = model::Time(std::chrono::sys_days(std::chrono::year(2026) / 12 / 19).time_since_epoch()) + 10h;

model::SnapshotWormConfig Lock(std::string kind, std::optional<model::Time> expires = std::nullopt) {
  return model::SnapshotWormConfig{.lock_kind = std::move(kind), .expires_at = expires};
}
model::Time FromSec(std::int64_t s) { return model::Time(std::chrono::seconds(s)); }

TEST(SnapshotWormReconcileDecision, Table) {
  using A = ReconcileAction;
  using Hold = std::optional<std::optional<model::Time>>;
  // The outer optional is empty here: there is no hold. The next constant has a filled outer and
  // an empty inner optional: a hold without an end. Mixing them up would turn a set into a clear.
  const Hold kNoHold;
  const Hold kForever{std::optional<model::Time>()};
  // 7999999999, the largest value that HoldExpiry still turns into a time.
  const std::int64_t last = kHoldNeverExpires - 1;
  struct Case {
    std::string what;
    std::optional<model::SnapshotWormConfig> row;
    Hold hold;
    A action;
    std::optional<model::Time> expires;
  };
  // The expires column matters only for kSetImmutable, so the other rows leave it empty. The three
  // cases around kNow without a hold pin the boundary: an end at kNow + 1s is cleared, while kNow
  // and kNow - 1s are left unchanged.
  const std::vector<Case> cases = {
      {"same second, fraction ignored", Lock("immutable", FromSec(last) + 300ms), Hold{HoldExpiry(last)}, A::kUnchanged, {}},
      {"never against no end", Lock("immutable"), Hold{HoldExpiry(kHoldNeverExpires)}, A::kUnchanged, {}},
      {"beyond the never mark is never too", Lock("immutable"), Hold{HoldExpiry(kHoldNeverExpires + 5)}, A::kUnchanged, {}},
      {"hold, row without lock", std::nullopt, Hold{HoldExpiry(last)}, A::kSetImmutable, FromSec(last)},
      {"hold, standard lock", Lock("standard"), kForever, A::kSetImmutable, std::nullopt},
      {"hold, immutable with another expiry", Lock("immutable", kNow), Hold{kNow + 1s}, A::kSetImmutable, kNow + 1s},
      {"hold, row never expires but hold does", Lock("immutable"), Hold{kNow}, A::kSetImmutable, kNow},
      {"no hold, immutable without end", Lock("immutable"), kNoHold, A::kClear, {}},
      {"no hold, immutable ending later", Lock("immutable", kNow + 1s), kNoHold, A::kClear, {}},
      {"no hold, immutable ending now", Lock("immutable", kNow), kNoHold, A::kUnchanged, {}},
      {"no hold, immutable ended", Lock("immutable", kNow - 1s), kNoHold, A::kUnchanged, {}},
      {"no hold, standard", Lock("standard"), kNoHold, A::kUnchanged, {}},
      {"no hold, none", std::nullopt, kNoHold, A::kUnchanged, {}},
  };
  for (const auto& c : cases) {
    auto d = DecideReconcile(c.row, c.hold, kNow);
    EXPECT_EQ(d.action, c.action) << c.what;
    if (c.action == A::kSetImmutable) {
      EXPECT_EQ(d.expires_at, c.expires) << c.what;
    }
  }
  // Both sides of the never mark: the mark itself gives no time, one second less gives a real one.
  EXPECT_FALSE(HoldExpiry(kHoldNeverExpires).has_value());
  EXPECT_EQ(HoldExpiry(last), FromSec(last));
  EXPECT_TRUE(SameExpiry(std::nullopt, std::nullopt));
  // A time never equals an absent expiry, so a change between limited and unlimited is noticed.
  EXPECT_FALSE(SameExpiry(kNow, std::nullopt));
  EXPECT_FALSE(SameExpiry(kNow, kNow + 1s));
}

class SnapshotWormReconcileTest : public model::modeltest::MigratedTest {
 protected:
  // Rows left by other tests would distort the state, so both tables are emptied before each test.
  void SetUp() override {
    MigratedTest::SetUp();
    ExecScript("DELETE FROM shared_drive_snapshots; DELETE FROM shared_drives;");
  }
  // An empty lock_json is stored as SQL NULL, which means a row without a lock, rather than as an
  // empty JSON document.
  model::Uuid Snap(const model::Uuid& drive, bool locked, const std::string& lock_json) {
    auto id = tvorm::NewUuid();
    Exec("INSERT INTO shared_drive_snapshots (id, created_at, updated_at, name, description, locked, shared_drive_id, worm) "
         "VALUES ($1::uuid, now(), now(), '', '', $2, $3::uuid, $4::jsonb)",
         tvorm::ToString(id), locked, tvorm::ToString(drive),
         lock_json.empty() ? pellix::database::Param(nullptr) : pellix::database::Param(lock_json));
    return id;
  }
  // Renders locked flag, kind, expiry and presence of a retention, separated by spaces. With a
  // NULL worm the last part is empty, so a cleared row reads "false - - " with a trailing space.
  // An empty result means the row does not exist.
  std::string State(const model::Uuid& id) {
    auto rows = Strings("SELECT locked::text || ' ' || COALESCE(worm->>'lockKind', '-') || ' ' || "
                        "COALESCE(worm->>'expiresAt', '-') || ' ' || COALESCE((worm ? 'retention')::text, '') "
                        "FROM shared_drive_snapshots WHERE id = '" + tvorm::ToString(id) + "'");
    return rows.empty() ? "" : rows[0];
  }
};

TEST_F(SnapshotWormReconcileTest, HoldsDecideTheImmutableLocksOfWormDrives) {
  model::SharedDrive vault;
  vault.id = tvorm::NewUuid();
  vault.name = "Vault";
  // An empty configuration is enough, as the run only tests whether the drive has one. The drives
  // are passed as objects and get no shared_drives row here.
  vault.worm = model::WormDriveConfig{};
  model::SharedDrive plain;
  plain.id = tvorm::NewUuid();
  plain.name = "Plain";
  const auto held = Snap(vault.id, true, R"({"lockKind":"standard","retention":"forever"})");
  const auto stale = Snap(vault.id, true, R"({"lockKind":"immutable"})");
  const auto fine = Snap(vault.id, false, "");
  const auto broken = Snap(vault.id, false, "");
  const auto ignored = Snap(plain.id, true, R"({"lockKind":"immutable"})");
  const std::int64_t expiry = 1798800000;  // 2027-01-01T10:40:00Z
  // Two expiries for one snapshot: the first must win, and the 1 behind it must have no effect.
  std::map<std::string, std::vector<std::int64_t>> holds{{tvorm::ToString(held), {expiry, 1}}};
  int asked_plain = 0;
  auto writer = std::make_shared<pellix::logger::MemoryWriter>();
  auto log = pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, writer);
  SnapshotWormStore store(Db());
  ReconcileCounts counts;
  // The plain drive comes first, so this also shows that skipping it does not end the run.
  auto st = ReconcileWormHolds(
      pellix::Context::Background(), *Db(), store, {plain, vault},
      [](const std::string& name) -> pellix::Result<std::string> { return "/srv/" + name; },
      [&](const std::string& dir, const std::string& id) -> pellix::Result<std::vector<std::int64_t>> {
        if (dir == "/srv/Plain") ++asked_plain;
        // Fails for a single snapshot to show that the others are still handled.
        if (id == tvorm::ToString(broken)) return pellix::Fail(pellix::Error("service away"));
        auto it = holds.find(id);
        return it == holds.end() ? std::vector<std::int64_t>{} : it->second;
      },
      *log, kNow, &counts);
  // The status is a failure although the other three vault snapshots were processed, hence the
  // checks on their rows below.
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "worm reconcile hold get of snapshot " + tvorm::ToString(broken) + ": service away");
  EXPECT_EQ(asked_plain, 0);
  EXPECT_EQ(State(held), "true immutable 2027-01-01T10:40:00Z false");  // retention dropped
  EXPECT_EQ(State(stale), "false - - ");
  EXPECT_EQ(State(fine), "false - - ");
  // Has no hold either, but its drive is not WORM, so the immutable lock stays.
  EXPECT_EQ(State(ignored), "true immutable - false");
  // The counts add up to three for four vault snapshots; the one whose query failed is missing
  // from them.
  EXPECT_EQ(counts.set, 1);
  EXPECT_EQ(counts.cleared, 1);
  EXPECT_EQ(counts.unchanged, 1);
  std::string all;
  for (const auto& l : writer->Lines()) all += l + "\n";
  // The text is matched in full because the clearing must name both the snapshot and the drive.
  EXPECT_NE(all.find("security audit: worm reconcile cleared stale immutable lock on snapshot " + tvorm::ToString(stale) +
                     " of drive Vault"),
            std::string::npos);
  EXPECT_NE(all.find("worm reconcile completed: 1 immutable set, 1 stale cleared, 1 unchanged"), std::string::npos);
}

}  // namespace
}  // namespace tavix::snapshot::core
