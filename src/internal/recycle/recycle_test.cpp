/*
 * Exercises the recycle bin's switches, permission migration, failure rows, notices and retry
 * passes against a real database and real folders under a temporary host root. Most tests insert a
 * drive row, lay out its folder, call the manager or a migrator, then compare folder modes,
 * failure rows, events and error reports. The clock is a fixture field that tests move by hand, so
 * the 24 hour limit is reached without waiting. The retry tests call single passes on a migrator
 * directly, while the switch tests add a simulated configuration service whose journal shows what
 * was sent to it.
 */
#include "internal/recycle/recycle.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/model/modeltest/modeltest.h"
#include "internal/recycle/migrator.h"
#include "internal/tvpath/drivepath.h"
#include "internal/tvpath/servicepath.h"
#include "pellix/testing/temp_dir.h"
#include "pkg/analytics/analytics.h"
#include "pkg/tvorm/orm.h"
#include "sim/testing/sim.h"
#include "tavix-drive-config/client/client.h"

namespace tavix::recycle {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

const model::Uuid kAdmin = tvorm::NewUuid();

// Collects failure reports in memory. Both entry points end in the same list, and SendError drops
// its first argument, so a test sees the message alone whichever one the code calls.
struct Reports final : pkg::analytics::ErrorSender {
  std::mutex mu;
  std::vector<std::string> lines;
  void SendError(std::string_view, std::string_view m) override { SendGeneralError(m); }
  void SendGeneralError(std::string_view m) override {
    std::lock_guard l(mu);
    lines.emplace_back(m);
  }
};

// The mode is set by chmod after creation, because create_directories applies the process umask
// and leaves a folder that already exists as it is. A failed assertion here returns from this
// helper only; the test body goes on.
void MakeDir(const std::string& p, mode_t mode) {
  fs::create_directories(p);
  ASSERT_EQ(::chmod(p.c_str(), mode), 0) << p;
}

// Uses lstat, so a link as the last path component is reported as itself and never as its target.
// A path that cannot be read gives 07777, a value no test expects, so a missing folder shows up as
// a mismatch.
mode_t ModeOf(const std::string& p) {
  struct stat st{};
  if (::lstat(p.c_str(), &st) != 0) return 07777;
  return st.st_mode & 07777;
}

// Shared ground for the tests: emptied tables, one administrator, a temporary host root, and
// collectors for log lines, error reports and events.
class RecycleTest : public model::modeltest::MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    Exec("DELETE FROM samba_recycle_migration_failures");
    Exec("DELETE FROM shared_drives");
    Exec("DELETE FROM services");
    Exec("DELETE FROM users");
    Exec("DELETE FROM policies");
    Exec("DELETE FROM groups_users");
    // Makes kAdmin the one member of the manager group, which is where the notices find their
    // recipients; the expected events carry this id.
    Exec("INSERT INTO groups_users (group_id, user_id) VALUES ($1, $2)", tvorm::ToString(model::kManagerGroupID),
         tvorm::ToString(kAdmin));
    // The host root is process-wide state: drive paths built from here on lie below the temporary
    // folder. TearDown sets it back to "/" so that later tests do not inherit a folder that is
    // gone.
    tvpath::SetHostRoot(tmp_.path().string());
    lines_ = std::make_shared<pellix::logger::MemoryWriter>();
    reports_ = std::make_shared<Reports>();
  }
  void TearDown() override {
    // The manager's callbacks capture the fixture, so its loop has to end while the fixture's
    // members still exist.
    if (m_) m_->Stop();
    tvpath::SetHostRoot("/");
  }

  // Makes a manager for one storage stack and keeps it in m_, replacing an earlier one; events and
  // reports collected so far stay. The clock callback reads now_ at each call, so assigning now_
  // moves the time of a manager that is already built.
  std::shared_ptr<Manager> Build(std::string fs_type, std::shared_ptr<drive_config::client::Client> tvdc = nullptr) {
    Deps d{.log = pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, lines_),
           .db = Db(),
           .tvdc = std::move(tvdc),
           .notify =
               [this](std::vector<notification::event::Event> events) {
                 std::lock_guard l(mu_);
                 for (auto& e : events) {
                   std::string to;
                   // Recipient ids are joined without a separator. With the single administrator
                   // an entry reads as the event name, a space and that one id.
                   for (auto& id : e.To()) to += id;
                   events_.push_back(e.Name() + " " + to);
                 }
               },
           .analytics = reports_,
           .interval = 1h,
           .file_system = [fs_type] { return fs_type; },
           .now = [this] { return now_; }};
    m_ = New(std::move(d));
    return m_;
  }

  // A shared drive row and its folder (with a trash folder of mode 0700 unless told).
  model::Uuid Shared(const std::string& name, bool recycle_on = false, bool nfs_isolated = false) {
    // Writes the database row alone and returns its new id. A test that needs the folder creates
    // it at SharedDir(name), which uses the same pool1 as the row.
    auto id = tvorm::NewUuid();
    Exec("INSERT INTO shared_drives (id, quota, storage_pool_id, type, name, samba_recycle_enabled, nfs_isolated) "
         "VALUES ($1, -1, 'pool1', 'shared', $2, $3, $4)",
         tvorm::ToString(id), name, recycle_on, nfs_isolated);
    return id;
  }
  std::string SharedDir(const std::string& name) { return tvpath::NewSharedDrivePath("pool1", name)->String(); }
  void Mkdir(const std::string& p, mode_t mode) { MakeDir(p, mode); }
  std::vector<std::string> Events() {
    std::lock_guard l(mu_);
    return events_;
  }
  std::vector<std::string> FailureRows() {
    // Drive ids are random, so the order between several rows differs from run to run. Tests
    // therefore compare full contents when one row is left and just the number when there are
    // more.
    return Strings("SELECT drive_type || ' ' || drive_id::text FROM samba_recycle_migration_failures ORDER BY drive_id");
  }
  bool Logged(std::string_view text) {
    for (const auto& l : lines_->Lines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

  pellix::testing::TempDir tmp_;
  std::shared_ptr<pellix::logger::MemoryWriter> lines_;
  std::shared_ptr<Reports> reports_;
  std::shared_ptr<Manager> m_;
  std::mutex mu_;
  std::vector<std::string> events_;
  // The cast brings the system clock to the precision of model::Time, the type in which times are
  // handed to the migration and compared with stored rows.
  model::Time now_ = std::chrono::time_point_cast<model::Time::duration>(std::chrono::system_clock::now());
  pellix::Context ctx_ = pellix::Context::Background();
};

// What one migration does to a drive folder laid out in a given way.
TEST_F(RecycleTest, MigrationBringsTheTrashFoldersToTheirModes) {
  // Paths in modes are relative to the drive folder and may climb out of it, as "../elsewhere"
  // does to look at a link's target. Failure_row tells whether the attempt must leave a row for
  // this drive.
  struct Case {
    std::string name;
    std::string fs_type;
    std::function<void(RecycleTest&, const std::string& dir)> layout;
    bool ok;
    std::map<std::string, mode_t> modes;  // relative path -> mode after
    bool failure_row;
  } cases[] = {
      {"zfs plain", "ZFS",
       [](RecycleTest&, const std::string& d) {
         MakeDir(d + "/.data", 0755);
         MakeDir(d + "/.trashcan", 0700);
       },
       true, {{".trashcan", 0770}}, false},
      {"zfs missing trash", "ZFS", [](RecycleTest&, const std::string& d) { MakeDir(d + "/.data", 0755); }, true, {}, false},
      {"zfs locked (no data folder)", "ZFS", [](RecycleTest&, const std::string& d) { MakeDir(d + "/.trashcan", 0700); },
       true, {{".trashcan", 0700}}, false},
      {"btrfs plain", "Btrfs",
       [](RecycleTest&, const std::string& d) {
         MakeDir(d + "/.data", 0755);
         MakeDir(d + "/.trashcan", 0755);
       },
       true, {{".trashcan", 0770}}, false},
      {"btrfs encrypted unlocked", "Btrfs",
       [](RecycleTest&, const std::string& d) {
         MakeDir(d + "/.data", 0755);
         MakeDir(d + "/.encrypted", 0700);
         MakeDir(d + "/.unencrypted", 0700);
         MakeDir(d + "/.trashcan", 0700);
       },
       true, {{".encrypted", 0770}, {".unencrypted", 0770}, {".trashcan", 0770}}, false},
      {"btrfs encrypted locked", "Btrfs",
       [](RecycleTest&, const std::string& d) {
         // The layout differs from the unlocked one in the mode of .data alone: 0 marks the drive
         // as locked. The three folders must then keep 0700, and .unencrypted/.data, which the
         // layout does not create, must appear with mode 0 as the placeholder made by the
         // migration.
         MakeDir(d + "/.data", 0);
         MakeDir(d + "/.encrypted", 0700);
         MakeDir(d + "/.unencrypted", 0700);
         MakeDir(d + "/.trashcan", 0700);
       },
       true, {{".encrypted", 0700}, {".unencrypted", 0700}, {".trashcan", 0700}, {".unencrypted/.data", 0}}, false},
      {"trash replaced by a link", "Btrfs",
       [](RecycleTest&, const std::string& d) {
         MakeDir(d + "/.data", 0755);
         // A sibling of the drive folder, shared by the link cases; MakeDir puts it back to 0700
         // each time. The link text is resolved from the drive folder, so it reaches this same
         // directory, and a migration that followed the link would turn 0700 into 0770 here.
         MakeDir(d + "/../elsewhere", 0700);
         fs::create_directory_symlink("../elsewhere", d + "/.trashcan");
       },
       false, {{"../elsewhere", 0700}}, true},
      {"zfs trash replaced by a link", "ZFS",
       [](RecycleTest&, const std::string& d) {
         MakeDir(d + "/.data", 0755);
         MakeDir(d + "/../elsewhere", 0700);
         fs::create_directory_symlink("../elsewhere", d + "/.trashcan");
       },
       false, {{"../elsewhere", 0700}}, true},
      {"encryption folder replaced by a link", "Btrfs",
       [](RecycleTest&, const std::string& d) {
         // Has no .trashcan at all, so the failure can come only from the linked .encrypted
         // folder.
         MakeDir(d + "/.data", 0755);
         MakeDir(d + "/.unencrypted", 0700);
         MakeDir(d + "/../elsewhere", 0700);
         fs::create_directory_symlink("../elsewhere", d + "/.encrypted");
       },
       false, {{"../elsewhere", 0700}}, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Build(c.fs_type);
    std::string name = "drive" + std::to_string(n++);
    auto id = Shared(name, true);
    std::string dir = SharedDir(name);
    // The drive folder must exist before the layout runs, because paths such as dir/../elsewhere
    // resolve through it.
    fs::create_directories(dir);
    c.layout(*this, dir);
    auto st = m_->Migrate(ctx_, id, kDriveTypeShared, kTriggerOnPoolReady);
    EXPECT_EQ(bool(st), c.ok) << (st ? "" : st.error().message());
    for (const auto& [rel, mode] : c.modes) EXPECT_EQ(ModeOf(dir + "/" + rel), mode) << rel;
    // Counted for this drive alone, since rows left by earlier failing cases are still in the
    // table.
    auto rows = Strings("SELECT count(*)::text FROM samba_recycle_migration_failures WHERE drive_id = '" +
                        tvorm::ToString(id) + "'");
    EXPECT_EQ(rows, std::vector<std::string>{c.failure_row ? "1" : "0"});
    if (!c.ok) {
      EXPECT_THAT(st.error().message(), HasSubstr("chmod path: " + dir));
    }
    m_->Stop();
  }
}

TEST_F(RecycleTest, UnknownStackAndUnresolvedDrivesRecordNothing) {
  // An unsupported file system is refused with an error, but it is not a failed attempt on a
  // drive: the checks at the end find neither a failure row nor a report from it.
  Build("ext4");
  auto id = Shared("a", true);
  auto st = m_->Migrate(ctx_, id, kDriveTypeShared, kTriggerOnPoolReady);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "unknown file system type: ext4");
  Build("ZFS");
  // NFS-isolated, absent, and a storage profile nobody holds: nothing to do.
  auto nfs = Shared("nfs", true, true);
  EXPECT_TRUE(m_->Migrate(ctx_, nfs, kDriveTypeShared, kTriggerOnPoolReady));
  EXPECT_TRUE(m_->Migrate(ctx_, tvorm::NewUuid(), kDriveTypeShared, kTriggerOnPoolReady));
  // The profile exists, yet no user has it as applied_policy_id, so there is no user name from
  // which a personal drive path could be built.
  auto policy = tvorm::NewUuid();
  Exec("INSERT INTO policies (id, storage_pool_id) VALUES ($1, 'pool1')", tvorm::ToString(policy));
  EXPECT_TRUE(m_->Migrate(ctx_, policy, kDriveTypePersonal, kTriggerOnPoolReady));
  EXPECT_TRUE(FailureRows().empty());
  EXPECT_TRUE(reports_->lines.empty());
}

// A personal drive is keyed by its owner's applied storage profile, not by the user id. Finding it
// from a path therefore goes from the folder name "ann" to the user and on to the profile.
TEST_F(RecycleTest, PersonalDrivesAreFoundThroughTheirStorageProfile) {
  Build("ZFS");
  auto policy = tvorm::NewUuid();
  Exec("INSERT INTO policies (id, storage_pool_id) VALUES ($1, 'pool1')", tvorm::ToString(policy));
  Exec("INSERT INTO users (id, username, applied_policy_id) VALUES ($1, 'ann', $2)", tvorm::ToString(tvorm::NewUuid()),
       tvorm::ToString(policy));
  std::string dir = tvpath::NewPersonalDrivePath("pool1", "ann")->String();
  Mkdir(dir + "/.data", 0755);
  Mkdir(dir + "/.trashcan", 0700);
  // The docs folder is never created: the path serves to tell which drive is meant, and the
  // migration then works on that drive's top folder.
  ASSERT_TRUE(m_->MigrateByPath(ctx_, dir + "/.data/docs", kTriggerSnapshotRestore));
  EXPECT_EQ(ModeOf(dir + "/.trashcan"), 0770);
  // Paths in no drive, or of drives that are not there, are no error.
  EXPECT_TRUE(m_->MigrateByPath(ctx_, "/etc/passwd", kTriggerUnlockDrive));
  EXPECT_TRUE(m_->MigrateByPath(ctx_, tvpath::NewPersonalDrivePath("pool1", "bob")->String() + "/.data", kTriggerUnlockDrive));
}

TEST_F(RecycleTest, FailuresKeepTheirFirstTimeAndTellAdministratorsOncePerRun) {
  Build("Btrfs");
  auto on = Shared("on", true);
  auto off = Shared("off", false);
  for (const auto& name : {"on", "off"}) {
    std::string dir = SharedDir(name);
    Mkdir(dir + "/.data", 0755);
    // Each drive gets its own link target, so the two failures do not depend on each other.
    Mkdir(dir + "/../t-" + std::string(name), 0700);
    fs::create_directory_symlink("../t-" + std::string(name), dir + "/.trashcan");
  }
  const auto t0 = now_;
  // The failure is still recorded and reported while the switch is off; only the notice and the
  // status are withheld. This report becomes lines[0] in the checks below.
  EXPECT_FALSE(m_->Migrate(ctx_, off, kDriveTypeShared, kTriggerOnPoolReady));
  EXPECT_TRUE(Events().empty()) << "a drive whose switch is off tells nobody";
  EXPECT_EQ(m_->SharedDriveStatus(ctx_, off), "");

  EXPECT_FALSE(m_->Migrate(ctx_, on, kDriveTypeShared, kTriggerOnPoolReady));
  // The second failure, an hour later, must move updated_at, keep created_at at t0 and send no
  // second notice.
  now_ = t0 + 1h;
  EXPECT_FALSE(m_->Migrate(ctx_, on, kDriveTypeShared, kTriggerOnPoolReady));
  EXPECT_THAT(Events(), ElementsAre("SAMBA_RECYCLE_MIGRATE_FIRST_FAILED " + tvorm::ToString(kAdmin)));
  // The dollar quotes are PostgreSQL string quoting around the formatted time. The first "true"
  // says that created_at is still t0, the second that updated_at is later.
  auto times = Strings("SELECT (created_at = $t0$" + model::FormatRFC3339(t0) +
                       "$t0$::timestamptz)::text || ' ' || (updated_at > created_at)::text FROM "
                       "samba_recycle_migration_failures WHERE drive_id = '" + tvorm::ToString(on) + "'");
  EXPECT_EQ(times, std::vector<std::string>{"true true"});
  // One report for the drive that is off and two for the one that is on: reports go out for each
  // failed attempt, unlike the notices.
  ASSERT_EQ(reports_->lines.size(), 3u);
  EXPECT_THAT(reports_->lines[1], HasSubstr("[recycle] migrate failed on driveType: shared, driveID: " + tvorm::ToString(on)));
  EXPECT_THAT(reports_->lines[1], HasSubstr("trigger: OnPoolReady"));

  // Exactly 24 hours: still a first failure, and no stuck notice.
  now_ = t0 + 24h;
  EXPECT_EQ(m_->SharedDriveStatus(ctx_, on), "migrateFirstFailed");
  // No attempt runs in between: the status follows from the stored created_at and the clock. A run
  // of 24h is still a first failure, one of 24h and 1s is over the limit.
  now_ = t0 + 24h + 1s;
  EXPECT_EQ(m_->SharedDriveStatus(ctx_, on), "migrateFailed");
  // This drive's row is just as old, but with its switch off the status stays empty.
  EXPECT_EQ(m_->SharedDriveStatus(ctx_, off), "");
}

// Drives the retry passes of one migrator directly.
class RetryTest : public RecycleTest {
 protected:
  // Makes a bare migrator without a manager around it. The migrator holds a reference to its Deps,
  // so they live in the fixture and outlast it; a second call would change them under a migrator
  // still in use. Events are kept by name alone here.
  std::unique_ptr<Migrator> Mg(std::string fs_type) {
    deps_ = Deps{.log = pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, lines_),
                 .db = Db(),
                 .notify =
                     [this](std::vector<notification::event::Event> events) {
                       std::lock_guard l(mu_);
                       for (auto& e : events) events_.push_back(e.Name());
                     },
                 .analytics = reports_,
                 .file_system = [fs_type] { return fs_type; },
                 .now = [this] { return now_; }};
    return std::make_unique<Migrator>(deps_);
  }
  Deps deps_;
};

// Follows one drive through a whole run of failures: first failure, stuck, repaired, and failing
// again.
TEST_F(RetryTest, PassesRetryClearOrphansAndNoticeStuckRuns) {
  auto mg = Mg("ZFS");
  auto id = Shared("team", true);
  std::string dir = SharedDir("team");
  Mkdir(dir + "/.data", 0755);
  Mkdir(dir + "/../target", 0700);
  fs::create_directory_symlink("../target", dir + "/.trashcan");
  const auto t0 = now_;
  EXPECT_FALSE(mg->Migrate(ctx_, id, kDriveTypeShared, kTriggerSetSharedDrive));
  // Orphans: a deleted shared drive and a storage profile no user holds.
  Exec("INSERT INTO samba_recycle_migration_failures (drive_id, drive_type, created_at, updated_at) VALUES "
       "($1, 'shared', now(), now()), ($2, 'personal', now(), now())",
       tvorm::ToString(tvorm::NewUuid()), tvorm::ToString(tvorm::NewUuid()));
  ASSERT_EQ(FailureRows().size(), 3u);

  now_ = t0 + 24h;  // exactly 24 hours: not stuck yet
  // The pass drops the two orphan rows and tries the real drive again. The link is still there, so
  // its row stays with its first time, and at exactly 24 hours no further notice is due.
  mg->TickOnce(ctx_);
  EXPECT_THAT(FailureRows(), ElementsAre("shared " + tvorm::ToString(id)));
  EXPECT_THAT(Events(), ElementsAre("SAMBA_RECYCLE_MIGRATE_FIRST_FAILED"));
  EXPECT_EQ(ModeOf(dir + "/../target"), 0700);

  // Two passes beyond the limit give one stuck notice, because the migrator remembers having sent
  // it for this run.
  now_ = t0 + 25h;
  mg->TickOnce(ctx_);
  mg->TickOnce(ctx_);
  EXPECT_THAT(Events(), ElementsAre("SAMBA_RECYCLE_MIGRATE_FIRST_FAILED", "SAMBA_RECYCLE_MIGRATE_FAILED"));

  // Repaired: the next pass clears the row, and a new failure tells again.
  fs::remove(dir + "/.trashcan");
  Mkdir(dir + "/.trashcan", 0700);
  mg->TickOnce(ctx_);
  EXPECT_TRUE(FailureRows().empty());
  EXPECT_EQ(ModeOf(dir + "/.trashcan"), 0770);
  EXPECT_TRUE(Logged("samba recycle migrate: recovered from previous failure for driveType: shared"));
  fs::remove(dir + "/.trashcan");
  fs::create_directory_symlink("../target", dir + "/.trashcan");
  // The successful pass ended the run, so this failure starts a new one and is announced again as
  // a first failure, although the trigger names a background retry.
  EXPECT_FALSE(mg->Migrate(ctx_, id, kDriveTypeShared, kTriggerBackgroundRetry));
  EXPECT_THAT(Events(), ElementsAre("SAMBA_RECYCLE_MIGRATE_FIRST_FAILED", "SAMBA_RECYCLE_MIGRATE_FAILED",
                                    "SAMBA_RECYCLE_MIGRATE_FIRST_FAILED"));
}

// Covers the combined status of all personal drives and a drive that a pass can neither migrate
// nor declare recovered.
TEST_F(RetryTest, ALockedDriveKeepsItsRowAndTheAggregateUsesTheOldest) {
  auto mg = Mg("ZFS");
  Exec("INSERT INTO services (id, name, enable) VALUES ($1, 'samba-recycle-personal-drive', true)",
       tvorm::ToString(model::kSambaRecyclePersonalDriveService.id));
  EXPECT_EQ(mg->StatusForPersonalDriveAggregate(ctx_), "optimal");
  auto p1 = tvorm::NewUuid(), p2 = tvorm::NewUuid();
  for (auto [p, user] : {std::pair{p1, "ann"}, std::pair{p2, "bob"}}) {
    Exec("INSERT INTO policies (id, storage_pool_id) VALUES ($1, 'pool1')", tvorm::ToString(p));
    Exec("INSERT INTO users (id, username, applied_policy_id) VALUES ($1, $2, $3)", tvorm::ToString(tvorm::NewUuid()),
         std::string(user), tvorm::ToString(p));
  }
  // The rows are 30 hours and 1 hour old. The aggregate takes the older, and 30h is over 24h, so
  // the answer is migrateFailed even though bob's run alone would be a first failure.
  Exec("INSERT INTO samba_recycle_migration_failures (drive_id, drive_type, created_at, updated_at) VALUES "
       "($1, 'personal', $3, $3), ($2, 'personal', $4, $4)",
       tvorm::ToString(p1), tvorm::ToString(p2), model::FormatRFC3339(now_ - 30h), model::FormatRFC3339(now_ - 1h));
  EXPECT_EQ(mg->StatusForPersonalDriveAggregate(ctx_), "migrateFailed");
  // ann's drive is locked (no data folder): the pass keeps its row.
  std::string ann = tvpath::NewPersonalDrivePath("pool1", "ann")->String();
  Mkdir(ann + "/.trashcan", 0700);
  std::string bob = tvpath::NewPersonalDrivePath("pool1", "bob")->String();
  // With .data present and no .trashcan, bob's drive has nothing to change, which counts as
  // success and clears its row.
  Mkdir(bob + "/.data", 0755);
  mg->TickOnce(ctx_);
  EXPECT_THAT(FailureRows(), ElementsAre("personal " + tvorm::ToString(p1)));
  EXPECT_EQ(ModeOf(ann + "/.trashcan"), 0700);
  // A stuck notice can go out without a first-failure notice before it.
  EXPECT_THAT(Events(), ElementsAre("SAMBA_RECYCLE_MIGRATE_FAILED"));
  // Ann's row is still in the table; switching the service off is enough to empty the status.
  Exec("UPDATE services SET enable = false");
  EXPECT_EQ(mg->StatusForPersonalDriveAggregate(ctx_), "");
}

// Adds a simulated configuration service, reached over its Unix socket, to test what the switches
// send and how a refusal is handled.
class SwitchTest : public RecycleTest {
 protected:
  void SetUp() override {
    RecycleTest::SetUp();
    auto sim = tavsim::testing::Sim::Start();
    ASSERT_TRUE(sim) << sim.error().message();
    sim_ = std::move(*sim);
    auto [tvdc, st] = drive_config::client::NewClient("unix", sim_->Socket("configsvc"));
    ASSERT_TRUE(st) << st.error().message();
    tvdc_ = tvdc;
  }
  void TearDown() override {
    // The manager is stopped first, so nothing can call the configuration service once the
    // simulator is being shut down.
    RecycleTest::TearDown();
    if (sim_) {
      EXPECT_TRUE(sim_->Stop());
    }
  }
  // Returns the operations journaled since the last call and clears the journal, so each check
  // sees only its own step. Calls whose result is dropped serve to discard what came before.
  std::vector<std::string> Ops() {
    auto got = sim_->Ctl({{"cmd", "configsvc.journal"}});
    EXPECT_TRUE(got) << got.error().message();
    std::vector<std::string> out;
    if (!got) return out;
    for (const auto& e : got->at("entries").as_array()) out.emplace_back(e.at("op").as_string());
    EXPECT_TRUE(sim_->Ctl({{"cmd", "configsvc.journal.clear"}}));
    return out;
  }
  std::vector<std::string> Row() { return Strings("SELECT name || ' ' || enable::text FROM services"); }

  std::unique_ptr<tavsim::testing::Sim> sim_;
  std::shared_ptr<drive_config::client::Client> tvdc_;
  model::TavosUser admin_{.id = kAdmin, .username = "ann"};
};

TEST_F(SwitchTest, ThePersonalSwitchIsStoredAndSentInOneStep) {
  Build("ZFS", tvdc_);
  (void)Ops();
  auto on = m_->PersonalDriveEnabled(ctx_);
  ASSERT_TRUE(on);
  EXPECT_FALSE(*on);
  // With no stored row the switch counts as off, and that state is sent all the same, so the
  // service is told even when nothing was ever set.
  ASSERT_TRUE(m_->Init(ctx_));
  EXPECT_THAT(Ops(), ElementsAre("OP_SAMBA_RECYCLE_PERSONAL_DRIVE_DEACTIVATE"));
  EXPECT_TRUE(Row().empty()) << "a read creates no row";
  EXPECT_TRUE(Logged("personal drive recycle state applied to TVDC: enabled=false"));

  ASSERT_TRUE(m_->SetPersonalDrive(ctx_, admin_, true));
  EXPECT_THAT(Ops(), ElementsAre("OP_SAMBA_RECYCLE_PERSONAL_DRIVE_ACTIVATE"));
  EXPECT_THAT(Row(), ElementsAre("samba-recycle-personal-drive true"));
  // The same value again: nothing sent.
  ASSERT_TRUE(m_->SetPersonalDrive(ctx_, model::TavosUser{}, true));
  EXPECT_TRUE(Ops().empty());

  // A refusal of the configuration service leaves the stored switch on.
  ASSERT_TRUE(sim_->Ctl({{"cmd", "configsvc.fault"}, {"op", "OP_SAMBA_RECYCLE_PERSONAL_DRIVE_DEACTIVATE"}, {"status", 500}}));
  // The service now answers the deactivation with a fault. The send happens inside the transaction
  // that stores the switch, so the change is rolled back and the row stays true.
  auto st = m_->SetPersonalDrive(ctx_, admin_, false);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("deactivate samba recycle personal drive: "));
  EXPECT_THAT(Row(), ElementsAre("samba-recycle-personal-drive true"));
  (void)Ops();
  // Sends the stored value, which is still on after the refusal, hence an activation.
  m_->PostRestore(ctx_);
  EXPECT_THAT(Ops(), ElementsAre("OP_SAMBA_RECYCLE_PERSONAL_DRIVE_ACTIVATE"));
}

// Checks the order inside SetSharedDrive: migration first, then the column, then the post-set
// functions, with a failure at either end leaving the column unchanged.
TEST_F(SwitchTest, ASharedDriveSwitchMigratesStoresAndRewritesTogether) {
  Build("Btrfs", tvdc_);
  std::vector<std::string> post;
  bool fail_post = false;
  m_->AddPostSetSharedDriveFns({[&](pellix::database::Querier& tx, const model::SharedDrive& d) -> pellix::Status {
    // The function sees the new value inside the transaction.
    auto rows = tx.Query("SELECT samba_recycle_enabled FROM shared_drives WHERE id = $1", tvorm::ToString(d.id));
    if (!rows) return pellix::Fail(rows.error());
    // Notes both the value in the drive object and the one read through the transaction.
    // PostgreSQL gives a boolean as "t" or "f", so switching on yields "team on row t".
    post.push_back(d.name + " " + (d.samba_recycle_enabled ? "on" : "off") + " row " + std::string((*rows)[0][0].Text()));
    if (fail_post) return pellix::Failf("share refused");
    return pellix::Ok();
  }});
  auto id = Shared("team");
  std::string dir = SharedDir("team");
  Mkdir(dir + "/.data", 0755);
  Mkdir(dir + "/../target", 0750);
  fs::create_directory_symlink("../target", dir + "/.trashcan");
  // Queries again at each call and reads from outside the switch's transaction, so it shows what
  // was really committed.
  auto enabled = [&] { return Strings("SELECT samba_recycle_enabled::text FROM shared_drives WHERE id = '" + tvorm::ToString(id) + "'"); };

  auto st = m_->SetSharedDrive(ctx_, id, true);
  ASSERT_FALSE(st);
  EXPECT_TRUE(pellix::Is(st.error(), kErrMigrateFailed));
  EXPECT_THAT(st.error().message(), HasSubstr("samba recycle migrate failed: chmod path: " + dir + "/.trashcan"));
  EXPECT_THAT(enabled(), ElementsAre("false"));
  EXPECT_EQ(ModeOf(dir + "/../target"), 0750);
  // The failure row outlives the refused switch, because the migration records it through its own
  // database service and not in the caller's transaction.
  EXPECT_THAT(FailureRows(), ElementsAre("shared " + tvorm::ToString(id)));
  EXPECT_TRUE(post.empty());

  fs::remove(dir + "/.trashcan");
  Mkdir(dir + "/.trashcan", 0700);
  ASSERT_TRUE(m_->SetSharedDrive(ctx_, id, true));
  EXPECT_THAT(enabled(), ElementsAre("true"));
  EXPECT_EQ(ModeOf(dir + "/.trashcan"), 0770);
  EXPECT_TRUE(FailureRows().empty());
  EXPECT_EQ(m_->SharedDriveStatus(ctx_, id), "optimal");
  EXPECT_THAT(post, ElementsAre("team on row t"));

  // Off: no migration (a link now would fail one), the post-set function runs; its
  // failure rolls the column back.
  fs::remove(dir + "/.trashcan");
  fs::create_directory_symlink("../target", dir + "/.trashcan");
  fail_post = true;
  // The post-set function fails after the column was written, so the value must come back as true;
  // the error names the drive and carries the function's own text.
  st = m_->SetSharedDrive(ctx_, id, false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "post-set shared drive team: share refused");
  EXPECT_THAT(enabled(), ElementsAre("true"));
  fail_post = false;
  ASSERT_TRUE(m_->SetSharedDrive(ctx_, id, false));
  EXPECT_THAT(enabled(), ElementsAre("false"));
  EXPECT_TRUE(FailureRows().empty());
  EXPECT_EQ(m_->SharedDriveStatus(ctx_, id), "");
  post.clear();
  ASSERT_TRUE(m_->SetSharedDrive(ctx_, id, false));
  EXPECT_TRUE(post.empty()) << "the same value does nothing";

  auto missing = tvorm::NewUuid();
  st = m_->SetSharedDrive(ctx_, missing, true);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("get shared drive " + tvorm::ToString(missing)));
  EXPECT_TRUE(pellix::Is(st.error(), tvorm::kRecordNotFound));
}

// Runs the real timer instead of single passes, with the system clock, since no clock is given.
TEST_F(SwitchTest, TheRetryLoopRunsOnItsPeriodAndStopJoinsIt) {
  Deps d{.log = pellix::logger::Discard(),
         .db = Db(),
         .tvdc = tvdc_,
         .notify = [](std::vector<notification::event::Event>) {},  // nobody watches
         .interval = 1ms,
         .file_system = [] { return std::string("ZFS"); }};
  // Kept in m_ so that TearDown stops the loop even when the test ends early.
  m_ = New(std::move(d));
  auto id = Shared("team", true);
  std::string dir = SharedDir("team");
  Mkdir(dir + "/.data", 0755);
  Mkdir(dir + "/.trashcan", 0700);
  Exec("INSERT INTO samba_recycle_migration_failures (drive_id, drive_type, created_at, updated_at) VALUES ($1, 'shared', now(), now())",
       tvorm::ToString(id));
  // The configured 1ms is raised to one second, so the first pass comes after about that long. The
  // wait polls every 50ms, at most 300 times, which is 15 seconds.
  m_->Start();
  // The floor of one second applies; the pass clears the repaired drive's row.
  for (int i = 0; i < 300 && !FailureRows().empty(); ++i) std::this_thread::sleep_for(50ms);
  // Stop waits for a pass that is under way, so the checks after it cannot race with the loop.
  m_->Stop();
  EXPECT_TRUE(FailureRows().empty());
  // Shows that the row went away through a real migration: clearing it as an orphan would have
  // left the folder at 0700.
  EXPECT_EQ(ModeOf(dir + "/.trashcan"), 0770);
}

}  // namespace
}  // namespace tavix::recycle
