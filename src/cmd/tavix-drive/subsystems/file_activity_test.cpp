#include "cmd/tavix-drive/subsystems/file_activity.h"

#include <gtest/gtest.h>

namespace tavix::cmd::subsystems {
namespace {

namespace app = brevane::application;

// The file-activity log is trimmed to its row cap out of the box: daily unless the
// configuration says otherwise, and not at all only when told so.
TEST(FileActivitySettingsTest, RetentionRunsDailyUnlessConfigured) {
  struct Case {
    const char* config;
    std::string schedule;
  };
  const Case cases[] = {
      {"{}", "@daily"},
      {R"({"fileActivity": {}})", "@daily"},
      {R"({"fileActivity": {"rowCap": 10}})", "@daily"},
      {R"({"fileActivity": {"retentionSchedule": "0 30 3 * * *"}})", "0 30 3 * * *"},
      {R"({"fileActivity": {"retentionSchedule": ""}})", ""},
  };
  for (const auto& c : cases) {
    auto root = app::Config::Parse(c.config);
    ASSERT_TRUE(root) << c.config;
    EXPECT_EQ(FileActivityRetentionSchedule(*root), c.schedule) << c.config;
  }
}

}  // namespace
}  // namespace tavix::cmd::subsystems
