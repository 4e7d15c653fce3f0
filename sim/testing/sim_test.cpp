// The frame of the simulator, driven through its control API as tests and the local
// run drive it.
#include "sim/testing/sim.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "sim/core/image.h"
#include "sim/testing/btrfs.h"

// Handed to posix_spawn below, so that the ctl child runs with the environment of the test. POSIX
// leaves the declaration to the program.
extern char** environ;

namespace tavsim::testing {
namespace {

using boost::json::object;

// ADD_FAILURE notes the failure but does not leave the test, and the caller then gets null. That
// is why callers follow with ASSERT_TRUE(sim) before they use the pointer.
std::unique_ptr<Sim> MustStart(Options options = {}) {
  auto sim = Sim::Start(std::move(options));
  if (!sim) ADD_FAILURE() << sim.error().message();
  return sim ? std::move(*sim) : nullptr;
}

// Ctl turns a reply without "ok": true into an error that carries the reply's own text, so the
// exact wording of a refusal can be compared here.
TEST(SimFrameTest, AnswersPingHelpAndReportsBadRequests) {
  auto sim = MustStart();
  ASSERT_TRUE(sim);
  auto help = sim->Ctl({{"cmd", "help"}});
  ASSERT_TRUE(help) << help.error().message();
  for (const char* name : {"ping", "state.get", "fact.set", "user.add", "pool.remove", "module.stop"}) {
    EXPECT_TRUE(help->at("commands").as_object().contains(name)) << name;
  }
  auto unknown = sim->Ctl({{"cmd", "no.such"}});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "unknown command no.such");
  auto missing = sim->Ctl({{"cmd", "user.remove"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "missing field \"id\"");
  auto no_value = sim->Ctl({{"cmd", "fact.set"}, {"key", "name"}});
  ASSERT_FALSE(no_value);
  EXPECT_EQ(no_value.error().message(), "missing field \"value\"");
}

TEST(SimFrameTest, RecordsAndFactsChangeTheState) {
  // The name starts as "first", so finding "renamed" at the end shows that fact.set replaced a
  // value that was there before.
  auto sim = MustStart({.state = object{{"console", object{{"name", "first"}}}}});
  ASSERT_TRUE(sim);
  ASSERT_TRUE(sim->Ctl({{"cmd", "fact.set"}, {"key", "name"}, {"value", "renamed"}}));
  ASSERT_TRUE(sim->Ctl({{"cmd", "user.add"}, {"user", object{{"id", "u1"}, {"name", "alice"}}}}));
  ASSERT_TRUE(sim->Ctl({{"cmd", "user.add"}, {"user", object{{"id", "u2"}, {"name", "bob"}}}}));
  ASSERT_TRUE(sim->Ctl({{"cmd", "user.update"}, {"id", "u1"}, {"fields", object{{"name", "alicia"}}}}));
  ASSERT_TRUE(sim->Ctl({{"cmd", "user.remove"}, {"id", "u2"}}));
  // The same request passed on the line before: a record that is gone already makes the command
  // fail instead of passing quietly.
  EXPECT_FALSE(sim->Ctl({{"cmd", "user.remove"}, {"id", "u2"}}));

  auto state = sim->Ctl({{"cmd", "state.get"}});
  ASSERT_TRUE(state);
  const auto& doc = state->at("state").as_object();
  EXPECT_EQ(doc.at("console").at("name"), "renamed");
  // Two users were added and u2 was removed, so one is left, at index 0, under the name
  // user.update gave it.
  ASSERT_EQ(doc.at("users").as_array().size(), 1u);
  EXPECT_EQ(doc.at("users").as_array()[0].at("name"), "alicia");
}

TEST(SimFrameTest, ModuleSetCommandsStoreInTheirSectionAndNeedAValue) {
  auto sim = MustStart();
  ASSERT_TRUE(sim);
  for (const char* module : {"identity", "configsvc", "tavcore", "fwstorage"}) {
    std::string cmd = std::string(module) + ".set";
    auto set = sim->Ctl({{"cmd", cmd}, {"key", "probe"}, {"value", object{{"n", 1}}}});
    EXPECT_TRUE(set) << cmd << ": " << set.error().message();
    auto missing = sim->Ctl({{"cmd", cmd}, {"key", "probe"}});
    ASSERT_FALSE(missing) << cmd;
    EXPECT_EQ(missing.error().message(), "missing field \"value\"") << cmd;
  }
  auto state = sim->Ctl({{"cmd", "state.get"}});
  ASSERT_TRUE(state);
  const auto& doc = state->at("state").as_object();
  for (const char* module : {"identity", "configsvc", "tavcore", "fwstorage"}) {
    const auto* section = doc.if_contains(module);
    ASSERT_TRUE(section != nullptr && section->is_object()) << module;
    // The parentheses around the object keep the commas inside its braces from splitting the
    // macro's arguments.
    EXPECT_EQ(section->as_object().at("probe"), (object{{"n", 1}})) << module;
  }
}

TEST(SimFrameTest, PoolsGetFoldersInsideTheSandboxOnly) {
  auto sim = MustStart();
  ASSERT_TRUE(sim);
  ASSERT_TRUE(sim->Ctl({{"cmd", "pool.add"}, {"pool", object{{"id", "p1"}, {"fsType", "zfs"}}}}));
  EXPECT_TRUE(std::filesystem::is_directory(sim->sandbox() + "/volume/p1"));
  // Three ways out of the sandbox: an id that climbs, a mount point elsewhere, and one that begins
  // with the sandbox's path but leaves it through "..".
  for (const auto& bad : {object{{"id", "../x"}}, object{{"id", "p2"}, {"mountPoint", "/tmp"}},
                          object{{"id", "p3"}, {"mountPoint", sim->sandbox() + "/../p3"}}}) {
    EXPECT_FALSE(sim->Ctl({{"cmd", "pool.add"}, {"pool", bad}})) << boost::json::serialize(bad);
  }
  // An update must keep to the same limit, or a pool could be added properly and moved out
  // afterwards.
  EXPECT_FALSE(sim->Ctl({{"cmd", "pool.update"}, {"id", "p1"}, {"fields", object{{"mountPoint", "/"}}}}));
}

TEST(SimFrameTest, CtlSubcommandPrintsTheReplyAndExitsByOutcome) {
  auto sim = MustStart();
  ASSERT_TRUE(sim);
  auto binary = BinaryPath();
  ASSERT_TRUE(binary);
  // Runs the binary as "ctl --dir DIR REQUEST" and gives its exit code and everything it wrote to
  // standard output.
  auto run = [&](const std::string& request) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    // argv takes writable char pointers, so the words are kept in local strings that outlive the
    // spawn.
    std::string ctl = "ctl", dir_flag = "--dir", dir = sim->dir(), req = request;
    char* argv[] = {binary->data(), ctl.data(), dir_flag.data(), dir.data(), req.data(), nullptr};
    pid_t pid = 0;
    EXPECT_EQ(::posix_spawn(&pid, binary->c_str(), &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string out;
    char buf[512];
    // read gives 0 once no write end of the pipe is open, so the parent closes its own before this
    // loop; otherwise the loop would wait forever. Reading before waitpid also keeps a child with
    // much output from blocking on a full pipe.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof(buf))) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return std::make_pair(WEXITSTATUS(status), out);
  };
  auto [ok_code, ok_out] = run(R"({"cmd":"ping"})");
  EXPECT_EQ(ok_code, 0);
  EXPECT_EQ(ok_out, "{\"ok\":true}\n");
  // A failed request still prints a reply; the exit code 1 is what tells a script about the
  // outcome.
  auto [bad_code, bad_out] = run("not json");
  EXPECT_EQ(bad_code, 1);
  EXPECT_NE(bad_out.find("\"ok\":false"), std::string::npos);
}

TEST(SimFrameTest, StopRemovesTheRunFolder) {
  auto sim = MustStart();
  ASSERT_TRUE(sim);
  // A copy, since dir() returns a reference to the string that Stop empties.
  std::string dir = sim->dir();
  ASSERT_TRUE(sim->Stop());
  EXPECT_FALSE(std::filesystem::exists(dir));
}

// Whether path is a mount point of this machine (from /proc/self/mountinfo).
bool Mounted(const std::string& path) {
  std::ifstream info("/proc/self/mountinfo");
  std::string line;
  while (std::getline(info, line)) {
    std::istringstream f(line);
    std::string w[5];
    for (auto& x : w) f >> x;
    // The fifth field is the mount point: "61 28 7:3 / /tmp/x rw" gives w[4] = "/tmp/x". The
    // kernel lists resolved paths and the comparison is exact, so a path with a symbolic link in
    // it has to be resolved first.
    if (w[4] == path) return true;
  }
  return false;
}

TEST(SimImagePoolTest, AnImagePoolIsARealBtrfsUntilItIsRemovedOrTheSimulatorStops) {
  if (auto why = core::ImagePoolsUnavailable(); !why.empty()) GTEST_SKIP() << "skipped: " << why;
  auto sim = MustStart();
  ASSERT_TRUE(sim);
  const std::string p1 = sim->sandbox() + "/volume/p1", p2 = sim->sandbox() + "/volume/p2";
  ASSERT_TRUE(sim->Ctl({{"cmd", "pool.add"}, {"pool", object{{"id", "p1"}, {"image", true}}}}));
  // 300 << 20 is 314572800 bytes, the file size expected of p2.img below.
  ASSERT_TRUE(sim->Ctl({{"cmd", "pool.add"}, {"pool", object{{"id", "p2"}, {"image", true}, {"imageBytes", 300 << 20}}}}));
  EXPECT_TRUE(IsBtrfs(p1));
  EXPECT_TRUE(IsBtrfs(p2));
  EXPECT_EQ(std::filesystem::file_size(sim->dir() + "/images/p2.img"), 300u << 20);
  // Only the kinds whose model lives on a Btrfs image may ask for one.
  EXPECT_FALSE(sim->Ctl({{"cmd", "pool.add"}, {"pool", object{{"id", "x"}, {"fsType", "ext4"}, {"image", true}}}}));
  EXPECT_FALSE(sim->Ctl({{"cmd", "pool.update"}, {"id", "p1"}, {"fields", object{{"image", false}}}}));

  // Removing a pool takes its image with it.
  ASSERT_TRUE(sim->Ctl({{"cmd", "pool.remove"}, {"id", "p2"}}));
  EXPECT_FALSE(Mounted(p2));
  EXPECT_FALSE(std::filesystem::exists(sim->dir() + "/images/p2.img"));

  // The stand-in deploy tool makes image pools while the console fact says so.
  ASSERT_TRUE(sim->Ctl({{"cmd", "fact.set"}, {"key", "poolImages"}, {"value", true}}));
  // Two disks, the least that raid1 accepts in the deploy below.
  for (int slot : {1, 2}) {
    ASSERT_TRUE(sim->Ctl({{"cmd", "disk.add"}, {"disk", object{{"id", fmt::format("d{}", slot)}, {"slot", slot}}}}));
  }
  auto deployed = sim->Ctl({{"cmd", "tools.run"}, {"tool", "tavstackctl"},
                            {"argv", boost::json::array{"deploy", "--disks", "1,2", "--level", "raid1"}}});
  ASSERT_TRUE(deployed) << deployed.error().message();
  // Ctl succeeds as soon as the tool was run; the tool's own outcome is the "exit" field and needs
  // its own check.
  ASSERT_EQ(deployed->at("exit"), 0) << boost::json::serialize(*deployed);
  auto pools = sim->Ctl({{"cmd", "state.get"}, {"section", "pools"}});
  ASSERT_TRUE(pools);
  std::string made;
  // p2 is gone by now, so the pool that is not p1 is the one deploy made; its id is a fresh UUID
  // that the test cannot know beforehand.
  for (const auto& p : pools->at("state").as_array()) {
    if (p.as_object().at("id") != "p1") made = std::string(p.as_object().at("id").as_string());
  }
  ASSERT_FALSE(made.empty());
  // Resolved while the folder exists: canonical fails on a missing path, and the path is needed
  // again after Stop has removed the folder.
  const std::string deployed_folder = std::filesystem::canonical(sim->sandbox() + "/volume/" + made).string();
  EXPECT_TRUE(IsBtrfs(deployed_folder));
  EXPECT_TRUE(Mounted(deployed_folder));

  const std::string first = std::filesystem::canonical(p1).string();
  ASSERT_TRUE(sim->Stop());
  EXPECT_FALSE(Mounted(first));
  EXPECT_FALSE(Mounted(deployed_folder));
}

}  // namespace
}  // namespace tavsim::testing
