/*
 * Runs AccessManager with real RS256 signing on key pairs made in a temporary directory, while the
 * share links live in a map and time for the rate limits comes from a fake clock. The fixture's
 * Make wires the callbacks to that map, so a test changes a link by editing its entry and then
 * looks at how tokens issued earlier fare. Payload opens tokens to inspect their claims, and the
 * forged ones come from a second service on the same keys or from a hand-built HMAC signature.
 */
#include "internal/filesharing/access_manager.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <boost/json.hpp>

#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include "internal/filesharing/errors.h"
#include "pellix/testing/temp_dir.h"
#include "pkg/auth/rs256/rs256.h"
#include "pkg/tvorm/codec.h"

namespace tavix::filesharing {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

// Encodes as JWT segments need it: the URL alphabet without "=" padding.
std::string B64(std::string_view in) {
  // Four characters for every started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock writes. A 32-byte MAC needs 4 * 11 + 1 = 45; the call returns 44, and
  // stripping one "=" leaves 43.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<std::size_t>(n));
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

std::int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Calls with the same name in one directory share their key files: the service made here for
// "guest" in a test accepts and signs the same tokens as the one inside access_.
std::unique_ptr<auth::Service> KeyPair(const pellix::testing::TempDir& dir, const std::string& name) {
  const auto pub = (dir.path() / (name + "-public.pem")).string();
  const auto priv = (dir.path() / (name + "-private.pem")).string();
  EXPECT_TRUE(auth::rs256::EnsureKeyPair(pub, priv));
  auto svc = auth::rs256::NewRS256AuthService("tavix-drive", pub, priv);
  EXPECT_TRUE(svc) << svc.error().message();
  return std::move(*svc);
}

// Links by token, with their visits counted as the share-link store would.
class AccessManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Add("link-a");
    Add("link-b");
    // Three requests fit the bucket. The two upload limiters keep a zero interval and so do not
    // limit.
    access_ = Make({.rate = {.every = 1min, .bucket = 3}, .expiration = 1h, .long_expiration = 24h * 30});
  }
  void Add(const std::string& token) {
    model::FileSharing l;
    l.id = tvorm::NewUuid();
    l.token = token;
    l.type = "public";
    // Whole milliseconds, as the tokens carry them.
    l.updated_at = std::chrono::time_point_cast<std::chrono::milliseconds>(tvorm::Now());
    links_[token] = l;
  }
  // The callbacks hold `this` and read the fixture's state when called, so edits to links_ or
  // uploads_open_ take effect on managers already made. Several managers may exist at once; they
  // share the "guest" keys and the links but have buckets of their own.
  std::unique_ptr<AccessManager> Make(AccessSettings s) {
    LinkAccess la;
    la.by_token = [this](const pellix::Context&, const std::string& t) -> pellix::Result<model::FileSharing> {
      ++lookups_;
      auto it = links_.find(t);
      if (it == links_.end()) return pellix::Fail(kErrFileSharingNotFound);
      return it->second;
    };
    // The challenge is ignored, so passwords play no part in these tests and an empty Challenge
    // passes.
    la.verify_and_access = [this](const pellix::Context& ctx, const std::string& t,
                                  const Challenge&) -> pellix::Result<model::FileSharing> {
      return Visit(ctx, t, {});
    };
    la.access = [this](const pellix::Context& ctx, const std::string& t, const std::vector<AccessCheck>& checks) {
      return Visit(ctx, t, checks);
    };
    la.guest_upload_available = [this](const pellix::Context&, const model::FileSharing&) -> pellix::Result<bool> {
      return uploads_open_;
    };
    return std::make_unique<AccessManager>(pellix::logger::Discard(), s, KeyPair(dir_, "guest"), std::move(la), clock_);
  }
  // Answers with the errors AccessManager has to tell apart: not found for an unknown link, a
  // failed check otherwise. The link is returned as stored, its update time unmoved, so several
  // tokens of one link can be valid together.
  pellix::Result<model::FileSharing> Visit(const pellix::Context&, const std::string& t,
                                           const std::vector<AccessCheck>& checks) {
    auto it = links_.find(t);
    if (it == links_.end()) return pellix::Fail(kErrFileSharingNotFound);
    for (const auto& c : checks) {
      if (!c(it->second)) return pellix::Fail(kErrAccessCheckFailed);
    }
    return it->second;
  }
  // Reads the middle segment without verifying the signature, so it shows what was signed whether
  // or not a service would accept it.
  json::object Payload(const std::string& jwt) {
    const auto first = jwt.find('.');
    const auto second = jwt.find('.', first + 1);
    std::string b64 = jwt.substr(first + 1, second - first - 1);
    // Undoes the URL alphabet, since EVP_DecodeBlock knows just the standard one; the padding
    // below brings the length back to a multiple of four.
    for (char& c : b64) c = c == '-' ? '+' : c == '_' ? '/' : c;
    while (b64.size() % 4 != 0) b64 += '=';
    std::string raw(b64.size(), '\0');
    // The returned length counts padding as zero bytes: "fQ==" gives 3, for "}" and two NULs. They
    // are stripped below, or the JSON parser would reject them as trailing data.
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(raw.data()),
                                  reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
    raw.resize(static_cast<std::size_t>(n));
    while (!raw.empty() && raw.back() == '\0') raw.pop_back();
    return json::parse(raw).as_object();
  }

  pellix::testing::TempDir dir_{"access"};
  // No test moves this clock, so a bucket once emptied is not refilled.
  pellix::clock::FakeClock clock_;
  std::map<std::string, model::FileSharing> links_;
  bool uploads_open_ = true;
  int lookups_ = 0;
  // Declared after the clock, the links and the key directory, so it is destroyed before the
  // things it refers to.
  std::unique_ptr<AccessManager> access_;
  pellix::Context ctx_ = pellix::Context::Background();
};

TEST_F(AccessManagerTest, IssuedTokensCarryTheLinkAndItsVersion) {
  auto jwt = access_->Issue(ctx_, "link-a", {}, false);
  ASSERT_TRUE(jwt) << jwt.error().message();
  auto claims = Payload(*jwt);
  EXPECT_EQ(claims.at("sub").as_string(), "FileSharing");
  EXPECT_EQ(claims.at("iss").as_string(), "tavix-drive");
  EXPECT_EQ(claims.at("token").as_string(), "link-a");
  EXPECT_EQ(claims.at("updatedAt").to_number<std::int64_t>(), UpdatedAtMillis(links_["link-a"]));
  // The difference of the two claims is compared, not the wall clock, so a slow run does not
  // matter.
  EXPECT_NEAR(claims.at("exp").to_number<double>() - claims.at("iat").to_number<double>(), 3600, 1);
  EXPECT_TRUE(access_->Validate(ctx_, "link-a", *jwt));

  auto remembered = access_->Issue(ctx_, "link-a", {}, true);
  ASSERT_TRUE(remembered);
  auto long_claims = Payload(*remembered);
  // The long lifetime of 24h * 30 is 2592000 seconds.
  EXPECT_NEAR(long_claims.at("exp").to_number<double>() - long_claims.at("iat").to_number<double>(), 30 * 86400, 1);
}

// Each case must fail with the same error, whichever step of Validate refuses it.
TEST_F(AccessManagerTest, TokensThatMustNotPassAreInvalid) {
  auto jwt = access_->Issue(ctx_, "link-a", {}, false);
  ASSERT_TRUE(jwt);
  // The exact bytes of the PEM file serve as the HMAC key below, as a verifier that passed its key
  // text to HMAC would use them.
  const auto pub = ReadFile(dir_.path() / "guest-public.pem");
  const std::int64_t updated = UpdatedAtMillis(links_["link-a"]);
  // An HS256 token whose secret is the public key: a verifier that trusts the header's
  // algorithm would take it.
  const auto hs256 = [&] {
    const std::string head = B64(R"({"alg":"HS256","typ":"JWT"})");
    // The claims are all correct and the expiry is ten minutes ahead, so nothing but the algorithm
    // and signature can cause the refusal.
    const std::string body = B64(json::serialize(json::object{{"sub", "FileSharing"},
                                                              {"iss", "tavix-drive"},
                                                              {"exp", NowSeconds() + 600},
                                                              {"token", "link-a"},
                                                              {"updatedAt", updated}}));
    const std::string input = head + "." + body;
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), pub.data(), static_cast<int>(pub.size()), reinterpret_cast<const unsigned char*>(input.data()),
         input.size(), mac, &len);
    return input + "." + B64(std::string(reinterpret_cast<char*>(mac), len));
  }();
  // The first service reopens the key files access_ uses, the second generates a new pair under
  // another name.
  auto same_keys = KeyPair(dir_, "guest");
  auto other_keys = KeyPair(dir_, "other");
  // Signs properly with the given service, so a refused token fails because of its claims or key
  // and not because it is damaged. An "exp" in `extra` overrides the hour given here.
  const auto forged = [&](const auth::Service& svc, json::object extra, std::string_view sub = "FileSharing") {
    auto t = svc.CreateToken(sub, 1h, extra);
    EXPECT_TRUE(t);
    return *t;
  };
  const json::object good{{"token", "link-a"}, {"updatedAt", updated}};
  auto upload = access_->IssueGuestUploadToken("link-a", "guest-1", links_["link-a"]);
  ASSERT_TRUE(upload);

  struct Case {
    std::string name;
    std::string link;
    std::string token;
  };
  // The forged cases depart from the `good` claims in one respect apiece. An update time 2 ms off
  // lies outside the one millisecond that UpdatedAtMatches allows, and the unknown link shows that
  // a failed lookup also ends as an invalid token.
  const std::vector<Case> cases = {
      {"another link's query token", "link-b", *jwt},
      {"HS256 keyed with the public key", "link-a", hs256},
      {"signed by another key pair", "link-a", forged(*other_keys, good)},
      {"expired", "link-a",
       forged(*same_keys, {{"token", "link-a"}, {"updatedAt", updated}, {"exp", NowSeconds() - 5}})},
      {"guest upload token", "link-a", *upload},
      {"another subject", "link-a", forged(*same_keys, good, "guest-upload")},
      {"token claim not a string", "link-a", forged(*same_keys, {{"token", 5}, {"updatedAt", updated}})},
      {"updatedAt missing", "link-a", forged(*same_keys, {{"token", "link-a"}})},
      {"updatedAt a string", "link-a",
       forged(*same_keys, {{"token", "link-a"}, {"updatedAt", std::to_string(updated)}})},
      {"updatedAt 2 ms early", "link-a", forged(*same_keys, {{"token", "link-a"}, {"updatedAt", updated - 2}})},
      {"unknown link", "link-zz", forged(*same_keys, {{"token", "link-zz"}, {"updatedAt", updated}})},
      {"not a token", "link-a", "a.b.c"},
  };
  for (const auto& c : cases) {
    auto st = access_->Validate(ctx_, c.link, c.token);
    // Stops at the first token that passes, since the next line needs an error to read.
    ASSERT_FALSE(st) << c.name;
    EXPECT_TRUE(pellix::Is(st.error(), kErrInvalidAccessToken)) << c.name << ": " << st.error().message();
  }
  // The control: the same service's own token with the same claims passes.
  EXPECT_TRUE(access_->Validate(ctx_, "link-a", forged(*same_keys, good)));
}

TEST_F(AccessManagerTest, AChangedOrExpiredLinkInvalidatesItsTokens) {
  auto jwt = access_->Issue(ctx_, "link-a", {}, false);
  ASSERT_TRUE(jwt);
  const auto issued_at = links_["link-a"].updated_at;
  // Within a millisecond either way the token still matches.
  links_["link-a"].updated_at = issued_at + 1ms;
  EXPECT_TRUE(access_->Validate(ctx_, "link-a", *jwt));
  // One microsecond past the slack is enough to fail. A comparison in whole milliseconds would see
  // a difference of 1 and accept it.
  links_["link-a"].updated_at = issued_at + 1ms + 1us;
  EXPECT_FALSE(access_->Validate(ctx_, "link-a", *jwt));
  // Puts the matching time back, so the refusal below can come from the expiry alone.
  links_["link-a"].updated_at = issued_at;
  links_["link-a"].expires_at = tvorm::Now() - 1s;
  EXPECT_FALSE(access_->Validate(ctx_, "link-a", *jwt));
}

TEST_F(AccessManagerTest, RenewedTokensKeepTheFirstExpiry) {
  // No rate is set because this test makes four token requests, one issue and three renewals, and
  // the fixture's bucket holds three.
  access_ = Make({.expiration = 1h});
  auto first = access_->Issue(ctx_, "link-a", {}, false);
  ASSERT_TRUE(first);
  const auto exp = Payload(*first).at("exp");
  std::string current = *first;
  // The second round renews a token that was itself renewed, so the expiry must survive a chain
  // and not just one step.
  for (int i = 0; i < 2; ++i) {
    auto next = access_->IssueByAccessToken(ctx_, "link-a", current);
    ASSERT_TRUE(next) << next.error().message();
    EXPECT_EQ(Payload(*next).at("exp"), exp);
    // A renewed token is a new one with its own "jti", so SessionOf gives a different session for
    // it.
    EXPECT_NE(Payload(*next).at("jti"), Payload(current).at("jti"));
    current = *next;
  }
  // Once the link changed, the old token renews nothing.
  links_["link-a"].updated_at += 5ms;
  // The link moved by 5 ms, so the version check fails and the access error must come back as an
  // invalid token.
  auto stale = access_->IssueByAccessToken(ctx_, "link-a", current);
  ASSERT_FALSE(stale);
  EXPECT_TRUE(pellix::Is(stale.error(), kErrInvalidAccessToken));
}

TEST_F(AccessManagerTest, TokenRequestsAreLimitedPerKnownLink) {
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(access_->Issue(ctx_, "link-a", {}, false)) << i;
  auto over = access_->Issue(ctx_, "link-a", {}, false);
  ASSERT_FALSE(over);
  EXPECT_TRUE(pellix::Is(over.error(), kErrTooManyRequests));
  // The empty bucket of link-a does not hold back another link.
  EXPECT_TRUE(access_->Issue(ctx_, "link-b", {}, false));
  // Made-up tokens are answered as unknown and leave no bucket behind.
  std::mt19937_64 rng(3);
  // Taken after both known links have their buckets, so any growth would come from the random
  // tokens.
  const std::size_t before = access_->Size();
  for (int i = 0; i < 500; ++i) {
    auto r = access_->Issue(ctx_, "random-" + std::to_string(rng()), {}, false);
    ASSERT_FALSE(r);
    ASSERT_TRUE(pellix::Is(r.error(), kErrFileSharingNotFound));
  }
  EXPECT_EQ(access_->Size(), before);
  // Removing the link drops its bucket.
  access_->DeleteLink("link-a");
  // The clock has not moved, so this request can pass only because the link starts again with a
  // fresh bucket.
  EXPECT_TRUE(access_->Issue(ctx_, "link-a", {}, false));

  // A zero interval means no limit, even with a bucket of 0.
  auto open = Make({.expiration = 1h});
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(open->Issue(ctx_, "link-a", {}, false));
}

// Starts with a token that is accepted, so the refusals further down are due to what each case
// alters.
TEST_F(AccessManagerTest, GuestUploadTokensBindOneUploadOfOneLinkVersion) {
  auto token = access_->IssueGuestUploadToken("link-a", "guest-1", links_["link-a"]);
  ASSERT_TRUE(token);
  auto claims = Payload(*token);
  EXPECT_EQ(claims.at("sub").as_string(), "guest-upload");
  EXPECT_EQ(claims.at("rsrc").as_string(), "guest-1");
  auto link = access_->ValidateGuestUploadToken(ctx_, *token, "guest-1");
  ASSERT_TRUE(link) << link.error().message();
  EXPECT_EQ(link->token, "link-a");

  auto access = access_->Issue(ctx_, "link-a", {}, false);
  ASSERT_TRUE(access);
  struct Case {
    std::string name;
    // Runs just before the validation, after the tokens were signed, so a case can alter the state
    // a token is judged against.
    std::function<void()> change;
    std::string token;
    std::string upload;
  };
  // Another upload fails on the "rsrc" claim, while the access token has the wrong subject and no
  // "rsrc" at all.
  const std::vector<Case> cases = {
      {"another upload", [] {}, *token, "guest-2"},
      {"an access token", [] {}, *access, "guest-1"},
      {"uploads switched off", [this] { uploads_open_ = false; }, *token, "guest-1"},
      {"link changed", [this] { links_["link-a"].updated_at += 2ms; }, *token, "guest-1"},
  };
  for (const auto& c : cases) {
    c.change();
    auto r = access_->ValidateGuestUploadToken(ctx_, c.token, c.upload);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(pellix::Is(r.error(), kErrInvalidGuestUploadToken)) << c.name << ": " << r.error().message();
  }
}

}  // namespace
}  // namespace tavix::filesharing
