// The credential warm-up against real PostgreSQL: which stored values it opens, and what
// it reports.
#include "internal/remotebackup/warmup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "internal/model/modeltest/modeltest.h"
#include "pkg/tvorm/codec.h"
#include "pkg/tvorm/orm.h"

namespace tavix::remotebackup {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

// Opens values written "sealed:<text>"; records what it was given.
class RecordingCryptor final : public model::AccountCredentialCryptor {
 public:
  pellix::Result<std::string> Encrypt(std::string_view text) override { return "sealed:" + std::string(text); }
  pellix::Result<std::string> Decrypt(std::string_view text) override {
    // The value is recorded before it is judged, so given also lists the values that do not open.
    std::lock_guard l(mu);
    given.emplace_back(text);
    if (!text.starts_with("sealed:")) return pellix::Failf("cipher: message authentication failed");
    // Seven is the length of "sealed:", so "sealed:token-a" gives "token-a".
    return std::string(text.substr(7));
  }
  std::mutex mu;
  std::vector<std::string> given;
};

class CredentialWarmUp : public model::modeltest::MigratedTest {
 protected:
  void SetUp() override {
    // The base class goes first, as the deletes need its database. Both tables are emptied because
    // the pass reads them whole, and a row left over would change the counts.
    MigratedTest::SetUp();
    Exec("DELETE FROM remote_backup_accounts");
    Exec("DELETE FROM remote_backup_tasks");
  }
  void AddAccount(const std::string& remote_account, const std::string& credential) {
    // The type is not rsync, which does not matter for accounts: their credentials are opened
    // whatever the type, and only the tasks are filtered by it.
    Exec("INSERT INTO remote_backup_accounts (id, account, user_id, remote_type, remote_account, credential) "
         "VALUES ($1::uuid, 'ann', $2::uuid, 'dropbox', $3, $4)",
         tvorm::ToString(tvorm::NewUuid()), tvorm::ToString(tvorm::NewUuid()), remote_account, credential);
  }
  // An empty secret is stored as given, which lets a test tell "present but empty" from a real
  // one. The insert goes through the model's table, so the row has the shape the program writes.
  void AddTask(const std::string& type, std::optional<std::string> secret) {
    model::RemoteBackupTask t;
    t.id = tvorm::NewUuid();
    t.name = "Nightly-" + tvorm::ToString(t.id).substr(0, 8);
    t.remote.type = type;
    t.remote.encrypted_secret = std::move(secret);
    auto conn = Db()->Acquire(pellix::Context::Background());
    ASSERT_TRUE(conn);
    auto st = tvorm::Insert(*conn, model::RemoteBackupTaskTable(), t);
    ASSERT_TRUE(st) << st.error().message();
  }
  void Warm() {
    WarmCredentialCryptor(pellix::Context::Background(), *Db(), cryptor, pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, logs));
  }

  RecordingCryptor cryptor;
  std::shared_ptr<pellix::logger::MemoryWriter> logs = std::make_shared<pellix::logger::MemoryWriter>();
};

TEST_F(CredentialWarmUp, OpensAccountCredentialsThenRsyncSecretsAndCountsThoseThatOpen) {
  AddAccount("a", "sealed:token-a");
  AddAccount("b", "damaged");
  AddTask("rsync", "sealed:rsync-pass");
  AddTask("rsync", "");
  AddTask("smb", "sealed:not-an-rsync-secret");
  Warm();
  // Five rows give three values: the query leaves out the empty rsync secret and the smb task.
  ASSERT_EQ(cryptor.given.size(), 3u);
  // The account query has no ORDER BY, so its two values may come in either order. The rsync
  // secret is appended after them and always has index 2.
  EXPECT_THAT(std::vector<std::string>(cryptor.given.begin(), cryptor.given.begin() + 2),
              ::testing::UnorderedElementsAre("sealed:token-a", "damaged"));
  EXPECT_EQ(cryptor.given[2], "sealed:rsync-pass");
  EXPECT_THAT(logs->Lines(), Contains(HasSubstr("credential warm-up completed: 2/3 decryptable in ")));
}

// Empty lists are no failure, so the completed line still appears.
TEST_F(CredentialWarmUp, NothingStoredIsZeroOfZero) {
  Warm();
  EXPECT_TRUE(cryptor.given.empty());
  EXPECT_THAT(logs->Lines(), Contains(HasSubstr("credential warm-up completed: 0/0 decryptable in ")));
}

// With the context already cancelled, either the acquire or the first query fails; both log the
// same text, so the test holds for either one.
TEST_F(CredentialWarmUp, AFailedListingEndsThePassWithAWarning) {
  auto [ctx, cancel] = pellix::WithCancel(pellix::Context::Background());
  cancel();
  WarmCredentialCryptor(ctx, *Db(), cryptor, pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, logs));
  EXPECT_TRUE(cryptor.given.empty());
  EXPECT_THAT(logs->Lines(), Contains(HasSubstr("credential warm-up: failed to list account credentials: ")));
  EXPECT_THAT(logs->Lines(), ::testing::Not(Contains(HasSubstr("completed"))));
}

}  // namespace
}  // namespace tavix::remotebackup
