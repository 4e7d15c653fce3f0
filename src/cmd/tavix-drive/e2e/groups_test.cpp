// End to end: a group added in tavsim's identity service reaches the daemon through the
// message box; a manager gives it the editor role on a shared drive, which rewrites the
// drive's SMB share once with the group's member, reports the member's assignments and
// lets that member, who is no member of the drive, list it; a wrong role name changes
// nothing; the drive's side changes the role; removing the group in tavsim removes its
// grants.
#include <filesystem>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "brevane/application/test_util.h"
#include "cmd/tavix-drive/e2e/drives_fixture_test.h"
#include "pellix/testing/eventually.h"
#include "sim/testing/sim.h"

namespace tavix::cmd {
namespace {

namespace json = boost::json;
using brevane::application::testing::ReadFile;
using pellix::testing::Eventually;

using e2e::kMona;
using e2e::kUna;

constexpr const char* kVic = "5b6c7d8e-9fa0-4b1c-8d2e-3f405162738a";
constexpr const char* kCrew = "6a7b8c9d-0e1f-4a2b-9c3d-4e5f60718293";

class GroupsE2E : public e2e::DrivesE2E {
 protected:
  GroupsE2E() : DrivesE2E("e2e_groups") {}

  // The daemon follows tavsim's message box, where the group changes arrive.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(DrivesE2E::SetUp());
    auto box = sim_->Ctl({{"cmd", "msgbox.info"}});
    ASSERT_TRUE(box) << box.error().message();
    auto config = json::parse(ReadFile(dir_ / "config.json")).as_object();
    config["messageBox"] = {{"host", "127.0.0.1:" + std::to_string(box->at("port").to_number<int>())}};
    WriteConfig(config);
  }

  int ShareUpdates() {
    auto reply = sim_->Ctl({{"cmd", "configsvc.journal"}});
    EXPECT_TRUE(reply) << reply.error().message();
    int n = 0;
    if (!reply) return n;
    for (const auto& e : reply->at("entries").as_array()) {
      if (e.as_object().at("op").as_string() == "OP_SAMBA_SHAREUPDATE") ++n;
    }
    return n;
  }
  // Whether a drive-assignment report sent to the identity service names the user.
  bool AssignmentReportNames(const char* user) {
    auto reply = sim_->Ctl({{"cmd", "identity.requests"}});
    if (!reply) return false;
    for (const auto& r : reply->at("requests").as_array()) {
      const auto& o = r.as_object();
      const std::string path(o.at("path").as_string());
      if (path.find("assignments") == std::string::npos) continue;
      if (json::serialize(o).find(user) != std::string::npos) return true;
    }
    return false;
  }
  std::int64_t Grants() {
    auto row = sql_->QueryRow(pellix::Context::Background(), "SELECT count(*) FROM groups_drives_roles WHERE group_id = $1::uuid",
                              std::string(kCrew));
    return row && *row ? (**row)[0].Int().value_or(-1) : -1;
  }
};

TEST_F(GroupsE2E, AGroupFromTheConsoleGetsARoleOnASharedDriveThatReachesItsMembers) {
  const std::string pool = "0d1e2f30-4a5b-4c6d-8e7f-8091a2b3c4d5";
  ASSERT_NO_FATAL_FAILURE(StartWithMonaAndUna(pool));
  ASSERT_TRUE(sim_->Ctl({{"cmd", "user.add"},
                         {"user", {{"id", kVic}, {"username", "vic"}, {"first_name", "Vic"}, {"credential", "Vic-Pass-1234"}}}}));
  ASSERT_TRUE(Eventually([&] { return Users(kVic) == 1; }, std::chrono::seconds(60)));
  std::string team;
  ASSERT_NO_FATAL_FAILURE(CreateTeamWithUna(pool, &team));

  ASSERT_NO_FATAL_FAILURE(WaitForMessageBoxFeed());
  ASSERT_TRUE(sim_->Ctl({{"cmd", "group.add"}, {"group", {{"id", kCrew}, {"name", "crew"}, {"users", json::array{kVic}}}}}));
  ASSERT_TRUE(Eventually([&] {
    auto got = Http("GET", "/v2/groups", kUna);
    return got && got->status == 200 && got->body.find(kCrew) != std::string::npos;
  }, std::chrono::seconds(60))) << ReadFile(dir_ / "logs" / "groupService.log");

  // Before the grant vic does not see the drive.
  auto before = Http("GET", "/v2/drives", kVic);
  ASSERT_TRUE(before && before->status == 200) << (before ? before->body : before.error().message());
  EXPECT_EQ(before->body.find(team), std::string::npos) << before->body;

  auto wrong = Http("POST", std::string("/v2/groups/") + kCrew + "/drive-permissions", kMona,
                    R"({"drivePermissions": [{"driveId": ")" + team + R"(", "role": "Editor"}]})");
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 400) << wrong->body;
  EXPECT_EQ(Grants(), 0);

  ASSERT_TRUE(sim_->Ctl({{"cmd", "configsvc.journal.clear"}}));
  ASSERT_TRUE(sim_->Ctl({{"cmd", "identity.reset"}}));
  auto granted = Http("POST", std::string("/v2/groups/") + kCrew + "/drive-permissions", kMona,
                      R"({"drivePermissions": [{"driveId": ")" + team + R"(", "role": "editor"}]})");
  ASSERT_TRUE(granted);
  ASSERT_EQ(granted->status, 204) << granted->body << ReadFile(dir_ / "logs" / "groupService.log");
  EXPECT_EQ(ShareUpdates(), 1);
  const std::string installed = sim_->sandbox() + "/etc/samba/config.d/" + team + ".json";
  auto share = json::parse(ReadFile(installed));
  EXPECT_NE(json::serialize(share.at("share_drive").at("write_list")).find("\"vic\""), std::string::npos)
      << json::serialize(share);

  // The members' drive assignments are reported to the identity service.
  ASSERT_TRUE(Eventually([&] { return AssignmentReportNames(kVic); }, std::chrono::seconds(30)));

  auto one = Http("GET", std::string("/v2/groups/") + kCrew, kUna);
  ASSERT_TRUE(one && one->status == 200) << (one ? one->body : one.error().message());
  EXPECT_EQ(json::parse(one->body).at("drivePermissions").at(0).at("role").as_string(), "editor") << one->body;
  auto after = Http("GET", "/v2/drives", kVic);
  ASSERT_TRUE(after && after->status == 200) << (after ? after->body : after.error().message());
  EXPECT_NE(after->body.find(team), std::string::npos) << after->body;

  // From the drive's side: the grant becomes viewer, the share is rewritten once more
  // with vic among the readers.
  ASSERT_TRUE(sim_->Ctl({{"cmd", "configsvc.journal.clear"}}));
  auto viewer = Http("POST", "/v2/drives/" + team + "/group-permissions", kMona,
                     std::string(R"({"groupPermissions": [{"groupId": ")") + kCrew + R"(", "role": "viewer"}]})");
  ASSERT_TRUE(viewer);
  ASSERT_EQ(viewer->status, 204) << viewer->body;
  EXPECT_EQ(ShareUpdates(), 1);
  share = json::parse(ReadFile(installed));
  EXPECT_NE(json::serialize(share.at("share_drive").at("read_list")).find("\"vic\""), std::string::npos)
      << json::serialize(share);

  // The group goes in the console: its grants go too.
  ASSERT_TRUE(sim_->Ctl({{"cmd", "group.remove"}, {"id", kCrew}}));
  ASSERT_TRUE(Eventually([&] { return Grants() == 0; }, std::chrono::seconds(60)))
      << ReadFile(dir_ / "logs" / "groupService.log");
}

}  // namespace
}  // namespace tavix::cmd
