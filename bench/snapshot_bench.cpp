// The snapshot engine's two costly paths against the floor beneath them, on a Btrfs
// image pool of the simulator (drives are subvolumes, snapshots real ones):
//   take: a shared-drive take through scheduler, task and core, against
//         `btrfs subvolume snapshot -r` alone of the same drive;
//   recovery: recovery of a pool whose drive holds 4,096 read-only snapshots with
//         metadata files and no rows, against `btrfs subvolume list -s` of the pool.
// Needs the PostgreSQL of scripts/test (TAVIX_TEST_PG_DSN, TAVIX_BUILD_DIR for tavsim),
// root and a loop device; without them every benchmark is skipped with the reason.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <linux/btrfs.h>
#include <sys/ioctl.h>
#include <unistd.h>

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
#include "pellix/process/process.h"
#include "pellix/testing/pgtest.h"
#include "pkg/tvorm/codec.h"
#include "sim/core/image.h"
#include "sim/testing/sim.h"
#include "tavix-drive-config/client/client.h"

namespace {
namespace stdfs = std::filesystem;
namespace db = pellix::database;
using namespace tavix;

const pellix::Context kCtx = pellix::Context::Background();

// What all benchmarks here share. A non-empty `error` means that setup stopped early and later
// members may be null, so it is checked before anything else is used. Members are destroyed in
// reverse order: the client and simulator go before the database service, and that before the test
// database it is connected to.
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
  // Built once, on the first call, and kept for the whole process. A failed setup is kept too, so
  // the later benchmarks skip with the same reason instead of trying again.
  static Env env = [] {
    Env e;
    // The comma stores the reason first and then returns the Env. The explicit move is needed
    // because a comma expression is not moved from implicitly, and the unique_ptr members rule out
    // a copy.
    if (auto why = tavsim::core::ImagePoolsUnavailable(); !why.empty()) return e.error = why, std::move(e);
    auto made = pellix::testing::TestDatabase::Create("snapbench");
    if (!made) return e.error = made.error().message(), std::move(e);
    e.database = std::move(*made);
    auto svc = db::Open({.dsn = e.database->dsn(), .logger = pellix::logger::Discard()});
    if (!svc) return e.error = svc.error().message(), std::move(e);
    auto migrations = model::modeltest::SourceMigrations();
    if (!migrations) return e.error = migrations.error().message(), std::move(e);
    // Has to be read before the next statement moves the migrations away.
    const auto latest = model::modeltest::LatestVersion(*migrations);
    db::Migrator migrator(*svc, std::move(*migrations), latest, pellix::logger::Discard());
    if (auto st = migrator.EnsureMigrations(kCtx); !st) return e.error = st.error().message(), std::move(e);
    e.svc = *svc;
    tavsim::testing::Options options;
    // 2LL << 30 is 2,147,483,648 bytes, a 2 GiB image; the LL keeps the shift from overflowing an
    // int.
    options.state = {{"pools", boost::json::array{boost::json::object{{"id", "p1"}, {"image", true}, {"imageBytes", 2LL << 30}}}}};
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
    // 64 files of 16 KiB put 1 MiB of data into the drive that gets snapshotted.
    for (int i = 0; i < 64; ++i) std::ofstream(e.srv + "/team/.data/f" + std::to_string(i)) << std::string(16 << 10, 'x');
    // From here to SetMetadataDir the path settings are not part of Env but set through free
    // functions. They have to agree with the rest of the file: "Team" resolves to pool p1 and
    // folder team, as in the row inserted below, and ".snapmeta" is the folder that Reset clears
    // and PlantSnapshots fills.
    tvpath::SetHostRoot(e.sim->sandbox());
    auto lookups = std::make_shared<tvpath::tvpathtest::FakeLookups>();
    lookups->shared = {{"Team", {"p1", "team"}}};
    tvpath::InitMultiPool(lookups, [] { return pellix::Result<std::string>(std::string("p1")); });
    snapshot::path::SetMetadataDir(".snapmeta");
    // Two rows describe the drive to the engine, both tied to the id in `e.drive`. Its schedule is
    // disabled, and its limit of 4,096 snapshots is well above the 100 takes made here.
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

// Snapshots made and deleted directly, for planting and clearing many quickly.
bool SnapCreate(int parent, int source, const std::string& name) {
  btrfs_ioctl_vol_args_v2 args{};
  // The ioctl is issued on the folder that receives the snapshot, while the subvolume to copy
  // travels as a descriptor in the arguments.
  args.fd = source;
  args.flags = BTRFS_SUBVOL_RDONLY;
  std::snprintf(args.name, sizeof(args.name), "%s", name.c_str());
  return ::ioctl(parent, BTRFS_IOC_SNAP_CREATE_V2, &args) == 0;
}
void ClearSnapshots(const std::string& folder) {
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A folder that is not there has nothing to clear, as on the first Reset.
  if (dir < 0) return;
  std::error_code ec;
  std::vector<std::string> names;
  // Names are gathered before the first deletion, so the folder does not change under the
  // iterator.
  for (const auto& entry : stdfs::directory_iterator(folder, ec)) names.push_back(entry.path().filename().string());
  for (const auto& name : names) {
    btrfs_ioctl_vol_args args{};
    std::snprintf(args.name, sizeof(args.name), "%s", name.c_str());
    // Destroying the subvolume comes first because a read-only snapshot cannot be emptied file by
    // file. The ioctl fails on an ordinary folder or file, and those are then removed the normal
    // way.
    if (::ioctl(dir, BTRFS_IOC_SNAP_DESTROY, &args) != 0) stdfs::remove_all(folder + "/" + name, ec);
  }
  ::close(dir);
}

// Clears rows, snapshots and metadata but keeps the drive and its settings. Snapshots must go
// before their parent folders, since remove_all cannot delete the contents of read-only ones.
// Every benchmark calls this on entry as well as at its end, because a run that returns early
// through SkipWithError leaves its snapshots behind.
void Reset(Env& e) {
  auto conn = e.svc->Acquire(kCtx);
  if (conn) (void)conn->ExecScript("DELETE FROM shared_drive_snapshots; DELETE FROM shared_drive_snapshot_removals;");
  std::error_code ec;
  ClearSnapshots(e.srv + "/.snapshot/team");
  ClearSnapshots(e.srv + "/.deleted");
  stdfs::remove_all(e.srv + "/.snapshot/team", ec);
  stdfs::remove_all(e.srv + "/.snapmeta/team", ec);
  stdfs::remove_all(e.srv + "/.deleted", ec);
}

void BM_TakeThroughEngine(benchmark::State& state) {
  auto& e = TheEnv();
  // Returning here matters: after a failed setup the service, simulator or client may be null.
  if (!e.error.empty()) return state.SkipWithError(e.error.c_str());
  Reset(e);
  pellix::executor::Pool pool({.name = "snap-bench", .workers = 4});
  pellix::executor::TaskGroup group(pool);
  snapshot::task::Scheduler scheduler(snapshot::task::SchedulerConfig::ForFileSystem("Btrfs"));
  auto cleaner = snapshot::cleaner::NewResourceCleaner(e.svc, snapshot::cleaner::NewClientDeleter(e.client), nullptr);
  for (auto _ : state) {
    // A new id for each iteration gives each take its own snapshot path.
    model::Snapshot s;
    s.id = tvorm::NewUuid();
    auto ph = drivepath::NewPathHelperFromSharedDriveSnapshot("Team", tvorm::ToString(s.id), "/");
    auto core = snapshot::core::NewDriveSnapshotCore(
        snapshot::core::Deps{.ctx = kCtx, .db = e.svc, .tvdc = e.client, .logger = nullptr, .cleaner = cleaner,
                             .background = &group},
        false, e.drive, *ph, s);
    // The callback holds `done` by reference, which works because the wait below keeps this
    // iteration's scope alive until the callback has set it.
    std::promise<pellix::Status> done;
    auto t = std::make_shared<snapshot::task::SnapshotTakeTask>(
        snapshot::task::Base{.logger = pellix::logger::Discard()}, core, nullptr,
        [&done](const pellix::Status& st, const std::vector<model::Snapshot>&) { done.set_value(st); });
    if (!scheduler.Execute(tvorm::ToString(e.drive), t)) return state.SkipWithError("refused");
    // Blocks until the task reports its status, so an iteration covers one whole take and the next
    // is not submitted while this one is pending.
    if (!done.get_future().get()) return state.SkipWithError("take failed");
  }
  // The scheduler stops first, since its tasks use cores that were given the group for background
  // work; then the group, and only then are the folders cleared.
  scheduler.Stop();
  group.Stop();
  Reset(e);
}
// A fixed count, the same as for the plain btrfs run, lets both sides build up the same 100
// snapshots.
BENCHMARK(BM_TakeThroughEngine)->Unit(benchmark::kMillisecond)->Iterations(100);

void BM_TakeBtrfsAlone(benchmark::State& state) {
  auto& e = TheEnv();
  if (!e.error.empty()) return state.SkipWithError(e.error.c_str());
  Reset(e);
  // Reset has just removed this folder, and btrfs does not create missing parents of the target.
  stdfs::create_directories(e.srv + "/.snapshot/team");
  int i = 0;
  for (auto _ : state) {
    // The time includes starting the btrfs process. The counter gives each snapshot a name of its
    // own: c0, c1 and so on.
    pellix::process::Command cmd{
        .name = "btrfs",
        .args = {"subvolume", "snapshot", "-r", e.srv + "/team", e.srv + "/.snapshot/team/c" + std::to_string(i++)}};
    if (!pellix::process::RunCombined(kCtx, cmd)) return state.SkipWithError("btrfs subvolume snapshot failed");
  }
  Reset(e);
}
BENCHMARK(BM_TakeBtrfsAlone)->Unit(benchmark::kMillisecond)->Iterations(100);

// n read-only snapshots of the drive with their metadata files.
void PlantSnapshots(Env& e, int n) {
  stdfs::create_directories(e.srv + "/.snapshot/team");
  int parent = ::open((e.srv + "/.snapshot/team").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int source = ::open((e.srv + "/team").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int i = 0; i < n; ++i) {
    // One id names both the snapshot and its metadata folder. The metadata lies outside the
    // snapshot, which is read-only from the moment it exists.
    const std::string id = tvorm::ToString(tvorm::NewUuid());
    if (!SnapCreate(parent, source, id)) break;
    stdfs::create_directories(e.srv + "/.snapmeta/team/" + id);
    std::ofstream(e.srv + "/.snapmeta/team/" + id + "/meta.json") << snapshot::core::EncodeMetadata(tvorm::Now());
  }
  ::close(source);
  ::close(parent);
}

void BM_RecoverPool4096(benchmark::State& state) {
  auto& e = TheEnv();
  if (!e.error.empty()) return state.SkipWithError(e.error.c_str());
  Reset(e);
  PlantSnapshots(e, 4096);
  auto cleaner = snapshot::cleaner::NewResourceCleaner(e.svc, nullptr, nullptr);
  for (auto _ : state) {
    // Rows written by the previous iteration are deleted off the clock, so each recovery starts
    // with 4,096 snapshots on disk and no rows. The snapshots themselves are planted once and stay
    // for all iterations.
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

void BM_BtrfsSubvolumeList4096(benchmark::State& state) {
  auto& e = TheEnv();
  if (!e.error.empty()) return state.SkipWithError(e.error.c_str());
  Reset(e);
  PlantSnapshots(e, 4096);
  const std::string pool = e.sim->sandbox() + "/volume/p1";
  for (auto _ : state) {
    // With -s only snapshots are listed, so the output covers the planted ones and not the drive's
    // own subvolume.
    pellix::process::Command cmd{.name = "btrfs", .args = {"subvolume", "list", "-s", pool}};
    auto out = pellix::process::RunOutput(kCtx, cmd);
    if (!out) return state.SkipWithError(out.error().message().c_str());
    benchmark::DoNotOptimize(out->size());
  }
  Reset(e);
}
BENCHMARK(BM_BtrfsSubvolumeList4096)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
