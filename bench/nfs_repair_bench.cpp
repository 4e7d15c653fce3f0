// The NFS permission repair over a tree of 200,000 entries (200 folders of 999 files)
// that the NFS user owns with modes lacking group access, side by side with the same
// change made by `find ... -exec chmod {} +` on the same tree. Before each run every
// mode is set back. The tree is made once under NFS_REPAIR_BENCH_DIR, else the temporary
// folder.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "internal/workarounds/nfsperm.h"

namespace {

namespace fs = std::filesystem;

constexpr int kFolders = 200;
constexpr int kFilesPerFolder = 999;  // with the folders and the root: 200,001 entries

const fs::path& Tree() {
  static const fs::path root = [] {
    const char* dir = std::getenv("NFS_REPAIR_BENCH_DIR");
    fs::path r = (dir != nullptr ? fs::path(dir) : fs::temp_directory_path()) / "nfs-repair-bench";
    fs::create_directories(r);
    for (int d = 0; d < kFolders; ++d) {
      fs::path folder = r / fmt::format("d{:03}", d);
      if (fs::exists(folder / fmt::format("f{:03}", kFilesPerFolder - 1))) continue;
      fs::create_directories(folder);
      for (int f = 0; f < kFilesPerFolder; ++f) std::ofstream(folder / fmt::format("f{:03}", f));
    }
    return r;
  }();
  return root;
}

// Every mode back to what NFS clients leave: 0700 folders, 0600 files.
void Reset(benchmark::State& state) {
  state.PauseTiming();
  const std::string cmd = fmt::format("find '{}' -type d -exec chmod 0700 {{}} + -o -type f -exec chmod 0600 {{}} +", Tree().string());
  if (std::system(cmd.c_str()) != 0) state.SkipWithError("reset failed");
  state.ResumeTiming();
}

void BM_Repair(benchmark::State& state) {
  const auto& root = Tree();
  for (auto _ : state) {
    Reset(state);
    auto st = tavix::workarounds::CheckNFSPermissionAndChmodAll(pellix::Context::Background(), root.string(),
                                                               std::chrono::minutes(30), {.nfs_uid = ::geteuid()});
    if (!st) state.SkipWithError(st.error().message().c_str());
  }
  state.SetItemsProcessed(state.iterations() * (kFolders * (kFilesPerFolder + 1) + 1));
}
BENCHMARK(BM_Repair)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_FindExecChmod(benchmark::State& state) {
  const std::string cmd =
      fmt::format("find '{}' -user {} \\( -type d ! -perm -770 -exec chmod ug+rwx {{}} + \\) -o "
                  "\\( ! -type d ! -type l ! -perm -660 -exec chmod ug+rw {{}} + \\)",
                  Tree().string(), ::geteuid());
  for (auto _ : state) {
    Reset(state);
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("find failed");
  }
  state.SetItemsProcessed(state.iterations() * (kFolders * (kFilesPerFolder + 1) + 1));
}
BENCHMARK(BM_FindExecChmod)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
