// Configuration-service round trips through the client against the simulator, from one
// and from many threads sharing the connection. Run with TAVIX_BUILD_DIR set to the
// build that holds bin/tavsim:
//   TAVIX_BUILD_DIR=build/release build/release/bin/configsvc_bench
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <iostream>
#include <memory>

#include "sim/testing/sim.h"
#include "tavix-drive-config/client/client.h"

namespace {

using tavix::drive_config::client::Client;

struct Setup {
  std::unique_ptr<tavsim::testing::Sim> sim;
  std::shared_ptr<Client> client;
};

Setup& Shared() {
  static Setup setup = [] {
    Setup s;
    auto sim = tavsim::testing::Sim::Start();
    if (!sim) {
      std::cerr << "configsvc_bench: " << sim.error().message() << "\n";
      std::exit(1);
    }
    s.sim = std::move(*sim);
    auto [client, st] = tavix::drive_config::client::NewClient("unix", s.sim->Socket("configsvc"));
    if (!st) {
      std::cerr << "configsvc_bench: " << st.error().message() << "\n";
      std::exit(1);
    }
    s.client = std::move(client);
    return s;
  }();
  return setup;
}

void BM_ServiceState(benchmark::State& state) {
  Client& client = *Shared().client;
  for (auto _ : state) {
    auto answer = client.ServiceState("smbd");
    if (!answer) state.SkipWithError(answer.error().message().c_str());
    benchmark::DoNotOptimize(answer);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ServiceState)->Threads(1)->Threads(8)->Threads(64)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
