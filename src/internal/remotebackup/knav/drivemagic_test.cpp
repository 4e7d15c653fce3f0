// The shared backup account's password: made on a new system, moved from the older
// unsealed row, replaced when damaged, set on the system account, and left as it was
// when setting it fails. Real PostgreSQL and the real sealer.
#include "internal/remotebackup/knav/drivemagic.h"

#include <gtest/gtest.h>

#include <fstream>

#include "internal/model/basic.h"
#include "internal/model/encryption.h"
#include "internal/model/modeltest/modeltest.h"
#include "internal/shadowuser/shadowuser.h"
#include "pellix/testing/temp_dir.h"
#include "pkg/tvorm/orm.h"

namespace tavix::remotebackup::knav {
namespace {

using pellix::Context;

// The shadow accounts, which these tests do not look at: none can be had.
class NoShadowAccounts final : public shadowuser::Manager {
 public:
  pellix::Result<std::optional<model::Uuid>> DriveUserOfShadowName(std::string_view) const override { return std::nullopt; }
  pellix::Result<std::optional<model::Uuid>> DriveUserOfShadowUID(uid_t) const override { return std::nullopt; }
  // Both credential calls fail with the same kUnavailable error, so a test that strayed into
  // shadow accounts would see an error and not an invented credential.
  pellix::Result<shadowuser::Credential> GetUserCred(const model::User&) override { return pellix::Fail(None()); }
  pellix::Result<shadowuser::Credential> ResetUserCred(const model::User&) override { return pellix::Fail(None()); }
  pellix::Status UpdateUserShadowShare(const model::User&) override { return pellix::Ok(); }
  pellix::observer::subject::Observable<shadowuser::UpdateUserEvent>& Observable() override { return *updates_; }
  void Init() override {}
  void OnLegacyPoolMigrated(const std::string&) override {}
  void CleanupOrphanedShadowUsers() override {}
  userservice::PostUserCreateFn PostUserCreate() override { return {}; }
  userservice::PostUserUpdateFn PostUserUpdate() override { return {}; }
  userservice::PostUserStatusUpdateFn PostUserStatusUpdate() override { return {}; }
  userservice::PreUserDeleteFn PreUserDelete() override { return {}; }
  userservice::PostUserGroupsChangeFn PostUserGroupsChange() override { return {}; }
  userservice::PostUsernameChangeFn PostUsernameChange() override { return {}; }
  userservice::PostPersonalDriveUpdateFn PostPersonalDriveStatusUpdate() override { return {}; }
  pellix::Status AfterEncryption(const model::Uuid&) override { return pellix::Ok(); }

 private:
  static pellix::Error None() { return pellix::Error(pellix::Kind::kUnavailable, "no shadow accounts in this test"); }
  // Filled when the object is built, because Observable() dereferences it without a check and
  // hands out a reference that lives as long as this stub.
  std::shared_ptr<pellix::observer::subject::Subject<shadowuser::UpdateUserEvent>> updates_ =
      pellix::observer::subject::New(shadowuser::UpdateUserEvent{});
};

// Each test starts with an empty sealed row and its own manager. What the manager does is seen
// from three sides: the rows in the database, the calls recorded in set_ and the log lines kept in
// lines_.
class DriveMagicTest : public model::modeltest::MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    key_ = (dir_.path() / "decrypt.key").string();
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the sealer is given its path.
    std::ofstream(key_) << "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=\n";
    // The callback returns a fixed text, so this input to the sealer does not vary with the
    // machine that runs the tests.
    secret_ = std::shared_ptr<const secretpassword::SecretPassword>(
        secretpassword::NewSecretPassword([] { return std::string("00:11:22:33:44:55"); }, key_));
    // The test keeps its own reference to the writer, and the manager logs at debug level, so
    // ExpectNotLogged also sees the debug lines.
    lines_ = std::make_shared<pellix::logger::MemoryWriter>();
    // A new system: the sealed row is there and empty.
    SetSealed({});
    ExecScript("DELETE FROM drive_secrets WHERE id = 'c10aa30f-847b-4284-98ff-de0f095e44af'");
    creds_ = NewDriveMagicCredManager({.log = pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, lines_),
                                       .db = Db(),
                                       .shadow = std::make_shared<NoShadowAccounts>(),
                                       .secret = secret_,
                                       .user_passwd = [this](const Context&, const std::string& user, const std::string& password) {
                                         // The flag is read at each call, so a test can switch it
                                         // on after SetUp. The failure returns before the pair is
                                         // recorded, which means set_ holds only the passwords
                                         // that were set successfully.
                                         if (passwd_fails_) return pellix::Status(pellix::Fail(pellix::Errorf("config service down")));
                                         set_.emplace_back(user, password);
                                         return pellix::Ok();
                                       }});
  }
  static tvorm::Bytes ToBytes(std::string_view s) {
    tvorm::Bytes b(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) b[i] = static_cast<std::byte>(s[i]);
    return b;
  }
  // An ASSERT in a void helper leaves only the helper: the failure is recorded, but the calling
  // test runs on.
  void SetSealed(const tvorm::Bytes& message) {
    auto conn = Db()->Acquire(Context::Background());
    ASSERT_TRUE(conn);
    model::DriveSecret row;
    row.id = model::kDriveMagicPasswordSecretID;
    row.message = message;
    // A conflict on id updates the message alone, so this works whether the row exists or not.
    ASSERT_TRUE(tvorm::Upsert(*conn, model::DriveSecretTable(), row, {"id"}, {"message"}));
  }
  void SetLegacy(std::string_view plain) {
    auto conn = Db()->Acquire(Context::Background());
    ASSERT_TRUE(conn);
    model::DriveSecret row;
    row.id = model::kLegacyDriveMagicPasswordSecretID;
    // The text goes in as its raw bytes with no sealing, which is the form the older row had.
    row.message = ToBytes(plain);
    ASSERT_TRUE(tvorm::Upsert(*conn, model::DriveSecretTable(), row, {"id"}, {"message"}));
  }
  std::optional<tvorm::Bytes> Row(const model::Uuid& id) {
    auto conn = Db()->Acquire(Context::Background());
    EXPECT_TRUE(conn);
    auto row = tvorm::First(*conn, model::DriveSecretTable(), "WHERE id = $1", id);
    // An empty row comes back as an engaged optional of zero bytes, while a missing row gives
    // nullopt. The tests below depend on that difference.
    if (!row) return std::nullopt;
    return row->message;
  }
  // Opens the row with the same sealer the manager was given. A missing row or a failed decryption
  // gives a text in angle brackets, which are outside the Base64 alphabet, so it cannot equal a
  // valid password and the mismatch shows the reason.
  std::string Sealed() {
    auto m = Row(model::kDriveMagicPasswordSecretID);
    if (!m) return "<missing>";
    secretpassword::Bytes b(m->size());
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<unsigned char>((*m)[i]);
    auto p = secret_->Decrypt(b);
    return p ? *p : "<" + p.error().message() + ">";
  }
  void ExpectNotLogged(const std::string& password) {
    for (const auto& line : lines_->Lines()) EXPECT_EQ(line.find(password), std::string::npos) << line;
  }

  pellix::testing::TempDir dir_;
  std::string key_;
  std::shared_ptr<const secretpassword::SecretPassword> secret_;
  std::shared_ptr<pellix::logger::MemoryWriter> lines_;
  std::shared_ptr<DriveMagicCredManager> creds_;
  std::vector<std::pair<std::string, std::string>> set_;
  bool passwd_fails_ = false;
};

// Without its database, shadow accounts, secret or password setter the manager is a wiring
// fault: it is refused when made, naming each of them.
TEST(DriveMagicOptionsTest, TheManagerIsRefusedWithoutItsRequiredMembers) {
  // Stays empty when nothing is thrown, and then each of the four searches below fails.
  std::string said;
  try {
    (void)NewDriveMagicCredManager({});
  } catch (const pellix::MissingDependency& e) {
    said = e.what();
  }
  for (const char* m : {"db", "shadow", "secret", "user_passwd"}) {
    EXPECT_NE(said.find(std::string("remotebackup::knav::DriveMagicOptions.") + m), std::string::npos) << said;
  }
}

TEST_F(DriveMagicTest, ANewSystemGetsAPasswordThatStaysAcrossStarts) {
  creds_->InitLegacyAccount();
  ASSERT_EQ(set_.size(), 1u);
  EXPECT_EQ(set_[0].first, "tavix-drive-backup");
  // Copied, not referenced: the second start appends to set_, which may move its elements.
  const std::string password = set_[0].second;
  EXPECT_TRUE(IsLegacyDriveMagicPassword(password)) << password;
  EXPECT_EQ(Sealed(), password);
  auto got = creds_->GetLegacyPassword();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, password);
  // The second call stands for a later start. The account is set again although the password has
  // not changed, hence two entries with the same value.
  creds_->InitLegacyAccount();
  ASSERT_EQ(set_.size(), 2u);
  EXPECT_EQ(set_[1].second, password);
  ExpectNotLogged(password);
}

TEST_F(DriveMagicTest, TheOlderUnsealedPasswordMovesWhenItIsValid) {
  struct Case {
    std::string name;
    std::string old;
    bool kept;
  };
  // The second case is wrong only in its length (the final z is gone), the third only in its
  // alphabet (- and _ in place of + and /), so each rule is tested alone.
  const std::vector<Case> cases = {
      {"32 characters of Base64", "abcdEFGH0123+/ijklmnopqrstuvwxyz", true},
      {"31 characters", "abcdEFGH0123+/ijklmnopqrstuvwxy", false},
      {"32 characters, not Base64", "abcdEFGH0123-_ijklmnopqrstuvwxyz", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous pass left a sealed password behind. Without this reset the next older row would
    // meet a filled sealed row, which is another situation.
    SetSealed({});
    SetLegacy(c.old);
    set_.clear();
    creds_->InitLegacyAccount();
    ASSERT_EQ(set_.size(), 1u);
    if (c.kept) {
      EXPECT_EQ(set_[0].second, c.old);
    } else {
      // A rejected value must be replaced by a new one of the valid form, not repaired or cut to
      // fit.
      EXPECT_NE(set_[0].second, c.old);
      EXPECT_TRUE(IsLegacyDriveMagicPassword(set_[0].second));
    }
    EXPECT_EQ(Sealed(), set_[0].second);
    EXPECT_FALSE(Row(model::kLegacyDriveMagicPasswordSecretID)) << "the older row is removed";
    ExpectNotLogged(set_[0].second);
  }
}

TEST_F(DriveMagicTest, ADamagedSealedPasswordIsReplacedAndSetInTheSameStart) {
  // Neither junk text was made by the sealer, so neither can be opened. One call must both store
  // the replacement and set it on the account, so that the two agree.
  for (std::size_t size : {10u, 40u}) {
    SCOPED_TRACE(size);
    SetSealed(ToBytes(std::string(size, 'x')));
    set_.clear();
    creds_->InitLegacyAccount();
    ASSERT_EQ(set_.size(), 1u);
    EXPECT_EQ(Sealed(), set_[0].second);
  }
}

TEST_F(DriveMagicTest, AFailureToSetTheAccountLeavesTheRowsAsTheyWere) {
  SetLegacy("abcdEFGH0123+/ijklmnopqrstuvwxyz");
  passwd_fails_ = true;
  creds_->InitLegacyAccount();
  // Compared as an optional, so a deleted row would fail here too: the sealed row must still exist
  // and be empty. With the older row also intact, a later start can try the move again.
  EXPECT_EQ(Row(model::kDriveMagicPasswordSecretID), tvorm::Bytes{});
  EXPECT_EQ(Row(model::kLegacyDriveMagicPasswordSecretID), ToBytes("abcdEFGH0123+/ijklmnopqrstuvwxyz"));
  // An empty sealed row has no password to hand out.
  auto got = creds_->GetLegacyPassword();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("failed to decrypt drive magic secret: ")) << got.error().message();
}

TEST_F(DriveMagicTest, AMissingSealedRowStopsTheInitialisation) {
  ExecScript("DELETE FROM drive_secrets WHERE id = 'b4b5fee1-5e53-446c-94e1-b96388eaf00e'");
  creds_->InitLegacyAccount();
  // A missing row is not treated like an empty one: no password is made, the account is not
  // touched and the row is not created. The error prefix below also differs, telling a failed read
  // from a failed decryption.
  EXPECT_TRUE(set_.empty());
  EXPECT_FALSE(Row(model::kDriveMagicPasswordSecretID));
  auto got = creds_->GetLegacyPassword();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("failed to get drive magic secret: ")) << got.error().message();
}

}  // namespace
}  // namespace tavix::remotebackup::knav
