// End to end: console users added and removed on tavsim reach the built daemon as user
// changes and become drive users with accounts, and go again. A change that arrives while
// the console restores its configuration is left to the synchronisation after the
// restore.
#include <signal.h>
#include <sys/wait.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <tuple>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "brevane/application/test_util.h"
#include "cmd/tavix-drive/e2e/drives_fixture_test.h"
#include "pellix/database/database.h"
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

using e2e::kOwner;
using e2e::kMona;
using e2e::kUna;

class UsersE2E : public e2e::DrivesE2E {
 protected:
  UsersE2E() : DrivesE2E("e2e_users") {}

  bool HasAccount(const std::string& name) {
    auto section = sim_->Ctl({{"cmd", "state.get"}, {"section", "configsvc"}});
    if (!section) return false;
    const auto& s = section->at("state");
    if (!s.is_object()) return false;
    const auto* accounts = s.as_object().if_contains("accounts");
    return accounts != nullptr && accounts->is_object() && accounts->as_object().contains(name);
  }
  // Whether a report of every drive assignment of some users (the one the groups' follow-up
  // of a user change sends) names the user.
  bool AssignmentReportNames(const char* user) {
    auto reply = sim_->Ctl({{"cmd", "identity.requests"}});
    if (!reply) return false;
    for (const auto& r : reply->at("requests").as_array()) {
      const auto& o = r.as_object();
      const std::string path(o.at("path").as_string());
      if (path.find("assignments/by_app") == std::string::npos) continue;
      if (json::serialize(o).find(user) != std::string::npos) return true;
    }
    return false;
  }
};

constexpr const char* kVic = "5b6c7d8e-9fa0-4b1c-8d2e-3f405162738a";

TEST_F(UsersE2E, AnAddedConsoleUserBecomesADriveUserAndARemovedOneGoes) {
  ASSERT_NO_FATAL_FAILURE(Spawn());
  ASSERT_TRUE(Eventually([&] { return Users(kUna) == 0; }, 60s))
      << last_error_ << ReadFile(dir_ / "logs" / "userService.log");
  // The daemon hears the core service's user changes once it is connected.
  ASSERT_TRUE(Eventually([&] { return ReadFile(dir_ / "logs" / "app.log").find("console setup finished") != std::string::npos; }, 60s));
  // The start's report of every user's assignments is done before any user comes or goes.
  ASSERT_TRUE(Eventually([&] {
    return ReadFile(dir_ / "logs" / "app.log").find("report user assignment in delay init successfully") != std::string::npos;
  }, 120s));
  ASSERT_TRUE(sim_->Ctl({{"cmd", "user.add"},
                         {"user", {{"id", kUna}, {"username", "una"}, {"first_name", "Una"}, {"credential", "Una-Pass-123"}}}}));
  ASSERT_TRUE(Eventually([&] { return Users(kUna) == 1 && HasAccount("una"); }, 60s))
      << ReadFile(dir_ / "logs" / "userService.log");
  // The groups' follow-up of the addition is done before the removal.
  ASSERT_TRUE(Eventually([&] { return AssignmentReportNames(kUna); }, 120s)) << ReadFile(dir_ / "logs" / "groupService.log");
  auto quota = sql_->QueryRow(pellix::Context::Background(),
                              "SELECT p.quota FROM users u JOIN policies p ON p.id = u.applied_policy_id WHERE u.id = $1::uuid", kUna);
  ASSERT_TRUE(quota && *quota);
  EXPECT_EQ(*(**quota)[0].Int(), 0);

  ASSERT_TRUE(sim_->Ctl({{"cmd", "user.remove"}, {"id", kUna}}));
  ASSERT_TRUE(Eventually([&] { return Users(kUna) == 0 && !HasAccount("una"); }, 60s))
      << ReadFile(dir_ / "logs" / "userService.log");
  EXPECT_EQ(ReadFile(dir_ / "logs" / "userService.log").find("Una-Pass-123"), std::string::npos);
  // The removal of a user without a personal drive is no fault: the error log names no
  // part of it. The changes are followed in order, so once a user added after the removal
  // is reported to the identity service the removal's follow-up is done too.
  ASSERT_TRUE(sim_->Ctl({{"cmd", "user.add"},
                         {"user", {{"id", kVic}, {"username", "vic"}, {"first_name", "Vic"}, {"credential", "Vic-Pass-123"}}}}));
  ASSERT_TRUE(Eventually([&] { return Users(kVic) == 1 && AssignmentReportNames(kVic); }, 120s))
      << ReadFile(dir_ / "logs" / "userService.log");
  const std::string errors = ReadFile(dir_ / "logs" / "error.log");
  for (const char* part : {"post user delete", "storage pool id is empty", "replace all user assignments failed", kUna}) {
    EXPECT_EQ(errors.find(part), std::string::npos) << part << "\n" << errors;
  }
}

// Whoever reaches the API cannot fill the daemon's error log: requests that are the
// caller's mistake (a user or drive that is not there, a change by someone without the
// right, a broken body) are answered 4xx, and the error log
// names none of them, while the API's own log still records the refusals.
TEST_F(UsersE2E, TheCallersMistakesStayOutOfTheErrorLog) {
  const std::string pool = "5f0c6a52-3c1e-4f5e-9a58-1b7d4c2e9f10";
  ASSERT_NO_FATAL_FAILURE(StartWithMonaAndUna(pool));
  ASSERT_NO_FATAL_FAILURE(CreateTeamWithUna(pool));
  const char* nobody = "10000000-0000-4000-8000-0000000000ff";
  struct Case {
    std::string name, method, path;
    const char* caller;
    std::string body;
  } cases[] = {
      {"a user who is not there", "GET", std::string("/v1/users/") + nobody, kMona, ""},
      {"a change by a user who is no manager", "PATCH", std::string("/v1/users/") + kMona, kUna, R"({"firstName": "M"})"},
      {"a drive that is not there", "GET", "/v1/shared/Ghost", kMona, ""},
      {"an edit of a drive that is not there", "PATCH", "/v1/shared/Ghost", kMona, R"({"quota": 7})"},
      {"a deletion by a member", "DELETE", "/v1/shared/Team", kUna, ""},
      {"a broken body", "POST", "/v1/shared", kMona, "{"},
      {"an X-UserId the console does not know", "GET", "/v1/shared", nobody, ""},
  };
  for (const auto& c : cases) {
    auto r = Call(c.method, c.path, c.caller, c.body);
    EXPECT_GE(r.status, 400) << c.name << ": " << json::serialize(r.body);
    EXPECT_LT(r.status, 500) << c.name << ": " << json::serialize(r.body);
  }
  // The refusals reach the API's log (the last of them may still be on its way).
  ASSERT_TRUE(Eventually([&] {
    const std::string api = ReadFile(dir_ / "logs" / "api.log");
    return api.find("get shared drive err") != std::string::npos && api.find("has no manager permission") != std::string::npos;
  }, 60s)) << ReadFile(dir_ / "logs" / "api.log");
  const std::string errors = ReadFile(dir_ / "logs" / "error.log");
  for (const char* part : {"Ghost", nobody, "has no manager permission", "Resource Not Found", "API aborted (4",
                           "invalid character", "get shared drive"}) {
    EXPECT_EQ(errors.find(part), std::string::npos) << part << "\n" << errors;
  }
}

// With the console's pool ready: a manager gives a new user a personal drive through the
// storage route, the list shows it with its quota, and when the user is removed the drive
// goes to the pool's trash of removed users' drives with a profile that nobody applies.
TEST_F(UsersE2E, AManagerGivesAUserAPersonalDriveThatGoesToTheTrashWithTheUser) {
  const std::string pool = "5f0c6a52-3c1e-4f5e-9a58-1b7d4c2e9f10";
  ASSERT_NO_FATAL_FAILURE(StartWithMonaAndUna(pool));
  auto row = sql_->QueryRow(pellix::Context::Background(), "SELECT applied_policy_id::text FROM users WHERE id = $1::uuid", kUna);
  ASSERT_TRUE(row && *row);
  const std::string profile = *(**row)[0].String();

  auto activated = Http("POST", "/v1/systems/storage/personal", kMona,
                        fmt::format(R"({{"storageProfile": {{"id": "{}", "quota": 5, "storagePoolId": "{}"}}}})", profile, pool));
  ASSERT_TRUE(activated) << activated.error().message();
  ASSERT_EQ(activated->status, 200) << activated->body << ReadFile(dir_ / "logs" / "userService.log");
  const std::string srv = sim_->sandbox() + "/volume/" + pool + "/.srv/.tavix-drive";
  EXPECT_TRUE(fs::is_directory(srv + "/homes/una/.data"));
  EXPECT_TRUE(fs::is_directory(srv + "/homes/una/.trashcan"));
  auto list = Http("GET", "/v1/systems/storage/personal", kMona);
  ASSERT_TRUE(list && list->status == 200) << (list ? list->body : list.error().message());
  auto listed = json::parse(list->body);
  ASSERT_EQ(listed.at("total").as_int64(), 1) << list->body;
  EXPECT_EQ(listed.at("data").at(0).at("storageProfile").at("quota").as_int64(), 5);
  EXPECT_EQ(listed.at("data").at(0).at("storageProfile").at("id").as_string(), profile);

  ASSERT_TRUE(sim_->Ctl({{"cmd", "user.remove"}, {"id", kUna}}));
  ASSERT_TRUE(Eventually([&] { return Users(kUna) == 0; }, 60s)) << ReadFile(dir_ / "logs" / "userService.log");
  EXPECT_FALSE(fs::exists(srv + "/homes/una"));
  // The user's row goes before the profile is handed over to the trash: disabled, quota -1,
  // named after the drive's folder there. That name is the profile's name when the user
  // went: "Una" from the creation, or "Una " (first and last name joined by one blank) when
  // the start-up's renaming of profiles after the identity service ran after the creation.
  const auto trashed = [&]() -> std::optional<std::tuple<std::string, bool, std::int64_t>> {
    auto r = sql_->QueryRow(pellix::Context::Background(), "SELECT name, enable, quota FROM policies WHERE id = $1::uuid", profile);
    if (!r || !*r) return std::nullopt;
    return std::tuple{*(**r)[0].String(), *(**r)[1].Bool(), *(**r)[2].Int()};
  };
  ASSERT_TRUE(Eventually([&] { auto t = trashed(); return t && !std::get<1>(*t); }, 60s));
  const auto [name, enabled, quota] = *trashed();
  EXPECT_TRUE(name == "Una" || name == "Una ") << name;
  EXPECT_TRUE(fs::is_directory(srv + "/.trashcan/homes/" + name + "/.data")) << name;
  EXPECT_FALSE(enabled);
  EXPECT_EQ(quota, -1);
}

// While the core service restores the console's configuration (its status says so), a
// user added meanwhile is no drive user yet: the daemon leaves the change to the
// synchronisation that ends the restore, which brings the user in.
TEST_F(UsersE2E, AUserChangeDuringAConfigurationRestoreIsLeftToTheSyncAfterIt) {
  const std::string pool = "5f0c6a52-3c1e-4f5e-9a58-1b7d4c2e9f10";
  // The backups are exchanged in a folder of the console's file system, where the
  // configuration service keeps its part of them too.
  const fs::path exchange = fs::path(sim_->sandbox()) / "exchange";
  ASSERT_NO_FATAL_FAILURE(StartWithMonaAndUna(pool, [&] {
    auto config = json::parse(ReadFile(dir_ / "config.json")).as_object();
    config["tavcore"].as_object()["exchangeRoot"] = exchange.string();
    WriteConfig(config);
  }));
  // The console's routes answer callers on the loopback without a user.
  const auto console = [&](const std::string& path, const fs::path& dir) {
    pellix::http::httptest::ClientOptions o{.headers = {{"Content-Type", "application/json"}}};
    o.body = json::serialize(json::object{{"dir", dir.string()}});
    o.timeout = std::chrono::minutes(3);
    return pellix::http::httptest::Do("POST", fmt::format("http://127.0.0.1:{}/api/tavcore/backup/{}", http_port_, path), o);
  };
  const fs::path exported = exchange / "backup-1";
  fs::create_directories(exported);
  auto made = console("export", exported);
  ASSERT_TRUE(made) << made.error().message();
  ASSERT_EQ(made->status, 200) << made->body << ReadFile(dir_ / "logs" / "backup.log");

  // The core service marks its restore as running; the daemon has heard it once the
  // status reached it.
  const auto status_changes = [&] {
    const std::string log = ReadFile(dir_ / "logs" / "ConsoleStatusManager.log");
    std::size_t n = 0;
    for (auto at = log.find("ConsoleStatus on changed."); at != std::string::npos; at = log.find("ConsoleStatus on changed.", at + 1)) ++n;
    return n;
  };
  ASSERT_TRUE(Eventually([&] { return status_changes() > 0; }, 150s)) << ReadFile(dir_ / "logs" / "ConsoleStatusManager.log");
  const std::size_t before = status_changes();
  ASSERT_TRUE(sim_->Ctl({{"cmd", "tavcore.set"},
                         {"key", "consoleStatus"},
                         {"value", {{"backupRestoreInfo", {{"state", "BACKUP_RESTORE_STATE_IN_PROGRESS"}, {"progress", 10}}}}}}));
  ASSERT_TRUE(Eventually([&] { return status_changes() > before; }, 150s)) << ReadFile(dir_ / "logs" / "ConsoleStatusManager.log");

  // Vic is added and then renamed; one user's changes are handled in order, so once the
  // second has been seen the first is done with.
  ASSERT_TRUE(sim_->Ctl({{"cmd", "user.add"},
                         {"user", {{"id", kVic}, {"username", "vic"}, {"first_name", "Vic"}, {"credential", "Vic-Pass-123"}}}}));
  ASSERT_TRUE(sim_->Ctl({{"cmd", "user.update"}, {"id", kVic}, {"fields", {{"first_name", "Victor"}}}}));
  const std::string seen_update = fmt::format("on user changed, action: update, user: {}", kVic);
  ASSERT_TRUE(Eventually([&] { return ReadFile(dir_ / "logs" / "userService.log").find(seen_update) != std::string::npos; }, 150s))
      << ReadFile(dir_ / "logs" / "userService.log");
  EXPECT_EQ(Users(kVic), 0) << ReadFile(dir_ / "logs" / "userService.log");
  EXPECT_FALSE(HasAccount("vic"));
  const std::string handled = fmt::format("on user changed, event: add, user: {}", kVic);
  EXPECT_EQ(ReadFile(dir_ / "logs" / "userService.log").find(handled), std::string::npos)
      << ReadFile(dir_ / "logs" / "userService.log");

  // The restore of the backup made before Vic came ends with the synchronisation of the
  // users, and the core service marks the restore done.
  auto restored = console("import", exported);
  ASSERT_TRUE(restored) << restored.error().message();
  ASSERT_EQ(restored->status, 200) << restored->body << ReadFile(dir_ / "logs" / "backup.log");
  ASSERT_TRUE(sim_->Ctl({{"cmd", "tavcore.set"},
                         {"key", "consoleStatus"},
                         {"value", {{"backupRestoreInfo", {{"state", "BACKUP_RESTORE_STATE_COMPLETED"}, {"progress", 100}}}}}}));
  ASSERT_TRUE(Eventually([&] { return Users(kVic) == 1; }, 150s)) << ReadFile(dir_ / "logs" / "userService.log");
  EXPECT_EQ(Users(kMona), 1);
  EXPECT_EQ(Users(kUna), 1);
}

}  // namespace
}  // namespace tavix::cmd
