// The credential cryptor against sealed values built here from the stored form alone
// (Argon2id and the secretbox called directly), plus round trips, refusals, key file
// handling, the nonce cache and the warning lines.
#include "internal/remotebackup/rcloneadapter/cryptor.h"

#include <argon2.h>
#include <sodium.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pellix/testing/matchers.h"
#include "pellix/testing/temp_dir.h"

namespace tavix::remotebackup::rcloneadapter {
namespace {

using pellix::testing::ErrorIs;
using pellix::testing::IsOkAndHolds;
using ::testing::HasSubstr;
using ::testing::Not;

// The address most values here are sealed under. It goes into the nonce derivation, not into the
// secretbox key, so a value sealed under another address fails to open even with the right key
// file.
constexpr char kMac[] = "00:11:22:33:44:55";
// Base64 of the bytes 0..31, broken over two lines.
constexpr char kKeyFile[] = "AAECAwQFBgcICQoLDA0ODxAR\r\nEhMUFRYXGBkaGxwdHh8=\n";

// The encoded length counts the closing NUL that libsodium writes, so the last character is
// dropped to leave the text alone. Empty input gives an empty string.
std::string B64(const std::vector<std::uint8_t>& raw) {
  std::string out(sodium_base64_ENCODED_LEN(raw.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), raw.data(), raw.size(), sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();
  return out;
}

std::vector<std::uint8_t> Unb64(std::string_view text) {
  // Decoded bytes are fewer than their Base64 characters, so a buffer of the text's length is
  // large enough; len then trims it.
  std::vector<std::uint8_t> out(text.size());
  std::size_t len = 0;
  // No characters are ignored and no end pointer is given, so libsodium fails on a line break or
  // on trailing text instead of stopping there.
  EXPECT_EQ(sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, nullptr,
                              sodium_base64_VARIANT_ORIGINAL),
            0);
  out.resize(len);
  return out;
}

std::vector<std::uint8_t> FromHex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  // Takes two digits at a time; an odd last digit is dropped.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// The bytes 0..31 that kKeyFile holds in Base64. The two must stay in step, or values sealed by
// hand no longer open through the fixture's key file.
std::array<std::uint8_t, 32> KeyBytes() {
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  return key;
}

// k ‖ secretbox(plain) under Argon2id(mac, k, t, 64 MiB, 4 lanes, 24 bytes) and `key`.
std::string SealByHand(std::string_view plain, std::string_view mac, const std::vector<std::uint8_t>& k,
                       std::uint32_t time_cost, const std::array<std::uint8_t, 32>& key = KeyBytes()) {
  // The nonce follows from mac, k and the time cost alone, so the same arguments give the same
  // sealed text. SealsIntoTheStoredForm relies on this when it compares whole strings.
  std::array<std::uint8_t, 24> nonce{};
  // Argon2 takes its memory in KiB, so 64 * 1024 is 64 MiB.
  EXPECT_EQ(argon2_hash(time_cost, 64 * 1024, 4, mac.data(), mac.size(), k.data(), k.size(), nonce.data(), nonce.size(),
                        nullptr, 0, Argon2_id, ARGON2_VERSION_13),
            ARGON2_OK);
  std::vector<std::uint8_t> raw(k);
  // Room for k, the 16-byte authenticator and the cipher text, which is as long as the plain text.
  // "token" with a 24-byte k gives 24 + 16 + 5 = 45 bytes, or 60 Base64 characters.
  raw.resize(k.size() + crypto_secretbox_MACBYTES + plain.size());
  // The easy form writes the authenticator first and the cipher text after it, here directly
  // behind k.
  crypto_secretbox_easy(raw.data() + k.size(), reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
                        nonce.data(), key.data());
  return B64(raw);
}

// A fixed k, the bytes a0..b7, so that values sealed by hand are the same in each run. It is also
// the salt at the head of the two hex values below.
std::vector<std::uint8_t> Salt() {
  std::vector<std::uint8_t> k;
  for (int i = 0; i < 24; ++i) k.push_back(static_cast<std::uint8_t>(0xa0 + i));
  return k;
}

// Gives each test its own folder, key file and captured log lines. The cryptors made by New call
// back into the fixture, so they must not outlive it.
class CryptorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // sodium_init returns 1 when the library was set up before, which is as good as 0; a negative
    // result is the failure.
    ASSERT_GE(sodium_init(), 0);
    key_ = dir_.Write("token.key", kKeyFile).string();
  }

  // Builds a cryptor with an empty cache of its own. An empty key argument selects the fixture's
  // key file, while any other is used as the path.
  std::shared_ptr<model::AccountCredentialCryptor> New(std::string mac = kMac, std::string key = "",
                                                       DeriveNonceFn derive = nullptr) {
    return NewCredentialCryptor({.log = pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, lines_),
                                 .key_fn = [this, mac] { return mac_override_.empty() ? mac : mac_override_; },
                                 .secret_key_path = key.empty() ? key_ : key,
                                 .derive_nonce = std::move(derive)});
  }
  // A derivation that counts its runs.
  DeriveNonceFn Counting() {
    return [this](std::string_view mac, std::span<const std::uint8_t> k, std::uint32_t t) {
      ++derivations_;
      return DeriveNonce(mac, k, t);
    };
  }

  pellix::testing::TempDir dir_{"cryptor"};
  std::string key_;
  std::string mac_override_;
  std::shared_ptr<pellix::logger::MemoryWriter> lines_ = std::make_shared<pellix::logger::MemoryWriter>();
  // Atomic because the concurrent part of DerivesEachNonceOnce may count from several threads.
  std::atomic<int> derivations_{0};
};

TEST_F(CryptorTest, OpensValuesSealedByHandInTheStoredForm) {
  // Both time costs: new values use 5, values of the earlier derivation 1.
  for (std::uint32_t t : {5u, 1u}) {
    // A new cryptor opens each value, so nothing comes from a nonce cached in an earlier round.
    const std::string sealed = SealByHand("{\"access_token\":\"ya29.a\"}", kMac, Salt(), t);
    EXPECT_THAT(New()->Decrypt(sealed), IsOkAndHolds("{\"access_token\":\"ya29.a\"}")) << t;
  }
  // The same scheme's stored service passwords (salt a0..b7, "correct horse", this key
  // file and console) are sealed values once put in Base64.
  for (const char* hex :
       {"a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7ba4c0ea8626779d69dd5e724676883a8b83fd3272b84f669b29a6cdefe",
        "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b763b97c5c16579cbde51e1faba33620650314db56be6c2007aac8d24f77"}) {
    // The hex holds the raw stored bytes; Base64 is the one step between that form and what
    // Decrypt takes.
    EXPECT_THAT(New()->Decrypt(B64(FromHex(hex))), IsOkAndHolds("correct horse"));
  }
  // An empty plain value seals to k and the authenticator alone.
  EXPECT_THAT(New()->Decrypt(SealByHand("", kMac, Salt(), 5)), IsOkAndHolds(""));
}

TEST_F(CryptorTest, SealsIntoTheStoredForm) {
  auto c = New();
  for (const std::string& plain : {std::string("s3cr3t-key"), std::string(1000, 'x'), std::string("a")}) {
    auto a = c->Encrypt(plain);
    auto b = c->Encrypt(plain);
    ASSERT_TRUE(a && b);
    // Each Encrypt picks a new k, so equal plain texts give different sealed values.
    EXPECT_NE(*a, *b);
    // Padded Base64 of 24 + 16 + n bytes, rounded up to whole groups of three. For the
    // 10-character plain text: 50 bytes, (50 + 2) / 3 = 17 groups, 68 characters.
    EXPECT_EQ(a->size(), 4 * ((40 + plain.size() + 2) / 3));
    // A single "a" can turn up in Base64 by chance, so short plain texts are left out of this
    // check.
    if (plain.size() > 3) {
      EXPECT_THAT(*a, Not(HasSubstr(plain)));
    }
    EXPECT_THAT(c->Decrypt(*a), IsOkAndHolds(plain));
    EXPECT_THAT(c->Decrypt(*b), IsOkAndHolds(plain));
    // Opened by hand: first 24 bytes k, then the secretbox under the derived nonce.
    const auto raw = Unb64(*a);
    ASSERT_EQ(raw.size(), 40 + plain.size());
    const std::vector<std::uint8_t> k(raw.begin(), raw.begin() + 24);
    // Sealing again by hand with the k taken from the value must give the identical string, which
    // fixes the time cost, the memory, the lanes, the key and the byte order at once.
    EXPECT_EQ(SealByHand(plain, kMac, k, 5), *a);
  }
}

TEST_F(CryptorTest, RefusesDamagedAndForeignValues) {
  auto c = New();
  const std::string good = SealByHand("token", kMac, Salt(), 5);
  // Flips one bit of the good value's raw bytes. Offsets 0..23 lie in k, 24..39 in the
  // authenticator and 40..44 in the cipher text of "token", so 3, 30 and 42 hit one part each.
  auto flip = [&](std::size_t at) {
    auto raw = Unb64(good);
    raw[at] ^= 0x01;
    return B64(raw);
  };
  // First byte 7, the rest zero: a key that differs from the one in the key file.
  const std::array<std::uint8_t, 32> other_key{7};
  struct Case {
    std::string name;
    std::string sealed;
    const pellix::Sentinel* want;
  };
  // The two length cases mark a border: 23 bytes cannot hold a whole k and are an invalid secret,
  // while 24 bytes hold k without an authenticator and count as a failed decryption.
  const std::vector<Case> cases = {
      {"empty", "", &kErrEmptySecret},
      {"not base64", "not*base64!", &kErrDecodeFailed},
      {"unpadded", good.substr(0, good.size() - 1), &kErrDecodeFailed},
      {"23 bytes", B64(std::vector<std::uint8_t>(23, 1)), &kErrInvalidSecret},
      {"24 bytes", B64(std::vector<std::uint8_t>(24, 1)), &kErrDecryptSecretFailed},
      {"k changed", flip(3), &kErrDecryptSecretFailed},
      {"authenticator changed", flip(30), &kErrDecryptSecretFailed},
      {"cipher text changed", flip(42), &kErrDecryptSecretFailed},
      {"cut short", B64([&] { auto r = Unb64(good); r.pop_back(); return r; }()), &kErrDecryptSecretFailed},
      {"other key", SealByHand("token", kMac, Salt(), 5, other_key), &kErrDecryptSecretFailed},
      {"other console", SealByHand("token", "00:11:22:33:44:56", Salt(), 5), &kErrDecryptSecretFailed},
      {"sealed without a MAC", SealByHand("token", "", Salt(), 5), &kErrDecryptSecretFailed},
      {"other time cost", SealByHand("token", kMac, Salt(), 2), &kErrDecryptSecretFailed},
  };
  for (const Case& tc : cases) {
    auto got = c->Decrypt(tc.sealed);
    EXPECT_THAT(got, ErrorIs(*tc.want)) << tc.name;
    if (!got) {
      // The message is exactly the sentinel's text, with no detail added about which part did not
      // fit.
      EXPECT_EQ(got.error().message(), tc.want->text()) << tc.name;
    }
  }
  // The refusals before it leave the cryptor usable for a good value.
  EXPECT_THAT(c->Decrypt(good), IsOkAndHolds("token"));
}

TEST_F(CryptorTest, TheMacAddressBindsTheValue) {
  // A value made while the address was unknown opens only while it still is.
  const std::string blank = SealByHand("token", "", Salt(), 5);
  // Opening works with an empty address, unlike sealing, which is refused further down.
  EXPECT_THAT(New("")->Decrypt(blank), IsOkAndHolds("token"));
  EXPECT_THAT(New(kMac)->Decrypt(blank), ErrorIs(kErrDecryptSecretFailed));
  EXPECT_THAT(New("")->Decrypt(SealByHand("token", kMac, Salt(), 5)), ErrorIs(kErrDecryptSecretFailed));
  // Nothing new is sealed without the address; once known, sealing works.
  auto c = New("");
  EXPECT_THAT(c->Encrypt("token"), ErrorIs(kErrConsoleMacUnknown));
  // The same cryptor now seals, which shows that the address is asked for at each use and not kept
  // from construction.
  mac_override_ = kMac;
  auto sealed = c->Encrypt("token");
  ASSERT_TRUE(sealed);
  EXPECT_THAT(New(kMac)->Decrypt(*sealed), IsOkAndHolds("token"));
}

TEST_F(CryptorTest, ReadsTheKeyFileAtEveryUse) {
  // One line, with a trailing line break, or broken anywhere: the same key.
  for (const char* text : {"AAECAwQFBgcICQoLDA0ODxARERITFBUWFxgZGhscHR4f", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=",
                           "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=\n", "AAECAwQF\nBgcICQoLDA0O\r\nDxAREhMUFRYXGBkaGxwdHh8=\n",
                           // 40 bytes: only the first 32 are the key
                           "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJw==\n"}) {
    // Each round overwrites the same file and opens with a new cryptor.
    const std::string path = dir_.Write("k", text).string();
    auto got = New(kMac, path)->Decrypt(SealByHand("token", kMac, Salt(), 5));
    // The first text decodes to other bytes than the rest, so it must fail. This shows that the
    // opened value really depends on what the file holds.
    if (std::string_view(text).starts_with("AAECAwQFBgcICQoLDA0ODxARERIT")) {
      EXPECT_THAT(got, ErrorIs(kErrDecryptSecretFailed)) << text;  // a different key
    } else {
      EXPECT_THAT(got, IsOkAndHolds("token")) << text;
    }
  }

  auto c = New();
  auto sealed = c->Encrypt("token");
  ASSERT_TRUE(sealed);
  // A replaced key file: stored values stop opening.
  dir_.Write("token.key", "//////////////////////////////////////////8=\n");
  // This cryptor has already sealed with the old key and its nonce for the value may be cached,
  // yet it fails: the key itself must be read again for each call.
  EXPECT_THAT(c->Decrypt(*sealed), ErrorIs(kErrDecryptSecretFailed));
  // A short key file, or none: opening returns the read error, sealing wraps it.
  for (const char* text : {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwd\n", ""}) {
    dir_.Write("token.key", text);
    auto open = c->Decrypt(*sealed);
    ASSERT_FALSE(open);
    EXPECT_THAT(open.error().message(), HasSubstr("token.key"));
    auto seal = c->Encrypt("token");
    ASSERT_FALSE(seal);
    // Sealing puts its own prefix before the very message that opening returns, so both must go
    // through the same read of the file.
    EXPECT_EQ(seal.error().message(), "read key err: " + open.error().message());
  }
  std::filesystem::remove(key_);
  auto open = c->Decrypt(*sealed);
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().kind(), pellix::Kind::kNotFound);
  auto seal = c->Encrypt("token");
  ASSERT_FALSE(seal);
  EXPECT_EQ(seal.error().message(), "read key err: " + open.error().message());
  EXPECT_FALSE(std::filesystem::exists(key_));  // never written
}

TEST_F(CryptorTest, DerivesEachNonceOnce) {
  auto c = New(kMac, "", Counting());
  auto sealed = c->Encrypt("token");
  ASSERT_TRUE(sealed);
  // Sealing needs the nonce for its new k, which is one derivation. The two opens after it reuse
  // that nonce and leave the count at 1.
  EXPECT_EQ(derivations_, 1);
  EXPECT_THAT(c->Decrypt(*sealed), IsOkAndHolds("token"));
  EXPECT_THAT(c->Decrypt(*sealed), IsOkAndHolds("token"));
  EXPECT_EQ(derivations_, 1);

  // An older value pays the failed time-cost-5 attempt once, then both nonces are kept.
  const std::string legacy = SealByHand("old", kMac, Salt(), 1);
  EXPECT_THAT(c->Decrypt(legacy), IsOkAndHolds("old"));
  // 1 + 2: time cost 5 is tried first and fails to open the value, then time cost 1 succeeds. The
  // second open finds both nonces and adds nothing.
  EXPECT_EQ(derivations_, 3);
  EXPECT_THAT(c->Decrypt(legacy), IsOkAndHolds("old"));
  EXPECT_EQ(derivations_, 3);

  // Another MAC is another nonce.
  mac_override_ = "00:11:22:33:44:56";
  EXPECT_THAT(c->Decrypt(*sealed), ErrorIs(kErrDecryptSecretFailed));
  // 3 + 2: under the other address neither cached nonce applies, so time costs 5 and 1 are both
  // derived before the value is refused.
  EXPECT_EQ(derivations_, 5);

  // Concurrent opens of one new value derive it once.
  mac_override_.clear();
  derivations_ = 0;
  // A new cryptor, so its cache is empty when the six readers arrive.
  auto fresh = New(kMac, "", Counting());
  const std::string value = SealByHand("shared", kMac, Salt(), 5);
  std::vector<std::thread> readers;
  std::atomic<int> opened{0};
  for (int i = 0; i < 6; ++i) {
    readers.emplace_back([&] {
      if (auto got = fresh->Decrypt(value); got && *got == "shared") ++opened;
    });
  }
  for (auto& t : readers) t.join();
  EXPECT_EQ(opened, 6);
  // The value was sealed at time cost 5, the first one tried, so one derivation serves all six
  // readers.
  EXPECT_EQ(derivations_, 1);
}

TEST_F(CryptorTest, WarnsOfFailuresWithoutTheValues) {
  auto c = New();
  auto sealed = c->Encrypt("plain-secret-123");
  ASSERT_TRUE(sealed);
  ASSERT_TRUE(c->Decrypt(*sealed));
  // Successful calls log nothing, even though the logger takes the debug level.
  EXPECT_TRUE(lines_->Lines().empty());

  auto raw = Unb64(*sealed);
  // The last byte belongs to the cipher text, so the value still decodes and fails at the
  // authenticator.
  raw.back() ^= 1;
  const std::string damaged = B64(raw);
  EXPECT_FALSE(c->Decrypt(damaged));
  std::filesystem::remove(key_);
  EXPECT_FALSE(c->Encrypt("plain-secret-123"));
  const auto lines = lines_->Lines();
  // One line for each failed call, in call order: first the damaged value, then the missing key
  // file.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr("failed to decrypt credential: decrypt secret failed"));
  EXPECT_THAT(lines[1], HasSubstr("failed to encrypt credential: read key err: "));
  for (const auto& line : lines) {
    EXPECT_THAT(line, HasSubstr("warn"));
    EXPECT_THAT(line, Not(HasSubstr("plain-secret-123")));
    // The sealed text is kept out of the log as well as the plain one.
    EXPECT_THAT(line, Not(HasSubstr(damaged)));
  }
}

}  // namespace
}  // namespace tavix::remotebackup::rcloneadapter
