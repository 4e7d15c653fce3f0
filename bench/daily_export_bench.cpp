// The daily exporter's Export of one collection at the pipeline's limit (10,001 attribute
// sets of the request-duration histogram, one of them the overflow set) against writing a
// JSON text of the same size with the atomic write alone: how much the aggregation and
// encoding add to the file write every collection pays for anyway.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "internal/telemetry/dailyexport/dailyexport.h"
#include "pellix/fileio/fileio.h"
#include "pellix/testing/temp_dir.h"

namespace {

namespace dx = tavix::telemetry::dailyexport;

tavix::telemetry::Collection Full() {
  pellix::metrics::Metric m{"tessarin/tavix-drive/internal/api/middleware", "http.server.request.duration", "s", "",
                            pellix::metrics::Kind::kHistogram, {0.05, 0.1, 0.2, 0.4, 0.8, 1.6, 3.2, 6.4, 30, 60, 90}, {}};
  for (int i = 0; i < 10000; ++i) {
    m.series.push_back({{{"drive.route.matched", true}, {"http.request.method", std::string("GET")},
                         {"http.response.status_code", std::int64_t{200}}, {"http.route", "/v2/drives/" + std::to_string(i)}},
                        std::vector<std::uint64_t>(12, 1), 12, 0.5});
  }
  m.series.push_back({{{"otel.metric.overflow", true}}, std::vector<std::uint64_t>(12, 1), 12, 0.5});
  return {{{"service.name", std::string("tavix-drive")}}, {m}};
}

void BM_Export(benchmark::State& state) {
  pellix::testing::TempDir dir("daily-bench");
  dx::Exporter e(pellix::logger::Discard(), {(dir / "metrics_state.json").string(), std::nullopt});
  e.Load();
  const auto c = Full();
  for (auto _ : state) {
    if (auto st = e.Export(pellix::Context::Background(), c); !st) state.SkipWithError("export failed");
  }
}
BENCHMARK(BM_Export)->Unit(benchmark::kMillisecond);

void BM_AtomicWriteOfTheSameText(benchmark::State& state) {
  pellix::testing::TempDir dir("daily-bench");
  dx::Exporter e(pellix::logger::Discard(), {(dir / "metrics_state.json").string(), std::nullopt});
  e.Load();
  (void)e.Export(pellix::Context::Background(), Full());
  const auto text = pellix::testing::ReadFile(dir / "metrics_state.json");
  const auto path = (dir / "copy.json").string();
  for (auto _ : state) {
    if (auto st = pellix::fileio::WriteFileAtomic(path, text, 0600); !st) state.SkipWithError("write failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_AtomicWriteOfTheSameText)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
