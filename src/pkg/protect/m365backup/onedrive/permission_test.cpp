// Tests of the permission restorer against the target-drive stand-in, and of the
// restore's use of it for folders and files.
#include "pkg/protect/m365backup/onedrive/permission.h"

#include <gtest/gtest.h>

#include "pkg/protect/m365backup/onedrive/backup_fixture_test.h"
#include "pkg/protect/m365backup/onedrive/target_drive_standin_test.h"

namespace tavix::protect::m365backup::onedrive {
namespace {

namespace json = boost::json;
using testdata::TargetDrive;

Permission User(std::string id, std::string email, std::vector<std::string> roles) {
  return Permission{.type = "user", .roles = std::move(roles), .user_id = std::move(id), .user_email = std::move(email)};
}

json::object Grant(std::string id, std::string who, std::string user_id, std::string email, json::array roles) {
  return json::object{{"id", id},
                      {"roles", roles},
                      {"grantedTo", json::object{{who, json::object{{"id", user_id}, {"email", email}}}}}};
}

json::object Link(std::string id) {
  return json::object{{"id", id}, {"roles", json::array{"read"}}, {"link", json::object{{"type", "view"}}}};
}

std::vector<std::string> IDs(const TargetDrive& d, const std::string& path) {
  std::vector<std::string> out;
  auto node = d.At(path);
  for (const auto& p : node->permissions) out.emplace_back(p.as_object().at("id").as_string());
  return out;
}

class OneDrivePermissions : public ::testing::Test {
 protected:
  PermissionRestorer Restorer() { return PermissionRestorer(drive_.Client(), "u2", logger_); }
  std::shared_ptr<testdata::Lines> lines_ = std::make_shared<testdata::Lines>();
  pellix::logger::LoggerPtr logger_ = pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, lines_);
  TargetDrive drive_;
  std::string file_ = drive_.AddFile("root", "f.txt", "x");
};

TEST_F(OneDrivePermissions, EmptyBackedUpListLeavesEverything) {
  drive_.AddPermission(file_, Link("link1"));
  drive_.AddPermission(file_, Grant("g1", "user", "uid1", "a@x", {"write"}));
  ASSERT_TRUE(Restorer().RestoreItemPermissions(testdata::Bg(), file_, {}));
  EXPECT_EQ(IDs(drive_, "f.txt"), (std::vector<std::string>{"link1", "g1"}));
  EXPECT_EQ(drive_.Count("GET", "/permissions"), 0);
}

TEST_F(OneDrivePermissions, SyncDeletesWhatTheBackupLacksAndCreatesWhatIsMissing) {
  drive_.AddPermission(file_, Link("link1"));                                        // never matches
  drive_.AddPermission(file_, Grant("keep", "user", "other-id", "a@x", {"write"}));  // same e-mail
  drive_.AddPermission(file_, Grant("roles", "user", "uid2", "b@x", {"read"}));      // other roles
  ASSERT_TRUE(Restorer().RestoreItemPermissions(
      testdata::Bg(), file_, {User("uid1", "a@x", {"write"}), User("uid2", "b@x", {"write"})}));
  auto ids = IDs(drive_, "f.txt");
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[0], "keep");
  auto invites = drive_.Invites();
  ASSERT_EQ(invites.size(), 1u);
  EXPECT_EQ(json::serialize(invites[0]["recipients"]), R"([{"objectId":"uid2"}])");
  EXPECT_EQ(json::serialize(invites[0]["roles"]), R"(["write"])");
  EXPECT_EQ(invites[0]["sendInvitation"], false);
  EXPECT_EQ(drive_.Count("DELETE", "/permissions/link1"), 1);
  EXPECT_EQ(drive_.Count("DELETE", "/permissions/roles"), 1);
  EXPECT_EQ(drive_.Count("DELETE", "/permissions/keep"), 0);
}

TEST_F(OneDrivePermissions, OnlyDirectGrantsAndLinksTheBackupLacksAreDeleted) {
  struct Case {
    std::string id;
    json::object grant;
    bool deleted;
  };
  json::object inherited = Grant("inherited", "user", "uid7", "h@x", {"write"});
  inherited["inheritedFrom"] = json::object{{"id", "parent-folder"}};
  json::object inherited_owner = Grant("inherited-owner", "user", "uid8", "i@x", {"owner"});
  inherited_owner["inheritedFrom"] = json::object{{"id", "parent-folder"}};
  const std::vector<Case> cases{
      {"inherited", inherited, false},
      {"owner", Grant("owner", "user", "uid9", "owner@x", {"owner"}), false},
      {"inherited-owner", inherited_owner, false},
      {"owner-and-write", Grant("owner-and-write", "user", "uid6", "ow@x", {"write", "owner"}), false},
      {"direct", Grant("direct", "user", "uid5", "d@x", {"read"}), true},
      {"group", Grant("group", "group", "gid1", "g@x", {"write"}), true},
      {"link", Link("link"), true},
      {"backed-up", Grant("backed-up", "user", "uid1", "a@x", {"write"}), false},
  };
  for (const auto& c : cases) drive_.AddPermission(file_, c.grant);
  ASSERT_TRUE(Restorer().RestoreItemPermissions(testdata::Bg(), file_, {User("uid1", "a@x", {"write"})}));
  for (const auto& c : cases) {
    EXPECT_EQ(drive_.Count("DELETE", "/permissions/" + c.id), c.deleted ? 1 : 0) << c.id;
  }
  EXPECT_EQ(IDs(drive_, "f.txt"),
            (std::vector<std::string>{"inherited", "owner", "inherited-owner", "owner-and-write", "backed-up"}));
  EXPECT_TRUE(drive_.Invites().empty());
}

TEST_F(OneDrivePermissions, OwnerRolesAreNeverRecreated) {
  ASSERT_TRUE(Restorer().RestoreItemPermissions(testdata::Bg(), file_,
                                                {User("o", "o@x", {"owner"}), User("u", "", {"owner", "write"}),
                                                 Permission{.type = "group", .roles = {"read"}, .group_email = "g@x"}}));
  auto invites = drive_.Invites();
  ASSERT_EQ(invites.size(), 2u);
  EXPECT_EQ(json::serialize(invites[0]["roles"]), R"(["write"])");
  EXPECT_EQ(json::serialize(invites[1]["recipients"]), R"([{"email":"g@x"}])");
  EXPECT_TRUE(lines_->Has("skipping owner permission for item " + file_ + ": type=user, email=o@x"));
}

TEST_F(OneDrivePermissions, FailuresAreJoinedAndTheRestStillTried) {
  auto st = Restorer().RestoreItemPermissions(
      testdata::Bg(), file_,
      {Permission{.type = "user", .roles = {"read"}}, Permission{.type = "site", .roles = {"read"}},
       User("uid9", "", {"read"})});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            fmt::format("failed to create permission for item {0}: user permission missing both ID and email; "
                        "failed to create permission for item {0}: unknown permission type: site",
                        file_));
  EXPECT_EQ(drive_.Invites().size(), 1u);
}

TEST_F(OneDrivePermissions, UnreadableCurrentGrantsTakeTheFastPath) {
  drive_.AddPermission(file_, Link("link1"));
  drive_.Fail(fmt::format("{}/items/{}/permissions", TargetDrive::kPrefix, file_), {.status = 500, .code = "x"});
  // The listing fails: every backed-up grant is created and nothing is deleted.
  auto st = Restorer().RestoreItemPermissions(testdata::Bg(), file_, {User("uid1", "", {"read"})});
  EXPECT_TRUE(st);
  EXPECT_EQ(drive_.Count("DELETE", "/permissions"), 0);
  EXPECT_EQ(drive_.Count("POST", "/invite"), 1);
}

}  // namespace
}  // namespace tavix::protect::m365backup::onedrive
