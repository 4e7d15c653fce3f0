#include "internal/filesharing/password.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <string>

#include "internal/filesharing/errors.h"

namespace tavix::filesharing {
namespace {

class PasswordTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_GE(sodium_init(), 0); }
  void TearDown() override { EXPECT_TRUE(SetHashParams(HashParams{})); }
};

std::string Hex(const unsigned char* p, std::size_t n) {
  std::string out(n * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), p, n);
  out.pop_back();
  return out;
}

TEST_F(PasswordTest, MatchesAnIndependentArgon2idWithTheBuiltInParameters) {
  // libsodium's Argon2id (one lane, 16-byte salt) is a second implementation to check against.
  const std::string salt = "0123456789abcdef";
  std::array<unsigned char, 32> want{};
  ASSERT_EQ(crypto_pwhash(want.data(), want.size(), "s3cret pass", 11, reinterpret_cast<const unsigned char*>(salt.data()),
                          1, 64ULL * 1024 * 1024, crypto_pwhash_ALG_ARGON2ID13),
            0);
  auto got = HashPasswordWith(HashParams{}, "s3cret pass", salt);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, Hex(reinterpret_cast<const unsigned char*>(salt.data()), salt.size()) + ":" + Hex(want.data(), want.size()));
}

TEST_F(PasswordTest, HashesAreFreshlySaltedAndVerify) {
  auto a = HashPassword("hunter2");
  auto b = HashPassword("hunter2");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 97U);
  EXPECT_EQ(a->find(':'), 32U);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef:"), std::string::npos);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(VerifyPassword("hunter2", *a));
  auto wrong = VerifyPassword("hunter3", *a);
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(pellix::Is(wrong.error(), kErrChallengeFailed));
  EXPECT_EQ(wrong.error().message(), "password challenge failed");
  // Upper-case digits read like lower-case ones.
  std::string upper = *a;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(VerifyPassword("hunter2", upper));
}

TEST_F(PasswordTest, UnreadableStoredTextsAreBadFormat) {
  const std::string salt(32, 'a'), key(64, 'b');
  const struct {
    const char* name;
    std::string stored;
  } cases[] = {
      {"no colon", salt + key},
      {"two colons", salt + ":" + key + ":"},
      {"not hex", std::string(31, 'a') + "g:" + key},
      {"odd digits", salt + ":" + key.substr(1)},
      {"15-byte salt", salt.substr(2) + ":" + key},
      {"short key", salt + ":" + key.substr(2)},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    auto st = VerifyPassword("x", c.stored);
    ASSERT_FALSE(st) << c.name;
    EXPECT_TRUE(pellix::Is(st.error(), kErrBadHashFormat)) << c.name << ": " << st.error().message();
  }
}

TEST_F(PasswordTest, ChangedParametersBreakOldHashes) {
  auto stored = HashPassword("pw");
  ASSERT_TRUE(stored);
  HashParams longer;
  longer.key_length = 64;
  ASSERT_TRUE(SetHashParams(longer));
  auto st = VerifyPassword("pw", *stored);
  ASSERT_FALSE(st);
  EXPECT_TRUE(pellix::Is(st.error(), kErrBadHashFormat));
  HashParams costlier;
  costlier.time = 2;
  ASSERT_TRUE(SetHashParams(costlier));
  st = VerifyPassword("pw", *stored);
  ASSERT_FALSE(st);
  EXPECT_TRUE(pellix::Is(st.error(), kErrChallengeFailed));
}

TEST_F(PasswordTest, ZeroParametersAreRefused) {
  const struct {
    const char* key;
    HashParams params;
  } cases[] = {
      {"saltLength", {.salt_length = 0}},
      {"time", {.time = 0}},
      {"memory", {.memory_kib = 0}},
      {"threads", {.threads = 0}},
      {"keyLength", {.key_length = 0}},
  };
  for (const auto& c : cases) {
    auto st = SetHashParams(c.params);
    ASSERT_FALSE(st) << c.key;
    EXPECT_NE(st.error().message().find(c.key), std::string::npos) << st.error().message();
  }
  EXPECT_EQ(CurrentHashParams(), HashParams{});
}

}  // namespace
}  // namespace tavix::filesharing
