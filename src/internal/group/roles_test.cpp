/*
 * Tests group roles at three levels: the pure functions ParseRole, BuildEffectiveRoles and
 * DiffEffectiveRoles by tables of cases, RoleStore over a real migrated database, and the group
 * service on top of both. The RolesTest fixture feeds the service from a fake group source and
 * installs two followers that record share rewrites and assignment reports. A typical test changes
 * grants or the source's groups, then checks three things: the rows left in groups_drives_roles,
 * the drives rewritten and the users reported. Both followers run inside the service call itself,
 * not in a queued task, so their records are complete once the call returns.
 */
#include "internal/group/roles.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "internal/drives/permission.h"
#include "internal/group/fake_test.h"
#include "internal/group/service.h"
#include "internal/model/modeltest/modeltest.h"
#include "pkg/tvorm/codec.h"

namespace tavix::group {
namespace {

using grouptest::FakeSource;
using grouptest::G;
using grouptest::kA;
using grouptest::kAlice;
using grouptest::kB;
using grouptest::kBob;
using grouptest::kCarol;
using grouptest::U;
using model::Uuid;

std::string S(const Uuid& id) { return tvorm::ToString(id); }

// The flag changes the outcome of the empty name alone: "" with true succeeds without an id, ""
// with false is an error, while "editor" parses with true just as "viewer" does with false.
// "Editor" and "editor " pin down that case is not folded and blanks are not trimmed.
TEST(ParseRole, OnlyTheFourNamesAndTheEmptyNameWhereItRemoves) {
  struct Case {
    std::string name;
    bool empty_removes;
    bool ok;
    std::optional<Uuid> want;
  };
  const std::vector<Case> cases = {
      {"admin", false, true, model::kAdminRoleID},   {"owner", false, true, model::kOwnerRoleID},
      {"editor", true, true, model::kEditorRoleID},  {"viewer", false, true, model::kViewerRoleID},
      {"", true, true, std::nullopt},                {"", false, false, std::nullopt},
      {"Editor", true, false, std::nullopt},         {"editor ", true, false, std::nullopt},
      {"none", true, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseRole(c.name, c.empty_removes);
    ASSERT_EQ(got.has_value(), c.ok);
    if (c.ok) {
      // For the empty name this compares with nullopt: a successful result holding no id, which
      // callers must keep apart from a failed result.
      EXPECT_EQ(*got, c.want);
    } else {
      EXPECT_TRUE(pellix::Is(got.error(), kUnknownRole));
      EXPECT_EQ(pellix::KindOf(got.error()), pellix::Kind::kInvalid);
    }
  }
}

// Builds both directions of EffectiveRoles from one, so a case cannot contradict itself. {d1:
// {Alice: editor}} also yields {Alice: {d1: editor}}. A drive without users, such as {d2: {}},
// stays in drive_user but leaves no trace in user_drive.
EffectiveRoles E(std::map<Uuid, std::map<Uuid, std::set<std::string>>> drive_user) {
  EffectiveRoles e;
  e.drive_user = drive_user;
  for (const auto& [d, users] : drive_user) {
    for (const auto& [u, roles] : users) e.user_drive[u][d] = roles;
  }
  return e;
}

// Alice is in both groups that hold d1, so she collects the union of editor and viewer, while Bob
// gets editor from "eng" alone. The third group has a grant on d2 but no members.
TEST(EffectiveRoles, BuildGivesEveryMemberTheGroupsRolesAndKeepsDrivesOfEmptyGroups) {
  const Uuid d1 = U("dddddddd-0000-0000-0000-000000000001"), d2 = U("dddddddd-0000-0000-0000-000000000002");
  GroupList groups{model::ToGroup(G(kA, "eng", {kAlice, kBob})), model::ToGroup(G(kB, "sales", {kAlice})),
                   model::ToGroup(G(U("cccccccc-0000-0000-0000-000000000003"), "empty", {}))};
  RoleData roles{{kA, {{.drive = {.id = d1}, .role = "editor"}}},
                 {kB, {{.drive = {.id = d1}, .role = "viewer"}}},
                 {groups[2].id, {{.drive = {.id = d2}, .role = "viewer"}}}};
  auto e = BuildEffectiveRoles(groups, roles);
  EXPECT_EQ(e.drive_user[d1][kAlice], (std::set<std::string>{"editor", "viewer"}));
  EXPECT_EQ(e.drive_user[d1][kBob], (std::set<std::string>{"editor"}));
  // Must come before the next check: operator[] would insert d2 itself and make contains true
  // whatever BuildEffectiveRoles had done.
  EXPECT_TRUE(e.drive_user.contains(d2));
  EXPECT_TRUE(e.drive_user[d2].empty());
  EXPECT_EQ(e.user_drive[kAlice][d1], (std::set<std::string>{"editor", "viewer"}));
}

// Compares role sets per drive and user. When Bob joins d1, the drive counts as changed but Alice,
// whose role is the same, is not listed. A drive that disappears without having had users changes
// nobody's roles and is therefore no difference; one that disappears with Bob on it names both the
// drive and Bob.
TEST(EffectiveRoles, Diff) {
  const Uuid d1 = U("dddddddd-0000-0000-0000-000000000001"), d2 = U("dddddddd-0000-0000-0000-000000000002");
  struct Case {
    std::string name;
    EffectiveRoles before, after;
    std::vector<Uuid> drives;
    std::vector<Uuid> users;
  };
  const std::vector<Case> cases = {
      {"nothing", E({}), E({}), {}, {}},
      {"same", E({{d1, {{kAlice, {"editor"}}}}}), E({{d1, {{kAlice, {"editor"}}}}}), {}, {}},
      {"a role changes", E({{d1, {{kAlice, {"editor"}}}}}), E({{d1, {{kAlice, {"viewer"}}}}}), {d1}, {kAlice}},
      {"a second role", E({{d1, {{kAlice, {"editor"}}}}}), E({{d1, {{kAlice, {"editor", "viewer"}}}}}), {d1}, {kAlice}},
      {"a user joins", E({{d1, {{kAlice, {"editor"}}}}}), E({{d1, {{kAlice, {"editor"}}, {kBob, {"editor"}}}}}), {d1}, {kBob}},
      {"a drive appears", E({{d1, {{kAlice, {"editor"}}}}}), E({{d1, {{kAlice, {"editor"}}}}, {d2, {{kCarol, {"viewer"}}}}}),
       {d2}, {kCarol}},
      {"a drive goes", E({{d1, {{kAlice, {"editor"}}}}, {d2, {}}}), E({{d1, {{kAlice, {"editor"}}}}}), {}, {}},
      {"a drive with members goes", E({{d2, {{kBob, {"viewer"}}}}}), E({}), {d2}, {kBob}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [drives, users] = DiffEffectiveRoles(c.before, c.after);
    // Both results are sorted first, so the test does not depend on the order in which
    // DiffEffectiveRoles returns them. Users come back as text, hence the conversion of the wanted
    // ids.
    std::sort(drives.begin(), drives.end());
    std::vector<std::string> want_users;
    for (const auto& u : c.users) want_users.push_back(S(u));
    std::sort(users.begin(), users.end());
    std::sort(want_users.begin(), want_users.end());
    EXPECT_EQ(drives, c.drives);
    EXPECT_EQ(users, want_users);
  }
}

// Grants over the real database, with the group service and a recorded share writer.
class RolesTest : public model::modeltest::MigratedTest {
 protected:
  // Both tables are emptied so that the exact comparisons of grants hold. The source gets its
  // groups before RefreshGroups, because that call fills the cache from which the service later
  // takes group names, members and the set of known groups.
  void SetUp() override {
    MigratedTest::SetUp();
    Exec("DELETE FROM groups_drives_roles");
    Exec("DELETE FROM shared_drives");
    svc_ = std::make_shared<Service>(Deps{.log = pellix::logger::Discard(),
                                          .db = Db(),
                                          .source = source_,
                                          .provisioner = std::make_shared<grouptest::FakeProvisioner>()});
    source_->Set({G(kA, "eng", {kAlice, kBob}), G(kB, "sales", {kCarol})});
    ASSERT_TRUE(svc_->RefreshGroups(ctx_));
    Drive(shared_, "Team", "shared", "active");
    Drive(shared2_, "Docs", "shared", "active");
    Drive(usb_, "Stick", "usb", "active");
    Drive(inactive_, "Old", "shared", "deleting");
    // rewrite_share records the drive before it decides whether to fail, so a failed rewrite shows
    // up in rewrites_ too. report_assignments appends one list per call, which lets a test count
    // the reports as well as read them.
    svc_->SetFollowers(Followers{
        .rewrite_share = [this](const pellix::Context&, const Uuid& d) -> pellix::Status {
          std::lock_guard lock(mu_);
          rewrites_.push_back(d);
          if (d == failing_share_) return pellix::Failf("configuration service down");
          return pellix::Ok();
        },
        .report_assignments = [this](const std::vector<Uuid>& users) -> pellix::Status {
          std::lock_guard lock(mu_);
          reports_.push_back(users);
          return pellix::Ok();
        }});
  }
  void Drive(const Uuid& id, std::string name, std::string type, std::string status) {
    Exec("INSERT INTO shared_drives (id, name, type, quota, status) VALUES ($1::uuid, $2, $3, 0, $4)", S(id), name, type,
         status);
  }
  // (drive, role name) of the group's stored grants, sorted.
  std::vector<std::pair<std::string, std::string>> Grants(const Uuid& group) {
    // The query orders by the drive id's text, so expected lists must follow that order: shared_,
    // shared2_, usb_.
    std::vector<std::pair<std::string, std::string>> out;
    auto rows = Db()->Query(ctx_,
                            "SELECT g.drive_id::text, r.name FROM groups_drives_roles g JOIN roles r ON r.id = g.role_id "
                            "WHERE g.group_id = $1::uuid ORDER BY 1",
                            S(group));
    // EXPECT rather than ASSERT, since the ASSERT macros return without a value and cannot be used
    // in a function that returns one. A failed query is reported here and gives an empty list.
    EXPECT_TRUE(rows);
    if (rows) {
      for (const auto& row : *rows) out.emplace_back(std::string(row[0].Text()), std::string(row[1].Text()));
    }
    return out;
  }

  // The service holds this same object, so a later source_->Set changes what its next refresh
  // reads.
  std::shared_ptr<FakeSource> source_ = std::make_shared<FakeSource>();
  std::shared_ptr<Service> svc_;
  pellix::Context ctx_ = pellix::Context::Background();
  const model::TavosUser actor_{.id = U("99999999-0000-0000-0000-000000000009"), .first_name = "Ada", .last_name = "Admin"};
  // The last digits ascend in the order of declaration, which the sorted expectations rely on.
  // missing_ has no row in shared_drives.
  const Uuid shared_ = U("dddddddd-0000-0000-0000-000000000001"), shared2_ = U("dddddddd-0000-0000-0000-000000000002"),
             usb_ = U("dddddddd-0000-0000-0000-000000000003"), inactive_ = U("dddddddd-0000-0000-0000-000000000004"),
             missing_ = U("dddddddd-0000-0000-0000-00000000ffff");
  std::mutex mu_;
  // The zero id belongs to none of the drives above, so rewrites succeed until a test sets this
  // field.
  Uuid failing_share_{};
  std::vector<Uuid> rewrites_;
  std::vector<std::vector<Uuid>> reports_;
};

// The bad name comes second, after an item that would be valid by itself. If names were checked
// item by item, shared2_ would already have its grant when the error appeared; the unchanged
// viewer grant shows that the whole request is parsed first. The drive side is held to the same
// rule with "owner" before "superuser".
TEST_F(RolesTest, AnUnknownRoleNameChangesNothing) {
  ASSERT_TRUE(svc_->UpdateGroupDriveRoles(ctx_, actor_, kA, {{shared_, "viewer"}}, {}));
  rewrites_.clear();
  auto st = svc_->UpdateGroupDriveRoles(ctx_, actor_, kA, {{shared2_, "editor"}, {shared_, "Editor"}}, {});
  ASSERT_FALSE(st);
  EXPECT_EQ(pellix::KindOf(st.error()), pellix::Kind::kInvalid) << st.error().message();
  EXPECT_EQ(Grants(kA), (std::vector<std::pair<std::string, std::string>>{{S(shared_), "viewer"}}));
  EXPECT_TRUE(rewrites_.empty());
  auto drive_side = svc_->UpdateDriveGroupRoles(ctx_, actor_, shared_, {{kA, "owner"}, {kB, "superuser"}}, {});
  ASSERT_FALSE(drive_side);
  EXPECT_EQ(pellix::KindOf(drive_side.error()), pellix::Kind::kInvalid);
  EXPECT_EQ(Grants(kA), (std::vector<std::pair<std::string, std::string>>{{S(shared_), "viewer"}}));
  EXPECT_TRUE(Grants(kB).empty());
}

// The failing item stands in the middle, so the usb_ grant proves that the items after a failure
// still run.
TEST_F(RolesTest, AMissingDrivePartiallySucceedsWithTheOtherItemsCommitted) {
  auto st = svc_->UpdateGroupDriveRoles(ctx_, actor_, kA, {{shared_, "editor"}, {missing_, "viewer"}, {usb_, "viewer"}}, {});
  ASSERT_FALSE(st);
  EXPECT_TRUE(pellix::Is(st.error(), kPartiallySucceeded)) << st.error().message();
  EXPECT_NE(st.error().message().find("get existing shared drive for drive: " + S(missing_)), std::string::npos);
  auto want = std::vector<std::pair<std::string, std::string>>{{S(shared_), "editor"}, {S(usb_), "viewer"}};
  EXPECT_EQ(Grants(kA), want);
  // Only the shared drive has a share; the members are reported after the partial success.
  EXPECT_EQ(rewrites_, std::vector<Uuid>{shared_});
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_EQ(reports_[0], (std::vector<Uuid>{kAlice, kBob}));
}

// The order of the items matters: shared2_ is committed and rewritten, shared_ is committed but
// its rewrite fails, and usb_ is not reached. This is the opposite of a failed item, which is
// collected while the update goes on.
TEST_F(RolesTest, AFailingShareRewriteStopsTheRemainingItems) {
  failing_share_ = shared_;
  auto st = svc_->UpdateGroupDriveRoles(ctx_, actor_, kA, {{shared2_, "viewer"}, {shared_, "editor"}, {usb_, "viewer"}}, {});
  ASSERT_FALSE(st);
  EXPECT_FALSE(pellix::Is(st.error(), kPartiallySucceeded));
  EXPECT_NE(st.error().message().find("update samba config for group drive roles failed"), std::string::npos);
  // The failing drive's own grant stays; the item after it never ran; nothing is reported.
  EXPECT_EQ(Grants(kA),
            (std::vector<std::pair<std::string, std::string>>{{S(shared_), "editor"}, {S(shared2_), "viewer"}}));
  EXPECT_TRUE(reports_.empty());
}

TEST_F(RolesTest, ARoleChangeIsOneRemovedAndAddedPair) {
  RoleStore store(Db());
  // The null Post is accepted: this first grant is only the starting point, and no record of it is
  // wanted.
  ASSERT_TRUE(store.UpdateGroupDriveRoles(ctx_, kA, {{shared_, "viewer"}}, {}, nullptr));
  std::vector<ChangeRecord> records;
  auto post = [&](const ChangeRecord& r) {
    records.push_back(r);
    return pellix::Ok();
  };
  // Going from viewer to editor deletes one row and inserts one within a single item, so the
  // callback runs once with both sides filled.
  ASSERT_TRUE(store.UpdateGroupDriveRoles(ctx_, kA, {{shared_, "editor"}}, {}, post));
  ASSERT_EQ(records.size(), 1u);
  ASSERT_EQ(records[0].removed.size(), 1u);
  ASSERT_EQ(records[0].added.size(), 1u);
  EXPECT_EQ(records[0].removed[0].role_id, model::kViewerRoleID);
  EXPECT_EQ(records[0].added[0],
            (Grant{.group_id = kA, .drive_id = shared_, .drive_type = "shared", .role_id = model::kEditorRoleID}));
  // Removing a grant that does not exist: an empty record.
  records.clear();
  ASSERT_TRUE(store.UpdateGroupDriveRoles(ctx_, kA, {}, {shared2_}, post));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(records[0].added.empty() && records[0].removed.empty());
}

// The two valid items are committed although the removal names a group the cache does not hold.
// Two groups changed on one drive, yet the share is rewritten a single time, after the items. The
// report is the union of both groups' members in order of id text.
TEST_F(RolesTest, DriveSideUpdateRewritesTheShareOnceAndReportsTheChangedGroupsMembers) {
  const Uuid unknown = U("eeeeeeee-0000-0000-0000-000000000001");
  auto st = svc_->UpdateDriveGroupRoles(ctx_, actor_, shared_, {{kA, "editor"}, {kB, "viewer"}}, {unknown});
  ASSERT_FALSE(st);
  EXPECT_TRUE(pellix::Is(st.error(), kPartiallySucceeded));
  EXPECT_NE(st.error().message().find("group " + S(unknown) + " does not exist"), std::string::npos);
  EXPECT_EQ(rewrites_, std::vector<Uuid>{shared_});
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_EQ(reports_[0], (std::vector<Uuid>{kAlice, kBob, kCarol}));
}

TEST_F(RolesTest, OnlyActiveSharedAndUSBDrivesAppearInTheRoleData) {
  // The rows are written by SQL so that the drive being deleted has a grant as well. Its absence
  // below then comes from the filter on reading, not from a missing row.
  for (const Uuid& d : {shared_, usb_, inactive_}) {
    Exec("INSERT INTO groups_drives_roles (group_id, drive_id, drive_type, role_id) VALUES ($1::uuid, $2::uuid, "
         "(SELECT type FROM shared_drives WHERE id = $2::uuid), $3::uuid)",
         S(kA), S(d), S(model::kViewerRoleID));
  }
  auto data = svc_->GetGroupDriveRolesMap(ctx_, {});
  ASSERT_TRUE(data) << data.error().message();
  ASSERT_EQ(data->size(), 1u);
  std::vector<std::string> names;
  for (const auto& item : data->at(kA)) names.push_back(item.drive.name + "/" + item.drive.type + "/" + item.role);
  // RoleData keeps the order in which rows were read, which this test does not fix, so the names
  // are sorted.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Stick/usb/viewer", "Team/shared/viewer"}));
  // Asking for the inactive drive by id does not bring it back: it gets no entry at all, not even
  // an empty one.
  auto by_drive = svc_->GetDriveGroupRolesMap(ctx_, {shared_, inactive_});
  ASSERT_TRUE(by_drive);
  ASSERT_EQ(by_drive->size(), 1u);
  EXPECT_EQ(by_drive->at(shared_), (std::vector<GroupRoleItem>{{.group = {.id = kA, .name = "eng"}, .role = "viewer"}}));
  EXPECT_TRUE(svc_->GetGroupDriveRolesMap(ctx_, {kB})->empty());
}

TEST_F(RolesTest, SyncGroupsRewritesOnlyDrivesWhoseEffectiveRolesChanged) {
  // Each group gets its own drive, so a rewrite shows which group's change caused it.
  ASSERT_TRUE(svc_->UpdateGroupDriveRoles(ctx_, actor_, kA, {{shared_, "editor"}}, {}));
  ASSERT_TRUE(svc_->UpdateGroupDriveRoles(ctx_, actor_, kB, {{shared2_, "viewer"}}, {}));
  rewrites_.clear();
  reports_.clear();
  // A sync that finds the same members and grants must not touch shares or send reports.
  ASSERT_TRUE(svc_->SyncGroups(ctx_));
  EXPECT_TRUE(rewrites_.empty()) << "nothing changed";
  EXPECT_TRUE(reports_.empty());
  // Carol joins eng: only eng's drive changes.
  source_->Set({G(kA, "eng", {kAlice, kBob, kCarol}), G(kB, "sales", {kCarol})});
  // Carol was already a viewer on shared2_ through sales, and that stays as it is. Her new editor
  // role on shared_ is the whole difference, so one drive is rewritten and she alone is reported.
  ASSERT_TRUE(svc_->SyncGroups(ctx_));
  EXPECT_EQ(rewrites_, std::vector<Uuid>{shared_});
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_EQ(reports_[0], std::vector<Uuid>{kCarol});
  // sales vanishes from the identity service: its grants go and its drive is rewritten.
  rewrites_.clear();
  source_->Set({G(kA, "eng", {kAlice, kBob, kCarol})});
  ASSERT_TRUE(svc_->SyncGroups(ctx_));
  EXPECT_TRUE(Grants(kB).empty());
  EXPECT_EQ(rewrites_, std::vector<Uuid>{shared2_});
}

// None of these users has a role of their own set up here, so a positive answer can come only from
// the group grant. The first check, made before any grant exists, shows that the later change of
// answer is due to that grant.
TEST_F(RolesTest, ARoleReachedOnlyThroughAGroupCountsInThePermissionDecision) {
  Helper helper(svc_, Db(), pellix::logger::Discard());
  const std::vector<model::Permission> upload{model::kPermissionViewFiles, model::kPermissionUploadFiles};
  auto check = [&](const Uuid& user) {
    const std::string u = S(user), d = S(shared_);
    auto got = drives::CheckUserPermissions(ctx_, *Db(), helper, {.user_id = u, .drive_id = d, .permissions = upload});
    EXPECT_TRUE(got) << got.error().message();
    // A failed decision has already been recorded by the EXPECT above and then counts as denied.
    return got && *got;
  };
  EXPECT_FALSE(check(kAlice));
  ASSERT_TRUE(svc_->UpdateDriveGroupRoles(ctx_, actor_, shared_, {{kA, "editor"}}, {}));
  EXPECT_TRUE(check(kAlice));
  EXPECT_FALSE(check(kCarol)) << "not in the group";
  // Carol now reaches the drive through sales, but the request asks for viewing and uploading
  // together, and the viewer role does not cover both.
  ASSERT_TRUE(svc_->UpdateDriveGroupRoles(ctx_, actor_, shared_, {{kB, "viewer"}}, {}));
  EXPECT_FALSE(check(kCarol)) << "a viewer may not upload";
}

}  // namespace
}  // namespace tavix::group
