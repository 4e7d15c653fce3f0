#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/tavix-drive/subsystems/remote_backup.h"

namespace tavix::cmd::subsystems {
namespace {

// A console configured without the remote-backup overview keys still serves windows
// within a month, as the snapshot overview does: with no built-in ceiling every overview
// naming a window would be refused.
TEST(RemoteBackupSettings, OverviewKeysHaveBuiltInValues) {
  struct Case {
    std::string name;
    std::string json;
    int past, future, max_past, max_future;
  };
  const std::vector<Case> cases = {
      {"nothing configured", "{}", 7, 30, 31, 31},
      {"an empty section", R"({"remoteBackup": {}})", 7, 30, 31, 31},
      {"an empty overview section", R"({"remoteBackup": {"scheduleOverview": {}}})", 7, 30, 31, 31},
      {"configured values win",
       R"({"remoteBackup": {"scheduleOverview": {"pastDays": 2, "futureDays": 3, "maxPastDays": 4, "maxFutureDays": 5}}})",
       2, 3, 4, 5},
  };
  for (const auto& c : cases) {
    auto cfg = brevane::application::Config::Parse(c.json);
    ASSERT_TRUE(cfg) << c.name;
    auto got = RemoteBackupSettings::From(*cfg);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(got->sched_overview_past, c.past) << c.name;
    EXPECT_EQ(got->sched_overview_future, c.future) << c.name;
    EXPECT_EQ(got->sched_overview_max_past, c.max_past) << c.name;
    EXPECT_EQ(got->sched_overview_max_future, c.max_future) << c.name;
  }
}

}  // namespace
}  // namespace tavix::cmd::subsystems
