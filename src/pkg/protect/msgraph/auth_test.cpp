#include "pkg/protect/msgraph/auth.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <atomic>
#include <map>
#include <thread>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "pellix/testing/gate.h"
#include "pkg/protect/msgraph/client.h"
#include "pkg/protect/msgraph/codec.h"
#include "pkg/protect/msgraph/fake_graph_test.h"

namespace tavix::msgraph {
namespace {

using testing::Bg;
using testing::FakeGraph;
using testing::JSONReply;
using testing::NoWaitRetryPolicy;
using testing::PathOf;
using testing::RawRequest;

std::string Unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() + 0 && i + 2 <= s.size() - 1) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else if (s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

std::map<std::string, std::string> Form(std::string_view body) {
  std::map<std::string, std::string> out;
  while (!body.empty()) {
    auto amp = body.find('&');
    auto pair = body.substr(0, amp);
    auto eq = pair.find('=');
    out[Unescape(pair.substr(0, eq))] = Unescape(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    body.remove_prefix(amp + 1);
  }
  return out;
}

bool IsToken(const RawRequest& r) { return PathOf(r).ends_with("/oauth2/v2.0/token"); }

int Count(const std::vector<RawRequest>& reqs, bool tokens) {
  int n = 0;
  for (const auto& r : reqs) n += IsToken(r) == tokens ? 1 : 0;
  return n;
}

TEST(GraphClientSecretAuth, TokenIsRequestedOnceAndSentAsBearer) {
  FakeGraph g([](const RawRequest& r) {
    if (IsToken(r)) return JSONReply(200, R"({"access_token":"t1","token_type":"Bearer","expires_in":3600})");
    return JSONReply(200, R"({"id":"o1","displayName":"Org"})");
  });
  Client client = NewClient(g.endpoints);
  client.SetAuthProvider(NewClientSecretAuthProvider("tenant-1", "client-1", "s3cret&x", g.endpoints))
      .WithDefaultRetryPolicy();
  for (int i = 0; i < 3; ++i) {
    auto org = client.GetOrganization("o1").Exec(Bg());
    ASSERT_TRUE(org.has_value()) << org.error().message();
    EXPECT_EQ(org->item.data.display_name, "Org");
  }
  auto reqs = g.server.requests();
  ASSERT_EQ(Count(reqs, true), 1);
  const RawRequest& token = reqs[0];
  EXPECT_EQ(token.method, "POST");
  EXPECT_EQ(PathOf(token), "/tenant-1/oauth2/v2.0/token");
  EXPECT_EQ(token.headers.Get("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_FALSE(token.headers.Has("Authorization"));
  auto form = Form(token.body);
  EXPECT_EQ(form, (std::map<std::string, std::string>{{"client_id", "client-1"},
                                                      {"client_secret", "s3cret&x"},
                                                      {"grant_type", "client_credentials"},
                                                      {"scope", g.server.URL() + "/.default offline_access"}}));
  for (const auto& r : reqs) {
    if (!IsToken(r)) {
      EXPECT_EQ(r.headers.Values("Authorization"), std::vector<std::string>{"Bearer t1"});
    }
  }
}

TEST(GraphClientSecretAuth, EmptyTenantUsesOrganizations) {
  FakeGraph g([](const RawRequest&) { return JSONReply(200, R"({"access_token":"t","expires_in":3600})"); });
  auto p = std::static_pointer_cast<RefreshingAuthProvider>(NewClientSecretAuthProvider("", "c", "s", g.endpoints));
  ASSERT_TRUE(p->GetAccessToken(Bg()).has_value());
  EXPECT_EQ(PathOf(g.server.requests()[0]), "/organizations/oauth2/v2.0/token");
}

TEST(GraphClientSecretAuth, ShortLifetimeFetchesEveryTime) {
  std::atomic<int> n{0};
  FakeGraph g([&](const RawRequest&) {
    return JSONReply(200, fmt::format(R"({{"access_token":"t{}","expires_in":300}})", ++n));
  });
  auto p = NewClientSecretAuthProvider("t", "c", "s", g.endpoints);
  for (int i = 1; i <= 3; ++i) {
    pellix::restclient::Request req;
    ASSERT_TRUE(p->Apply(Bg(), req).has_value());
    EXPECT_EQ(req.headers.Get("Authorization"), fmt::format("Bearer t{}", i));
  }
  EXPECT_EQ(g.server.requests().size(), 3u);
}

TEST(GraphClientSecretAuth, OverlongLifetimeIsCachedWithoutOverflow) {
  FakeGraph g([](const RawRequest&) {
    return JSONReply(200, R"({"access_token":"long","expires_in":9223372036854775807})");
  });
  auto p = NewClientSecretAuthProvider("t", "c", "s", g.endpoints);
  for (int i = 0; i < 2; ++i) {
    pellix::restclient::Request req;
    ASSERT_TRUE(p->Apply(Bg(), req).has_value());
    EXPECT_EQ(req.headers.Get("Authorization"), "Bearer long");
  }
  EXPECT_EQ(g.server.requests().size(), 1u);
}

TEST(GraphClientSecretAuth, ConcurrentCallersShareOneTokenRequest) {
  pellix::testing::Gate release;
  FakeGraph g([&](const RawRequest&) {
    release.Wait();
    return JSONReply(200, R"({"access_token":"shared","expires_in":3600})");
  });
  auto p = NewClientSecretAuthProvider("t", "c", "s", g.endpoints);
  std::vector<std::string> got(8);
  std::vector<std::jthread> threads;
  for (std::size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] {
      pellix::restclient::Request req;
      if (p->Apply(Bg(), req)) got[i] = req.headers.Get("Authorization");
    });
  }
  release.Open();
  threads.clear();
  for (const auto& h : got) EXPECT_EQ(h, "Bearer shared");
  EXPECT_EQ(g.server.requests().size(), 1u);
}

TEST(GraphClientSecretAuth, FailedRefreshFailsTheRequestWithoutRetry) {
  std::atomic<int> n{0};
  FakeGraph g([&](const RawRequest& r) {
    if (!IsToken(r)) return JSONReply(200, R"({"id":"o"})");
    if (n++ == 0) return JSONReply(200, R"({"access_token":"old","expires_in":300})");
    return JSONReply(400, R"({"error":"invalid_client","error_description":"AADSTS7000215: Invalid client secret"})");
  });
  Client client = NewClient(g.endpoints);
  client.SetAuthProvider(NewClientSecretAuthProvider("t", "c", "s3cret", g.endpoints));
  client.SetRetryPolicy(std::make_shared<NoWaitRetryPolicy>());
  ASSERT_TRUE(client.GetOrganization("o").Exec(Bg()).has_value());
  auto second = client.GetOrganization("o").Exec(Bg());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(),
            "request failed: apply auth failed: get access token failed: LoginError(400): invalid_client - "
            "AADSTS7000215: Invalid client secret");
  EXPECT_TRUE(HasLoginError(second.error(), {"invalid_client"}));
  EXPECT_EQ(second.error().message().find("s3cret"), std::string::npos);
  auto reqs = g.server.requests();
  EXPECT_EQ(Count(reqs, true), 2);  // a 400 is not retried
  EXPECT_EQ(Count(reqs, false), 1);
}

TEST(GraphClientSecretAuth, UnreadableTokenAnswersAreRetriedFiveTimes) {
  for (const char* body : {"garbage", "{}", R"({"access_token":""})", R"({"access_token":1})"}) {
    FakeGraph g([&](const RawRequest& r) {
      return IsToken(r) ? JSONReply(200, body) : JSONReply(200, "{}");
    });
    Client client = NewClient(g.endpoints);
    client.SetAuthProvider(NewClientSecretAuthProvider("t", "c", "s", g.endpoints));
    client.SetRetryPolicy(std::make_shared<NoWaitRetryPolicy>());
    auto org = client.GetOrganization("o").Exec(Bg());
    ASSERT_FALSE(org.has_value()) << body;
    EXPECT_TRUE(org.error().message().starts_with("request failed: apply auth failed: get access token failed: "
                                                  "token request failed: "))
        << org.error().message();
    auto reqs = g.server.requests();
    EXPECT_EQ(Count(reqs, true), 6) << body;
    EXPECT_EQ(Count(reqs, false), 0) << body;  // nothing is sent without a token
  }
}

TEST(GraphBearerAuth, EmptyTokenFailsBeforeSending) {
  FakeGraph g([](const RawRequest&) { return JSONReply(200, "{}"); });
  Client client = NewClient(g.endpoints);
  client.SetAuthProvider(NewBearerTokenAuthProvider(""));
  client.SetRetryPolicy(std::make_shared<NoWaitRetryPolicy>());
  auto org = client.GetOrganization("o").Exec(Bg());
  ASSERT_FALSE(org.has_value());
  EXPECT_EQ(org.error().message(), "request failed: apply auth failed: access token is empty");
  EXPECT_TRUE(g.server.requests().empty());
}

// ---- Certificate grant ----

struct KeyPair {
  EVP_PKEY* key = nullptr;
  std::string pem;
  ~KeyPair() { EVP_PKEY_free(key); }
};

void MakeKey(KeyPair& kp) {
  kp.key = EVP_RSA_gen(2048);
  ASSERT_NE(kp.key, nullptr);
  BIO* bio = BIO_new(BIO_s_mem());
  ASSERT_EQ(PEM_write_bio_PrivateKey_traditional(bio, kp.key, nullptr, nullptr, 0, nullptr, nullptr), 1);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  kp.pem.assign(data, static_cast<std::size_t>(n));
  BIO_free(bio);
}

std::string Text(const boost::json::object& o, const char* key) {
  const auto* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string("<absent>");
}

boost::json::object Segment(std::string_view s) {
  auto raw = codec::DecodeBase64(s);
  EXPECT_TRUE(raw.has_value());
  return boost::json::parse(raw.value_or("{}")).as_object();
}

TEST(GraphCertificateAuth, AssertionIsASignedShortLivedJWT) {
  KeyPair kp;
  ASSERT_NO_FATAL_FAILURE(MakeKey(kp));
  ASSERT_NE(kp.pem.find("BEGIN RSA PRIVATE KEY"), std::string::npos);
  FakeGraph g([](const RawRequest&) { return JSONReply(200, R"({"access_token":"t","expires_in":0})"); });
  const std::string der = "certificate bytes";
  auto provider = NewClientCertificateAuthProvider("tenant-9", "client-9", kp.pem, der, g.endpoints);
  ASSERT_TRUE(provider.has_value()) << provider.error().message();
  auto p = std::static_pointer_cast<RefreshingAuthProvider>(*provider);
  ASSERT_TRUE(p->GetAccessToken(Bg()).has_value());
  ASSERT_TRUE(p->GetAccessToken(Bg()).has_value());
  auto reqs = g.server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  std::vector<std::string> jtis;
  for (const auto& r : reqs) {
    auto form = Form(r.body);
    EXPECT_EQ(form["grant_type"], "client_credentials");
    EXPECT_EQ(form["client_assertion_type"], "urn:ietf:params:oauth:client-assertion-type:jwt-bearer");
    EXPECT_EQ(form["client_id"], "client-9");
    EXPECT_EQ(form["scope"], g.server.URL() + "/.default offline_access");
    const std::string jwt = form["client_assertion"];
    const auto a = jwt.find('.'), b = jwt.rfind('.');
    ASSERT_NE(a, b);
    auto header = Segment(std::string_view(jwt).substr(0, a));
    auto claims = Segment(std::string_view(jwt).substr(a + 1, b - a - 1));
    EXPECT_EQ(Text(header, "alg"), "RS256");
    EXPECT_EQ(Text(header, "typ"), "JWT");
    EXPECT_EQ(Text(header, "x5t"), CertificateThumbprint(der));
    EXPECT_EQ(Text(claims, "aud"), g.server.URL() + "/tenant-9/oauth2/v2.0/token");
    EXPECT_EQ(Text(claims, "iss"), "client-9");
    EXPECT_EQ(Text(claims, "sub"), "client-9");
    EXPECT_EQ(claims.at("exp").as_int64() - claims.at("nbf").as_int64(), 600);
    EXPECT_FALSE(claims.contains("iat"));
    const std::string jti(claims.at("jti").as_string());
    EXPECT_EQ(jti.size(), 32u);
    EXPECT_EQ(jti.find_first_not_of("0123456789abcdef"), std::string::npos);
    jtis.push_back(jti);
    // The signature verifies with the key's public half, over RS256.
    auto sig = codec::DecodeBase64(std::string_view(jwt).substr(b + 1));
    ASSERT_TRUE(sig.has_value());
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    ASSERT_EQ(EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, kp.key), 1);
    const std::string input = jwt.substr(0, b);
    EXPECT_EQ(EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                               reinterpret_cast<const unsigned char*>(input.data()), input.size()),
              1);
    EVP_MD_CTX_free(md);
  }
  EXPECT_NE(jtis[0], jtis[1]);
}

TEST(GraphCertificateAuth, RefusesKeysThatAreNotRSA) {
  EXPECT_FALSE(NewClientCertificateAuthProvider("t", "c", "not a key", "der").has_value());
  EVP_PKEY* ec = EVP_EC_gen("P-256");
  ASSERT_NE(ec, nullptr);
  BIO* bio = BIO_new(BIO_s_mem());
  ASSERT_EQ(PEM_write_bio_PrivateKey(bio, ec, nullptr, nullptr, 0, nullptr, nullptr), 1);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  const std::string pem(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  EVP_PKEY_free(ec);
  EXPECT_FALSE(NewClientCertificateAuthProvider("t", "c", pem, "der").has_value());
  EXPECT_FALSE(NewClientCertificateAuthProvider("t", "c", std::shared_ptr<EVP_PKEY>(), "der").has_value());
}

TEST(GraphCertificateAuth, EncryptedKeyIsRefusedWithoutAskingForAPassphrase) {
  KeyPair kp;
  ASSERT_NO_FATAL_FAILURE(MakeKey(kp));
  BIO* bio = BIO_new(BIO_s_mem());
  char pass[] = "passphrase";
  ASSERT_EQ(PEM_write_bio_PrivateKey(bio, kp.key, EVP_aes_256_cbc(), reinterpret_cast<unsigned char*>(pass),
                                     static_cast<int>(sizeof pass - 1), nullptr, nullptr),
            1);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  const std::string pem(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  ASSERT_NE(pem.find("ENCRYPTED"), std::string::npos);
  auto provider = NewClientCertificateAuthProvider("t", "c", pem, "der");
  ASSERT_FALSE(provider.has_value());
  EXPECT_EQ(provider.error().message(), "read private key: not an RSA private key in PEM");
}

TEST(GraphCertificateAuth, TakesAnAlreadyDecodedKey) {
  KeyPair kp;
  ASSERT_NO_FATAL_FAILURE(MakeKey(kp));
  EVP_PKEY_up_ref(kp.key);
  std::shared_ptr<EVP_PKEY> key(kp.key, EVP_PKEY_free);
  FakeGraph g([](const RawRequest&) { return JSONReply(200, R"({"access_token":"t","expires_in":3600})"); });
  auto provider = NewClientCertificateAuthProvider("t", "c", key, "der", g.endpoints);
  ASSERT_TRUE(provider.has_value()) << provider.error().message();
  pellix::restclient::Request req;
  ASSERT_TRUE((*provider)->Apply(Bg(), req).has_value());
  EXPECT_EQ(req.headers.Get("Authorization"), "Bearer t");
  EXPECT_TRUE(Form(g.server.requests()[0].body).contains("client_assertion"));
}

TEST(GraphCertificateAuth, ThumbprintIsUnpaddedBase64URLOfSHA1) {
  // SHA-1("abc") = a9993e36 4706816a ba3e2571 7850c26c 9cd0d89d
  EXPECT_EQ(CertificateThumbprint("abc"), "qZk-NkcGgWq6PiVxeFDCbJzQ2J0");
  EXPECT_EQ(CertificateThumbprint("").size(), 27u);
}

// ---- Device code ----

TEST(GraphDeviceCode, StartSendsClientAndScopes) {
  FakeGraph g([](const RawRequest&) {
    return JSONReply(200, R"({"device_code":"dc","user_code":"UC","verification_uri":"https://v","expires_in":900,"interval":5,"message":"go"})");
  });
  auto none = StartDeviceCodeFlow(Bg(), "cid", {}, g.endpoints);
  ASSERT_TRUE(none.has_value()) << none.error().message();
  EXPECT_EQ(none->device_code, "dc");
  EXPECT_EQ(none->user_code, "UC");
  EXPECT_EQ(none->interval, 5);
  ASSERT_TRUE(StartDeviceCodeFlow(Bg(), "cid", {"Application.ReadWrite.All", "offline_access"}, g.endpoints));
  auto reqs = g.server.requests();
  EXPECT_EQ(PathOf(reqs[0]), "/organizations/oauth2/v2.0/devicecode");
  EXPECT_EQ(Form(reqs[0].body)["scope"], g.server.URL() + "/.default offline_access");
  EXPECT_EQ(Form(reqs[0].body)["client_id"], "cid");
  EXPECT_EQ(Form(reqs[1].body)["scope"], "Application.ReadWrite.All offline_access");
}

TEST(GraphDeviceCode, OnlyStatus200IsAccepted) {
  FakeGraph g([](const RawRequest&) { return JSONReply(201, R"({"device_code":"dc"})"); });
  auto r = StartDeviceCodeFlow(Bg(), "cid", {}, g.endpoints);
  ASSERT_FALSE(r.has_value());
  // The answer is quoted with its secrets redacted: the device code is one.
  EXPECT_EQ(r.error().message(), R"(device code request failed with status 201: {"device_code":"REDACTED"})");
  FakeGraph bad([](const RawRequest&) { return JSONReply(200, "nope"); });
  auto u = StartDeviceCodeFlow(Bg(), "cid", {}, bad.endpoints);
  ASSERT_FALSE(u.has_value());
  EXPECT_TRUE(u.error().message().starts_with("unmarshal device code response: ")) << u.error().message();
}

TEST(GraphDeviceCode, FailedStartShowsABoundedBody) {
  const std::string page = "<html>" + std::string(50000, 'y') + "\n</html>";
  FakeGraph g([&](const RawRequest&) { return JSONReply(500, page); });
  auto r = StartDeviceCodeFlow(Bg(), "cid", {}, g.endpoints);
  ASSERT_FALSE(r.has_value());
  const std::string text = r.error().message();
  EXPECT_TRUE(text.starts_with("device code request failed with status 500: <html>yyy")) << text.substr(0, 80);
  EXPECT_LT(text.size(), 700u);
}

TEST(GraphDeviceCode, PollingWaitsThroughPendingAndSlowDown) {
  std::atomic<int> n{0};
  FakeGraph g([&](const RawRequest&) {
    switch (n++) {
      case 0:
        return JSONReply(400, R"({"error":"authorization_pending"})");
      case 1:
        return JSONReply(400, R"({"error":"slow_down"})");
      case 2:
        return JSONReply(400, R"({"error":"slow_down"})");
      default:
        return JSONReply(200, R"({"access_token":"admin-token","expires_in":3600})");
    }
  });
  const auto start = std::chrono::steady_clock::now();
  auto token = PollForTokenWithin(Bg(), "cid", "dc", 0, g.endpoints, std::chrono::minutes(5), std::chrono::milliseconds(1));
  ASSERT_TRUE(token.has_value()) << token.error().message();
  EXPECT_EQ(*token, "admin-token");
  // 5 ms before the first poll, 5 then 10 then 10: the slow-down does not grow.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
  auto reqs = g.server.requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(PathOf(reqs[0]), "/organizations/oauth2/v2.0/token");
  EXPECT_EQ(Form(reqs[0].body), (std::map<std::string, std::string>{
                                    {"client_id", "cid"},
                                    {"device_code", "dc"},
                                    {"grant_type", "urn:ietf:params:oauth:grant-type:device_code"}}));
}

TEST(GraphDeviceCode, OtherErrorsEndPollingAtOnce) {
  FakeGraph g([](const RawRequest&) { return JSONReply(400, R"({"error":"expired_token","error_description":"gone"})"); });
  auto token = PollForTokenWithin(Bg(), "cid", "dc", 1, g.endpoints, std::chrono::minutes(5), std::chrono::milliseconds(1));
  ASSERT_FALSE(token.has_value());
  EXPECT_EQ(token.error().message(), "LoginError(400): expired_token - gone");
  EXPECT_EQ(g.server.requests().size(), 1u);
}

TEST(GraphDeviceCode, PollingGivesUpAtTheDeadlineOrWithTheContext) {
  FakeGraph g([](const RawRequest&) { return JSONReply(400, R"({"error":"authorization_pending"})"); });
  auto token = PollForTokenWithin(Bg(), "cid", "dc", 1, g.endpoints, std::chrono::milliseconds(40),
                                  std::chrono::milliseconds(2));
  ASSERT_FALSE(token.has_value());
  EXPECT_EQ(token.error().message(), "device code authentication timed out after 40ms");

  auto [ctx, cancel] = pellix::WithCancel(Bg());
  cancel();
  auto cancelled = PollForToken(ctx, "cid", "dc", 0, g.endpoints);
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_TRUE(pellix::Is(cancelled.error(), pellix::kCanceled));
  EXPECT_EQ(cancelled.error().message(), pellix::Error(pellix::kCanceled).message());
}

// ---- Claims ----

std::string JWT(std::string_view claims) {
  return codec::Base64RawURL(R"({"alg":"none"})") + "." + codec::Base64RawURL(claims) + ".sig";
}

TEST(GraphTokenClaims, ReadsTextClaimsOnly) {
  auto c = ExtractTokenClaims(JWT(R"({"tid":"tenant-1","name":"Ann Admin","exp":1})"));
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_EQ(c->tid, "tenant-1");
  EXPECT_EQ(c->name, "Ann Admin");
  auto n = ExtractTokenClaims(JWT(R"({"tid":42})"));
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(n->tid, "");
  for (const char* bad : {"", "a.b", "a.b.c.d", "!!.??.x", "e30.bm90IGpzb24.x"}) {
    auto r = ExtractTokenClaims(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_TRUE(r.error().message().starts_with("parse JWT token: ")) << bad;
  }
}

}  // namespace
}  // namespace tavix::msgraph
