// The engine end to end: scheduler, tasks and cores against the real PostgreSQL and the
// simulator's configuration service.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/model/modeltest/modeltest.h"
#include "internal/snapshot/cleaner/cleaner.h"
#include "internal/snapshot/core/drive_core.h"
#include "internal/snapshot/core/recovery.h"
#include "internal/snapshot/errors/errors.h"
#include "internal/snapshot/path/path.h"
#include "internal/snapshot/simdrive_test.h"
#include "internal/snapshot/task/scheduler.h"
#include "internal/snapshot/task/tasks.h"
#include "internal/tvdc/snapshot/snapshot.h"
#include "internal/tvpath/servicepath.h"
#include "internal/tvpath/tvpathtest.h"
#include "pellix/process/process.h"
#include "pellix/testing/eventually.h"
#include "pellix/testing/join_guard.h"
#include "pkg/tvorm/codec.h"
#include "sim/core/image.h"
#include "sim/testing/btrfs.h"
#include "sim/testing/sim.h"
#include "tavix-drive-config/client/client.h"

namespace tavix::snapshot::task {
namespace {
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

namespace dc = drive_config::client;
const pellix::Context kCtx = pellix::Context::Background();

// The restore and single-delete tests pass this, so name, creation time and lock state have to
// come from the stored row. The restore test relies on that when it expects the ACL hook to get
// the stored time.
model::Snapshot OnlyId(const model::Uuid& id) {
  model::Snapshot s;
  s.id = id;
  return s;
}

// A file that cannot be opened gives an empty string, not an error, so a missing doc.txt shows up
// as a mismatch with "version 1".
std::string ReadFile(const std::string& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Keeps the time of each call, so one list proves both how often the hook ran and which time it
// was given.
class CountingACL final : public core::ACLRestoreHook {
 public:
  std::vector<model::Time> calls;
  pellix::Status PostSnapshotRestore(const pellix::Context&, const model::Uuid&, model::Time at) override {
    calls.push_back(at);
    return pellix::Ok();
  }
};
// Returns an error on purpose: the restore test still expects an ok result, so a failing trash
// hook must not fail the restore.
class CountingTrash final : public core::TrashRestoreHook {
 public:
  std::vector<std::string> calls;
  pellix::Status PostSnapshotRestore(const std::string& dir) override {
    calls.push_back(dir);
    return pellix::Fail(pellix::Error("trash usage unknown"));  // logged only
  }
};

// The suite runs on each kind of pool: its parameter is the pool's id.
class SnapshotEngineTest : public model::modeltest::MigratedTest, public ::testing::WithParamInterface<std::string> {
 protected:
  // Runs once per suite, so the tests of a suite share the simulator and its pools. A failed start
  // only ends SuiteSim::Start, with the simulator left null; SetUp checks for that before each
  // test.
  static void SetUpTestSuite() {
    MigratedTest::SetUpTestSuite();
    // p1 is a plain folder (snapshots are copies); p2, where this machine can make one, a
    // Btrfs image (drives are subvolumes and snapshots real read-only snapshots).
    boost::json::array pools{boost::json::object{{"id", "p1"}}};
    // The same check in SetUp skips the p2 cases, so on a machine without image pools they are
    // reported as skipped and do not fail on a pool that was never made.
    if (tavsim::core::ImagePoolsUnavailable().empty()) pools.push_back(boost::json::object{{"id", "p2"}, {"image", true}});
    // p3 is a zpool of the simulator's ZFS personality, for the ZFS console's own rules.
    pools.push_back(boost::json::object{{"id", "p3"}, {"fsType", "zfs"}});
    testing::SuiteSim::Start({{"pools", pools}, {"fwstorage", boost::json::object{{"stack", "zfs"}}}});
  }
  // Undoes the set-up in reverse: the simulator goes before the base class tears its part down.
  // SuiteSim::Stop accepts a simulator that never started.
  static void TearDownTestSuite() {
    testing::SuiteSim::Stop();
    MigratedTest::TearDownTestSuite();
  }
  static std::unique_ptr<tavsim::testing::Sim>& Sim() { return testing::SuiteSim::Get(); }

  // The skip has to come before anything touches the pool, because p2 does not exist on a machine
  // that cannot make images. The database rows, the service folder and the path lookups are then
  // set up to describe the same drive.
  void SetUp() override {
    MigratedTest::SetUp();
    ASSERT_TRUE(Sim());
    pool_ = GetParam();
    if (Image()) {
      if (auto why = tavsim::core::ImagePoolsUnavailable(); !why.empty()) GTEST_SKIP() << "skipped: " << why;
    }
    // Some checks read a whole table, such as the list of removals, with no filter on the drive.
    // Rows left by an earlier test would break them.
    ExecScript("DELETE FROM shared_drive_snapshots; DELETE FROM shared_drive_snapshot_settings; "
               "DELETE FROM shared_drive_snapshot_removals; DELETE FROM shared_drives; DELETE FROM personal_drive_snapshots; "
               "DELETE FROM personal_drive_snapshot_settings; DELETE FROM personal_drive_snapshot_removals;");
    auto [client, st] = drive_config::client::NewClient("unix", Sim()->Socket("configsvc"));
    ASSERT_TRUE(st) << st.error().message();
    client_ = client;
    srv_ = Sim()->sandbox() + "/volume/" + pool_ + "/.srv/.tavix-drive";
    // Gives each test its own folder on the pool the suite shares: a drive id starting 1a2b3c4d
    // lives in "team_1a2b3c4d". Snapshots and metadata of earlier tests lie under other folder
    // names.
    dir_ = "team_" + tvorm::ToString(drive_).substr(0, 8);
    // The pool's queue, shared by the suite's tests, is emptied through the service (it
    // holds read-only subvolumes on an image pool).
    ASSERT_NO_FATAL_FAILURE(testing::PrepareTeamDrive(*client_, *Sim(), pool_, srv_, dir_, user_));
    // This setting lives outside the fixture, so TearDown sets it back to empty. The tests then
    // find a snapshot's metadata at .snapmeta/<drive folder>/<snapshot id>/meta.json in the
    // service folder.
    path::SetMetadataDir(".snapmeta");
    // The on-disk name and pool must agree with the lookups PrepareTeamDrive installed, since the
    // drive is found both through this row and through the name "Team".
    Exec("INSERT INTO shared_drives (id, quota, name, on_disk_name, storage_pool_id) VALUES ($1::uuid, 0, 'Team', $2, $3)",
         tvorm::ToString(drive_), dir_, pool_);
    // Three is the number the retention tests count on: three takes fill the drive and the fourth
    // has to make room.
    SetMax(3);
    // Deletes through the same service client as the takes, so removed snapshots end up in the
    // `.deleted` folder that the tests list.
    cleaner_ = cleaner::NewResourceCleaner(Db(), cleaner::NewClientDeleter(client_), pellix::logger::Discard());
  }
  // Also runs after a skipped or failed SetUp, hence the check on the simulator. Faults are
  // cleared first, because the next test prepares its drive through the same service. Background
  // work is stopped before the path settings are reset.
  void TearDown() override {
    if (Sim()) (void)Sim()->Ctl({{"cmd", "configsvc.fault.clear"}});
    group_.Stop();
    scheduler_.Stop();
    path::SetMetadataDir("");
    tvpath::SetHostRoot("/");
  }
  // Deletes before inserting, so the drive has exactly one settings row however often this is
  // called, and gets one back after a test has removed it. Scheduling is off in the row; only the
  // maximum matters here.
  void SetMax(int max) {
    Exec("DELETE FROM shared_drive_snapshot_settings WHERE shared_drive_id = $1::uuid", tvorm::ToString(drive_));
    Exec("INSERT INTO shared_drive_snapshot_settings (id, created_at, updated_at, schedule_interval, schedule_weekdays, "
         "schedule_monthdays, schedule_first_run_time, schedule_last_run_time, schedule_enable, paused, max_snapshots, "
         "shared_drive_id) VALUES (gen_random_uuid(), now(), now(), 0, '', '', '', '', false, false, $1, $2::uuid)",
         max, tvorm::ToString(drive_));
  }
  // Built anew and returned by value, so a test can swap the client or shorten the timeout for one
  // core alone. Work the cores leave for later goes to group_, which is why tests wait on that
  // group before they look at moved folders.
  core::Deps Deps() {
    return core::Deps{.ctx = kCtx, .db = Db(), .tvdc = client_, .logger = pellix::logger::Discard(), .cleaner = cleaner_,
                      .background = &group_};
  }
  // The drive is always "Team", resolved through the fake lookups, and only the snapshot id
  // varies. A core made for another drive id therefore still gets paths inside this test's drive.
  drivepath::PathHelper Helper(const model::Uuid& id) {
    auto ph = drivepath::NewPathHelperFromSharedDriveSnapshot("Team", tvorm::ToString(id), "/");
    EXPECT_TRUE(ph) << ph.error().message();
    return *ph;
  }
  // Runs a take through the scheduler and waits for its callback.
  std::pair<pellix::Status, model::Snapshot> Take() {
    model::Snapshot s;
    s.id = tvorm::NewUuid();
    auto core = core::NewDriveSnapshotCore(Deps(), false, drive_, Helper(s.id), s);
    // Shared with the callback, which keeps its own copy: if the wait below gives up after 60
    // seconds, a take that ends later still has a live promise to set.
    auto done = std::make_shared<std::promise<std::pair<pellix::Status, model::Snapshot>>>();
    auto t = std::make_shared<SnapshotTakeTask>(
        Base{.logger = pellix::logger::Discard()}, core, nullptr,
        [done](const pellix::Status& st, const std::vector<model::Snapshot>& snaps) {
          // The callback may come with an empty list; a default snapshot then takes the place of
          // the first element.
          done->set_value({st, snaps.empty() ? model::Snapshot{} : snaps[0]});
        });
    // The previous take of the drive leaves the scheduler right after its callback.
    auto queued = scheduler_.Execute(tvorm::ToString(drive_), t);
    // Only the "concurrent" refusal is retried, up to 500 times with 2 ms between, so for about a
    // second. Any other refusal ends the loop at once and is returned with the snapshot as it was
    // requested.
    for (int i = 0; i < 500 && !queued && pellix::Is(queued.error(), errors::kErrConcurrent); ++i) {
      std::this_thread::sleep_for(2ms);
      queued = scheduler_.Execute(tvorm::ToString(drive_), t);
    }
    if (!queued) return {queued, s};
    auto f = done->get_future();
    if (f.wait_for(60s) != std::future_status::ready) return {pellix::Fail(pellix::Error("take did not end")), s};
    return f.get();
  }
  std::string SnapDir(const model::Uuid& id) { return srv_ + "/.snapshot/" + dir_ + "/" + tvorm::ToString(id); }
  // Oldest first, and only this drive's rows. Comparing the result with ids in the order they were
  // taken therefore checks the order as well as the set.
  std::vector<std::string> RowIds() {
    return Strings("SELECT id::text FROM shared_drive_snapshots WHERE shared_drive_id = '" + tvorm::ToString(drive_) +
                   "' ORDER BY created_at");
  }
  std::vector<std::string> Deleted() { return testing::DeletedEntries(srv_); }

  bool Image() const { return pool_ == "p2"; }
  // Requests the configuration service has read so far.
  std::uint64_t Requests() {
    // Tests note this count, start an operation on another thread and wait for the count to grow.
    // From then on the request is known to be with the service, even while a fault delays its
    // answer.
    auto stats = Sim()->Ctl({{"cmd", "configsvc.stats"}});
    EXPECT_TRUE(stats) << stats.error().message();
    return stats ? stats->at("requests").to_number<std::uint64_t>() : 0;
  }
  // The assertion ends only this helper, not the calling test. A caller that must not go on
  // without the fault wraps the call in ASSERT_NO_FATAL_FAILURE.
  void Fault(boost::json::object fault) {
    fault["cmd"] = "configsvc.fault";
    ASSERT_TRUE(Sim()->Ctl(fault));
  }

  std::string pool_;
  // GoogleTest makes a new fixture object for each test, so this id, and the folder name cut from
  // it, differ from test to test.
  model::Uuid drive_ = tvorm::NewUuid();
  model::Uuid user_id_ = tvorm::NewUuid();
  std::string user_ = "u" + tvorm::ToString(user_id_).substr(0, 8);
  std::string dir_;
  std::string srv_;
  std::shared_ptr<drive_config::client::Client> client_;
  std::shared_ptr<cleaner::ResourceCleaner> cleaner_;
  pellix::executor::Pool workers_{{.name = "snap-engine-test", .workers = 4}};
  // Declared after workers_ because it runs on that pool: members are destroyed in reverse order,
  // so the group goes before the threads it uses.
  pellix::executor::TaskGroup group_{workers_};
  // The Btrfs rules are used for the plain folder pool too. Under them a restore runs on the
  // calling thread; the ZFS test makes a scheduler of its own for the other behaviour.
  Scheduler scheduler_{SchedulerConfig::ForFileSystem("Btrfs")};
};

TEST_P(SnapshotEngineTest, TakeLeavesFolderRowAndMetadataOfTheSameTime) {
  auto [st, snap] = Take();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(ReadFile(SnapDir(snap.id) + "/.data/doc.txt"), "version 1");
  // Only the image pool has real subvolumes. On p1 the snapshot is an ordinary copy, so neither
  // the subvolume nor the read-only check would hold there.
  if (Image()) {
    EXPECT_TRUE(tavsim::testing::IsSubvolume(SnapDir(snap.id)));
    EXPECT_EQ(tavsim::testing::WriteError(SnapDir(snap.id)), EROFS) << "a read-only snapshot";
    EXPECT_EQ(tavsim::testing::WriteError(SnapDir(snap.id) + "/.data"), EROFS);
  }
  ASSERT_EQ(RowIds(), std::vector<std::string>{tvorm::ToString(snap.id)});
  // Reads the time back as text from the database itself, so the metadata file is compared with
  // what was stored and not only with what the callback reported.
  const auto stored = Strings("SELECT to_char(created_at AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.US') FROM "
                              "shared_drive_snapshots WHERE id = '" + tvorm::ToString(snap.id) + "'");
  const std::string meta = ReadFile(srv_ + "/.snapmeta/" + dir_ + "/" + tvorm::ToString(snap.id) + "/meta.json");
  auto at = core::DecodeMetadata(meta);
  ASSERT_TRUE(at) << meta;
  EXPECT_EQ(*at, snap.created_at);  // the callback carries the stored row
  ASSERT_EQ(stored.size(), 1u);
  // The first 19 characters run to the whole second, as in "2024-05-01T10:20:30". What follows
  // differs between the two formats: the query writes six digits and no zone, while RFC 3339 ends
  // with a zone.
  EXPECT_EQ(model::FormatRFC3339(*at).substr(0, 19), stored[0].substr(0, 19));
  auto sp = path::NewSnapshotPath(Helper(snap.id));
  ASSERT_TRUE(sp);
  // Finding the time from the snapshot's path alone must give the same value as decoding the file
  // directly.
  EXPECT_EQ(core::SnapshotCreatedAt(*sp, false), *at);
}

// The metadata file is written before the snapshot is made; a take that fails after it
// takes the file away again: when the service refuses the snapshot, and when the row
// cannot be stored once the snapshot is there (the drive's setting went meanwhile).
TEST_P(SnapshotEngineTest, AFailedTakeLeavesNoMetadataBehind) {
  struct Case {
    std::string name;
    boost::json::object fault;
    bool drop_setting;
  };
  // The 500 makes the service refuse. The 2000 ms delay refuses nothing: it holds the take inside
  // the service long enough for the test to delete the drive's setting.
  const std::vector<Case> cases = {
      {"service refuses", {{"op", "OP_DRIVE_SNAPSHOT_TAKE"}, {"status", 500}}, false},
      {"row fails", {{"op", "OP_DRIVE_SNAPSHOT_TAKE"}, {"delayMs", 2000}}, true},
  };
  for (const auto& c : cases) {
    SetMax(3);
    ASSERT_NO_FATAL_FAILURE(Fault(c.fault));
    const auto before = Requests();
    // The take blocks until its callback comes, so it runs on another thread while this one acts
    // in the middle of it.
    auto taking = std::async(std::launch::async, [&] { return Take(); });
    if (c.drop_setting) {
      // The setting may go only once the request is with the service. Deleted sooner, it could
      // make the take fail before any snapshot was made, and the clean-up after a made snapshot
      // would go untested.
      ASSERT_TRUE(pellix::testing::Eventually([&] { return Requests() > before; })) << c.name;
      Exec("DELETE FROM shared_drive_snapshot_settings WHERE shared_drive_id = $1::uuid", tvorm::ToString(drive_));
    }
    auto [st, snap] = taking.get();
    ASSERT_FALSE(st) << c.name;
    EXPECT_FALSE(stdfs::exists(srv_ + "/.snapmeta/" + dir_ + "/" + tvorm::ToString(snap.id))) << c.name;
    EXPECT_TRUE(stdfs::exists(srv_ + "/.snapmeta/" + dir_)) << c.name << ": only the snapshot's own folder goes";
    EXPECT_TRUE(RowIds().empty()) << c.name;
  }
}

// With a maximum of 3, the fourth take drops the row of ids[0] and leaves ids[1], ids[2] and the
// new one. The old folder is not erased but moved into `.deleted`, and its id stays in the
// removals table until a clean-up pass.
TEST_P(SnapshotEngineTest, DriveAtItsMaximumLosesItsOldestToDeferredDeletion) {
  std::vector<model::Uuid> ids;
  for (int i = 0; i < 3; ++i) {
    auto [st, snap] = Take();
    ASSERT_TRUE(st) << st.error().message();
    ids.push_back(snap.id);
  }
  auto [st, fourth] = Take();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(RowIds(), (std::vector<std::string>{tvorm::ToString(ids[1]), tvorm::ToString(ids[2]), tvorm::ToString(fourth.id)}));
  // The folder is moved in the background after the take has returned, so the test polls for it.
  // The wait on the group then lets the rest of that work end before the queue and the metadata
  // are checked.
  ASSERT_TRUE(pellix::testing::Eventually([&] { return !stdfs::exists(SnapDir(ids[0])); }));
  group_.Wait();
  const auto deleted = Deleted();
  ASSERT_EQ(deleted.size(), 1u);
  // The entry's name alone must identify the drive it came from. Shared drives use the prefix
  // "sd_" followed by the drive id; the personal drive test looks for "user_" instead.
  auto name = tvdc::snapshot::ParseDeferredDeletionName(deleted[0]);
  EXPECT_TRUE(name.valid) << deleted[0];
  EXPECT_FALSE(name.personal);
  EXPECT_FALSE(name.marked);
  EXPECT_EQ(name.drive_id, drive_);
  EXPECT_TRUE(deleted[0].starts_with("sd_" + tvorm::ToString(drive_) + "_")) << deleted[0];
  EXPECT_EQ(ReadFile(srv_ + "/.deleted/" + deleted[0] + "/.data/doc.txt"), "version 1");
  if (Image()) {
    EXPECT_TRUE(tavsim::testing::IsSubvolume(srv_ + "/.deleted/" + deleted[0])) << "moved, not copied";
  }
  EXPECT_FALSE(stdfs::exists(srv_ + "/.snapmeta/" + dir_ + "/" + tvorm::ToString(ids[0])));
  // Listed until a clean-up pass has seen it gone.
  EXPECT_EQ(Strings("SELECT id::text FROM shared_drive_snapshot_removals"), std::vector<std::string>{tvorm::ToString(ids[0])});
  auto drive_ph = drivepath::NewPathHelperFromSharedDrive("Team", "/");
  ASSERT_TRUE(drive_ph);
  ASSERT_TRUE(cleaner_->DeleteLegacySDSnapshotResources(drive_, *drive_ph));
  EXPECT_TRUE(Strings("SELECT id::text FROM shared_drive_snapshot_removals").empty());
  EXPECT_EQ(Deleted().size(), 1u);  // nothing more was handed over
}

// Three locked rows fill the maximum of 3, so retention finds no row it may remove for a fourth.
// The take is refused with its own error code, and the count stays at 3.
TEST_P(SnapshotEngineTest, EveryRowLockedRefusesTheTakeAndLeavesNoFolder) {
  for (int i = 0; i < 3; ++i) {
    auto [st, snap] = Take();
    ASSERT_TRUE(st) << st.error().message();
  }
  Exec("UPDATE shared_drive_snapshots SET locked = true");
  auto [st, snap] = Take();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "snapshot retention can't be performed");
  EXPECT_EQ(errors::ToErrCode(st), "E_FAILED_RETENTION_COND");
  EXPECT_FALSE(stdfs::exists(SnapDir(snap.id)));
  EXPECT_EQ(RowIds().size(), 3u);
}

TEST_P(SnapshotEngineTest, DatabaseFailureAfterTheServiceTookHandsTheSnapshotBack) {
  // A row of another drive holds the new id already: the insert fails after the take.
  model::Snapshot s;
  s.id = tvorm::NewUuid();
  Exec("INSERT INTO shared_drive_snapshots (id, created_at, updated_at, name, description, locked, shared_drive_id) "
       "VALUES ($1::uuid, now(), now(), '', '', false, gen_random_uuid())",
       tvorm::ToString(s.id));
  auto core = core::NewDriveSnapshotCore(Deps(), false, drive_, Helper(s.id), s);
  std::vector<pellix::Status> results;
  SnapshotTakeTask t(Base{.logger = pellix::logger::Discard()}, core, nullptr,
                     [&](const pellix::Status& st, const std::vector<model::Snapshot>&) { results.push_back(st); });
  // Run directly, without the scheduler, so the callback has already been called when this
  // returns. The failure must show both in the returned status and in exactly one callback.
  auto st = t.Run();
  ASSERT_FALSE(st);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_FALSE(results[0]);
  EXPECT_FALSE(stdfs::exists(SnapDir(s.id)));
  const auto deleted = Deleted();
  ASSERT_EQ(deleted.size(), 1u);  // handed to deferred deletion
  EXPECT_EQ(ReadFile(srv_ + "/.deleted/" + deleted[0] + "/.data/doc.txt"), "version 1");
  // RowIds filters on this test's drive, and the planted row belongs to a random one. An empty
  // list therefore means that no row was stored for the failed take.
  EXPECT_TRUE(RowIds().empty());
}

TEST_P(SnapshotEngineTest, RestoreReplacesTheContentAndCallsEachHookOnce) {
  auto [st, snap] = Take();
  ASSERT_TRUE(st) << st.error().message();
  // Makes the live drive differ from its snapshot. Afterwards "version 1" in the drive proves the
  // restore, and "version 2" in `.deleted` proves that the replaced content was kept.
  std::ofstream(srv_ + "/" + dir_ + "/.data/doc.txt") << "version 2";
  auto acl = std::make_shared<CountingACL>();
  auto trash = std::make_shared<CountingTrash>();
  auto core = core::NewDriveSnapshotCore(Deps(), false, drive_, Helper(snap.id), OnlyId(snap.id),
                                         core::RestoreHooks{.notifier = nullptr, .acl = acl, .trash = trash});
  std::vector<pellix::Status> results;
  auto t = std::make_shared<SnapshotRestoreTask>(
      Base{.logger = pellix::logger::Discard()}, core, nullptr, nullptr,
      [&](const pellix::Status& r, const std::vector<model::Snapshot>&) { results.push_back(r); }, false);
  ASSERT_TRUE(scheduler_.Execute(tvorm::ToString(drive_), t));  // Btrfs: on this thread
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0]);
  EXPECT_EQ(ReadFile(srv_ + "/" + dir_ + "/.data/doc.txt"), "version 1");
  if (Image()) {
    EXPECT_TRUE(tavsim::testing::IsSubvolume(srv_ + "/" + dir_));
    // WriteError gives 0 when the write worked, and an errno such as EROFS when it did not. A
    // drive restored from a read-only snapshot must not inherit that state.
    EXPECT_EQ(tavsim::testing::WriteError(srv_ + "/" + dir_ + "/.data"), 0) << "the restored drive is writable";
    EXPECT_EQ(tavsim::testing::WriteError(SnapDir(snap.id)), EROFS) << "the snapshot stays read-only";
  }
  const auto replaced = Deleted();
  ASSERT_EQ(replaced.size(), 1u) << "the replaced drive waits in deferred deletion";
  EXPECT_EQ(ReadFile(srv_ + "/.deleted/" + replaced[0] + "/.data/doc.txt"), "version 2");
  ASSERT_EQ(acl->calls.size(), 1u);
  EXPECT_EQ(acl->calls[0], snap.created_at);  // the stored creation time, not the restore's
  ASSERT_EQ(trash->calls.size(), 1u);
  EXPECT_EQ(trash->calls[0], srv_ + "/" + dir_ + "/.trashcan");
}

TEST_P(SnapshotEngineTest, RestoreOfAnotherDrivesSnapshotTouchesNothing) {
  auto [st, snap] = Take();
  ASSERT_TRUE(st) << st.error().message();
  std::ofstream(srv_ + "/" + dir_ + "/.data/doc.txt") << "version 2";
  auto other = tvorm::NewUuid();
  // The paths and the snapshot id are real; only the drive id is wrong. The refusal thus has to
  // come from matching the row against its drive, before any file is touched.
  auto core = core::NewDriveSnapshotCore(Deps(), false, other, Helper(snap.id), OnlyId(snap.id));
  auto r = core->RestoreSnapshot();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "snapshot: not found");
  EXPECT_EQ(ReadFile(srv_ + "/" + dir_ + "/.data/doc.txt"), "version 2");
}

TEST_P(SnapshotEngineTest, DeleteOfASnapshotWaitsWhileItsRowIsHeldForARestore) {
  auto [st, snap] = Take();
  ASSERT_TRUE(st) << st.error().message();
  // The restore's shared row lock, held by another session.
  auto tx = Db()->Begin(kCtx);
  ASSERT_TRUE(tx);
  // In PostgreSQL a FOR SHARE lock lasts until its transaction ends and blocks a DELETE of the row
  // by another session. The delete below can therefore finish only after the commit.
  ASSERT_TRUE(tx->Query("SELECT id FROM shared_drive_snapshots WHERE id = $1::uuid FOR SHARE", tvorm::ToString(snap.id)));
  auto core = core::NewDriveSnapshotCore(Deps(), false, drive_, Helper(snap.id), snap);
  auto deleting = std::async(std::launch::async, [&] { return core->DeleteSnapshot(false, {}); });
  // A timeout is the expected result here: still unfinished after 300 ms, the delete is waiting
  // for the lock. After the commit it gets up to 30 seconds to finish.
  EXPECT_EQ(deleting.wait_for(300ms), std::future_status::timeout);
  ASSERT_TRUE(tx->Commit());
  ASSERT_EQ(deleting.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(deleting.get());
  EXPECT_TRUE(RowIds().empty());
}

TEST_P(SnapshotEngineTest, DeletesRespectLocksAndListTheirRemovals) {
  std::vector<model::Uuid> ids;
  for (int i = 0; i < 3; ++i) {
    auto [st, snap] = Take();
    ASSERT_TRUE(st) << st.error().message();
    ids.push_back(snap.id);
  }
  Exec("UPDATE shared_drive_snapshots SET locked = true WHERE id = $1::uuid", tvorm::ToString(ids[0]));
  // The first argument of the delete calls says whether locked rows may go too. With false, a
  // locked row does not match, so the call reports "not found" although the row exists.
  auto single = core::NewDriveSnapshotCore(Deps(), false, drive_, Helper(ids[0]), OnlyId(ids[0]));
  auto refused = single->DeleteSnapshot(false, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "snapshot with cond: not found");
  // Without a snapshot the core works on the whole drive. Its list starts empty and afterwards
  // holds what was deleted: two of the three, as ids[0] is locked. The later call with true takes
  // the last one, which makes three entries in `.deleted`.
  auto unlocked = core::NewDriveSnapshotCore(Deps(), false, drive_, Helper(ids[0]), std::nullopt);
  EXPECT_TRUE(unlocked->Snapshots().empty());
  ASSERT_TRUE(unlocked->DeleteSnapshots(false));
  EXPECT_EQ(unlocked->Snapshots().size(), 2u);
  EXPECT_EQ(RowIds(), std::vector<std::string>{tvorm::ToString(ids[0])});
  auto all = core::NewDriveSnapshotCore(Deps(), false, drive_, Helper(ids[0]), std::nullopt);
  ASSERT_TRUE(all->DeleteSnapshots(true));
  EXPECT_TRUE(RowIds().empty());
  group_.Wait();
  for (const auto& id : ids) EXPECT_FALSE(stdfs::exists(SnapDir(id))) << tvorm::ToString(id);
  EXPECT_EQ(Deleted().size(), 3u);
}


TEST_P(SnapshotEngineTest, TakeTheServiceNeverAnswersTimesOutAndKeepsItsID) {
  // A service that takes the connection and never answers.
  const std::string sock = Sim()->dir() + "/silent-" + tvorm::ToString(drive_).substr(0, 8) + ".sock";
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", sock.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  std::atomic<bool> done{false};
  std::thread acceptor([&] {
    // Accepted connections are kept open until the end. Closing one would let the client see the
    // connection end at once, and the call would fail for that reason and not by timing out.
    std::vector<int> held;
    while (!done) {
      pollfd p{fd, POLLIN, 0};
      // Waits at most 50 ms at a time so that the loop notices `done` soon. A plain blocking
      // accept would keep the thread, and the join, waiting for a client that may never come.
      if (::poll(&p, 1, 50) > 0) held.push_back(::accept(fd, nullptr, nullptr));
    }
    for (int h : held) ::close(h);
  });
  // Covers the assertions below, which return from the test early: a std::thread destroyed while
  // still joinable ends the whole process. Setting `done` first lets the loop finish.
  pellix::testing::JoinGuard join(acceptor, [&] { done = true; });
  auto [silent, st] = drive_config::client::NewClient("unix", sock);
  ASSERT_TRUE(st) << st.error().message();
  auto deps = Deps();
  deps.tvdc = silent;
  // Keeps the test short; the service never answers, so any limit would run out.
  deps.take_timeout = 300ms;
  model::Snapshot s;
  s.id = tvorm::NewUuid();
  auto core = core::NewDriveSnapshotCore(deps, false, drive_, Helper(s.id), s);
  auto made = core->AddTVDCSnapshot();
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message(), "snapshot operation timeout");
  EXPECT_EQ(errors::ToErrCode(&made.error()), "E_SNAPSHOT_TIMEOUT");
  // The caller has given up, but the service may still make the snapshot later. Its id is
  // therefore listed for removal, so that a later clean-up can look for it. The entry may come
  // after the call has returned, hence the polling.
  ASSERT_TRUE(pellix::testing::Eventually(
      [&] { return Strings("SELECT id::text FROM shared_drive_snapshot_removals") == std::vector<std::string>{tvorm::ToString(s.id)}; }));
  EXPECT_TRUE(RowIds().empty());
  group_.Stop();  // ends the call still waiting for the service
  done = true;
  acceptor.join();
  ::close(fd);
}

TEST_P(SnapshotEngineTest, PersonalDriveTakeAndRetentionKeepLockedSnapshots) {
  ASSERT_TRUE(client_->DriveCreate(kCtx, srv_ + "/homes/" + user_, "drive", "drive"));
  stdfs::create_directories(srv_ + "/homes/" + user_ + "/.data");
  std::ofstream(srv_ + "/homes/" + user_ + "/.data/mine.txt") << "mine";
  Exec("INSERT INTO personal_drive_snapshot_settings (id, created_at, updated_at, schedule_interval, schedule_weekdays, "
       "schedule_monthdays, schedule_first_run_time, schedule_last_run_time, schedule_enable, paused, max_snapshots, user_id) "
       "VALUES (gen_random_uuid(), now(), now(), 0, '', '', '', '', false, false, 2, $1::uuid)",
       tvorm::ToString(user_id_));
  // Each take runs on this thread and has no callback, so its status comes straight from Run. The
  // id is returned as well, as the checks need it for paths and rows.
  auto take = [&]() -> std::pair<pellix::Status, model::Uuid> {
    model::Snapshot s;
    s.id = tvorm::NewUuid();
    auto ph = drivepath::NewPathHelperFromMyDriveSnapshot(user_, tvorm::ToString(s.id), "/");
    EXPECT_TRUE(ph) << ph.error().message();
    auto core = core::NewDriveSnapshotCore(Deps(), true, user_id_, *ph, s);
    SnapshotTakeTask t(Base{.logger = pellix::logger::Discard()}, core, nullptr, nullptr);
    return {t.Run(), s.id};
  };
  auto [first_st, first] = take();
  ASSERT_TRUE(first_st) << first_st.error().message();
  const std::string snap = srv_ + "/.snapshot/homes/" + user_ + "/" + tvorm::ToString(first);
  EXPECT_EQ(ReadFile(snap + "/.data/mine.txt"), "mine");
  EXPECT_TRUE(stdfs::exists(srv_ + "/.snapmeta/homes/" + user_ + "/" + tvorm::ToString(first) + "/meta.json"));
  Exec("UPDATE personal_drive_snapshots SET locked = true WHERE id = $1::uuid", tvorm::ToString(first));
  auto [second_st, second] = take();
  ASSERT_TRUE(second_st) << second_st.error().message();
  auto [third_st, third] = take();  // the unlocked one goes, the locked one stays
  ASSERT_TRUE(third_st) << third_st.error().message();
  // The maximum is 2 and the oldest row is locked, so the third take removes the second snapshot.
  // Going by age alone would have removed the first.
  EXPECT_EQ(Strings("SELECT id::text FROM personal_drive_snapshots WHERE user_id = '" + tvorm::ToString(user_id_) +
                    "' ORDER BY created_at"),
            (std::vector<std::string>{tvorm::ToString(first), tvorm::ToString(third)}));
  group_.Wait();
  EXPECT_FALSE(stdfs::exists(srv_ + "/.snapshot/homes/" + user_ + "/" + tvorm::ToString(second)));
  bool named = false;
  for (const auto& d : Deleted()) named = named || d.starts_with("user_" + tvorm::ToString(user_id_) + "_");
  EXPECT_TRUE(named);
  // Now both rows are locked and the maximum is reached, so the next take has nothing to remove
  // and must be refused, as for a shared drive.
  Exec("UPDATE personal_drive_snapshots SET locked = true");
  auto [full_st, full] = take();
  ASSERT_FALSE(full_st);
  EXPECT_EQ(full_st.error().message(), "snapshot retention can't be performed");
}

TEST_P(SnapshotEngineTest, MetadataIsNeverWrittenThroughAPlantedLink) {
  model::Snapshot s;
  s.id = tvorm::NewUuid();
  s.created_at = tvorm::Now();
  const std::string outside = Sim()->dir() + "/outside-" + tvorm::ToString(s.id).substr(0, 8);
  stdfs::create_directories(outside);
  stdfs::create_directories(srv_ + "/.snapmeta");
  // The link stands where the drive's metadata folder should be and leads outside the service
  // folder. Creating the snapshot's folder through it would leave something in `outside`, which
  // must stay empty.
  stdfs::create_directory_symlink(outside, srv_ + "/.snapmeta/" + dir_);
  auto core = core::NewDriveSnapshotCore(Deps(), false, drive_, Helper(s.id), s);
  auto st = core->WriteSnapshotMetadata();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("create snapshot metadata dir err")) << st.error().message();
  EXPECT_TRUE(stdfs::is_empty(outside));
  // Removing a symbolic link leaves its target alone, so `outside` is still there for the second
  // half.
  stdfs::remove(srv_ + "/.snapmeta/" + dir_);
  // A link planted as the file itself is replaced, not written through.
  stdfs::create_directories(srv_ + "/.snapmeta/" + dir_ + "/" + tvorm::ToString(s.id));
  // The target does not exist yet. Opening the link for writing would create it, so its absence
  // afterwards shows that the file was put in place of the link.
  stdfs::create_symlink(outside + "/target", srv_ + "/.snapmeta/" + dir_ + "/" + tvorm::ToString(s.id) + "/meta.json");
  ASSERT_TRUE(core->WriteSnapshotMetadata());
  EXPECT_FALSE(stdfs::exists(outside + "/target"));
  EXPECT_FALSE(stdfs::is_symlink(srv_ + "/.snapmeta/" + dir_ + "/" + tvorm::ToString(s.id) + "/meta.json"));
}

// Holds the restore inside the core (the ACL hook runs after the service restored) until
// the test lets it go.
class GateACL final : public core::ACLRestoreHook {
 public:
  // Both promises can be set only once, so one gate serves one restore: a second call of the hook
  // would throw at `entered`. The test waits on `entered` and then sets `release`.
  std::promise<void> entered;
  std::promise<void> release;
  pellix::Status PostSnapshotRestore(const pellix::Context&, const model::Uuid&, model::Time) override {
    entered.set_value();
    release.get_future().wait();
    return pellix::Ok();
  }
};

// Writes each call as a short text, so that the whole sequence can be compared as one list. The
// restore runs on another thread, so each access to the list takes the mutex, the test's own read
// included.
class RecordingNotifier final : public core::RestoreNotifier {
 public:
  std::mutex mu;
  std::vector<std::string> events;
  void RestoreTrigger(bool started) override {
    std::lock_guard lock(mu);
    events.push_back(started ? "trigger on" : "trigger off");
  }
  void Progress(const core::RestoreDrive&, int total, int remaining, double percent) override {
    std::lock_guard lock(mu);
    // The percentage is rounded to a whole number: a total of 3 with 2 remaining at 25.0 percent
    // becomes "3 2 25".
    events.push_back(fmt::format("{} {} {:.0f}", total, remaining, percent));
  }
  void Deletion(const core::RestoreDrive&, int succeeded, int failed) override {
    std::lock_guard lock(mu);
    events.push_back(fmt::format("deleted {} failed {}", succeeded, failed));
  }
};

// The suite's fixture on the ZFS console's pool.
class SnapshotEngineZfsTest : public SnapshotEngineTest {};

TEST_P(SnapshotEngineZfsTest, ZfsRestoreDeletesNewerSnapshotsWithProgressAndHoldsTheSystem) {
  // A separate scheduler with the ZFS rules: the restore runs in the background, and while it runs
  // no restore of any other drive is accepted. The takes still go through the fixture's scheduler.
  Scheduler zfs(SchedulerConfig::ForFileSystem("ZFS"));
  // Raised from 3 so that retention does not remove the first of the four snapshots, which is the
  // one to be restored.
  SetMax(10);
  std::vector<model::Snapshot> snaps;
  for (int i = 0; i < 4; ++i) {
    auto [st, snap] = Take();
    ASSERT_TRUE(st) << st.error().message();
    snaps.push_back(snap);
  }
  auto acl = std::make_shared<GateACL>();
  auto notifier = std::make_shared<RecordingNotifier>();
  auto core = core::NewDriveSnapshotCore(Deps(), false, drive_, Helper(snaps[0].id), OnlyId(snaps[0].id),
                                         core::RestoreHooks{.notifier = notifier, .acl = acl, .trash = nullptr});
  auto done = std::make_shared<std::promise<pellix::Status>>();
  auto restore = std::make_shared<SnapshotRestoreTask>(
      Base{.logger = pellix::logger::Discard()}, core, nullptr, nullptr,
      [done](const pellix::Status& st, const std::vector<model::Snapshot>&) { done->set_value(st); }, true);
  auto f = done->get_future();
  ASSERT_TRUE(zfs.Execute(tvorm::ToString(drive_), restore));  // in the background
  auto entered = acl->entered.get_future();
  // Waits up to 600 times 100 ms, about a minute, for the restore to reach the hook. Each round
  // also checks the result, so a restore that fails before the hook is reported at once with its
  // own error.
  for (int i = 0; i < 600 && entered.wait_for(100ms) != std::future_status::ready; ++i) {
    ASSERT_NE(f.wait_for(0s), std::future_status::ready) << "restore ended early: " << f.get().error().message();
  }
  ASSERT_EQ(entered.wait_for(0s), std::future_status::ready);

  // A restore of another drive meanwhile is refused, and the owner is known.
  auto other = core::NewDriveSnapshotCore(Deps(), false, tvorm::NewUuid(), Helper(snaps[0].id), OnlyId(snaps[0].id));
  int other_calls = 0;
  auto second = std::make_shared<SnapshotRestoreTask>(
      Base{.logger = pellix::logger::Discard()}, other, nullptr, nullptr,
      [&](const pellix::Status&, const std::vector<model::Snapshot>&) { ++other_calls; }, true);
  // Offered under a different key, so this is not the refusal of a second task for one drive: a
  // running ZFS restore shuts out the others as well.
  auto refused = zfs.Execute("another-drive", second);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "concurrent snapshot operation");
  auto owner = zfs.GetGlobalExclusiveOwnerTask(TaskType::kSnapshotRestore);
  ASSERT_TRUE(owner) << owner.error().message();
  EXPECT_EQ(owner->key, tvorm::ToString(drive_));
  EXPECT_EQ(owner->task.get(), restore.get());
  // Four snapshots were taken and the oldest is being restored, so the three newer ones are to be
  // deleted.
  EXPECT_EQ(restore->GetTotalDeleteSnapshotCount(), 3);

  acl->release.set_value();
  ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(f.get());
  zfs.Stop();
  EXPECT_EQ(other_calls, 0);
  for (int i = 1; i < 4; ++i) EXPECT_FALSE(stdfs::exists(SnapDir(snaps[static_cast<std::size_t>(i)].id)));
  EXPECT_EQ(RowIds(), std::vector<std::string>{tvorm::ToString(snaps[0].id)});
  std::lock_guard lock(notifier->mu);
  // The percentages count four equal steps, three deletions and the restore itself, so each is
  // worth 25. After the last deletion 0 remain at 75 percent, and only the end of the restore
  // brings 100. The two trigger events enclose everything.
  EXPECT_EQ(notifier->events, (std::vector<std::string>{"trigger on", "3 3 0", "3 2 25", "3 1 50", "3 0 75",
                                                        "deleted 3 failed 0", "3 0 100", "trigger off"}));
}


TEST_P(SnapshotEngineTest, SecondTakeOfADriveWhileTheFirstRunsIsRefused) {
  // The delay keeps the first take running for 1.5 seconds, long enough for the second to be
  // offered while the drive is busy.
  Fault({{"op", "OP_DRIVE_SNAPSHOT_TAKE"}, {"delayMs", 1500}});
  const auto before = Requests();
  auto first = std::async(std::launch::async, [&] { return Take(); });
  ASSERT_TRUE(pellix::testing::Eventually([&] { return Requests() > before; }));  // the first is with the service
  model::Snapshot s;
  s.id = tvorm::NewUuid();
  auto core = core::NewDriveSnapshotCore(Deps(), false, drive_, Helper(s.id), s);
  int calls = 0;
  auto second = std::make_shared<SnapshotTakeTask>(Base{.logger = pellix::logger::Discard()}, core, nullptr,
                                                   [&](const pellix::Status&, const std::vector<model::Snapshot>&) { ++calls; });
  // Uses the same key as the running take. Execute is called directly because Take() would retry
  // on this very error and hide the refusal.
  auto refused = scheduler_.Execute(tvorm::ToString(drive_), second);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "concurrent snapshot operation");
  EXPECT_TRUE(pellix::Is(refused.error(), errors::kErrConcurrent));
  auto [st, snap] = first.get();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(calls, 0) << "a refused task never calls back";
  EXPECT_FALSE(stdfs::exists(SnapDir(s.id)));
  EXPECT_EQ(RowIds(), std::vector<std::string>{tvorm::ToString(snap.id)});
}

TEST_P(SnapshotEngineTest, DeleteOfTheSnapshotBeingRestoredWaitsForTheRestore) {
  auto [st, snap] = Take();
  ASSERT_TRUE(st) << st.error().message();
  std::ofstream(srv_ + "/" + dir_ + "/.data/doc.txt") << "version 2";
  // The service takes a while over the restore, with the snapshot's row held meanwhile.
  Fault({{"op", "OP_DRIVE_SNAPSHOT_RESTORE"}, {"delayMs", 1000}});
  auto restore = core::NewDriveSnapshotCore(Deps(), false, drive_, Helper(snap.id), OnlyId(snap.id));
  const auto before = Requests();
  auto restoring = std::async(std::launch::async, [&] { return restore->RestoreSnapshot(); });
  // The delete may start only when the restore is with the service and holds the row. Started
  // sooner, it could remove the row first and leave the restore nothing to find.
  ASSERT_TRUE(pellix::testing::Eventually([&] { return Requests() > before; }));
  auto remove = core::NewDriveSnapshotCore(Deps(), false, drive_, Helper(snap.id), snap);
  auto deleting = std::async(std::launch::async, [&] { return remove->DeleteSnapshot(false, {}); });
  // The 300 ms end well within the 1000 ms the service needs for the restore, so a delete that is
  // still running is a waiting one.
  EXPECT_EQ(deleting.wait_for(300ms), std::future_status::timeout) << "the delete waits for the restore";
  ASSERT_EQ(restoring.wait_for(30s), std::future_status::ready);
  auto restored = restoring.get();
  EXPECT_TRUE(restored) << restored.error().message();
  ASSERT_EQ(deleting.wait_for(30s), std::future_status::ready);
  auto deleted = deleting.get();
  EXPECT_TRUE(deleted) << deleted.error().message();
  EXPECT_EQ(ReadFile(srv_ + "/" + dir_ + "/.data/doc.txt"), "version 1") << "restored from the whole snapshot";
  EXPECT_TRUE(RowIds().empty());
  group_.Wait();
  EXPECT_TRUE(pellix::testing::Eventually([&] { return !stdfs::exists(SnapDir(snap.id)); }));
}

TEST_P(SnapshotEngineTest, RowsDeletedWithPsqlComeBackFromRecovery) {
  std::vector<model::Snapshot> snaps;
  for (int i = 0; i < 3; ++i) {
    auto [st, snap] = Take();
    ASSERT_TRUE(st) << st.error().message();
    snaps.push_back(snap);
  }
  auto psql = [&](const std::string& sql) {
    // ON_ERROR_STOP makes psql exit with an error when a statement fails, and -X keeps the user's
    // own start-up file out of it. Statements given in one -c string run as a single transaction,
    // so they take effect together or not at all.
    pellix::process::Command cmd{.name = "psql", .args = {"-X", "-q", "-v", "ON_ERROR_STOP=1", "-d", Dsn(), "-c", sql}};
    auto out = pellix::process::RunCombined(kCtx, cmd);
    ASSERT_TRUE(out) << out.error().message();
  };
  // The settings go as well as the rows, so this first recovery also has to create a setting for
  // the drive. Folders and metadata files stay and are all it can work from.
  psql("DELETE FROM shared_drive_snapshots; DELETE FROM shared_drive_snapshot_settings");
  core::SnapshotsRecoverCore recovery(core::RecoveryDeps{.db = Db(), .logger = pellix::logger::Discard(), .cleaner = cleaner_},
                                      false, pool_);
  auto mismatches = recovery.RecoverSnapshots();
  ASSERT_TRUE(mismatches) << mismatches.error().message();
  EXPECT_TRUE(mismatches->empty());
  std::vector<std::string> want;
  for (const auto& s : snaps) want.push_back(tvorm::ToString(s.id));
  EXPECT_EQ(RowIds(), want) << "every folder has its row again, in the order taken";
  // DISTINCT folds equal texts into one, so a single result means that every recovered row has
  // this description.
  EXPECT_EQ(Strings("SELECT DISTINCT description FROM shared_drive_snapshots"),
            std::vector<std::string>{"Recovered from the Previous System"});
  // The recovered rows carry the times the metadata kept.
  EXPECT_EQ(Strings("SELECT to_char(created_at AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS') FROM shared_drive_snapshots "
                    "WHERE id = '" + want[0] + "'"),
            std::vector<std::string>{model::FormatRFC3339(snaps[0].created_at).substr(0, 19)});
  // A default setting: the recovered count and ten more.
  EXPECT_EQ(Strings("SELECT max_snapshots::text FROM shared_drive_snapshot_settings WHERE shared_drive_id = '" +
                    tvorm::ToString(drive_) + "'"),
            std::vector<std::string>{"13"});

  // Gone again, under a kept maximum of 2: the rows come back, the oldest is reported.
  psql("DELETE FROM shared_drive_snapshots; UPDATE shared_drive_snapshot_settings SET max_snapshots = 2");
  auto over = recovery.RecoverSnapshots();
  ASSERT_TRUE(over) << over.error().message();
  // Three snapshots under a maximum of 2 leave one too many, and the report names the oldest,
  // snaps[0]. The caller only learns of it: rows and folders all stay.
  ASSERT_EQ(over->size(), 1u);
  EXPECT_EQ((*over)[0].drive_id, drive_);
  EXPECT_EQ((*over)[0].drive_name, "Team");
  ASSERT_EQ((*over)[0].snapshots.size(), 1u);
  EXPECT_EQ((*over)[0].snapshots[0].id, snaps[0].id);
  EXPECT_EQ(RowIds(), want) << "nothing is deleted for a drive over its maximum";
  for (const auto& s : snaps) EXPECT_TRUE(stdfs::exists(SnapDir(s.id)));
}

// Tests defined on the base fixture are not inherited, so p3 runs only the ZFS test. As a suite of
// its own it also starts its own simulator.
INSTANTIATE_TEST_SUITE_P(ZfsConsole, SnapshotEngineZfsTest, ::testing::Values("p3"),
                         [](const ::testing::TestParamInfo<std::string>&) { return std::string("Zpool"); });
INSTANTIATE_TEST_SUITE_P(Pools, SnapshotEngineTest, ::testing::Values("p1", "p2"),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           // Turns the pool id into a readable ending for the test name, such as
                           // "BtrfsImage" for p2. GoogleTest needs these endings to be unique
                           // within the suite.
                           return info.param == "p1" ? std::string("Folder") : std::string("BtrfsImage");
                         });

}  // namespace
}  // namespace tavix::snapshot::task
