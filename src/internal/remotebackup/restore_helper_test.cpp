// The post-restore procedure against a real task manager over real task and account
// rows, with stand-ins for the destination managers, the account status checks and the
// cloud probe.
#include "internal/remotebackup/restore_helper.h"

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/model/modeltest/modeltest.h"
#include "internal/remotebackup/destination.h"
#include "internal/remotebackup/errors.h"
#include "internal/remotebackup/fakes_test.h"
#include "internal/remotebackup/testing/quiet_options.h"
#include "internal/xqsbackup/writer.h"
#include "pkg/tvorm/orm.h"

namespace tavix::remotebackup {
namespace {

using pellix::Context;
using pellix::Status;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Everything the stand-ins were asked, in order.
class Journal {
 public:
  // Appends in call order, so a comparison of Entries with ElementsAre also checks the sequence of
  // the steps.
  void Add(std::string s) {
    std::lock_guard l(mu_);
    entries_.push_back(std::move(s));
  }
  // Returns a copy taken under the lock, so a caller can walk it while further entries are added.
  std::vector<std::string> Entries() const {
    std::lock_guard l(mu_);
    return entries_;
  }

 private:
  // Mutable because Entries is const and still has to lock.
  mutable std::mutex mu_;
  std::vector<std::string> entries_;
};

// "Encrypts" by a visible prefix and refuses any text without it.
class PrefixCryptor final : public model::AccountCredentialCryptor {
 public:
  // No state and no key: two separate instances open each other's texts, which lets RowAccounts
  // own one while the fixture registers another.
  pellix::Result<std::string> Encrypt(std::string_view text) override { return "sealed:" + std::string(text); }
  pellix::Result<std::string> Decrypt(std::string_view text) override {
    // Any other prefix plays the part of a secret sealed on another console: "other-console:pw" is
    // refused here.
    if (!text.starts_with("sealed:")) return pellix::Failf("message authentication failed");
    // The prefix "sealed:" is 7 characters long, so "sealed:pw" gives "pw", and "sealed:" alone
    // opens successfully to an empty text.
    return std::string(text.substr(7));
  }
};

// Accepts schedules without starting anything, so a patched task changes just its row.
class NoSchedules final : public ScheduleManager {
 public:
  Status ApplySchedule(const Uuid&, const SnapshotSchedule&) override { return pellix::Ok(); }
  void UpdateNextRunTime(std::span<RemoteBackupTask>) override {}
};

// Reports success for every stop request and has no statistics to give; no run exists in these
// tests.
class NoExecutor final : public RunExecutor {
 public:
  Status Stop(const Context&, const RemoteBackupTask&) override { return pellix::Ok(); }
  Status StopAndWait(const Context&, const pellix::Error&, const RemoteBackupTask&) override { return pellix::Ok(); }
  std::optional<SyncStats> RunStats(const Uuid&, const Uuid&) const override { return std::nullopt; }
  void DispatchRunFinished(const RemoteBackupTask&, const RemoteBackupTaskRun&) override {}
  void SyncXQSConfig(const Uuid&) override {}
};

// A constant name, one of the two that the rename test passes to OnConsoleNameChanged.
class FixedName final : public SystemManager {
 public:
  std::string ConsoleName() const override { return "Studio"; }
};

// Folders that do not exist yet; each look is journaled.
class EmptyDirs final : public DirOperator {
 public:
  explicit EmptyDirs(Journal& j) : j_(j) {}
  pellix::Result<std::vector<std::string>> ListDir(const Context&, std::string_view remote, std::string_view dir) override {
    // Journaled before the failure is returned: the "list " entry is the evidence in the rename
    // test that the task manager went looking for folders.
    j_.Add("list " + std::string(remote) + ":" + std::string(dir));
    return pellix::Fail(pellix::Error(kErrDirNotFound));
  }
  Status MoveDir(const Context&, std::string_view, std::string_view from, std::string_view to) override {
    // A move would stay visible in Recreated, which filters out the "list " entries but not these.
    j_.Add("move " + std::string(from) + "->" + std::string(to));
    return pellix::Ok();
  }

 private:
  Journal& j_;
};

// The accounts as their rows hold them; a credential decrypts when the registered
// cryptor opens it to a non-empty text. A status check marks every account active.
class RowAccounts final : public AccountStatusReader {
 public:
  RowAccounts(std::shared_ptr<pellix::database::Service> db, Journal& j) : db_(std::move(db)), j_(j) {}
  // The rows are updated before fail_check is looked at, so even a failing check leaves the
  // accounts active. That makes the order of the steps observable: a pause judged after this call
  // would no longer find "expired".
  Status CheckAccountsStatus(const Context& ctx) override {
    j_.Add("check accounts");
    PX_TRY(db_->Query(ctx, "UPDATE remote_backup_accounts SET status = 'active'"));
    if (fail_check) return pellix::Failf("identity service is away");
    return pellix::Ok();
  }
  // An unknown account, a text the cryptor refuses and an empty plain text all answer false. The
  // column is read raw by SQL, so it is this class's cryptor that opens it.
  bool CredentialDecryptable(const Context& ctx, const Uuid& id) override {
    auto rows = db_->Query(ctx, "SELECT credential FROM remote_backup_accounts WHERE id = $1", tvorm::Bind(id));
    if (!rows || rows->empty()) return false;
    auto plain = cryptor.Decrypt((*rows)[0][0].Text());
    return plain && !plain->empty();
  }
  pellix::Result<std::vector<model::RemoteBackupAccount>> ListAccounts(const Context& ctx) override {
    // Stands for a database failure; the credential lookup above is not affected by it, so a test
    // can tell the two sources apart.
    if (fail_list) return pellix::Failf("database is away");
    // Only id and status are selected; the other fields of the returned accounts keep their
    // defaults, in line with a listing that carries no credentials.
    PX_ASSIGN_OR_RETURN(auto rows, db_->Query(ctx, "SELECT id::text, status FROM remote_backup_accounts"));
    std::vector<model::RemoteBackupAccount> out;
    for (const auto& r : rows) {
      model::RemoteBackupAccount a;
      // Dereferenced without a test because the text was produced by casting a uuid column.
      a.id = *tvorm::ParseUuid(std::string(r[0].Text()));
      a.status = std::string(r[1].Text());
      out.push_back(std::move(a));
    }
    return out;
  }
  // Both switches are read at call time, so a test may set them any time before Run.
  bool fail_list = false;
  bool fail_check = false;
  PrefixCryptor cryptor;

 private:
  std::shared_ptr<pellix::database::Service> db_;
  Journal& j_;
};

// The rest of a destination manager's operations, which the restore never calls.
#define NOT_USED \
  { return pellix::Failf("not used"); }

// Records the two ways of recreating a remote under different words, so a test can see whether a
// KNAV task got its live credential, a placeholder or both attempts.
class FakeSMB final : public SMBServerManager {
 public:
  explicit FakeSMB(Journal& j) : j_(j) {}
  Status RecreatePasswordlessConfig(const Context&, const RemoteBackupTask& t) override {
    // Recorded before the failure is decided, so an attempt that is refused appears in the journal
    // too.
    j_.Add("placeholder " + t.name);
    // Failures are keyed by task and operation: "knav-offline/knav" breaks the live attempt and
    // lets the placeholder for the same task succeed.
    if (fail.contains(t.name + "/placeholder")) return pellix::Failf("rclone: config create refused");
    return pellix::Ok();
  }
  Status RecreateKNAVConfig(const Context&, const RemoteBackupTask& t) override {
    j_.Add("knav " + t.name);
    if (fail.contains(t.name + "/knav")) return pellix::Failf("peer console unreachable");
    return pellix::Ok();
  }
  // Not journaled, so the number of times the helper asks is not part of any expectation.
  bool RemoteHasPassword(const Context&, const RemoteBackupTask& t) override { return with_password.contains(t.name); }
  // Both sets hold task names, the second with the operation appended; an empty with_password
  // means that no SMB remote has a password.
  std::set<std::string> with_password, fail;

  // The macro expands to a whole function body. It fits operations returning a Status or a Result,
  // since both can be made from a failure; those returning plain values write out their own body.
  Status PreSync(const Context&, ExecuteSyncParameters&) override NOT_USED
  Status CreateConfig(const Context&, const SMBServerConfig&) override NOT_USED
  Status DeleteConfig(const Context&, std::string_view) override NOT_USED
  pellix::Result<SMBServerConfig> GetConfig(const Context&, std::string_view) override NOT_USED
  Status UpdateConfig(const Context&, const SMBServerConfig&) override NOT_USED
  pellix::Result<std::vector<DirEntry>> ListDir(const Context&, std::string_view, std::string_view) override NOT_USED
  pellix::Result<std::vector<DirEntry>> ListDirWithOverwriteRemote(const Context&, const SMBServerConfig&,
                                                                   std::string_view) override NOT_USED
  Status MoveDir(const Context&, std::string_view, std::string_view, std::string_view) override NOT_USED

 private:
  Journal& j_;
};

// Journals "<kind> <task name> <first digits of the account id>".
class AccountRemotes {
 public:
  // One recorder serves all types of a family, so the kind is "s3" even for a wasabi task.
  AccountRemotes(std::string kind, Journal& j) : kind_(std::move(kind)), j_(j) {}
  Status Recreate(const RemoteBackupTask& t, const std::optional<model::RemoteBackupAccount>& a) {
    // The 8 characters match what Short cuts off, so expectations can be built from the account's
    // id. They prove that the account belonging to the task was handed over; "-" would show that
    // none was.
    j_.Add(kind_ + " " + t.name + " " + (a ? tvorm::ToString(a->id).substr(0, 8) : "-"));
    if (fail.contains(t.name)) return pellix::Failf("rclone: config create refused");
    return pellix::Ok();
  }
  std::set<std::string> fail;

 private:
  std::string kind_;
  Journal& j_;
};

// Keeps a reference to the recorder, not a copy: failures added to it after the registry was built
// still take effect, and the recorder must outlive every manager made over it.
class FakeS3 final : public S3CompatibleServerManager {
 public:
  explicit FakeS3(AccountRemotes& r) : r_(r) {}
  Status RecreateConfig(const Context&, const RemoteBackupTask& t, const std::optional<model::RemoteBackupAccount>& a) override {
    return r_.Recreate(t, a);
  }
  Status CreateConfig(const Context&, const S3CompatibleServerConfig&) override NOT_USED
  Status DeleteConfig(const Context&, std::string_view) override NOT_USED
  std::vector<RemoteBackupRegion> GetAllRegions() const override { return {}; }
  // Like the operations around it, fails if it is called, so an unexpected use shows up as an
  // error and not as an empty answer.
  pellix::Result<S3CompatibleServerConfig> GetConfig(const Context&, std::string_view) override NOT_USED
  Status Mkdir(const Context&, std::string_view, std::string_view, const DirCreateOptions&) override NOT_USED
  pellix::Result<std::vector<DirEntry>> ListDir(const Context&, std::string_view, std::string_view) override NOT_USED
  pellix::Result<std::vector<DirEntry>> ListDirWithOverwriteRemote(const Context&, const S3CompatibleServerConfig&,
                                                                   std::string_view) override NOT_USED
  Status MoveDir(const Context&, std::string_view, std::string_view, std::string_view) override NOT_USED

 private:
  AccountRemotes& r_;
};

// The same arrangement as FakeS3 over a second recorder, which is how the journal tells the two
// registries apart: a task sent to the wrong one would show the wrong kind.
class FakeOAuth2 final : public OAuth2ServerManager {
 public:
  explicit FakeOAuth2(AccountRemotes& r) : r_(r) {}
  Status RecreateConfig(const Context&, const RemoteBackupTask& t, const std::optional<model::RemoteBackupAccount>& a) override {
    return r_.Recreate(t, a);
  }
  Status CreateConfig(const Context&, const OAuth2ServerConfig&) override NOT_USED
  Status DeleteConfig(const Context&, std::string_view) override NOT_USED
  pellix::Result<OAuth2ServerConfig> GetConfig(const Context&, std::string_view) override NOT_USED
  Status Mkdir(const Context&, std::string_view, std::string_view, const DirCreateOptions&) override NOT_USED
  Status RevokeToken(const Context&, std::string_view) override NOT_USED
  std::string ServerType() const override { return "dropbox"; }
  pellix::Result<std::vector<DirEntry>> ListDir(const Context&, std::string_view, std::string_view) override NOT_USED
  pellix::Result<std::vector<DirEntry>> ListDirWithOverwriteRemote(const Context&, const OAuth2ServerConfig&,
                                                                   std::string_view) override NOT_USED
  Status MoveDir(const Context&, std::string_view, std::string_view, std::string_view) override NOT_USED

 private:
  AccountRemotes& r_;
};

#undef NOT_USED

class FakeLocal final : public LocalRemoteRecreator {
 public:
  explicit FakeLocal(Journal& j) : j_(j) {}
  Status RecreateConfig(const Context&, const RemoteBackupTask& t) override {
    j_.Add("local " + t.name);
    // One flag for all local tasks, checked after the attempt was recorded.
    if (fail) return pellix::Failf("user is gone");
    return pellix::Ok();
  }
  bool fail = false;

 private:
  Journal& j_;
};

// Leaves no journal entry; its effect is seen through the flagged rows alone.
class FakeProber final : public XQSCloudProber {
 public:
  pellix::Result<bool> HasCloudSpaceData(const Context&) override { return answer; }
  // A single field carries all three outcomes: data, no data or an error. The default, no data,
  // has cloud tasks flagged unless a test changes it.
  pellix::Result<bool> answer = false;
};

// Recurs through its weekdays while the interval is 0, so it passes RecursEnabled by the day list
// alone. Being the default of Task, it makes stored tasks candidates for a pause unless a test
// gives another schedule.
model::SnapshotSchedule Weekly() {
  return {.interval = 0, .weekdays = "1,3", .first_run_time = "01:00", .last_run_time = "01:00", .enable = true};
}

class RestoreHelperTest : public model::modeltest::MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    // Enabled and Flagged read the whole task table, so rows already present would break their
    // exact lists.
    Exec("DELETE FROM remote_backup_task_runs");
    Exec("DELETE FROM remote_backup_tasks");
    Exec("DELETE FROM remote_backup_accounts");
    // The registration is global and must precede the first Account call, because inserting an
    // account row seals its credential through it. TearDown takes it back so that it does not
    // reach other tests.
    model::SetAccountCredentialCryptor(cryptor);
    owner = testing::InsertUser(*Db());
    // The task manager is the real one because the helper's pauses and inheritance flags are
    // verified in the database, and the rename test needs its actual behaviour.
    TaskManagerOptions o{.log = pellix::logger::Discard(),
                         .db = Db(),
                         .schedules = std::make_shared<NoSchedules>(),
                         .system = std::make_shared<FixedName>(),
                         .dirs = std::make_shared<EmptyDirs>(journal),
                         .executor = std::make_shared<NoExecutor>()};
    rbtest::QuietCollaborators(o);
    tasks = NewTaskManager(std::move(o));
    accounts = std::make_shared<RowAccounts>(Db(), journal);
  }
  void TearDown() override { model::SetAccountCredentialCryptor(nullptr); }

  // Reads the members at the time of the call, so a test can replace a registry before Run, or
  // change a field of the returned copy for one case.
  RestoreHelperOptions Options() {
    // The debug level lets both the warnings and the info lines reach the captured output.
    return {.log = pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, lines),
            .task_mgr = tasks,
            .account_mgr = accounts,
            .smb_server = smb,
            .s3_server = s3_registry,
            .oauth2_server = oauth2_registry,
            .local_server = local,
            .cred_cryptor = cryptor,
            .xqs_prober = prober};
  }
  // Makes a fresh helper that is gone when the call returns, while the task manager stays.
  // Whatever must last beyond PostRestore therefore has to live in the manager or the rows.
  void Run() { NewRestoreHelper(Options())->PostRestore(); }

  // An account row whose credential is sealed by this console's cryptor, or (foreign)
  // one that came from another console and cannot be opened here.
  Uuid Account(std::string type, std::string status, bool foreign = false) {
    model::RemoteBackupAccount a;
    a.id = tvorm::NewUuid();
    // The id prefix keeps the names of several accounts in one test apart.
    a.account = a.remote_account = "acct-" + tvorm::ToString(a.id).substr(0, 8);
    a.user_id = owner;
    a.remote_type = std::move(type);
    a.status = std::move(status);
    // Given as plain text; the stored column holds it with the "sealed:" prefix, which is why
    // RowAccounts can open it.
    a.credential.text = "{\"access_token\":\"t\"}";
    testing::InsertRow(*Db(), model::RemoteBackupAccountTable(), a);
    // Written by plain SQL after the insert, because inserting through the table would seal the
    // text with this console's cryptor and make it readable.
    if (foreign) Exec("UPDATE remote_backup_accounts SET credential = 'other-console:abc' WHERE id = $1::uuid", tvorm::ToString(a.id));
    return a.id;
  }
  // Builds the task without storing it, so a test can still set an account id, a secret or a
  // deletion time before it calls Store.
  RemoteBackupTask Task(std::string name, std::string type, model::SnapshotSchedule schedule = Weekly()) {
    RemoteBackupTask t;
    t.id = tvorm::NewUuid();
    t.name = std::move(name);
    t.user_id = owner;
    t.remote.type = std::move(type);
    t.schedule = std::move(schedule);
    // The folder contains the console name, which is what makes a console rename concern this task
    // at all.
    t.destination_dir = "share/Tavix Drive_{consoleName}";
    t.source_dirs.items = {"/shared/team"};
    return t;
  }
  // Returns the task so that a test can use its id in an expected log line.
  RemoteBackupTask Store(RemoteBackupTask t) {
    testing::InsertRow(*Db(), model::RemoteBackupTaskTable(), t);
    names[t.id] = t.name;
    return t;
  }
  // "name enabled" for every task, by name.
  std::vector<std::string> Enabled() {
    // Plain SQL without a filter on the deletion time, so deleted tasks are listed as well.
    return Strings("SELECT name || ' ' || schedule_enable::text FROM remote_backup_tasks ORDER BY name");
  }
  std::vector<std::string> Flagged() {
    return Strings("SELECT name FROM remote_backup_tasks WHERE xqs_inheritance_pending ORDER BY name");
  }
  // Keeps the attempts to recreate remotes and sorts them, so a test does not depend on the order
  // in which the task manager lists its tasks. Tests about the order of steps read the journal
  // directly.
  std::vector<std::string> Recreated() {
    std::vector<std::string> out;
    for (const auto& e : journal.Entries()) {
      if (!e.starts_with("list ") && e != "check accounts") out.push_back(e);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // Has to cut at the same length as AccountRemotes::Recreate does.
  static std::string Short(const Uuid& id) { return tvorm::ToString(id).substr(0, 8); }
  template <typename R, typename M>
  static std::shared_ptr<R> Registry(AccountRemotes& remotes, std::vector<std::string> types) {
    auto r = std::make_shared<R>();
    for (const auto& t : types) r->Register(t, std::make_shared<M>(remotes));
    return r;
  }

  Context ctx = Context::Background();
  Journal journal;
  std::shared_ptr<testing::LogLines> lines = std::make_shared<testing::LogLines>();
  std::shared_ptr<PrefixCryptor> cryptor = std::make_shared<PrefixCryptor>();
  std::shared_ptr<TaskManager> tasks;
  std::shared_ptr<RowAccounts> accounts;
  std::shared_ptr<FakeSMB> smb = std::make_shared<FakeSMB>(journal);
  // Held by value and declared before the registries, whose managers refer to them.
  AccountRemotes s3{"s3", journal};
  AccountRemotes oauth2{"oauth2", journal};
  // Every object-store and cloud-drive type has its manager.
  std::shared_ptr<S3Provider> s3_registry = Registry<S3Provider, FakeS3>(s3, {"s3", "wasabi", "b2"});
  // Separate from the object stores, as in the options, so each family can be replaced on its own.
  std::shared_ptr<OAuth2ServerManagerProvider> oauth2_registry =
      Registry<OAuth2ServerManagerProvider, FakeOAuth2>(oauth2, {"dropbox", "googleDrive", "oneDrive"});
  std::shared_ptr<FakeLocal> local = std::make_shared<FakeLocal>(journal);
  std::shared_ptr<FakeProber> prober = std::make_shared<FakeProber>();
  std::map<Uuid, std::string> names;
  Uuid owner{};
};

// Stores one task per situation and runs the procedure once, then compares the full list of
// recreated remotes and the full list of schedules. The two lists differ on purpose: a remote can
// be recreated without a pause, and a task paused without a recreated remote.
TEST_F(RestoreHelperTest, EachTypeIsRecreatedAndPausedAsItsDestinationNeeds) {
  // Its credential is sealed here and decrypts, so the task's remote is not recreated, yet the
  // status alone pauses it.
  const Uuid expired = Account("dropbox", "expired");
  // The opposite case: the status is fine but the credential cannot be opened, so the remote is
  // recreated and the task paused.
  const Uuid foreign = Account("googleDrive", "active", true);
  // Active and readable: neither recreated nor paused.
  const Uuid usable = Account("s3", "active");
  // Shows that a status other than "expired" does not decide; the unreadable credential does.
  const Uuid foreign_s3 = Account("wasabi", "unknown", true);

  Store(Task("smb-no-password", "smb"));
  Store(Task("smb-password", "smb"));
  // Without this entry the task would be treated like smb-no-password, with a placeholder and a
  // pause.
  smb->with_password.insert("smb-password");
  auto t = Task("dropbox-expired", "dropbox");
  t.remote.account_id = expired;
  Store(t);
  t = Task("gdrive-foreign", "googleDrive");
  t.remote.account_id = foreign;
  Store(t);
  t = Task("s3-usable", "s3");
  t.remote.account_id = usable;
  Store(t);
  t = Task("wasabi-foreign", "wasabi");
  t.remote.account_id = foreign_s3;
  Store(t);
  // No account id: there is nothing to look up, so the remote is skipped with a warning and the
  // schedule stays enabled.
  Store(Task("b2-no-account", "b2"));
  t = Task("rsync-empty", "rsync");
  // A present but empty secret counts as missing, like the absent one of rsync-none.
  t.remote.encrypted_secret = "";
  Store(t);
  t = Task("rsync-unreadable", "rsync");
  // Non-empty, so it gets as far as the cryptor, which refuses the prefix.
  t.remote.encrypted_secret = "other-console:pw";
  Store(t);
  t = Task("rsync-readable", "rsync");
  // The one rsync task here that stays enabled: its secret opens to "pw".
  t.remote.encrypted_secret = "sealed:pw";
  Store(t);
  Store(Task("rsync-none", "rsync"));
  Store(Task("local", "local"));
  Store(Task("knav-live", "knav"));
  Store(Task("knav-offline", "knav"));
  // Only the live attempt fails. The journal then shows both "knav knav-offline" and "placeholder
  // knav-offline", and the task still stays enabled, as KNAV tasks are not judged for
  // re-authentication.
  smb->fail.insert("knav-offline/knav");
  // Sets neither an interval nor day lists, so it does not recur: its remote becomes a placeholder
  // but the schedule stays enabled.
  Store(Task("smb-one-off", "smb", {.first_run_time = "01:00", .enable = true}));
  // An already disabled task still gets its placeholder, since recreation does not look at the
  // schedule.
  auto off = Weekly();
  off.enable = false;
  Store(Task("smb-off", "smb", off));
  // This and the next task recur through the other two fields that RecursEnabled accepts, the
  // interval and the month days.
  Store(Task("smb-interval", "smb", {.interval = 60, .first_run_time = "01:00", .last_run_time = "23:00", .enable = true}));
  Store(Task("smb-monthly", "smb", {.monthdays = "L", .first_run_time = "01:00", .enable = true}));

  Run();

  // Missing from the list are dropbox-expired and s3-usable, whose credentials open,
  // b2-no-account, smb-password and every rsync task.
  EXPECT_THAT(Recreated(), ElementsAre("knav knav-live", "knav knav-offline", "local local", "oauth2 gdrive-foreign " + Short(foreign),
                                       "placeholder knav-offline", "placeholder smb-interval", "placeholder smb-monthly",
                                       "placeholder smb-no-password", "placeholder smb-off", "placeholder smb-one-off",
                                       "s3 wasabi-foreign " + Short(foreign_s3)));
  // The false entries are the recurring tasks that cannot sign in, plus smb-off, which was false
  // from the start.
  EXPECT_THAT(Enabled(), ElementsAre("b2-no-account true", "dropbox-expired false", "gdrive-foreign false", "knav-live true",
                                     "knav-offline true", "local true", "rsync-empty false",
                                     "rsync-none false", "rsync-readable true", "rsync-unreadable false", "s3-usable true",
                                     "smb-interval false", "smb-monthly false", "smb-no-password false", "smb-off false",
                                     "smb-one-off true", "smb-password true", "wasabi-foreign false"));
  // A disabled schedule keeps everything else of it.
  EXPECT_THAT(Strings("SELECT concat_ws(',', schedule_interval, schedule_weekdays, schedule_monthdays, schedule_first_run_time, "
                      "schedule_last_run_time) FROM remote_backup_tasks WHERE name IN ('smb-no-password', 'smb-interval') "
                      "ORDER BY name"),
              ElementsAre("60,,,01:00,23:00", "0,1,3,,01:00,01:00"));
  // The id in the middle of the message is left out, which is why its two halves are checked
  // separately.
  EXPECT_TRUE(lines->Contains("remote backup post restore: account-based task "));
  EXPECT_TRUE(lines->Contains("(type=b2) has no account id, skipping remote recreation"));
  EXPECT_TRUE(lines->Contains("failed to recreate KNAV remote with live credential for task "));
  EXPECT_TRUE(lines->Contains("falling back to passwordless placeholder: peer console unreachable"));
  EXPECT_TRUE(lines->Contains("(type=dropbox) pending re-authentication"));
  EXPECT_TRUE(lines->Contains("remote backup post restore completed"));
}

// The account's credential is readable, so the old status is the sole reason for a pause. Were the
// statuses read after the refresh, the dropbox task would stay enabled.
TEST_F(RestoreHelperTest, ReauthIsJudgedByTheStatusesFromBeforeTheRefresh) {
  const Uuid expired = Account("dropbox", "expired");
  auto t = Task("dropbox", "dropbox");
  t.remote.account_id = expired;
  Store(t);
  Store(Task("smb", "smb"));
  Run();
  // The refresh came after the remotes and made the account active; the task was still
  // disabled as the restored status said.
  EXPECT_THAT(journal.Entries(), ElementsAre("placeholder smb", "check accounts"));
  // Confirms that the refresh did overwrite the status, without which the test would prove nothing
  // about the order.
  EXPECT_THAT(Strings("SELECT status FROM remote_backup_accounts"), ElementsAre("active"));
  EXPECT_THAT(Enabled(), ElementsAre("dropbox false", "smb false"));
}

// Makes every kind of recreation fail, as well as the status refresh and one pause, and expects
// each failure in the log and the remaining work done.
TEST_F(RestoreHelperTest, FailuresAreLoggedAndTheNextTaskIsHandled) {
  const Uuid foreign = Account("b2", "active", true);
  auto t = Task("b2", "b2");
  t.remote.account_id = foreign;
  Store(t);
  // Recreation fails, but the task is paused all the same, because the pause looks at the
  // credential and not at the outcome of the earlier step.
  s3.fail.insert("b2");
  Store(Task("smb", "smb"));
  smb->fail.insert("smb/placeholder");
  Store(Task("knav", "knav"));
  // With both keys set the live attempt and its fallback fail, which covers the second of the two
  // KNAV warnings.
  smb->fail.insert("knav/knav");
  smb->fail.insert("knav/placeholder");
  local->fail = true;
  const auto l = Store(Task("local", "local"));
  // No manager for one object-store type.
  s3_registry = Registry<S3Provider, FakeS3>(s3, {"s3", "b2"});
  // The registry itself exists, so the helper's null test passes and the error comes from the
  // registry's lookup of the type. The unreadable credential still gets the task paused.
  const Uuid foreign_wasabi = Account("wasabi", "active", true);
  auto w = Task("wasabi", "wasabi");
  w.remote.account_id = foreign_wasabi;
  Store(w);
  // A task deleted before the backup was taken cannot be changed: its pause fails.
  auto gone = Task("rsync-deleted", "rsync");
  // Having no secret, the task counts as needing its password, so a pause is attempted.
  gone.deleted_at = tvorm::Now();
  Store(gone);
  // The refresh runs between recreation and pausing; its failure must not keep the tasks below
  // from being paused.
  accounts->fail_check = true;

  Run();

  EXPECT_THAT(Recreated(), ElementsAre("knav knav", "local local", "placeholder knav", "placeholder smb", "s3 b2 " + Short(foreign)));
  // Checks the whole line, with the task's id, its type and the cause, as this is what an
  // administrator has to go by.
  EXPECT_TRUE(lines->Contains("remote backup post restore: failed to recreate remote for task " + tvorm::ToString(t.id) +
                              " (type=b2): rclone: config create refused"));
  EXPECT_TRUE(lines->Contains("(type=smb): rclone: config create refused"));
  EXPECT_TRUE(lines->Contains("remote backup post restore: failed to recreate passwordless placeholder for KNAV task "));
  EXPECT_TRUE(lines->Contains("remote backup post restore: failed to recreate local remote for task " + tvorm::ToString(l.id) +
                              ": user is gone"));
  EXPECT_TRUE(lines->Contains("remote backup post restore: failed to refresh account status: identity service is away"));
  // The cause comes from the task manager, so the expectation ends before it.
  EXPECT_TRUE(lines->Contains("remote backup post restore: failed to pause re-auth-needed task " + tvorm::ToString(gone.id) +
                              " (type=rsync): "));
  EXPECT_TRUE(lines->Contains("remote backup post restore: failed to recreate remote for task " + tvorm::ToString(w.id) +
                              " (type=wasabi): remote type wasabi: not supported"));
  // knav and local stay enabled although their remotes failed, since neither type is judged for
  // re-authentication; rsync-deleted stays true because its pause was refused.
  EXPECT_THAT(Enabled(), ElementsAre("b2 false", "knav true", "local true", "rsync-deleted true", "smb false", "wasabi false"));
  EXPECT_TRUE(lines->Contains("remote backup post restore completed"));
}

// The account is both expired and unreadable, two reasons for a pause, and still the task must
// stay enabled once the listing fails. The SMB task shows that types without accounts are handled
// as usual.
TEST_F(RestoreHelperTest, WithoutTheAccountListAccountTasksAreLeftAlone) {
  const Uuid expired = Account("dropbox", "expired", true);
  auto t = Task("dropbox", "dropbox");
  t.remote.account_id = expired;
  Store(t);
  Store(Task("smb", "smb"));
  accounts->fail_list = true;
  Run();
  // The dropbox task leaves no entry, while the refresh is attempted even though the listing
  // failed.
  EXPECT_THAT(journal.Entries(), ElementsAre("placeholder smb", "check accounts"));
  EXPECT_THAT(Enabled(), ElementsAre("dropbox true", "smb false"));
  EXPECT_TRUE(lines->Contains("remote backup post restore: failed to list accounts, account-based remotes will be skipped and "
                              "account-based tasks left enabled: database is away"));
  // With no list at all the helper words the skip as it does for a single unknown account.
  EXPECT_TRUE(lines->Contains("(type=dropbox) not found, skipping remote recreation"));
}

TEST_F(RestoreHelperTest, WithoutTheTaskListOnlyTheAccountsAreRefreshed) {
  Store(Task("smb", "smb"));
  Exec("ALTER TABLE remote_backup_tasks RENAME TO remote_backup_tasks_away");
  Run();
  // Put back before Enabled queries the table under its usual name.
  Exec("ALTER TABLE remote_backup_tasks_away RENAME TO remote_backup_tasks");
  EXPECT_THAT(journal.Entries(), ElementsAre("check accounts"));
  // The SMB remote has no password, so with a readable task list this would be false; no entry for
  // a placeholder appears above for the same reason.
  EXPECT_THAT(Enabled(), ElementsAre("smb true"));
  EXPECT_TRUE(lines->Contains("remote backup post restore: failed to list tasks, skipping remote recreation and re-auth pause: "));
  EXPECT_TRUE(lines->Contains("remote backup post restore completed"));
}

// Runs each outcome of the probe over the same stored tasks and compares the flagged names.
TEST_F(RestoreHelperTest, CloudTasksWaitForTheInheritanceDecisionUnlessTheCloudHoldsTheirData) {
  // The flag no_prober is separate from the answer because a null prober is set in the options and
  // gives no answer at all.
  struct Case {
    std::string name;
    pellix::Result<bool> answer;
    bool no_prober;
    std::vector<std::string> flagged;
  };
  // In the order in which Flagged sorts, as the vectors are compared element by element.
  const std::vector<std::string> both{"cloud-a", "cloud-b"};
  // The "not configured" error is wrapped in another one, so the case passes only if the helper
  // looks through the wrapping instead of comparing the outermost error. An unrelated error must
  // flag the tasks, the same as an empty cloud space.
  const Case cases[] = {
      {"the cloud space holds task data", true, false, {}},
      {"an empty cloud space", false, false, both},
      {"no cloud storage on this console", pellix::Fail(pellix::Wrap(pellix::Error(xqsbackup::kErrCloudStorageNotConfigured), "probe")),
       false, {}},
      {"the probe failed", pellix::Failf("list prefixes: connection reset"), false, both},
      {"no cloud backup service", false, true, {}},
  };
  Store(Task("cloud-a", "xqs"));
  Store(Task("cloud-b", "xqs"));
  Store(Task("smb", "smb"));
  // Keeps the SMB task out of the pausing step; it is there to show that tasks of other types are
  // not flagged.
  smb->with_password.insert("smb");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The tasks outlive each case, so without the reset a case expecting no flags would see those
    // of the one before.
    Exec("UPDATE remote_backup_tasks SET xqs_inheritance_pending = false");
    // The prober is shared by pointer, so the new answer applies to the options made next.
    prober->answer = c.answer;
    auto o = Options();
    if (c.no_prober) o.xqs_prober = nullptr;
    NewRestoreHelper(o)->PostRestore();
    EXPECT_EQ(Flagged(), c.flagged);
  }
  // The captured log grows over all the cases, so it is checked once after the loop.
  EXPECT_TRUE(lines->Contains(
      "remote backup post restore: XQS cloud probe failed, flagging inheritance (fail-closed): list prefixes: connection reset"));
  EXPECT_TRUE(lines->Contains("remote backup post restore: XQS task "));
  EXPECT_TRUE(lines->Contains(" flagged pending inheritance decision"));
  // Cloud tasks are never disabled for re-authentication.
  EXPECT_THAT(Enabled(), ElementsAre("cloud-a true", "cloud-b true", "smb true"));
}

TEST_F(RestoreHelperTest, TheRenameThatFollowsTheRestoreMovesNoFolder) {
  Store(Task("smb", "smb"));
  // With a password present no placeholder is made, leaving the refresh as the only journal entry
  // that the run itself causes.
  smb->with_password.insert("smb");
  Run();
  // The first request after the restore has to be swallowed. The helper is already gone by now, so
  // this depends on the mark held by the task manager.
  tasks->OnConsoleNameChanged("Office", "Studio");
  // The comparison is exact, so a "list " or "move " entry caused by the rename would fail it.
  EXPECT_THAT(journal.Entries(), ElementsAre("check accounts"));
  // Only that one request is ignored: the next rename looks at the folders again.
  tasks->OnConsoleNameChanged("Office", "Studio");
  // The same call as before now has an effect, which shows that the mark was used up by the first
  // one.
  EXPECT_THAT(journal.Entries(), ::testing::Contains(::testing::StartsWith("list ")));
}

}  // namespace
}  // namespace tavix::remotebackup

namespace tavix::remotebackup {
namespace {

// A manager whose listing takes options with defaults, as the account manager's does.
struct ListingManager {
  // Does not derive from AccountStatusReader: the adapter template needs just three callable
  // operations with fitting signatures.
  Status CheckAccountsStatus(const Context&) {
    ++checks;
    return pellix::Ok();
  }
  // Exactly one id is readable, so a forwarded id that got lost or swapped would change the
  // answer.
  bool CredentialDecryptable(const Context&, const Uuid& id) { return id == readable; }
  // The second parameter rules out a direct override of the one-argument interface. A non-empty
  // filter fails, so the listing succeeds only if the adapter leaves the default in place.
  pellix::Result<std::vector<model::RemoteBackupAccount>> ListAccounts(const Context&, const std::vector<std::string>& types = {}) {
    if (!types.empty()) return pellix::Failf("filtered");
    model::RemoteBackupAccount a;
    a.id = readable;
    return std::vector<model::RemoteBackupAccount>{a};
  }
  int checks = 0;
  // Fresh for each manager and used both as the readable id and as the id of the listed account.
  Uuid readable = tvorm::NewUuid();
};

// Keeps its own pointer to the manager next to the adapter, so effects of the forwarded calls can
// be read from the manager.
TEST(AccountStatusReaderOfTest, ForwardsEveryOperation) {
  auto m = std::make_shared<ListingManager>();
  auto reader = AccountStatusReaderOf(m);
  const auto ctx = Context::Background();
  EXPECT_TRUE(reader->CheckAccountsStatus(ctx));
  // Shows that the adapter works on the shared manager and not on a copy, whose counter would not
  // be seen here.
  EXPECT_EQ(m->checks, 1);
  EXPECT_TRUE(reader->CredentialDecryptable(ctx, m->readable));
  // A new random id differs from the readable one, so a constant true would be noticed.
  EXPECT_FALSE(reader->CredentialDecryptable(ctx, tvorm::NewUuid()));
  auto listed = reader->ListAccounts(ctx);
  // This and the next check stop the test at once: reading the value of a failed result, or the
  // front of an empty list, would not be valid.
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().id, m->readable);
}

}  // namespace
}  // namespace tavix::remotebackup
