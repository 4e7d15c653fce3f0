// Provisioning against the simulator's configuration service: a usable pool's service
// folder is set up through the service once, and closed when the pool goes away; a service
// that stalls or is away is handled within the retry budget.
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
#include "tavix-drive-config/client/fixture_test.h"

namespace tavix::multipool {
namespace {

using namespace std::chrono_literals;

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

// A simulator with the pool "p1", a client of its configuration service, the service
// paths under its sandbox and a storage service that reports "p1" usable.
class ClientWorkspace : public drive_config::client::ConfigServiceTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ConfigServiceTest::SetUp());
    tvpath::SetHostRoot(sim_->sandbox());
    tvpath::InitMultiPool(tvpath::NewDummyServicePathDB(), [] { return pellix::Result<std::string>("p1"); });
    storage_->SetStorage({.pools = {pooltest::UsablePool("p1", 1, pool_)}});
  }
  void TearDown() override {
    tvpath::SetHostRoot("/");
    ConfigServiceTest::TearDown();
  }

  // A manager over the client; `budget` is its retry budget (waits of 100 ms rising to 500 ms).
  std::unique_ptr<Manager> NewManager(pellix::clock::Duration budget = 30s) {
    return std::make_unique<Manager>(ManagerOptions{
        .workspace = NewClientWorkspace(client_),
        .retry = {.initial = 100ms, .max = 500ms, .multiplier = 1.5, .jitter = 0, .budget = budget}});
  }

  std::shared_ptr<storage::storagetest::FakeService> storage_ = std::make_shared<storage::storagetest::FakeService>();
};

TEST_F(ClientWorkspace, ProvisionsAndClosesThroughTheService) {
  std::atomic<int> ready{0};  // outlives the manager, which its callback runs on
  auto m = NewManager();
  m->AddOnStoragePoolReadyCallback({[&](const pellix::Context&, const StoragePoolReadyData&) { ++ready; }});
  m->Start(storage_);
  ASSERT_TRUE(pellix::testing::Eventually([&] { return ready.load() == 1; }));
  storage_->Publish(storage::events::kPoolRemoved, {.pool_id = "p1", .status = "successful"});
  m->Stop();

  const auto journal = pellix::testing::ReadFile(sim_->dir() + "/configsvc.journal");
  EXPECT_EQ(CountLines(journal, "WORKSPACE_INIT", svc_), 1u) << journal;
  EXPECT_EQ(CountLines(journal, "WORKSPACE_CLOSE", svc_), 1u) << journal;
}

// A service that takes the request and never answers holds no provisioning beyond its
// retry budget: the pool ends "failed" and the stop is not held up.
TEST_F(ClientWorkspace, AStalledServiceEndsTheProvisioningWithinItsBudget) {
  ASSERT_TRUE(sim_->Ctl({{"cmd", "configsvc.fault"}, {"op", "OP_DRIVE_WORKSPACE_INIT"}, {"delayMs", 600000}, {"count", 0}}));
  auto m = NewManager(2s);
  m->Start(storage_);
  EXPECT_TRUE(pellix::testing::Eventually([&] { return m->GetProvisionState("p1") == ProvisionState::kFailed; }));
  m->Stop();
}

// A service that is away when the pool comes is reached again once it is back: the
// retries within the budget provision the pool.
TEST_F(ClientWorkspace, AServiceThatComesBackWithinTheBudgetProvisionsThePool) {
  ASSERT_TRUE(sim_->Ctl({{"cmd", "module.stop"}, {"name", "configsvc"}}));
  std::atomic<int> attempts{0};  // outlives the manager, which its hook runs on
  auto m = NewManager(20s);
  m->AddPreProvisionCallback({[&](const pellix::Context&, const ProvisionDetail&) {
    ++attempts;
    return pellix::Ok();
  }});
  m->Start(storage_);
  ASSERT_TRUE(pellix::testing::Eventually([&] { return attempts.load() >= 2; }));
  EXPECT_EQ(m->GetProvisionState("p1"), ProvisionState::kProvisioning);
  ASSERT_TRUE(sim_->Ctl({{"cmd", "module.start"}, {"name", "configsvc"}}));
  EXPECT_TRUE(pellix::testing::Eventually([&] { return m->GetProvisionState("p1") == ProvisionState::kProvisioned; }));
  m->Stop();
}

}  // namespace
}  // namespace tavix::multipool
