// Realtime notification delivery and resource notifications, each beside its baseline.
#include <benchmark/benchmark.h>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "internal/acl/gate.h"
#include "internal/notification/manager.h"
#include "internal/notification/notificationtest/clients.h"
#include "internal/notification/notificationtest/quiet_deps.h"
#include "internal/notification/resource.h"
#include "internal/tvpath/drivepath.h"
#include "pkg/tvorm/codec.h"

namespace {

using namespace tavix;

// 1,000 connected clients of as many users, counting what they are handed.
struct Crowd {
  // Both members are initialised before this body runs, so `clients` exists when the first user
  // connects. The ids differ only in their zero-padded last group: i = 7 ends in 000000000007.
  Crowd() {
    for (int i = 0; i < 1000; ++i) {
      users.push_back(fmt::format("00000000-0000-4000-8000-{:012}", i));
      clients->Connect(users.back());
    }
  }
  std::shared_ptr<notification::notificationtest::FakeClients> clients =
      std::make_shared<notification::notificationtest::FakeClients>(false);
  std::vector<std::string> users;
};

const boost::json::object kBody{{"poolId", "5f0c6a52-3c1e-4f5e-9a58-1b7d4c2e9f10"}, {"poolNumber", 1}, {"status", "atRisk"}};

void BM_EventTo50Of1000(benchmark::State& state) {
  Crowd crowd;
  notification::Manager m(notification::notificationtest::Quiet(notification::Deps{.clients = crowd.clients}));
  // Ids 0 to 49 all belong to connected clients, so the manager has to pick 50 out of the crowd
  // and leave the other 950 alone.
  std::vector<std::string> to(crowd.users.begin(), crowd.users.begin() + 50);
  const notification::event::Event e("STORAGE_POOL_STATUS_UPDATED", false, to, kBody);
  for (auto _ : state) m.NotifyClients({e});
  benchmark::DoNotOptimize(crowd.clients->messages);
}
BENCHMARK(BM_EventTo50Of1000);

void BM_NotifyAllOf1000(benchmark::State& state) {
  Crowd crowd;
  notification::Manager m(notification::notificationtest::Quiet(notification::Deps{.clients = crowd.clients}));
  // Here the flag is true and the recipient list empty: the event is addressed to everybody
  // instead of to named users.
  const notification::event::Event e("STORAGE_POOL_STATUS_UPDATED", true, {}, kBody);
  for (auto _ : state) m.NotifyClients({e});
  benchmark::DoNotOptimize(crowd.clients->messages);
}
BENCHMARK(BM_NotifyAllOf1000);

model::Resource FolderOf(int n) {
  model::Resource r;
  r.item.name = "docs";
  r.item.is_dir = true;
  // The list has to be set before the loop pushes through `->`. With n = 0 the folder still
  // carries an empty list rather than none.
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
  d.views_of = [acl](const pellix::Context&, const model::Uuid&) -> notification::ViewOfUser {
    return [acl](const std::string& user) -> pellix::Result<std::shared_ptr<acl::DriveView>> {
    // Without acl the result is a success that holds a null view, not an error.
    if (!acl) return std::shared_ptr<acl::DriveView>();
    // Digits have character codes of the same parity as their value, so an id ending in 2 (code
    // 50) is a reader and one ending in 3 is not.
    const bool reader = user.back() % 2 == 0;
    return std::make_shared<acl::DriveView>([reader](std::string_view p) -> acl::ntacl::AccessMask {
      // The fifth character from the end is the last digit of the name: file-0007.txt gives '7',
      // so a non-reader gets the small mask, while file-0008.txt gives everyone the full one.
      if (p.ends_with(".txt")) return (p[p.size() - 5] % 2 == 0 || reader) ? 0x1F01FFu : 0x20u;
      return 0x1F01FFu;
    });
    };
  };
  notification::ResourceNotifier n(notification::notificationtest::Quiet(std::move(d)));
  std::vector<std::string> to;
  // Half of these 100 ids end in an even digit, so with acl 50 recipients have full views and 50
  // are limited on 500 of the 1,000 files.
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
