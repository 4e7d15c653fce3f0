// The run executor against a real database with stand-in backends: admission (one run
// per task, run slots shared by every backend), run states and progress from the
// backend's events, stopping (while waiting for a slot, idle runs, stop and wait),
// freezing the registry, the skip paths (NFS isolation, migrating destination, pre-sync
// failures, a missing cloud backend), interrupted cloud runs, the notifications and
// outcome events of each outcome, and the check that fails runs nothing executes.
#include "internal/remotebackup/executor.h"

#include <future>
#include <set>

#include <gtest/gtest.h>

#include "internal/model/modeltest/modeltest.h"
#include "internal/remotebackup/destination.h"
#include "internal/remotebackup/errors.h"
#include "internal/remotebackup/fakes_test.h"
#include "internal/remotebackup/testing/quiet_options.h"
#include "pellix/testing/eventually.h"
#include "pellix/testing/gate.h"
#include "pellix/testing/join_guard.h"
#include "pellix/testing/matchers.h"

namespace tavix::remotebackup {
namespace {

using pellix::Context;
using pellix::Error;
using pellix::Status;
using pellix::testing::ErrorIs;
using pellix::testing::Eventually;
using pellix::testing::Gate;
using testing::FakeNotifMgr;
using testing::FakeReporter;

using SyncFn = std::function<SyncOutcome(const Context&, const SyncEventEmitter&, const ExecuteSyncParameters&)>;

// Only the type is set; stats and err keep their defaults.
SyncEvent Ev(std::string_view type) { return SyncEvent{.type = std::string(type)}; }
// Eta, speed and current item are fixed and non-zero, so a test can see that they are cleared when
// a run succeeds. Only progress and bytes vary between calls.
SyncEvent Stats(double progress, std::int64_t bytes) {
  return SyncEvent{.type = std::string(kSyncEventStats),
                   .stats = SyncStats{.eta = std::chrono::seconds(9), .speed = 100, .progress = progress, .bytes = bytes,
                                      .current_item = "f.bin"}};
}
// The report of one source folder that was copied in full. A scripted backend returns one of these
// for each folder it was given.
BackendJobReport Copied() {
  return BackendJobReport{.finished = true, .started = true, .has_checks = true, .has_transfers = true, .success = true};
}

// Stands in for the shared transfer worker that smb and local tasks go through. With no script
// set, it reports a transfer that starts and succeeds. Sync runs on the threads of the runs while
// the test reads the results, so the counters are atomic and `seen` has a mutex. `script` has no
// lock, so set it before launching the run that uses it.
class FakeWorker final : public SyncTaskWorker {
 public:
  void Start() override { ++starts; }
  void Stop() override { ++stops; }
  SyncOutcome Sync(const Context& ctx, const SyncEventEmitter& em, const ExecuteSyncParameters& params) override {
    {
      // The lock covers only the push. A script may block on a gate for a long time, and Seen()
      // has to stay callable meanwhile.
      std::lock_guard l(mu);
      seen.push_back(params);
    }
    ++calls;
    if (script) return script(ctx, em, params);
    em.Send(ctx, Ev(kSyncEventSyncing));
    em.Send(ctx, Ev(kSyncEventSuccess));
    // One report per source path: two folders give two reports.
    return SyncOutcome{.reports = std::vector<BackendJobReport>(params.src_phs.size(), Copied()), .err = std::nullopt};
  }
  std::vector<ExecuteSyncParameters> Seen() {
    std::lock_guard l(mu);
    return seen;
  }
  SyncFn script;
  std::atomic<int> calls{0}, starts{0}, stops{0};
  std::mutex mu;
  std::vector<ExecuteSyncParameters> seen;
};

// A backend that does the whole transfer itself and reacts to final records.
class FakeFullSync final : public ExecuteFullSyncHook, public ExecuteRunFinishedHook, public ExecuteConfigSyncHook {
 public:
  // Uses the run's context and ignores the first one. The run is wrapped in otherwise empty sync
  // parameters so that the same SyncFn type can script both fakes. A script called from here
  // therefore finds src_phs empty and only task_run filled in.
  SyncOutcome FullSync(const Context&, const Context& run_ctx, RemoteBackupTask, const RemoteBackupTaskRun& run,
                       const SyncEventEmitter& events) override {
    ++calls;
    ExecuteSyncParameters p;
    p.task_run = run;
    if (script) return script(run_ctx, events, p);
    events.Send(run_ctx, Ev(kSyncEventSyncing));
    events.Send(run_ctx, Ev(kSyncEventSuccess));
    return SyncOutcome{.reports = {Copied()}, .err = std::nullopt};
  }
  // Keeps a copy of each final record it is told about, so tests can check both how often the hook
  // ran and which status it saw.
  void RunFinished(const Context&, const RemoteBackupTask&, const RemoteBackupTaskRun& run) override {
    std::lock_guard l(mu);
    finished.push_back(run);
  }
  void SyncConfig(const Uuid& id) override {
    std::lock_guard l(mu);
    synced.push_back(id);
  }
  std::vector<RemoteBackupTaskRun> Finished() {
    std::lock_guard l(mu);
    return finished;
  }
  SyncFn script;
  std::atomic<int> calls{0};
  std::mutex mu;
  std::vector<RemoteBackupTaskRun> finished;
  std::vector<Uuid> synced;
};

// One instance serves both smb and local. PreSync changes the destination and the transfer count
// so that a test can prove the worker gets the changed parameters: "Backups/X" arrives as
// "rewritten/Backups/X" with 4 transfers.
class FakePreSync final : public ExecutePreSyncHook, public ExecutePostSyncHook {
 public:
  Status PreSync(const Context&, ExecuteSyncParameters& p) override {
    ++pre;
    // A failure returns before the parameters are touched, but the attempt is still counted in
    // `pre`.
    if (fail) return pellix::Fail(*fail);
    p.destination = "rewritten/" + p.destination;
    p.transfers = 4;
    return pellix::Ok();
  }
  void PostSync(const Context&, const ExecuteSyncParameters& p, const std::optional<Error>& err) override {
    std::lock_guard l(mu);
    // Stores the destination and whether the transfer ended with an error; `second` is true for a
    // failed one.
    post.emplace_back(p.destination, err.has_value());
  }
  std::optional<Error> fail;
  std::atomic<int> pre{0};
  std::mutex mu;
  std::vector<std::pair<std::string, bool>> post;
};

// Answers with one empty helper and one name per folder, in the order asked, so "/shared/team"
// becomes "drive of /shared/team" and the names can be compared by position.
class FakeSources final : public RunSources {
 public:
  SourcePaths GetSourcePaths(const Context&, std::span<const std::string> dirs, const model::User&) override {
    SourcePaths p;
    for (const auto& d : dirs) {
      p.helpers.emplace_back(std::nullopt);
      p.names.push_back("drive of " + d);
    }
    return p;
  }
  pellix::Result<bool> ProbeDstDriveState(const Context&, const RemoteBackupTask&) override {
    // Migration wins over encryption: while `migrating` is set, the probe fails and the
    // `encrypted` flag is never returned.
    if (migrating) return pellix::Fail(kErrDriveMigrating);
    return encrypted;
  }
  std::atomic<bool> migrating{false}, encrypted{false};
};

class FakeNFS final : public NFSIsolationChecker {
 public:
  pellix::Result<bool> IsSourceDirsNFSIsolated(const Context&, std::span<const std::string> dirs) override {
    std::lock_guard l(mu);
    for (const auto& d : dirs) {
      // One isolated folder is enough for true, whatever else is in the list.
      if (sources.contains(d)) return true;
    }
    return false;
  }
  pellix::Result<bool> IsDestinationDirNFSIsolated(const Context&, std::string_view, std::string_view) override {
    // The paths are ignored, so the flag applies to the destination of every task until it is
    // cleared.
    return destination.load();
  }
  void Isolate(std::string dir) {
    std::lock_guard l(mu);
    sources.insert(std::move(dir));
  }
  // Needed because a worker script may isolate a folder from the run's own thread while the
  // executor asks about it.
  std::mutex mu;
  std::set<std::string> sources;
  std::atomic<bool> destination{false};
};

class FakeConsole final : public SystemManager {
 public:
  // This name ends up in the destination folder: a task with destination "Backups" is expected to
  // write to "Backups/Console_" plus the task name.
  std::string ConsoleName() const override { return "Console"; }
};

// The two results of a launched run: the early answer whether it was accepted, and the final
// status. The queue has room for one outcome, so the executor can leave it there before the test
// reads it. The future makes this type movable but not copyable.
struct Launched {
  std::shared_ptr<StartOutcomeQueue> outcome = std::make_shared<StartOutcomeQueue>(1);
  std::future<Status> done;
  // The first start outcome; a missing one fails the test.
  StartOutcome Outcome() {
    // The limit turns a missing outcome into a test failure instead of a hang. Pop takes the
    // outcome out of the queue, so call this once per launch.
    auto [ctx, cancel] = pellix::WithTimeout(Context::Background(), std::chrono::seconds(20));
    auto got = outcome->Pop(ctx);
    EXPECT_TRUE(got) << "no start outcome";
    // The fallback is an error because nullopt means "accepted". Returning nullopt here would let
    // a check for an accepted run match although no outcome came.
    return got ? *got : StartOutcome(Error("no start outcome"));
  }
  Status Result() {
    EXPECT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    // get() empties the future, so call Result() only once per launch.
    return done.get();
  }
};

// A transfer that says it began and then waits for the gate.
SyncFn HeldTransfer(Gate& entered, Gate& release) {
  // The gates are captured by reference and must outlive the run. The transfer doesn't look at its
  // context, so stopping the run doesn't end it; only `release` does.
  return [&entered, &release](const Context& c, const SyncEventEmitter& em, const ExecuteSyncParameters& p) {
    em.Send(c, Ev(kSyncEventSyncing));
    // Opened after the syncing event is sent, so a test that gets past `entered` knows the event
    // is out and the run holds its slot.
    entered.Open();
    release.Wait();
    em.Send(c, Ev(kSyncEventSuccess));
    // At least one report, because a full-sync backend calls the script with no source paths: 0
    // paths give 1 report, 2 paths give 2.
    return SyncOutcome{.reports = std::vector<BackendJobReport>(std::max<std::size_t>(p.src_phs.size(), 1), Copied()),
                       .err = std::nullopt};
  };
}

// Runs a real executor on a migrated database with fakes for everything around it. The usual order
// is Build, AddTask, Launch, then checks. The executor shares the fakes with the fixture, so a
// test may still change a script or flag after Build, as long as the run that needs it hasn't
// started. Settle comes before checks on complete notification or event lists.
class ExecutorTest : public model::modeltest::MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    owner = AddUser();
  }
  void TearDown() override {
    // The executor uses the database, so it has to go before the base class tears the database
    // down.
    exec.reset();
    MigratedTest::TearDown();
  }
  // May be called again within a test: the new executor replaces the old one and shares the same
  // fakes, whose counters and lists carry on.
  void Build(int parallel = 2) {
    // smb and local get only steps around the transfer; the transfer itself goes through the
    // shared worker.
    ExecuteHooks hooks{{"smb", pre_sync}, {"local", pre_sync}};
    exec = NewBackupTaskExecutor({.log = pellix::logger::Discard(),
                                  .db = Db(),
                                  .events = reporter,
                                  .worker = worker,
                                  .system = std::make_shared<FakeConsole>(),
                                  .sources = sources,
                                  .nfs = nfs,
                                  .notifications = notifs,
                                  .hooks = hooks,
                                  .parallel_tasks = parallel});
    // rsync and xqs do their own transfers, so their runs never raise worker->calls. This is how
    // the tests tell the two paths apart.
    exec->AddHooks({{"rsync", full}, {"xqs", cloud}});
    exec->StartWorker();
  }
  Uuid AddUser() {
    model::User u;
    u.id = tvorm::NewUuid();
    // The name is derived from the new id, so several users can be added without choosing names.
    u.username = "u" + tvorm::ToString(u.id).substr(0, 8);
    auto conn = Db()->Acquire(ctx);
    EXPECT_TRUE(conn);
    auto st = tvorm::Insert(*conn, model::UserTable(), u);
    EXPECT_TRUE(st) << st.error().message();
    return u.id;
  }
  // Stores the task and returns the in-memory copy that the tests pass to the executor. Two source
  // folders are the default, so that a run can be partly successful. The name also carries part of
  // the id and shows up in the destination path.
  RemoteBackupTask AddTask(std::string type, std::vector<std::string> dirs = {"/shared/team", "/shared/media"}) {
    RemoteBackupTask t;
    t.id = tvorm::NewUuid();
    t.name = "Nightly-" + tvorm::ToString(t.id).substr(0, 6);
    t.user_id = owner;
    t.remote.type = std::move(type);
    t.remote.id = TaskRemoteName(t.id);
    t.source_dirs.items = std::move(dirs);
    t.destination_dir = "Backups";
    t.keep_destination_data = true;
    auto conn = Db()->Acquire(ctx);
    EXPECT_TRUE(conn);
    auto st = tvorm::Insert(*conn, model::RemoteBackupTaskTable(), t);
    EXPECT_TRUE(st) << st.error().message();
    return t;
  }
  // Builds the executor with one run slot and fills it with a run of an rsync task that
  // holds it until `release` opens.
  std::pair<RemoteBackupTask, Launched> HoldTheOnlySlot(Gate& entered, Gate& release) {
    // One slot in total, so this run blocks runs of every other backend too.
    Build(1);
    full->script = HeldTransfer(entered, release);
    auto task = AddTask("rsync");
    auto run = Launch(task);
    // This takes the start outcome out of the queue; callers must not ask the returned launch for
    // it again.
    EXPECT_EQ(run.Outcome(), std::nullopt);
    // Without this wait, a run launched next by the caller could take the slot first.
    EXPECT_TRUE(entered.Wait());
    return {task, std::move(run)};
  }
  Launched Launch(const RemoteBackupTask& t) {
    Launched l;
    // Run returns only when the run has ended, so it gets a thread of its own. The task and the
    // queue pointer are copied into the lambda and stay valid there. A future from std::async
    // blocks in its destructor, so a test can't leave before its run is over.
    l.done = std::async(std::launch::async, [this, t, q = l.outcome] { return exec->Run(ctx, kTriggerManual, q, t); });
    return l;
  }
  // A missing record fails the test but still returns an empty run, so the caller's further checks
  // don't read through an empty result.
  RemoteBackupTaskRun Last(const Uuid& task_id) {
    auto r = records.GetLastTaskRun(ctx, task_id);
    EXPECT_TRUE(r && *r) << "no run";
    return r && *r ? **r : RemoteBackupTaskRun{};
  }
  std::string LastStatus(const Uuid& task_id) { return Last(task_id).status; }
  int RunRows(const Uuid& task_id) {
    // Counts with plain SQL, so the number doesn't depend on the record class the other helpers
    // use.
    return std::stoi(Strings("SELECT count(*) FROM remote_backup_task_runs WHERE task_id = '" + tvorm::ToString(task_id) + "'")
                         .at(0));
  }
  // Waits until every notification is pushed and every outcome event reported.
  void Settle() { exec->StopWorker(); }
  static std::vector<std::string> Codes(const RemoteBackupTaskRun& r) { return r.error_codes.items; }
  // A list with a single code. Comparing it with Codes() thus also checks that the run recorded no
  // further codes.
  static std::vector<std::string> CodeOf(const pellix::Error& e) { return {ToErrCode(e)}; }
  std::vector<std::string> KindsFor(const RemoteBackupTask& t) {
    std::vector<std::string> out;
    for (const auto& p : notifs->Snapshot()) {
      // The notification fake is shared by all tasks of a test, so the list is filtered by task
      // id; the order of sending is kept.
      if (p.body.at("taskID").as_string() == tvorm::ToString(t.id)) out.push_back(p.kind);
    }
    return out;
  }

  Context ctx = Context::Background();
  RunRecords records{Db(), pellix::logger::Discard()};
  std::shared_ptr<FakeWorker> worker = std::make_shared<FakeWorker>();
  // Two instances of the same fake, one registered for rsync and one for xqs, so their calls and
  // final records stay apart.
  std::shared_ptr<FakeFullSync> full = std::make_shared<FakeFullSync>();
  std::shared_ptr<FakeFullSync> cloud = std::make_shared<FakeFullSync>();
  std::shared_ptr<FakePreSync> pre_sync = std::make_shared<FakePreSync>();
  std::shared_ptr<FakeSources> sources = std::make_shared<FakeSources>();
  std::shared_ptr<FakeNFS> nfs = std::make_shared<FakeNFS>();
  std::shared_ptr<FakeNotifMgr> notifs = std::make_shared<FakeNotifMgr>();
  std::shared_ptr<FakeReporter> reporter = std::make_shared<FakeReporter>();
  std::shared_ptr<BackupTaskExecutor> exec;
  Uuid owner{};
};

TEST(ProgressThrottleTest, SameValueAtMostOncePerSecondChangesAtOnce) {
  using Clock = ProgressThrottle::Clock;
  const auto t0 = Clock::now();
  // Times are made up from one starting point, so the test needs no sleeping and gives the same
  // result on a slow machine.
  const auto ms = [&](int n) { return t0 + std::chrono::milliseconds(n); };
  struct Step {
    int at_ms;
    double progress;
    bool allowed;
  };
  // A changed value passes at once: 11 at 300 ms, 10 at 1301 ms. The same value passes only a full
  // second after it was last let through: 11 is refused at 400 ms and allowed at 1300 ms, which is
  // 1000 ms after 300. It's only 900 ms after the refused call, so a refusal doesn't restart the
  // wait.
  const Step steps[] = {{0, 10, true},   {100, 10, false}, {200, 10, false}, {300, 11, true},
                        {400, 11, false}, {1300, 11, true}, {1301, 10, true}, {1302, 10.5, true}};
  ProgressThrottle th;
  for (const auto& s : steps) EXPECT_EQ(th.Allow(ms(s.at_ms), s.progress), s.allowed) << s.at_ms << " " << s.progress;
}

TEST_F(ExecutorTest, OneRunPerTaskAndNoRecordForTheRefusedOne) {
  Build();
  Gate entered, release;
  worker->script = HeldTransfer(entered, release);
  auto task = AddTask("smb");
  auto first = Launch(task);
  EXPECT_EQ(first.Outcome(), std::nullopt);
  // The first run must really be executing before the second is launched, or either of them could
  // be the refused one.
  ASSERT_TRUE(entered.Wait());

  auto second = Launch(task);
  // The refusal shows up twice, as the result of Run and as the start outcome, and it leaves no
  // second row.
  EXPECT_THAT(second.Result(), ErrorIs(kErrTaskAlreadyRunning));
  auto refused = second.Outcome();
  ASSERT_TRUE(refused.has_value());
  EXPECT_TRUE(pellix::Is(*refused, kErrTaskAlreadyRunning));
  EXPECT_EQ(RunRows(task.id), 1);

  release.Open();
  EXPECT_TRUE(first.Result());
  auto run = Last(task.id);
  EXPECT_EQ(run.status, model::kRunSucceeded);
  EXPECT_TRUE(Codes(run).empty());
  EXPECT_EQ(worker->calls.load(), 1);
}

TEST_F(ExecutorTest, SlotsBoundRunsAcrossBackendsAndWaitersStartAtOnce) {
  Gate entered, release;
  auto [rsync_task, holder] = HoldTheOnlySlot(entered, release);
  auto smb_task = AddTask("smb");

  auto waiter = Launch(smb_task);
  EXPECT_EQ(waiter.Outcome(), std::nullopt);  // told "started" without waiting for the slot
  // "In progress" covers waiting for a slot as well: the record and the "started" notification are
  // there while the worker has not been called.
  EXPECT_TRUE(Eventually([&] { return LastStatus(smb_task.id) == model::kRunInProgress; }));
  EXPECT_TRUE(Eventually([&] { return KindsFor(smb_task) == std::vector<std::string>{"started"}; }));
  EXPECT_EQ(worker->calls.load(), 0);

  release.Open();
  EXPECT_TRUE(holder.Result());
  EXPECT_TRUE(waiter.Result());
  EXPECT_EQ(worker->calls.load(), 1);
  EXPECT_EQ(LastStatus(rsync_task.id), model::kRunSucceeded);
  EXPECT_EQ(LastStatus(smb_task.id), model::kRunSucceeded);
  // Only the rsync run reports to this hook, since smb has none registered for final records.
  ASSERT_EQ(full->Finished().size(), 1U);
  EXPECT_EQ(full->Finished()[0].status, model::kRunSucceeded);
}

TEST_F(ExecutorTest, EventStreamBecomesRunStateProgressAndNotifications) {
  sources->encrypted = true;
  Build();
  auto task = AddTask("smb");
  std::string status_while_syncing;
  std::optional<SyncStats> final_snapshot;
  worker->script = [&](const Context& c, const SyncEventEmitter& em, const ExecuteSyncParameters& p) {
    em.Send(c, Ev(kSyncEventSyncing));
    // The script polls for the new status and does not rely on the record being written by the
    // time Send returns.
    Eventually([&] { return LastStatus(task.id) == model::kRunInProgress; });
    status_while_syncing = LastStatus(task.id);
    em.Send(c, Stats(10, 1000));
    // The same progress with more bytes is not a change. The two repeats of 10 are held back, then
    // 11 passes at once. With the closing 100 this gives the notifications 10, 11, 100.
    em.Send(c, Stats(10, 1100));
    em.Send(c, Stats(10, 1200));
    em.Send(c, Stats(11, 1234));
    em.Send(c, Ev(kSyncEventSuccess));
    // The closing figures have to be caught while the script still runs, because RunStats has
    // nothing for a run that has ended, as checked below.
    Eventually([&] {
      auto s = exec->RunStats(task.id, p.task_run.id);
      if (s && s->progress == 100) final_snapshot = s;
      return final_snapshot.has_value();
    });
    return SyncOutcome{.reports = {Copied(), Copied()}, .err = std::nullopt};
  };
  auto run = Launch(task);
  EXPECT_EQ(run.Outcome(), std::nullopt);
  EXPECT_TRUE(run.Result());
  Settle();

  EXPECT_EQ(status_while_syncing, model::kRunInProgress);
  ASSERT_TRUE(final_snapshot);
  // Success sets progress to 100 and clears eta, speed and current item, but keeps the last byte
  // count, here 1234.
  EXPECT_EQ(*final_snapshot, (SyncStats{.eta = std::chrono::nanoseconds(0), .speed = 0, .progress = 100, .bytes = 1234,
                                        .current_item = ""}));
  auto last = Last(task.id);
  EXPECT_EQ(last.status, model::kRunSucceeded);
  EXPECT_FALSE(exec->RunStats(task.id, last.id).has_value());

  EXPECT_EQ(KindsFor(task), (std::vector<std::string>{"started", "progress", "progress", "progress", "succeeded"}));
  std::vector<double> progress;
  for (const auto& p : notifs->Snapshot()) {
    if (p.kind == "progress") progress.push_back(p.body.at("progress").as_double());
  }
  EXPECT_EQ(progress, (std::vector<double>{10, 11, 100}));

  auto seen = worker->Seen();
  ASSERT_EQ(seen.size(), 1U);
  EXPECT_EQ(seen[0].remote_name, "task-" + tvorm::ToString(task.id));
  EXPECT_EQ(seen[0].destination, "rewritten/Backups/Console_" + task.name);  // the pre-sync step's rewrite
  EXPECT_EQ(seen[0].transfers, 4);
  EXPECT_EQ(seen[0].src_drive_names, (std::vector<std::string>{"drive of /shared/team", "drive of /shared/media"}));
  EXPECT_EQ(seen[0].src_phs.size(), 2U);
  EXPECT_TRUE(seen[0].keep_data);
  EXPECT_TRUE(seen[0].dest_encrypted);
  // The backend gets the run as it was created, so its copy still says pending although the stored
  // record has moved on.
  EXPECT_EQ(seen[0].task_run.status, model::kRunPending);
  ASSERT_EQ(pre_sync->post.size(), 1U);
  EXPECT_FALSE(pre_sync->post[0].second);

  auto events = reporter->Got();
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0].MessageName(), "BackupTaskCompletedV1");
  ASSERT_TRUE(events[0].legacy);
  EXPECT_EQ(events[0].legacy->type, "remoteBackupTaskRunCompleted");
}

TEST_F(ExecutorTest, StopWhileWaitingForASlotFailsWithTheStopCause) {
  Gate entered, release;
  auto [holder_task, holder] = HoldTheOnlySlot(entered, release);
  auto waiter_task = AddTask("smb");
  auto waiter = Launch(waiter_task);
  EXPECT_EQ(waiter.Outcome(), std::nullopt);
  // Makes sure the waiter has got as far as its queue for the slot before it is stopped.
  ASSERT_TRUE(Eventually([&] { return LastStatus(waiter_task.id) == model::kRunInProgress; }));

  EXPECT_TRUE(exec->Stop(ctx, waiter_task));
  // The waiter ends while the other run still holds the only slot, so stopping doesn't depend on a
  // slot becoming free.
  EXPECT_THAT(waiter.Result(), ErrorIs(kErrTaskStopped));
  auto run = Last(waiter_task.id);
  EXPECT_EQ(run.status, model::kRunFailed);
  EXPECT_EQ(Codes(run), CodeOf(kErrTaskStopped));
  EXPECT_EQ(worker->calls.load(), 0);

  release.Open();
  EXPECT_TRUE(holder.Result());
  Settle();
  EXPECT_EQ(KindsFor(waiter_task), (std::vector<std::string>{"started", "failed"}));
}

TEST_F(ExecutorTest, StopCancelsTheTransferAndRecordsTheCause) {
  Build();
  Gate entered;
  worker->script = [&](const Context& c, const SyncEventEmitter& em, const ExecuteSyncParameters&) {
    em.Send(c, Ev(kSyncEventSyncing));
    entered.Open();
    // The transfer ends only because Stop cancels its context; no success or error event is sent.
    Eventually([&] { return c.Done(); });
    return SyncOutcome{.reports = {BackendJobReport{.finished = true}, BackendJobReport{}}, .err = c.Err()};
  };
  auto task = AddTask("smb");
  auto run = Launch(task);
  ASSERT_TRUE(entered.Wait());
  EXPECT_TRUE(exec->Stop(ctx, task));
  EXPECT_THAT(run.Result(), ErrorIs(kErrTaskStopped));
  auto last = Last(task.id);
  EXPECT_EQ(last.status, model::kRunFailed);
  EXPECT_EQ(Codes(last), CodeOf(kErrTaskStopped));
  ASSERT_EQ(pre_sync->post.size(), 1U);
  EXPECT_TRUE(pre_sync->post[0].second);  // the post-sync step sees the worker's failure
}

// No run is executing here, so Stop can only work on the last stored record. Pending and succeeded
// records stay as they are, while an in-progress one is failed with the stop code. An unknown
// status such as "weird" is treated like in progress.
TEST_F(ExecutorTest, StopOfATaskNobodyRunsFailsOnlyAnInProgressRecord) {
  Build();
  struct Case {
    std::string_view status;
    std::string_view want;
    bool announced;
  };
  const Case cases[] = {{model::kRunPending, model::kRunPending, false},
                        {model::kRunInProgress, model::kRunFailed, true},
                        {model::kRunSucceeded, model::kRunSucceeded, false},
                        {"weird", model::kRunFailed, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    auto task = AddTask("rsync");
    auto made = records.CreateTaskRun(ctx, kTriggerManual, task.id);
    ASSERT_TRUE(made);
    // New records start as pending, so the other states are forced in with SQL.
    Exec("UPDATE remote_backup_task_runs SET status = $1 WHERE id = $2", std::string(c.status), tvorm::ToString(made->id));
    // The hook's list grows over all the cases, so each case compares with the count before its
    // own Stop.
    const auto before = full->Finished().size();
    EXPECT_TRUE(exec->Stop(ctx, task));
    auto last = Last(task.id);
    EXPECT_EQ(last.status, c.want);
    if (c.announced) {
      EXPECT_EQ(Codes(last), CodeOf(kErrTaskStopped));
      // Checked without polling: the hook has to have run by the time Stop returns. The
      // notification may come later and is polled for.
      EXPECT_EQ(full->Finished().size(), before + 1);
      EXPECT_TRUE(Eventually([&] { return KindsFor(task) == std::vector<std::string>{"failed"}; }));
    } else {
      EXPECT_EQ(full->Finished().size(), before);
    }
  }
  Settle();
  // Two of the four cases are announced, so two events are expected.
  EXPECT_EQ(reporter->Got().size(), 2U);
  for (const auto& r : reporter->Got()) EXPECT_EQ(r.MessageName(), "BackupTaskFailedUploadOthersV1");
}

TEST_F(ExecutorTest, StopAndWaitGivesUpWithItsContextAndOtherwiseWaitsForTheEnd) {
  Build();
  Gate entered, linger;
  worker->script = [&](const Context& c, const SyncEventEmitter& em, const ExecuteSyncParameters&) {
    em.Send(c, Ev(kSyncEventSyncing));
    entered.Open();
    Eventually([&] { return c.Done(); });
    linger.Wait();  // the transfer takes its time to end
    return SyncOutcome{.reports = {}, .err = c.Err()};
  };
  auto task = AddTask("smb");
  auto run = Launch(task);
  ASSERT_TRUE(entered.Wait());

  // The transfer is held by `linger`, so 200 ms always run out first. The call fails, yet the run
  // goes on, as the zero-length wait on its future shows.
  auto [short_ctx, cancel] = pellix::WithTimeout(ctx, std::chrono::milliseconds(200));
  auto st = exec->StopAndWait(short_ctx, Error(kErrTaskDeleted), task);
  EXPECT_FALSE(st);
  EXPECT_EQ(run.done.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

  std::future<Status> waited = std::async(std::launch::async, [&] { return exec->StopAndWait(ctx, Error(kErrTaskDeleted), task); });
  // The second call may reach the run before or after it ends; it has to succeed in both cases.
  linger.Open();
  EXPECT_TRUE(waited.get());
  // StopAndWait may return slightly before the thread that called Run is finished, hence a wait
  // and not an immediate check.
  EXPECT_EQ(run.done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_THAT(run.Result(), ErrorIs(kErrTaskDeleted));
  EXPECT_EQ(Codes(Last(task.id)), CodeOf(kErrTaskDeleted));
}

TEST_F(ExecutorTest, FreezeNamesExecutingRunsAndHoldsAdmission) {
  Build();
  Gate entered, release;
  worker->script = HeldTransfer(entered, release);
  auto busy = AddTask("smb");
  auto later = AddTask("rsync");
  auto run = Launch(busy);
  ASSERT_TRUE(entered.Wait());
  const auto run_id = Last(busy.id).id;

  auto frozen = exec->Freeze();
  EXPECT_EQ(frozen, (std::set<std::string>{tvorm::ToString(run_id)}));
  auto held = Launch(later);
  // There is no event to wait for when nothing should happen, so the launch just gets time to show
  // that it creates no record.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(RunRows(later.id), 0);
  exec->Unfreeze();
  EXPECT_EQ(held.Outcome(), std::nullopt);
  // Succeeds while the first run still holds a slot, because Build() gives two slots.
  EXPECT_TRUE(held.Result());
  release.Open();
  EXPECT_TRUE(run.Result());
  EXPECT_TRUE(exec->Freeze().empty());
  // Each Freeze needs its Unfreeze, even when no run was executing, or later runs would stay held.
  exec->Unfreeze();
}

TEST_F(ExecutorTest, IsolatedOrMigratingDestinationIsAcceptedThenFailed) {
  Build();
  struct Case {
    std::string name;
    std::function<void()> arrange;
    const pellix::Sentinel* err;
    std::string message;
  };
  const Case cases[] = {
      {"NFS-isolated destination", [&] { nfs->destination = true; }, &kErrDstNFSIsolated,
       "BackupTaskFailedDestinationNFSIsolatedV1"},
      {"migrating destination", [&] { nfs->destination = false; sources->migrating = true; }, &kErrDriveMigrating,
       "BackupTaskFailedUploadOthersV1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    auto task = AddTask("local");
    auto run = Launch(task);
    EXPECT_EQ(run.Outcome(), std::nullopt);  // the caller sees an accepted run
    EXPECT_THAT(run.Result(), ErrorIs(*c.err));
    auto last = Last(task.id);
    EXPECT_EQ(last.status, model::kRunFailed);
    EXPECT_EQ(Codes(last), CodeOf(*c.err));
    auto report = ReportOf(last);
    ASSERT_TRUE(report && *report);
    // A report is stored even though no transfer began, but it holds no folder entries.
    EXPECT_TRUE((*report)->jobs.empty());
    EXPECT_TRUE(Eventually([&] { return KindsFor(task) == std::vector<std::string>{"failed"}; }));
  }
  EXPECT_EQ(worker->calls.load(), 0);
  Settle();
  // Each run's outcome event is reported on a task of its own: in either order.
  auto events = reporter->Got();
  ASSERT_EQ(events.size(), 2U);
  std::multiset<std::string> names;
  for (const auto& e : events) {
    names.insert(e.MessageName());
    if (e.MessageName() == cases[0].message) {
      // The isolation event has no legacy form.
      EXPECT_FALSE(e.legacy);
    }
  }
  EXPECT_EQ(names, (std::multiset<std::string>{cases[0].message, cases[1].message}));
}

TEST_F(ExecutorTest, IsolatedSourcesAreSkippedAndNamedInTheReport) {
  Build();
  nfs->Isolate("/shared/media");

  // The other folder is copied: partly done, with the isolation's code.
  auto task = AddTask("smb");
  auto run = Launch(task);
  EXPECT_EQ(run.Outcome(), std::nullopt);
  // Run returns an error although one folder was copied: partly successful still counts as an
  // error for the caller.
  EXPECT_THAT(run.Result(), ErrorIs(kErrSrcNFSIsolated));
  auto last = Last(task.id);
  EXPECT_EQ(last.status, model::kRunPartiallySuccessful);
  EXPECT_EQ(Codes(last), CodeOf(kErrSrcNFSIsolated));
  auto report = ReportOf(last);
  ASSERT_TRUE(report && *report);
  EXPECT_TRUE((*report)->jobs.at("/shared/team").started);
  EXPECT_FALSE((*report)->jobs.at("/shared/media").started);
  EXPECT_EQ((*report)->jobs.at("/shared/media").error_codes, CodeOf(kErrSrcNFSIsolated));
  auto seen = worker->Seen();
  ASSERT_EQ(seen.size(), 1U);
  // The isolated folder is taken out before the transfer, so the worker never hears of it.
  EXPECT_EQ(seen[0].src_drive_names, std::vector<std::string>{"drive of /shared/team"});

  // Every folder isolated: no transfer at all.
  auto all = AddTask("smb", {"/shared/media"});
  auto skipped = Launch(all);
  EXPECT_EQ(skipped.Outcome(), std::nullopt);
  EXPECT_THAT(skipped.Result(), ErrorIs(kErrSrcNFSIsolated));
  auto none = Last(all.id);
  EXPECT_EQ(none.status, model::kRunFailed);
  auto none_report = ReportOf(none);
  ASSERT_TRUE(none_report && *none_report);
  EXPECT_EQ((*none_report)->jobs.at("/shared/media"),
            (RemoteBackupJobReport{.started = false, .success = false, .error_codes = CodeOf(kErrSrcNFSIsolated)}));
  // Still the single call from the first half.
  EXPECT_EQ(worker->calls.load(), 1);
}

TEST_F(ExecutorTest, SourceIsolatedDuringAFailedRunGivesTheIsolationCode) {
  Build();
  worker->script = [&](const Context& c, const SyncEventEmitter& em, const ExecuteSyncParameters&) {
    em.Send(c, Ev(kSyncEventSyncing));
    // The folder becomes isolated after the checks at the start have passed, so only a new check
    // after the failure can find it.
    nfs->Isolate("/shared/team");
    Error err(kErrConnFailed);
    em.Send(c, SyncEvent{.type = std::string(kSyncEventError), .err = err});
    return SyncOutcome{.reports = {}, .err = err};
  };
  auto task = AddTask("smb");
  auto run = Launch(task);
  auto st = run.Result();
  ASSERT_FALSE(st);
  EXPECT_TRUE(pellix::Is(st.error(), kErrSrcNFSIsolated));
  // The isolation error replaces the connection error, whose text is kept inside the new message.
  EXPECT_NE(st.error().message().find("(original error: " + Error(kErrConnFailed).message() + ")"), std::string::npos);
  EXPECT_EQ(Codes(Last(task.id)), CodeOf(kErrSrcNFSIsolated));
}

TEST_F(ExecutorTest, PreSyncFailureIsTheStartOutcomeAndNoJobStarts) {
  Build();
  pre_sync->fail = Error(kErrNeedReauth, "smb task remote has no password (needs re-auth)");
  auto task = AddTask("smb");
  auto run = Launch(task);
  auto outcome = run.Outcome();
  // Unlike an isolated destination, a failed pre-sync step is told to the caller as the start
  // outcome. The run still has a record, and it ends as failed.
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(pellix::Is(*outcome, kErrNeedReauth));
  EXPECT_THAT(run.Result(), ErrorIs(kErrNeedReauth));
  auto last = Last(task.id);
  EXPECT_EQ(last.status, model::kRunFailed);
  EXPECT_EQ(Codes(last), CodeOf(kErrNeedReauth));
  EXPECT_EQ(worker->calls.load(), 0);
  // The post-sync step runs only if the pre-sync step succeeded.
  EXPECT_TRUE(pre_sync->post.empty());
}

TEST_F(ExecutorTest, CloudTaskWithoutItsBackendFails) {
  Build();
  // Built without the cloud backend.
  ExecutorOptions o{.db = Db(), .worker = worker, .sources = sources, .notifications = notifs, .parallel_tasks = 1};
  rbtest::QuietCollaborators(o);
  exec = NewBackupTaskExecutor(std::move(o));
  auto task = AddTask("xqs");
  auto run = Launch(task);
  EXPECT_THAT(run.Result(), ErrorIs(kErrXQSBackendNotRegistered));
  EXPECT_EQ(LastStatus(task.id), model::kRunFailed);
  EXPECT_EQ(worker->calls.load(), 0);
}

TEST_F(ExecutorTest, InterruptedCloudRunStaysInProgressWithItsSavedProgress) {
  Build();
  cloud->script = [&](const Context& c, const SyncEventEmitter& em, const ExecuteSyncParameters& p) {
    em.Send(c, Ev(kSyncEventSyncing));
    em.Send(c, Stats(42, 10));
    em.Send(c, Stats(43, 20));  // within 30 s of the saved one: not written
    // Waits until 43 is the live figure, so the 42 found in the record later is known to be the
    // saved one and not simply the latest.
    Eventually([&] { return exec->RunStats(p.task_run.task_id, p.task_run.id).value_or(SyncStats{}).progress == 43; });
    return SyncOutcome{.reports = {}, .err = Error(kErrRunInterrupted)};
  };
  auto task = AddTask("xqs");
  auto run = Launch(task);
  EXPECT_EQ(run.Outcome(), std::nullopt);
  EXPECT_THAT(run.Result(), ErrorIs(kErrRunInterrupted));
  Settle();
  auto last = Last(task.id);
  // An interrupted run isn't final: no closing notification, no outcome event and no call of the
  // final-record hook.
  EXPECT_EQ(last.status, model::kRunInProgress);
  auto report = ReportOf(last);
  ASSERT_TRUE(report && *report);
  EXPECT_EQ((*report)->progress, 42);
  EXPECT_EQ(KindsFor(task), (std::vector<std::string>{"started", "progress", "progress"}));
  EXPECT_TRUE(reporter->Got().empty());
  EXPECT_TRUE(cloud->Finished().empty());
}

TEST_F(ExecutorTest, CheckTaskRunsFailsOnlyRunsNothingExecutes) {
  Build();
  auto orphan_task = AddTask("smb");
  // Created directly in the database, so the executor knows nothing of this run.
  auto orphan = records.CreateTaskRun(ctx, kTriggerSchedule, orphan_task.id);
  ASSERT_TRUE(orphan);
  auto cloud_task = AddTask("xqs");
  auto cloud_run = records.CreateTaskRun(ctx, kTriggerSchedule, cloud_task.id);
  ASSERT_TRUE(cloud_run);

  Gate entered, release;
  worker->script = HeldTransfer(entered, release);
  auto busy = AddTask("smb");
  auto running = Launch(busy);
  // If an ASSERT leaves the test early, the gate must still be opened; otherwise the future's
  // destructor would wait for a run that waits for the gate.
  pellix::testing::JoinGuard join_running(running.done, [&] { release.Open(); });
  ASSERT_TRUE(entered.Wait());
  ASSERT_TRUE(Eventually([&] { return LastStatus(busy.id) == model::kRunInProgress; }));

  // A run whose record exists but is not yet published to the registry.
  auto resumed_task = AddTask("rsync");
  Gate inserted, publish;
  std::future<Status> resumed = std::async(std::launch::async, [&] {
    return exec->Resume(
        ctx,
        [&](const Context& c) -> pellix::Result<RemoteBackupTaskRun> {
          auto r = records.CreateTaskRun(c, kTriggerManual, resumed_task.id);
          // Holds the run in the gap between inserting its record and returning it to the
          // executor. The check below falls into this gap and must not take the run for an
          // abandoned one.
          inserted.Open();
          publish.Wait();
          return r;
        },
        resumed_task);
  });
  pellix::testing::JoinGuard join_resumed(resumed, [&] { publish.Open(); });
  ASSERT_TRUE(inserted.Wait());

  EXPECT_TRUE(exec->CheckTaskRuns(ctx));
  auto failed = Last(orphan_task.id);
  EXPECT_EQ(failed.status, model::kRunFailed);
  EXPECT_EQ(Codes(failed), CodeOf(kErrInternal));
  // Nothing executes the cloud run either, but cloud runs are left alone by this check.
  EXPECT_EQ(LastStatus(cloud_task.id), model::kRunPending);
  EXPECT_EQ(LastStatus(busy.id), model::kRunInProgress);
  EXPECT_EQ(LastStatus(resumed_task.id), model::kRunPending);

  publish.Open();
  EXPECT_TRUE(resumed.get());
  release.Open();
  EXPECT_TRUE(running.Result());
  EXPECT_EQ(LastStatus(resumed_task.id), model::kRunSucceeded);
}

TEST_F(ExecutorTest, HooksAreLookedUpAtUseAndAddedOnesReplace) {
  Build();
  auto replacement = std::make_shared<FakeFullSync>();
  exec->AddHooks({{"rsync", replacement}});
  auto task = AddTask("rsync");
  auto run = Launch(task);
  EXPECT_TRUE(run.Result());
  // The replaced backend gets no call, which shows that AddHooks overrides an entry even after the
  // worker has started.
  EXPECT_EQ(full->calls.load(), 0);
  EXPECT_EQ(replacement->calls.load(), 1);
  exec->SyncXQSConfig(task.id);
  // The call reaches the xqs backend although the id belongs to an rsync task.
  EXPECT_EQ(cloud->synced, std::vector<Uuid>{task.id});
  exec->DispatchRunFinished(AddTask("smb"), Last(task.id));  // a backend without the capability: nothing
  EXPECT_EQ(worker->starts.load(), 1);
  exec->StopWorker();
  EXPECT_EQ(worker->stops.load(), 1);
}

TEST_F(ExecutorTest, StopWorkerWaitsForFullSyncRunsToDeliverTheirLastNotification) {
  Gate entered, release;
  auto [task, run] = HoldTheOnlySlot(entered, release);
  std::future<void> stopped = std::async(std::launch::async, [this] { exec->StopWorker(); });
  // The shared worker is stopped first; only then is it checked that StopWorker still waits for
  // the rsync run.
  EXPECT_TRUE(Eventually([&] { return worker->stops.load() == 1; }));
  EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  release.Open();
  EXPECT_TRUE(run.Result());
  EXPECT_EQ(stopped.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  // The script sends no stats, so the one progress notification comes from the success event.
  EXPECT_EQ(KindsFor(task), (std::vector<std::string>{"started", "progress", "succeeded"}));
}

// A hand-over queue gets the outcome when its reader waits already; one nobody reads is
// dropped at once, holding no task.
TEST_F(ExecutorTest, HandOverOutcomeQueueIsServedOnlyToAWaitingReader) {
  Build();
  auto task = AddTask("smb");
  // Size 0 means the queue stores nothing: an outcome passes only straight to a reader that is
  // already waiting.
  auto waiting = std::make_shared<StartOutcomeQueue>(0);
  auto [read_ctx, cancel] = pellix::WithTimeout(ctx, std::chrono::seconds(60));
  auto reader = std::async(std::launch::async, [&] { return waiting->Pop(read_ctx); });
  // Without this wait the run could offer its outcome before the reader is there, and it would be
  // dropped.
  ASSERT_TRUE(Eventually([&] { return waiting->Waiting() == 1; }));
  EXPECT_TRUE(exec->Run(ctx, kTriggerManual, waiting, task));
  auto got = reader.get();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, std::nullopt);
  Settle();

  // A caller that never reads: the outcome is dropped, nothing waits for a reader, and
  // the executor goes away at once.
  Build();
  auto never = std::make_shared<StartOutcomeQueue>(0);
  EXPECT_TRUE(exec->Run(ctx, kTriggerManual, never, task));
  Settle();
  EXPECT_EQ(never->Size(), 0U);
  EXPECT_EQ(LastStatus(task.id), model::kRunSucceeded);
  // A very short limit is enough, as the run is over and nothing more can arrive.
  auto [late_ctx, late_cancel] = pellix::WithTimeout(ctx, std::chrono::milliseconds(1));
  EXPECT_FALSE(never->Pop(late_ctx)) << "nothing is handed over to a reader that comes late";
  exec.reset();
}

}  // namespace
}  // namespace tavix::remotebackup
