// End to end: the built daemon against tavsim's core service and a test database: the
// console's facts reach the daemon, a changed fact reaches the system feed once, a
// request names its console user, and the daemon reconnects after the core restarts.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "brevane/application/test_util.h"
#include "cmd/tavix-drive/e2e/daemon_fixture_test.h"
#include "pellix/testing/eventually.h"
#include "pellix/testing/pgtest.h"
#include "pellix/testing/temp_dir.h"
#include "pellix/http/httptest/httptest.h"
#include "pellix/websocket/client/client.h"
#include "sim/core/state.h"
#include "sim/testing/sim.h"

namespace tavix::cmd {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using brevane::application::testing::ParseLogLine;
using brevane::application::testing::ReadFile;
using brevane::application::testing::SpawnIn;
using pellix::testing::Eventually;

constexpr auto kWait = 60s;
using e2e::kOwner;

class Ignore final : public pellix::websocket::client::MessageHandler {
 public:
  void Handle(int, std::string_view) override {}
};

class CoreServiceE2E : public e2e::DaemonE2E {
 protected:
  void SetUp() override {
    json::object config;
    ASSERT_NO_FATAL_FAILURE(Prepare("e2e", "trace", config));
    WriteConfig(config);
    ASSERT_NO_FATAL_FAILURE(Spawn());
  }

  // Messages of a topic's log that contain the text.
  std::vector<std::string> Logged(const std::string& topic, std::string_view text) const {
    std::istringstream in(ReadFile(dir_ / "logs" / (topic + ".log")));
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) {
      auto parsed = ParseLogLine(l);
      if (parsed && parsed->message.find(text) != std::string::npos) out.push_back(parsed->message);
    }
    return out;
  }

  // The last system information the daemon decoded, from its trace line.
  json::object LastInfo() const {
    auto lines = Logged("tavcore", "system info: ");
    if (lines.empty()) return {};
    return json::parse(lines.back().substr(lines.back().find('{'))).as_object();
  }

  std::int64_t InfoRequests() const { return sim_->Ctl({{"cmd", "tavcore.info"}})->at("infoRequests").as_int64(); }

};

TEST_F(CoreServiceE2E, FactsFeedsAndTheUserOfARequest) {
  // The console's facts: the start-up waits for the MAC address and the set-up state.
  ASSERT_TRUE(Eventually([&] { return !Logged("app", "console setup finished").empty(); }, kWait))
      << ReadFile(dir_ / "logs" / "app.log");
  auto info = LastInfo();
  EXPECT_EQ(info["mac"], "02:00:00:00:00:01");
  EXPECT_EQ(info["name"], "tavsim");
  EXPECT_EQ(info["isSetup"], true);
  EXPECT_EQ(info["owner"], (json::object{{"id", kOwner}}));

  // A changed console name reaches the system feed once, however often it is polled.
  ASSERT_TRUE(Eventually([&] { return Logged("systemManager", "System on changed.").size() == 1; }, kWait));
  ASSERT_TRUE(sim_->Ctl({{"cmd", "fact.set"}, {"key", "name"}, {"value", "Office"}}));
  ASSERT_TRUE(Eventually([&] { return Logged("systemManager", "System on changed.").size() == 2; }, kWait));
  const auto polls = InfoRequests();
  ASSERT_TRUE(Eventually([&] { return InfoRequests() >= polls + 2; }, kWait));
  EXPECT_EQ(Logged("systemManager", "System on changed.").size(), 2u);
  EXPECT_EQ(LastInfo()["name"], "Office");

  // A request of a console user carries that user: the internal websocket keeps the
  // client under the user's id; an unknown id gets no user.
  for (const auto& [id, key] : std::vector<std::pair<std::string, std::string>>{{kOwner, kOwner}, {"ghost", "unknown"}}) {
    auto client = pellix::websocket::client::New(fmt::format("ws://127.0.0.1:{}/api/ws", http_port_),
                                                 std::make_shared<Ignore>(), pellix::logger::Discard());
    client->Header()["X-UserId"] = id;
    std::jthread loop([&] { (void)client->Connect(); });
    EXPECT_TRUE(Eventually([&] { return !Logged("internal.wss", "register websocket client: " + key + "_").empty(); }, kWait))
        << id;
    client->Disconnect();
  }
  EXPECT_FALSE(Logged("http.auth", std::string("X-UserId: ") + kOwner).empty());
  auto requests = sim_->Ctl({{"cmd", "tavcore.requests"}})->at("requests").as_array();
  EXPECT_TRUE(std::ranges::any_of(requests, [](const json::value& r) {
    // HTTP requests to the core service are recorded beside its websocket calls, without an action.
    const auto* o = r.if_object();
    const auto* action = o ? o->if_contains("action") : nullptr;
    const auto* payload = o ? o->if_contains("payload") : nullptr;
    return action && payload && *action == "getUserById" && *payload == kOwner;
  }));
}

TEST_F(CoreServiceE2E, ReconnectsAfterTheCoreServiceRestarts) {
  ASSERT_TRUE(Eventually([&] { return LastInfo()["name"] == "tavsim"; }, kWait));
  ASSERT_TRUE(sim_->Ctl({{"cmd", "module.stop"}, {"name", "tavcore"}}));
  ASSERT_TRUE(Eventually([&] { return !Logged("tavcore", "websocket connect failed").empty(); }, kWait));
  ASSERT_TRUE(sim_->Ctl({{"cmd", "fact.set"}, {"key", "name"}, {"value", "Back"}}));
  // The module listens again on the ports it had; one of them may take a moment to be free
  // after the stop (a failed start leaves nothing half-started, so it is tried again).
  ASSERT_TRUE(Eventually([&] { return sim_->Ctl({{"cmd", "module.start"}, {"name", "tavcore"}}).has_value(); }, kWait));
  EXPECT_TRUE(Eventually([&] { return LastInfo()["name"] == "Back"; }, kWait)) << ReadFile(dir_ / "logs" / "tavcore.log");
}

// The internal listener's answers: the daemon's router, its caller guard, a row's own
// answer, the built-in console routes, and one request-log line and one histogram count
// per request.
TEST_F(CoreServiceE2E, DaemonRoutesGuardsAndRequestRecords) {
  ASSERT_TRUE(Eventually([&] { return !Logged("app", "console setup finished").empty(); }, kWait))
      << ReadFile(dir_ / "logs" / "app.log");
  const std::string base = fmt::format("http://127.0.0.1:{}", http_port_);
  using pellix::http::httptest::ClientOptions;
  ClientOptions owner{.headers = {{"X-UserId", kOwner}}};
  std::string long_path;
  while (long_path.size() < 3 * 1024) long_path += "/folder";
  struct Case {
    std::string name, method, path;
    ClientOptions opts;
    long status;
    std::string body;  // compared when not empty
    bool body_prefix = false;  // the body begins with `body`
  } cases[] = {
      {"unknown route", "GET", "/api/v2/no-such-route", owner, 404,
       R"({"err":{"msg":"route not found","code":"ErrNotFound"}})"},
      {"no X-UserId", "GET", "/api/v2/systems/disk-stats", {}, 401,
       R"({"err":{"msg":"Unauthorized","code":"ErrUnauthorized"}})"},
      {"unknown user", "GET", "/api/v2/systems/disk-stats", {.headers = {{"X-UserId", "2f1d3c4b-5a69-4788-99aa-bbccddeeff00"}}},
       401, ""},
      {"the row answers: no window asked", "GET", "/api/v2/systems/disk-stats", owner, 400,
       R"({"err":{"msg":"bad interval value","code":"ErrBadRequest"}})"},
      // Windows past what a clock time holds (the year 2262) are asked of the statistics
      // without overflowing a time; this daemon's database has no statistics tables, so
      // the query itself fails.
      {"a window centuries ahead", "GET", "/api/v2/systems/disk-stats?start=9223372036000000000&end=9223372036000000120&interval=60",
       owner, 500, R"({"err":{"msg":"Internal Server Error","code":"ErrInternalServerError"}})"},
      {"a window in the year 2300", "GET", "/api/v2/systems/disk-stats?start=10413792000&end=10413792120&interval=60", owner,
       500, R"({"err":{"msg":"Internal Server Error","code":"ErrInternalServerError"}})"},
      // The streaming and download rows are drive rows: the drive gate in front of them reads
      // the caller's account first, and this daemon's database has no users table, so that
      // read itself fails (a fault of ours, not an outage: the database is there). A 3 KiB
      // in-drive path still reaches the download row's gate.
      {"legacy streaming row", "GET", "/api/v1/streaming/mydrive/1.mp4/vod.m3u8", owner, 500,
       R"({"err":{"msg":"Internal Server Error","data":[],"metadata":{"error":"relation \"users\" does not exist)", true},
      {"3 KiB in-drive path reaches the legacy download row", "GET", "/api/v1/files" + long_path, owner, 500,
       R"({"err":{"msg":"Internal Server Error","data":[],"metadata":{"error":"relation \"users\" does not exist)", true},
      {"built-in console route keeps its own guard", "GET", "/api/tavcore/status", owner, 403, ""},
      {"built-in console route from the console", "GET", "/api/tavcore/status", {}, 200, ""},
  };
  for (const auto& c : cases) {
    auto got = pellix::http::httptest::Do(c.method, base + c.path, c.opts);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(got->status, c.status) << c.name << ": " << got->body << "\n" << ReadFile(dir_ / "logs" / "error.log");
    if (!c.body.empty() && c.body_prefix) {
      EXPECT_TRUE(got->body.starts_with(c.body)) << c.name << ": " << got->body;
    } else if (!c.body.empty()) {
      EXPECT_EQ(got->body, c.body) << c.name;
    }
  }
  // Stopped here, so the request log and the histogram dump are complete.
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ReadFile(dir_ / "stderr");
  std::istringstream log(ReadFile(dir_ / "logs" / "shttp.log"));
  int seen = 0;
  for (std::string l; std::getline(log, l);) {
    if (l.find("\"path\":\"/api/v2/systems/disk-stats") != std::string::npos) ++seen;
  }
  EXPECT_EQ(seen, 5);
  std::string dump = ReadFile(dir_ / "logs" / "metrics.txt");
  EXPECT_NE(dump.find(R"(http.server.request.duration_count{drive.route.matched=true,http.request.method="GET",)"
                      R"(http.response.status_code=400,http.route="/v2/systems/disk-stats"} 1)"),
            std::string::npos)
      << dump;
  EXPECT_NE(dump.find(R"(http.response.status_code=401,http.route="/v2/systems/disk-stats"} 2)"), std::string::npos) << dump;
  EXPECT_NE(dump.find(R"(http.server.request.duration_count{drive.route.matched=false,http.request.method="GET",)"
                      R"(http.response.status_code=404,http.route=""} 1)"),
            std::string::npos)
      << dump;
}

// A daemon that cannot start says why on its standard error, as its log does: whoever
// started it (a terminal, scripts/run, a service manager) reads the reason there.
class RefusedStartE2E : public e2e::DaemonE2E {};

TEST_F(RefusedStartE2E, TheReasonIsOnStandardError) {
  json::object config;
  ASSERT_NO_FATAL_FAILURE(Prepare("e2e_refused", "info", config));
  // Another program listens on the daemon's port already.
  const int taken = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(taken, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  socklen_t len = sizeof(addr);
  ASSERT_EQ(::getsockname(taken, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  config["http"] = {{"internal", {{"port", ntohs(addr.sin_port)}}}};
  WriteConfig(config);
  ASSERT_NO_FATAL_FAILURE(Spawn());
  int status = 0;
  ASSERT_EQ(::waitpid(pid_, &status, 0), pid_);
  pid_ = -1;
  ::close(taken);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << ExitReport(status);
  const std::string err = ReadFile(dir_ / "stderr");
  EXPECT_NE(err.find("tavix-drive: start internal HTTP server failed"), std::string::npos) << err;
  EXPECT_NE(err.find("Address already in use"), std::string::npos) << err;
}

}  // namespace
}  // namespace tavix::cmd
