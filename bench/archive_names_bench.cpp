// Entry names of a flattened archive selection: every selected item claims its base
// name, and items of one name (search hits from many folders) get "name (n).ext".
// One argument: how many items share the name; the time is per selection.
#include <string>

#include <benchmark/benchmark.h>

#include "internal/archive/archive.h"

namespace {

void ClaimOneNameManyTimes(benchmark::State& state) {
  const auto n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    tavix::archive::NameSet names;
    std::string last;
    for (int i = 0; i < n; ++i) last = names.Claim("report.pdf", false);
    benchmark::DoNotOptimize(last);
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(ClaimOneNameManyTimes)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
