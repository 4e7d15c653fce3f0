#include "brevane/internal/system/system.h"

#include <boost/uuid/string_generator.hpp>
#include <gtest/gtest.h>

#include "brevane/internal/tavcore/fake/fake.h"

namespace brevane::system {
namespace {

namespace tc = brevane::tavcore;

using FakeCore = tc::fake::FakeCore;

tc::system::Info Facts(std::string name, std::string tz, std::string device) {
  tc::system::Info info;
  info.name = std::move(name);
  info.timezone = std::move(tz);
  info.device_id = std::move(device);
  return info;
}

class SystemManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    manager_.Subscribe();
    manager_.SetHook(Hook{
        .OnTimezoneChanged = [this] { calls_.push_back("tz"); },
        .OnConsoleNameChanged = [this](const std::string& o, const std::string& n) { calls_.push_back("name " + o + ">" + n); },
        .OnRemoteAccessChanged = [this] { calls_.push_back("remote"); },
    });
  }

  FakeCore core_;
  SystemManager manager_{&core_, pellix::logger::Discard()};
  std::vector<std::string> calls_;
};

TEST_F(SystemManagerTest, FactsAreEmptyBeforeTheFirstReply) {
  EXPECT_EQ(manager_.ConsoleMac(), "");
  EXPECT_EQ(manager_.ConsoleName(), "");
  EXPECT_FALSE(manager_.IsSetup());
  EXPECT_FALSE(manager_.IsRemoteAccessEnabled());
  EXPECT_TRUE(manager_.Owner().id.is_nil());

  SystemManager without(nullptr, pellix::logger::Discard());
  without.Subscribe();
  EXPECT_EQ(without.ConsoleMac(), "");
  EXPECT_EQ(without.Uptime(), 0);
}

TEST_F(SystemManagerTest, QueriesReadTheLatestInformation) {
  auto info = Facts("Office", "UTC", "dev");
  info.mac = "02:00:00:00:00:01";
  info.is_setup = true;
  info.ssh = true;
  info.uptime = 12.5;
  info.owner.id = boost::uuids::string_generator()("5e8a2e60-7b4e-4c8a-9a57-0d6f3c1e2b11");
  core_.Publish(info);
  EXPECT_EQ(manager_.ConsoleMac(), "02:00:00:00:00:01");
  EXPECT_EQ(manager_.ConsoleName(), "Office");
  EXPECT_TRUE(manager_.IsSetup());
  EXPECT_TRUE(manager_.IsSSHEnabled());
  EXPECT_TRUE(manager_.IsRemoteAccessEnabled());
  EXPECT_EQ(manager_.Uptime(), 12.5);
  EXPECT_EQ(manager_.Owner(), info.owner);
}

TEST_F(SystemManagerTest, HooksSeeEachChangeOnceInOrder) {
  core_.Publish(Facts("A", "UTC", "dev"));
  EXPECT_TRUE(calls_.empty()) << "the first notification fires no hook";
  core_.Publish(Facts("B", "UTC", "dev"));
  core_.Publish(Facts("B", "UTC", "dev"));  // unchanged: no notification
  core_.Publish(Facts("C", "Europe/Zurich", "dev"));
  core_.Publish(Facts("C", "Europe/Zurich", ""));
  EXPECT_EQ(calls_, (std::vector<std::string>{"name A>B", "tz", "name B>C", "remote"}));
  EXPECT_FALSE(manager_.IsRemoteAccessEnabled());

  manager_.Unsubscribe();
  core_.Publish(Facts("D", "UTC", "x"));
  EXPECT_EQ(calls_.size(), 4u);
}

TEST_F(SystemManagerTest, NamelessConsolesShowTheirModel) {
  auto info = Facts("", "UTC", "");
  info.hardware = boost::json::object{{"sysid", 0xe210}};
  core_.Publish(info);
  EXPECT_EQ(manager_.ConsoleName(), "Console Model 2");
  info.hardware = boost::json::object{{"sysid", 0xe211}};
  core_.Publish(info);
  EXPECT_EQ(manager_.ConsoleName(), "");
}

}  // namespace
}  // namespace brevane::system
