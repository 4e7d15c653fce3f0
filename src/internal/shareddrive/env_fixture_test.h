// Test support: the shared-drive fixture with an Env over its database, simulator and
// manager, for the pieces built on the manager (default drive, pool hooks, members).
#pragma once

#include <gtest/gtest.h>

#include <string>

#include <boost/json.hpp>

#include "internal/shareddrive/default_drive.h"
#include "internal/shareddrive/fixture_test.h"
#include "tavix-drive-config/client/client.h"

namespace tavix::shareddrive::sdtest {

class EnvTest : public SharedDriveTest {
 protected:
  void SetUp() override {
    SharedDriveTest::SetUp();
    if (HasFatalFailure()) return;
    auto [client, st] = drive_config::client::NewClient("unix", sim_->Socket("configsvc"));
    ASSERT_TRUE(st) << st.error().message();
    env_.db = Db();
    env_.tvdc = std::move(client);
    env_.mgr = mgr_;
    env_.pools = pools_;
    env_.drive_user = "tavix-drive";
  }
  void TearDown() override {
    env_ = {};
    SharedDriveTest::TearDown();
  }

  // The requests of one operation the configuration service has seen since the last
  // clear of its journal.
  std::vector<json::object> Requests(const std::string& op) {
    std::vector<json::object> out;
    const json::object reply = Ctl({{"cmd", "configsvc.journal"}, {"op", op}});
    for (const auto& e : reply.at("entries").as_array()) out.push_back(e.as_object().at("request").as_object());
    return out;
  }

  Env env_;
};

}  // namespace tavix::shareddrive::sdtest
