// The Microsoft 365 stand-in as the daemon's own Graph client meets it: an application
// registered with an administrator's token signs in with its certificate (or a secret it
// was given) and reads the seeded directory and drive; the stand-in refuses tokens it did
// not issue, the wrong kind of token, wrong credentials, a certificate lifetime its
// tenant's policy forbids, and bad seeds; a device-code sign-in waits for its approval.
#include <chrono>
#include <span>
#include <string>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pellix/http/httptest/httptest.h"
#include "pellix/logger/logger.h"
#include "pellix/strconv/base64.h"
#include "pkg/protect/m365backup/appreg/appreg.h"
#include "pkg/protect/msgraph/auth.h"
#include "pkg/protect/msgraph/client.h"
#include "pkg/protect/msgraph/errors.h"
#include "sim/msgraph/service.h"
#include "sim/testing/sim.h"

namespace tavsim::msgraph {
namespace {

namespace json = boost::json;
namespace graph = tavix::msgraph;
using ::testing::HasSubstr;

constexpr const char* kTenant = "t-contoso";

// A tenant with one user and one file. Only "Docs/a.txt" is named, so the folder "Docs" in the
// drive comes from NormaliseDrive. The keys of extra replace whole top-level values: giving
// "users" drops Ada, it does not add to her.
json::object Tenant(json::object extra = {}) {
  json::object t{{"id", kTenant},
                 {"displayName", "Contoso"},
                 {"admin", {{"name", "Alex Admin"}}},
                 {"users", json::array{json::object{
                               {"id", "u1"},
                               {"displayName", "Ada"},
                               {"userPrincipalName", "ada@contoso.example"},
                               {"drive", {{"items", json::array{json::object{{"path", "Docs/a.txt"}, {"content", "alpha"}}}}}}}}}};
  for (auto& [k, v] : extra) t[k] = v;
  return t;
}

class StandIn : public ::testing::Test {
 protected:
  // Each test starts a simulator of its own, so seeds, registrations and device codes do not carry
  // over from one test to the next. The root address comes from "msgraph.info", since the port is
  // known only once the listener runs.
  void SetUp() override {
    auto sim = tavsim::testing::Sim::Start();
    ASSERT_TRUE(sim) << sim.error().message();
    sim_ = std::move(*sim);
    auto info = sim_->Ctl({{"cmd", "msgraph.info"}});
    ASSERT_TRUE(info) << info.error().message();
    root_ = std::string(info->at("root").as_string());
    endpoints_ = {.graph_root = root_, .identity_root = root_};
  }
  void TearDown() override {
    // sim_ is null when SetUp() failed to start the simulator, and TearDown() runs even then.
    if (sim_) {
      EXPECT_TRUE(sim_->Stop());
    }
  }

  // A fatal assertion leaves only the function it stands in, so the tests wrap this call in
  // ASSERT_NO_FATAL_FAILURE to stop there as well.
  void Seed(json::object tenant) { ASSERT_TRUE(sim_->Ctl({{"cmd", "msgraph.seed"}, {"tenant", std::move(tenant)}})); }
  std::string AdminToken() {
    auto got = sim_->Ctl({{"cmd", "msgraph.token"}, {"tenant", kTenant}});
    EXPECT_TRUE(got) << got.error().message();
    // After a failed command the test goes on with an empty token, because reading the missing
    // result would crash it.
    return got ? std::string(got->at("accessToken").as_string()) : "";
  }
  graph::Client WithProvider(std::shared_ptr<graph::AuthProvider> provider) const {
    graph::Client c = graph::NewClient(endpoints_);
    c.SetAuthProvider(std::move(provider));
    return c;
  }
  graph::Client Admin() { return WithProvider(graph::NewBearerTokenAuthProvider(AdminToken())); }
  // A GET of Graph with the given Authorization header (none when empty).
  pellix::Result<pellix::http::httptest::ClientResponse> Get(const std::string& path, const std::string& auth) const {
    pellix::http::httptest::ClientOptions o;
    if (!auth.empty()) o.headers.emplace_back("Authorization", auth);
    return pellix::http::httptest::Do("GET", root_ + path, o);
  }
  pellix::Result<pellix::http::httptest::ClientResponse> PostForm(const std::string& path, const std::string& form) const {
    pellix::http::httptest::ClientOptions o{.headers = {{"Content-Type", "application/x-www-form-urlencoded"}}, .body = form};
    return pellix::http::httptest::Do("POST", root_ + path, o);
  }

  const pellix::Context ctx_ = pellix::Context::Background();
  std::unique_ptr<tavsim::testing::Sim> sim_;
  std::string root_;
  graph::Endpoints endpoints_;
};

// Follows an application's whole life: registration with the administrator's token, sign-in with
// the certificate, and reads with the roles granted on the way. It ends with both kinds of token
// being refused what belongs to the other.
TEST_F(StandIn, RegisteredApplicationSignsInWithItsCertificateAndReadsTheDrive) {
  // The tenant's policy refuses certificates of more than 400 days: the registration
  // steps down to a lifetime it allows.
  ASSERT_NO_FATAL_FAILURE(Seed(Tenant({{"maxCertificateLifetimeDays", 400}})));
  tavix::m365backup::appreg::ApplicationManager apps(Admin(), pellix::logger::Discard(), 2048);
  auto created = apps.CreateBackupApplication(ctx_);
  ASSERT_TRUE(created) << created.error().message();
  const auto& cert = created->credential.data;
  // The two bounds together show where the lifetime landed: no longer than the 400 days allowed,
  // yet more than 300, so the steps down did not overshoot to something short. The clock is read
  // after the registration, which can only loosen the upper bound.
  EXPECT_LE(cert.expires_at, std::chrono::system_clock::now() + std::chrono::days(400));
  EXPECT_GT(cert.expires_at, std::chrono::system_clock::now() + std::chrono::days(300));
  EXPECT_FALSE(cert.key_id.empty());

  auto provider = graph::NewClientCertificateAuthProvider(kTenant, created->application.app_id, cert.private_key_pem,
                                                          cert.certificate_der, endpoints_);
  ASSERT_TRUE(provider) << provider.error().message();
  graph::Client app = WithProvider(*provider);
  auto users = app.GetUsersDelta("").Next(ctx_);
  ASSERT_TRUE(users) << users.error().message();
  ASSERT_EQ(users->value.size(), 1u);
  EXPECT_EQ(users->value[0].data.user_principal_name, "ada@contoso.example");
  EXPECT_TRUE(users->HasDeltaLink());
  // Nothing changed since that delta link.
  auto again = app.GetUsersDelta(users->odata.delta_link).Next(ctx_);
  ASSERT_TRUE(again) << again.error().message();
  // The link carries the tenant's version. Without another seeding the version is the same, so the
  // listing comes back empty.
  EXPECT_TRUE(again->value.empty());

  auto delta = app.UserDrive("u1").GetRootDelta("").Next(ctx_);
  ASSERT_TRUE(delta) << delta.error().message();
  std::vector<std::string> names;
  for (const auto& item : delta->value) names.push_back(item.data.name);
  // Parents come first, so index 2 is the file, and the content read below relies on that.
  EXPECT_THAT(names, ::testing::ElementsAre("root", "Docs", "a.txt"));
  auto reader = app.UserDrive("u1").GetItemContentReader(ctx_, delta->value[2].data.id, 5);
  std::string content(16, '\0');
  auto n = reader->Read(std::span<char>(content.data(), content.size()));
  ASSERT_TRUE(n) << n.error().message();
  // The buffer holds 16 characters and the file only 5, so the text is cut to the count that was
  // read.
  EXPECT_EQ(content.substr(0, *n), "alpha");

  // The administrator's token is no application's: the drive is not its to read.
  auto as_admin = Admin().UserDrive("u1").GetRootDelta("").Next(ctx_);
  ASSERT_FALSE(as_admin);
  EXPECT_TRUE(graph::HasStatusCode(as_admin.error(), {403})) << as_admin.error().message();
  // Nor is registration an application's business.
  auto registers = app.CreateApplication(ctx_, created->application);
  ASSERT_FALSE(registers);
  EXPECT_TRUE(graph::HasErrorCode(registers.error(), {"Authorization_RequestDenied"})) << registers.error().message();
}

TEST_F(StandIn, TokensItDidNotIssueAreRefused) {
  ASSERT_NO_FATAL_FAILURE(Seed(Tenant()));
  const std::string token = AdminToken();
  // Two dots make three parts. The cuts below would go wrong on any other form.
  ASSERT_EQ(std::count(token.begin(), token.end(), '.'), 2);
  // The same signature over claims of another tenant.
  const auto a = token.find('.');
  const auto b = token.find('.', a + 1);
  // The expiry lies far ahead and the claims are well formed, which leaves the signature as the
  // one reason to refuse this token.
  std::string claims = pellix::strconv::EncodeBase64URL(R"({"tid":"t-other","idtyp":"user","exp":9999999999})");
  while (claims.ends_with('=')) claims.pop_back();
  // Keeps the real header and, from the second dot on, the real signature. Only the claims between
  // them are new.
  const std::string forged = token.substr(0, a + 1) + claims + token.substr(b);
  struct Case {
    const char* name;
    std::string auth;
    int status;
  };
  for (const Case& c : {Case{"no token", "", 401}, Case{"not a JWT", "Bearer abc", 401},
                        Case{"forged claims", "Bearer " + forged, 401}, Case{"issued", "Bearer " + token, 200}}) {
    SCOPED_TRACE(c.name);
    auto got = Get(fmt::format("/v1.0/organization/{}", kTenant), c.auth);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->status, c.status) << got->body;
    if (c.status == 401) {
      EXPECT_THAT(got->body, HasSubstr("InvalidAuthenticationToken"));
    }
  }
  auto other = Get("/v1.0/organization/t-other", "Bearer " + token);
  ASSERT_TRUE(other);
  // The token itself is good, so asking for another tenant gives 404 and not 401.
  EXPECT_EQ(other->status, 404) << other->body;
}

TEST_F(StandIn, ClientSecretsAreCheckedAndTenantsMustExist) {
  ASSERT_NO_FATAL_FAILURE(Seed(Tenant()));
  graph::Client admin = Admin();
  graph::Application request;
  request.display_name = "Backup";
  auto app = admin.CreateApplication(ctx_, request);
  ASSERT_TRUE(app) << app.error().message();
  // Registration alone is not enough to sign in: ClientCredentials also looks for the service
  // principal and refuses an application without one.
  ASSERT_TRUE(admin.CreateServicePrincipal(ctx_, app->app_id));
  graph::PasswordCredential ask;
  ask.display_name = "secret";
  auto secret = admin.AddPassword(ctx_, app->id, ask);
  ASSERT_TRUE(secret) << secret.error().message();
  ASSERT_FALSE(secret->secret_text.empty());
  // The application as Graph shows it holds no secret.
  auto shown = Get("/v1.0/applications/" + app->id, "Bearer " + AdminToken());
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->status, 200);
  EXPECT_THAT(shown->body, HasSubstr("\"secretText\":null"));
  EXPECT_THAT(shown->body, ::testing::Not(HasSubstr(secret->secret_text)));

  struct Case {
    const char* name;
    std::string tenant;
    std::string secret;
    const char* fails_with;  // empty: a token
  };
  // Each failing case changes one thing from the working one, so the expected code names the check
  // that caught it. The unknown tenant is refused before the secret is looked at.
  for (const Case& c : {Case{"right secret", kTenant, secret->secret_text, ""},
                        Case{"wrong secret", kTenant, secret->secret_text + "x", "AADSTS7000215"},
                        Case{"unknown tenant", "t-nowhere", secret->secret_text, "AADSTS90002"}}) {
    SCOPED_TRACE(c.name);
    // The cast gives access to GetAccessToken, so that the sign-in error is seen directly and not
    // through a failed Graph call.
    auto provider = std::dynamic_pointer_cast<graph::RefreshingAuthProvider>(
        graph::NewClientSecretAuthProvider(c.tenant, app->app_id, c.secret, endpoints_));
    ASSERT_TRUE(provider);
    auto token = provider->GetAccessToken(ctx_);
    if (*c.fails_with == '\0') {
      EXPECT_TRUE(token) << token.error().message();
    } else {
      ASSERT_FALSE(token);
      EXPECT_THAT(token.error().message(), HasSubstr(c.fails_with));
    }
  }
  // An application without grants gets a token that reads nothing.
  auto provider = graph::NewClientSecretAuthProvider(kTenant, app->app_id, secret->secret_text, endpoints_);
  auto users = WithProvider(provider).GetUsers().Next(ctx_);
  ASSERT_FALSE(users);
  // Sign-in succeeds with an empty role list, so the refusal comes from the role check as 403. A
  // bad token would have given 401.
  EXPECT_TRUE(graph::HasStatusCode(users.error(), {403})) << users.error().message();
}

TEST_F(StandIn, DeviceCodeSignInWaitsForItsApproval) {
  ASSERT_NO_FATAL_FAILURE(Seed(Tenant()));
  // "public-client" is registered nowhere. Starting a device-code sign-in only needs a client id
  // and a scope that are not empty.
  auto flow = graph::StartDeviceCodeFlow(ctx_, "public-client", {"offline_access"}, endpoints_);
  ASSERT_TRUE(flow) << flow.error().message();
  EXPECT_EQ(flow->interval, 1);
  // The colons of the grant type are percent-encoded, as a form value needs. ParseForm turns "%3A"
  // back into ":" before the grant is compared.
  const std::string poll = fmt::format(
      "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code&client_id=public-client&device_code={}",
      flow->device_code);
  // The tenant is not named in the path, "organizations" stands there instead: a device-code poll
  // takes its tenant from the approval.
  auto pending = PostForm("/organizations/oauth2/v2.0/token", poll);
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->status, 400);
  EXPECT_THAT(pending->body, HasSubstr("authorization_pending"));
  // A wrong user code fails and leaves the real sign-in pending, so the approval on the next line
  // still finds it.
  EXPECT_FALSE(sim_->Ctl({{"cmd", "msgraph.approve"}, {"userCode", "NOSUCH"}, {"tenant", kTenant}}));
  ASSERT_TRUE(sim_->Ctl({{"cmd", "msgraph.approve"}, {"userCode", flow->user_code}, {"tenant", kTenant}}));
  auto token = graph::PollForTokenWithin(ctx_, "public-client", flow->device_code, 1, endpoints_, std::chrono::seconds(5),
                                         std::chrono::milliseconds(10));
  ASSERT_TRUE(token) << token.error().message();
  auto claims = graph::ExtractTokenClaims(*token);
  ASSERT_TRUE(claims);
  // The tenant comes from the approval and the name from the seeded "admin".
  EXPECT_EQ(claims->tid, kTenant);
  EXPECT_EQ(claims->name, "Alex Admin");
  // A device code signs in once.
  auto used = PostForm("/organizations/oauth2/v2.0/token", poll);
  ASSERT_TRUE(used);
  EXPECT_THAT(used->body, HasSubstr("invalid_grant"));
}

// Calls NormaliseDrive directly, without a simulator, since it depends on nothing but its
// arguments.
TEST(StandInSeed, DrivesAreLaidOutParentsFirstAndBadPathsRefused) {
  auto drive = NormaliseDrive("u1", json::parse(R"({"items": [{"path": "A/B/c.txt", "content": "c"}, {"path": "A/d", "folder": true},
                                                              {"path": "e.txt", "content": "", "id": "given"}]})").as_object());
  ASSERT_TRUE(drive) << drive.error().message();
  std::vector<std::string> laid;
  for (const auto& it : drive->at("items").as_array()) {
    const json::value* parent = it.as_object().if_contains("parentPath");
    laid.push_back(fmt::format("{}<{}", it.at("name").as_string().c_str(), parent ? parent->as_string().c_str() : "-"));
  }
  // Each entry reads name<parent path. "A" and "B" appear though no item lists them, each ahead of
  // what it holds. "A<" has an empty parent path, which is the root, while "root<-" has no parent
  // path at all.
  EXPECT_THAT(laid, ::testing::ElementsAre("root<-", "A<", "B<A", "c.txt<A/B", "d<A", "e.txt<"));
  EXPECT_EQ(drive->at("items").at(5).at("id"), "given");

  // In order: a dot-dot segment, an empty segment in the middle, at the start and at the end, an
  // empty path, a path given twice, an item below a file, an id given twice, and an item that is
  // no object.
  for (const char* bad : {R"([{"path": "../x"}])", R"([{"path": "a//b"}])", R"([{"path": "/a"}])", R"([{"path": "a/"}])",
                          R"([{"path": ""}])", R"([{"path": "a"}, {"path": "a"}])", R"([{"path": "a"}, {"path": "a/b"}])",
                          R"([{"path": "a", "id": "x"}, {"path": "b", "id": "x"}])", R"([7])"}) {
    SCOPED_TRACE(bad);
    json::object seed{{"items", json::parse(bad)}};
    EXPECT_FALSE(NormaliseDrive("u1", seed));
  }
}

}  // namespace
}  // namespace tavsim::msgraph
