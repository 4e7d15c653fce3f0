// The adapters between a real rclone remote-control daemon (started per test on a free
// loopback port with its own configuration file) and real backup accounts in PostgreSQL.
// Google Drive remotes are reached through the daemon without a network: rclone fails to
// fetch a token for an expired one, and fails to reach the provider with a valid one.
#include <fcntl.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "internal/model/modeltest/modeltest.h"
#include "internal/remotebackup/errors.h"
#include "internal/remotebackup/rcloneadapter/testutil_test.h"
#include "pellix/fileio/fd.h"
#include "pellix/process/process.h"
#include "pellix/testing/eventually.h"
#include "pellix/testing/held_port.h"
#include "pellix/testing/matchers.h"
#include "pkg/tvorm/orm.h"

namespace tavix::remotebackup::rcloneadapter {
namespace {

using pellix::Context;
using pellix::testing::ErrorIs;
using pellix::testing::IsOk;
using ::testing::HasSubstr;
using ::testing::Not;

// Passed to the daemon on its command line and to the client, so both sides of a test's connection
// agree.
constexpr const char* kRcPassword = "adapter-rcd-pass";

// Each test gets its own daemon, accounts and adapters. The two adapters share one client and one
// account manager, while `client` also lets a test talk to rclone past the adapters and see what
// it really stores.
class AdapterRcdTest : public model::modeltest::MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    // Has to precede the first account a test creates, because the account model takes its cryptor
    // from here. TearDown unsets it again so that it does not outlive `keys`.
    model::SetAccountCredentialCryptor(keys.cryptor);
    auto port = std::make_unique<pellix::testing::HeldPort>();
    const std::string addr = "127.0.0.1:" + std::to_string(port->port());
    // The configuration and cache live in the test's own directory, so no remotes of the user
    // running the tests are touched. Short timeouts and single attempts make calls that cannot
    // reach a provider fail quickly.
    pellix::process::Command cmd{.name = "rclone",
                                 .args = {"rcd", "--rc-addr", addr, "--rc-user", "tester", "--rc-pass", kRcPassword,
                                          "--config", Conf(), "--cache-dir", (dir.path() / "cache").string(),
                                          "--contimeout", "2s", "--timeout", "5s", "--low-level-retries", "1", "--retries", "1"}};
    cmd.grace = std::chrono::seconds(2);
    cmd.end_with_starting_thread = true;
    // The daemon's own output, shown when it does not come up.
    const std::string output = (dir.path() / "rcd.out").string();
    // The descriptor only has to stay open until the child has started, which then writes through
    // its own copies. O_CLOEXEC keeps this one from being inherited under its own number.
    pellix::fileio::UniqueFd out(::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    ASSERT_TRUE(out) << output;
    cmd.stdout_fd = out.get();
    cmd.stderr_fd = out.get();
    auto child = pellix::process::Child::Start(cmd);
    ASSERT_TRUE(child) << child.error().message();
    // Kept in the fixture so that TearDown can stop the process even when a later assertion ends
    // SetUp early.
    daemon = std::make_unique<pellix::process::Child>(std::move(*child));
    auto rc = rclone::NewRcloneClient({.address = addr, .user = "tester", .password = kRcPassword,
                                       .dial_timeout = std::chrono::seconds(2)});
    ASSERT_TRUE(rc);
    client = *rc;
    port.reset();
    // JobList serves as the readiness probe: it needs no remote, and succeeds once the daemon
    // listens and accepts the user and password. The output file is read only if the wait fails,
    // since the streamed message is not evaluated otherwise.
    ASSERT_TRUE(pellix::testing::Eventually([&] { return client->JobList(ctx).has_value(); }))
        << "daemon did not come up; its output:\n"
        << (std::ostringstream() << std::ifstream(output).rdbuf()).str();

    accounts = account::NewAccountManager(
        {.db = Db(), .cfg = std::make_shared<account::accounttest::NoOAuth2Apps>(), .log = log, .token_refresher = account_refresher});
    account_refresher->fail = true;  // the accounts hand out what they store
    // The adapter's refresher is separate from the account manager's, so `provider->calls` counts
    // the adapter's refreshes alone. A constant 0.5 is the middle of the ±50 % range and leaves
    // the waits at their nominal length, and the sleep hook records them instead of pausing the
    // test.
    oauth = NewOAuth2ClientAdapter({.rclone = client,
                                    .log = log,
                                    .cryptor = keys.cryptor,
                                    .accounts = accounts,
                                    .cfg = std::make_shared<account::accounttest::NoOAuth2Apps>(),
                                    .refresher = provider,
                                    .retry = {.rand01 = [] { return 0.5; },
                                              .sleep = [this](std::chrono::milliseconds d) { waits.push_back(d); }}});
    s3 = NewS3ClientAdapter({.rclone = client, .log = log, .cryptor = keys.cryptor, .accounts = accounts});
  }
  void TearDown() override {
    // Null when SetUp stopped before the daemon was started. Wait after the signal reaps the child
    // before its directory is removed.
    if (daemon) {
      daemon->Signal(SIGTERM);
      (void)daemon->Wait(ctx);
    }
    model::SetAccountCredentialCryptor(nullptr);
  }

  std::string Conf() const { return (dir.path() / "rclone.conf").string(); }
  // Reads the file anew on each call, so it shows what rclone has written so far. A file that
  // cannot be opened gives an empty string.
  std::string ConfText() const {
    std::ifstream in(Conf());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // A negative `from_now` makes a token that has already expired. The refresh token is derived
  // from the access token, "ya29-old" giving "refresh-ya29-old", so tests can tell whose it is.
  static std::string Token(const std::string& access, std::chrono::hours from_now) {
    return oauth2::FormatToken({.access_token = access,
                                .token_type = "Bearer",
                                .refresh_token = "refresh-" + access,
                                .expiry = std::chrono::system_clock::now() + from_now});
  }
  // Uses EXPECT because a function returning a value cannot use ASSERT; the id returned is the one
  // the account has after CreateAccount.
  Uuid NewAccount(std::string type, std::string remote_account, std::string credential) {
    model::RemoteBackupAccount a;
    // Copied here, before the same string is moved from below.
    a.account = remote_account;
    a.user_id = tvorm::NewUuid();
    a.remote_type = std::move(type);
    a.remote_account = std::move(remote_account);
    a.credential.text = std::move(credential);
    EXPECT_THAT(accounts->CreateAccount(ctx, a), IsOk());
    return a.id;
  }
  // Goes through the account manager and not the adapter, so it shows what a refresh wrote to the
  // account. On failure the test is marked failed and the result is empty.
  std::string StoredToken(const Uuid& id) {
    auto got = accounts->GetAccount(ctx, id);
    EXPECT_TRUE(got);
    return got ? got->credential.text : "";
  }
  // Creates the remote through the adapter, so `token` is blanked on the way to rclone and later
  // calls depend on the account behind `account_id`. The non-interactive option keeps rclone from
  // starting its sign-in dialogue.
  void CreateDrive(const std::string& name, const Uuid& account_id, const std::string& token) {
    rclone::RawConfig raw;
    raw["type"] = "drive";
    raw["account"] = "ann@example.com";
    raw["account_id"] = tvorm::ToString(account_id);
    raw["token"] = token;
    ASSERT_THAT(oauth->CreateConfig(ctx, name, raw, {rclone::WithCreateConfigNonInteractive()}), IsOk());
  }
  void NoSecretsLogged(const std::vector<std::string>& secrets) {
    for (const auto& line : lines->Lines()) {
      for (const auto& s : secrets) EXPECT_THAT(line, Not(HasSubstr(s)));
    }
  }

  // Members are destroyed in reverse order: the adapters go before `waits`, which the sleep hook
  // writes to, and the daemon before its directory.
  TestCryptor keys;
  pellix::testing::TempDir dir{"adapter-rcd"};
  std::unique_ptr<pellix::process::Child> daemon;
  std::shared_ptr<rclone::RcloneClient> client;
  std::shared_ptr<pellix::logger::MemoryWriter> lines = std::make_shared<pellix::logger::MemoryWriter>();
  pellix::logger::LoggerPtr log = pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, lines);
  std::shared_ptr<FakeProviderRefresher> account_refresher = std::make_shared<FakeProviderRefresher>();
  std::shared_ptr<FakeProviderRefresher> provider = std::make_shared<FakeProviderRefresher>();
  std::vector<std::chrono::milliseconds> waits;
  std::shared_ptr<account::AccountManager> accounts;
  std::shared_ptr<RcloneClientAdapter> oauth;
  std::shared_ptr<RcloneClientAdapter> s3;
  Context ctx = Context::Background();
};

TEST_F(AdapterRcdTest, StoredRemotesHoldNoCredentialAndReadsGetTheAccounts) {
  const std::string token = Token("ya29-live", std::chrono::hours(1));
  const Uuid drive_account = NewAccount("googleDrive", "ann@example.com", token);
  CreateDrive("task-g", drive_account, token);
  const Uuid s3_account = NewAccount("s3", "AKIAEXAMPLE", "s3-secret-value");
  rclone::RawConfig raw;
  raw["type"] = "s3";
  raw["provider"] = "AWS";
  raw["access_key_id"] = "AKIAEXAMPLE";
  raw["secret_access_key"] = "s3-secret-value";
  raw["account_id"] = tvorm::ToString(s3_account);
  ASSERT_THAT(s3->CreateConfig(ctx, "task-s", raw, {rclone::WithCreateConfigNonInteractive()}), IsOk());
  // This value differs from the account's on purpose: it must not reach the file, and the reads
  // below must still give the account's secret.
  ASSERT_THAT(s3->UpdateConfig(ctx, "task-s", {rclone::WithUpdateConfigParameter("secret_access_key", "other-secret")}), IsOk());

  const std::string conf = ConfText();
  // Shows that the file was written and read; without it the absence checks below would also pass
  // on an empty text.
  EXPECT_THAT(conf, HasSubstr("[task-g]"));
  EXPECT_THAT(conf, Not(HasSubstr("ya29-live")));
  EXPECT_THAT(conf, Not(HasSubstr("s3-secret-value")));
  EXPECT_THAT(conf, Not(HasSubstr("other-secret")));
  // Asked past the adapter, rclone reports the blank it holds.
  auto stored = client->GetConfig(ctx, "task-g");
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)["token"], "");

  auto got = oauth->GetConfig(ctx, "task-g");
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["token"], boost::json::value(token));
  auto secret = s3->GetConfig(ctx, "task-s");
  ASSERT_TRUE(secret);
  EXPECT_EQ((*secret)["secret_access_key"], "s3-secret-value");
  // The set for a separate process must be complete: the credential from the account together with
  // the plain parameters rclone keeps.
  auto run = s3->GetOverwriteRemoteRaw(ctx, "task-s");
  ASSERT_TRUE(run);
  EXPECT_EQ((*run)["secret_access_key"], "s3-secret-value");
  EXPECT_EQ((*run)["provider"], "AWS");

  // A remote whose account is gone (as after restoring onto another console).
  Exec("DELETE FROM remote_backup_accounts");
  // A missing account is an error here, not a configuration with a blank token, and the message
  // carries the account's id while the sentinel stays matchable.
  auto gone = oauth->GetConfig(ctx, "task-g");
  EXPECT_THAT(gone, ErrorIs(kErrNeedReauth));
  EXPECT_EQ(gone.error().message(), "get account " + tvorm::ToString(drive_account) + ": re-authentication required");
  EXPECT_THAT(s3->GetConfig(ctx, "task-s"), ErrorIs(kErrNeedReauth));
  NoSecretsLogged({"ya29-live", "s3-secret-value"});
}

TEST_F(AdapterRcdTest, AnExpiredTokenIsRefreshedWrittenBackAndTheCallRepeatedOnce) {
  // Only the account holds a token, one hour past its expiry, so the first call fails in rclone
  // and sets off the refresh.
  const Uuid id = NewAccount("googleDrive", "ann@example.com", Token("ya29-old", -std::chrono::hours(1)));
  CreateDrive("task-g", id, "");

  auto listed = oauth->List(ctx, "task-g:", "");
  // The repeated call had a valid token, so rclone failed otherwise (no network here).
  ASSERT_FALSE(listed);
  EXPECT_FALSE(pellix::Is(listed.error(), rclone::ErrAccessTokenExpired)) << listed.error().message();
  EXPECT_EQ(provider->calls, 1);
  EXPECT_EQ(provider->types, std::vector<std::string>{"googleDrive"});
  auto stored = oauth2::ParseToken(StoredToken(id));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->access_token, "fresh-1");
  // The refresh token has to survive the write-back, or the next expiry could not be refreshed.
  EXPECT_EQ(stored->refresh_token, "refresh-ya29-old");
  EXPECT_THAT(ConfText(), Not(HasSubstr("fresh-1")));
  NoSecretsLogged({"ya29-old", "fresh-1", "refresh-ya29-old"});
}

TEST_F(AdapterRcdTest, TheRepeatedCallIsNotRefreshedAgain) {
  const Uuid id = NewAccount("googleDrive", "ann@example.com", Token("ya29-old", -std::chrono::hours(1)));
  CreateDrive("task-g", id, "");
  // The new token is expired as well, so the repeated call fails just like the first. The count of
  // one below shows that this does not start a second refresh.
  provider->hand_out_expired = true;

  auto st = oauth->Stat(ctx, "task-g:", "x");
  ASSERT_FALSE(st);
  EXPECT_THAT(st, ErrorIs(rclone::ErrAccessTokenExpired));
  EXPECT_EQ(provider->calls, 1);
  // The refreshed token is in the account although the repeated call failed.
  EXPECT_EQ(oauth2::ParseToken(StoredToken(id))->access_token, "fresh-1");
}

TEST_F(AdapterRcdTest, AFailedRefreshReturnsTheCallsErrorWithTheRefreshError) {
  const Uuid id = NewAccount("googleDrive", "ann@example.com", Token("ya29-old", -std::chrono::hours(1)));
  CreateDrive("task-g", id, "");
  provider->fail = true;

  auto st = oauth->Mkdir(ctx, "task-g:backup", "");
  ASSERT_FALSE(st);
  // The rclone error stays matchable even though the refresh error is added to its message.
  EXPECT_THAT(st, ErrorIs(rclone::ErrAccessTokenExpired));
  EXPECT_THAT(st.error().message(), HasSubstr("couldn't fetch token"));
  EXPECT_THAT(st.error().message(), HasSubstr("refresh token: provider refused"));
  EXPECT_EQ(provider->calls, 3);
  // Three attempts have two waits between them: 500 ms, then 500 × 1.5 = 750 ms, with none after
  // the last.
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(500), std::chrono::milliseconds(750)}));
  EXPECT_EQ(oauth2::ParseToken(StoredToken(id))->access_token, "ya29-old");

  // Move names the side whose refresh failed.
  auto moved = oauth->Move(ctx, "task-g:a", "task-g:b");
  ASSERT_FALSE(moved);
  // Both sides are the same remote here, and the error names the source.
  EXPECT_THAT(moved.error().message(), HasSubstr("refresh srcFs token: refresh token: provider refused"));

  // A remote older than accounts cannot store a refreshed token.
  provider->fail = false;
  // Created through `client`, because the adapter would blank the token. The remote keeps the
  // sealed value and has no "account_id".
  rclone::RawConfig legacy;
  legacy["type"] = "drive";
  legacy["token"] = *keys.cryptor->Encrypt(Token("ya29-legacy", -std::chrono::hours(1)));
  ASSERT_THAT(client->CreateConfig(ctx, "task-l", legacy, {rclone::WithCreateConfigNonInteractive()}), IsOk());
  auto old = oauth->Stat(ctx, "task-l:", "x");
  ASSERT_FALSE(old);
  // The provider answers again, so the refresh succeeds and it is the write to an account that
  // fails.
  EXPECT_THAT(old, ErrorIs(account::kErrInvalidAccountID));
  EXPECT_THAT(old.error().message(), HasSubstr("update account cred: invalid account id"));
  // The prefix "fresh-" covers whichever numbered token the provider handed out.
  NoSecretsLogged({"ya29-old", "ya29-legacy", "fresh-"});
}

}  // namespace
}  // namespace tavix::remotebackup::rcloneadapter
