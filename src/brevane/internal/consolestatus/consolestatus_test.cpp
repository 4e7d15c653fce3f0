#include "brevane/internal/consolestatus/consolestatus.h"

#include <gtest/gtest.h>

#include "brevane/internal/tavcore/fake/fake.h"

namespace brevane::consolestatus {
namespace {

namespace console = tavix::core::console::v1;

TEST(ConsoleStatusManagerTest, CopiesTheLatestStatusAndHandsChangesToTheHook) {
  tavcore::fake::FakeCore core;
  ConsoleStatusManager manager(&core, pellix::logger::Discard());
  manager.Subscribe();
  EXPECT_EQ(manager.ConsoleStatus().state(), console::STATE_UNSPECIFIED);
  EXPECT_FALSE(manager.ConsoleStatus().has_firmware_version());

  std::vector<console::State> seen;
  manager.SetHook({.OnChange = [&](const ConsoleStatus& s) { seen.push_back(s.state()); }});
  console::ConsoleStatusResponse next;
  next.set_state(console::STATE_RUNNING);
  next.set_has_active_user_session(true);
  core.console_status->Update(tavcore::ConsoleStatus(next));
  EXPECT_EQ(seen, std::vector<console::State>{console::STATE_RUNNING});

  auto copy = manager.ConsoleStatus();
  copy.set_state(console::STATE_RESETTING);
  EXPECT_EQ(manager.ConsoleStatus().state(), console::STATE_RUNNING);
  EXPECT_TRUE(manager.ConsoleStatus().has_active_user_session());

  manager.Unsubscribe();
  EXPECT_EQ(manager.ConsoleStatus().state(), console::STATE_UNSPECIFIED);
  next.set_state(console::STATE_UPDATING);
  core.console_status->Update(tavcore::ConsoleStatus(next));
  EXPECT_EQ(seen.size(), 1u);
}

}  // namespace
}  // namespace brevane::consolestatus
