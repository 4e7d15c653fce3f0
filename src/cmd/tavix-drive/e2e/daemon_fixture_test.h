// For end-to-end tests of the built daemon: a sandbox folder, a throwaway database,
// tavsim whose console has the owner "olga", and a daemon configuration pointing at
// them; the daemon runs as a child process and must exit cleanly when stopped.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pellix/testing/udp_port.h"
#include "brevane/application/test_util.h"
#include "pellix/testing/held_port.h"
#include "pellix/testing/pgtest.h"
#include "pellix/testing/temp_dir.h"
#include "pkg/auth/rs256/rs256.h"
#include "sim/core/state.h"
#include "sim/testing/sim.h"

namespace tavix::cmd::e2e {

inline constexpr const char* kOwner = "5e8a2e60-7b4e-4c8a-9a57-0d6f3c1e2b11";

using pellix::testing::FreeUDPPort;

class DaemonE2E : public ::testing::Test {
 protected:
  // Makes the database (named after db_name), starts tavsim and fills config with the
  // daemon's configuration at log_level: its storage and a free internal HTTP port
  // (http_port_). Call under ASSERT_NO_FATAL_FAILURE.
  void Prepare(const char* db_name, const char* log_level, boost::json::object& config) {
    const char* build = std::getenv("TAVIX_BUILD_DIR");
    ASSERT_TRUE(build != nullptr) << "TAVIX_BUILD_DIR is not set: run the tests through scripts/test";
    binary_ = std::filesystem::path(build) / "bin" / "tavix-drive";
    dir_ = tmp_.path();
    auto db = pellix::testing::TestDatabase::Create(db_name);
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(*db);

    boost::json::object state = tavsim::core::DefaultState();
    state["users"] =
        boost::json::array{boost::json::object{{"id", kOwner}, {"username", "olga"}, {"isOwner", true}}};
    auto sim = tavsim::testing::Sim::Start({.state = std::move(state), .args = sim_args_});
    ASSERT_TRUE(sim) << sim.error().message();
    sim_ = std::move(*sim);
    auto core = sim_->Ctl({{"cmd", "tavcore.info"}});
    ASSERT_TRUE(core) << core.error().message();

    // The port stays held (bound, not listening) for the test's life: the daemon's listener
    // binds it with SO_REUSEADDR, and no other test's socket can be given it meanwhile.
    held_http_.emplace();
    http_port_ = held_http_->port();
    config = brevane::application::testing::DaemonConfig(dir_, db_->dsn(), *core, log_level, sim_->sandbox());
    auto storage = sim_->StorageConfig();
    ASSERT_TRUE(storage) << storage.error().message();
    config["storage"] = *storage;
    config["http"] = {{"internal", {{"port", http_port_}}}};
    // A console always has its configuration service (the SID mapper reads the machine's SID
    // from it at start).
    config["tvdc"] = {{"network", "unix"}, {"address", sim_->Socket("configsvc")}, {"driveUser", "tavix-drive"}};
    // The pools' authorisation tokens: a key pair of the test's own, made here.
    const auto keys = dir_ / "encryption";
    auto made = auth::rs256::EnsureKeyPair((keys / "token-public.pem").string(), (keys / "token-private.pem").string());
    ASSERT_TRUE(made) << made.error().message();
    auto& encryption = config["encryption"].as_object();
    encryption["accessToken"] = {{"expiration", "10m"},
                                 {"privateKey", (keys / "token-private.pem").string()},
                                 {"publicKey", (keys / "token-public.pem").string()}};
    encryption["password"] = {{"dir", ".encryption/keys"}};
    encryption["kvstore"] = {{"dir", (keys / "kvstore").string()}};
    encryption["cache"] = {{"enable", true}};
  }

  // Points the daemon's discovery and adoption at tavsim's network devices (docs/tavsim.md)
  // on a free UDP port of its own (discovery_port_), and the devices' beacons at that port.
  // Call after Prepare, under ASSERT_NO_FATAL_FAILURE.
  void UseSimDevices(boost::json::object& config) {
    discovery_port_ = FreeUDPPort();
    ASSERT_GT(discovery_port_, 0);
    auto info = sim_->Ctl({{"cmd", "devices.info"}});
    ASSERT_TRUE(info) << info.error().message();
    config["adoption"] = {{"enable", true},
                          {"maxInterfaces", 1},
                          {"discoveryPort", discovery_port_},
                          {"discoveryRequestAddress", info->at("discoveryAddress")},
                          {"devicePort", info->at("adoptionPort")},
                          {"controllerAddress", info->at("controllerAddress")}};
    auto to = sim_->Ctl({{"cmd", "devices.announce"}, {"to", fmt::format("127.0.0.1:{}", discovery_port_)}});
    ASSERT_TRUE(to) << to.error().message();
  }

  // Points the daemon's cloud storage, drive-cloud reports and object store at tavsim's
  // cloud stand-in (docs/tavsim.md), with the console as its host `host_id`: seeds the host
  // there and the same device id and token in the core service's cloud status. Keeps the
  // other keys of an "xqsBackup" section already in `config`. Call after Prepare, under
  // ASSERT_NO_FATAL_FAILURE.
  void UseSimCloud(boost::json::object& config, const std::string& host_id = "dev-sim",
                   const std::string& token = "device-token-sim") {
    auto info = sim_->Ctl({{"cmd", "cloud.info"}});
    ASSERT_TRUE(info) << info.error().message();
    const boost::json::value root = info->at("root");
    auto seeded = sim_->Ctl({{"cmd", "cloud.seed"}, {"hostId", host_id}, {"deviceToken", token}});
    ASSERT_TRUE(seeded) << seeded.error().message();
    auto set = sim_->Ctl({{"cmd", "tavcore.set"},
                          {"key", "cloudStatus"},
                          {"value", {{"deviceId", host_id}, {"deviceAuth", token}, {"env", "production"}}}});
    ASSERT_TRUE(set) << set.error().message();
    config["cloudStorage"] = {{"apiBaseURL", root}};
    config["driveCloud"] = {{"baseURL", root}};
    if (!config["xqsBackup"].is_object()) config["xqsBackup"] = boost::json::object();
    auto& xqs = config["xqsBackup"].as_object();
    if (!xqs["cloud"].is_object()) xqs["cloud"] = boost::json::object();
    xqs["cloud"].as_object()["standInAuthorizeURL"] = root;
  }

  void WriteConfig(const boost::json::object& config) {
    std::ofstream(dir_ / "config.json") << boost::json::serialize(config);
  }

  // Starts the daemon on the written configuration.
  void Spawn() {
    auto pid = brevane::application::testing::SpawnIn(dir_, {binary_.string(), "-c", (dir_ / "config.json").string()});
    ASSERT_TRUE(pid) << pid.error().message();
    pid_ = *pid;
  }

  // Stops the daemon (if it runs) and checks that it exits cleanly.
  void StopDaemon() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ExitReport(status);
  }

  // How the daemon ended and what it wrote to stderr, for a failed clean-exit check.
  std::string ExitReport(int status) const {
    std::string how = WIFEXITED(status)     ? fmt::format("exit status {}", WEXITSTATUS(status))
                      : WIFSIGNALED(status) ? fmt::format("killed by signal {} ({})", WTERMSIG(status),
                                                          ::strsignal(WTERMSIG(status)))
                                            : fmt::format("wait status {}", status);
    return how + "\nstderr:\n" + brevane::application::testing::ReadFile(dir_ / "stderr");
  }

  // Every thread's stack of the running daemon (through gdb, bounded to a minute), for the
  // message of a wait that ran out: a stalled step shows where it waits.
  std::string Stacks() const {
    if (pid_ <= 0) return "no daemon running";
    const std::string cmd =
        fmt::format("timeout 60 gdb -q -batch -p {} -ex 'thread apply all bt' 2>&1", static_cast<long>(pid_));
    std::string out = "daemon stacks:\n";
    if (FILE* f = ::popen(cmd.c_str(), "r")) {
      char buf[4096];
      for (std::size_t n; (n = std::fread(buf, 1, sizeof(buf), f)) > 0;) out.append(buf, n);
      ::pclose(f);
    }
    return out;
  }

  // The message-box events the daemon posted to the core service, by name (and holding
  // `text` when given); -1 when tavsim does not answer.
  int Posted(std::string_view name, std::string_view text = "") {
    auto reply = sim_->Ctl({{"cmd", "tavcore.requests"}});
    if (!reply) return -1;
    int n = 0;
    for (const auto& r : reply->at("requests").as_array()) {
      const auto* o = r.if_object();
      const auto* path = o ? o->if_contains("path") : nullptr;
      if (path == nullptr || *path != "/mb/pub") continue;
      const std::string body = boost::json::serialize(o->at("body"));
      n += body.find(fmt::format("\"{}\"", name)) != std::string::npos && body.find(text) != std::string::npos ? 1 : 0;
    }
    return n;
  }

  // The mails of one template the daemon asked the core service to send, oldest first.
  std::vector<boost::json::object> Mails(std::string_view type) {
    std::vector<boost::json::object> out;
    auto got = sim_->Ctl({{"cmd", "tavcore.requests"}});
    if (!got) return out;
    for (const auto& r : got->at("requests").as_array()) {
      const auto& o = r.as_object();
      const auto* action = o.if_contains("action");
      if (action == nullptr || *action != "sendEmail") continue;
      const auto& m = o.at("payload").at("message").as_object();
      if (m.at("messageType").as_string() == type) out.push_back(m);
    }
    return out;
  }

  void TearDown() override {
    StopDaemon();
    sim_.reset();
  }

  // More arguments of tavsim (its real-Samba mode, say), set before Prepare.
  std::vector<std::string> sim_args_;
  pellix::testing::TempDir tmp_{"tavix-e2e"};
  std::filesystem::path binary_, dir_;
  pid_t pid_ = -1;
  int http_port_ = 0;
  int discovery_port_ = 0;  // UseSimDevices
  std::optional<pellix::testing::HeldPort> held_http_;
  std::unique_ptr<pellix::testing::TestDatabase> db_;
  std::unique_ptr<tavsim::testing::Sim> sim_;
};

}  // namespace tavix::cmd::e2e
