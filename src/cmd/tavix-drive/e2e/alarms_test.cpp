// End to end: the daemon's alarms on the simulator's alarm manager. The first start on a
// set-up console uploads the manifest and resets the default alarms once; a manager's
// reset names the administrators; a disk at risk is reported, the console calls back,
// and the drive administrators who chose e-mail are mailed through the core service.
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "brevane/application/test_util.h"
#include "cmd/tavix-drive/e2e/drives_fixture_test.h"
#include "pellix/testing/eventually.h"

namespace tavix::cmd {
namespace {

using namespace std::chrono_literals;
using brevane::application::testing::ReadFile;
using pellix::testing::Eventually;
namespace json = boost::json;

// The fixture points the daemon's configuration at the simulator's alarm endpoints before any
// daemon runs, and the test then drives one daemon through a start, a manager's reset, a disk
// warning and a restart. Evidence comes from the simulator's request record, the daemon's log
// files and its database. The request record is cumulative and outlives the daemon, so the
// expected counts build on earlier steps and the order of the steps matters.
constexpr const char* kMax = "5a6b7c8d-9e0f-4a1b-8c2d-3e4f5a6b7c8d";

class AlarmsE2E : public e2e::DrivesE2E {
 protected:
  AlarmsE2E() : DrivesE2E("e2e_alarms") {}

  // Runs after the base set-up because it edits the config.json found there, and before the test
  // starts the daemon, which is launched with the rewritten file.
  void SetUp() override {
    DrivesE2E::SetUp();
    auto core = sim_->Ctl({{"cmd", "tavcore.info"}});
    ASSERT_TRUE(core) << core.error().message();
    auto config = json::parse(ReadFile(dir_ / "config.json")).as_object();
    // The tavcore section must already be an object: as_object throws on the null that operator[]
    // inserts for a missing key.
    config["tavcore"].as_object()["alarmAddress"] = core->at("alarmAddress");
    config["alarm"] = {{"manifestPath", std::string(TAVIX_SOURCE_DIR) + "/configs/alarm-manifest.json"},
                       {"userAPIAddress", "http://" + std::string(core->at("alarmUserAddress").as_string()) + "/api"}};
    WriteConfig(config);
    // The simulator calls back directly on the loopback address, without the forwarding header
    // that the same route later refuses with 403.
    ASSERT_TRUE(sim_->Ctl({{"cmd", "alarm.target"},
                           {"url", fmt::format("http://127.0.0.1:{}/api/v2/alarms/actions/notify", http_port_)}}));
  }

  // Returns copies of the recorded requests that came in by `via` and whose top-level `key` is a
  // string equal to `value`. A failed control call also gives an empty list, so an empty result
  // alone does not prove that nothing was sent.
  std::vector<json::object> Requests(std::string_view via, std::string_view key, std::string_view value) {
    auto got = sim_->Ctl({{"cmd", "tavcore.requests"}});
    std::vector<json::object> out;
    if (!got) return out;
    for (const auto& r : got->at("requests").as_array()) {
      const auto& o = r.as_object();
      if (o.at("via").as_string() != via) continue;
      const auto* v = o.if_contains(key);
      if (v != nullptr && v->is_string() && v->as_string() == value) out.push_back(o);
    }
    return out;
  }
  std::string Logs() { return ReadFile(dir_ / "logs" / "alarmManager.log") + ReadFile(dir_ / "logs" / "api.log"); }
};

TEST_F(AlarmsE2E, FirstStartResetsOnceAndActionsAreMailed) {
  const std::string pool = "7b2e8c74-5e3f-4b7f-9c7a-3d9f6e4a1b32";
  // Remote access is on: the console has a device id.
  ASSERT_TRUE(sim_->Ctl({{"cmd", "fact.set"}, {"key", "deviceId"}, {"value", "dev-e2e"}}));
  ASSERT_NO_FATAL_FAILURE(StartWithMonaAndUna(pool));
  // The counts below are read once, without polling, so they have to wait for this line in the
  // log.
  ASSERT_TRUE(Eventually([&] { return Logs().find("Alarm manager initialized") != std::string::npos; }, 150s)) << Logs();
  EXPECT_EQ(Requests("alarm", "path", "/api/v1/alarms/manifest").size(), 1U);
  auto resets = Requests("alarm", "method", "PUT");
  ASSERT_EQ(resets.size(), 1U);
  EXPECT_EQ(resets[0].at("body").as_array().size(), 98U);
  // The outer result tells whether the query worked and the inner one whether a row exists, hence
  // the double dereference.
  auto flag = sql_->QueryRow(pellix::Context::Background(), "SELECT alarm_manager_initialized FROM settings LIMIT 1");
  ASSERT_TRUE(flag && *flag);
  EXPECT_EQ((**flag)[0].Bool().value_or(false), true);

  // A drive administrator with a sign-on id.
  ASSERT_TRUE(sim_->Ctl({{"cmd", "user.add"},
                         {"user", {{"id", kMax}, {"username", "max"}, {"sso_uuid", "sso-max"},
                                   {"scopes", json::array{"manage:controller:drive"}}}}}));
  ASSERT_TRUE(Eventually([&] { return Users(kMax) == 1; }, 150s));
  // The manager's reset gives every administrator the default alarms.
  ASSERT_TRUE(Eventually([&] {
    auto admins = sql_->QueryRow(pellix::Context::Background(),
                                 "SELECT count(*) FROM groups_users WHERE user_id = $1::uuid", std::string(kMax));
    return admins && *admins && (**admins)[0].Int().value_or(0) == 1;
  }, 150s));
  auto reset = Http("GET", "/v2/alarms/reset", e2e::kMona);
  ASSERT_TRUE(reset) << reset.error().message();
  ASSERT_EQ(reset->status, 200) << reset->body << Logs();
  // One PUT from the first start plus one from this reset. It is not polled, so the PUT must be
  // recorded by the time the route answers 200.
  EXPECT_EQ(Requests("alarm", "method", "PUT").size(), 2U);

  ASSERT_TRUE(sim_->Ctl({{"cmd", "disk.update"},
                         {"id", "disk2"},
                         {"fields", {{"health", "atRisk"}, {"riskReasons", json::array{"SMART_CHECK_FAILED"}}}}}));
  std::vector<json::object> mails;
  ASSERT_TRUE(Eventually([&] {
    // Each poll reads the whole record again, so mails kept from an earlier round would be counted
    // twice.
    mails.clear();
    for (auto& r : Requests("ipc", "action", "sendEmail")) {
      const auto& m = r.at("payload").at("message").as_object();
      if (m.at("messageType") == "drive-app-storage-drive-at-risk") mails.push_back(m);
    }
    return !mails.empty();
  }, 150s)) << Logs() << json::serialize(sim_->Ctl({{"cmd", "tavcore.requests"}}).value_or(json::object{}));
  const auto& m = mails.front();
  // The whole list is compared: the recipient is named by sign-on id, not by user id, and nobody
  // else may be on it.
  EXPECT_EQ(m.at("to"), json::array{"sso-max"});
  const auto& vars = m.at("vars").as_object();
  for (const char* key : {"disk_name", "console_name", "device_id", "device_type"}) {
    EXPECT_TRUE(vars.contains(key) && !vars.at(key).as_string().empty()) << key;
  }
  EXPECT_EQ(vars.at("device_id"), "dev-e2e");
  // The notify route refuses a forwarded request.
  pellix::http::httptest::ClientOptions o{.headers = {{"X-Forwarded-For", "10.0.0.9"}}};
  o.body = "{}";
  auto forwarded =
      pellix::http::httptest::Do("POST", fmt::format("http://127.0.0.1:{}/api/v2/alarms/actions/notify", http_port_), o);
  ASSERT_TRUE(forwarded);
  EXPECT_EQ(forwarded->status, 403);

  // A second start resets nothing.
  StopDaemon();
  ASSERT_NO_FATAL_FAILURE(Spawn());
  // The manifest is uploaded at each start, so a second upload shows that the new process has
  // reached its alarm set-up.
  ASSERT_TRUE(Eventually([&] { return Requests("alarm", "path", "/api/v1/alarms/manifest").size() == 2U; }, 150s)) << Logs();
  // An absence cannot be polled for; the pause gives an unwanted reset time to show up.
  std::this_thread::sleep_for(3s);
  // Still the first start's reset and the manager's; a reset by the second start would make three.
  EXPECT_EQ(Requests("alarm", "method", "PUT").size(), 2U);
}

}  // namespace
}  // namespace tavix::cmd
