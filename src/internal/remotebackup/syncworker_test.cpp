// The rclone sync task worker with the real rclone: a remote-control daemon answering the
// destination checks, rclone processes copying drive folders into an alias remote.
#include "internal/remotebackup/syncworker.h"

#include <signal.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <boost/uuid/random_generator.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/remotebackup/errors.h"
#include "internal/tvpath/servicepath.h"
#include "pellix/process/process.h"
#include "pellix/testing/eventually.h"
#include "pellix/testing/held_port.h"
#include "pellix/testing/join_guard.h"
#include "pellix/testing/temp_dir.h"

namespace tavix::remotebackup {
namespace {

namespace fs = std::filesystem;
using pellix::Context;
using pellix::testing::ReadFile;
using pellix::testing::TempDir;
using ::testing::HasSubstr;

// Gives each test its own temporary folder, used as host root, and a running rclone daemon. The
// remote "dest" is an alias of dstroot, so what a job writes to "dest:Backups/x" can be read back
// from dstroot/Backups/x, and the destination checks made through the daemon see the same folders.
class SyncWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The host root is shared by the whole process, so TearDown sets it back to "/".
    tvpath::SetHostRoot(dir_.path().string());
    fs::create_directories(dir_ / "dstroot");
    (void)dir_.Write("rclone.conf", "[dest]\ntype = alias\nremote = " + (dir_ / "dstroot").string() + "\n");
    pellix::testing::HeldPort port;
    const std::string addr = "127.0.0.1:" + std::to_string(port.port());
    pellix::process::Command cmd{.name = "rclone",
                                 .args = {"rcd", "--rc-addr", addr, "--rc-user", "tester", "--rc-pass", "pw", "--config",
                                          (dir_ / "rclone.conf").string(), "--cache-dir", (dir_ / "cache").string()}};
    cmd.grace = std::chrono::seconds(2);
    cmd.end_with_starting_thread = true;
    auto child = pellix::process::Child::Start(cmd);
    ASSERT_TRUE(child) << child.error().message();
    daemon_ = std::make_unique<pellix::process::Child>(std::move(*child));
    auto rc = pkg::rclone::NewRcloneClient(
        {.address = addr, .user = "tester", .password = "pw", .dial_timeout = std::chrono::seconds(2)});
    ASSERT_TRUE(rc) << rc.error().message();
    rc_ = std::move(*rc);
    // A started process is not yet a listening one. Polling until a call is answered keeps the
    // first destination check of a test from failing on a refused connection.
    ASSERT_TRUE(pellix::testing::Eventually([&] { return rc_->JobList(ctx_).has_value(); })) << "daemon did not come up";
  }

  void TearDown() override {
    // TearDown also runs after a fatal failure in SetUp, when the daemon may not have been
    // started.
    if (daemon_) {
      daemon_->Signal(SIGTERM);
      daemon_->Wait(ctx_);
    }
    tvpath::SetHostRoot("/");
  }

  // The drive answers are fixed: a shared drive that is not locked. Tests of local destinations
  // replace them, and the others need no drive encryption engine. The short statistics interval
  // lets even small copies be watched without long waits.
  SyncTaskWorkerOptions Options(int parallel = 2, std::string executable = "rclone") {
    return SyncTaskWorkerOptions{
        .log = pellix::logger::Discard(),
        .rc_client = rc_,
        .config = {.parallel_tasks = parallel,
                   .export_log_dir = (dir_ / "logs").string(),
                   .connection_timeout = std::chrono::seconds(5),
                   .rclone_executable = std::move(executable),
                   .rclone_config_file = (dir_ / "rclone.conf").string(),
                   .rclone_kill_delay = std::chrono::seconds(2),
                   .stats_interval = std::chrono::milliseconds(100)},
        .drive_locked = [](const std::string&) { return pellix::Result<bool>(false); },
        .drive_type = [](const std::string&) { return pellix::Result<tvpath::DriveType>(tvpath::DriveType::kShared); }};
  }

  // The helper of a shared drive folder, created on disk with one file.
  drivepath::PathHelper Source(std::string_view location, std::string_view file, std::string_view text) {
    // The location is resolved below the temporary host root, so the folder has to be created on
    // disk before a job can read it.
    auto ph = drivepath::NewPathHelper("alice", location);
    EXPECT_TRUE(ph) << ph.error().message();
    fs::create_directories(ph->FileFullPath());
    std::ofstream(fs::path(ph->FileFullPath()) / file) << text;
    return *ph;
  }

  // The remote name has to match the section "dest" in the rclone.conf written by SetUp, since
  // both the daemon and the rclone processes are given that file.
  ExecuteSyncParameters Params(std::string type, std::string destination) {
    ExecuteSyncParameters p;
    p.task.id = boost::uuids::random_generator()();
    p.task.remote.type = std::move(type);
    p.task_run.id = boost::uuids::random_generator()();
    p.remote_name = "dest";
    p.destination = std::move(destination);
    return p;
  }

  // The three lists are read by position, so a source has to be added to all of them at once; an
  // absent source still takes its place in each.
  static void Add(ExecuteSyncParameters& p, std::optional<drivepath::PathHelper> ph, std::string name, std::string dir) {
    p.src_phs.push_back(std::move(ph));
    p.src_drive_names.push_back(std::move(name));
    p.task.source_dirs.items.push_back(std::move(dir));
  }

  // Meant for use after Sync has returned: the final event has been sent by then, and asking for
  // the size first means that Pop is not called on an empty queue.
  static std::vector<SyncEvent> Drain(SyncEventQueue& q) {
    std::vector<SyncEvent> out;
    while (q.Size() > 0) out.push_back(*q.Pop(Context::Background()));
    return out;
  }

  TempDir dir_{"rb-syncworker"};
  Context ctx_ = Context::Background();
  std::unique_ptr<pellix::process::Child> daemon_;
  std::shared_ptr<pkg::rclone::RcloneClient> rc_;
};

TEST_F(SyncWorkerTest, RunsEveryJobAndReportsSuccess) {
  RcloneSyncTaskWorker worker(Options());
  worker.Start();
  auto p = Params("smb", "Backups/Console_Task");
  Add(p, Source("/shared/Team", "a.txt", "alpha"), "Team", "/shared/Team");
  // Photos lies inside Team, and the mapping keeps that: the first job writes to Team and the
  // second to Team/Photos under the same destination.
  Add(p, Source("/shared/Team/Photos", "p.jpg", "photo"), "Team", "/shared/Team/Photos");
  auto events = std::make_shared<SyncEventQueue>(kSyncEventQueueCapacity);
  fs::create_directories(dir_ / "dstroot/Backups");

  const SyncOutcome out = worker.Sync(ctx_, SyncEventEmitter(events), p);
  EXPECT_FALSE(out.err) << out.err->message();
  ASSERT_EQ(out.reports.size(), 2u);
  for (const auto& r : out.reports) EXPECT_TRUE(r.success);
  EXPECT_EQ(ReadFile(dir_ / "dstroot/Backups/Console_Task/Team/a.txt"), "alpha");
  EXPECT_EQ(ReadFile(dir_ / "dstroot/Backups/Console_Task/Team/Photos/p.jpg"), "photo");

  const auto seen = Drain(*events);
  // The least a successful run sends is "syncing", one "stats" and "success".
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen.front().type, kSyncEventSyncing);
  EXPECT_EQ(seen.back().type, kSyncEventSuccess);
  // The bounds leave out the first and the last event, checked above. With three events only index
  // 1 is looked at.
  for (std::size_t i = 1; i + 1 < seen.size(); ++i) EXPECT_EQ(seen[i].type, kSyncEventStats);
}

TEST_F(SyncWorkerTest, AnAbsentSourceIsAnEmptyJobAndTheOthersStillRun) {
  RcloneSyncTaskWorker worker(Options());
  worker.Start();
  auto p = Params("smb", "Top/Console_Task");  // Top is missing: rclone creates it
  Add(p, Source("/shared/One", "1.txt", "one"), "One", "/shared/One");
  // The missing helper becomes an empty job between two real ones, which shows that the worker
  // goes on after a failed job and that the reports keep their positions.
  Add(p, std::nullopt, "", "/personal/00000000-0000-0000-0000-000000000001");
  Add(p, Source("/shared/Three", "3.txt", "three"), "Three", "/shared/Three");
  auto events = std::make_shared<SyncEventQueue>(kSyncEventQueueCapacity);

  const SyncOutcome out = worker.Sync(ctx_, SyncEventEmitter(events), p);
  ASSERT_EQ(out.reports.size(), 3u);
  EXPECT_TRUE(out.reports[0].success);
  // The empty job has a report of its own, marked as not started, with the reason in general_err.
  EXPECT_FALSE(out.reports[1].started);
  ASSERT_TRUE(out.reports[1].general_err);
  EXPECT_TRUE(pellix::Is(*out.reports[1].general_err, kErrSrcNotFound));
  EXPECT_TRUE(out.reports[2].success);
  // One failed source of three is enough to fail the run, and the joined error can still be
  // matched against the sentinel of the single job.
  ASSERT_TRUE(out.err);
  EXPECT_TRUE(pellix::Is(*out.err, kErrSrcNotFound));
  EXPECT_EQ(ReadFile(dir_ / "dstroot/Top/Console_Task/One/1.txt"), "one");
  EXPECT_EQ(ReadFile(dir_ / "dstroot/Top/Console_Task/Three/3.txt"), "three");
  const auto seen = Drain(*events);
  ASSERT_FALSE(seen.empty());
  // The last event is "error" although two jobs succeeded, and it carries the same cause as the
  // outcome.
  EXPECT_EQ(seen.back().type, kSyncEventError);
  EXPECT_TRUE(pellix::Is(*seen.back().err, kErrSrcNotFound));
}

// Covers the rule on parents for remotes checked through the daemon, and the object stores that
// are not checked. In dstroot, "File" is a folder despite its name and "plain" is a file.
TEST_F(SyncWorkerTest, DestinationChecks) {
  (void)dir_.Write("dstroot/File/x", "");
  (void)dir_.Write("dstroot/plain", "a file");
  struct Case {
    std::string type;
    std::string destination;
    const pellix::Sentinel* want;  // null: passes
    std::string message;
  };
  // "Top/Sub" is missing below the top level and is refused, while "plain" exists but is no
  // folder. The three object store types pass with a parent that is just as missing as the first
  // one.
  const std::vector<Case> cases = {
      {"smb", "Top/Sub/Console_Task", &kErrDstNotFound, "check destination Top/Sub/Console_Task: destination folder not found"},
      {"knav", "plain/Console_Task", &kErrDstNotDir, "check destination plain/Console_Task: destination is not a folder"},
      {"smb", "File/Console_Task", nullptr, ""},
      {"s3", "bucket/missing/deeper/Console_Task", nullptr, ""},
      {"wasabi", "bucket/missing/deeper/Console_Task", nullptr, ""},
      {"b2", "bucket/missing/deeper/Console_Task", nullptr, ""},
  };
  RcloneSyncTaskWorker worker(Options());
  worker.Start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + c.destination);
    auto p = Params(c.type, c.destination);
    Add(p, Source("/shared/Team", "a.txt", "alpha"), "Team", "/shared/Team");
    auto events = std::make_shared<SyncEventQueue>(kSyncEventQueueCapacity);
    const SyncOutcome out = worker.Sync(ctx_, SyncEventEmitter(events), p);
    const auto seen = Drain(*events);
    // A passing case runs its job to the end against the alias remote, so a missing path on an
    // object store type is also created by the copy.
    if (c.want == nullptr) {
      EXPECT_FALSE(out.err) << out.err->message();
      EXPECT_EQ(out.reports.size(), 1u);
      continue;
    }
    ASSERT_TRUE(out.err);
    EXPECT_TRUE(pellix::Is(*out.err, *c.want));
    EXPECT_EQ(out.err->message(), c.message);
    // No reports and a single event show that the refusal came before Enqueue, where "syncing"
    // would have followed.
    EXPECT_TRUE(out.reports.empty());
    ASSERT_EQ(seen.size(), 1u) << "no job runs after a refused destination";
    EXPECT_EQ(seen[0].type, kSyncEventError);
  }
}

// Calls the check directly first, on workers that are not started, since it uses neither the pool
// nor the queue. Two runs through Sync then show how its failures are worded and logged.
TEST_F(SyncWorkerTest, LocalDestinationChecks) {
  (void)dir_.Write("drive/file", "x");
  fs::create_directories(dir_ / "drive/backups");
  // The last two fields choose the expectation: a sentinel is matched by identity, a text by the
  // exact message, and neither means that the check has to pass.
  struct Case {
    std::string name;
    std::string destination;
    pellix::Result<tvpath::DriveType> type;
    pellix::Result<bool> locked;
    const pellix::Sentinel* want;  // null: passes (or `text` when given)
    std::string text;
  };
  const std::string ok = (dir_ / "drive/backups/Console_Task").string();
  // The cases follow the order of the checks: empty path, parent on disk, drive type, lock. The
  // USB case gives a lock check that fails, so it can pass only if that check is not consulted. In
  // the last case the same failure on a shared drive is returned unchanged.
  const std::vector<Case> cases = {
      {"empty", "", tvpath::DriveType::kShared, false, &kErrDstNotFound, ""},
      {"missing parent", (dir_ / "drive/none/Console_Task").string(), tvpath::DriveType::kShared, false, &kErrDstNotFound, ""},
      {"parent is a file", (dir_ / "drive/file/Console_Task").string(), tvpath::DriveType::kShared, false, &kErrDstNotDir, ""},
      {"locked shared drive", ok, tvpath::DriveType::kShared, true, &kErrDstDriveLocked, ""},
      {"usb drive is not lock-checked", ok, tvpath::DriveType::kUSB, pellix::Fail(pellix::Error("no lock check")), nullptr, ""},
      {"unlocked", ok, tvpath::DriveType::kPersonal, false, nullptr, ""},
      {"not a drive path", ok, pellix::Fail(pellix::Error("not in a drive")), false, nullptr,
       "parse destination drive path: not in a drive"},
      {"lock check fails", ok, tvpath::DriveType::kShared, pellix::Fail(pellix::Error("lock check failed")), nullptr,
       "lock check failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opts = Options();
    // Both functions refer to the current case, which outlives the worker made in the same turn of
    // the loop.
    opts.drive_type = [&](const std::string&) { return c.type; };
    opts.drive_locked = [&](const std::string&) { return c.locked; };
    RcloneSyncTaskWorker worker(opts);
    // `shown` is left empty here, so messages would name the destination itself.
    const auto st = worker.CheckDestinationLocal(c.destination);
    if (c.want == nullptr && c.text.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().message();
      continue;
    }
    ASSERT_FALSE(st.has_value());
    if (c.want) {
      EXPECT_TRUE(pellix::Is(st.error(), *c.want)) << st.error().message();
    } else {
      EXPECT_EQ(st.error().message(), c.text);
    }
  }

  // Through a run: the error names the destination.
  auto opts = Options();
  // The fixture's drive type is shared, so this answer reaches the lock check and refuses the run.
  opts.drive_locked = [](const std::string&) { return pellix::Result<bool>(true); };
  RcloneSyncTaskWorker worker(opts);
  worker.Start();
  auto p = Params("local", ok);
  Add(p, Source("/shared/Team", "a.txt", "alpha"), "Team", "/shared/Team");
  const SyncOutcome out = worker.Sync(ctx_, SyncEventEmitter(), p);
  ASSERT_TRUE(out.err);
  // Sync adds the prefix with the destination, as no other name was given for it.
  EXPECT_EQ(out.err->message(), "check destination for local " + ok + ": destination drive is locked");

  // A destination on disk that the user knows by its drive: the failure names the drive's
  // folder and keeps its code; the folder on disk goes only to the log.
  auto logs = std::make_shared<pellix::logger::MemoryWriter>();
  auto shown_opts = Options();
  // The log is kept in memory because the path on disk should be found there and not in the
  // returned error.
  shown_opts.log = pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, logs);
  RcloneSyncTaskWorker shown_worker(shown_opts);
  shown_worker.Start();
  const std::string missing = (dir_ / "drive/none/Console_Task").string();
  auto shown = Params("local", missing);
  // The shown name and the place on disk differ, which is the condition for the warning in Sync.
  shown.shown_destination = "Team/none/Console_Task";
  Add(shown, Source("/shared/Team", "a.txt", "alpha"), "Team", "/shared/Team");
  const SyncOutcome refused = shown_worker.Sync(ctx_, SyncEventEmitter(), shown);
  ASSERT_TRUE(refused.err);
  EXPECT_TRUE(pellix::Is(*refused.err, kErrDstNotFound)) << refused.err->message();
  // The code is derived from the wrapped error, so adding the prefix must not hide the sentinel
  // beneath it.
  EXPECT_EQ(ToErrCode(*refused.err), "E_DST_NOT_FOUND");
  EXPECT_EQ(refused.err->message(), "check destination for local Team/none/Console_Task: destination folder not found");
  std::string logged;
  // The lines are joined because the test asks only whether the path was logged, not on which
  // line.
  for (const auto& l : logs->Lines()) logged += l + "\n";
  EXPECT_NE(logged.find(missing), std::string::npos) << logged;
}

// Starts five runs of two jobs each on a worker with two tasks. The run's jobs follow one another,
// so two tasks can never have more than two rclone processes between them.
TEST_F(SyncWorkerTest, NoMoreRunsTransferAtOnceThanWorkerTasks) {
  // A stand-in rclone that notes how many of its kind run while it runs.
  fs::create_directories(dir_ / "running");
  const std::string running = (dir_ / "running").string();
  // Each process leaves a file named by its process id, appends the number of files present to
  // "counts", sleeps so that others can overlap with it, and removes its file. A line of "counts"
  // is therefore the number of processes alive at that moment.
  const auto script = dir_.Write("fake-rclone", "#!/bin/sh\ntouch " + running + "/$$\nls " + running + " | wc -l >> " +
                                                    (dir_ / "counts").string() + "\nsleep 0.3\nrm " + running + "/$$\n");
  fs::permissions(script, fs::perms::owner_all);
  RcloneSyncTaskWorker worker(Options(2, script.string()));
  worker.Start();
  std::vector<std::future<SyncOutcome>> runs;
  for (int i = 0; i < 5; ++i) {
    // An object store type needs no destination check, so the runs go straight to the queue.
    auto p = Params("s3", "bucket/Console_Task");
    Add(p, Source("/shared/T" + std::to_string(i), "a.txt", "x"), "T", "/shared/T");
    Add(p, Source("/shared/U" + std::to_string(i), "a.txt", "x"), "U", "/shared/U");
    // The parameters are captured by copy because `p` ends with this turn of the loop while the
    // run may still be waiting. The worker is captured by reference and outlives the futures.
    runs.push_back(std::async(std::launch::async, [&worker, p] { return worker.Sync(Context::Background(), {}, p); }));
  }
  for (auto& r : runs) {
    const SyncOutcome out = r.get();
    EXPECT_FALSE(out.err) << out.err->message();
    ASSERT_EQ(out.reports.size(), 2u);
    EXPECT_TRUE(out.reports[0].success && out.reports[1].success);
  }
  std::istringstream counts(ReadFile(dir_ / "counts"));
  int n = 0, seen = 0, most = 0;
  // Extraction skips blanks and line ends, so padding in the output of wc does no harm.
  while (counts >> n) {
    ++seen;
    most = std::max(most, n);
  }
  // Five runs with two sources each make ten processes, one line apiece; a lower number would mean
  // that jobs were lost.
  EXPECT_EQ(seen, 10);
  // An upper bound rather than an exact value, because how far the processes overlap depends on
  // scheduling.
  EXPECT_LE(most, 2);
}

// Takes the three ways to meet a worker that does not run: before Start, while waiting when Stop
// comes, and after Stop. An object store type is used so that the error comes from the queue and
// not from the destination check.
TEST_F(SyncWorkerTest, AStoppedOrUnstartedWorkerFailsTheRun) {
  auto p = Params("s3", "bucket/Console_Task");
  Add(p, Source("/shared/Team", "a.txt", "alpha"), "Team", "/shared/Team");
  {
    RcloneSyncTaskWorker worker(Options());
    const SyncOutcome out = worker.Sync(ctx_, {}, p);
    ASSERT_TRUE(out.err);
    EXPECT_TRUE(pellix::Is(*out.err, kErrWorkerStopped));
    // The report exists although nothing ran: Enqueue sizes the list first and puts the error in
    // every entry.
    ASSERT_EQ(out.reports.size(), 1u);
    EXPECT_FALSE(out.reports[0].started);
  }
  {
    // One worker task busy with a slow job; the second run waits for it when the worker stops.
    const auto script = dir_.Write("slow-rclone", "#!/bin/sh\nexec sleep 30\n");
    fs::permissions(script, fs::perms::owner_all);
    // A single worker task, so the first run occupies it and the second cannot be taken.
    auto opts = Options(1, script.string());
    opts.config.rclone_kill_delay = std::chrono::milliseconds(200);
    RcloneSyncTaskWorker worker(opts);
    worker.Start();
    auto events = std::make_shared<SyncEventQueue>(kSyncEventQueueCapacity);
    auto first = std::async(std::launch::async, [&] { return worker.Sync(ctx_, SyncEventEmitter(events), p); });
    // The destructor of a future from std::async waits for its thread. If an assertion below
    // leaves the test early, stopping the worker lets the first run end instead of sleeping out
    // its 30 seconds.
    pellix::testing::JoinGuard join(first, [&] { worker.Stop(); });
    ASSERT_TRUE(pellix::testing::Eventually([&] { return events->Size() > 0; }));  // "syncing": taken
    auto second = std::async(std::launch::async, [&] { return worker.Sync(ctx_, {}, p); });
    // Gives the second run time to enter the queue. Should it come later than the stop, Enqueue
    // finds the canceled context and gives the same error, so the result does not depend on this
    // delay.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    worker.Stop();
    const SyncOutcome a = first.get();
    ASSERT_TRUE(a.err);
    ASSERT_EQ(a.reports.size(), 1u);
    // The first run had been taken, so it is reported as started and canceled, whereas the second
    // one below was still waiting and gets kErrWorkerStopped.
    EXPECT_TRUE(a.reports[0].started);
    EXPECT_TRUE(pellix::Is(*a.reports[0].general_err, pellix::kCanceled)) << a.reports[0].general_err->message();
    const SyncOutcome b = second.get();
    ASSERT_TRUE(b.err);
    EXPECT_TRUE(pellix::Is(*b.err, kErrWorkerStopped)) << b.err->message();
    worker.Start();  // a stopped worker stays stopped
    // started_ is still set, so Start returns at once, and Enqueue finds the canceled parent_ as
    // before.
    EXPECT_TRUE(pellix::Is(*worker.Sync(ctx_, {}, p).err, kErrWorkerStopped));
  }
}

// Needs no daemon or worker: the jobs are computed from the parameters alone, with a host root set
// just to resolve the two helpers.
TEST(SyncRunParametersTest, OneJobPerSourceFolder) {
  TempDir root("rb-params");
  tvpath::SetHostRoot(root.path().string());
  auto team = drivepath::NewPathHelper("alice", "/shared/Team");
  auto photos = drivepath::NewPathHelper("alice", "/shared/Team/Photos");
  ASSERT_TRUE(team && photos);
  ExecuteSyncParameters p;
  p.remote_name = "task-1";
  p.destination = "Backups/Console_Task";
  // The absent source stands in the middle so that a job dropped instead of left empty would shift
  // the third one.
  p.src_phs = {*team, std::nullopt, *photos};
  p.src_drive_names = {"Team", "", "Team"};
  auto runs = GetSyncRunParameters(p);
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0], (SyncRunParameters{team->FileFullPath(), "task-1:Backups/Console_Task/Team"}));
  EXPECT_EQ(runs[1], SyncRunParameters{});
  EXPECT_EQ(runs[2], (SyncRunParameters{photos->FileFullPath(), "task-1:Backups/Console_Task/Team/Photos"}));

  // The name itself begins with a colon and is put before the separating one unchanged, which
  // gives ":local:" in front of the path.
  p.overwrite_remote = OverwriteRemoteParams{.typ = "local", .name = ":local", .params = {}};
  EXPECT_EQ(GetSyncRunParameters(p)[0].dst_fs, ":local:Backups/Console_Task/Team");
  // The overwrite is still present but has no name, so the task's remote "task-1" is used again.
  p.overwrite_remote->name.clear();
  EXPECT_EQ(GetSyncRunParameters(p)[0].dst_fs, "task-1:Backups/Console_Task/Team");
  tvpath::SetHostRoot("/");
}

TEST(SyncRunParametersTest, DestinationFsAndLogPaths) {
  auto parsed = ParseDestinationFs("task-1:a/b:c");
  // The text has two colons, and the split has to happen at the first.
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->first, "task-1");
  EXPECT_EQ(parsed->second, "a/b:c");
  auto bad = ParseDestinationFs("no-colon");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid dstFs");

  // A client that no call reaches: only the paths are asked for.
  auto unreached = pkg::rclone::NewRcloneClient({.address = "127.0.0.1:1", .user = "u", .password = "p"});
  ASSERT_TRUE(unreached);
  // Leaves parallel_tasks at 0, which the constructor raises to 1, and both drive functions empty,
  // so the defaults are put in. The worker is not started, so the folder "/logs" is not created.
  RcloneSyncTaskWorker worker(SyncTaskWorkerOptions{.log = nullptr, .rc_client = *unreached,
                                                    .config = {.export_log_dir = "/logs"}, .drive_locked = {},
                                                    .drive_type = {}});
  const Uuid run = boost::uuids::random_generator()();
  const std::string id = tvorm::ToString(run);
  EXPECT_EQ(worker.LogFileFullPath("0.log", run), "/logs/" + id + "/0.log");
  // Leading ".." steps are dropped instead of climbing out, so the name ends up inside the folder
  // of its run.
  EXPECT_EQ(worker.LogFileFullPath("../../etc/passwd", run), "/logs/" + id + "/etc/passwd");
}

// Reads every key once with a value other than the default, so a misspelled key would show as a
// zero or an empty text.
TEST(SyncTaskWorkerConfigTest, ReadFromItsSection) {
  auto cfg = brevane::application::Config::Parse(R"j({"parallelTasks": 3, "exportLogDir": "/var/log/rb",
    "connectionTimeout": "30s", "rcloneExecutable": "/usr/bin/rclone", "rcloneConfigFile": "/etc/rclone.conf",
    "rcloneKillDelay": "1m", "statsInterval": "10s"})j");
  ASSERT_TRUE(cfg);
  const SyncTaskWorkerConfig c = ReadSyncTaskWorkerConfig(*cfg);
  EXPECT_EQ(c.parallel_tasks, 3);
  EXPECT_EQ(c.export_log_dir, "/var/log/rb");
  EXPECT_EQ(c.connection_timeout, std::chrono::seconds(30));
  EXPECT_EQ(c.rclone_executable, "/usr/bin/rclone");
  EXPECT_EQ(c.rclone_config_file, "/etc/rclone.conf");
  EXPECT_EQ(c.rclone_kill_delay, std::chrono::minutes(1));
  EXPECT_EQ(c.stats_interval, std::chrono::seconds(10));
  // With no keys at all the number of tasks is 0, not 1: the reader passes on what it finds, and
  // the minimum is applied by the worker's constructor.
  EXPECT_EQ(ReadSyncTaskWorkerConfig(brevane::application::Config()).parallel_tasks, 0);
}

}  // namespace
}  // namespace tavix::remotebackup
