// Realtime notification delivery and resource notifications, each beside its baseline.
#include <benchmark/benchmark.h>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "internal/acl/gate.h"
#include "internal/notification/manager.h"
#include "internal/notification/resource.h"
#include "internal/tvpath/drivepath.h"
#include "pkg/tvorm/codec.h"

namespace {

using namespace tavix;

// A client registry that only counts what it is handed.
class CountingClients final : public brevane::notification::Manager {
 public:
  explicit CountingClients(int n) {
    const auto t = std::chrono::system_clock::now();
    for (int i = 0; i < n; ++i) {
      users.push_back(fmt::format("00000000-0000-4000-8000-{:012}", i));
      keys_.push_back(brevane::ws::WSKey{users.back(), "127.0.0.1", "web", t + std::chrono::nanoseconds(i)}.String());
    }
  }
  std::vector<std::string> Clients() const override { return keys_; }
  pellix::Result<brevane::ws::ClientInfo> GetClientInfoFromKey(std::string_view key) const override {
    return brevane::ws::GetClientInfoFromKey(key);
  }
  pellix::Result<std::string> GetUserIDFromKey(std::string_view key) const override {
    PX_ASSIGN_OR_RETURN(auto k, brevane::ws::ParseWSKey(key));
    return k.user_id;
  }
  bool KeyBelongsToUser(std::string_view user_id, std::string_view key) const override {
    auto k = brevane::ws::ParseWSKey(key);
    return k && k->user_id == user_id;
  }
  void Notify(const std::string&, std::string_view data) override { sent += data.size(); }
  void NotifyAll(std::string_view data) override {
    for (std::size_t i = 0; i < keys_.size(); ++i) sent += data.size();
  }
  std::vector<std::string> users;
  std::size_t sent = 0;

 private:
  std::vector<std::string> keys_;
};

const boost::json::object kBody{{"poolId", "5f0c6a52-3c1e-4f5e-9a58-1b7d4c2e9f10"}, {"poolNumber", 1}, {"status", "atRisk"}};

void BM_EventTo50Of1000(benchmark::State& state) {
  auto clients = std::make_shared<CountingClients>(1000);
  notification::Manager m(notification::Deps{.clients = clients});
  std::vector<std::string> to(clients->users.begin(), clients->users.begin() + 50);
  const notification::event::Event e("STORAGE_POOL_STATUS_UPDATED", false, to, kBody);
  for (auto _ : state) m.NotifyClients({e});
  benchmark::DoNotOptimize(clients->sent);
}
BENCHMARK(BM_EventTo50Of1000);

void BM_NotifyAllOf1000(benchmark::State& state) {
  auto clients = std::make_shared<CountingClients>(1000);
  notification::Manager m(notification::Deps{.clients = clients});
  const notification::event::Event e("STORAGE_POOL_STATUS_UPDATED", true, {}, kBody);
  for (auto _ : state) m.NotifyClients({e});
  benchmark::DoNotOptimize(clients->sent);
}
BENCHMARK(BM_NotifyAllOf1000);

model::Resource FolderOf(int n) {
  model::Resource r;
  r.item.name = "docs";
  r.item.is_dir = true;
  r.items = model::Items{};
  for (int i = 0; i < n; ++i) {
    model::Item c;
    c.name = fmt::format("file-{:04}.txt", i);
    c.size = i;
    r.items->push_back(std::move(c));
  }
  return r;
}

// acl: every recipient gets a view in which odd files cannot be read; without: roles decide.
void ResourcePublish(benchmark::State& state, bool acl) {
  notification::ResourceDeps d;
  d.drive_id = [](const std::string&) -> pellix::Result<model::Uuid> { return tvorm::NewUuid(); };
  d.view_of = [acl](const pellix::Context&, const model::Uuid&, const std::string& user)
      -> pellix::Result<std::shared_ptr<acl::DriveView>> {
    if (!acl) return std::shared_ptr<acl::DriveView>();
    const bool reader = user.back() % 2 == 0;
    return std::make_shared<acl::DriveView>([reader](std::string_view p) -> acl::ntacl::AccessMask {
      if (p.ends_with(".txt")) return (p[p.size() - 5] % 2 == 0 || reader) ? 0x1F01FFu : 0x20u;
      return 0x1F01FFu;
    });
  };
  notification::ResourceNotifier n(std::move(d));
  std::vector<std::string> to;
  for (int i = 0; i < 100; ++i) to.push_back(fmt::format("00000000-0000-4000-8000-{:012}", i));
  const auto folder = FolderOf(1000);
  const auto path = tvpath::NewSharedDrivePath("p1", "Team")->GetDataPath("/docs");
  for (auto _ : state) benchmark::DoNotOptimize(n.BuildEvents("RESOURCE_CREATED", path, to, folder, ""));
}
void BM_ResourceACLDrive100x1000(benchmark::State& state) { ResourcePublish(state, true); }
void BM_ResourcePlainDrive100x1000(benchmark::State& state) { ResourcePublish(state, false); }
BENCHMARK(BM_ResourceACLDrive100x1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResourcePlainDrive100x1000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
