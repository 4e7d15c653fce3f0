/*
 * Checks the quota text and the settings parser on negative, zero, extreme and absent values.
 */
#include "internal/tvdc/helper/helper.h"

#include <gtest/gtest.h>

namespace tavix::tvdc::helper {
namespace {

// The last case has 28 digits, more than an int64 holds, so it passes only if the zeros are
// appended as text and not multiplied in.
TEST(QuotaFormat, Cases) {
  for (auto [gb, want] : std::vector<std::pair<std::int64_t, std::string>>{
           {-1, "none"}, {-5, "none"}, {0, "0"}, {1, "1000000000"}, {5, "5000000000"},
           {9223372036854775807, "9223372036854775807000000000"}}) {
    EXPECT_EQ(QuotaFormat(gb), want) << gb;
  }
}

// Goes through LoadConfig, so the process-wide settings keep these values for tests that run later
// in the same process. The absent "network" key is the one with a default other than empty or
// zero.
TEST(Settings, ReadFromSectionWithZeroDefaults) {
  auto cfg = brevane::application::Config::Parse(R"({"tvdc": {"driveUser": "tavixdrive", "driveUserId": 1001,
      "nfsUserId": -3, "rootDir": "/srv/root", "realtimeQuotaThrottleTime": "2s", "address": "/run/tvdc.sock"}})");
  ASSERT_TRUE(cfg);
  auto section = cfg->Section(kSection);
  ASSERT_TRUE(section);
  LoadConfig(*section);
  const auto& s = Get();
  EXPECT_EQ(s.drive_user, "tavixdrive");
  EXPECT_EQ(s.drive_user_id, 1001u);
  EXPECT_EQ(s.nfs_user_id, 0u) << "a value out of range reads as absent";
  EXPECT_EQ(s.drive_group_id, 0u);
  EXPECT_EQ(s.root_dir, "/srv/root");
  EXPECT_EQ(s.home_dir, "");
  EXPECT_EQ(s.realtime_quota_throttle_time, std::chrono::seconds(2));
  EXPECT_EQ(s.network, "unix");
  EXPECT_EQ(s.address, "/run/tvdc.sock");
}

}  // namespace
}  // namespace tavix::tvdc::helper
