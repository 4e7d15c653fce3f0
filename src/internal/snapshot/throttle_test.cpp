/*
 * Checks the throttle rule at its limits and the readers around it, using an in-memory pool source
 * and deletion queue. The rule is first tested alone through a table, then through
 * EnforceThrottle, where the fakes supply the measures. The remaining tests cover the pool check
 * before a write, the counting of deletion names and the errors that stand for "no restore is
 * running".
 */
#include "internal/snapshot/throttle.h"

#include <gtest/gtest.h>

#include "internal/snapshot/errors/errors.h"
#include "internal/tvdc/snapshot/snapshot.h"
#include "pkg/tvorm/codec.h"

namespace tavix::snapshot {
namespace {
using namespace std::chrono_literals;

// One row of measures for PauseReasonFor and the reason expected from it; an empty want means that
// snapshots may be taken.
struct ReasonCase {
  const char* name;
  std::optional<double> ratio;
  std::size_t pending;
  std::chrono::nanoseconds oldest;
  bool paused;
  std::string want;
};

// The rows sit on both sides of each limit: a ratio of 0.1 passes and 0.099 pauses, 10 pending
// passes by age and 11 does not, 29 fresh ones pass and 30 are full, exactly 6 h is not yet stuck
// and one nanosecond more is. Rows that meet several conditions fix which reason wins, so
// reordering the checks breaks them.
TEST(PauseReasonTest, Table) {
  const std::vector<ReasonCase> cases = {
      {"ratio 0.099 pauses whatever the queue", 0.099, 40, 7h, true, "ErrSnapshotStorageLow"},
      {"ratio exactly 0.1 does not", 0.1, 0, 0s, false, ""},
      {"unknown ratio never storage-low", std::nullopt, 0, 0s, false, ""},
      {"10 pending, one 7 h old: no pause", 0.5, 10, 7h, false, ""},
      {"10 pending, one 7 h old, paused setting", 0.5, 10, 7h, true, "ErrSnapshotReorganizing"},
      {"11 pending, oldest 7 h: stuck", 0.5, 11, 7h, false, "ErrSnapshotDeletionQueueStuck"},
      {"stuck wins over a paused setting", 0.5, 11, 7h, true, "ErrSnapshotDeletionQueueStuck"},
      {"40 pending, oldest exactly 6 h: full", 0.5, 40, 6h, false, "ErrSnapshotDeletionQueueFull"},
      {"29 pending, oldest 1 h: none", 0.5, 29, 1h, false, ""},
      {"30 pending fresh: full", 0.5, 30, 1h, false, "ErrSnapshotDeletionQueueFull"},
      {"paused, 11 fresh pending", 0.5, 11, 1h, true, "ErrSnapshotReorganizing"},
      {"paused, 29 fresh pending", std::nullopt, 29, 1min, true, "ErrSnapshotReorganizing"},
      {"6 h and a nanosecond is stuck", 0.5, 12, 6h + 1ns, false, "ErrSnapshotDeletionQueueStuck"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PauseReasonFor({.pool_ratio = c.ratio, .pending = c.pending, .oldest_age = c.oldest, .setting_paused = c.paused}),
              c.want)
        << c.name;
  }
}

// Pools held in a map that each test fills. An id missing from the map gives a not-found error,
// which stands for a pool whose ratio is unknown.
class FakePools final : public PoolSource {
 public:
  std::map<std::string, PoolUsage> pools;
  pellix::Result<PoolUsage> GetStoragePool(const std::string& id) const override {
    auto it = pools.find(id);
    if (it == pools.end()) return pellix::Fail(pellix::Error(pellix::Kind::kNotFound, "no such pool"));
    return it->second;
  }
  pellix::Result<std::vector<PoolUsage>> GetAllStoragePools() const override {
    std::vector<PoolUsage> out;
    for (const auto& [id, p] : pools) out.push_back(p);
    return out;
  }
  int ProvisionState(const std::string&) const override { return kProvisioned; }
  pellix::Result<std::vector<std::string>> ServicePoolIDs() const override { return std::vector<std::string>{}; }
  pellix::Status CheckPoolNotStorageFound(const std::string& id) const override {
    // The id "found" alone is refused, whether or not the map holds it, so the write check can be
    // tested without adding pools.
    if (id == "found") return pellix::Fail(pellix::Error(pellix::Kind::kPermission, "pool found: read-only"));
    return pellix::Ok();
  }
};

// A queue whose names and oldest age are plain fields. With fail_items set, Items fails while the
// age can still be read, which separates a queue failure from a pause.
class FakeQueue final : public DeletionQueue {
 public:
  std::vector<std::string> names;
  std::chrono::nanoseconds oldest{};
  bool fail_items = false;
  pellix::Result<std::vector<std::string>> Items() const override {
    if (fail_items) return pellix::Fail(pellix::Error("queue unreadable"));
    return names;
  }
  pellix::Result<std::chrono::nanoseconds> OldestPendingDeletionAge() const override { return oldest; }
};

TEST(PoolRatioTest, CapacityAndUsage) {
  FakePools pools;
  // Pool a has 99 of 1000 free, a ratio of 0.099 and just under the limit; pool b has 100 of 1000,
  // exactly 0.1. Pool z has no capacity and so no ratio.
  pools.pools["a"] = {"a", 1000, 901};
  pools.pools["b"] = {"b", 1000, 900};
  pools.pools["z"] = {"z", 0, 0};
  ASSERT_TRUE(PoolAvailableRatio(pools, "a"));
  EXPECT_LT(*PoolAvailableRatio(pools, "a"), 0.1);
  EXPECT_DOUBLE_EQ(*PoolAvailableRatio(pools, "b"), 0.1);
  EXPECT_FALSE(PoolAvailableRatio(pools, "z"));
  EXPECT_FALSE(PoolAvailableRatio(pools, "gone"));
  const auto all = PoolAvailableRatioMap(pools);
  // Only a and b remain: a pool without capacity is left out of the map, not listed with a ratio
  // of 0.
  EXPECT_EQ(all.size(), 2u);
  EXPECT_FALSE(all.contains("z"));
}

TEST(EnforceThrottleTest, PauseCarriesReasonAndQueueFailureIsNotAPause) {
  FakePools pools;
  pools.pools["a"] = {"a", 1000, 901};
  pools.pools["b"] = {"b", 1000, 100};
  FakeQueue queue;
  // The queue is empty and the setting is not paused, so the free share of the pool is the one
  // measure that can cause a pause here.
  auto low = EnforceThrottle(queue, pools, "a", false);
  ASSERT_FALSE(low);
  auto pause = errors::AsPausedError(low.error());
  ASSERT_TRUE(pause);
  EXPECT_EQ(pause->reason, "ErrSnapshotStorageLow");
  EXPECT_EQ(low.error().message(), "snapshot paused: ErrSnapshotStorageLow");

  EXPECT_TRUE(EnforceThrottle(queue, pools, "b", false));
  // An unknown pool does not hold snapshots back, because its ratio stays empty.
  EXPECT_TRUE(EnforceThrottle(queue, pools, "unknown", false));

  queue.fail_items = true;
  auto broken = EnforceThrottle(queue, pools, "b", false);
  ASSERT_FALSE(broken);
  // The failure must not read as a pause, or a caller would report a waiting snapshot where the
  // queue could not be read.
  EXPECT_FALSE(errors::AsPausedError(broken.error()));
  EXPECT_EQ(broken.error().message(), "get deletion queue items: queue unreadable");
}

TEST(PoolGateTest, UnresolvedOrEmptyPoolIsWritable) {
  FakePools pools;
  const auto log = pellix::logger::Discard();
  EXPECT_TRUE(CheckSnapshotPoolNotStorageFound(pools, pellix::Result<std::string>(pellix::Fail(pellix::Error("no"))), log));
  EXPECT_TRUE(CheckSnapshotPoolNotStorageFound(pools, std::string(), log));
  EXPECT_TRUE(CheckSnapshotPoolNotStorageFound(pools, std::string("ok"), log));
  EXPECT_FALSE(CheckSnapshotPoolNotStorageFound(pools, std::string("found"), log));
}

TEST(DeletionCountTest, NamesByKindAndTotal) {
  const auto user = tvorm::NewUuid();
  const auto sd = tvorm::NewUuid();
  FakeQueue queue;
  // Both personal names belong to one drive and must add up to 2 whatever their priority. The last
  // name has another form, so it raises the total to 4 but enters neither map.
  queue.names = {tvdc::snapshot::DeferredDeletionName(true, true, user),   // prioritised personal
                 tvdc::snapshot::DeferredDeletionName(false, true, user),
                 tvdc::snapshot::DeferredDeletionName(false, false, sd), "not-a-deletion-name"};
  auto counts = GetSnapshotDeletionCountMap(queue);
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->personal[user], 2);
  EXPECT_EQ(counts->shared[sd], 1);
  EXPECT_EQ(counts->total, 4u);
  EXPECT_FALSE(counts->shared.contains(user));
}

TEST(RestoreInfoTest, BtrfsHasNoGlobalRestore) {
  task::Scheduler btrfs(task::SchedulerConfig::ForFileSystem("btrfs"));
  auto info = GetDeleteRestoreSnapshotInfo(btrfs);
  ASSERT_FALSE(info);
  EXPECT_TRUE(IsAcceptableRestoreInfoError(info.error()));
  task::Scheduler zfs(task::SchedulerConfig::ForFileSystem("ZFS"));
  auto none = GetDeleteRestoreSnapshotInfo(zfs);
  ASSERT_FALSE(none);
  EXPECT_TRUE(IsAcceptableRestoreInfoError(none.error()));  // nothing running: not found
  // An error of another kind must stay a failure and not be taken for "no restore is running".
  EXPECT_FALSE(IsAcceptableRestoreInfoError(pellix::Error("database down")));
}

}  // namespace
}  // namespace tavix::snapshot
