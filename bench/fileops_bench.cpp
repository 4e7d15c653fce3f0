// Copies through the file operations against `cp -a` on the same disk: one 1 GiB file,
// and a folder of 10,000 small files (FILEOPS_BENCH_DIR, else the temporary folder).
// Each copy goes to a new name and is removed outside the timing; the ratio of the two
// is the cost of the engine's temporary files, renames and descriptor walks over the
// plain tool. Run each alone (--benchmark_filter=BigFile, ...): one after the other they
// share the disk's write-back of the gigabyte just written.
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "internal/fileops/fileops.h"
#include "pellix/process/process.h"

namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kBig = std::int64_t{1} << 30;
constexpr int kSmallFiles = 10000;

fs::path Folder() {
  const char* dir = std::getenv("FILEOPS_BENCH_DIR");
  fs::path p = dir != nullptr ? fs::path(dir) : fs::temp_directory_path() / "fileops-bench";
  fs::create_directories(p / "src" / "small");
  fs::create_directories(p / "dst");
  if (!fs::exists(p / "src" / "big.bin") || fs::file_size(p / "src" / "big.bin") != kBig) {
    std::ofstream out(p / "src" / "big.bin", std::ios::binary);
    std::string block(1 << 20, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
    for (std::int64_t done = 0; done < kBig; done += static_cast<std::int64_t>(block.size())) out << block;
  }
  for (int i = 0; i < kSmallFiles; ++i) {
    fs::path f = p / "src" / "small" / ("f" + std::to_string(i) + ".txt");
    if (!fs::exists(f)) std::ofstream(f) << std::string(1024 + (i % 7) * 300, 'x');
  }
  return p;
}

void Engine(benchmark::State& state, const std::string& item, std::int64_t bytes) {
  const fs::path dir = Folder();
  int n = 0;
  for (auto _ : state) {
    const std::string to = "/engine-" + std::to_string(n++);
    auto got = tavix::fileops::Transfer(pellix::Context::Background(), tavix::fileops::Action::kCopy,
                                        {(dir / "src").string(), item}, {(dir / "dst").string(), to}, {});
    if (!got) return state.SkipWithError(got.error().message().c_str());
    state.PauseTiming();
    fs::remove_all(dir / "dst" / to.substr(1));
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * bytes);
}

void Cp(benchmark::State& state, const std::string& item, std::int64_t bytes) {
  const fs::path dir = Folder();
  int n = 0;
  for (auto _ : state) {
    const fs::path to = dir / "dst" / ("cp-" + std::to_string(n++));
    pellix::process::Command cmd{.name = "cp", .args = {"-a", "--", (dir / "src").string() + item, to.string()}};
    auto run = pellix::process::Run(pellix::Context::Background(), cmd);
    if (!run || !run->status.Success()) return state.SkipWithError("cp failed");
    state.PauseTiming();
    fs::remove_all(to);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * bytes);
}

void BM_EngineBigFile(benchmark::State& state) { Engine(state, "/big.bin", kBig); }
void BM_CpBigFile(benchmark::State& state) { Cp(state, "/big.bin", kBig); }
void BM_EngineSmallFiles(benchmark::State& state) { Engine(state, "/small", 0); }
void BM_CpSmallFiles(benchmark::State& state) { Cp(state, "/small", 0); }

BENCHMARK(BM_EngineBigFile)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_CpBigFile)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_EngineSmallFiles)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_CpSmallFiles)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
