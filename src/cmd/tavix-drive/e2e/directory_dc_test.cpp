// End to end beside the tests' directory domain controller (scripts/with-domain-controller):
// the daemon and tavsim run in the controller's network namespace, the identity
// stand-in's directory names the controller, and the stub resolver's file lists it as
// the upstream name server. Switching the "ad-integration" service on makes the daemon
// probe, join with the console's own address toward the controller it found through
// DNS, read the users' logon names from the controller over StartTLS and load the
// user-name map; removing the directory makes it leave.
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "brevane/application/test_util.h"
#include "cmd/tavix-drive/e2e/drives_fixture_test.h"
#include "pellix/process/process.h"
#include "pellix/testing/eventually.h"
#include "sim/testing/sim.h"

namespace tavix::cmd {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
using brevane::application::testing::ReadFile;
using pellix::testing::Eventually;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

// "DC=dirtest,DC=tavix,DC=test" of "DIRTEST.TAVIX.TEST".
std::string RootDN(std::string realm) {
  std::string out;
  std::size_t start = 0;
  while (start <= realm.size()) {
    const auto dot = realm.find('.', start);
    const std::string part = realm.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    std::string low;
    for (char c : part) low += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out += (out.empty() ? "DC=" : ",DC=") + low;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return out;
}

class DomainControllerDirectory : public e2e::DrivesE2E {
 protected:
  DomainControllerDirectory() : DrivesE2E("e2e_dc_directory") {}

  void SetUp() override {
    ASSERT_FALSE(Env("TAVIX_DC_REALM").empty()) << "run under scripts/with-domain-controller";
    ASSERT_NO_FATAL_FAILURE(DrivesE2E::SetUp());
    realm_ = Env("TAVIX_DC_REALM");
    domain_ = Env("TAVIX_DC_DOMAIN");
    root_dn_ = RootDN(realm_);
    // The stub resolver's file under the host root names the stub and the controller;
    // the controller's certificate authority is the console's for the directory.
    const fs::path sandbox = sim_->sandbox();
    fs::create_directories(sandbox / "run/systemd/resolve");
    std::ofstream(sandbox / "run/systemd/resolve/resolv.conf") << "nameserver 127.0.0.53\nnameserver "
                                                                 << Env("TAVIX_DC_ADDRESS") << "\n";
    fs::create_directories(sandbox / "etc/ssl/directory");
    fs::copy_file(Env("TAVIX_DC_CA"), sandbox / "etc/ssl/directory/ca.pem", fs::copy_options::overwrite_existing);
    json::object config = json::parse(ReadFile(dir_ / "config.json")).as_object();
    config["ad"] = {{"ldapCAFile", "/etc/ssl/directory/ca.pem"}};
    WriteConfig(config);
    // Two directory accounts, one with a blank in its logon name.
    for (const auto& [logon, password] : {std::pair{"mona.lisa", "Tavix-Mona-Pass1"}, {"una smith", "Tavix-Una-Pass1"}}) {
      auto made = pellix::process::RunCombined(
          pellix::Context::Background(),
          {.name = "samba-tool", .args = {"user", "create", logon, password, "-s", Env("TAVIX_DC_SMB_CONF")}});
      ASSERT_TRUE(made) << made.error().message();
    }
  }

  pellix::Result<pellix::http::httptest::ClientResponse> Status(std::vector<std::pair<std::string, std::string>> headers) {
    pellix::http::httptest::ClientOptions o{.headers = std::move(headers)};
    return pellix::http::httptest::Do("GET", fmt::format("http://127.0.0.1:{}/api/v1/ad-integration/status", http_port_), o);
  }
  bool StatusIs(std::string_view body) {
    auto got = Status({});
    return got && got->status == 200 && json::parse(got->body) == json::parse(body);
  }
  // The configuration service's journal entries of one operation.
  std::vector<json::object> Journal(std::string_view op) {
    std::vector<json::object> out;
    auto reply = sim_->Ctl({{"cmd", "configsvc.journal"}});
    if (!reply) return out;
    for (const auto& e : reply->at("entries").as_array()) {
      if (e.as_object().at("op").as_string() == op) out.push_back(e.as_object());
    }
    return out;
  }
  static std::string Field(const json::object& entry, std::string_view snake, std::string_view camel) {
    const json::object& req = entry.at("request").as_object();
    const json::value* v = req.if_contains(snake);
    if (v == nullptr) v = req.if_contains(camel);
    return v != nullptr && v->is_string() ? std::string(v->as_string()) : "";
  }
  std::string LogonName(const char* id) {
    auto row = sql_->QueryRow(pellix::Context::Background(), "SELECT ad_logon_name FROM users WHERE id = $1::uuid",
                              std::string(id));
    if (!row || !*row) return "<no user>";
    auto name = (**row)[0].String();
    return name ? *name : "<null>";
  }
  json::value DirectoryConfig() {
    return {{"ldap",
             {{"type", "AD"},
              {"host", Env("TAVIX_DC_ADDRESS")},
              {"port", 389},
              {"bind_dn", "CN=Administrator,CN=Users," + root_dn_},
              {"bind_password", Env("TAVIX_DC_ADMIN_PASSWORD")},
              {"root_dn", root_dn_},
              {"status", "ACTIVATED"}}},
            {"importRecords", json::array{{{"created_at", 1766000000}, {"status", 3}}}},
            {"users", json::array{{{"attribute", {{"dn", "CN=mona.lisa,CN=Users," + root_dn_}}},
                                   {"email", "mona@example.com"},
                                   {"match_user_id", e2e::kMona}},
                                  {{"attribute", {{"dn", "CN=una smith,CN=Users," + root_dn_}}},
                                   {"email", "una@example.com"},
                                   {"match_user_id", e2e::kUna}}}}};
  }

  std::string realm_, domain_, root_dn_;
};

TEST_F(DomainControllerDirectory, TheConsoleJoinsReadsLogonNamesLoadsTheMapAndLeaves) {
  constexpr auto kWait = std::chrono::seconds(120);
  ASSERT_NO_FATAL_FAILURE(StartWithMonaAndUna("5a6b7c8d-9e0f-4a1b-8c2d-3e4f5a6b7c8d"));
  ASSERT_TRUE(Eventually([&] { return StatusIs(R"({"status": "disabled", "errorCode": "none"})"); }, kWait))
      << ReadFile(dir_ / "logs" / "ad.log");

  const int credentials_before = Posted("drive_identity_user_credential_updated");
  ASSERT_TRUE(sim_->Ctl({{"cmd", "identity.set"}, {"key", "directory"}, {"value", DirectoryConfig()}}));
  auto on = sql_->Query(pellix::Context::Background(),
                        "INSERT INTO services (id, name, enable) VALUES ('3fc987a0-146c-4bf1-a398-ca70f4dcad42', "
                        "'ad-integration', true) ON CONFLICT (id) DO UPDATE SET enable = true");
  ASSERT_TRUE(on) << on.error().message();

  // The join: the domain of the directory's root, the workgroup the controller names,
  // the console's own address toward the controller (on this loopback: its first one).
  ASSERT_TRUE(Eventually([&] { return StatusIs(R"({"status": "enabled", "errorCode": "none"})"); }, kWait))
      << ReadFile(dir_ / "logs" / "ad.log");
  auto joins = Journal("OP_SAMBA_AD_ENABLE");
  ASSERT_EQ(joins.size(), 1u) << ReadFile(dir_ / "logs" / "ad.log");
  std::string dns_domain;
  for (char c : realm_) dns_domain += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(Field(joins[0], "domain", "domain"), dns_domain);
  EXPECT_EQ(Field(joins[0], "workgroup", "workgroup"), domain_);
  EXPECT_EQ(Field(joins[0], "self_ip", "selfIp"), "127.0.0.1");
  EXPECT_EQ(Field(joins[0], "username", "username"), "Administrator");
  // The join made here is reported to the identity product as a credential change.
  EXPECT_TRUE(Eventually([&] { return Posted("drive_identity_user_credential_updated") > credentials_before; }, kWait))
      << ReadFile(dir_ / "logs" / "qvidEventManager.log");

  // The logon names, read from the controller, and the map built of them.
  ASSERT_TRUE(Eventually([&] { return LogonName(e2e::kMona) == "mona.lisa" && LogonName(e2e::kUna) == "una smith"; },
                         kWait))
      << LogonName(e2e::kMona) << " / " << LogonName(e2e::kUna) << "\n" << ReadFile(dir_ / "logs" / "ad.log");
  const std::string want_map = "mona = " + domain_ + "\\mona.lisa\nuna = \"" + domain_ + "\\una smith\"\n";
  const fs::path map = fs::path(sim_->sandbox()) / "etc/samba/usermap.conf";
  ASSERT_TRUE(Eventually([&] {
    std::string text = ReadFile(map);
    // Entries in either order.
    return text.size() == want_map.size() && text.find("mona = " + domain_ + "\\mona.lisa\n") != std::string::npos &&
           text.find("una = \"" + domain_ + "\\una smith\"\n") != std::string::npos;
  }, kWait)) << ReadFile(map) << ReadFile(dir_ / "logs" / "ad.log");

  // The console's own route answers the console only.
  auto forwarded = Status({{"X-Forwarded-For", "203.0.113.9"}});
  ASSERT_TRUE(forwarded);
  EXPECT_EQ(forwarded->status, 403);
  EXPECT_EQ(ReadFile(dir_ / "logs" / "ad.log").find(Env("TAVIX_DC_ADMIN_PASSWORD")), std::string::npos)
      << "no password in the log";

  // Removing the directory makes the console leave.
  ASSERT_TRUE(sim_->Ctl({{"cmd", "identity.set"}, {"key", "directory"}, {"value", json::object()}}));
  ASSERT_TRUE(Eventually([&] { return !Journal("OP_SAMBA_AD_DISABLE").empty(); }, kWait)) << ReadFile(dir_ / "logs" / "ad.log");
  ASSERT_TRUE(Eventually([&] { return StatusIs(R"({"status": "disabled", "errorCode": "none"})"); }, kWait))
      << ReadFile(dir_ / "logs" / "ad.log");
}

}  // namespace
}  // namespace tavix::cmd
