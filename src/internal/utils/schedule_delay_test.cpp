#include "internal/utils/schedule_delay.h"

#include <gtest/gtest.h>

namespace tavix::utils {
namespace {

TEST(ReplaceScheduleWithDelay, Table) {
  struct Case {
    std::string_view id;
    std::string_view want;
  };
  const std::vector<Case> cases{
      // N = 0: 60 s after midnight.
      {"00000000-0000-0000-0000-000000000000", "0 1 0 * * *"},
      // N = 2^48 - 1: r = 435, d = 495.
      {"00000000-0000-0000-0000-ffffffffffff", "15 8 0 * * *"},
      // Only the last six bytes count.
      {"ffffffff-ffff-ffff-ffff-000000000000", "0 1 0 * * *"},
      // N = 540: r = 540, d = 600, the latest time.
      {"00000000-0000-0000-0000-00000000021c", "0 10 0 * * *"},
      // N = 541: r = 0 again.
      {"00000000-0000-0000-0000-00000000021d", "0 1 0 * * *"},
      {"not-a-uuid", "@daily"},
      {"", "@daily"},
  };
  for (const auto& c : cases) EXPECT_EQ(ReplaceScheduleWithDelay(c.id), c.want) << c.id;
}

}  // namespace
}  // namespace tavix::utils
