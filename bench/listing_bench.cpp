// Listing a folder of 100,000 files in a drive: the first page (100 entries by name,
// and by size, which reads every entry's status), the whole folder in one page, and a
// cursor walk through it in pages of 100 and 1,000 (with the folder's sorted snapshot kept
// between pages, as the daemon keeps it), against a bare directory read of the same
// folder (what `ls -f` does). The folder is
// made once under LISTING_BENCH_DIR, else the temporary folder.
#include <dirent.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "internal/api/listing/listing.h"

namespace {

namespace fs = std::filesystem;
using tavix::drives::Drive;

constexpr int kFiles = 100000;

const Drive& BenchDrive() {
  static const Drive drive = [] {
    const char* dir = std::getenv("LISTING_BENCH_DIR");
    fs::path host = dir != nullptr ? fs::path(dir) : fs::temp_directory_path() / "listing-bench";
    tavix::tvpath::SetHostRoot(host.string());
    Drive d{.id = "bench", .type = std::string(tavix::drives::kDriveTypeShared), .name = "Bench", .volume_uuid = "pool"};
    fs::path folder = fs::path(d.OSPath({}, "/big"));
    fs::create_directories(folder);
    if (!fs::exists(folder / ("f" + std::to_string(kFiles - 1)))) {
      for (int i = 0; i < kFiles; ++i) std::ofstream(folder / ("f" + std::to_string(i))) << std::string(i % 97, 'x');
    }
    return d;
  }();
  return drive;
}

void Select(benchmark::State& state, const std::string& order, std::int64_t limit) {
  const Drive& drive = BenchDrive();
  for (auto _ : state) {
    auto page = tavix::listing::SelectChildren(pellix::Context::Background(), drive, {}, "/big",
                                               {.order_by = order, .limit = limit});
    if (!page) state.SkipWithError(page.error().message().c_str());
    benchmark::DoNotOptimize(page);
  }
}

void BM_FirstPageByName(benchmark::State& state) { Select(state, "name", 100); }
void BM_FirstPageBySize(benchmark::State& state) { Select(state, "size desc,name", 100); }
void BM_WholeFolderByName(benchmark::State& state) { Select(state, "name", 0); }

// Follows the tokens from the first page to the last, as a sync client does.
void BM_CursorWalkByName(benchmark::State& state) {
  const Drive& drive = BenchDrive();
  const std::int64_t limit = state.range(0);
  for (auto _ : state) {
    tavix::listing::Snapshots snaps;
    std::string token;
    std::size_t seen = 0;
    for (;;) {
      auto cursor = tavix::listing::ReadCursor(token, "name", limit);
      if (!cursor) {
        state.SkipWithError(cursor.error().message().c_str());
        break;
      }
      auto page = tavix::listing::SelectChildren(
          pellix::Context::Background(), drive, {}, "/big",
          {.order_by = "name", .after = cursor->after, .limit = cursor->limit, .snapshots = &snaps, .user = "bench"});
      if (!page) {
        state.SkipWithError(page.error().message().c_str());
        break;
      }
      seen += page->children.size();
      if (!page->more) break;
      token = *tavix::listing::EncodeNextToken(
          tavix::listing::TokenAfter(page->children.back(), "name", static_cast<std::int32_t>(limit)));
    }
    if (seen != kFiles) state.SkipWithError("the walk missed entries");
  }
}

void BM_BareReadDir(benchmark::State& state) {
  const std::string folder = BenchDrive().OSPath({}, "/big");
  for (auto _ : state) {
    DIR* d = ::opendir(folder.c_str());
    std::size_t n = 0;
    while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
    benchmark::DoNotOptimize(n);
  }
}

BENCHMARK(BM_FirstPageByName)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstPageBySize)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WholeFolderByName)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CursorWalkByName)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareReadDir)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
