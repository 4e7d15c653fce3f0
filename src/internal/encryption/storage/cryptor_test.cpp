/*
 * Tests the string cipher through its public interface, on pool folders supplied by PoolsFixture.
 * Most tests make a pool's password folder first, because the cipher makes the secret file but not
 * the folder around it. They then look at both the returned texts and the files left on disk.
 * ByTheRecipe builds a text without the cipher's own key derivation and sealing, so a change of
 * format shows up even if encryption and decryption still agree with each other.
 */
#include "internal/encryption/storage/cryptor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "internal/encryption/storage/errors.h"
#include "internal/encryption/storage/fixture_test.h"
#include "pellix/testing/matchers.h"

namespace tavix::encryption::storage {
namespace {

class CryptorTest : public PoolsFixture {
 protected:
  std::unique_ptr<StringCryptor> cryptor_ = NewStringCryptor(std::string(kPasswordDir) + "/cryptor-secret", Dirs());

  void MakeFolder(std::string_view pool) { std::filesystem::create_directories(PasswordDir(pool)); }
};

// The text of `plain` enciphered by the documented steps, computed here with OpenSSL alone.
std::string ByTheRecipe(std::string_view secret, std::string_view salt, std::string_view nonce, std::string_view plain) {
  unsigned char key[32];
  EXPECT_EQ(PKCS5_PBKDF2_HMAC(secret.data(), static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(salt.data()),
                              static_cast<int>(salt.size()), 4096, EVP_sha256(), 32, key),
            1);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // GCM ciphertext is as long as the plain text, so the 16 extra bytes are room for the tag.
  std::string out(plain.size() + 16, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int len = 0;
  // No nonce length is set, so OpenSSL reads its GCM default of 12 bytes; the nonce passed in must
  // have that size.
  EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, reinterpret_cast<const unsigned char*>(nonce.data()));
  EVP_EncryptUpdate(ctx, o, &len, reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx, o + len, &len);
  // The tag exists only after the final step, and goes right behind the ciphertext, where Decrypt
  // expects it.
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, o + plain.size());
  EVP_CIPHER_CTX_free(ctx);
  return Hex(salt) + ":" + Hex(nonce) + Hex(out);
}

TEST_F(CryptorTest, TheFirstUseMakesTheSecretAndTextsGoBothWays) {
  MakeFolder("p1");
  auto text = cryptor_->EncryptData("p1", "a pool password");
  ASSERT_TRUE(text) << text.error().message();
  const std::string secret = Read(SecretPath("p1"));
  // Base64 turns each started group of 3 bytes into 4 characters: 32 bytes make 11 groups, so 44
  // characters, the last of them "=".
  EXPECT_EQ(secret.size(), 44u);
  EXPECT_TRUE(std::regex_match(secret, std::regex("[A-Za-z0-9+/]{43}="))) << secret;
  EXPECT_EQ(Mode(SecretPath("p1")), 0600u);
  // 32 + 1 + 2 * (12 + 15 + 16) characters for a 15-byte text.
  EXPECT_EQ(text->size(), 32u + 1 + 2 * (12 + 15 + 16));
  EXPECT_TRUE(std::regex_match(*text, std::regex("[0-9a-f]{32}:[0-9a-f]+"))) << *text;
  EXPECT_THAT(cryptor_->DecryptData("p1", *text), pellix::testing::IsOkAndHolds(std::string("a pool password")));
  auto again = cryptor_->EncryptData("p1", "a pool password");
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *text) << "a new salt and nonce every call";
  EXPECT_EQ(Read(SecretPath("p1")), secret) << "the secret is never rewritten";
  // An empty text still has a nonce and a tag, 28 bytes in all, so it passes the length check of
  // Decrypt.
  auto empty = cryptor_->EncryptData("p1", "");
  ASSERT_TRUE(empty);
  EXPECT_THAT(cryptor_->DecryptData("p1", *empty), pellix::testing::IsOkAndHolds(std::string()));
}

TEST_F(CryptorTest, ReadsTextsMadeByTheDocumentedSteps) {
  MakeFolder("p1");
  const std::string secret_bytes(32, '\x2a');
  // Base64 with a line break inside, as an editor might leave it.
  const std::string b64 = Base64(secret_bytes);
  Write(SecretPath("p1"), b64.substr(0, 20) + "\n" + b64.substr(20) + "\n");
  const std::string text = ByTheRecipe(secret_bytes, std::string(16, '\x01'), std::string(12, '\x02'), "hello pool");
  EXPECT_THAT(cryptor_->DecryptData("p1", text), pellix::testing::IsOkAndHolds(std::string("hello pool")));
  std::string upper = text;
  // Only the hexadecimal letters change; digits and the ":" stay, so this shows that upper case is
  // read too.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_THAT(cryptor_->DecryptData("p1", upper), pellix::testing::IsOkAndHolds(std::string("hello pool")));
  auto secret = cryptor_->GetPassphrase("p1");
  ASSERT_TRUE(secret);
  EXPECT_EQ(secret->view(), secret_bytes);
}

TEST_F(CryptorTest, APoolWithoutItsFolderHasNoSecretAndGetsNone) {
  // "00:00" has a valid form, but the secret is read before the text is looked at, so the missing
  // secret decides the error.
  EXPECT_THAT(cryptor_->DecryptData("p1", "00:00"), ErrorIs(kErrMissingCryptorSecret));
  auto enc = cryptor_->EncryptData("p1", "x");
  ASSERT_FALSE(enc);
  EXPECT_THAT(enc.error().message(), ::testing::StartsWith("create passphrase err: "));
  EXPECT_FALSE(Exists(PasswordDir("p1")));
  EXPECT_FALSE(Exists(ServiceDir("p1")));
}

TEST_F(CryptorTest, DamagedTextsAreRefused) {
  MakeFolder("p1");
  auto text = cryptor_->EncryptData("p1", "a pool password");
  ASSERT_TRUE(text);
  std::string flipped = *text;
  // The last digit belongs to the tag, and the replacement differs from it whatever it was.
  flipped.back() = flipped.back() == '0' ? '1' : '0';
  struct Case {
    std::string text;
    const pellix::Sentinel* want;
  };
  // The first four fail on their form before a key is derived: no colon, two colons, a digit that
  // is not hexadecimal, an odd number of digits. In the others, 33 characters are the 32 salt
  // digits and the colon. The last one loses two digits, which is one byte of the tag.
  const std::vector<Case> cases{
      {"00112233", &kErrInvalidEncryptedDataFormat},
      {"00:11:22", &kErrInvalidEncryptedDataFormat},
      {"zz:0011", &kErrInvalidEncryptedDataFormat},
      {"00:001", &kErrInvalidEncryptedDataFormat},
      {text->substr(0, 33) + "0011223344556677889900", &kErrCiphertextTooShort},  // 11 bytes
      {text->substr(0, 33) + std::string(24, '0'), &kErrMessageAuthentication},   // a nonce and nothing else
      {flipped, &kErrMessageAuthentication},
      {text->substr(0, text->size() - 2), &kErrMessageAuthentication},
  };
  for (const auto& c : cases) EXPECT_THAT(cryptor_->DecryptData("p1", c.text), ErrorIs(*c.want)) << c.text;
}

TEST_F(CryptorTest, ATextOfOnePoolDoesNotReadOnAnother) {
  MakeFolder("p1");
  MakeFolder("p2");
  auto text = cryptor_->EncryptData("p1", "a pool password");
  ASSERT_TRUE(text);
  // The folder of p2 is there without a secret, so this call makes one and then fails on the tag.
  // The comparison below needs that file.
  EXPECT_THAT(cryptor_->DecryptData("p2", *text), ErrorIs(kErrMessageAuthentication));
  EXPECT_NE(Read(SecretPath("p1")), Read(SecretPath("p2")));
}

TEST_F(CryptorTest, AShortOrBrokenSecretFailsEveryOperationAndStays) {
  MakeFolder("p1");
  // The first content is good Base64 but only 16 bytes; the second does not decode at all.
  for (const std::string& content : {Base64(std::string(16, 'k')), std::string("not base64 at all!")}) {
    Write(SecretPath("p1"), content);
    auto enc = cryptor_->EncryptData("p1", "x");
    ASSERT_FALSE(enc) << content;
    EXPECT_THAT(enc.error().message(), ::testing::HasSubstr("read cryptor secret"));
    auto dec = cryptor_->DecryptData("p1", "00:00");
    ASSERT_FALSE(dec);
    // A broken secret must stay distinct from a missing one.
    EXPECT_FALSE(pellix::Is(dec.error(), kErrMissingCryptorSecret));
    EXPECT_FALSE(cryptor_->GetPassphrase("p1"));
    EXPECT_EQ(Read(SecretPath("p1")), content) << "a broken secret is not replaced";
  }
}

TEST_F(CryptorTest, SimultaneousFirstUsesShareOneSecret) {
  MakeFolder("p1");
  std::vector<std::string> texts(8);
  {
    // jthread joins in its destructor, so the end of this block waits for all the writers before
    // texts is read.
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      threads.emplace_back([&, i] {
        // A cryptor for each thread leaves the folder as the only thing they compete for.
        auto t = NewStringCryptor(std::string(kPasswordDir) + "/cryptor-secret", Dirs())->EncryptData("p1", "same");
        // Each thread writes its own element, so no lock is needed. After a failure the element
        // stays empty, and the decryption below reports it.
        if (t) texts[i] = *t;
      });
    }
  }
  for (const auto& t : texts) {
    EXPECT_THAT(cryptor_->DecryptData("p1", t), pellix::testing::IsOkAndHolds(std::string("same")));
  }
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(PasswordDir("p1"))) names.insert(e.path().filename());
  EXPECT_EQ(names, std::set<std::string>{"cryptor-secret"}) << "no temporary file is left";
}

TEST_F(CryptorTest, PoolIdsThatAreNoFolderNameAreRefused) {
  for (const std::string pool : {"", ".", "..", "../p1", "a/b", "-x"}) {
    // No folder is made here: the id is refused before any file is touched.
    EXPECT_THAT(cryptor_->EncryptData(pool, "x"), ErrorIs(kErrInvalidPoolID)) << pool;
    EXPECT_THAT(cryptor_->DecryptData(pool, "00:00"), ErrorIs(kErrInvalidPoolID)) << pool;
  }
}

}  // namespace
}  // namespace tavix::encryption::storage
