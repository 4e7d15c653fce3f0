// Runs of tasks to the cloud storage: source folders resolved to drives and folders
// inside them, the writer's request, its progress relayed, its result turned into job
// reports and one run error, the stop of the daemon, and the report of the recorded run.
#include "internal/remotebackup/xqs_backend.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/remotebackup/errors.h"
#include "pkg/tvorm/orm.h"

namespace tavix::remotebackup {
namespace {

namespace xb = xqsbackup;
using pellix::Context;
using pellix::Error;

// Fixed ids keep the expectations readable. Those of kTeam and kMedia are also spelled out in
// expected error texts below, so changing them here means changing those strings.
const Uuid kOwner = *tvorm::ParseUuid("11111111-1111-4111-8111-111111111111");
const Uuid kMine = *tvorm::ParseUuid("22222222-2222-4222-8222-222222222222");
const Uuid kTeam = *tvorm::ParseUuid("33333333-3333-4333-8333-333333333333");
const Uuid kMedia = *tvorm::ParseUuid("44444444-4444-4444-8444-444444444444");
const Uuid kOther = *tvorm::ParseUuid("55555555-5555-4555-8555-555555555555");

// Knows one owner and three shared names; other input fails. "Nil" succeeds with the nil id, which
// reaches the case where a lookup gives no error and the folder still has to count as unresolved.
class FakeLookup final : public xb::SharedDriveLookup {
 public:
  pellix::Result<Uuid> PersonalDriveIDByUser(const Context&, const Uuid& user) override {
    if (user == kOwner) return kMine;
    return pellix::Failf("xqsbackup: resolve personal drive for user {}: not found", tvorm::ToString(user));
  }
  pellix::Result<Uuid> SharedDriveIDByName(const Context&, const std::string& name) override {
    if (name == "Team") return kTeam;
    if (name == "Media") return kMedia;
    if (name == "Nil") return tvorm::kNilUuid;
    return pellix::Failf("xqsbackup: resolve shared drive {}: not found", name);
  }
};

// Records the calls and does no work, so a test can tell that both Enqueue and Kick were called.
class FakeSyncer final : public xb::ConfigSyncer {
 public:
  void Enqueue(const Uuid& id) override { queued.push_back(id); }
  void Kick() override { ++kicks; }
  std::vector<Uuid> queued;
  int kicks = 0;
};

class FakeAllocator final : public xb::VersionIDAllocator {
 public:
  // The number does not advance: runs in a test get 7 unless it sets next.
  pellix::Result<std::uint64_t> NextVersionID(const Context&, const Uuid&) override {
    if (fail) return pellix::Failf("xqs version allocator: listing failed");
    return next;
  }
  std::uint64_t next = 7;
  bool fail = false;
};

// Stands in for the cloud writer: it records each request, plays back the snapshots in progress,
// then either waits for a cancel or returns the prepared outcome. Tests set its fields before the
// run and read the records afterwards.
class FakeWriter final : public xb::Writer {
 public:
  xb::RunOutcome Run(const Context&, const Context& run_ctx, const xb::RunRequest& req) override {
    {
      // Guards requests and in_run against the test's thread in WaitInRun. The scope ends before
      // the notify, so the woken thread does not find the mutex still held.
      std::lock_guard lock(mu);
      requests.push_back(req);
      in_run = true;
    }
    cv.notify_all();
    // Called on the run's own thread before Run returns, which puts the statistics between
    // "syncing" and the final event.
    for (const auto& p : progress) req.on_progress(p);
    // The context polled here is the child that FullSync derives, the one a shutdown cancels. The
    // caller's own context stays live in these tests, so without that link the loop would not end.
    if (block_until_cancelled) {
      while (!run_ctx.Done()) run_ctx.SleepFor(std::chrono::milliseconds(5));
      return {.err = Error("xqsbackup: cycle aborted")};
    }
    return outcome;
  }
  pellix::Status CheckHealth(const Context&, const Uuid&) override { return health; }
  void ReportToCloud(const Context&, const std::string& config, const std::string& manifest, xb::LastRun last, double p,
                     const Uuid& task_id) override {
    reported.push_back({config, manifest, last.status, p, task_id, last.error_codes});
  }
  // Returns at once if a run has already arrived, since in_run is not reset. It therefore tells
  // just the first run of a writer.
  void WaitInRun() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return in_run; });
  }
  struct Reported {
    std::string config, manifest, status;
    double progress;
    Uuid task_id;
    std::vector<std::string> codes;
  };
  std::mutex mu;
  std::condition_variable cv;
  bool in_run = false;
  std::vector<xb::RunRequest> requests;
  std::vector<xb::ProgressSnapshot> progress;
  xb::RunOutcome outcome;
  bool block_until_cancelled = false;
  // Handed back by CheckHealth as it stands; Ok unless a test replaces it.
  pellix::Status health = pellix::Ok();
  std::vector<Reported> reported;
};

// A writer result with the given statuses. The error list path is set even for a success, so an
// empty export_log in a report proves that BuildSourceReports left it out.
xb::RunResult Result(std::string status, std::vector<xb::DriveResult> drives) {
  xb::RunResult r;
  r.task_status = std::move(status);
  r.drives = std::move(drives);
  r.error_list_path = "run-1/errors.txt";
  r.cloud_report.task_config = R"({"name":"t"})";
  r.cloud_report.latest_snapshot_manifest = R"({"v":7})";
  // In percent, unlike the 0 to 1 of the progress snapshots; the backend hands it on unconverted.
  r.cloud_report.progress = 100;
  return r;
}

// A backend over fakes that the fixture also holds, so a test can change a fake's behaviour after
// the backend is built. The task and the run persist between calls of Run in one test.
class XQSBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto b = XQSBackend::New(pellix::logger::Discard(), writer, allocator, lookup, syncer);
    ASSERT_TRUE(b) << b.error().message();
    backend = *b;
    task.id = tvorm::NewUuid();
    task.name = "Cloud";
    // The owner FakeLookup knows, which lets "/mydrive" resolve.
    task.user_id = kOwner;
    run.id = tvorm::NewUuid();
    run.trigger = "manual";
  }
  struct Ran {
    SyncOutcome out;
    std::vector<SyncEvent> events;
  };
  // Runs the task over the given folders on the test's thread and collects the outcome with its
  // events. Events are read only once FullSync has returned.
  Ran Run(std::vector<std::string> dirs) {
    task.source_dirs.items = std::move(dirs);
    auto q = std::make_shared<SyncEventQueue>(kSyncEventQueueCapacity);
    Ran r;
    r.out = backend->FullSync(Context::Background(), Context::Background(), task, run, SyncEventEmitter(q));
    // Closing first lets the loop below end after the last event instead of waiting for another.
    q->Close();
    while (auto e = q->Pop(Context::Background())) r.events.push_back(std::move(*e));
    return r;
  }
  // Reduces events to their types, so a test can compare a whole sequence at once.
  static std::vector<std::string> Types(const std::vector<SyncEvent>& events) {
    std::vector<std::string> t;
    for (const auto& e : events) t.push_back(e.type);
    return t;
  }

  std::shared_ptr<FakeWriter> writer = std::make_shared<FakeWriter>();
  std::shared_ptr<FakeAllocator> allocator = std::make_shared<FakeAllocator>();
  std::shared_ptr<FakeLookup> lookup = std::make_shared<FakeLookup>();
  std::shared_ptr<FakeSyncer> syncer = std::make_shared<FakeSyncer>();
  std::shared_ptr<XQSBackend> backend;
  RemoteBackupTask task;
  RemoteBackupTaskRun run;
};

TEST(XQSBackendNewTest, RequiredCollaborators) {
  auto w = std::make_shared<FakeWriter>();
  auto a = std::make_shared<FakeAllocator>();
  // Each required collaborator is left out in turn while the others are present, so each message
  // can come from one check alone.
  EXPECT_EQ(XQSBackend::New(nullptr, w, a, nullptr, nullptr).error().message(), "xqs backend: logger must not be nil");
  EXPECT_EQ(XQSBackend::New(pellix::logger::Discard(), nullptr, a, nullptr, nullptr).error().message(),
            "xqs backend: writer must not be nil");
  EXPECT_EQ(XQSBackend::New(pellix::logger::Discard(), w, nullptr, nullptr, nullptr).error().message(),
            "xqs backend: version id allocator must not be nil");
  // The lookup and the syncer are null here too, and the backend is still made.
  EXPECT_TRUE(XQSBackend::New(pellix::logger::Discard(), w, a, nullptr, nullptr));
}

TEST_F(XQSBackendTest, SourceFoldersResolveToDrivesAndFoldersInside) {
  struct Case {
    std::string dir;
    SourceDriveRef want;
  };
  // An empty want means the default ref: nil id, no sub path, not found. The rows cover whole
  // drives, folders inside them, relative paths, a trailing slash, ".." that changes the drive,
  // and names that merely resemble a known root.
  const std::vector<Case> cases = {
      {"/mydrive", {kMine, "", true}},
      {"/mydrive/docs/2024", {kMine, "/docs/2024", true}},
      {"/mydrivex", {}},
      {"/personal/" + tvorm::ToString(kOther) + "/a/../b", {kOther, "/b", true}},
      {"/personal/not-a-uuid/b", {}},
      {"/shared/Team", {kTeam, "", true}},
      {"/shared/Team/", {kTeam, "", true}},
      {"shared/Team/docs", {kTeam, "/docs", true}},
      {"/shared/Team/docs/../../Media", {kMedia, "", true}},
      {"/shared/../shared/Media/x", {kMedia, "/x", true}},
      {"/shared/Gone/x", {}},
      {"/shared/Nil", {}},
      {"/shared", {}},
      {"/usb/stick", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    task.source_dirs.items = {c.dir};
    auto refs = backend->ResolveSourceDrives(Context::Background(), task);
    // An unresolved folder also yields an entry, so the size is 1 in every case.
    ASSERT_EQ(refs.size(), 1u);
    EXPECT_EQ(refs[0], c.want);
  }
  // Without an owner the personal drive is nobody's.
  task.user_id = tvorm::kNilUuid;
  task.source_dirs.items = {"/mydrive"};
  // The lookup would know kOwner; the nil owner is turned away before it is asked.
  EXPECT_FALSE(backend->ResolveSourceDrives(Context::Background(), task)[0].found);
  // Without a lookup only drives named by id resolve.
  auto bare = *XQSBackend::New(pellix::logger::Discard(), writer, allocator, nullptr, nullptr);
  task.user_id = kOwner;
  task.source_dirs.items = {"/mydrive", "/shared/Team", "/personal/" + tvorm::ToString(kOther)};
  auto refs = bare->ResolveSourceDrives(Context::Background(), task);
  EXPECT_FALSE(refs[0].found);
  EXPECT_FALSE(refs[1].found);
  EXPECT_TRUE(refs[2].found);
  // Of three folders just the one named by id resolves, and the unresolved ones leave no nil id in
  // the list.
  EXPECT_EQ(bare->SelectedDrives(Context::Background(), task), std::vector<Uuid>{kOther});
}

TEST(XQSDriveSubPathsTest, AWholeDriveWinsAndFoldersAreKeptOnce) {
  using Map = std::map<Uuid, std::vector<std::string>>;
  // With its only drive selected whole nothing is restricted, so the answer is absent, not an
  // empty map.
  EXPECT_EQ(DriveSubPaths({{kTeam, "", true}, {kTeam, "/docs", true}}), std::nullopt);
  EXPECT_EQ(DriveSubPaths({{kTeam, "/docs", true}, {kTeam, "/docs", true}}), (Map{{kTeam, {"/docs"}}}));
  // Four refs leave one entry: kMedia is whole, kOther was not found, and kTeam keeps "/b" before
  // "/a" because the order is that of the refs, not sorted.
  EXPECT_EQ(DriveSubPaths({{kTeam, "/b", true}, {kMedia, "", true}, {kTeam, "/a", true}, {kOther, "/x", false}}),
            (Map{{kTeam, {"/b", "/a"}}}));
  EXPECT_EQ(DriveSubPaths({}), std::nullopt);
}

TEST_F(XQSBackendTest, RequestCarriesTheDrivesVersionAndRun) {
  writer->outcome.result = Result("successful", {{kTeam, "successful", {}}, {kMine, "successful", {}}});
  // Four folders on two drives, with one folder named twice: enough to show duplicates dropped in
  // the request but kept in the reports.
  auto r = Run({"/shared/Team/docs", "/mydrive", "/shared/Team/pics", "/shared/Team/docs"});
  ASSERT_FALSE(r.out.err) << r.out.err->message();
  ASSERT_EQ(writer->requests.size(), 1u);
  const auto& req = writer->requests[0];
  EXPECT_EQ(req.task_id, task.id);
  EXPECT_EQ(req.task_name, "Cloud");
  // In the order of the folders, kTeam first, although kMine has the smaller id.
  EXPECT_EQ(req.drive_ids, (std::vector<Uuid>{kTeam, kMine}));
  // kMine has no entry because it is selected whole.
  EXPECT_EQ(req.drive_sub_paths, (std::map<Uuid, std::vector<std::string>>{{kTeam, {"/docs", "/pics"}}}));
  EXPECT_EQ(req.triggered_by, "manual");
  EXPECT_EQ(req.version_id, 7u);
  EXPECT_EQ(req.task_run_id, run.id);
  EXPECT_NE(req.snapshot_id, tvorm::kNilUuid);
  EXPECT_FALSE(req.has_missing_sources);
  // The run has no earlier report, so it starts from nothing.
  EXPECT_EQ(req.progress_floor, 0);
  EXPECT_EQ(Types(r.events), (std::vector<std::string>{"syncing", "success"}));
  // One report per folder, the repeated one included; the three Team folders share their drive's
  // result.
  ASSERT_EQ(r.out.reports.size(), 4u);
  for (const auto& rep : r.out.reports) {
    EXPECT_TRUE(rep.finished && rep.started && rep.has_transfers && rep.success);
    EXPECT_FALSE(rep.general_err);
    // The result does have an error list path; a successful drive does not pass it on.
    EXPECT_EQ(rep.export_log, "");
  }
  // The configuration push is queued with each run.
  EXPECT_EQ(syncer->queued, std::vector<Uuid>{task.id});
  EXPECT_EQ(syncer->kicks, 1);
}

TEST_F(XQSBackendTest, FailuresBeforeTheWriter) {
  // The earliest failures first: no folders at all, then folders that do not resolve, then no
  // version number.
  auto none = Run({});
  ASSERT_TRUE(none.out.err);
  EXPECT_EQ(none.out.err->message(), "xqs backend: task has no source drives");
  // Reports follow the folders, so a task without folders has none.
  EXPECT_TRUE(none.out.reports.empty());
  // No "syncing" comes before it: that event is sent right before the writer is called.
  EXPECT_EQ(Types(none.events), std::vector<std::string>{"error"});

  auto gone = Run({"/shared/Gone", "/usb/x"});
  ASSERT_TRUE(gone.out.err);
  EXPECT_TRUE(pellix::Is(*gone.out.err, kErrSrcNotFound));
  // The run's error carries an addition that the folders' reports do not have.
  EXPECT_EQ(gone.out.err->message(), "source folder not found: no source drive exists");
  ASSERT_EQ(gone.out.reports.size(), 2u);
  for (const auto& rep : gone.out.reports) {
    EXPECT_TRUE(rep.finished);
    EXPECT_FALSE(rep.started);
    ASSERT_TRUE(rep.general_err);
    EXPECT_TRUE(pellix::Is(*rep.general_err, kErrSrcNotFound));
  }

  // Needs a folder that resolves, or the run would end before it asks for a number.
  allocator->fail = true;
  auto version = Run({"/shared/Team"});
  ASSERT_TRUE(version.out.err);
  EXPECT_EQ(version.out.err->message(), "xqs backend: allocate version id: xqs version allocator: listing failed");
  EXPECT_TRUE(version.out.reports.empty());
  // Holds for the three runs above together: none of them reached the writer.
  EXPECT_TRUE(writer->requests.empty());
}

// Each row pairs a writer result with the run error, the events and the per-folder reports it must
// lead to. The run error and the reports are judged apart: in the first row the run fails with
// "source folder not found" while Team's report is a success.
TEST_F(XQSBackendTest, TheResultBecomesReportsAndOneRunError) {
  // The writer's own kind; the expectations name the engine's kind that replaces it.
  const Error locked(xb::kDriveLocked);
  struct Case {
    std::string name;
    std::vector<std::string> dirs;
    xb::RunResult result;
    std::string want_err;  // "" for none
    // Null where the error has no kind worth checking or there is no error; then the text alone is
    // compared.
    const pellix::Sentinel* want_kind;
    std::vector<std::string> want_events;
    // per report: started, success, general error text ("" for none), export log
    std::vector<std::tuple<bool, bool, std::string, std::string>> want_reports;
  };
  // In the third row Media was successful, yet the failed cycle gives it an error and takes its
  // success away; its export log stays empty because the path was not copied for a successful
  // drive. In the locked row the report has the bare kind, the run error also the cause.
  const std::vector<Case> cases = {
      {"one folder missing, the rest backed up",
       {"/shared/Team", "/shared/Gone"},
       Result("partiallySuccessful", {{kTeam, "successful", {}}}),
       "source folder not found",
       &kErrSrcNotFound,
       {"syncing", "error"},
       {{true, true, "", ""}, {false, false, "source folder not found", ""}}},
      {"a partially backed-up drive: no run error",
       {"/shared/Team", "/shared/Media"},
       Result("partiallySuccessful", {{kTeam, "successful", {}}, {kMedia, "partiallySuccessful", {}}}),
       "",
       nullptr,
       {"syncing", "success"},
       {{true, true, "", ""}, {true, false, "", "run-1/errors.txt"}}},
      {"a failed cycle without resolve errors",
       {"/shared/Team", "/shared/Media"},
       Result("failed", {{kTeam, "failed", {}}, {kMedia, "successful", {}}}),
       "xqs backend: cycle failed (no drives succeeded)",
       nullptr,
       {"syncing", "error"},
       {{false, false, "xqs backend: drive 33333333-3333-4333-8333-333333333333 backup failed", "run-1/errors.txt"},
        {false, false, "xqs backend: drive 44444444-4444-4444-8444-444444444444 backup failed", ""}}},
      {"a locked drive in a failed cycle",
       {"/shared/Team"},
       Result("failed", {{kTeam, "failed", locked}}),
       "xqs drive is locked: xqsbackup: drive is locked",
       &kErrXQSDriveLocked,
       {"syncing", "error"},
       {{false, false, "xqs drive is locked", "run-1/errors.txt"}}},
      {"a terminal cloud failure passes unchanged",
       {"/shared/Team"},
       Result("failed", {{kTeam, "failed", Error(kXQSQuotaExceeded)}}),
       "xqs: quota exceeded",
       &kXQSQuotaExceeded,
       {"syncing", "error"},
       {{false, false, "xqs: quota exceeded", "run-1/errors.txt"}}},
      {"a drive failing beside a successful one",
       {"/shared/Team", "/shared/Media"},
       Result("partiallySuccessful", {{kTeam, "successful", {}}, {kMedia, "failed", Error(xb::kDriveNFSIsolated)}}),
       "xqs drive is in NFS isolated mode: xqsbackup: drive is NFS-isolated",
       &kErrXQSDriveNFSIsolated,
       {"syncing", "error"},
       {{true, true, "", ""}, {false, false, "xqs drive is in NFS isolated mode", "run-1/errors.txt"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Assigning the whole outcome also clears an error left by an earlier case.
    writer->outcome = {.result = c.result};
    auto r = Run(c.dirs);
    if (c.want_err.empty()) {
      EXPECT_FALSE(r.out.err) << r.out.err->message();
    } else {
      ASSERT_TRUE(r.out.err);
      EXPECT_EQ(r.out.err->message(), c.want_err);
      // The text could match without the kind; callers tell errors apart by kind, so both are
      // checked.
      if (c.want_kind != nullptr) {
        EXPECT_TRUE(pellix::Is(*r.out.err, *c.want_kind));
      }
    }
    EXPECT_EQ(Types(r.events), c.want_events);
    // Fatal on a mismatch, since the loop below indexes both lists.
    ASSERT_EQ(r.out.reports.size(), c.want_reports.size());
    for (std::size_t i = 0; i < c.want_reports.size(); ++i) {
      const auto& [started, success, err, log] = c.want_reports[i];
      const auto& rep = r.out.reports[i];
      EXPECT_TRUE(rep.finished) << i;
      EXPECT_EQ(rep.started, started) << i;
      EXPECT_EQ(rep.success, success) << i;
      EXPECT_EQ(rep.general_err ? rep.general_err->message() : "", err) << i;
      EXPECT_EQ(rep.export_log, log) << i;
    }
  }
}

TEST_F(XQSBackendTest, ProgressIsRelayedAndAResumedRunStartsFromItsShare) {
  // The second snapshot leaves out the estimate, which makes it zero, and the item.
  writer->progress = {{.bytes = 10, .speed = 2.5, .progress = 0.5, .eta = std::chrono::seconds(4), .current_item = "a.jpg"},
                      {.bytes = 20, .progress = 0.75}};
  writer->outcome.result = Result("successful", {{kTeam, "successful", {}}});
  // A report as an interrupted run leaves it: it had reached 42.5 percent.
  run.report = tvorm::Json{boost::json::object{{"jobs", boost::json::object{}}, {"progress", 42.5}, {"resumes", 1}}};
  auto r = Run({"/shared/Team"});
  ASSERT_EQ(writer->requests.size(), 1u);
  // 42.5 percent becomes the fraction 0.425 for the writer.
  EXPECT_DOUBLE_EQ(writer->requests[0].progress_floor, 0.425);
  ASSERT_EQ(Types(r.events), (std::vector<std::string>{"syncing", "stats", "stats", "success"}));
  // Index 0 is "syncing", so the two snapshots are events 1 and 2.
  const auto& first = r.events[1].stats;
  EXPECT_EQ(first.eta, std::chrono::nanoseconds(std::chrono::seconds(4)));
  // The fraction 0.5 arrives as 50 percent.
  EXPECT_DOUBLE_EQ(first.progress, 50);
  EXPECT_DOUBLE_EQ(first.speed, 2.5);
  EXPECT_EQ(first.bytes, 10);
  EXPECT_EQ(first.current_item, "a.jpg");
  EXPECT_FALSE(r.events[2].stats.eta);  // a zero estimate is no estimate
  EXPECT_DOUBLE_EQ(r.events[2].stats.progress, 75);
}

TEST_F(XQSBackendTest, TheDaemonsStopInterruptsRuns) {
  // Set before the thread starts, so the run is sure to wait in the writer.
  writer->block_until_cancelled = true;
  task.source_dirs.items = {"/shared/Team", "/mydrive"};
  auto q = std::make_shared<SyncEventQueue>(kSyncEventQueueCapacity);
  SyncOutcome out;
  // FullSync blocks until it is cancelled, so it needs a thread of its own while this one calls
  // Shutdown.
  std::thread t([&] { out = backend->FullSync(Context::Background(), Context::Background(), task, run, SyncEventEmitter(q)); });
  // Without this wait the shutdown could come before the run reaches the writer, and the run would
  // then end in its first step, with another message and no reports.
  writer->WaitInRun();
  backend->Shutdown();
  // After the join, out may be read without a lock.
  t.join();
  ASSERT_TRUE(out.err);
  EXPECT_TRUE(pellix::Is(*out.err, kErrRunInterrupted));
  // Both parts count: the kind put in front by the backend and the writer's own text behind it.
  EXPECT_EQ(out.err->message(), "run interrupted: xqsbackup: cycle aborted");
  // The writer gave no result, so the reports are built from the error, one per folder.
  ASSERT_EQ(out.reports.size(), 2u);
  for (const auto& rep : out.reports) {
    EXPECT_TRUE(rep.finished);
    ASSERT_TRUE(rep.general_err);
    EXPECT_TRUE(pellix::Is(*rep.general_err, kErrRunInterrupted));
  }
  // Later runs fail at once, with one error event, and never reach the writer.
  writer->block_until_cancelled = false;
  const auto before = writer->requests.size();
  auto later = Run({"/shared/Team"});
  ASSERT_TRUE(later.out.err);
  // The bare text, as there is no writer error to wrap this time.
  EXPECT_EQ(later.out.err->message(), "run interrupted");
  EXPECT_TRUE(later.out.reports.empty());
  EXPECT_EQ(Types(later.events), std::vector<std::string>{"error"});
  // The count, not an empty list, because the interrupted run above did reach the writer.
  EXPECT_EQ(writer->requests.size(), before);
}

TEST_F(XQSBackendTest, TheRecordedRunIsReportedWithTheWritersReport) {
  // The outcome's own status and the recorded one differ in wording, "successful" against
  // "succeeded", so the check below shows which of them is reported.
  writer->outcome = {.result = Result("successful", {{kTeam, "successful", {}}})};
  (void)Run({"/shared/Team"});
  run.status = "succeeded";
  run.error_codes.items = {};
  backend->RunFinished(Context::Background(), task, run);
  // Once only: a second report of the same run has nothing kept.
  run.status = "deleted";
  backend->RunFinished(Context::Background(), task, run);
  // The second call reached the writer too; it is the kept report that is used once, not the call.
  ASSERT_EQ(writer->reported.size(), 2u);
  EXPECT_EQ(writer->reported[0].config, R"({"name":"t"})");
  EXPECT_EQ(writer->reported[0].manifest, R"({"v":7})");
  EXPECT_EQ(writer->reported[0].status, "succeeded");
  EXPECT_DOUBLE_EQ(writer->reported[0].progress, 100);
  EXPECT_EQ(writer->reported[0].task_id, task.id);
  // An empty configuration shows that the first call took the report out of the map.
  EXPECT_EQ(writer->reported[1].config, "");
  EXPECT_EQ(writer->reported[1].status, "deleted");
  // A run that failed in the writer after giving a result still has its report kept.
  auto failing = Result("failed", {});
  // Error and result together: the result's report has to be kept although the run ends with the
  // error.
  writer->outcome = {.result = failing, .err = Error("xqsbackup: upload failed")};
  // A new id, so a report found later can come from this run alone.
  run.id = tvorm::NewUuid();
  auto r = Run({"/shared/Team"});
  ASSERT_TRUE(r.out.err);
  // Passed on without an addition, since no shutdown took place.
  EXPECT_EQ(r.out.err->message(), "xqsbackup: upload failed");
  run.status = "failed";
  run.error_codes.items = {"E_FAILED"};
  backend->RunFinished(Context::Background(), task, run);
  EXPECT_EQ(writer->reported.back().config, R"({"name":"t"})");
  // The codes come from the recorded run, not from the writer's result.
  EXPECT_EQ(writer->reported.back().codes, std::vector<std::string>{"E_FAILED"});
}

TEST_F(XQSBackendTest, HealthAndConfigurationPush) {
  EXPECT_TRUE(backend->CheckHealth(Context::Background(), task));
  // An arbitrary failure with a kind of its own, to show that the backend passes the writer's
  // status through unchanged.
  writer->health = pellix::Fail(Error(kXQSSubscriptionExpired));
  auto st = backend->CheckHealth(Context::Background(), task);
  ASSERT_FALSE(st);
  EXPECT_TRUE(pellix::Is(st.error(), kXQSSubscriptionExpired));
  backend->SyncConfig(task.id);
  // CheckHealth queues nothing, so the one entry is from SyncConfig.
  EXPECT_EQ(syncer->queued, std::vector<Uuid>{task.id});
  EXPECT_EQ(syncer->kicks, 1);
  // Without a syncer nothing happens.
  auto bare = *XQSBackend::New(pellix::logger::Discard(), writer, allocator, lookup, nullptr);
  // No expectation follows: the test passes if the call returns without touching the null syncer.
  bare->SyncConfig(task.id);
}

}  // namespace
}  // namespace tavix::remotebackup
