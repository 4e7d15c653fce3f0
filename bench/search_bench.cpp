// The drive search's walk over a tree of 100,000 entries (1,000 folders in two levels,
// 99,000 files, one name in a hundred matching: 100,000 entries) against `find -iname` over the same tree
// (SEARCH_BENCH_DIR, else the temporary folder). Both read every folder and match names
// without letter case; the search also takes each entry's status for its hit. Run it
// twice and take the second: the first pass fills the page cache for both.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "internal/search/search.h"
#include "pellix/process/process.h"

namespace {

namespace fs = std::filesystem;

constexpr int kTop = 10;          // top folders
constexpr int kSub = 99;          // folders in each: 10 + 990 = 1,000 folders
constexpr int kFilesPerSub = 99;  // 990 * 99 = 98,010 files, and 99 more in each top folder
constexpr int kMatches = 990;     // hits expected: one name in a hundred

fs::path Tree() {
  const char* dir = std::getenv("SEARCH_BENCH_DIR");
  fs::path root = dir != nullptr ? fs::path(dir) : fs::temp_directory_path() / "search-bench";
  if (fs::exists(root / ".complete")) return root;
  fs::remove_all(root);
  int n = 0;
  auto file = [&](const fs::path& folder) {
    const bool match = n++ % 100 == 0;
    std::ofstream(folder / ((match ? "Report-Needle-" : "file-") + std::to_string(n) + ".txt"));
  };
  for (int t = 0; t < kTop; ++t) {
    const fs::path top = root / ("top" + std::to_string(t));
    for (int s = 0; s < kSub; ++s) {
      const fs::path sub = top / ("sub" + std::to_string(s));
      fs::create_directories(sub);
      for (int f = 0; f < kFilesPerSub; ++f) file(sub);
    }
    for (int f = 0; f < kSub; ++f) file(top);
  }
  std::ofstream(root / ".complete");
  return root;
}

void BM_Search(benchmark::State& state) {
  const fs::path root = Tree();
  const auto query = tavix::search::Query::Parse("needle");
  std::size_t hits = 0;
  for (auto _ : state) {
    auto stream = tavix::search::Stream::Start(pellix::Context::Background(), {{root.string(), "/"}}, query.AsFilter(),
                                               {.concurrency = static_cast<int>(state.range(0))});
    hits = 0;
    while (true) {
      auto hit = stream->Next(pellix::Context::Background());
      if (!hit) return state.SkipWithError(hit.error().message().c_str());
      if (!*hit) break;
      ++hits;
    }
  }
  if (hits != kMatches) state.SkipWithError(("found " + std::to_string(hits)).c_str());
  state.counters["hits"] = static_cast<double>(hits);
}

void BM_FindIname(benchmark::State& state) {
  const fs::path root = Tree();
  std::size_t hits = 0;
  for (auto _ : state) {
    pellix::process::Command cmd{.name = "find", .args = {root.string(), "-iname", "*needle*"}};
    auto run = pellix::process::Run(pellix::Context::Background(), cmd);
    if (!run || !run->status.Success()) return state.SkipWithError("find failed");
    hits = static_cast<std::size_t>(std::count(run->out.begin(), run->out.end(), '\n'));
  }
  if (hits != kMatches) state.SkipWithError(("found " + std::to_string(hits)).c_str());
  state.counters["hits"] = static_cast<double>(hits);
}

BENCHMARK(BM_Search)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_FindIname)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
