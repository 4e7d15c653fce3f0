// End to end: with the console's pool ready and users synchronised from tavsim, a manager
// creates a shared drive with members through the daemon's route, the drive is listed and
// read, its share description is installed, a second drive of the same name is refused,
// and a deactivated drive is deleted with its folder, row and share.
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "brevane/application/test_util.h"
#include "internal/migration/migration.h"
#include "pellix/database/database.h"
#include "pellix/database/migrator.h"
#include "pellix/http/httptest/httptest.h"
#include "pellix/testing/eventually.h"
#include "pellix/testing/pgtest.h"
#include "pellix/testing/temp_dir.h"
#include "sim/core/state.h"
#include "sim/testing/sim.h"

namespace tavix::cmd {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using brevane::application::testing::ReadFile;
using pellix::testing::Eventually;

constexpr const char* kOwner = "5e8a2e60-7b4e-4c8a-9a57-0d6f3c1e2b11";
constexpr const char* kUna = "0c5a2b0e-3f57-4d8e-8a43-6f1e2d3c4b5a";

class SharedDrivesE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* build = std::getenv("TAVIX_BUILD_DIR");
    ASSERT_TRUE(build != nullptr) << "TAVIX_BUILD_DIR is not set: run the tests through scripts/test";
    dir_ = tmp_.path();
    auto db = pellix::testing::TestDatabase::Create("e2e_shared");
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(*db);
    json::object state = tavsim::core::DefaultState();
    state["users"] = json::array{json::object{{"id", kOwner}, {"username", "olga"}, {"isOwner", true}}};
    auto sim = tavsim::testing::Sim::Start({.state = std::move(state)});
    ASSERT_TRUE(sim) << sim.error().message();
    sim_ = std::move(*sim);
    auto core = sim_->Ctl({{"cmd", "tavcore.info"}});
    ASSERT_TRUE(core) << core.error().message();
    auto identity = sim_->Ctl({{"cmd", "identity.info"}});
    ASSERT_TRUE(identity) << identity.error().message();
    json::object config =
        brevane::application::testing::DaemonConfig(dir_, db_->dsn(), *core, "debug", sim_->sandbox());
    config["http"] = {{"internal", {{"port", brevane::application::testing::FreePort()}}}};
    config["tvdc"] = {{"network", "unix"}, {"address", sim_->Socket("configsvc")}, {"driveUser", "tavix-drive"}};
    config["zulmgo"] = {{"port", identity->at("port")}};
    config["migration"] = json::object();  // every migration: the users tables
    auto storage = sim_->StorageConfig();
    ASSERT_TRUE(storage) << storage.error().message();
    config["storage"] = *storage;
    http_port_ = config["http"].at("internal").at("port").as_int64();
    std::ofstream(dir_ / "config.json") << json::serialize(config);
    binary_ = fs::path(build) / "bin" / "tavix-drive";
    auto svc = pellix::database::Open({.dsn = db_->dsn()});
    ASSERT_TRUE(svc) << svc.error().message();
    sql_ = *svc;
  }

  void Start() {
    pid_ = brevane::application::testing::SpawnIn(dir_, {binary_.string(), "-c", (dir_ / "config.json").string()});
    ASSERT_GT(pid_, 0) << std::strerror(errno);
  }

  // A pool of this console (its row is in the database before the start), on two disks.
  void SeedPool(const std::string& pool) {
    ASSERT_TRUE(sim_->Ctl({{"cmd", "pool.add"}, {"pool", {{"id", pool}, {"name", "vg1"}, {"number", 1}, {"level", "raid1"}}}}));
    for (int i = 1; i <= 2; ++i) {
      ASSERT_TRUE(sim_->Ctl({{"cmd", "disk.add"},
                             {"disk",
                              {{"id", "disk" + std::to_string(i)}, {"slot", i}, {"device", i == 1 ? "sda" : "sdb"},
                               {"serial", "SIM-DISK-" + std::to_string(i)}, {"size", 4000787030016}, {"type", "HDD"},
                               {"pool", pool}}}}));
    }
    auto numbered = migration::Numbered();
    ASSERT_TRUE(numbered) << numbered.error().message();
    std::int64_t latest = 0;
    for (const auto& m : *numbered) latest = std::max<std::int64_t>(latest, m.version);
    pellix::database::Migrator migrator(sql_, *numbered, latest, pellix::logger::Discard());
    ASSERT_TRUE(migrator.EnsureMigrations(pellix::Context::Background()));
    ASSERT_TRUE(sql_->Query(pellix::Context::Background(),
                            "INSERT INTO storage_pools (id, number, prefer_raid_level) VALUES ($1, 1, 'raid1')", pool));
  }

  pellix::Result<pellix::http::httptest::ClientResponse> Http(const std::string& method, const std::string& path,
                                                                const char* caller, std::string body = "") {
    pellix::http::httptest::ClientOptions o{.headers = {{"X-UserId", caller}, {"Content-Type", "application/json"}}};
    o.body = std::move(body);
    return pellix::http::httptest::Do(method, fmt::format("http://127.0.0.1:{}/api{}", http_port_, path), o);
  }

  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ReadFile(dir_ / "stderr");
    }
    if (sql_) sql_->Stop();
    sim_.reset();
  }

  std::int64_t Users(const std::string& id) {
    auto row = sql_->QueryRow(pellix::Context::Background(), "SELECT count(*) FROM users WHERE id = $1::uuid", id);
    if (!row) last_error_ = row.error().message();
    if (!row || !*row) return -1;  // the daemon may not have migrated yet
    return *(**row)[0].Int();
  }
  bool HasAccount(const std::string& name) {
    auto section = sim_->Ctl({{"cmd", "state.get"}, {"section", "configsvc"}});
    if (!section) return false;
    const auto& s = section->at("state");
    if (!s.is_object()) return false;
    const auto* accounts = s.as_object().if_contains("accounts");
    return accounts != nullptr && accounts->is_object() && accounts->as_object().contains(name);
  }

  pellix::testing::TempDir tmp_{"tavix-e2e-shared"};
  fs::path dir_;
  pid_t pid_ = -1;
  fs::path binary_;
  std::int64_t http_port_ = 0;
  std::unique_ptr<pellix::testing::TestDatabase> db_;
  std::unique_ptr<tavsim::testing::Sim> sim_;
  std::shared_ptr<pellix::database::Service> sql_;
  std::string last_error_;
};

TEST_F(SharedDrivesE2E, AManagerCreatesListsReadsAndDeletesASharedDrive) {
  const std::string pool = "5f0c6a52-3c1e-4f5e-9a58-1b7d4c2e9f10";
  const char* kMona = "7d1e2f3a-4b5c-4d6e-8f70-8192a3b4c5d6";
  SeedPool(pool);
  Start();
  ASSERT_TRUE(Eventually([&] {
    return ReadFile(dir_ / "logs" / "storageManager.log").find("provisioned storage pool " + pool + " successfully") !=
           std::string::npos;
  }, 60s)) << ReadFile(dir_ / "logs" / "storageManager.log");
  ASSERT_TRUE(Eventually([&] { return ReadFile(dir_ / "logs" / "app.log").find("console setup finished") != std::string::npos; }, 60s));
  ASSERT_TRUE(sim_->Ctl({{"cmd", "user.add"},
                         {"user", {{"id", kMona}, {"username", "mona"}, {"first_name", "Mona"}, {"credential", "Mona-Pass-123"},
                                   {"scopes", json::array{"manage:controller:drive"}}}}}));
  ASSERT_TRUE(sim_->Ctl({{"cmd", "user.add"},
                         {"user", {{"id", kUna}, {"username", "una"}, {"first_name", "Una"}, {"credential", "Una-Pass-123"}}}}));
  ASSERT_TRUE(Eventually([&] { return Users(kMona) == 1 && Users(kUna) == 1; }, 60s)) << ReadFile(dir_ / "logs" / "userService.log");

  const std::string body = fmt::format(R"({{"name": "Team", "quota": 5, "storagePoolId": "{}", "members": [{{"id": "{}", "role": "editor"}}]}})",
                                       pool, kUna);
  auto created = Http("POST", "/v1/shared", kMona, body);
  ASSERT_TRUE(created) << created.error().message();
  ASSERT_EQ(created->status, 201) << created->body << ReadFile(dir_ / "logs" / "sharedDriveManager.log");
  const std::string id = std::string(json::parse(created->body).at("data").at("id").as_string());
  const std::string srv = sim_->sandbox() + "/volume/" + pool + "/.srv/.tavix-drive";
  EXPECT_TRUE(fs::is_directory(srv + "/Team"));
  const std::string installed = sim_->sandbox() + "/etc/samba/config.d/" + id + ".json";
  ASSERT_TRUE(fs::exists(installed));
  auto share = json::parse(ReadFile(installed));
  EXPECT_EQ(share.at("share_drive").at("write_list").at(0), "una");

  auto list = Http("GET", "/v1/shared", kUna);
  ASSERT_TRUE(list && list->status == 200) << (list ? list->body : list.error().message());
  EXPECT_EQ(json::parse(list->body).at("total").as_int64(), 1) << list->body;
  auto one = Http("GET", "/v1/shared/Team", kUna);
  ASSERT_TRUE(one && one->status == 200) << (one ? one->body : one.error().message());
  EXPECT_EQ(json::parse(one->body).at("data").at("members").as_array().size(), 1u) << one->body;

  auto again = Http("POST", "/v1/shared", kMona, body);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 400) << again->body;

  // Deletion needs a deactivated drive.
  auto refused = Http("DELETE", "/v1/shared/Team", kMona);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 500) << refused->body;
  ASSERT_TRUE(sql_->Query(pellix::Context::Background(), "UPDATE shared_drives SET status = 'deactivated' WHERE name = 'Team'"));
  auto deleted = Http("DELETE", "/v1/shared/Team", kMona);
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->status, 200) << deleted->body;
  EXPECT_FALSE(fs::exists(srv + "/Team"));
  EXPECT_FALSE(fs::exists(installed));
  auto rows = sql_->QueryRow(pellix::Context::Background(), "SELECT count(*) FROM shared_drives");
  ASSERT_TRUE(rows && *rows);
  EXPECT_EQ(*(**rows)[0].Int(), 0);
}

}  // namespace
}  // namespace tavix::cmd
