#include "pkg/auth/rs256/rs256.h"

#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fstream>
#include <limits>

#include <boost/json.hpp>

#include <gtest/gtest.h>

#include "pellix/testing/temp_dir.h"

namespace tavix::auth::rs256 {
namespace {

using namespace std::chrono_literals;

std::string B64(std::string_view in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  out.resize(static_cast<std::size_t>(n));
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

std::int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string Encode(EVP_PKEY* key, int selection, const char* structure) {
  BIO* bio = BIO_new(BIO_s_mem());
  OSSL_ENCODER_CTX* ctx = OSSL_ENCODER_CTX_new_for_pkey(key, selection, "PEM", structure, nullptr);
  EXPECT_EQ(OSSL_ENCODER_to_bio(ctx, bio), 1);
  OSSL_ENCODER_CTX_free(ctx);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return out;
}

std::string SelfSigned(EVP_PKEY* key) {
  X509* cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("test"), -1, -1, 0);
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  X509_sign(cert, key, EVP_sha256());
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  X509_free(cert);
  return out;
}

// One RSA key pair in every accepted PEM form.
struct KeyFiles {
  std::string spki, pkcs1_public, cert, pkcs1_private, pkcs8_private;
  EVP_PKEY* key = nullptr;
};

class RS256Test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new pellix::testing::TempDir("rs256");
    a_ = new KeyFiles(MakeKeys("a"));
    b_ = new KeyFiles(MakeKeys("b"));
  }
  static void TearDownTestSuite() {
    delete dir_;
    for (KeyFiles* k : {a_, b_}) {
      EVP_PKEY_free(k->key);
      delete k;
    }
  }

  static std::string Write(const std::string& name, const std::string& content) {
    return dir_->Write(name, content).string();
  }

  static KeyFiles MakeKeys(const std::string& name) {
    KeyFiles k;
    k.key = EVP_RSA_gen(2048);
    k.spki = Write(name + ".pub", Encode(k.key, EVP_PKEY_PUBLIC_KEY, "SubjectPublicKeyInfo"));
    k.pkcs1_public = Write(name + ".rsapub", Encode(k.key, EVP_PKEY_PUBLIC_KEY, "type-specific"));
    k.cert = Write(name + ".crt", SelfSigned(k.key));
    k.pkcs1_private = Write(name + ".rsa", Encode(k.key, EVP_PKEY_KEYPAIR, "type-specific"));
    k.pkcs8_private = Write(name + ".key", Encode(k.key, EVP_PKEY_KEYPAIR, "PrivateKeyInfo"));
    return k;
  }

  static std::unique_ptr<Service> New(const KeyFiles& k, std::string issuer = "tavix-drive") {
    auto s = NewRS256AuthService(std::move(issuer), k.spki, k.pkcs8_private);
    EXPECT_TRUE(s) << s.error().message();
    return std::move(*s);
  }

  // A token with any header, signed by hand.
  static std::string Forge(const boost::json::object& header, const boost::json::object& claims, EVP_PKEY* key,
                           const EVP_MD* md) {
    std::string input = B64(boost::json::serialize(header)) + "." + B64(boost::json::serialize(claims));
    std::string sig;
    if (key != nullptr) {
      EVP_MD_CTX* ctx = EVP_MD_CTX_new();
      std::size_t len = 0;
      EVP_DigestSignInit(ctx, nullptr, md, nullptr, key);
      EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()), input.size());
      sig.resize(len);
      EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(input.data()), input.size());
      EVP_MD_CTX_free(ctx);
    }
    return input + "." + B64(sig);
  }

  static boost::json::object GoodClaims() {
    return {{"iss", "tavix-drive"}, {"sub", "u1"}, {"exp", Now() + 60}, {"nbf", Now()}, {"iat", Now()}};
  }

  static inline pellix::testing::TempDir* dir_ = nullptr;
  static inline KeyFiles* a_ = nullptr;
  static inline KeyFiles* b_ = nullptr;
};

TEST_F(RS256Test, ConstructionErrors) {
  const std::string garbage = Write("garbage.pem", "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n");
  EVP_PKEY* ec = EVP_EC_gen("P-256");
  const std::string ec_pub = Write("ec.pub", Encode(ec, EVP_PKEY_PUBLIC_KEY, "SubjectPublicKeyInfo"));
  const std::string ec_priv = Write("ec.key", Encode(ec, EVP_PKEY_KEYPAIR, "PrivateKeyInfo"));
  EVP_PKEY_free(ec);
  const std::string missing = (*dir_ / "missing.pem").string();
  struct Case {
    std::string issuer, pub, priv, prefix;
  };
  for (const Case& tc : std::vector<Case>{
           {"", a_->spki, a_->pkcs8_private, "missing issuer"},
           {"i", missing, a_->pkcs8_private, "failed to read public key file: "},
           {"i", garbage, a_->pkcs8_private, "failed to parse public key: "},
           {"i", a_->pkcs8_private + ".none", a_->pkcs8_private, "failed to read public key file: "},
           {"i", ec_pub, a_->pkcs8_private, "failed to parse public key: "},
           {"i", a_->spki, missing, "failed to read private key file: "},
           {"i", a_->spki, a_->spki, "failed to parse private key: "},
           {"i", a_->spki, ec_priv, "failed to parse private key: "},
       }) {
    auto s = NewRS256AuthService(tc.issuer, tc.pub, tc.priv);
    ASSERT_FALSE(s) << tc.pub << " " << tc.priv;
    EXPECT_TRUE(s.error().message().starts_with(tc.prefix)) << s.error().message();
  }
}

TEST_F(RS256Test, AcceptsEveryKeyForm) {
  for (const std::string& pub : {a_->spki, a_->pkcs1_public, a_->cert}) {
    for (const std::string& priv : {a_->pkcs1_private, a_->pkcs8_private}) {
      auto s = NewRS256AuthService("tavix-drive", pub, priv);
      ASSERT_TRUE(s) << pub << " " << priv << ": " << s.error().message();
      auto token = (*s)->CreateToken("u1", 60s);
      ASSERT_TRUE(token);
      EXPECT_TRUE((*s)->CheckToken(*token)) << pub << " " << priv;
    }
  }
}

TEST_F(RS256Test, IssueAndCheck) {
  auto s = New(*a_);
  const std::int64_t before = Now();
  auto token = s->CreateToken("user-1", 300s, {{"scope", "share"}, {"n", 7}});
  ASSERT_TRUE(token) << token.error().message();
  EXPECT_EQ(std::count(token->begin(), token->end(), '.'), 2);
  auto claims = s->CheckToken(*token);
  ASSERT_TRUE(claims) << claims.error().message();
  EXPECT_EQ(claims->at("sub").as_string(), "user-1");
  EXPECT_EQ(claims->at("iss").as_string(), "tavix-drive");
  EXPECT_EQ(claims->at("scope").as_string(), "share");
  EXPECT_EQ(claims->at("n").as_int64(), 7);
  EXPECT_EQ(claims->at("jti").as_string().size(), 36u);
  const std::int64_t iat = claims->at("iat").as_int64();
  EXPECT_GE(iat, before);
  EXPECT_EQ(claims->at("nbf").as_int64(), iat);
  EXPECT_EQ(claims->at("exp").as_int64(), iat + 300);

  auto header = s->ParseToken(*token);
  ASSERT_TRUE(header);
  EXPECT_NE(s->CreateToken("user-1", 300s).value(), *token);  // fresh jti
  EXPECT_EQ(s->CreateToken("", 60s).error().message(), "missing subject");
}

TEST_F(RS256Test, ExtraClaimsReplaceStandardOnes) {
  auto s = New(*a_);
  const std::int64_t exp = Now() + 1000;
  auto token = s->CreateToken("user-1", 60s, {{"sub", "other"}, {"exp", exp}});
  ASSERT_TRUE(token);
  auto claims = s->CheckToken(*token);
  ASSERT_TRUE(claims);
  EXPECT_EQ(claims->at("sub").as_string(), "other");
  EXPECT_EQ(claims->at("exp").as_int64(), exp);
}

// A claim JSON cannot write would make a token its own service refuses: it is not made.
TEST_F(RS256Test, ClaimsThatAreNotFiniteNumbersMakeNoToken) {
  auto s = New(*a_);
  const double inf = std::numeric_limits<double>::infinity();
  const Claims cases[] = {
      {{"n", inf}},
      {{"n", -inf}},
      {{"n", std::numeric_limits<double>::quiet_NaN()}},
      {{"deep", boost::json::object{{"list", boost::json::array{1, "x", inf}}}}},
  };
  for (const Claims& extra : cases) {
    SCOPED_TRACE(boost::json::serialize(extra));
    auto token = s->CreateToken("user-1", 60s, extra);
    ASSERT_FALSE(token);
    EXPECT_NE(token.error().message().find("is not a finite number"), std::string::npos) << token.error().message();
  }
  auto fine = s->CreateToken("user-1", 60s, {{"n", 1e308}});
  ASSERT_TRUE(fine);
  EXPECT_TRUE(s->CheckToken(*fine));
}

TEST_F(RS256Test, FarOffFractionalTimesSaturate) {
  auto s = New(*a_);
  auto far = s->CreateToken("u", 60s, {{"exp", 1e300}, {"nbf", -1e300}});
  ASSERT_TRUE(far);
  auto claims = s->CheckToken(*far);
  EXPECT_TRUE(claims) << claims.error().message();
  auto past = s->CreateToken("u", 60s, {{"exp", -1e300}});
  ASSERT_TRUE(past);
  auto got = s->CheckToken(*past);
  ASSERT_FALSE(got);
  EXPECT_TRUE(pellix::Is(got.error(), kTokenExpired)) << got.error().message();
}

TEST_F(RS256Test, TimeChecks) {
  auto s = New(*a_);
  struct Case {
    std::string name;
    boost::json::object extra;
    const pellix::Sentinel* want;
  };
  const std::vector<Case> cases = {
      {"expired a second ago", {{"exp", Now() - 1}}, &kTokenExpired},
      {"negative ttl", {}, &kTokenExpired},
      {"not yet valid", {{"nbf", Now() + 100}}, &kInvalidToken},
      {"expiry not a number", {{"exp", "soon"}}, &kInvalidToken},
      {"no expiry", {{"exp", nullptr}}, &kInvalidToken},
  };
  for (const Case& tc : cases) {
    auto token = s->CreateToken("u", tc.name == "negative ttl" ? -5s : 60s, tc.extra);
    ASSERT_TRUE(token);
    auto got = s->CheckToken(*token);
    ASSERT_FALSE(got) << tc.name;
    EXPECT_TRUE(pellix::Is(got.error(), *tc.want)) << tc.name << ": " << got.error().message();
  }
  // Malformed or expired, the claims are still readable without checks.
  auto expired = s->CreateToken("u", -5s);
  ASSERT_TRUE(expired);
  auto claims = s->ParseToken(*expired);
  ASSERT_TRUE(claims);
  EXPECT_EQ(claims->at("sub").as_string(), "u");
  EXPECT_FALSE(s->ParseToken("random text"));
  EXPECT_FALSE(s->ParseToken("a.b.c"));
}

TEST_F(RS256Test, WrongKeyIssuerOrTamperingFails) {
  auto a = New(*a_);
  auto b = New(*b_);
  auto other_issuer = New(*a_, "someone-else");
  auto token = b->CreateToken("u", 60s);
  ASSERT_TRUE(token);
  auto by_b = a->CheckToken(*token);
  ASSERT_FALSE(by_b);
  EXPECT_TRUE(pellix::Is(by_b.error(), kInvalidToken));

  auto mine = a->CreateToken("u", 60s);
  ASSERT_TRUE(mine);
  auto foreign_issuer = other_issuer->CheckToken(*mine);
  ASSERT_FALSE(foreign_issuer);
  EXPECT_EQ(foreign_issuer.error().message(), "invalid token: token has invalid issuer");

  // Same signature over different claims.
  std::string tampered = *mine;
  const auto dot1 = tampered.find('.'), dot2 = tampered.rfind('.');
  auto claims = GoodClaims();
  claims["sub"] = "admin";
  tampered.replace(dot1 + 1, dot2 - dot1 - 1, B64(boost::json::serialize(claims)));
  auto t = a->CheckToken(tampered);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message(), "invalid token: signature is invalid");

  for (const std::string bad : {"", "abc", "a.b", "a.b.c.d", "!!.??.**"}) {
    auto got = a->CheckToken(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_TRUE(pellix::Is(got.error(), kInvalidToken)) << bad;
  }
}

TEST_F(RS256Test, AlgorithmIsPinned) {
  auto s = New(*a_);
  // HS256 keyed with the public key file: the classic algorithm confusion.
  std::ifstream in(a_->spki);
  const std::string pub_pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string input = B64(R"({"alg":"HS256","typ":"JWT"})") + "." + B64(boost::json::serialize(GoodClaims()));
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  HMAC(EVP_sha256(), pub_pem.data(), static_cast<int>(pub_pem.size()),
       reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &mac_len);
  const std::string hs256 = input + "." + B64(std::string_view(reinterpret_cast<char*>(mac), mac_len));

  struct Case {
    std::string name, token, message;
  };
  const std::vector<Case> cases = {
      {"HS256", hs256, "invalid token: unexpected signing method: HS256"},
      {"RS512 with the right key", Forge({{"alg", "RS512"}, {"typ", "JWT"}}, GoodClaims(), a_->key, EVP_sha512()),
       "invalid token: unexpected signing method: RS512"},
      {"none", Forge({{"alg", "none"}}, GoodClaims(), nullptr, nullptr), "invalid token: unexpected signing method: none"},
      {"no alg", Forge({{"typ", "JWT"}}, GoodClaims(), a_->key, EVP_sha256()), "invalid token: unexpected signing method: "},
  };
  for (const Case& tc : cases) {
    auto got = s->CheckToken(tc.token);
    ASSERT_FALSE(got) << tc.name;
    EXPECT_TRUE(pellix::Is(got.error(), kInvalidToken));
    EXPECT_EQ(got.error().message(), tc.message);
  }
  // The same claims, signed RS256 by hand, pass.
  EXPECT_TRUE(s->CheckToken(Forge({{"alg", "RS256"}, {"typ", "JWT"}}, GoodClaims(), a_->key, EVP_sha256())));
}

}  // namespace
}  // namespace tavix::auth::rs256
