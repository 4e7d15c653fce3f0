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
  ASSERT_NO_FATAL_FAILURE(CreateTeamWithUna(pool));
  EXPECT_TRUE(Eventually([&] { return !una.Inbox().Named("SHARED_UPDATED").empty(); }, kWait))
      << ReadFile(dir_ / "logs" / "notificationManager.log");
  if (auto got = una.Inbox().Named("SHARED_UPDATED"); !got.empty()) {
    EXPECT_EQ(got[0].body.at("name"), "Team");
  }

  // A member disk at risk: the administrators hear of the disk and of the pool.
  ASSERT_TRUE(sim_->Ctl({{"cmd", "disk.update"}, {"id", "disk1"}, {"fields", {{"health", "atRisk"}}}}));
  EXPECT_TRUE(Eventually([&] { return !mona.Inbox().Named("STORAGE_DISK_STATE_UPDATED").empty(); }, kWait))
      << ReadFile(dir_ / "logs" / "notificationManager.log");
  EXPECT_TRUE(una.Inbox().Named("STORAGE_DISK_STATE_UPDATED").empty()) << "una administers nothing";

  // Ned belongs to no drive and administers nothing.
  EXPECT_TRUE(ned.Inbox().Names().empty()) << fmt::format("{}", fmt::join(ned.Inbox().Names(), " "));
}

}  // namespace
}  // namespace tavix::cmd
