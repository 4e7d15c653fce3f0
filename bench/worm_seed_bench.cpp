// A retention ledger rebuild (the cold seed) of a drive of 200,000 files in 200 folders,
// 5 % of them immutable, against `find <root> -type f` reading the same lock attributes
// of every file it meets (`-exec lsattr -d {} +`), on the same tree. The seed also writes
// the 10,000 ledger rows with their folders, so the database is part of its figure.
// Needs the PostgreSQL of scripts/test (TAVIX_TEST_PG_DSN) and root (the tree's lock
// attributes); the tree is made once under WORM_BENCH_DIR, else the temporary folder,
// and its attributes are cleared again at exit.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "internal/model/modeltest/modeltest.h"
#include "internal/worm/daemon.h"
#include "pellix/database/migrator.h"
#include "pellix/testing/pgtest.h"
#include "pkg/tvorm/codec.h"

namespace {
namespace fs = std::filesystem;
namespace db = pellix::database;
using namespace tavix;

// File i lives in folder i % kFolders, so each folder holds 1,000 files. The locked files are
// those with i % 20 == 0, and as 20 divides 200 they fill ten folders completely (d0, d20 up to
// d180) and leave the other 190 without any.
constexpr int kFiles = 200000, kFolders = 200;
const pellix::Context kCtx = pellix::Context::Background();

// Reads the flags, changes the one bit and writes them back, so a file's other attributes survive.
// A symbolic link in the last component fails the open and gives false.
bool SetImmutable(const fs::path& p, bool on) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
  // Skipped when the read failed, since flags would then still be built from 0 and wipe the file's
  // other attributes.
  ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(fd);
  return ok;
}

struct Env {
  // Members are destroyed in reverse order, so svc lets go of its handle before the database it
  // was opened on goes.
  std::unique_ptr<pellix::testing::TestDatabase> database;
  std::shared_ptr<db::Service> svc;
  std::string root;
  std::string error;
  Env() = default;
  // Emptying the source's root matters: its destructor then returns early, where otherwise moving
  // an Env out of the setup lambda would clear the attributes just set.
  Env(Env&& o) noexcept
      : database(std::move(o.database)), svc(std::move(o.svc)), root(std::exchange(o.root, {})), error(std::move(o.error)) {}
  ~Env() {
    // Locked files cannot be removed by whoever cleans the temporary folder.
    if (root.empty()) return;
    for (int i = 0; i < kFiles; i += 20)
      (void)SetImmutable(fs::path(root) / ("d" + std::to_string(i % kFolders)) / ("f" + std::to_string(i)), false);
  }
};

Env& TheEnv() {
  // Built once, on the first call, and destroyed at normal exit. A failed step stores its message
  // in error and returns the Env built so far, and both benchmarks then skip with that message.
  static Env env = [] {
    Env e;
    auto made = pellix::testing::TestDatabase::Create("wormbench");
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
    const char* dir = std::getenv("WORM_BENCH_DIR");
    const fs::path base = dir != nullptr ? fs::path(dir) : fs::temp_directory_path() / "worm-seed-bench";
    // Set only after the database steps, so an earlier failure leaves the destructor nothing to
    // clear; from here on, even a half-locked tree is unlocked again.
    e.root = (base / "data").string();
    // The file written last, d199/f199999, stands for the whole tree: if it is missing, every file
    // is written again.
    const fs::path last = fs::path(e.root) / ("d" + std::to_string((kFiles - 1) % kFolders)) / ("f" + std::to_string(kFiles - 1));
    if (!fs::exists(last)) {
      for (int i = 0; i < kFiles; ++i) {
        const fs::path p = fs::path(e.root) / ("d" + std::to_string(i % kFolders)) / ("f" + std::to_string(i));
        // The first 200 indices meet each folder once, so every folder exists before a later file
        // needs it.
        if (i < kFolders) fs::create_directories(p.parent_path());
        std::ofstream(p) << 'x';
      }
    }
    // Runs for a reused tree too, because the previous run's destructor cleared the attributes.
    for (int i = 0; i < kFiles; i += 20) {
      if (!SetImmutable(fs::path(e.root) / ("d" + std::to_string(i % kFolders)) / ("f" + std::to_string(i)), true))
        return e.error = "cannot set the immutable attribute (needs root on a file system that has it)", std::move(e);
    }
    return e;
  }();
  return env;
}

class NoSealer final : public worm::Sealer {
 public:
  pellix::Status ConvertToImmutable(const pellix::Context&, const std::string&) override { return pellix::Ok(); }
  pellix::Status Extend(const pellix::Context&, const std::string&, const std::optional<model::Time>&) override {
    return pellix::Ok();
  }
  pellix::Status Seal(const pellix::Context&, const std::string&, bool, const std::optional<model::Time>&) override {
    return pellix::Ok();
  }
};
class NoRoller final : public worm::Roller {
 public:
  pellix::Status WormAutolockReset(const pellix::Context&, const std::string&) override { return pellix::Ok(); }
  pellix::Result<worm::RollResult> WormAutolockRollAndDiff(const pellix::Context&, const std::string&, bool) override {
    return worm::RollResult{};
  }
};
class NoScanner final : public worm::DriveScanner {
 public:
  pellix::Result<std::vector<worm::DriveTarget>> WormDrives(const pellix::Context&) override {
    return std::vector<worm::DriveTarget>{};
  }
};

void BM_ColdSeed(benchmark::State& state) {
  auto& e = TheEnv();
  if (!e.error.empty()) return state.SkipWithError(e.error.c_str());
  worm::Daemon daemon({.scanner = std::make_shared<NoScanner>(),
                       .store = std::make_shared<worm::Store>(e.svc),
                       .sealer = std::make_shared<NoSealer>(),
                       .roller = std::make_shared<NoRoller>(),
                       .log = pellix::logger::Discard()});
  // Made outside the timed loop, so all iterations seed the same drive id.
  worm::DriveTarget t{.id = tvorm::NewUuid(), .data_root = e.root, .config = {.mode = "compliance"}};
  for (auto _ : state) {
    auto [counts, st] = daemon.ColdSeed(kCtx, model::Time{}, t);
    if (!st) return state.SkipWithError(st.error().message().c_str());
    // Expects 200,000 scanned and 10,000 locked; a tree with other contents ends the run instead
    // of yielding a misleading time.
    if (counts.scanned != kFiles || counts.locked != kFiles / 20) return state.SkipWithError("wrong counts");
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
}

// find <root> -type f -exec lsattr -d {} +, output discarded.
void BM_FindLsattr(benchmark::State& state) {
  auto& e = TheEnv();
  if (!e.error.empty()) return state.SkipWithError(e.error.c_str());
  for (auto _ : state) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::execlp("find", "find", e.root.c_str(), "-type", "f", "-exec", "lsattr", "-d", "{}", "+", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Catches a failed exec (127) as well as a failing lsattr, which makes find exit non-zero.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return state.SkipWithError("find failed");
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
}

// Compare the wall times: the CPU column leaves out find, which runs in a child process.
BENCHMARK(BM_ColdSeed)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_FindLsattr)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
