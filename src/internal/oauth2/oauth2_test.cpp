// The sign-in flows against a local stand-in of the providers' authorization servers,
// and the client credentials asked from a fake cloud.
#include "internal/oauth2/oauth2.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <deque>
#include <map>
#include <mutex>

#include <boost/json.hpp>

#include "brevane/internal/service/http/engine.h"
#include "pellix/required.h"
#include "pellix/restclient/restclient.h"
#include "pellix/testing/gate.h"

namespace tavix::oauth2 {
namespace {

namespace json = boost::json;
using pellix::Context;

std::map<std::string, std::string> ParseForm(std::string_view body) {
  std::map<std::string, std::string> out;
  auto decode = [](std::string_view s) {
    std::string r;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '+') {
        r += ' ';
      } else if (s[i] == '%' && i + 2 < s.size()) {
        r += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
        i += 2;
      } else {
        r += s[i];
      }
    }
    return r;
  };
  while (!body.empty()) {
    auto amp = body.find('&');
    auto pair = body.substr(0, amp);
    auto eq = pair.find('=');
    out[decode(pair.substr(0, eq))] = eq == std::string_view::npos ? "" : decode(pair.substr(eq + 1));
    body = amp == std::string_view::npos ? "" : body.substr(amp + 1);
  }
  return out;
}

std::string S256(std::string_view verifier) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), d);
  return RawBase64URL(std::string_view(reinterpret_cast<const char*>(d), sizeof d));
}

struct Seen {
  std::string method, path, authorization;
  std::map<std::string, std::string> form;
};

struct Answer {
  int status = 200;
  std::string body;
};

// The providers' servers as the flows see them: token, device-code, account and
// revocation endpoints, with scripted answers where a test wants them.
class Peer {
 public:
  Peer() {
    engine_ = std::make_unique<brevane::service::http::Engine>(
        brevane::service::http::EngineOptions{},
        [this](pellix::http::ResponseWriter& w, pellix::http::Request& r) { Serve(w, r); }, pellix::logger::Discard());
    EXPECT_TRUE(engine_->Listen());
    engine_->Serve();
  }
  ~Peer() { Stop(); }
  void Stop() {
    if (engine_) engine_->StopNow(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    engine_.reset();
  }

  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_ ? port_ : engine_->port()); }
  Endpoints MakeEndpoints() {
    port_ = engine_->port();
    const std::string b = Base();
    return Endpoints{.dropbox_auth_url = b + "/dropbox/oauth2/authorize",
                     .dropbox_token_url = b + "/dropbox/oauth2/token",
                     .dropbox_api = b + "/dropbox",
                     .google_auth_url = b + "/google/o/oauth2/auth",
                     .google_device_auth_url = b + "/google/device/code",
                     .google_token_url = b + "/google/token",
                     .google_api = b + "/googleapis/",
                     .microsoft_login = b + "/ms/common",
                     .microsoft_graph = b + "/graph"};
  }

  // A Dropbox code the user obtained through an address with this challenge.
  void IssueCode(std::string code, std::string challenge) {
    std::lock_guard l(mu_);
    codes_[std::move(code)] = std::move(challenge);
  }
  // Answers of the device-token endpoint, in order; the last repeats.
  void ScriptToken(std::vector<Answer> answers) {
    std::lock_guard l(mu_);
    token_script_.assign(answers.begin(), answers.end());
  }
  void SetAnswer(const std::string& path, Answer a) {
    std::lock_guard l(mu_);
    fixed_[path] = std::move(a);
  }
  // Token requests wait for the gate before they are answered.
  void HoldTokens(pellix::testing::Gate* gate) {
    std::lock_guard l(mu_);
    hold_ = gate;
  }
  void RefuseBasicAuth() {
    std::lock_guard l(mu_);
    refuse_basic_ = true;
  }
  std::vector<Seen> Requests() {
    std::lock_guard l(mu_);
    return seen_;
  }
  std::vector<Seen> Requests(std::string_view path) {
    std::vector<Seen> out;
    for (auto& s : Requests()) {
      if (s.path == path) out.push_back(s);
    }
    return out;
  }

 private:
  void Reply(pellix::http::ResponseWriter& w, const Answer& a) {
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(a.status);
    (void)w.Write(a.body);
  }

  void Serve(pellix::http::ResponseWriter& w, pellix::http::Request& r) {
    auto body = r.ReadAll(1 << 20);
    Seen s{r.method, r.path, r.headers.Get("Authorization"), ParseForm(body ? *body : "")};
    std::unique_lock l(mu_);
    seen_.push_back(s);
    if (hold_ != nullptr && r.path.ends_with("/token")) {
      auto* gate = hold_;
      l.unlock();
      gate->Wait();
      l.lock();
    }
    if (auto it = fixed_.find(r.path); it != fixed_.end()) {
      Answer a = it->second;
      l.unlock();
      return Reply(w, a);
    }
    if (r.path == "/dropbox/oauth2/token") {
      auto it = codes_.find(s.form["code"]);
      if (s.form["client_id"] != "app-id" || s.form["client_secret"] != "app-secret") {
        return Reply(w, {401, R"({"error":"invalid_client"})"});
      }
      if (s.form["grant_type"] == "refresh_token") {
        return Reply(w, {200, R"({"access_token":"refreshed","token_type":"bearer","expires_in":14400})"});
      }
      if (s.form["grant_type"] != "authorization_code" || it == codes_.end() || S256(s.form["code_verifier"]) != it->second) {
        return Reply(w, {400, R"({"error":"invalid_grant","error_description":"code doesn't exist or has expired"})"});
      }
      codes_.erase(it);
      return Reply(
          w, {200, R"({"access_token":"dbx-access","token_type":"bearer","expires_in":14400,"refresh_token":"dbx-refresh"})"});
    }
    if (r.path == "/dropbox/2/users/get_current_account") {
      if (s.authorization != "Bearer dbx-access") return Reply(w, {401, "bad token"});
      return Reply(w, {200, R"({"email":"ann@example.com","name":{"display_name":"Ann"}})"});
    }
    if (r.path == "/dropbox/2/auth/token/revoke") {
      if (s.authorization != "Bearer dbx-access") return Reply(w, {401, R"({"error_summary":"invalid_access_token/"})"});
      return Reply(w, {200, "null"});
    }
    if (r.path == "/google/device/code" || r.path == "/ms/common/oauth2/v2.0/devicecode") {
      const bool google = r.path.starts_with("/google");
      return Reply(
          w,
          {200,
           fmt::format(
               R"({{"device_code":"dev-1","user_code":"WXYZ-1234","{}":"https://example.com/device","expires_in":60,"interval":1}})",
               google ? "verification_url" : "verification_uri")});
    }
    if (r.path == "/google/token" || r.path == "/ms/common/oauth2/v2.0/token") {
      if (refuse_basic_ && !s.authorization.empty()) return Reply(w, {401, R"({"error":"invalid_client"})"});
      if (s.form["device_code"] != "dev-1") return Reply(w, {400, R"({"error":"invalid_grant"})"});
      Answer a = token_script_.empty()
                     ? Answer{200, R"({"access_token":"dev-access","refresh_token":"dev-refresh","expires_in":3600})"}
                     : token_script_.front();
      if (token_script_.size() > 1) token_script_.pop_front();
      return Reply(w, a);
    }
    if (r.path == "/googleapis/oauth2/v2/userinfo") {
      if (s.authorization != "Bearer dev-access") return Reply(w, {401, "{}"});
      return Reply(w, {200, R"({"email":"bob@example.com","verified_email":true})"});
    }
    if (r.path == "/graph/v1.0/me") {
      if (s.authorization != "Bearer dev-access") return Reply(w, {401, "{}"});
      return Reply(w, {200, R"({"displayName":"Cid","userPrincipalName":"cid@example.onmicrosoft.com"})"});
    }
    Reply(w, {404, "{}"});
  }

  std::unique_ptr<brevane::service::http::Engine> engine_;
  std::uint16_t port_ = 0;
  std::mutex mu_;
  std::vector<Seen> seen_;
  std::map<std::string, std::string> codes_;
  std::deque<Answer> token_script_;
  std::map<std::string, Answer> fixed_;
  bool refuse_basic_ = false;
  pellix::testing::Gate* hold_ = nullptr;
};

class FakeSystem final : public SystemFacts {
 public:
  bool ApplicationEventsHttp() const override { return events_http; }
  bool IsRemoteAccessEnabled() const override { return remote_access; }
  bool events_http = true;
  bool remote_access = true;
};

class FakeCloud final : public AppEventSender {
 public:
  pellix::Result<std::string> SendAppEvent(const Context& ctx, std::string_view event, const json::value& body,
                                           bool use_http) override {
    std::lock_guard l(mu);
    sent.push_back(json::serialize(body));
    EXPECT_EQ(event, kClientCredentialEvent);
    EXPECT_TRUE(use_http);
    EXPECT_TRUE(ctx.deadline().has_value());
    if (failures > 0) {
      --failures;
      return pellix::Failf("cloud unreachable");
    }
    return answer;
  }
  std::mutex mu;
  std::vector<std::string> sent;
  int failures = 0;
  std::string answer = R"({"clientId":"app-id","clientSecret":"app-secret"})";
};

class OAuth2Test : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg = NewConfigManager(
        {.system = system, .events = cloud, .log = pellix::logger::Discard(), .clock = &clock, .rand01 = [] { return 0.5; }});
    options = {.config = cfg, .endpoints = peer.MakeEndpoints(), .http = {.clock = &clock}};
  }

  std::string QueryParam(const std::string& url, const std::string& key) {
    auto q = url.find('?');
    auto form = ParseForm(url.substr(q + 1));
    return form.contains(key) ? form[key] : "<absent>";
  }

  // Outlives the peer: a request held at it may still be leaving its wait when a test ends.
  pellix::testing::Gate token_gate;
  Peer peer;
  pellix::clock::FakeClock clock;
  std::shared_ptr<FakeSystem> system = std::make_shared<FakeSystem>();
  std::shared_ptr<FakeCloud> cloud = std::make_shared<FakeCloud>();
  std::shared_ptr<ConfigManager> cfg;
  FlowOptions options;
  Context ctx = Context::Background();
};

TEST_F(OAuth2Test, ClientCredentialAnswers) {
  struct Case {
    std::string answer;
    bool ok;
    std::string want;  // the client id, or the start of the error text
  } cases[] = {
      {R"({"clientId":"only-id"})", true, "only-id"},
      {R"({"clientSecret":"only-secret"})", true, ""},
      {R"({"clientId":"","clientSecret":""})", false, "missing clientID and clientSecret"},
      {R"({})", false, "missing clientID and clientSecret"},
      {"<html>", false, "error parsing JSON file: "},
      {R"({"clientId":7})", false, "error parsing JSON file: "},
  };
  for (const auto& c : cases) {
    auto fresh = NewConfigManager({.system = system, .events = cloud, .clock = &clock});
    cloud->answer = c.answer;
    auto got = fresh->GetOAuth2AppConfig("googleDrive");
    ASSERT_EQ(got.has_value(), c.ok) << c.answer;
    if (c.ok) {
      EXPECT_EQ(got->client_id, c.want);
    } else {
      EXPECT_TRUE(got.error().message().starts_with(c.want)) << got.error().message();
    }
  }
  EXPECT_EQ(cloud->sent.front(), R"({"service":"googleDrive"})");
}

TEST_F(OAuth2Test, ClientCredentialsAreKeptTenMinutes) {
  ASSERT_TRUE(cfg->GetOAuth2AppConfig("dropbox"));
  clock.Advance(std::chrono::minutes(9));
  ASSERT_TRUE(cfg->GetOAuth2AppConfig("dropbox"));
  EXPECT_EQ(cloud->sent.size(), 1u);
  ASSERT_TRUE(cfg->GetOAuth2AppConfig("oneDrive"));  // another provider has its own entry
  EXPECT_EQ(cloud->sent.size(), 2u);
  clock.Advance(std::chrono::minutes(1));
  cloud->answer = R"({"clientId":"rotated","clientSecret":"s2"})";
  auto got = cfg->GetOAuth2AppConfig("dropbox");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->client_id, "rotated");
  EXPECT_EQ(cloud->sent.size(), 3u);
}

TEST_F(OAuth2Test, CredentialRequestIsTriedThreeTimesWithGrowingWaits) {
  cloud->failures = 2;
  ASSERT_TRUE(cfg->GetOAuth2AppConfig("dropbox"));
  EXPECT_EQ(cloud->sent.size(), 3u);
  auto sleeps = clock.Sleeps();
  ASSERT_EQ(sleeps.size(), 2u);
  EXPECT_EQ(sleeps[0], std::chrono::milliseconds(500));  // jitter drawn at the middle
  EXPECT_EQ(sleeps[1], std::chrono::milliseconds(750));

  cloud->failures = 3;
  cloud->sent.clear();
  auto failed = NewConfigManager({.system = system, .events = cloud, .clock = &clock})->GetOAuth2AppConfig("dropbox");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "cloud unreachable");
  EXPECT_EQ(cloud->sent.size(), 3u);
}

TEST_F(OAuth2Test, NothingIsSentWithoutRemoteAccessOrCloudEvents) {
  auto dropbox = NewDropboxCodeAuth(options);
  auto google = NewGoogleDriveDeviceAuth(options);
  auto onedrive = NewOneDriveDeviceAuth(options);
  struct Case {
    bool events_http, remote_access;
    const pellix::Sentinel& want;
  } cases[] = {{true, false, kErrRemoteAccessDisabled}, {false, true, kErrSystemDependencyFailed}};
  for (const auto& c : cases) {
    system->events_http = c.events_http;
    system->remote_access = c.remote_access;
    auto d = dropbox->RequestAuthorization(ctx, "u1");
    ASSERT_FALSE(d);
    EXPECT_TRUE(pellix::Is(d.error(), c.want)) << d.error().message();
    EXPECT_TRUE(d.error().message().starts_with("get config: "));
    for (auto* flow : {google.get(), onedrive.get()}) {
      auto r = flow->RequestAuthorization(ctx);
      ASSERT_FALSE(r);
      EXPECT_TRUE(pellix::Is(r.error(), c.want)) << r.error().message();
    }
  }
  EXPECT_TRUE(cloud->sent.empty());
  EXPECT_TRUE(peer.Requests().empty());
}

TEST_F(OAuth2Test, DropboxAddressCarriesThePkceChallengeAndNoRedirect) {
  auto dropbox = NewDropboxCodeAuth(options);
  auto info = dropbox->RequestAuthorization(ctx, "u1");
  ASSERT_TRUE(info) << info.error().message();
  const auto& url = info->auth_url;
  EXPECT_TRUE(url.starts_with(peer.Base() + "/dropbox/oauth2/authorize?")) << url;
  EXPECT_EQ(QueryParam(url, "response_type"), "code");
  EXPECT_EQ(QueryParam(url, "client_id"), "app-id");
  EXPECT_EQ(QueryParam(url, "scope"), "account_info.read files.metadata.read files.content.read files.content.write");
  EXPECT_EQ(QueryParam(url, "code_challenge_method"), "S256");
  EXPECT_EQ(QueryParam(url, "token_access_type"), "offline");
  EXPECT_EQ(QueryParam(url, "code_challenge").size(), 43u);
  EXPECT_EQ(QueryParam(url, "state"), "<absent>");
  EXPECT_EQ(QueryParam(url, "redirect_uri"), "<absent>");
  EXPECT_EQ(url.find("app-secret"), std::string::npos);
}

TEST_F(OAuth2Test, DropboxExchangeChecksTheVerifierOnceAndReadsTheEmail) {
  auto dropbox = NewDropboxCodeAuth(options);
  auto info = dropbox->RequestAuthorization(ctx, "u1");
  ASSERT_TRUE(info);
  peer.IssueCode("good", QueryParam(info->auth_url, "code_challenge"));

  auto wrong = dropbox->Exchange(ctx, "u1", "typo");
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(pellix::Is(wrong.error(), kErrInvalidAuthCode));
  EXPECT_EQ(wrong.error().message(), "exchange: invalid auth code");

  auto other = dropbox->Exchange(ctx, "u2", "good");  // another user has no verifier
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "invalid verifier: invalid auth code");

  auto got = dropbox->Exchange(ctx, "u1", "good");  // a wrong code kept the verifier
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->user.account, "ann@example.com");
  EXPECT_EQ(got->token.access_token, "dbx-access");
  EXPECT_EQ(got->token.refresh_token, "dbx-refresh");
  ASSERT_TRUE(got->token.expiry.has_value());
  auto exchange = peer.Requests("/dropbox/oauth2/token").back();
  EXPECT_EQ(exchange.form["grant_type"], "authorization_code");
  EXPECT_EQ(exchange.form["client_secret"], "app-secret");
  EXPECT_TRUE(exchange.authorization.empty());

  auto again = dropbox->Exchange(ctx, "u1", "good");
  ASSERT_FALSE(again);
  EXPECT_TRUE(pellix::Is(again.error(), kErrInvalidAuthCode));
  EXPECT_EQ(again.error().message(), "invalid verifier: invalid auth code");
}

TEST_F(OAuth2Test, DropboxVerifierExpiresAndIsReplacedByANewRequest) {
  auto dropbox = NewDropboxCodeAuth(options);
  auto first = dropbox->RequestAuthorization(ctx, "u1");
  ASSERT_TRUE(first);
  peer.IssueCode("first", QueryParam(first->auth_url, "code_challenge"));
  auto second = dropbox->RequestAuthorization(ctx, "u1");
  ASSERT_TRUE(second);
  EXPECT_NE(QueryParam(first->auth_url, "code_challenge"), QueryParam(second->auth_url, "code_challenge"));
  auto stale = dropbox->Exchange(ctx, "u1", "first");
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message(), "exchange: invalid auth code");

  peer.IssueCode("second", QueryParam(second->auth_url, "code_challenge"));
  clock.Advance(std::chrono::minutes(5));
  auto late = dropbox->Exchange(ctx, "u1", "second");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "invalid verifier: invalid auth code");
}

TEST_F(OAuth2Test, DropboxExchangePastTheCallersDeadlineIsAnAuthTimeout) {
  auto dropbox = NewDropboxCodeAuth(options);
  auto info = dropbox->RequestAuthorization(ctx, "u1");
  ASSERT_TRUE(info);
  peer.IssueCode("good", QueryParam(info->auth_url, "code_challenge"));
  peer.HoldTokens(&token_gate);
  auto [deadline, cancel] = pellix::WithTimeout(ctx, std::chrono::milliseconds(300));
  auto got = dropbox->Exchange(deadline, "u1", "good");
  cancel();
  token_gate.Open();
  ASSERT_FALSE(got);
  EXPECT_TRUE(pellix::Is(got.error(), kErrAuthTimeout)) << got.error().message();
  EXPECT_EQ(got.error().message(), "exchange: auth timeout");
}

TEST_F(OAuth2Test, DropboxRevocation) {
  EXPECT_TRUE(RevokeDropboxToken(ctx, "dbx-access", options.endpoints));
  auto refused = RevokeDropboxToken(ctx, "other", options.endpoints);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), R"(code: 401, body: {"error_summary":"invalid_access_token/"})");
  auto revokes = peer.Requests("/dropbox/2/auth/token/revoke");
  ASSERT_EQ(revokes.size(), 2u);
  EXPECT_EQ(revokes[0].method, "POST");
}

struct DeviceCase {
  std::string name;
  std::function<std::shared_ptr<DeviceAuthorization>(FlowOptions)> make;
  std::string token_path;
  std::string account;
  std::string deny_code;
};

std::vector<DeviceCase> DeviceCases() {
  return {{"google", NewGoogleDriveDeviceAuth, "/google/token", "bob@example.com", "access_denied"},
          {"onedrive", NewOneDriveDeviceAuth, "/ms/common/oauth2/v2.0/token", "cid@example.onmicrosoft.com",
           "authorization_declined"}};
}

// A sign-in flow without the providers' credentials is refused where it is made.
TEST(OAuth2Flows, AFlowWithoutItsCredentialsIsRefused) {
  const std::vector<std::function<void()>> makes = {
      [] { (void)NewDropboxCodeAuth(FlowOptions{}); },
      [] { (void)NewGoogleDriveDeviceAuth(FlowOptions{}); },
      [] { (void)NewOneDriveDeviceAuth(FlowOptions{}); },
  };
  for (const auto& make : makes) {
    try {
      make();
      ADD_FAILURE() << "made without credentials";
    } catch (const pellix::MissingDependency& e) {
      EXPECT_NE(std::string(e.what()).find("oauth2::FlowOptions.config is required"), std::string::npos) << e.what();
    }
  }
}

TEST_F(OAuth2Test, DeviceFlowPollsPendingSlowsDownAndIdentifiesTheAccount) {
  for (const auto& c : DeviceCases()) {
    SCOPED_TRACE(c.name);
    peer.ScriptToken(
        {{400, R"({"error":"authorization_pending"})"},
         {400, R"({"error":"slow_down"})"},
         {400, R"({"error":"authorization_pending"})"},
         {200, R"({"access_token":"dev-access","refresh_token":"dev-refresh","expires_in":3600,"token_type":"Bearer"})"}});
    auto before = clock.Sleeps().size();
    auto flow = c.make(options);
    auto dev = flow->RequestAuthorization(ctx);
    ASSERT_TRUE(dev) << dev.error().message();
    auto info = (*dev)->GetVerificationInfo();
    EXPECT_EQ(info.user_code, "WXYZ-1234");
    EXPECT_EQ(info.verification_uri, "https://example.com/device");
    EXPECT_NE(info.device_auth_id, tvorm::kNilUuid);
    auto got = (*dev)->PollForAuthResult(ctx);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->user.account, c.account);
    EXPECT_EQ(got->token.refresh_token, "dev-refresh");
    auto sleeps = clock.Sleeps();
    std::vector<pellix::clock::Duration> mine(sleeps.begin() + static_cast<std::ptrdiff_t>(before), sleeps.end());
    using std::chrono::seconds;
    EXPECT_EQ(mine, (std::vector<pellix::clock::Duration>{seconds(1), seconds(1), seconds(6), seconds(6)}));
    auto polls = peer.Requests(c.token_path);
    ASSERT_FALSE(polls.empty());
    EXPECT_EQ(polls.back().form["grant_type"], "urn:ietf:params:oauth:grant-type:device_code");
  }
}

TEST_F(OAuth2Test, DeviceFlowFailures) {
  for (const auto& c : DeviceCases()) {
    SCOPED_TRACE(c.name);
    struct Failure {
      std::vector<Answer> script;
      const pellix::Sentinel* want;
    } failures[] = {
        {{{400, fmt::format(R"({{"error":"{}"}})", c.deny_code)}}, &kErrAccessDenied},
        {{{400, R"({"error":"expired_token"})"}}, &kErrAuthTimeout},
        {{{400, R"({"error":"authorization_pending"})"}}, &kErrAuthTimeout},  // the device code outlives no poll past 60 s
    };
    for (const auto& f : failures) {
      peer.ScriptToken(f.script);
      auto dev = c.make(options)->RequestAuthorization(ctx);
      ASSERT_TRUE(dev);
      auto got = (*dev)->PollForAuthResult(ctx);
      ASSERT_FALSE(got);
      EXPECT_TRUE(pellix::Is(got.error(), *f.want)) << got.error().message();
    }
  }
  peer.ScriptToken({{400, R"({"error":"admin_policy_enforced"})"}});
  auto dev = NewGoogleDriveDeviceAuth(options)->RequestAuthorization(ctx);
  ASSERT_TRUE(dev);
  auto got = (*dev)->PollForAuthResult(ctx);
  ASSERT_FALSE(got);
  EXPECT_TRUE(pellix::Is(got.error(), kErrAdminPolicyEnforced));
}

TEST_F(OAuth2Test, DeviceFlowEndsAtTheCallersDeadline) {
  peer.ScriptToken({{400, R"({"error":"authorization_pending"})"}});
  options.http.clock = nullptr;  // real waits: the device code lives 60 s, the caller gives 1.5 s
  auto dev = NewOneDriveDeviceAuth(options)->RequestAuthorization(ctx);
  ASSERT_TRUE(dev);
  auto [deadline, cancel] = pellix::WithTimeout(ctx, std::chrono::milliseconds(1500));
  auto got = (*dev)->PollForAuthResult(deadline);
  cancel();
  ASSERT_FALSE(got);
  EXPECT_TRUE(pellix::Is(got.error(), kErrAuthTimeout)) << got.error().message();
}

TEST_F(OAuth2Test, OneDriveFallsBackToTheFormBodyWhenBasicAuthorizationIsRefused) {
  peer.RefuseBasicAuth();
  peer.ScriptToken({{400, R"({"error":"authorization_pending"})"}, {200, R"({"access_token":"dev-access","expires_in":3600})"}});
  auto dev = NewOneDriveDeviceAuth(options)->RequestAuthorization(ctx);
  ASSERT_TRUE(dev);
  auto got = (*dev)->PollForAuthResult(ctx);
  ASSERT_TRUE(got) << got.error().message();
  auto polls = peer.Requests("/ms/common/oauth2/v2.0/token");
  ASSERT_EQ(polls.size(), 3u);
  EXPECT_TRUE(polls[0].authorization.starts_with("Basic "));
  EXPECT_EQ(polls[0].form.count("client_secret"), 0u);
  EXPECT_TRUE(polls[1].authorization.empty());
  EXPECT_EQ(polls[1].form["client_secret"], "app-secret");
  EXPECT_TRUE(polls[2].authorization.empty());  // remembered for the endpoint
}

TEST_F(OAuth2Test, OneDriveProfileWithoutPrincipalName) {
  peer.SetAnswer("/graph/v1.0/me", {200, R"({"displayName":"Cid","userPrincipalName":""})"});
  auto dev = NewOneDriveDeviceAuth(options)->RequestAuthorization(ctx);
  ASSERT_TRUE(dev);
  auto got = (*dev)->PollForAuthResult(ctx);
  ASSERT_FALSE(got);
  EXPECT_TRUE(pellix::Is(got.error(), kErrMissingPrincipalName));
  EXPECT_EQ(got.error().message(), "missing user pricipal name");
}

TEST_F(OAuth2Test, LyingOrVanishedPeer) {
  Client http({.max_body_bytes = 64 * 1024});
  auto google = ProviderConfig(*cfg, options.endpoints, kGoogleDrive);
  ASSERT_TRUE(google);
  struct Case {
    std::string name;
    Answer answer;
    const pellix::Sentinel* want;
  } cases[] = {
      {"not json", {200, "<html>hello</html>"}, &kErrBadAnswer},
      {"no access token", {200, R"({"token_type":"Bearer","expires_in":3600})"}, &kErrBadAnswer},
      {"access token of the wrong kind", {200, R"({"access_token":42})"}, &kErrBadAnswer},
      {"error without a code", {500, "upstream broke"}, &kErrBadAnswer},
      {"huge body", {200, std::string(1 << 20, 'x')}, &pellix::restclient::kBodyTooLarge},
      {"refusal", {400, R"({"error":"invalid_grant","error_description":"Token has been expired or revoked."})"}, &kErrProvider},
  };
  for (const auto& c : cases) {
    peer.SetAnswer("/google/token", c.answer);
    auto got = http.Refresh(ctx, *google, "dev-refresh");
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(pellix::Is(got.error(), *c.want)) << c.name << ": " << got.error().message();
    EXPECT_LT(got.error().message().size(), 400u) << c.name;
  }
  peer.SetAnswer("/google/device/code", {200, R"({"device_code":"d","interval":1})"});
  auto dev = NewGoogleDriveDeviceAuth(options)->RequestAuthorization(ctx);
  ASSERT_FALSE(dev);
  EXPECT_TRUE(pellix::Is(dev.error(), kErrBadAnswer)) << dev.error().message();

  peer.Stop();
  auto gone = http.Refresh(ctx, *google, "dev-refresh");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(pellix::Is(gone.error(), pellix::restclient::kTransport)) << gone.error().message();
}

TEST_F(OAuth2Test, RefreshKeepsTheOldRefreshTokenAndValidTokensAreNotRefreshed) {
  Client http({.now = [] { return SysTime(std::chrono::hours(24 * 365 * 50)); }});
  auto dropbox = ProviderConfig(*cfg, options.endpoints, kDropbox);
  ASSERT_TRUE(dropbox);
  const SysTime now(std::chrono::hours(24 * 365 * 50));
  Token valid{
      .access_token = "dbx-access", .token_type = "bearer", .refresh_token = "r1", .expiry = now + std::chrono::seconds(11)};
  auto same = http.TokenFor(ctx, *dropbox, valid);
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, valid);
  EXPECT_TRUE(peer.Requests().empty());

  Token expiring = valid;
  expiring.expiry = now + std::chrono::seconds(9);
  auto fresh = http.TokenFor(ctx, *dropbox, expiring);
  ASSERT_TRUE(fresh) << fresh.error().message();
  EXPECT_EQ(fresh->access_token, "refreshed");
  EXPECT_EQ(fresh->refresh_token, "r1");
  EXPECT_EQ(fresh->expiry, now + std::chrono::seconds(14400));
  EXPECT_EQ(peer.Requests("/dropbox/oauth2/token").front().form["grant_type"], "refresh_token");
}

TEST(TokenJson, RoundTripAndValidity) {
  auto t = ParseToken(R"({"access_token":"a","token_type":"Bearer","refresh_token":"r","expiry":"2026-12-28T10:00:00Z"})");
  ASSERT_TRUE(t) << t.error().message();
  ASSERT_TRUE(t->expiry);
  auto back = ParseToken(FormatToken(*t));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *t);
  auto forever = ParseToken(R"({"access_token":"a","expiry":"0001-01-01T00:00:00Z"})");
  ASSERT_TRUE(forever);
  EXPECT_FALSE(forever->expiry);
  EXPECT_TRUE(Valid(*forever, std::chrono::system_clock::now()));
  EXPECT_FALSE(Valid(Token{}, std::chrono::system_clock::now()));
  EXPECT_EQ(json::parse(FormatToken(Token{.access_token = "a", .token_type = "bearer"})),
            json::parse(R"({"access_token":"a","token_type":"bearer"})"));
  for (std::string_view lifetime : {"1e300", "9223372036854775807", "\"99999999999999999999\""}) {
    auto long_lived = ParseToken(fmt::format(R"({{"access_token":"a","expires_in":{}}})", lifetime));
    ASSERT_TRUE(long_lived) << lifetime;
    if (long_lived->expiry) {
      EXPECT_LT(*long_lived->expiry, std::chrono::system_clock::now() + std::chrono::hours(24 * 366 * 11));
    }
  }
  EXPECT_FALSE(ParseToken("not json"));
  EXPECT_FALSE(ParseToken(R"({"access_token":1})"));
}

}  // namespace
}  // namespace tavix::oauth2
