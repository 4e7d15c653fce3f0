#include "internal/encryption/storage/access.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "internal/encryption/storage/errors.h"
#include "internal/encryption/storage/fixture_test.h"
#include "pellix/testing/eventually.h"
#include "pellix/testing/matchers.h"

namespace tavix::encryption::storage {
namespace {

class AccessTest : public PoolsFixture {
 protected:
  static void SetUpTestSuite() {
    keys_ = new pellix::testing::TempDir("poolkeys-rsa");
    for (const char* pair : {"a", "b"}) {
      auto made = auth::rs256::EnsureKeyPair((keys_->path() / pair / "public.pem").string(),
                                             (keys_->path() / pair / "private.pem").string());
      ASSERT_TRUE(made) << made.error().message();
    }
  }
  static void TearDownTestSuite() { delete keys_; }

  static TokenSettings Settings(const char* pair, std::chrono::seconds lifetime = std::chrono::minutes(10)) {
    return TokenSettings{.expiration = lifetime,
                         .private_key = (keys_->path() / pair / "private.pem").string(),
                         .public_key = (keys_->path() / pair / "public.pem").string()};
  }

  void SetUp() override {
    passwords_ = NewManager();
    ASSERT_NE(passwords_, nullptr);
    auto issuer = TokenIssuer::New(Settings("a"),
                                   [this] { return std::chrono::system_clock::time_point(std::chrono::seconds(wall_.load())); });
    ASSERT_TRUE(issuer) << issuer.error().message();
    issuer_ = std::move(*issuer);
    log_writer_ = std::make_shared<pellix::logger::MemoryWriter>();
    access_ = std::make_unique<KeyAccess>(
        *passwords_, *issuer_,
        PoolStates{.is_locking = [this](std::string_view p) { return locking_.contains(std::string(p)); },
                   .is_unlocked = [this](std::string_view p) { return unlocked_.contains(std::string(p)); },
                   .has_pending_encrypted_data = [this](const pellix::Context&, std::string_view) -> pellix::Result<bool> {
                     if (m365_fails_) return pellix::Fail(pellix::Error("backup service away"));
                     return m365_pending_;
                   }},
        pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, log_writer_));
    ASSERT_THAT(passwords_->SetupPassword("p1", kPassword), IsOk());
  }

  std::string Logs() const {
    std::string all;
    for (const auto& l : log_writer_->Lines()) all += l + "\n";
    return all;
  }

  static pellix::testing::TempDir* keys_;
  std::atomic<std::int64_t> wall_{1'800'000'000};
  std::unique_ptr<PasswordManager> passwords_;
  std::unique_ptr<TokenIssuer> issuer_;
  std::shared_ptr<pellix::logger::MemoryWriter> log_writer_;
  std::unique_ptr<KeyAccess> access_;
  std::set<std::string> locking_, unlocked_;
  bool m365_pending_ = false;
  bool m365_fails_ = false;
};
pellix::testing::TempDir* AccessTest::keys_ = nullptr;

TEST_F(AccessTest, ATokenCarriesThePoolAndItsRevision) {
  auto token = access_->AuthByPassword("p1", kPassword);
  ASSERT_TRUE(token) << token.error().message();
  auto service = auth::rs256::NewRS256AuthService("tavix-drive", Settings("a").public_key, Settings("a").private_key);
  ASSERT_TRUE(service);
  auto claims = (*service)->ParseToken(*token);
  ASSERT_TRUE(claims);
  EXPECT_EQ(claims->at("sub").as_string(), "StorageEncryption");
  EXPECT_EQ(claims->at("iss").as_string(), "tavix-drive");
  EXPECT_EQ(claims->at("storagePoolID").as_string(), "p1");
  EXPECT_EQ(claims->at("passwordRevision").as_string(), "1700000000");
  EXPECT_EQ(claims->at("iat").to_number<std::int64_t>(), 1'800'000'000);
  EXPECT_EQ(claims->at("exp").to_number<std::int64_t>(), 1'800'000'600);
  EXPECT_TRUE(claims->at("jti").is_string());
  EXPECT_THAT(access_->VerifyAuth("p1", *token), IsOk());
  EXPECT_THAT(passwords_->GetPassword("p1"), IsOkAndHolds(std::string(kPassword))) << "the proof fills the cache";
}

TEST_F(AccessTest, TokensExpire) {
  auto token = access_->AuthByPassword("p1", kPassword);
  ASSERT_TRUE(token);
  wall_ += 600;
  EXPECT_THAT(access_->VerifyAuth("p1", *token), IsOk()) << "valid up to its expiry";
  wall_ += 1;
  EXPECT_THAT(access_->VerifyAuth("p1", *token), ErrorIs(auth::kTokenExpired));
}

TEST_F(AccessTest, APasswordChangeRevokesAndARemovalEndsEarlierTokens) {
  auto before = access_->AuthByPassword("p1", kPassword);
  ASSERT_TRUE(before);
  now_ += 30;
  ASSERT_THAT(passwords_->UpdatePassword("p1", kPassword, kNewPassword), IsOk());
  EXPECT_THAT(access_->VerifyAuth("p1", *before), ErrorIs(kErrTokenRevoked));
  auto after = access_->AuthByPassword("p1", kNewPassword);
  ASSERT_TRUE(after);
  EXPECT_THAT(access_->VerifyAuth("p1", *after), IsOk());
  ASSERT_THAT(passwords_->DeletePassword("p1"), IsOk());
  EXPECT_THAT(access_->VerifyAuth("p1", *after), ErrorIs(kErrPasswordNotSet));
}

TEST_F(AccessTest, AChangeInTheSecondOfIssueStillRevokes) {
  auto before = access_->AuthByPassword("p1", kPassword);
  ASSERT_TRUE(before);
  ASSERT_THAT(passwords_->UpdatePassword("p1", kPassword, kNewPassword), IsOk());
  EXPECT_THAT(access_->VerifyAuth("p1", *before), ErrorIs(kErrTokenRevoked));
}

TEST_F(AccessTest, TokensOfAnotherPoolKeyOrShapeAreRefused) {
  ASSERT_THAT(passwords_->SetupPassword("p2", kPassword), IsOk());
  auto token = access_->AuthByPassword("p1", kPassword);
  ASSERT_TRUE(token);
  auto mismatch = access_->VerifyAuth("p2", *token);
  ASSERT_FALSE(mismatch);
  EXPECT_TRUE(pellix::Is(mismatch.error(), auth::kInvalidToken));
  EXPECT_EQ(mismatch.error().message(), "invalid token: storage pool id mismatch");

  // Signed with the key pair of another service.
  auto other = TokenIssuer::New(Settings("b"));
  ASSERT_TRUE(other);
  auto foreign = (*other)->Create("p1", 1'700'000'000);
  ASSERT_TRUE(foreign);
  EXPECT_THAT(access_->VerifyAuth("p1", *foreign), ErrorIs(auth::kInvalidToken));

  // Our key, but claims that do not fit.
  auto service = auth::rs256::NewRS256AuthService("tavix-drive", Settings("a").public_key, Settings("a").private_key, [this] {
    return std::chrono::system_clock::time_point(std::chrono::seconds(wall_.load()));
  });
  ASSERT_TRUE(service);
  const std::vector<auth::Claims> bad{
      {{"storagePoolID", "p1"}, {"passwordRevision", 1700000000}},
      {{"storagePoolID", "p1"}, {"passwordRevision", "17e8"}},
      {{"storagePoolID", "p1"}},
      {{"passwordRevision", "1700000000"}},
      {{"storagePoolID", 1}, {"passwordRevision", "1700000000"}},
  };
  for (const auto& claims : bad) {
    auto t = (*service)->CreateToken("StorageEncryption", std::chrono::minutes(1), claims);
    ASSERT_TRUE(t);
    EXPECT_THAT(access_->VerifyAuth("p1", *t), ErrorIs(auth::kInvalidToken)) << boost::json::serialize(claims);
  }
  EXPECT_THAT(access_->VerifyAuth("p1", "not.a.token"), ErrorIs(auth::kInvalidToken));
  EXPECT_THAT(access_->VerifyAuth("p1", ""), ErrorIs(auth::kInvalidToken));
}

TEST_F(AccessTest, FailedProofsAreWrapped) {
  auto wrong = access_->AuthByPassword("p1", kNewPassword);
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(pellix::Is(wrong.error(), kErrInvalidPassword));
  EXPECT_EQ(wrong.error().message(), "verify password err: invalid password");
  auto unset = access_->AuthByPassword("p9", kPassword);
  ASSERT_FALSE(unset);
  EXPECT_TRUE(pellix::Is(unset.error(), kErrPasswordNotSet));
  EXPECT_THAT(unset.error().message(), StartsWith("verify password err: "));
  auto bad_key = access_->AuthByEncryptionKey("p1", "00:00");
  ASSERT_FALSE(bad_key);
  EXPECT_EQ(bad_key.error().message(), "verify encryption key err: invalid encryption key");
}

TEST_F(AccessTest, ARecoveryKeyAuthorisesUntilThePasswordChanges) {
  ASSERT_TRUE(access_->AuthByPassword("p1", kPassword));
  auto key = access_->GetEncryptionKey("p1");
  ASSERT_TRUE(key);
  passwords_->ClearCache("p1");
  auto token = access_->AuthByEncryptionKey("p1", *key);
  ASSERT_TRUE(token) << token.error().message();
  EXPECT_THAT(access_->VerifyAuth("p1", *token), IsOk());
  EXPECT_THAT(passwords_->GetPassword("p1"), IsOkAndHolds(std::string(kPassword)));
  now_ += 5;
  ASSERT_THAT(passwords_->UpdatePassword("p1", kPassword, kNewPassword), IsOk());
  auto old = access_->AuthByEncryptionKey("p1", *key);
  ASSERT_FALSE(old);
  EXPECT_TRUE(pellix::Is(old.error(), kErrInvalidEncryptionKey));
  EXPECT_THAT(old.error().message(), StartsWith("verify encryption key err: "));
}

TEST_F(AccessTest, APoolBeingLockedIsBusyButKeepsTheProvenPassword) {
  locking_.insert("p1");
  EXPECT_THAT(access_->AuthByPassword("p1", kPassword), ErrorIs(kErrSystemBusy));
  EXPECT_THAT(passwords_->GetPassword("p1"), IsOkAndHolds(std::string(kPassword)));
}

TEST_F(AccessTest, TheRecoveryKeyNeedsACachedPassword) {
  EXPECT_THAT(access_->GetEncryptionKey("p1"), ErrorIs(kErrAuthRequired));
  ASSERT_TRUE(access_->AuthByPassword("p1", kPassword));
  EXPECT_TRUE(access_->GetEncryptionKey("p1"));
}

TEST_F(AccessTest, TheMasterKeyGoesOnlyToUnlockedPools) {
  ASSERT_TRUE(access_->AuthByPassword("p1", kPassword));
  EXPECT_THAT(access_->GetMasterKey("p1"), ErrorIs(kErrStorageLocked)) << "even with the password cached";
  unlocked_.insert("p1");
  auto key = access_->GetMasterKey("p1");
  ASSERT_TRUE(key) << key.error().message();
  auto direct = passwords_->GetMasterKey("p1", kPassword);
  ASSERT_TRUE(direct);
  EXPECT_EQ(key->view(), direct->view());
  passwords_->ClearCache("p1");
  auto uncached = access_->GetMasterKey("p1");
  ASSERT_FALSE(uncached);
  EXPECT_EQ(uncached.error().message(), "get password for master key: auth required");
}

class BackfillTest : public AccessTest {
 protected:
  void SetUp() override {
    AccessTest::SetUp();
    DropMasterKey("p1");
    unlocked_.insert("p1");
  }
};

TEST_F(BackfillTest, NothingIsMintedWithoutThePassword) {
  access_->EnsureMasterKeyExists(pellix::Context::Background(), "p1");
  EXPECT_FALSE(passwords_->HasMasterKey("p1"));
  EXPECT_THAT(Logs(), HasSubstr("master key missing for storage pool p1 but password unavailable, skipping backfill"));
}

TEST_F(BackfillTest, NothingIsMintedOverEncryptedBackupData) {
  ASSERT_TRUE(access_->AuthByPassword("p1", kPassword));
  m365_pending_ = true;
  access_->EnsureMasterKeyExists(pellix::Context::Background(), "p1");
  EXPECT_FALSE(passwords_->HasMasterKey("p1"));
  EXPECT_THAT(Logs(), HasSubstr("but encrypted M365 data exists, possible corruption, refusing to mint a new master key"));
  m365_pending_ = false;
  m365_fails_ = true;
  access_->EnsureMasterKeyExists(pellix::Context::Background(), "p1");
  EXPECT_FALSE(passwords_->HasMasterKey("p1"));
  EXPECT_THAT(Logs(), HasSubstr("cannot verify encrypted data, refusing backfill: backup service away"));
}

TEST_F(BackfillTest, AMissingKeyIsAddedOnceThePasswordIsKnown) {
  ASSERT_TRUE(access_->AuthByPassword("p1", kPassword));
  access_->EnsureMasterKeyExists(pellix::Context::Background(), "p1");
  EXPECT_TRUE(passwords_->HasMasterKey("p1"));
  EXPECT_THAT(Logs(), HasSubstr("backfilled master key for storage pool p1 after upgrade"));
  EXPECT_TRUE(access_->GetMasterKey("p1"));
  EXPECT_THAT(Logs(), ::testing::Not(HasSubstr(std::string(kPassword))));
}

TEST_F(AccessTest, AKeyPairOfAnotherTokenServiceIsRefused) {
  const std::vector<std::string> others{Settings("b").public_key, Settings("b").private_key};
  EXPECT_TRUE(TokenIssuer::New(Settings("a"), {}, others));
  auto shared = TokenIssuer::New(Settings("b"), {}, others);
  ASSERT_FALSE(shared);
  EXPECT_THAT(shared.error().message(), HasSubstr("another token service"));
  // A copy of the other service's private key is the same key under another name.
  const std::string copy = (dir_ / "copy.pem").string();
  Write(copy, Read(Settings("b").private_key));
  auto copied = Settings("a");
  copied.private_key = copy;
  EXPECT_FALSE(TokenIssuer::New(copied, {}, others));
}

TEST_F(AccessTest, APasswordSetUpAgainInTheSecondOfItsRemovalGetsANewRevision) {
  auto token = access_->AuthByPassword("p1", kPassword);
  ASSERT_TRUE(token);
  ASSERT_THAT(passwords_->DeletePassword("p1"), IsOk());
  ASSERT_THAT(passwords_->SetupPassword("p1", kNewPassword), IsOk());
  EXPECT_THAT(passwords_->GetPasswordRevision("p1"), IsOkAndHolds(1'700'000'001));
  EXPECT_THAT(access_->VerifyAuth("p1", *token), ErrorIs(kErrTokenRevoked));
}

class DeleteKeyTest : public AccessTest {
 protected:
  // A key access whose removal check fails `failures` times and then succeeds.
  std::unique_ptr<KeyAccess> WithCheck(int failures) {
    return std::make_unique<KeyAccess>(
        *passwords_, *issuer_,
        PoolStates{.check_and_delete_password =
                       [this, failures](const pellix::Context&, std::string_view pool, std::int64_t revision) {
                         const std::lock_guard lock(mu_);
                         calls_.emplace_back(std::string(pool), revision);
                         if (static_cast<int>(calls_.size()) <= failures) return pellix::Status(pellix::Failf("drives busy"));
                         return pellix::Ok();
                       }},
        pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, log_writer_), KeyAccessRuntime{.clock = &clock_});
  }
  std::size_t Calls() {
    const std::lock_guard lock(mu_);
    return calls_.size();
  }

  pellix::clock::FakeClock clock_;
  std::mutex mu_;
  std::vector<std::pair<std::string, std::int64_t>> calls_;
};

TEST_F(DeleteKeyTest, RetriesWithGrowingWaitsUntilTheCheckPasses) {
  auto access = WithCheck(2);
  access->TryDeleteEncryptionKey("p1");
  ASSERT_TRUE(pellix::testing::Eventually([&] { return Calls() == 3; }));
  access->Stop();
  EXPECT_EQ(calls_[0], (std::pair<std::string, std::int64_t>{"p1", 1'700'000'000}));
  const auto sleeps = clock_.Sleeps();
  ASSERT_EQ(sleeps.size(), 2u);
  EXPECT_GE(sleeps[0], std::chrono::milliseconds(250));
  EXPECT_LE(sleeps[0], std::chrono::milliseconds(750));
  EXPECT_GE(sleeps[1], std::chrono::milliseconds(375));
  EXPECT_LE(sleeps[1], std::chrono::milliseconds(1125));
  EXPECT_THAT(Logs(), ::testing::Not(HasSubstr("failed")));
}

TEST_F(DeleteKeyTest, GivesUpAfterThreeRetries) {
  auto access = WithCheck(100);
  access->TryDeleteEncryptionKey("p1");
  ASSERT_TRUE(
      pellix::testing::Eventually([&] { return Logs().find("TryDeleteEncryptionKey for pool p1 failed") != std::string::npos; }));
  access->Stop();
  EXPECT_EQ(Calls(), 4u);
  EXPECT_EQ(clock_.Sleeps().size(), 3u);
  EXPECT_THAT(Logs(), HasSubstr("TryDeleteEncryptionKey for pool p1 failed: drives busy"));
}

TEST_F(DeleteKeyTest, APoolWithoutPasswordEndsSilently) {
  auto access = WithCheck(0);
  access->TryDeleteEncryptionKey("p9");
  access->TryDeleteEncryptionKey("../p1");
  ASSERT_TRUE(pellix::testing::Eventually([&] { return Logs().find("get revision failed") != std::string::npos; }));
  access->Stop();
  EXPECT_EQ(Calls(), 0u);
  EXPECT_THAT(Logs(), ::testing::Not(HasSubstr("pool p9")));
  EXPECT_THAT(Logs(), HasSubstr("TryDeleteEncryptionKey for pool ../p1: get revision failed: invalid storage pool id"));
}

TEST(TokenSettings, EveryKeyIsRequired) {
  struct Case {
    TokenSettings s;
    std::string want;
  };
  const std::vector<Case> cases{
      {{std::chrono::seconds(0), "priv.pem", "pub.pem"}, "encryption.accessToken.expiration must be positive"},
      {{std::chrono::seconds(-5), "priv.pem", "pub.pem"}, "encryption.accessToken.expiration must be positive"},
      {{std::chrono::seconds(60), "", "pub.pem"}, "encryption.accessToken.privateKey is not set"},
      {{std::chrono::seconds(60), "priv.pem", ""}, "encryption.accessToken.publicKey is not set"},
  };
  for (const auto& c : cases) {
    auto st = c.s.Validate();
    ASSERT_FALSE(st) << c.want;
    EXPECT_EQ(st.error().message(), c.want);
    auto issuer = TokenIssuer::New(c.s);
    ASSERT_FALSE(issuer);
    EXPECT_EQ(issuer.error().message(), c.want);
  }
  auto missing = TokenIssuer::New({std::chrono::seconds(60), "/nonexistent/priv.pem", "/nonexistent/pub.pem"});
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), StartsWith("failed to read public key file"));
}

}  // namespace
}  // namespace tavix::encryption::storage
