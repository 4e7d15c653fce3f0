// End to end: with the console's pool ready and users synchronised from tavsim, a manager
// creates a shared drive with members through the daemon's route, the drive is listed and
// read (also through the drive routes of the daemon's router), its share description is
// installed, a second drive of the same name is refused, and a drive deactivated by the
// batch route is deleted with its folder, row and share.
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include <boost/json.hpp>
#include <fmt/ranges.h>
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

constexpr auto kWait = 60s;

class SharedDrivesE2E : public e2e::DrivesE2E {
 protected:
  SharedDrivesE2E() : DrivesE2E("e2e_shared") {}
};

TEST_F(SharedDrivesE2E, AManagerCreatesListsReadsAndDeletesASharedDrive) {
  const std::string pool = "5f0c6a52-3c1e-4f5e-9a58-1b7d4c2e9f10";
  ASSERT_NO_FATAL_FAILURE(StartWithMonaAndUna(pool));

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

  // The member sees the drive among his drives, with his role and the members.
  auto drives = Http("GET", "/v2/drives?expand=role,members", kUna);
  ASSERT_TRUE(drives && drives->status == 200) << (drives ? drives->body : drives.error().message());
  const json::value listed = json::parse(drives->body);
  ASSERT_EQ(listed.at("drives").as_array().size(), 1u) << drives->body;
  EXPECT_EQ(listed.at("drives").at(0).at("id").as_string(), id);
  EXPECT_EQ(listed.at("drives").at(0).at("role"), "editor");
  auto detail = Http("GET", "/v1/drives/" + id, kMona);
  ASSERT_TRUE(detail && detail->status == 200) << (detail ? detail->body : detail.error().message());
  EXPECT_EQ(json::parse(detail->body).at("role"), "admin") << detail->body;
  EXPECT_EQ(json::parse(detail->body).at("quota"), 5) << detail->body;

  auto again = Http("POST", "/v1/shared", kMona, body);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 400) << again->body;

  // Deletion needs a deactivated drive.
  auto refused = Http("DELETE", "/v1/shared/Team", kMona);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400) << refused->body;
  // A member is no manager; the manager deactivates.
  const std::string batch = R"({"action": "deactivate", "names": ["Team"]})";
  auto not_yours = Http("POST", "/v1/systems/storage/shared/batch-operation", kUna, batch);
  ASSERT_TRUE(not_yours);
  EXPECT_EQ(not_yours->status, 403) << not_yours->body;
  auto deactivated = Http("POST", "/v1/systems/storage/shared/batch-operation", kMona, batch);
  ASSERT_TRUE(deactivated);
  ASSERT_EQ(deactivated->status, 200) << deactivated->body;
  auto deleted = Http("DELETE", "/v1/shared/Team", kMona);
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->status, 200) << deleted->body;
  EXPECT_FALSE(fs::exists(srv + "/Team"));
  EXPECT_FALSE(fs::exists(installed));
  auto rows = sql_->QueryRow(pellix::Context::Background(), "SELECT count(*) FROM shared_drives");
  ASSERT_TRUE(rows && *rows);
  EXPECT_EQ(*(**rows)[0].Int(), 0);
}

// While its database is away (the real server refusing the daemon's database and
// dropping its sessions), every route that answered before answers 503, never 500, and
// once the database is back the routes answer as before. So do the routes while the core
// service is away, where the caller cannot be known: 503, never 401.
TEST_F(SharedDrivesE2E, OutagesAnswer503NotTheCallersFault) {
  const std::string pool = "5f0c6a52-3c1e-4f5e-9a58-1b7d4c2e9f10";
  ASSERT_NO_FATAL_FAILURE(StartWithMonaAndUna(pool));
  auto created = Http("POST", "/v1/shared", kMona,
                      fmt::format(R"({{"name": "Team", "quota": 5, "storagePoolId": "{}", "members": [{{"id": "{}", "role": "editor"}}]}})",
                                  pool, kUna));
  ASSERT_TRUE(created && created->status == 201) << (created ? created->body : created.error().message());
  const std::string id(json::parse(created->body).at("data").at("id").as_string());
  auto status = [&](const std::string& path) {
    auto got = Http("GET", path, kUna);
    return got ? static_cast<int>(got->status) : -1;
  };
  // Rows of both routers, legacy and v2, reads of the drive and of the caller's lists.
  const std::vector<std::string> routes = {"/v1/shared", "/v2/drives/" + id + "/files/%252F/children",
                                           "/v1/trash-resources/trash/shared/Team/", "/v2/drives", "/v1/file-sharing/settings"};
  std::map<std::string, int> before;
  for (const auto& r : routes) {
    before[r] = status(r);
    EXPECT_TRUE(before[r] > 0 && before[r] < 500) << r << ": " << before[r];
  }

  auto admin = pellix::database::Open({.dsn = *pellix::testing::ClusterDsn() + " dbname=postgres"});
  ASSERT_TRUE(admin) << admin.error().message();
  auto allow = [&](bool on) {
    const std::string name = db_->name();
    ASSERT_TRUE((*admin)->Query(pellix::Context::Background(),
                                fmt::format("ALTER DATABASE \"{}\" ALLOW_CONNECTIONS {}", name, on ? "true" : "false")));
    if (!on) {
      ASSERT_TRUE((*admin)->Query(pellix::Context::Background(),
                                  "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = $1", name));
    }
  };
  // Every answer while a service is away: 503, or (a read the daemon keeps) what it was.
  auto while_away = [&](const char* what) {
    std::map<std::string, std::set<int>> seen;
    EXPECT_TRUE(Eventually([&] {
      bool all = true;
      for (const auto& r : routes) {
        const int got = status(r);
        seen[r].insert(got);
        all = all && got == 503;
      }
      return all;
    }, kWait)) << what << ": " << fmt::format("{}", seen);
    for (const auto& [r, got] : seen) {
      for (int st : got) EXPECT_TRUE(st == 503 || st == before[r]) << r << " answered " << st << " while " << what;
    }
  };
  ASSERT_NO_FATAL_FAILURE(allow(false));
  while_away("the database was away");
  ASSERT_NO_FATAL_FAILURE(allow(true));
  for (const auto& r : routes) EXPECT_TRUE(Eventually([&] { return status(r) == before[r]; }, kWait)) << r;

  ASSERT_TRUE(sim_->Ctl({{"cmd", "module.stop"}, {"name", "tavcore"}}));
  while_away("the core service was away");
  ASSERT_TRUE(Eventually([&] { return sim_->Ctl({{"cmd", "module.start"}, {"name", "tavcore"}}).has_value(); }, kWait));
  for (const auto& r : routes) EXPECT_TRUE(Eventually([&] { return status(r) == before[r]; }, kWait)) << r;
}

}  // namespace
}  // namespace tavix::cmd
