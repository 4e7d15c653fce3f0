// The firmware storage stand-in through the framework's storage manager.
#include <gtest/gtest.h>

#include "brevane/internal/storage/storage.h"
#include "pellix/testing/eventually.h"
#include "sim/testing/sim.h"

namespace tavsim::fwstorage {
namespace {

TEST(FirmwareStorageTest, SettingsStreamFollowsTheState) {
  auto sim = testing::Sim::Start();
  ASSERT_TRUE(sim) << sim.error().message();
  auto info = (*sim)->Ctl({{"cmd", "fwstorage.info"}});
  ASSERT_TRUE(info) << info.error().message();

  brevane::storage::StorageManager manager(
      nullptr, pellix::logger::Discard(),
      brevane::storage::Settings{.grpc_address = std::string(info->at("address").as_string()),
                                 .grpc_retry_interval = std::chrono::milliseconds(50)});
  manager.Connect();
  EXPECT_TRUE(pellix::testing::Eventually([&] { return manager.IsStorageConfigured() == std::optional<bool>(true); }));
  ASSERT_TRUE((*sim)->Ctl({{"cmd", "fwstorage.set"}, {"key", "isConfigured"}, {"value", false}}));
  EXPECT_TRUE(pellix::testing::Eventually([&] { return manager.IsStorageConfigured() == std::optional<bool>(false); }));

  // A restarted service is followed again.
  ASSERT_TRUE((*sim)->Ctl({{"cmd", "module.stop"}, {"name", "fwstorage"}}));
  ASSERT_TRUE((*sim)->Ctl({{"cmd", "fwstorage.set"}, {"key", "isConfigured"}, {"value", true}}));
  ASSERT_TRUE((*sim)->Ctl({{"cmd", "module.start"}, {"name", "fwstorage"}}));
  EXPECT_TRUE(pellix::testing::Eventually([&] { return manager.IsStorageConfigured() == std::optional<bool>(true); }));
  manager.Disconnect();
  auto stopped = (*sim)->Stop();
  EXPECT_TRUE(stopped) << stopped.error().message();
}

}  // namespace
}  // namespace tavsim::fwstorage
