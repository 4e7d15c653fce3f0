/*
 * Sends requests in-process to the encryption migration routes, over a real test database, and
 * checks the answers together with the work behind them. The fakes for the migrator, the pool
 * manager and the notices write to one shared list of text lines, so that list shows what was
 * called, with which ids and in which order. The fixture stores the users and drives, builds the
 * routes over those fakes and a real snapshot manager, and mounts them under /api. A
 * migrate-and-restore request is answered with 202 while its work may still run, so a test has to
 * call Wait or Stop on the routes before it reads the final list.
 */
#include "internal/snapshot/testing/quiet_deps.h"
#include "internal/api/encryption/migration.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "internal/api/apitest/apitest.h"
#include "internal/api/routes/routes.h"
#include "internal/encryption/migration/copy.h"
#include "internal/model/modeltest/modeltest.h"
#include "internal/snapshot/cleaner/cleaner.h"
#include "internal/snapshot/facts_test.h"
#include "internal/snapshot/manager.h"
#include "internal/tvpath/servicepath.h"
#include "pellix/http/httptest/httptest.h"
#include "pellix/http/router/router.h"
#include "pellix/testing/temp_dir.h"
#include "pkg/tvorm/codec.h"

namespace tavix::api::encryption {
namespace {

namespace fs = std::filesystem;
using model::Uuid;
using tavix::encryption::migration::SnapshotMigration;

// The fakes and the expected lines both format ids through this, so they compare equal as text;
// the SQL parameters use it too.
std::string S(const Uuid& id) { return tvorm::ToString(id); }

// What the routes asked of the migrator and the pool manager, and told the clients, one
// line each.
class Calls {
 public:
  // Locked because lines come from the test's own thread, through the handlers, and from the
  // migration that runs behind a 202.
  void Add(std::string line) {
    std::lock_guard l(mu_);
    lines_.push_back(std::move(line));
  }
  // Returns a copy taken under the lock, so a test can sort or walk it while a task may still be
  // adding lines.
  std::vector<std::string> Lines() {
    std::lock_guard l(mu_);
    return lines_;
  }
  // Used between cases of one test, after Wait; a task still running would add its lines to the
  // next case's list.
  void Clear() {
    std::lock_guard l(mu_);
    lines_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Each call is recorded before `fail` is looked at, so a call that fails leaves its line as well.
// The mode update returns nothing and ignores `fail`.
class FakeMigrator final : public MigrationQueries {
 public:
  explicit FakeMigrator(std::shared_ptr<Calls> calls) : calls_(std::move(calls)) {}
  pellix::Result<model::DriveMigrationSummary> GetDriveMigrationSummary(const pellix::Context&) override {
    calls_->Add("summary");
    if (fail) return pellix::Fail(*fail);
    return summary;
  }
  pellix::Status ScheduleDriveMigration(const pellix::Context&) override {
    calls_->Add("schedule");
    if (fail) return pellix::Fail(*fail);
    return pellix::Ok();
  }
  pellix::Result<SnapshotMigration> GetPersonalDriveSnapshotMigration(const Uuid& profile, const Uuid& snapshot) override {
    calls_->Add("pd snapshot " + S(profile) + " " + S(snapshot));
    if (fail) return pellix::Fail(*fail);
    // Personal snapshots answer migrating=false and shared ones migrating=true, so the two answers
    // differ and a route that asked the wrong method would answer differently.
    return SnapshotMigration{.need_migration = true, .migrating = false};
  }
  pellix::Result<SnapshotMigration> GetSharedDriveSnapshotMigration(const Uuid& drive, const Uuid& snapshot) override {
    calls_->Add("sd snapshot " + S(drive) + " " + S(snapshot));
    if (fail) return pellix::Fail(*fail);
    return SnapshotMigration{.need_migration = true, .migrating = true};
  }
  pellix::Result<std::chrono::nanoseconds> GetDriveMigrationEstimationTime(const pellix::Context&) override {
    calls_->Add("drive estimate");
    if (fail) return pellix::Fail(*fail);
    return eta;
  }
  pellix::Result<std::chrono::nanoseconds> GetSnapshotMigrationEstimationTime(const pellix::Context&,
                                                                             const std::string& path) override {
    calls_->Add("snapshot estimate " + path);
    if (fail) return pellix::Fail(*fail);
    return eta;
  }
  void UpdateDriveModeAfterMigrationRestoration(const pellix::Context&, const drivepath::PathHelper& drive) override {
    calls_->Add("mode update " + drive.DriveFullPath());
  }

  // These three are read without a lock: set them before the request that leads to the call.
  model::DriveMigrationSummary summary;
  std::chrono::nanoseconds eta{0};
  std::optional<pellix::Error> fail;

 private:
  std::shared_ptr<Calls> calls_;
};

class FakePools final : public MigrationStarts {
 public:
  explicit FakePools(std::shared_ptr<Calls> calls) : calls_(std::move(calls)) {}
  pellix::Status StartDriveMigration() override {
    calls_->Add("start drives");
    return pellix::Ok();
  }
  pellix::Status StartDriveSnapshotMigration(const pellix::Context& ctx, const drivepath::PathHelper& snapshot) override {
    calls_->Add("migrate snapshot " + snapshot.DriveFullPath());
    // `block` must be set before the request, since it is read once here, when the migration
    // starts.
    if (block) {
      // Held until the task's context ends, or for long enough that a stop that cancels
      // nothing is seen as one.
      {
        // The inner scope gives the mutex back before it is taken again for the wait below;
        // std::mutex is not recursive, so holding it across both would deadlock.
        std::lock_guard l(mu_);
        blocked_ = true;
      }
      cv_.notify_all();
      std::unique_lock l(mu_);
      // The predicate is never true, so a notify cannot end this wait: only the end of the context
      // or the ten seconds can.
      pellix::WaitUntil(ctx, cv_, l, pellix::Context::Clock::now() + std::chrono::seconds(10), [] { return false; });
      // The line says which of the two ended the wait, and the stop test looks for the first.
      calls_->Add(ctx.Done() ? "migration saw its context end" : "migration ran out its time");
    }
    // A migration whose context ended still returns Ok when snapshot_fail is unset. In the stop
    // test it is therefore the stop, not a failed migration, that has to keep the restore from
    // running.
    if (snapshot_fail) return pellix::Fail(*snapshot_fail);
    return pellix::Ok();
  }
  pellix::Status CheckAndUnlockDrive(const pellix::Context&, const drivepath::PathHelper& drive) override {
    // Recorded before unlock_fail is applied, so an unlock that fails still shows as attempted.
    calls_->Add("unlock " + drive.DriveFullPath());
    if (unlock_fail) return pellix::Fail(*unlock_fail);
    return pellix::Ok();
  }
  // Waits until a migration blocks.
  void WaitBlocked() {
    // Returns at once if the migration is already blocked, because the flag stays set once raised.
    // There is no time limit: if no migration reaches the pool manager, this waits forever.
    std::unique_lock l(mu_);
    cv_.wait(l, [this] { return blocked_; });
  }
  std::optional<pellix::Error> snapshot_fail, unlock_fail;
  bool block = false;

 private:
  std::shared_ptr<Calls> calls_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool blocked_ = false;
};

class FakeNotices final : public MigrationNotices {
 public:
  explicit FakeNotices(std::shared_ptr<Calls> calls) : calls_(std::move(calls)) {}
  void SnapshotMigrationFailed(bool personal, const Uuid& drive, const std::string& code,
                               std::int64_t required_space) override {
    // The tests compare this whole line. For a personal drive the id is that of the storage
    // profile, as in "pd migration failed <profile> E_UNKNOWN 0".
    calls_->Add(std::string(personal ? "pd" : "sd") + " migration failed " + S(drive) + " " + code + " " +
                std::to_string(required_space));
  }
  void SnapshotMigrationRestored(bool personal, const Uuid& target, const Uuid& snapshot,
                                 const pellix::Status& outcome) override {
    // Only success or failure is kept, not the error's text. For a personal drive the target is
    // the user's id, unlike the profile id in the failure line above.
    calls_->Add(std::string(personal ? "pd" : "sd") + " restored " + S(target) + " " + S(snapshot) + " " +
                (outcome ? "ok" : "failed"));
  }
  // The path is dropped, so the tests see that a reload was told but not for which drive.
  void DriveReloaded(const tvpath::DriveFilePath&) override { calls_->Add("reload"); }

 private:
  std::shared_ptr<Calls> calls_;
};

// Una with her personal drive, Olga the console owner, Mona in the managers group, the
// shared drives Team and Vault (WORM); the migrator and the pool manager are fakes, the
// snapshot manager is real (on Btrfs a restore runs before the call returns).
class MigrationRoutes : public model::modeltest::MigratedTest {
 protected:
  // The rows go in so that each id exists before a later row names it: the pool, then users and
  // the policy on that pool, then the link between them. The routes are built last, from the
  // finished dependencies.
  void SetUp() override {
    MigratedTest::SetUp();
    // Puts the service paths under the temporary directory. The setting outlives the fixture
    // object, which is why TearDown sets it back to "/".
    tvpath::SetHostRoot(host_.path().string());
    tvpath::InitMultiPool(tvpath::NewServicePathDB(Db()), [] { return pellix::Result<std::string>("p1"); });
    // The pool row may be there already, and then it is kept as it is.
    Exec("INSERT INTO storage_pools (id, number, prefer_raid_level) VALUES ('p1', 1, 'raid1') ON CONFLICT DO NOTHING");
    for (auto [id, name] : {std::pair{una_, "una"}, {mona_, "mona"}, {olga_, "olga"}}) {
      Exec("INSERT INTO users (id, created_at, updated_at, username, status) VALUES ($1::uuid, now(), now(), $2, 'active')",
           S(id), std::string(name));
    }
    Exec("INSERT INTO policies (id, name, quota, storage_pool_id, enable, type, created_at, updated_at) "
         "VALUES ($1::uuid, 'una', 5, 'p1', true, 'personal', now(), now())",
         S(profile_));
    // Ties Una to the policy, so requests for her own drive lead to profile_ and the expected
    // lines can name that id.
    Exec("UPDATE users SET applied_policy_id = $1::uuid WHERE id = $2::uuid", S(profile_), S(una_));
    // Mona is a manager but not the owner: she stands for callers who may restore a shared drive
    // without owning the console.
    Exec("INSERT INTO groups_users (group_id, user_id) VALUES ($1::uuid, $2::uuid)", S(model::kManagerGroupID), S(mona_));
    Exec("INSERT INTO shared_drives (id, created_at, updated_at, quota, type, name, on_disk_name, status, storage_pool_id) "
         "VALUES ($1::uuid, now(), now(), 0, 'shared', 'Team', 'Team', 'active', 'p1')",
         S(team_));
    Exec("INSERT INTO shared_drives (id, created_at, updated_at, quota, type, name, on_disk_name, status, storage_pool_id, worm) "
         "VALUES ($1::uuid, now(), now(), 0, 'shared', 'Vault', 'Vault', 'active', 'p1', '{\"mode\":\"compliance\"}')",
         S(vault_));
    // Only the drives' own directories are made. Nothing is stored for snap_, neither a row nor a
    // directory, so a restore of it works with an id the fixture never created.
    for (const char* dir : {"Team", "Vault", "homes/una"}) fs::create_directories(Srv() / dir);

    snapshot::ManagerDeps md{.db = Db(),
                             .logger = pellix::logger::Discard(),
                             .cron = cron::New(pellix::logger::Discard()),
                             .system = std::make_shared<snapshot::testing::SetUpSystem>(),
                             .pools = std::make_shared<snapshot::testing::OneProvisionedPool>(),
                             .cleaner = snapshot::cleaner::NewResourceCleaner(Db(), nullptr, pellix::logger::Discard()),
                             .storage_kind = "Btrfs"};
    md.pool_of = [](bool, const std::string&) -> pellix::Result<std::string> { return std::string("p1"); };
    ::tavix::snapshot::snapshottest::QuietCollaborators(md);
    // `md` is moved away here, so every collaborator has to be set on it before this line.
    snapshots_ = std::make_shared<snapshot::Manager>(std::move(md));

    MigrationDeps d;
    d.log = pellix::logger::Discard();
    d.db = Db();
    d.migrator = migrator_;
    d.pools = pools_;
    d.notices = std::make_shared<FakeNotices>(calls_);
    // The lambda holds its own shared_ptr, so the snapshot manager lives at least as long as the
    // routes that call it.
    d.controller = [m = snapshots_](const drivepath::PathHelper& ph) { return m->DriveController(ph); };
    // Olga is the only owner; any other id gets false rather than an error.
    d.is_owner = [this](const std::string& id) -> pellix::Result<bool> { return id == S(olga_); };
    // Gives 4096 for whatever path is asked, which is the number expected in the out-of-space
    // notice. With usage_fails_ set it fails after recording the call.
    d.usage = [this](const pellix::Context&, const std::string& path) -> pellix::Result<std::int64_t> {
      calls_->Add("usage " + path);
      if (usage_fails_) return pellix::Fail(pellix::Errorf("quota service down"));
      return std::int64_t{4096};
    };
    api_ = std::make_shared<MigrationAPI>(std::move(d));
    router_ = pellix::http::router::New("");
    auto api = router_->SubRouter("/api");
    // Only GET and POST rows are mounted; a row with another method would need a branch here
    // before a test could reach it.
    for (const auto& r : api_->Routes()) {
      if (r.api.method == "GET") api->GET(r.api.path, r.api.handler);
      if (r.api.method == "POST") api->POST(r.api.path, r.api.handler);
    }
  }
  void TearDown() override {
    // The routes stop first, so none of their tasks still uses the snapshot manager when its
    // scheduler stops. A test may already have called Stop itself, so Stop has to stand a second
    // call.
    api_->Stop();
    snapshots_->TaskScheduler().Stop();
    tvpath::SetHostRoot("/");
  }
  // Follows the on-disk layout of pool p1 below the host root; "p1" must agree with the pool given
  // to InitMultiPool and to pool_of.
  fs::path Srv() const { return host_.path() / "volume/p1/.srv/.tavix-drive"; }

  // Names the case files can use for ids and paths. "stranger" is a new id on each call and has no
  // user row.
  std::map<std::string, std::string> Vars() const {
    return {{"una", S(una_)},   {"mona", S(mona_)},   {"olga", S(olga_)}, {"team", S(team_)},
            {"vault", S(vault_)}, {"profile", S(profile_)}, {"snap", S(snap_)}, {"srv", Srv().string()},
            {"stranger", S(tvorm::NewUuid())}};
  }
  void RunFile(const std::string& name) {
    // Each returned line is one mismatch. ADD_FAILURE does not end the test, so one run reports
    // them all, and the checks after RunFile still run.
    for (const auto& line : apitest::RunFileOf(fs::path(TAVIX_API_TESTDATA) / "encryption-migration", name, Vars(),
                                               router_->Router()->AsHandler(), apitest::AsTheServer)) {
      ADD_FAILURE() << line;
    }
  }
  std::pair<int, std::string> Call(const std::string& method, const std::string& target, const Uuid& user,
                                   const std::string& body = "") {
    auto r = pellix::http::httptest::NewRequest(method, target, body);
    // The header must be set before SignInFromHeader, which reads the caller from it.
    r.headers.Set("X-UserId", S(user));
    apitest::SignInFromHeader(r);
    pellix::http::httptest::ResponseRecorder w;
    router_->Router()->AsHandler()(w, r);
    return {w.code(), w.body()};
  }

  // Members are destroyed in reverse order, so the directory declared first goes last, after the
  // routes and the snapshot manager that may use it.
  pellix::testing::TempDir host_{"migration-routes"};
  Uuid una_ = tvorm::NewUuid(), mona_ = tvorm::NewUuid(), olga_ = tvorm::NewUuid(), profile_ = tvorm::NewUuid();
  Uuid team_ = tvorm::NewUuid(), vault_ = tvorm::NewUuid(), snap_ = tvorm::NewUuid();
  bool usage_fails_ = false;
  // Must stay above the fakes: their initializers copy this pointer, and members are initialized
  // in the order they are declared.
  std::shared_ptr<Calls> calls_ = std::make_shared<Calls>();
  std::shared_ptr<FakeMigrator> migrator_ = std::make_shared<FakeMigrator>(calls_);
  std::shared_ptr<FakePools> pools_ = std::make_shared<FakePools>(calls_);
  std::shared_ptr<snapshot::Manager> snapshots_;
  std::shared_ptr<MigrationAPI> api_;
  std::shared_ptr<pellix::http::router::H> router_;
};

TEST_F(MigrationRoutes, RouteCasesOfTheDriveMigration) {
  migrator_->summary.need_migration = true;
  migrator_->summary.storage_pool_ids = std::vector<std::string>{"p1"};
  model::LastDriveMigration last;
  model::EncryptedPersonalDriveFailedMigration failed;
  failed.policy_id = profile_;
  failed.error_code = "E_INSUFFICIENT_CONSOLE_CAPACITY";
  failed.required_space = 2048;
  last.failed_personal_drive_migration.push_back(failed);
  migrator_->summary.last_migration = last;
  // Not a whole number of seconds on purpose of the rounding: EtaSeconds gives 2 for 1200 ms,
  // where cutting off would give 1.
  migrator_->eta = std::chrono::milliseconds(1200);
  RunFile("drives.txt");
  // Only the owner's requests reached the migrator and the pool manager.
  EXPECT_EQ(calls_->Lines(), (std::vector<std::string>{"schedule", "schedule", "start drives", "start drives",
                                                         "summary", "summary", "drive estimate"}));
}

TEST_F(MigrationRoutes, RouteCasesOfSnapshots) {
  migrator_->eta = std::chrono::nanoseconds(1);
  RunFile("snapshots.txt");
  const std::string pd_snap = (Srv() / "homes/una/.snapshots/" / S(snap_)).string();
  auto lines = calls_->Lines();
  // Exactly one line for each id pair: a refused request that still reached the migrator with
  // these ids would raise the count.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "pd snapshot " + S(profile_) + " " + S(snap_)), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "sd snapshot " + S(team_) + " " + S(snap_)), 1);
  // Asked about an unknown drive name, the migrator gets the nil id.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "sd snapshot " + S(Uuid{}) + " " + S(snap_)), 1);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("snapshot estimate "); }),
            2);
}

TEST_F(MigrationRoutes, RouteCasesOfFailures) {
  // With `fail` set, every migrator method that returns a result fails with this internal error.
  migrator_->fail = pellix::Error(pellix::Kind::kInternal, "database on fire");
  RunFile("failures.txt");
}

// After the 202 the migration runs; a failure is told with its code, and the space the
// drive needs only when the console ran out of it.
TEST_F(MigrationRoutes, FailedSnapshotMigrationIsToldWithItsCode) {
  const std::string pd = "/api/v1/encryption/migration-restoration/snapshots/mydrive/" + S(snap_);
  const std::string sd = "/api/v1/encryption/migration-restoration/snapshots/shared/Team/" + S(snap_);
  // `told` is the whole last line expected. Out of space with a known usage gives
  // E_INSUFFICIENT_CONSOLE_CAPACITY and 4096; if the usage cannot be read, the same failure is
  // told as E_UNKNOWN with 0.
  struct Case {
    std::string what, target;
    Uuid caller;
    pellix::Error failure;
    bool usage_fails;
    std::string told;
  } cases[] = {
      {"personal, out of space", pd, una_, pellix::Errorf("copy: write: No space left on device"), false,
       "pd migration failed " + S(profile_) + " E_INSUFFICIENT_CONSOLE_CAPACITY 4096"},
      {"personal, out of space, quota unknown", pd, una_, pellix::Errorf("copy: write: No space left on device"), true,
       "pd migration failed " + S(profile_) + " E_UNKNOWN 0"},
      {"shared, another failure", sd, mona_, pellix::Errorf("mount failed"), false,
       "sd migration failed " + S(team_) + " E_UNKNOWN 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    calls_->Clear();
    pools_->snapshot_fail = c.failure;
    usage_fails_ = c.usage_fails;
    auto [code, body] = Call("POST", c.target, c.caller);
    ASSERT_EQ(code, 202) << body;
    // The 202 says nothing of the outcome; the failure is recorded by the task, so the list is
    // complete only after this.
    api_->Wait();
    auto lines = calls_->Lines();
    ASSERT_FALSE(lines.empty());
    // Only the first and last lines are fixed, which leaves room for the usage query between them.
    EXPECT_TRUE(lines.front().starts_with("migrate snapshot ")) << lines.front();
    EXPECT_EQ(lines.back(), c.told);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.find("restored") != std::string::npos; }),
              0);
  }
}

// A migrated snapshot whose restore fails: the restoration is told with the failure, the
// drive's mode is left alone and the drive is unlocked again.
TEST_F(MigrationRoutes, FailedRestoreIsToldAndOnlyUnlocksTheDrive) {
  // The fake migration succeeds here, so the failure comes from the real snapshot manager's
  // restore.
  auto [code, body] = Call("POST", "/api/v1/encryption/migration-restoration/snapshots/mydrive/" + S(snap_), una_);
  ASSERT_EQ(code, 202) << body;
  api_->Wait();
  auto lines = calls_->Lines();
  ASSERT_FALSE(lines.empty());
  // As the notice is the last line, the single unlock counted below came before it.
  EXPECT_EQ(lines.back(), "pd restored " + S(una_) + " " + S(snap_) + " failed");
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("unlock "); }), 1);
  for (const auto& l : lines) {
    EXPECT_FALSE(l.starts_with("mode update") || l == "reload") << l;
  }
}

// A stop while the migration runs ends the task's context and returns once the migration
// is over; no restore follows, and nothing is told.
TEST_F(MigrationRoutes, StopEndsAMigrateAndRestoreBeforeItsRestore) {
  pools_->block = true;
  auto [code, body] = Call("POST", "/api/v1/encryption/migration-restoration/snapshots/shared/Team/" + S(snap_), mona_);
  ASSERT_EQ(code, 202) << body;
  // Without this the stop could come before the migration started, and there would be no wait for
  // it to end.
  pools_->WaitBlocked();
  api_->Stop();
  // Read without Wait: Stop returns only when the task is over, so the list is final.
  auto lines = calls_->Lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "migration saw its context end"), 1);
  for (const auto& l : lines) {
    EXPECT_FALSE(l.find("restored") != std::string::npos || l.find("failed") != std::string::npos ||
                 l.starts_with("mode update") || l.starts_with("unlock") || l == "reload")
        << l;
  }
}

// A restore that ends after the routes stopped leaves the drive to the next start: the
// migrator and the pool manager are stopped by then.
TEST_F(MigrationRoutes, RestoreCallbackDoesNothingOnceStopped) {
  auto drive = drivepath::NewPathHelperFromSharedDrive("Team", "");
  ASSERT_TRUE(drive) << drive.error().message();
  // One callback is made before the stop and one after it; neither may record anything.
  auto done = api_->RestoreDone(*drive);
  api_->Stop();
  done(pellix::Ok(), {});
  api_->RestoreDone(*drive)(pellix::Ok(), {});
  EXPECT_TRUE(calls_->Lines().empty()) << calls_->Lines().front();
}

// The restore's callback: after a restore that took, the clients reload the drive, its
// mode follows and it is unlocked, whatever fails on the way; after a failed one it is
// only unlocked.
TEST_F(MigrationRoutes, RestoreCallbackBringsTheDriveBack) {
  auto drive = drivepath::NewPathHelperFromSharedDrive("Team", "");
  ASSERT_TRUE(drive) << drive.error().message();
  const std::string full = drive->DriveFullPath();

  api_->RestoreDone(*drive)(pellix::Failf("restore failed"), {});
  // The callback leaves work to a task, so even the lone unlock needs this wait.
  api_->Wait();
  EXPECT_EQ(calls_->Lines(), (std::vector<std::string>{"unlock " + full}));
  calls_->Clear();

  pools_->unlock_fail = pellix::Errorf("storage locked");
  api_->RestoreDone(*drive)(pellix::Ok(), {});
  api_->Wait();
  auto lines = calls_->Lines();
  // The order of the three lines is not part of the check, so they are sorted; the expected list
  // is in alphabetical order.
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"mode update " + full, "reload", "unlock " + full}));
}

// The routes are the table's nine migration rows, each under its own handler name.
TEST_F(MigrationRoutes, ServeTheTablesMigrationRows) {
  std::set<std::string> want, got;
  for (const auto& row : routes::LegacyRows()) {
    // The table's paths have no "/api" in front, so the filter leaves it out; LegacyPath gives the
    // form the routes are compared in.
    if (row.path.starts_with("/v1/encryption/migration")) {
      want.insert(std::string(row.method) + " " + routes::LegacyPath(row) + " " + std::string(row.handler));
    }
  }
  for (const auto& r : api_->Routes()) {
    EXPECT_FALSE(r.api.is_public) << r.handler;
    got.insert(r.api.method + " " + r.api.path + " " + r.handler);
  }
  // Keeps the comparison below from passing on two empty sets if the prefix ever matched no row.
  EXPECT_EQ(want.size(), 9u);
  EXPECT_EQ(got, want);
}

// The rounding goes up, never down: 0 stays 0 and 30 s stays 30, while one nanosecond more gives
// 31.
TEST(EtaSeconds, AnyPartOfASecondCountsAsOne) {
  using namespace std::chrono_literals;
  struct Case {
    std::chrono::nanoseconds in;
    std::int64_t want;
  } cases[] = {{0ns, 0}, {1ns, 1}, {999ms, 1}, {1s, 1}, {1200ms, 2}, {30s, 30}, {30s + 1ns, 31}};
  for (const auto& c : cases) EXPECT_EQ(EtaSeconds(c.in), c.want) << c.in.count();
}

}  // namespace
}  // namespace tavix::api::encryption
