// Which md arrays of a pool a scrub starts on, and which are paused.
#include "pkg/storage/lvm/scrub.h"

#include <gtest/gtest.h>

#include "tavix/firmware/storage/v2/space.pb.h"

namespace tavix::pkg::storage::lvm {
namespace {

namespace v2 = tavix::firmware::storage::v2;

PoolState Pool(std::string status, int severity, std::vector<RaidGroupState> groups) {
  PoolState p;
  p.id = "p1";
  p.status = std::move(status);
  p.bad_blocks_severity = severity;
  for (auto& g : groups) p.raid_groups[g.id] = g;
  return p;
}
RaidGroupState Group(std::string id, std::string level, int members, bool cache = false) {
  RaidGroupState g{.id = id, .device = "md-" + id, .is_ssd_cache = cache, .current_level = level};
  for (int i = 0; i < members; ++i) g.members.push_back("sd" + std::string(1, char('a' + i)) + "5");
  return g;
}

TEST(ScrubEligibility, LevelsMembersSeverityAndStatusDecide) {
  struct Case {
    std::string name;
    PoolState pool;
    std::vector<std::string> want;
  };
  const int warning = v2::SPACE_ISSUE_SEVERITY_WARNING, at_risk = v2::SPACE_ISSUE_SEVERITY_AT_RISK;
  const std::vector<Case> cases = {
      {"raid5 always", Pool("fullyOperational", 0, {Group("a", "raid5", 3)}), {"md-a"}},
      {"raid6 with bad blocks found", Pool("raidBadBlocksDetected", warning, {Group("a", "raid6", 4)}), {"md-a"}},
      {"raid1 without bad blocks", Pool("fullyOperational", 0, {Group("a", "raid1", 2)}), {}},
      {"raid1 at the warning level", Pool("raidBadBlocksDetected", warning, {Group("a", "raid1", 2)}), {"md-a"}},
      {"raid10 at risk", Pool("fullyOperational", at_risk, {Group("a", "raid10", 4)}), {}},
      {"one member never", Pool("fullyOperational", 0, {Group("a", "raid5", 1)}), {}},
      {"the cache group never", Pool("fullyOperational", 0, {Group("a", "raid5", 3, true)}), {}},
      {"a syncing pool", Pool("syncing", 0, {Group("a", "raid5", 3)}), {}},
      {"a scrubbing pool", Pool("scrubbing", 0, {Group("a", "raid5", 3)}), {}},
      {"two groups, one eligible", Pool("fullyOperational", 0, {Group("a", "raid5", 3), Group("b", "raid1", 2)}),
       {"md-a"}},
  };
  for (const auto& c : cases) EXPECT_EQ(EligibleScrubDevices(c.pool), c.want) << c.name;
}

TEST(ScrubEligibility, FrozenArraysAreTheRedundantOnesWhoseSyncIsFrozen) {
  auto pool = Pool("scrubbingPaused", 0,
                   {Group("a", "raid5", 3), Group("b", "raid1", 2), Group("c", "raid0", 2), Group("d", "raid5", 3, true)});
  auto frozen = FrozenDevicesForPool(pool, [](const std::string& dev) { return dev == "md-b" ? "idle" : "frozen"; });
  EXPECT_EQ(frozen, (std::vector<std::string>{"md-a"}));
}

}  // namespace
}  // namespace tavix::pkg::storage::lvm
