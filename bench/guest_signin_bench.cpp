// Guest sign-ins of password links: 64 at once over eight links, through the access
// manager (per-link bucket, the password's key derivation, the token's signature), against
// the ceiling the console allows: two derivations at a time, so 64 sign-ins take at least
// 32 derivation times. "ratio" is the ceiling's time over the measured one (1.0: no
// overhead beyond the derivations).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>
#include <thread>
#include <vector>

#include "internal/filesharing/access_manager.h"
#include "internal/filesharing/errors.h"
#include "internal/filesharing/password.h"
#include "pkg/auth/rs256/rs256.h"
#include "pkg/tvorm/codec.h"

namespace {

namespace fs = tavix::filesharing;

constexpr int kLinks = 8;
constexpr int kSignIns = 64;

struct Fixture {
  std::vector<tavix::model::FileSharing> links;
  std::unique_ptr<fs::AccessManager> access;

  Fixture() {
    const auto dir = std::filesystem::temp_directory_path() / ("guest-signin-bench-" + std::to_string(::getpid()));
    const auto pub = (dir / "pub.pem").string(), priv = (dir / "priv.pem").string();
    if (!tavix::auth::rs256::EnsureKeyPair(pub, priv)) std::abort();
    auto jwt = tavix::auth::rs256::NewRS256AuthService("tavix-drive", pub, priv);
    if (!jwt) std::abort();
    std::filesystem::remove_all(dir);
    for (int i = 0; i < kLinks; ++i) {
      tavix::model::FileSharing l;
      l.token = "link-" + std::to_string(i);
      l.type = "public";
      auto h = fs::HashPassword("pw-" + std::to_string(i));
      if (!h) std::abort();
      l.password = *h;
      l.updated_at = tavix::tvorm::Now();
      links.push_back(l);
    }
    fs::LinkAccess la;
    la.by_token = [this](const pellix::Context& ctx, const std::string& t) { return links_by(ctx, t); };
    la.verify_and_access = [this](const pellix::Context& ctx, const std::string& t,
                                  const fs::Challenge& ch) -> pellix::Result<tavix::model::FileSharing> {
      auto l = links_by(ctx, t);
      if (!l) return l;
      PX_TRY(fs::VerifyPassword(ch.password, l->password));
      return l;
    };
    access = std::make_unique<fs::AccessManager>(pellix::logger::Discard(), fs::AccessSettings{.expiration = std::chrono::hours(1)},
                                                 std::move(*jwt), std::move(la));
  }
  pellix::Result<tavix::model::FileSharing> links_by(const pellix::Context&, const std::string& t) const {
    for (const auto& l : links) {
      if (l.token == t) return l;
    }
    return pellix::Fail(fs::kErrFileSharingNotFound);
  }
};

Fixture& F() {
  static Fixture f;
  return f;
}

// One derivation alone: the unit of the ceiling.
void BM_OneDerivation(benchmark::State& state) {
  const auto& l = F().links.front();
  for (auto _ : state) {
    if (!fs::VerifyPassword("pw-0", l.password)) state.SkipWithError("wrong password");
  }
}
BENCHMARK(BM_OneDerivation)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SixtyFourSignInsOnEightLinks(benchmark::State& state) {
  auto& f = F();
  // The ceiling: 32 derivation times, measured here on the same machine.
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 4; ++i) (void)fs::VerifyPassword("pw-0", f.links.front().password);
  const double one = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / 4;
  double measured = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> guests;
    std::atomic<int> failed = 0;
    for (int i = 0; i < kSignIns; ++i) {
      guests.emplace_back([&, i] {
        const int link = i % kLinks;
        auto jwt = f.access->Issue(pellix::Context::Background(), f.links[link].token,
                                   {.password = "pw-" + std::to_string(link)}, false);
        if (!jwt) ++failed;
      });
    }
    for (auto& g : guests) g.join();
    measured += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (failed > 0) state.SkipWithError("a sign-in failed");
  }
  const double per = measured / static_cast<double>(state.iterations());
  state.counters["ceiling_s"] = one * kSignIns / 2;
  state.counters["ratio"] = one * kSignIns / 2 / per;
}
BENCHMARK(BM_SixtyFourSignInsOnEightLinks)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
