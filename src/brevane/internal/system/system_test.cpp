#include "brevane/internal/system/system.h"

#include <boost/uuid/string_generator.hpp>
#include <gtest/gtest.h>

namespace brevane::system {
namespace {

namespace tc = brevane::tavcore;

// A client whose system information and public feed the test sets.
class FakeCore final : public tc::TavCore {
 public:
  void Connect() override {}
  void Disconnect() override {}
  std::shared_ptr<tc::Outcome> SendYSP4Request(const yspv4::message::request::Request&, tc::RequestOptions) override {
    auto o = std::make_shared<tc::Outcome>();
    o->Put(pellix::Fail(tc::kNotConnected));
    return o;
  }
  std::optional<tc::system::Info> Info(const pellix::Context&) override { return info; }
  tc::system::Info SysInfoSnapshot() const override { return info; }
  pellix::Result<auth::User> GetUserById(const std::string&) override { return pellix::Fail(tc::kNotConnected); }
  pellix::Status SendEmail(const std::string&, const boost::json::value&) override { return pellix::Ok(); }
  pellix::Result<std::string> CreateSharedToken(const boost::json::value&) override { return std::string(); }
  pellix::Status RevokeSharedToken(const std::string&) override { return pellix::Ok(); }
  pellix::Status UpdateDevices(const std::string&, const std::vector<tc::Device>&) override { return pellix::Ok(); }
  pellix::Status RemoveDevice(const std::string&, const std::string&) override { return pellix::Ok(); }
  tc::Feed<System> SystemPublic() const override { return system; }
  tc::Feed<boost::json::value> Hardware() const override { return json; }
  tc::Feed<boost::json::value> Storage() const override { return json; }
  tc::Feed<boost::json::value> Network() const override { return json; }
  tc::Feed<boost::json::value> ClientNetwork() const override { return json; }
  tc::Feed<tc::system::Firmware> Firmware() const override { return nullptr; }
  tc::Feed<tc::ConsoleStatus> ConsoleStatusFeed() const override { return nullptr; }

  // Sets the information and publishes its public part, as the poll does.
  void Publish(tc::system::Info next) {
    info = std::move(next);
    system->Update(info.ToPublic());
  }

  tc::system::Info info;
  tc::Feed<System> system = pellix::observer::subject::New(System{});
  tc::Feed<boost::json::value> json = pellix::observer::subject::New(boost::json::value());
};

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
  info.hardware = boost::json::object{{"sysid", "e210"}};
  core_.Publish(info);
  EXPECT_EQ(manager_.ConsoleName(), "Console Model 2");
  info.hardware = boost::json::object{{"sysid", "ffff"}};
  core_.Publish(info);
  EXPECT_EQ(manager_.ConsoleName(), "");
}

}  // namespace
}  // namespace brevane::system
