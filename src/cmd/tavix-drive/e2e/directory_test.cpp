// End to end: the directory manager starts once the console is set up and the console's
// own status route shows what it found; a forwarded caller or a user is refused. With a
// directory configured and the "ad-integration" service switched on, the join is tried
// and, with no domain controller to be found over DNS, counted as a DNS failure: no join
// request reaches the configuration service. With integration off, the administrators
// are mailed the set-up notice.
#include <filesystem>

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

class DirectoryE2E : public e2e::DrivesE2E {
 protected:
  DirectoryE2E() : DrivesE2E("e2e_directory") {}

  pellix::Result<pellix::http::httptest::ClientResponse> Status(std::vector<std::pair<std::string, std::string>> headers) {
    pellix::http::httptest::ClientOptions o{.headers = std::move(headers)};
    return pellix::http::httptest::Do("GET", fmt::format("http://127.0.0.1:{}/api/v1/ad-integration/status", http_port_), o);
  }
  // The identity service gets an active directory whose controller cannot be found.
  void ConfigureDirectory() {
    ASSERT_TRUE(sim_->Ctl({{"cmd", "identity.set"},
                           {"key", "directory"},
                           {"value",
                            {{"ldap",
                              {{"type", "AD"},
                               {"host", "dc1.corp.invalid"},
                               {"port", 389},
                               {"bind_dn", "CN=Join Admin,CN=Users,DC=corp,DC=invalid"},
                               {"bind_password", "join-secret"},
                               {"root_dn", "DC=corp,DC=invalid"},
                               {"status", "ACTIVATED"}}}}}}));
  }
  int Joins() {
    auto reply = sim_->Ctl({{"cmd", "configsvc.journal"}});
    if (!reply) return -1;
    int n = 0;
    for (const auto& e : reply->at("entries").as_array()) {
      n += e.as_object().at("op").as_string() == "OP_SAMBA_AD_ENABLE" ? 1 : 0;
    }
    return n;
  }
};

TEST_F(DirectoryE2E, TheStatusRouteAnswersTheConsoleAndAJoinWithoutADomainControllerIsADNSFailure) {
  const std::string pool = "1e2f3a4b-5c6d-4e7f-8a9b-0c1d2e3f4a5b";
  ASSERT_NO_FATAL_FAILURE(StartWithMonaAndUna(pool));
  // tavsim's SMB service is outside any domain: "disabled" once the manager has probed.
  ASSERT_TRUE(Eventually([&] {
    auto got = Status({});
    return got && got->status == 200 && json::parse(got->body) == json::parse(R"({"status": "disabled", "errorCode": "none"})");
  }, std::chrono::seconds(60))) << ReadFile(dir_ / "logs" / "ad.log");
  for (auto header : {std::pair<std::string, std::string>{"X-Forwarded-For", "203.0.113.9"},
                      std::pair<std::string, std::string>{"X-UserId", e2e::kMona}}) {
    auto refused = Status({header});
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 403) << header.first;
  }

  ASSERT_TRUE(sim_->Ctl({{"cmd", "configsvc.journal.clear"}}));
  ASSERT_NO_FATAL_FAILURE(ConfigureDirectory());
  auto on = sql_->Query(pellix::Context::Background(),
                        "INSERT INTO services (id, name, enable) VALUES ('3fc987a0-146c-4bf1-a398-ca70f4dcad42', "
                        "'ad-integration', true) ON CONFLICT (id) DO UPDATE SET enable = true");
  ASSERT_TRUE(on) << on.error().message();
  ASSERT_TRUE(Eventually([&] {
    auto got = Status({});
    return got && got->status == 200 &&
           json::parse(got->body) == json::parse(R"({"status": "error", "errorCode": "dnsLookupFailed"})");
  }, std::chrono::seconds(90))) << ReadFile(dir_ / "logs" / "ad.log");
  EXPECT_EQ(Joins(), 0) << "no join request without the domain controller's address";
  EXPECT_EQ(ReadFile(dir_ / "logs" / "ad.log").find("join-secret"), std::string::npos) << "no password in the log";
}

// A directory configured while the console's directory integration is off: the
// administrators with a sign-on id get the set-up mail once, with the console's
// variables; the owner without one is skipped.
TEST_F(DirectoryE2E, ADirectoryWithIntegrationOffMailsTheAdministratorsTheSetUpNotice) {
  const std::string pool = "6a7b8c9d-0e1f-4a2b-9c3d-4e5f6a7b8c9d";
  // Remote access is on: the console has a device id.
  ASSERT_TRUE(sim_->Ctl({{"cmd", "fact.set"}, {"key", "deviceId"}, {"value", "dev-e2e"}}));
  ASSERT_NO_FATAL_FAILURE(StartWithMonaAndUna(pool));
  ASSERT_TRUE(sim_->Ctl({{"cmd", "user.update"}, {"id", e2e::kMona}, {"fields", {{"sso_uuid", "sso-mona"}}}}));
  // Mona administers the console before the directory appears.
  ASSERT_TRUE(Eventually([&] {
    auto admins = sql_->QueryRow(pellix::Context::Background(),
                                 "SELECT count(*) FROM groups_users WHERE user_id = $1::uuid", std::string(e2e::kMona));
    return admins && *admins && (**admins)[0].Int().value_or(0) == 1;
  }, std::chrono::seconds(150)));
  ASSERT_NO_FATAL_FAILURE(ConfigureDirectory());
  const auto mails = [&] { return Mails("drive-app-ad-smb-setup"); };
  ASSERT_TRUE(Eventually([&] { return !mails().empty(); }, std::chrono::seconds(90))) << ReadFile(dir_ / "logs" / "ad.log");
  const auto m = mails().front();
  EXPECT_EQ(m.at("to"), json::array{"sso-mona"});
  EXPECT_EQ(m.at("vars").at("device_id"), "dev-e2e");
  // The daemon logs the send once the mail call has returned, just after tavsim saw it.
  EXPECT_TRUE(Eventually([&] {
    return ReadFile(dir_ / "logs" / "ad.log").find("sent AD enabled email to 1 admin(s)") != std::string::npos;
  }, std::chrono::seconds(30))) << ReadFile(dir_ / "logs" / "ad.log");
  EXPECT_EQ(ReadFile(dir_ / "logs" / "ad.log").find("join-secret"), std::string::npos) << "no password in the log";
}

}  // namespace
}  // namespace tavix::cmd
