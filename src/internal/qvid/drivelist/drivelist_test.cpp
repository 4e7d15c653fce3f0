// The drive list of a user: roles per drive, locked and missing folders, the byte order
// of share names and change times kept stable by the per-user cache.
#include "internal/qvid/drivelist/drivelist.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <utility>

#include "internal/model/modeltest/modeltest.h"
#include "internal/tvpath/servicepath.h"
#include "pellix/required.h"
#include "pellix/testing/closed_database.h"
#include "pkg/tvorm/orm.h"

namespace tavix::drivelist {
namespace {

using namespace std::chrono_literals;

// Runs a real Manager against a migrated test database, with the drive source and the folder check
// replaced by members that a test can change between calls.
class DriveListTest : public model::modeltest::MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    // The random id gives each test a root of its own, so TearDown removes nothing that belongs to
    // another run.
    root_ = std::filesystem::temp_directory_path() / ("drivelist-" + tvorm::ToString(tvorm::NewUuid()));
    std::filesystem::create_directories(root_);
    tvpath::SetHostRoot(root_.string());
    tvpath::InitMultiPool(tvpath::NewServicePathDB(Db()), [] { return pellix::Result<std::string>("p1"); });
    // The role query joins on roles, so a role row without this name would yield nothing. The
    // conflict clause allows for a role that already exists.
    Exec("INSERT INTO roles (id, name) VALUES ($1::uuid, 'editor') ON CONFLICT (id) DO NOTHING",
         tvorm::ToString(model::kEditorRoleID));
    Deps d;
    d.db = Db();
    // Captures the fixture, so a later change to drives_ or fail_drives_ takes effect on the next
    // request without building a new manager.
    d.shared_drives = [this](const model::User&) -> pellix::Result<std::vector<model::SharedDrive>> {
      if (fail_drives_) return pellix::Failf("drives unavailable");
      return drives_;
    };
    // Does not look at the disk: it records the path and judges it by its last component, which
    // the tests expect to be the share name or the username.
    d.availability = [this](const std::string& path) -> pellix::Result<Availability> {
      checked_.push_back(path);
      const std::string name = std::filesystem::path(path).filename().string();
      // The default value means the folder does not exist, so a name in both sets counts as
      // missing, not locked.
      if (missing_.contains(name)) return Availability{};
      return Availability{.exists = true, .locked = locked_.contains(name)};
    };
    mgr_ = std::make_unique<Manager>(std::move(d));
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  // The change time goes only into the drive kept in memory, because the manager takes drive times
  // from the callback and not from the table.
  model::SharedDrive AddDrive(const std::string& name, model::Time updated) {
    model::SharedDrive d;
    d.id = tvorm::NewUuid();
    d.name = name;
    d.storage_pool_id = "p1";
    d.updated_at = updated;
    Exec("INSERT INTO shared_drives (id, name, quota, storage_pool_id) VALUES ($1::uuid, $2, 0, 'p1')", tvorm::ToString(d.id), name);
    drives_.push_back(d);
    return d;
  }
  // With drive_on false both the enable flag and the quota switch the personal drive off;
  // otherwise the quota is -1, which the manager accepts as on.
  model::User MakeUser(const std::string& name, bool manager, bool drive_on = true) {
    model::User u;
    u.id = tvorm::NewUuid();
    u.username = name;
    // Membership of this group makes the user a manager, who is reported as owner of each drive
    // whatever the role rows say.
    if (manager) u.group_ids = std::vector<Uuid>{model::kManagerGroupID};
    model::Policy p = model::GenUserPolicy(name, drive_on ? -1 : 0);
    p.enable = drive_on;
    p.storage_pool_id = "p1";
    u.applied_policy = p;
    Exec("INSERT INTO users (id, username) VALUES ($1::uuid, $2)", tvorm::ToString(u.id), name);
    return u;
  }
  // Inserts the editor role or moves an existing row to it, with a change time chosen by the test.
  void GiveRole(const model::User& u, const model::SharedDrive& d, const std::string& at) {
    Exec("INSERT INTO shared_drives_users_roles (shared_drive_id, user_id, role_id, updated_at) VALUES ($1::uuid, $2::uuid, $3::uuid, $4::timestamptz) "
         "ON CONFLICT (shared_drive_id, user_id) DO UPDATE SET role_id = EXCLUDED.role_id, updated_at = EXCLUDED.updated_at",
         tvorm::ToString(d.id), tvorm::ToString(u.id), tvorm::ToString(model::kEditorRoleID), at);
  }
  // Looks entries up by share name and loses the list's order, so order has to be checked on the
  // list itself.
  std::map<std::string, SharedDrive> ByName(const DriveList& l) {
    std::map<std::string, SharedDrive> out;
    for (const auto& d : l.shared_drive_detail) out[d.share_name] = d;
    return out;
  }

  std::filesystem::path root_;
  std::vector<model::SharedDrive> drives_;
  bool fail_drives_ = false;
  std::set<std::string> missing_, locked_;
  std::vector<std::string> checked_;
  std::unique_ptr<Manager> mgr_;
};

// A point in time given as seconds since the epoch, to match the numbers in updated_at.
model::Time At(std::int64_t seconds) { return model::Time(std::chrono::seconds(seconds)); }

TEST_F(DriveListTest, RolesLocksMissingFoldersAndByteOrder) {
  auto alpha = AddDrive("alpha", At(1000));
  auto zeta = AddDrive("Zeta", At(1000));
  auto locked = AddDrive("Vault", At(1000));
  AddDrive("gone", At(1000));
  // Both sets hold folder names, so this takes one drive out of the list and leaves the other in
  // it but locked.
  missing_ = {"gone"};
  locked_ = {"Vault"};

  const model::User boss = MakeUser("boss", true);
  auto l = mgr_->GetUserDriveList(boss);
  ASSERT_TRUE(l) << l.error().message();
  std::vector<std::string> order;
  for (const auto& d : l->shared_drive_detail) order.push_back(d.share_name + ":" + d.role);
  // Upper case sorts before lower case in byte order: V is 0x56, Z is 0x5A and a is 0x61. The
  // drive with the missing folder does not appear.
  EXPECT_EQ(order, (std::vector<std::string>{"Vault:owner", "Zeta:owner", "alpha:owner"}));
  // The locked drive is in the detail list but not among the usable names.
  EXPECT_EQ(l->shared, (std::vector<std::string>{"Zeta", "alpha"}));
  EXPECT_TRUE(ByName(*l)["Vault"].locked);
  EXPECT_EQ(l->personal, (PersonalDrive{true, false, "Personal-Drive"}));

  // A member with a role of its own on one drive, reaching the others through a group.
  const model::User ann = MakeUser("ann", false);
  GiveRole(ann, alpha, "1970-01-01 00:33:20+00");  // 2000 s: later than the drive's own time
  auto m = mgr_->GetUserDriveList(ann);
  ASSERT_TRUE(m);
  EXPECT_EQ(ByName(*m)["alpha"].role, "editor");
  EXPECT_EQ(ByName(*m)["alpha"].updated_at, 2000);
  // Without a role row the member falls back to viewer, and the drive's own time of 1000 is all
  // there is to report.
  EXPECT_EQ(ByName(*m)["Zeta"].role, "viewer");
  EXPECT_EQ(ByName(*m)["Zeta"].updated_at, 1000);
  (void)zeta;
  (void)locked;
}

// Goes through the personal drive's states one user at a time, then through the two failures that
// end a request without a list.
TEST_F(DriveListTest, ThePersonalDriveIsOffWhenDisabledMissingOrLocked) {
  struct Case {
    std::string name;
    bool drive_on;
    bool missing, locked;
    PersonalDrive want;
    // Whether the folder check must have run. The test adds no shared drives, so a recorded path
    // can only be the personal one.
    bool checked;
  };
  // The share name is set before the folder check, so it survives in the missing and locked cases
  // and stays empty only where the policy is off.
  const std::vector<Case> cases = {
      {"off", false, false, false, {false, false, ""}, false},
      {"missing", true, true, false, {false, false, "Personal-Drive"}, true},
      {"locked", true, false, true, {false, true, "Personal-Drive"}, true},
      {"fine", true, false, false, {true, false, "Personal-Drive"}, true},
  };
  for (const auto& c : cases) {
    const model::User u = MakeUser(c.name, false, c.drive_on);
    // The state of the previous case must go, or its recorded paths would make the check count for
    // this one.
    missing_.clear();
    locked_.clear();
    if (c.missing) missing_.insert(c.name);
    if (c.locked) locked_.insert(c.name);
    checked_.clear();
    auto l = mgr_->GetUserDriveList(u);
    ASSERT_TRUE(l) << c.name;
    EXPECT_EQ(l->personal, c.want) << c.name;
    EXPECT_EQ(!checked_.empty(), c.checked) << c.name;
  }
  model::User none = MakeUser("noprofile", false);
  // The missing policy is noticed before the drive source is asked, so the error text is the
  // manager's own.
  none.applied_policy.reset();
  auto st = mgr_->GetUserDriveList(none);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "no applied policy");
  // This user has a valid policy, so the failure can come only from the drive source.
  fail_drives_ = true;
  EXPECT_FALSE(mgr_->GetUserDriveList(MakeUser("late", false)));
}

// Follows one cache entry through an unrelated change, a role change and the deletion of the user.
// The steps build on each other, so their order matters.
TEST_F(DriveListTest, ChangeTimesStayUntilTheNameOrTheRoleChanges) {
  auto d = AddDrive("team", At(1000));
  const model::User u = MakeUser("una", false);
  auto first = mgr_->GetUserDriveList(u);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->shared_drive_detail.at(0).updated_at, 1000);

  // An unrelated change of the drive's row: the same time is reported.
  drives_[0].updated_at = At(5000);
  auto second = mgr_->GetUserDriveList(u);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->shared_drive_detail.at(0).updated_at, 1000);

  // The role changes: the entry moves.
  GiveRole(u, d, "1970-01-01 01:40:00+00");  // 6000 s
  auto third = mgr_->GetUserDriveList(u);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->shared_drive_detail.at(0).role, "editor");
  // The role went from viewer to editor, so the entry was replaced; its time is the later of the
  // drive's 5000 and the role's 6000.
  EXPECT_EQ(third->shared_drive_detail.at(0).updated_at, 6000);

  // A deleted user's entry is forgotten: the next list reports the stored times again.
  drives_[0].updated_at = At(9000);
  auto cached = mgr_->GetUserDriveList(u);
  ASSERT_TRUE(cached);
  // Name and role are the same as before, so the drive's new time of 9000 is ignored and the
  // cached 6000 stays.
  EXPECT_EQ(cached->shared_drive_detail.at(0).updated_at, 6000);
  ASSERT_TRUE(mgr_->PostUserDelete()(u));
  auto fresh = mgr_->GetUserDriveList(u);
  ASSERT_TRUE(fresh);
  // With the cache entry gone the time is worked out afresh, as the later of 9000 and 6000.
  EXPECT_EQ(fresh->shared_drive_detail.at(0).updated_at, 9000);
  // The JSON form carries the five fields of each drive.
  const auto j = ToJSON(*fresh).as_object();
  EXPECT_EQ(j.at("shared").as_array().size(), 1u);
  EXPECT_EQ(j.at("shared_drive_detail").as_array().at(0).as_object().size(), 5u);
  EXPECT_EQ(j.at("personal").as_object().at("share_name").as_string(), "Personal-Drive");
}

// A manager without its database, the user's shared drives or the lock test is refused
// where it is made, naming the member.
TEST(DriveListRequired, AManagerMissingACollaboratorIsRefused) {
  // A complete set, from which each case below removes one member. The closed database is enough
  // because no request is made.
  Deps full;
  full.db = std::make_shared<pellix::testing::ClosedDatabase>();
  full.shared_drives = [](const model::User&) -> pellix::Result<std::vector<model::SharedDrive>> {
    return std::vector<model::SharedDrive>{};
  };
  full.availability = [](const std::string&) -> pellix::Result<Availability> { return Availability{}; };
  const std::vector<std::pair<std::string, std::function<void(Deps&)>>> drops = {
      {"db", [](Deps& d) { d.db = nullptr; }},
      {"shared_drives", [](Deps& d) { d.shared_drives = nullptr; }},
      {"availability", [](Deps& d) { d.availability = nullptr; }},
  };
  for (const auto& [member, drop] : drops) {
    // Each case starts from a fresh copy, so exactly one member is absent at a time.
    Deps d = full;
    drop(d);
    try {
      Manager m(std::move(d));
      // Reached only if the constructor did not throw.
      ADD_FAILURE() << "made without " << member;
    } catch (const pellix::MissingDependency& e) {
      EXPECT_NE(std::string(e.what()).find("drivelist::Deps." + member + " is required"), std::string::npos) << e.what();
    }
  }
  // Shows that the complete set is accepted, so the refusals above come from the dropped member
  // alone.
  EXPECT_NO_THROW(Manager m(full));
}

}  // namespace
}  // namespace tavix::drivelist
