#include "internal/model/system_info.h"

#include <gtest/gtest.h>

#include <boost/json/value_from.hpp>

#include <boost/json/serialize.hpp>

namespace tavix::model {
namespace {

using namespace std::chrono;

TEST(Scrubbing, MonthRules) {
  DataScrubbingSchedule every3{.frequency_months = 3, .start_date = "2024-03-15"};
  for (unsigned m : {3u, 6u, 9u, 12u}) EXPECT_TRUE(ActiveInMonth(every3, m)) << m;
  EXPECT_FALSE(ActiveInMonth(every3, 4));
  DataScrubbingSchedule every5{.frequency_months = 5};
  for (unsigned m : {1u, 6u, 11u}) EXPECT_TRUE(ActiveInMonth(every5, m)) << m;
  EXPECT_FALSE(ActiveInMonth(every5, 2));
  EXPECT_TRUE(ActiveInMonth({.frequency_months = 0}, 7));
  DataScrubbingSchedule bad{.frequency_months = 2, .start_date = "15/03/2024"};
  EXPECT_TRUE(ActiveInMonth(bad, 3));
  EXPECT_FALSE(ActiveInMonth(bad, 2));

  DataScrubbingSchedule s{.start_date = "2024-03-15"};
  Time midnight_taipei = Time{sys_days{2024y / 3 / 15}} - hours{8};
  EXPECT_FALSE(BeforeStartDate(s, midnight_taipei, hours{8}));
  EXPECT_TRUE(BeforeStartDate(s, midnight_taipei - microseconds{1}, hours{8}));
  EXPECT_FALSE(BeforeStartDate({}, midnight_taipei, hours{8}));
}

TEST(SystemAnswers, Renderings) {
  DiskSlot bare{.slot = 2, .state = "normal"};
  EXPECT_EQ(boost::json::serialize(bare.Brief()), R"({"slot":2,"state":"normal"})");
  DiskSlot full{.healthy = "good",
                .model = "M",
                .power_on_hours = 5,
                .rpm = 7200,
                .size = 1,
                .slot = 1,
                .state = "normal",
                .temperature = 30,
                .node = "sda",
                .reason = {"r"}};
  auto d = full.Detail();
  EXPECT_FALSE(d.contains("node"));
  EXPECT_EQ(d.at("powerOnHrs").as_int64(), 5);

  StatsTimeWindow w{.start = Time{seconds{100}} + microseconds{123900}, .interval = seconds{90}, .samples = 3};
  auto o = boost::json::value_from(w).as_object();
  EXPECT_DOUBLE_EQ(o.at("start").as_double(), 100.123);
  EXPECT_DOUBLE_EQ(o.at("interval").as_double(), 90);
  EXPECT_DOUBLE_EQ(
      boost::json::value_from(StatsTimeWindow{.interval = milliseconds{1500}}).as_object().at("interval").as_double(), 1.5);

  SystemInfo info;
  info.features = {{"drive", {{"worm", {true, ""}}, {"dataSync", {false, "E_X"}}}}};
  auto s = info.ToBrief()->as_object();
  EXPECT_TRUE(s.at("qxdb").is_null());
  EXPECT_TRUE(s.at("deviceLayout").is_null());
  EXPECT_EQ(boost::json::serialize(s.at("features")),
            R"({"drive":{"worm":{"supported":true},"dataSync":{"supported":false,"unsupportedCode":"E_X"}}})");
  StorageInfo st;
  EXPECT_FALSE(st.ToBrief()->as_object().contains("usage"));
  EXPECT_TRUE(st.ToDetail()->as_object().contains("usage"));
  EXPECT_EQ(CleanupObject(Cleanup{}).at("finishedAt").as_string(), "0001-01-01T00:00:00Z");

  DeviceInfo dev{.status = "7"};
  auto o2 = dev.ToBrief()->as_object();
  EXPECT_TRUE(o2.at("networkInterfaces").is_null());
  EXPECT_EQ(o2.at("status").as_string(), "7");
  EXPECT_EQ(boost::json::serialize(o2.at("memory")), R"({"free":0,"total":0,"available":0})");
  ServiceSettings ss{.network_interfaces = std::vector<NetworkInterface>{{.interface_type = "ethernet"}}};
  auto nic = ss.ToBrief()->as_object().at("networkInterfaces").as_array()[0].as_object();
  EXPECT_FALSE(nic.contains("address"));
  EXPECT_FALSE(nic.contains("mac"));
}

}  // namespace
}  // namespace tavix::model
