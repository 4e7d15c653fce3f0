// Application credentials: the sealed envelope written and read back, the older plain
// form, refusals of wrong keys and damaged envelopes, and the providers they become.
#include "pkg/protect/m365backup/credential.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "pkg/protect/m365backup/model.h"
#include "pellix/testing/matchers.h"

namespace tavix::m365backup {
namespace {

using pellix::testing::ErrorIs;

// One letter repeated to the seed length: the same letter gives the same key, and different
// letters give different keys.
SealingKey KeyOf(char fill) {
  auto k = SealingKey::FromSeed(std::string(kSealingSeedSize, fill));
  EXPECT_TRUE(k);
  return *k;
}

// 08:00 UTC on 1 March 2028. Whole seconds, so writing it as RFC 3339 and reading it back loses
// nothing.
const Time kExpiry = std::chrono::time_point_cast<std::chrono::microseconds>(
    std::chrono::sys_days{std::chrono::year{2028} / 3 / 1} + std::chrono::hours{8});

// The default empty key id makes the member vanish from the stored JSON.
ClientSecretCredential Secret(std::string key_id = "") {
  return ClientSecretCredential(ClientSecretData{"s3cr3t-value", std::move(key_id), kExpiry});
}

// The payload inside a stored envelope.
std::string SealedPayload(const std::string& stored);

// Uses OpenSSL's encoder, so the hand-written base64 in the code under test is checked against
// another implementation. EVP_EncodeBlock also writes a closing NUL, which lands on the string's
// own terminator and is not counted in n.
std::string Base64(std::string_view raw) {
  std::string out(4 * ((raw.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// EVP_DecodeBlock counts padding as zero bytes, so the pads are subtracted: "TQ==" returns 3, and
// 3 - 2 leaves the one real byte.
std::string Unbase64(std::string_view text) {
  std::string out(text.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  EXPECT_GE(n, 0);
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=') ++pad;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++pad;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

std::string SealedPayload(const std::string& stored) {
  auto v = boost::json::parse(stored);
  return Unbase64(v.at("data").as_string());
}

// The type is inserted without escaping, so callers must pass plain text.
std::string Envelope(std::string_view type, std::string_view payload) {
  return std::string("{\"type\":\"") + std::string(type) + "\",\"data\":\"" + Base64(payload) + "\"}";
}

std::string RsaPkcs1Pem() {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  EXPECT_NE(key, nullptr);
  unsigned char* der = nullptr;
  // For an RSA key this writes the PKCS#1 form, which is why the label below is "RSA PRIVATE KEY".
  // With der null, OpenSSL allocates the buffer, freed further down.
  const int len = i2d_PrivateKey(key, &der);
  EXPECT_GT(len, 0);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio(bio, "RSA PRIVATE KEY", "", der, len);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  // Copied before BIO_free, because the pointer leads into the BIO's own memory.
  std::string pem(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  OPENSSL_free(der);
  EVP_PKEY_free(key);
  return pem;
}

// Seals the same credential twice. The texts must differ, yet both must read back to equal data.
TEST(CredentialEnvelope, RoundTripUnderTheSameKey) {
  const SealingKey key = KeyOf('a');
  const auto cred = Secret("kid-1");
  auto first = cred.Marshal(key);
  auto second = cred.Marshal(key);
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second) << "every sealing draws a fresh nonce";
  // Pins the layout of the text: type first, then data as a string.
  EXPECT_TRUE(first->starts_with("{\"type\":\"client_secret\",\"data\":\"")) << *first;
  EXPECT_EQ(first->find("s3cr3t"), std::string::npos) << "the secret is not stored in the clear";
  for (const auto& stored : {*first, *second}) {
    auto back = ParseCredential(stored, key);
    ASSERT_TRUE(back) << back.error().message();
    ASSERT_EQ((*back)->Type(), kCredentialClientSecret);
    const auto& got = dynamic_cast<const ClientSecretCredential&>(**back);
    EXPECT_EQ(got.data, cred.data);
    EXPECT_EQ(got.ExpiresAt(), kExpiry);
  }
}

TEST(CredentialEnvelope, SealedDataLeavesOutAnEmptyKeyID) {
  const SealingKey key = KeyOf('a');
  auto stored = Secret().Marshal(key);
  ASSERT_TRUE(stored);
  auto plain = OpenPayload(key, SealedPayload(*stored));
  ASSERT_TRUE(plain) << plain.error().message();
  // Compares the exact bytes, so member order, the date format and the absence of secret_key_id
  // are all fixed by this line.
  EXPECT_EQ(*plain, R"({"secret":"s3cr3t-value","expires_at":"2028-03-01T08:00:00Z"})");
}

TEST(CredentialEnvelope, CertificateRoundTripAndProvider) {
  const SealingKey key = KeyOf('c');
  // The five bytes are no real certificate; they are only carried through. The explicit length is
  // needed because of the zero byte, and the 0xff shows that binary data survives base64 inside
  // JSON.
  CertificateCredential cred(CertificateData{RsaPkcs1Pem(), std::string("\x30\x82\x01\x00\xff", 5), "key-7", kExpiry});
  auto stored = cred.Marshal(key);
  ASSERT_TRUE(stored);
  auto back = ParseCredential(*stored, key);
  ASSERT_TRUE(back) << back.error().message();
  ASSERT_EQ((*back)->Type(), kCredentialCertificate);
  EXPECT_EQ(dynamic_cast<const CertificateCredential&>(**back).data, cred.data);
  auto provider = (*back)->ToAuthProvider("tenant-1", "client-1");
  ASSERT_TRUE(provider) << provider.error().message();
  EXPECT_EQ(provider->kind, kCredentialCertificate);
  EXPECT_EQ(provider->tenant_id, "tenant-1");
  EXPECT_EQ(provider->client_id, "client-1");
  ASSERT_NE(provider->private_key, nullptr);
  // Shows that the PEM text was parsed into a usable RSA key and not merely passed along.
  EXPECT_EQ(EVP_PKEY_get_base_id(provider->private_key.get()), EVP_PKEY_RSA);
  EXPECT_EQ(provider->certificate_der, cred.data.certificate_der);
}

TEST(CredentialEnvelope, OlderPlainFormIsRead) {
  const std::string stored =
      R"({"type":"client_secret","data":{"secret":"old","secret_key_id":"k","expires_at":"2026-01-02T03:04:05Z"}})";
  // The key plays no part in the result: the data is an object, so no opening is tried.
  auto back = ParseCredential(stored, KeyOf('a'));
  ASSERT_TRUE(back) << back.error().message();
  const auto& got = dynamic_cast<const ClientSecretCredential&>(**back);
  EXPECT_EQ(got.data.secret, "old");
  EXPECT_EQ(got.data.secret_key_id, "k");
}

// Runs damaged or mismatched envelopes through ParseCredential and checks the start of each
// message, the sentinel where one applies, and that the secret does not appear.
TEST(CredentialEnvelope, RefusedEnvelopes) {
  const SealingKey key = KeyOf('a');
  auto stored = Secret().Marshal(key);
  ASSERT_TRUE(stored);
  const std::string payload = SealedPayload(*stored);
  std::string altered = payload;
  // Offset 12 + 2 is the third ciphertext byte. Flipping one bit is enough to make the tag
  // mismatch.
  altered[kSealNonceSize + 2] = static_cast<char>(altered[kSealNonceSize + 2] ^ 0x01);
  std::string altered_tag = payload;
  // The tag comes last, so this leaves the ciphertext intact and damages only the tag.
  altered_tag.back() = static_cast<char>(altered_tag.back() ^ 0x80);

  // A null cause means that only the message is checked.
  struct Case {
    std::string name;
    std::string text;
    std::string want;  // the message starts with this
    const pellix::Sentinel* cause = nullptr;
  };
  // Dropping 5 bytes still leaves more than 28, so the last 16 are taken for a tag and fail to
  // match. With 11 bytes not even the nonce fits, hence the other sentinel. The "!!" text fails
  // because its length is not a multiple of 4.
  const std::vector<Case> cases{
      {"sealed under another key", *stored, "unmarshal client secret: unmarshal data: ", &kErrDecrypt},
      {"altered ciphertext", Envelope("client_secret", altered), "unmarshal client secret: unmarshal data: ",
       &kErrDecrypt},
      {"altered tag", Envelope("client_secret", altered_tag), "unmarshal client secret: unmarshal data: ", &kErrDecrypt},
      {"truncated payload", Envelope("client_secret", payload.substr(0, payload.size() - 5)),
       "unmarshal client secret: unmarshal data: ", &kErrDecrypt},
      {"payload shorter than a nonce", Envelope("client_secret", payload.substr(0, 11)),
       "unmarshal client secret: unmarshal data: ", &kErrCiphertextTooShort},
      {"not base64", R"({"type":"client_secret","data":"@@@@"})", "unmarshal client secret: unmarshal data: ", nullptr},
      {"truncated text", stored->substr(0, stored->size() / 2), "unmarshal credential type: ", nullptr},
      {"not JSON", "not json", "unmarshal credential type: ", nullptr},
      {"unsupported type", R"({"type":"password","data":{}})", "unsupported credential type: password",
       &kErrUnsupportedCredentialType},
      {"certificate with a bad DER text", R"({"type":"certificate","data":{"certificate_der":"!!"}})",
       "unmarshal certificate credential: unmarshal data: ", nullptr},
  };
  for (const auto& c : cases) {
    // The conditional yields a temporary key in either case, and binding it to the reference keeps
    // it alive to the end of the loop body.
    const SealingKey& use = c.name == "sealed under another key" ? KeyOf('b') : key;
    auto got = ParseCredential(c.text, use);
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(got.error().message().starts_with(c.want)) << c.name << ": " << got.error().message();
    if (c.cause != nullptr) {
      EXPECT_THAT(got.error(), ErrorIs(*c.cause)) << c.name << ": " << got.error().message();
    }
    EXPECT_EQ(got.error().message().find("s3cr3t"), std::string::npos) << c.name;
  }
}

// Fixes the order within the message: the decoding failure first, then the seal failure that was
// wrapped.
TEST(CredentialEnvelope, WrongKeyNamesBothFailures) {
  auto stored = Secret().Marshal(KeyOf('a'));
  ASSERT_TRUE(stored);
  auto got = ClientSecretCredential::Unmarshal(*stored, KeyOf('b'));
  ASSERT_FALSE(got);
  // The plain-form decoding failed (the data is a string) and the seal did not open.
  EXPECT_TRUE(got.error().message().starts_with("unmarshal data: credential data is not a JSON object: decrypt: "))
      << got.error().message();
}

// Walks the length limits: 11 bytes lack a nonce, 12 have a nonce but no tag, and 28 are the
// smallest valid payload, that of an empty text.
TEST(SealedPayload, OpenRefusesShortAndDamagedPayloads) {
  const SealingKey key = KeyOf('k');
  auto st = OpenPayload(key, std::string(11, 'x'));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "ciphertext too short: got 11 bytes, need at least 12");
  auto nonce_only = OpenPayload(key, std::string(12, 'x'));
  ASSERT_FALSE(nonce_only);
  EXPECT_THAT(nonce_only.error(), ErrorIs(kErrDecrypt));
  auto sealed = SealPayload(key, "");
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->size(), kSealNonceSize + kSealTagSize);
  auto empty = OpenPayload(key, *sealed);
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(*empty, "");
  EXPECT_FALSE(SealPayload(SealingKey{}, "x")) << "an unset key seals nothing";
}

TEST(CredentialProvider, ClientSecretAndBadPrivateKeys) {
  auto secret = Secret().ToAuthProvider("t", "c");
  ASSERT_TRUE(secret);
  EXPECT_EQ(secret->kind, kCredentialClientSecret);
  EXPECT_EQ(secret->secret, "s3cr3t-value");

  auto no_pem = CertificateCredential(CertificateData{"not a pem", "", "", {}}).ToAuthProvider("t", "c");
  ASSERT_FALSE(no_pem);
  EXPECT_EQ(no_pem.error().message(), "decode PEM block: no PEM data found");
  // Well-formed PEM under a label that names no key. The reader accepts any label, so the failure
  // has to come from parsing the key.
  const std::string junk_pem = "-----BEGIN SOMETHING-----\nAAAA\n-----END SOMETHING-----\n";
  auto junk = CertificateCredential(CertificateData{junk_pem, "", "", {}}).ToAuthProvider("t", "c");
  ASSERT_FALSE(junk);
  EXPECT_TRUE(junk.error().message().starts_with("parse private key: ")) << junk.error().message();
}

TEST(SealingKeyFile, CreatedOnceAndReadBack) {
  // Process id, test name and a random number keep runs from sharing a directory, since a leftover
  // seed would hide the creation path.
  const auto dir = std::filesystem::path(::testing::TempDir()) /
                   ("m365key-" + std::to_string(::getpid()) + "-" +
                    ::testing::UnitTest::GetInstance()->current_test_info()->name() + std::to_string(std::rand()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "seed").string();
  auto made = LoadOrCreateSealingKey(path);
  ASSERT_TRUE(made) << made.error().message();
  struct stat sb {};
  ASSERT_EQ(::stat(path.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600);
  EXPECT_EQ(sb.st_size, static_cast<off_t>(kSealingSeedSize));
  // The file exists now, so this call takes the reading path; equal key bytes show that the stored
  // seed was used and no new one drawn.
  auto again = LoadOrCreateSealingKey(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(made->bytes(), again->bytes());

  const std::string link = (dir / "link").string();
  // The link points to a valid seed file, so the refusal can only come from the link itself.
  ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
  EXPECT_FALSE(LoadOrCreateSealingKey(link)) << "a link is never followed";
  const std::string short_file = (dir / "short").string();
  // The temporary stream closes at the end of the statement, so the three bytes are in the file
  // before the next call reads it.
  std::ofstream(short_file) << "abc";
  EXPECT_FALSE(LoadOrCreateSealingKey(short_file));
  std::filesystem::remove_all(dir);
}

TEST(ApplicationCredential, ProcessKeyAndAuthStatus) {
  // The key is process-wide and stays installed after this test, so other tests in the same binary
  // must not count on it being unset.
  SetCredentialSealingKey(KeyOf('p'));
  M365Application app;
  app.tenant_id = "tenant";
  app.application_id = "client";
  ASSERT_TRUE(app.SetCredential(Secret()));
  auto provider = app.CreateAuthProvider();
  ASSERT_TRUE(provider) << provider.error().message();
  EXPECT_EQ(provider->tenant_id, "tenant");
  EXPECT_EQ(provider->client_id, "client");
  EXPECT_EQ(provider->secret, "s3cr3t-value");

  // With no entries recorded there is no legacy error, and both services are listed as
  // uninitialized.
  EXPECT_EQ(app.LegacyAuthError().String(), "");
  const std::map<std::string, std::string> uninitialised{{"onedrive", "uninitialized"}, {"exchange", "uninitialized"}};
  EXPECT_EQ(app.ServiceAuthStatusMap(), uninitialised);
  // A failed exchange entry turns the legacy error into "unauthorized", even though onedrive
  // succeeded.
  app.service_auth_status.entries = {{"onedrive", "succeeded"}, {"exchange", "failed"}};
  EXPECT_EQ(app.LegacyAuthError().String(), "unauthorized");
  // A failed sharepoint entry does not affect the legacy error and is absent from the map, while
  // exchange, now without an entry, is uninitialized again.
  app.service_auth_status.entries = {{"onedrive", "succeeded"}, {"sharepoint", "failed"}};
  EXPECT_EQ(app.LegacyAuthError().String(), "");
  const std::map<std::string, std::string> partial{{"onedrive", "succeeded"}, {"exchange", "uninitialized"}};
  EXPECT_EQ(app.ServiceAuthStatusMap(), partial);

  // Replaces the stored text directly, to show that the parser's refusal reaches the caller with
  // its message unchanged.
  app.credentials = R"({"type":"password","data":{}})";
  auto bad = app.CreateAuthProvider();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "unsupported credential type: password");
}

}  // namespace
}  // namespace tavix::m365backup
