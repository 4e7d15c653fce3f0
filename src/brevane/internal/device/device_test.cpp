/*
 * Runs the device manager against a fake core service that logs each call and can refuse it.
 * Recounts happen in the background, so the tests call WaitIdle before they read the counts. One
 * test follows the count through an unset, a working and a failing list; the other follows the
 * removed hook.
 */
#include "brevane/internal/device/device.h"

#include <algorithm>

#include <gtest/gtest.h>

namespace brevane::device {
namespace {

// Records what reaches the core service.
class Core final : public tavcore::DeviceListManager {
 public:
  pellix::Status RemoveDevice(const std::string& app, const std::string& mac) override {
    calls.push_back("remove " + app + " " + mac);
    if (mac == "refused") return pellix::Failf("websocket is not connected");
    return pellix::Ok();
  }
  pellix::Status UpdateDevices(const std::string& app, const std::vector<tavcore::Device>& devices) override {
    calls.push_back("update " + app + " " + std::to_string(devices.size()));
    // Every update fails, which shows that the recount does not depend on the request getting
    // through: the count of 0 still arrives.
    return pellix::Failf("websocket is not connected");
  }
  std::vector<std::string> calls;
};

TEST(DeviceManagerTest, RecountsTheApplicationsListAndSendsTheRequest) {
  Core core;
  // Filled by the recounts through a reference, so it is declared before the manager, whose
  // destructor stops them while the vector still exists.
  std::vector<std::int64_t> counts;
  auto memory = std::make_shared<pellix::logger::MemoryWriter>();
  Manager manager(pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, memory),
                  [&](std::int64_t n) { counts.push_back(n); }, core);
  ASSERT_TRUE(manager.GetDevices());
  EXPECT_TRUE(manager.GetDevices()->empty());

  // Without an operation the count is 0; the core's answer is returned as it is.
  auto sent = manager.UpdateDevices("drive", {{.Mac = "aa"}});
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), "websocket is not connected");
  manager.WaitIdle();
  EXPECT_EQ(counts, std::vector<std::int64_t>{0});

  // The list holds three devices and the request removes one: the count must be 3, taken from the
  // list and not from the request.
  manager.SetDeviceGetFn([] { return pellix::Result<std::vector<tavcore::Device>>(std::vector<tavcore::Device>(3)); });
  ASSERT_TRUE(manager.RemoveDevice("drive", "aa"));
  manager.WaitIdle();
  EXPECT_EQ(counts.back(), 3);

  manager.SetDeviceGetFn([] { return pellix::Result<std::vector<tavcore::Device>>(pellix::Failf("db down")); });
  ASSERT_TRUE(manager.RemoveDevice("drive", "bb"));
  manager.WaitIdle();
  // A list that cannot be read counts as 0 instead of keeping the earlier 3, and the error is
  // logged once.
  EXPECT_EQ(counts.back(), 0);
  auto lines = memory->Lines();
  EXPECT_EQ(std::ranges::count_if(lines, [](const std::string& l) { return l.find("failed to get devices: db down") != std::string::npos; }), 1);
  EXPECT_EQ(core.calls, (std::vector<std::string>{"update drive 1", "remove drive aa", "remove drive bb"}));
}

// A device the core service removed is forgotten by the hook (its pinned certificate
// goes); one whose removal failed is still known and kept.
TEST(DeviceManagerTest, TheRemovedHookHearsOfRemovedDevicesOnly) {
  Core core;
  Manager manager(pellix::logger::Discard(), [](std::int64_t) {}, core);
  ASSERT_TRUE(manager.RemoveDevice("drive", "aa:00:00:00:00:01"));  // no hook yet
  std::vector<std::string> removed;
  manager.SetRemovedHook([&](const std::string& mac) { removed.push_back(mac); });
  ASSERT_TRUE(manager.RemoveDevice("drive", "aa:00:00:00:00:02"));
  auto refused = manager.RemoveDevice("drive", "refused");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "websocket is not connected");
  manager.WaitIdle();
  // Neither the removal made before the hook was set nor the refused one is heard.
  EXPECT_EQ(removed, std::vector<std::string>{"aa:00:00:00:00:02"});
}

}  // namespace
}  // namespace brevane::device
