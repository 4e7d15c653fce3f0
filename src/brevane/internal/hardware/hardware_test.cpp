#include "brevane/internal/hardware/hardware.h"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "brevane/internal/tavcore/fake/fake.h"

namespace brevane::hardware {
namespace {

TEST(HardwareManagerTest, KeepsTheDescriptionAndCallsTheHook) {
  tavcore::fake::FakeCore core;
  HardwareManager manager(&core, pellix::logger::Discard());
  manager.Subscribe();
  std::vector<std::int64_t> seen;
  manager.SetHook({.OnChanged = [&](const hardware::Hardware& h) { seen.push_back(h.SysID); }});
  ASSERT_TRUE(manager.Hardware());
  EXPECT_EQ(*manager.Hardware(), hardware::Hardware{});

  tavcore::system::Info info;
  info.hardware = boost::json::parse(R"({"sysid": 57872, "name": "Console", "firmwareVersion": "4.1", "isTavsys": true})");
  core.Publish(info);
  EXPECT_EQ(manager.Hardware()->SysID, 57872);
  EXPECT_EQ(manager.Hardware()->FWVersion, "4.1");
  EXPECT_TRUE(manager.Hardware()->IsTavsys);

  info.hardware = boost::json::parse(R"({"sysid": "e210"})");  // does not fit: an empty description
  core.Publish(info);
  EXPECT_EQ(*manager.Hardware(), hardware::Hardware{});
  EXPECT_EQ(seen, (std::vector<std::int64_t>{57872, 0}));

  manager.Unsubscribe();
  EXPECT_FALSE(manager.Hardware());
}

}  // namespace
}  // namespace brevane::hardware
