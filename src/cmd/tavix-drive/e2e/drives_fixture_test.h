// For end-to-end tests of the daemon's drive and user services: the daemon fixture with
// the configuration service and the identity service of tavsim, every migration, a
// database handle of the test's own, a pool of this console and requests as a user.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "brevane/application/test_util.h"
#include "cmd/tavix-drive/e2e/daemon_fixture_test.h"
#include "internal/migration/migration.h"
#include "pellix/database/database.h"
#include "pellix/database/migrator.h"
#include "pellix/http/httptest/httptest.h"
#include "pellix/testing/eventually.h"

namespace tavix::cmd::e2e {

// The identity service's ids of the drive manager "mona" and the user "una" that
// StartWithMonaAndUna adds.
inline constexpr const char* kMona = "7d1e2f3a-4b5c-4d6e-8f70-8192a3b4c5d6";
inline constexpr const char* kUna = "0c5a2b0e-3f57-4d8e-8a43-6f1e2d3c4b5a";

class DrivesE2E : public DaemonE2E {
 protected:
  explicit DrivesE2E(const char* db_name) : db_name_(db_name) {}

  void SetUp() override {
    boost::json::object config;
    ASSERT_NO_FATAL_FAILURE(Prepare(db_name_, "debug", config));
    auto identity = sim_->Ctl({{"cmd", "identity.info"}});
    ASSERT_TRUE(identity) << identity.error().message();
    config["tvdc"] = {{"network", "unix"}, {"address", sim_->Socket("configsvc")}, {"driveUser", "tavix-drive"}};
    config["zulmgo"] = {{"port", identity->at("port")}};
    config["migration"] = boost::json::object();  // every migration: the users tables
    config["upload"] = {{"setOwner", false}};     // the sandbox has no system accounts for the console's users
    // Traces and crash reports go to tavsim's collectors.
    if (auto traces = sim_->Ctl({{"cmd", "traces.status"}})) {
      config["release"] = {{"traceURL", traces->at("address")}, {"crashURL", traces->at("address")}};
    }
    Configure(config);
    WriteConfig(config);
    auto svc = pellix::database::Open({.dsn = db_->dsn()});
    ASSERT_TRUE(svc) << svc.error().message();
    sql_ = *svc;
  }

  // More fields of the pool's record in tavsim (an image pool: {"image": true}), set
  // before the pool is seeded.
  boost::json::object pool_extra_;

  // A test's own additions to the daemon's configuration (tavsim runs already).
  virtual void Configure(boost::json::object& /*config*/) {}

  // The console is a ZFS one: SeedPool seeds a zpool, the daemon runs its ZFS backend.
  bool zfs_console_ = false;

  // A pool of this console (its row is in the database before the start), on two disks;
  // on a ZFS console a zpool (RAID-Z1 on three disks), named by its id, which must begin
  // with a letter as the ZFS backend's pool names do.
  void SeedPool(const std::string& pool) {
    if (zfs_console_) {
      ASSERT_NO_FATAL_FAILURE(AddSimZpool(pool));
    } else {
      ASSERT_NO_FATAL_FAILURE(AddSimPool(pool));
    }
    ASSERT_NO_FATAL_FAILURE(SeedPoolRow(pool));
    if (zfs_console_) {
      ASSERT_TRUE(sql_->Query(pellix::Context::Background(),
                              "UPDATE storage_pools SET storage_type = 'zfs', prefer_raid_level = 'raidz1' WHERE id = $1", pool));
    }
  }
  // The zpool and its three disks in tavsim, the firmware's storage stack switched to ZFS
  // and the daemon's configuration to its ZFS backend.
  void AddSimZpool(const std::string& pool) {
    using brevane::application::testing::ReadFile;
    auto config = boost::json::parse(ReadFile(dir_ / "config.json")).as_object();
    config["storage"].as_object()["forceZFS"] = true;
    WriteConfig(config);
    ASSERT_TRUE(sim_->Ctl({{"cmd", "fwstorage.set"}, {"key", "stack"}, {"value", "zfs"}}));
    boost::json::array members;
    for (int i = 1; i <= 3; ++i) {
      const std::string by_id = "ata-WD40EFRX_SIM-" + std::to_string(i);
      members.push_back(boost::json::value(by_id));
      ASSERT_TRUE(sim_->Ctl({{"cmd", "disk.add"},
                             {"disk",
                              {{"id", "disk" + std::to_string(i)}, {"slot", i}, {"device", std::string("sd") + char('a' + i - 1)},
                               {"serial", "SIM-" + std::to_string(i)}, {"size", 4000787030016}, {"type", "HDD"},
                               {"byId", by_id}}}}));
    }
    boost::json::object record{{"id", pool}, {"fsType", "zfs"}, {"guid", 5000}, {"totalBytes", 8000000000}, {"usedBytes", 4096},
                               {"vdevs", {{"data", boost::json::array{boost::json::object{
                                                       {"type", "raidz1"}, {"guid", 5001}, {"disks", members}}}}}}};
    for (const auto& [k, v] : pool_extra_) record[k] = v;
    ASSERT_TRUE(sim_->Ctl({{"cmd", "pool.add"}, {"pool", record}}));
  }
  // The pool and its two disks in tavsim.
  void AddSimPool(const std::string& pool) {
    boost::json::object record{{"id", pool}, {"name", "vg1"}, {"number", 1}, {"level", "raid1"}};
    for (const auto& [k, v] : pool_extra_) record[k] = v;
    ASSERT_TRUE(sim_->Ctl({{"cmd", "pool.add"}, {"pool", record}}));
    for (int i = 1; i <= 2; ++i) {
      ASSERT_TRUE(sim_->Ctl({{"cmd", "disk.add"},
                             {"disk",
                              {{"id", "disk" + std::to_string(i)}, {"slot", i}, {"device", i == 1 ? "sda" : "sdb"},
                               {"serial", "SIM-DISK-" + std::to_string(i)}, {"size", 4000787030016}, {"type", "HDD"},
                               {"pool", pool}}}}));
    }
  }
  // The migrated database with the pool's row, so the daemon takes the pool as its own.
  void SeedPoolRow(const std::string& pool) {
    auto numbered = migration::Numbered();
    ASSERT_TRUE(numbered) << numbered.error().message();
    std::int64_t latest = 0;
    for (const auto& m : *numbered) latest = std::max<std::int64_t>(latest, m.version);
    pellix::database::Migrator migrator(sql_, *numbered, latest, pellix::logger::Discard());
    ASSERT_TRUE(migrator.EnsureMigrations(pellix::Context::Background()));
    ASSERT_TRUE(sql_->Query(pellix::Context::Background(),
                            "INSERT INTO storage_pools (id, number, prefer_raid_level) VALUES ($1, 1, 'raid1')", pool));
  }

  // Seeds `pool`, starts the daemon and waits until the pool is provisioned and the
  // console set up; then adds the drive manager "mona" and the user "una" to the identity
  // service and waits until the daemon has both. `before_start` runs once the pool is
  // seeded, before the daemon starts.
  void StartWithMonaAndUna(const std::string& pool, const std::function<void()>& before_start = {}) {
    const char* mona = kMona;
    const char* una = kUna;
    using brevane::application::testing::ReadFile;
    using pellix::testing::Eventually;
    // Generous: the whole suite runs beside these daemons on a loaded machine.
    constexpr auto kWait = std::chrono::seconds(150);
    SeedPool(pool);
    if (before_start) before_start();
    ASSERT_NO_FATAL_FAILURE(Spawn());
    ASSERT_TRUE(Eventually([&] {
      return ReadFile(dir_ / "logs" / "storageManager.log").find("provisioned storage pool " + pool + " successfully") !=
             std::string::npos;
    }, kWait)) << ReadFile(dir_ / "logs" / "storageManager.log") << Stacks();
    ASSERT_TRUE(Eventually([&] { return ReadFile(dir_ / "logs" / "app.log").find("console setup finished") != std::string::npos; }, kWait))
        << "app.log:\n" << ReadFile(dir_ / "logs" / "app.log") << "tavcore.log:\n" << ReadFile(dir_ / "logs" / "tavcore.log")
        << Stacks();
    ASSERT_TRUE(sim_->Ctl({{"cmd", "user.add"},
                           {"user", {{"id", mona}, {"username", "mona"}, {"first_name", "Mona"}, {"credential", "Mona-Pass-123"},
                                     {"scopes", boost::json::array{"manage:controller:drive"}}}}}));
    ASSERT_TRUE(sim_->Ctl({{"cmd", "user.add"},
                           {"user", {{"id", una}, {"username", "una"}, {"first_name", "Una"}, {"credential", "Una-Pass-123"}}}}));
    ASSERT_TRUE(Eventually([&] { return Users(mona) == 1 && Users(una) == 1; }, kWait)) << ReadFile(dir_ / "logs" / "userService.log");
  }

  // Waits until the daemon holds its event feed of tavsim's message box open: group
  // changes made before that are pushed to nobody.
  void WaitForMessageBoxFeed() {
    using brevane::application::testing::ReadFile;
    ASSERT_TRUE(pellix::testing::Eventually([&] {
      auto info = sim_->Ctl({{"cmd", "msgbox.info"}});
      return info && info->at("feeds").to_number<std::size_t>() > 0;
    }, std::chrono::seconds(150))) << ReadFile(dir_ / "logs" / "MessageBoxManager.log");
  }

  // Mona creates the shared drive "Team" on `pool` with una as its editor; `id` gets its id.
  void CreateTeamWithUna(const std::string& pool, std::string* id = nullptr) {
    auto created = Http("POST", "/v1/shared", kMona,
                        fmt::format(R"({{"name": "Team", "quota": 5, "storagePoolId": "{}", "members": [{{"id": "{}", "role": "editor"}}]}})",
                                    pool, kUna));
    ASSERT_TRUE(created && created->status == 201) << (created ? created->body : created.error().message());
    if (id) *id = std::string(boost::json::parse(created->body).at("data").at("id").as_string());
  }
  // The service folder of `pool` in the simulator's sandbox, where the drives' folders are.
  std::filesystem::path ServiceFolder(const std::string& pool) const {
    return std::filesystem::path(sim_->sandbox()) / "volume" / pool / ".srv/.tavix-drive";
  }

  // `timeout` bounds the whole request; the client's default when none is given.
  pellix::Result<pellix::http::httptest::ClientResponse> Http(const std::string& method, const std::string& path,
                                                                const char* caller, std::string body = "",
                                                                std::optional<std::chrono::milliseconds> timeout = {}) {
    pellix::http::httptest::ClientOptions o{.headers = {{"X-UserId", caller}, {"Content-Type", "application/json"}}};
    o.body = std::move(body);
    if (timeout) o.timeout = *timeout;
    return pellix::http::httptest::Do(method, fmt::format("http://127.0.0.1:{}/api{}", http_port_, path), o);
  }

  // A request's status and its body as JSON (the text itself when it is none; -1 and the
  // failure when the request failed).
  struct Answer {
    int status = 0;
    boost::json::value body;
  };
  Answer Call(const std::string& method, const std::string& path, const char* caller, const std::string& body = "",
              std::optional<std::chrono::milliseconds> timeout = {}) {
    auto r = Http(method, path, caller, body, timeout);
    if (!r) return {-1, boost::json::value(r.error().message())};
    boost::system::error_code ec;
    auto v = boost::json::parse(r->body, ec);
    return {static_cast<int>(r->status), ec ? boost::json::value(r->body) : v};
  }

  void TearDown() override {
    StopDaemon();
    if (sql_) sql_->Stop();
    DaemonE2E::TearDown();
  }

  std::int64_t Users(const std::string& id) {
    auto row = sql_->QueryRow(pellix::Context::Background(), "SELECT count(*) FROM users WHERE id = $1::uuid", id);
    if (!row) last_error_ = row.error().message();
    if (!row || !*row) return -1;  // the daemon may not have migrated yet
    return *(**row)[0].Int();
  }
  const char* db_name_;
  std::shared_ptr<pellix::database::Service> sql_;
  std::string last_error_;
};

}  // namespace tavix::cmd::e2e
