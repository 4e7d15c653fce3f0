// Fakes and a database fixture for the account manager's tests.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>

#include "internal/model/modeltest/modeltest.h"
#include "internal/remotebackup/account/account.h"
#include "internal/remotebackup/account/testing/quiet_options.h"
#include "internal/remotebackup/rcloneadapter/cryptor.h"
#include "pellix/testing/gate.h"
#include "pellix/testing/matchers.h"
#include "pellix/testing/temp_dir.h"
#include "pkg/tvorm/orm.h"

namespace tavix::remotebackup::account {

namespace db = pellix::database;

// Tasks as the task manager gives them, in the order a test sets.
class FakeTasks final : public TaskManager {
 public:
  // The operations that answer "unused" return an error rather than success, so code that starts
  // to rely on one of them sees a failure, not a task silently left as it was.
  pellix::Status CreateTask(const pellix::Context&, RemoteBackupTask&) override { return pellix::Failf("unused"); }
  pellix::Status DeleteTask(const pellix::Context&, const Uuid&) override { return pellix::Failf("unused"); }
  // Scans in list order, so the first of two tasks with one id wins. The options are ignored and
  // so is the fail flag: with fail set, GetTasks errors while this look-up still answers.
  pellix::Result<RemoteBackupTask> GetTask(const pellix::Context&, const Uuid& id, const std::vector<GetOption>&) override {
    std::lock_guard l(mu);
    for (const auto& t : tasks) {
      if (t.id == id) return t;
    }
    return pellix::Fail(pellix::kNotFound);
  }
  pellix::Result<std::vector<RemoteBackupTask>> GetTasks(const pellix::Context&, const std::vector<GetOption>& opts) override {
    // The fake cannot filter, so it expects to be asked for the whole list. Passing options marks
    // the test as failed, but the call goes on and still answers everything.
    EXPECT_TRUE(opts.empty());
    std::lock_guard l(mu);
    if (fail) return pellix::Failf("database is down");
    return tasks;
  }
  pellix::Result<RemoteBackupTask> PatchTask(const pellix::Context&, const Uuid&, const RemoteBackupTaskUpdate&, bool) override {
    return pellix::Failf("unused");
  }
  bool IsTaskDstDirRenaming(std::string_view) const override { return false; }
  pellix::Status CheckTaskRuns(const pellix::Context&, const RunningFilter&) override { return pellix::Ok(); }
  void OnConsoleNameChanged(std::string_view, std::string_view) override {}
  void SuppressNextConsoleRename() override {}
  pellix::Status RemoveDstDirRenameRequiredAlert(const pellix::Context&, const Uuid&) override { return pellix::Ok(); }
  pellix::Status RunTaskAsync(const pellix::Context&, const Uuid&, std::string_view, std::shared_ptr<RunDoneQueue>) override {
    return pellix::Failf("unused");
  }
  pellix::Status StopTask(const pellix::Context&, const Uuid&) override { return pellix::Failf("unused"); }
  pellix::Status OperateBatchTasks(const pellix::Context&, std::string_view, const std::vector<Uuid>&) override {
    return pellix::Failf("unused");
  }
  pellix::Status CheckTaskHealth(const pellix::Context&, const RemoteBackupTask&) override { return pellix::Ok(); }
  void CheckTaskRuns() override {}
  void StartWorker() override {}
  void StopWorker() override {}
  void OnUSBDriveEjected(const pellix::Context&, const std::vector<std::string>&) override {}
  void OnRemoteAccessChanged() override {}
  // The callback is empty here, and HouseKeeper, Executor and ScheduleTasks answer null pointers,
  // so the code under test must not call or dereference these results.
  TaskPostUserDeleteFn PostUserDelete() override { return nullptr; }
  pellix::Status MarkXQSInheritancePending(const pellix::Context&, const Uuid&) override { return pellix::Failf("unused"); }
  pellix::Result<bool> ClearXQSInheritancePending(const pellix::Context&, const Uuid&) override { return pellix::Failf("unused"); }
  pellix::Status CompleteAllXQSInheritance(const pellix::Context&) override { return pellix::Failf("unused"); }
  pellix::Status PauseXQSForOwnerTransfer(const pellix::Context&) override { return pellix::Failf("unused"); }
  pellix::Result<ErrorListInfo> GetTaskRunErrorList(const pellix::Context&, const Uuid&, std::string_view) override {
    return pellix::Failf("unused");
  }
  pellix::Result<model::RemoteBackupScheduleOverview> GetScheduleOverview(const pellix::Context&,
                                                                          const std::vector<ScheduleOverviewOption>&) override {
    return pellix::Failf("unused");
  }
  std::unique_ptr<cleanup::housekeeper::HouseKeeper> HouseKeeper(std::vector<std::string>) override { return nullptr; }
  std::shared_ptr<BackupTaskExecutor> Executor() const override { return nullptr; }
  std::shared_ptr<ScheduleTaskManager> ScheduleTasks() override { return nullptr; }

  // Held by GetTask and GetTasks. The fields below are public, so a test that changes them while a
  // manager thread may be reading has to take this lock itself.
  std::mutex mu;
  std::vector<RemoteBackupTask> tasks;
  // Makes GetTasks fail, as the way to test what happens when the task list cannot be read.
  bool fail = false;
};

// Answers Ok for a remote until Fail gives it an error, and keeps a record of what was checked.
class FakeHealth final : public RemoteHealthChecker {
 public:
  pellix::Status CheckRemoteHealth(const pellix::Context&, std::string_view remote, std::string_view dir) override {
    std::lock_guard l(mu_);
    // Recorded before the failure look-up, so failed checks show up in Checked() as well. Remote
    // "r1" with dir "d" gives "r1:d". The error is looked up by remote alone, whatever the dir.
    checked_.push_back(std::string(remote) + ":" + std::string(dir));
    if (auto it = fail_.find(std::string(remote)); it != fail_.end()) return pellix::Fail(it->second);
    return pellix::Ok();
  }
  // A second call for the same remote replaces its error. Nothing removes an entry, so the remote
  // keeps failing for the life of the fake.
  void Fail(const std::string& remote, pellix::Error err) {
    std::lock_guard l(mu_);
    fail_.insert_or_assign(remote, std::move(err));
  }
  // Hands out a copy made under the lock, so a test can inspect it while other checks are still
  // being added.
  std::vector<std::string> Checked() {
    std::lock_guard l(mu_);
    return checked_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> checked_;
  std::map<std::string, pellix::Error> fail_;
};

// Records "<type>:<access token>" of every revocation.
class FakeProviders final : public OAuth2ServerManagerProvider {
 public:
  // Holds a plain reference to the provider that made it. A shared pointer to this manager does
  // not keep that provider alive, so the provider must outlive it.
  class Mgr final : public OAuth2ServerManager {
   public:
    Mgr(FakeProviders& p, std::string type) : p_(p), type_(std::move(type)) {}
    pellix::Status RevokeToken(const pellix::Context&, std::string_view credential) override {
      // The credential has to be a readable token: one that does not parse returns the parse error
      // and leaves no record. For type "t" and access token "a" the record is "t:a".
      auto t = oauth2::ParseToken(credential);
      if (!t) return pellix::Fail(t.error());
      std::lock_guard l(p_.mu);
      p_.revoked.push_back(type_ + ":" + t->access_token);
      return pellix::Ok();
    }

   private:
    FakeProviders& p_;
    std::string type_;
  };
  // Each call makes a new manager, but they all write to the one revoked list here, so the order
  // of revocations across types is kept.
  pellix::Result<std::shared_ptr<OAuth2ServerManager>> Get(std::string_view type) override {
    if (!IsOAuth2Type(type)) return pellix::Failf("remote type {}: not supported", type);
    return std::shared_ptr<OAuth2ServerManager>(std::make_shared<Mgr>(*this, std::string(type)));
  }
  std::vector<std::string> Revoked() {
    std::lock_guard l(mu);
    return revoked;
  }
  std::mutex mu;
  std::vector<std::string> revoked;
};

// Stands in for the provider's token endpoint, with a count of calls, a switch for failure and a
// gate to hold a refresh in flight.
class FakeRefresher final : public TokenRefresher {
 public:
  pellix::Result<oauth2::Token> RefreshToken(const pellix::Context&, std::string_view type, const oauth2::Token& old) override {
    // Counted before the gate and the failure switch, so blocked and refused calls count too. A
    // test can wait for this to reach 1 and know that a refresh has begun.
    ++calls;
    // The gate comes before fail is read, so a test may still decide the outcome while the call is
    // held.
    if (hold != nullptr) hold->Wait();
    if (fail) return pellix::Failf("provider refused");
    // The access token depends on the type alone, so two refreshes of one type give the same text.
    // The old refresh token is carried over, which lets a test tell which token was refreshed.
    return oauth2::Token{.access_token = "new-for-" + std::string(type),
                         .token_type = "Bearer",
                         .refresh_token = old.refresh_token,
                         .expiry = std::chrono::system_clock::now() + std::chrono::hours(1)};
  }
  std::atomic<int> calls{0};
  std::atomic<bool> fail{false};
  // Not owned and not atomic: set it before a refresh can start, and keep the gate alive until the
  // held calls have returned.
  pellix::testing::Gate* hold = nullptr;
};

// Ties a migrated database, the fakes and a credential cryptor together. Managers made by
// NewManager share all of them, so a test can run a second manager against the same state.
class AccountFixture : public model::modeltest::MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    cryptor = rcloneadapter::NewCredentialCryptor(
        {.key_fn = [] { return std::string("00:11:22:33:44:55"); },
         .secret_key_path = key_dir.Write("token.key", "c3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3M=\n").string()});
    // The cryptor is installed in the model, not passed to the manager, so it would outlast this
    // fixture. TearDown takes it out again to keep it from reaching the next test.
    model::SetAccountCredentialCryptor(cryptor);
    mgr = NewManager(std::chrono::nanoseconds(0));
  }
  void TearDown() override { model::SetAccountCredentialCryptor(nullptr); }

  std::shared_ptr<AccountManager> NewManager(std::chrono::nanoseconds idle) {
    auto m = NewAccountManager({.db = Db(),
                                .cfg = std::make_shared<accounttest::NoOAuth2Apps>(),
                                .log = log,
                                .idle_cleanup_after = idle,
                                .token_refresher = refresher});
    // These three collaborators are not part of the options, so they are set here, before a caller
    // can use the manager.
    m->SetHealthChecker(health);
    m->SetTaskManager(tasks);
    m->SetOAuth2ServerMgrProvider(providers);
    return m;
  }

  // A negative from_now makes an expired token: Token("a", hours(-1)) ran out an hour ago and
  // carries the refresh token "refresh-a".
  static std::string Token(const std::string& access, std::chrono::hours from_now) {
    return oauth2::FormatToken({.access_token = access,
                                .token_type = "Bearer",
                                .refresh_token = "refresh-" + access,
                                .expiry = std::chrono::system_clock::now() + from_now});
  }
  // Builds the account in memory and stores nothing. The credential goes in as given, without
  // being encrypted here.
  static RemoteBackupAccount NewAccount(const Uuid& user, std::string type, std::string remote_account, std::string cred) {
    RemoteBackupAccount a;
    // Copied before the move further down empties remote_account; in the other order this field
    // would get an unspecified string.
    a.account = remote_account;
    a.user_id = user;
    a.remote_type = std::move(type);
    a.remote_account = std::move(remote_account);
    a.credential.text = std::move(cred);
    return a;
  }
  // Reads the column with plain SQL instead of through the model, so the test sees the text as it
  // is stored. A missing row fails the test and gives an empty string.
  std::string StoredCredential(const Uuid& id) {
    auto rows = Db()->Query(ctx, "SELECT credential FROM remote_backup_accounts WHERE id = $1", tvorm::Bind(id));
    EXPECT_TRUE(rows && !rows->empty());
    return rows && !rows->empty() ? std::string((*rows)[0][0].Text()) : "";
  }
  // The stored status, or "<gone>".
  std::string Status(const Uuid& id) {
    auto rows = Db()->Query(ctx, "SELECT status FROM remote_backup_accounts WHERE id = $1", tvorm::Bind(id));
    // Only a failed query fails the test. A missing row is a normal answer here, unlike in
    // StoredCredential, so tests can check for a deletion.
    EXPECT_TRUE(rows);
    return rows && !rows->empty() ? std::string((*rows)[0][0].Text()) : "<gone>";
  }
  // A stored task as the task manager gives it (its remote named "task-<id>").
  RemoteBackupTask TaskFor(const Uuid& user, std::string type, std::optional<Uuid> account, std::string dest,
                           std::optional<std::string> oauth2_account = std::nullopt,
                           std::optional<std::string> access_key = std::nullopt) {
    // The task goes into the database only. FakeTasks does not learn of it, so a test that wants
    // the task manager to list it must add the returned value to tasks->tasks.
    RemoteBackupTask t;
    t.name = "task-" + tvorm::ToString(tvorm::NewUuid());
    t.user_id = user;
    t.remote.type = std::move(type);
    t.remote.account_id = account;
    t.remote.oauth2_account = std::move(oauth2_account);
    t.remote.access_key = std::move(access_key);
    t.destination_dir = std::move(dest);
    t.schedule.interval = 1;
    auto conn = Db()->Acquire(ctx);
    EXPECT_TRUE(conn);
    auto st = tvorm::Insert(*conn, model::RemoteBackupTaskTable(), t);
    EXPECT_TRUE(st) << st.error().message();
    // Set after the insert, so the row is written without this name and just the returned copy
    // carries it.
    t.remote.id = "task-" + tvorm::ToString(t.id);
    return t;
  }
  void InsertTask(const Uuid& user, std::string type, const Uuid& account) { (void)TaskFor(user, std::move(type), account, "d"); }

  pellix::Context ctx = pellix::Context::Background();
  // Declared before log, which is built from it: members are initialised in declaration order. It
  // keeps the log in memory for tests to inspect.
  std::shared_ptr<pellix::logger::MemoryWriter> lines = std::make_shared<pellix::logger::MemoryWriter>();
  pellix::logger::LoggerPtr log = pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, lines);
  std::shared_ptr<FakeTasks> tasks = std::make_shared<FakeTasks>();
  std::shared_ptr<FakeHealth> health = std::make_shared<FakeHealth>();
  std::shared_ptr<FakeProviders> providers = std::make_shared<FakeProviders>();
  std::shared_ptr<FakeRefresher> refresher = std::make_shared<FakeRefresher>();
  std::shared_ptr<AccountManager> mgr;
  pellix::testing::TempDir key_dir{"accounts"};
  std::shared_ptr<model::AccountCredentialCryptor> cryptor;
};

}  // namespace tavix::remotebackup::account
