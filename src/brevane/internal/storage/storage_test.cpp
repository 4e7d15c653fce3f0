#include "brevane/internal/storage/storage.h"

#include <algorithm>
#include <atomic>

#include <boost/json/parse.hpp>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "brevane/internal/tavcore/fake/fake.h"
#include "pellix/testing/eventually.h"
#include "tavix/firmware/storage/v1/api.grpc.pb.h"

namespace brevane::storage {
namespace {

namespace fw = tavix::firmware::storage::v1;

Space MakeSpace(std::string device, std::string health, std::string action) {
  Space s;
  s.Device = std::move(device);
  s.Health = std::move(health);
  s.Action = std::move(action);
  return s;
}

TEST(StorageReadinessTest, RuleByConsoleModel) {
  struct Case {
    std::int64_t sysid;
    Space space;
    bool srv;
    bool ready;
  };
  const std::vector<Case> cases = {
      {hardware::kModel1SysID, MakeSpace("md0", "health", "failed"), false, true},
      {hardware::kModel1SysID, MakeSpace("md3", "atrisk", "none"), true, false},
      {hardware::kModel2SysID, MakeSpace("md3", "atrisk", "repairing"), true, true},
      {hardware::kModel2SysID, MakeSpace("md3", "atrisk", "repairing"), false, false},
      {hardware::kModel3SysID, MakeSpace("md3", "health", "none"), true, true},
      {hardware::kModel3SysID, MakeSpace("md2", "health", "none"), true, false},
      {hardware::kModel3SysID, MakeSpace("md3", "health", "deleting"), true, false},
      {0x1234, MakeSpace("md3", "health", "none"), true, false},
  };
  for (const auto& c : cases) {
    Storage s{.Spaces = {c.space}};
    EXPECT_EQ(IsReady({.SysID = c.sysid}, s, [&](const std::string&) { return c.srv; }), c.ready)
        << std::hex << c.sysid << " " << c.space.Device << " " << c.space.Health << " " << c.space.Action << " srv " << c.srv;
  }
  EXPECT_FALSE(IsReady({.SysID = hardware::kModel1SysID}, std::nullopt, [](const std::string&) { return true; }));
}

TEST(StorageManagerTest, EveryChangeReportsReadinessThenTheChange) {
  tavcore::fake::FakeCore core;
  StorageManager manager(&core, pellix::logger::Discard(), std::nullopt, [](const std::string&) { return true; });
  manager.Subscribe();
  EXPECT_FALSE(manager.Storage());
  EXPECT_FALSE(manager.IsStorageReady());
  EXPECT_FALSE(manager.IsStorageConfigured());
  std::vector<std::string> calls;
  manager.SetHook({.OnStorageReady = [&](const Storage&) { calls.push_back("ready"); },
                   .OnStorageNotReady = [&](const Storage&) { calls.push_back("not ready"); },
                   .OnStorageChanged = [&](const Storage& s) { calls.push_back("changed " + std::to_string(s.Spaces.size())); }});

  tavcore::system::Info info;
  info.hardware = boost::json::object{{"sysid", hardware::kModel1SysID}};
  info.tav_storage = boost::json::parse(R"({"disks": [{"slot": 1, "size": 4000}], "space": [{"device": "md0", "health": "health"}]})");
  core.Publish(info);
  ASSERT_TRUE(manager.Storage());
  EXPECT_EQ(manager.Storage()->Disks[0].Size, 4000);
  EXPECT_TRUE(manager.IsStorageReady());

  info.tav_storage = boost::json::parse(R"({"space": [{"device": "md0", "health": "degraded"}]})");
  core.Publish(info);
  info.tav_storage = boost::json::parse(R"({"space": "none"})");  // does not fit: an empty summary
  core.Publish(info);
  EXPECT_EQ(calls, (std::vector<std::string>{"ready", "changed 1", "not ready", "changed 1", "not ready", "changed 0"}));

  manager.Unsubscribe();
  EXPECT_FALSE(manager.Storage());
}

// The firmware storage service: one settings message, then the end of the stream.
class FirmwareStorage final : public fw::StorageAPI::Service {
 public:
  grpc::Status StorageSettings(grpc::ServerContext*, const fw::StorageSettingsRequest*,
                               grpc::ServerWriter<fw::StorageSettingsResponse>* writer) override {
    ++streams;
    fw::StorageSettingsResponse msg;
    (void)writer->Write(msg);  // without is_configured: nothing learnt
    msg.mutable_is_configured()->set_value(true);
    (void)writer->Write(msg);
    return grpc::Status::OK;
  }
  std::atomic<int> streams{0};
};

TEST(StorageManagerTest, SettingsStreamIsFollowedAndReopened) {
  FirmwareStorage service;
  int port = 0;
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&service);
  auto server = builder.BuildAndStart();
  ASSERT_NE(port, 0);

  auto memory = std::make_shared<pellix::logger::MemoryWriter>();
  tavcore::fake::FakeCore core;
  StorageManager manager(&core, pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, memory),
                         Settings{.grpc_address = "127.0.0.1:" + std::to_string(port), .grpc_retry_interval = std::chrono::milliseconds(20)});
  EXPECT_FALSE(manager.IsStorageConfigured());
  manager.Connect();
  EXPECT_TRUE(pellix::testing::Eventually([&] { return service.streams >= 2; }));
  ASSERT_TRUE(manager.IsStorageConfigured());
  EXPECT_TRUE(*manager.IsStorageConfigured());
  manager.Disconnect();
  auto lines = memory->Lines();
  EXPECT_TRUE(std::ranges::any_of(
      lines, [](const std::string& l) { return l.find("observe storage settings error: end of stream") != std::string::npos; }));
  server->Shutdown();
}

}  // namespace
}  // namespace brevane::storage
