// One page of a backed-up drive folder of 100,000 items: the catalogue read as a stream
// (one row held at a time) against loading the folder's rows whole, and the page chosen
// from the stream by the listing's bounded selection (first page and a page from the
// middle, by name and by size) against the whole folder sorted in memory. The catalogue
// is made in a fresh file under the temporary folder (BACKUP_BROWSE_BENCH_DIR, else the
// temporary folder) and removed at exit.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "internal/api/m365backup/browse_params.h"
#include "pkg/protect/m365backup/onedrive/db.h"

namespace {

namespace fs = std::filesystem;
namespace od = ::tavix::protect::m365backup::onedrive;
namespace api = ::tavix::api::m365backup;

constexpr int kItems = 100000;

struct Catalogue {
  fs::path dir;
  std::unique_ptr<od::OneDriveDB> db;
  ~Catalogue() {
    if (db) (void)db->Close();  // a read-only use: nothing to keep
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

void Fill(Catalogue& out) {
  const char* base = std::getenv("BACKUP_BROWSE_BENCH_DIR");
  out.dir = (base != nullptr ? fs::path(base) : fs::temp_directory_path()) /
            fmt::format("backup-browse-bench-{}", ::getpid());
  fs::create_directories(out.dir);
  auto db = od::OpenDatabase(out.dir / "u-drive.db");
  if (!db) {
    fmt::print(stderr, "open catalogue: {}\n", db.error().message());
    std::exit(1);
  }
  out.db = std::move(*db);
  auto st = out.db->RawDB()->Exec(fmt::format(R"sql(
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < {0})
INSERT INTO item_versions (item_id, version, change_type, parent_id, size, item_type)
SELECT 'item' || i, 1, 1, CASE WHEN i % 2 = 0 THEN 'big' ELSE 'other' || (i % 50) END, i % 97, 1 FROM n
)sql",
                                                 2 * kItems - 1));
  if (!st) {
    fmt::print(stderr, "fill catalogue: {}\n", st.error().message());
    std::exit(1);
  }
}

// The folder "big" with kItems children, and as many rows under other folders, so the
// table is twice the folder.
Catalogue& BenchCatalogue() {
  static Catalogue c;
  static const bool filled = (Fill(c), true);
  (void)filled;
  return c;
}

void BM_CatalogueWalkStreamed(benchmark::State& state) {
  auto& c = BenchCatalogue();
  for (auto _ : state) {
    std::int64_t rows = 0;
    auto st = c.db->ForEachChildByVersion(pellix::Context::Background(), "big", 1, [&](od::ItemVersion&& row) {
      benchmark::DoNotOptimize(row);
      ++rows;
      return pellix::Ok();
    });
    if (!st || rows != kItems) state.SkipWithError("walk failed");
  }
  state.counters["rows_held"] = 1;
}

void BM_CatalogueLoadWhole(benchmark::State& state) {
  auto& c = BenchCatalogue();
  for (auto _ : state) {
    auto rows = c.db->ListChildrenByVersion(pellix::Context::Background(), "big", 1);
    if (!rows || rows->size() != static_cast<std::size_t>(kItems)) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(rows);
  }
  state.counters["rows_held"] = kItems;
}

// The folder's items as the listing sees them.
const std::vector<api::OneDriveFile>& Files() {
  static const std::vector<api::OneDriveFile> files = [] {
    std::vector<api::OneDriveFile> out;
    out.reserve(kItems);
    for (int i = 0; i < kItems; ++i) {
      api::OneDriveFile f;
      f.name = fmt::format("file-{:06d}.txt", (static_cast<std::int64_t>(i) * 7919) % kItems);
      f.size = i % 997;
      f.is_file = true;
      f.type = "document";
      out.push_back(std::move(f));
    }
    return out;
  }();
  return files;
}

// A page of 100 after the cursor (none: the first page), from the stream.
void PageStreamed(benchmark::State& state, const std::string& order_by, bool middle) {
  const auto& files = Files();
  api::DriveListQuery q;
  q.order_by = order_by;
  std::optional<api::OneDriveFile> cursor;
  if (middle) {
    std::vector<api::OneDriveFile> sorted = files;
    auto order = api::ParseOneDriveFileOrder(order_by, nullptr);
    std::sort(sorted.begin(), sorted.end(), [&](const auto& a, const auto& b) { return order(a, b) < 0; });
    cursor = sorted[kItems / 2];
  }
  for (auto _ : state) {
    api::DrivePager pager(q, cursor, api::ParseOneDriveFileOrder(order_by, nullptr));
    for (const auto& f : files) pager.Offer(f);
    auto page = pager.Finish();
    if (page.files.size() != 100) state.SkipWithError("short page");
    benchmark::DoNotOptimize(page);
  }
  state.counters["items_held"] = 100;
}

// The same page cut from the whole folder held and sorted in memory.
void PageSortedWhole(benchmark::State& state, const std::string& order_by) {
  const auto& files = Files();
  auto order = api::ParseOneDriveFileOrder(order_by, nullptr);
  for (auto _ : state) {
    std::vector<api::OneDriveFile> all = files;
    std::sort(all.begin(), all.end(), [&](const auto& a, const auto& b) { return order(a, b) < 0; });
    all.resize(100);
    benchmark::DoNotOptimize(all);
  }
  state.counters["items_held"] = kItems;
}

void BM_FirstPageByNameStreamed(benchmark::State& state) { PageStreamed(state, "name", false); }
void BM_MiddlePageByNameStreamed(benchmark::State& state) { PageStreamed(state, "name", true); }
void BM_FirstPageBySizeStreamed(benchmark::State& state) { PageStreamed(state, "size:desc", false); }
void BM_MiddlePageBySizeStreamed(benchmark::State& state) { PageStreamed(state, "size:desc", true); }
void BM_PageByNameSortedWhole(benchmark::State& state) { PageSortedWhole(state, "name"); }
void BM_PageBySizeSortedWhole(benchmark::State& state) { PageSortedWhole(state, "size:desc"); }

BENCHMARK(BM_CatalogueWalkStreamed)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CatalogueLoadWhole)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstPageByNameStreamed)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MiddlePageByNameStreamed)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstPageBySizeStreamed)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MiddlePageBySizeStreamed)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PageByNameSortedWhole)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PageBySizeSortedWhole)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
