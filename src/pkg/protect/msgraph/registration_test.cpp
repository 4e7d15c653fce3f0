#include "pkg/protect/msgraph/registration.h"

#include <openssl/sha.h>
#include <openssl/x509.h>

#include <atomic>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "pkg/protect/msgraph/codec.h"
#include "pkg/protect/msgraph/fake_graph_test.h"

namespace tavix::msgraph {
namespace {

using testing::Bg;
using testing::FakeGraph;
using testing::JSONReply;
using testing::PathOf;
using testing::RawRequest;

constexpr const char* kGraphPrincipal = R"({"value":[{"id":"graph-sp","appId":"00000003-0000-0000-c000-000000000000",
  "appRoles":[{"id":"r-user","value":"User.Read.All","isEnabled":true},{"id":"r-files","value":"Files.ReadWrite.All","isEnabled":true},
  {"id":"r-mail","value":"Mail.ReadWrite","isEnabled":true},{"id":"r-ie","value":"MailboxItem.ImportExport.All","isEnabled":true},
  {"id":"r-other","value":"Sites.Read.All","isEnabled":true}]}]})";

struct Tenant {
  int refuse_lifetimes = 0;  // how many create attempts the policy refuses
  bool fail_grant = false;
  std::atomic<int> creates{0};

  std::string Handle(const RawRequest& r) {
    const std::string path = PathOf(r);
    if (path == "/v1.0/servicePrincipals" && r.method == "GET") return JSONReply(200, kGraphPrincipal);
    if (path == "/v1.0/applications" && r.method == "POST") {
      if (creates++ < refuse_lifetimes) {
        return JSONReply(400, R"({"error":{"code":"CredentialInvalidLifetimeAsPerAppPolicy","message":"too long"}})");
      }
      return JSONReply(201, R"({"id":"app-obj","appId":"app-1","keyCredentials":[{"keyId":"key-1"}]})");
    }
    if (path == "/v1.0/servicePrincipals") return JSONReply(201, R"({"id":"sp-new","appId":"app-1"})");
    if (path.ends_with("/appRoleAssignedTo")) {
      if (fail_grant) return JSONReply(403, R"({"error":{"code":"Authorization_RequestDenied","message":"no"}})");
      return JSONReply(201, R"({"id":"g"})");
    }
    if (r.method == "DELETE") return JSONReply(204, "");
    if (path == "/v1.0/applications/app-obj") return JSONReply(200, R"({"id":"app-obj","appId":"app-1"})");
    if (path.ends_with("/addPassword")) return JSONReply(200, R"({"keyId":"pw-1","secretText":"s3"})");
    return JSONReply(404, "{}");
  }
};

TEST(GraphRegistration, ShorterLifetimesUntilThePolicyAccepts) {
  Tenant t;
  t.refuse_lifetimes = 2;
  FakeGraph g([&](const RawRequest& r) { return t.Handle(r); });
  Client client = g.NewBearerClient("admin");
  const auto before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  auto reg = RegisterApplication(Bg(), client, nullptr, {.key_bits = 2048});
  ASSERT_TRUE(reg.has_value()) << reg.error().message();
  EXPECT_EQ(reg->object_id, "app-obj");
  EXPECT_EQ(reg->app_id, "app-1");
  EXPECT_EQ(reg->key_id, "key-1");
  EXPECT_EQ(reg->service_principal_id, "sp-new");
  EXPECT_NE(reg->private_key_pem.find("BEGIN RSA PRIVATE KEY"), std::string::npos);
  // The third lifetime (1825 days), minus an hour.
  const auto lifetime = reg->end_date_time - before;
  EXPECT_GE(lifetime, std::chrono::days(1825) - std::chrono::hours(1) - std::chrono::seconds(5));
  EXPECT_LE(lifetime, std::chrono::days(1825) - std::chrono::hours(1) + std::chrono::seconds(5));

  auto reqs = g.server.requests();
  std::vector<RawRequest> creates, grants;
  for (const auto& r : reqs) {
    if (PathOf(r) == "/v1.0/applications") creates.push_back(r);
    if (PathOf(r).ends_with("/appRoleAssignedTo")) grants.push_back(r);
  }
  ASSERT_EQ(creates.size(), 3u);
  auto body = boost::json::parse(creates.back().body).as_object();
  EXPECT_EQ(body.at("displayName"), "Tavix Drive M365 Backup");
  EXPECT_EQ(body.at("signInAudience"), "AzureADMyOrg");
  EXPECT_EQ(boost::json::serialize(body.at("requiredResourceAccess")),
            R"([{"resourceAppId":"00000003-0000-0000-c000-000000000000","resourceAccess":[{"id":"r-user","type":"Role"},{"id":"r-files","type":"Role"},{"id":"r-mail","type":"Role"},{"id":"r-ie","type":"Role"}]}])");
  const auto& key = body.at("keyCredentials").as_array().at(0).as_object();
  EXPECT_EQ(key.at("type"), "AsymmetricX509Cert");
  EXPECT_EQ(key.at("usage"), "Verify");
  const auto der = codec::DecodeBase64(std::string_view(key.at("key").as_string()));
  ASSERT_TRUE(der.has_value());
  EXPECT_EQ(*der, reg->certificate_der);
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(der->data()), der->size(), digest);
  EXPECT_EQ(std::string(key.at("customKeyIdentifier").as_string()),
            codec::Base64Std(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest)));
  EXPECT_EQ(std::string(key.at("endDateTime").as_string()), FormatTime(reg->end_date_time));
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der->data());
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der->size()));
  ASSERT_NE(cert, nullptr);
  int days = 0, secs = 0;
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(cert), X509_get0_notAfter(cert)), 1);
  EXPECT_EQ(days, 1824);
  EXPECT_EQ(secs, 23 * 3600);
  X509_free(cert);

  ASSERT_EQ(grants.size(), 4u);
  EXPECT_EQ(grants[0].target, "/v1.0/servicePrincipals/graph-sp/appRoleAssignedTo");
  EXPECT_EQ(boost::json::parse(grants[3].body),
            boost::json::parse(R"({"principalId":"sp-new","resourceId":"graph-sp","appRoleId":"r-ie"})"));
}

TEST(GraphRegistration, FailuresAfterCreationRemoveTheApplication) {
  Tenant t;
  t.fail_grant = true;
  FakeGraph g([&](const RawRequest& r) { return t.Handle(r); });
  auto reg = RegisterApplication(Bg(), g.NewBearerClient("admin"), nullptr, {.key_bits = 2048});
  ASSERT_FALSE(reg.has_value());
  EXPECT_EQ(reg.error().message(), "grant app role User.Read.All: GraphAPIError(403): [Authorization_RequestDenied] no");
  const auto reqs = g.server.requests();
  EXPECT_EQ(reqs.back().method, "DELETE");
  EXPECT_EQ(reqs.back().target, "/v1.0/applications/app-obj");
}

TEST(GraphRegistration, EveryLifetimeRefusedOrPermissionMissing) {
  Tenant t;
  t.refuse_lifetimes = 100;
  FakeGraph g([&](const RawRequest& r) { return t.Handle(r); });
  auto reg = RegisterApplication(Bg(), g.NewBearerClient("admin"), nullptr, {.key_bits = 2048});
  ASSERT_FALSE(reg.has_value());
  EXPECT_EQ(reg.error().message(),
            "create application: GraphAPIError(400): [CredentialInvalidLifetimeAsPerAppPolicy] too long");
  EXPECT_EQ(t.creates.load(), 11);

  FakeGraph none([](const RawRequest&) {
    return JSONReply(200, R"({"value":[{"id":"graph-sp","appRoles":[{"id":"r","value":"User.Read.All","isEnabled":true}]}]})");
  });
  auto missing = RegisterApplication(Bg(), none.NewBearerClient("admin"), nullptr, {.key_bits = 2048});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "permission not found: Files.ReadWrite.All");
  EXPECT_EQ(none.server.requests().size(), 1u);
}

TEST(GraphRegistration, SecretForAnExistingApplication) {
  Tenant t;
  FakeGraph g([&](const RawRequest& r) { return t.Handle(r); });
  auto cred = AddApplicationSecret(Bg(), g.NewBearerClient("admin"), "app-obj", "Ann Admin");
  ASSERT_TRUE(cred.has_value()) << cred.error().message();
  EXPECT_EQ(cred->secret_text, "s3");
  EXPECT_EQ(cred->key_id, "pw-1");
  const auto reqs = g.server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/v1.0/applications/app-obj");
  auto body = boost::json::parse(reqs[1].body).as_object().at("passwordCredential").as_object();
  EXPECT_EQ(body.at("displayName"), "Tavix Drive Backup Secret (Ann Admin)");
  const std::string end(body.at("endDateTime").as_string());
  const auto year_now = static_cast<int>(std::chrono::year_month_day{
      std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now())}.year());
  EXPECT_EQ(end.substr(0, 4), std::to_string(year_now + 100));
}

}  // namespace
}  // namespace tavix::msgraph
