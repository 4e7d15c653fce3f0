// Users and shared drives: access lists rewritten when a user goes, and the identity
// service's drive assignments following shared drives and the manager role.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "internal/shareddrive/quiet_deps_test.h"
#include "internal/shareddrive/shareddrive.h"
#include "internal/userservice/fixture_test.h"

namespace tavix::userservice {
namespace {

using pellix::testing::Eventually;
using usertest::UserServiceTest;
using Names = std::vector<std::string>;
namespace json = boost::json;

class Pools final : public shareddrive::PoolReadiness {
 public:
  pellix::Result<Pool> GetPool(const std::string&) const override { return Pool{.provisioned = true}; }
};

// The user service beside a real shared-drive manager: rewrites of access lists happen at
// once, and the drive lists of users come from the manager.
class UsersAndSharedDrivesTest : public UserServiceTest {
 protected:
  void Customize(Deps& d) override {
    shareddrive::Deps sd;
    sd.db = Db();
    sd.tvdc = tvdc_;
    sd.pools = std::make_shared<Pools>();
    sd.drive_user = "tavix-drive";
    sd.installed_share_dir = sim_->sandbox() + "/etc/samba/config.d";
    shareddrive::shareddrivetest::QuietCollaborators(sd);
    drives_ = shareddrive::NewManager(std::move(sd));
    d.schedule_samba_config = [this](const Uuid& id) {
      auto all = drives_->GetSharedDrives(ctx_, {.include_nfs_isolated = true});
      ASSERT_TRUE(all) << all.error().message();
      for (const auto& drive : *all) {
        if (drive.id != id) continue;
        ASSERT_TRUE(drives_->UpdateSharedDriveSambaConfig(ctx_, nullptr, drive));
      }
    };
    d.user_shared_drives = [this](const Uuid& id) {
      shareddrive::GetOptions o;
      o.user_id = id;
      return drives_->GetSharedDrives(ctx_, o);
    };
  }
  void TearDown() override {
    svc_.reset();
    drives_.reset();
    UserServiceTest::TearDown();
  }

  model::SharedDrive MakeDrive(const std::string& name, std::vector<shareddrive::MemberRole> members) {
    auto d = drives_->Create(ctx_, {.name = name, .quota = -1, .members = std::move(members), .create_tvdc_drive = true,
                                    .storage_pool_id = "p1"});
    EXPECT_TRUE(d) << d.error().message();
    return d ? *d : model::SharedDrive{};
  }
  // The installed share description of a drive, as text.
  std::string Share(const Uuid& id) {
    std::ifstream in(sim_->sandbox() + "/etc/samba/config.d/" + tvorm::ToString(id) + ".json");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  static bool Lists(const std::string& share, const std::string& login) {
    return share.find("\"" + login + "\"") != std::string::npos;
  }
  // The identity service's drive assignments of a user, sorted.
  std::vector<std::string> Assignments(const Uuid& id) {
    std::vector<std::string> out;
    const json::object reply = Ctl({{"cmd", "state.get"}, {"section", "users"}});
    for (const auto& u : reply.at("state").as_array()) {
      if (u.at("id").as_string() != tvorm::ToString(id)) continue;
      if (const auto* list = u.as_object().if_contains("assignments")) {
        for (const auto& n : list->as_array()) {
          if (n.as_string().starts_with("drive:")) out.push_back(std::string(n.as_string()));
        }
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  Uuid Person(const std::string& name, bool admin = false) {
    const Uuid id = AddIdentityUser(name, name, "Pass-" + name + "-123", admin);
    EXPECT_TRUE(svc_->CreateUserFromTavosUser(nullptr, Remote(id), {}));
    return id;
  }
  void SetAdmin(const Uuid& id, bool admin) {
    Ctl({{"cmd", "user.update"},
         {"id", tvorm::ToString(id)},
         {"fields", {{"scopes", admin ? json::array{"manage:controller:drive"} : json::array{}}}}});
    auto changed = svc_->ReconcileManagerRole(Remote(id));
    ASSERT_TRUE(changed) << changed.error().message();
    ASSERT_TRUE(*changed);
  }

  std::shared_ptr<shareddrive::Manager> drives_;
};

TEST_F(UsersAndSharedDrivesTest, ARemovedMemberLeavesEveryAccessListAndItsLoginInheritsNothing) {
  // Alice reaches "Team" by her own role and "Lab" through a group; Bob stays on "Team".
  const Uuid group = tvorm::NewUuid();
  ASSERT_TRUE(Db()->Query(ctx_, "INSERT INTO groups (id, name) VALUES ($1, 'lab people')", tvorm::ToString(group)));
  User alice = MakeUserWithDrive("alice", "Alice");
  User bob = MakeUserWithDrive("bob", "Bob");
  ASSERT_TRUE(svc_->UpdateUserGroups(std::vector<Uuid>{group}, alice.id));
  model::SharedDrive team = MakeDrive("Team", {{alice.id, "editor"}, {bob.id, "viewer"}});
  model::SharedDrive lab = MakeDrive("Lab", {});
  ASSERT_TRUE(Db()->Query(ctx_,
                          "INSERT INTO groups_drives_roles (group_id, drive_id, drive_type, role_id) "
                          "VALUES ($1, $2, 'shared', $3)",
                          tvorm::ToString(group), tvorm::ToString(lab.id), tvorm::ToString(model::RoleID("editor"))));
  ASSERT_TRUE(drives_->UpdateSharedDriveSambaConfig(ctx_, nullptr, lab));
  ASSERT_TRUE(Lists(Share(team.id), "alice"));
  ASSERT_TRUE(Lists(Share(lab.id), "alice"));

  ASSERT_TRUE(svc_->DeleteUser(nullptr, Local(alice.id), {}));
  EXPECT_FALSE(Lists(Share(team.id), "alice"));
  EXPECT_FALSE(Lists(Share(lab.id), "alice"));
  EXPECT_TRUE(Lists(Share(team.id), "bob")) << "the other member keeps its access";

  // A new user who gets the same login is in no list.
  User again = MakeUserWithDrive("alice", "Alice Again");
  ASSERT_NE(again.id, alice.id);
  EXPECT_FALSE(Lists(Share(team.id), "alice"));
  EXPECT_FALSE(Lists(Share(lab.id), "alice"));
}

TEST_F(UsersAndSharedDrivesTest, AssignmentsFollowSharedDrivesCreatedDeletedAndChangingMembers) {
  svc_->OnSharedDriveChanged(drives_->OnChanged());
  const Uuid mia = Person("mia", true);
  const Uuid ann = Person("ann");
  const Uuid cat = Person("cat");
  const Names none{"drive:local-access"};
  const Names shared{"drive:local-access", "drive:shared-drives"};
  ASSERT_TRUE(Eventually([&] { return Assignments(mia) == none && Assignments(ann) == none; }));

  // The first shared drive gives every manager and its members the assignment.
  model::SharedDrive team = MakeDrive("Team", {{ann, "editor"}});
  EXPECT_TRUE(Eventually([&] { return Assignments(mia) == shared && Assignments(ann) == shared; }));
  EXPECT_EQ(Assignments(cat), none);

  // Members change: Ann goes, Cat comes; Ann still reaches "Other", so she keeps it.
  model::SharedDrive other = MakeDrive("Other", {{ann, "viewer"}});
  ASSERT_TRUE(drives_->ReplaceMembers(ctx_, team, {{cat, "editor"}}));
  EXPECT_TRUE(Eventually([&] { return Assignments(cat) == shared; }));
  ASSERT_TRUE(drives_->ReplaceMembers(ctx_, other, {}));
  EXPECT_TRUE(Eventually([&] { return Assignments(ann) == none; }));
  EXPECT_EQ(Assignments(mia), shared);

  // Deleting every drive takes the assignment from the managers and the last members.
  for (const auto& name : {"Team", "Other"}) {
    auto off = drives_->OperateSharedDrives(ctx_, "deactivate", {name});
    ASSERT_TRUE(off.status) << off.status.error().message();
    model::SharedDrive d;
    d.name = name;
    ASSERT_TRUE(drives_->Delete(ctx_, d));
  }
  EXPECT_TRUE(Eventually([&] { return Assignments(mia) == none && Assignments(cat) == none; }));
}

TEST_F(UsersAndSharedDrivesTest, TheManagerRoleChangesOnlyItsUsersAssignments) {
  const Uuid ann = Person("ann");
  const Uuid cat = Person("cat");
  model::SharedDrive team = MakeDrive("Team", {{cat, "editor"}});
  ASSERT_TRUE(svc_->ReportUserAssignments());
  const Names none{"drive:local-access"};
  const Names shared{"drive:local-access", "drive:shared-drives"};
  ASSERT_EQ(Assignments(cat), shared);

  // A manager created while a shared drive exists reaches it.
  const Uuid mia = Person("mia", true);
  EXPECT_TRUE(Eventually([&] { return Assignments(mia) == shared; }));

  // Ann becomes a manager: she gains the assignment, and nobody else's changes.
  SetAdmin(ann, true);
  EXPECT_TRUE(Eventually([&] { return Assignments(ann) == shared; }));
  EXPECT_EQ(Assignments(cat), shared);
  EXPECT_EQ(Assignments(mia), shared);

  // Ann loses the role: the full report takes hers and keeps the others'.
  SetAdmin(ann, false);
  EXPECT_TRUE(Eventually([&] { return Assignments(ann) == none; }));
  EXPECT_EQ(Assignments(cat), shared);
  EXPECT_EQ(Assignments(mia), shared);
}

}  // namespace
}  // namespace tavix::userservice
