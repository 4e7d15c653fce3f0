/*
 * Drives a pool password manager through its public calls and checks both the returned statuses
 * and the bytes and modes of the files left on disk. A test starts with a manager whose cache is
 * empty, and the pool folders, the key-value store, the device key and the settable clock come
 * from the fixture. Set-up comes first, and a successful verification must follow before anything
 * that needs the cached password works. Second managers built over the same folders stand for a
 * restarted process, since they share the files but not the cache. Refused calls are followed by a
 * check that the file or the cache is unchanged.
 */
#include "internal/encryption/storage/password.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <filesystem>
#include <functional>
#include <regex>
#include <set>
#include <thread>

#include "internal/encryption/storage/device_key.h"
#include "internal/encryption/storage/errors.h"
#include "internal/encryption/storage/fixture_test.h"
#include "pellix/testing/matchers.h"
#include "pkg/fskvstore/fskvstore.h"

namespace tavix::encryption::storage {
namespace {

// Pins the member order and the absence of blanks as well as the values. The lengths follow from
// the sizes: 16 salt bytes give 32 hex digits, 12 nonce bytes give 24, and the 32-byte key with
// its 16-byte GCM tag gives 96. Group 1 is the revision.
const std::regex kPasswdForm(
    R"(\{"hash":"\$2b\$10\$[./A-Za-z0-9]{53}","revision":(\d+),"master_key":"600000:[0-9a-f]{32}:[0-9a-f]{24}:[0-9a-f]{96}"\})");
// The closing brace directly after the revision proves that the master key member is left out, not
// written empty. Group 1 is the revision here too, so the tests read m[1] with either pattern.
const std::regex kPasswdWithoutKey(R"(\{"hash":"\$2b\$10\$[./A-Za-z0-9]{53}","revision":(\d+)\})");

class PasswordTest : public PoolsFixture {
 protected:
  // A fatal failure here keeps the test body from running, so the tests use mgr_ without a null
  // check.
  void SetUp() override {
    mgr_ = NewManager();
    ASSERT_NE(mgr_, nullptr);
  }

  std::unique_ptr<PasswordManager> mgr_;
};

// The whole life of one password in a single run. The steps build on each other: the keys and file
// texts taken early are compared or tried again after the change and after the removal.
TEST_F(PasswordTest, SetUpVerifyChangeRecoverRemove) {
  // Set-up: the file, its folder and its form.
  ASSERT_THAT(mgr_->SetupPassword("p1", kPassword), IsOk());
  // Needs a named string: the match results hold iterators into it, and regex_match does not
  // accept a temporary string with them. It also serves below to show that a refused second set-up
  // leaves every byte alone.
  const std::string first = Read(PasswdPath("p1"));
  std::smatch m;
  ASSERT_TRUE(std::regex_match(first, m, kPasswdForm)) << first;
  EXPECT_EQ(m[1], "1700000000");
  EXPECT_EQ(Mode(PasswdPath("p1")), 0600u);
  EXPECT_EQ(Mode(PasswordDir("p1")), 0700u);
  EXPECT_THAT(mgr_->GetPasswordRevision("p1"), IsOkAndHolds(1'700'000'000));
  EXPECT_TRUE(mgr_->HasMasterKey("p1"));
  EXPECT_THAT(mgr_->SetupPassword("p1", kNewPassword), ErrorIs(kErrPasswordAlreadySetUp));
  EXPECT_EQ(Read(PasswdPath("p1")), first);
  EXPECT_THAT(mgr_->GetPassword("p1"), ErrorIs(kErrAuthRequired)) << "set-up does not fill the cache";

  // Verification fills the cache, enciphered.
  EXPECT_THAT(mgr_->VerifyPassword("p1", kNewPassword), ErrorIs(kErrInvalidPassword));
  // A refused password must not reach the cache, or later calls would hand out a password that
  // does not open the pool.
  EXPECT_THAT(mgr_->GetPassword("p1"), ErrorIs(kErrAuthRequired));
  ASSERT_THAT(mgr_->VerifyPassword("p1", kPassword), IsOk());
  EXPECT_THAT(mgr_->GetPassword("p1"), IsOkAndHolds(std::string(kPassword)));
  // Kept until after the change, where the key unwrapped with the new password must have the same
  // bytes.
  auto master = mgr_->GetMasterKey("p1", kPassword);
  ASSERT_TRUE(master) << master.error().message();
  EXPECT_EQ(master->size(), 32u);
  // Made from the cached password, so it works only after the verification above. It is stamped
  // with the revision of this moment, 1700000000.
  auto recovery = mgr_->GetEncryptionKey("p1");
  ASSERT_TRUE(recovery) << recovery.error().message();
  EXPECT_TRUE(std::regex_match(*recovery, std::regex("[0-9a-f]{32}:[0-9a-f]+")));
  EXPECT_THAT(*recovery, ::testing::Not(HasSubstr(std::string(kPassword))));

  // The change: a new hash and revision, the same master key under the new password.
  now_ = 1'700'000'100;
  // The clock was moved on first, so the new revision is simply the clock's time, 1700000100.
  ASSERT_THAT(mgr_->UpdatePassword("p1", kPassword, kNewPassword), IsOk());
  const std::string second = Read(PasswdPath("p1"));
  ASSERT_TRUE(std::regex_match(second, m, kPasswdForm)) << second;
  EXPECT_EQ(m[1], "1700000100");
  EXPECT_EQ(Mode(PasswdPath("p1")), 0600u);
  EXPECT_THAT(mgr_->GetPassword("p1"), IsOkAndHolds(std::string(kPassword))) << "the cache keeps the old one";
  auto after = mgr_->GetMasterKey("p1", kNewPassword);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->view(), master->view());
  // The authentication tag makes a wrong password an error; it does not yield 32 wrong bytes that
  // could pass for a key.
  EXPECT_THAT(mgr_->GetMasterKey("p1", kPassword), ErrorIs(kErrMasterKeyUnwrapFailed));
  EXPECT_THAT(mgr_->VerifyPassword("p1", kPassword), ErrorIs(kErrInvalidPassword));
  // The pool's secret has not changed, so this key can still be read. It is refused for what it
  // holds: the old password and revision 1700000000 against a file at 1700000100.
  EXPECT_THAT(mgr_->VerifyEncryptionKey("p1", *recovery), ErrorIs(kErrInvalidEncryptionKey))
      << "a recovery key of the old password";

  // A recovery key of the new password stands in for it, on a manager with an empty cache.
  ASSERT_THAT(mgr_->VerifyPassword("p1", kNewPassword), IsOk());
  // The cache held the old password until the verification just above replaced it, so only now
  // does a recovery key stand for the new one.
  auto fresh_key = mgr_->GetEncryptionKey("p1");
  ASSERT_TRUE(fresh_key);
  // Shares only the files with mgr_. That it accepts the key below shows that a recovery key needs
  // the secret on disk and nothing from the memory of the manager that made it.
  auto other = NewManager();
  EXPECT_THAT(other->GetPassword("p1"), ErrorIs(kErrAuthRequired));
  std::string changed = *fresh_key;
  // Swaps the first digit for another hex digit, so the text keeps its length and form and the
  // refusal comes from the content.
  changed[0] = changed[0] == '0' ? '1' : '0';
  EXPECT_THAT(other->VerifyEncryptionKey("p1", changed), ErrorIs(kErrInvalidEncryptionKey));
  ASSERT_THAT(other->VerifyEncryptionKey("p1", *fresh_key), IsOk());
  EXPECT_THAT(other->GetPassword("p1"), IsOkAndHolds(std::string(kNewPassword)));

  // Removal takes the folder, the cache entry and with the secret every recovery key.
  ASSERT_THAT(mgr_->DeletePassword("p1"), IsOk());
  EXPECT_FALSE(Exists(PasswordDir("p1")));
  // The removal stops at the password folder; the service directory above it belongs to the pool
  // and must survive.
  EXPECT_TRUE(Exists(ServiceDir("p1")));
  EXPECT_THAT(mgr_->GetPassword("p1"), ErrorIs(kErrAuthRequired));
  EXPECT_THAT(mgr_->GetPasswordRevision("p1"), ErrorIs(kErrPasswordNotSet));
  EXPECT_THAT(mgr_->VerifyPassword("p1", kNewPassword), ErrorIs(kErrPasswordNotSet));
  // This key was accepted a moment ago. With the password file gone the answer is that no password
  // is set, not that the key is bad.
  EXPECT_THAT(mgr_->VerifyEncryptionKey("p1", *fresh_key), ErrorIs(kErrPasswordNotSet));
  EXPECT_FALSE(Exists(PasswordDir("p1"))) << "a recovery key check makes no folder";
  EXPECT_THAT(mgr_->DeletePassword("p1"), ErrorIs(kErrPasswordNotSet));
  EXPECT_FALSE(mgr_->HasMasterKey("p1"));
}

// Opens a recovery key to see its content, then makes keys of its own to try both sides of the
// revision rule.
TEST_F(PasswordTest, TheRecoveryKeyHoldsPasswordAndRevision) {
  ASSERT_THAT(mgr_->SetupPassword("p1", kPassword), IsOk());
  ASSERT_THAT(mgr_->VerifyPassword("p1", kPassword), IsOk());
  auto key = mgr_->GetEncryptionKey("p1");
  ASSERT_TRUE(key);
  // Built on the same secret file as the manager's own cipher, which is what lets the test read
  // the manager's keys and make ones that it can read.
  auto cryptor = NewStringCryptor(std::string(kPasswordDir) + "/cryptor-secret", Dirs());
  // The JSON is 52 characters long, so the whole key has 33 + 2 * (12 + 52 + 16) = 193.
  EXPECT_THAT(cryptor->DecryptData("p1", *key),
              IsOkAndHolds(std::string(R"({"password":"Pool-Password-1","revision":1700000000})")));
  // 32 + 1 + 2 * (12 + n + 16) characters.
  EXPECT_EQ(key->size(), 33u + 2 * (12 + std::string(R"({"password":"Pool-Password-1","revision":1700000000})").size() + 16));

  // Keys made for the current revision or later pass, older ones do not.
  struct Case {
    std::string json;
    bool ok;
  };
  // The file stands at revision 1700000000, so the first three cases are equal, one above and one
  // below. The last has a good revision and a wrong password, which shows that the revision alone
  // is not enough.
  const std::vector<Case> cases{
      {R"({"password":"Pool-Password-1","revision":1700000000})", true},
      {R"({"password":"Pool-Password-1","revision":1700000001})", true},
      {R"({"password":"Pool-Password-1","revision":1699999999})", false},
      {R"({"password":"Pool-Password-9","revision":1700000000})", false},
  };
  for (const auto& c : cases) {
    auto text = cryptor->EncryptData("p1", c.json);
    ASSERT_TRUE(text);
    // Without this, the password cached by an earlier case would still be there, and the checks
    // below could not tell whether this key filled the cache.
    mgr_->ClearCache("p1");
    if (c.ok) {
      EXPECT_THAT(mgr_->VerifyEncryptionKey("p1", *text), IsOk()) << c.json;
      EXPECT_THAT(mgr_->GetPassword("p1"), IsOkAndHolds(std::string(kPassword)));
    } else {
      EXPECT_THAT(mgr_->VerifyEncryptionKey("p1", *text), ErrorIs(kErrInvalidEncryptionKey)) << c.json;
      EXPECT_THAT(mgr_->GetPassword("p1"), ErrorIs(kErrAuthRequired));
    }
  }
}

// Both pools have the same password and, as the clock stands still, the same revision. Only the
// encipherment for one pool can make the key fail on the other.
TEST_F(PasswordTest, ARecoveryKeyBelongsToItsPool) {
  ASSERT_THAT(mgr_->SetupPassword("p1", kPassword), IsOk());
  ASSERT_THAT(mgr_->SetupPassword("p2", kPassword), IsOk());
  ASSERT_THAT(mgr_->VerifyPassword("p1", kPassword), IsOk());
  auto key = mgr_->GetEncryptionKey("p1");
  ASSERT_TRUE(key);
  EXPECT_THAT(mgr_->VerifyEncryptionKey("p2", *key), ErrorIs(kErrInvalidEncryptionKey));
  // The refused key left nothing in the cache of the second pool.
  EXPECT_THAT(mgr_->GetEncryptionKey("p2"), ErrorIs(kErrAuthRequired));
}

// The clock does not move between set-up and first change, so the revision becomes the stored one
// plus one, 1700000001. An equal revision would let a recovery key of the old password pass the
// revision comparison. Once the clock is ahead again, its time is used as it is.
TEST_F(PasswordTest, AChangeWithinTheSameSecondStillMovesTheRevisionOn) {
  ASSERT_THAT(mgr_->SetupPassword("p1", kPassword), IsOk());
  ASSERT_THAT(mgr_->UpdatePassword("p1", kPassword, kNewPassword), IsOk());
  EXPECT_THAT(mgr_->GetPasswordRevision("p1"), IsOkAndHolds(1'700'000'001));
  now_ = 1'700'000'050;
  ASSERT_THAT(mgr_->UpdatePassword("p1", kNewPassword, kPassword), IsOk());
  EXPECT_THAT(mgr_->GetPasswordRevision("p1"), IsOkAndHolds(1'700'000'050));
}

TEST_F(PasswordTest, SetUpWorksBesideALeftoverFolderAndRefusesBadInput) {
  // The folder exists but holds no password file, so set-up must go ahead: only the file counts as
  // a password being set.
  std::filesystem::create_directories(PasswordDir("p1"));
  std::filesystem::permissions(PasswordDir("p1"), std::filesystem::perms::all);
  ASSERT_THAT(mgr_->SetupPassword("p1", kPassword), IsOk());
  EXPECT_EQ(Mode(PasswordDir("p1")), 0700u) << "a loose folder is closed";

  // One byte over the limit. Bcrypt takes at most 72 bytes into account, so a longer password is
  // refused, not cut short, and no file is left behind.
  auto too_long = mgr_->SetupPassword("p2", std::string(73, 'x'));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().message(), "password length exceeds 72 bytes");
  EXPECT_FALSE(Exists(PasswdPath("p2")));

  // Pool ids become part of paths. One that climbs out of its place, or an empty one, must be
  // refused before any folder is made, which the last check confirms.
  EXPECT_THAT(mgr_->SetupPassword("../p1", kPassword), ErrorIs(kErrInvalidPoolID));
  EXPECT_THAT(mgr_->SetupPassword("", kPassword), ErrorIs(kErrInvalidPoolID));
  EXPECT_FALSE(Exists(ServiceDir("..") + "/p1"));
}

// Six threads set up the same pool with different passwords. Exactly one may succeed, and the file
// must belong to the thread that was told so.
TEST_F(PasswordTest, OfSimultaneousSetUpsOneWinsAndNoneIsReplaced) {
  // Sized before the threads start and never resized while they run; each thread writes only its
  // own element, so no lock is needed.
  std::vector<pellix::Status> results(6);
  {
    // The inner block matters: the threads are joined when this vector is destroyed, so the
    // results are complete before they are read.
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < results.size(); ++i) {
      threads.emplace_back([&, i] { results[i] = mgr_->SetupPassword("p1", fmt::format("Pool-Password-{}", i)); });
    }
  }
  // Stays -1 until a success is seen, which catches both a second winner and no winner at all.
  int won = -1;
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (results[i]) {
      EXPECT_EQ(won, -1) << "a second set-up succeeded";
      won = static_cast<int>(i);
    } else {
      EXPECT_THAT(results[i], ErrorIs(kErrPasswordAlreadySetUp));
    }
  }
  ASSERT_NE(won, -1);
  // Proves that the stored hash is the winner's. The verification also fills the cache and so
  // makes the cipher secret, which the folder listing below expects; keep it before that.
  EXPECT_THAT(mgr_->VerifyPassword("p1", fmt::format("Pool-Password-{}", won)), IsOk());
  EXPECT_TRUE(mgr_->GetMasterKey("p1", fmt::format("Pool-Password-{}", won)));
  // Every write went through a temporary file that is gone again.
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(PasswordDir("p1"))) names.insert(e.path().filename());
  EXPECT_EQ(names, (std::set<std::string>{"cryptor-secret", "passwd"}));
}

TEST_F(PasswordTest, AFileWithoutMasterKeyIsFilledInOnceByTheBackfill) {
  ASSERT_THAT(mgr_->SetupPassword("p1", kPassword), IsOk());
  // Set-up always writes a master key, so the older file form has to be produced by taking the
  // member out.
  DropMasterKey("p1");
  const std::string old = Read(PasswdPath("p1"));
  ASSERT_TRUE(std::regex_match(old, kPasswdWithoutKey)) << old;
  EXPECT_FALSE(mgr_->HasMasterKey("p1"));
  EXPECT_THAT(mgr_->GetMasterKey("p1", kPassword), ErrorIs(kErrMasterKeyNotFound));

  // The password is proved against the hash first. Wrapping a key under a wrong password would
  // leave one that the real password cannot open.
  auto wrong = mgr_->BackfillMasterKey("p1", kNewPassword);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "password does not match stored hash: invalid password");
  EXPECT_EQ(Read(PasswdPath("p1")), old);

  ASSERT_THAT(mgr_->BackfillMasterKey("p1", kPassword), IsOk());
  const std::string filled = Read(PasswdPath("p1"));
  std::smatch m;
  ASSERT_TRUE(std::regex_match(filled, m, kPasswdForm)) << filled;
  // The old text without its closing brace must be the start of the new one, so the key was
  // appended and nothing before it changed.
  EXPECT_EQ(filled.substr(0, old.size() - 1), old.substr(0, old.size() - 1)) << "same hash and revision";
  auto key = mgr_->GetMasterKey("p1", kPassword);
  ASSERT_TRUE(key);
  ASSERT_THAT(mgr_->BackfillMasterKey("p1", kPassword), IsOk());
  // Comparing bytes is a strict test: a wrapping made anew would have another random salt and
  // nonce, and so another text even for the same key.
  EXPECT_EQ(Read(PasswdPath("p1")), filled) << "a second backfill changes nothing";
}

// With no key to re-wrap, the change writes the new hash and revision and leaves the file in its
// older form; adding a key remains the work of the backfill.
TEST_F(PasswordTest, AChangeOfAFileWithoutMasterKeyAddsNone) {
  ASSERT_THAT(mgr_->SetupPassword("p1", kPassword), IsOk());
  DropMasterKey("p1");
  now_ = 1'700'000'200;
  ASSERT_THAT(mgr_->UpdatePassword("p1", kPassword, kNewPassword), IsOk());
  std::smatch m;
  const std::string changed = Read(PasswdPath("p1"));
  ASSERT_TRUE(std::regex_match(changed, m, kPasswdWithoutKey)) << changed;
  EXPECT_EQ(m[1], "1700000200");
  EXPECT_THAT(mgr_->VerifyPassword("p1", kNewPassword), IsOk());
}

TEST_F(PasswordTest, AMalformedOrTruncatedFileIsRefusedAndLeftAsItIs) {
  ASSERT_THAT(mgr_->SetupPassword("p1", kPassword), IsOk());
  const std::string good = Read(PasswdPath("p1"));
  // Covers an empty file, cut-off JSON, a wrong top-level type, missing members and members of a
  // wrong type, including a revision that is a string or not whole.
  const std::vector<std::string> files{
      "",
      "{",
      good.substr(0, good.size() / 2),
      good.substr(0, good.size() - 1),
      "[]",
      R"({"revision":1700000000})",
      R"({"hash":"$2b$10$abc"})",
      R"({"hash":7,"revision":1700000000})",
      R"({"hash":"$2b$10$abc","revision":"1700000000"})",
      R"({"hash":"$2b$10$abc","revision":1.5})",
      R"({"hash":"$2b$10$abc","revision":1700000000,"master_key":42})",
  };
  for (const auto& content : files) {
    Write(PasswdPath("p1"), content);
    EXPECT_THAT(mgr_->VerifyPassword("p1", kPassword), ErrorIs(kErrMalformedPasswordFile)) << content;
    EXPECT_THAT(mgr_->GetPasswordRevision("p1"), ErrorIs(kErrMalformedPasswordFile)) << content;
    EXPECT_THAT(mgr_->UpdatePassword("p1", kPassword, kNewPassword), ErrorIs(kErrMalformedPasswordFile)) << content;
    EXPECT_THAT(mgr_->BackfillMasterKey("p1", kPassword), ErrorIs(kErrMalformedPasswordFile)) << content;
    EXPECT_THAT(mgr_->GetMasterKey("p1", kPassword), ErrorIs(kErrMalformedPasswordFile)) << content;
    // This call returns a plain bool, so an unreadable file counts as one without a master key.
    EXPECT_FALSE(mgr_->HasMasterKey("p1"));
    // Set-up looks at whether the file exists, not whether it can be read, so it cannot replace a
    // damaged file and lose the master key in it.
    EXPECT_THAT(mgr_->SetupPassword("p1", kPassword), ErrorIs(kErrPasswordAlreadySetUp));
    EXPECT_EQ(Read(PasswdPath("p1")), content) << "nothing rewrites a bad file";
  }
  // A damaged master key: the change stops before it writes.
  std::string damaged = good;
  // Puts two letters that are not hex digits in front of the salt. The JSON stays valid, so the
  // failure comes from reading the wrapped key, not from parsing the file.
  damaged.replace(damaged.find("600000:"), 7, "600000:zz");
  Write(PasswdPath("p1"), damaged);
  EXPECT_THAT(mgr_->GetMasterKey("p1", kPassword), ErrorIs(kErrInvalidEncryptedDataFormat));
  auto change = mgr_->UpdatePassword("p1", kPassword, kNewPassword);
  ASSERT_FALSE(change);
  EXPECT_THAT(change.error().message(), ::testing::StartsWith("decrypt master key with old password: "));
  EXPECT_EQ(Read(PasswdPath("p1")), damaged);
  // A change with a wrong old password cannot unwrap the key and changes nothing either.
  Write(PasswdPath("p1"), good);
  // The wrong old password shows up when the key is unwrapped, which has to happen before the new
  // file is written.
  EXPECT_THAT(mgr_->UpdatePassword("p1", "not the password", kNewPassword), ErrorIs(kErrMasterKeyUnwrapFailed));
  EXPECT_EQ(Read(PasswdPath("p1")), good);
}

TEST_F(PasswordTest, TheCacheIsSavedEncipheredAndRestoredOnce) {
  // The two pools get different passwords, so a restore that mixed up its entries would be noticed
  // below.
  ASSERT_THAT(mgr_->SetupPassword("pb", kPassword), IsOk());
  ASSERT_THAT(mgr_->SetupPassword("pa", kNewPassword), IsOk());
  ASSERT_THAT(mgr_->VerifyPassword("pb", kPassword), IsOk());
  ASSERT_THAT(mgr_->VerifyPassword("pa", kNewPassword), IsOk());
  ASSERT_THAT(mgr_->StoreCacheToSystem(), IsOk());

  // The store keeps each entry in a file named by the encoded key, which lets the test look at the
  // raw saved text.
  const std::string saved = Read(KvDir() + "/" + fskvstore::EncodeKey("encCachekey"));
  EXPECT_TRUE(std::regex_match(saved, std::regex(R"(v1:[0-9a-f]{24}:[0-9a-f]+)"))) << saved;
  EXPECT_THAT(saved, ::testing::Not(HasSubstr("Pool-Password")));
  // The letter p is not a hex digit, so this pair can only appear if an id was written in plain.
  EXPECT_THAT(saved, ::testing::Not(HasSubstr("pa"))) << "not even the pool ids show";
  EXPECT_EQ(Mode(KvDir()), 0700u);
  EXPECT_EQ(Mode(DeviceKeyFile()), 0600u);
  EXPECT_EQ(Mode(std::filesystem::path(DeviceKeyFile()).parent_path().string()), 0700u) << "the folder made for the key";
  EXPECT_EQ(Read(DeviceKeyFile()).size(), 32u);

  auto restarted = NewManager();
  EXPECT_THAT(restarted->GetPassword("pa"), ErrorIs(kErrAuthRequired));
  auto load = restarted->LoadCacheFromSystem();
  EXPECT_THAT(load.status, IsOk());
  EXPECT_THAT(load.pool_ids, ::testing::UnorderedElementsAre("pa", "pb"));
  EXPECT_THAT(restarted->GetPassword("pa"), IsOkAndHolds(std::string(kNewPassword)));
  EXPECT_THAT(restarted->GetPassword("pb"), IsOkAndHolds(std::string(kPassword)));

  // The first restore took the entry out of the store, so a second one finds no key at all and
  // reports that, with an empty list.
  auto second = restarted->LoadCacheFromSystem();
  EXPECT_THAT(second.status, ErrorIs(fskvstore::kKeyNotFound));
  EXPECT_TRUE(second.pool_ids.empty());
}

// One good and two bad entries, each bad in its own way. A failing entry must not stop the others,
// and the single status has to name every pool that failed and no pool that did not.
TEST_F(PasswordTest, ARestoreKeepsTheGoodEntriesAndNamesTheBadOnes) {
  ASSERT_THAT(mgr_->SetupPassword("pa", kPassword), IsOk());
  ASSERT_THAT(mgr_->SetupPassword("pb", kPassword), IsOk());
  ASSERT_THAT(mgr_->SetupPassword("pc", kPassword), IsOk());
  for (const char* pool : {"pa", "pb", "pc"}) ASSERT_THAT(mgr_->VerifyPassword(pool, kPassword), IsOk());
  ASSERT_THAT(mgr_->StoreCacheToSystem(), IsOk());
  // While the daemon was down: pb's password changed, pc lost its secret.
  ASSERT_THAT(mgr_->UpdatePassword("pb", kPassword, kNewPassword), IsOk());
  // Without its secret, the entry of pc cannot be deciphered. The entry of pb can, but the
  // password in it no longer matches the changed hash, hence the two different messages.
  std::filesystem::remove(SecretPath("pc"));

  auto restarted = NewManager();
  auto load = restarted->LoadCacheFromSystem();
  EXPECT_THAT(load.pool_ids, ::testing::ElementsAre("pa"));
  ASSERT_FALSE(load.status);
  EXPECT_THAT(load.status.error().message(), HasSubstr("invalid cache for storage pool pb"));
  EXPECT_THAT(load.status.error().message(), HasSubstr("cache decryption failed for storage pool pc"));
  EXPECT_THAT(load.status.error().message(), ::testing::Not(HasSubstr("storage pool pa")));
  EXPECT_THAT(restarted->GetPassword("pa"), IsOkAndHolds(std::string(kPassword)));
  EXPECT_THAT(restarted->GetPassword("pb"), ErrorIs(kErrAuthRequired));
}

TEST_F(PasswordTest, RestoringNothingOrGarbage) {
  EXPECT_THAT(mgr_->LoadCacheFromSystem().status, ErrorIs(fskvstore::kKeyNotFound));
  auto store = fskvstore::New(KvDir());
  ASSERT_TRUE(store);
  // The key file already exists, because making mgr_ created it.
  auto key = ReadDeviceKey(DeviceKeyFile());
  ASSERT_TRUE(key) << key.error().message();
  for (const char* garbage : {"not json", "[]", R"({"pa":1})"}) {
    // Sealed with the right key, so each text opens and fails only when its content is read: no
    // JSON, JSON that is not an object, and a value that is not a string.
    auto sealed = SealWithDeviceKey(*key, garbage);
    ASSERT_TRUE(sealed);
    ASSERT_TRUE((*store)->Set("encCachekey", *sealed));
    auto load = mgr_->LoadCacheFromSystem();
    ASSERT_FALSE(load.status);
    EXPECT_EQ(load.status.error().message(), "unmarshal cache err") << garbage;
    // The entry is removed even when it cannot be read. Otherwise the same bad entry would fail
    // again at each later restore.
    EXPECT_THAT((*store)->Get("encCachekey"), ErrorIs(fskvstore::kKeyNotFound)) << "used at most once";
  }
}

// A pool's disks together with the key-value store's file must not give its password: the
// saved cache opens only with the device key, and one that does not open is discarded.
TEST_F(PasswordTest, TheSavedCacheOpensOnlyWithTheDeviceKey) {
  struct Case {
    std::string name;
    // Runs after the cache is saved and before the next manager is made, which is the time when
    // the process would be down.
    std::function<void()> meanwhile;
    bool restored;
  };
  const std::vector<Case> cases = {
      {"the same device key", [] {}, true},
      {"a replaced device key", [&] { Write(DeviceKeyFile(), std::string(32, 'k')); }, false},
      {"the device key file gone", [&] { std::filesystem::remove(DeviceKeyFile()); }, false},
      {"a saved cache of the old unsealed form",
       [&] {
         // Overwrites the sealed entry just saved with plain JSON, so the restore meets text that
         // was never sealed.
         auto store = fskvstore::New(KvDir());
         ASSERT_TRUE(store);
         ASSERT_TRUE((*store)->Set("encCachekey", R"({"p1":"00"})"));
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Gives each case empty folders. The manager must be made after this, since making it creates
    // the device key that the save needs.
    std::filesystem::remove_all(dir_.path());
    auto mgr = NewManager();
    ASSERT_THAT(mgr->SetupPassword("p1", kPassword), IsOk());
    ASSERT_THAT(mgr->VerifyPassword("p1", kPassword), IsOk());
    ASSERT_THAT(mgr->StoreCacheToSystem(), IsOk());
    const std::string key_before = Read(DeviceKeyFile());
    c.meanwhile();

    auto restarted = NewManager();  // makes a missing key again, leaves one that is there
    ASSERT_TRUE(Exists(DeviceKeyFile()));
    if (c.restored) {
      // Where the file was deleted, a new key is made instead. It differs from the one that sealed
      // the cache, so that case ends in a refusal.
      EXPECT_EQ(Read(DeviceKeyFile()), key_before) << "never rewritten";
    }
    auto load = restarted->LoadCacheFromSystem();
    if (c.restored) {
      EXPECT_THAT(load.status, IsOk());
      EXPECT_THAT(load.pool_ids, ::testing::ElementsAre("p1"));
      EXPECT_THAT(restarted->GetPassword("p1"), IsOkAndHolds(std::string(kPassword)));
    } else {
      EXPECT_THAT(load.status, ErrorIs(kErrSavedCacheSealed));
      EXPECT_TRUE(load.pool_ids.empty());
      EXPECT_THAT(restarted->GetPassword("p1"), ErrorIs(kErrAuthRequired));
    }
    EXPECT_THAT(restarted->LoadCacheFromSystem().status, ErrorIs(fskvstore::kKeyNotFound)) << "used or discarded once";
  }
}

// A key file of the wrong length fails the construction itself. Replacing it quietly would make
// every cache sealed with the former key unreadable.
TEST_F(PasswordTest, ADeviceKeyThatIsNoKeyStopsTheManager) {
  Write(DeviceKeyFile(), "short");
  auto mgr = NewPasswordManager(std::string(kPasswordDir), KvDir(), {.service_dir = Dirs(), .device_key_file = DeviceKeyFile()});
  ASSERT_FALSE(mgr);
  EXPECT_THAT(mgr.error().message(), HasSubstr("is 5 bytes, need 32"));
  EXPECT_EQ(Read(DeviceKeyFile()), "short") << "never rewritten";
}

TEST_F(PasswordTest, ClearingTheCacheAsksForAuthorisationAgain) {
  ASSERT_THAT(mgr_->SetupPassword("p1", kPassword), IsOk());
  ASSERT_THAT(mgr_->VerifyPassword("p1", kPassword), IsOk());
  mgr_->ClearCache("p1");
  // Clearing a pool that has nothing cached is allowed and changes nothing.
  mgr_->ClearCache("p1");
  EXPECT_THAT(mgr_->GetPassword("p1"), ErrorIs(kErrAuthRequired));
  EXPECT_THAT(mgr_->GetEncryptionKey("p1"), ErrorIs(kErrAuthRequired));
}

// A removal takes what the manager wrote, never what someone else keeps beside it.
TEST_F(PasswordTest, RemovalDeletesOnlyItsOwnFilesAndTheirEmptyFolder) {
  ASSERT_THAT(mgr_->SetupPassword("p1", kPassword), IsOk());
  ASSERT_THAT(mgr_->VerifyPassword("p1", kPassword), IsOk());  // makes the cache secret
  ASSERT_TRUE(Exists(SecretPath("p1")));
  const std::string extra = PasswordDir("p1") + "/notes.txt";
  Write(extra, "kept");
  ASSERT_THAT(mgr_->DeletePassword("p1"), IsOk());
  EXPECT_FALSE(Exists(PasswdPath("p1")));
  EXPECT_FALSE(Exists(SecretPath("p1")));
  EXPECT_EQ(Read(extra), "kept") << "a file the manager did not write stays, and so does its folder";
  EXPECT_THAT(mgr_->GetPasswordRevision("p1"), ErrorIs(kErrPasswordNotSet));
  // Set up again beside the leftover, then removed once nothing else is there.
  ASSERT_THAT(mgr_->SetupPassword("p1", kPassword), IsOk());
  std::filesystem::remove(extra);
  ASSERT_THAT(mgr_->DeletePassword("p1"), IsOk());
  EXPECT_FALSE(Exists(PasswordDir("p1")));
  EXPECT_TRUE(Exists(ServiceDir("p1")));
}

// A password folder of "." is the service directory itself: its removal would have taken
// everything there.
TEST_F(PasswordTest, FolderSettingsMustBePlainFolders) {
  struct Case {
    std::string password_dir, kvstore_dir;
    bool ok;
  };
  const std::string kv = KvDir();
  // Only the exact names "." and ".." are refused, so ".encryption" and ".run" pass. A double or
  // trailing slash makes an empty name and fails, as does an empty setting. The same rules are
  // tried on the store folder, but only the password folder must be relative.
  const std::vector<Case> cases = {
      {"encryption/keys", kv, true},
      {".encryption/keys", ".run/encryption/kvstore", true},
      {".", kv, false},
      {"..", kv, false},
      {"./keys", kv, false},
      {"keys/..", kv, false},
      {"keys//more", kv, false},
      {"keys/", kv, false},
      {"/etc/keys", kv, false},
      {"", kv, false},
      {"keys", "", false},
      {"keys", kv + "/..", false},
      {"keys", "./store", false},
      {"keys", kv + "/./store", false},
  };
  for (const auto& c : cases) {
    // No device key file is given here, and a manager can still be made; it just cannot save or
    // restore its cache.
    auto made = NewPasswordManager(c.password_dir, c.kvstore_dir, {.service_dir = Dirs()});
    EXPECT_EQ(made.has_value(), c.ok) << c.password_dir << " " << c.kvstore_dir;
    if (!made) {
      EXPECT_EQ(made.error().kind(), pellix::Kind::kInvalid) << c.password_dir << " " << c.kvstore_dir;
    }
  }
  auto refused = NewPasswordManager(".", kv, {.service_dir = Dirs()});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            R"(password.dir ".": every folder name must be a plain name, not empty, "." or "..")");
  // The leading slash would also make an empty first name, but the message speaks of a relative
  // folder, so that rule is checked first. The setting's name in the message is the one passed in,
  // here longer than the one used at construction.
  EXPECT_EQ(CheckFolderSetting("encryption.password.dir", "/abs", true).error().message(),
            R"(encryption.password.dir "/abs": must be a relative folder)");
}

}  // namespace
}  // namespace tavix::encryption::storage
