// The scrubbing manager against a stand-in storage service and a real database: which
// pools a scrub may start on, what each start leaves in the run history, the runtime
// status derived from the pool's storage status, progress, completion, cancel, stored
// schedules and the error-list lookup, and the catalogue events each step raises.
#include "internal/datascrubbing/datascrubbing.h"

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include <date/date.h>
#include <date/tz.h>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/cron/fake_time.h"
#include "internal/cron/spec.h"
#include "internal/model/modeltest/modeltest.h"
#include "pkg/storage/events.h"
#include "pkg/storage/storagetest/fake.h"
#include "internal/tvpath/drivepath.h"
#include "pellix/testing/temp_dir.h"
#include "pkg/tvorm/orm.h"
#include "sim/testing/sim.h"
#include "storage_dataScrubbing.pb.h"

namespace tavix::datascrubbing {
namespace {

namespace ps = pkg::storage;
namespace pb = ::tavix::drive::sysevent;
using ps::storagetest::FakeService;

// The tests' shared base. Its storage service, log writer and event list are members, so a manager
// built by Make, the helpers below and the test body see the same state. Tests set the pool on
// svc, drive the manager, then read the rows back from the database.
class ScrubbingTest : public model::modeltest::MigratedTest {
 protected:
  // Fills in working defaults and runs `more` last, so a test can replace or clear a default; the
  // missing-collaborator test depends on that order. The report callback captures this, so a
  // manager must not raise events after its fixture is gone.
  std::shared_ptr<Manager> Make(std::string kind, std::function<void(Options&)> more = {}) {
    Options o{.log = log, .db = Db(), .storage_kind = std::move(kind), .storage = svc};
    // The path is plain text and this helper creates no folder. Joined with reports_dir, the run
    // id and the file name it gives the "/svc/<pool>/reports/<id>/errors.json" that the lookup
    // test expects.
    o.service_dir = [](const std::string& pool) -> pellix::Result<std::string> { return "/svc/" + pool; };
    o.reports_dir = "reports";
    o.error_list_filename = "errors.json";
    o.report = [this](const google::protobuf::Message& m) {
      // The message arrives as a reference to the protobuf base class. New() makes an empty
      // message of the same dynamic type and CopyFrom fills it, so the copy outlives the callback
      // and can still be cast to its concrete event type.
      std::shared_ptr<google::protobuf::Message> copy(m.New());
      copy->CopyFrom(m);
      // There is no lock here. A test whose events come from a timer has to wait for the fire
      // before it reads raised_, or put its own locked callback in place.
      raised_.push_back(std::move(copy));
    };
    // No administrator is connected unless a test listens.
    o.notify_status_changed = [](std::int64_t, const std::string&, const std::string&, const std::string&) {};
    o.notify_schedule_skipped = [](std::int64_t, const std::string&) {};
    if (more) more(o);
    return NewManager(std::move(o));
  }
  // A pool of its own per test: the suite shares one database.
  static std::string Pool() {
    // The counter keeps ids apart within one process; the eight UUID characters keep them apart
    // from rows an earlier process may have left in the same database.
    static int n = 0;
    return "pool-" + std::to_string(++n) + "-" + tvorm::ToString(tvorm::NewUuid()).substr(0, 8);
  }
  // Puts up a storage with this one pool, numbered 3, which is where "Storage Pool 3" in events
  // and the leading "3" in notices come from. Calling it again for the same id is how a test moves
  // the pool to another status.
  void SetPool(const std::string& id, std::string status, std::vector<ps::RaidGroup> groups = {},
               std::string severity = "") {
    // With no groups given, the pool gets one three-member raid5 group, a layout that a Btrfs
    // scrub accepts both by hand and on schedule. Tests about status can then ignore the layout.
    if (groups.empty()) groups = {{.number = 1, .id = "g1", .current_level = "raid5", .member_count = 3}};
    svc->SetStorage({.pools = {{.number = 3,
                                .id = id,
                                .status = std::move(status),
                                .raid_groups = std::move(groups),
                                .bad_blocks_severity = std::move(severity)}}});
  }
  // Reads the rows from the database, not through the manager, so the tests check what was really
  // stored. The oldest run comes first: after two starts runs[0] is the first and runs[1] the
  // second.
  std::vector<TaskRun> Runs(const std::string& pool) {
    auto conn = Db()->Acquire(pellix::Context::Background());
    EXPECT_TRUE(conn);
    auto rows = tvorm::Find(*conn, TaskRunTable(), "WHERE pool_id = $1 ORDER BY created_at", pool);
    EXPECT_TRUE(rows) << rows.error().message();
    return rows ? *rows : std::vector<TaskRun>{};
  }
  // Counts the start calls since the fixture was made, not since the last look. A test with
  // several starts has to compare against a count taken beforehand.
  int Starts() { return static_cast<int>(svc->CallsOf("StartScrub").size()); }
  // The names of the events raised since the last call.
  std::vector<std::string> Raised() {
    std::vector<std::string> out;
    for (const auto& m : raised_) out.push_back(m->GetDescriptor()->name());
    // The drained batch is kept here so that Last can look inside the messages whose names were
    // just checked. The next call to Raised replaces it, even when nothing new was raised.
    last_ = raised_;
    raised_.clear();
    return out;
  }
  // The index is the position in the batch of the latest Raised call. A wrong type throws
  // std::bad_cast and a wrong index std::out_of_range, so a mismatch fails the test. The reference
  // is good until Raised is called again.
  template <typename T>
  const T& Last(std::size_t i) const {
    return dynamic_cast<const T&>(*last_.at(i));
  }
  std::vector<std::shared_ptr<google::protobuf::Message>> raised_, last_;

  std::string Logged() {
    std::string out;
    for (const auto& l : lines_->Lines()) out += l + "\n";
    return out;
  }

  // This has to stay above log: members are initialised in declaration order, and the logger is
  // built on this writer.
  std::shared_ptr<pellix::logger::MemoryWriter> lines_ = std::make_shared<pellix::logger::MemoryWriter>();
  pellix::logger::LoggerPtr log = pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, lines_);
  std::shared_ptr<FakeService> svc = std::make_shared<FakeService>();
  pellix::Context ctx = pellix::Context::Background();
};

// Turns success into the empty string, so that one comparison checks both whether a call succeeded
// and which message it failed with.
std::string Text(const pellix::Status& s) { return s ? "" : s.error().message(); }

// A table of start conditions. Layout and severity matter for Btrfs: raid1 passes by hand with a
// "warning" severity, yet is refused on schedule with the same severity. The ZFS row passes with a
// raid1 and a one-member group. A scheduled start refused for the pool's status leaves a closed
// run; the refusals by layout or by hand leave no row.
TEST_F(ScrubbingTest, StartFollowsThePoolsStateAndLayout) {
  const ps::RaidGroup raid1{.number = 1, .id = "g1", .current_level = "raid1", .member_count = 2};
  const ps::RaidGroup raid5{.number = 1, .id = "g1", .current_level = "raid5", .member_count = 3};
  const ps::RaidGroup single{.number = 1, .id = "g1", .current_level = "raid5", .member_count = 1};
  // The level and the member count would pass, so the cache flag is what rules this group out.
  const ps::RaidGroup cache{.number = 2, .id = "c1", .is_ssd_cache = true, .current_level = "raid5", .member_count = 2};
  struct Case {
    std::string name, kind, status;
    std::vector<ps::RaidGroup> groups;
    std::string severity, trigger;
    std::string error;       // empty: started
    std::string run_status;  // the run row left behind; empty: none
    std::string scrub_status;
  } cases[] = {
      {"raid5 pool by hand", "Btrfs", "fullyOperational", {raid5}, "", "manual", "", "pending", ""},
      {"raid1 with bad-block warning", "Btrfs", "fullyOperational", {raid1}, "warning", "manual", "", "pending", ""},
      {"raid1 without warning", "Btrfs", "fullyOperational", {raid1}, "", "manual",
       "pool is not eligible for scrubbing", "", ""},
      {"one-member raid5", "Btrfs", "raidBadBlocksDetected", {single}, "", "manual",
       "pool is not eligible for scrubbing", "", ""},
      {"only a cache group", "Btrfs", "fullyOperational", {cache}, "", "schedule",
       "pool is not eligible for scrubbing", "", ""},
      {"raid1 on schedule", "Btrfs", "fullyOperational", {raid1}, "warning", "schedule",
       "pool is not eligible for scrubbing", "", ""},
      {"zfs any layout", "ZFS", "fullyOperational", {raid1, single}, "", "schedule", "", "pending", ""},
      {"busy pool on schedule", "Btrfs", "syncing", {raid5}, "", "schedule", "pool is not eligible for scrubbing",
       "succeeded", "aborted_skipped"},
      {"degraded pool on schedule", "ZFS", "atRisk", {raid5}, "", "schedule", "pool is not eligible for scrubbing",
       "failed", "interrupted"},
      {"busy pool by hand", "Btrfs", "scrubbing", {raid5}, "", "manual", "pool is not eligible for scrubbing", "", ""},
      {"bad blocks at risk by hand", "Btrfs", "atRisk", {raid5}, "atRisk", "manual",
       "pool has unrecoverable RAID bad blocks", "", ""},
  };
  for (const auto& c : cases) {
    const auto pool = Pool();
    SetPool(pool, c.status, c.groups, c.severity);
    auto m = Make(c.kind);
    // The storage service is shared by all the cases, so its call list grows from case to case.
    // The difference shows whether this case reached it: 1 for a start, 0 for a refusal.
    const int before = Starts();
    EXPECT_EQ(Text(m->StartScrub(ctx, pool, c.trigger, "", "")), c.error) << c.name;
    EXPECT_EQ(Starts() - before, c.error.empty() ? 1 : 0) << c.name;
    auto runs = Runs(pool);
    if (c.run_status.empty()) {
      EXPECT_TRUE(runs.empty()) << c.name;
      continue;
    }
    // Fatal, unlike the checks around it, because the lines below index runs[0].
    ASSERT_EQ(runs.size(), 1u) << c.name;
    EXPECT_EQ(runs[0].status, c.run_status) << c.name;
    EXPECT_EQ(runs[0].scrub_status, c.scrub_status) << c.name;
    EXPECT_EQ(runs[0].trigger, c.trigger) << c.name;
    // Even an accepted start has no start time yet. It is filled in when the pool reports
    // progress, which the pause and resume test checks.
    EXPECT_TRUE(tvorm::IsZero(runs[0].started_at)) << c.name;
    // The finish time is set exactly when the row is not pending. The busy scheduled case is
    // stored as "succeeded" and the degraded one as "failed", and both are finished from the
    // moment they are written.
    EXPECT_EQ(tvorm::IsZero(runs[0].finished_at), c.run_status == "pending") << c.name;
  }
  auto m = Make("Btrfs");
  // Compares the error's identity rather than its text, since callers can tell an unknown pool
  // from an ineligible one this way.
  EXPECT_TRUE(pellix::Is(m->StartScrub(ctx, "nowhere", "manual", "", "").error(), ps::ErrPoolNotFound));
}

// Follows one run from pending to cancelled. The test sets the pool's status by hand between the
// calls, because the runtime status the manager reports is derived from it.
TEST_F(ScrubbingTest, ARunGoesThroughPauseResumeAndCancel) {
  const auto pool = Pool();
  SetPool(pool, "fullyOperational");
  auto m = Make("ZFS");
  ASSERT_TRUE(m->StartScrub(ctx, pool, "manual", "u1", "Olive"));
  // Pending while the pool does not scrub yet: a second start is refused, so is a pause.
  EXPECT_EQ(Text(m->StartScrub(ctx, pool, "manual", "", "")), "scrub already in progress");
  // A run exists, so the refusal is about its state. Once the run is closed, the same calls answer
  // "no active scrub run" instead, as the end of this test shows.
  EXPECT_EQ(Text(m->PauseScrub(ctx, pool, "", "")), "invalid scrub state for this operation");
  EXPECT_EQ(Text(m->ResumeScrub(ctx, pool, "", "")), "invalid scrub state for this operation");

  // The reported estimate is the largest one among the data groups: 300 out of 90 and 300. The
  // cache group's 999 would win if cache groups were counted.
  SetPool(pool, "scrubbing",
          {{.number = 1, .id = "g1", .current_level = "raid5", .estimate = 90, .member_count = 3},
           {.number = 2, .id = "g2", .current_level = "raid5", .estimate = 300, .member_count = 3},
           {.number = 3, .id = "c1", .is_ssd_cache = true, .estimate = 999}});
  // This first progress event moves the run from pending to in-progress and sets its start time.
  // The pool's progress is the mean of the groups with the fraction dropped: (40 + 61) / 2 = 50.5,
  // reported as 50.
  svc->Publish(ps::events::kScrubProgress, {.pool_id = pool, .raid_groups = {{.id = "g1", .progress = 40},
                                                                              {.id = "g2", .progress = 61}}});
  auto runs = Runs(pool);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].status, "in-progress");
  EXPECT_FALSE(tvorm::IsZero(runs[0].started_at));
  auto info = m->GetDataScrubbing(ctx, pool);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->schedule_status, "inProgress");
  EXPECT_EQ(info->progress, 50);
  EXPECT_EQ(info->estimate, 300);
  // The run is still active, but the answer differs from the one given while it was pending: the
  // pool's own status "scrubbing" now makes it ineligible, and that is the reason returned.
  EXPECT_EQ(Text(m->StartScrub(ctx, pool, "manual", "", "")), "pool is not eligible for scrubbing");

  ASSERT_TRUE(m->PauseScrub(ctx, pool, "u1", "Olive"));
  SetPool(pool, "scrubbingPaused");
  info = m->GetDataScrubbing(ctx, pool);
  EXPECT_EQ(info->schedule_status, "paused");
  // SetPool has just replaced both groups with the default one, yet the progress is still 50. It
  // is remembered from the event, not read back from the pool.
  EXPECT_EQ(info->progress, 50);
  EXPECT_EQ(info->estimate, 0);
  ASSERT_TRUE(m->ResumeScrub(ctx, pool, "u1", "Olive"));
  // The pool still shows "scrubbingPaused" here, so this also checks that a cancel is accepted in
  // that status.
  ASSERT_TRUE(m->CancelScrub(ctx, pool, "u1", "Olive"));
  // Compares whole call records, arguments included: the storage service is given the pool id,
  // while the user's id and name are not passed on to it.
  EXPECT_EQ((std::vector<FakeService::Call>{svc->CallsOf("PauseScrub").back(), svc->CallsOf("ResumeScrub").back(),
                                            svc->CallsOf("CancelScrub").back()}),
            (std::vector<FakeService::Call>{{"PauseScrub", {pool}}, {"ResumeScrub", {pool}}, {"CancelScrub", {pool}}}));

  runs = Runs(pool);
  ASSERT_EQ(runs.size(), 1u);
  // A cancel by hand counts as a succeeded run; the scrub status is what tells it from a finished
  // scrub. No report is stored, since there is no outcome.
  EXPECT_EQ(runs[0].status, "succeeded");
  EXPECT_EQ(runs[0].scrub_status, "aborted_manual");
  EXPECT_FALSE(runs[0].GetReport());
  // Needed before the next look: while the pool's status says it is scrubbing or paused, the
  // runtime status would follow it rather than the closed run.
  SetPool(pool, "fullyOperational");
  info = m->GetDataScrubbing(ctx, pool);
  EXPECT_EQ(info->schedule_status, "idle");
  EXPECT_EQ(info->progress, 0);
  ASSERT_TRUE(info->last_finished_run);
  EXPECT_EQ(info->last_finished_run->id, runs[0].id);
  // Nothing is left to act on, so all three operations fail alike, whatever the pool's status
  // would allow.
  EXPECT_EQ(Text(m->CancelScrub(ctx, pool, "", "")), "no active scrub run");
  EXPECT_EQ(Text(m->PauseScrub(ctx, pool, "", "")), "no active scrub run");
  EXPECT_EQ(Text(m->ResumeScrub(ctx, pool, "", "")), "no active scrub run");
}

// Starts that arrive together leave one active run: one succeeds, the others are told a
// scrub is already in progress.
TEST_F(ScrubbingTest, ConcurrentStartsLeaveOneActiveRun) {
  for (const char* kind : {"ZFS", "Btrfs"}) {
    SCOPED_TRACE(kind);
    const auto pool = Pool();
    SetPool(pool, "fullyOperational");
    auto m = Make(kind);
    constexpr int kStarts = 8;
    std::mutex mu;
    std::condition_variable cv;
    int ready = 0;
    // Sized before the threads start, so each thread writes to an element of its own. The elements
    // need no lock and the vector does not reallocate under them.
    std::vector<std::string> answers(kStarts);
    {
      // Leaving this scope joins the threads, because std::jthread joins in its destructor. The
      // counts below must stay outside it, or they could read answers that are still being
      // written.
      std::vector<std::jthread> starts;
      for (int i = 0; i < kStarts; ++i) {
        starts.emplace_back([&, i] {
          {
            // A start gate. Each thread adds itself and waits until all eight have arrived, so
            // that the starts overlap. Without it the first thread could finish its start before
            // the last one exists.
            std::unique_lock lock(mu);
            ++ready;
            cv.notify_all();
            // The count does not go down again, so a thread that wakes late still finds the
            // condition true and passes.
            cv.wait(lock, [&] { return ready == kStarts; });
          }
          answers[static_cast<std::size_t>(i)] = Text(m->StartScrub(ctx, pool, "manual", "", ""));
        });
      }
    }
    // The empty string stands for success. With eight starts that is one empty answer and seven
    // refusals with the same text, so none may fail for some other reason such as a database
    // error.
    EXPECT_EQ(std::count(answers.begin(), answers.end(), ""), 1);
    EXPECT_EQ(std::count(answers.begin(), answers.end(), "scrub already in progress"), kStarts - 1);
    auto runs = Runs(pool);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].status, "pending");
  }
}

// The database holds the same rule for writers outside this process.
TEST_F(ScrubbingTest, TheDatabaseRefusesASecondActiveRunOfAPool) {
  const auto pool = Pool();
  auto conn = Db()->Acquire(ctx);
  ASSERT_TRUE(conn);
  // Writes straight to the table, past the manager and its checks, so the database itself has to
  // refuse the row.
  auto insert = [&](const char* status) {
    return conn->Query(
        "INSERT INTO data_scrubbing_task_runs (id, created_at, status, pool_id) VALUES (gen_random_uuid(), now(), $1, $2)",
        std::string(status), pool);
  };
  ASSERT_TRUE(insert("pending"));
  // Pending and in-progress share one slot per pool: the pending row above blocks a second pending
  // run as well as one already in progress.
  for (const char* active : {"pending", "in-progress"}) {
    auto second = insert(active);
    ASSERT_FALSE(second) << active;
    // The error must be recognisable as a uniqueness conflict, not merely as some failure, for a
    // writer to tell "another run is active" from a broken query.
    EXPECT_TRUE(tvorm::IsUniqueViolation(second.error())) << second.error().message();
  }
  // Finished runs are not limited.
  EXPECT_TRUE(insert("succeeded"));
  EXPECT_TRUE(insert("failed"));
  EXPECT_TRUE(insert("failed"));
}

// A start that passes the manager's own checks can still be turned down by the storage service.
// The run must then be closed, or it would hold the pool's one active slot.
TEST_F(ScrubbingTest, ARefusedStartClosesItsRun) {
  const auto pool = Pool();
  SetPool(pool, "fullyOperational");
  auto m = Make("ZFS");
  // Arms a failure for the next start call alone; the second start further down goes through.
  svc->FailNext("StartScrub", pellix::Error(ps::ErrTaskIsProcessing));
  // The service's error reaches the caller with its identity kept, so it can still be matched.
  EXPECT_TRUE(pellix::Is(m->StartScrub(ctx, pool, "manual", "", "").error(), ps::ErrTaskIsProcessing));
  auto runs = Runs(pool);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].status, "failed");
  EXPECT_EQ(runs[0].scrub_status, "interrupted");
  // It does not block the next start.
  EXPECT_TRUE(m->StartScrub(ctx, pool, "manual", "", ""));
  EXPECT_EQ(Runs(pool).size(), 2u);
}

// A completion event looks for the pool's active run and closes it. Sent once with no run, once
// with a run in progress, it covers both branches.
TEST_F(ScrubbingTest, CompletionClosesTheActiveRunWithItsOutcome) {
  const auto pool = Pool();
  SetPool(pool, "fullyOperational");
  // No tool can be read here: every device is left out and the outcome is "optimal".
  auto m = Make("Btrfs");
  // Without an active run a completion changes nothing.
  const auto at = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  svc->Publish(ps::events::kScrubCompleted, {.pool_number = 3, .pool_id = pool, .devices = {"md1"}, .timestamp = at});
  EXPECT_TRUE(Runs(pool).empty());
  ASSERT_TRUE(m->StartScrub(ctx, pool, "manual", "", ""));
  // Here progress names a device instead of a group id, and it still has to find the run and move
  // it to in-progress.
  ASSERT_TRUE(svc->Publish(ps::events::kScrubProgress,
                           {.pool_id = pool, .raid_groups = {{.device = "md1", .progress = 70}}}));
  // Checked before the completion is sent, so that the 70 per cent is known to have been taken in.
  // Otherwise the last check of this test would prove nothing.
  ASSERT_EQ(Runs(pool).at(0).status, "in-progress");
  ASSERT_TRUE(svc->Publish(ps::events::kScrubCompleted, {.pool_number = 3,
                                                          .pool_id = pool,
                                                          .devices = {"md1"},
                                                          .timestamp = at + std::chrono::seconds(1)}));
  auto runs = Runs(pool);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].status, "succeeded");
  // On a failure the collected log is printed as well, since it may show how the outcome was
  // reached.
  EXPECT_EQ(runs[0].scrub_status, "optimal") << Logged();
  EXPECT_EQ(runs[0].GetReport(), Report{});
  // The pool's progress went with the run.
  ASSERT_TRUE(m->StartScrub(ctx, pool, "manual", "", ""));
  // A new run with the pool scrubbing again. Had the old figure survived the completion, this
  // would report 70 instead of 0.
  SetPool(pool, "scrubbing");
  EXPECT_EQ(m->GetDataScrubbing(ctx, pool)->progress, 0);
}

// A ZFS scrub's outcome from the storage-core tool of the simulator: damaged files users
// can see make it "critical" with an error list; damaged files nobody sees leave it to the
// repaired bytes.
TEST_F(ScrubbingTest, AZfsScrubThatMetDamagedFilesLeavesAnErrorList) {
  // Fixed rather than taken from Pool(), because the damaged paths, the simulator's pool, the
  // folders and the run rows must all name the same pool. The counts of runs below rely on no
  // other test storing runs under this id.
  const std::string pool = "c1d2e3f4-0a1b-4c2d-8e3f-405162738495";
  const std::string visible = tvpath::NewSharedDrivePath(pool, "Media")->String() + "/.data/films/a.mkv";
  auto snap = tvpath::NewSharedDrivePath(pool, "Media");
  snap->SetSnapshotID("s1");
  // The same file as the visible one, reached through the snapshot's path, so the two entries
  // differ in nothing but where the file lives.
  const std::string hidden = snap->SnapshotPath() + "/.data/films/a.mkv";
  boost::json::array disks, members;
  for (std::string d : {"d1", "d2", "d3"}) {
    disks.push_back(boost::json::object{{"id", d}, {"slot", disks.size() + 1}, {"device", "sd" + d},
                                        {"byId", "ata-" + d}, {"size", 4000787030016}, {"type", "HDD"}});
    // The pool refers to its members by the same "ata-" names that the disks carry in byId; the
    // two lists have to agree.
    members.push_back(boost::json::value("ata-" + d));
  }
  // The 8192 processed bytes are the figure that both reports below carry. Updating just the
  // errors later leaves it in place, so the second run differs in its damaged files alone.
  auto zpool = [&](boost::json::array errors) {
    return boost::json::object{
        {"id", pool}, {"fsType", "zfs"}, {"guid", 77}, {"totalBytes", 12000}, {"usedBytes", 300},
        {"vdevs", {{"data", boost::json::array{{{"type", "raidz1"}, {"guid", 9001}, {"disks", members}}}}}},
        {"scan", {{"function", "SCRUB"}, {"state", "FINISHED"}, {"processed", 8192}, {"errors", 2}}},
        {"errors", std::move(errors)}};
  };
  auto sim = tavsim::testing::Sim::Start(
      {.state = {{"fwstorage", {{"stack", "zfs"}}}, {"disks", disks}, {"pools", boost::json::array{zpool({visible, hidden})}}}});
  ASSERT_TRUE(sim) << sim.error().message();
  auto tools = (*sim)->Ctl({{"cmd", "tools.info"}});
  ASSERT_TRUE(tools) << tools.error().message();
  pellix::testing::TempDir dir;
  // Unlike the default manager, this one gets the simulator's tool folder and a service folder
  // that really exists. The callbacks borrow dir, which is declared earlier and therefore outlives
  // the manager.
  auto m = Make("ZFS", [&](Options& o) {
    o.tools = pkg::storage::Tools({std::string(tools->at("folder").as_string())});
    o.service_dir = [&](const std::string& id) -> pellix::Result<std::string> { return (dir / id).string(); };
    // No users are passed, which is enough here: a shared drive's display name comes from its
    // path, not from the user map.
    o.display_paths = [](const pellix::Context&, const std::vector<std::string>& damaged) {
      return ErrorFileDisplayPaths(damaged, {});
    };
  });
  SetPool(pool, "fullyOperational");
  const auto at = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  // Runs one scrub from start to completion. The caller passes a different n for each run, so
  // completions carry distinct timestamps.
  auto complete = [&](int n) {
    ASSERT_TRUE(m->StartScrub(ctx, pool, "manual", "", ""));
    svc->Publish(ps::events::kScrubCompleted, {.pool_number = 3, .pool_id = pool, .timestamp = at + std::chrono::seconds(n)});
  };
  // A link planted where the first run's list goes is replaced, never written through.
  const auto victim = dir.Write("victim.txt", "keep");
  // The first run is started by hand instead of through complete, because its id is part of the
  // list's path and has to be known before the link can be planted.
  ASSERT_TRUE(m->StartScrub(ctx, pool, "manual", "", ""));
  {
    // Built from the same pieces as the manager's own path: service folder, reports folder, run
    // id, file name. If they drifted apart, the link would lie unused and the checks on it would
    // pass without testing anything.
    const auto planted = dir / pool / "reports" / tvorm::ToString(Runs(pool).at(0).id) / "errors.json";
    std::filesystem::create_directories(planted.parent_path());
    std::filesystem::create_symlink(victim, planted);
  }
  svc->Publish(ps::events::kScrubCompleted, {.pool_number = 3, .pool_id = pool, .timestamp = at + std::chrono::seconds(1)});
  auto runs = Runs(pool);
  ASSERT_EQ(runs.size(), 1u);
  // Damaged files count as a failed run, even though the scrub itself ran to its end.
  EXPECT_EQ(runs[0].status, "failed") << Logged();
  EXPECT_EQ(runs[0].scrub_status, "critical");
  // The start, then the outcome.
  ASSERT_EQ(Raised(), (std::vector<std::string>{"DataScrubbingManualStartedV1", "DataScrubbingFailedV1"}));
  EXPECT_EQ(Last<pb::DataScrubbingFailedV1>(1).data().storagepool(), "Storage Pool 3");
  const std::string id = tvorm::ToString(runs[0].id);
  // The list's path is stored relative to the reports folder, beginning with the run id. The
  // repaired bytes appear as discovered mismatches, while inconsistency_bytes stays at its default
  // for a critical outcome.
  EXPECT_EQ(runs[0].GetReport(), (Report{.discovered_mismatch_bytes = 8192, .error_list_path = id + "/errors.json"}));
  auto info = m->GetErrorListInfo(pool, id, "errors.json");
  // Two levels are checked: the lookup did not fail, and it found a list. A run without one gives
  // a success with nothing in it.
  ASSERT_TRUE(info && *info);
  EXPECT_EQ((*info)->abs_path, (dir / pool / "reports" / id / "errors.json").string());
  std::ifstream in((*info)->abs_path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Looks at the path itself without following it, so a list written through the link would be
  // caught here, and the changed target by the next check.
  EXPECT_FALSE(std::filesystem::is_symlink((*info)->abs_path));
  std::ifstream kept(victim);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(kept)), std::istreambuf_iterator<char>()), "keep");
  // Only the file users see is listed, and counted.
  EXPECT_EQ(text, "{\n  \"errorCount\": 1,\n  \"storagePoolName\": \"Storage Pool 3\",\n  \"errorFiles\": [\n"
                  "    \"All Files/Media/films/a.mkv\"\n  ]\n}");

  // Damaged files only in a snapshot: no list, the repaired bytes decide.
  ASSERT_TRUE((*sim)->Ctl({{"cmd", "pool.update"}, {"id", pool}, {"fields", {{"errors", boost::json::array{hidden}}}}}));
  complete(2);
  runs = Runs(pool);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[1].status, "succeeded");
  EXPECT_EQ(runs[1].scrub_status, "repaired");
  // Now the 8192 bytes show up in both figures and no list path is stored, in contrast to the
  // critical report above.
  EXPECT_EQ(runs[1].GetReport(), (Report{.inconsistency_bytes = 8192, .discovered_mismatch_bytes = 8192}));
  ASSERT_EQ(Raised(), (std::vector<std::string>{"DataScrubbingManualStartedV1", "DataScrubbingCompleteWithRepairsV1"}));
  EXPECT_EQ(Last<pb::DataScrubbingCompleteWithRepairsV1>(1).data().inconsistencybytes(), 8192);
}

// Checks that events follow the steps that really happened. Raised drains the list at each point,
// so every comparison covers just the calls since the previous one.
TEST_F(ScrubbingTest, EveryStepRaisesItsEvent) {
  const auto pool = Pool();
  SetPool(pool, "fullyOperational");
  auto m = Make("Btrfs");
  ASSERT_TRUE(m->StartScrub(ctx, pool, "manual", "u1", "Olive Ash"));
  ASSERT_EQ(Raised(), std::vector<std::string>{"DataScrubbingManualStartedV1"});
  // This reference points into the batch kept by the last Raised call, so it has to be used before
  // Raised is called again.
  const auto& started = Last<pb::DataScrubbingManualStartedV1>(0);
  EXPECT_EQ(started.data().admin(), "Olive Ash");
  EXPECT_EQ(started.data().storagepool(), "Storage Pool 3");
  EXPECT_EQ(started.panel_data().performedby().id(), "u1");
  EXPECT_EQ(started.panel_data().storagepool().id(), pool);
  // Refusals raise nothing.
  EXPECT_FALSE(m->StartScrub(ctx, pool, "manual", "u1", "Olive Ash"));
  EXPECT_FALSE(m->PauseScrub(ctx, pool, "u1", "Olive Ash"));
  EXPECT_TRUE(Raised().empty());

  SetPool(pool, "scrubbing");
  ASSERT_TRUE(m->PauseScrub(ctx, pool, "u1", "Olive Ash"));
  SetPool(pool, "scrubbingPaused");
  // Another user resumes than the one who started the run. The event must name whoever performed
  // this step, which the checks on "Ben Oak" and "u2" prove.
  ASSERT_TRUE(m->ResumeScrub(ctx, pool, "u2", "Ben Oak"));
  ASSERT_TRUE(m->CancelScrub(ctx, pool, "u1", "Olive Ash"));
  // A cancelled run has no outcome event of its own.
  ASSERT_EQ(Raised(), (std::vector<std::string>{"DataScrubbingPausedV1", "DataScrubbingResumedV1",
                                                "DataScrubbingCanceledV1"}));
  EXPECT_EQ(Last<pb::DataScrubbingResumedV1>(1).data().admin(), "Ben Oak");
  EXPECT_EQ(Last<pb::DataScrubbingResumedV1>(1).panel_data().performedby().id(), "u2");
  EXPECT_EQ(Last<pb::DataScrubbingCanceledV1>(2).data().storagepool(), "Storage Pool 3");

  // A run that completes clean.
  SetPool(pool, "fullyOperational");
  // A scheduled start has no user behind it, hence the empty id and name; it raises a different
  // event from a manual one.
  ASSERT_TRUE(m->StartScrub(ctx, pool, "schedule", "", ""));
  const auto at = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  // No progress was published before this, so the run goes straight from pending to finished.
  svc->Publish(ps::events::kScrubCompleted, {.pool_number = 3, .pool_id = pool, .devices = {"md1"}, .timestamp = at});
  ASSERT_EQ(Raised(), (std::vector<std::string>{"DataScrubbingScheduledStartedV1", "DataScrubbingCompleteV1"}));
  EXPECT_EQ(Last<pb::DataScrubbingScheduledStartedV1>(0).panel_data().storagepool().id(), pool);
  EXPECT_EQ(Last<pb::DataScrubbingCompleteV1>(1).data().storagepool(), "Storage Pool 3");

  // Scheduled starts the pool's state does not allow.
  struct Case {
    std::string status, event;
  };
  // A refused scheduled start falls into one of two groups. A pool at risk, through its members or
  // its bad blocks, counts as degraded; one that is expanding or already scrubbing counts as busy.
  for (const auto& c : std::vector<Case>{{"atRisk", "DataScrubbingScheduleAbortedDegradedV1"},
                                         {"raidBadBlocksAtRisk", "DataScrubbingScheduleAbortedDegradedV1"},
                                         {"expanding", "DataScrubbingScheduleAbortedBusyV1"},
                                         {"scrubbing", "DataScrubbingScheduleAbortedBusyV1"}}) {
    SCOPED_TRACE(c.status);
    SetPool(pool, c.status);
    EXPECT_FALSE(m->StartScrub(ctx, pool, "schedule", "", ""));
    EXPECT_EQ(Raised(), std::vector<std::string>{c.event});
  }
  // A manual start the pool's state does not allow raises nothing.
  SetPool(pool, "expanding");
  EXPECT_FALSE(m->StartScrub(ctx, pool, "manual", "u1", "Olive Ash"));
  EXPECT_TRUE(Raised().empty());
}

// The administrators' web clients hear of every change of a pool's runtime status, and of
// a scheduled scrub the pool was not eligible for; refusals and completions of pools
// without a run tell them nothing.
TEST_F(ScrubbingTest, EveryStatusChangeIsToldToTheClients) {
  // Each notice is flattened into one line of text, for example "3 pool-1-… idle -> inProgress",
  // so that order, pool number and content can be compared together.
  std::vector<std::string> told;
  auto m = Make("Btrfs", [&](Options& o) {
    o.notify_status_changed = [&](std::int64_t number, const std::string& pool, const std::string& from,
                                  const std::string& to) {
      told.push_back(fmt::format("{} {} {} -> {}", number, pool, from, to));
    };
    o.notify_schedule_skipped = [&](std::int64_t number, const std::string& pool) {
      told.push_back(fmt::format("{} {} skipped", number, pool));
    };
  });
  // Takes what was told and leaves the list empty, so each check sees just the notices since the
  // one before.
  auto heard = [&] { return std::exchange(told, {}); };
  const auto pool = Pool();
  const auto p = [&](std::string_view what) { return fmt::format("3 {} {}", pool, what); };
  SetPool(pool, "fullyOperational");
  ASSERT_TRUE(m->StartScrub(ctx, pool, "manual", "u1", "Olive Ash"));
  // The clients hear "inProgress" as soon as the start is accepted, although the pool's own status
  // is still "fullyOperational".
  EXPECT_EQ(heard(), std::vector<std::string>{p("idle -> inProgress")});
  EXPECT_FALSE(m->StartScrub(ctx, pool, "manual", "u1", "Olive Ash"));
  EXPECT_FALSE(m->PauseScrub(ctx, pool, "u1", "Olive Ash"));
  EXPECT_TRUE(heard().empty());

  SetPool(pool, "scrubbing");
  ASSERT_TRUE(m->PauseScrub(ctx, pool, "u1", "Olive Ash"));
  SetPool(pool, "scrubbingPaused");
  ASSERT_TRUE(m->ResumeScrub(ctx, pool, "u1", "Olive Ash"));
  // The "from" side is derived from the pool's status at the time of the call. Left at
  // "scrubbingPaused", the cancel would be told as coming from "paused".
  SetPool(pool, "scrubbing");
  ASSERT_TRUE(m->CancelScrub(ctx, pool, "u1", "Olive Ash"));
  EXPECT_EQ(heard(), (std::vector<std::string>{p("inProgress -> paused"), p("paused -> inProgress"),
                                               p("inProgress -> idle")}));

  // A cancel while the pool does not scrub yet: from what the clients saw, "idle".
  SetPool(pool, "fullyOperational");
  ASSERT_TRUE(m->StartScrub(ctx, pool, "manual", "u1", "Olive Ash"));
  ASSERT_TRUE(m->CancelScrub(ctx, pool, "u1", "Olive Ash"));
  EXPECT_EQ(heard(), (std::vector<std::string>{p("idle -> inProgress"), p("idle -> idle")}));

  // Completion, with the event's pool number; a second completion finds no run.
  ASSERT_TRUE(m->StartScrub(ctx, pool, "manual", "u1", "Olive Ash"));
  // The pool's status still says "fullyOperational", yet the notice starts from "inProgress". A
  // completion ends a running scrub, so it does not take its "from" side from the pool as a cancel
  // does.
  svc->Publish(ps::events::kScrubCompleted, {.pool_number = 3, .pool_id = pool, .devices = {"md1"}});
  svc->Publish(ps::events::kScrubCompleted, {.pool_number = 3, .pool_id = pool, .devices = {"md1"}});
  EXPECT_EQ(heard(), (std::vector<std::string>{p("idle -> inProgress"), p("inProgress -> idle")}));

  // Scheduled fires the pool is not eligible for: busy, or without a second copy.
  ASSERT_TRUE(m->UpdateSchedule(ctx, pool, {.enable = true, .frequency_months = 1, .monthdays = "1",
                                            .first_run_time = "00:00"}));
  SetPool(pool, "syncing");
  m->FireScheduled(pool);
  SetPool(pool, "fullyOperational", {{.number = 1, .id = "g1", .current_level = "raid1", .member_count = 2}});
  m->FireScheduled(pool);
  EXPECT_EQ(heard(), (std::vector<std::string>{p("skipped"), p("skipped")}));
  // One that starts is a status change, not a skip.
  SetPool(pool, "fullyOperational");
  // The busy skip above left a run behind, but a closed one, so it does not stand in the way of
  // this start.
  m->FireScheduled(pool);
  EXPECT_EQ(heard(), std::vector<std::string>{p("idle -> inProgress")});
}

// The outcome is decided over all devices together. One uncorrectable byte on one device makes the
// whole scrub critical, and the 4096 bytes repaired on another device are then not reported as
// inconsistency.
TEST(ScrubOutcome, DevicesFiguresDecideTheOutcome) {
  struct Case {
    std::string name;
    std::vector<ps::ScrubStats> devices;
    std::string result;
    std::int64_t inconsistency;
  } cases[] = {
      {"nothing read", {}, "optimal", 0},
      {"clean", {{0, 0, 0}}, "optimal", 0},
      {"repaired on one device", {{0, 0, 0}, {4096, 0, 0}}, "repaired", 4096},
      {"any uncorrectable byte", {{4096, 0, 0}, {0, 1, 0}}, "critical", 0},
  };
  for (const auto& c : cases) {
    auto o = OutcomeFromStats(c.devices);
    EXPECT_EQ(o.result, c.result) << c.name;
    EXPECT_EQ(o.report.inconsistency_bytes, c.inconsistency) << c.name;
  }
  // The stored form leaves out what is empty.
  EXPECT_EQ(ReportJson({.discovered_mismatch_bytes = 5}),
            boost::json::parse(R"({"discoveredMismatchBytes":5,"uncorrectableMismatchBytes":0})"));
  Report full{.inconsistency_bytes = 7, .discovered_mismatch_bytes = 7, .error_list_path = "r/e.json"};
  // A round trip with the optional fields filled in, so a key that is written under one name and
  // read under another would show.
  EXPECT_EQ(ReportFromJson(ReportJson(full)), full);
}

// Covers what is stored and what is handed on. The scheduler is replaced by a callback that notes
// each pool id and refuses one schedule.
TEST_F(ScrubbingTest, SchedulesAreStoredPerPool) {
  const auto pool = Pool();
  SetPool(pool, "fullyOperational");
  std::vector<std::string> applied;
  auto m = Make("ZFS", [&](Options& o) {
    o.apply_schedule = [&](const std::string& id, const model::DataScrubbingSchedule& s) -> pellix::Status {
      applied.push_back(id);
      if (s.monthdays == "30") return pellix::Failf("invalid schedule");
      return pellix::Ok();
    };
  });
  // A pool without a stored row is no error: it reads as the default schedule, disabled and with
  // no next run.
  auto empty = m->GetDataScrubbing(ctx, pool);
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(empty->schedule, model::DataScrubbingSchedule{});
  EXPECT_FALSE(empty->schedule_enabled);
  EXPECT_FALSE(empty->next_run);
  EXPECT_EQ(empty->schedule_status, "idle");

  model::DataScrubbingSchedule quarterly{.enable = true, .frequency_months = 3, .monthdays = "17",
                                         .start_date = "2027-01-17", .first_run_time = "02:00"};
  auto info = m->UpdateSchedule(ctx, pool, quarterly);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->schedule, quarterly);
  EXPECT_TRUE(info->schedule_enabled);
  model::DataScrubbingSchedule monthly{.enable = true, .frequency_months = 1, .monthdays = "1,L"};
  ASSERT_TRUE(m->UpdateSchedule(ctx, pool, monthly));
  // Counts the rows after two updates: the second overwrites the first instead of adding to it.
  EXPECT_EQ(Strings("SELECT count(*)::text FROM data_scrubbing_configs WHERE pool_id = '" + pool + "'"),
            std::vector<std::string>{"1"});
  // The whole schedule is replaced. The quarterly one's start date and time are not carried over
  // into fields the monthly one leaves unset.
  EXPECT_EQ(m->GetDataScrubbing(ctx, pool)->schedule, monthly);
  // A schedule the keeper refuses stays stored; the refusal is returned.
  model::DataScrubbingSchedule bad{.enable = true, .frequency_months = 1, .monthdays = "30"};
  {
    auto r = m->UpdateSchedule(ctx, pool, bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "invalid schedule");
  }
  // The row is written even though the scheduler then refuses it, so the caller has to look at the
  // returned error, not at the stored schedule, to learn whether it is in force.
  EXPECT_EQ(m->GetDataScrubbing(ctx, pool)->schedule, bad);
  // Three entries for three updates: the refused schedule was offered to the scheduler as well.
  EXPECT_EQ(applied, (std::vector<std::string>{pool, pool, pool}));

  // Storage found from another installation: nothing is stored.
  const auto found = Pool();
  svc->SetStorage({.pools = {{.number = 4, .id = found, .status = "fullyOperational", .is_tavix_storage_found = true}}});
  EXPECT_TRUE(pellix::Is(m->UpdateSchedule(ctx, found, monthly).error(), ps::ErrPoolReadOnly));
  EXPECT_EQ(Strings("SELECT count(*)::text FROM data_scrubbing_configs WHERE pool_id = '" + found + "'"),
            std::vector<std::string>{"0"});
}

// The lookup builds a path from the caller's run id and file name and compares it with the one
// stored in the run's report. It ends in one of three ways: the list's location, nothing found, or
// an error when the paths differ.
TEST_F(ScrubbingTest, ErrorListLookupMatchesTheStoredPath) {
  const auto pool = Pool();
  auto m = Make("ZFS");
  TaskRun run;
  run.pool_id = pool;
  run.trigger = "manual";
  run.status = "failed";
  run.scrub_status = "critical";
  run.id = tvorm::NewUuid();
  const std::string id = tvorm::ToString(run.id);
  run.SetReport(Report{.error_list_path = id + "/errors.json"});
  // A second run that differs in its id and report alone, so that finding nothing for it is due to
  // the absent list path.
  TaskRun plain = run;
  plain.id = tvorm::NewUuid();
  plain.SetReport(Report{.discovered_mismatch_bytes = 10});
  {
    auto conn = Db()->Acquire(ctx);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(tvorm::Insert(*conn, TaskRunTable(), run));
    ASSERT_TRUE(tvorm::Insert(*conn, TaskRunTable(), plain));
  }
  std::string upper = id;
  // An upper-case UUID still names the same run, so the row is found; the path comparison is
  // case-sensitive and refuses it. The unsigned char cast is needed because std::toupper is
  // undefined for negative values.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The climbing case shows that the path is normalised before it is compared: "<id>/../x" becomes
  // "x", which no longer lies under the run's folder and cannot match.
  struct Case {
    std::string name, pool, run, file;
    std::string error;  // empty: no error
    std::string abs;    // empty: nothing found
  } cases[] = {
      {"the stored list", pool, id, "errors.json", "", "/svc/" + pool + "/reports/" + id + "/errors.json"},
      {"another file name", pool, id, "other.json", "requested path \"" + id + "/other.json\" does not match stored error list path", ""},
      {"climbing out", pool, id, "../x", "requested path \"x\" does not match stored error list path", ""},
      {"upper-case run id", pool, upper, "errors.json",
       "requested path \"" + upper + "/errors.json\" does not match stored error list path", ""},
      {"run of another pool", "other", id, "errors.json", "", ""},
      {"run without list", pool, tvorm::ToString(plain.id), "errors.json", "", ""},
      {"no such run", pool, tvorm::ToString(tvorm::NewUuid()), "errors.json", "", ""},
  };
  for (const auto& c : cases) {
    auto r = m->GetErrorListInfo(c.pool, c.run, c.file);
    ASSERT_EQ(r ? "" : r.error().message(), c.error) << c.name;
    // A refused lookup has no value to look into, and its message has already been compared above.
    if (!r) continue;
    EXPECT_EQ(*r ? (*r)->abs_path : "", c.abs) << c.name;
  }
  // An id that cannot be parsed is an error of its own, unlike a well-formed id with no run, which
  // finds nothing.
  auto bad = m->GetErrorListInfo(pool, "not-a-uuid", "errors.json");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("invalid run ID: ")) << bad.error().message();
}

// Nine damaged paths go in and four come out. The trashcan, the snapshot, the USB drive, the text
// that is no path and the drive of a user missing from the map are dropped.
TEST(ErrorFiles, OnlyUsersFilesAreListedAsTheySeeThem) {
  const std::string pool = "c1d2e3f4-0a1b-4c2d-8e3f-405162738495";
  auto shared = tvpath::NewSharedDrivePath(pool, "Media");
  auto ann = tvpath::NewPersonalDrivePath(pool, "ann");
  auto bob = tvpath::NewPersonalDrivePath(pool, "bob");
  auto gone = tvpath::NewPersonalDrivePath(pool, "gone");
  auto snap = tvpath::NewSharedDrivePath(pool, "Media");
  snap->SetSnapshotID("s1");
  const std::vector<std::string> damaged = {
      shared->String() + "/.data/films/a.mkv",
      ann->String() + "/.data/notes.txt",
      bob->String() + "/.data/x/../y.txt",
      shared->String() + "/.trashcan/old.txt",
      gone->String() + "/.data/lost.txt",
      snap->SnapshotPath() + "/.data/films/a.mkv",
      tvpath::NewUSBDrivePath("1234-ABCD")->String() + "/stick.txt",
      "not a path",
      shared->String() + "/.data/films/a.mkv",
  };
  // There is no entry for "gone", which is what drops that user's file from the list.
  std::map<std::string, model::UserFullName> users = {
      {"ann", {.first_name = "Ann"}},
      {"bob", {.first_name = "Bob", .last_name = "Stone", .full_name = "Robert Stone"}},
  };
  // The input order is kept and so is the repeated film, which appears first and last. In the
  // third entry "x/../y.txt" has been reduced to "y.txt".
  EXPECT_EQ(ErrorFileDisplayPaths(damaged, users),
            (std::vector<std::string>{"All Files/Media/films/a.mkv", "All Files/Ann's Drive/notes.txt",
                                      "All Files/Robert Stone's Drive/y.txt", "All Files/Media/films/a.mkv"}));
  // The full name wins when present; otherwise the first and last names are used with the blanks
  // around them removed, so " " and "Lee " give "Lee's Drive". With no name at all the text stands
  // alone, without "'s Drive".
  struct Case {
    model::UserFullName user;
    std::string name;
  } names[] = {
      {{.full_name = "Robert Stone"}, "Robert Stone's Drive"},
      {{.first_name = "Ann"}, "Ann's Drive"},
      {{.first_name = " ", .last_name = "Lee "}, "Lee's Drive"},
      {{}, "Unknown User"},
  };
  for (const auto& c : names) EXPECT_EQ(PersonalDriveDisplayName(c.user), c.name);
}


// A clock the scheduler and the manager read; only the test moves it.
using TestClock = cron::FakeTime;

// Builds a point in time in UTC, the zone the fixture and the scheduler use, so the dates in these
// tests do not depend on the machine's zone.
cron::Time Utc(int y, unsigned mo, unsigned d, int h = 0, int mi = 0) {
  return cron::Time(date::locate_zone("Etc/UTC"),
                    std::chrono::sys_time<cron::Duration>(date::sys_days(date::year{y} / mo / d) +
                                                          std::chrono::hours(h) + std::chrono::minutes(mi)));
}

// The real scheduler, with a way to wait until a fire callback has returned.
class WatchedScheduler final : public Scheduler {
 public:
  explicit WatchedScheduler(std::shared_ptr<const cron::TimeWrapper> clock)
      : inner_(NewScheduler({.timezone = [] { return std::string("Etc/UTC"); }, .clock = std::move(clock)})) {}
  pellix::Status ApplySchedule(const std::string& id, const model::DataScrubbingSchedule& s) override {
    return inner_->ApplySchedule(id, s);
  }
  pellix::Result<cron::Time> GetNextScheduledTime(const std::string& id, const model::DataScrubbingSchedule& s) override {
    return inner_->GetNextScheduledTime(id, s);
  }
  pellix::Status Init(const std::vector<std::string>& ids, const LoadSchedule& load, FireFn fire) override {
    // Wraps the manager's callback. The counter goes up after the callback has returned and
    // without the lock held during it, so a waiter wakes when the fire's run and events are
    // already in place.
    return inner_->Init(ids, load, [this, fire](const std::string& id) {
      fire(id);
      std::lock_guard lock(mu_);
      ++fired_[id];
      cv_.notify_all();
    });
  }
  void OnTimezoneChanged() override { inner_->OnTimezoneChanged(); }
  void Stop() override { inner_->Stop(); }
  // The number is the total of fires for this id since the scheduler was made, not new ones since
  // the last wait. The 30 seconds are real time, a limit for a fire that does not come, and false
  // means it ran out.
  bool WaitFired(const std::string& id, int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return fired_[id] >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, int> fired_;
  std::unique_ptr<Scheduler> inner_;  // last: its timers stop before the counters go
};

// Adds the real scheduler and a clock that the test moves. A test may set extra_, calls Start with
// the current time, then moves clock_ forward and waits for the fires.
class ScheduledScrubTest : public ScrubbingTest {
 protected:
  void SetUp() override {
    ScrubbingTest::SetUp();
    // The zone is process-wide, so it is saved here and put back in TearDown; otherwise tests that
    // run later would inherit UTC.
    saved_zone_ = cron::LocalZone();
    cron::SetLocalZone(date::locate_zone("Etc/UTC"));
  }
  void TearDown() override {
    // The manager goes first, then the scheduler it used, and the zone is restored after both, so
    // no timer of this test computes with the old zone or reaches a fixture already torn down.
    manager_.reset();
    scheduler_.reset();
    cron::SetLocalZone(saved_zone_);
    ScrubbingTest::TearDown();
  }
  // Scheduler and manager must read the same clock, so both are made here from one object. Calling
  // it again builds a new set, which is how a test imitates a restart.
  Manager& Start(const cron::Time& now, std::string kind = "ZFS") {
    clock_ = std::make_shared<TestClock>(now);
    scheduler_ = std::make_shared<WatchedScheduler>(clock_);
    scheduler_->OnTimezoneChanged();
    manager_ = Make(std::move(kind), [&](Options& o) {
      o.scheduler = scheduler_;
      o.clock = clock_;
      // Runs after the scheduler and clock are in place, so a test can override these too.
      if (extra_) extra_(o);
    });
    // Runs that an earlier manager left active are recovered during this call, so the storage must
    // be set up before Start.
    EXPECT_TRUE(manager_->Init());
    return *manager_;
  }
  // Gives nothing when the pool has no coming run. Otherwise the time is cut to the minute and
  // printed, for example "2027-04-10 01:00", so a test can compare dates as text.
  std::optional<std::string> NextRun(const std::string& pool) {
    auto info = manager_->GetDataScrubbing(ctx, pool);
    EXPECT_TRUE(info) << info.error().message();
    if (!info || !info->next_run) return std::nullopt;
    return date::format("%F %R", std::chrono::floor<std::chrono::minutes>(*info->next_run));
  }

  const date::time_zone* saved_zone_ = nullptr;
  std::function<void(Options&)> extra_;
  std::shared_ptr<TestClock> clock_;
  std::shared_ptr<WatchedScheduler> scheduler_;
  std::shared_ptr<Manager> manager_;
};

// Fires at 01:00, not at midnight, so these schedules cannot be mistaken for the default one given
// to new pools.
model::DataScrubbingSchedule Monthly(std::string days, int freq = 1, std::string start = "") {
  return {.enable = true, .frequency_months = freq, .monthdays = std::move(days), .start_date = std::move(start),
          .first_run_time = "01:00"};
}

// Goes the whole way from a stored schedule through the timer to the start call and the run row.
// On 1 April at noon, day 10 means 10 April at 01:00.
TEST_F(ScheduledScrubTest, AScheduleFiresAndStartsAScrubThroughTheStorageService) {
  const auto pool = Pool();
  SetPool(pool, "fullyOperational");
  auto& m = Start(Utc(2027, 4, 1, 12));
  ASSERT_TRUE(m.UpdateSchedule(ctx, pool, Monthly("10")));
  EXPECT_EQ(NextRun(pool), "2027-04-10 01:00");
  // Called for its side effect: it empties the list so that the later check sees the fire's events
  // alone.
  Raised();
  clock_->Set(Utc(2027, 4, 10, 1));
  // The fire runs apart from the test's own thread. The run, the call count and the unlocked event
  // list may be read once this wait has returned.
  ASSERT_TRUE(scheduler_->WaitFired(pool, 1));
  EXPECT_EQ(Starts(), 1);
  auto runs = Runs(pool);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].trigger, "schedule");
  EXPECT_EQ(runs[0].status, "pending");
  EXPECT_EQ(Raised(), std::vector<std::string>{"DataScrubbingScheduledStartedV1"});
  // A clamped schedule fires on the shorter month's last day.
  const auto other = Pool();
  svc->SetStorage({.pools = {{.number = 4, .id = other, .status = "fullyOperational",
                              .raid_groups = {{.number = 1, .id = "g1", .current_level = "raid5", .member_count = 3}}}}});
  ASSERT_TRUE(m.UpdateSchedule(ctx, other, Monthly("31")));
  EXPECT_EQ(NextRun(other), "2027-04-30 01:00");
  // The first pool's next date is 10 May, so moving to 30 April fires this pool's schedule alone.
  clock_->Set(Utc(2027, 4, 30, 1));
  ASSERT_TRUE(scheduler_->WaitFired(other, 1));
  EXPECT_EQ(Runs(other).size(), 1u);
  // The clamp applies to each month anew: April gave the 30th, and May goes back to the 31st that
  // was asked for.
  EXPECT_EQ(NextRun(other), "2027-05-31 01:00");
}

// A fire by itself is not enough to start a scrub. The manager checks the month and the start date
// against its clock again, and here both can refuse.
TEST_F(ScheduledScrubTest, AFireOutsideTheScrubMonthsOrBeforeTheStartDateStartsNothing) {
  const auto pool = Pool();
  SetPool(pool, "fullyOperational");
  auto& m = Start(Utc(2027, 4, 10, 1));
  // Every 6 months from September: March and September are scrub months.
  ASSERT_TRUE(m.UpdateSchedule(ctx, pool, Monthly("10", 6, "2027-09-10")));
  // Called directly, past the scheduler's timer, since a fire in a month without a scrub has to be
  // made by hand. Such calls are not counted by WaitFired.
  m.FireScheduled(pool);  // April: no scrub month
  // The clock goes back a month here, to a scrub month that lies before the start date. The log
  // line checked below shows that the date, not the month, was the reason.
  clock_->Set(Utc(2027, 3, 10, 1));
  m.FireScheduled(pool);  // March, but before the start date
  EXPECT_NE(Logged().find("now is before StartDate 2027-09-10"), std::string::npos) << Logged();
  EXPECT_EQ(Starts(), 0);
  EXPECT_TRUE(Runs(pool).empty());
  // September, on the start date: the schedule's own timer fires (waited for, so that no
  // fire is still running when the test ends).
  clock_->Set(Utc(2027, 9, 10, 1));
  // One fire is enough to wait for: the two direct calls above did not pass through the counting
  // wrapper.
  ASSERT_TRUE(scheduler_->WaitFired(pool, 1));
  EXPECT_EQ(Starts(), 1);
  EXPECT_EQ(Runs(pool).at(0).trigger, "schedule");
}

// Follows a pool's schedule through removal and restore, then lets new pools appear and checks
// which of them get a schedule without anyone asking.
TEST_F(ScheduledScrubTest, RemovedPoolsStopFiringAndNewPoolsGetTheDefaultSchedule) {
  const auto pool = Pool();
  SetPool(pool, "fullyOperational");
  auto& m = Start(Utc(2027, 5, 31, 9));
  ASSERT_TRUE(m.UpdateSchedule(ctx, pool, Monthly("15")));
  ASSERT_TRUE(NextRun(pool));
  ASSERT_TRUE(svc->Publish(ps::events::kPoolRemoved, {.pool_number = 3, .pool_id = pool}));
  EXPECT_FALSE(NextRun(pool));
  // The row stays; after a restore the stored schedule is applied again.
  EXPECT_EQ(m.GetDataScrubbing(ctx, pool)->schedule, Monthly("15"));
  m.ReapplySchedules();
  // From 31 May at 09:00 the next 15th lies in June, so the restored schedule counts from the
  // current time.
  EXPECT_EQ(NextRun(pool), "2027-06-15 01:00");

  // A new raid6 pool on 31 May: every 6 months on the 31st (the month's last day when
  // shorter) at midnight.
  const auto added = Pool();
  // A raid1 pool, which a Btrfs scrub on schedule would refuse. It shows that the default schedule
  // is withheld from such pools.
  const auto mirror = Pool();
  svc->SetStorage(
      {.pools = {{.number = 5, .id = added, .status = "fullyOperational",
                  .raid_groups = {{.number = 1, .id = "g1", .current_level = "raid6", .member_count = 4}}},
                 {.number = 6, .id = mirror, .status = "fullyOperational",
                  .raid_groups = {{.number = 1, .id = "g1", .current_level = "raid1", .member_count = 2}}}}});
  // Ends the first manager before its successor is built on the same storage service and database.
  manager_.reset();
  auto& lvm = Start(Utc(2027, 5, 31, 9), "Btrfs");
  ASSERT_TRUE(svc->Publish(ps::events::kPoolAdded, {.pool_number = 5, .pool_id = added}));
  ASSERT_TRUE(svc->Publish(ps::events::kPoolAdded, {.pool_number = 6, .pool_id = mirror}));
  auto info = lvm.GetDataScrubbing(ctx, added);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->schedule, (model::DataScrubbingSchedule{.enable = true, .frequency_months = 6, .monthdays = "31",
                                                          .start_date = "2027-05-31", .first_run_time = "00:00"}));
  // Midnight of 31 May has passed by 09:00, so the first run is six months on. November has 30
  // days, so day 31 becomes the 30th.
  EXPECT_EQ(NextRun(added), "2027-11-30 00:00");
  // No row at all for the raid1 pool, rather than a disabled one.
  EXPECT_EQ(Strings("SELECT count(*)::text FROM data_scrubbing_configs WHERE pool_id = '" + mirror + "'"),
            std::vector<std::string>{"0"});
}

// Three runs are left pending by one manager and met by the next, each with its pool in a
// different state: no longer scrubbing, scrubbing, and not found. Each state leads to a different
// handling.
TEST_F(ScheduledScrubTest, StartUpRecoversTheRunsARestartLeftActive) {
  const ps::RaidGroup idle{.number = 1, .id = "g1", .current_level = "raid5", .member_count = 3};
  ps::RaidGroup scrubbing = idle;
  scrubbing.is_scrubbing_active = true;
  const auto gone = Pool(), running = Pool(), deferred = Pool();
  {
    // Plays the process before the restart. It is destroyed at the end of this scope and leaves
    // its three runs in the database, still pending.
    auto before = Make("ZFS");
    SetPool(gone, "fullyOperational", {idle});
    ASSERT_TRUE(before->StartScrub(ctx, gone, "manual", "", ""));
    SetPool(running, "fullyOperational", {idle});
    ASSERT_TRUE(before->StartScrub(ctx, running, "manual", "", ""));
    SetPool(deferred, "fullyOperational", {idle});
    ASSERT_TRUE(before->StartScrub(ctx, deferred, "manual", "", ""));
  }
  // Events raised from the timer's task are collected under a lock.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> events;
  extra_ = [&](Options& o) {
    o.report = [&](const google::protobuf::Message& msg) {
      std::lock_guard lock(mu);
      events.push_back(msg.GetDescriptor()->name());
      cv.notify_all();
    };
  };
  // Puts up all three pools at once, as the starting process would find them. The first and third
  // share the idle group, so it is the status that makes the third one wait.
  svc->SetStorage({.pools = {{.number = 1, .id = gone, .status = "fullyOperational", .raid_groups = {idle}},
                             {.number = 2, .id = running, .status = "scrubbing", .raid_groups = {scrubbing}},
                             {.number = 3, .id = deferred, .status = "storageNotFound", .raid_groups = {idle}}}});
  Start(Utc(2027, 4, 1, 12));
  EXPECT_EQ(Runs(gone).at(0).status, "failed");
  EXPECT_EQ(Runs(gone).at(0).scrub_status, "interrupted");
  EXPECT_EQ(Runs(running).at(0).status, "in-progress");
  EXPECT_EQ(Runs(deferred).at(0).status, "pending");  // waits for its storage
  {
    std::lock_guard lock(mu);
    // One event, for the run that was closed. Resuming the second run and putting off the third
    // raise none.
    EXPECT_EQ(events, std::vector<std::string>{"DataScrubbingInterruptedV1"});
  }
  // Reported missing again: still the one timer; 10 minutes after start-up the run is closed.
  ASSERT_TRUE(svc->Publish(ps::events::kPoolStatusChanged, {.pool_id = deferred, .status = "storageNotFound"}));
  // Stops one minute short of the limit first, then reaches it: start-up was at 12:00, so the wait
  // ends at 12:10.
  clock_->Set(Utc(2027, 4, 1, 12, 9));
  clock_->Set(Utc(2027, 4, 1, 12, 10));
  {
    std::unique_lock lock(mu);
    // The timer's work is not done when the clock has been set, so the test waits for the second
    // event. The row is read after it, which relies on the run being closed before its event is
    // raised.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return events.size() >= 2; }));
  }
  EXPECT_EQ(Runs(deferred).at(0).scrub_status, "interrupted");
}

TEST_F(ScheduledScrubTest, ADisruptiveStatusInterruptsTheActiveRun) {
  const auto pool = Pool();
  SetPool(pool, "fullyOperational");
  auto& m = Start(Utc(2027, 4, 1, 12));
  ASSERT_TRUE(m.StartScrub(ctx, pool, "manual", "", ""));
  ASSERT_TRUE(svc->Publish(ps::events::kPoolStatusChanged, {.pool_id = pool, .status = "expanding"}));
  EXPECT_EQ(svc->CallsOf("CancelScrub").size(), 1u);
  auto runs = Runs(pool);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].status, "failed");
  EXPECT_EQ(runs[0].scrub_status, "interrupted");
}

// A manager made without its store, the storage service, the error-list folders, the event
// log or the administrators' notices is refused by name, so a start wired without one fails.
TEST_F(ScrubbingTest, ManagerWithoutACollaboratorIsRefusedByName) {
  struct Case {
    std::string member;
    std::function<void(Options&)> drop;
  };
  // Each entry clears one member and leaves the rest as Make set them, so the name in the error
  // can come from that member alone.
  const std::vector<Case> cases = {
      {"db", [](Options& o) { o.db.reset(); }},
      {"storage", [](Options& o) { o.storage.reset(); }},
      {"service_dir", [](Options& o) { o.service_dir = nullptr; }},
      {"report", [](Options& o) { o.report = nullptr; }},
      {"notify_status_changed", [](Options& o) { o.notify_status_changed = nullptr; }},
      {"notify_schedule_skipped", [](Options& o) { o.notify_schedule_skipped = nullptr; }},
  };
  for (const auto& c : cases) {
    try {
      // Make runs the drop after its defaults, just before the manager is created, so the
      // exception comes from the creation itself.
      auto m = Make("Btrfs", c.drop);
      ADD_FAILURE() << c.member << ": manager made";
    } catch (const pellix::MissingDependency& e) {
      // The message must name the very member that was cleared; a refusal that blamed another one
      // would fail here.
      EXPECT_NE(std::string(e.what()).find("datascrubbing::Options." + c.member + " is required"), std::string::npos)
          << e.what();
    }
  }
}

}  // namespace
}  // namespace tavix::datascrubbing
