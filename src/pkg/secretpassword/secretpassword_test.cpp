/*
 * Checks that a sealed value opens only with the key, console MAC and time cost it was sealed
 * with, and that a missing key file is created once. The fixture writes a known key file into a
 * temporary folder for each test, and New builds an object around that path and a fixed MAC,
 * either of which a test can swap. Many calls pass a time cost of 1, one Argon2 pass instead of
 * the default five; sealing and opening must then both be given it.
 */
#include "pkg/secretpassword/secretpassword.h"

#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pellix/testing/matchers.h"
#include "pellix/testing/temp_dir.h"

namespace tavix::secretpassword {
namespace {

namespace fs = std::filesystem;

constexpr char kMac[] = "00:11:22:33:44:55";
// Base64 of the bytes 0..31, split over lines as a provisioning tool may write it.
constexpr char kKeyFile[] = "AAECAwQFBgcICQoLDA0ODxAR\r\nEhMUFRYXGBkaGxwdHh8=\n";

Bytes FromHex(std::string_view hex) {
  Bytes out;
  // Takes two digits per byte; the bound i + 1 drops an unpaired last digit, so "a0b" gives one
  // byte.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

class SecretPasswordTest : public ::testing::Test {
 protected:
  void SetUp() override { key_ = WriteKey("key", kKeyFile); }

  std::string WriteKey(const std::string& name, std::string_view content) { return dir_.Write(name, content).string(); }
  // An empty key means the fixture's own key file, while an empty mac is passed on as it is and
  // stands for an unknown console. The lambda holds its own copy of mac, since it outlives this
  // call.
  std::unique_ptr<SecretPassword> New(std::string mac = kMac, std::string key = "") {
    return NewSecretPassword([mac] { return mac; }, key.empty() ? key_ : key);
  }

  pellix::testing::TempDir dir_{"secretpw"};
  std::string key_;
};

TEST_F(SecretPasswordTest, KnownAnswers) {
  // Salt a0..b7, secret "correct horse", sealed under the key file above on console kMac.
  struct Case {
    std::uint32_t time;
    const char* hex;
  };
  // Fixed values pin the stored format. A change of layout, memory or lanes would still pass a
  // round trip, but it would fail here.
  const Case cases[] = {
      {1, "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7ba4c0ea8626779d69dd5e724676883a8b83fd3272b84f669b29a6cdefe"},
      {kDefaultNonceHashTime,
       "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b763b97c5c16579cbde51e1faba33620650314db56be6c2007aac8d24f77"},
  };
  auto sp = New();
  for (const Case& tc : cases) {
    auto got = sp->Decrypt(FromHex(tc.hex), WithNonceHashTime(tc.time));
    ASSERT_TRUE(got) << tc.time << ": " << got.error().message();
    EXPECT_EQ(*got, "correct horse");
  }
  // A value opens only with the time cost it was sealed with.
  auto t1_as_default = sp->Decrypt(FromHex(cases[0].hex));
  ASSERT_FALSE(t1_as_default);
  EXPECT_TRUE(pellix::Is(t1_as_default.error(), kDecryptSecretFailed));
  auto default_as_t1 = sp->Decrypt(FromHex(cases[1].hex), WithNonceHashTime(1));
  ASSERT_FALSE(default_as_t1);
  EXPECT_TRUE(pellix::Is(default_as_t1.error(), kDecryptSecretFailed));
}

TEST_F(SecretPasswordTest, RoundTripAndFreshSalt) {
  auto sp = New();
  // Covers an empty secret, non-ASCII text and one far longer than a password.
  for (const std::string& secret : {std::string(), std::string("p\xc3\xa4ss w\xc3\xb6rd"), std::string(5000, 'x')}) {
    auto sealed = sp->Encrypt(secret, WithNonceHashTime(1));
    ASSERT_TRUE(sealed) << sealed.error().message();
    // The overhead is 24 bytes of salt and 16 of authenticator: the empty secret gives 40 bytes,
    // the 11-byte one 51.
    EXPECT_EQ(sealed->size(), 40 + secret.size());
    auto opened = sp->Decrypt(*sealed, WithNonceHashTime(1));
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(*opened, secret);
  }
  auto a = sp->Encrypt("same", WithNonceHashTime(1));
  auto b = sp->Encrypt("same", WithNonceHashTime(1));
  ASSERT_TRUE(a && b);
  // Secret, key, MAC and cost are equal, so the difference comes from the random salt.
  EXPECT_NE(*a, *b);

  auto sealed = sp->Encrypt("default cost");
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sp->Decrypt(*sealed).value_or(""), "default cost");
}

TEST_F(SecretPasswordTest, DamagedOrForeignValuesFail) {
  auto sp = New();
  auto sealed = sp->Encrypt("secret", WithNonceHashTime(1));
  ASSERT_TRUE(sealed);
  // Flips one bit in the salt, in the first and last authenticator bytes (24 and 39), and in the
  // last encrypted byte, 45 of a 46-byte value. The salt is not encrypted, but changing it changes
  // the nonce.
  for (std::size_t at : {std::size_t{0}, std::size_t{24}, std::size_t{39}, sealed->size() - 1}) {
    Bytes bad = *sealed;
    bad[at] ^= 0x01;
    auto got = sp->Decrypt(bad, WithNonceHashTime(1));
    ASSERT_FALSE(got) << "flipped byte " << at;
    EXPECT_TRUE(pellix::Is(got.error(), kDecryptSecretFailed));
  }
  // Differs from kMac in its last digit only.
  auto other_console = New("00:11:22:33:44:56")->Decrypt(*sealed, WithNonceHashTime(1));
  ASSERT_FALSE(other_console);
  EXPECT_TRUE(pellix::Is(other_console.error(), kDecryptSecretFailed));
  // This key file is well formed and loads, so the failure comes from opening the box and not from
  // reading the key.
  auto other_key = New(kMac, WriteKey("other", "/wECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="))->Decrypt(*sealed, WithNonceHashTime(1));
  ASSERT_FALSE(other_key);
  EXPECT_TRUE(pellix::Is(other_key.error(), kDecryptSecretFailed));
}

TEST_F(SecretPasswordTest, MalformedInput) {
  struct Case {
    std::size_t size;
    const pellix::Sentinel* want;
  };
  auto sp = New();
  // Sizes on each side of the limits: nothing, one byte short of a salt, a salt alone, and one
  // byte short of salt plus authenticator (40).
  for (const Case& tc : {Case{0, &kEmptySecret}, Case{23, &kInvalidSecret}, Case{24, &kDecryptSecretFailed},
                         Case{39, &kDecryptSecretFailed}}) {
    auto got = sp->Decrypt(Bytes(tc.size, 7), WithNonceHashTime(1));
    ASSERT_FALSE(got) << tc.size;
    EXPECT_TRUE(pellix::Is(got.error(), *tc.want)) << tc.size << ": " << got.error().message();
  }
}

TEST_F(SecretPasswordTest, RefusesWhileConsoleMacUnknown) {
  auto sp = New("");
  auto sealed = sp->Encrypt("secret", WithNonceHashTime(1));
  ASSERT_FALSE(sealed);
  EXPECT_TRUE(pellix::Is(sealed.error(), kConsoleMacUnknown));
  // Generate fails as well, because it seals its new password through Encrypt.
  EXPECT_FALSE(sp->Generate(WithNonceHashTime(1)));
  // 50 bytes pass the length checks, so the missing MAC is what stops the call.
  auto opened = sp->Decrypt(Bytes(50, 1), WithNonceHashTime(1));
  ASSERT_FALSE(opened);
  EXPECT_TRUE(pellix::Is(opened.error(), kConsoleMacUnknown));
}

TEST_F(SecretPasswordTest, KeyFileProblems) {
  struct Case {
    std::string name;
    std::string content;  // empty: no file
  };
  // One path that does not exist, one valid Base64 text with too few bytes, and one text that is
  // not Base64. All three errors come from LoadKey, hence the common prefix.
  for (const Case& tc : {Case{"missing", ""}, Case{"short", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg=="},
                         Case{"garbage", "not*base64"}}) {
    std::string path = tc.content.empty() ? (dir_ / tc.name).string() : WriteKey(tc.name, tc.content);
    auto sealed = New(kMac, path)->Encrypt("x", WithNonceHashTime(1));
    ASSERT_FALSE(sealed) << tc.name;
    EXPECT_TRUE(sealed.error().message().starts_with("read key: ")) << sealed.error().message();
  }
  // The file is read on every call: a replaced key takes effect at once.
  auto sp = New();
  auto sealed = sp->Encrypt("x", WithNonceHashTime(1));
  ASSERT_TRUE(sealed);
  // Overwrites the file that sp already points to; the same object then fails to open what it
  // sealed under the old key.
  WriteKey("key", "/wECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=");
  EXPECT_FALSE(sp->Decrypt(*sealed, WithNonceHashTime(1)));
}

TEST_F(SecretPasswordTest, GeneratedPasswords) {
  auto sp = New();
  std::set<std::string> seen;
  for (int i = 0; i < 3; ++i) {
    auto g = sp->Generate(WithNonceHashTime(1));
    ASSERT_TRUE(g) << g.error().message();
    EXPECT_EQ(g->password.size(), 32u);
    // The allowed set leaves out "=", as 24 random bytes encode without padding.
    EXPECT_EQ(g->password.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"),
              std::string::npos);
    EXPECT_EQ(sp->Decrypt(g->encrypted, WithNonceHashTime(1)).value_or(""), g->password);
    seen.insert(g->password);
  }
  // A set drops duplicates, so 3 means that no password was repeated.
  EXPECT_EQ(seen.size(), 3u);
}

TEST_F(SecretPasswordTest, ParallelCallsAreBoundedAndAllSucceed) {
  auto sp = New();
  std::atomic<int> ok = 0;
  {
    // jthread joins in its destructor, so the end of this block waits for all six threads before
    // ok is read.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 6; ++i) {
      // i is copied because the loop goes on changing it; sp and ok can be captured by reference
      // as they outlive the joined threads.
      threads.emplace_back([&, i] {
        auto secret = "secret " + std::to_string(i);
        auto sealed = sp->Encrypt(secret, WithNonceHashTime(1));
        if (sealed && sp->Decrypt(*sealed, WithNonceHashTime(1)).value_or("") == secret) ++ok;
      });
    }
  }
  EXPECT_EQ(ok.load(), 6);
  // The peak covers the whole process and is never reset, so earlier tests count too. Only bounds
  // are checked, since an overlap of two depends on scheduling.
  EXPECT_GE(PeakConcurrentDerivations(), 1);
  EXPECT_LE(PeakConcurrentDerivations(), kMaxConcurrentDerivations);
}

TEST_F(SecretPasswordTest, AMissingKeyFileIsMadeOnceAndPrivately) {
  // Neither new nor new/sub exists yet, so both folder levels have to be created.
  const std::string path = (dir_.path() / "new/sub/decrypt.key").string();
  EXPECT_THAT(EnsureKeyFile(path), pellix::testing::IsOkAndHolds(true));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits, leaving only the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir_.path() / "new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Nothing but the key is left in its folder.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(path).parent_path())) names.push_back(e.path().filename());
  EXPECT_THAT(names, ::testing::ElementsAre(std::filesystem::path(path).filename().string()));
  auto sealed = New(kMac, path)->Encrypt("kept");
  ASSERT_TRUE(sealed);
  // A second call keeps the key, so what was sealed still opens.
  EXPECT_THAT(EnsureKeyFile(path), pellix::testing::IsOkAndHolds(false));
  EXPECT_THAT(New(kMac, path)->Decrypt(*sealed), pellix::testing::IsOkAndHolds("kept"));
  // The fixture's key was written by the test and not by EnsureKeyFile; being there is enough for
  // it to be kept.
  EXPECT_THAT(EnsureKeyFile(key_), pellix::testing::IsOkAndHolds(false));
}

}  // namespace
}  // namespace tavix::secretpassword
