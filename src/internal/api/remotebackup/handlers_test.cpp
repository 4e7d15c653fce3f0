// The remote backup routes against a real task manager over PostgreSQL, with the
// destination seams (remote configurations, folder listings, storage usage, SMB
// configurations) standing in for the remotes they would reach.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/api/apitest/apitest.h"
#include "internal/api/remotebackup/errors.h"
#include "internal/api/remotebackup/remotebackup.h"
#include "internal/api/remotebackup/routes_test.h"
#include "internal/cron/cron.h"
#include "internal/model/modeltest/modeltest.h"
#include "internal/remotebackup/destination.h"
#include "internal/remotebackup/errors.h"
#include "internal/remotebackup/executor.h"
#include "internal/remotebackup/schedule.h"
#include "pellix/testing/eventually.h"
#include "pellix/testing/temp_dir.h"
#include "internal/drivepath/drivepath.h"
#include "internal/tvpath/servicepath.h"
#include "pellix/http/httptest/httptest.h"
#include "pellix/http/router/router.h"
#include "internal/remotebackup/account/account.h"
#include "internal/remotebackup/account/testing/quiet_options.h"
#include "internal/remotebackup/testing/quiet_options.h"
#include "pkg/tvorm/codec.h"
#include "pkg/tvorm/orm.h"
#include "pkg/xqs/xqs.h"

namespace tavix::api::remotebackup {
namespace {

namespace fs = std::filesystem;
using model::Uuid;
using pellix::Context;
using pellix::Status;

// The text form serves as SQL parameter, as the X-UserId header and as part of remote names such
// as "task-" plus the id, so ids compare equal as plain strings in all of these places.
std::string S(const Uuid& id) { return tvorm::ToString(id); }

// Remote configurations by name and type; "tmp-*" and "rsync-tmp-*" ones are prepared by
// the destination routes.
class FakeRemotes final : public rb::RemoteConfigManager {
 public:
  // The name has to be in configs already. An unknown one fails with kErrInvalidRemote, wrapped
  // with the name, so a test has to register its "tmp-*" entry before a task is created from it.
  pellix::Result<rb::CreatedRemote> CreateStaticRemote(const Context&, const Uuid& task, std::string_view name) override {
    std::lock_guard l(mu);
    auto it = configs.find(std::string(name));
    if (it == configs.end()) return pellix::Fail(pellix::Wrap(pellix::Error(rb::kErrInvalidRemote), std::string(name)));
    // Make runs under the lock taken above and must not take it again, because std::mutex is not
    // recursive.
    return Make(task, it->second);
  }
  // Needs no prepared entry, since a local remote has no name to look up; it succeeds for any task
  // and is stored under the task's own remote name.
  pellix::Result<rb::CreatedRemote> CreateStaticLocalRemote(const Context&, const Uuid& task, const Uuid&) override {
    std::lock_guard l(mu);
    return Make(task, std::string(model::kRemoteLocal));
  }
  // Answers with the type on record and the name asked for as the id. An unknown name is a plain
  // error here, not kErrInvalidRemote as in CreateStaticRemote.
  pellix::Result<model::RemoteBackupRemote> GetRemote(const Context&, std::string_view name) override {
    std::lock_guard l(mu);
    auto it = configs.find(std::string(name));
    if (it == configs.end()) return pellix::Failf("remote {} not found", name);
    model::RemoteBackupRemote r;
    r.type = it->second;
    r.id = std::string(name);
    return r;
  }
  // Accepts the change without applying it, so configs stays as it was and the undo has nothing to
  // restore.
  pellix::Result<rollback::Fn> UpdateRemote(const Context&, std::string_view, std::string_view) override {
    return rollback::Fn([] { return pellix::Ok(); });
  }
  // Erasing a name that is not there succeeds too. The undo handed back does nothing, so a rolled
  // back delete leaves the entry gone.
  pellix::Result<rollback::Fn> DeleteRemote(const Context&, std::string_view name) override {
    std::lock_guard l(mu);
    configs.erase(std::string(name));
    return rollback::Fn([] { return pellix::Ok(); });
  }
  // Turns a prepared remote into the task's own: a task made from "tmp-nightly" of type "smb" gets
  // a second entry, TaskRemoteName(task) with "smb", while "tmp-nightly" stays. The caller must
  // hold mu. The type comes by value, so it does not depend on the map entry it was read from.
  pellix::Result<rb::CreatedRemote> Make(const Uuid& task, std::string type) {
    const std::string name = rb::TaskRemoteName(task);
    // The type is copied into the map first, because it is moved from two lines below.
    configs[name] = type;
    model::RemoteBackupRemote r;
    r.type = std::move(type);
    r.id = name;
    // The second member is the undo for the creation. It does nothing, so the new entry outlives a
    // creation that is rolled back.
    return rb::CreatedRemote{r, [] { return pellix::Ok(); }};
  }
  std::mutex mu;
  std::map<std::string, std::string> configs;
};

// Reports no overlap for any source and destination, so a refusal seen in these tests has another
// cause.
class FakeLocal final : public rb::LocalServerManager {
 public:
  Status CheckLocalSrcDstOverlap(const Context&, const Uuid&, const std::vector<std::string>&, std::string_view) override {
    return pellix::Ok();
  }
};

// Folders that exist on remotes, as "remote:dir".
class FakeDirs final : public rb::DirOperator {
 public:
  // Notes the folder asked for before deciding, so listed holds the failed lookups as well. A
  // folder in existing yields one file name, which makes it a folder with content; any other fails
  // with kErrDirNotFound under the context "list", so a caller has to look through the wrapping.
  pellix::Result<std::vector<std::string>> ListDir(const Context&, std::string_view remote, std::string_view dir) override {
    std::lock_guard l(mu);
    listed.push_back(std::string(remote) + ":" + std::string(dir));
    if (existing.contains(std::string(remote) + ":" + std::string(dir))) return std::vector<std::string>{"a.txt"};
    return pellix::Fail(pellix::Wrap(pellix::Error(rb::kErrDirNotFound), "list"));
  }
  // Succeeds without touching existing: after a move the old folder is still listed and the new
  // one is still unknown.
  Status MoveDir(const Context&, std::string_view, std::string_view, std::string_view) override { return pellix::Ok(); }
  std::mutex mu;
  std::set<std::string> existing;
  std::vector<std::string> listed;
};

class FakeSystem final : public rb::SystemManager {
 public:
  std::string ConsoleName() const override { return "Office"; }
};

class FakeUsers final : public rb::UserDirectory {
 public:
  // An id without an entry is an error, not an empty user, so a fixture that adds a user to the
  // table has to add it here as well.
  pellix::Result<model::TavosUser> GetUser(std::string_view id) const override {
    auto it = users.find(std::string(id));
    if (it == users.end()) return pellix::Failf("identity service: user {} unavailable", id);
    return it->second;
  }
  std::map<std::string, model::TavosUser> users;
};

// Behaves as if no run were going on: both stops succeed at once, there are no statistics for any
// run, and finished runs and configuration syncs are dropped.
class FakeExecutor final : public rb::RunExecutor {
 public:
  Status Stop(const Context&, const model::RemoteBackupTask&) override { return pellix::Ok(); }
  Status StopAndWait(const Context&, const pellix::Error&, const model::RemoteBackupTask&) override { return pellix::Ok(); }
  std::optional<rb::SyncStats> RunStats(const Uuid&, const Uuid&) const override { return std::nullopt; }
  void DispatchRunFinished(const model::RemoteBackupTask&, const model::RemoteBackupTaskRun&) override {}
  void SyncXQSConfig(const Uuid&) override {}
};

class FakeReporter final : public rb::EventReporter {
 public:
  // Keeps the legacy type next to the full name of the protobuf message, or an empty string when
  // there is no message. The two calls below record nothing, so a count of Reported() is a count
  // of calls to this one.
  void ProcessAndReportNewEvent(model::SysEvent legacy, std::unique_ptr<const sysevent::Message> message) override {
    std::lock_guard l(mu);
    reported.emplace_back(legacy.type, message ? std::string(message->GetTypeName()) : "");
  }
  void ReportNewEventOnly(std::unique_ptr<const sysevent::Message>) override {}
  void ProcessEvents(std::vector<model::SysEvent>) override {}
  // Gives a copy made under the lock, so a test can index it while further events may still
  // arrive.
  std::vector<std::pair<std::string, std::string>> Reported() {
    std::lock_guard l(mu);
    return reported;
  }
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> reported;
};

class Cryptor final : public model::AccountCredentialCryptor {
 public:
  pellix::Result<std::string> Encrypt(std::string_view t) override { return "enc:" + std::string(t); }
  pellix::Result<std::string> Decrypt(std::string_view t) override {
    if (!t.starts_with("enc:")) return pellix::Failf("cannot decrypt");
    // 4 is the length of "enc:".
    return std::string(t.substr(4));
  }
};

// The routes get the address of this sentinel in smb_config_not_found and tell by it a
// configuration that is absent from a lookup that failed. The fake lookups must therefore build
// their "absent" error from this very object.
inline constexpr pellix::Sentinel kSMBConfigNotFound{"config not found"};

// Ada owns the console and manages it, Mia manages it, Ned does not. Tasks: "Nightly"
// (SMB, Ada's, with its password), "Bare" (SMB, Ada's, no stored configuration),
// "Cloud" (cloud storage, Ada's).
class RemoteBackupRoutes : public model::modeltest::MigratedTest {
 protected:
  // Builds the world from the bottom up: clean tables, users, task manager, tasks, then the routes
  // on top. The tasks are made through the real manager, so the calendar and the fake remotes have
  // to be wired before the first AddTask.
  void SetUp() override {
    MigratedTest::SetUp();
    // Runs go before tasks because they refer to them by task_id.
    Exec("DELETE FROM remote_backup_task_runs");
    Exec("DELETE FROM remote_backup_tasks");
    Exec("DELETE FROM key_values WHERE key = 'last_restore_source_console_id'");
    for (auto [id, name] : {std::pair{ada_, "ada"}, {mia_, "mia"}, {ned_, "ned"}}) {
      // The user ids are fixed, so a row may be there from an earlier test; the conflict clause
      // keeps it instead of failing.
      Exec("INSERT INTO users (id, created_at, updated_at, username, status) VALUES ($1::uuid, now(), now(), $2, 'active') "
           "ON CONFLICT DO NOTHING",
           S(id), std::string(name));
      model::TavosUser u;
      u.id = id;
      u.username = name;
      u.first_name = name;
      u.email = std::string(name) + "@example.com";
      // Each user is entered twice under the same id, in the users table and in the fake identity
      // service, because the two are consulted separately.
      users_->users[S(id)] = u;
    }
    // Ned is left out of the manager group on purpose; this is what makes his requests differ from
    // those of Mia, who does not own the console either.
    for (const auto& id : {ada_, mia_}) {
      Exec("INSERT INTO groups_users (group_id, user_id) VALUES ($1::uuid, $2::uuid) ON CONFLICT DO NOTHING",
           S(model::kManagerGroupID), S(id));
    }
    // The manager logs to the same memory writer as the routes, so RunFile can print both sides of
    // a failed request in order.
    rb::TaskManagerOptions o{.log = pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, log_lines_),
                             .db = Db(),
                             .users = users_,
                             .schedules = calendar_,
                             .remotes = remotes_,
                             .local = std::make_shared<FakeLocal>(),
                             .system = std::make_shared<FakeSystem>(),
                             .dirs = dirs_,
                             .executor = std::make_shared<FakeExecutor>(),
                             .export_log_dir = logs_.path().string(),
                             .sched_overview_max_past = 7,
                             .sched_overview_max_future = 7,
                             .sched_overview_past = 1,
                             .sched_overview_future = 1};
    // Has to work on the options before they are moved into the manager on the next line.
    rb::rbtest::QuietCollaborators(o);
    mgr_ = rb::NewTaskManager(std::move(o));
    // The manager takes the calendar through its options and the calendar needs the manager's
    // tasks, so this half of the link can be made only once the manager exists. TearDown undoes
    // it.
    calendar_->SetTaskManager(mgr_->ScheduleTasks());
    nightly_ = AddTask("Nightly", "smb", "tmp-nightly", "share/backups");
    bare_ = AddTask("Bare", "smb", "tmp-bare", "share/bare");
    // A cloud task has neither a prepared remote nor a destination folder; the empty name makes
    // AddTask skip the registration.
    cloud_ = AddTask("Cloud", "xqs", "", "");
    // Tasks whose owner was removed, or deactivated, after they were made.
    for (auto [id, status] : {std::pair{gone_, "active"}, {idle_, "deactivated"}}) {
      Exec("INSERT INTO users (id, created_at, updated_at, username, status) VALUES ($1::uuid, now(), now(), $2, $3) "
           "ON CONFLICT DO NOTHING",
           S(id), "u" + S(id).substr(0, 8), std::string(status));
      model::TavosUser u;
      u.id = id;
      u.username = "u" + S(id).substr(0, 8);
      u.user_status = status;  // the identity service says whether a user is deactivated
      users_->users[S(id)] = u;
    }
    // The order matters: the task is made while its owner still has a row, and the row is removed
    // afterwards. What is left is a task whose user_id matches nobody in the table, although the
    // fake identity service still knows the user.
    orphan_ = AddTask("Orphan", "smb", "tmp-orphan", "share/orphan", gone_);
    Exec("DELETE FROM users WHERE id = $1::uuid", S(gone_));
    idle_task_ = AddTask("Idle", "smb", "tmp-idle", "share/idle", idle_);
    // SMB configurations are looked up under the task's remote name. Nightly has a password there,
    // while Bare has no entry and so counts as needing a new sign-in.
    smb_["task-" + S(nightly_)] = "secret";
    remotes_->configs["rsync-tmp-dup"] = "rsync";
    // The one folder that exists on any remote: Nightly's destination, keyed by the task's own
    // remote and not by "tmp-nightly".
    dirs_->existing.insert("task-" + S(nightly_) + ":share/backups");

    deps_ = std::make_shared<Deps>();
    deps_->log = pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, log_lines_);
    deps_->db = Db();
    deps_->tasks = mgr_;
    deps_->dirs = dirs_;
    // Reads usage_ on each call, so a test can fill the remote after SetUp by assigning the
    // member.
    deps_->storage_usage = [this](const Context&, std::string_view) -> pellix::Result<StorageUsage> { return usage_; };
    // Looks in smb_ at call time and answers an absent name with the sentinel, not with an empty
    // optional, so the routes take the "not found" path.
    deps_->smb_config = [this](const Context&, std::string_view name)
        -> pellix::Result<std::optional<model::SMBServerConfig>> {
      auto it = smb_.find(std::string(name));
      if (it == smb_.end()) return pellix::Fail(pellix::Error(kSMBConfigNotFound));
      model::SMBServerConfig cfg;
      cfg.name = it->first;
      cfg.pass = it->second;
      return std::optional(cfg);
    };
    deps_->smb_config_not_found = &kSMBConfigNotFound;
    deps_->cryptor = std::make_shared<Cryptor>();
    // The cloud side in three answers: kicks of the reaper are counted, each task uses 4096 bytes,
    // and the active restore status is empty. The list test expects the 4096 back as storageUsage.
    deps_->cloud = CloudBackup{
        .kick_empty_task_reap = [this] { ++kicks_; },
        .live_storage_usage = [](const Uuid&) -> std::optional<std::int64_t> { return 4096; },
        .active_restore_status = [](const Context&, const Uuid&) -> pellix::Result<std::string> { return std::string(); },
    };
    // Gives a user with nothing but the id. Tests that need a user name or the owner flag replace
    // this function, as RemoteBackupSources does.
    deps_->user_details = [](const Context& ctx, const Uuid& id) -> pellix::Result<model::User> {
      model::User u;
      u.id = id;
      return u;
      (void)ctx;
    };
    deps_->identity_user = [this](const std::string& id) { return users_->GetUser(id); };
    // Ada is the console's owner whoever sends the request, which the cloud storage account test
    // relies on when Mia asks.
    deps_->owner = [this] { return ada_; };
    deps_->events = events_;
    QuietCollaborators(*deps_);
    // The routes share deps_ with the fixture. Tests therefore replace single functions in it
    // after SetUp and see the change on the next request, without mounting the routes again.
    router_ = MountRoutes(deps_);
  }

  // mgr_ is declared after calendar_ and so is destroyed before it. Detaching here keeps the
  // calendar from holding on to the tasks of a manager that is gone.
  void TearDown() override { calendar_->SetTaskManager(nullptr); }

  // Creates a task through the manager, owned by Ada unless an owner is given, and returns the id
  // chosen here. A refused creation is recorded with EXPECT, since ASSERT cannot be used in a
  // function that returns a value; the id then names no task.
  Uuid AddTask(const std::string& name, const std::string& type, const std::string& remote, const std::string& dst,
              std::optional<Uuid> owner = std::nullopt) {
    // FakeRemotes refuses a static remote it does not know, so the entry must exist before
    // CreateTask.
    if (!remote.empty()) remotes_->configs[remote] = type;
    model::RemoteBackupTask t;
    t.id = tvorm::NewUuid();
    t.name = name;
    t.user_id = owner.value_or(ada_);
    t.remote.type = type;
    t.remote.id = remote;
    // The schedule is complete but switched off, so no run starts by itself and disturbs the
    // counts in the tests.
    t.schedule = model::SnapshotSchedule{.interval = 60, .weekdays = "1,3", .first_run_time = "01:00",
                                         .last_run_time = "01:00", .enable = false};
    t.source_dirs.items = {"/shared/team"};
    t.destination_dir = dst;
    auto st = mgr_->CreateTask(Context::Background(), t);
    EXPECT_TRUE(st) << st.error().message();
    return t.id;
  }

  // Names the scripts can use for ids, needed because task ids are new in each SetUp. "missing" is
  // a well-formed version-4 UUID that belongs to no task, so it passes a check of the id's form
  // and fails at the lookup.
  std::map<std::string, std::string> Vars() const {
    return {{"ada", S(ada_)}, {"mia", S(mia_)}, {"ned", S(ned_)}, {"nightly", S(nightly_)}, {"bare", S(bare_)},
            {"cloud", S(cloud_)}, {"orphan", S(orphan_)}, {"idle", S(idle_task_)}, {"missing", "0b9b3c4e-1111-4222-8333-444455556666"}};
  }

  // Plays a script of requests from the test data folder against the mounted routes. Each line
  // that comes back is one mismatch and becomes a failure of its own, so a script reports all of
  // them and the test goes on to its database checks.
  void RunFile(const std::string& name) {
    for (const auto& line : apitest::RunFileOf(fs::path(TAVIX_API_TESTDATA) / "remotebackup", name, Vars(),
                                               router_->Router()->AsHandler())) {
      ADD_FAILURE() << line;
    }
    // HasFailure covers the whole test so far, so the log is also printed when an expectation
    // before this call has failed.
    if (HasFailure()) {
      for (const auto& l : log_lines_->Lines()) std::cerr << l << "\n";
    }
  }

  // Counts rows straight from the table, soft-deleted ones included. That lets a test tell a kept
  // record (deleted_at set, count 1) from a removed one (count 0). The condition is pasted into
  // the statement as it stands, so text values need their own quotes.
  int TaskRows(const std::string& cond) {
    return std::stoi(Strings("SELECT count(*) FROM remote_backup_tasks WHERE " + cond).at(0));
  }

  Uuid ada_ = *tvorm::ParseUuid("a0a0a0a0-0000-4000-8000-000000000001");
  Uuid mia_ = *tvorm::ParseUuid("a0a0a0a0-0000-4000-8000-000000000002");
  Uuid ned_ = *tvorm::ParseUuid("a0a0a0a0-0000-4000-8000-000000000003");
  Uuid gone_ = *tvorm::ParseUuid("a0a0a0a0-0000-4000-8000-000000000004");
  Uuid idle_ = *tvorm::ParseUuid("a0a0a0a0-0000-4000-8000-000000000005");
  Uuid nightly_{}, bare_{}, cloud_{}, orphan_{}, idle_task_{};
  pellix::testing::TempDir logs_{"rb-routes-logs"};
  std::shared_ptr<pellix::logger::MemoryWriter> log_lines_ = std::make_shared<pellix::logger::MemoryWriter>();
  std::shared_ptr<FakeUsers> users_ = std::make_shared<FakeUsers>();
  std::shared_ptr<FakeRemotes> remotes_ = std::make_shared<FakeRemotes>();
  std::shared_ptr<FakeDirs> dirs_ = std::make_shared<FakeDirs>();
  std::shared_ptr<FakeReporter> events_ = std::make_shared<FakeReporter>();
  std::map<std::string, std::string> smb_;
  // Leaves room by default: 10 of 1000 used.
  StorageUsage usage_{.used = 10, .total = 1000};
  std::atomic<int> kicks_ = 0;
  // Declared before mgr_ so that it outlives the manager that was given it. It has a quiet cron
  // and a system whose time zone is unknown.
  std::shared_ptr<rb::BackupScheduleManager> calendar_ =
      rb::NewBackupScheduleManager({.log = pellix::logger::Discard(),
                                    .cron = cron::New(pellix::logger::Discard()),
                                    .system = std::make_shared<rb::rbtest::UnknownZone>()});
  std::shared_ptr<rb::TaskManager> mgr_;
  std::shared_ptr<Deps> deps_;
  std::shared_ptr<pellix::http::router::H> router_;
};

TEST_F(RemoteBackupRoutes, Tasks) {
  RunFile("tasks.txt");
}

TEST_F(RemoteBackupRoutes, CreatedRsyncTaskStoresRelativeSourceFoldersAndReportsItsEvent) {
  // The script creates its task from this remote, so the entry has to be there before the script
  // runs.
  remotes_->configs["rsync-tmp-1b2c"] = "rsync";
  RunFile("create.txt");
  auto tasks = mgr_->GetTasks(Context::Background(), {rb::WithBriefMode()});
  ASSERT_TRUE(tasks);
  auto it = std::find_if(tasks->begin(), tasks->end(), [](const auto& t) { return t.name == "Mirror"; });
  ASSERT_NE(it, tasks->end());
  EXPECT_EQ(it->source_dirs.items, std::vector<std::string>{"Team/docs"});
  EXPECT_EQ(it->remote.type, "rsync");
  EXPECT_EQ(it->user_id, ada_);
  // The event may be reported after the answer was sent, hence the wait. The ASSERT below repeats
  // the count because indexing an empty list would be undefined.
  EXPECT_TRUE(pellix::testing::Eventually([&] { return events_->Reported().size() == 1; }));
  ASSERT_EQ(events_->Reported().size(), 1u);
  EXPECT_EQ(events_->Reported()[0].first, "remoteBackupTaskCreated");
}

TEST_F(RemoteBackupRoutes, Actions) {
  RunFile("actions.txt");
}

TEST_F(RemoteBackupRoutes, CheckRefusesAFullRemote) {
  // Used equals total, so 1000 - 1000 leaves no free space. The change takes effect because
  // storage_usage reads usage_ on each call.
  usage_ = {.used = 1000, .total = 1000};
  RunFile("check_full.txt");
}

// A cloud backend whose cloud refuses the console's credentials before the run begins.
class RefusedCloud final : public rb::ExecuteFullSyncHook {
 public:
  // Reports the refusal twice, as an error event on the run's context and as the outcome. The
  // error is wrapped, so whoever answers the request must recognise kErrUnauthorized beneath the
  // "allocate version" context.
  rb::SyncOutcome FullSync(const Context&, const Context& run_ctx, model::RemoteBackupTask, const model::RemoteBackupTaskRun&,
                           const rb::SyncEventEmitter& events) override {
    const pellix::Error refused = pellix::Wrap(pellix::Error(xqs::kErrUnauthorized), "allocate version");
    events.Send(run_ctx, rb::SyncEvent{.type = std::string(rb::kSyncEventError), .err = refused});
    return rb::SyncOutcome{.reports = {}, .err = refused};
  }
};

TEST_F(RemoteBackupRoutes, ARunTheCloudRefusesIsAnsweredAsRefusedCredentials) {
  // Hooks are keyed by remote type, so this one handles the Cloud task and leaves the SMB tasks
  // alone. It must be added before the script starts the run.
  mgr_->Executor()->AddHooks({{std::string(model::kRemoteXQS), std::make_shared<RefusedCloud>()}});
  RunFile("run_refused.txt");
  // The script ends with the answer to the request, and the run's row may reach "failed" a little
  // later, so the count is polled.
  EXPECT_TRUE(pellix::testing::Eventually([&] {
    return std::stoi(Strings("SELECT count(*) FROM remote_backup_task_runs WHERE task_id = '" + S(cloud_) +
                             "' AND status = 'failed'")
                         .at(0)) == 1;
  })) << "the refused run is recorded failed";
}

TEST_F(RemoteBackupRoutes, DeletingACloudTaskKeepsItsRecordAndSignalsTheReaper) {
  RunFile("delete.txt");
  // One signal although two deletions are reported below: Nightly's row is removed outright, while
  // the cloud task's row stays, marked as deleted, for the reaper.
  EXPECT_EQ(kicks_.load(), 1);
  EXPECT_EQ(TaskRows("id = '" + S(cloud_) + "' AND deleted_at IS NOT NULL"), 1);
  EXPECT_EQ(TaskRows("id = '" + S(nightly_) + "'"), 0);
  EXPECT_TRUE(pellix::testing::Eventually([&] { return events_->Reported().size() == 2; }));
}

TEST_F(RemoteBackupRoutes, BatchDeleteGoesOnPastAFailureAndReportsNoEvent) {
  RunFile("batch.txt");
  EXPECT_EQ(TaskRows("id = '" + S(nightly_) + "'"), 1);  // the unsupported action touched nothing
  // The ids around the unknown one were deleted all the same; the cloud task is kept
  // soft-deleted and the reaper was signalled although the batch failed.
  EXPECT_EQ(TaskRows("id = '" + S(bare_) + "'"), 0);
  EXPECT_EQ(TaskRows("id = '" + S(cloud_) + "' AND deleted_at IS NOT NULL"), 1);
  EXPECT_EQ(kicks_.load(), 1);
  // A failed batch reports no deletion event.
  EXPECT_TRUE(events_->Reported().empty());
}

TEST_F(RemoteBackupRoutes, InheritanceAndOverview) {
  RunFile("inheritance.txt");
  EXPECT_EQ(kicks_.load(), 1);
}

// Serves one request and gives the status, the headers and the body.
struct Served {
  int status;
  pellix::http::Headers headers;
  std::string body;
};

class RemoteBackupReads : public RemoteBackupRoutes {
 protected:
  // Sends a request without a body straight into the router's handler, with no socket between. The
  // header has to be added before SignInFromHeader, which takes the signed-in user from it.
  Served Serve(const std::string& method, const std::string& target, const Uuid& user) {
    auto req = pellix::http::httptest::NewRequest(method, target, "");
    req.headers.Add("X-UserId", S(user));
    apitest::SignInFromHeader(req);
    pellix::http::httptest::ResponseRecorder w;
    router_->Router()->AsHandler()(w, req);
    return {w.code(), w.Header(), w.body()};
  }
  // Finds the first item with the name, whatever the order of the list, and returns a copy. A
  // missing one is recorded as a failure and gives an empty object, on which the caller's next
  // at() throws.
  static boost::json::object ByName(const boost::json::array& items, std::string_view name) {
    for (const auto& v : items) {
      if (v.at("name") == boost::json::value(name)) return v.as_object();
    }
    ADD_FAILURE() << "no item " << name;
    return {};
  }
  // Writes the row directly, past the account manager, so no credential is checked. The account
  // text is stored both as account and as remote_account, the owner is Ada and the credential is
  // empty.
  void AddAccount(const Uuid& id, const std::string& type, const std::string& account) {
    Exec("INSERT INTO remote_backup_accounts (id, created_at, updated_at, account, user_id, remote_type, remote_account, "
         "credential, status) VALUES ($1::uuid, now(), now(), $2, $3::uuid, $4, $2, '', 'active')",
         S(id), account, S(ada_), type);
  }
  void LinkAccount(const Uuid& task, const Uuid& account) {
    // A nil id leaves the task's present link as it is.
    if (account.is_nil()) return;
    Exec("UPDATE remote_backup_tasks SET remote_account_id = $1::uuid WHERE id = $2::uuid", S(account), S(task));
  }
};

TEST_F(RemoteBackupReads, AListReadsTheSMBPasswordsOnceForAllItsSMBTasks) {
  int reads = 0;
  // Looking up one configuration at a time is made a failure here, so the test fails if the list
  // falls back to one read per task.
  deps_->smb_config = [](const Context&, std::string_view name) -> pellix::Result<std::optional<model::SMBServerConfig>> {
    ADD_FAILURE() << "read on its own: " << name;
    return pellix::Failf("unexpected");
  };
  deps_->smb_passwords = [&](const Context&) -> pellix::Result<std::map<std::string, bool>> {
    ++reads;
    std::map<std::string, bool> out;
    // The value says whether a password is stored, not what it is: Nightly's "secret" gives true.
    // Bare has no entry at all, which the list has to read as a task that must sign in again.
    for (const auto& [name, pass] : smb_) out[name] = !pass.empty();
    return out;
  };
  smb_.erase("task-" + S(bare_));
  auto got = Serve("GET", "/api/v1/remote-backup/tasks", mia_);
  ASSERT_EQ(got.status, 200) << got.body;
  // One read serves four SMB tasks: Nightly, Bare, Orphan and Idle.
  EXPECT_EQ(reads, 1);
  const auto body = boost::json::parse(got.body);
  const auto& items = body.at("data").as_array();
  EXPECT_EQ(ByName(items, "Nightly").at("needReauth"), false);
  // A task whose remote is not stored must sign in again.
  EXPECT_EQ(ByName(items, "Bare").at("needReauth"), true);
}

TEST_F(RemoteBackupReads, ListDecoratesEveryTaskWithoutRoundTripsPerTask) {
  // A marker, not a password: the lookup below turns it into a timeout, an error that is not the
  // "not found" sentinel.
  smb_["task-" + S(bare_)] = "<transient>";
  deps_->smb_config = [this](const Context&, std::string_view name) -> pellix::Result<std::optional<model::SMBServerConfig>> {
    auto it = smb_.find(std::string(name));
    if (it == smb_.end()) return pellix::Fail(pellix::Error(kSMBConfigNotFound));
    if (it->second == "<transient>") return pellix::Failf("smb store: timeout");
    model::SMBServerConfig cfg;
    cfg.pass = it->second;
    return std::optional(cfg);
  };
  // Pauses the cloud task under the "remoteBackup" key. The list must pass the reason on as
  // pauseReason.
  Exec("INSERT INTO key_values (key, created_at, updated_at, value) VALUES ('xqs_backup_paused_tasks', now(), now(), $1::jsonb) "
       "ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value",
       "{\"remoteBackup\": {\"" + S(cloud_) + "\": \"xqsOwnerTransfer\"}, \"m365Backup\": {}}");
  auto got = Serve("GET", "/api/v1/remote-backup/tasks", mia_);
  // Removed before the first ASSERT, since a failed ASSERT leaves the test at once and the pause
  // would stay behind for later tests.
  Exec("DELETE FROM key_values WHERE key = 'xqs_backup_paused_tasks'");
  ASSERT_EQ(got.status, 200) << got.body;
  auto body = boost::json::parse(got.body).as_object();
  EXPECT_EQ(body.at("type"), "collection");
  // The request asks for no paging, so offset and limit are 0 while total still counts what is
  // returned.
  EXPECT_EQ(body.at("offset"), 0);
  EXPECT_EQ(body.at("limit"), 0);
  // Nightly, Bare, Cloud, Orphan and Idle: tasks whose owner is gone or deactivated are listed
  // too.
  EXPECT_EQ(body.at("total"), 5);
  const auto& items = body.at("data").as_array();
  auto nightly = ByName(items, "Nightly");
  EXPECT_EQ(nightly.at("needReauth"), false);
  // Storage usage and the restorable flag belong to cloud tasks; for an SMB task the keys are
  // absent, not null or false.
  EXPECT_FALSE(nightly.contains("storageUsage"));
  EXPECT_FALSE(nightly.contains("restorable"));
  // A failed SMB lookup other than "not found" is taken as no need to sign in again.
  EXPECT_EQ(ByName(items, "Bare").at("needReauth"), false);
  auto cloud = ByName(items, "Cloud");
  EXPECT_EQ(cloud.at("needReauth"), false);
  EXPECT_EQ(cloud.at("storageUsage"), 4096);
  EXPECT_EQ(cloud.at("restorable"), true);
  EXPECT_EQ(cloud.at("pauseReason"), "xqsOwnerTransfer");
}

TEST_F(RemoteBackupReads, ReadOfOneTaskCarriesTheDecorations) {
  auto got = Serve("GET", "/api/v1/remote-backup/tasks/" + S(bare_), ada_);
  ASSERT_EQ(got.status, 200) << got.body;
  auto data = boost::json::parse(got.body).at("data").as_object();
  EXPECT_EQ(data.at("name"), "Bare");
  EXPECT_EQ(data.at("needReauth"), true);  // no SMB configuration stored for it
  EXPECT_EQ(data.at("destinationDir"), "share/bare");
}

TEST_F(RemoteBackupReads, ErrorListIsServedAsAnAttachment) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // The run is written straight to the table, which gives it a known creation time for the file
  // name expected below.
  model::RemoteBackupTaskRun run;
  run.id = tvorm::NewUuid();
  run.task_id = nightly_;
  run.trigger = "manual";
  run.status = "failed";
  using namespace std::chrono;
  // 7 March 2026, 14:03:59. With TZ set to UTC above, it must come out as "Mar-07-2026_14-03-59"
  // in the attachment's name on any machine.
  run.created_at = model::Time(sys_days{2026y / March / 7} + hours(14) + minutes(3) + seconds(59));
  run.updated_at = run.created_at;
  {
    // The braces give the connection back before the request is served, which needs connections of
    // its own.
    auto conn = Db()->Acquire(Context::Background());
    ASSERT_TRUE(conn);
    auto st = tvorm::Insert(*conn, model::RemoteBackupTaskRunTable(), run);
    ASSERT_TRUE(st) << st.error().message();
  }
  // Error lists lie in a folder named after the run, under the manager's export_log_dir.
  fs::create_directories(logs_.path() / S(run.id));
  std::ofstream(logs_.path() / S(run.id) / "errors.csv") << "path,error\n/Team/a,denied\n";
  auto got = Serve("GET", "/api/v1/remote-backup/error-lists/" + S(run.id) + "/errors.csv", ada_);
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.body, "path,error\n/Team/a,denied\n");
  // The name offered to the client is put together from the task's name, the run's creation time
  // and the requested file: Backup_, Nightly, the time, then errors.csv.
  EXPECT_EQ(got.headers.Get("Content-Disposition"),
            "attachment; filename*=utf-8''Backup_Nightly_Mar-07-2026_14-03-59_errors.csv");
  EXPECT_EQ(got.headers.Get("Cache-Control"), "private");
  EXPECT_EQ(got.headers.Get("X-Accel-Buffering"), "no");
  // A run whose file is missing is an internal error for the client, which never sees
  // the path.
  auto missing = Serve("GET", "/api/v1/remote-backup/error-lists/" + S(run.id) + "/other.csv", ada_);
  EXPECT_EQ(missing.status, 500);
  EXPECT_EQ(missing.body.find(logs_.path().string()), std::string::npos) << missing.body;
}

TEST_F(RemoteBackupReads, AccountsListWithTasksAndTheCloudStorageAccount) {
  deps_->accounts = rb::account::NewAccountManager(
      {.db = Db(), .cfg = std::make_shared<rb::account::accounttest::NoOAuth2Apps>(), .log = pellix::logger::Discard()});
  const Uuid s3 = tvorm::NewUuid(), wasabi = tvorm::NewUuid(), drive = tvorm::NewUuid();
  // The lists below are checked by exact size, so accounts left by other tests must go first.
  Exec("DELETE FROM remote_backup_accounts");
  AddAccount(s3, "s3", "AKIA1");
  AddAccount(wasabi, "wasabi", "AKIA2");
  AddAccount(drive, "googleDrive", "ada@example.com");
  LinkAccount(nightly_, s3);

  // "%20wasabi" reaches the route as " wasabi", so the blank after the comma must be trimmed for
  // both types to match. The googleDrive account is filtered out, and Mia sees accounts that
  // belong to Ada.
  auto got = Serve("GET", "/api/v1/remote-backup/accounts?remoteTypes=s3,%20wasabi&includeTasks=true", mia_);
  ASSERT_EQ(got.status, 200) << got.body;
  auto items = boost::json::parse(got.body).at("data").as_array();
  ASSERT_EQ(items.size(), 2u);
  for (const auto& a : items) {
    EXPECT_FALSE(a.as_object().contains("credential"));
    // The list is walked without assuming an order: the s3 account carries Nightly, and the other
    // one, wasabi, has no linked task and so no "tasks" key at all, not an empty array.
    if (a.at("id") == boost::json::value(S(s3))) {
      const auto& tasks = a.at("tasks").as_array();
      ASSERT_EQ(tasks.size(), 1u);
      EXPECT_EQ(tasks[0].at("name"), "Nightly");
      // A task listed under an account comes without the sign-in decoration it has in the task
      // list.
      EXPECT_FALSE(tasks[0].as_object().contains("needReauth"));
      EXPECT_FALSE(tasks[0].as_object().contains("deleted"));
    } else {
      EXPECT_FALSE(a.as_object().contains("tasks"));
    }
  }
  // Types no account can have (not UTF-8, or with a NUL) list none of them; beside a
  // known type they change nothing.
  for (std::string types : {"%FF", "s3%00", "wasabi%00x,%C0%AF"}) {
    // PostgreSQL takes neither a NUL nor invalid UTF-8 in a text value, so a type passed on to the
    // query would turn into an error; the 200 shows it was dropped before.
    got = Serve("GET", "/api/v1/remote-backup/accounts?remoteTypes=" + types, mia_);
    ASSERT_EQ(got.status, 200) << types << " " << got.body;
    EXPECT_EQ(boost::json::parse(got.body).at("data").as_array().size(), 0u) << types << " " << got.body;
  }
  got = Serve("GET", "/api/v1/remote-backup/accounts?remoteTypes=%FF,s3", mia_);
  ASSERT_EQ(got.status, 200) << got.body;
  // The s3 account alone: the invalid type beside it neither fails the request nor widens the
  // filter.
  EXPECT_EQ(boost::json::parse(got.body).at("data").as_array().size(), 1u) << got.body;
  // "yes" is no boolean text: no tasks.
  got = Serve("GET", "/api/v1/remote-backup/accounts?remoteTypes=s3&includeTasks=yes", mia_);
  items = boost::json::parse(got.body).at("data").as_array();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_FALSE(items[0].as_object().contains("tasks"));

  // The cloud storage account: from the owner and the subscription, whoever asks.
  deps_->subscription = [](const Context&) -> pellix::Result<Subscription> { return pellix::Fail(xqs::kErrNoSubscription); };
  // Mia asks for her own accounts and still gets this one, although it belongs to Ada.
  got = Serve("GET", "/api/v1/remote-backup/accounts?remoteTypes=xqs&mine=true&includeTasks=true", mia_);
  ASSERT_EQ(got.status, 200) << got.body;
  items = boost::json::parse(got.body).at("data").as_array();
  ASSERT_EQ(items.size(), 1u);
  const auto& xqs = items[0].as_object();
  EXPECT_EQ(xqs.at("id"), boost::json::value(kXQSAccountID));
  EXPECT_EQ(xqs.at("remoteType"), "xqs");
  // The subscription lookup answers kErrNoSubscription. The account is still listed because the
  // Cloud task exists, but as expired.
  EXPECT_EQ(xqs.at("status"), "expired");
  EXPECT_EQ(xqs.at("userId"), boost::json::value(S(ada_)));
  // The address is the owner's, as SetUp built it from "ada" for the identity service.
  EXPECT_EQ(xqs.at("account"), "ada@example.com");
  // There is no row behind this account, so there is no creation time to give.
  EXPECT_FALSE(xqs.contains("createdAt"));
  ASSERT_EQ(xqs.at("tasks").as_array().size(), 1u);
  EXPECT_EQ(xqs.at("tasks").as_array()[0].at("needReauth"), false);

  // Without cloud tasks and without a subscription there is no such account.
  Exec("DELETE FROM remote_backup_tasks WHERE remote_type = 'xqs'");
  got = Serve("GET", "/api/v1/remote-backup/accounts?remoteTypes=xqs", mia_);
  // With the last cloud task deleted above and the subscription still refused, nothing is left to
  // build the account from.
  EXPECT_EQ(boost::json::parse(got.body).at("data").as_array().size(), 0u);

  // A linked account is kept; the synthesised one has no row.
  got = Serve("DELETE", "/api/v1/remote-backup/accounts/" + S(s3), mia_);
  // Mia may delete accounts as a manager, so it is Nightly's link that stops her, not her rights.
  EXPECT_EQ(got.status, 409) << got.body;
  EXPECT_EQ(boost::json::parse(got.body).at("err").at("msg"), "account has linked tasks");
  // The synthesised account's id is no version-4 UUID: no route takes it.
  got = Serve("DELETE", "/api/v1/remote-backup/accounts/" + std::string(kXQSAccountID), mia_);
  EXPECT_EQ(got.status, 404) << got.body;
  // An account that does not exist is an internal error for the client.
  got = Serve("DELETE", "/api/v1/remote-backup/accounts/" + S(tvorm::NewUuid()), mia_);
  EXPECT_EQ(got.status, 500) << got.body;
  // Ned tries before Ada on the same unlinked account. Her success right after shows that he was
  // refused for who he is and not for the state of the account.
  got = Serve("DELETE", "/api/v1/remote-backup/accounts/" + S(wasabi), ned_);
  EXPECT_EQ(got.status, 403) << got.body;
  got = Serve("DELETE", "/api/v1/remote-backup/accounts/" + S(wasabi), ada_);
  EXPECT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(Strings("SELECT count(*) FROM remote_backup_accounts WHERE id = '" + S(wasabi) + "'").at(0), "0");
  LinkAccount(nightly_, tvorm::kNilUuid);
  // Clears the links of all tasks before the accounts are removed, so that no task is left
  // pointing to a deleted row.
  Exec("UPDATE remote_backup_tasks SET remote_account_id = NULL");
  Exec("DELETE FROM remote_backup_accounts");
}

// Source folders in drives of this console: pool p1 under a host root of its own, the
// shared drives Team and Island (NFS-isolated), Ada's personal drive.
class RemoteBackupSources : public RemoteBackupReads {
 protected:
  void SetUp() override {
    RemoteBackupReads::SetUp();
    // Drive paths now resolve below the temporary folder, so the folders made here never touch the
    // machine's real drives. The root is global to the process; TearDown puts it back.
    tvpath::SetHostRoot(host_.path().string());
    tvpath::InitMultiPool(tvpath::NewServicePathDB(Db()), [] { return pellix::Result<std::string>("p1"); });
    // The pool comes before the drives, whose rows name it in storage_pool_id.
    Exec("INSERT INTO storage_pools (id, number, prefer_raid_level) VALUES ('p1', 1, 'raid1') ON CONFLICT DO NOTHING");
    for (auto [name, isolated] : {std::pair{"Team", false}, {"Island", true}}) {
      Exec("INSERT INTO shared_drives (id, created_at, updated_at, quota, type, name, on_disk_name, status, storage_pool_id, "
           "nfs_isolated) VALUES ($1::uuid, now(), now(), 0, 'shared', $2, $3, 'active', 'p1', $4) ON CONFLICT DO NOTHING",
           S(tvorm::NewUuid()), std::string(name), std::string(name), isolated);
    }
    // Replaces the bare user of the base fixture, since checking source folders needs a user name
    // and the owner flag. Any user but Ada is presented as "mia".
    deps_->user_details = [this](const Context&, const Uuid& id) -> pellix::Result<model::User> {
      model::User u;
      u.id = id;
      u.username = id == ada_ ? "ada" : "mia";
      u.is_owner = id == ada_;
      return u;
    };
    // These two folders are all that exists in the drives, so "/shared/Team/nope" has a valid
    // drive and no folder behind it.
    for (const char* dir : {"/shared/Team/docs", "/shared/Island/docs"}) {
      auto ph = drivepath::NewPathHelper("ada", dir);
      ASSERT_TRUE(ph) << ph.error().message();
      fs::create_directories(ph->FileFullPath());
    }
    // Links planted in the drive: one out of it (to a folder that exists on the console),
    // one to a folder inside it.
    auto team = drivepath::NewPathHelper("ada", "/shared/Team/docs");
    ASSERT_TRUE(team) << team.error().message();
    // The link's target really exists, so a check that merely followed the link would find a
    // folder and accept it. It has to be turned down for where it leads.
    fs::create_symlink(host_.path(), fs::path(team->FileFullPath()).parent_path() / "escape");
    // The target is relative and resolves against the folder that holds the link, so this one
    // stays inside Team.
    fs::create_symlink("docs", fs::path(team->FileFullPath()).parent_path() / "alias");
  }
  void TearDown() override {
    // The reset runs before host_ is destroyed, so later tests do not resolve paths below a folder
    // that has been removed.
    tvpath::SetHostRoot("/");
    RemoteBackupReads::TearDown();
  }
  // Creates a cloud-storage task with the folders; gives the status and the body.
  Served Create(const std::string& name, const std::string& dirs, const Uuid& user) {
    // The name and the folders are pasted into the JSON unescaped: the name must hold no quotes or
    // backslashes, and the folders must be the text of a JSON array. A destination folder is sent
    // on purpose, to show that a cloud task does not keep it.
    auto req = pellix::http::httptest::NewRequest(
        "POST", "/api/v1/remote-backup/tasks",
        "{\"name\": \"" + name + "\", \"schedule\": {\"weekdays\": \"1\"}, \"remote\": {\"type\": \"xqs\"}, "
        "\"sourceDirs\": " + dirs + ", \"destinationDir\": \"ignored\"}");
    req.headers.Add("X-UserId", S(user));
    apitest::SignInFromHeader(req);
    pellix::http::httptest::ResponseRecorder w;
    router_->Router()->AsHandler()(w, req);
    return {w.code(), w.Header(), w.body()};
  }
  // Picks the most telling text of an error answer: metadata's "error", then its "code", then the
  // general message. The body must have "err" with a "metadata" key, as at() throws on a missing
  // one, so this is for refused requests.
  static std::string ErrorText(const Served& s) {
    auto v = boost::json::parse(s.body);
    const auto& meta = v.at("err").at("metadata");
    if (meta.is_object() && meta.as_object().contains("error")) return std::string(meta.at("error").as_string());
    if (meta.is_object() && meta.as_object().contains("code")) return std::string(meta.at("code").as_string());
    return std::string(v.at("err").at("msg").as_string());
  }
  pellix::testing::TempDir host_{"rb-routes-host"};
};

TEST_F(RemoteBackupSources, FoldersAreCheckedAgainstTheDrives) {
  struct Case {
    const char* dirs;
    int status;
    const char* error;
  };
  // The wording tells two refusals apart. "invalid path, " is for a path that leads to a drive but
  // not to an acceptable folder; "invalid path: " is for one that resolves to no drive location,
  // such as the unknown Ghost or plain "/shared". In the second case one isolated folder is enough
  // to refuse the whole list, although Team/docs is fine by itself.
  const std::vector<Case> cases{
      {R"(["/shared/Team/nope"])", 400, "invalid path, /shared/Team/nope"},
      {R"(["/shared/Team/docs", "/shared/Island/docs"])", 403, "E_SRC_NFS_ISOLATED"},
      // An unknown drive does not resolve to a location.
      {R"(["/shared/Ghost/docs"])", 400, "invalid path: /shared/Ghost/docs"},
      {R"(["/shared"])", 400, "invalid path: /shared"},
      // A link planted in the drive does not make a folder outside it pass.
      {R"(["/shared/Team/escape"])", 400, "invalid path, /shared/Team/escape"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dirs);
    // Each case gets its own name, "Refused 1" to "Refused 5", so a clash of names cannot be the
    // reason for a refusal and one LIKE finds any task stored by mistake.
    auto got = Create("Refused " + std::to_string(++n), c.dirs, ada_);
    EXPECT_EQ(got.status, c.status) << got.body;
    EXPECT_EQ(ErrorText(got), c.error) << got.body;
  }
  EXPECT_EQ(TaskRows("name LIKE 'Refused%'"), 0);

  // A cloud-storage task stores no destination folder even when one is given.
  auto made = Create("Docs", R"(["/shared/Team/docs"])", ada_);
  ASSERT_EQ(made.status, 200) << made.body;
  auto data = boost::json::parse(made.body).at("data").as_object();
  EXPECT_EQ(data.at("destinationDir"), "");
  EXPECT_FALSE(data.contains("needReauth"));
  EXPECT_FALSE(data.contains("storageUsage"));
}

TEST_F(RemoteBackupSources, AnIsolatedFolderTheTaskAlreadyHadMayStay) {
  auto made = Create("Docs", R"(["/shared/Team/docs"])", ada_);
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string id(boost::json::parse(made.body).at("data").at("id").as_string());
  // The isolated folder is written straight to the row, because the route would answer 403 to it
  // as a new folder. This stands for a task that had the folder before it was isolated.
  Exec("UPDATE remote_backup_tasks SET source_dirs = '/shared/Island/docs' WHERE id = $1::uuid", id);
  // Sends a PATCH for this task as Ada and gives the status with the body, so a failed expectation
  // can show the answer.
  auto patch = [&](const std::string& body) {
    auto req = pellix::http::httptest::NewRequest("PATCH", "/api/v1/remote-backup/tasks/" + id, body);
    req.headers.Add("X-UserId", S(ada_));
    apitest::SignInFromHeader(req);
    pellix::http::httptest::ResponseRecorder w;
    router_->Router()->AsHandler()(w, req);
    return std::pair{w.code(), w.body()};
  };
  // Island/docs is already stored with the task and may stay; Team/docs is new but not isolated,
  // so the change passes.
  auto kept = patch(R"({"sourceDirs": ["/shared/Island/docs", "/shared/Team/docs"]})");
  EXPECT_EQ(kept.first, 200) << kept.second;
  // The exemption holds for the folder and not for the drive: Island/other was not among the
  // task's folders, so adding it is refused even beside one that may stay.
  auto added = patch(R"({"sourceDirs": ["/shared/Island/docs", "/shared/Island/other"]})");
  EXPECT_EQ(added.first, 403) << added.second;
}

}  // namespace
}  // namespace tavix::api::remotebackup
