// Test support: a throwaway database with the whole schema, a running simulator with
// the pools "p1" and "p2", the identity and configuration-service clients on it, the
// path resolver in pool mode over its sandbox, and a user service built from them.
#pragma once

#include <atomic>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "internal/model/modeltest/modeltest.h"
#include "internal/tvpath/servicepath.h"
#include "internal/userservice/userservice.h"
#include "pellix/testing/eventually.h"
#include "pkg/tvorm/orm.h"
#include "pkg/zulmgo/zulmgo.h"
#include "sim/testing/sim.h"
#include "tavix-drive-config/client/client.h"

namespace tavix::userservice::usertest { 

namespace json = boost::json;

class FakePools final : public PoolReadiness {
 public:
  pellix::Result<PoolInfo> GetStoragePool(const std::string& id) const override {
    std::lock_guard lock(mu);
    if (!script.empty()) {  // the states of the next reads, then the map again
      PoolProvision next = script.front();
      script.erase(script.begin());
      return PoolInfo{.id = id, .state = next};
    }
    auto it = states.find(id);
    if (it == states.end()) return pellix::Fail(kPoolIDNotFound);
    return PoolInfo{.id = id, .state = it->second};
  }
  pellix::Result<std::string> DefaultPoolID() const override {
    std::lock_guard lock(mu);
    for (const auto& [id, state] : states) {
      if (state == PoolProvision::kProvisioned) return id;
    }
    return pellix::Fail(kPoolIDNotFound);
  }
  pellix::Status CheckPoolNotStorageFound(const std::string& id) const override {
    std::lock_guard lock(mu);
    if (read_only.contains(id)) return pellix::Fail(pellix::Error(kPoolReadOnly, "pool " + id + ": " + std::string(kPoolReadOnly.text())));
    return pellix::Ok();
  }
  pellix::Result<std::vector<PoolInfo>> AllPools() const override {
    std::lock_guard lock(mu);
    std::vector<PoolInfo> out;
    for (const auto& [id, state] : states) out.push_back({.id = id, .state = state});
    return out;
  }
  mutable std::mutex mu;
  mutable std::vector<PoolProvision> script;
  std::map<std::string, PoolProvision> states{{"p1", PoolProvision::kProvisioned}, {"p2", PoolProvision::kProvisioned}};
  std::set<std::string> read_only;  // pools of storage found on moved-in drives
};

class UserServiceTest : public model::modeltest::MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    tavsim::testing::Options options;
    options.state = {{"pools", json::array{json::object{{"id", "p1"}}, json::object{{"id", "p2"}}}}};
    auto sim = tavsim::testing::Sim::Start(std::move(options));
    ASSERT_TRUE(sim) << sim.error().message();
    sim_ = std::move(*sim);
    tvpath::SetHostRoot(sim_->sandbox());
    tvpath::InitMultiPool(tvpath::NewServicePathDB(Db()), [] { return pellix::Result<std::string>("p1"); });
    auto [client, st] = drive_config::client::NewClient("unix", sim_->Socket("configsvc"));
    ASSERT_TRUE(st) << st.error().message();
    tvdc_ = std::move(client);
    const int port = static_cast<int>(Ctl({{"cmd", "identity.info"}})["port"].as_int64());
    identity_ = std::make_shared<zulmgo::Client>(zulmgo::Options{.port = port, .host = "127.0.0.1"});
    log_ = pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, lines_);
    Deps d = FullDeps();
    Customize(d);
    svc_ = std::make_unique<UserService>(std::move(d));
  }
  // Every collaborator the fixture's service is built from, as the daemon sets them.
  Deps FullDeps() {
    Deps d;
    d.log = log_;
    d.db = Db();
    d.identity = identity_;
    d.tvdc = tvdc_;
    d.events = events_;
    d.pools = pools_;
    d.clock = &clock_;
    d.tvdc_settings.drive_user = "tavix-drive";
    d.console_owner_id = [this] { return owner_; };
    d.backup_restore_state = [this] { return restore_state_.load(); };
    d.transfer_notice = [this](const std::string& source, const std::string& made, bool finished) {
      std::lock_guard lock(mu_);
      transfer_notices_.push_back(source + " -> " + made + (finished ? " finished" : " cut short"));
    };
    d.delete_share_links = [this](const Uuid& id) {
      std::lock_guard lock(mu_);
      links_deleted_.push_back(id);
      return pellix::Ok();
    };
    d.delete_drive_share_links = [this](const std::vector<std::string>& ids) {
      std::lock_guard lock(mu_);
      drive_links_deleted_.insert(drive_links_deleted_.end(), ids.begin(), ids.end());
      return pellix::Ok();
    };
    d.schedule_samba_config = [this](const Uuid& drive) {
      std::lock_guard lock(mu_);
      samba_scheduled_.push_back(drive);
    };
    d.patch_alarm_default_setting = [this](const std::string& id) {
      std::lock_guard lock(mu_);
      alarm_patches_.push_back(id);
      return pellix::Ok();
    };
    // The simulator's accounts stand in for the system's user database.
    d.account_uid = [this](const std::string& name) -> pellix::Result<std::string> {
      const json::object all = Accounts();
      const auto* a = all.if_contains(name);
      if (a == nullptr || !a->is_object()) return pellix::Fail(pellix::kNotFound);
      return std::to_string(a->as_object().at("uid").as_int64());
    };
    d.user_groups = [this](const std::vector<std::string>& ids) -> pellix::Result<std::map<std::string, std::set<std::string>>> {
      std::lock_guard lock(mu_);
      if (!user_groups_) return std::map<std::string, std::set<std::string>>{};
      return user_groups_(ids);
    };
    // What the tests of the user service alone do not look at: the user reaches no shared
    // drive, no drive is being migrated, has snapshots or is backed up.
    d.user_shared_drives = [](const Uuid&) -> pellix::Result<std::vector<model::SharedDrive>> {
      return std::vector<model::SharedDrive>{};
    };
    d.personal_drive_migrating = [](const Uuid&) { return false; };
    d.personal_snapshot_overview = []() -> pellix::Result<std::vector<model::PersonalDriveSnapshotSummary>> {
      return std::vector<model::PersonalDriveSnapshotSummary>{};
    };
    d.remote_backup_tasks = []() -> pellix::Result<std::vector<model::RemoteBackupTask>> {
      return std::vector<model::RemoteBackupTask>{};
    };
    return d;
  }
  // A derived fixture's changes to the collaborators before the service is built.
  virtual void Customize(Deps&) {}

  void TearDown() override {
    svc_.reset();
    tvdc_.reset();
    if (sim_) {
      EXPECT_TRUE(sim_->Stop());
    }
  }

  // The users' groups the service sees (none while unset).
  std::function<pellix::Result<std::map<std::string, std::set<std::string>>>(const std::vector<std::string>&)> user_groups_;

  json::object Ctl(const json::object& request) {
    auto reply = sim_->Ctl(request);
    EXPECT_TRUE(reply) << reply.error().message() << " for " << json::serialize(request);
    return reply ? *reply : json::object();
  }
  // The configuration-service operations journaled since the last clear, in order.
  std::vector<std::string> Ops() {
    std::vector<std::string> out;
    const json::object reply = Ctl({{"cmd", "configsvc.journal"}});
    for (const auto& e : reply.at("entries").as_array()) {
      out.push_back(std::string(e.as_object().at("op").as_string()));
    }
    return out;
  }
  json::object Accounts() {
    auto section = Ctl({{"cmd", "state.get"}, {"section", "configsvc"}})["state"];
    if (!section.is_object()) return {};
    const auto* a = section.as_object().if_contains("accounts");
    return a != nullptr && a->is_object() ? a->as_object() : json::object();
  }
  // An identity-service user; `credential` gives it a local SMB password.
  Uuid AddIdentityUser(std::string username, std::string first, std::string credential = "", bool admin = false) {
    const Uuid id = tvorm::NewUuid();
    json::object u{{"id", tvorm::ToString(id)}, {"username", username}, {"first_name", first}, {"last_name", "Doe"}};
    if (!credential.empty()) u["credential"] = credential;
    if (admin) u["scopes"] = json::array{"manage:controller:drive"};
    Ctl({{"cmd", "user.add"}, {"user", u}});
    return id;
  }
  TavosUser Remote(const Uuid& id) {
    auto t = identity_->GetUser(tvorm::ToString(id));
    EXPECT_TRUE(t) << t.error().message();
    return t ? *t : TavosUser{};
  }
  std::int64_t Count(std::string_view sql, const Uuid& id) {
    auto row = Db()->QueryRow(ctx_, sql, tvorm::ToString(id));
    EXPECT_TRUE(row && *row);
    return row && *row ? *(**row)[0].Int() : -1;
  }
  User Local(const Uuid& id) {
    auto u = svc_->FindUser(id);
    EXPECT_TRUE(u) << u.error().message();
    return u ? *u : User{};
  }
  std::string Svc(const std::string& pool) { return sim_->sandbox() + "/volume/" + pool + "/.srv/.tavix-drive"; }
  // A user with a personal drive of quota 5 on p1, made through CreateUser.
  User MakeUserWithDrive(const std::string& username, const std::string& profile_name, bool manager = false,
                         CreateOptions options = {}) {
    User u;
    u.id = tvorm::NewUuid();
    u.username = username;
    u.password = "Secret-Pass-1";
    u.first_name = profile_name;
    u.status = std::string(model::kUserStatusActive);
    if (manager) u.group_ids = std::vector<Uuid>{model::kManagerGroupID};
    Policy p = model::GenUserPolicy(profile_name, 5);
    p.type = std::string(model::kPolicyTypePersonal);
    p.storage_pool_id = "p1";
    u.applied_policy_id = p.id;
    u.applied_policy = p;
    options.create_manager_perm = manager;
    auto st = svc_->CreateUser(ctx_, u, options);
    EXPECT_TRUE(st) << st.error().message();
    return u;
  }

  pellix::Context ctx_ = pellix::Context::Background();
  std::unique_ptr<tavsim::testing::Sim> sim_;
  std::shared_ptr<drive_config::client::Client> tvdc_;
  std::shared_ptr<zulmgo::Client> identity_;
  std::shared_ptr<pellix::logger::MemoryWriter> lines_ = std::make_shared<pellix::logger::MemoryWriter>();
  pellix::logger::LoggerPtr log_;
  std::shared_ptr<RecordingEventCenter> events_ = std::make_shared<RecordingEventCenter>();
  std::shared_ptr<FakePools> pools_ = std::make_shared<FakePools>();
  Uuid owner_ = tvorm::NewUuid();
  pellix::clock::FakeClock clock_;
  std::mutex mu_;
  std::vector<Uuid> links_deleted_;
  std::vector<std::string> drive_links_deleted_;
  // The console's backup-restore state the service reads, and the transfer notices it sent.
  std::atomic<int> restore_state_{0};
  std::vector<std::string> transfer_notices_;
  std::vector<std::string> alarm_patches_;  // user ids whose alarm defaults were patched
  std::vector<Uuid> samba_scheduled_;       // shared drives whose SMB configuration was scheduled
  std::vector<std::string> AlarmPatches() {
    std::lock_guard lock(mu_);
    return alarm_patches_;
  }
  // Declared last: stopped first, so its background tasks never outlive what they use.
  std::unique_ptr<UserService> svc_;
};

}  // namespace tavix::userservice::usertest
