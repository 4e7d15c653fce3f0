#include "brevane/internal/tavcore/system/info.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <gtest/gtest.h>

namespace brevane::tavcore::system {
namespace {

namespace json = boost::json;

TEST(SystemInfo, DecodesTheInfoReply) {
  auto info = Decode(json::parse(R"({
    "name": "Office", "mac": "00:11:22:33:44:55", "deviceId": "dev-1", "isSetup": true, "hasInternet": true,
    "uptime": 12.5, "memory": {"free": 1.9, "total": 8000, "available": -2.7},
    "cpu": {"currentload": 0.25, "temperature": 41},
    "hardware": {"sysid": "ea2c"}, "clientNetwork": [{"ip": "10.0.0.2"}],
    "firmware": {"token": "secret", "releaseChannel": "release"},
    "features": {"sharedTokens": true, "deviceList": {"ysp4Events": true}, "cloud": {"applicationEventsHttp": true}},
    "timezone": "Europe/Zurich", "owner": {"id": "5e8a2e60-7b4e-4c8a-9a57-0d6f3c1e2b11"},
    "ssh": true, "unknownKey": [1, 2], "sendDiagnostics": null
  })"));
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->name, "Office");
  EXPECT_EQ(info->mac, "00:11:22:33:44:55");
  EXPECT_TRUE(info->is_setup);
  EXPECT_EQ(info->memory, (Memory{1, 8000, -2}));
  EXPECT_EQ(info->cpu.temperature, 41);
  EXPECT_EQ(info->hardware, json::parse(R"({"sysid":"ea2c"})"));
  EXPECT_EQ(info->client_network.as_array().size(), 1u);
  EXPECT_EQ(info->firmware.token, "secret");
  EXPECT_TRUE(info->features.shared_tokens);
  EXPECT_TRUE(info->features.device_list.ysp4_events);
  EXPECT_TRUE(info->features.cloud.application_events_http);
  EXPECT_EQ(boost::uuids::to_string(info->owner.id), "5e8a2e60-7b4e-4c8a-9a57-0d6f3c1e2b11");
  EXPECT_TRUE(info->ssh);
  EXPECT_EQ(info->ToPublic(), (System{"Office", "Europe/Zurich", "dev-1"}));
}

TEST(SystemInfo, EmptyOwnerIsTheZeroUUID) {
  auto info = Decode(json::parse(R"({"owner": {"id": ""}})"));
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->owner.id.is_nil());
  EXPECT_EQ(*info, Info{});
}

TEST(SystemInfo, MisfitsFailTheDecoding) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"uptime": "12"})", "info.uptime: want a number, got a string"},
      {R"({"isSetup": 1})", "info.isSetup: want a boolean, got a number"},
      {R"({"memory": {"free": "1"}})", "info.memory.free: want a number, got a string"},
      {R"({"memory": [1]})", "info.memory: want an object, got a list"},
      {R"({"clientNetwork": {}})", "info.clientNetwork: want a list, got an object"},
      {R"({"owner": {"id": "not-a-uuid"}})", "info.owner.id: invalid UUID \"not-a-uuid\""},
      {R"([1])", "info: want an object, got a list"},
  };
  for (const auto& [payload, error] : cases) {
    auto info = Decode(json::parse(payload));
    ASSERT_FALSE(info) << payload;
    EXPECT_EQ(info.error().message(), error);
  }
}

TEST(SystemInfo, RedactedDropsTheFirmwareToken) {
  auto out = Redacted(json::parse(R"({"name":"n","firmware":{"token":"secret","releaseChannel":"rc"}})"));
  EXPECT_EQ(json::serialize(out), R"({"name":"n","firmware":{"releaseChannel":"rc"}})");
}

}  // namespace
}  // namespace brevane::tavcore::system
