/*
 * Runs the drive decision against a real database holding one small world of users, drives and
 * roles, and compares its answers with what each user should get. The fixture builds that world
 * afresh before each test; the tests then ask through its helper, which reads the database every
 * time, and change rows between questions where a change is the point. A refusal must come back as
 * the value false and a mistake or outage as an error, so the tests assert the result before they
 * read it. The last test asks through a read cache instead and shows that kept answers do not
 * outlive a change.
 */
#include "internal/drives/permission.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "internal/migration/migration.h"

#include "internal/model/modeltest/modeltest.h"
#include "pellix/testing/eventually.h"
#include "pkg/tvorm/codec.h"

namespace tavix::drives {
namespace {

using model::Permission;
using model::Uuid;

// Groups of each user, as the group service would give them.
class FixedGroups final : public GroupLookup {
 public:
  // Filled and emptied by the tests directly. No database row changes with it, so a read cache
  // hears nothing of such a change.
  std::map<Uuid, std::vector<Uuid>> of;
  pellix::Result<std::vector<Uuid>> GetGroupIDsByUserID(const pellix::Context&, const Uuid& user) const override {
    // A user without an entry is in no group, which is a successful empty answer and not an error.
    auto it = of.find(user);
    return it == of.end() ? std::vector<Uuid>{} : it->second;
  }
};

// Serves two proofs: that a failed lookup reaches the caller as an error, and that the lookup was
// not asked at all when a check passes despite it.
class FailingGroups final : public GroupLookup {
 public:
  pellix::Result<std::vector<Uuid>> GetGroupIDsByUserID(const pellix::Context&, const Uuid&) const override {
    return pellix::Fail(pellix::Error("group service down"));
  }
};

// The text form in which ids go into SQL parameters and into PermissionQuery. It returns a new
// string, so a view of the result lasts only as long as that string is kept.
std::string S(const Uuid& id) { return tvorm::ToString(id); }

// The world the tests share. After SetUp only owner_ has a row in users; the others are bare ids
// named by role or group rows. That is enough to pass, since the status query looks for a
// deactivated row and finds none.
class DrivePermissionTest : public model::modeltest::MigratedTest {
 protected:
  void SetUp() override {
    // Comes first because the inserts below need the base's database. Nothing here fills
    // roles_permissions, so what each built-in role holds must be there already.
    MigratedTest::SetUp();
    // console_ and nobody_ get no row anywhere: the first can pass only by the console owner flag,
    // the second not at all.
    for (auto* u : {&owner_, &other_, &manager_, &viewer_, &editor_, &grouped_, &nobody_, &console_}) {
      *u = tvorm::NewUuid();
    }
    shared_ = tvorm::NewUuid();
    usb_ = tvorm::NewUuid();
    acl_ = tvorm::NewUuid();
    personal_ = tvorm::NewUuid();
    ownerless_ = tvorm::NewUuid();
    group_ = tvorm::NewUuid();
    // $1 is used twice, so each drive's name is its own id text. The lookups by name further down
    // rely on that.
    for (auto [id, type, acl] : {std::tuple{shared_, "shared", "rbac"}, {usb_, "usb", "rbac"}, {acl_, "shared", "acl"}}) {
      Exec("INSERT INTO shared_drives (id, quota, type, name, acl_type) VALUES ($1::uuid, 0, $2, $1, $3)", S(id), type, acl);
    }
    // Both profiles are personal, but only personal_ is applied to a user below. ownerless_ is
    // thus found as a drive with a nil owner, which differs from a drive that is not found.
    for (auto id : {personal_, ownerless_}) {
      Exec("INSERT INTO policies (id, name, type, enable) VALUES ($1::uuid, 'p', 'personal', true)", S(id));
    }
    Exec("INSERT INTO users (id, username, applied_policy_id) VALUES ($1::uuid, 'owner', $2::uuid)", S(owner_), S(personal_));
    // Being in this group is all that makes a manager; she has no role on any drive, so her passes
    // can come only from the admin role.
    Exec("INSERT INTO groups_users (group_id, user_id) VALUES ($1::uuid, $2::uuid)", S(model::kManagerGroupID), S(manager_));
    // The same roles on all three drives, so that differing answers come from the kind of drive
    // and not from its members.
    for (auto drive : {shared_, usb_, acl_}) {
      Member(drive, viewer_, model::kViewerRoleID);
      Member(drive, editor_, model::kEditorRoleID);
      Exec("INSERT INTO groups_drives_roles (group_id, drive_id, role_id) VALUES ($1::uuid, $2::uuid, $3::uuid)", S(group_),
           S(drive), S(model::kViewerRoleID));
    }
    // Roles on a personal drive mean nothing.
    Member(personal_, other_, model::kOwnerRoleID);
    // Membership of group_ is told by the lookup alone. The decision reads groups_users only for
    // the managers group, so a row there for group_ would change nothing.
    groups_.of[grouped_] = {group_};
  }
  void Member(const Uuid& drive, const Uuid& user, const Uuid& role) {
    Exec("INSERT INTO shared_drives_users_roles (shared_drive_id, user_id, role_id) VALUES ($1::uuid, $2::uuid, $3::uuid)",
         S(drive), S(user), S(role));
  }
  // Leaves `reads` unset, so neither cached rows nor kept decisions play a part and a row changed
  // just before is seen at once. A null `groups` means the fixture's own.
  pellix::Result<bool> Check(const std::string& user, const Uuid& drive, std::vector<Permission> perms,
                             bool console_owner = false, bool fold = true, const GroupLookup* groups = nullptr) {
    // The query holds views of this text, of `user` and of `perms`, so all three must live until
    // the call returns.
    const std::string d = S(drive);
    return CheckUserPermissions(ctx_, *Db(), groups ? *groups : groups_,
                                {.user_id = user, .drive_id = d, .console_owner = console_owner, .fold_acl = fold,
                                 .permissions = perms});
  }

  const pellix::Context ctx_ = pellix::Context::Background();
  Uuid owner_, other_, manager_, viewer_, editor_, grouped_, nobody_, console_;
  Uuid shared_, usb_, acl_, personal_, ownerless_, group_;
  FixedGroups groups_;
};

TEST_F(DrivePermissionTest, RolesByDriveKind) {
  using namespace model;
  const Permission view = kPermissionViewFiles, upload = kPermissionUploadFiles, del = kPermissionDeleteFiles,
                   download = kPermissionDownloadFiles, settings = kPermissionEditDriveSettings;
  struct Case {
    std::string name;
    Uuid user;
    bool console_owner;
    Uuid drive;
    std::vector<Permission> perms;
    bool want;
  };
  // Each row takes one path through the decision. For "viewer, shared view+upload", view is held
  // by the member role, upload is not, the group list comes back as "{}" and the answer is false:
  // one missing permission refuses the whole question. On the ACL drive upload and delete both
  // turn into view, which the viewer holds, while settings is no file permission and is asked as
  // it stands.
  const std::vector<Case> cases = {
      {"owner, own personal drive", owner_, false, personal_, {view, upload, del, settings}, true},
      {"other user with a role row, personal", other_, false, personal_, {view}, false},
      {"console owner, someone's personal", console_, true, personal_, {view}, false},
      {"manager, someone's personal", manager_, false, personal_, {view}, false},
      {"owner, personal drive of no one", owner_, false, ownerless_, {view}, false},
      {"console owner, personal drive of no one", console_, true, ownerless_, {view}, false},
      {"console owner, shared", console_, true, shared_, {view, upload, del, settings}, true},
      {"console owner, usb", console_, true, usb_, {settings, del}, true},
      {"console owner flag wins over a viewer role", viewer_, true, shared_, {settings}, true},
      {"manager, shared", manager_, false, shared_, {settings, upload}, true},
      {"manager, usb", manager_, false, usb_, {del}, true},
      {"viewer, shared view+download", viewer_, false, shared_, {view, download}, true},
      {"viewer, shared upload", viewer_, false, shared_, {upload}, false},
      {"viewer, shared view+upload", viewer_, false, shared_, {view, upload}, false},
      {"viewer, usb delete", viewer_, false, usb_, {del}, false},
      {"editor, usb upload (copy into)", editor_, false, usb_, {upload}, true},
      {"editor, usb delete (move out of)", editor_, false, usb_, {del}, true},
      {"editor, shared settings", editor_, false, shared_, {settings}, false},
      {"group viewer, shared view", grouped_, false, shared_, {view}, true},
      {"group viewer, usb view", grouped_, false, usb_, {view}, true},
      {"group viewer, shared upload", grouped_, false, shared_, {upload}, false},
      {"no role no group, shared", nobody_, false, shared_, {view}, false},
      {"no role no group, usb", nobody_, false, usb_, {view}, false},
      {"viewer, acl drive upload folds to view", viewer_, false, acl_, {upload, del}, true},
      {"viewer, acl drive settings do not fold", viewer_, false, acl_, {settings}, false},
      {"no role, acl drive", nobody_, false, acl_, {upload}, false},
  };
  for (const auto& c : cases) {
    // The groups are the fixture's and folding is on, as callers get by default.
    auto got = Check(S(c.user), c.drive, c.perms, c.console_owner);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

// A deactivated user keeps her rows but reaches no drive through them: her own personal
// drive, a drive she is a member of, one of her group's, nor any as a manager; she is let
// in again once active.
TEST_F(DrivePermissionTest, ADeactivatedUserReachesNoDrive) {
  const std::vector<Permission> view{model::kPermissionViewFiles};
  // These three have no users row yet, and the UPDATE below would pass them by without one. owner_
  // has hers from SetUp.
  for (const Uuid& u : {viewer_, grouped_, manager_}) {
    Exec("INSERT INTO users (id, username, status) VALUES ($1::uuid, $2, 'active')", S(u), "u" + S(u).substr(0, 8));
  }
  struct Case {
    std::string name;
    Uuid user;
    Uuid drive;
  } cases[] = {{"owner, personal", owner_, personal_},
               {"viewer, shared", viewer_, shared_},
               {"viewer, usb", viewer_, usb_},
               {"group viewer, shared", grouped_, shared_},
               {"manager, shared", manager_, shared_}};
  // Each user must get in first; otherwise a refusal later could come from a missing role and not
  // from the status.
  for (const auto& c : cases) {
    auto before = Check(S(c.user), c.drive, view);
    ASSERT_TRUE(before) << c.name << ": " << before.error().message();
    EXPECT_TRUE(*before) << c.name;
  }
  // The ids go as the text of one array, "{a,b,c,d}", which the statement casts to uuid[].
  Exec("UPDATE users SET status = 'deactivated' WHERE id = ANY($1::uuid[])",
       "{" + S(owner_) + "," + S(viewer_) + "," + S(grouped_) + "," + S(manager_) + "}");
  // Role, group and profile rows are untouched, so only the status check, made before any of them
  // counts, can refuse here.
  for (const auto& c : cases) {
    auto got = Check(S(c.user), c.drive, view);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_FALSE(*got) << c.name;
  }
  // Only the viewer is made active again, and no role is given back to her: the row she kept is
  // enough.
  Exec("UPDATE users SET status = 'active' WHERE id = $1::uuid", S(viewer_));
  auto back = Check(S(viewer_), shared_, view);
  ASSERT_TRUE(back);
  EXPECT_TRUE(*back);
}

// The same question with the switch on and off. Folded, upload is asked as view and the viewer
// passes; unfolded, upload itself is asked, which her role lacks.
TEST_F(DrivePermissionTest, RolesOnlyDoesNotFoldOnACLDrives) {
  auto folded = Check(S(viewer_), acl_, {model::kPermissionUploadFiles}, false, true);
  auto roles = Check(S(viewer_), acl_, {model::kPermissionUploadFiles}, false, false);
  ASSERT_TRUE(folded && roles);
  EXPECT_TRUE(*folded);
  EXPECT_FALSE(*roles);
}

TEST_F(DrivePermissionTest, TheEmptyUserNeverPasses) {
  // The nil id matters most on ownerless_, whose owner is nil too: a plain comparison of the two
  // would let it in. The check returns false before the drive is read, so the console owner flag
  // does not help either.
  for (const std::string& user : {std::string(), S(tvorm::kNilUuid), std::string("not-a-uuid"), std::string("admin")}) {
    for (auto drive : {shared_, usb_, personal_, ownerless_}) {
      for (bool console_owner : {false, true}) {
        auto got = Check(user, drive, {model::kPermissionViewFiles}, console_owner);
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_FALSE(*got) << "user \"" << user << "\"";
      }
    }
  }
}

TEST_F(DrivePermissionTest, MistakesAndFailuresAreDenied) {
  // An owner passes on her personal drive without her permissions being looked at, so an empty
  // list must be turned away before the drive is read.
  auto none = Check(S(owner_), personal_, {});
  ASSERT_FALSE(none);
  EXPECT_TRUE(pellix::Is(none.error(), kNoPermissionAsked));
  // For a console owner the loop over the asked permissions would end in true when there are none,
  // which is why the empty list is an error and not a question.
  auto none_console = Check(S(console_), shared_, {}, true);
  ASSERT_FALSE(none_console);
  EXPECT_TRUE(pellix::Is(none_console.error(), kNoPermissionAsked));

  auto missing = Check(S(owner_), tvorm::NewUuid(), {model::kPermissionViewFiles});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(pellix::Is(missing.error(), kDriveNotFound));
  // The wrapping puts its words in front and still lets Is find the sentinel within.
  EXPECT_EQ(missing.error().message(), "get drive failed: drive not found");

  const std::string bad_drive = "../x";
  const Permission view[] = {model::kPermissionViewFiles};
  // Called directly because Check takes a Uuid and could not pass this text on. The string from
  // S(owner_) lives until the end of this statement, so the query must not be kept in a variable.
  auto bad = CheckUserPermissions(ctx_, *Db(), groups_, {.user_id = S(owner_), .drive_id = bad_drive, .permissions = view});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(pellix::Is(bad.error(), kDriveNotFound));

  FailingGroups failing;
  // nobody_ holds no member role, so the decision has to go on to the groups and meets the
  // failure.
  auto down = Check(S(nobody_), shared_, {model::kPermissionViewFiles}, false, true, &failing);
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().message(), "get group ids by user id failed: group service down");
  // A member role decides before the group service is asked.
  auto viewer = Check(S(viewer_), shared_, {model::kPermissionViewFiles}, false, true, &failing);
  // Had the lookup been asked, this would be a failure and not a pass.
  ASSERT_TRUE(viewer);
  EXPECT_TRUE(*viewer);
  // Without a group service nobody passes through groups.
  auto no_groups = Check(S(grouped_), shared_, {model::kPermissionViewFiles}, false, true, NoGroups().get());
  // The empty lookup succeeds with no ids, so the outcome is a plain refusal, unlike the failing
  // service above.
  ASSERT_TRUE(no_groups);
  EXPECT_FALSE(*no_groups);
}

TEST_F(DrivePermissionTest, ACLManagedEffectivePerms) {
  using namespace model;
  const std::string acl_name = S(acl_), rbac_name = S(shared_), usb_name = S(usb_);
  // On the ACL drive upload becomes view, settings stays and delete is dropped as a second file
  // permission, which leaves view then settings.
  const std::vector<Permission> mixed = {kPermissionUploadFiles, kPermissionEditDriveSettings, kPermissionDeleteFiles};
  // Without a file permission the list comes back before the drive is looked up at all.
  const std::vector<Permission> no_files = {kPermissionEditDriveSettings, kPermissionEditDriveMembers};
  struct Case {
    std::string name;
    std::string drive;
    std::vector<Permission> in, want;
  };
  // The lookup by name takes only drives of type 'shared', so the USB drive's name finds no row
  // and counts as not ACL-managed, just as a missing name does.
  const std::vector<Case> cases = {
      {"acl drive folds file permissions into one view", acl_name, mixed, {kPermissionViewFiles, kPermissionEditDriveSettings}},
      {"acl drive without file permissions", acl_name, no_files, no_files},
      {"roles-only drive", rbac_name, mixed, mixed},
      {"usb drive is not looked up by name", usb_name, mixed, mixed},
      {"missing drive", "missing", mixed, mixed},
      {"empty list", acl_name, {}, {}},
  };
  for (const auto& c : cases) {
    // Comparing vectors compares order too: view must stand where the first file permission stood.
    EXPECT_EQ(ACLManagedEffectivePerms(ctx_, *Db(), c.drive, c.in), c.want) << c.name;
  }
  EXPECT_TRUE(IsACLManagedDrive(ctx_, *Db(), acl_name));
  EXPECT_FALSE(IsACLManagedDrive(ctx_, *Db(), rbac_name));
  EXPECT_FALSE(IsACLManagedDrive(ctx_, *Db(), "missing"));
}

// Decisions read through the read cache: every change of a role, a grant, a membership or
// a personal drive's owner decides the very next check.
TEST_F(DrivePermissionTest, DecisionsThroughTheReadCacheFollowEveryChange) {
  using namespace model;
  // A service of its own, opened with the channel on which changes to access rows are told; the
  // cache depends on hearing them.
  auto watched = pellix::database::Open({.dsn = Dsn(), .change_channel = std::string(migration::kDriveAccessChannel)});
  ASSERT_TRUE(watched) << watched.error().message();
  auto db = *watched;
  // Nothing is asked until changes are being heard, so that the cases test answers that can really
  // be kept.
  ASSERT_TRUE(pellix::testing::Eventually([&] { return db->Changes().live; }));
  pellix::database::ReadCache reads(db, {});
  // Passes `reads`, unlike the fixture's Check, so cached rows and the thread's kept decisions
  // both take part. It returns a value, which rules out ASSERT inside; a failure is recorded and
  // then counts as a refusal.
  auto check = [&](const Uuid& user, const Uuid& drive, const Permission& p) {
    const std::string u = S(user), d = S(drive);
    const Permission perms[] = {p};
    auto got = CheckUserPermissions(ctx_, *db, groups_, {.user_id = u, .drive_id = d, .permissions = perms, .reads = &reads});
    EXPECT_TRUE(got) << got.error().message();
    return got && *got;
  };
  // Writes through the same service the cache reads through, since the cases expect the very next
  // check to know of the change without a wait. A failed ASSERT leaves only this lambda, not the
  // test.
  auto run = [&](std::string_view sql, const auto&... args) {
    auto r = db->Query(ctx_, sql, args...);
    ASSERT_TRUE(r) << r.error().message();
  };
  struct Case {
    std::string name;
    Uuid user, drive;
    Permission perm;
    std::function<void()> change;
  };
  // The cases run in order on one database and keep their changes, so order matters. The second
  // makes the editor a viewer on every drive, which is why her later case asks for view. The
  // fourth takes the group's role from shared_ only, leaving usb_ for the fifth. That fifth case
  // moves no row at all: it holds because a decision that asked the group service is never kept.
  const std::vector<Case> cases = {
      {"a viewer's member role removed", viewer_, shared_, kPermissionViewFiles,
       [&] {
         run("DELETE FROM shared_drives_users_roles WHERE shared_drive_id = $1::uuid AND user_id = $2::uuid", S(shared_),
             S(viewer_));
       }},
      {"an editor made a viewer", editor_, usb_, kPermissionUploadFiles,
       [&] {
         run("UPDATE shared_drives_users_roles SET role_id = $1::uuid WHERE user_id = $2::uuid", S(kViewerRoleID),
             S(editor_));
       }},
      {"a manager left the managers group", manager_, shared_, kPermissionEditDriveSettings,
       [&] { run("DELETE FROM groups_users WHERE group_id = $1::uuid AND user_id = $2::uuid", S(kManagerGroupID), S(manager_)); }},
      {"a group's role on the drive removed", grouped_, shared_, kPermissionViewFiles,
       [&] { run("DELETE FROM groups_drives_roles WHERE group_id = $1::uuid AND drive_id = $2::uuid", S(group_), S(shared_)); }},
      {"the group service no longer names the user in the group", grouped_, usb_, kPermissionViewFiles,
       [&] { groups_.of.erase(grouped_); }},
      {"a member deactivated", editor_, shared_, kPermissionViewFiles,
       [&] { run("INSERT INTO users (id, username, status) VALUES ($1::uuid, 'ed', 'deactivated')", S(editor_)); }},
      {"a personal drive taken from its owner", owner_, personal_, kPermissionViewFiles,
       [&] { run("UPDATE users SET applied_policy_id = NULL WHERE id = $1::uuid", S(owner_)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Access must be held beforehand, so that the refusal after the change can be put down to the
    // change.
    ASSERT_TRUE(check(c.user, c.drive, c.perm));
    ASSERT_TRUE(check(c.user, c.drive, c.perm));  // now answered from the cache
    c.change();
    // No wait comes between the change and this check: a stale pass even once is a failure.
    EXPECT_FALSE(check(c.user, c.drive, c.perm));
  }
  // A grant made by another client of the database decides once it is heard.
  ASSERT_FALSE(check(nobody_, usb_, kPermissionViewFiles));
  // Read before the insert; read after it, the count might already include the change, and the
  // wait would then look for another.
  const auto before = db->Changes().changes;
  // Goes through the fixture's connection and not through `db`, so the cache learns of it only by
  // the channel. Until then it may still answer from the missing membership it read above.
  Member(usb_, nobody_, kViewerRoleID);
  (void)pellix::testing::Eventually([&] { return db->Changes().changes != before; });
  // The wait's own result is dropped, so a change that was never heard shows up here as a refusal.
  EXPECT_TRUE(check(nobody_, usb_, kPermissionViewFiles));
}

}  // namespace
}  // namespace tavix::drives
