// The alarm bridge's throttle check: an event that is dropped costs one digest of its
// parameters and one lookup under a short lock; from 1 and 8 threads, with a table of
// 10,000 entries, and for an unthrottled type (no digest at all).
#include <benchmark/benchmark.h>

#include "internal/usernotification/usernotification.h"

namespace {

using namespace tavix;

class NullSender final : public usernotification::AlarmEventSender {
 public:
  pellix::Status SendEvent(const pellix::Context&, const boost::json::value&) override { return pellix::Ok(); }
};

model::SysEvent PoolEvent(int n) {
  model::SysEvent e{.type = "storagePoolFailed"};
  e.data["storagePool"] = {.value = {.id = std::to_string(n), .text = "Storage Pool " + std::to_string(n), .type = "pool"}};
  e.data["disks"] = {.value = {.id = "", .text = "2 disks", .type = ""},
                     .sub_text_ids = {{"d2", "Disk 2", "disk"}, {"d1", "Disk 1", "disk"}}};
  return e;
}

usernotification::Manager& Shared() {
  static usernotification::Manager m({.alarms = std::make_shared<NullSender>(), .log = pellix::logger::Discard()});
  static const bool filled = [] {
    std::vector<model::SysEvent> fill;
    for (int i = 0; i < 10000; ++i) fill.push_back(PoolEvent(i));
    m.HandleEvents(fill);
    return true;
  }();
  (void)filled;
  return m;
}

void BM_DroppedEvent(benchmark::State& state) {
  auto& m = Shared();
  const std::vector<model::SysEvent> events{PoolEvent(42)};
  for (auto _ : state) benchmark::DoNotOptimize(m.TriggerAlarm(pellix::Context::Background(), events));
}
BENCHMARK(BM_DroppedEvent)->Threads(1)->Threads(8);

void BM_UnthrottledEvent(benchmark::State& state) {
  auto& m = Shared();
  model::SysEvent e = PoolEvent(1);
  e.type = "sharedDriveAdded";
  const std::vector<model::SysEvent> events{e};
  for (auto _ : state) benchmark::DoNotOptimize(m.TriggerAlarm(pellix::Context::Background(), events));
}
BENCHMARK(BM_UnthrottledEvent);

void BM_ThrottleKey(benchmark::State& state) {
  const auto e = PoolEvent(7);
  for (auto _ : state) benchmark::DoNotOptimize(usernotification::ThrottleKey(e.type, e.data));
}
BENCHMARK(BM_ThrottleKey);

}  // namespace

BENCHMARK_MAIN();
