// The cloud backup service: what it builds from its options, the recovery after a restart
// (pending cloud runs closed as failed under the task lock and reported, restorations in
// flight marked failed, once per service), the cycle registry, the cloud-data probe and
// the empty-task reaper (its pass outcomes, its back-off and its loop).
#include "internal/xqsbackup/service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/model/modeltest/modeltest.h"
#include "internal/xqsbackup/memstore_test.h"
#include "internal/xqsbackup/taskrows_test.h"
#include "internal/xqsbackup/verified.h"
#include "pkg/tvorm/orm.h"

namespace tavix::xqsbackup {
namespace {

using pellix::Context;
using testing::MemStore;

// The same text form serves as SQL parameter and as part of the expected log lines, so the log
// checks hold only while the service prints ids in this form.
std::string S(const Uuid& id) { return tvorm::ToString(id); }

// The writer is declared before the logger because the logger's initializer uses it, and members
// are initialized in declaration order.
struct Capture {
  std::shared_ptr<pellix::logger::MemoryWriter> writer = std::make_shared<pellix::logger::MemoryWriter>();
  pellix::logger::LoggerPtr logger = pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, writer);
  // Counts the lines that contain the text, not its occurrences: a line holding it twice adds 1. A
  // test can therefore pass a fragment and leave out the variable parts of a message.
  int Count(std::string_view text) const {
    int n = 0;
    for (const auto& l : writer->Lines()) n += l.find(text) != std::string::npos ? 1 : 0;
    return n;
  }
};

// A drive facade that knows no drive.
class NoDrives final : public DriveSource {
 public:
  // The answer is the same for each id. The tests need the facade only to be present, since that
  // alone decides whether the writer, the restore manager and the configuration sync are built.
  pellix::Result<DriveRecord> GetDrive(const Context&, const std::string&, bool) override {
    return pellix::Fail(pellix::kNotFound);
  }
  pellix::Result<bool> IsDriveLocked(const Context&, const DriveRecord&) override { return false; }
  pellix::Result<bool> CanUpload(const Context&, const std::string&, const std::string&, bool) override { return false; }
};

// Refuses only the write intent while the switch is off; other intents still pass. The reaper test
// uses this to get past the checks that read and stop at the one before the wipe.
class SwitchPreflight final : public SubscriptionPreflight {
 public:
  // Atomic so that a test may flip it while the service asks from another thread.
  std::atomic<bool> writable{true};
  pellix::Status Preflight(const Context&, CapabilityIntent intent) override {
    if (intent == CapabilityIntent::kWrite && !writable) return pellix::Failf("cloud storage is read-only");
    return pellix::Ok();
  }
};

TEST(ServiceNew, RefusesMissingParts) {
  auto store = std::make_shared<MemStore>();
  auto log = pellix::logger::Discard();
  struct Case {
    const char* name;
    ServiceConfig cfg;
    std::string message;
  };
  // The first case lacks the database too, yet expects only the cloud message, so the cloud has to
  // be tested before the general member check. The second lacks two members and expects both in
  // one message ("are required"), while the third names one ("is required").
  const std::vector<Case> cases = {
      {"no cloud", {.cloud = nullptr, .db = nullptr, .logger = log}, "xqsbackup: cloud storage not configured"},
      {"no logger", {.cloud = store, .db = nullptr, .logger = nullptr}, "xqsbackup::ServiceConfig.db, xqsbackup::ServiceConfig.logger are required: required dependency not set"},
      {"no db", {.cloud = store, .db = nullptr, .logger = log}, "xqsbackup::ServiceConfig.db is required: required dependency not set"},
  };
  for (const auto& c : cases) {
    auto got = Service::New(c.cfg);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message(), c.message) << c.name;
  }
  // Compares the error's identity, not its text, because callers tell "not configured" from real
  // failures with Is.
  EXPECT_TRUE(pellix::Is(Service::New({.logger = log}).error(), kErrCloudStorageNotConfigured));
  // A missing service answers as not configured and takes wake-ups without effect.
  auto none = HasCloudSpaceData(nullptr, Context::Background());
  ASSERT_FALSE(none);
  EXPECT_TRUE(pellix::Is(none.error(), kErrCloudStorageNotConfigured));
  // There is no result to check: the test passes when the call returns without using the null
  // pointer.
  KickEmptyTaskReap(nullptr);
}

// ---- recovery through a fake run store -----------------------------------------------

class FakeRuns final : public RecoveryStore {
 public:
  std::vector<InFlightRun> pending;
  std::optional<pellix::Error> list_err;
  // Runs whose update is refused. The refusal leaves no entry in `updated`, so a run missing from
  // that map stands for one still pending.
  std::set<Uuid> fail_update;
  std::map<Uuid, std::pair<std::string, model::Time>> updated;
  // Guards `updated` during the updates only. The tests read the map without it, after the
  // recovery has returned.
  std::mutex mu;

  pellix::Result<std::vector<InFlightRun>> ListPendingXQSRuns(const Context&) override {
    // A set error wins over `pending`, so a test can make the listing fail and later reset the
    // error to get the runs.
    if (list_err) return pellix::Fail(*list_err);
    return pending;
  }
  pellix::Status UpdateRunStatus(const Context&, const Uuid& run_id, const std::string& status,
                                 const std::vector<std::string>& codes, model::Time finished_at) override {
    // Checked before the injected refusal, so the rule of no error codes is tested for the failing
    // update as well.
    EXPECT_TRUE(codes.empty());
    if (fail_update.contains(run_id)) return pellix::Failf("connection reset");
    std::lock_guard lock(mu);
    updated[run_id] = {status, finished_at};
    return pellix::Ok();
  }
};

struct Reported {
  Uuid task_id{};
  LastRun last;
};

TEST(RecoverInFlightTasks, ClosesEveryPendingRunAndReportsItsTask) {
  Capture cap;
  FakeRuns runs;
  const Uuid t1 = tvorm::NewUuid(), t2 = tvorm::NewUuid(), r1 = tvorm::NewUuid(), r2 = tvorm::NewUuid();
  runs.pending = {{t1, r1}, {t2, r2}};
  TaskLocks locks;
  std::vector<Reported> reported;
  // Taken before the call as a lower bound for the finish times. The check below uses "greater or
  // equal" because two readings of the clock may be equal.
  const auto before = tvorm::Now();
  // The callback appends to a local vector without a lock and the checks follow at once, so the
  // test relies on the reports being finished when the call returns.
  ASSERT_TRUE(RecoverInFlightTasks(Context::Background(), &runs, cap.logger, &locks,
                                   [&](const Context&, const LastRun& last, const Uuid& task) {
                                     // The lock is held while the task is reported.
                                     EXPECT_FALSE(locks.TryLock(task));
                                     reported.push_back({task, last});
                                   }));
  ASSERT_EQ(runs.updated.size(), 2u);
  for (const auto& r : {r1, r2}) {
    EXPECT_EQ(runs.updated[r].first, "failed");
    EXPECT_GE(runs.updated[r].second, before);
  }
  ASSERT_EQ(reported.size(), 2u);
  // The reports must come in the order of the pending list: t1 was listed first.
  EXPECT_EQ(reported[0].task_id, t1);
  EXPECT_EQ(reported[1].task_id, t2);
  for (const auto& [i, run] : std::vector<std::pair<int, Uuid>>{{0, r1}, {1, r2}}) {
    EXPECT_EQ(reported[i].last.status, "failed");
    // The report must carry the very time written to the store, not a second reading of the clock,
    // or the two sides would show different ends for one run.
    EXPECT_EQ(reported[i].last.finished_at, runs.updated[run].second);
    EXPECT_TRUE(reported[i].last.error_codes.empty());
  }
  EXPECT_EQ(cap.Count("xqsbackup recovery: 2 pending xqs task runs to mark failed"), 1);
  // Both locks are free again.
  EXPECT_TRUE(locks.TryLock(t1));
  EXPECT_TRUE(locks.TryLock(t2));
}

TEST(RecoverInFlightTasks, ARunWhoseTaskCannotBeLockedOrUpdatedStaysPending) {
  Capture cap;
  FakeRuns runs;
  const Uuid busy = tvorm::NewUuid(), broken = tvorm::NewUuid(), fine = tvorm::NewUuid();
  const Uuid busy_run = tvorm::NewUuid(), broken_run = tvorm::NewUuid(), fine_run = tvorm::NewUuid();
  // The busy task stands first on purpose of order: the runs listed after it must still be handled
  // once its lock is given up.
  runs.pending = {{busy, busy_run}, {broken, broken_run}, {fine, fine_run}};
  runs.fail_update = {broken_run};
  TaskLocks locks;
  auto held = locks.TryLock(busy);  // a running cycle of that task
  ASSERT_TRUE(held);
  std::vector<Uuid> reported;
  // The default lock wait pauses one second between attempts, so this 200 ms deadline ends the
  // wait for `busy` first. The later runs are then handled with a context that has already
  // expired, and `fine` must still be closed. The fake store ignores its context, so only the
  // locking and the loop are tested for this.
  auto [ctx, cancel] = pellix::WithDeadline(Context::Background(), Context::Clock::now() + std::chrono::milliseconds(200));
  // Success is expected although two of the three runs stay pending: the failure of a single run
  // is logged and does not become the result of the recovery.
  ASSERT_TRUE(RecoverInFlightTasks(ctx, &runs, cap.logger, &locks,
                                   [&](const Context&, const LastRun&, const Uuid& task) { reported.push_back(task); }));
  EXPECT_FALSE(runs.updated.contains(busy_run));
  EXPECT_FALSE(runs.updated.contains(broken_run));
  EXPECT_TRUE(runs.updated.contains(fine_run));
  // Only a run whose update succeeded is reported; otherwise the report would say "failed" while
  // the store still says "pending".
  EXPECT_EQ(reported, std::vector<Uuid>{fine});
  // The text stops before the reason, which here comes from the ended context and is not what this
  // test fixes.
  EXPECT_EQ(cap.Count("xqsbackup recovery: task " + S(busy) + " acquire lock: "), 1);
  EXPECT_EQ(cap.Count("xqsbackup recovery: update run " + S(broken_run) + " to failed: connection reset"), 1);
  // The lock of the run that failed to update was given back; the cycle's is still held.
  EXPECT_TRUE(locks.TryLock(broken));
  // Giving up must not free a lock that the recovery never got, or a second worker could enter the
  // running cycle.
  EXPECT_FALSE(locks.TryLock(busy));
  (*held)();
}

TEST(RecoverInFlightTasks, ATaskLockThatStaysBusyIsGivenUpAndTheRestIsStillClosed) {
  Capture cap;
  FakeRuns runs;
  const Uuid busy = tvorm::NewUuid(), fine = tvorm::NewUuid(), busy_run = tvorm::NewUuid(), fine_run = tvorm::NewUuid();
  runs.pending = {{busy, busy_run}, {fine, fine_run}};
  TaskLocks locks;
  auto held = locks.TryLock(busy);  // a long cycle of this process
  ASSERT_TRUE(held);
  // No deadline: the recovery must not wait for the cycle to end.
  ASSERT_TRUE(RecoverInFlightTasks(Context::Background(), &runs, cap.logger, &locks, {},
                                   LockBackoff{.delay = std::chrono::milliseconds(1), .max_attempts = 3}));
  // With a 1 ms delay and 3 attempts the wait is over within milliseconds; the default of 30
  // attempts one second apart would hold this test for about half a minute.
  EXPECT_FALSE(runs.updated.contains(busy_run));
  EXPECT_TRUE(runs.updated.contains(fine_run));
  // Here the reason is part of the check: it must be the held lock, not an ended context, which
  // shows that the attempts ran out.
  EXPECT_EQ(cap.Count("xqsbackup recovery: task " + S(busy) + " acquire lock: xqsbackup: task lock held by another worker"),
            1);
  EXPECT_FALSE(locks.TryLock(busy));
  (*held)();
}

TEST(RecoverInFlightTasks, RefusesMissingPartsAndReportsListFailures) {
  FakeRuns runs;
  auto log = pellix::logger::Discard();
  // The null locks and the empty report are legal in these calls, so the message can come only
  // from the missing store, and in the next call only from the missing logger.
  EXPECT_EQ(RecoverInFlightTasks(Context::Background(), nullptr, log, nullptr, {}).error().message(),
            "xqsbackup: recovery: store must not be nil");
  EXPECT_EQ(RecoverInFlightTasks(Context::Background(), &runs, nullptr, nullptr, {}).error().message(),
            "xqsbackup: recovery: logger must not be nil");
  // Failf yields a failed result, so its error is taken out before it is stored. A failed listing
  // ends the recovery with an error, unlike the failure of a single run, because there is nothing
  // to go on with.
  runs.list_err = pellix::Error(pellix::Failf("db down").error());
  EXPECT_EQ(RecoverInFlightTasks(Context::Background(), &runs, log, nullptr, {}).error().message(),
            "xqsbackup recovery: db down");
  // Without locks or a report the runs are still closed.
  runs.list_err.reset();
  runs.pending = {{tvorm::NewUuid(), tvorm::NewUuid()}};
  ASSERT_TRUE(RecoverInFlightTasks(Context::Background(), &runs, log, nullptr, {}));
  EXPECT_EQ(runs.updated.size(), 1u);
}

// ---- the cycle registry ----------------------------------------------------------------

TEST(CycleRegistry, ATaskIsActiveWhileAnyOfItsCyclesRuns) {
  CycleRegistry reg;
  const Uuid t = tvorm::NewUuid(), other = tvorm::NewUuid(), s1 = tvorm::NewUuid(), s2 = tvorm::NewUuid();
  // Each step gives one operation and the state expected after it, so the rows depend on their
  // order.
  struct Step {
    char op;  // 'b' Begin, 'e' End
    Uuid snap;
    bool task_active, s1_active, s2_active;
  };
  // Traced: after b s1, b s2 and e s1 the task still holds s2 and stays active; the repeated e s1
  // finds nothing to remove; e s2 takes the last entry and the task with it. The nil id then makes
  // the task active while neither s1 nor s2 is.
  const std::vector<Step> steps = {
      {'b', s1, true, true, false},  {'b', s2, true, true, true}, {'e', s1, true, false, true},
      {'e', s1, true, false, true},  // ending twice changes nothing
      {'e', s2, false, false, false}, {'b', Uuid{}, true, false, false},  // a post-restore sweep
      {'e', Uuid{}, false, false, false},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto& st = steps[i];
    if (st.op == 'b') reg.Begin(t, st.snap); else reg.End(t, st.snap);
    EXPECT_EQ(reg.HasActiveForTask(t), st.task_active) << "step " << i;
    EXPECT_EQ(reg.IsActive(t, s1), st.s1_active) << "step " << i;
    EXPECT_EQ(reg.IsActive(t, s2), st.s2_active) << "step " << i;
    // A task that never began a cycle must stay inactive, also after it has been asked about in
    // earlier steps.
    EXPECT_FALSE(reg.HasActiveForTask(other)) << "step " << i;
  }
  // Cycles of many tasks at once from many threads.
  std::vector<std::jthread> threads;
  std::vector<Uuid> tasks(8);
  for (auto& id : tasks) id = tvorm::NewUuid();
  for (const auto& id : tasks) {
    // The id is captured by value because the loop variable ends with each round, while the
    // registry outlives the threads, which are joined below.
    threads.emplace_back([&reg, id] {
      for (int i = 0; i < 200; ++i) {
        // Each thread works on its own task, so the threads compete for the registry's map, where
        // a task's entry appears and goes again 200 times.
        const Uuid snap = tvorm::NewUuid();
        reg.Begin(id, snap);
        EXPECT_TRUE(reg.IsActive(id, snap));
        reg.End(id, snap);
      }
    });
  }
  // Destroying a jthread joins it, so each End has happened before the final check.
  threads.clear();
  for (const auto& id : tasks) EXPECT_FALSE(reg.HasActiveForTask(id));
}

TEST(ReapBackoff, DoublesUpToAnHourAndStartsOverAfterACleanPass) {
  using std::chrono::minutes;
  ReapBackoff b(minutes(5), minutes(60));
  // Traced: 5, 10, 20 and 40 double; 80 is cut to the maximum of 60 and stays there. The pass
  // without a retry gives no wait and resets the sequence, so the next wait is 5 again.
  const std::vector<std::pair<bool, std::optional<std::chrono::nanoseconds>>> steps = {
      {true, minutes(5)},  {true, minutes(10)}, {true, minutes(20)}, {true, minutes(40)},
      {true, minutes(60)}, {true, minutes(60)}, {false, std::nullopt}, {true, minutes(5)},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) EXPECT_EQ(b.After(steps[i].first), steps[i].second) << "step " << i;
}

// ---- the service over the real database ------------------------------------------------

class ServiceTest : public model::modeltest::MigratedTest {
 protected:
  void SetUp() override {
    // The base comes first because the statements below need its database. The tables are emptied
    // because recovery and the reaper look at tasks of the whole database, so leftover rows would
    // change the counts that the tests expect in the log.
    MigratedTest::SetUp();
    for (const char* sql : testing::kClearTaskTablesSQL) Exec(sql);
  }
  void TearDown() override {
    // Stops the background work while the database and the store still exist. A test may have shut
    // the service down already, since a second call has no effect, and the pointer is null when no
    // service was built.
    if (svc_) svc_->Shutdown();
  }

  Uuid Task(std::string type, bool deleted = false) {
    const Uuid id = tvorm::NewUuid();
    // The name is "task-" and the first 8 characters of the id; the reaper test builds the same
    // name again for its expected log line.
    Exec(testing::kInsertTaskSQL, S(id), "task-" + S(id).substr(0, 8), type, deleted, false);
    return id;
  }
  Uuid RunRow(const Uuid& task, std::string status) {
    const Uuid id = tvorm::NewUuid();
    // The finish time is left unset for each status, even "successful", so that a finish time
    // found later proves that recovery wrote the row. The creation time is the moment of the
    // insert, so a row counts as left over only when it is inserted before Build.
    Exec("INSERT INTO remote_backup_task_runs (id, created_at, updated_at, trigger, status, error_codes, task_id) "
         "VALUES ($1::uuid, now(), now(), 'schedule', $2, '', $3::uuid)",
         S(id), status, S(task));
    return id;
  }
  Uuid Restoration(const Uuid& task, std::string status) {
    RestorationRow row;
    row.id = tvorm::NewUuid();
    row.task_id = task;
    row.source_version_id = 1;
    row.source_snapshot_id = tvorm::NewUuid();
    row.scope_type = "task";
    row.scope_json = "{}";
    row.conflict_resolution = "skip";
    row.status = std::move(status);
    row.triggered_by_user_id = tvorm::NewUuid();
    row.created_at = tvorm::Now();
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one.
    EXPECT_TRUE(RestoreStore(Db()).CreateRestoration(ctx_, row));
    return row.id;
  }
  std::string Col(const std::string& sql) {
    auto rows = Strings(sql);
    // The marker tells a missing row from a column that is empty.
    return rows.empty() ? "<none>" : rows.at(0);
  }
  std::string RunState(const Uuid& run) {
    // Joins the status and whether a finish time is set, for example "failed/true" for a closed
    // run and "pending/false" for an untouched one.
    return Col("SELECT status || '/' || (finished_at IS NOT NULL)::text FROM remote_backup_task_runs WHERE id = '" + S(run) +
               "'");
  }
  std::string RestorationState(const Uuid& id) {
    return Col("SELECT status || '/' || (finished_at IS NOT NULL)::text FROM remote_backup_restorations WHERE id = '" +
               S(id) + "'");
  }
  bool TaskExists(const Uuid& id) { return Col("SELECT count(*) FROM remote_backup_tasks WHERE id = '" + S(id) + "'") == "1"; }

  // A finished snapshot of the task with the given status.
  void PutManifest(const Uuid& task, std::uint64_t version, std::string status) {
    Snapshot s;
    s.task_id = task;
    s.task_name = "nightly";
    s.version_id = version;
    s.task_status = std::move(status);
    s.created_at = tvorm::Now() - std::chrono::hours(2);
    s.completed_at = tvorm::Now() - std::chrono::hours(1);
    const std::string body = MarshalCanonical(s);
    // Each call uses a new snapshot id, so two versions of one task are separate objects in the
    // store. The metadata is built from the same body that is stored, so the two agree.
    store_->Put(SnapshotManifestKey(task, tvorm::NewUuid()), body, ManifestMetadata(s, body));
  }

  void Build(bool with_drives, std::shared_ptr<SubscriptionPreflight> preflight = nullptr) {
    // No storage pools are given, so no service built here has an archive manager, with or without
    // drives.
    ServiceConfig cfg{.cloud = store_, .db = Db(), .logger = cap_.logger, .subscription = std::move(preflight)};
    if (with_drives) cfg.drives = std::make_shared<NoDrives>();
    auto svc = Service::New(std::move(cfg));
    ASSERT_TRUE(svc) << svc.error().message();
    svc_ = *svc;
  }

  Context ctx_ = Context::Background();
  Capture cap_;
  // Shared with the service, so a test can add objects or inject failures after Build. The service
  // is declared after it and is released first.
  std::shared_ptr<MemStore> store_ = std::make_shared<MemStore>();
  std::shared_ptr<Service> svc_;
};

TEST_F(ServiceTest, PartsFollowTheOptions) {
  Build(false);
  EXPECT_TRUE(svc_->Browse());
  EXPECT_TRUE(svc_->Delete());
  EXPECT_TRUE(svc_->SharedDriveLookup());
  EXPECT_FALSE(svc_->Writer());
  EXPECT_FALSE(svc_->Restore());
  EXPECT_FALSE(svc_->Archive());
  EXPECT_FALSE(svc_->ConfigSyncer());
  svc_->OnStoragePoolReady()();  // no archive manager: nothing happens
  EXPECT_EQ(svc_->LiveStorageUsage(tvorm::NewUuid()), std::nullopt);
  EXPECT_EQ(*svc_->ActiveRestoreStatus(ctx_, tvorm::NewUuid()), "");
  // The first service is stopped here because the next Build replaces the pointer and TearDown
  // sees only the last one.
  svc_->Shutdown();

  Build(true);
  EXPECT_TRUE(svc_->Writer());
  EXPECT_TRUE(svc_->Restore());
  EXPECT_TRUE(svc_->ConfigSyncer());
  // Without a writer the answer was empty as well; here a writer exists but runs no such task.
  EXPECT_EQ(svc_->LiveStorageUsage(tvorm::NewUuid()), std::nullopt);
  // Shutdown twice logs once.
  svc_->Shutdown();
  svc_->Shutdown();
  EXPECT_EQ(cap_.Count("xqsbackup service stopped"), 2);  // one per service built here
}

TEST_F(ServiceTest, RecoveryAfterARestartClosesWhatThePreviousProcessLeftOpen) {
  const auto a = Task("xqs"), b = Task("xqs"), smb = Task("smb");
  const auto pending_a = RunRow(a, "pending"), pending_b = RunRow(b, "pending");
  // Three rows that recovery must leave alone: a cloud run in another state, a finished one, and a
  // pending run whose task is not of the cloud type.
  const auto running = RunRow(a, "in-progress"), done = RunRow(b, "successful"), other = RunRow(smb, "pending");
  const auto queued = Restoration(a, "idle"), restoring = Restoration(b, "inProgress"), restored = Restoration(a, "successful");
  // Built after the rows are inserted, because recovery closes only runs opened before the service
  // was built.
  Build(true);
  svc_->Recover(ctx_);
  EXPECT_EQ(RunState(pending_a), "failed/true");
  EXPECT_EQ(RunState(pending_b), "failed/true");
  EXPECT_EQ(RunState(running), "in-progress/false");
  EXPECT_EQ(RunState(done), "successful/false");
  EXPECT_EQ(RunState(other), "pending/false");
  EXPECT_EQ(RestorationState(queued), "failed/true");
  EXPECT_EQ(RestorationState(restoring), "failed/true");
  // The row was created without a finish time, so "false" shows that recovery did not touch it.
  EXPECT_EQ(RestorationState(restored), "successful/false");
  EXPECT_EQ(cap_.Count("xqsbackup service starting: writer=true restore=true delete=true archive=false"), 1);
  EXPECT_EQ(cap_.Count("xqsbackup restore recovery: flipped stale restoration " + S(queued) + " to failed"), 1);
  EXPECT_EQ(cap_.Count("xqsbackup service started"), 1);

  // The recovery runs once for the life of the service.
  const auto later = RunRow(a, "pending");
  svc_->Recover(ctx_);
  EXPECT_EQ(RunState(later), "pending/false");
  // The count is what tells a call that returned at once from a second pass that merely skipped
  // the later run as newer than the service.
  EXPECT_EQ(cap_.Count("xqsbackup service started"), 1);
}

TEST_F(ServiceTest, RecoveryLeavesTheRunsThisProcessHasOpened) {
  const auto a = Task("xqs"), b = Task("xqs");
  const auto old = RunRow(a, "pending");
  Build(true);
  // The task engine of this process opens a run; its cycle has not taken the lock yet.
  const auto fresh = RunRow(b, "pending");
  svc_->Recover(ctx_);
  EXPECT_EQ(RunState(old), "failed/true");
  EXPECT_EQ(RunState(fresh), "pending/false");
  // The count is 1 and not 2: the fresh run is left out before the summary is written, not passed
  // over later because of its lock.
  EXPECT_EQ(cap_.Count("xqsbackup recovery: 1 pending xqs task runs to mark failed"), 1);
}

TEST_F(ServiceTest, WithoutDrivesRecoveryStillClosesRestorationsButLeavesRuns) {
  const auto a = Task("xqs");
  const auto pending = RunRow(a, "pending");
  const auto queued = Restoration(a, "idle");
  Build(false);
  svc_->Recover(ctx_);
  EXPECT_EQ(RunState(pending), "pending/false");
  // Restorations are closed even though there is no restore manager, while the pending run above
  // waits for a service that has a writer.
  EXPECT_EQ(RestorationState(queued), "failed/true");
  EXPECT_EQ(cap_.Count("xqsbackup service starting: writer=false restore=false delete=true archive=false"), 1);
}

TEST_F(ServiceTest, ConcurrentRecoversRunOnce) {
  const auto a = Task("xqs");
  (void)RunRow(a, "pending");
  Build(true);
  std::vector<std::jthread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([this] { svc_->Recover(ctx_); });
  // Joins all eight callers before the log is counted.
  threads.clear();
  EXPECT_EQ(cap_.Count("xqsbackup recovery: 1 pending xqs task runs to mark failed"), 1);
  EXPECT_EQ(cap_.Count("xqsbackup service started"), 1);
}

TEST_F(ServiceTest, CloudSpaceDataIsAnyTaskFolder) {
  Build(false);
  EXPECT_FALSE(*svc_->HasCloudSpaceData(ctx_));
  EXPECT_FALSE(*svc_->HasOrphanedCloudData(ctx_));
  store_->Put(std::string(kTasksPrefix) + S(tvorm::NewUuid()) + "/config.json", "{}");
  EXPECT_TRUE(*svc_->HasCloudSpaceData(ctx_));
  // A folder without a restorable snapshot is cloud data but no orphaned backup.
  EXPECT_FALSE(*svc_->HasOrphanedCloudData(ctx_));
  // The failure is keyed by the name of the store operation. It must reach the caller as an error,
  // because a plain "false" would read as an empty cloud.
  store_->fail.emplace("ListCommonPrefixes", pellix::Error(pellix::Failf("bucket gone").error()));
  auto failed = svc_->HasCloudSpaceData(ctx_);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message().find("bucket gone"), std::string::npos);
}

TEST_F(ServiceTest, ReaperWipesDeletedTasksWithoutRestorableVersionsAndKeepsTheRest) {
  const auto kept = Task("xqs", true), wiped = Task("xqs", true), alive = Task("xqs");
  // One failed and one successful version: a single restorable version is enough to keep the cloud
  // data.
  PutManifest(kept, 1, "failed");
  PutManifest(kept, 2, "successful");
  PutManifest(wiped, 1, "failed");
  // The same cloud state as the wiped task, but the task is not deleted, so the reaper must not
  // consider it.
  PutManifest(alive, 1, "failed");
  Build(false);
  EXPECT_FALSE(svc_->ReapEmptyDeletedTasks(ctx_));  // wiped and kept are no retry
  // The pass only starts the wipe, which goes on in the background; without this wait the row
  // might still be there at the check.
  svc_->Delete()->Wait(wiped);
  EXPECT_TRUE(TaskExists(kept));
  EXPECT_FALSE(TaskExists(wiped));
  EXPECT_TRUE(TaskExists(alive));
  EXPECT_EQ(cap_.Count("xqsbackup reap: keeping task=" + S(kept) + " name=\"task-" + S(kept).substr(0, 8) +
                       "\", cloud has restorable versions (listed=1 failed=1 inFlight=0 gone=0)"),
            1);
  EXPECT_EQ(cap_.Count("xqsbackup reap: wiping task=" + S(wiped)), 1);
  // Two candidates, the deleted tasks; the live one is not counted. One is wiped, one kept, and
  // none asks for a retry, which is why the pass returned false.
  EXPECT_EQ(cap_.Count("candidates=2 wiped=1 kept=1 retry=0"), 1);
  for (const auto& call : store_->Calls()) {
    if (call.starts_with("Delete")) {
      // The keys of a task's objects contain its id, so a deletion that touched the kept task
      // would show here.
      EXPECT_EQ(call.find(S(kept)), std::string::npos) << call;
    }
  }
  // The kept task alone asks for no retry either.
  EXPECT_FALSE(svc_->ReapEmptyDeletedTasks(ctx_));
}

TEST_F(ServiceTest, ReaperRetriesWhileTheCloudIsReadOnlyACycleDrainsOrTheScanFails) {
  const auto task = Task("xqs", true);
  PutManifest(task, 1, "failed");
  auto preflight = std::make_shared<SwitchPreflight>();
  preflight->writable = false;
  Build(false, preflight);
  EXPECT_TRUE(svc_->ReapEmptyDeletedTasks(ctx_));
  EXPECT_EQ(cap_.Count("but cloud is not writable, retrying later: cloud storage is read-only"), 1);

  preflight->writable = true;
  // This cycle is never ended, so it is still registered during the failed scan below.
  svc_->Cycles()->Begin(task, tvorm::NewUuid());
  EXPECT_TRUE(svc_->ReapEmptyDeletedTasks(ctx_));
  EXPECT_EQ(cap_.Count("backup cycle still draining, retrying later"), 1);
  EXPECT_TRUE(TaskExists(task));

  // The scan's failure must be logged although a cycle is active, so the scan has to come before
  // the check for running cycles.
  store_->fail.emplace("ListPrefixWithMetadata", pellix::Error(pellix::Failf("timeout").error()));
  EXPECT_TRUE(svc_->ReapEmptyDeletedTasks(ctx_));
  EXPECT_EQ(cap_.Count("keeping it and retrying later"), 1);
  EXPECT_TRUE(TaskExists(task));
}

TEST_F(ServiceTest, ReaperLoopRunsAtOnceWakesOnAKickAndEndsWithTheService) {
  Build(false);
  svc_->Recover(ctx_);
  ASSERT_TRUE(svc_->WaitReapPasses(ctx_, 1));
  // Kicks never block, however many come at once; one pending wake-up is enough.
  std::vector<std::jthread> kickers;
  for (int i = 0; i < 8; ++i) kickers.emplace_back([this] {
    for (int j = 0; j < 50; ++j) svc_->KickEmptyTaskReap();
  });
  kickers.clear();
  // Waits for one more pass only: 400 kicks may merge into a few, so no exact number can be
  // expected.
  ASSERT_TRUE(svc_->WaitReapPasses(ctx_, 2));
  // A deleted task that appears later is reaped on the next kick.
  const auto task = Task("xqs", true);
  // Read before the kick, so that the wait below asks for a pass beyond those already finished.
  const int before = svc_->ReapPasses();
  svc_->KickEmptyTaskReap();
  ASSERT_TRUE(svc_->WaitReapPasses(ctx_, before + 1));
  svc_->Delete()->Wait(task);
  EXPECT_FALSE(TaskExists(task));
  svc_->Shutdown();
  // Shutdown waits for the reaper, so this count is final, and the kick that follows must be
  // accepted without starting a pass.
  const int final_passes = svc_->ReapPasses();
  svc_->KickEmptyTaskReap();
  EXPECT_EQ(svc_->ReapPasses(), final_passes);
}

}  // namespace
}  // namespace tavix::xqsbackup
