// The stand-in tools as the storage service runs them: through sudo, from the run's
// tools folder only.
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <chrono>
#include <thread>

#include "pellix/testing/eventually.h"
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
  // The tools folder belongs to this run, so its path is asked of the running simulator.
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
    // The status holds a value only for a run that succeeded. A disk without self-tests still
    // counts as one: smartctl exits 0 for sdb and says false in the JSON, while the unknown sdz
    // exits 2.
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
  // The expected text is printed only after realpath has resolved the path, so /usr/sbin/smartctl
  // has to exist on the machine that runs the test; for a missing path sudo says "no such tool"
  // instead.
  EXPECT_FALSE(outside.status);
  EXPECT_NE(outside.text.find("is not a tool of"), std::string::npos) << outside.text;
  EXPECT_TRUE((*sim)->Stop());
}

// smbstatus and smbcontrol pass on only what the daemon asks of the SMB server, through
// sudo -n, and run nothing without a real server in the run.
TEST(StandInTools, SambaToolsPassOnlyTheDaemonsRequests) {
  // No SMB server is set up here, so a request that passes the argument checks ends at the absent
  // samba.json.
  auto sim = testing::Sim::Start({});
  ASSERT_TRUE(sim) << sim.error().message();
  auto info = (*sim)->Ctl({{"cmd", "tools.info"}});
  ASSERT_TRUE(info) << info.error().message();
  const std::string folder(info->at("folder").as_string());
  storage::Tools tools({folder});
  auto ctx = pellix::Context::Background();
  struct Case {
    std::string tool;
    std::vector<std::string> args;
    std::string want;
  };
  // Arguments are checked before samba.json is opened, so the text tells how far a request came.
  // The first three pass the checks and stop at the missing server; the others stop earlier. "12a"
  // has a non-digit, "0" starts with a zero, and "Team\n[global]" fails at the newline, a control
  // character.
  const std::vector<Case> cases = {
      {"smbstatus", {"--json"}, "no SMB server in this simulator run"},
      {"smbcontrol", {"smbd", "close-share", "Team"}, "no SMB server in this simulator run"},
      {"smbcontrol", {"4242", "close-share", "Team Drive"}, "no SMB server in this simulator run"},
      {"smbstatus", {"--json", "-s", "/tmp/other.conf"}, "only --json is simulated"},
      {"smbstatus", {}, "only --json is simulated"},
      {"smbcontrol", {"smbd", "reload-config"}, "only <target> close-share <share> is simulated"},
      {"smbcontrol", {"smbd", "close-share", "Team", "extra"}, "only <target> close-share <share> is simulated"},
      {"smbcontrol", {"-s/tmp/other.conf", "close-share", "Team"}, "target is neither smbd nor a process id"},
      {"smbcontrol", {"12a", "close-share", "Team"}, "target is neither smbd nor a process id"},
      {"smbcontrol", {"0", "close-share", "Team"}, "target is neither smbd nor a process id"},
      {"smbcontrol", {"smbd", "close-share", "-s/tmp/other.conf"}, "invalid share name"},
      {"smbcontrol", {"smbd", "close-share", ""}, "invalid share name"},
      {"smbcontrol", {"smbd", "close-share", "Team\n[global]"}, "invalid share name"},
  };
  for (const auto& c : cases) {
    // The tool is named by its absolute path, and sudo drops the leading "-n" before it reads that
    // path.
    std::vector<std::string> argv = {"-n", folder + "/" + c.tool};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto out = tools.Combined(ctx, tools.Direct("sudo", argv));
    // Every case ends in failure, the well-formed ones too, so only the text below tells the
    // refusals apart.
    EXPECT_FALSE(out.status) << c.tool << " " << c.want;
    EXPECT_NE(out.text.find(c.want), std::string::npos) << c.tool << ": " << out.text;
  }
  EXPECT_TRUE((*sim)->Stop());
}

// The console finishes a cache change a moment after the tool returns; a cache removed
// in that moment stays removed, and one made anew keeps its own settings.
TEST(StandInTools, ALateCacheChangeDoesNotBringBackARemovedCache) {
  object state{{"pools", array{object{{"id", "p1"}, {"device", "/dev/vg1/lv1"}}}},
               {"disks", array{object{{"id", "c1"}, {"slot", 1}, {"device", "nvme0n1"}, {"cache", true}},
                               object{{"id", "c2"}, {"slot", 2}, {"device", "nvme1n1"}, {"cache", true}}}}};
  auto sim = testing::Sim::Start({.state = state});
  ASSERT_TRUE(sim) << sim.error().message();
  auto info = (*sim)->Ctl({{"cmd", "tools.info"}});
  ASSERT_TRUE(info) << info.error().message();
  storage::Tools tools({std::string(info->at("folder").as_string())});
  auto ctx = pellix::Context::Background();
  // Gives an empty string on success and the output plus the error otherwise, so a failed
  // comparison with "" shows the reason.
  auto run = [&](std::vector<std::string> argv) {
    auto out = tools.Combined(ctx, tools.Sudo("tavstackctl", std::move(argv)));
    return out.status ? std::string() : out.text + out.status.error().message();
  };
  // Gives the first cache object found among the pools. An empty object stands for no cache, and
  // also for a state that could not be fetched.
  auto cache = [&]() -> object {
    auto st = (*sim)->Ctl({{"cmd", "state.get"}});
    if (!st) return {};
    for (const auto& p : st->at("state").at("pools").as_array())
      if (const auto* c = p.as_object().if_contains("cache"); c && c->is_object()) return c->as_object();
    return {};
  };
  const std::string vol = "/dev/vg1/lv1";
  // The three commands follow each other without a wait, so that the late steps of the first two
  // are still due when the cache is removed.
  ASSERT_EQ(run({"add-cache", "--volume", vol, "--cache-mode", "writeback"}), "");
  ASSERT_EQ(run({"change-cache-policy", "--volume", vol, "--policy", "cleaner"}), "");
  ASSERT_EQ(run({"remove-cache", "--volume", vol}), "");
  // Both late steps (the first activation, the cleaner's write-back) fall in this wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_TRUE(cache().empty()) << boost::json::serialize(cache());
  // The mode differs from the first cache's "writeback", so settings carried over from the removed
  // cache would show in the checks below.
  ASSERT_EQ(run({"add-cache", "--volume", vol, "--cache-mode", "writethrough"}), "");
  // The new cache's own late step makes it active.
  ASSERT_TRUE(pellix::testing::Eventually([&] {
    // The key is looked for first, because at() throws when the cache or its state is not there
    // yet.
    auto c = cache();
    return c.contains("state") && c.at("state") == "active";
  })) << boost::json::serialize(cache());
  auto now = cache();
  ASSERT_FALSE(now.empty());
  EXPECT_EQ(now.at("mode").as_string(), "writethrough");
  // add-cache was given no policy, so this is the default one; "cleaner" here would come from the
  // removed cache.
  EXPECT_EQ(now.at("policy").as_string(), "smq");
  EXPECT_EQ(now.at("state").as_string(), "active");
  EXPECT_TRUE((*sim)->Stop());
}

}  // namespace
}  // namespace tavsim::tools
