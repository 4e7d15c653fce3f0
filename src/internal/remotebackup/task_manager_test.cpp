// The task manager against a real database and stand-in collaborators: creating tasks
// with the checks and undo of each step, reading one or many tasks with and without
// enrichment, and deleting tasks (hard, and soft for cloud-storage tasks).
#include "internal/remotebackup/task_manager.h"

#include <array>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>

#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/model/modeltest/modeltest.h"
#include "pellix/testing/eventually.h"
#include "internal/model/user.h"
#include "internal/remotebackup/destination.h"
#include "internal/remotebackup/errors.h"
#include "internal/remotebackup/executor.h"
#include "internal/remotebackup/fakes_test.h"
#include "internal/remotebackup/schedule.h"
#include "internal/remotebackup/testing/quiet_options.h"
#include "internal/xqsbackup/paused.h"
#include "pellix/testing/gate.h"
#include "pellix/testing/join_guard.h"
#include "pkg/tvorm/orm.h"
#include "settings_backups.pb.h"

namespace tavix::remotebackup {
namespace {

using pellix::Context;
using pellix::Status;

class FakeSchedules final : public ScheduleManager {
 public:
  Status ApplySchedule(const Uuid& id, const SnapshotSchedule& s) override {
    std::lock_guard l(mu);
    applied.emplace_back(id, s);
    // An enabled schedule adds the id and a disabled one removes it. Since jobs is a set, applying
    // the same state twice changes nothing, so an undo that applies the stored schedule again
    // simply restores the entry.
    if (s.enable)
      jobs.insert(id);
    else
      jobs.erase(id);
    return pellix::Ok();
  }
  void UpdateNextRunTime(std::span<RemoteBackupTask> tasks) override {
    for (auto& t : tasks) {
      // A task without a job keeps the time it came with. A read that returns the value of next
      // therefore shows both that the task has a job and that the manager asked for the next run
      // time, while a brief list keeps kZeroTime.
      if (jobs.contains(t.id)) t.next_task_run_time = next;
    }
  }
  std::mutex mu;
  std::vector<std::pair<Uuid, SnapshotSchedule>> applied;
  std::set<Uuid> jobs;
  // Taken once when the fake is built, so tests can compare for equality instead of allowing for a
  // moving clock.
  model::Time next = tvorm::Now() + std::chrono::hours(1);
};

// Remote configurations reduced to a map from name to type. Creating, updating and deleting change
// that map at once and hand back an undo, so a test sees a missed rollback as a leftover or
// missing entry. The undo functions hold this, so the fake has to outlive them.
class FakeRemotes final : public RemoteConfigManager {
 public:
  pellix::Result<CreatedRemote> CreateStaticRemote(const Context&, const Uuid& task_id, std::string_view name) override {
    auto it = configs.find(std::string(name));
    // The tests plant no configuration under an empty name, so a task drafted with remote id ""
    // cannot be created through this call. That is how the xqs test shows that such a task needs
    // no configuration.
    if (it == configs.end()) return pellix::Failf("remote {}: type not supported", name);
    return Make(task_id, it->second);
  }
  pellix::Result<CreatedRemote> CreateStaticLocalRemote(const Context&, const Uuid& task_id, const Uuid&) override {
    // The type is fixed to local and whatever the task's name held before is overwritten. After a
    // switch from smb to local, configs therefore holds "local" under the same task name.
    return Make(task_id, std::string(model::kRemoteLocal));
  }
  pellix::Result<RemoteBackupRemote> GetRemote(const Context&, std::string_view name) override {
    auto it = configs.find(std::string(name));
    if (it == configs.end()) return pellix::Failf("remote {} not found", name);
    RemoteBackupRemote r;
    r.type = it->second;
    r.id = std::string(name);
    r.ip = "10.0.0.9";
    return r;
  }
  // Copies the type of one configuration onto another and leaves the source in place; removing a
  // temporary source is a separate DeleteRemote call. The log entry reads "target<-source", which
  // lets tests tell a copy from a newly made remote.
  pellix::Result<rollback::Fn> UpdateRemote(const Context&, std::string_view name, std::string_view from) override {
    updated.push_back(std::string(name) + "<-" + std::string(from));
    // Read before the overwrite on the next line and captured by value, so the undo puts back the
    // type that was there before the copy.
    auto old = configs[std::string(name)];
    configs[std::string(name)] = configs[std::string(from)];
    return rollback::Fn([this, n = std::string(name), old] {
      configs[n] = old;
      return pellix::Ok();
    });
  }
  std::vector<std::string> updated;
  pellix::Result<rollback::Fn> DeleteRemote(const Context&, std::string_view name) override {
    // Recorded before the refusal check, so deleted lists attempts, including those that fail.
    deleted.push_back(std::string(name));
    // Two ways to refuse: fail_delete hits all names, refuse just the listed ones, for tests where
    // one deletion out of several fails. A refusal returns before configs is touched, so the entry
    // is still there afterwards.
    if (fail_delete || refuse.contains(std::string(name))) return pellix::Failf("rclone: delete {} refused", name);
    auto it = configs.find(std::string(name));
    // Deleting a name that is not stored succeeds and its undo does nothing; it must not bring
    // back an entry that never existed.
    if (it == configs.end()) return rollback::Fn([] { return pellix::Ok(); });
    auto type = it->second;
    configs.erase(it);
    return rollback::Fn([this, n = std::string(name), type] {
      configs[n] = type;
      return pellix::Ok();
    });
  }
  // Both creation calls end here. The configuration is stored under TaskRemoteName of the task,
  // not under the name it was copied from, and the undo erases that entry, which is what the
  // "remote not undone" checks look for.
  pellix::Result<CreatedRemote> Make(const Uuid& task_id, std::string type) {
    const std::string name = TaskRemoteName(task_id);
    configs[name] = type;
    RemoteBackupRemote r;
    r.type = type;
    r.id = name;
    r.ip = "10.0.0.9";
    r.username = "backup";
    return CreatedRemote{r, [this, name] {
                           configs.erase(name);
                           return pellix::Ok();
                         }};
  }
  std::map<std::string, std::string> configs;  // name -> type
  std::vector<std::string> deleted;
  bool fail_delete = false;
  std::set<std::string> refuse;  // names whose deletion fails
};

class FakeLocal final : public LocalServerManager {
 public:
  Status CheckLocalSrcDstOverlap(const Context&, const Uuid&, const std::vector<std::string>& srcs,
                                 std::string_view dst) override {
    for (const auto& s : srcs) {
      // The comparison is by characters. With the drafted sources "/personal/abc" and
      // "/shared/team", the destination "/shared/team/backup" overlaps, while "locked/x" and
      // "wormdrive/x" start with neither and pass on to the drive checks. The first matching
      // source is the one named in the message.
      if (dst.starts_with(s)) {
        return pellix::Fail(pellix::Error(
            kErrSrcDstOverlap, fmt::format("{}: source \"{}\" overlaps with destination", kErrSrcDstOverlap.text(), s)));
      }
    }
    return pellix::Ok();
  }
};

// Folders exist here only as "remote:path" keys in existing, without parents or content. A test
// plants a key to make a folder present, and the remote in the key matters: the same path under
// another configuration counts as a different folder.
class FakeDirs final : public DirOperator {
 public:
  pellix::Result<std::vector<std::string>> ListDir(const Context&, std::string_view remote, std::string_view dir) override {
    // Logged before the lookup, so probes of missing folders are recorded too. Tests use the list
    // to prove that a destination was probed, or that it was not.
    listed.push_back(std::string(remote) + ":" + std::string(dir));
    if (existing.contains(std::string(remote) + ":" + std::string(dir))) return std::vector<std::string>{"a.txt"};
    // The sentinel arrives wrapped in another error, so the manager has to recognise a missing
    // folder by kind and not by comparing the error directly. A missing folder is the good outcome
    // when a new destination is checked.
    return pellix::Fail(pellix::Wrap(pellix::Error(kErrDirNotFound), "list"));
  }
  Status MoveDir(const Context&, std::string_view remote, std::string_view from, std::string_view to) override {
    const std::string r(remote);
    // The move swaps the two keys without looking whether the old one existed. Deciding whether
    // there is anything to move, and whether the target is taken, is left to the manager, and
    // moved shows what it decided. The log omits the remote.
    existing.erase(r + ":" + std::string(from));
    existing.insert(r + ":" + std::string(to));
    moved.push_back(std::string(from) + "->" + std::string(to));
    return pellix::Ok();
  }
  std::set<std::string> existing;
  std::vector<std::string> listed, moved;
};

class FakeSystem final : public SystemManager {
 public:
  std::string ConsoleName() const override { return name; }
  // Public so that a test can rename the console in the middle of a scenario. The manager puts
  // this value in place of {consoleName}, and it is also the prefix of a task's final folder, as
  // in "Office_" followed by the task name.
  std::string name = "Office";
};

// The identity service, kept apart from the users table in the database. Erasing an entry here
// makes a user unavailable to enrichment while the database row and the user's tasks remain.
class FakeUsers final : public UserDirectory {
 public:
  pellix::Result<model::TavosUser> GetUser(std::string_view id) const override {
    auto it = users.find(std::string(id));
    if (it == users.end()) return pellix::Failf("identity service: user {} unavailable", id);
    return it->second;
  }
  std::map<std::string, model::TavosUser> users;
};

// Drive checks driven by the first path segment alone: "locked/x" is refused because of "locked",
// and a segment listed in worm is refused unless destination data is kept.
class FakeDrives final : public DestinationDriveChecker {
 public:
  Status ValidateDestinationDriveStatus(const Context&, std::string_view dst, const Uuid&) override {
    if (FirstPathSegment(dst) == "locked") return pellix::Fail(kErrDstDriveLocked);
    return pellix::Ok();
  }
  Status ValidateLocalWormDestination(const Context&, std::string_view dst, bool keep) override {
    if (!keep && worm.contains(FirstPathSegment(dst))) return pellix::Fail(kErrWormOverwriteNotAllowed);
    return pellix::Ok();
  }
  std::set<std::string> worm;
};

// Executor that runs nothing: it notes which tasks were stopped, pushed or reported as finished
// and succeeds at once. Because it writes no run rows, tests that need a run insert one
// themselves.
class FakeExecutor final : public RunExecutor {
 public:
  Status Stop(const Context&, const RemoteBackupTask& t) override {
    stopped.push_back(t.id);
    return pellix::Ok();
  }
  Status StopAndWait(const Context&, const pellix::Error&, const RemoteBackupTask& t) override {
    stopped.push_back(t.id);
    return pellix::Ok();
  }
  std::optional<SyncStats> RunStats(const Uuid& task_id, const Uuid& run_id) const override {
    auto it = stats.find(task_id);
    // Numbers are given only if the run id matches as well as the task id, so the progress of one
    // run cannot be attached to another run of the same task.
    if (it == stats.end() || it->second.first != run_id) return std::nullopt;
    return it->second.second;
  }
  void DispatchRunFinished(const RemoteBackupTask& t, const RemoteBackupTaskRun& r) override { finished.emplace_back(t.id, r); }
  void SyncXQSConfig(const Uuid& id) override { synced.push_back(id); }
  std::vector<Uuid> stopped, synced;
  std::vector<std::pair<Uuid, RemoteBackupTaskRun>> finished;
  std::map<Uuid, std::pair<Uuid, SyncStats>> stats;
};

// Base of the other fixtures: one manager over the real database, with shared fakes that the test
// can inspect and change while the manager uses them. Derived fixtures take Options, replace some
// collaborators and build their own manager.
class TaskManagerTest : public model::modeltest::MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    // Each test sees its own tasks, runs, owners and paused list only: the manager reads
    // every task row, and the owners of other tests' tasks are unknown to this one's users.
    ExecScript("TRUNCATE remote_backup_tasks, remote_backup_task_runs, users CASCADE");
    // The paused list is a value in key_values, which the truncation above does not reach, so it
    // has to be removed separately or a pause would carry over into the next test.
    Exec("DELETE FROM key_values WHERE key = $1", std::string(xqsbackup::kPausedTasksKey));
    // Default temporary configuration used by Draft. A successful creation removes it, so a test
    // that makes a second task from it has to plant it again first.
    remotes->configs["tmp-abc"] = "smb";
    mgr = NewTaskManager(Options());
    owner = AddUser("Ada");
  }
  TaskManagerOptions Options() {
    TaskManagerOptions o{.log = pellix::logger::Discard(),
                         .db = Db(),
                         .users = users,
                         .schedules = schedules,
                         .remotes = remotes,
                         .local = local,
                         .system = sys,
                         .dirs = dirs,
                         .drives = drives,
                         .executor = executor};
    rbtest::QuietCollaborators(o);
    return o;
  }
  // Registers one user in two places under the same id: a row in the database and an entry in the
  // identity service. Only the identity entry is given the first name, so a first name in
  // created_by proves that enrichment asked that service.
  Uuid AddUser(std::string first_name) {
    model::User u;
    u.id = tvorm::NewUuid();
    u.username = "u" + tvorm::ToString(u.id).substr(0, 8);
    auto conn = Db()->Acquire(ctx);
    EXPECT_TRUE(conn);
    auto st = tvorm::Insert(*conn, model::UserTable(), u);
    EXPECT_TRUE(st) << st.error().message();
    model::TavosUser tu;
    tu.id = u.id;
    tu.username = u.username;
    tu.first_name = std::move(first_name);
    users->users[tvorm::ToString(u.id)] = tu;
    return u.id;
  }
  // Base, a dash and the first eight characters of a new UUID, giving names like "Daily-1a2b3c4d".
  // Task names have to differ, since creating a second task with the same name is a conflict.
  static std::string UniqueName(std::string_view base) {
    return std::string(base) + "-" + tvorm::ToString(tvorm::NewUuid()).substr(0, 8);
  }
  // Builds a task without storing it. The remote id names the configuration to copy from; pass ""
  // for types that take none, such as local and xqs. The destination keeps its {consoleName}
  // placeholder, which the manager resolves on creation and on reads.
  RemoteBackupTask Draft(std::string type, std::string remote_id = "tmp-abc") {
    RemoteBackupTask t;
    t.id = tvorm::NewUuid();
    t.name = UniqueName("Daily");
    t.user_id = owner;
    t.remote.type = std::move(type);
    t.remote.id = std::move(remote_id);
    // The schedule is enabled on purpose: the tests on failed creation, deletion and pausing
    // depend on a created task having a calendar job to begin with.
    t.schedule =
        SnapshotSchedule{.interval = 0, .weekdays = "1,3", .first_run_time = "01:00", .last_run_time = "01:00", .enable = true};
    t.source_dirs.items = {"/personal/abc", "/shared/team"};
    t.destination_dir = "share/Tavix Drive_{consoleName}";
    return t;
  }
  // The query has to return at least one row, because at(0) throws on an empty result. A count(*)
  // without grouping returns exactly one.
  int Count(const std::string& sql) { return std::stoi(Strings(sql).at(0)); }
  int TaskRows(const Uuid& id) {
    return Count("SELECT count(*) FROM remote_backup_tasks WHERE id = '" + tvorm::ToString(id) + "'");
  }
  int RunRows(const Uuid& id) {
    return Count("SELECT count(*) FROM remote_backup_task_runs WHERE task_id = '" + tvorm::ToString(id) + "'");
  }
  bool ScheduledNow(const Uuid& id) { return schedules->jobs.contains(id); }

  Context ctx = Context::Background();
  std::shared_ptr<FakeSchedules> schedules = std::make_shared<FakeSchedules>();
  std::shared_ptr<FakeRemotes> remotes = std::make_shared<FakeRemotes>();
  std::shared_ptr<FakeLocal> local = std::make_shared<FakeLocal>();
  std::shared_ptr<FakeDirs> dirs = std::make_shared<FakeDirs>();
  std::shared_ptr<FakeSystem> sys = std::make_shared<FakeSystem>();
  std::shared_ptr<FakeUsers> users = std::make_shared<FakeUsers>();
  std::shared_ptr<FakeDrives> drives = std::make_shared<FakeDrives>();
  std::shared_ptr<FakeExecutor> executor = std::make_shared<FakeExecutor>();
  std::shared_ptr<TaskManager> mgr;
  Uuid owner{};
};

TEST_F(TaskManagerTest, CreatedTaskIsStoredAndReadBackEnriched) {
  auto t = Draft("smb");
  ASSERT_TRUE(mgr->CreateTask(ctx, t));
  // CreateTask writes its results back into the caller's task. The draft went in with remote id
  // "tmp-abc" and comes out with the name of the task's own configuration, the resolved
  // destination, the creator and the next run time.
  EXPECT_EQ(t.remote.id, TaskRemoteName(t.id));
  EXPECT_EQ(t.remote.type, "smb");
  EXPECT_EQ(t.destination_dir, "share/Tavix Drive_Office");
  EXPECT_EQ(t.created_by.id, owner);
  EXPECT_EQ(t.created_by.first_name, "Ada");
  EXPECT_TRUE(ScheduledNow(t.id));
  EXPECT_EQ(t.next_task_run_time, schedules->next);
  // The destination was probed under the given configuration, at the final folder.
  ASSERT_EQ(dirs->listed.size(), 1u);
  // The probed path is made of the resolved destination, then the console name, an underscore and
  // the task name. The prefix "tmp-abc:" shows that the probe ran while the temporary
  // configuration still existed, so it has to come before that configuration is removed.
  EXPECT_EQ(dirs->listed[0], "tmp-abc:share/Tavix Drive_Office/Office_" + t.name);
  // The temporary configuration is gone, the task's own stays.
  EXPECT_FALSE(remotes->configs.contains("tmp-abc"));
  EXPECT_TRUE(remotes->configs.contains(TaskRemoteName(t.id)));

  auto got = mgr->GetTask(ctx, t.id);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->name, t.name);
  EXPECT_EQ(got->destination_dir, "share/Tavix Drive_Office");
  EXPECT_EQ(got->remote.id, TaskRemoteName(t.id));
  EXPECT_EQ(got->source_dirs.items, t.source_dirs.items);
  EXPECT_EQ(got->created_by.first_name, "Ada");
  // The raw read shows what the row holds: the placeholder, not "Office". Storing the resolved
  // text instead would freeze the destination at the console name of the day of creation.
  auto raw = mgr->GetTask(ctx, t.id, {WithRawDestination()});
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->destination_dir, "share/Tavix Drive_{consoleName}");
}

TEST_F(TaskManagerTest, DuplicateNameIsConflictAndUndoesEarlierSteps) {
  auto first = Draft("smb");
  ASSERT_TRUE(mgr->CreateTask(ctx, first));
  // The first creation used up the temporary configuration. It is put back so that the second
  // creation can get as far as the name conflict instead of failing on a missing remote.
  remotes->configs["tmp-abc"] = "smb";
  auto second = Draft("smb");
  second.name = first.name;
  auto st = mgr->CreateTask(ctx, second);
  ASSERT_FALSE(st);
  EXPECT_TRUE(pellix::Is(st.error(), kErrConflictTaskName)) << st.error().message();
  // The name conflict is the last thing to go wrong here, after a remote could already have been
  // made. No row, no configuration of its own and no job may remain for the second task.
  EXPECT_EQ(TaskRows(second.id), 0);
  EXPECT_FALSE(remotes->configs.contains(TaskRemoteName(second.id)));
  EXPECT_TRUE(remotes->configs.contains("tmp-abc"));  // not consumed by a failed creation
  // The failed task keeps no calendar job; the first task keeps its own.
  EXPECT_FALSE(ScheduledNow(second.id));
  EXPECT_TRUE(ScheduledNow(first.id));
}

TEST_F(TaskManagerTest, NilIdFailsBeforeAnything) {
  auto t = Draft("smb");
  t.id = tvorm::kNilUuid;
  auto st = mgr->CreateTask(ctx, t);
  ASSERT_FALSE(st);
  EXPECT_TRUE(pellix::Is(st.error(), kErrInvalidTaskID));
  // The prefix names the step that refused the id. The empty applied list below shows that the
  // schedule manager was not called, and the single configuration left is the planted "tmp-abc",
  // so no remote was made either.
  EXPECT_EQ(st.error().message(), "apply schedule err: invalid task ID");
  EXPECT_TRUE(schedules->applied.empty());
  EXPECT_EQ(remotes->configs.size(), 1u);
}

// One row per creation check: edit turns a valid draft into the case, and want is the expected
// sentinel. Failed cases must leave neither a row nor a configuration, whichever step refused
// them.
TEST_F(TaskManagerTest, CreationChecksTable) {
  struct Case {
    std::string name;
    std::function<void(RemoteBackupTask&)> edit;
    const pellix::Sentinel* want;  // null: created
  };
  const std::vector<Case> cases{
      {"local destination inside a source",
       [](RemoteBackupTask& t) {
         t.remote.type = "local";
         t.remote.id.clear();
         t.destination_dir = "/shared/team/backup";
       },
       &kErrSrcDstOverlap},
      {"local destination drive locked",
       [](RemoteBackupTask& t) {
         t.remote.type = "local";
         t.remote.id.clear();
         t.destination_dir = "locked/x";
       },
       &kErrDstDriveLocked},
      {"mirror onto a write-once drive",
       [](RemoteBackupTask& t) {
         t.remote.type = "local";
         t.remote.id.clear();
         t.destination_dir = "wormdrive/x";
       },
       &kErrWormOverwriteNotAllowed},
      {"keep data on a write-once drive",
       [](RemoteBackupTask& t) {
         // Same drive and folder as the case before; the only difference is keep_destination_data
         // below. Together the two rows show that the drive refuses mirroring, not backups as
         // such.
         t.remote.type = "local";
         t.remote.id.clear();
         t.destination_dir = "wormdrive/x";
         t.keep_destination_data = true;
       },
       nullptr},
      {"destination leaving the remote's root",
       [](RemoteBackupTask& t) { t.destination_dir = "share/../../etc"; },
       &kErrInvalidRemote},
      {"destination that is only a parent",
       [](RemoteBackupTask& t) { t.destination_dir = ".."; },
       &kErrInvalidRemote},
      {"final folder exists already",
       [this](RemoteBackupTask& t) {
         // A plain "share" makes the final folder "share/Office_" plus the task name, which the
         // next line plants under "tmp-abc". The name is known only once the draft exists, hence
         // the planting inside edit.
         t.destination_dir = "share";
         dirs->existing.insert("tmp-abc:share/Office_" + t.name);
       },
       &kErrDestinationConflict},
  };
  drives->worm.insert("wormdrive");
  for (const auto& c : cases) {
    // Planted anew for each case, since a case that succeeds may consume it and the next one must
    // start from the same state.
    remotes->configs["tmp-abc"] = "smb";
    auto t = Draft("smb");
    // The edit runs after Draft, so a case overrides the defaults. Local cases also clear the
    // remote id, since a local task has no configuration to copy from.
    c.edit(t);
    const auto before = remotes->configs;
    auto st = mgr->CreateTask(ctx, t);
    if (c.want == nullptr) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().message();
      EXPECT_EQ(TaskRows(t.id), 1) << c.name;
      continue;
    }
    ASSERT_FALSE(st) << c.name;
    EXPECT_TRUE(pellix::Is(st.error(), *c.want)) << c.name << ": " << st.error().message();
    EXPECT_EQ(TaskRows(t.id), 0) << c.name;
    EXPECT_FALSE(remotes->configs.contains(TaskRemoteName(t.id))) << c.name << ": remote not undone";
  }
}

TEST_F(TaskManagerTest, OverlapIsCheckedBeforeAnyRemoteExists) {
  auto t = Draft("local", "");
  t.destination_dir = "/personal/abc/inside";
  auto st = mgr->CreateTask(ctx, t);
  ASSERT_FALSE(st);
  // The message is compared in full: the overlap error reaches the caller without an added prefix,
  // and it names the source that matched, "/personal/abc", for the destination
  // "/personal/abc/inside".
  EXPECT_EQ(st.error().message(), "source and destination paths overlap: source \"/personal/abc\" overlaps with destination");
  EXPECT_FALSE(remotes->configs.contains(TaskRemoteName(t.id)));
}

TEST_F(TaskManagerTest, ConflictMessageNamesTheFolderAndRsyncIsNeverProbed) {
  auto t = Draft("smb");
  t.destination_dir = "share";
  dirs->existing.insert("tmp-abc:share/Office_" + t.name);
  auto st = mgr->CreateTask(ctx, t);
  ASSERT_FALSE(st);
  // The message gives the final folder and not just the configured "share", as the final folder is
  // the one that is taken.
  EXPECT_EQ(st.error().message(), "destination conflict: share/Office_" + t.name);

  remotes->configs["tmp-rs"] = "rsync";
  auto r = Draft("rsync", "tmp-rs");
  r.destination_dir = "share";
  // The smb attempt above left a probe in the list. Clearing it means that an entry found after
  // the rsync creation could come only from that creation.
  dirs->listed.clear();
  ASSERT_TRUE(mgr->CreateTask(ctx, r));
  EXPECT_TRUE(dirs->listed.empty());
}

TEST_F(TaskManagerTest, AnotherTasksConfigurationIsCopiedAndKept) {
  auto first = Draft("smb");
  ASSERT_TRUE(mgr->CreateTask(ctx, first));
  // Here the source is the first task's own configuration, not a temporary one. It has to be
  // copied and left alone, or creating the second task would cut the first off from its
  // destination.
  auto second = Draft("smb", TaskRemoteName(first.id));
  ASSERT_TRUE(mgr->CreateTask(ctx, second));
  EXPECT_TRUE(remotes->configs.contains(TaskRemoteName(first.id)));
  EXPECT_TRUE(remotes->configs.contains(TaskRemoteName(second.id)));
}

TEST_F(TaskManagerTest, CloudStorageTaskNeedsNoConfigurationAndIsPushed) {
  auto t = Draft("xqs", "");
  ASSERT_TRUE(mgr->CreateTask(ctx, t));
  EXPECT_EQ(t.remote.type, "xqs");
  // The task carries the usual remote name although no configuration is stored under it, so code
  // that finds an id here must not assume that a lookup of it succeeds.
  EXPECT_EQ(t.remote.id, TaskRemoteName(t.id));
  EXPECT_FALSE(remotes->configs.contains(TaskRemoteName(t.id)));
  EXPECT_EQ(executor->synced, std::vector<Uuid>{t.id});
  EXPECT_TRUE(dirs->listed.empty());
}

TEST_F(TaskManagerTest, ReadingMissingTaskIsNotFound) {
  auto got = mgr->GetTask(ctx, tvorm::NewUuid());
  ASSERT_FALSE(got);
  EXPECT_TRUE(pellix::Is(got.error(), pellix::kNotFound));
  EXPECT_EQ(got.error().message(), "task: not found");
}

TEST_F(TaskManagerTest, BriefModeAndLists) {
  auto t = Draft("smb");
  ASSERT_TRUE(mgr->CreateTask(ctx, t));
  // The run row is written directly because the fake executor stores none. It makes last_task_run
  // available, so that its absence from the brief read below is a result of the mode and not of
  // missing data.
  Exec(
      "INSERT INTO remote_backup_task_runs (id, created_at, updated_at, trigger, status, error_codes, task_id) "
      "VALUES (gen_random_uuid(), now(), now(), 'manual', 'in-progress', '', $1::uuid)",
      tvorm::ToString(t.id));
  // Brief mode differs between the two reads. GetTask leaves out the last run and the creator
  // altogether, while GetTasks still has what loading the rows brings along and drops only the
  // identity data, the next run time and the live progress.
  auto brief = mgr->GetTask(ctx, t.id, {WithBriefMode()});
  ASSERT_TRUE(brief);
  EXPECT_FALSE(brief->last_task_run.has_value());
  EXPECT_EQ(brief->created_by.id, tvorm::kNilUuid);

  auto list = mgr->GetTasks(ctx, {WithBriefMode(), WithTaskIDs({t.id})});
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_TRUE((*list)[0].last_task_run.has_value());      // from the load hooks
  EXPECT_EQ((*list)[0].created_by.id, owner);             // from the load hooks
  EXPECT_TRUE((*list)[0].created_by.first_name.empty());  // not merged with the identity service
  EXPECT_EQ((*list)[0].next_task_run_time, model::kZeroTime);
  EXPECT_FALSE((*list)[0].last_task_run->progress.has_value());

  // Full mode: the executing run's live progress.
  executor->stats[t.id] = {(*list)[0].last_task_run->id,
                           SyncStats{.eta = std::chrono::seconds(90), .progress = 40, .current_item = "a/b.txt"}};
  auto full = mgr->GetTasks(ctx, {WithTaskIDs({t.id})});
  ASSERT_TRUE(full);
  ASSERT_EQ(full->size(), 1u);
  const auto& run = *(*full)[0].last_task_run;
  ASSERT_TRUE(run.progress.has_value());
  EXPECT_EQ(run.progress->progress, 40);
  ASSERT_TRUE(run.progress->eta.has_value());
  // The executor's plain numbers are converted on the way: 90 seconds become the value of an eta
  // object, and the single current_item string becomes a list with one named entry.
  EXPECT_EQ(run.progress->eta->value, std::chrono::seconds(90));
  ASSERT_EQ(run.progress->current_items.size(), 1u);
  EXPECT_EQ(run.progress->current_items[0].name, "a/b.txt");
  EXPECT_EQ((*full)[0].next_task_run_time, schedules->next);
}

TEST_F(TaskManagerTest, ListFiltersAndUnavailableCreator) {
  const Uuid other = AddUser("Bob");
  auto a = Draft("smb");
  ASSERT_TRUE(mgr->CreateTask(ctx, a));
  remotes->configs["tmp-abc"] = "smb";
  auto b = Draft("smb");
  // Draft assigns the fixture's owner, so the second user has to be set before creation for the
  // user filter to have something to separate.
  b.user_id = other;
  ASSERT_TRUE(mgr->CreateTask(ctx, b));

  auto mine = mgr->GetTasks(ctx, {WithUserID(other)});
  ASSERT_TRUE(mine) << mine.error().message();
  ASSERT_EQ(mine->size(), 1u);
  EXPECT_EQ((*mine)[0].id, b.id);
  EXPECT_EQ((*mine)[0].created_by.first_name, "Bob");
  EXPECT_EQ((*mine)[0].destination_dir, "share/Tavix Drive_Office");

  auto both = mgr->GetTasks(ctx, {WithTaskIDs({a.id, b.id}), WithRawDestination()});
  ASSERT_TRUE(both);
  EXPECT_EQ(both->size(), 2u);
  for (const auto& t : *both) EXPECT_EQ(t.destination_dir, "share/Tavix Drive_{consoleName}");

  // Only Bob becomes unavailable, yet the list that holds Ada's task too is expected to fail as a
  // whole. A list is not shortened silently when a creator cannot be resolved.
  users->users.erase(tvorm::ToString(other));
  auto failed = mgr->GetTasks(ctx, {WithTaskIDs({a.id, b.id})});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(pellix::Is(failed.error(), kErrFailedToGetUserData));
  // Brief reads do not ask the identity service.
  EXPECT_TRUE(mgr->GetTasks(ctx, {WithBriefMode(), WithTaskIDs({a.id, b.id})}));
}

TEST_F(TaskManagerTest, HardDeleteTakesItsRunsAndStopsTheRun) {
  auto t = Draft("smb");
  ASSERT_TRUE(mgr->CreateTask(ctx, t));
  remotes->configs["tmp-other"] = "smb";
  auto other = Draft("smb", "tmp-other");
  ASSERT_TRUE(mgr->CreateTask(ctx, other));
  // The first id appears twice on purpose: two runs for the task to be deleted and one for the
  // other. After the deletion the counts have to be 0 and 1, so a delete without the right task
  // filter is caught.
  for (const auto& id : {t.id, t.id, other.id}) {
    Exec(
        "INSERT INTO remote_backup_task_runs (id, created_at, updated_at, trigger, status, error_codes, task_id) "
        "VALUES (gen_random_uuid(), now(), now(), 'manual', 'succeeded', '', $1::uuid)",
        tvorm::ToString(id));
  }
  ASSERT_TRUE(mgr->DeleteTask(ctx, t.id));
  EXPECT_EQ(TaskRows(t.id), 0);
  EXPECT_EQ(RunRows(t.id), 0);
  EXPECT_EQ(RunRows(other.id), 1);
  EXPECT_FALSE(ScheduledNow(t.id));
  EXPECT_FALSE(remotes->configs.contains(TaskRemoteName(t.id)));
  EXPECT_EQ(executor->stopped, std::vector<Uuid>{t.id});
  // After a hard delete there is no row left to find, so a second attempt is an error. A
  // cloud-storage task behaves differently and accepts a repeated delete.
  auto again = mgr->DeleteTask(ctx, t.id);
  ASSERT_FALSE(again);
  EXPECT_TRUE(pellix::Is(again.error(), pellix::kNotFound));
}

TEST_F(TaskManagerTest, FailedRemoteDeletionPutsTheScheduleBack) {
  auto t = Draft("smb");
  ASSERT_TRUE(mgr->CreateTask(ctx, t));
  remotes->fail_delete = true;
  auto st = mgr->DeleteTask(ctx, t.id);
  ASSERT_FALSE(st);
  // The refusal comes through word for word, without a prefix. Since the row is still there and
  // the job is back, the caller can simply try the deletion again.
  EXPECT_EQ(st.error().message(), "rclone: delete " + TaskRemoteName(t.id) + " refused");
  EXPECT_EQ(TaskRows(t.id), 1);
  EXPECT_TRUE(ScheduledNow(t.id));  // the stored, enabled schedule is applied again
}

TEST_F(TaskManagerTest, CloudStorageTaskIsSoftDeletedOnce) {
  auto t = Draft("xqs", "");
  ASSERT_TRUE(mgr->CreateTask(ctx, t));
  ASSERT_TRUE(mgr->DeleteTask(ctx, t.id));
  EXPECT_EQ(TaskRows(t.id), 1);
  // Nothing has run, so this single row is the marker written by the deletion itself, with trigger
  // "wipe" and status "deleted". The same marker is handed to the executor as a finished run.
  EXPECT_EQ(RunRows(t.id), 1);
  ASSERT_EQ(executor->finished.size(), 1u);
  const auto& marker = executor->finished[0].second;
  EXPECT_EQ(marker.status, "deleted");
  EXPECT_EQ(marker.trigger, "wipe");
  EXPECT_EQ(executor->stopped, std::vector<Uuid>{t.id});

  // A soft-deleted task stays readable. Callers have to look at deleted_at to tell it from a live
  // one, and its last run is the deletion marker.
  auto got = mgr->GetTask(ctx, t.id);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_TRUE(got->deleted_at.has_value());
  ASSERT_TRUE(got->last_task_run.has_value());
  EXPECT_EQ(got->last_task_run->id, marker.id);
  EXPECT_EQ(got->last_task_run->status, "deleted");

  // Deleting again succeeds but adds no second marker and reports nothing more, so a repeated
  // request has no further effect.
  ASSERT_TRUE(mgr->DeleteTask(ctx, t.id));
  EXPECT_EQ(RunRows(t.id), 1);
  EXPECT_EQ(executor->finished.size(), 1u);
}

// Adds helpers for changing stored tasks. Besides the patch tests it serves as the base of the
// console rename and run fixtures.
class PatchTest : public TaskManagerTest {
 protected:
  // Plants a temporary configuration named after the type before creating, so a test may call it
  // repeatedly without replanting "tmp-abc". An xqs task gets no remote id. A failed creation is
  // reported but the task is still returned.
  RemoteBackupTask Created(std::string type) {
    const std::string tmp = "tmp-" + type;
    remotes->configs[tmp] = type;
    auto t = Draft(type, type == "xqs" ? "" : tmp);
    auto st = mgr->CreateTask(ctx, t);
    EXPECT_TRUE(st) << st.error().message();
    return t;
  }
  // Describes the remote part of an update in one of two ways: by type alone, as for "local", or
  // by the id of an existing configuration with the type left empty.
  static RemoteBackupRemote Remote(std::string type, std::string id = "") {
    RemoteBackupRemote r;
    r.type = std::move(type);
    r.id = std::move(id);
    return r;
  }
  // Writes a run row straight into the table, bypassing the executor. The database then says that
  // the task has, say, an "in-progress" run although nothing executes it, which is what several
  // tests rely on.
  void SetLastRun(const Uuid& task_id, std::string status) {
    Exec(
        "INSERT INTO remote_backup_task_runs (id, created_at, updated_at, trigger, status, error_codes, task_id) "
        "VALUES (gen_random_uuid(), now(), now(), 'manual', $1, '', $2::uuid)",
        status, tvorm::ToString(task_id));
  }
  // The column name is pasted into the statement, as a placeholder can stand for a value but not
  // for a column. The cast to text makes flags read "true" or "false". It reads the row itself, so
  // the result owes nothing to enrichment.
  std::string Column(const Uuid& id, const std::string& col) {
    return Strings("SELECT " + col + "::text FROM remote_backup_tasks WHERE id = '" + tvorm::ToString(id) + "'").at(0);
  }
};

TEST_F(PatchTest, CloudDestinationsKeepTheirKind) {
  struct Case {
    std::string from, to;
    bool immutable;
  };
  // Of the changes tried, dropbox may go to local but not to s3, smb or xqs, and s3 may not go to
  // rsync, while an smb task may move to googleDrive. The starting type matters as much as the
  // target.
  const std::vector<Case> cases{
      {"dropbox", "s3", true},     {"dropbox", "smb", true},      {"dropbox", "xqs", true},
      {"dropbox", "local", false}, {"smb", "googleDrive", false}, {"s3", "rsync", true},
  };
  for (const auto& c : cases) {
    auto t = Created(c.from);
    remotes->configs["tmp-" + c.to] = c.to;
    RemoteBackupTaskUpdate u;
    // Local is chosen by type, the others by the id of the planted configuration. With the type
    // left empty, the manager has to take it from that configuration before it can decide whether
    // the change is allowed.
    u.remote = c.to == "local" ? Remote("local") : Remote("", "tmp-" + c.to);
    auto got = mgr->PatchTask(ctx, t.id, u, true);
    if (c.immutable) {
      ASSERT_FALSE(got) << c.from << "->" << c.to;
      EXPECT_TRUE(pellix::Is(got.error(), kErrRemoteTypeImmutable)) << got.error().message();
      // A refused change must not have reached the row, so the stored type is read back and not
      // just the error.
      EXPECT_EQ(Column(t.id, "remote_type"), c.from);
    } else {
      ASSERT_TRUE(got) << c.from << "->" << c.to << ": " << got.error().message();
      EXPECT_EQ(got->remote.type, c.to);
      EXPECT_EQ(Column(t.id, "remote_type"), c.to);
    }
  }
}

TEST_F(PatchTest, XQSTaskHasNoDestinationFolder) {
  auto t = Created("xqs");
  RemoteBackupTaskUpdate u;
  u.destination_dir = "elsewhere";
  auto got = mgr->PatchTask(ctx, t.id, u, false);
  ASSERT_FALSE(got);
  EXPECT_TRUE(pellix::Is(got.error(), kErrInvalidRemote));
  // The text after the sentinel uses the name destinationDir, not the C++ field name
  // destination_dir.
  EXPECT_EQ(got.error().message(), "invalid remote: xqs tasks have no destinationDir");
}

TEST_F(PatchTest, RunningTaskKeepsItsNameUnlessARemoteComesAlong) {
  auto t = Created("smb");
  SetLastRun(t.id, "in-progress");
  RemoteBackupTaskUpdate u;
  u.name = UniqueName("Renamed");
  auto got = mgr->PatchTask(ctx, t.id, u, false);
  ASSERT_FALSE(got);
  EXPECT_TRUE(pellix::Is(got.error(), kErrTaskModifyWhileRunning));
  remotes->configs["tmp-smb2"] = "smb";
  // The same update object is sent again with the name still set. The only difference is the
  // remote, and that is enough for the rename to be accepted while the recorded run is in
  // progress.
  u.remote = Remote("", "tmp-smb2");
  auto with_remote = mgr->PatchTask(ctx, t.id, u, false);
  ASSERT_TRUE(with_remote) << with_remote.error().message();
  EXPECT_EQ(with_remote->name, *u.name);
  // The temporary configuration was copied into the task's own and removed.
  EXPECT_EQ(remotes->updated, std::vector<std::string>{TaskRemoteName(t.id) + "<-tmp-smb2"});
  EXPECT_FALSE(remotes->configs.contains("tmp-smb2"));
}

TEST_F(PatchTest, DestinationLeavingTheRootIsRefused) {
  auto t = Created("smb");
  const std::string stored = Column(t.id, "destination_dir");
  // Three ways out: "share/../../etc" climbs above the root after one level, "../x" leaves at the
  // first step, and "a/.." ends at the root itself and so names no folder. The update is sent with
  // force, which does not lift this check.
  for (std::string dir : {"share/../../etc", "../x", "a/.."}) {
    RemoteBackupTaskUpdate u;
    u.destination_dir = dir;
    auto got = mgr->PatchTask(ctx, t.id, u, true);
    ASSERT_FALSE(got) << dir;
    EXPECT_TRUE(pellix::Is(got.error(), kErrInvalidRemote)) << dir << ": " << got.error().message();
    EXPECT_EQ(Column(t.id, "destination_dir"), stored) << dir;
  }
}

TEST_F(PatchTest, RenameMovesTheFinalFolder) {
  auto t = Created("smb");
  const std::string remote = TaskRemoteName(t.id);
  const std::string old_dir = "share/Tavix Drive_Office/Office_" + t.name;
  // Planted under the task's own configuration, because after creation that is the one used for
  // its folders. Without this entry there would be nothing to move.
  dirs->existing.insert(remote + ":" + old_dir);
  RemoteBackupTaskUpdate u;
  u.name = UniqueName("Weekly");
  auto got = mgr->PatchTask(ctx, t.id, u, false);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(dirs->moved, std::vector<std::string>{old_dir + "->share/Tavix Drive_Office/Office_" + *u.name});
  EXPECT_EQ(Column(t.id, "name"), *u.name);
  // The task's remote is marked as renaming while the folder moves, and starts are refused during
  // that time. A mark left behind would block the task's runs, so it has to be gone by the time
  // the patch returns.
  EXPECT_FALSE(mgr->IsTaskDstDirRenaming(remote));

  // The new folder exists already: the row keeps the name it had.
  const std::string kept = *u.name;
  RemoteBackupTaskUpdate clash;
  clash.name = UniqueName("Clash");
  // Uses the folder that the new name would give. The patch is sent with force, and the taken
  // folder still stops it: force skips the destination check, but an existing folder is not
  // overwritten by a rename.
  dirs->existing.insert(remote + ":share/Tavix Drive_Office/Office_" + *clash.name);
  auto failed = mgr->PatchTask(ctx, t.id, clash, true);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(pellix::Is(failed.error(), kErrDirAlreadyExists));
  EXPECT_EQ(Column(t.id, "name"), kept);

  // No old folder: nothing to move, the rename succeeds.
  auto fresh = Created("smb");
  dirs->moved.clear();
  RemoteBackupTaskUpdate quiet;
  quiet.name = UniqueName("Quiet");
  ASSERT_TRUE(mgr->PatchTask(ctx, fresh.id, quiet, false));
  EXPECT_TRUE(dirs->moved.empty());
  EXPECT_EQ(Column(fresh.id, "name"), *quiet.name);
}

TEST_F(PatchTest, ConflictedTaskRenamesWithoutTouchingTheFolder) {
  auto t = Created("smb");
  Exec("UPDATE remote_backup_tasks SET destination_dir_conflicted = true WHERE id = $1::uuid", tvorm::ToString(t.id));
  // The folder is there and could be moved. The empty moved list therefore shows that the conflict
  // mark keeps the manager away from it; for a task marked like this the folder may not be its
  // own.
  dirs->existing.insert(TaskRemoteName(t.id) + ":share/Tavix Drive_Office/Office_" + t.name);
  RemoteBackupTaskUpdate u;
  u.name = UniqueName("Moved");
  ASSERT_TRUE(mgr->PatchTask(ctx, t.id, u, true));
  EXPECT_TRUE(dirs->moved.empty());
  EXPECT_EQ(Column(t.id, "name"), *u.name);
  EXPECT_EQ(Column(t.id, "destination_dir_conflicted"), "true");  // forced: not checked, not reset
}

TEST_F(PatchTest, DestinationChangeChecksConflictsUnlessForced) {
  auto t = Created("smb");
  Exec("UPDATE remote_backup_tasks SET gid_orphan_repaired = true, destination_dir_conflicted = true WHERE id = $1::uuid",
       tvorm::ToString(t.id));
  // The final folder for destination "other" is "other/Office_" plus the task name. It is planted
  // under the task's own configuration, unlike in the creation tests, where the temporary one is
  // probed.
  dirs->existing.insert(TaskRemoteName(t.id) + ":other/Office_" + t.name);
  RemoteBackupTaskUpdate u;
  u.destination_dir = "other";
  auto refused = mgr->PatchTask(ctx, t.id, u, false);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(pellix::Is(refused.error(), kErrDestinationConflict));
  EXPECT_EQ(Column(t.id, "destination_dir"), "share/Tavix Drive_{consoleName}");

  // With force the taken folder is accepted. The change of destination resets gid_orphan_repaired,
  // which described the old place, but leaves the conflict mark, since no check was made that
  // could clear it.
  auto forced = mgr->PatchTask(ctx, t.id, u, true);
  ASSERT_TRUE(forced) << forced.error().message();
  EXPECT_EQ(forced->destination_dir, "other");
  EXPECT_EQ(Column(t.id, "gid_orphan_repaired"), "false");
  EXPECT_EQ(Column(t.id, "destination_dir_conflicted"), "true");

  RemoteBackupTaskUpdate back;
  // Nothing is planted under "third", so the check without force passes, and passing it is what
  // clears the conflict mark.
  back.destination_dir = "third";
  ASSERT_TRUE(mgr->PatchTask(ctx, t.id, back, false));
  EXPECT_EQ(Column(t.id, "destination_dir_conflicted"), "false");
}

TEST_F(PatchTest, SwitchToLocalMakesANewLocalRemote) {
  auto t = Created("smb");
  RemoteBackupTaskUpdate u;
  u.remote = Remote("local");
  auto got = mgr->PatchTask(ctx, t.id, u, false);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(Column(t.id, "remote_type"), "local");
  EXPECT_EQ(remotes->configs.at(TaskRemoteName(t.id)), "local");
  // Had the manager copied a configuration onto the task's own, there would be an entry here. The
  // local type came from a newly made remote instead.
  EXPECT_TRUE(remotes->updated.empty());
}

TEST_F(PatchTest, StaticRemoteIsNeitherCopiedNorDeleted) {
  auto other = Created("smb");
  auto t = Created("smb");
  RemoteBackupTaskUpdate u;
  // The update points at another task's own configuration. A temporary one is copied and then
  // removed, but doing that here would take the other task's remote away.
  u.remote = Remote("", TaskRemoteName(other.id));
  ASSERT_TRUE(mgr->PatchTask(ctx, t.id, u, true));
  EXPECT_TRUE(remotes->updated.empty());
  EXPECT_TRUE(remotes->configs.contains(TaskRemoteName(other.id)));
}

TEST_F(PatchTest, ScheduleAndFlagsAreStored) {
  auto t = Created("smb");
  RemoteBackupTaskUpdate u;
  // A default schedule has enable off, so applying it removes the calendar job that creation
  // added.
  u.schedule = SnapshotSchedule{};
  u.bw_limit = 512;
  u.verify_checksum = true;
  u.keep_destination_data = true;
  auto got = mgr->PatchTask(ctx, t.id, u, false);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_FALSE(ScheduledNow(t.id));
  EXPECT_EQ(got->bw_limit, 512);
  EXPECT_TRUE(got->verify_checksum);
  EXPECT_TRUE(got->keep_destination_data);
  EXPECT_FALSE(got->schedule.enable);
  // The update that just worked is sent for an unknown id, so the missing row is the only possible
  // reason for the refusal.
  auto gone = mgr->PatchTask(ctx, tvorm::NewUuid(), u, false);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(pellix::Is(gone.error(), pellix::kNotFound));
}

// ---- Console renames ----

class RecordingEvents final : public EventReporter {
 public:
  void ProcessAndReportNewEvent(model::SysEvent legacy, std::unique_ptr<const sysevent::Message> message) override {
    std::lock_guard lock(mu);
    // One string per report, the older event type and the newer message name joined by a slash, as
    // in "remoteBackupDstDirRenameSucceeded/BackupTasksUpdatedV1". A dash stands for a half that
    // is missing, so tests check both halves together.
    reported.push_back(legacy.type + "/" + (message ? message->GetDescriptor()->name() : std::string("-")));
  }
  void ReportNewEventOnly(std::unique_ptr<const sysevent::Message> message) override {
    std::lock_guard lock(mu);
    reported.push_back("-/" + message->GetDescriptor()->name());
  }
  void ProcessEvents(std::vector<model::SysEvent> events) override {
    std::lock_guard lock(mu);
    // Events sent this way go to a separate list, which keeps the summary of a whole rename apart
    // from the reports on single tasks.
    for (auto& e : events) summaries.push_back(e.type);
  }
  std::mutex mu;
  std::vector<std::string> reported, summaries;
};

class RecordingNotifier final : public RenameNotifier {
 public:
  void NotifyDstDirRename(bool failed, bool conflict_detected, bool task_skipped) override {
    std::lock_guard lock(mu);
    // The three flags keep the order failed, conflict_detected, task_skipped; expectations such as
    // {true, false, true} have to be read that way.
    calls.push_back({failed, conflict_detected, task_skipped});
  }
  // Returns a copy made under the lock, because with a stream the manager may notify while the
  // test is still polling.
  std::vector<std::array<bool, 3>> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }
  std::mutex mu;
  std::vector<std::array<bool, 3>> calls;
};

// Sets the scene after a console rename: tasks are created while the system is still known by the
// old name or its folders are planted under it, and the tests then report the change from "Office"
// to "Studio".
class ConsoleRenameTest : public PatchTest {
 protected:
  void SetUp() override {
    PatchTest::SetUp();
    // A rename looks at every task: start from none.
    Exec("DELETE FROM remote_backup_task_runs");
    Exec("DELETE FROM remote_backup_tasks");
    // Without a stream the request is handled inside OnConsoleNameChanged, so tests can check
    // results right after the call. The two tests with a stream have to wait or shut it down
    // first.
    mgr = NewTaskManager(Options(nullptr));
    sys->name = "Studio";  // renamed from "Office"
  }
  TaskManagerOptions Options(tvstream::Stream* stream) {
    // This overload hides the one of the base class, hence the qualified call. The result is the
    // usual set of fakes plus stream, events and notifier.
    auto o = TaskManagerTest::Options();
    o.stream = stream;
    o.events = events;
    o.notifier = notifier;
    return o;
  }
  // A stored task of that remote type (made as an SMB task, then given the type).
  RemoteBackupTask Task(std::string type) {
    auto t = Created("smb");
    if (type != "smb") {
      // Only the row is changed; the stored configuration stays smb. Starting from smb lets one
      // helper make tasks of all types.
      Exec("UPDATE remote_backup_tasks SET remote_type = $1 WHERE id = $2::uuid", type, tvorm::ToString(t.id));
    }
    t.remote.type = std::move(type);
    return t;
  }
  // The console name appears twice in the path, in the destination folder and in the final
  // folder's prefix. A rename therefore changes both segments, which NewDir shows with "Studio" in
  // both places.
  std::string OldDir(const RemoteBackupTask& t) { return "share/Tavix Drive_Office/Office_" + t.name; }
  std::string NewDir(const RemoteBackupTask& t) { return "share/Tavix Drive_Studio/Studio_" + t.name; }
  void PlantOld(const RemoteBackupTask& t) { dirs->existing.insert(TaskRemoteName(t.id) + ":" + OldDir(t)); }
  void PlantNew(const RemoteBackupTask& t) { dirs->existing.insert(TaskRemoteName(t.id) + ":" + NewDir(t)); }
  // Joins the four columns with commas in the order of the SELECT, so one comparison covers them
  // all: "false,true,false,false" means that a rename is required and the schedule is off.
  std::string Flags(const Uuid& id) {
    return Strings("SELECT concat_ws(',', destination_dir_conflicted::text, destination_dir_rename_required::text, "
                   "destination_dir_rename_skipped::text, schedule_enable::text) FROM remote_backup_tasks WHERE id = '" +
                   tvorm::ToString(id) + "'")
        .at(0);
  }
  // conflicted, rename required, rename skipped, schedule enabled
  static constexpr std::string_view kUntouched = "false,false,false,true";

  std::shared_ptr<RecordingEvents> events = std::make_shared<RecordingEvents>();
  std::shared_ptr<RecordingNotifier> notifier = std::make_shared<RecordingNotifier>();
};

TEST_F(ConsoleRenameTest, IdleFoldersMoveAndSuccessIsReported) {
  auto present = Task("smb");
  PlantOld(present);
  auto missing = Task("local");  // no old folder yet: nothing to move, still a success
  mgr->OnConsoleNameChanged("Office", "Studio");
  EXPECT_EQ(dirs->moved, std::vector<std::string>{OldDir(present) + "->" + NewDir(present)});
  EXPECT_EQ(Flags(present.id), kUntouched);
  EXPECT_EQ(Flags(missing.id), kUntouched);
  // One notice for the whole rename, not one per task: two tasks were handled here and a single
  // entry is expected.
  EXPECT_EQ(notifier->Calls(), (std::vector<std::array<bool, 3>>{{false, false, false}}));
  EXPECT_EQ(events->reported, std::vector<std::string>{"remoteBackupDstDirRenameSucceeded/BackupTasksUpdatedV1"});
  EXPECT_TRUE(events->summaries.empty());
  EXPECT_FALSE(mgr->IsTaskDstDirRenaming(TaskRemoteName(present.id)));
}

TEST_F(ConsoleRenameTest, EachKindOfTaskIsHandledAsItsDestinationAllows) {
  auto conflict = Task("smb");
  PlantOld(conflict);
  // Old and new folder exist together, so moving would run into a folder that is already there.
  PlantNew(conflict);
  auto running = Task("smb");
  PlantOld(running);
  SetLastRun(running.id, "in-progress");
  auto cancelled = Task("knav");
  PlantOld(cancelled);
  // A cancelled run is over and does not hold the folder, so this task is treated as idle and its
  // folder is moved, in contrast to the one with a run in progress.
  SetLastRun(cancelled.id, "cancelled");
  auto dropbox = Task("dropbox");
  // The old folder is planted for this and the following types too, so that an empty result comes
  // from how the type is handled and not from a missing folder.
  PlantOld(dropbox);
  auto bucket = Task("s3");
  PlantOld(bucket);
  auto pull = Task("rsync");
  PlantOld(pull);
  auto cloud = Task("xqs");
  auto already = Task("smb");  // conflicted earlier: passed over
  Exec("UPDATE remote_backup_tasks SET destination_dir_conflicted = true WHERE id = $1::uuid", tvorm::ToString(already.id));
  PlantOld(already);

  mgr->OnConsoleNameChanged("Office", "Studio");

  EXPECT_EQ(Flags(conflict.id), "true,false,false,false");
  EXPECT_EQ(Flags(running.id), "false,true,false,false");
  EXPECT_EQ(Flags(cancelled.id), kUntouched);
  EXPECT_EQ(Flags(dropbox.id), "false,true,false,false");
  // A bucket task keeps using the old folder name: it is marked as skipped but stays enabled. The
  // tasks marked as conflicted or needing a rename lose their schedule instead.
  EXPECT_EQ(Flags(bucket.id), "false,false,true,true");
  // The rsync and xqs tasks get no mark at all, although an old folder was planted for the rsync
  // one.
  EXPECT_EQ(Flags(pull.id), kUntouched);
  EXPECT_EQ(Flags(cloud.id), kUntouched);
  // Marked before the rename, so it is passed over whole: its schedule remains enabled, unlike
  // that of the newly found conflict.
  EXPECT_EQ(Flags(already.id), "true,false,false,true");
  // A task whose folder was not moved is off the calendar as well as marked.
  EXPECT_FALSE(ScheduledNow(conflict.id));
  EXPECT_FALSE(ScheduledNow(running.id));
  EXPECT_FALSE(ScheduledNow(dropbox.id));
  EXPECT_TRUE(ScheduledNow(cancelled.id));
  EXPECT_TRUE(ScheduledNow(bucket.id));
  // Only the cancelled task's folder moved.
  EXPECT_EQ(dirs->moved, std::vector<std::string>{OldDir(cancelled) + "->" + NewDir(cancelled)});
  // A failure beside a conflict: the failure notice, with a skipped task.
  EXPECT_EQ(notifier->Calls(), (std::vector<std::array<bool, 3>>{{true, false, true}}));
  EXPECT_EQ(events->summaries, std::vector<std::string>{"remoteBackupDstDirRenameFailed"});
  // Compared as a multiset since the order of the tasks is not part of the rule but the count is:
  // the failure entry has to appear twice, once for the running task and once for the dropbox one.
  std::multiset<std::string> reported(events->reported.begin(), events->reported.end());
  EXPECT_EQ(reported, (std::multiset<std::string>{
                          "remoteBackupTaskDstDirConflictDetected/BackupTaskPausedNameConflictV1",
                          "remoteBackupTaskDstDirRenameFailed/BackupTaskPausedRenamingFailedV1",
                          "remoteBackupTaskDstDirRenameFailed/BackupTaskPausedRenamingFailedV1",
                          "remoteBackupTaskDstDirRenameSkipped/BackupTaskUpdatedUsingPreviousConsoleNameV1",
                      }));
}

TEST_F(ConsoleRenameTest, ConflictsAloneGiveTheConflictNotice) {
  auto conflict = Task("smb");
  // No old folder is planted, so there is nothing to move. The new folder being taken is enough to
  // mark the task as conflicted.
  PlantNew(conflict);
  auto bucket = Task("wasabi");
  mgr->OnConsoleNameChanged("Office", "Studio");
  EXPECT_EQ(Flags(conflict.id), "true,false,false,false");
  EXPECT_EQ(Flags(bucket.id), "false,false,true,true");
  // With conflicts and no other failure, the second flag turns true along with the first. The
  // skipped bucket task sets the third and does not change the kind of notice.
  EXPECT_EQ(notifier->Calls(), (std::vector<std::array<bool, 3>>{{true, true, true}}));
  EXPECT_EQ(events->summaries, std::vector<std::string>{"remoteBackupDstDirConflictDetected"});
}

TEST_F(ConsoleRenameTest, SkippedTasksAloneStillCountAsSuccess) {
  auto bucket = Task("b2");
  PlantOld(bucket);
  mgr->OnConsoleNameChanged("Office", "Studio");
  EXPECT_TRUE(dirs->moved.empty());
  EXPECT_EQ(notifier->Calls(), (std::vector<std::array<bool, 3>>{{false, false, true}}));
  // One report for the skipped task and then the overall success, which is expected last.
  ASSERT_EQ(events->reported.size(), 2u);
  EXPECT_EQ(events->reported.back(), "remoteBackupDstDirRenameSucceeded/BackupTasksUpdatedV1");
}

TEST_F(ConsoleRenameTest, RequestsThatDoNotApplyChangeNothing) {
  auto t = Task("smb");
  PlantOld(t);
  struct Case {
    std::string name, from, to, console;
    bool suppress;
  };
  // The console field is the name the system gives at the time of the request. In the first row
  // the request says "Lab" while the system says "Studio", so a newer rename has overtaken it.
  const Case cases[] = {
      {"stale: the console is named otherwise now", "Office", "Lab", "Studio", false},
      {"the console name is not known yet", "Office", "Studio", "", false},
      {"suppressed after a configuration restore", "Office", "Studio", "Studio", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sys->name = c.console;
    // Has to come before the request, as it applies to the next one that arrives.
    if (c.suppress) mgr->SuppressNextConsoleRename();
    mgr->OnConsoleNameChanged(c.from, c.to);
    EXPECT_TRUE(dirs->moved.empty());
    EXPECT_EQ(Flags(t.id), kUntouched);
    EXPECT_TRUE(notifier->Calls().empty());
    EXPECT_TRUE(events->reported.empty());
  }
  // The suppression is used up by one request: the next is handled.
  sys->name = "Studio";
  // The same request that was ignored a moment ago now moves the folder, which also shows that the
  // ignored ones left the old folder in place.
  mgr->OnConsoleNameChanged("Office", "Studio");
  EXPECT_EQ(dirs->moved, std::vector<std::string>{OldDir(t) + "->" + NewDir(t)});
}

TEST_F(ConsoleRenameTest, RequestsQueuedWhenTheManagerGoesAreDropped) {
  const auto dir = std::filesystem::path(::testing::TempDir()) / ("rename-gone-" + tvorm::ToString(tvorm::NewUuid()));
  auto stream = tvstream::NewStream((dir / "store").string(), pellix::logger::Discard(), [](const std::string&) {});
  auto streamed = NewTaskManager(Options(stream.get()));
  // Created through the fixture's other manager, which has no stream. Both managers work on the
  // same database and fakes, so the streamed one sees the task and its folder.
  auto t = Task("smb");
  PlantOld(t);
  for (int i = 0; i < 20; ++i) streamed->OnConsoleNameChanged("Office", "Studio");
  streamed.reset();  // a delivery in progress is waited for; later ones do nothing
  stream->Shutdown();
  // How many requests were delivered before the manager went depends on timing, so only the upper
  // bound is checked. The main point is that reset and shutdown finish while requests are still
  // queued.
  EXPECT_LE(notifier->Calls().size(), 20u);
  std::filesystem::remove_all(dir);
}

TEST_F(ConsoleRenameTest, NoTasksNoNotice) {
  mgr->OnConsoleNameChanged("Office", "Studio");
  EXPECT_TRUE(notifier->Calls().empty());
  EXPECT_TRUE(events->reported.empty());
  EXPECT_TRUE(events->summaries.empty());
}

TEST_F(ConsoleRenameTest, RenameRequiredAlertIsClearedAloneTheScheduleStaysOff) {
  auto running = Task("smb");
  // A pending run counts as running for a rename, just like one in progress: the folder is left
  // alone and the task is marked.
  SetLastRun(running.id, "pending");
  mgr->OnConsoleNameChanged("Office", "Studio");
  ASSERT_EQ(Flags(running.id), "false,true,false,false");
  ASSERT_TRUE(mgr->RemoveDstDirRenameRequiredAlert(ctx, running.id));
  // Only the second flag changes compared with the line above. The schedule is not switched on
  // again by clearing the alert; that takes a separate resume or patch.
  EXPECT_EQ(Flags(running.id), "false,false,false,false");
}

TEST_F(ConsoleRenameTest, RequestsTravelThroughTheRenameStream) {
  const auto dir = std::filesystem::path(::testing::TempDir()) / ("rename-stream-" + tvorm::ToString(tvorm::NewUuid()));
  auto stream = tvstream::NewStream((dir / "store").string(), pellix::logger::Discard(), [](const std::string&) {});
  auto streamed = NewTaskManager(Options(stream.get()));
  auto t = Task("smb");
  PlantOld(t);
  streamed->OnConsoleNameChanged("Office", "Studio");
  // Delivery happens on the stream's side, so the test polls. The notice comes once the tasks have
  // been handled, which makes it a usable sign that the work is done.
  EXPECT_TRUE(pellix::testing::Eventually([&] { return !notifier->Calls().empty(); }));
  // Shut down before moved is read: FakeDirs has no lock, so no delivery may still be using it.
  stream->Shutdown();
  EXPECT_EQ(dirs->moved, std::vector<std::string>{OldDir(t) + "->" + NewDir(t)});
  EXPECT_EQ(notifier->Calls(), (std::vector<std::array<bool, 3>>{{false, false, false}}));
  std::filesystem::remove_all(dir);
}

// ---- Runs through the manager's own executor ----

// An rclone worker whose transfer either succeeds at once or, while `hold` is set,
// reports that it began and waits until the run is stopped.
class RunWorker final : public SyncTaskWorker {
 public:
  void Start() override { ++starts; }
  void Stop() override { ++stops; }
  SyncOutcome Sync(const Context& ctx, const SyncEventEmitter& em, const ExecuteSyncParameters& params) override {
    ++calls;
    em.Send(ctx, SyncEvent{.type = std::string(kSyncEventSyncing)});
    if (hold) {
      // Opened before the wait begins, so a test that waits on entered knows that the run has
      // reached the worker and can then stop it or try a second start.
      entered.Open();
      // The mutex and condition variable are local and nobody signals them. With a predicate that
      // stays false, the wait ends only when the run's context does, and the context's error then
      // becomes the outcome.
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock l(mu);
      (void)pellix::Wait(ctx, cv, l, [] { return false; });
      return SyncOutcome{.reports = {}, .err = ctx.Err()};
    }
    em.Send(ctx, SyncEvent{.type = std::string(kSyncEventSuccess)});
    BackendJobReport done{.finished = true, .started = true, .has_checks = true, .has_transfers = true, .success = true};
    // One successful report per source path, so the number of reports matches the request however
    // many sources the task has.
    return SyncOutcome{.reports = std::vector<BackendJobReport>(params.src_phs.size(), done), .err = std::nullopt};
  }
  std::atomic<bool> hold{false};
  std::atomic<int> calls{0}, starts{0}, stops{0};
  pellix::testing::Gate entered;
};

class PlainSources final : public RunSources {
 public:
  SourcePaths GetSourcePaths(const Context&, std::span<const std::string> dirs, const model::User&) override {
    SourcePaths p;
    for (const auto& d : dirs) {
      // helpers and names have to grow together, since entry i of one belongs to entry i of the
      // other. An empty helper is added so that a plain directory keeps its place.
      p.helpers.emplace_back(std::nullopt);
      p.names.push_back(d);
    }
    return p;
  }
  pellix::Result<bool> ProbeDstDriveState(const Context&, const RemoteBackupTask&) override { return false; }
};

class IsolatedDrives final : public NFSIsolationChecker {
 public:
  pellix::Result<bool> IsSourceDirsNFSIsolated(const Context&, std::span<const std::string> dirs) override {
    // Counted before the comparison, so a test can tell a start that was checked and skipped from
    // one that was not checked.
    ++source_checks;
    for (const auto& d : dirs) {
      if (d == isolated) return true;
    }
    return false;
  }
  pellix::Result<bool> IsDestinationDirNFSIsolated(const Context&, std::string_view, std::string_view) override { return false; }
  std::string isolated;
  std::atomic<int> source_checks{0};
};

// A destination whose health the manager may probe.
class ProbedHook final : public ExecuteHealthCheckHook {
 public:
  Status CheckHealth(const Context&, const RemoteBackupTask&) override {
    ++probes;
    // Healthy while fail is unset; setting it makes the next probe return that error. The probe
    // counter shows whether the manager asked the backend at all.
    if (fail) return pellix::Fail(*fail);
    return pellix::Ok();
  }
  std::optional<pellix::Error> fail;
  std::atomic<int> probes{0};
};

// A folder operator whose moves wait until released.
class HeldDirs final : public DirOperator {
 public:
  explicit HeldDirs(std::shared_ptr<FakeDirs> inner) : inner_(std::move(inner)) {}
  pellix::Result<std::vector<std::string>> ListDir(const Context& ctx, std::string_view remote, std::string_view dir) override {
    return inner_->ListDir(ctx, remote, dir);
  }
  Status MoveDir(const Context& ctx, std::string_view remote, std::string_view from, std::string_view to) override {
    // First signal that a move has begun, then block. A test can act in exactly that window, while
    // the task counts as renaming, and has to open release afterwards or the moving thread stays
    // here. Listings pass through without waiting.
    moving.Open();
    release.Wait();
    return inner_->MoveDir(ctx, remote, from, to);
  }
  pellix::testing::Gate moving, release;

 private:
  std::shared_ptr<FakeDirs> inner_;
};

// Switch for the remote access setting. Changing enabled does nothing by itself; the test also has
// to call OnRemoteAccessChanged.
class RemoteAccess final : public RemoteAccessState {
 public:
  bool RemoteAccessEnabled() const override { return enabled; }
  std::atomic<bool> enabled{true};
};

// Fixture in which runs really execute: the manager uses its own executor with RunWorker in place
// of rclone, so the run rows, statuses and error codes come from the executor's code and not from
// a recording fake.
class RunsTest : public PatchTest {
 protected:
  void SetUp() override {
    PatchTest::SetUp();
    // The base set-up has just built a manager on the fake executor. It is dropped here so that
    // two managers do not work on the same tasks.
    mgr.reset();
    hooks["rsync"] = rsync_hook;
    hooks["smb"] = std::make_shared<ExecuteHook>();  // a backend without a health check
    held_dirs = std::make_shared<HeldDirs>(dirs);
    log_dir = std::filesystem::temp_directory_path() / ("rbruns-" + tvorm::ToString(tvorm::NewUuid()));
    std::filesystem::create_directories(log_dir);
    auto o = Options();
    o.remote_access = access;
    o.dirs = held_dirs;
    o.executor = nullptr;  // the manager's own executor takes everything
    o.worker = worker;
    o.sources = std::make_shared<PlainSources>();
    o.nfs = nfs;
    o.hooks = hooks;
    o.parallel_tasks = 2;
    o.export_log_dir = log_dir.string();
    // All paths map to one pool, so the housekeeping test finds its numbers under "pool1".
    o.pool_of_path = [](const std::string&) -> pellix::Result<std::string> { return std::string("pool1"); };
    o.events = events;
    mgr = NewTaskManager(std::move(o));
    mgr->StartWorker();
  }
  void TearDown() override {
    // The worker is stopped and the manager released before the log directory is removed, as a run
    // still going could write there. The database side of the fixture is torn down last.
    mgr->StopWorker();
    mgr.reset();
    std::filesystem::remove_all(log_dir);
    PatchTest::TearDown();
  }
  std::vector<std::string> RunStatuses(const Uuid& id) {
    // Deletion markers are left out, so an empty list means that no real run was recorded even if
    // the task was soft-deleted. Oldest run first.
    return Strings("SELECT status FROM remote_backup_task_runs WHERE task_id = '" + tvorm::ToString(id) +
                   "' AND trigger <> 'wipe' ORDER BY created_at");
  }
  std::string ErrorCodes(const Uuid& id) {
    return Strings("SELECT error_codes FROM remote_backup_task_runs WHERE task_id = '" + tvorm::ToString(id) + "'").at(0);
  }
  // Runs the task to its end.
  Status RunToEnd(const Uuid& id, std::string_view trigger) {
    // The queue signals the end of a run by being closed. The caller keeps a reference while the
    // executor holds another, hence the shared pointer.
    auto done = std::make_shared<RunDoneQueue>(1);
    // A refused start returns its error here, before the wait; otherwise the test would sit out
    // the full 30 seconds for a run that does not exist.
    PX_TRY(mgr->RunTaskAsync(ctx, id, trigger, done));
    auto [c, cancel] = pellix::WithTimeout(Context::Background(), std::chrono::seconds(30));
    auto got = done->Pop(c);
    // Pop comes back empty both when the queue is closed and when the time is up. The check of the
    // context on the next line tells the two apart.
    EXPECT_FALSE(got);  // closed, nothing sent
    EXPECT_FALSE(c.Done()) << "run did not end";
    return pellix::Ok();
  }
  std::vector<testing::Reported> Paused() {
    std::vector<testing::Reported> out;
    for (auto& r : events->Got()) {
      if (r.MessageName() == "BackupTaskPausedOwnerTransferV1") out.push_back(r);
    }
    return out;
  }

  std::shared_ptr<RunWorker> worker = std::make_shared<RunWorker>();
  std::shared_ptr<IsolatedDrives> nfs = std::make_shared<IsolatedDrives>();
  std::shared_ptr<ProbedHook> rsync_hook = std::make_shared<ProbedHook>();
  std::shared_ptr<testing::FakeReporter> events = std::make_shared<testing::FakeReporter>();
  std::shared_ptr<RemoteAccess> access = std::make_shared<RemoteAccess>();
  std::shared_ptr<HeldDirs> held_dirs;
  ExecuteHooks hooks;
  std::filesystem::path log_dir;
};

TEST_F(RunsTest, ManualStartRunsThroughTheExecutorToAFinalRecord) {
  auto t = Created("smb");
  ASSERT_TRUE(RunToEnd(t.id, "manual"));
  EXPECT_EQ(RunStatuses(t.id), std::vector<std::string>{"succeeded"});
  EXPECT_EQ(Strings("SELECT trigger FROM remote_backup_task_runs WHERE task_id = '" + tvorm::ToString(t.id) + "'"),
            std::vector<std::string>{"manual"});
  EXPECT_EQ(worker->calls, 1);
  EXPECT_EQ(worker->starts, 1);
}

TEST_F(RunsTest, SecondStartOfARunningTaskIsRefusedAndStopEndsTheRun) {
  auto t = Created("smb");
  worker->hold = true;
  auto done = std::make_shared<RunDoneQueue>(1);
  ASSERT_TRUE(mgr->RunTaskAsync(ctx, t.id, "manual", done));
  // Without this wait the second start could come before the run has got going. Once entered is
  // open, the run is in the worker and stays there until it is stopped.
  ASSERT_TRUE(worker->entered.Wait());
  auto again = mgr->RunTaskAsync(ctx, t.id, "manual", nullptr);
  ASSERT_FALSE(again);
  EXPECT_TRUE(pellix::Is(again.error(), kErrTaskAlreadyRunning)) << again.error().message();

  ASSERT_TRUE(mgr->StopTask(ctx, t.id));
  auto [c, cancel] = pellix::WithTimeout(Context::Background(), std::chrono::seconds(30));
  (void)done->Pop(c);
  EXPECT_FALSE(c.Done());
  // A stopped run ends failed, with the stop as its cause.
  EXPECT_EQ(RunStatuses(t.id), std::vector<std::string>{"failed"});
  // The codes are searched rather than compared, so further codes beside the stop do not break the
  // test.
  EXPECT_NE(ErrorCodes(t.id).find(ToErrCode(pellix::Error(kErrTaskStopped))), std::string::npos) << ErrorCodes(t.id);
}

TEST_F(RunsTest, MissingAndRemovedTasksDoNotStart) {
  auto missing = mgr->RunTaskAsync(ctx, tvorm::NewUuid(), "manual", nullptr);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(pellix::Is(missing.error(), pellix::kNotFound));
  // An xqs task is used because its row survives the deletion. The refusal is therefore
  // kErrTaskDeleted and not kNotFound, which the unknown id above gives.
  auto t = Created("xqs");
  ASSERT_TRUE(mgr->DeleteTask(ctx, t.id));
  auto removed = mgr->RunTaskAsync(ctx, t.id, "schedule", nullptr);
  ASSERT_FALSE(removed);
  EXPECT_TRUE(pellix::Is(removed.error(), kErrTaskDeleted));
  EXPECT_TRUE(RunStatuses(t.id).empty());
}

TEST_F(RunsTest, PausedCloudStorageTaskRefusesManualAndSkipsScheduledStarts) {
  auto t = Created("xqs");
  ASSERT_TRUE(xqsbackup::PauseTasks(ctx, Db(), "xqsOwnerTransfer", {t.id}, {}));
  auto manual = mgr->RunTaskAsync(ctx, t.id, "manual", nullptr);
  ASSERT_FALSE(manual);
  EXPECT_TRUE(pellix::Is(manual.error(), kErrXQSTaskPaused));
  EXPECT_TRUE(Paused().empty());

  // A scheduled start has nobody to show an error to: it returns success, records no run and
  // reports the pause as an event. The manual start above does the opposite, an error and no
  // event.
  ASSERT_TRUE(mgr->RunTaskAsync(ctx, t.id, "schedule", nullptr));
  EXPECT_TRUE(RunStatuses(t.id).empty());
  auto got = Paused();
  ASSERT_EQ(got.size(), 1u);
  // The cast to a reference throws if the message is of another type, so a wrong event fails the
  // test here and not in the field checks.
  const auto& m = dynamic_cast<const ::tavix::drive::sysevent::BackupTaskPausedOwnerTransferV1&>(*got[0].message);
  EXPECT_EQ(m.data().task(), t.name);
  EXPECT_EQ(m.panel_data().backuptask().id(), tvorm::ToString(t.id));
  EXPECT_EQ(m.panel_data().backuptask().tasktype(), "remoteBackup");
  EXPECT_EQ(m.mail_data().task_name(), t.name);
  EXPECT_EQ(m.mail_data().task_id(), tvorm::ToString(t.id));
}

TEST_F(RunsTest, InheritancePendingRefusesManualSkipsScheduledUntilCleared) {
  auto t = Created("xqs");
  auto other = Created("xqs");
  ASSERT_TRUE(mgr->MarkXQSInheritancePending(ctx, t.id));
  ASSERT_TRUE(mgr->MarkXQSInheritancePending(ctx, other.id));
  auto manual = mgr->RunTaskAsync(ctx, t.id, "manual", nullptr);
  ASSERT_FALSE(manual);
  EXPECT_TRUE(pellix::Is(manual.error(), kErrXQSAwaitingInheritance));
  EXPECT_EQ(manual.error().message(), "xqs task awaiting inheritance decision");
  ASSERT_TRUE(mgr->RunTaskAsync(ctx, t.id, "schedule", nullptr));
  EXPECT_TRUE(RunStatuses(t.id).empty());

  auto cleared = mgr->ClearXQSInheritancePending(ctx, t.id);
  ASSERT_TRUE(cleared);
  // The result tells whether the mark was set before the call: true the first time, false when
  // repeated, and neither is an error.
  EXPECT_TRUE(*cleared);
  EXPECT_EQ(Column(t.id, "xqs_inheritance_pending"), "false");
  auto again = mgr->ClearXQSInheritancePending(ctx, t.id);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  // Clears the mark on the remaining task without naming it, which is why a second task was marked
  // at the start.
  ASSERT_TRUE(mgr->CompleteAllXQSInheritance(ctx));
  EXPECT_EQ(Column(other.id, "xqs_inheritance_pending"), "false");
}

TEST_F(RunsTest, NoStartWhileTheDestinationFolderIsRenamed) {
  auto t = Created("smb");
  const std::string remote = TaskRemoteName(t.id);
  // The old folder has to exist, or the rename would have nothing to move, MoveDir would not be
  // called and the wait for moving below would not be met.
  dirs->existing.insert(remote + ":share/Tavix Drive_Office/Office_" + t.name);
  RemoteBackupTaskUpdate u;
  u.name = UniqueName("Weekly");
  // On its own thread, because the patch blocks inside the held move while this thread tries to
  // start the task.
  auto patch = std::async(std::launch::async, [&] { return mgr->PatchTask(ctx, t.id, u, false); });
  // The future from std::async waits for its thread when destroyed. If an ASSERT leaves the test
  // early, the move has to be released first, so the guard is given the call that does it.
  pellix::testing::JoinGuard join(patch, [&] { held_dirs->release.Open(); });
  ASSERT_TRUE(held_dirs->moving.Wait());
  auto st = mgr->RunTaskAsync(ctx, t.id, "manual", nullptr);
  // Released before the result is checked, so a failed expectation does not leave the patch
  // waiting.
  held_dirs->release.Open();
  ASSERT_FALSE(st);
  EXPECT_TRUE(pellix::Is(st.error(), kErrTaskRunWhileRenaming));
  EXPECT_TRUE(patch.get());
  EXPECT_TRUE(RunStatuses(t.id).empty());
}

TEST_F(RunsTest, NFSIsolatedSourceSkipsScheduledStartsOnly) {
  auto t = Created("smb");
  // This is one of the two source folders that Draft sets. One isolated source is enough to skip
  // the whole scheduled start.
  nfs->isolated = "/shared/team";
  ASSERT_TRUE(mgr->RunTaskAsync(ctx, t.id, "schedule", nullptr));
  EXPECT_EQ(nfs->source_checks, 1);
  EXPECT_TRUE(RunStatuses(t.id).empty());
  EXPECT_EQ(worker->calls, 0);
  // A manual start is not skipped here: it goes on to the executor, which records the run.
  ASSERT_TRUE(RunToEnd(t.id, "manual"));
  EXPECT_EQ(RunStatuses(t.id).size(), 1u);
}

TEST_F(RunsTest, BatchPauseAndResumeGoOnPastAMissingId) {
  auto t = Created("smb");
  const Uuid missing = tvorm::NewUuid();
  ASSERT_TRUE(ScheduledNow(t.id));
  // The missing id comes first, so the pause of the real task proves that the batch went on.
  // Pausing an unknown id is not an error, whereas resuming one is, because resuming needs the
  // stored schedule.
  ASSERT_TRUE(mgr->OperateBatchTasks(ctx, "pause", {missing, t.id}));
  EXPECT_FALSE(ScheduledNow(t.id));
  EXPECT_EQ(Column(t.id, "schedule_enable"), "false");

  auto resumed = mgr->OperateBatchTasks(ctx, "resume", {missing, t.id});
  ASSERT_FALSE(resumed);
  EXPECT_TRUE(pellix::Is(resumed.error(), pellix::kNotFound));
  EXPECT_NE(resumed.error().message().find("task " + tvorm::ToString(missing)), std::string::npos) << resumed.error().message();
  // The error of a batch names the tasks that failed and no others: the missing id is in the text,
  // the resumed one is not.
  EXPECT_EQ(resumed.error().message().find(tvorm::ToString(t.id)), std::string::npos);
  EXPECT_TRUE(ScheduledNow(t.id));
  EXPECT_EQ(Column(t.id, "schedule_enable"), "true");
  // The stored days and times came back with the job.
  EXPECT_EQ(schedules->applied.back().second.weekdays, "1,3");
}

TEST_F(RunsTest, BatchOperationsOtherThanTheThreeAreRefused) {
  auto t = Created("smb");
  auto st = mgr->OperateBatchTasks(ctx, "archive", {t.id});
  ASSERT_FALSE(st);
  EXPECT_TRUE(pellix::Is(st.error(), kErrNotSupported));
  EXPECT_EQ(st.error().message(), "operation archive: not supported");
  // With no ids there is nothing to refuse, so even an unknown operation succeeds.
  EXPECT_TRUE(mgr->OperateBatchTasks(ctx, "archive", {}));
  ASSERT_TRUE(mgr->OperateBatchTasks(ctx, "delete", {t.id}));
  EXPECT_EQ(TaskRows(t.id), 0);
}

TEST_F(RunsTest, ResumingASoftDeletedTaskIsRefused) {
  auto t = Created("xqs");
  ASSERT_TRUE(mgr->DeleteTask(ctx, t.id));
  auto st = mgr->OperateBatchTasks(ctx, "resume", {t.id});
  ASSERT_FALSE(st);
  EXPECT_TRUE(pellix::Is(st.error(), kErrTaskDeleted));
  // Pausing needs no row at all, and a removed task is paused like any other.
  EXPECT_TRUE(mgr->OperateBatchTasks(ctx, "pause", {t.id}));
}

TEST_F(RunsTest, HealthCheckAsksOnlyBackendsThatHaveOne) {
  auto smb = Created("smb");
  EXPECT_TRUE(mgr->CheckTaskHealth(ctx, smb));
  RemoteBackupTask s3;
  // The type s3 has no entry in hooks at all, while smb has one without a health check. Both count
  // as healthy, and the rsync counter confirms that no other backend was asked instead.
  s3.remote.type = "s3";
  EXPECT_TRUE(mgr->CheckTaskHealth(ctx, s3));
  EXPECT_EQ(rsync_hook->probes, 0);
  EXPECT_TRUE(dirs->listed.size() == 1u);  // only the creation's own conflict probe

  RemoteBackupTask rsync;
  rsync.remote.type = "rsync";
  rsync_hook->fail = pellix::Error(kErrConnFailed);
  auto st = mgr->CheckTaskHealth(ctx, rsync);
  ASSERT_FALSE(st);
  EXPECT_TRUE(pellix::Is(st.error(), kErrConnFailed));
  EXPECT_EQ(rsync_hook->probes, 1);
}

TEST_F(RunsTest, CheckTaskRunsFailsRunsNothingExecutes) {
  auto t = Created("smb");
  // The row claims a run in progress that no executor holds, as after an interrupted process.
  // CheckTaskRuns compares the two and fails such a row.
  SetLastRun(t.id, "in-progress");
  mgr->CheckTaskRuns();
  EXPECT_EQ(RunStatuses(t.id), std::vector<std::string>{"failed"});
}

TEST_F(RunsTest, EjectedUSBDriveStopsTheRunsWritingToItAndWaits) {
  auto to_usb = Draft("local", "");
  to_usb.destination_dir = "usb1/backups";
  ASSERT_TRUE(mgr->CreateTask(ctx, to_usb));
  auto from_usb = Draft("local", "");
  // Reads from the drive that will be ejected but writes elsewhere. It is the counterexample: only
  // the destination decides whether a run is stopped.
  from_usb.source_dirs.items = {"usb1/photos"};
  from_usb.destination_dir = "vault/backups";
  ASSERT_TRUE(mgr->CreateTask(ctx, from_usb));
  SetLastRun(from_usb.id, "in-progress");  // recorded as running: it must stay so

  worker->hold = true;
  ASSERT_TRUE(mgr->RunTaskAsync(ctx, to_usb.id, "manual", nullptr));
  ASSERT_TRUE(worker->entered.Wait());
  // The row reaches "in-progress" independently of the worker being entered, so the database is
  // polled before the drive is ejected.
  ASSERT_TRUE(pellix::testing::Eventually([&] { return RunStatuses(to_usb.id) == std::vector<std::string>{"in-progress"}; }));

  // The drive "usb9" belongs to no task and has to be harmless, while "usb1" matches the first
  // segment of "usb1/backups".
  mgr->OnUSBDriveEjected(ctx, {"usb9", "usb1"});
  // Returned only once the run had ended, with the ejection as its cause.
  EXPECT_EQ(RunStatuses(to_usb.id), std::vector<std::string>{"failed"});
  EXPECT_NE(ErrorCodes(to_usb.id).find(ToErrCode(pellix::Error(kErrDstDriveEjected))), std::string::npos)
      << ErrorCodes(to_usb.id);
  EXPECT_EQ(RunStatuses(from_usb.id), std::vector<std::string>{"in-progress"});
}

TEST_F(RunsTest, RemoteAccessOffStopsOnlyRunsToCloudDrives) {
  std::vector<RemoteBackupTask> tasks;
  for (std::string type : {"googleDrive", "dropbox", "s3", "smb"}) {
    auto t = Created(type);
    SetLastRun(t.id, "in-progress");
    tasks.push_back(t);
  }
  mgr->OnRemoteAccessChanged();  // still on: nothing
  for (const auto& t : tasks) EXPECT_EQ(RunStatuses(t.id), std::vector<std::string>{"in-progress"});
  // The setting alone stops nothing; the call that follows makes the manager look at it again.
  access->enabled = false;
  mgr->OnRemoteAccessChanged();
  // Nothing runs them, so the stop fails the recorded runs of the cloud drives alone.
  EXPECT_EQ(RunStatuses(tasks[0].id), std::vector<std::string>{"failed"});
  EXPECT_EQ(RunStatuses(tasks[1].id), std::vector<std::string>{"failed"});
  EXPECT_EQ(RunStatuses(tasks[2].id), std::vector<std::string>{"in-progress"});
  EXPECT_EQ(RunStatuses(tasks[3].id), std::vector<std::string>{"in-progress"});
}

TEST_F(RunsTest, DeletedUsersTasksGoEvenWhenOneDeletionFails) {
  const Uuid gone = AddUser("Bo");
  std::vector<Uuid> ids;
  for (int i = 0; i < 3; ++i) {
    auto t = Draft("smb");
    t.user_id = gone;
    remotes->configs["tmp-abc"] = "smb";
    ASSERT_TRUE(mgr->CreateTask(ctx, t));
    ids.push_back(t.id);
  }
  auto mine = Created("smb");
  // The second task's configuration cannot be removed, so its deletion fails.
  remotes->refuse.insert(TaskRemoteName(ids[1]));
  // Only the id is filled in, so the hook has to find the tasks by owner id alone.
  model::User u;
  u.id = gone;
  auto hook = mgr->PostUserDelete();
  ASSERT_TRUE(hook(u));
  EXPECT_EQ(TaskRows(ids[0]), 0);
  EXPECT_EQ(TaskRows(ids[1]), 1);
  EXPECT_EQ(TaskRows(ids[2]), 0);
  EXPECT_EQ(TaskRows(mine.id), 1);
}

TEST_F(RunsTest, OwnerTransferPausesEveryLiveCloudStorageTask) {
  ASSERT_TRUE(mgr->PauseXQSForOwnerTransfer(ctx));  // none yet: an empty change
  auto paused = xqsbackup::LoadPausedTasks(ctx, Db());
  ASSERT_TRUE(paused);
  EXPECT_TRUE(paused->remote_backup.empty());

  auto live = Created("xqs");
  auto removed = Created("xqs");
  auto smb = Created("smb");
  // Soft-deleted, so its row is still an xqs row in the table. The pause has to leave it out, and
  // the expected map holds the live task only.
  ASSERT_TRUE(mgr->DeleteTask(ctx, removed.id));
  ASSERT_TRUE(mgr->PauseXQSForOwnerTransfer(ctx));
  paused = xqsbackup::LoadPausedTasks(ctx, Db());
  ASSERT_TRUE(paused);
  EXPECT_EQ(paused->remote_backup, (std::map<std::string, std::string>{{tvorm::ToString(live.id), "xqsOwnerTransfer"}}));
  // The pause takes effect at the next start.
  auto st = mgr->RunTaskAsync(ctx, live.id, "manual", nullptr);
  ASSERT_FALSE(st);
  EXPECT_TRUE(pellix::Is(st.error(), kErrXQSTaskPaused));
}

TEST_F(RunsTest, ErrorListOpensTheRunsFileAndPassesFailuresThrough) {
  auto t = Created("smb");
  ASSERT_TRUE(RunToEnd(t.id, "manual"));
  const std::string run_id =
      Strings("SELECT id::text FROM remote_backup_task_runs WHERE task_id = '" + tvorm::ToString(t.id) + "'").at(0);
  // The list is looked for in the export log directory, under a folder named after the run, and
  // then by the given file name.
  std::filesystem::create_directories(log_dir / run_id);
  { std::ofstream(log_dir / run_id / "errors.csv") << "path,error\n"; }
  auto uuid = tvorm::ParseUuid(run_id);
  ASSERT_TRUE(uuid);

  auto got = mgr->GetTaskRunErrorList(ctx, *uuid, "errors.csv");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->task.id, t.id);
  EXPECT_EQ(got->task_run.id, *uuid);
  char buf[64] = {};
  // The text "path,error" has ten characters and the newline makes eleven. The buffer is zeroed
  // and larger than that, so it can be turned into a string on the next line.
  EXPECT_EQ(::read(got->log_file.get(), buf, sizeof buf), 11);
  EXPECT_EQ(std::string(buf), "path,error\n");

  auto no_file = mgr->GetTaskRunErrorList(ctx, *uuid, "other.csv");
  ASSERT_FALSE(no_file);
  EXPECT_TRUE(pellix::Is(no_file.error(), pellix::kNotFound));
  auto outside = mgr->GetTaskRunErrorList(ctx, *uuid, "../../etc/passwd");
  EXPECT_FALSE(outside);
  // Another run's list is not reached through "..".
  const std::string other_run = tvorm::ToString(tvorm::NewUuid());
  std::filesystem::create_directories(log_dir / other_run);
  { std::ofstream(log_dir / other_run / "errors.csv") << "secret,other\n"; }
  // The file does exist at that place, so the refusal must come from the name itself. The error
  // kind is kInvalid, not the kNotFound of a plain missing file.
  auto sideways = mgr->GetTaskRunErrorList(ctx, *uuid, "../" + other_run + "/errors.csv");
  ASSERT_FALSE(sideways);
  EXPECT_EQ(pellix::KindOf(sideways.error()), pellix::Kind::kInvalid);
  auto no_run = mgr->GetTaskRunErrorList(ctx, tvorm::NewUuid(), "errors.csv");
  ASSERT_FALSE(no_run);
  EXPECT_TRUE(pellix::Is(no_run.error(), tvorm::kRecordNotFound));

  Exec("DELETE FROM remote_backup_tasks WHERE id = $1::uuid", tvorm::ToString(t.id));
  auto no_task = mgr->GetTaskRunErrorList(ctx, *uuid, "errors.csv");
  ASSERT_FALSE(no_task);
  EXPECT_TRUE(pellix::Is(no_task.error(), pellix::kNotFound));
}

TEST_F(RunsTest, HouseKeeperRemovesTheLogsOfOldRunsOnly) {
  auto t = Created("smb");
  // Adds a finished run of the given age together with a ten-byte log file, so sizes can be worked
  // out by hand.
  auto add_run = [&](std::string_view age) {
    const std::string id = tvorm::ToString(tvorm::NewUuid());
    Exec("INSERT INTO remote_backup_task_runs (id, created_at, updated_at, trigger, status, error_codes, task_id) "
         "VALUES ($1::uuid, now() - $2::interval, now(), 'manual', 'succeeded', '', $3::uuid)",
         id, std::string(age), tvorm::ToString(t.id));
    std::filesystem::create_directories(log_dir / id);
    std::ofstream(log_dir / id / "errors.csv") << "0123456789";
    return id;
  };
  const std::string old_run = add_run("2 days");
  const std::string newest = add_run("1 hour");
  auto keeper = mgr->HouseKeeper({"/pool1"});
  ASSERT_TRUE(keeper);
  EXPECT_EQ(keeper->Name(), "remote backup");
  auto usage = keeper->Usage();
  ASSERT_TRUE(usage) << usage.error().message();
  // Two runs with ten bytes each. Cleaning then frees 10, the file of the two-day-old run, and the
  // run from an hour ago keeps its log.
  EXPECT_EQ(usage->at("pool1"), 20);
  auto [freed, st] = keeper->Clean();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(freed["pool1"], 10);
  EXPECT_FALSE(std::filesystem::exists(log_dir / old_run));
  EXPECT_TRUE(std::filesystem::exists(log_dir / newest / "errors.csv"));
}

TEST_F(RunsTest, ScheduleOverviewComesFromTheScheduleManager) {
  // A stand-in schedule manager cannot say when tasks run.
  auto refused = mgr->GetScheduleOverview(ctx, {});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(pellix::Is(refused.error(), kErrNotSupported));

  Exec("DELETE FROM remote_backup_task_runs");
  Exec("DELETE FROM remote_backup_tasks");
  // The old manager's worker is stopped before the replacement takes over the fixture's mgr, since
  // from here on the real schedule manager is in charge.
  mgr->StopWorker();
  std::shared_ptr<cron::Manager> cron = cron::New(pellix::logger::Discard());
  auto calendar =
      NewBackupScheduleManager({.log = pellix::logger::Discard(), .cron = cron, .system = std::make_shared<rbtest::UnknownZone>()});
  auto o = Options();
  o.schedules = calendar;
  o.executor = nullptr;
  o.worker = worker;
  o.sources = std::make_shared<PlainSources>();
  o.sched_overview_max_past = 7;
  o.sched_overview_max_future = 7;
  o.sched_overview_past = 1;
  o.sched_overview_future = 1;
  mgr = NewTaskManager(std::move(o));
  // The two need each other: the manager receives the calendar in its options, so the way back can
  // be set only once the manager exists, and before the worker starts. The link is taken off again
  // at the end of the test.
  calendar->SetTaskManager(mgr->ScheduleTasks());
  mgr->StartWorker();
  auto t = Draft("smb");
  // First and last time are equal, so the interval of 60 yields a single start a day, on all seven
  // weekdays. The late hour makes it unlikely that a scheduled start adds a run beside the manual
  // one.
  t.schedule = SnapshotSchedule{.interval = 60, .weekdays = "0,1,2,3,4,5,6", .first_run_time = "23:59", .last_run_time = "23:59",
                                .enable = true};
  auto created = mgr->CreateTask(ctx, t);
  ASSERT_TRUE(created) << created.error().message();
  ASSERT_TRUE(RunToEnd(t.id, "manual"));

  auto got = mgr->GetScheduleOverview(ctx, {});
  ASSERT_TRUE(got) << got.error().message();
  // Exactly the manual run from above; the past window of one covers it.
  ASSERT_EQ(got->occurred_runs.size(), 1u);
  // Every day at 23:59: tonight (unless it is past already) and tomorrow night.
  EXPECT_GE(got->scheduled_runs.size(), 1u);
  EXPECT_LE(got->scheduled_runs.size(), 2u);
  calendar->SetTaskManager(nullptr);
}

TEST_F(RunsTest, ScheduleSideReachesTheManagerOnlyWhileItLives) {
  auto t = Created("smb");
  // The schedule side is a separate object with its own lifetime. While the manager exists it
  // passes calls on, as the listing and the pause below show.
  auto side = mgr->ScheduleTasks();
  auto listed = side->GetTasks(ctx, {WithBriefMode()});
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 1u);
  ASSERT_TRUE(side->OperateBatchTasks(ctx, "pause", {t.id}));
  EXPECT_FALSE(ScheduledNow(t.id));
  mgr->StopWorker();
  mgr.reset();
  // The manager is gone while side is still held. The call has to fail in an orderly way, because
  // a calendar job may fire after the manager was released.
  EXPECT_FALSE(side->RunTaskAsync(ctx, t.id, "schedule"));
  // TearDown calls StopWorker on mgr without a check, so a manager has to be there again before
  // the test ends.
  TaskManagerOptions again{.db = Db(), .schedules = schedules, .remotes = remotes, .system = sys, .dirs = dirs};
  rbtest::QuietCollaborators(again);
  mgr = NewTaskManager(std::move(again));
}

}  // namespace
}  // namespace tavix::remotebackup
