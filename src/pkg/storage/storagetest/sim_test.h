// For the storage back-ends' service tests: a fixture on the migrated database with the
// storage tables emptied, the simulator started on a state and the settings pointed at
// its firmware API and tools, the service stopped at the end, and a debug log kept in
// memory to look through.
//
//   class LvmServiceTest : public storagetest::SimServiceTest { ... };
//   StartSimulator(state); settings.host_root = sim->dir(); svc = New({...});
//   EXPECT_TRUE(Logged("storage service connecting"));
#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "internal/model/modeltest/modeltest.h"
#include "pellix/context.h"
#include "pellix/logger/logger.h"
#include "pkg/storage/service.h"
#include "pkg/storage/settings.h"
#include "sim/testing/sim.h"

namespace tavix::pkg::storage::storagetest {

class SimServiceTest : public model::modeltest::MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    ExecScript("TRUNCATE storage_pools, raid_groups, disk_smart_test_histories CASCADE");
  }
  void TearDown() override {
    if (svc) svc->Disconnect();
    svc.reset();
  }

  // Starts the simulator on `state` and points the settings at its firmware API and its
  // tool folder; the host root is the back-end's to choose.
  void StartSimulator(boost::json::object state) {
    auto s = tavsim::testing::Sim::Start({.state = std::move(state)});
    if (!s) FAIL() << s.error().message();
    sim = std::move(*s);
    auto info = sim->Ctl({{"cmd", "fwstorage.info"}});
    ASSERT_TRUE(info) << info.error().message();
    settings.grpc_address = std::string(info->at("address").as_string());
    auto tools = sim->Ctl({{"cmd", "tools.info"}});
    ASSERT_TRUE(tools) << tools.error().message();
    settings.tool_paths = {std::string(tools->at("folder").as_string())};
  }
  void Ctl(boost::json::object cmd) {
    auto r = sim->Ctl(cmd);
    ASSERT_TRUE(r) << r.error().message();
  }
  bool Logged(std::string_view text) {
    auto lines = lines_->Lines();
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != l.npos; });
  }

  pellix::Context ctx = pellix::Context::Background();
  std::shared_ptr<pellix::logger::MemoryWriter> lines_ = std::make_shared<pellix::logger::MemoryWriter>();
  pellix::logger::LoggerPtr log = pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, lines_);
  Settings settings;
  std::unique_ptr<tavsim::testing::Sim> sim;
  std::shared_ptr<Service> svc;
};

}  // namespace tavix::pkg::storage::storagetest
