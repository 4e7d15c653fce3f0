// The snapshot engine's two costly paths against the floor beneath them.
//   take: a shared-drive take through scheduler, task and core on the simulator's
//         configuration service (a copying snapshot: this console has no Btrfs), against
//         `cp -a` of the same drive folder, which is the work the simulator does;
//   recovery: recovery of a pool whose drive holds 4,096 snapshot folders with metadata
//         files and no rows, against a bare listing of that snapshot root.
// Needs the PostgreSQL of scripts/test: TAVIX_TEST_PG_DSN, TAVIX_BUILD_DIR (for tavsim).
#include <benchmark/benchmark.h>

#include <dirent.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>

#include "internal/model/modeltest/modeltest.h"
#include "internal/snapshot/cleaner/cleaner.h"
#include "internal/snapshot/core/drive_core.h"
#include "internal/snapshot/core/recovery.h"
#include "internal/snapshot/path/path.h"
#include "internal/snapshot/task/scheduler.h"
#include "internal/snapshot/task/tasks.h"
#include "internal/tvpath/servicepath.h"
#include "internal/tvpath/tvpathtest.h"
#include "pellix/database/migrator.h"
#include "pellix/testing/pgtest.h"
#include "pkg/tvorm/codec.h"
#include "sim/testing/sim.h"
#include "tavix-drive-config/client/client.h"

namespace {
namespace stdfs = std::filesystem;
namespace db = pellix::database;
using namespace tavix;

const pellix::Context kCtx = pellix::Context::Background();

struct Env {
  std::unique_ptr<pellix::testing::TestDatabase> database;
  std::shared_ptr<db::Service> svc;
  std::unique_ptr<tavsim::testing::Sim> sim;
  std::shared_ptr<drive_config::client::Client> client;
  std::string srv;
  model::Uuid drive = tvorm::NewUuid();
  std::string error;
};

Env& TheEnv() {
  static Env env = [] {
    Env e;
    auto made = pellix::testing::TestDatabase::Create("snapbench");
    if (!made) return e.error = made.error().message(), std::move(e);
    e.database = std::move(*made);
    auto svc = db::Open({.dsn = e.database->dsn(), .logger = pellix::logger::Discard()});
    if (!svc) return e.error = svc.error().message(), std::move(e);
    auto migrations = model::modeltest::SourceMigrations();
    if (!migrations) return e.error = migrations.error().message(), std::move(e);
    const auto latest = model::modeltest::LatestVersion(*migrations);
    db::Migrator migrator(*svc, std::move(*migrations), latest, pellix::logger::Discard());
    if (auto st = migrator.EnsureMigrations(kCtx); !st) return e.error = st.error().message(), std::move(e);
    e.svc = *svc;
    tavsim::testing::Options options;
    options.state = {{"pools", boost::json::array{boost::json::object{{"id", "p1"}}}}};
    auto sim = tavsim::testing::Sim::Start(std::move(options));
    if (!sim) return e.error = sim.error().message(), std::move(e);
    e.sim = std::move(*sim);
    auto [client, st] = drive_config::client::NewClient("unix", e.sim->Socket("configsvc"));
    if (!st) return e.error = st.error().message(), std::move(e);
    e.client = client;
    e.srv = e.sim->sandbox() + "/volume/p1/.srv/.tavix-drive";
    (void)e.client->DriveWorkspaceInit(kCtx, e.srv, "drive", "drive");
    (void)e.client->DriveCreate(kCtx, e.srv + "/team", "drive", "drive");
    stdfs::create_directories(e.srv + "/team/.data");
    for (int i = 0; i < 64; ++i) std::ofstream(e.srv + "/team/.data/f" + std::to_string(i)) << std::string(16 << 10, 'x');
    tvpath::SetHostRoot(e.sim->sandbox());
    auto lookups = std::make_shared<tvpath::tvpathtest::FakeLookups>();
    lookups->shared = {{"Team", {"p1", "team"}}};
    tvpath::InitMultiPool(lookups, [] { return pellix::Result<std::string>(std::string("p1")); });
    snapshot::path::SetMetadataDir(".snapmeta");
    auto conn = e.svc->Acquire(kCtx);
    if (!conn) return e.error = conn.error().message(), std::move(e);
    (void)conn->Query("INSERT INTO shared_drives (id, quota, name, on_disk_name, storage_pool_id) VALUES ($1::uuid, 0, 'Team', 'team', 'p1')",
                      tvorm::ToString(e.drive));
    (void)conn->Query("INSERT INTO shared_drive_snapshot_settings (id, created_at, updated_at, schedule_interval, "
                      "schedule_weekdays, schedule_monthdays, schedule_first_run_time, schedule_last_run_time, schedule_enable, "
                      "paused, max_snapshots, shared_drive_id) VALUES (gen_random_uuid(), now(), now(), 0, '', '', '', '', "
                      "false, false, 4096, $1::uuid)",
                      tvorm::ToString(e.drive));
    return e;
  }();
  return env;
}

void Reset(Env& e) {
  auto conn = e.svc->Acquire(kCtx);
  if (conn) (void)conn->ExecScript("DELETE FROM shared_drive_snapshots; DELETE FROM shared_drive_snapshot_removals;");
  std::error_code ec;
  stdfs::remove_all(e.srv + "/.snapshot/team", ec);
  stdfs::remove_all(e.srv + "/.snapmeta/team", ec);
  stdfs::remove_all(e.srv + "/.deleted", ec);
}

void BM_TakeThroughEngine(benchmark::State& state) {
  auto& e = TheEnv();
  if (!e.error.empty()) return state.SkipWithError(e.error.c_str());
  Reset(e);
  pellix::executor::Pool pool({.name = "snap-bench", .workers = 4});
  pellix::executor::TaskGroup group(pool);
  snapshot::task::Scheduler scheduler(snapshot::task::SchedulerConfig::ForFileSystem("Btrfs"));
  auto cleaner = snapshot::cleaner::NewResourceCleaner(e.svc, snapshot::cleaner::NewClientDeleter(e.client), nullptr);
  for (auto _ : state) {
    model::Snapshot s;
    s.id = tvorm::NewUuid();
    auto ph = drivepath::NewPathHelperFromSharedDriveSnapshot("Team", tvorm::ToString(s.id), "/");
    auto core = snapshot::core::NewDriveSnapshotCore(
        snapshot::core::Deps{.ctx = kCtx, .db = e.svc, .tvdc = e.client, .logger = nullptr, .cleaner = cleaner,
                             .background = &group},
        false, e.drive, *ph, s);
    std::promise<pellix::Status> done;
    auto t = std::make_shared<snapshot::task::SnapshotTakeTask>(
        snapshot::task::Base{.logger = pellix::logger::Discard()}, core, nullptr,
        [&done](const pellix::Status& st, const std::vector<model::Snapshot>&) { done.set_value(st); });
    if (!scheduler.Execute(tvorm::ToString(e.drive), t)) return state.SkipWithError("refused");
    if (!done.get_future().get()) return state.SkipWithError("take failed");
  }
  scheduler.Stop();
  group.Stop();
  Reset(e);
}
BENCHMARK(BM_TakeThroughEngine)->Unit(benchmark::kMillisecond)->Iterations(100);

void BM_TakeCopyAlone(benchmark::State& state) {
  auto& e = TheEnv();
  if (!e.error.empty()) return state.SkipWithError(e.error.c_str());
  Reset(e);
  stdfs::create_directories(e.srv + "/.snapshot/team");
  int i = 0;
  for (auto _ : state) {
    const std::string cmd = "cp -a '" + e.srv + "/team' '" + e.srv + "/.snapshot/team/c" + std::to_string(i++) + "'";
    if (std::system(cmd.c_str()) != 0) return state.SkipWithError("cp failed");
  }
  Reset(e);
}
BENCHMARK(BM_TakeCopyAlone)->Unit(benchmark::kMillisecond)->Iterations(100);

void PlantFolders(Env& e, int n) {
  for (int i = 0; i < n; ++i) {
    const std::string id = tvorm::ToString(tvorm::NewUuid());
    stdfs::create_directories(e.srv + "/.snapshot/team/" + id + "/.data");
    stdfs::create_directories(e.srv + "/.snapmeta/team/" + id);
    std::ofstream(e.srv + "/.snapmeta/team/" + id + "/meta.json") << snapshot::core::EncodeMetadata(tvorm::Now());
  }
}

void BM_RecoverPool4096(benchmark::State& state) {
  auto& e = TheEnv();
  if (!e.error.empty()) return state.SkipWithError(e.error.c_str());
  Reset(e);
  PlantFolders(e, 4096);
  auto cleaner = snapshot::cleaner::NewResourceCleaner(e.svc, nullptr, nullptr);
  for (auto _ : state) {
    state.PauseTiming();
    if (auto conn = e.svc->Acquire(kCtx)) (void)conn->ExecScript("DELETE FROM shared_drive_snapshots;");
    state.ResumeTiming();
    snapshot::core::SnapshotsRecoverCore core({.db = e.svc, .logger = nullptr, .cleaner = cleaner}, false, "p1");
    auto r = core.RecoverSnapshots();
    if (!r) return state.SkipWithError(r.error().message().c_str());
  }
  Reset(e);
}
BENCHMARK(BM_RecoverPool4096)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_ListSnapshotRoot4096(benchmark::State& state) {
  auto& e = TheEnv();
  if (!e.error.empty()) return state.SkipWithError(e.error.c_str());
  Reset(e);
  PlantFolders(e, 4096);
  const std::string root = e.srv + "/.snapshot/team";
  for (auto _ : state) {
    DIR* d = ::opendir(root.c_str());
    std::size_t n = 0;
    while (::readdir(d) != nullptr) ++n;
    ::closedir(d);
    benchmark::DoNotOptimize(n);
  }
  Reset(e);
}
BENCHMARK(BM_ListSnapshotRoot4096)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
