/*
 * Runs DriveQuery against a migrated database that is emptied of drives and users and seeded again
 * before each test, so the expected names can be worked out from the fixture's inserts alone. The
 * seed mixes shared, USB and personal drives with an inactive one, an isolated one, a manager and
 * overlapping grants. One test applies filters from a table and compares names. Another reads row
 * fields, single-row lookups and errors, and the last turns on the optional columns and lists. A
 * change to the seed shifts the expected sets in all three.
 */
#include "internal/drives/drive_query.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "internal/drives/permission.h"
#include "internal/model/modeltest/modeltest.h"
#include "pkg/tvorm/codec.h"

namespace tavix::drives {
namespace {

using model::Uuid;

std::string S(const Uuid& id) { return tvorm::ToString(id); }

class DriveQueryTest : public model::modeltest::MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    // The rows below are all there is, whatever earlier tests added.
    ClearDrivesAndUsers();
    // This loop is the only place where the fixture's ids get a value, so an id added to the
    // members below has to be added here too.
    for (auto* id : {&user_, &manager_, &stranger_, &g1_, &g2_, &shared_, &isolated_, &off_, &usb_, &mine_, &theirs_,
                     &ownerless_, &pool_}) {
      *id = tvorm::NewUuid();
    }
    Exec("INSERT INTO shared_drives (id, quota, type, name, storage_pool_id, nfs_isolated) VALUES "
         "($1::uuid, 10, 'shared', 'Projects', $4, false), ($2::uuid, 10, 'shared', 'Isolated', $4, true), "
         "($3::uuid, 10, 'shared', 'Old', $4, false)",
         S(shared_), S(isolated_), S(off_), S(pool_));
    // The insert above leaves the status to the column's default; "Old" is the one shared drive
    // that an active-only search must leave out.
    Exec("UPDATE shared_drives SET status = 'deactivated' WHERE id = $1::uuid", S(off_));
    // The stick has no storage pool, so a search by pool must not return it. Its volume UUID and
    // file system type live in the JSON column, and its quota of -1 must not be taken for a zero
    // quota.
    Exec("INSERT INTO shared_drives (id, quota, type, name, usb) VALUES ($1::uuid, -1, 'usb', 'Stick', "
         "'{\"serial\":\"S1\",\"volume_uuid\":\"V1\",\"fs_type\":\"exfat\",\"size\":8,\"rw_status\":\"rw\"}')",
         S(usb_));
    // Personal drives come from policies rows. The second is both disabled and of zero quota, so
    // the active-only and the zero-quota filters each have to drop it on their own.
    Exec("INSERT INTO policies (id, name, type, enable, quota, storage_pool_id) VALUES "
         "($1::uuid, 'p1', 'personal', true, 5, $4), ($2::uuid, 'p2', 'personal', false, 0, $4), "
         "($3::uuid, 'p3', 'personal', true, 5, $4)",
         S(mine_), S(theirs_), S(ownerless_), S(pool_));
    // A personal drive is listed under its user's name: p1 shows up as "user" and p2 as
    // "stranger". p3 is applied to nobody and keeps its own name, and the manager has no profile,
    // so no row is called "manager".
    Exec("INSERT INTO users (id, username, applied_policy_id) VALUES ($1::uuid, 'user', $2::uuid), "
         "($3::uuid, 'stranger', $4::uuid), ($5::uuid, 'manager', NULL)",
         S(user_), S(mine_), S(stranger_), S(theirs_), S(manager_));
    // Being in this group is all that makes the manager one. The seed gives the manager no role on
    // a drive, which is why the normal-user search for the same id expects nothing.
    Exec("INSERT INTO groups_users (group_id, user_id) VALUES ($1::uuid, $2::uuid)", S(model::kManagerGroupID),
         S(manager_));
    // The user reaches the shared drive by a member role and by two group grants.
    Exec("INSERT INTO shared_drives_users_roles (shared_drive_id, user_id, role_id) VALUES ($1::uuid, $2::uuid, $3::uuid)",
         S(shared_), S(user_), S(model::kEditorRoleID));
    // Three grants come out of five parameters: g1 on Projects, g2 on Projects and g2 on the
    // stick. The group ids need no membership rows, because the tests hand them to the query
    // directly.
    Exec("INSERT INTO groups_drives_roles (group_id, drive_id, role_id) VALUES ($1::uuid, $3::uuid, $4::uuid), "
         "($2::uuid, $3::uuid, $4::uuid), ($2::uuid, $5::uuid, $4::uuid)",
         S(g1_), S(g2_), S(shared_), S(model::kViewerRoleID), S(usb_));
  }
  // The names go into a multiset, so a drive returned twice by a join makes the comparison fail. A
  // failed search is reported here and gives an empty set, so the caller's loop can go on to its
  // next case.
  std::multiset<std::string> Names(DriveQuery& q) {
    auto rows = q.Find(ctx_);
    EXPECT_TRUE(rows) << rows.error().message();
    std::multiset<std::string> out;
    if (rows) {
      for (const auto& r : *rows) out.insert(r.name);
    }
    return out;
  }

  const pellix::Context ctx_ = pellix::Context::Background();
  Uuid user_, manager_, stranger_, g1_, g2_, shared_, isolated_, off_, usb_, mine_, theirs_, ownerless_, pool_;
};

TEST_F(DriveQueryTest, Filters) {
  using NameSet = std::multiset<std::string>;
  // One filter set-up and the names it should leave; the case name is printed on a mismatch.
  struct Case {
    std::string name;
    std::function<void(DriveQuery&)> build;
    NameSet want;
  };
  // Each expected set is the full seven rows less what the filter removes. Active-only, for
  // example, loses "Old" by its status and "stranger" by its disabled policy, which leaves five.
  // Lambdas that need fixture ids capture by reference, which holds because they run inside this
  // test body.
  const std::vector<Case> cases = {
      {"everything", [](DriveQuery&) {}, {"Projects", "Isolated", "Old", "Stick", "user", "stranger", "p3"}},
      {"no ids finds nothing", [](DriveQuery& q) { q.SetDriveIDs({}); }, {}},
      {"ids that are not UUIDs find nothing", [](DriveQuery& q) { q.SetDriveIDs({"x' OR '1'='1"}); }, {}},
      {"by ids", [&](DriveQuery& q) { q.SetDriveIDs({S(shared_), S(mine_)}); }, {"Projects", "user"}},
      {"by pool", [&](DriveQuery& q) { q.SetStoragePoolID(S(pool_)); },
       {"Projects", "Isolated", "Old", "user", "stranger", "p3"}},
      {"pool value is bound, not spliced", [](DriveQuery& q) { q.SetStoragePoolID("x' OR '1'='1"); }, {}},
      {"active only", [](DriveQuery& q) { q.SetActiveOnly(); }, {"Projects", "Isolated", "Stick", "user", "p3"}},
      {"zero quota personal ignored", [](DriveQuery& q) { q.IgnoreZeroQuotaPersonalDrive(); },
       {"Projects", "Isolated", "Old", "Stick", "user", "p3"}},
      {"isolated only", [](DriveQuery& q) { q.FilterNFSIsolated(true); }, {"Isolated"}},
      {"not isolated", [](DriveQuery& q) { q.FilterNFSIsolated(false); },
       {"Projects", "Old", "Stick", "user", "stranger", "p3"}},
      {"user with role and two group grants sees the drive once",
       [&](DriveQuery& q) { q.SetUserAndGroups(S(user_), {g1_, g2_}); }, {"Projects", "Stick", "user"}},
      {"user without groups", [&](DriveQuery& q) { q.SetUserAndGroups(S(user_), {}); }, {"Projects", "user"}},
      {"manager sees every shared and usb drive", [&](DriveQuery& q) { q.SetUserAndGroups(S(manager_), {}); },
       {"Projects", "Isolated", "Old", "Stick"}},
      {"manager as a normal user sees grants only", [&](DriveQuery& q) { q.SetNormalUserAndGroups(S(manager_), {}); },
       {}},
      {"normal user with groups", [&](DriveQuery& q) { q.SetNormalUserAndGroups(S(user_), {g2_}); },
       {"Projects", "Stick", "user"}},
      {"the nil user sees nothing, even with groups",
       [&](DriveQuery& q) { q.SetUserAndGroups(S(tvorm::kNilUuid), {g1_}); }, {}},
      {"the nil normal user sees nothing",
       [&](DriveQuery& q) { q.SetNormalUserAndGroups(S(tvorm::kNilUuid), {g1_}); }, {}},
  };
  // Filters stay on the query object, so each case needs a new one; a shared query would carry the
  // earlier cases' conditions along.
  for (const auto& c : cases) {
    DriveQuery q(*Db());
    c.build(q);
    EXPECT_EQ(Names(q), c.want) << c.name;
  }
}

TEST_F(DriveQueryTest, RowsAndErrors) {
  DriveQuery all(*Db());
  auto rows = all.Find(ctx_);
  ASSERT_TRUE(rows) << rows.error().message();
  // Rows are told apart by name, so the test doesn't depend on their order. The last branch takes
  // Projects, Isolated and Old.
  for (const auto& r : *rows) {
    if (r.name == "Stick") {
      EXPECT_EQ(r.type, "usb");
      ASSERT_TRUE(r.usb.has_value());
      EXPECT_EQ(r.usb->volume_uuid, "V1");
      EXPECT_EQ(r.usb->fs_type, "exfat");
      EXPECT_EQ(r.quota, -1);
    } else if (r.name == "user") {
      EXPECT_EQ(r.type, "personal");
      EXPECT_EQ(r.owner_id, S(user_));
      EXPECT_EQ(r.status, "active");
      EXPECT_FALSE(r.usb.has_value());
    } else if (r.name == "p3") {
      EXPECT_EQ(r.owner_id, "") << "a profile applied to no one has no owner";
    } else if (r.name == "stranger") {
      // The policy's enable flag of false is reported with the same status word that shared drives
      // store as text.
      EXPECT_EQ(r.status, "deactivated");
    } else {
      EXPECT_EQ(r.type, "shared");
      // A shared drive reports the nil UUID as its owner, whereas a personal drive without a user
      // reports an empty text. Code that tests for "no owner" has to know both forms.
      EXPECT_EQ(r.owner_id, S(tvorm::kNilUuid));
      EXPECT_EQ(r.acl_type, "rbac");
    }
  }

  DriveQuery roles(*Db());
  // The user is an editor of Projects directly and a viewer through g2, so "editor" shows that the
  // user's own role is reported and not the group's. The stick comes through g2 alone and has an
  // empty role, as has the personal drive.
  auto with_role = roles.SetNormalUserAndGroups(S(user_), {g2_}).ExpandNormalUserRole().Find(ctx_);
  ASSERT_TRUE(with_role) << with_role.error().message();
  for (const auto& r : *with_role) {
    EXPECT_EQ(r.role, r.name == "Projects" ? "editor" : "") << r.name;  // group grants give no own role
  }
  DriveQuery no_role(*Db());
  ASSERT_TRUE(no_role.ExpandNormalUserRole().Find(ctx_));  // without a user filter: no column, still runs

  DriveQuery none(*Db());
  // The same empty id list that gives Find an empty result makes Get fail, since Get has to return
  // one drive.
  auto missing = none.SetDriveIDs({}).Get(ctx_);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(pellix::Is(missing.error(), kDriveNotFound));
  DriveQuery one(*Db());
  auto got = one.SetDriveIDs({S(usb_)}).Get(ctx_);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->name, "Stick");

  DriveQuery bad(*Db());
  // A malformed user id is an error that surfaces at Find, unlike malformed drive ids, which
  // simply match nothing.
  auto invalid = bad.SetUserAndGroups("admin", {}).Find(ctx_);
  ASSERT_FALSE(invalid);
  EXPECT_NE(invalid.error().message().find("invalid user id"), std::string::npos) << invalid.error().message();
}

// The optional columns stay aligned across both halves of the union, and the member and
// group lists land on the right rows.
TEST_F(DriveQueryTest, Expansions) {
  // A second manager without any role row shows that managers enter the member count of shared and
  // USB drives without appearing in their member lists.
  const Uuid manager2 = tvorm::NewUuid();
  Exec("INSERT INTO users (id, username) VALUES ($1::uuid, 'manager2')", S(manager2));
  Exec("INSERT INTO groups_users (group_id, user_id) VALUES ($1::uuid, $2::uuid)", S(model::kManagerGroupID), S(manager2));
  // Projects: three members, one of them a manager.
  Exec("INSERT INTO shared_drives_users_roles (shared_drive_id, user_id, role_id) VALUES "
       "($1::uuid, $2::uuid, $4::uuid), ($1::uuid, $3::uuid, $4::uuid)",
       S(shared_), S(manager_), S(stranger_), S(model::kViewerRoleID));
  // One encryption row goes to each half of the union. The drives without such a row are expected
  // to read "unencrypted".
  Exec("INSERT INTO shared_drive_encryptions (id, status, error_code, error_metadata, shared_drive_id) "
       "VALUES ($1::uuid, 'encrypted', '', '{}', $2)",
       S(tvorm::NewUuid()), S(isolated_));
  Exec("INSERT INTO personal_drive_encryptions (id, status, error_code, error_metadata, policy_id) "
       "VALUES ($1::uuid, 'encrypting', '', '{}', $2)",
       S(tvorm::NewUuid()), S(mine_));
  const std::string settings =
      "schedule_interval, schedule_weekdays, schedule_monthdays, schedule_first_run_time, schedule_last_run_time, "
      "schedule_enable, paused, max_snapshots";
  Exec("INSERT INTO shared_drive_snapshot_settings (id, " + settings +
           ", shared_drive_id) VALUES ($1::uuid, 1, '', '', '', '', true, false, 1, $2::uuid)",
       S(tvorm::NewUuid()), S(shared_));
  // Personal snapshot settings are keyed by the user, while personal encryption above is keyed by
  // the policy, so the two columns reach the same drive through different ids.
  Exec("INSERT INTO personal_drive_snapshot_settings (id, " + settings +
           ", user_id) VALUES ($1::uuid, 1, '', '', '', '', true, false, 1, $2::uuid)",
       S(tvorm::NewUuid()), S(user_));
  // Among the shared drives, encryption is set on Isolated, snapshots on Projects and this flag on
  // Old, so a column that slipped to another place would show up as a wrong value.
  Exec("UPDATE shared_drives SET deduplication_ever_enabled = true WHERE id = $1::uuid", S(off_));

  DriveQuery q(*Db());
  auto rows = q.ExpandEncryptionStatus()
                  .ExpandSnapshotEnabled()
                  .ExpandMemberCount()
                  .ExpandDeduplicationEverEnabled()
                  .ExpandMembers()
                  .ExpandGroups()
                  .Find(ctx_);
  ASSERT_TRUE(rows) << rows.error().message();
  using Members = std::set<std::pair<std::string, std::string>>;
  struct Want {
    std::string encryption;
    bool snapshot;
    std::int64_t members;
    bool dedup;
    Members member_list;
    Members group_list;
  };
  // Projects counts 4: the user, the stranger and two managers, with the first manager counted
  // once despite also holding a role. Isolated, Old and the stick count just the two managers. A
  // personal drive counts 1, even p3, which has no owner.
  const std::map<std::string, Want> want = {
      {"Projects",
       {"unencrypted", true, 4, false,
        {{S(user_), "editor"}, {S(manager_), "viewer"}, {S(stranger_), "viewer"}},
        {{S(g1_), "viewer"}, {S(g2_), "viewer"}}}},
      {"Isolated", {"encrypted", false, 2, false, {}, {}}},
      {"Old", {"unencrypted", false, 2, true, {}, {}}},
      {"Stick", {"unencrypted", false, 2, false, {}, {{S(g2_), "viewer"}}}},
      {"user", {"encrypting", true, 1, false, {}, {}}},
      {"stranger", {"unencrypted", false, 1, false, {}, {}}},
      {"p3", {"unencrypted", false, 1, false, {}, {}}},
  };
  // The loop below checks only the rows that came back, so a missing drive is caught here.
  ASSERT_EQ(rows->size(), want.size());
  for (const auto& r : *rows) {
    SCOPED_TRACE(r.name);
    auto it = want.find(r.name);
    ASSERT_NE(it, want.end());
    EXPECT_EQ(r.encryption_status, it->second.encryption);
    EXPECT_EQ(r.snapshot_enabled, it->second.snapshot);
    EXPECT_EQ(r.member_count, it->second.members);
    EXPECT_EQ(r.deduplication_ever_enabled, it->second.dedup);
    // Sets make the comparison independent of list order but hide repeats, which is why the member
    // list's size is compared as well.
    Members members, groups;
    for (const auto& m : r.members) members.emplace(m.id, m.role);
    for (const auto& g : r.groups) groups.emplace(g.id, g.role);
    EXPECT_EQ(members, it->second.member_list);
    EXPECT_EQ(groups, it->second.group_list);
    EXPECT_EQ(members.size(), r.members.size()) << "no member listed twice";
  }

  // With the user filter and every expansion, a drive reached by a role and two group
  // grants is still one row.
  DriveQuery user(*Db());
  auto seen = user.SetNormalUserAndGroups(S(user_), {g1_, g2_})
                  .ExpandNormalUserRole()
                  .ExpandEncryptionStatus()
                  .ExpandSnapshotEnabled()
                  .ExpandMemberCount()
                  .ExpandDeduplicationEverEnabled()
                  .Find(ctx_);
  ASSERT_TRUE(seen) << seen.error().message();
  std::multiset<std::string> names;
  for (const auto& r : *seen) names.insert(r.name);
  EXPECT_EQ(names, (std::multiset<std::string>{"Projects", "Stick", "user"}));
}

}  // namespace
}  // namespace tavix::drives
