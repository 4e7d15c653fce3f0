#include "brevane/pkg/tavcore/device.h"

#include <boost/json/serialize.hpp>
#include <boost/json/value_from.hpp>
#include <gtest/gtest.h>

namespace brevane::tavcore {
namespace {

TEST(DeviceTest, JSONAndTextLeaveOutWhatIsNotSet) {
  struct Case {
    std::string name;
    Device device;
    std::string json;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"empty", {}, "{}", ""},
      {"mac only", {.Mac = "aa:bb"}, R"({"mac":"aa:bb"})", "mac[aa:bb]"},
      {"zero start-up time", {.Mac = "aa", .StartupTime = 0, .AdoptionTime = 7}, R"({"mac":"aa","adoptionTime":7})",
       "mac[aa] adoptionTime[7]"},
      {"records",
       {.UniqueID = "u",
        .UpdateAvailable = Updates{.Version = "2.0", .ReleaseNotesURL = "https://x"},
        .StartupTime = 12,
        .Metadata = tavcore::Metadata{.WifiExperience = 3, .Has24GHz = true},
        .Features = tavcore::Features{.HomeKit = true}},
       R"({"uniqueId":"u","updateAvailable":{"version":"2.0","releaseNotesURL":"https://x"},"startupTime":12,)"
       R"("metadata":{"wifiExperience":3,"has2_4GHz":true,"has5GHz":false},"features":{"homeKit":true}})",
       "uniqueId[u] updateAvailable &{Version:2.0 ReleaseNotesURL:https://x} startUptime[12] "
       "metadata &{WifiExperience:3 Has24GHz:true Has5GHz:false} features &{HomeKit:true}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(boost::json::serialize(boost::json::value_from(c.device)), c.json) << c.name;
    EXPECT_EQ(c.device.String(), c.text) << c.name;
  }
}

}  // namespace
}  // namespace brevane::tavcore
