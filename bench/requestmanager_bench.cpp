// Request correlation under concurrent load: one locking table against 128 shards, and
// the cost of writing and reading one YSP4 request.
//
//   build/release/bin/requestmanager_bench --benchmark_filter=Correlation
#include <latch>
#include <memory>
#include <mutex>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/json.hpp>

#include "brevane/pkg/yspv4/message/request/request.h"
#include "pellix/requestmanager/requestmanager.h"

namespace {

using namespace std::chrono_literals;
namespace rm = pellix::requestmanager;

// One manager serves all threads of a run. Thread 0 replaces it before the loop and drops it
// after; the library's barriers at loop start and end keep the other threads from using it outside
// that span.
std::unique_ptr<rm::Manager> shared_manager;
std::mutex setup_mu;

// Each iteration registers one request and resolves it, waiting for its callback.
void Correlation(benchmark::State& state) {
  if (state.thread_index() == 0) {
    std::lock_guard lock(setup_mu);
    // The argument picks the kind: 1 is the single locking table, any other value is the shard
    // count.
    shared_manager = state.range(0) == 1 ? rm::NewLockRequestManager()
                                         : rm::NewConcurrentRequestManager(static_cast<std::uint32_t>(state.range(0)));
  }
  std::int64_t n = 0;
  for (auto _ : state) {
    // The thread index keeps ids apart between threads: thread 3 at n = 17 registers "3-17".
    auto id = std::to_string(state.thread_index()) + "-" + std::to_string(n++);
    // Both callbacks share ownership of the latch, and both count it down, so a rejected request
    // also ends the wait below.
    auto done = std::make_shared<std::latch>(1);
    shared_manager->Register(id, rm::Callback{.resolve = [done](std::any) { done->count_down(); },
                                              .reject = [done](const pellix::Error&) { done->count_down(); },
                                              .timeout = 10s});
    shared_manager->InvokeResolve(id, n);
    done->wait();
  }
  if (state.thread_index() == 0) {
    std::lock_guard lock(setup_mu);
    shared_manager.reset();
  }
}
// Wall time is used because a thread blocked on its latch uses no CPU time.
BENCHMARK(Correlation)->Arg(1)->Arg(128)->Threads(1)->Threads(8)->UseRealTime();

void WriteAndReadRequest(benchmark::State& state) {
  auto request = brevane::yspv4::message::request::New("getUserById");
  request.SetPayload(boost::json::object{{"id", "5e8a2e60-7b4e-4c8a-9a57-0d6f3c1e2b11"}});
  for (auto _ : state) {
    auto bytes = request.Bytes();
    auto back = brevane::yspv4::CreateMessage(bytes);
    benchmark::DoNotOptimize(back);
  }
}
BENCHMARK(WriteAndReadRequest);

}  // namespace

BENCHMARK_MAIN();
