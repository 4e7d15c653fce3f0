/*
 * Checks the retention rules on small drives written as lists of one-letter snapshots. Rows turns
 * such a list into retention rows, and Names turns the chosen ids back into letters, so a whole
 * deletion plan compares as a string like "efa". The clock is a constant passed to each call,
 * which makes the expiry cases exact.
 */
#include "internal/snapshot/core/retention.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/snapshot/errors/errors.h"

namespace tavix::snapshot::core {
namespace {

using namespace std::chrono_literals;

const model::Time kNow = model::Time(std::chrono::sys_days(std::chrono::year(2026) / 12 / 19).time_since_epoch());

// A snapshot named by one letter; older letters were taken earlier.
struct Snap {
  char name;
  bool locked = false;
  std::string lock_kind;  // "" for no WORM lock
  // Left empty on an immutable lock, this means a lock without an end, which the cases below
  // expect to protect.
  std::optional<model::Time> expires;
};

// The letter is kept in the last byte of the id, where Names reads it back; the other bytes stay
// zero.
model::Uuid IdOf(char c) {
  model::Uuid id{};
  id.data[15] = static_cast<std::uint8_t>(c);
  return id;
}

std::vector<RetentionRow> Rows(const std::vector<Snap>& snaps) {
  std::vector<RetentionRow> rows;
  for (const auto& s : snaps) {
    RetentionRow r{.id = IdOf(s.name), .locked = s.locked, .worm = std::nullopt,
                   .created = kNow - std::chrono::hours(100 - (s.name - 'a'))};
    if (!s.lock_kind.empty()) r.worm = model::SnapshotWormConfig{.lock_kind = s.lock_kind, .expires_at = s.expires};
    rows.push_back(r);
  }
  return rows;
}

std::string Names(const std::vector<model::Uuid>& ids) {
  std::string out;
  for (const auto& id : ids) out += static_cast<char>(id.data[15]);
  return out;
}

TEST(SnapshotPlanRetention, Tiers) {
  struct Case {
    std::string what;
    std::vector<Snap> snaps;
    std::int64_t max;
    bool forced;
    std::string deleted;  // in deletion order
  };
  // In the first forced case nothing is blocked, so 6 - 3 = 3 rows go: unlocked e and f, then a as
  // the oldest locked one. Unforced, the four locked rows are blocked and already exceed 3, so
  // keep is 0 and only e and f go. With three unexpired immutable rows and max 2, forced, keep is
  // 0 again and e goes before the locked d.
  const std::vector<Case> cases = {
      {"within the maximum", {{'a'}, {'b'}}, 3, false, ""},
      {"two oldest unlocked go, locked stay", {{'a', true}, {'b'}, {'c', true}, {'d'}, {'e'}}, 3, false, "bd"},
      {"forced: unlocked first, then the oldest locked",
       {{'a', true}, {'b', true}, {'c', true}, {'d', true}, {'e'}, {'f'}}, 3, true, "efa"},
      {"not forced: locked rows above the maximum delete only unlocked",
       {{'a', true}, {'b', true}, {'c', true}, {'d', true}, {'e'}, {'f'}}, 3, false, "ef"},
      {"unexpired immutable stay even above the maximum, forced",
       {{'a', false, "immutable"}, {'b', false, "immutable"}, {'c', true, "immutable"}, {'d', true}, {'e'}}, 2, true,
       "ed"},
      {"forced maximum 1: unlocked newest and older locked go",
       {{'a', true}, {'b', true}, {'c'}}, 1, true, "ca"},
      {"an expired immutable lock no longer protects, even with a standard lock",
       {{'a', true, "immutable", kNow - 1h}, {'b'}, {'c'}}, 2, false, "a"},
      {"an immutable lock ending right now has expired",
       {{'a', false, "immutable", kNow}, {'b'}}, 1, false, "a"},
      {"an immutable lock ending later protects",
       {{'a', false, "immutable", kNow + 1h}, {'b'}, {'c'}}, 2, false, "b"},
      {"a standard WORM kind is an ordinary standard lock",
       {{'a', true, "standard"}, {'b'}, {'c'}}, 2, false, "b"},
      {"take retention of a full drive removes exactly the oldest", {{'a'}, {'b'}, {'c'}}, 2, false, "a"},
      {"maximum 0 removes every candidate", {{'a'}, {'b'}}, 0, false, "ab"},
      {"blocked rows above the maximum: keep never below 0", {{'a', true}, {'b', true}, {'c'}}, 1, false, "c"},
      {"empty drive", {}, 3, false, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Names(PlanRetention(Rows(c.snaps), c.max, c.forced, kNow)), c.deleted) << c.what;
  }
}

TEST(SnapshotRetentionBlocking, Rules) {
  struct Case {
    Snap snap;
    bool auto_rotation, forced_delete;
  };
  // The last case has a WORM entry of a kind other than immutable, so the standard lock alone
  // decides: it stops the ordinary rotation but not the forced one.
  const std::vector<Case> cases = {
      {{'a'}, false, false},
      {{'a', true}, true, false},
      {{'a', false, "immutable"}, true, true},
      {{'a', true, "immutable", kNow - 1s}, false, false},
      {{'a', false, "immutable", kNow + 1s}, true, true},
      {{'a', true, "none"}, true, false},
  };
  for (const auto& c : cases) {
    auto row = Rows({c.snap})[0];
    EXPECT_EQ(BlocksAutoRotation(row, kNow), c.auto_rotation) << c.snap.locked << c.snap.lock_kind;
    EXPECT_EQ(BlocksForcedDelete(row, kNow), c.forced_delete) << c.snap.locked << c.snap.lock_kind;
  }
}

// With a maximum of 3, two blocking snapshots leave room for one more, three fill the drive, and
// four exceed it. The last two give different errors.
TEST(SnapshotCheckRetention, BlockingAgainstTheMaximum) {
  EXPECT_TRUE(CheckRetentionCounts(3, 2));
  auto full = CheckRetentionCounts(3, 3);
  ASSERT_FALSE(full);
  EXPECT_TRUE(pellix::Is(full.error(), errors::kErrRetention));
  EXPECT_EQ(full.error().message(), "snapshot retention can't be performed");
  auto over = CheckRetentionCounts(3, 4);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "snapshot limit exceeded");
  EXPECT_EQ(errors::ToErrCode(over), "E_UNKNOWN");
}

}  // namespace
}  // namespace tavix::snapshot::core
