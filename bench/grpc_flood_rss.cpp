// Resident size of the internal gRPC server through a stream flood: 5 connections each
// open 20,000 calls with HEADERS alone (no message, no END_STREAM, the server's stream
// limit ignored), then close (the server cuts a connection that goes on past its limit
// after as many refusals). Prints the size before, at its highest, right after the
// connections are gone and a minute later (the lowest seen), with the health check's
// answers during the flood; exits 1 when the server stays more than 64 MiB above where it
// began. GRPC_FLOOD_CONNECTIONS and GRPC_FLOOD_STREAMS change the counts, GRPC_FLOOD_ROUNDS
// repeats the flood. The allocator is set up as the daemon sets it (LimitAllocatorArenas);
// GRPC_FLOOD_DEFAULT_ARENAS=1 leaves the allocator's own arena count, for a comparison.
//
//   build/release/bin/grpc_flood_rss
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "brevane/internal/service/grpc/grpc.h"
#include "brevane/internal/service/grpc/rawh2.h"
#include "pellix/logger/logger.h"

namespace {

using namespace std::chrono_literals;
namespace g = brevane::service::grpc;

long Env(const char* name, long fallback) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::atol(v) : fallback;
}

long RssKiB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

struct Health {
  std::atomic<int> answered{0}, failed{0};
  std::atomic<long> slowest_ms{0};
};

}  // namespace

int main() {
  const int connections = static_cast<int>(Env("GRPC_FLOOD_CONNECTIONS", 5));
  const int streams = static_cast<int>(Env("GRPC_FLOOD_STREAMS", 20000));
  const int rounds = static_cast<int>(Env("GRPC_FLOOD_ROUNDS", 2));
  if (Env("GRPC_FLOOD_DEFAULT_ARENAS", 0) == 0) g::LimitAllocatorArenas();  // as the daemon does at start
  auto server = g::New(0, pellix::logger::Discard());
  if (auto st = server->Start(); !st) {
    std::fprintf(stderr, "start: %s\n", st.error().message().c_str());
    return 2;
  }
  const std::string target = fmt::format("127.0.0.1:{}", server->Port());
  (void)g::CheckHealth(target, 5s);  // the library's lazily made state is part of the start
  std::this_thread::sleep_for(1s);
  const long start = RssKiB();
  long peak = start;
  bool ok = true;
  std::printf("connections %d, streams per connection %d, rounds %d\n", connections, streams, rounds);
  std::printf("start      %8ld KiB\n", start);
  for (int round = 1; round <= rounds; ++round) {
    Health health;
    std::atomic<bool> flooding{true};
    std::jthread checker([&] {
      while (flooding) {
        const auto t0 = std::chrono::steady_clock::now();
        auto h = g::CheckHealth(target, 10s);
        const long ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
        (h && *h == "SERVING" ? health.answered : health.failed)++;
        long prev = health.slowest_ms;
        while (ms > prev && !health.slowest_ms.compare_exchange_weak(prev, ms)) {
        }
        std::this_thread::sleep_for(200ms);
      }
    });
    std::atomic<long> round_peak{RssKiB()};
    std::jthread sampler([&] {
      while (flooding) {
        long r = RssKiB(), prev = round_peak;
        while (r > prev && !round_peak.compare_exchange_weak(prev, r)) {
        }
        std::this_thread::sleep_for(50ms);
      }
    });
    {
      std::vector<std::unique_ptr<g::RawH2>> clients;
      for (int c = 0; c < connections; ++c) clients.push_back(std::make_unique<g::RawH2>(server->Port()));
      std::vector<std::jthread> senders;
      for (int c = 0; c < connections; ++c) {
        senders.emplace_back([&, c] {
          for (int i = 0; i < streams; ++i) {
            clients[c]->OpenCall(static_cast<std::uint32_t>(2 * i + 1));
            if (i % 500 == 499) (void)clients[c]->Ended(1ms);  // keep the server's answers flowing
          }
          // The calls past the limit are ended by the server; wait for their answers.
          const std::size_t want = static_cast<std::size_t>(std::max(streams - 100, 0));
          for (int i = 0; i < 600 && clients[c]->Ended(100ms).size() < want; ++i) {
          }
        });
      }
      senders.clear();  // joined
      clients.clear();  // closed
    }
    for (int i = 0; i < 600 && server->ActiveCalls() > 0; ++i) std::this_thread::sleep_for(100ms);
    flooding = false;
    checker.join();
    sampler.join();
    const long closed = RssKiB();
    long lowest = closed;
    for (int i = 0; i < 60; ++i) {
      std::this_thread::sleep_for(1s);
      lowest = std::min(lowest, RssKiB());
    }
    peak = std::max<long>(peak, round_peak);
    // What the allocator still keeps that it could give back: not the server's to hold.
    const long before_trim = RssKiB();
    ::malloc_trim(0);
    std::printf("round %d    a trim by hand now gives back %ld KiB\n", round, before_trim - RssKiB());
    std::printf("round %d    peak %8ld KiB, closed %8ld KiB, a minute later %8ld KiB (%+ld KiB from start); "
                "health: %d SERVING, %d failed, slowest %ld ms; calls left %zu\n",
                round, round_peak.load(), closed, lowest, lowest - start, health.answered.load(), health.failed.load(),
                health.slowest_ms.load(), server->ActiveCalls());
    if (lowest - start > 64 * 1024 || health.failed > 0 || health.answered == 0) ok = false;
  }
  server->Stop();
  std::printf("%s\n", ok ? "ok: back within 64 MiB of the start, health answered throughout" : "FAILED");
  return ok ? 0 : 1;
}
