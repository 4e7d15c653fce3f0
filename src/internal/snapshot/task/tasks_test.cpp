/*
 * Runs the take, restore, delete and setting tasks against fake cores and checks the order of
 * their steps, their result and what their callback receives. Fakes append step names to a Journal
 * owned by the test, and a test compares the whole list, so a missing, extra or misplaced step
 * fails it. A fake's `fail` string picks the step that returns an error, which drives the undo
 * paths. Fakes and callbacks keep references to the Journal and the Outcome, so both must outlive
 * the task and any background work it starts.
 */
#include "internal/snapshot/task/tasks.h"

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "internal/snapshot/errors/errors.h"

namespace tavix::snapshot::task {
namespace {

// Every call a task makes, in order, as one log shared by the fakes.
struct Journal {
  // Needed because entries can come from scheduler or pool threads as well as from the test's own.
  // Tests that read `calls` directly do so after a Run() that had no background group.
  std::mutex mu;
  std::vector<std::string> calls;
  void Add(std::string c) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(c));
  }
  bool Has(const std::string& c) {
    std::lock_guard lock(mu);
    return std::find(calls.begin(), calls.end(), c) != calls.end();
  }
};

// The step name leads the message, so Failing("db") yields "db failed". The tests compare that
// text exactly, which also shows that the tasks pass these errors on without a prefix.
pellix::Status Failing(const std::string& step) { return pellix::Fail(pellix::Error(step + " failed")); }

// Stands in for the take's work. A step writes its name before it decides whether to fail, so a
// failing step still shows in the journal. The undo functions capture `this`, so the core must be
// alive when they run.
class FakeTakeCore final : public core::SnapshotTakeCore {
 public:
  explicit FakeTakeCore(Journal& j) : j_(j) { snap_.id = tvorm::NewUuid(); }
  std::string fail;  // the step that fails
  // The answer of a pool check that worked. It differs from fail == "full", where the check itself
  // returns an error; the task ends early in both cases but with different messages.
  bool full = false;

  pellix::Status AddDBSnapshotWithRetention() override { return Step("db"); }
  // PX_TRY leaves before the undo function is built, so a failed step hands back nothing to undo.
  // That is why the "tvdc" case expects "undo meta" but no "undo tvdc".
  pellix::Result<core::RollbackFn> AddTVDCSnapshot() override {
    PX_TRY(Step("tvdc"));
    return core::RollbackFn([this] {
      j_.Add("undo tvdc");
      return pellix::Ok();
    });
  }
  pellix::Status CheckRetention() override { return Step("retention"); }
  std::string DriveName() const override { return "shared drive Team"; }
  // Writes nothing to the journal, so the "path" case leaves only "callback" there.
  pellix::Result<std::string> DrivePath() const override {
    if (fail == "path") return pellix::Fail(pellix::Error("no drive"));
    return std::string("/srv/Team");
  }
  pellix::Result<bool> IsStoragePoolFull() override {
    PX_TRY(Step("full"));
    return full;
  }
  std::optional<model::Snapshot> Snapshot() const override { return snap_; }
  pellix::Result<core::RollbackFn> WriteSnapshotMetadata() override {
    PX_TRY(Step("meta"));
    return core::RollbackFn([this] {
      j_.Add("undo meta");
      return pellix::Ok();
    });
  }
  pellix::Status SyncSnapshotMetadata() override { return Step("sync"); }

 private:
  pellix::Status Step(const std::string& s) {
    j_.Add(s);
    return fail == s ? Failing(s) : pellix::Ok();
  }
  Journal& j_;
  model::Snapshot snap_;
};

// Logs a registration and its release as separate entries, which makes the span in which the drive
// is held visible. A refusal logs nothing and returns no release function.
class FakeOpCenter final : public OperationCenter {
 public:
  explicit FakeOpCenter(Journal& j) : j_(j) {}
  bool refuse = false;
  pellix::Result<ReleaseFn> RegisterTakeDriveSnapshot(const std::string& path, const std::string&) override {
    return Register("take " + path);
  }
  pellix::Result<ReleaseFn> RegisterRestoreFromSnapshot(const std::string& path, const std::string&) override {
    return Register("restore " + path);
  }

 private:
  pellix::Result<ReleaseFn> Register(const std::string& what) {
    if (refuse) return pellix::Fail(pellix::Error(pellix::Kind::kConflict, "drive is busy"));
    j_.Add("register " + what);
    // Has no guard against a second call: releasing twice would log "release" twice and break the
    // exact comparison of the journal.
    return ReleaseFn([this] { j_.Add("release"); });
  }
  Journal& j_;
};

// `result` starts as a success, so it means something only together with `calls`: a callback that
// never ran would otherwise look like a good outcome.
struct Outcome {
  int calls = 0;
  pellix::Status result = pellix::Ok();
  std::vector<model::Snapshot> snapshots;
};

// Logs "callback" as well as storing the arguments, so a test can check that it comes last, after
// the release and the undo steps.
Callback Record(Outcome& o, Journal& j) {
  return [&o, &j](const pellix::Status& st, const std::vector<model::Snapshot>& s) {
    ++o.calls;
    o.result = st;
    o.snapshots = s;
    j.Add("callback");
  };
}

// Without a group the metadata sync of a take runs inside Run(), so "sync" has a fixed place in
// the journal, between "db" and "release".
Base TestBase() { return Base{.logger = pellix::logger::Discard(), .data_svc = nullptr, .background = nullptr}; }

// Undo runs in reverse order of the steps. With fail = "db", the calls are meta, tvdc, db, then
// "undo tvdc", "undo meta", and only then "release" and "callback". The start hook runs after the
// registration and before the pool check, so the "path" case, which ends before registering, has
// no "start".
TEST(SnapshotTakeTask, EachFailingStepUndoesWhatWasMade) {
  struct Case {
    std::string fail;
    bool full;
    std::string error;  // "" for success
    std::vector<std::string> calls;
  };
  // The metadata file is written before the snapshot, so that one commit of the pool
  // stores both, and synced once the row is stored.
  const std::vector<Case> cases = {
      {"", false, "", {"register take /srv/Team", "start", "full", "retention", "meta", "tvdc", "db", "sync", "release", "callback"}},
      {"", true, "storage pool is full", {"register take /srv/Team", "start", "full", "release", "callback"}},
      {"full", false, "full failed", {"register take /srv/Team", "start", "full", "release", "callback"}},
      {"retention", false, "retention failed",
       {"register take /srv/Team", "start", "full", "retention", "release", "callback"}},
      {"tvdc", false, "tvdc failed",
       {"register take /srv/Team", "start", "full", "retention", "meta", "tvdc", "undo meta", "release", "callback"}},
      {"db", false, "db failed",
       {"register take /srv/Team", "start", "full", "retention", "meta", "tvdc", "db", "undo tvdc", "undo meta", "release",
        "callback"}},
      // The metadata file is outside the take's outcome: the take stands without it.
      {"meta", false, "", {"register take /srv/Team", "start", "full", "retention", "meta", "tvdc", "db", "sync", "release", "callback"}},
      {"sync", false, "", {"register take /srv/Team", "start", "full", "retention", "meta", "tvdc", "db", "sync", "release", "callback"}},
      {"path", false, "get drive path: no drive", {"callback"}},
  };
  for (const auto& c : cases) {
    Journal j;
    auto core = std::make_shared<FakeTakeCore>(j);
    core->fail = c.fail;
    core->full = c.full;
    Outcome o;
    SnapshotTakeTask t(TestBase(), core, std::make_shared<FakeOpCenter>(j), Record(o, j), [&j] { j.Add("start"); });
    auto st = t.Run();
    EXPECT_EQ(st ? "" : st.error().message(), c.error) << c.fail;
    EXPECT_EQ(j.calls, c.calls) << c.fail;
    EXPECT_EQ(o.calls, 1) << c.fail;
    EXPECT_EQ(o.result ? "" : o.result.error().message(), c.error) << c.fail;
    // Stops the test here if the list is empty, since the next line indexes it. The snapshot is
    // expected even when the take failed before its first step.
    ASSERT_EQ(o.snapshots.size(), 1u) << c.fail;
    EXPECT_EQ(o.snapshots[0].id, core->Snapshot()->id);
  }
}

// Whoever hears of a take's end may take the drive's next snapshot at once: the drive is
// not still held by the take that ended.
TEST(SnapshotTakeTask, TheDriveIsFreeForItsNextTakeOnceTheCallbackRuns) {
  for (std::string_view fs : {"Btrfs", "ZFS"}) {
    Scheduler scheduler(SchedulerConfig::ForFileSystem(fs));
    Journal j;
    std::promise<pellix::Status> next;
    // Built before the first take because that one's callback hands it to the scheduler.
    auto second = std::make_shared<SnapshotTakeTask>(TestBase(), std::make_shared<FakeTakeCore>(j), nullptr, nullptr);
    // The callback submits the second take under the same key, "drive", from within the end of the
    // first. If the drive were still held at that moment, Execute would return an error, which the
    // promise carries to the test thread.
    auto first = std::make_shared<SnapshotTakeTask>(
        TestBase(), std::make_shared<FakeTakeCore>(j), nullptr,
        [&](const pellix::Status&, const std::vector<model::Snapshot>&) { next.set_value(scheduler.Execute("drive", second)); });
    ASSERT_TRUE(scheduler.Execute("drive", first)) << fs;
    // The callback may already have run by now; the promise keeps its value for a future taken
    // later.
    auto f = next.get_future();
    // The time limit turns a callback that never comes into a failed test instead of a hang.
    ASSERT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready) << fs;
    auto st = f.get();
    // The streamed text is evaluated only when the check fails, so error() is not called on a
    // success.
    EXPECT_TRUE(st) << fs << ": " << st.error().message();
    // Called while `j` still exists. Locals are destroyed in reverse order, so the scheduler
    // outlives the journal that the second take may still be writing to.
    scheduler.Stop();
  }
}

// Runs with neither an operation center nor a callback; the take still reaches the pool check. The
// error must keep its code through Run(), since ToErrCode reads it from the returned status.
TEST(SnapshotTakeTask, FullPoolCarriesItsCode) {
  Journal j;
  auto core = std::make_shared<FakeTakeCore>(j);
  core->full = true;
  SnapshotTakeTask t(TestBase(), core, nullptr, nullptr);
  auto st = t.Run();
  ASSERT_FALSE(st);
  EXPECT_EQ(errors::ToErrCode(st), "E_STORAGE_POOL_FULL");
}

// The task puts its own prefix before the center's message. No "release" is expected, because a
// refused registration gave nothing to release, yet the callback still runs once.
TEST(SnapshotTakeTask, RefusedRegistrationMakesNoSnapshot) {
  Journal j;
  auto core = std::make_shared<FakeTakeCore>(j);
  auto center = std::make_shared<FakeOpCenter>(j);
  center->refuse = true;
  Outcome o;
  SnapshotTakeTask t(TestBase(), core, center, Record(o, j), [&j] { j.Add("start"); });
  auto st = t.Run();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "register take-drive-snapshot: drive is busy");
  EXPECT_EQ(j.calls, std::vector<std::string>{"callback"});  // no start hook, no snapshot
  EXPECT_EQ(o.calls, 1);
}

// Of the restore's steps, only "cleanup" and "restore" react to `fail`; a failing deletion is
// chosen with `send_count` instead.
class FakeRestoreCore final : public core::SnapshotRestoreCore {
 public:
  explicit FakeRestoreCore(Journal& j) : j_(j) { snap_.id = tvorm::NewUuid(); }
  int newer = 0;
  bool send_count = true;  // false: the deletion fails before it has counted
  std::string fail;

  pellix::Status CleanupDriveSnapshots() override {
    j_.Add("cleanup");
    return fail == "cleanup" ? Failing("cleanup") : pellix::Ok();
  }
  // The count goes through the channel before the call returns, so a reader can learn it while the
  // deletion is still running. The early return neither sends nor closes, which leaves it to the
  // task to end its receiver.
  pellix::Result<int> DeleteMoreRecentSnapshots(core::CountChannel& count) override {
    j_.Add("delete newer");
    if (!send_count) return pellix::Fail(pellix::Error("get more recent snapshots: db down"));
    count.Send(newer);
    count.Close();
    return newer;
  }
  std::string DriveName() const override { return "personal drive alice"; }
  pellix::Result<std::string> DrivePath() const override { return std::string("/srv/homes/alice"); }
  pellix::Status ReportDeleteRestoreFinalProgress(int total) override {
    j_.Add("report " + std::to_string(total));
    return pellix::Ok();
  }
  pellix::Status RestoreSnapshot() override {
    j_.Add("restore");
    return fail == "restore" ? Failing("restore") : pellix::Ok();
  }
  std::optional<model::Snapshot> Snapshot() const override { return snap_; }

 private:
  Journal& j_;
  model::Snapshot snap_;
};

// Fails on purpose in every call, so a restore that succeeds with it shows that the migration's
// error does not reach the result.
class FakeRecycle final : public RecycleMigrator {
 public:
  explicit FakeRecycle(Journal& j) : j_(j) {}
  pellix::Status MigrateByPath(const std::string& path, const std::string& trigger) override {
    j_.Add("recycle " + path + " " + trigger);
    return Failing("recycle");
  }

 private:
  Journal& j_;
};

// The ZFS path deletes newer snapshots before it registers the drive, and reports and cleans up
// after the release. With newer = 3 the journal holds "report 3" and the task's counter reads 3,
// also when the restore then fails. Without ZFS those steps are skipped, and the counter stays 0
// although the core would offer 3.
TEST(SnapshotRestoreTask, EndOrderByStorageStack) {
  struct Case {
    bool zfs;
    std::string fail;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {true, "",
       {"delete newer", "register restore /srv/homes/alice", "restore", "recycle /srv/homes/alice SnapshotRestore",
        "release", "report 3", "cleanup", "callback"}},
      // A failed restore reports no final progress but still cleans up.
      {true, "restore", {"delete newer", "register restore /srv/homes/alice", "restore", "release", "cleanup", "callback"}},
      {false, "",
       {"register restore /srv/homes/alice", "restore", "recycle /srv/homes/alice SnapshotRestore", "release", "callback"}},
  };
  for (const auto& c : cases) {
    Journal j;
    auto core = std::make_shared<FakeRestoreCore>(j);
    core->newer = 3;
    core->fail = c.fail;
    Outcome o;
    SnapshotRestoreTask t(TestBase(), core, std::make_shared<FakeRecycle>(j), std::make_shared<FakeOpCenter>(j),
                          Record(o, j), c.zfs);
    auto st = t.Run();
    EXPECT_EQ(st.has_value(), c.fail.empty()) << c.zfs << c.fail;  // a failed recycle migration is no failure
    EXPECT_EQ(j.calls, c.calls) << c.zfs << c.fail;
    EXPECT_EQ(o.calls, 1);
    EXPECT_EQ(t.GetTotalDeleteSnapshotCount(), c.zfs ? 3 : 0);
  }
}

// The failure comes before the registration, so neither "register" nor "release" appears, while
// the cleanup and the callback still run. The recycle migrator can be null because the task ends
// before any restore.
TEST(SnapshotRestoreTask, DeletionFailingBeforeItCountedEndsTheReceiver) {
  Journal j;
  auto core = std::make_shared<FakeRestoreCore>(j);
  core->send_count = false;
  Outcome o;
  SnapshotRestoreTask t(TestBase(), core, nullptr, std::make_shared<FakeOpCenter>(j), Record(o, j), true);
  auto st = t.Run();  // returns: the count receiver does not wait forever
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "get more recent snapshots: db down");
  EXPECT_EQ(j.calls, (std::vector<std::string>{"delete newer", "cleanup", "callback"}));
  EXPECT_EQ(t.GetTotalDeleteSnapshotCount(), 0);
}

// `removed` is returned whatever `fail` says, so the test can tell a list taken from the core from
// one that depends on the result.
class FakeSnapshotsDeleteCore final : public core::SnapshotsDeleteCore {
 public:
  bool fail = false;
  std::vector<model::Snapshot> removed;
  pellix::Status DeleteSnapshots(bool) override { return fail ? Failing("delete") : pellix::Ok(); }
  std::string DriveName() const override { return "shared drive Team"; }
  std::vector<model::Snapshot> Snapshots() const override { return removed; }
};

TEST(SnapshotsDeleteTask, CallbackGetsTheCoresListWhateverTheResult) {
  for (bool fail : {false, true}) {
    Journal j;
    auto core = std::make_shared<FakeSnapshotsDeleteCore>();
    core->fail = fail;
    core->removed.resize(2);
    Outcome o;
    SnapshotsDeleteTask t(TestBase(), core, true, Record(o, j));
    EXPECT_EQ(t.Run().has_value(), !fail);
    EXPECT_EQ(o.calls, 1);
    EXPECT_EQ(o.snapshots.size(), 2u);
  }
}

// One object serves as the core of both setting tasks. The row step logs "db" for either, while
// the schedule steps log "schedule" or "unschedule", which tells the two apart in the journal.
class FakeSettingCore final : public core::SnapshotSettingUpsertCore, public core::SnapshotSettingDeleteCore {
 public:
  explicit FakeSettingCore(Journal& j) : j_(j) {}
  std::string fail;
  std::string DriveName() const override { return "shared drive Team"; }
  std::vector<model::Snapshot> Snapshots() const override { return {}; }
  pellix::Status UpsertDBSnapshotSettingWithRetention() override { return Step("db"); }
  pellix::Result<core::RollbackFn> UpsertSnapshotSchedule() override { return Schedule("schedule"); }
  pellix::Status DeleteDBSnapshotSettingWithRetention() override { return Step("db"); }
  pellix::Result<core::RollbackFn> DeleteSnapshotSchedule() override { return Schedule("unschedule"); }

 private:
  pellix::Result<core::RollbackFn> Schedule(const std::string& s) {
    PX_TRY(Step(s));
    // Copies `s`, since the argument is a temporary that is gone by the time the undo runs.
    return core::RollbackFn([this, s] {
      j_.Add("undo " + s);
      return pellix::Ok();
    });
  }
  pellix::Status Step(const std::string& s) {
    j_.Add(s);
    return fail == s ? Failing(s) : pellix::Ok();
  }
  Journal& j_;
};

// Both tasks change the schedule first and the row second, so a failed row leaves a schedule
// change to take back. If the schedule step itself fails, the row is not touched.
TEST(SnapshotSettingTasks, DatabaseFailurePutsThePreviousScheduleBack) {
  {
    Journal j;
    auto core = std::make_shared<FakeSettingCore>(j);
    core->fail = "db";
    Outcome o;
    SnapshotSettingUpsertTask t(TestBase(), core, Record(o, j));
    auto st = t.Run();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "db failed");
    EXPECT_EQ(j.calls, (std::vector<std::string>{"schedule", "db", "undo schedule", "callback"}));
    EXPECT_EQ(o.calls, 1);
    EXPECT_FALSE(o.result);
  }
  {
    Journal j;
    auto core = std::make_shared<FakeSettingCore>(j);
    core->fail = "db";
    SnapshotSettingDeleteTask t(TestBase(), core);
    EXPECT_FALSE(t.Run());
    // The delete task takes no callback, so its journal ends with the undo.
    EXPECT_EQ(j.calls, (std::vector<std::string>{"unschedule", "db", "undo unschedule"}));
  }
  {
    Journal j;
    auto core = std::make_shared<FakeSettingCore>(j);
    core->fail = "schedule";
    Outcome o;
    SnapshotSettingUpsertTask t(TestBase(), core, Record(o, j));
    EXPECT_FALSE(t.Run());
    EXPECT_EQ(j.calls, (std::vector<std::string>{"schedule", "callback"}));  // nothing to undo
  }
}

// Counts before it fails, so a refresh that returns an error is still seen. The counter is atomic
// because the increment happens on a pool thread and the test reads it from its own.
class CountingRefresher final : public BackupRefresher {
 public:
  std::atomic<int> calls{0};
  pellix::Status RefreshSnapshots() override {
    ++calls;
    return Failing("refresh");
  }
};

// Two takes share one refresher: the first succeeds, the second fails at "db". The final count of
// 1 means one refresh for the success and none for the failure, and the refresher's own error
// leaves the first Run() successful.
TEST(SnapshotTaskRefresh, RunsInTheBackgroundAfterSuccessOnlyAndItsFailureIsLogged) {
  pellix::executor::Pool pool({.name = "snap-refresh", .workers = 1});
  pellix::executor::TaskGroup group(pool);
  auto refresher = std::make_shared<CountingRefresher>();
  for (const std::string fail : {"", "db"}) {
    Journal j;
    auto core = std::make_shared<FakeTakeCore>(j);
    core->fail = fail;
    SnapshotTakeTask t(Base{.logger = pellix::logger::Discard(), .data_svc = refresher, .background = &group}, core,
                       nullptr, nullptr);
    EXPECT_EQ(t.Run().has_value(), fail.empty());
    // The wait belongs inside the loop: `j` ends with each pass, while the group lives on and
    // could otherwise still write to it.
    group.Wait();  // the metadata file of a take is synced in the group too, into j
    EXPECT_EQ(j.Has("sync"), fail.empty());
  }
  EXPECT_EQ(refresher->calls, 1);
}

}  // namespace
}  // namespace tavix::snapshot::task
