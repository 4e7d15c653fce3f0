#include "pkg/protect/m365backup/appreg/appreg.h"

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <memory>

#include <boost/json/parse.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/protect/msgraph/codec.h"
#include "pkg/protect/msgraph/fake_graph_test.h"

namespace tavix::m365backup::appreg {
namespace {

using msgraph::testing::Bg;
using msgraph::testing::FakeGraph;
using msgraph::testing::JSONReply;
using msgraph::testing::PathOf;
using msgraph::testing::RawRequest;
using ::testing::HasSubstr;

std::string GraphPrincipal(bool import_export_enabled) {
  return std::string(R"({"value":[{"id":"graph-sp","appId":"00000003-0000-0000-c000-000000000000","appRoles":[)") +
         R"({"id":"r-user","value":"User.Read.All","isEnabled":true},)" +
         R"({"id":"r-files","value":"Files.ReadWrite.All","isEnabled":true},)" +
         R"({"id":"r-mail","value":"Mail.ReadWrite","isEnabled":true},)" +
         R"({"id":"r-ie","value":"MailboxItem.ImportExport.All","isEnabled":)" +
         (import_export_enabled ? "true" : "false") + "}]}]}";
}

// A tenant's directory: refuses the first lifetimes, may refuse one grant.
struct Tenant {
  int refuse_lifetimes = 0;
  std::string fail_grant_of;  // the role id whose grant fails
  bool import_export_enabled = true;
  bool key_credentials = true;

  std::string Handle(const RawRequest& r) {
    const std::string path = PathOf(r);
    if (path == "/v1.0/servicePrincipals" && r.method == "GET") return JSONReply(200, GraphPrincipal(import_export_enabled));
    if (path == "/v1.0/applications" && r.method == "POST") {
      if (creates++ < refuse_lifetimes) {
        return JSONReply(400, R"({"error":{"code":"CredentialInvalidLifetimeAsPerAppPolicy","message":"too long"}})");
      }
      return JSONReply(201, key_credentials ? R"({"id":"app-obj","appId":"app-1","displayName":"Tavix Drive M365 Backup","keyCredentials":[{"keyId":"key-1"}]})"
                                            : R"({"id":"app-obj","appId":"app-1","displayName":"Tavix Drive M365 Backup"})");
    }
    if (path == "/v1.0/servicePrincipals") return JSONReply(201, R"({"id":"sp-new","appId":"app-1"})");
    if (path.ends_with("/appRoleAssignedTo")) {
      if (!fail_grant_of.empty() && r.body.find(fail_grant_of) != std::string::npos) {
        return JSONReply(403, R"({"error":{"code":"Authorization_RequestDenied","message":"no"}})");
      }
      return JSONReply(201, R"({"id":"g"})");
    }
    if (r.method == "DELETE") return JSONReply(204, "");
    return JSONReply(404, "{}");
  }
  std::atomic<int> creates{0};
};

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
std::unique_ptr<X509, X509Free> ParseCert(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  return std::unique_ptr<X509, X509Free>(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

std::vector<RawRequest> Requests(const FakeGraph& g, std::string_view path) {
  std::vector<RawRequest> out;
  for (const auto& r : g.server.requests()) {
    if (PathOf(r) == path) out.push_back(r);
  }
  return out;
}

TEST(ApplicationManager, TriesShorterLifetimesUntilThePolicyAccepts) {
  Tenant t;
  t.refuse_lifetimes = 3;  // at most two years
  FakeGraph g([&](const RawRequest& r) { return t.Handle(r); });
  ApplicationManager apps(g.NewBearerClient("admin"), nullptr, 2048);
  const auto before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  auto created = apps.CreateBackupApplication(Bg());
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(created->application.id, "app-obj");
  EXPECT_EQ(created->application.app_id, "app-1");
  const auto& cred = created->credential;
  EXPECT_EQ(cred.Type(), "certificate");
  EXPECT_EQ(cred.data.key_id, "key-1");
  EXPECT_THAT(cred.data.private_key_pem, HasSubstr("-----BEGIN RSA PRIVATE KEY-----"));
  const auto lifetime = cred.data.expires_at - before;
  EXPECT_GE(lifetime, std::chrono::days(730) - std::chrono::hours(1) - std::chrono::seconds(5));
  EXPECT_LE(lifetime, std::chrono::days(730) - std::chrono::hours(1));

  // Every attempt carries its own certificate (new serial, same key); the last is kept.
  auto creates = Requests(g, "/v1.0/applications");
  ASSERT_EQ(creates.size(), 4u);
  std::set<std::string> serials, keys;
  std::string last_der;
  for (const auto& r : creates) {
    auto body = boost::json::parse(r.body).as_object();
    const auto& key = body.at("keyCredentials").as_array().at(0).as_object();
    auto der = msgraph::codec::DecodeBase64(std::string_view(key.at("key").as_string()));
    ASSERT_TRUE(der.has_value());
    auto cert = ParseCert(*der);
    ASSERT_NE(cert, nullptr);
    BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get_serialNumber(cert.get()), nullptr);
    char* hex = BN_bn2hex(bn);
    serials.insert(hex);
    OPENSSL_free(hex);
    BN_free(bn);
    unsigned char* pub = nullptr;
    const int n = i2d_PUBKEY(X509_get0_pubkey(cert.get()), &pub);
    keys.insert(std::string(reinterpret_cast<char*>(pub), static_cast<std::size_t>(n)));
    OPENSSL_free(pub);
    last_der = *der;
  }
  EXPECT_EQ(serials.size(), 4u);
  EXPECT_EQ(keys.size(), 1u);
  EXPECT_EQ(last_der, cred.data.certificate_der);

  auto cert = ParseCert(cred.data.certificate_der);
  ASSERT_NE(cert, nullptr);
  EXPECT_EQ(X509_get_key_usage(cert.get()) & KU_DIGITAL_SIGNATURE, KU_DIGITAL_SIGNATURE);
  EXPECT_EQ(X509_get_key_usage(cert.get()) & ~KU_DIGITAL_SIGNATURE, 0u);
  EXPECT_EQ(X509_check_ca(cert.get()), 0);
  // Valid from an hour before the start until the expiry.
  EXPECT_LE(X509_cmp_time(X509_get0_notBefore(cert.get()), nullptr), 0);
  int days = 0, secs = 0;
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(cert.get()), X509_get0_notAfter(cert.get())), 1);
  const std::int64_t span = std::int64_t{days} * 86400 + secs;
  EXPECT_LE(span, 730 * 86400);
  EXPECT_GE(span, 730 * 86400 - 5);

  auto grants = Requests(g, "/v1.0/servicePrincipals/graph-sp/appRoleAssignedTo");
  ASSERT_EQ(grants.size(), 4u);
  EXPECT_EQ(boost::json::parse(grants[2].body),
            boost::json::parse(R"({"principalId":"sp-new","resourceId":"graph-sp","appRoleId":"r-mail"})"));
}

TEST(ApplicationManager, MissingPermissionChangesNothingInTheTenant) {
  Tenant t;
  t.import_export_enabled = false;
  FakeGraph g([&](const RawRequest& r) { return t.Handle(r); });
  auto created = ApplicationManager(g.NewBearerClient("admin"), nullptr, 2048).CreateBackupApplication(Bg());
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().message(), "permission not found: MailboxItem.ImportExport.All");
  for (const auto& r : g.server.requests()) EXPECT_EQ(r.method, "GET") << r.target;
}

TEST(ApplicationManager, FailedGrantDeletesTheApplication) {
  Tenant t;
  t.fail_grant_of = "r-mail";
  FakeGraph g([&](const RawRequest& r) { return t.Handle(r); });
  auto created = ApplicationManager(g.NewBearerClient("admin"), nullptr, 2048).CreateBackupApplication(Bg());
  ASSERT_FALSE(created);
  EXPECT_THAT(created.error().message(), HasSubstr("grant app role Mail.ReadWrite: "));
  const auto reqs = g.server.requests();
  EXPECT_EQ(reqs.back().method, "DELETE");
  EXPECT_EQ(reqs.back().target, "/v1.0/applications/app-obj");
  EXPECT_TRUE(Requests(g, "/v1.0/servicePrincipals/graph-sp/appRoleAssignedTo").size() == 3u);
}

TEST(ApplicationManager, EveryLifetimeRefusedNamesTheCreation) {
  Tenant t;
  t.refuse_lifetimes = 100;
  FakeGraph g([&](const RawRequest& r) { return t.Handle(r); });
  auto created = ApplicationManager(g.NewBearerClient("admin"), nullptr, 2048).CreateBackupApplication(Bg());
  ASSERT_FALSE(created);
  EXPECT_THAT(created.error().message(), HasSubstr("create application: "));
  EXPECT_EQ(Requests(g, "/v1.0/applications").size(), 11u);
  for (const auto& r : g.server.requests()) EXPECT_NE(r.method, "DELETE");
}

TEST(ApplicationManager, ApplicationWithoutKeyCredentialsGivesAnEmptyKeyID) {
  Tenant t;
  t.key_credentials = false;
  FakeGraph g([&](const RawRequest& r) { return t.Handle(r); });
  auto created = ApplicationManager(g.NewBearerClient("admin"), nullptr, 2048).CreateBackupApplication(Bg());
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(created->credential.data.key_id, "");
}

TEST(ApplicationManager, DeleteNamesTheStep) {
  FakeGraph g([](const RawRequest& r) {
    return r.target == "/v1.0/applications/gone" ? JSONReply(404, R"({"error":{"code":"Request_ResourceNotFound","message":"x"}})")
                                                 : JSONReply(204, "");
  });
  ApplicationManager apps(g.NewBearerClient("admin"), nullptr);
  EXPECT_TRUE(apps.DeleteApplication(Bg(), "app-obj"));
  auto st = apps.DeleteApplication(Bg(), "gone");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("delete application: "));
}

}  // namespace
}  // namespace tavix::m365backup::appreg
