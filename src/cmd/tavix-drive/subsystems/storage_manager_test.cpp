// Pool readiness as the daemon wires it, against the simulator's configuration service:
// a usable pool is provisioned once and its ready callbacks run once; the steps after a
// configuration restore provision it again; the stop ends the following of pool events.
#include "cmd/tavix-drive/subsystems/storage_manager.h"
#include "cmd/tavix-drive/subsystems/configsvc_client_test.h"

#include <mutex>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "internal/storage/multipool/pooltest.h"
#include "internal/storage/multipool/workspace.h"
#include "internal/tvdc/helper/helper.h"
#include "internal/tvdc/tvdc.h"
#include "pellix/testing/eventually.h"
#include "pellix/testing/temp_dir.h"
#include "pkg/storage/storagetest/fake.h"
#include "sim/testing/sim.h"
#include "tavix-drive-config/client/client.h"

namespace tavix::cmd::subsystems {
namespace {

namespace json = boost::json;
namespace storage = tavix::pkg::storage;

// The workspace initialisations the configuration service served for `path`, as their
// user and group.
std::vector<std::string> WorkspaceInits(const tavsim::testing::Sim& sim, const std::string& path) {
  std::vector<std::string> out;
  auto journal = sim.Ctl({{"cmd", "configsvc.journal"}});
  EXPECT_TRUE(journal) << journal.error().message();
  if (!journal) return out;
  for (const auto& e : journal->at("entries").as_array()) {
    const auto text = json::serialize(e);
    if (text.find("WORKSPACE_INIT") != std::string::npos && text.find(path) != std::string::npos) out.push_back(text);
  }
  return out;
}

TEST(PoolReadinessWiring, ProvisionsOnceRunsReadyOnceAndStopsFollowing) {
  auto sim = tavsim::testing::Sim::Start({.state = json::object{{"pools", json::array{json::object{{"id", "1"}}}}}});
  ASSERT_TRUE(sim) << sim.error().message();
  auto client = ConfigServiceClientOf(**sim);
  const std::string srv = (*sim)->sandbox() + "/volume/1/.srv/.tavix-drive";

  auto svc = std::make_shared<storage::storagetest::FakeService>();
  // The firmware reports the mount point as the console sees it; the host root is the sandbox.
  svc->SetStorage({.pools = {multipool::pooltest::UsablePool("1", 1, "/volume/1")}});

  std::atomic<int> ready{0};  // outlives every holder of the manager its callback runs on
  // Whether each provisioning found the workspace new: the workspace set-up leaves its
  // personal-drive folder, so only the first one does.
  std::mutex first_mu;
  std::vector<bool> first_inits;
  auto lines = std::make_shared<pellix::logger::MemoryWriter>();
  std::vector<PostRestoreStep> post_restore;
  auto pools = BuildPoolReadiness((*sim)->sandbox(), pellix::logger::Discard(), multipool::NewClientWorkspace(client),
                                  tvpath::NewDummyServicePathDB(), post_restore);
  pools->AddOnStoragePoolReadyCallback({[&](const pellix::Context&, const multipool::StoragePoolReadyData& d) {
    EXPECT_EQ(d.id, "1");
    ++ready;
  }});
  pools->AddOnProvisioningCallback({[&](const pellix::Context&, const multipool::ProvisionDetail& d) -> pellix::Status {
    std::lock_guard lock(first_mu);
    first_inits.push_back(d.is_workspace_first_init);
    return pellix::Ok();
  }});
  auto entry = StorageManagerSubsystem(pellix::logger::NewWithWriter(pellix::logger::Level::kInfo, lines), pools, svc);
  ASSERT_TRUE(entry->Start(pellix::Context::Background()));

  // The start pass and an event for the same pool: one provisioning.
  svc->Publish(storage::events::kPoolMountStatusChanged, {.pool_number = 1, .pool_id = "1", .status = "mounted"});
  ASSERT_TRUE(pellix::testing::Eventually([&] { return ready.load() >= 1; }));
  ASSERT_TRUE(pellix::testing::Eventually(
      [&] { return pools->GetProvisionState("1") == multipool::ProvisionState::kProvisioned; }));
  auto inits = WorkspaceInits(**sim, srv);
  ASSERT_EQ(inits.size(), 1u);
  EXPECT_NE(inits[0].find("tavix-drive"), std::string::npos) << inits[0];
  EXPECT_EQ(ready.load(), 1);
  EXPECT_TRUE(std::filesystem::is_directory(srv));
  EXPECT_TRUE(std::filesystem::is_directory(srv + "/homes"));
  auto min = tvpath::GetMinPoolServicePath();
  ASSERT_TRUE(min) << min.error().message();
  EXPECT_EQ(min->String(), srv);

  // After a restore: the records of missing pools go, then the pool is provisioned again.
  ASSERT_EQ(post_restore.size(), 2u);
  EXPECT_EQ(post_restore[0].name, "drop records of missing pools");
  EXPECT_EQ(post_restore[1].name, "provision pools again");
  for (const auto& step : post_restore) step.run();
  EXPECT_EQ(WorkspaceInits(**sim, srv).size(), 2u);
  ASSERT_TRUE(pellix::testing::Eventually([&] { return ready.load() == 2; }));
  {
    std::lock_guard lock(first_mu);
    EXPECT_EQ(first_inits, (std::vector<bool>{true, false}));
  }

  entry->Stop();
  auto said = lines->Lines();
  ASSERT_FALSE(said.empty());
  EXPECT_NE(said.back().find("stopping storage manager..."), std::string::npos) << said.back();
  // Stopped: a pool that goes away is no longer followed.
  svc->Publish(storage::events::kPoolRemoved, {.pool_id = "1", .status = "successful"});
  EXPECT_EQ(pools->GetProvisionState("1"), multipool::ProvisionState::kProvisioned);

  // The smallest pool is asked of the manager only while it exists.
  entry.reset();
  post_restore.clear();
  pools.reset();
  EXPECT_FALSE(tvpath::GetMinPoolServicePath());
  tvpath::SetHostRoot("/");
  client.reset();
  EXPECT_TRUE((*sim)->Stop());
}

}  // namespace
}  // namespace tavix::cmd::subsystems
