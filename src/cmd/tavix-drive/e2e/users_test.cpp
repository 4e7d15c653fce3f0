// End to end: console users added and removed on tavsim reach the built daemon as user
// changes and become drive users with accounts, and go again.
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "brevane/application/test_util.h"
#include "pellix/database/database.h"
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

class UsersE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* build = std::getenv("TAVIX_BUILD_DIR");
    ASSERT_TRUE(build != nullptr) << "TAVIX_BUILD_DIR is not set: run the tests through scripts/test";
    dir_ = tmp_.path();
    auto db = pellix::testing::TestDatabase::Create("e2e_users");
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
    std::ofstream(dir_ / "config.json") << json::serialize(config);
    pid_ = brevane::application::testing::SpawnIn(
        dir_, {(fs::path(build) / "bin" / "tavix-drive").string(), "-c", (dir_ / "config.json").string()});
    ASSERT_GT(pid_, 0) << std::strerror(errno);
    auto svc = pellix::database::Open({.dsn = db_->dsn()});
    ASSERT_TRUE(svc) << svc.error().message();
    sql_ = *svc;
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

  pellix::testing::TempDir tmp_{"tavix-e2e-users"};
  fs::path dir_;
  pid_t pid_ = -1;
  std::unique_ptr<pellix::testing::TestDatabase> db_;
  std::unique_ptr<tavsim::testing::Sim> sim_;
  std::shared_ptr<pellix::database::Service> sql_;
  std::string last_error_;
};

TEST_F(UsersE2E, AnAddedConsoleUserBecomesADriveUserAndARemovedOneGoes) {
  ASSERT_TRUE(Eventually([&] { return Users(kUna) == 0; }, 60s))
      << last_error_ << ReadFile(dir_ / "logs" / "userService.log");
  // The daemon hears the core service's user changes once it is connected.
  ASSERT_TRUE(Eventually([&] { return ReadFile(dir_ / "logs" / "app.log").find("console setup finished") != std::string::npos; }, 60s));
  ASSERT_TRUE(sim_->Ctl({{"cmd", "user.add"},
                         {"user", {{"id", kUna}, {"username", "una"}, {"first_name", "Una"}, {"credential", "Una-Pass-123"}}}}));
  ASSERT_TRUE(Eventually([&] { return Users(kUna) == 1 && HasAccount("una"); }, 60s))
      << ReadFile(dir_ / "logs" / "userService.log");
  auto quota = sql_->QueryRow(pellix::Context::Background(),
                              "SELECT p.quota FROM users u JOIN policies p ON p.id = u.applied_policy_id WHERE u.id = $1::uuid", kUna);
  ASSERT_TRUE(quota && *quota);
  EXPECT_EQ(*(**quota)[0].Int(), 0);

  ASSERT_TRUE(sim_->Ctl({{"cmd", "user.remove"}, {"id", kUna}}));
  ASSERT_TRUE(Eventually([&] { return Users(kUna) == 0 && !HasAccount("una"); }, 60s))
      << ReadFile(dir_ / "logs" / "userService.log");
  EXPECT_EQ(ReadFile(dir_ / "logs" / "userService.log").find("Una-Pass-123"), std::string::npos);
}

}  // namespace
}  // namespace tavix::cmd
