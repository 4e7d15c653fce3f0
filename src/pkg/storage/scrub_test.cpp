// The scrub rules of a public pool record and the readers of the tools' scrub figures.
#include "pkg/storage/scrub.h"

#include <gtest/gtest.h>

namespace tavix::pkg::storage {
namespace {

// Each case goes through HasScrubStartableRaidGroup as a pool with a single group, so one field
// decides the answer. A raid1 pair is refused with no severity and accepted at "warning", while
// raid10 at "atRisk" stays refused. One raid5 member is too few, and a cache group is refused even
// with three.
TEST(ScrubRules, APublicPoolHasAStartableGroupByLevelMembersAndSeverity) {
  struct Case {
    std::string level;
    int members;
    bool cache;
    std::string severity;
    bool want;
  };
  const std::vector<Case> cases = {
      {"raid5", 3, false, "", true},     {"raid6", 4, false, "atRisk", true}, {"raid1", 2, false, "", false},
      {"raid1", 2, false, "warning", true}, {"raid10", 4, false, "atRisk", false}, {"raid5", 1, false, "", false},
      {"raid5", 3, true, "", false},
  };
  for (const auto& c : cases) {
    Pool p{.raid_groups = {{.is_ssd_cache = c.cache, .current_level = c.level, .member_count = c.members}},
           .bad_blocks_severity = c.severity};
    EXPECT_EQ(HasScrubStartableRaidGroup(p), c.want) << c.level << " " << c.members << " " << c.severity;
  }
}

TEST(ScrubRules, ToolFiguresAreReadOrRefusedClearly) {
  auto md = ParseScrubStat(R"({"discovered_mismatch_bytes": 4096, "uncorrectable_mismatch_bytes": 512})");
  ASSERT_TRUE(md);
  // Fields left out of the expected value are zero, so the comparison also checks that errors
  // stays 0.
  EXPECT_EQ(*md, (ScrubStats{.repaired = 4096, .uncorrectable = 512}));
  auto bad = ParseScrubStat("scrub: no such array");
  ASSERT_FALSE(bad);
  // Only the prefix is compared, so the rest of the message may change without breaking the test.
  EXPECT_TRUE(bad.error().message().starts_with("parse scrub-stat output: ")) << bad.error().message();

  auto zfs = ParseZFSScrubStat(R"({"tank": {"scan_stats": {"processed": 77, "errors": 3}}})", "tank");
  ASSERT_TRUE(zfs);
  EXPECT_EQ(*zfs, (ScrubStats{.repaired = 77, .errors = 3}));
  // The pool is there but has no scan_stats, which must be an error and not a result of zeros.
  auto never = ParseZFSScrubStat(R"({"tank": {"state": "ONLINE"}})", "tank");
  ASSERT_FALSE(never);
  EXPECT_EQ(never.error().message(), "pool tank or scan stats not found in tavstgcore output for scrub recovery");

  auto errors = ParseZFSPoolErrors(R"({"error_count": 2, "errlist": ["/tank/a", "/tank/b"]})");
  ASSERT_TRUE(errors);
  EXPECT_EQ(*errors, (ZFSPoolErrors{.error_count = 2, .paths = {"/tank/a", "/tank/b"}}));
  // A count of the wrong type is refused, not read as zero.
  EXPECT_FALSE(ParseZFSPoolErrors(R"({"error_count": "two"})"));
}

}  // namespace
}  // namespace tavix::pkg::storage
