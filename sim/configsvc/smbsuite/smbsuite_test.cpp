// The SMB exposure requests against the suite's own smbd (scripts/acl-smbd-suite): the
// simulator in its real-Samba mode restarts that server on loopback only, or on loopback
// and a second address of the suite's namespace, and reports its unit from the running
// process. Clients are Samba's own smbclient, logging in as root.
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "pellix/process/process.h"
#include "pellix/testing/eventually.h"
#include "sim/configsvc/realsamba.h"
#include "sim/testing/sim.h"
#include "tavix-drive-config/client/client.h"

namespace tavsim::configsvc {
namespace {

namespace fs = std::filesystem;

std::string FileText(const fs::path& p) {
  std::ifstream in(p);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class ExposureSuiteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* conf = std::getenv("TAVIX_ACL_SMB_CONF");
    if (conf == nullptr) GTEST_SKIP() << "runs under scripts/acl-smbd-suite";
    conf_ = conf;
    dir_ = fs::path(conf_).parent_path();
    std::ofstream(dir_ / "root.auth") << "username = root\npassword = " << std::getenv("TAVIX_ACL_SMB_ROOT") << "\n";
    auto sim = tavsim::testing::Sim::Start({.args = {"--configsvc-samba-conf", conf_}});
    ASSERT_TRUE(sim) << sim.error().message();
    sim_ = std::move(*sim);
    auto [client, st] = tavix::drive_config::client::NewClient("unix", sim_->Socket("configsvc"));
    ASSERT_TRUE(st) << st.error().message();
    client_ = client;
    for (const char* f : {"netns", "host-netns"}) saved_[f] = FileText(dir_ / f);
    // A test before this one in the same run may have ended the server.
    if (State() != "active") {
      // As the suite started it: with the WORM rename rule, when the suite has one.
      const std::string preload = SmbdPreload();
      pellix::process::Command cmd{.name = "smbd", .args = {"-D", "-s", conf_}};
      if (!preload.empty()) cmd = {.name = "env", .args = {"LD_PRELOAD=" + preload, "smbd", "-D", "-s", conf_}};
      auto child = pellix::process::Child::Start(cmd);
      ASSERT_TRUE(child) << child.error().message();
      ASSERT_TRUE(child->Wait(ctx_).Success());
      ASSERT_TRUE(pellix::testing::Eventually([&] { return List("127.0.0.1").first; }));
    }
  }
  void TearDown() override {
    for (const auto& [f, text] : saved_) std::ofstream(dir_ / f, std::ios::trunc) << text;
    if (sim_) (void)sim_->Stop();
  }

  // smbclient's share listing of the server at addr: its combined output, and whether it
  // succeeded.
  std::pair<bool, std::string> List(const std::string& addr) {
    pellix::process::Command cmd{.name = "smbclient",
                                 .args = {"-L", "//" + addr, "-A", (dir_ / "root.auth").string(), "-s", "/dev/null",
                                          "-m", "SMB3"}};
    auto done = pellix::process::Run(ctx_, cmd, pellix::process::Streams::kCombined);
    if (!done) return {false, done.error().message()};
    return {done->status.Success(), done->out};
  }
  void ExpectServes(const std::string& addr) {
    auto [ok, out] = List(addr);
    EXPECT_TRUE(ok) << addr << ": " << out;
    EXPECT_NE(out.find("IPC$"), std::string::npos) << addr << ": " << out;
  }
  void ExpectRefused(const std::string& addr) {
    auto [ok, out] = List(addr);
    EXPECT_FALSE(ok) << addr << ": " << out;
    EXPECT_NE(out.find("NT_STATUS_CONNECTION_REFUSED"), std::string::npos) << addr << ": " << out;
  }
  std::string State() {
    auto s = client_->ServiceState(ctx_, "smbd");
    EXPECT_TRUE(s) << s.error().message();
    return s ? *s : std::string();
  }
  bool InterfaceExists() {
    pellix::process::Command cmd{.name = "ip", .args = {"-o", "link", "show", "dev", std::string(kExternalInterface)}};
    auto done = pellix::process::Run(ctx_, cmd);
    return done && done->status.Success();
  }
  // The main server process, from its pid file.
  pid_t ServerPid() {
    std::string text = FileText(dir_ / "pid" / "smbd.pid");
    return text.empty() ? -1 : static_cast<pid_t>(std::stol(text));
  }

  std::string conf_;
  fs::path dir_;
  std::map<std::string, std::string> saved_;
  std::unique_ptr<tavsim::testing::Sim> sim_;
  std::shared_ptr<tavix::drive_config::client::Client> client_;
  pellix::Context ctx_ = pellix::WithTimeout(pellix::Context::Background(), std::chrono::seconds(240)).first;
};

// SMB on: clients of both addresses are served; SMB off: the second address refuses
// connections while loopback keeps serving; on again: both once more. A repeated request
// leaves the running server alone.
TEST_F(ExposureSuiteTest, ExposureSwitchesTheServersAddresses) {
  const std::string second(kExternalAddress);
  ExpectServes("127.0.0.1");
  EXPECT_EQ(State(), "active");

  ASSERT_TRUE(client_->SambaExposureExternal(ctx_));
  EXPECT_TRUE(InterfaceExists());
  ExpectServes("127.0.0.1");
  ExpectServes(second);
  EXPECT_EQ(State(), "active");
  const pid_t external_pid = ServerPid();
  ASSERT_TRUE(client_->SambaExposureExternal(ctx_));
  EXPECT_EQ(ServerPid(), external_pid) << "the same exposure again restarted the server";

  ASSERT_TRUE(client_->SambaExposureLoopback(ctx_));
  ExpectServes("127.0.0.1");
  ExpectRefused(second);
  EXPECT_EQ(State(), "active");
  const std::string conf = FileText(conf_);
  EXPECT_NE(conf.find("\ninterfaces = 127.0.0.1\n"), std::string::npos) << conf;
  EXPECT_NE(conf.find("\nbind interfaces only = yes\n"), std::string::npos) << conf;

  ASSERT_TRUE(client_->SambaExposureExternal(ctx_));
  ExpectServes("127.0.0.1");
  ExpectServes(second);
}

// A server the simulator restarts renames under the WORM rule as the suite's first one
// did: its environment preloads the suite's library, and nothing else of the simulator's.
TEST_F(ExposureSuiteTest, ARestartedServerKeepsTheWormRenameRule) {
  const char* named = std::getenv("TAVSIM_SMBD_PRELOAD");
  if (named == nullptr || *named == 0) GTEST_SKIP() << "the suite names no rename library";
  ASSERT_TRUE(client_->SambaExposureExternal(ctx_));
  ASSERT_TRUE(client_->SambaExposureLoopback(ctx_));
  ExpectServes("127.0.0.1");
  const pid_t pid = ServerPid();
  ASSERT_GT(pid, 0);
  std::vector<std::string> preloads;
  std::istringstream environ(FileText(fmt::format("/proc/{}/environ", pid)));
  for (std::string entry; std::getline(environ, entry, '\0');) {
    if (entry.starts_with("LD_PRELOAD=")) preloads.push_back(entry);
  }
  EXPECT_EQ(preloads, std::vector<std::string>{std::string("LD_PRELOAD=") + named});
}

// The unit follows the process: once the server has ended it reads "inactive", and an
// exposure request then only rewrites the configuration (the server is not started by it).
TEST_F(ExposureSuiteTest, TheUnitStateIsTheLiveProcess) {
  ASSERT_EQ(State(), "active");
  const pid_t pid = ServerPid();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_TRUE(pellix::testing::Eventually([&] { return State() == "inactive"; }));

  ASSERT_TRUE(client_->SambaExposureExternal(ctx_));
  EXPECT_EQ(State(), "inactive");
  const std::string conf = FileText(conf_);
  EXPECT_NE(conf.find(fmt::format("\ninterfaces = 127.0.0.1 {}\n", kExternalAddress)), std::string::npos) << conf;
  auto [ok, out] = List("127.0.0.1");
  EXPECT_FALSE(ok) << out;
}

// Network interfaces are made only in the suite's own namespace: a simulator that finds
// itself elsewhere (here: the suite's record names another namespace) refuses the external
// exposure and changes neither the interfaces nor the configuration.
TEST_F(ExposureSuiteTest, TheSecondAddressIsOnlyMadeInTheSuitesNamespace) {
  // An interface an earlier test of this run made goes first (with its peer, if any).
  (void)pellix::process::Run(ctx_, {.name = "ip", .args = {"link", "del", "dev", std::string(kExternalInterface)}});
  ASSERT_FALSE(InterfaceExists());
  const std::string conf_before = FileText(conf_);
  for (const std::string& recorded : {std::string("net:[1]"), std::string()}) {
    std::ofstream(dir_ / "netns", std::ios::trunc) << recorded;
    EXPECT_FALSE(client_->SambaExposureExternal(ctx_)) << "recorded namespace " << recorded;
    EXPECT_FALSE(InterfaceExists());
    EXPECT_EQ(FileText(conf_), conf_before);
  }
  // Its own namespace recorded as the one the suite was started from: refused as well.
  const std::string own = fs::read_symlink("/proc/self/ns/net").string();
  std::ofstream(dir_ / "netns", std::ios::trunc) << own << "\n";
  std::ofstream(dir_ / "host-netns", std::ios::trunc) << own << "\n";
  EXPECT_FALSE(client_->SambaExposureExternal(ctx_));
  EXPECT_FALSE(InterfaceExists());
  ExpectServes("127.0.0.1");
}

}  // namespace
}  // namespace tavsim::configsvc
