// Resumption of interrupted cloud-storage runs against a real database, the real run
// executor and the real cloud-storage backend over a stand-in writer: waiting for every
// pool of the task's drives, the resume count and its bound, the runs failed instead
// (stale, deleted or awaiting inheritance, still waiting when the timer gives up) and the
// runs left alone; and the pool list of a task.
#include "internal/remotebackup/xqs_resume.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "internal/drives/drives.h"
#include "internal/model/modeltest/modeltest.h"
#include "internal/remotebackup/destination.h"
#include "internal/remotebackup/errors.h"
#include "internal/remotebackup/fakes_test.h"
#include "internal/remotebackup/testing/quiet_options.h"
#include "internal/remotebackup/xqs_backend.h"
#include "pellix/testing/eventually.h"
#include "pellix/testing/gate.h"
#include "pellix/testing/join_guard.h"
#include "pellix/testing/matchers.h"

namespace tavix::remotebackup {
namespace {

namespace xb = xqsbackup;
using pellix::Context;
using pellix::Error;
using pellix::testing::ErrorIs;
using pellix::testing::Gate;
using pellix::testing::JoinGuard;

const std::string kPoolA = "pool-a";
const std::string kPoolB = "pool-b";

// Stands in for the cloud writer: it records what it is asked to do, can be held in the middle of
// a run, and reports success for each drive. The tests read its requests to see what was resumed
// and its reports to see what was announced.
class FakeWriter final : public xb::Writer {
 public:
  xb::RunOutcome Run(const Context&, const Context&, const xb::RunRequest& req) override {
    {
      std::lock_guard l(mu);
      requests.push_back(req);
    }
    // Opened after the request is stored, so a test that has waited for `entered` can read the
    // first request at once.
    entered.Open();
    // `hold` is a plain bool outside the mutex, so a test has to set it before any run can reach
    // the writer.
    if (hold) release.Wait();
    xb::RunResult r;
    r.task_status = std::string(xb::kStatusSuccessful);
    for (const auto& id : req.drive_ids) r.drives.push_back({.drive_id = id, .status = std::string(xb::kStatusSuccessful)});
    r.cloud_report.progress = 100;
    return {.result = r, .err = std::nullopt};
  }
  pellix::Status CheckHealth(const Context&, const Uuid&) override { return pellix::Ok(); }
  void ReportToCloud(const Context&, const std::string&, const std::string&, xb::LastRun last, double,
                     const Uuid& task_id) override {
    std::lock_guard l(mu);
    // Keeps only the task and the outcome, which is enough to tell an announced failure from one
    // that was merely recorded.
    reported.emplace_back(task_id, last.status);
  }
  std::vector<xb::RunRequest> Requests() {
    std::lock_guard l(mu);
    return requests;
  }
  std::vector<std::pair<Uuid, std::string>> Reported() {
    std::lock_guard l(mu);
    return reported;
  }
  bool hold = false;
  Gate entered, release;
  // Guards the two lists, because runs call in from the executor's side while the test thread
  // reads. The accessors return copies for the same reason.
  std::mutex mu;
  std::vector<xb::RunRequest> requests;
  std::vector<std::pair<Uuid, std::string>> reported;
};

class FakeAllocator final : public xb::VersionIDAllocator {
 public:
  // A constant is enough, since no test here looks at version ids.
  pellix::Result<std::uint64_t> NextVersionID(const Context&, const Uuid&) override { return 3; }
};

// Drives by id; ids without an entry do not exist, `broken` ones fail to load.
class FakeDrives final : public PoolDriveLookup {
 public:
  pellix::Result<PoolDrive> GetDrive(const Context&, const std::string& id) override {
    std::lock_guard l(mu);
    // Checked before the map, so a drive that exists can be made to fail its lookup.
    if (broken.contains(id)) return pellix::Fail(Error("database is down"));
    auto it = drives.find(id);
    // This is the error XQSSourcePools skips; any other error makes the whole list fail.
    if (it == drives.end()) return pellix::Fail(Error(pellix::kNotFound));
    return it->second;
  }
  std::mutex mu;
  std::map<std::string, PoolDrive> drives;
  std::set<std::string> broken;
};

// Reads the task row; `failing` makes every read fail.
class TableTasks final : public ResumeTaskSource {
 public:
  explicit TableTasks(std::shared_ptr<pellix::database::Service> db) : db_(std::move(db)) {}
  pellix::Result<RemoteBackupTask> GetTask(const Context& ctx, const Uuid& id) override {
    if (failing) return pellix::Fail(Error("task table unavailable"));
    PX_ASSIGN_OR_RETURN(auto conn, db_->Acquire(ctx));
    return tvorm::First(conn, model::RemoteBackupTaskTable(), "WHERE id = $1", id);
  }
  std::atomic<bool> failing{false};

 private:
  std::shared_ptr<pellix::database::Service> db_;
};

// A timer that fires only when the test says so.
struct FakeTimer {
  // The closures keep a bare pointer to this object, so it has to outlive the resumer that holds
  // them.
  AfterFunc Func() {
    return [this](pellix::clock::Duration d, std::function<void()> f) -> std::function<void()> {
      delay = d;
      fire = std::move(f);
      // Only notes the call. It neither waits nor disarms `fire`, so a test can still fire after a
      // cancel.
      return [this] { cancelled = true; };
    };
  }
  pellix::clock::Duration delay{};
  std::function<void()> fire;
  bool cancelled = false;
};

// Sets up the real executor and backend over the fake writer, drives, tasks and timer. A test adds
// its rows first and calls Start afterwards, because the resumer lists interrupted runs while it
// is being made and would miss later ones.
class XQSResumeTest : public model::modeltest::MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    // Some tests count or read all rows of the table, so leftovers from another test would upset
    // them.
    Exec("DELETE FROM remote_backup_task_runs");
    Exec("DELETE FROM remote_backup_tasks");
    auto b = XQSBackend::New(pellix::logger::Discard(), writer, std::make_shared<FakeAllocator>(), nullptr, nullptr);
    ASSERT_TRUE(b) << b.error().message();
    backend = *b;
    ExecutorOptions o{.log = pellix::logger::Discard(), .db = Db(), .hooks = {{"xqs", backend}}};
    rbtest::QuietCollaborators(o);
    exec = NewBackupTaskExecutor(std::move(o));
    owner = testing::InsertUser(*Db());
  }
  void TearDown() override {
    // Stops the resumer before the executor is let go, since resumed runs may still be using it.
    if (resumer.stop) resumer.stop();
    exec.reset();
    MigratedTest::TearDown();
  }

  // A drive of that type on that pool; its source folder names it by id.
  std::string AddDrive(std::string type, std::string pool) {
    const std::string id = tvorm::ToString(tvorm::NewUuid());
    std::lock_guard l(drives->mu);
    drives->drives[id] = PoolDrive{.type = std::move(type), .volume_uuid = std::move(pool)};
    // The folder begins with "/personal/" whatever the type; the drive's type and pool come from
    // the map entry, not from the path.
    return "/personal/" + id;
  }
  RemoteBackupTask AddTask(std::vector<std::string> dirs, bool deleted = false, bool inheritance_pending = false) {
    RemoteBackupTask t;
    t.id = tvorm::NewUuid();
    t.name = "Cloud-" + tvorm::ToString(t.id).substr(0, 6);
    t.user_id = owner;
    t.remote.type = std::string(model::kRemoteXQS);
    t.remote.id = TaskRemoteName(t.id);
    t.source_dirs.items = std::move(dirs);
    t.destination_dir = "Cloud";
    // Deletion is only a mark on the row, so the task stays readable and the resumer gets as far
    // as its claim.
    if (deleted) t.deleted_at = tvorm::Now();
    t.xqs_inheritance_pending = inheritance_pending;
    testing::InsertRow(*Db(), model::RemoteBackupTaskTable(), t);
    return t;
  }
  // A run record made `age` ago with that status and report.
  RemoteBackupTaskRun AddRun(const RemoteBackupTask& t, std::string_view status, std::optional<RemoteBackupTaskRunReport> report,
                             std::chrono::minutes age = std::chrono::minutes(30)) {
    RemoteBackupTaskRun r;
    r.id = tvorm::NewUuid();
    r.task_id = t.id;
    r.trigger = std::string(kTriggerSchedule);
    r.status = std::string(status);
    // The age decides which of a task's runs is the newest, and with it whether an interrupted run
    // is stale.
    r.created_at = tvorm::Now() - age;
    r.updated_at = r.created_at;
    r.started_at = r.created_at;
    // Without a report the column stays empty, which the resumer takes as no progress and no
    // earlier resumes.
    if (report) r.report = tvorm::Json{boost::json::value_from(*report)};
    testing::InsertRow(*Db(), model::RemoteBackupTaskRunTable(), r);
    return r;
  }
  RemoteBackupTaskRun Reload(const RemoteBackupTaskRun& r) {
    auto got = records.GetTaskRun(ctx, r.id);
    EXPECT_TRUE(got) << got.error().message();
    // After a failed read an empty run is returned, so the test goes on to its other checks with
    // the failure noted.
    return got ? *got : RemoteBackupTaskRun{};
  }
  RemoteBackupTaskRunReport ReportNow(const RemoteBackupTaskRun& r) {
    auto rep = ReportOf(Reload(r));
    EXPECT_TRUE(rep && *rep) << "no report";
    return rep && *rep ? **rep : RemoteBackupTaskRunReport{};
  }
  void Start() {
    // Leaves source_pools out, so the default lookup runs against the fake drives; only the timer
    // is replaced. give_up_delay keeps its default as well.
    auto r = NewXQSRunResumer({.log = pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, logs),
                               .db = Db(),
                               .executor = exec,
                               .tasks = tasks,
                               .drives = drives,
                               .after_func = timer.Func()});
    ASSERT_TRUE(r) << r.error().message();
    resumer = *r;
  }
  // Runs on the test thread. Stale runs are therefore settled when this returns, while a resumed
  // run goes on in its own thread and has to be waited for.
  void Ready(const std::string& pool) { resumer.on_pool_ready(ctx, {.id = pool, .mount_point = "/mnt/" + pool}); }
  void NotReady(const std::string& pool) { resumer.on_pool_not_ready(ctx, {.id = pool}); }
  // Waits for the resumed runs to end.
  void Settle() {
    resumer.stop();
    // Cleared so that TearDown does not stop the same resumer a second time.
    resumer.stop = nullptr;
  }
  std::vector<Uuid> ResumedRuns() {
    std::vector<Uuid> out;
    for (const auto& r : writer->Requests()) out.push_back(r.task_run_id);
    return out;
  }
  // Built with the same conversion the code base offers, so the tests do not spell out the stored
  // code.
  static std::vector<std::string> FailedCode() { return {ToErrCode(Error(kErrBackupFailed))}; }

  Context ctx = Context::Background();
  RunRecords records{Db(), pellix::logger::Discard()};
  std::shared_ptr<FakeWriter> writer = std::make_shared<FakeWriter>();
  std::shared_ptr<XQSBackend> backend;
  std::shared_ptr<BackupTaskExecutor> exec;
  std::shared_ptr<FakeDrives> drives = std::make_shared<FakeDrives>();
  std::shared_ptr<TableTasks> tasks = std::make_shared<TableTasks>(Db());
  std::shared_ptr<testing::LogLines> logs = std::make_shared<testing::LogLines>();
  // Declared before `resumer` and therefore destroyed after it, as the closures inside the resumer
  // point here.
  FakeTimer timer;
  XQSRunResumer resumer;
  Uuid owner{};
};

// Follows one run from waiting to success and checks that no second record appears on the way.
TEST_F(XQSResumeTest, RunWaitsForEveryPoolOfItsDrivesAndContinuesAsTheSameRecord) {
  auto task = AddTask({AddDrive("shared", kPoolA), AddDrive("personal", kPoolB)});
  auto run = AddRun(task, model::kRunInProgress, RemoteBackupTaskRunReport{.jobs = {}, .progress = 40, .resumes = 0});
  // Holding the writer keeps the run in progress long enough to read its record in the middle.
  writer->hold = true;
  Start();
  EXPECT_TRUE(logs->Contains("1 interrupted xqs task runs wait for their storage pools"));

  // The ready pools go from {A} to none, then {B}, then {A, B}. Only the last set covers both
  // drives, so each earlier step must leave the writer untouched.
  Ready(kPoolA);
  EXPECT_TRUE(writer->Requests().empty());
  // A pool that stops being ready no longer counts.
  NotReady(kPoolA);
  Ready(kPoolB);
  EXPECT_TRUE(writer->Requests().empty());
  Ready(kPoolA);

  // The resume runs on another thread, so reading the first request without this wait would be a
  // race.
  ASSERT_TRUE(writer->entered.Wait());
  auto req = writer->Requests().at(0);
  EXPECT_EQ(req.task_run_id, run.id);
  // The saved 40 percent reaches the writer as the fraction 0.4.
  EXPECT_DOUBLE_EQ(req.progress_floor, 0.4);
  auto during = Reload(run);
  EXPECT_EQ(during.status, model::kRunInProgress);
  // The count has gone from 0 to 1 while the run is still executing, which shows it was saved
  // beforehand; the progress is carried over unchanged.
  EXPECT_EQ(ReportNow(run).resumes, 1);
  EXPECT_EQ(ReportNow(run).progress, 40);
  EXPECT_TRUE(logs->Contains("from 40.0%"));

  writer->release.Open();
  Settle();
  EXPECT_EQ(Reload(run).status, model::kRunSucceeded);
  // A single row means the resume continued the old record and created no new one.
  EXPECT_EQ(Strings("SELECT count(*) FROM remote_backup_task_runs").at(0), "1");
  // Resumed once only, whatever else becomes ready.
  EXPECT_EQ(writer->Requests().size(), 1u);
}

// A USB drive adds an empty id to the pool list, and no notification satisfies that, so the run
// can only end through the timer.
TEST_F(XQSResumeTest, UsbSourceNeverResumesAndIsFailedWhenTheTimerGivesUp) {
  auto task = AddTask({AddDrive("shared", kPoolA), AddDrive("usb", "usb-fs-uuid")});
  auto run = AddRun(task, model::kRunInProgress, RemoteBackupTaskRunReport{.jobs = {}, .progress = 10, .resumes = 0});
  Start();
  EXPECT_EQ(timer.delay, std::chrono::minutes(10));
  Ready(kPoolA);
  // Puts an empty id into the ready set, yet the run must not start: empty ids are refused before
  // the set is consulted. The USB drive's own id does not help either, as it never gets into the
  // pool list.
  Ready("");
  Ready("usb-fs-uuid");
  EXPECT_TRUE(writer->Requests().empty());

  ASSERT_TRUE(timer.fire);
  // The fake fires on this thread, so the failure is already recorded when the call returns.
  timer.fire();
  auto failed = Reload(run);
  EXPECT_EQ(failed.status, model::kRunFailed);
  EXPECT_EQ(failed.error_codes.items, FailedCode());
  EXPECT_TRUE(logs->Contains("source pools not ready 10m0s after boot, failing interrupted run " + tvorm::ToString(run.id)));
  // Announced: the backend reported the outcome to the cloud.
  EXPECT_EQ(writer->Reported(), (std::vector<std::pair<Uuid, std::string>>{{task.id, "failed"}}));

  // The pools go on being followed, but nothing waits any more.
  NotReady(kPoolA);
  Ready(kPoolA);
  // Stopping also calls the timer's cancel, although the timer has fired already; the last check
  // relies on that.
  Settle();
  EXPECT_TRUE(writer->Requests().empty());
  EXPECT_EQ(writer->Reported().size(), 1u);
  EXPECT_TRUE(timer.cancelled);
}

// Missing drives are left out of the pool list. Here that leaves it empty, and an empty list has
// nothing to wait for.
TEST_F(XQSResumeTest, TaskWhoseDrivesAreGoneResumesAtTheFirstNotification) {
  auto task = AddTask({"/personal/" + tvorm::ToString(tvorm::NewUuid())});
  auto run = AddRun(task, model::kRunInProgress, std::nullopt);
  Start();
  // Any pool will do: the notification only causes the list to be examined again.
  Ready("some-other-pool");
  Settle();
  EXPECT_EQ(ResumedRuns(), std::vector<Uuid>{run.id});
  // The run had no report, so it restarts from the beginning.
  EXPECT_EQ(writer->Requests().at(0).progress_floor, 0);
}

// Tries both sides of the limit. Saved counts 0 and 2 are resumed and become 1 and 3, while 3 and
// 5 are failed.
TEST_F(XQSResumeTest, ResumeCountIsBoundedAtThree) {
  struct Case {
    std::int64_t resumes;
    bool resumed;
  };
  for (const Case& c : std::vector<Case>{{0, true}, {2, true}, {3, false}, {5, false}}) {
    SCOPED_TRACE(c.resumes);
    Exec("DELETE FROM remote_backup_task_runs");
    // Each case gets a new writer, with closed gates and empty lists, so nothing seen in the
    // previous case can satisfy the checks. The backend is rebuilt because it holds the writer it
    // was made with.
    writer = std::make_shared<FakeWriter>();
    writer->hold = true;
    backend = *XQSBackend::New(pellix::logger::Discard(), writer, std::make_shared<FakeAllocator>(), nullptr, nullptr);
    exec->AddHooks({{"xqs", backend}});
    logs = std::make_shared<testing::LogLines>();
    auto task = AddTask({AddDrive("shared", kPoolA)});
    auto run = AddRun(task, model::kRunInProgress, RemoteBackupTaskRunReport{.jobs = {}, .progress = 55, .resumes = c.resumes});
    Start();
    Ready(kPoolA);
    if (c.resumed) {
      ASSERT_TRUE(writer->entered.Wait());
      // Read while the writer is held, so this is the value the claim stored and not one from the
      // end of the run.
      EXPECT_EQ(ReportNow(run).resumes, c.resumes + 1);
      writer->release.Open();
      Settle();
      EXPECT_EQ(Reload(run).status, model::kRunSucceeded);
      continue;
    }
    // The refusal also happens on a resume thread, so the record is read only after that thread
    // has ended.
    Settle();
    EXPECT_TRUE(writer->Requests().empty());
    auto failed = Reload(run);
    EXPECT_EQ(failed.status, model::kRunFailed);
    EXPECT_EQ(failed.error_codes.items, FailedCode());
    // The message counts interruptions, not resumes: a saved 3 reads as 4 times and a saved 5 as 6
    // times.
    EXPECT_TRUE(logs->Contains(fmt::format("cut short {} times, failing it", c.resumes + 1)));
    // A run that the claim fails is announced as well as recorded, and exactly once.
    EXPECT_EQ(writer->Reported(), (std::vector<std::pair<Uuid, std::string>>{{task.id, "failed"}}));
  }
}

// The pools are ready in both cases, so the run gets past the pool check and it is the claim that
// turns it down.
TEST_F(XQSResumeTest, DeletedOrInheritancePendingTaskFailsTheRunWhenClaimed) {
  struct Case {
    std::string name;
    bool deleted, pending;
  };
  for (const Case& c : std::vector<Case>{{"deleted", true, false}, {"inheritance pending", false, true}}) {
    SCOPED_TRACE(c.name);
    auto task = AddTask({AddDrive("shared", kPoolA)}, c.deleted, c.pending);
    // One earlier resume is below the limit, so the failure can only come from the state of the
    // task.
    auto run = AddRun(task, model::kRunInProgress, RemoteBackupTaskRunReport{.jobs = {}, .progress = 70, .resumes = 1});
    Start();
    Ready(kPoolA);
    Settle();
    auto failed = Reload(run);
    EXPECT_EQ(failed.status, model::kRunFailed);
    EXPECT_EQ(failed.error_codes.items, FailedCode());
    EXPECT_TRUE(logs->Contains("deleted or awaiting inheritance, failing interrupted run " + tvorm::ToString(run.id)));
    EXPECT_TRUE(writer->Requests().empty());
    auto reported = writer->Reported();
    ASSERT_FALSE(reported.empty());
    // Both cases share one writer, so the second also sees the first one's report; only the latest
    // belongs to this case.
    EXPECT_EQ(reported.back(), (std::pair<Uuid, std::string>{task.id, "failed"}));
  }
}

// Staleness is checked before the pools, so one notification is enough even though the second pool
// is missing.
TEST_F(XQSResumeTest, RunOvertakenByANewerOneIsFailedWhenFirstExamined) {
  auto task = AddTask({AddDrive("shared", kPoolA), AddDrive("shared", kPoolB)});
  // Sixty minutes old against five for the other run, which makes this one the overtaken run.
  auto old = AddRun(task, model::kRunInProgress, RemoteBackupTaskRunReport{.jobs = {}, .progress = 20, .resumes = 0},
                    std::chrono::minutes(60));
  auto newer = AddRun(task, model::kRunSucceeded, std::nullopt, std::chrono::minutes(5));
  Start();
  Ready(kPoolA);  // the task's pools are not all ready yet
  auto failed = Reload(old);
  EXPECT_EQ(failed.status, model::kRunFailed);
  EXPECT_EQ(failed.error_codes.items, FailedCode());
  // The newer run is compared as a whole record, to show that failing the old one did not touch
  // it.
  EXPECT_EQ(Reload(newer), newer);
  // No longer waiting: neither resumed nor failed again by the timer.
  Ready(kPoolB);
  // The list is empty by now, so firing must neither fail the old run again nor announce it.
  timer.fire();
  Settle();
  EXPECT_TRUE(writer->Requests().empty());
  // An overtaken run is failed in the database only; the cloud is told nothing about it.
  EXPECT_TRUE(writer->Reported().empty());
}

// The status changes after the resumer has listed the run, so its own copy is out of date and only
// the fresh read can notice.
TEST_F(XQSResumeTest, RunNoLongerInProgressIsDroppedUnchanged) {
  auto task = AddTask({AddDrive("shared", kPoolA)});
  auto run = AddRun(task, model::kRunInProgress, std::nullopt);
  Start();
  Exec("UPDATE remote_backup_task_runs SET status = 'succeeded' WHERE id = $1::uuid", tvorm::ToString(run.id));
  auto before = Reload(run);
  Ready(kPoolA);
  timer.fire();
  Settle();
  // Compares the record with the one read before the notification, so a change to any other
  // compared field would show up too.
  EXPECT_EQ(Reload(run), before);
  EXPECT_TRUE(writer->Requests().empty());
  EXPECT_TRUE(writer->Reported().empty());
}

// Three runs are present, and only one is both in progress and of the cloud type.
TEST_F(XQSResumeTest, OnlyInterruptedCloudRunsAreLoaded) {
  auto cloud = AddTask({AddDrive("shared", kPoolA)});
  // Older than the interrupted run, so the interrupted one remains the task's newest and may be
  // resumed.
  auto pending = AddRun(cloud, model::kRunPending, std::nullopt, std::chrono::minutes(40));
  auto interrupted = AddRun(cloud, model::kRunInProgress, std::nullopt, std::chrono::minutes(20));
  RemoteBackupTask smb;
  smb.id = tvorm::NewUuid();
  smb.name = "Share";
  smb.user_id = owner;
  smb.remote.type = "smb";
  smb.remote.id = TaskRemoteName(smb.id);
  smb.source_dirs.items = {"/shared/team"};
  smb.destination_dir = "Backups";
  testing::InsertRow(*Db(), model::RemoteBackupTaskTable(), smb);
  // In progress like the cloud run, so only its task's remote type keeps it off the list.
  auto other = AddRun(smb, model::kRunInProgress, std::nullopt);
  Start();
  Ready(kPoolA);
  Settle();
  EXPECT_EQ(ResumedRuns(), std::vector<Uuid>{interrupted.id});
  EXPECT_EQ(Reload(pending), pending);
  EXPECT_EQ(Reload(other), other);
}

// A run the executor is busy with looks interrupted in the database; the executor's own filter has
// to take it out when the list is loaded.
TEST_F(XQSResumeTest, RunTheExecutorIsExecutingIsLeftAlone) {
  auto task = AddTask({AddDrive("shared", kPoolA)});
  writer->hold = true;
  auto outcome = std::make_shared<StartOutcomeQueue>(1);
  std::thread live([&] { EXPECT_TRUE(exec->Run(ctx, kTriggerManual, outcome, task)); });
  // Opens the writer's gate for the join, so a failed assertion above the explicit join does not
  // leave the thread blocked.
  JoinGuard join(live, [&] { writer->release.Open(); });
  ASSERT_TRUE(writer->entered.Wait());
  // Polls until the record is in progress, because otherwise the resumer might skip it for its
  // status and the filter would go untested.
  ASSERT_TRUE(pellix::testing::Eventually(
      [&] { return Strings("SELECT status FROM remote_backup_task_runs").at(0) == model::kRunInProgress; }));

  Start();
  // The message is logged only for a list that is not empty after filtering, so its absence shows
  // that the live run was removed.
  EXPECT_FALSE(logs->Contains("wait for their storage pools"));
  Ready(kPoolA);
  // With nothing waiting, the give-up must not fail the live run either.
  timer.fire();
  writer->release.Open();
  live.join();
  Settle();
  EXPECT_EQ(Strings("SELECT status FROM remote_backup_task_runs"), std::vector<std::string>{std::string(model::kRunSucceeded)});
  // The single request is the one from the live run.
  EXPECT_EQ(writer->Requests().size(), 1u);
  EXPECT_FALSE(logs->Contains("another run took the slot"));
}

// The slot is held by a start that never makes a record. The interrupted run therefore stays the
// task's newest and must be failed because of the slot, not for being stale.
TEST_F(XQSResumeTest, RunWhoseSlotAnotherRunTookIsFailed) {
  auto task = AddTask({AddDrive("shared", kPoolA)});
  auto run = AddRun(task, model::kRunInProgress, RemoteBackupTaskRunReport{.jobs = {}, .progress = 5, .resumes = 0});
  // Another start of the task holds its slot while it makes its record.
  Gate preparing, supply;
  std::thread other([&] {
    // The supplier blocks inside the call, which keeps the task's slot occupied until `supply`
    // opens.
    auto st = exec->Resume(
        ctx,
        [&](const Context&) -> pellix::Result<RemoteBackupTaskRun> {
          preparing.Open();
          supply.Wait();
          return pellix::Fail(Error("no record"));
        },
        task);
    EXPECT_FALSE(st);
  });
  JoinGuard join(other, [&] { supply.Open(); });
  // Makes sure the slot is taken before the resumer tries; otherwise the resume could win it.
  ASSERT_TRUE(preparing.Wait());
  Start();
  Ready(kPoolA);
  // Waits for the resume attempt while the slot is still held, so the attempt is certain to be
  // refused.
  Settle();
  supply.Open();
  other.join();
  auto failed = Reload(run);
  EXPECT_EQ(failed.status, model::kRunFailed);
  EXPECT_EQ(failed.error_codes.items, FailedCode());
  EXPECT_TRUE(logs->Contains("another run took the slot, failing interrupted run " + tvorm::ToString(run.id)));
  EXPECT_TRUE(writer->Requests().empty());
}

// A failed task read is treated as temporary: the run stays on the list and is neither failed nor
// dropped.
TEST_F(XQSResumeTest, UnreadableTaskKeepsTheRunWaiting) {
  auto task = AddTask({AddDrive("shared", kPoolA)});
  auto run = AddRun(task, model::kRunInProgress, std::nullopt);
  Start();
  tasks->failing = true;
  Ready(kPoolA);
  EXPECT_TRUE(logs->Contains("failed to get remote backup task " + tvorm::ToString(task.id) + " of interrupted run " +
                             tvorm::ToString(run.id)));
  EXPECT_TRUE(writer->Requests().empty());
  tasks->failing = false;
  // The pool is already in the ready set, but each notification goes through the whole list again,
  // and that is what gives the run its second chance.
  Ready(kPoolA);
  Settle();
  EXPECT_EQ(ResumedRuns(), std::vector<Uuid>{run.id});
}

// An empty list is a normal state: firing the timer and a later notification must leave no trace
// in the log or the reports.
TEST_F(XQSResumeTest, GiveUpWithNothingWaitingDoesNothing) {
  Start();
  EXPECT_FALSE(logs->Contains("wait for their storage pools"));
  ASSERT_TRUE(timer.fire);
  timer.fire();
  Ready(kPoolA);
  Settle();
  EXPECT_TRUE(writer->Requests().empty());
  EXPECT_TRUE(writer->Reported().empty());
  EXPECT_FALSE(logs->Contains("failing interrupted run"));
}

// Covers the order of the list, a repeated drive, a missing drive, a USB drive, a failing lookup
// and a foreign backend.
TEST_F(XQSResumeTest, SourcePoolsFollowTheSelectedDrives) {
  const std::string a = AddDrive("shared", kPoolA);
  const std::string usb = AddDrive("usb", "fs-uuid");
  const std::string b = AddDrive("personal", kPoolB);
  const std::string gone = "/personal/" + tvorm::ToString(tvorm::NewUuid());
  // Five folders name four drives, as the first shared drive appears twice. The missing one is
  // left out, which gives three entries in order of first appearance: pool B, pool A and the empty
  // id.
  auto task = AddTask({b, gone, a + "/docs", usb, a});
  auto pools = XQSSourcePools(ctx, *exec, *drives, task);
  ASSERT_TRUE(pools) << pools.error().message();
  EXPECT_EQ(*pools, (std::vector<std::string>{kPoolB, kPoolA, ""}));

  // Cuts the folder prefix off again to get the bare id by which the fake knows the drive.
  const std::string broken_id = a.substr(std::string("/personal/").size());
  drives->broken.insert(broken_id);
  // One failing drive fails the whole list, because a shorter list could make the task look ready
  // too early.
  auto failed = XQSSourcePools(ctx, *exec, *drives, task);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "get drive " + broken_id + ": database is down");

  // Another backend registered for the cloud type.
  class Other final : public ExecuteHook {};
  // Takes the place of the cloud backend under "xqs". It is a valid hook of another type, so the
  // cast in the lookup gives null.
  exec->AddHooks({{"xqs", std::make_shared<Other>()}});
  EXPECT_THAT(XQSSourcePools(ctx, *exec, *drives, task), ErrorIs(kErrXQSBackendNotRegistered));
}

// Uses the daemon's real drives instead of the fake, to check how a table row becomes a PoolDrive.
TEST_F(XQSResumeTest, DaemonDrivesGiveTheirTypeAndPool) {
  const std::string id = tvorm::ToString(tvorm::NewUuid());
  Exec("INSERT INTO shared_drives (id, quota, storage_pool_id, name, on_disk_name) VALUES ($1::uuid, 0, 'p1', $2, 'team_dir')",
       id, "Team-" + id.substr(0, 6));
  auto lookup = PoolDrivesOf(std::make_shared<const drives::Drives>(Db(), drives::NoGroups()));
  auto got = lookup->GetDrive(ctx, id);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->type, "shared");
  // The row's storage_pool_id comes out as volume_uuid, the field that is matched against pool
  // notifications.
  EXPECT_EQ(got->volume_uuid, "p1");
  // The adapter must turn the drives' own not-found error into the general one, since that is the
  // one PoolDriveLookup promises.
  EXPECT_THAT(lookup->GetDrive(ctx, tvorm::ToString(tvorm::NewUuid())), ErrorIs(pellix::kNotFound));
}

// Empty options must be refused before any database access, with the three missing members named
// in a single error.
TEST(XQSRunResumerNewTest, RequiredCollaborators) {
  auto none = NewXQSRunResumer({});
  ASSERT_FALSE(none);
  EXPECT_TRUE(pellix::Is(none.error(), pellix::kMissingDependency));
  for (const char* member : {"XQSRunResumerOptions.db", "XQSRunResumerOptions.executor", "XQSRunResumerOptions.tasks"}) {
    EXPECT_NE(none.error().message().find(member), std::string::npos) << none.error().message();
  }
}

// Runs the real timer through its three endings: a normal firing, a cancel well before the firing,
// and a cancel from inside it.
TEST(SystemAfterFuncTest, FiresOnceAfterTheDelayUnlessCancelled) {
  auto after = SystemAfterFunc();
  Gate fired;
  auto cancel = after(std::chrono::milliseconds(1), [&] { fired.Open(); });
  EXPECT_TRUE(fired.Wait());
  // Cancelling after the firing is allowed. It also waits for the callback to finish, which
  // matters because the callback uses a local gate.
  cancel();

  std::atomic<bool> late{false};
  // With an hour's delay the callback cannot run during the test, so `late` could only be set by a
  // cancel that fires.
  auto never = after(std::chrono::hours(1), [&] { late = true; });
  never();  // returns at once: the timer waits no longer
  EXPECT_FALSE(late.load());

  // The firing may cancel its own timer and let go of the last hold of it.
  Gate self_cancelled;
  // The callback shares ownership of its own cancel function, which in turn owns the timer. This
  // ring ends only when the callback clears the function.
  auto held = std::make_shared<std::function<void()>>();
  *held = after(std::chrono::milliseconds(1), [&, held] {
    (*held)();
    *held = nullptr;  // the timer's last hold
    self_cancelled.Open();
  });
  // The test gives up its share, so the callback's capture is the only one left and the timer's
  // last hold is dropped within its own firing.
  held.reset();
  // The gate opens after both the cancel and the release, so reaching it shows that neither
  // blocked the firing thread.
  EXPECT_TRUE(self_cancelled.Wait());
}

}  // namespace
}  // namespace tavix::remotebackup
