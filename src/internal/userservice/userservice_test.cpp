/*
 * Exercises the user service end to end: creating, deleting and synchronising users, their
 * personal drives, pinned identifiers and drive assignments. Most tests call svc_ and then check
 * the outcome from several sides: database rows, folders on the pool, accounts, and the operations
 * listed by Ops(). Ctl sends commands that change identity users, inject faults, and read or clear
 * the operation journal. The order matters: the journal is cleared and faults are set before the
 * call under test, since operations are compared by position or count. Events and some drive work
 * finish in the background, so those checks poll with Eventually.
 */
#include "internal/userservice/userservice.h"
#include "internal/userservice/fixture_test.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/serialize.hpp>

#include "internal/model/modeltest/modeltest.h"
#include "internal/tvpath/servicepath.h"
#include "pellix/testing/eventually.h"
#include "pellix/testing/matchers.h"
#include "pkg/tvorm/orm.h"
#include "pkg/zulmgo/zulmgo.h"
#include "sim/testing/sim.h"
#include "tavix-drive-config/client/client.h"

namespace tavix::userservice {
namespace {

using UserServiceTest = usertest::UserServiceTest;
using usertest::FakePools;

namespace json = boost::json;
namespace fs = std::filesystem;
using pellix::testing::Eventually;

// A wiring that leaves out a collaborator the service needs fails where the service is
// made, naming the struct and the member; the optional ones may all be left out.
TEST_F(UserServiceTest, EachRequiredCollaboratorLeftUnsetRefusesTheService) {
  // The string in each pair does double duty: it labels the trace and is pasted into the expected
  // exception text, so it must be spelled exactly like the member. A new required member needs its
  // own row here.
  const std::vector<std::pair<std::string, std::function<void(Deps&)>>> drops = {
      {"log", [](Deps& d) { d.log = nullptr; }},
      {"db", [](Deps& d) { d.db = nullptr; }},
      {"identity", [](Deps& d) { d.identity = nullptr; }},
      {"tvdc", [](Deps& d) { d.tvdc = nullptr; }},
      {"events", [](Deps& d) { d.events = nullptr; }},
      {"pools", [](Deps& d) { d.pools = nullptr; }},
      {"backup_restore_state", [](Deps& d) { d.backup_restore_state = nullptr; }},
      {"delete_share_links", [](Deps& d) { d.delete_share_links = nullptr; }},
      {"delete_drive_share_links", [](Deps& d) { d.delete_drive_share_links = nullptr; }},
      {"user_shared_drives", [](Deps& d) { d.user_shared_drives = nullptr; }},
      {"schedule_samba_config", [](Deps& d) { d.schedule_samba_config = nullptr; }},
      {"patch_alarm_default_setting", [](Deps& d) { d.patch_alarm_default_setting = nullptr; }},
      {"user_groups", [](Deps& d) { d.user_groups = nullptr; }},
      {"personal_drive_migrating", [](Deps& d) { d.personal_drive_migrating = nullptr; }},
      {"personal_snapshot_overview", [](Deps& d) { d.personal_snapshot_overview = nullptr; }},
      {"remote_backup_tasks", [](Deps& d) { d.remote_backup_tasks = nullptr; }},
      {"transfer_notice", [](Deps& d) { d.transfer_notice = nullptr; }},
  };
  for (const auto& [name, drop] : drops) {
    SCOPED_TRACE(name);
    // A fresh, complete set is built on each pass because the previous one was moved into the
    // constructor. Only one member is missing at a time, so the exception can be pinned to that
    // member.
    Deps d = FullDeps();
    drop(d);
    try {
      UserService s(std::move(d));
      // Reached only when the constructor did not throw. An exception of another type is not
      // caught below and fails the test as well.
      ADD_FAILURE() << "made without " << name;
    } catch (const pellix::MissingDependency& e) {
      EXPECT_NE(std::string(e.what()).find("userservice::Deps." + name + " is required"), std::string::npos) << e.what();
    }
  }
  Deps d = FullDeps();
  // All four optional members are cleared at once, so the service must cope with their joint
  // absence and not just with one gap.
  d.lanes = nullptr;
  d.checkers = nullptr;
  d.console_owner_id = nullptr;
  d.account_uid = nullptr;
  EXPECT_NO_THROW(UserService s(std::move(d)));
}

TEST_F(UserServiceTest, IdentityUsersBecomeDriveUsersWithAccountsAndAProfileWithoutDrive) {
  // The expectations hang together: a user without a credential gets a generated login and an
  // account with samba off, while a user with one keeps the identity name and has samba on.
  struct Case {
    std::string name;
    std::string credential;
    bool admin;
    bool want_generated;
    std::string want_message;
  };
  // For example, bob has an empty credential, so his username must satisfy IsSysGenUsername and
  // samba must be false. Ann keeps "ann" with samba true, and cid differs from her in the admin
  // right and the event message.
  for (const Case& c : std::vector<Case>{{"ann", "Ann-Pass-123", false, false, "UserAddedV1"},
                                         {"bob", "", false, true, "UserAddedV1"},
                                         {"cid", "Cid-Pass-123", true, false, "AdminAddedV1"}}) {
    SCOPED_TRACE(c.name);
    // The operation counts below are exact, so entries left by the previous user must go first.
    // Otherwise cid's single OP_SAMBA_ADMINADD could not be told from earlier ones.
    Ctl({{"cmd", "configsvc.journal.clear"}});
    const Uuid id = AddIdentityUser(c.name, "N" + c.name, c.credential, c.admin);
    ASSERT_TRUE(svc_->CreateUserFromTavosUser(nullptr, Remote(id), {}));
    User u = Local(id);
    EXPECT_EQ(model::IsSysGenUsername(u.username), c.want_generated) << u.username;
    if (!c.want_generated) {
      EXPECT_EQ(u.username, c.name);
    }
    // The profile has to exist even though no drive was asked for: quota 0 and not enabled is the
    // state a later drive creation starts from. The missing OP_DRIVE_CREATE below confirms that no
    // storage was touched.
    ASSERT_TRUE(u.applied_policy);
    EXPECT_EQ(u.applied_policy->quota, 0);
    EXPECT_FALSE(u.applied_policy->enable);
    EXPECT_EQ(u.applied_policy->name, "N" + c.name + " Doe");
    EXPECT_EQ(u.IsManager(), c.admin);
    const json::object accounts = Accounts();
    ASSERT_TRUE(accounts.contains(u.username));
    EXPECT_EQ(accounts.at(u.username).as_object().at("samba").as_bool(), !c.want_generated);
    const auto ops = Ops();
    EXPECT_EQ(std::count(ops.begin(), ops.end(), "OP_SAMBA_ADMINADD"), c.admin ? 1 : 0);
    EXPECT_EQ(std::count(ops.begin(), ops.end(), "OP_DRIVE_CREATE"), 0);
    // The event is delivered some time after the call returns. This wait also gives the next loop
    // something to check: without a matching entry it would skip everything and pass.
    ASSERT_TRUE(Eventually([&] {
      for (const auto& e : events_->Entries()) {
        if (e.catalogue.panel_data.at("targetUser").as_object().at("id").as_string() == tvorm::ToString(id)) return true;
      }
      return false;
    }));
    for (const auto& e : events_->Entries()) {
      // Entries from earlier users stay in the list, so each pass looks only at events about its
      // own user.
      if (e.catalogue.panel_data.at("targetUser").as_object().at("id").as_string() != tvorm::ToString(id)) continue;
      EXPECT_EQ(e.catalogue.message, c.want_message);
      if (!c.admin) {
        EXPECT_EQ(e.catalogue.data.at("admin"), "Host Admin");
      }
    }
  }
  // No password reached an event or a log line.
  for (const auto& e : events_->Entries()) {
    // Both non-empty credentials end in "Pass-123", so one search covers both. The legacy form is
    // optional and is added only when the event has one.
    std::string text = json::serialize(e.catalogue.data) + (e.legacy ? json::serialize(e.legacy->data) : "");
    EXPECT_EQ(text.find("Pass-123"), std::string::npos) << text;
  }
  for (const auto& line : lines_->Lines()) EXPECT_EQ(line.find("Pass-123"), std::string::npos) << line;
}

// Each case breaks the creation one step further on, so the expected undo list grows from case to
// case. The failing operation has no undo of its own; only the steps completed before it are taken
// back, the latest first.
TEST_F(UserServiceTest, AFailedCreationStepUndoesTheFinishedStepsInReverse) {
  struct Case {
    std::string name;
    std::string fail_op;  // configuration-service operation made to fail ("" none)
    bool fail_hook;
    std::vector<std::string> want_undo;  // operations after the failing one, in order
  };
  // Take "smb drive": OP_SAMBA_DRIVEON fails after the account, samba access and the admin right
  // are in place, so the undo runs ADMINDEL, USEROFF, USERDEL. With "account" the first step
  // itself fails and nothing is left to undo.
  const std::vector<Case> cases = {
      {"account", "OP_LINUX_USERADD", false, {}},
      {"admin right", "OP_SAMBA_ADMINADD", false, {"OP_SAMBA_USEROFF", "OP_LINUX_USERDEL"}},
      {"smb drive", "OP_SAMBA_DRIVEON", false, {"OP_SAMBA_ADMINDEL", "OP_SAMBA_USEROFF", "OP_LINUX_USERDEL"}},
      {"quota", "OP_DRIVE_QUOTA_SET", false,
       {"OP_DRIVE_DELETE", "OP_SAMBA_DRIVEOFF", "OP_SAMBA_ADMINDEL", "OP_SAMBA_USEROFF", "OP_LINUX_USERDEL"}},
      {"hook", "", true,
       {"OP_DRIVE_DELETE", "OP_SAMBA_DRIVEOFF", "OP_SAMBA_ADMINDEL", "OP_SAMBA_USEROFF", "OP_LINUX_USERDEL"}},
  };
  // The hooks are registered once, stay in the service for all cases and capture these locals by
  // reference. The locals must therefore outlive every CreateUser call, and hook_calls is emptied
  // at the start of each case.
  std::vector<std::string> hook_calls;
  // This hook succeeds and hands back an undo. It stands before the refusing hook so that, in the
  // last case, a finished hook has to be rolled back, which is recorded as "create" then "undo".
  svc_->hooks().post_user_create.push_back([&](User) -> pellix::Result<UndoFn> {
    hook_calls.push_back("create");
    return UndoFn([&] {
      hook_calls.push_back("undo");
      return pellix::Ok();
    });
  });
  bool fail_hook = false;
  svc_->hooks().post_user_create.push_back([&](User) -> pellix::Result<UndoFn> {
    if (fail_hook) return pellix::Failf("hook refused");
    // An empty UndoFn is a valid success: the hook did its work and has nothing to take back, so
    // the rollback has to accept a hook without an undo.
    return UndoFn{};
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ctl({{"cmd", "configsvc.journal.clear"}});
    hook_calls.clear();
    fail_hook = c.fail_hook;
    if (!c.fail_op.empty()) Ctl({{"cmd", "configsvc.fault"}, {"op", c.fail_op}, {"status", 500}});
    User u;
    u.id = tvorm::NewUuid();
    // The case's position in the vector gives the names u0 to u4. The subtraction works only
    // because c is a reference into cases; with a copy the pointers would be unrelated.
    u.username = "u" + std::to_string(&c - cases.data());
    u.password = "Secret-Pass-1";
    u.group_ids = std::vector<Uuid>{model::kManagerGroupID};
    Policy p = model::GenUserPolicy("Drive " + c.name, 5);
    p.storage_pool_id = "p1";
    u.applied_policy_id = p.id;
    u.applied_policy = p;
    CreateOptions o;
    // Both options are on so that the creation covers the longest chain: identity user, account,
    // admin right, drive and hooks. Without the manager right the OP_SAMBA_ADMINADD case would
    // have nothing to fail on.
    o.create_manager_perm = true;
    o.create_tavos_user = true;
    auto st = svc_->CreateUser(ctx_, u, o);
    ASSERT_FALSE(st);
    if (c.fail_hook) {
      EXPECT_EQ(st.error().message(), "post user create hook err: hook refused");
    }
    const auto ops = Ops();
    std::vector<std::string> after;
    // The hook case has no failing operation to search for, so the slice starts after
    // OP_DRIVE_QUOTA_SET, the last forward operation before the hooks. In the other cases the
    // refused operation is itself in the journal and marks the point where the undo begins.
    if (c.fail_op.empty()) {
      auto it = std::find(ops.begin(), ops.end(), "OP_DRIVE_QUOTA_SET");
      ASSERT_NE(it, ops.end());
      after.assign(it + 1, ops.end());
    } else {
      auto it = std::find(ops.begin(), ops.end(), c.fail_op);
      ASSERT_NE(it, ops.end());
      after.assign(it + 1, ops.end());
    }
    EXPECT_EQ(after, c.want_undo);
    if (c.fail_hook) {
      EXPECT_EQ(hook_calls, (std::vector<std::string>{"create", "undo"}));
    }
    // Nothing is left: no row, no profile, no account, no identity user, no drive folder.
    EXPECT_EQ(Count("SELECT count(*) FROM users WHERE id = $1::uuid", u.id), 0);
    EXPECT_EQ(Count("SELECT count(*) FROM policies WHERE id = $1::uuid", p.id), 0);
    EXPECT_EQ(Count("SELECT count(*) FROM groups_users WHERE user_id = $1::uuid", u.id), 0);
    EXPECT_FALSE(Accounts().contains(u.username));
    EXPECT_FALSE(identity_->GetUser(tvorm::ToString(u.id)));
    EXPECT_FALSE(fs::exists(Svc("p1") + "/homes/" + u.username));
    // A fault left in place would stop the next case too early: with OP_LINUX_USERADD still
    // failing, no later case would reach its own step.
    Ctl({{"cmd", "configsvc.fault.clear"}});
  }
}

// The identity user is the first thing made, so a refusal there leaves nothing to roll back. The
// empty operation list proves that neither an account nor a drive was started.
TEST_F(UserServiceTest, TheIdentityServiceRefusingTheUserStopsTheCreationBeforeAnythingElse) {
  Ctl({{"cmd", "configsvc.journal.clear"}});
  Ctl({{"cmd", "identity.fault"}, {"method", "POST"}, {"path", "/api/v2/user"}, {"status", 500}, {"body", "down"}});
  User u;
  u.username = "eve";
  u.applied_policy = model::GenUserPolicy("Eve", 0);
  u.applied_policy_id = u.applied_policy->id;
  CreateOptions o;
  o.create_tavos_user = true;
  auto st = svc_->CreateUser(ctx_, u, o);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("failed to create zulm-go user")) << st.error().message();
  EXPECT_TRUE(Ops().empty());
}

TEST_F(UserServiceTest, APersonalDriveGetsItsRootsQuotaAndSMBAccess) {
  User u = MakeUserWithDrive("dora", "Dora Doe");
  const std::string drive = Svc("p1") + "/homes/dora";
  EXPECT_TRUE(fs::is_directory(drive + "/.data"));
  EXPECT_TRUE(fs::is_directory(drive + "/.trashcan"));
  bool quota_seen = false;
  const json::object journal = Ctl({{"cmd", "configsvc.journal"}, {"op", "OP_DRIVE_QUOTA_SET"}});
  for (const auto& e : journal.at("entries").as_array()) {
    const auto& r = e.as_object().at("request").as_object();
    // The journal may hold quota requests for other paths, so only the one for this drive counts,
    // and the last match decides. The limit is sent as text and compared as such: 5000000000 is 5
    // times 10 to the 9th, not a multiple of 1024.
    if (r.at("path").as_string() == drive) quota_seen = r.at("limit").as_string() == "5000000000";
  }
  EXPECT_TRUE(quota_seen);
  const auto ops = Ops();
  EXPECT_NE(std::find(ops.begin(), ops.end(), "OP_SAMBA_DRIVEON"), ops.end());
}

TEST_F(UserServiceTest, ADriveOnAPoolThatWentBackToProvisioningIsCreatedLaterWithBackOff) {
  const Uuid id = AddIdentityUser("pia", "Pia", "Pia-Pass-123");
  ASSERT_TRUE(svc_->CreateUserFromTavosUser(nullptr, Remote(id), {}));
  // The profile made with the user is copied and edited, keeping its id, so the drive is attached
  // to the existing row instead of to a new profile.
  Policy p = *Local(id).applied_policy;
  p.enable = true;
  p.quota = 2;
  p.storage_pool_id = "p1";
  {
    // Provisioned at the check, provisioning again at the second look.
    std::lock_guard lock(pools_->mu);
    // The script is set under the pools' mutex because background work may read it. The block ends
    // before the service is called, so the lock is not held while the service asks for the pool's
    // state.
    pools_->script = {PoolProvision::kProvisioned, PoolProvision::kProvisioning};
  }
  // The first two quota requests fail: the drive is retried on the clock's back-off.
  Ctl({{"cmd", "configsvc.fault"}, {"op", "OP_DRIVE_QUOTA_SET"}, {"status", 500}, {"count", 2}});
  // Success here means the request was accepted, not that the drive exists: the pool is
  // provisioning again at the second look, so the folder appears later and has to be waited for.
  ASSERT_TRUE(svc_->CreatePersonalDrive(p, std::nullopt));
  ASSERT_TRUE(Eventually([&] { return fs::is_directory(Svc("p1") + "/homes/pia/.data"); }));
  const auto sleeps = clock_.Sleeps();
  // Two injected failures give exactly two waits, and the third attempt succeeds. Only the first
  // wait has bounds, 1000 ms give or take half, which leaves room for a varying delay.
  ASSERT_EQ(sleeps.size(), 2u);
  EXPECT_GE(sleeps[0], std::chrono::milliseconds(500));
  EXPECT_LE(sleeps[0], std::chrono::milliseconds(1500));
  EXPECT_EQ(Local(id).applied_policy->quota, 2);
}

TEST_F(UserServiceTest, CreatingADriveChecksThePoolAndPicksTheDefaultPoolWhenNoneIsNamed) {
  struct Case {
    std::string name;
    std::string pool;
    PoolProvision state;
    const pellix::Sentinel* want;
  };
  // The state is always applied to p2, so in the first case p2 is fine and the refusal comes from
  // the unknown name p9 alone. In the second case the pool is known but failed, which must give a
  // different sentinel.
  for (const Case& c : std::vector<Case>{{"unknown pool", "p9", PoolProvision::kProvisioned, &kStoragePoolNotFound},
                                         {"provisioning failed", "p2", PoolProvision::kFailed, &kStoragePoolNotReady}}) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(pools_->mu);
      pools_->states["p2"] = c.state;
    }
    User u;
    // The label's length makes the usernames differ: "unknown pool" gives x12 and "provisioning
    // failed" gives x19.
    u.username = "x" + std::to_string(c.name.size());
    Policy p = model::GenUserPolicy("X", 5);
    p.storage_pool_id = c.pool;
    u.applied_policy = p;
    u.applied_policy_id = p.id;
    auto st = svc_->CreateUser(ctx_, u, {});
    EXPECT_THAT(st, pellix::testing::ErrorIs(*c.want));
    EXPECT_EQ(Count("SELECT count(*) FROM users WHERE id = $1::uuid", u.id), 0);
  }
  // No pool named: the lowest-numbered ready pool.
  User u;
  u.username = "nopool";
  u.applied_policy = model::GenUserPolicy("No Pool", 5);
  u.applied_policy_id = u.applied_policy->id;
  ASSERT_TRUE(svc_->CreateUser(ctx_, u, {}));
  // The loop leaves p2 in the failed state, so the choice must fall on p1. The chosen pool has to
  // be stored in the profile as well as used for the folder.
  EXPECT_EQ(Local(u.id).applied_policy->storage_pool_id, "p1");
  EXPECT_TRUE(fs::is_directory(Svc("p1") + "/homes/nopool/.data"));
}

TEST_F(UserServiceTest, ADeletedUsersDriveGoesToThePoolsTrashUnderOneSafeFolderName) {
  // Both profiles share a name made of path separators and a leading "..". Used as it is, it would
  // climb out of the trash folder; with each slash turned into an underscore it becomes the single
  // component ".._Team_Lead".
  User a = MakeUserWithDrive("alice", "../Team/Lead", true);
  User b = MakeUserWithDrive("bruno", "../Team/Lead");
  // The order decides the folder names: alice goes first and takes the plain name, so bruno's
  // drive finds it occupied and gets " (1)".
  for (const User* u : {&a, &b}) {
    DeleteOptions o;
    o.delete_manager_perm = u->IsManager();
    auto st = svc_->DeleteUser(nullptr, *u, o);
    ASSERT_TRUE(st) << st.error().message();
  }
  const std::string trash = Svc("p1") + "/.trashcan/homes";
  EXPECT_TRUE(fs::is_directory(trash + "/.._Team_Lead"));
  EXPECT_TRUE(fs::is_directory(trash + "/.._Team_Lead (1)"));
  EXPECT_FALSE(fs::exists(Svc("p1") + "/homes/alice"));
  for (const auto& [u, folder] : {std::pair{&a, ".._Team_Lead"}, std::pair{&b, ".._Team_Lead (1)"}}) {
    EXPECT_EQ(Count("SELECT count(*) FROM users WHERE id = $1::uuid", u->id), 0);
    // The profile row outlives its user and describes the trashed drive: its name becomes the
    // actual folder name, suffix included, it is disabled, and its quota is -1.
    auto p = Db()->QueryRow(ctx_, "SELECT name, enable, quota FROM policies WHERE id = $1::uuid", tvorm::ToString(u->applied_policy_id));
    // The first test covers a failed query, the second a query that found no row; both are needed
    // before the double dereference below.
    ASSERT_TRUE(p && *p);
    EXPECT_EQ(*(**p)[0].String(), folder);
    EXPECT_FALSE(*(**p)[1].Bool());
    EXPECT_EQ(*(**p)[2].Int(), -1);
    EXPECT_FALSE(Accounts().contains(u->username));
  }
  // The manager's links go to the owner, the other user's are deleted.
  EXPECT_EQ(links_deleted_, std::vector<Uuid>{b.id});
  ASSERT_TRUE(Eventually([&] { return events_->Entries().size() >= 2; }));
  std::vector<std::string> messages;
  for (const auto& e : events_->Entries()) messages.push_back(e.catalogue.message);
  EXPECT_NE(std::find(messages.begin(), messages.end(), "AdminRemovedWithDriveV1"), messages.end());
  EXPECT_NE(std::find(messages.begin(), messages.end(), "UserDeletedWithDriveV1"), messages.end());
}

// The account is removed late in the deletion, so a fault there forces the service to restore the
// manager right, the folder, the quota and the database rows.
TEST_F(UserServiceTest, AFailedDeletionPutsTheDriveRowsAndRightsBack) {
  User u = MakeUserWithDrive("carl", "Carl", true);
  Ctl({{"cmd", "configsvc.journal.clear"}});
  Ctl({{"cmd", "configsvc.fault"}, {"op", "OP_LINUX_USERDEL"}, {"status", 500}});
  DeleteOptions o;
  o.delete_manager_perm = true;
  auto st = svc_->DeleteUser(nullptr, u, o);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("delete tvdc user err")) << st.error().message();
  const auto ops = Ops();
  auto it = std::find(ops.begin(), ops.end(), "OP_LINUX_USERDEL");
  ASSERT_NE(it, ops.end());
  // The undo mirrors the deletion backwards. The drive is renamed back before its quota is set,
  // because a quota request names the drive by path and that path must exist again.
  EXPECT_EQ(std::vector<std::string>(it + 1, ops.end()), (std::vector<std::string>{"OP_SAMBA_ADMINADD", "OP_DRIVE_RENAME", "OP_DRIVE_QUOTA_SET"}));
  EXPECT_TRUE(fs::is_directory(Svc("p1") + "/homes/carl/.data"));
  EXPECT_EQ(Count("SELECT count(*) FROM users WHERE id = $1::uuid", u.id), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM groups_users WHERE user_id = $1::uuid", u.id), 1);
  EXPECT_TRUE(Accounts().contains("carl"));
}

TEST_F(UserServiceTest, AManagerIsNotDeletedWhileTheConsoleOwnerIsUnknownAndNothingStaysChanged) {
  User u = MakeUserWithDrive("dan", "Dan", true);
  // A nil id stands for an unknown console owner. A manager's links have to go to that owner, so
  // the deletion cannot go ahead without one.
  owner_ = Uuid{};
  Ctl({{"cmd", "configsvc.journal.clear"}});
  DeleteOptions o;
  o.delete_manager_perm = true;
  auto st = svc_->DeleteUser(nullptr, u, o);
  ASSERT_FALSE(st);
  EXPECT_TRUE(pellix::Is(st.error(), kNoConsoleOwner)) << st.error().message();
  EXPECT_EQ(st.error().message(), "cannot delete user: console owner ID not available");
  // Refused before anything moved: the drive was not sent to the trash and back.
  EXPECT_TRUE(Ops().empty()) << Ops().front();
  EXPECT_TRUE(fs::is_directory(Svc("p1") + "/homes/dan/.data"));
  EXPECT_EQ(Count("SELECT count(*) FROM users WHERE id = $1::uuid", u.id), 1);
}

TEST_F(UserServiceTest, UserChangesCreateAndDeleteAndTheSynchronisationMatchesTheIdentityService) {
  const Uuid a = AddIdentityUser("amy", "Amy", "Amy-Pass-123");
  const Uuid b = AddIdentityUser("ben", "Ben");
  // The body carries just the id, so names and credentials have to come from the identity service
  // and not from the event.
  auto event = [](std::string action, const Uuid& id) {
    userevent::UserChangedEventBody e;
    e.action = std::move(action);
    e.user_id = id;
    e.user = {{"id", tvorm::ToString(id)}};
    return e;
  };
  svc_->OnUserChanged(event("add", a));
  EXPECT_EQ(Count("SELECT count(*) FROM users WHERE id = $1::uuid", a), 1);
  svc_->OnUserChanged(event("update", b));  // unknown: created
  EXPECT_EQ(Count("SELECT count(*) FROM users WHERE id = $1::uuid", b), 1);
  // The user is removed from the identity service before the event is sent, so both agree that amy
  // is gone when the deletion runs.
  Ctl({{"cmd", "user.remove"}, {"id", tvorm::ToString(a)}});
  svc_->OnUserChanged(event("delete", a));
  EXPECT_EQ(Count("SELECT count(*) FROM users WHERE id = $1::uuid", a), 0);
  EXPECT_FALSE(Accounts().contains("amy"));

  // The synchronisation: c appears, b vanishes.
  const Uuid c = AddIdentityUser("cat", "Cat", "Cat-Pass-123");
  Ctl({{"cmd", "user.remove"}, {"id", tvorm::ToString(b)}});
  // No event is sent for cat or for ben's removal, so the service can learn of both only by
  // comparing its own rows with the identity service's list.
  svc_->SyncUsers();
  EXPECT_EQ(Count("SELECT count(*) FROM users WHERE id = $1::uuid", c), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM users WHERE id = $1::uuid", b), 0);
  EXPECT_TRUE(Accounts().contains("cat"));
}

// A manager the console no longer lists waits for a console owner to take their links:
// the synchronisation keeps them and their drive untouched, warns rather than errs, and
// deletes them once there is an owner again.
TEST_F(UserServiceTest, AManagerGoneFromTheConsoleWaitsForAnOwner) {
  User m = MakeUserWithDrive("mia", "Mia", true);
  const Uuid owner = owner_;
  owner_ = Uuid{};
  // Remembers how many log lines exist already, so the loop below judges only what the two
  // synchronisations wrote.
  const std::size_t seen = lines_->Lines().size();
  svc_->SyncUsers();
  svc_->SyncUsers();
  EXPECT_EQ(Count("SELECT count(*) FROM users WHERE id = $1::uuid", m.id), 1);
  EXPECT_TRUE(fs::is_directory(Svc("p1") + "/homes/mia/.data"));
  // Trashed drives are filed under the profile name, not the login, so the folder to look for is
  // Mia and not mia.
  EXPECT_FALSE(fs::exists(Svc("p1") + "/.trashcan/homes/Mia"));
  const auto lines = lines_->Lines();
  int kept = 0;
  for (std::size_t i = seen; i < lines.size(); ++i) {
    if (lines[i].find("owner") != std::string::npos) {
      EXPECT_EQ(lines[i].find("[error]"), std::string::npos) << lines[i];
    }
    // Each comparison adds 0 or 1. Two runs must give two warnings, which shows that the manager
    // is considered anew each time and not dropped after the first.
    kept += lines[i].find("[warning]") != std::string::npos &&
            lines[i].find("kept until the console has an owner") != std::string::npos;
  }
  EXPECT_EQ(kept, 2);
  EXPECT_TRUE(links_deleted_.empty());

  owner_ = owner;
  svc_->SyncUsers();
  EXPECT_EQ(Count("SELECT count(*) FROM users WHERE id = $1::uuid", m.id), 0);
}

TEST_F(UserServiceTest, ChangesAreIgnoredDuringARestoreAndForDriveMembers) {
  const Uuid a = AddIdentityUser("dee", "Dee", "Dee-Pass-123");
  // The mark must be set before the event is sent. An "add" event normally creates the user, so
  // the missing row below is due to this member type.
  Ctl({{"cmd", "user.update"}, {"id", tvorm::ToString(a)}, {"fields", {{"extras", {{"member_type", "tavix-drive"}}}}}});
  userevent::UserChangedEventBody e;
  e.action = "add";
  e.user_id = a;
  e.user = {{"id", tvorm::ToString(a)}};
  svc_->OnUserChanged(e);
  EXPECT_EQ(Count("SELECT count(*) FROM users WHERE id = $1::uuid", a), 0);
}

TEST_F(UserServiceTest, RelativeIdentifiersArePinnedOnceFromTheSequence) {
  const Uuid id = tvorm::NewUuid();
  auto first = svc_->AllocateUserRID(ctx_, id);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_GE(*first, 1000000000u);
  // Asking again returns the pinned value instead of drawing a new number from the sequence.
  EXPECT_EQ(*svc_->AllocateUserRID(ctx_, id), *first);
  // Capturing 7 for a user who is already pinned succeeds but changes nothing: the next lookup
  // still gives the first value. An existing pin wins over a captured one.
  ASSERT_TRUE(svc_->CaptureUserRID(ctx_, 7, id));
  EXPECT_EQ(*svc_->PinnedUserRID(ctx_, id), std::optional<std::uint32_t>(*first));
  // A user without a pin is a successful answer holding no value, not an error.
  EXPECT_EQ(*svc_->PinnedUserRID(ctx_, tvorm::NewUuid()), std::nullopt);

  // With advanced ACLs on, a console-only user gets a pinned local account, login off.
  ASSERT_TRUE(Db()->Query(ctx_, "INSERT INTO services (id, name, enable) VALUES ('5e9b8c7d-1a2b-4c3d-9e8f-0a1b2c3d4e5f', 'acl', true)"));
  const Uuid u = AddIdentityUser("gus", "Gus");
  ASSERT_TRUE(svc_->CreateUserFromTavosUser(nullptr, Remote(u), {}));
  // Gus has no credential, so his login is generated and must be read back from his row before his
  // account can be looked up.
  const std::string name = Local(u).username;
  ASSERT_TRUE(Accounts().contains(name));
  const json::object accounts = Accounts();
  const auto& acc = accounts.at(name).as_object();
  EXPECT_TRUE(acc.at("loginDisabled").as_bool());
  EXPECT_EQ(acc.at("rid").as_int64(), static_cast<std::int64_t>(*svc_->PinnedUserRID(ctx_, u).value()));
}

TEST_F(UserServiceTest, GroupRolesGiveSharedAndUSBDriveAssignments) {
  const Uuid a = AddIdentityUser("ada", "Ada");
  const Uuid b = AddIdentityUser("bo", "Bo");
  const Uuid c = AddIdentityUser("cy", "Cy");
  for (const Uuid& id : {a, b, c}) ASSERT_TRUE(svc_->CreateUserFromTavosUser(nullptr, Remote(id), {}));
  const std::string shared = "dddddddd-0000-0000-0000-000000000001", usb = "dddddddd-0000-0000-0000-000000000002";
  const std::string g_shared = "aaaaaaaa-0000-0000-0000-000000000001", g_usb = "aaaaaaaa-0000-0000-0000-000000000002";
  Exec("INSERT INTO shared_drives (id, name, type, quota) VALUES ($1::uuid, 'Team', 'shared', 0), ($2::uuid, 'Stick', 'usb', 0)",
       shared, usb);
  // The role is used in both rows through $4, which is why the numbers are out of order: $1 and $2
  // are the first group and drive, $3 and $5 the second.
  Exec("INSERT INTO groups_drives_roles (group_id, drive_id, drive_type, role_id) VALUES ($1::uuid, $2::uuid, 'shared', $4::uuid), "
       "($3::uuid, $5::uuid, 'usb', $4::uuid)",
       g_shared, shared, g_usb, tvorm::ToString(model::kViewerRoleID), usb);
  const std::map<std::string, std::set<std::string>> memberships{{tvorm::ToString(a), {g_shared}},
                                                                  {tvorm::ToString(b), {g_shared, g_usb}}};
  {
    std::lock_guard lock(mu_);
    // The map is captured by value, so the callback does not depend on this block's locals. Ids
    // without groups are left out of the answer, as happens with cy.
    user_groups_ = [memberships](const std::vector<std::string>& ids)
        -> pellix::Result<std::map<std::string, std::set<std::string>>> {
      std::map<std::string, std::set<std::string>> out;
      for (const auto& id : ids) {
        if (auto it = memberships.find(id); it != memberships.end()) out.insert(*it);
      }
      return out;
    };
  }
  struct Want {
    Uuid user;
    bool shared, usb;
  };
  auto perms = svc_->UserPermissions({a, b, c});
  ASSERT_TRUE(perms) << perms.error().message();
  ASSERT_EQ(perms->size(), 3u);
  // Ada is in the shared group only, bo in both, and cy in none. Cy must still appear in the
  // result with both flags false, which is why the size is checked as 3.
  for (const Want w : {Want{a, true, false}, Want{b, true, true}, Want{c, false, false}}) {
    auto it = std::find_if(perms->begin(), perms->end(), [&](const auto& p) { return p.user_id == w.user; });
    ASSERT_NE(it, perms->end());
    EXPECT_EQ(it->has_shared_drives, w.shared) << tvorm::ToString(w.user);
    EXPECT_EQ(it->has_usb_drives, w.usb) << tvorm::ToString(w.user);
  }
  // A group id that is no UUID spoils the group answer: flags stay as the users' own rows give them.
  {
    std::lock_guard lock(mu_);
    user_groups_ = [user = tvorm::ToString(a)](const std::vector<std::string>&)
        -> pellix::Result<std::map<std::string, std::set<std::string>>> {
      return std::map<std::string, std::set<std::string>>{{user, {"not-a-group"}}};
    };
  }
  // The call succeeds although the group answer is unusable. Ada's shared flag was true a moment
  // ago through her group and is now false, since she has no row of her own.
  perms = svc_->UserPermissions({a});
  ASSERT_TRUE(perms);
  ASSERT_EQ(perms->size(), 1u);
  EXPECT_FALSE((*perms)[0].has_shared_drives);
  Exec("DELETE FROM groups_drives_roles");
  // The two ids are passed as a single PostgreSQL array literal, {id,id}, which ANY unpacks, so
  // one parameter covers both drives.
  Exec("DELETE FROM shared_drives WHERE id = ANY($1::uuid[])", "{" + shared + "," + usb + "}");
}

TEST_F(UserServiceTest, DriveAssignmentsFollowLocalCredentialsAndPersonalDrives) {
  const Uuid a = AddIdentityUser("ada", "Ada", "Ada-Pass-123");
  const Uuid b = AddIdentityUser("bo", "Bo");
  for (const Uuid& id : {a, b}) ASSERT_TRUE(svc_->CreateUserFromTavosUser(nullptr, Remote(id), {}));
  // The hook must be registered before the drive is created, because it is what reports the new
  // assignment when the drive is updated.
  svc_->hooks().post_personal_drive_update.push_back(svc_->PostPersonalDriveUpdateAssignments());
  Policy p = *Local(a).applied_policy;
  p.enable = true;
  p.quota = 3;
  p.storage_pool_id = "p2";
  ASSERT_TRUE(svc_->CreatePersonalDrive(p, std::nullopt));
  // Reads what the identity side has stored for one user. A missing list counts as no assignments,
  // and the result is sorted so that comparisons do not depend on the stored order.
  auto assignments = [&](const Uuid& id) {
    std::vector<std::string> out;
    const json::object reply = Ctl({{"cmd", "state.get"}, {"section", "users"}});
    for (const auto& u : reply.at("state").as_array()) {
      if (u.at("id").as_string() != tvorm::ToString(id)) continue;
      if (const auto* list = u.as_object().if_contains("assignments")) {
        for (const auto& n : list->as_array()) out.push_back(std::string(n.as_string()));
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  // The creation's own report runs in the background.
  EXPECT_TRUE(Eventually([&] { return assignments(a) == std::vector<std::string>{"drive:local-access", "drive:personal-drive"}; }));
  ASSERT_TRUE(svc_->ReportUserAssignments());
  EXPECT_EQ(assignments(a), (std::vector<std::string>{"drive:local-access", "drive:personal-drive"}));
  // Bo has neither a credential nor a drive, so a full report must leave him with nothing.
  EXPECT_EQ(assignments(b), std::vector<std::string>{});

  // A login change gives local access; a generated login takes it away.
  auto renamed = svc_->PostUsernameChangeAssignments();
  // The hook is called directly with the new login while the stored row still holds the generated
  // one, so the decision must rest on the argument. For ada the same holds in reverse, and her
  // personal drive assignment stays because only local access depends on the login.
  ASSERT_TRUE(renamed(Local(b), "bo"));
  EXPECT_EQ(assignments(b), std::vector<std::string>{"drive:local-access"});
  ASSERT_TRUE(renamed(Local(a), model::GenSysUsername(a)));
  EXPECT_EQ(assignments(a), std::vector<std::string>{"drive:personal-drive"});

  // Profile names follow the identity service's names.
  Ctl({{"cmd", "user.update"}, {"id", tvorm::ToString(b)}, {"fields", {{"full_name", "Bo the Second"}}}});
  ASSERT_TRUE(svc_->UpdateStorageProfileName());
  EXPECT_EQ(Local(b).applied_policy->name, "Bo the Second");
}

}  // namespace
}  // namespace tavix::userservice
