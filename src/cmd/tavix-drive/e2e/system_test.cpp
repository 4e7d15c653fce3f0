// End to end: the system routes of the built daemon against tavsim's console: its model's
// specs and layout from the model table, the device summary for administrators only,
// the first-run flags that only switch on, and the statistics window's checks.
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "brevane/application/test_util.h"
#include "cmd/tavix-drive/e2e/drives_fixture_test.h"

namespace tavix::cmd {
namespace {

namespace json = boost::json;
using e2e::kMona;
using e2e::kUna;

class SystemE2E : public e2e::DrivesE2E {
 protected:
  SystemE2E() : DrivesE2E("e2e_system") {}
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(DrivesE2E::SetUp());
    const char* src = std::getenv("TAVIX_SOURCE_DIR");
    ASSERT_TRUE(src != nullptr) << "TAVIX_SOURCE_DIR is not set: run the tests through scripts/test";
    auto config = json::parse(brevane::application::testing::ReadFile(dir_ / "config.json")).as_object();
    config["modelProfiles"] = {{"path", (std::filesystem::path(src) / "configs" / "model-profiles.json").string()}};
    WriteConfig(config);
  }
};

TEST_F(SystemE2E, ConsoleFactsFlagsAndStatisticsWindow) {
  ASSERT_NO_FATAL_FAILURE(StartWithMonaAndUna("p1"));

  auto info = Http("GET", "/v1/systems/info", kUna);
  ASSERT_TRUE(info && info->status == 200) << (info ? info->body : info.error().message());
  const auto data = json::parse(info->body).at("data");
  EXPECT_EQ(data.at("console").at("sysId"), "61712");
  EXPECT_EQ(data.at("console").at("model"), "SIM-1");
  EXPECT_EQ(data.at("modelSpecs").at("storage").at("slotCount"), 4);
  EXPECT_EQ(data.at("deviceLayout").at("version"), "v1");
  EXPECT_EQ(data.at("features").at("storage").at("pool").at("supported"), true);
  EXPECT_EQ(data.at("version"), "0.1.0") << info->body;

  auto refused = Http("GET", "/v1/systems/device-info", kUna);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403) << refused->body;
  auto device = Http("GET", "/v1/systems/device-info", kMona);
  ASSERT_TRUE(device && device->status == 200) << (device ? device->body : device.error().message());
  EXPECT_EQ(json::parse(device->body).at("data").at("model"), "SIM-1");

  for (const char* body : {R"({"invoked": true})", R"({"invoked": false})"}) {
    auto put = Http("PUT", "/v1/settings/summary", kMona, body);
    ASSERT_TRUE(put && put->status == 200) << (put ? put->body : put.error().message());
  }
  auto summary = Http("GET", "/v1/settings/summary", kUna);
  ASSERT_TRUE(summary && summary->status == 200);
  EXPECT_EQ(json::parse(summary->body).at("data").at("invoked"), true);

  auto off = Http("PUT", "/v1/settings/preference", kMona, R"({"showHiddenFiles": false})");
  ASSERT_TRUE(off && off->status == 200);
  auto pref = Http("GET", "/v1/settings/preference", kUna);
  ASSERT_TRUE(pref && pref->status == 200);
  EXPECT_EQ(json::parse(pref->body).at("data").at("showHiddenFiles"), false);

  auto stats = Http("GET", "/v1/systems/storage-io-stats?start=0&end=3600&interval=90", kMona);
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->status, 400);
  EXPECT_NE(stats->body.find("interval must be multiple of minutes"), std::string::npos) << stats->body;
  auto series = Http("GET", "/v1/systems/storage-io-stats?start=0&end=120&interval=60", kMona);
  ASSERT_TRUE(series && series->status == 200) << (series ? series->body : series.error().message());
  EXPECT_EQ(json::parse(series->body).at("data").at("series").at("readKBPS"), json::parse("[null, null]"));
}

TEST_F(SystemE2E, FanProfileNetworkThroughputAndConnections) {
  ASSERT_NO_FATAL_FAILURE(StartWithMonaAndUna("5a2d6c1e-7b3f-4e8a-9c0d-1f2e3a4b5c6d"));
  auto fan = Http("GET", "/v2/systems/fan-control", kUna);
  ASSERT_TRUE(fan && fan->status == 200) << (fan ? fan->body : fan.error().message());
  EXPECT_EQ(json::parse(fan->body).at("availableProfiles"), json::parse(R"(["default", "quiet", "cooling"])"));
  auto refused = Http("PUT", "/v2/systems/fan-control", kUna, R"({"profile": "quiet"})");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403) << refused->body;
  auto wrong = Http("PUT", "/v2/systems/fan-control", kMona, R"({"profile": "Quiet"})");
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 400) << wrong->body;
  auto set = Http("PUT", "/v2/systems/fan-control", kMona, R"({"profile": "quiet"})");
  ASSERT_TRUE(set && set->status == 200) << (set ? set->body : set.error().message());
  EXPECT_EQ(json::parse(set->body), json::parse(R"({"profile": "quiet"})"));
  EXPECT_EQ(json::parse(Http("GET", "/v2/systems/fan-control", kUna)->body).at("currentProfile"), "quiet");

  // The network's throughput follows the host's counters (loopback and containers left out).
  ASSERT_TRUE(sim_->Ctl({{"cmd", "net.traffic"}, {"interface", "lo"}, {"rx", 1 << 30}}));
  auto first = Http("GET", "/v2/systems/network-io", kUna);
  ASSERT_TRUE(first && first->status == 200) << (first ? first->body : first.error().message());
  EXPECT_EQ(json::parse(first->body).at("receiveKBPS").to_number<double>(), 0.0) << first->body;
  bool moved = false;
  for (int i = 0; i < 100 && !moved; ++i) {
    ASSERT_TRUE(sim_->Ctl({{"cmd", "net.traffic"}, {"interface", "eth0"}, {"rx", 1 << 20}, {"tx", 1 << 10}}));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto got = Http("GET", "/v2/systems/network-io", kUna);
    ASSERT_TRUE(got && got->status == 200);
    moved = json::parse(got->body).at("receiveKBPS").to_number<double>() > 0;
  }
  EXPECT_TRUE(moved);

  auto connections = Http("GET", "/v2/systems/active-connections", kUna);
  ASSERT_TRUE(connections && connections->status == 200) << (connections ? connections->body : "");
  const auto counts = json::parse(connections->body).as_object();
  for (const char* key : {"web", "identity", "fileServices"}) EXPECT_TRUE(counts.contains(key)) << connections->body;
  auto device = Http("GET", "/v2/systems/device-info", kUna);
  ASSERT_TRUE(device && device->status == 200) << (device ? device->body : "");
  EXPECT_FALSE(json::parse(device->body).at("sfpAggregation").as_bool());
  auto io = Http("GET", "/v2/systems/storage-pool-io", kMona);
  ASSERT_TRUE(io);
  EXPECT_EQ(io->status, 400);
}

}  // namespace
}  // namespace tavix::cmd
