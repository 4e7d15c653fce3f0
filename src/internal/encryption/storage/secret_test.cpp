/*
 * Exercises bcrypt hashing, key derivation, the hexadecimal and Base64 codecs, the constant-time
 * comparison, the wiping buffer and the password-wrapped master key. The bcrypt tests pair
 * BcryptHash with BcryptMatches and add fixed hashes that BcryptHash does not write itself. The
 * master key tests share one wrapped text, made once for the suite, and take it apart by fixed
 * offsets to build damaged variants. Two kinds of failure are kept apart there: a text that cannot
 * be parsed, and a well-formed text that does not open.
 */
#include "internal/encryption/storage/secret.h"

#include <crypt.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <atomic>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "internal/encryption/storage/errors.h"
#include "internal/encryption/storage/password.h"
#include "pellix/testing/matchers.h"

namespace tavix::encryption::storage {
namespace {

using pellix::testing::ErrorIs;

TEST(Bcrypt, HashesAtCostTenAndMatchesOnlyItsPassword) {
  auto hash = BcryptHash("Correct horse 1");
  ASSERT_TRUE(hash) << hash.error().message();
  // The prefix takes 7 characters and the rest 53, which are 22 of salt and 31 of digest, so a
  // hash is 60 characters long.
  EXPECT_TRUE(std::regex_match(*hash, std::regex(R"(\$2b\$10\$[./A-Za-z0-9]{53})"))) << *hash;
  EXPECT_TRUE(BcryptMatches("Correct horse 1", *hash));
  EXPECT_FALSE(BcryptMatches("Correct horse 2", *hash));
  EXPECT_FALSE(BcryptMatches("", *hash));
  auto again = BcryptHash("Correct horse 1");
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *hash) << "every hash has a salt of its own";
}

TEST(Bcrypt, ReadsHashesOfTheOtherVersions) {
  // A published test vector of the algorithm ("U*U" at cost 5, version "2a").
  EXPECT_TRUE(BcryptMatches("U*U", "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW"));
  EXPECT_FALSE(BcryptMatches("U*V", "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW"));
}

TEST(Bcrypt, RefusesPasswordsItWouldCut) {
  // 72 bytes is the most bcrypt reads, so this length must still be accepted while one byte more
  // is refused.
  const std::string longest(72, 'a');
  auto ok = BcryptHash(longest);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(BcryptMatches(longest, *ok));
  // Longer passwords would share the hash of their first 72 bytes.
  EXPECT_FALSE(BcryptMatches(longest + "b", *ok));
  auto too_long = BcryptHash(longest + "b");
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().message(), "password length exceeds 72 bytes");
  // Nothing after a NUL byte would count.
  EXPECT_FALSE(BcryptHash(std::string("abc\0def", 7)));
  // A reader that stops at the NUL would see only "abc" in the 7-byte password, so this hash is
  // the one it would wrongly match.
  auto abc = BcryptHash("abc");
  ASSERT_TRUE(abc);
  EXPECT_FALSE(BcryptMatches(std::string("abc\0def", 7), *abc));
}

TEST(Bcrypt, AStoredHashOfAnotherSchemeNeverMatches) {
  // A planted MD5-crypt hash of the right password must not stand in for bcrypt.
  auto data = std::make_unique<crypt_data>();
  // The returned pointer leads into the buffer in data, so data has to live as long as md5 is
  // read.
  const char* md5 = crypt_rn("secret", "$1$saltsalt$", data.get(), sizeof *data);
  ASSERT_NE(md5, nullptr);
  // Makes sure that the library really produced an MD5-crypt hash; otherwise the refusal below
  // would prove nothing about the scheme.
  ASSERT_EQ(std::string(md5).substr(0, 3), "$1$");
  EXPECT_FALSE(BcryptMatches("secret", md5));
  EXPECT_FALSE(BcryptMatches("secret", ""));
}

// Every password a client sends costs a bcrypt check or a long derivation: a burst of
// them must not take every core, so beyond two they wait their turn.
TEST(KeyWork, AtMostTwoChecksOrDerivationsRunAtOnce) {
  auto hash = BcryptHash("Correct horse 1");
  ASSERT_TRUE(hash) << hash.error().message();
  // Worker threads raise these counters together, hence atomics; the checks wait until after the
  // joins.
  std::atomic<int> matched{0}, derived{0};
  std::vector<std::thread> threads;
  // Five checks and two derivations make seven threads against a limit of two, so some have to
  // wait. They hold hash and the counters by reference, which is why every thread is joined before
  // the test ends.
  for (int i = 0; i < 5; ++i) {
    threads.emplace_back([&] {
      if (BcryptMatches("Correct horse 1", *hash)) ++matched;
    });
  }
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&] {
      if (DeriveKey("Correct horse 1", "0123456789abcdef", 600'000)) ++derived;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(matched.load(), 5) << "the ones that waited still ran";
  EXPECT_EQ(derived.load(), 2);
  // The lower bound is 1, not 2, because the scheduler need not let two jobs overlap. Only the
  // upper bound is a promise.
  EXPECT_GE(PeakConcurrentKeyWork(), 1);
  EXPECT_LE(PeakConcurrentKeyWork(), kMaxConcurrentKeyWork);
}

TEST(Codecs, HexIsWrittenLowerAndReadInEitherCase) {
  // The explicit length 3 keeps the leading zero byte, which would otherwise end the literal at
  // once.
  EXPECT_EQ(Hex(std::string("\x00\xab\xff", 3)), "00abff");
  EXPECT_EQ(Unhex("00ABff"), std::string("\x00\xab\xff", 3));
  EXPECT_EQ(Unhex(""), std::string());
  // Half a byte is refused, while the empty text above is a valid encoding of no bytes.
  EXPECT_EQ(Unhex("abc"), std::nullopt);
  EXPECT_EQ(Unhex("zz"), std::nullopt);
  EXPECT_EQ(Base64("\x01\x02"), "AQI=");
  // Line breaks are skipped even inside a group of four, but missing padding and the URL
  // alphabet's "-" are refused below.
  auto back = UnBase64("AQ\nI=\r\n");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->view(), "\x01\x02");
  EXPECT_FALSE(UnBase64("AQI"));
  EXPECT_FALSE(UnBase64("A-I="));
}

TEST(ConstantTimeEqual, ComparesWholeTexts) {
  EXPECT_TRUE(ConstantTimeEqual("abc", "abc"));
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abd"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "ab"));
}

TEST(SecretBytes, WipesWhenReplaced) {
  SecretBytes a(std::string_view("key bytes"));
  SecretBytes b = std::move(a);
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(b.view(), "key bytes");
  b.Wipe();
  // Wiping zeroes the nine bytes and keeps the length, unlike the move above, which leaves its
  // source empty.
  EXPECT_EQ(b.view(), std::string(9, '\0'));
}

// --- The wrapped master key ------------------------------------------------------------

class MasterKeyText : public ::testing::Test {
 protected:
  // Wrapping runs a derivation of 600000 iterations, so the key and its text are made once and the
  // tests only read them. A test that needs a changed text works on a copy.
  static void SetUpTestSuite() {
    key_ = new SecretBytes(std::string_view("0123456789abcdef0123456789ABCDEF"));
    auto text = EncryptMasterKey(*key_, "pool password");
    ASSERT_TRUE(text) << text.error().message();
    text_ = new std::string(*text);
  }
  static void TearDownTestSuite() {
    delete key_;
    delete text_;
  }
  static SecretBytes* key_;
  static std::string* text_;
};
SecretBytes* MasterKeyText::key_ = nullptr;
std::string* MasterKeyText::text_ = nullptr;

TEST_F(MasterKeyText, HasTheWrittenForm) {
  // 6 digits of count, 32 of salt, 24 of nonce and 96 of sealed key, with three colons, make 161.
  // The 96 digits are 48 bytes: the 32-byte key and a 16-byte GCM tag.
  EXPECT_EQ(text_->size(), 161u);
  EXPECT_TRUE(std::regex_match(*text_, std::regex("600000:[0-9a-f]{32}:[0-9a-f]{24}:[0-9a-f]{96}"))) << *text_;
  auto key = DecryptMasterKey(*text_, "pool password");
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(key->view(), key_->view());
  auto other = EncryptMasterKey(*key_, "pool password");
  ASSERT_TRUE(other);
  EXPECT_NE(*other, *text_) << "a new salt and nonce every time";
}

TEST_F(MasterKeyText, ReadsUpperCaseHexadecimal) {
  std::string upper = *text_;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto key = DecryptMasterKey(upper, "pool password");
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(key->view(), key_->view());
}

TEST_F(MasterKeyText, AWrongPasswordOrDamagedKeyFailsToUnwrap) {
  EXPECT_THAT(DecryptMasterKey(*text_, "another password"), ErrorIs(kErrMasterKeyUnwrapFailed));
  std::string flipped = *text_;
  // Swaps the last digit for another valid one, so the text still parses and the failure comes
  // from the tag check.
  flipped.back() = flipped.back() == '0' ? '1' : '0';
  EXPECT_THAT(DecryptMasterKey(flipped, "pool password"), ErrorIs(kErrMasterKeyUnwrapFailed));
  // Cut by whole bytes: the tag no longer matches.
  EXPECT_THAT(DecryptMasterKey(text_->substr(0, text_->size() - 32), "pool password"), ErrorIs(kErrMasterKeyUnwrapFailed));
}

TEST_F(MasterKeyText, MalformedTextsAreRefusedAsSuch) {
  const std::string count = "600000";
  // The count and its colon fill 0 to 6, so the salt starts at 7, the nonce at 7 + 32 + 1 = 40 and
  // the sealed part at 40 + 24 + 1 = 65.
  const std::string salt = text_->substr(7, 32);
  const std::string nonce = text_->substr(40, 24);
  const std::string sealed = text_->substr(65);
  const std::vector<std::string> cases{
      salt + ":" + nonce + ":" + sealed,                          // three parts
      count + ":" + salt + ":" + nonce + ":" + sealed + ":00",    // five parts
      "0:" + salt + ":" + nonce + ":" + sealed,                   // count 0
      "-5:" + salt + ":" + nonce + ":" + sealed,                  // negative count
      "abc:" + salt + ":" + nonce + ":" + sealed,                 // not a number
      ":" + salt + ":" + nonce + ":" + sealed,                    // no count
      "99999999999:" + salt + ":" + nonce + ":" + sealed,         // beyond any sane count
      count + ":" + salt + "zz:" + nonce + ":" + sealed,          // bad hexadecimal salt
      count + ":" + salt + ":" + nonce + "0:" + sealed,           // odd nonce
      count + ":" + salt + ":" + nonce.substr(2) + ":" + sealed,  // an 11-byte nonce
      count + ":" + salt + ":" + nonce + ":" + sealed.substr(1),  // a cut sealed part
      "",
  };
  for (const auto& text : cases) {
    // The password is the right one in each case, so the text alone causes the error, and it must
    // not be reported as a failed unwrap.
    EXPECT_THAT(DecryptMasterKey(text, "pool password"), ErrorIs(kErrInvalidEncryptedDataFormat)) << text;
  }
}

TEST(MasterKeyCount, TheCountIsReadFromTheText) {
  // A key wrapped with 1000 iterations, built by hand from the steps of the format.
  const std::string salt(16, '\x07');
  const std::string nonce(12, '\x09');
  const SecretBytes key(std::string_view("fedcba9876543210fedcba9876543210"));
  auto kek = DeriveKey("pool password", salt, 1000);
  ASSERT_TRUE(kek);
  auto sealed = SealGcm(*kek, nonce, key.view());
  ASSERT_TRUE(sealed);
  // The count in the text matches the one used for kek. A reader that assumed 600000 would derive
  // another key and fail the tag check.
  const std::string text = "1000:" + Hex(salt) + ":" + Hex(nonce) + ":" + Hex(*sealed);
  auto got = DecryptMasterKey(text, "pool password");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->view(), key.view());
  // A sealed key of the wrong length opens but is no master key.
  auto short_sealed = SealGcm(*kek, nonce, "sixteen byte key");
  ASSERT_TRUE(short_sealed);
  // The tag is valid here, since the same kek sealed these 16 bytes; the length alone makes it
  // fail, and as an unwrap error rather than a format error.
  EXPECT_THAT(DecryptMasterKey("1000:" + Hex(salt) + ":" + Hex(nonce) + ":" + Hex(*short_sealed), "pool password"),
              ErrorIs(kErrMasterKeyUnwrapFailed));
}

}  // namespace
}  // namespace tavix::encryption::storage
