// Provisioning against the simulator's configuration service: a usable pool's service
// folder is set up through the service once, and closed when the pool goes away.
#include "internal/storage/multipool/workspace.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <gtest/gtest.h>

#include "internal/storage/multipool/pooltest.h"
#include "internal/tvpath/servicepath.h"
#include "pellix/testing/eventually.h"
#include "pellix/testing/temp_dir.h"
#include "pkg/storage/storagetest/fake.h"
#include "sim/testing/sim.h"
#include "tavix-drive-config/client/client.h"

namespace tavix::multipool {
namespace {

std::size_t CountLines(const std::string& text, std::string_view a, std::string_view b) {
  std::size_t n = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    auto line = std::string_view(text).substr(start, end - start);
    if (line.find(a) != std::string_view::npos && line.find(b) != std::string_view::npos) ++n;
    start = end + 1;
  }
  return n;
}

TEST(ClientWorkspace, ProvisionsAndClosesThroughTheService) {
  tavsim::testing::Options options;
  options.state = {{"pools", boost::json::array{boost::json::object{{"id", "p1"}}}}};
  auto sim = tavsim::testing::Sim::Start(std::move(options));
  ASSERT_TRUE(sim) << sim.error().message();
  auto [client, st] = drive_config::client::NewClient("unix", (*sim)->Socket("configsvc"));
  ASSERT_TRUE(st) << st.error().message();

  tvpath::SetHostRoot((*sim)->sandbox());
  tvpath::InitMultiPool(tvpath::NewDummyServicePathDB(), [] { return pellix::Result<std::string>("p1"); });
  const std::string srv = (*sim)->sandbox() + "/volume/p1/.srv/.tavix-drive";
  {
    auto svc = std::make_shared<storage::storagetest::FakeService>();
    svc->SetStorage({.pools = {pooltest::UsablePool("p1", 1, (*sim)->sandbox() + "/volume/p1")}});

    Manager m({.workspace = NewClientWorkspace(client)});
    std::atomic<int> ready{0};
    m.AddOnStoragePoolReadyCallback({[&](const pellix::Context&, const StoragePoolReadyData&) { ++ready; }});
    m.Start(svc);
    ASSERT_TRUE(pellix::testing::Eventually([&] { return ready.load() == 1; }));
    svc->Publish(storage::events::kPoolRemoved, {.pool_id = "p1", .status = "successful"});
    m.Stop();
  }
  tvpath::SetHostRoot("/");

  const auto journal = pellix::testing::ReadFile((*sim)->dir() + "/configsvc.journal");
  EXPECT_EQ(CountLines(journal, "WORKSPACE_INIT", srv), 1u) << journal;
  EXPECT_EQ(CountLines(journal, "WORKSPACE_CLOSE", srv), 1u) << journal;
  client.reset();
  EXPECT_TRUE((*sim)->Stop());
}

// A configuration service that takes a request and never answers holds no provisioning
// beyond its retry budget: the pool ends "failed" and the stop is not held up.
TEST(ClientWorkspace, AStalledServiceEndsTheProvisioningWithinItsBudget) {
  tavsim::testing::Options options;
  options.state = {{"pools", boost::json::array{boost::json::object{{"id", "p1"}}}}};
  auto sim = tavsim::testing::Sim::Start(std::move(options));
  ASSERT_TRUE(sim) << sim.error().message();
  ASSERT_TRUE((*sim)->Ctl({{"cmd", "configsvc.fault"}, {"op", "OP_DRIVE_WORKSPACE_INIT"}, {"delayMs", 600000}, {"count", 0}}));
  auto [client, st] = drive_config::client::NewClient("unix", (*sim)->Socket("configsvc"));
  ASSERT_TRUE(st) << st.error().message();
  tvpath::SetHostRoot((*sim)->sandbox());
  tvpath::InitMultiPool(tvpath::NewDummyServicePathDB(), [] { return pellix::Result<std::string>("p1"); });
  {
    auto svc = std::make_shared<storage::storagetest::FakeService>();
    svc->SetStorage({.pools = {pooltest::UsablePool("p1", 1, (*sim)->sandbox() + "/volume/p1")}});
    Manager m({.workspace = NewClientWorkspace(client),
               .retry = {.initial = std::chrono::milliseconds(100),
                         .max = std::chrono::milliseconds(500),
                         .multiplier = 1.5,
                         .jitter = 0,
                         .budget = std::chrono::seconds(2)}});
    m.Start(svc);
    EXPECT_TRUE(pellix::testing::Eventually([&] { return m.GetProvisionState("p1") == ProvisionState::kFailed; }));
    m.Stop();
  }
  tvpath::SetHostRoot("/");
  client.reset();
  EXPECT_TRUE((*sim)->Stop());
}

}  // namespace
}  // namespace tavix::multipool
