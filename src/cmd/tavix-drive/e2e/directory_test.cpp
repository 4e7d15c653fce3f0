// End to end: the directory manager starts once the console is set up and the console's
// own status route shows what it found; a forwarded caller or a user is refused. With a
// directory configured and the "ad-integration" service switched on, the join is tried
// and, with no domain controller to be found over DNS, counted as a DNS failure: no join
// request reaches the configuration service.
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

}  // namespace
}  // namespace tavix::cmd
