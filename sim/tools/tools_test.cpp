// The stand-in tools as the storage service runs them: through sudo, from the run's
// tools folder only.
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "pkg/storage/tools.h"
#include "sim/testing/sim.h"

namespace tavsim::tools {
namespace {

using boost::json::array;
using boost::json::object;
namespace storage = tavix::pkg::storage;

TEST(StandInTools, SmartCapabilityQuery) {
  object state{{"disks", array{object{{"id", "d1"}, {"slot", 1}, {"device", "sda"}},
                               object{{"id", "d2"}, {"slot", 2}, {"device", "sdb"}, {"selfTests", false}}}}};
  auto sim = testing::Sim::Start({.state = state});
  ASSERT_TRUE(sim) << sim.error().message();
  auto info = (*sim)->Ctl({{"cmd", "tools.info"}});
  ASSERT_TRUE(info) << info.error().message();
  storage::Tools tools({std::string(info->at("folder").as_string())});
  auto ctx = pellix::Context::Background();

  struct Case {
    std::string device;
    bool ok;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"/dev/sda", true, R"("self_tests_supported":true)"},
      {"/dev/sdb", true, R"("self_tests_supported":false)"},
      {"/dev/sdz", false, "No such device"},
  };
  for (const auto& c : cases) {
    auto out = tools.Combined(ctx, tools.Sudo("smartctl", {"-c", "-j", c.device}));
    EXPECT_EQ(out.status.has_value(), c.ok) << c.device;
    EXPECT_NE(out.text.find(c.want), std::string::npos) << out.text << (out.status ? "" : out.status.error().message());
    if (!c.ok) {
      EXPECT_NE(out.status.error().message().find("exit status 2"), std::string::npos);
    }
  }
  // A disk plugged later is known at once.
  ASSERT_TRUE((*sim)->Ctl({{"cmd", "disk.add"}, {"disk", object{{"id", "d3"}, {"device", "sdz"}}}}));
  EXPECT_TRUE(tools.Combined(ctx, tools.Sudo("smartctl", {"-c", "-j", "/dev/sdz"})).status);

  // The stand-in sudo runs nothing outside its folder.
  auto outside = tools.Combined(ctx, tools.Direct("sudo", {"/usr/sbin/smartctl", "-c", "-j", "/dev/sda"}));
  EXPECT_FALSE(outside.status);
  EXPECT_NE(outside.text.find("is not a tool of"), std::string::npos) << outside.text;
  EXPECT_TRUE((*sim)->Stop());
}

}  // namespace
}  // namespace tavsim::tools
