// End to end: web clients of the internal websocket receive the realtime events of the
// drives they belong to and, for administrators, of the storage; a user who belongs to
// nothing receives none of them.
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "brevane/application/test_util.h"
#include "cmd/tavix-drive/e2e/drives_fixture_test.h"
#include "cmd/tavix-drive/e2e/notifications_fixture_test.h"
#include "pellix/testing/eventually.h"
#include "sim/testing/sim.h"

namespace tavix::cmd {
namespace {

using brevane::application::testing::ReadFile;
using e2e::kMona;
using e2e::kUna;
using pellix::testing::Eventually;
constexpr const char* kNed = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";
constexpr auto kWait = std::chrono::seconds(90);

class NotificationsE2E : public e2e::DrivesE2E {
 protected:
  NotificationsE2E() : DrivesE2E("e2e_notifications") {}

  // The daemon follows tavsim's message box, where the group changes arrive.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(DrivesE2E::SetUp());
    auto box = sim_->Ctl({{"cmd", "msgbox.info"}});
    ASSERT_TRUE(box) << box.error().message();
    auto config = boost::json::parse(ReadFile(dir_ / "config.json")).as_object();
    config["messageBox"] = {{"host", "127.0.0.1:" + std::to_string(box->at("port").to_number<int>())}};
    WriteConfig(config);
  }
};

TEST_F(NotificationsE2E, DrivePeopleAndAdministratorsHearWhatConcernsThem) {
  const std::string pool = "5f0c6a52-3c1e-4f5e-9a58-1b7d4c2e9f10";
  ASSERT_NO_FATAL_FAILURE(StartWithMonaAndUna(pool));
  ASSERT_TRUE(sim_->Ctl({{"cmd", "user.add"},
                         {"user", {{"id", kNed}, {"username", "ned"}, {"first_name", "Ned"}, {"credential", "Ned-Pass-123"}}}}));
  ASSERT_TRUE(Eventually([&] { return Users(kNed) == 1; }, kWait));
  e2e::WebClient mona(http_port_, kMona), una(http_port_, kUna), ned(http_port_, kNed);
  ASSERT_TRUE(Eventually([&] {
    const auto log = ReadFile(dir_ / "logs" / "internal.wss.log");
    for (const char* id : {kMona, kUna, kNed}) {
      if (log.find(std::string("register websocket client: ") + id) == std::string::npos) return false;
    }
    return true;
  }, kWait)) << ReadFile(dir_ / "logs" / "internal.wss.log");

  // A shared drive with una as its member: una hears of it.
  std::string team;
  ASSERT_NO_FATAL_FAILURE(CreateTeamWithUna(pool, &team));
  EXPECT_TRUE(Eventually([&] { return !una.Inbox().Named("SHARED_UPDATED").empty(); }, kWait))
      << ReadFile(dir_ / "logs" / "notificationManager.log");
  if (auto got = una.Inbox().Named("SHARED_UPDATED"); !got.empty()) {
    EXPECT_EQ(got[0].body.at("name"), "Team");
    EXPECT_EQ(got[0].body.at("id"), boost::json::value(team));
  }

  // A group given a role on it: the drive's people hear of the new roles.
  constexpr const char* kCrew = "4c3b2a19-0f8e-4d7c-9b6a-5f4e3d2c1b0a";
  ASSERT_NO_FATAL_FAILURE(WaitForMessageBoxFeed());
  ASSERT_TRUE(sim_->Ctl({{"cmd", "group.add"}, {"group", {{"id", kCrew}, {"name", "crew"}, {"users", boost::json::array{kUna}}}}}));
  ASSERT_TRUE(Eventually([&] {
    auto got = Http("GET", "/v2/groups", kMona);
    return got && got->status == 200 && got->body.find(kCrew) != std::string::npos;
  }, kWait)) << ReadFile(dir_ / "logs" / "groupService.log");
  auto granted = Http("POST", "/v2/drives/" + team + "/group-permissions", kMona,
                      fmt::format(R"({{"groupPermissions": [{{"groupId": "{}", "role": "viewer"}}]}})", kCrew));
  ASSERT_TRUE(granted && granted->status < 300) << (granted ? granted->body : granted.error().message());
  EXPECT_TRUE(Eventually([&] { return !una.Inbox().Named("DRIVE_GROUP_ROLES_UPDATED").empty(); }, kWait))
      << ReadFile(dir_ / "logs" / "notificationManager.log");
  if (auto got = una.Inbox().Named("DRIVE_GROUP_ROLES_UPDATED"); !got.empty()) {
    EXPECT_EQ(got[0].body.at("driveName"), "Team");
    EXPECT_EQ(got[0].body.at("groupRoles").at(0).at("role"), "viewer") << got[0].body;
  }

  // A member disk at risk, and the firmware's pool state with it: the administrators hear
  // of the disk and of the pool.
  ASSERT_TRUE(sim_->Ctl({{"cmd", "disk.update"}, {"id", "disk1"}, {"fields", {{"health", "atRisk"}}}}));
  ASSERT_TRUE(sim_->Ctl({{"cmd", "pool.update"}, {"id", pool}, {"fields", {{"state", "atRisk"}}}}));
  EXPECT_TRUE(Eventually([&] { return !mona.Inbox().Named("STORAGE_DISK_STATE_UPDATED").empty(); }, kWait))
      << ReadFile(dir_ / "logs" / "notificationManager.log");
  EXPECT_TRUE(Eventually([&] { return !mona.Inbox().Named("STORAGE_POOL_STATUS_UPDATED").empty(); }, kWait))
      << ReadFile(dir_ / "logs" / "notificationManager.log");
  EXPECT_TRUE(una.Inbox().Named("STORAGE_DISK_STATE_UPDATED").empty()) << "una administers nothing";

  // Ned belongs to no drive and administers nothing.
  EXPECT_TRUE(ned.Inbox().Names().empty()) << fmt::format("{}", fmt::join(ned.Inbox().Names(), " "));
}

}  // namespace
}  // namespace tavix::cmd
