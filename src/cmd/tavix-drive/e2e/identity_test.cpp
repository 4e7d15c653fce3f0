// End to end: the identity clients' console-wide routes and the NAS record. With the pool
// provisioned and tavsim listing the daemon's application, the global credential is
// usable and healthy for a loopback identity client, refused to anyone else; the NAS
// record names the console's model; a change of the console status sends the record
// through the core service's message box, a new shared drive its members' credential
// update; with SMB switched on (its services row) and the
// console's model and port known, SMB is offered on that port's address.
#include <algorithm>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "brevane/application/test_util.h"
#include "cmd/tavix-drive/e2e/drives_fixture_test.h"
#include "pellix/testing/eventually.h"
#include "sim/testing/sim.h"

namespace tavix::cmd {
namespace {

namespace json = boost::json;
using brevane::application::testing::ReadFile;
using pellix::testing::Eventually;

constexpr auto kWait = std::chrono::seconds(150);

class IdentityE2E : public e2e::DrivesE2E {
 protected:
  IdentityE2E() : DrivesE2E("e2e_identity") {}
  // The console models' ids are deployment values: M1 is 0xe110 here.
  void SetUp() override {
    DrivesE2E::SetUp();
    if (HasFatalFailure()) return;
    json::object config = json::parse(ReadFile(dir_ / "config.json")).as_object();
    config["console"] = {{"modelSystemIds", {{"M1", 0xe110}}}};
    WriteConfig(config);
  }

  pellix::Result<pellix::http::httptest::ClientResponse> Get(const std::string& path,
                                                             std::vector<std::pair<std::string, std::string>> headers) {
    pellix::http::httptest::ClientOptions o{.headers = std::move(headers)};
    return pellix::http::httptest::Do("GET", fmt::format("http://127.0.0.1:{}/api{}", http_port_, path), o);
  }
};

TEST_F(IdentityE2E, TheGlobalCredentialAndTheNASRecord) {
  const std::string pool = "5a6b7c8d-9e0f-4a1b-8c2d-3e4f5a6b7c8d";
  ASSERT_NO_FATAL_FAILURE(StartWithMonaAndUna(pool));
  const std::vector<std::pair<std::string, std::string>> client = {{"User-Agent", "TavixIdentityApp/1.0"}};
  json::value cred;
  ASSERT_TRUE(Eventually([&] {
    auto got = Get("/identity/global/credential", client);
    if (!got || got->status != 200) return false;
    cred = json::parse(got->body).at("credential");
    return cred.at("enable").as_bool();
  }, kWait)) << ReadFile(dir_ / "logs" / "api.log");
  EXPECT_EQ(cred.at("health"), json::parse(R"({"available": true, "running": true, "configured": true})"));
  EXPECT_FALSE(cred.at("smb").at("enable").as_bool());
  EXPECT_TRUE(cred.at("photo_backup").at("enable").as_bool());
  for (auto refused : {std::vector<std::pair<std::string, std::string>>{{"User-Agent", "curl/8"}},
                       std::vector<std::pair<std::string, std::string>>{{"User-Agent", "TavixIdentityApp/1.0"},
                                                                        {"X-Forwarded-For", "203.0.113.9"}},
                       std::vector<std::pair<std::string, std::string>>{{"User-Agent", "TavixIdentityApp/1.0"},
                                                                        {"X-UserId", e2e::kMona}}}) {
    auto got = Get("/identity/global/credential", refused);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, 403) << refused.back().first;
  }

  // The console information needs a signed-in user; without one it is refused.
  auto anonymous = Get("/v1/qvid/info", {});
  ASSERT_TRUE(anonymous);
  EXPECT_EQ(anonymous->status, 403) << anonymous->body;
  auto info = Get("/v1/qvid/info", {{"X-UserId", e2e::kMona}});
  ASSERT_TRUE(info);
  ASSERT_EQ(info->status, 200) << info->body;
  EXPECT_EQ(json::parse(info->body).at("data").at("model"), "SIM-1");

  // A new console status: the record goes to the identity service.
  const int before = Posted("qvid_knav_updated");
  ASSERT_TRUE(sim_->Ctl({{"cmd", "tavcore.set"}, {"key", "consoleStatus"}, {"value", {{"settings", {{"name", "Office"}}}}}}));
  EXPECT_TRUE(Eventually([&] { return Posted("qvid_knav_updated") > before; }, kWait)) << ReadFile(dir_ / "logs" / "qvidEventManager.log");

  // A shared drive made with una as its editor: her credentials and the manager's are
  // announced again.
  ASSERT_NO_FATAL_FAILURE(CreateTeamWithUna(pool));
  EXPECT_TRUE(Eventually([&] {
    return Posted("drive_identity_user_credential_updated", e2e::kUna) > 0 && Posted("drive_identity_user_credential_updated", e2e::kMona) > 0;
  }, kWait)) << ReadFile(dir_ / "logs" / "qvidEventManager.log");

  // SMB on, and the console an M1 (system id 0xe110) with enp0s2 at 10.1.1.5: SMB is
  // offered there on port 445, and the record lists the address with its login URL.
  auto on = sql_->Query(pellix::Context::Background(),
                        "INSERT INTO services (id, name, enable) VALUES ('d0835270-4ff3-44b6-90a7-67215407bd1e', 'samba', true) "
                        "ON CONFLICT (id) DO UPDATE SET enable = true");
  ASSERT_TRUE(on) << on.error().message();
  ASSERT_TRUE(sim_->Ctl({{"cmd", "fact.set"}, {"key", "sysid"}, {"value", 0xe110}}));
  ASSERT_TRUE(sim_->Ctl({{"cmd", "fact.set"},
                         {"key", "network"},
                         {"value", {{"interfaces", {{"enp0s2", json::array{{{"address", "10.1.1.5"}, {"netmask", "255.255.255.0"},
                                                                             {"family", "IPv4"}, {"mac", "02:00:00:00:00:01"},
                                                                             {"internal", false}, {"cidr", "10.1.1.5/24"}}}}}}}}}));
  EXPECT_TRUE(Eventually([&] {
    auto got = Get("/identity/global/credential", client);
    if (!got || got->status != 200) return false;
    cred = json::parse(got->body).at("credential");
    return cred.at("smb") == json::parse(R"({"enable": true, "network_interfaces": [{"max_speed": "10 GbE", "address": "10.1.1.5"}],
                                             "port": 445, "time_machine": false})");
  }, kWait)) << json::serialize(cred) << ReadFile(dir_ / "logs" / "api.log");
  EXPECT_FALSE(cred.at("has_error").as_bool());
  info = Get("/v1/qvid/info", {{"X-UserId", e2e::kMona}});
  ASSERT_TRUE(info);
  EXPECT_EQ(json::parse(info->body).at("data").at("metadata").at("drive_login_url"), json::parse(R"(["https://10.1.1.5/tavix-drive"])"));
  EXPECT_EQ(ReadFile(dir_ / "logs" / "api.log").find("TavixIdentityApp"), std::string::npos) << "the marker is never logged";
}

}  // namespace
}  // namespace tavix::cmd
