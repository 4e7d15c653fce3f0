// End to end: the built daemon against tavsim (core service and message box) and a test
// database: the delayed lists run once the console reports itself set up, the message
// box delivers a user deletion, the internal websocket and gRPC servers answer, and a
// stop runs in order.
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "brevane/application/test_util.h"
#include "brevane/internal/service/grpc/grpc.h"
#include "brevane/pkg/util/rfc3339.h"
#include "pellix/testing/eventually.h"
#include "pellix/testing/held_port.h"
#include "pellix/testing/pgtest.h"
#include "pellix/websocket/client/client.h"
#include "sim/testing/sim.h"

namespace tavix::cmd::delayinit {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using pellix::testing::Eventually;
using brevane::application::testing::LogLine;
using brevane::application::testing::ParseLogLine;
using brevane::application::testing::ReadFile;
using brevane::application::testing::SpawnIn;

constexpr auto kWait = 60s;  // bound for conditions that normally hold within seconds

class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* build = std::getenv("TAVIX_BUILD_DIR");
    ASSERT_TRUE(build != nullptr) << "TAVIX_BUILD_DIR is not set: run the tests through scripts/test";
    binary_ = fs::path(build) / "bin" / "tavix-drive";
    char tmpl[] = "/tmp/tavix-console-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    auto db = pellix::testing::TestDatabase::Create("console");
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(*db);
    auto sim = tavsim::testing::Sim::Start();
    ASSERT_TRUE(sim) << sim.error().message();
    sim_ = std::move(*sim);
    auto core = sim_->Ctl({{"cmd", "tavcore.info"}});
    ASSERT_TRUE(core) << core.error().message();
    auto mb = sim_->Ctl({{"cmd", "msgbox.info"}});
    ASSERT_TRUE(mb) << mb.error().message();

    // The ports stay held (bound, not listening) for the test's life: the daemon's listeners
    // bind them with SO_REUSEADDR, and no other test's socket can be given them meanwhile.
    held_http_.emplace();
    held_grpc_.emplace();
    http_port_ = held_http_->port();
    grpc_port_ = held_grpc_->port();
    json::object config = brevane::application::testing::DaemonConfig(dir_, db_->dsn(), *core, "info", sim_->sandbox());
    auto storage = sim_->StorageConfig();
    ASSERT_TRUE(storage) << storage.error().message();
    config["storage"] = *storage;
    config["http"] = {{"internal", {{"port", http_port_}}}};
    config["grpc"] = {{"internal", {{"port", grpc_port_}}}};
    config["tvdc"] = {{"network", "unix"}, {"address", sim_->Socket("configsvc")}, {"driveUser", "tavix-drive"}};
    config["messageBox"] = {{"host", fmt::format("127.0.0.1:{}", mb->at("port").to_number<int>())}};
    std::ofstream(dir_ / "config.json") << json::serialize(config);
  }

  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    sim_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  void Spawn() {
    auto pid = SpawnIn(dir_, {binary_.string(), "-c", (dir_ / "config.json").string()});
    ASSERT_TRUE(pid) << pid.error().message();
    pid_ = *pid;
  }

  std::vector<LogLine> Lines(const std::string& topic) const {
    std::istringstream in(ReadFile(dir_ / "logs" / (topic + ".log")));
    std::vector<LogLine> out;
    for (std::string l; std::getline(in, l);) {
      if (auto parsed = ParseLogLine(l)) out.push_back(*parsed);
    }
    return out;
  }

  // The time of the first line of the topic that contains the text.
  std::optional<brevane::util::Time> Logged(const std::string& topic, std::string_view text) const {
    for (const auto& l : Lines(topic)) {
      if (l.message.find(text) != std::string::npos) return brevane::util::ParseRFC3339(l.time).value();
    }
    return std::nullopt;
  }

  std::string Logs() const { return ReadFile(dir_ / "logs" / "app.log") + ReadFile(dir_ / "stderr"); }

  std::size_t Feeds() const {
    auto info = sim_->Ctl({{"cmd", "msgbox.info"}});
    return info ? info->at("feeds").to_number<std::size_t>() : 0;
  }

  fs::path binary_, dir_;
  pid_t pid_ = -1;
  std::optional<pellix::testing::HeldPort> held_http_, held_grpc_;
  int http_port_ = 0, grpc_port_ = 0;
  std::unique_ptr<pellix::testing::TestDatabase> db_;
  std::unique_ptr<tavsim::testing::Sim> sim_;
};

class Ignore : public pellix::websocket::client::MessageHandler {
 public:
  void Handle(int, std::string_view) override {}
};

TEST_F(ConsoleTest, ConsoleSetUpConnectsTheMessageBoxAndTheStopRunsInOrder) {
  Spawn();
  // The console is set up: the after-setup list connects the message box.
  ASSERT_TRUE(Eventually([&] { return Feeds() == 1; }, kWait)) << Logs();
  EXPECT_TRUE(Logged("app", "tavcore connection established")) << Logs();
  EXPECT_TRUE(Logged("app", "delay init (after setup): message box"));
  EXPECT_TRUE(Logged("app", "Connecting message box manager..."));
  EXPECT_TRUE(Eventually([&] { return Logged("app", "delay init after console setup finished").has_value(); }, kWait));

  // A user deleted on the console reaches the daemon's broker.
  ASSERT_TRUE(sim_->Ctl({{"cmd", "user.add"}, {"user", {{"id", "3f6f1c2e-7a0b-4e57-9a7e-2b8f0c1d4e5a"}, {"username", "ann"}}}}));
  auto removed = sim_->Ctl({{"cmd", "user.remove"}, {"id", "3f6f1c2e-7a0b-4e57-9a7e-2b8f0c1d4e5a"}});
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_TRUE(Eventually([&] {
    return Logged("MessageBoxManager", "receive message, type: event, namespace: common:controller, name: user_delete") &&
           Logged("MessageBoxManager", "broker(user_delete) publish event");
  }, kWait));

  // The gRPC server answers its health check.
  auto health = brevane::service::grpc::CheckHealth(fmt::format("127.0.0.1:{}", grpc_port_), 10s);
  ASSERT_TRUE(health) << health.error().message();
  EXPECT_EQ(*health, "SERVING");

  // Web clients on the internal websocket are kept under keys of their console user (as
  // the core service resolves X-UserId), forwarded address and platform.
  ASSERT_TRUE(sim_->Ctl({{"cmd", "user.add"}, {"user", {{"id", "5b0d7e3a-1c2f-4a6b-8d9e-0f1a2b3c4d5e"}, {"username", "bo"}}}}));
  auto connect = [&](std::map<std::string, std::string> header) {
    auto client = pellix::websocket::client::New(fmt::format("ws://127.0.0.1:{}/api/ws", http_port_),
                                                 std::make_shared<Ignore>(), pellix::logger::Discard());
    client->Header() = std::move(header);
    return client;
  };
  auto anonymous = connect({{"X-Client-Platform", "e2e"}});
  auto signed_in = connect({{"X-UserId", "5b0d7e3a-1c2f-4a6b-8d9e-0f1a2b3c4d5e"}, {"X-Forwarded-For", "192.0.2.9"}, {"X-Client-Platform", "web"}});
  std::jthread anonymous_loop([&] { (void)anonymous->Connect(); });
  std::jthread signed_in_loop([&] { (void)signed_in->Connect(); });
  EXPECT_TRUE(Eventually([&] { return Logged("internal.wss", "register websocket client: unknown__e2e_").has_value(); }, kWait));
  EXPECT_TRUE(Eventually(
      [&] {
        return Logged("internal.wss", "register websocket client: 5b0d7e3a-1c2f-4a6b-8d9e-0f1a2b3c4d5e_192.0.2.9_web_").has_value();
      },
      kWait));
  anonymous->Disconnect();
  signed_in->Disconnect();

  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid_, &status, 0), pid_);
  pid_ = -1;
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  // HTTP servers, then the gRPC server, then the teardowns, then the end.
  std::vector<std::pair<std::string, std::string>> order = {
      {"app", "Received signal 'terminated', stopping server..."},
      {"app", "HTTP server shutdown finished"},
      {"grpc", "internal GRPC server shutdown started"},
      {"grpc", "internal GRPC server shutdown finished"},
      {"app", "Disconnecting message box manager..."},
      {"MessageBoxManager", "message box manager closed"},
      {"app", "Stopped!"},
  };
  std::optional<brevane::util::Time> last;
  for (const auto& [topic, text] : order) {
    auto at = Logged(topic, text);
    ASSERT_TRUE(at) << "missing: " << text << "\n" << Logs();
    if (last) {
      EXPECT_GE(*at, *last) << text;
    }
    last = at;
  }
  EXPECT_EQ(Lines("app").back().message, "Stopped!");
}

}  // namespace
}  // namespace tavix::cmd::delayinit
