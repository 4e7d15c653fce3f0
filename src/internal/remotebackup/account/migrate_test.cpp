// Moving the secrets of older tasks into accounts, with the tasks' remotes kept by a
// real rclone remote-control daemon and the accounts and tasks in real PostgreSQL.
#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "internal/remotebackup/account/testutil_test.h"
#include "pellix/process/process.h"
#include "pellix/testing/eventually.h"
#include "pellix/testing/held_port.h"
#include "pellix/testing/temp_dir.h"

namespace tavix::remotebackup::account {
namespace {

namespace json = boost::json;

// The rclone side of the adapters: the daemon's calls, with a switch that makes updates
// fail.
class DaemonAdapter final : public RcloneClientAdapter {
 public:
  explicit DaemonAdapter(std::shared_ptr<rclone::RcloneClient> rc) : rc_(std::move(rc)) {}
  pellix::Result<rclone::RawConfig> GetConfig(const pellix::Context& ctx, std::string_view name) override {
    return rc_->GetConfig(ctx, name);
  }
  pellix::Status UpdateConfig(const pellix::Context& ctx, std::string_view name,
                              const std::vector<rclone::UpdateConfigOption>& opts) override {
    // Refuses before the daemon is called, so the remote keeps its old parameters and a test can
    // check that the secret is still there.
    if (fail_updates) return pellix::Failf("rclone error: update refused");
    return rc_->UpdateConfig(ctx, name, opts);
  }
  bool fail_updates = false;

 private:
  std::shared_ptr<rclone::RcloneClient> rc_;
};

// One section of the rclone configuration file, with its parameters in the order they are written.
struct Remote {
  std::string name;
  std::vector<std::pair<std::string, std::string>> params;
};

// Joins three stores that the tests compare: the fixture's database, the task list handed to the
// manager, and the remotes held by the daemon. A test creates its tasks first, because their
// remote ids name the sections of the configuration file, then starts the daemon, fills the task
// list and calls Migrate.
class MigrateTest : public AccountFixture {
 protected:
  std::pair<RemoteBackupTask, RemoteBackupTask> BucketAndDropboxTasks();
  void TearDown() override {
    // Tests that never start a daemon leave the pointer null. Otherwise the process is waited for
    // before the fixture is torn down.
    if (daemon_) {
      daemon_->Signal(SIGTERM);
      (void)daemon_->Wait(ctx);
    }
    AccountFixture::TearDown();
  }

  // Writes the remotes into the daemon's configuration file and starts the daemon.
  void StartDaemon(const std::vector<Remote>& remotes) {
    {
      // The inner block closes the stream, which flushes the file before the daemon is started
      // with it.
      std::ofstream conf(dir_.path() / "rclone.conf");
      for (const auto& r : remotes) {
        conf << "[" << r.name << "]\n";
        for (const auto& [k, v] : r.params) conf << k << " = " << v << "\n";
        conf << "\n";
      }
    }
    pellix::testing::HeldPort port;
    const std::string addr = "127.0.0.1:" + std::to_string(port.port());
    pellix::process::Command cmd{
        .name = "rclone",
        .args = {"rcd", "--rc-addr", addr, "--rc-user", "tester", "--rc-pass", "rc-pass", "--config",
                 (dir_.path() / "rclone.conf").string(), "--cache-dir", (dir_.path() / "cache").string()}};
    cmd.grace = std::chrono::seconds(2);
    cmd.end_with_starting_thread = true;
    auto child = pellix::process::Child::Start(cmd);
    // A failed ASSERT leaves only this helper, not the test that called it, which is why callers
    // check HasFatalFailure afterwards.
    ASSERT_TRUE(child) << child.error().message();
    daemon_ = std::make_unique<pellix::process::Child>(std::move(*child));
    rc_ = *rclone::NewRcloneClient(
        {.address = addr, .user = "tester", .password = "rc-pass", .dial_timeout = std::chrono::seconds(2)});
    // A started process need not be listening yet, so a harmless call is repeated until it gets an
    // answer.
    ASSERT_TRUE(pellix::testing::Eventually([&] { return rc_->JobList(ctx).has_value(); })) << "daemon did not come up";
    // Two separate adapters over one client let a test make OAuth2 updates fail while access key
    // updates succeed, or the other way round.
    oauth2_adapter = std::make_shared<DaemonAdapter>(rc_);
    s3_adapter = std::make_shared<DaemonAdapter>(rc_);
    mgr->SetOAuth2Adapter(oauth2_adapter);
    mgr->SetS3Adapter(s3_adapter);
  }

  std::string Param(const std::string& remote, const std::string& key) {
    auto raw = rc_->GetConfig(ctx, remote);
    EXPECT_TRUE(raw) << raw.error().message();
    // The markers "<error>" and "<absent>" keep a failed read and a missing parameter apart from a
    // parameter that is present but empty.
    if (!raw) return "<error>";
    auto it = raw->find(key);
    return it == raw->end() ? "<absent>" : std::string(it->second.as_string());
  }

  bool Initialized() {
    auto rows = Db()->Query(ctx, "SELECT remote_backup_account_initialized FROM settings");
    return rows && !rows->empty() && *(*rows)[0][0].Bool();
  }
  std::optional<Uuid> LinkOf(const RemoteBackupTask& t) {
    // Reads the link from the database rather than from the task object, which is the test's own
    // copy and does not change when Migrate updates the row.
    auto rows = Db()->Query(ctx, "SELECT remote_account_id FROM remote_backup_tasks WHERE id = $1", tvorm::Bind(t.id));
    EXPECT_TRUE(rows && !rows->empty());
    // NULL means the task is not linked, either because it was never migrated or because its link
    // was rolled back.
    if (!rows || rows->empty() || (*rows)[0][0].IsNull()) return std::nullopt;
    Uuid id{};
    EXPECT_TRUE(tvorm::Codec<Uuid>::Decode((*rows)[0][0], id));
    return id;
  }
  bool Logged(std::string_view text) {
    // Searches all the lines collected so far, so a text logged by an earlier call of Migrate in
    // the same test still matches.
    for (const auto& l : lines->Lines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
  void Reset() {
    // Without a false flag Migrate would return at once. The links are cleared and the tasks
    // deleted before the accounts, so no task row refers to an account when it goes.
    Exec("UPDATE settings SET remote_backup_account_initialized = false");
    Exec("UPDATE remote_backup_tasks SET remote_account_id = NULL");
    Exec("DELETE FROM remote_backup_tasks");
    Exec("DELETE FROM remote_backup_accounts");
  }

  pellix::testing::TempDir dir_{"rbacct-rcd"};
  std::unique_ptr<pellix::process::Child> daemon_;
  std::shared_ptr<rclone::RcloneClient> rc_;
  // Kept under their concrete type so that a test can switch fail_updates after the manager has
  // received them.
  std::shared_ptr<DaemonAdapter> oauth2_adapter, s3_adapter;
};

std::string TokenJson(const std::string& access) {
  // Doubled braces are fmt's escape for single ones. The argument "g1" gives the access token "g1"
  // and the refresh token "r-g1", so a test can tell by the token which task it came from.
  return fmt::format(R"({{"access_token":"{}","token_type":"Bearer","refresh_token":"r-{}","expiry":"2030-01-01T00:00:00Z"}})",
                     access, access);
}

// One owner's bucket task and Dropbox task, each with its secret in its own remote.
std::pair<RemoteBackupTask, RemoteBackupTask> MigrateTest::BucketAndDropboxTasks() {
  // Clears the tables before TaskFor is called, since Reset deletes every task row.
  Reset();
  const Uuid ann = tvorm::NewUuid();
  auto s3 = TaskFor(ann, "wasabi", std::nullopt, "bucket", std::nullopt, "AKIAW");
  auto drop = TaskFor(ann, "dropbox", std::nullopt, "x", "ann@example.com");
  // The two remotes cover both kinds of secret: an access key pair that goes through the S3
  // adapter and a token that goes through the OAuth2 adapter.
  StartDaemon({
      {s3.remote.id, {{"type", "s3"}, {"provider", "Wasabi"}, {"access_key_id", "AKIAW"}, {"secret_access_key", "w-secret"}}},
      {drop.remote.id, {{"type", "dropbox"}, {"token", TokenJson("d1")}}},
  });
  // This is the list Migrate works from; the remotes alone would not make it move anything.
  tasks->tasks = {s3, drop};
  return {s3, drop};
}

TEST_F(MigrateTest, WithoutAccountTasksTheFlagIsSetAtOnceAndTheNextStartDoesNothing) {
  Reset();
  // An smb task is skipped before any adapter is needed, so this test runs without a daemon.
  auto smb = TaskFor(tvorm::NewUuid(), "smb", std::nullopt, "share");
  tasks->tasks = {smb};
  mgr->Migrate();
  EXPECT_TRUE(Initialized());
  EXPECT_TRUE(Logged("migration: no accounts to save"));
  EXPECT_TRUE(Logged("migration: remote backup accounts migration completed successfully (created 0 accounts, updated 0 tasks)"));
  EXPECT_TRUE(Logged("migration: initial account status check completed"));
  // Must be checked before the second call, which logs exactly this line when it finds the flag
  // set.
  EXPECT_FALSE(Logged("remote backup accounts have been initialized"));
  mgr->Migrate();
  EXPECT_TRUE(Logged("remote backup accounts have been initialized"));
}

TEST_F(MigrateTest, SecretsMoveIntoOneAccountPerOwnerTypeAndRemoteAccount) {
  Reset();
  const Uuid ann = tvorm::NewUuid(), bob = tvorm::NewUuid();
  // Both tasks have the same owner, type and account, so they must end in one account although
  // their tokens differ.
  auto g1 = TaskFor(ann, "googleDrive", std::nullopt, "a", "ann@example.com");
  auto g2 = TaskFor(ann, "googleDrive", std::nullopt, "b", "ann@example.com");
  auto od = TaskFor(ann, "oneDrive", std::nullopt, "c", "ann@contoso.com");
  // Has no drive_id in its remote, so its address has to serve as the remote account.
  auto od_plain = TaskFor(bob, "oneDrive", std::nullopt, "d", "bob@contoso.com");
  auto s3 = TaskFor(bob, "s3", std::nullopt, "bucket/x", std::nullopt, "AKIABOB");
  auto b2 = TaskFor(bob, "b2", std::nullopt, "bkt", std::nullopt, "b2keyid");
  // Its token is empty in the configuration, as after an earlier move, so it must be skipped and
  // not linked.
  auto cleared = TaskFor(bob, "dropbox", std::nullopt, "e", "bob@example.com");
  auto smb = TaskFor(bob, "smb", std::nullopt, "share");
  StartDaemon({
      {g1.remote.id, {{"type", "drive"}, {"scope", "drive.file"}, {"token", TokenJson("g1")}}},
      {g2.remote.id, {{"type", "drive"}, {"scope", "drive.file"}, {"token", TokenJson("g2")}}},
      {od.remote.id, {{"type", "onedrive"}, {"token", TokenJson("o1")}, {"drive_id", "b!drive-7"}, {"drive_type", "business"}}},
      {od_plain.remote.id, {{"type", "onedrive"}, {"token", TokenJson("o2")}}},
      {s3.remote.id, {{"type", "s3"}, {"provider", "AWS"}, {"access_key_id", "AKIABOB"}, {"secret_access_key", "s3-secret"}}},
      {b2.remote.id, {{"type", "b2"}, {"account", "b2keyid"}, {"key", "b2-secret"}}},
      {cleared.remote.id, {{"type", "dropbox"}, {"token", ""}}},
  });
  if (HasFatalFailure()) return;
  tasks->tasks = {g1, g2, od, od_plain, s3, b2, cleared, smb};
  mgr->Migrate();

  EXPECT_TRUE(Initialized());
  auto accounts = mgr->ListAccounts(ctx);
  ASSERT_TRUE(accounts);
  // Eight tasks give five accounts: g1 and g2 share one, od, od_plain, s3 and b2 have one each,
  // and cleared and smb have none.
  ASSERT_EQ(accounts->size(), 5u);
  std::map<std::string, RemoteBackupAccount> by_remote;
  for (const auto& a : *accounts) by_remote[a.remote_type + "/" + a.remote_account] = a;
  ASSERT_TRUE(by_remote.contains("googleDrive/ann@example.com"));
  ASSERT_TRUE(by_remote.contains("oneDrive/b!drive-7"));
  ASSERT_TRUE(by_remote.contains("oneDrive/bob@contoso.com"));
  ASSERT_TRUE(by_remote.contains("s3/AKIABOB"));
  ASSERT_TRUE(by_remote.contains("b2/b2keyid"));
  const auto& google = by_remote["googleDrive/ann@example.com"];
  // Reads through GetAccount to get the credential; the accounts from ListAccounts are used here
  // for their other columns.
  EXPECT_EQ(oauth2::ParseToken(mgr->GetAccount(ctx, google.id)->credential.text)->access_token, "g2");  // the last task's
  EXPECT_EQ(google.status, "active");
  EXPECT_EQ(json::parse(by_remote["oneDrive/b!drive-7"].metadata.text), json::parse(R"({"driveType":"business"})"));
  // The drive id identifies the account, while the address is still what the account column holds.
  EXPECT_EQ(by_remote["oneDrive/b!drive-7"].account, "ann@contoso.com");
  EXPECT_EQ(json::parse(by_remote["oneDrive/bob@contoso.com"].metadata.text), json::parse("{}"));
  EXPECT_EQ(mgr->GetAccount(ctx, by_remote["s3/AKIABOB"].id)->credential.text, "s3-secret");
  EXPECT_EQ(mgr->GetAccount(ctx, by_remote["b2/b2keyid"].id)->credential.text, "b2-secret");

  EXPECT_EQ(LinkOf(g1), google.id);
  EXPECT_EQ(LinkOf(g2), google.id);
  EXPECT_EQ(LinkOf(od), by_remote["oneDrive/b!drive-7"].id);
  EXPECT_EQ(LinkOf(cleared), std::nullopt);
  EXPECT_EQ(LinkOf(smb), std::nullopt);
  EXPECT_TRUE(Logged("credential already cleared (post-downgrade scenario)"));

  // Pairs each task with the parameter that held its secret, whose name depends on the type:
  // "token" for OAuth2, "secret_access_key" for s3 and "key" for b2.
  struct Want {
    const RemoteBackupTask* task;
    std::string secret_param;
    std::string account;
  } wants[] = {{&g1, "token", "googleDrive/ann@example.com"},
               {&od, "token", "oneDrive/b!drive-7"},
               {&s3, "secret_access_key", "s3/AKIABOB"},
               {&b2, "key", "b2/b2keyid"}};
  for (const auto& w : wants) {
    EXPECT_EQ(Param(w.task->remote.id, "account_id"), tvorm::ToString(by_remote[w.account].id)) << w.task->remote.type;
    std::string secret = Param(w.task->remote.id, w.secret_param);
    // Either result shows that the secret is gone, whether the parameter is kept with an empty
    // value or not kept at all.
    EXPECT_TRUE(secret.empty() || secret == "<absent>") << w.task->remote.type << ": " << secret;
  }

  // Every task is linked: the next start leaves all as it is.
  Exec("UPDATE settings SET remote_backup_account_initialized = false");
  auto again = NewManager(std::chrono::nanoseconds(0));
  again->SetOAuth2Adapter(oauth2_adapter);
  again->SetS3Adapter(s3_adapter);
  auto before = mgr->ListAccounts(ctx);
  again->Migrate();
  EXPECT_EQ(mgr->ListAccounts(ctx)->size(), before->size());
}

TEST_F(MigrateTest, FailedRemoteUpdatesRollTheLinksBackAndTheNextStartRetries) {
  auto [s3, drop] = BucketAndDropboxTasks();
  if (HasFatalFailure()) return;
  // With both adapters refusing, none of the two pending tasks migrates, which is the one case
  // where the linking loop ends without the flag being set.
  oauth2_adapter->fail_updates = true;
  s3_adapter->fail_updates = true;
  mgr->Migrate();
  EXPECT_FALSE(Initialized());
  EXPECT_TRUE(Logged("migration: all tasks are failed"));
  EXPECT_TRUE(Logged("migration: rolled back task " + tvorm::ToString(s3.id) + " account_id due to config update failure"));
  EXPECT_EQ(LinkOf(s3), std::nullopt);
  EXPECT_EQ(LinkOf(drop), std::nullopt);
  // The secret must survive in the remote, as the rolled back task has no account to take it from.
  EXPECT_EQ(Param(s3.remote.id, "secret_access_key"), "w-secret");
  // No task uses the saved accounts: they go again, without their tokens being revoked
  // (the tasks still use them through their own remotes).
  EXPECT_EQ(mgr->ListAccounts(ctx)->size(), 0u);

  oauth2_adapter->fail_updates = false;
  s3_adapter->fail_updates = false;
  // The flag is still unset, so the same manager runs the whole pass again and creates both
  // accounts anew.
  mgr->Migrate();
  EXPECT_TRUE(Initialized());
  EXPECT_TRUE(LinkOf(s3).has_value());
  EXPECT_TRUE(LinkOf(drop).has_value());
  EXPECT_EQ(mgr->ListAccounts(ctx)->size(), 2u);
  EXPECT_EQ(Param(drop.remote.id, "account_id"), tvorm::ToString(*LinkOf(drop)));
}

TEST_F(MigrateTest, AnAccountWhoseTaskStaysOnItsOwnSecretIsNotKept) {
  auto [s3, drop] = BucketAndDropboxTasks();
  if (HasFatalFailure()) return;
  s3_adapter->fail_updates = true;  // only the bucket task keeps its own secret
  mgr->Migrate();
  // One of two pending tasks migrated, which is enough for the flag.
  EXPECT_TRUE(Initialized());
  EXPECT_EQ(LinkOf(s3), std::nullopt);
  EXPECT_EQ(Param(s3.remote.id, "secret_access_key"), "w-secret");
  ASSERT_TRUE(LinkOf(drop).has_value());
  auto accounts = mgr->ListAccounts(ctx);
  ASSERT_TRUE(accounts) << accounts.error().message();
  ASSERT_EQ(accounts->size(), 1u);  // an idle-deletion later cannot revoke what the bucket task uses
  // The account left is the Dropbox one; the account made for the bucket task was deleted along
  // with its rollback.
  EXPECT_EQ(accounts->front().id, *LinkOf(drop));
}

TEST_F(MigrateTest, AnAccountTheUserHadBeforeStaysWhenItsTaskRollsBack) {
  auto [s3, drop] = BucketAndDropboxTasks();
  if (HasFatalFailure()) return;
  RemoteBackupAccount earlier;
  earlier.user_id = s3.user_id;
  // Owner, type and remote account equal those of the bucket task, so Migrate finds this account
  // in its index and does not count it as created in this pass. That is what exempts it from the
  // deletion after the rollback.
  earlier.remote_type = "wasabi";
  earlier.remote_account = "AKIAW";
  earlier.account = "AKIAW";
  earlier.credential.text = "earlier-secret";
  earlier.status = "active";
  ASSERT_TRUE(mgr->CreateAccount(ctx, earlier));
  s3_adapter->fail_updates = true;
  mgr->Migrate();
  auto accounts = mgr->ListAccounts(ctx);
  ASSERT_TRUE(accounts) << accounts.error().message();
  bool kept = false;
  // Looks for the account by type and remote account instead of counting, since the Dropbox task
  // adds an account of its own.
  for (const auto& a : *accounts) kept = kept || (a.remote_type == "wasabi" && a.remote_account == "AKIAW");
  EXPECT_TRUE(kept);
}

}  // namespace
}  // namespace tavix::remotebackup::account
