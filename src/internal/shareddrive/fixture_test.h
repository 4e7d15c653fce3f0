// Test support: a throwaway database with the whole schema, a running simulator with the
// pools "p1" and "p2", and a shared-drive manager on them whose change events are kept.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "internal/model/modeltest/modeltest.h"
#include "internal/shareddrive/quiet_deps_test.h"
#include "internal/shareddrive/shareddrive.h"
#include "internal/tvpath/servicepath.h"
#include "pellix/observer/subscriber/subscriber.h"
#include "pkg/tvorm/orm.h"
#include "sim/testing/sim.h"
#include "tavix-drive-config/client/client.h"

namespace tavix::shareddrive::sdtest {

namespace json = boost::json;
namespace fs = std::filesystem;
using model::Uuid;

class FakePools final : public PoolReadiness {
 public:
  pellix::Result<Pool> GetPool(const std::string& id) const override {
    std::lock_guard lock(mu);
    auto it = pools.find(id);
    if (it == pools.end()) return pellix::Fail(kErrStoragePoolNotFound);
    return it->second;
  }
  mutable std::mutex mu;
  std::map<std::string, Pool> pools{{"p1", {.provisioned = true}}, {"p2", {.provisioned = true}}};
};

// Keeps every change event it hears.
class Recorder {
 public:
  void Add(const event::Event& e) {
    std::lock_guard lock(mu_);
    events_.push_back(e);
  }
  std::vector<event::Event> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<event::Event> events_;
};

class SharedDriveTest : public model::modeltest::MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    tavsim::testing::Options options;
    options.state = {{"pools", json::array{json::object{{"id", "p1"}}, json::object{{"id", "p2"}}}}};
    if (!sim_users_.empty()) options.state["users"] = sim_users_;
    auto sim = tavsim::testing::Sim::Start(std::move(options));
    ASSERT_TRUE(sim) << sim.error().message();
    sim_ = std::move(*sim);
    tvpath::SetHostRoot(sim_->sandbox());
    tvpath::InitMultiPool(tvpath::NewServicePathDB(Db()), [] { return pellix::Result<std::string>("p1"); });
    auto [client, st] = drive_config::client::NewClient("unix", sim_->Socket("configsvc"));
    ASSERT_TRUE(st) << st.error().message();
    client_ = std::move(client);
    mgr_ = NewManager(ManagerDeps());
    mgr_->OnChanged().Register(
        pellix::observer::subscriber::New<event::Event>([rec = recorder_](const event::Event& e) { rec->Add(e); }));
    ASSERT_TRUE(Db()->Query(ctx_, "DELETE FROM shared_drives"));
    ASSERT_TRUE(Db()->Query(ctx_, "DELETE FROM shared_drives_users_roles"));
    ASSERT_TRUE(Db()->Query(ctx_, "DELETE FROM shared_drive_creations"));
  }

  void TearDown() override {
    mgr_.reset();
    if (sim_) {
      EXPECT_TRUE(sim_->Stop());
    }
  }

  // What the fixture's manager is built from; a second manager on them is the daemon
  // started again.
  Deps ManagerDeps() {
    Deps d;
    d.db = Db();
    d.tvdc = client_;
    d.pools = pools_;
    d.drive_user = "tavix-drive";
    d.installed_share_dir = sim_->sandbox() + "/etc/samba/config.d";
    d.samba_locks = samba_locks_;
    d.after_creation_step = [this](std::string_view step) {
      if (after_creation_step_) after_creation_step_(step);
    };
    shareddrivetest::QuietCollaborators(d);
    return d;
  }

  json::object Ctl(const json::object& request) {
    auto reply = sim_->Ctl(request);
    EXPECT_TRUE(reply) << reply.error().message() << " for " << json::serialize(request);
    return reply ? *reply : json::object();
  }
  std::vector<std::string> Ops() {
    std::vector<std::string> out;
    const json::object reply = Ctl({{"cmd", "configsvc.journal"}});
    for (const auto& e : reply.at("entries").as_array()) out.push_back(std::string(e.as_object().at("op").as_string()));
    return out;
  }
  Uuid AddUser(const std::string& username, bool manager = false) {
    const Uuid id = tvorm::NewUuid();
    EXPECT_TRUE(Db()->Query(ctx_, "INSERT INTO users (id, username, status) VALUES ($1, $2, 'active')",
                            tvorm::ToString(id), username));
    if (manager) {
      EXPECT_TRUE(Db()->Query(ctx_, "INSERT INTO groups_users (group_id, user_id) VALUES ($1, $2)",
                              tvorm::ToString(model::kManagerGroupID), tvorm::ToString(id)));
    }
    return id;
  }
  std::string SharedDir(const std::string& pool) {
    return sim_->sandbox() + "/volume/" + pool + "/.srv/.tavix-drive";
  }
  std::string Installed(const Uuid& id) { return sim_->sandbox() + "/etc/samba/config.d/" + tvorm::ToString(id) + ".json"; }
  std::int64_t Count(std::string_view sql) {
    auto row = Db()->QueryRow(ctx_, sql);
    EXPECT_TRUE(row && *row);
    return row && *row ? (**row)[0].Int().value_or(-1) : -1;
  }
  std::vector<std::string> Entries(const std::string& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<std::string> Actions() {
    std::vector<std::string> out;
    for (const auto& e : recorder_->Events()) out.push_back(e.action + " " + e.shared_drive.name);
    return out;
  }

  pellix::Context ctx_ = pellix::Context::Background();
  // The identity service's users, set by a derived fixture before SetUp.
  json::array sim_users_;
  std::unique_ptr<tavsim::testing::Sim> sim_;
  std::shared_ptr<FakePools> pools_ = std::make_shared<FakePools>();
  std::shared_ptr<pellix::thread::KeyLocks> samba_locks_ = std::make_shared<pellix::thread::KeyLocks>();
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
  std::shared_ptr<Manager> mgr_;
  std::shared_ptr<drive_config::client::Client> client_;
  // Called after each step of a creation; a test throws from it to cut a creation short.
  std::function<void(std::string_view)> after_creation_step_;
};

}  // namespace tavix::shareddrive::sdtest
