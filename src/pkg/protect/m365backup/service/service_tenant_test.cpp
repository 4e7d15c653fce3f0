#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/protect/m365backup/credential.h"
#include "pkg/protect/m365backup/service/service.h"
#include "pkg/protect/m365backup/service/service_test_fixture.h"
#include "pkg/protect/msgraph/codec.h"
#include "pkg/protect/msgraph/fake_graph_test.h"

namespace tavix::m365backup::service {
namespace {

using msgraph::testing::FakeGraph;
using msgraph::testing::JSONReply;
using msgraph::testing::PathOf;
using msgraph::testing::RawRequest;
using pellix::testing::ErrorIs;
using pellix::testing::IsOk;
using ::testing::HasSubstr;

// An unsigned token with the claims.
std::string Token(std::string_view claims) {
  return msgraph::codec::Base64RawURL(std::string_view(R"({"alg":"none"})")) + "." + msgraph::codec::Base64RawURL(claims) +
         ".";
}

class FacadeTenantTest : public testing::FacadeTest {
 protected:
  void SetUp() override {
    FacadeTest::SetUp();
    saved_ = msgraph::DefaultEndpoints();
    graph_ = std::make_unique<FakeGraph>([this](const RawRequest& r) { return Handle(r); });
    msgraph::SetDefaultEndpoints(graph_->endpoints);
    svc_->SetWorkaroundTenants({{"1b7a45e0-8c1d-4d2a-9f3e-00000000a001", "existing-obj"}, {"1b7a45e0-8c1d-4d2a-9f3e-00000000a002", "other-obj"}});
  }
  void TearDown() override {
    msgraph::SetDefaultEndpoints(saved_);
    FacadeTest::TearDown();
  }
  std::string Handle(const RawRequest& r) {
    const auto path = PathOf(r);
    if (path.starts_with("/v1.0/organization/")) return JSONReply(200, R"({"id":"org","displayName":"Contoso"})");
    if (path == "/v1.0/applications/existing-obj" || path == "/v1.0/applications/other-obj") {
      return JSONReply(200, R"({"id":")" + path.substr(std::string("/v1.0/applications/").size()) +
                                R"(","appId":"app-existing"})");
    }
    if (path.ends_with("/addPassword")) return JSONReply(200, R"({"keyId":"pw-1","secretText":"s3cr3t"})");
    return JSONReply(404, R"({"error":{"code":"NotFound","message":"no"}})");
  }

  msgraph::Endpoints saved_;
  std::unique_ptr<FakeGraph> graph_;
};

TEST_F(FacadeTenantTest, WorkaroundTenantGetsASecretOnItsExistingApplication) {
  auto app = svc_->CreateApplicationWithOAuth(Ctx(), Token(R"({"tid":"1b7a45e0-8c1d-4d2a-9f3e-00000000a001","name":"Ann Admin"})"));
  ASSERT_TRUE(app) << app.error().message();
  EXPECT_EQ(app->tenant_id, "1b7a45e0-8c1d-4d2a-9f3e-00000000a001");
  EXPECT_EQ(app->tenant_name, "Contoso");
  EXPECT_EQ(app->application_id, "app-existing");
  EXPECT_EQ(app->application_object_id, "existing-obj");
  EXPECT_EQ(app->service_auth_status.entries,
            (std::map<std::string, std::string>{{"onedrive", "succeeded"}, {"exchange", "succeeded"}}));
  auto cred = app->GetCredential();
  ASSERT_TRUE(cred) << cred.error().message();
  EXPECT_EQ((*cred)->Type(), "client_secret");
  auto* secret = dynamic_cast<ClientSecretCredential*>(cred->get());
  ASSERT_NE(secret, nullptr);
  EXPECT_EQ(secret->data.secret, "s3cr3t");
  EXPECT_EQ(secret->data.secret_key_id, "pw-1");
  // 100 calendar years from today, to the second.
  const auto today = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
  const std::chrono::year_month_day ymd{today};
  const auto expiry_day = std::chrono::floor<std::chrono::days>(secret->data.expires_at);
  EXPECT_EQ(std::chrono::year_month_day{expiry_day}, ymd + std::chrono::years(100));
  // The password is named after the person who signed in; no application was created.
  bool named = false;
  for (const auto& r : graph_->server.requests()) {
    EXPECT_NE(PathOf(r), "/v1.0/applications") << "a new application was created";
    if (PathOf(r).ends_with("/addPassword")) named = r.body.find("Tavix Drive Backup Secret (Ann Admin)") != std::string::npos;
  }
  EXPECT_TRUE(named);
  EXPECT_EQ(Count("SELECT count(*) FROM m365_applications"), 1);
}

TEST_F(FacadeTenantTest, TenantIDThatIsNoCanonicalGUIDIsRefusedBeforeAnyGraphCall) {
  struct Case {
    std::string tid;
    bool ok;
  };
  for (const Case& c : std::vector<Case>{{"1b7a45e0-8c1d-4d2a-9f3e-00000000a001", true},
                                         {"", false},
                                         {"tid-1", false},
                                         {"1B7A45E0-8C1D-4D2A-9F3E-00000000A001", false},
                                         {"{1b7a45e0-8c1d-4d2a-9f3e-00000000a001}", false},
                                         {"1b7a45e08c1d4d2a9f3e00000000a001", false},
                                         {"1b7a45e0-8c1d-4d2a-9f3e-00000000a00g", false},
                                         {"1b7a45e0-8c1d-4d2a-9f3e-00000000a001/..", false},
                                         {"../../1b7a45e0-8c1d-4d2a-9f3e-000000", false}}) {
    SCOPED_TRACE(c.tid);
    const std::size_t before = graph_->server.requests().size();
    auto app = svc_->CreateApplicationWithOAuth(Ctx(), Token(R"({"tid":")" + c.tid + R"(","name":"A"})"));
    if (c.ok) {
      EXPECT_TRUE(app) << app.error().message();
      continue;
    }
    ASSERT_FALSE(app);
    EXPECT_EQ(app.error().message(), "missing tenant ID");
    EXPECT_EQ(graph_->server.requests().size(), before);
  }
  EXPECT_EQ(Count("SELECT count(*) FROM m365_applications"), 1);
}

TEST_F(FacadeTenantTest, SecondTenantIsRefusedAndTheSameTenantReplacesItsRecord) {
  ASSERT_TRUE(svc_->CreateApplicationWithOAuth(Ctx(), Token(R"({"tid":"1b7a45e0-8c1d-4d2a-9f3e-00000000a001","name":"A"})")));
  auto other = svc_->CreateApplicationWithOAuth(Ctx(), Token(R"({"tid":"1b7a45e0-8c1d-4d2a-9f3e-00000000a002","name":"B"})"));
  ASSERT_THAT(other, ErrorIs(kErrMultipleApplicationsNotAllowed));
  EXPECT_THAT(other.error().message(), HasSubstr("create application: "));
  ASSERT_TRUE(svc_->CreateApplicationWithOAuth(Ctx(), Token(R"({"tid":"1b7a45e0-8c1d-4d2a-9f3e-00000000a001","name":"A"})")));
  EXPECT_EQ(Count("SELECT count(*) FROM m365_applications"), 1);
}

TEST_F(FacadeTenantTest, GraphClientIsBuiltOnceAndForgottenOnRequest) {
  ASSERT_TRUE(svc_->CreateApplicationWithOAuth(Ctx(), Token(R"({"tid":"1b7a45e0-8c1d-4d2a-9f3e-00000000a001","name":"A"})")));
  auto first = svc_->GetGraphClient("1b7a45e0-8c1d-4d2a-9f3e-00000000a001");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->application_id, "app-existing");
  auto again = svc_->GetGraphClient("1b7a45e0-8c1d-4d2a-9f3e-00000000a001");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->client, first->client);  // the cached client
  svc_->ForgetGraphClient("1b7a45e0-8c1d-4d2a-9f3e-00000000a001");
  auto fresh = svc_->GetGraphClient("1b7a45e0-8c1d-4d2a-9f3e-00000000a001");
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->client, first->client);
}

TEST_F(FacadeTenantTest, DeletingAnApplicationWithoutObjectIDOnlyRemovesTheRecord) {
  auto app = App("tid-9", "app-9");
  ASSERT_THAT(Store().CreateApplication(app), IsOk());
  ASSERT_THAT(svc_->DeleteApplication(Ctx(), "app-9", "tok"), IsOk());
  EXPECT_EQ(Count("SELECT count(*) FROM m365_applications"), 0);
  for (const auto& r : graph_->server.requests()) EXPECT_NE(r.method, "DELETE");
  EXPECT_THAT(svc_->DeleteApplication(Ctx(), "app-9", "tok"), ErrorIs(tvorm::kRecordNotFound));
}

TEST_F(FacadeTenantTest, FailedDirectoryDeletionStillRemovesTheRecord) {
  auto app = App("tid-9", "app-9");
  app.application_object_id = "gone-obj";
  ASSERT_THAT(Store().CreateApplication(app), IsOk());
  ASSERT_THAT(svc_->DeleteApplication(Ctx(), "app-9", "tok"), IsOk());
  EXPECT_EQ(Count("SELECT count(*) FROM m365_applications"), 0);
  EXPECT_EQ(LogCount("failed to delete Azure AD application gone-obj"), 1u);
}

}  // namespace
}  // namespace tavix::m365backup::service
