// Known users changing: the update from the identity service, local credentials added
// and removed (with every failing step undone), manager role and status changes.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <map>
#include <set>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/userservice/fixture_test.h"
#include "internal/userservice/repair.h"
#include "internal/userservice/userservice.h"
#include "pellix/testing/eventually.h"
#include "pkg/tvorm/orm.h"

namespace tavix::userservice {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
using pellix::testing::Eventually;

// Helpers for tests that change a known user. They prepare the identity side through control
// commands, then read the result back from the local row, the accounts of the configuration
// service and the drive folders on disk, since an update has to keep these in step.
class UserUpdateTest : public usertest::UserServiceTest {
 protected:
  // A personal drive of quota 5 on p1 that no user has (a removed user's).
  Policy AddOwnerlessDrive(const std::string& name) {
    // The policy goes straight into its table and no users row points at it, which is what makes
    // the drive ownerless. The checks here are EXPECT because gtest's ASSERT macros return without
    // a value and so can't stand in a function that returns one.
    Policy p = model::GenUserPolicy(name, 5);
    p.type = std::string(model::kPolicyTypePersonal);
    p.storage_pool_id = "p1";
    auto conn = Db()->Acquire(ctx_);
    EXPECT_TRUE(conn);
    if (conn) {
      EXPECT_TRUE(tvorm::Insert(*conn, model::PolicyTable(), p));
    }
    return p;
  }
  // The event's user record holds nothing but the id. New names, scopes or credentials that a test
  // sees applied after such an event therefore came from the identity service's own record, not
  // from the event.
  userevent::UserChangedEventBody Event(const Uuid& id) {
    userevent::UserChangedEventBody e;
    e.action = "update";
    e.user_id = id;
    e.user = {{"id", tvorm::ToString(id)}};
    return e;
  }
  // Changes the identity side only. The local row keeps its old values until a test passes an
  // event or the fetched record to the service, so a call to this alone must not be expected to
  // show up in Local().
  void SetIdentity(const Uuid& id, json::object fields) {
    Ctl({{"cmd", "user.update"}, {"id", tvorm::ToString(id)}, {"fields", std::move(fields)}});
  }
  // A console-only user (no credential) with a personal drive of quota 5 on p1.
  User ConsoleOnlyUserWithDrive(const std::string& username, bool admin = false) {
    // The empty credential makes the user console-only, so the local row gets a generated user
    // name instead of the given one. Tests that need the given name on disk or in the accounts
    // must add a credential first.
    const Uuid id = AddIdentityUser(username, "Name" + username, "", admin);
    SetIdentity(id, {{"status", "active"}});
    EXPECT_TRUE(svc_->CreateUserFromTavosUser(nullptr, Remote(id), {}));
    // Creation has already given the user a policy. It is copied, enabled and given its quota and
    // pool here, because CreatePersonalDrive takes the whole policy as it should become.
    Policy p = *Local(id).applied_policy;
    p.enable = true;
    p.quota = 5;
    p.storage_pool_id = "p1";
    EXPECT_TRUE(svc_->CreatePersonalDrive(p, std::nullopt));
    // Read again after the drive was made, so the caller gets the row and its applied policy as
    // stored and not as they were before the quota was set.
    return Local(id);
  }
  // A missing account comes back as an empty object, so callers can look up keys without a check
  // of their own, and can test for absence with empty().
  json::object Account(const std::string& name) {
    // The whole answer is kept in a local because the pointer below points into it; calling
    // if_contains on the temporary would leave that pointer dangling.
    const json::object all = Accounts();
    const auto* a = all.if_contains(name);
    return a != nullptr && a->is_object() ? a->as_object() : json::object();
  }
  // False stands for three cases: no such account, no such key, or the key set to false. An
  // EXPECT_FALSE on this doesn't prove that the account exists; an EXPECT_TRUE does.
  bool Flag(const std::string& name, std::string_view key) {
    const json::object a = Account(name);
    const auto* v = a.if_contains(key);
    return v != nullptr && v->is_bool() && v->as_bool();
  }
  // Returns the number of rows and not a yes or no, so a role that was added twice would show as 2
  // where the tests expect 1.
  std::int64_t ManagerRows(const Uuid& id) {
    return Count("SELECT count(*) FROM groups_users WHERE user_id = $1::uuid AND group_id = "
                 "'" + tvorm::ToString(model::kManagerGroupID) + "'::uuid",
                 id);
  }
  // Looks for the .data folder inside the home, so an empty home folder doesn't count as a drive.
  // Tests for absence check the home folder itself, which also catches a leftover without .data.
  bool Drive(const std::string& name) { return fs::is_directory(Svc("p1") + "/homes/" + name + "/.data"); }
  // Makes the database refuse one particular user name. The trigger compares the new row's name,
  // so a rename to this name fails while the undo, which writes the other name back, still passes.
  // The name is pasted into the SQL text and must not contain a quote.
  void FailUsernameWrite(const std::string& name) {
    ASSERT_TRUE(Db()->Query(ctx_,
                            "CREATE OR REPLACE FUNCTION refuse_name() RETURNS trigger AS $$ BEGIN "
                            "IF NEW.username = '" + name + "' THEN RAISE EXCEPTION 'refused'; END IF; RETURN NEW; END $$ "
                            "LANGUAGE plpgsql"));
    // Dropped first because the helper is called for more than one user in a test binary, and
    // creating a trigger that already exists on the table is an error in PostgreSQL.
    ASSERT_TRUE(Db()->Query(ctx_, "DROP TRIGGER IF EXISTS refuse_name ON users"));
    ASSERT_TRUE(Db()->Query(ctx_, "CREATE TRIGGER refuse_name BEFORE UPDATE ON users FOR EACH ROW EXECUTE FUNCTION refuse_name()"));
  }
  // Removes the trigger and leaves the function behind, which does nothing without it. IF EXISTS
  // lets the loops below call this after each case, including those that installed no trigger.
  void AllowUsernameWrites() { ASSERT_TRUE(Db()->Query(ctx_, "DROP TRIGGER IF EXISTS refuse_name ON users")); }
  // Searches the captured lines for a piece of text. It doesn't tell when a line was written, so a
  // text that an earlier step of the same test also logs proves nothing about a later one.
  bool LogsMention(std::string_view text) {
    const auto lines = lines_->Lines();
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }
};

// The one pair of different statuses that counts as equal is local "pending" against "active", and
// only with the must-change flag. The flag alone isn't enough: "deactivated" to "active" with it
// set is still a change, and "unknown" equals itself.
TEST(UserStatusTest, AnActiveIdentityUserMatchesALocalPendingUserWhoMustChangeItsPassword) {
  struct Case {
    std::string old_status, new_status;
    bool must_change;
    bool equal;
  };
  const std::vector<Case> cases = {
      {"pending", "active", true, true},       {"pending", "active", false, false},
      {"active", "active", true, true},        {"deactivated", "active", true, false},
      {"pending", "pending", false, true},     {"active", "deactivated", false, false},
      {"active", "unknown", false, false},     {"unknown", "unknown", false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UserService::StatusesEqual(c.old_status, c.new_status, c.must_change), c.equal)
        << c.old_status << " -> " << c.new_status << " must change " << c.must_change;
  }
}

TEST_F(UserUpdateTest, AUserChangeArrivingWhileTheConsoleRestoresItsConfigurationIsLeftAlone) {
  // The stored name is the generated one at this point. The credential set next would make the
  // service rename the user to "ivy", so an unchanged name is the sign that the event was not
  // acted on.
  const User before = ConsoleOnlyUserWithDrive("ivy");
  SetIdentity(before.id, {{"credential", "Ivy-Pass-123"}});
  // A configuration restore runs: the change waits for the synchronisation after it.
  restore_state_ = kBackupRestoreInProgress;
  svc_->OnUserChanged(Event(before.id));
  EXPECT_EQ(Local(before.id).username, before.username);
  // Completed: the next change is taken.
  restore_state_ = 2;
  svc_->OnUserChanged(Event(before.id));
  EXPECT_EQ(Local(before.id).username, "ivy");
}

// Follows one user through the whole circle: promoted by an event, the same event repeated, an
// event during an outage, then demoted. The parts build on each other's state, so they can't be
// reordered or run alone.
TEST_F(UserUpdateTest, ACredentialAndTheManagerScopeTurnAConsoleOnlyUserIntoALocalManager) {
  const User before = ConsoleOnlyUserWithDrive("eve");
  ASSERT_TRUE(model::IsSysGenUsername(before.username));
  ASSERT_TRUE(Drive(before.username));

  SetIdentity(before.id, {{"credential", "Eve-Pass-123"}, {"scopes", json::array{"manage:controller:drive"}}});
  // Emptied after the setup, so that Ops() lists what the event caused and not the operations of
  // creating the user and the drive.
  Ctl({{"cmd", "configsvc.journal.clear"}});
  svc_->OnUserChanged(Event(before.id));

  const User after = Local(before.id);
  EXPECT_EQ(after.username, "eve");
  EXPECT_TRUE(Drive("eve"));
  // Together with the check above this shows that the folder was moved and not copied: the new
  // name has it and the generated name has nothing left.
  EXPECT_FALSE(fs::exists(Svc("p1") + "/homes/" + before.username));
  EXPECT_EQ(ManagerRows(before.id), 1);
  EXPECT_TRUE(Flag("eve", "admin"));
  EXPECT_FALSE(Accounts().contains(before.username));
  const auto ops = Ops();
  // Only the presence of these operations is checked. Their order, and others that may run between
  // them, are left open.
  for (const char* op : {"OP_DRIVE_RENAME", "OP_QX_USER_COMPLETE", "OP_SAMBA_ADMINADD"}) {
    EXPECT_NE(std::find(ops.begin(), ops.end(), op), ops.end()) << op;
  }

  // The same record again: the role is there, nothing is added twice; the password is
  // set again as on every update.
  Ctl({{"cmd", "configsvc.journal.clear"}});
  svc_->OnUserChanged(Event(before.id));
  EXPECT_EQ(ManagerRows(before.id), 1);
  // An exact comparison, unlike the search above: a second rename, account change or admin grant
  // would make the list longer and fail here.
  EXPECT_EQ(Ops(), std::vector<std::string>{"OP_LINUX_USERPASSWD"});

  // The identity service out of reach: the event's own record does not strip the role
  // or the credential.
  Ctl({{"cmd", "identity.fault"}, {"method", "GET"}, {"path", "/api/v2/user/" + tvorm::ToString(before.id)},
       {"status", 500}, {"body", "down"}});
  // With the GET failing, the service has only the event's bare record, which carries no scopes
  // and no credential. Reading these gaps as "removed" would demote the user during an outage, so
  // name and role must stay as they are.
  svc_->OnUserChanged(Event(before.id));
  Ctl({{"cmd", "identity.reset"}});
  EXPECT_EQ(Local(before.id).username, "eve");
  EXPECT_EQ(ManagerRows(before.id), 1);

  // Losing the scope and the user name: no manager, no local credential.
  SetIdentity(before.id, {{"scopes", json::array{}}, {"username", ""}, {"credential", ""}});
  // The fault has been reset by now, so the empty fields come from the identity service itself and
  // do count as a removal, in contrast to the event before.
  svc_->OnUserChanged(Event(before.id));
  const User back = Local(before.id);
  // The generated name is the same one as before the promotion, so the drive returns to its first
  // folder name.
  EXPECT_EQ(back.username, before.username);
  EXPECT_EQ(ManagerRows(before.id), 0);
  // Counts the user's rows for all groups, so the role must not have been replaced by membership
  // in another group.
  EXPECT_EQ(Count("SELECT count(*) FROM groups_users WHERE user_id = $1::uuid", before.id), 0);
  EXPECT_TRUE(Drive(before.username));
  EXPECT_FALSE(fs::exists(Svc("p1") + "/homes/eve"));
  EXPECT_FALSE(Flag("eve", "admin"));

  // The alarm defaults were patched for the two role changes only.
  svc_->Stop();
  // Two entries with this user's id: one for gaining the role and one for losing it. The repeated
  // event and the one during the outage must add none. The list is read after Stop(), when the
  // service is no longer working on events.
  EXPECT_EQ(AlarmPatches(), std::vector<std::string>(2, tvorm::ToString(before.id)));

  // No password reached a log line or an event.
  EXPECT_FALSE(LogsMention("Eve-Pass-123"));
  // Only entries that carry a legacy event have the data that is searched here; the others are
  // passed over.
  for (const auto& e : events_->Entries()) {
    if (e.legacy) {
      EXPECT_EQ(json::serialize(e.legacy->data).find("Eve-Pass-123"), std::string::npos);
    }
  }
}

// Each case breaks one step of AddLocalCred and then expects the state from before the call,
// whichever steps had already succeeded. A new step in that method needs its own undo and a row in
// this table.
TEST_F(UserUpdateTest, AFailedStepOfAddingALocalCredentialRestoresNameFolderAndAccounts) {
  struct Case {
    std::string name;
    // Empty means that the configuration service works normally and the failure comes from the
    // database instead.
    std::string fail_op;       // configuration-service operation made to fail
    bool fail_db = false;      // the row refuses the new name
    std::string want_prefix;
  };
  const std::vector<Case> cases = {
      {"drive folder", "OP_DRIVE_RENAME", false, "rename user drive err"},
      {"row", "", true, "update username err"},
      {"account", "OP_QX_USER_COMPLETE", false, "tvdc transform qx user to local user err"},
      {"admin right", "OP_SAMBA_ADMINADD", false, "create samba admin err"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The name comes from the position in the table, add0 to add3, so a user left by one case
    // can't collide with the next. This needs c to be a reference into the vector; with a copy the
    // pointer subtraction would be meaningless.
    const std::string name = "add" + std::to_string(&c - cases.data());
    // Created as a manager, because the case that fails OP_SAMBA_ADMINADD needs a user who is to
    // get the admin right.
    User u = ConsoleOnlyUserWithDrive(name, true);
    ASSERT_TRUE(u.IsManager());
    const std::string sys = u.username;
    if (c.fail_db) FailUsernameWrite(name);
    if (!c.fail_op.empty()) Ctl({{"cmd", "configsvc.fault"}, {"op", c.fail_op}, {"status", 500}});
    auto st = svc_->AddLocalCred(u, name, "Add-Pass-123");
    // The fault and the trigger are removed before the first ASSERT. A failed ASSERT leaves the
    // test at once, and the next case's setup needs working renames and account operations.
    Ctl({{"cmd", "configsvc.fault.clear"}});
    AllowUsernameWrites();
    ASSERT_FALSE(st);
    // The prefix ties the error to the step that was meant to fail. Without it a case could pass
    // because the call broke somewhere else and had little to undo.
    EXPECT_TRUE(st.error().message().starts_with(c.want_prefix)) << st.error().message();
    // The caller's object is checked as well as the stored row: AddLocalCred changes u on the way,
    // so the undo has to put the old name back in both.
    EXPECT_EQ(u.username, sys);
    EXPECT_EQ(Local(u.id).username, sys);
    EXPECT_TRUE(Drive(sys));
    EXPECT_FALSE(fs::exists(Svc("p1") + "/homes/" + name));
    EXPECT_FALSE(Flag(name, "admin"));
  }
}

// The mirror of the test above. The state to return to is now the local one: user name, folder
// under that name and admin right all present.
TEST_F(UserUpdateTest, AFailedStepOfRemovingALocalCredentialRestoresNameFolderAndAdminRight) {
  struct Case {
    std::string name;
    std::string fail_op;
    bool fail_db = false;
    std::string want_prefix;
  };
  const std::vector<Case> cases = {
      {"drive folder", "OP_DRIVE_RENAME", false, "rename user drive err"},
      {"row", "", true, "update username err"},
      {"admin right", "OP_SAMBA_ADMINDEL", false, "delete samba admin err"},
      {"account", "OP_QX_USER_ROLLBACK", false, "rollback to qx user err"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "rem" + std::to_string(&c - cases.data());
    User u = ConsoleOnlyUserWithDrive(name, true);
    // The removal needs something to remove, so the credential is first added without a fault, and
    // the two checks after it make sure that the starting point is really a local manager.
    ASSERT_TRUE(svc_->AddLocalCred(u, name, "Rem-Pass-123"));
    ASSERT_EQ(u.username, name);
    ASSERT_TRUE(Flag(name, "admin"));
    // Taken from the id, because u.username already holds the user name here. It is the name that
    // the removal tries to write, so it is also the one the trigger has to refuse.
    const std::string sys = model::GenSysUsername(u.id);
    if (c.fail_db) FailUsernameWrite(sys);
    if (!c.fail_op.empty()) Ctl({{"cmd", "configsvc.fault"}, {"op", c.fail_op}, {"status", 500}});
    auto st = svc_->RemoveLocalCred(u, false);
    Ctl({{"cmd", "configsvc.fault.clear"}});
    AllowUsernameWrites();
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message().starts_with(c.want_prefix)) << st.error().message();
    EXPECT_EQ(u.username, name);
    // The undo writes the user name back into the row. In the "row" case the trigger is aimed at
    // the generated name, so it can't stand in the way of that.
    EXPECT_EQ(Local(u.id).username, name);
    EXPECT_TRUE(Drive(name));
    EXPECT_FALSE(fs::exists(Svc("p1") + "/homes/" + sys));
    EXPECT_TRUE(Flag(name, "admin"));
  }
}

// The SMB switch must follow the identity status in both directions, and each direction must
// report one event, in the order in which they happened.
TEST_F(UserUpdateTest, SuspendingAndReenablingSwitchesSMBAccessAndReportsEvents) {
  const Uuid id = AddIdentityUser("sue", "Sue", "Sue-Pass-123");
  SetIdentity(id, {{"status", "active"}});
  ASSERT_TRUE(svc_->CreateUserFromTavosUser(nullptr, Remote(id), {}));
  ASSERT_TRUE(Flag("sue", "samba"));

  SetIdentity(id, {{"status", "deactivated"}});
  svc_->OnUserChanged(Event(id));
  EXPECT_EQ(Local(id).status, "deactivated");
  EXPECT_FALSE(Flag("sue", "samba"));

  SetIdentity(id, {{"status", "active"}});
  svc_->OnUserChanged(Event(id));
  EXPECT_EQ(Local(id).status, "active");
  EXPECT_TRUE(Flag("sue", "samba"));

  auto messages = [&] {
    std::vector<std::string> out;
    for (const auto& e : events_->Entries()) {
      // The event of creating the user belongs to the setup and is left out, so the wait below
      // counts only the two status changes.
      if (e.catalogue.message != "UserAddedV1") out.push_back(e.catalogue.message);
    }
    return out;
  };
  // Events may arrive after OnUserChanged has returned, so the test waits for the number first and
  // compares the order afterwards. The lambda reads the entries anew on each try.
  EXPECT_TRUE(Eventually([&] { return messages().size() == 2; }));
  EXPECT_EQ(messages(), (std::vector<std::string>{"UserDeactivatedV1", "UserReactivatedV1"}));
}

TEST_F(UserUpdateTest, StatusChangesRefuseUnknownAndUndoTheSMBSwitchWhenTheIdentityServiceFails) {
  const Uuid id = AddIdentityUser("ray", "Ray", "Ray-Pass-123");
  SetIdentity(id, {{"status", "active"}});
  ASSERT_TRUE(svc_->CreateUserFromTavosUser(nullptr, Remote(id), {}));
  Ctl({{"cmd", "configsvc.journal.clear"}});
  // An unknown status has to be refused before anything is switched. The empty journal after this
  // call is the proof, which is why it was cleared just before.
  auto st = svc_->UpdateUserStatus(nullptr, Local(id), "unknown");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "invalid user status");
  EXPECT_EQ(Ops(), std::vector<std::string>{});

  Ctl({{"cmd", "identity.fault"}, {"method", "PUT"}, {"path", "/api/v2/user/" + tvorm::ToString(id) + "/deactivate"},
       {"status", 500}, {"body", "down"}});
  StatusOptions o;
  // Makes the status change go to the identity service too, which is how the call meets the PUT
  // fault set above.
  o.update_tavos_user = true;
  st = svc_->UpdateUserStatus(nullptr, Local(id), "deactivated", o);
  Ctl({{"cmd", "identity.reset"}});
  ASSERT_FALSE(st);
  EXPECT_TRUE(Flag("ray", "samba"));
  EXPECT_EQ(Local(id).status, "active");
  // The order matters: SMB access was switched off first and on again after the identity service
  // refused. A list without the second entry would mean a user who is still active but locked out
  // of the shares.
  EXPECT_EQ(Ops(), (std::vector<std::string>{"OP_SAMBA_USEROFF", "OP_SAMBA_USERON"}));

  // Activating a user who must change its password stores "pending".
  ASSERT_TRUE(Db()->Query(ctx_, "UPDATE users SET must_change_password = true WHERE id = $1::uuid", tvorm::ToString(id)));
  // Deactivated first so that activating is a real change. With the must-change flag set,
  // "pending" and "active" count as equal, and a step from one to the other could be taken for no
  // change at all.
  ASSERT_TRUE(svc_->UpdateUserStatus(nullptr, Local(id), "deactivated"));
  ASSERT_TRUE(svc_->UpdateUserStatus(nullptr, Local(id), "active"));
  EXPECT_EQ(Local(id).status, "pending");
  // Although the stored status is "pending", the user was activated, so SMB access is on.
  EXPECT_TRUE(Flag("ray", "samba"));
}

// The console takes names of any length; the user's profile, named after the user,
// holds 128 characters. Creating and renaming such a user must not fail on it.
TEST_F(UserUpdateTest, AUserWithANameLongerThanAProfileNameHoldsIsMadeAndRenamed) {
  const std::string first(300, 'x');
  const Uuid id = AddIdentityUser("lin", first, "Lin-Pass-123");
  SetIdentity(id, {{"status", "active"}});
  ASSERT_TRUE(svc_->CreateUserFromTavosUser(nullptr, Remote(id), {}));
  User u = Local(id);
  ASSERT_TRUE(u.applied_policy);
  // The shown name is longer than 300 characters, so the first 128 are all 'x' and anything after
  // the first name is cut off.
  EXPECT_EQ(u.applied_policy->name, std::string(128, 'x'));

  // 70001 characters, far beyond the first case. The capital Y at the front shows that the cut
  // keeps the beginning: 1 + 127 characters make the 128 expected below.
  const std::string renamed = "Y" + std::string(70000, 'y');
  SetIdentity(id, {{"first_name", renamed}});
  ASSERT_TRUE(svc_->UpdateUserFromTavosUser(nullptr, u, Remote(id), false));
  EXPECT_EQ(Local(id).applied_policy->name, "Y" + std::string(127, 'y'));
}

// One failing step must not keep the later ones from running. Three steps are made to fail in a
// single update, and the profile's rename, which has no fault, must still be done.
TEST_F(UserUpdateTest, EveryUpdateStepRunsAndTheirFailuresAreJoined) {
  const Uuid id = AddIdentityUser("joe", "Joe", "Joe-Pass-123");
  SetIdentity(id, {{"status", "active"}});
  ASSERT_TRUE(svc_->CreateUserFromTavosUser(nullptr, Remote(id), {}));
  int hook_calls = 0;
  // The hook holds a reference to a counter on this test's stack, so it must not be called after
  // the test body has ended.
  svc_->hooks().post_user_update.push_back([&](User&) {
    ++hook_calls;
    return pellix::Status(pellix::Failf("hook refused"));
  });
  SetIdentity(id, {{"status", "strange"}, {"first_name", "Joey"}});
  Ctl({{"cmd", "configsvc.fault"}, {"op", "OP_LINUX_USERPASSWD"}, {"status", 500}});
  User u = Local(id);
  auto st = svc_->UpdateUserFromTavosUser(nullptr, u, Remote(id), false);
  ASSERT_FALSE(st);
  const std::string msg = st.error().message();
  // The parts are searched for one by one, so the test doesn't fix their order or the text that
  // joins them.
  for (const char* part : {"update user status err: invalid user status", "update user password err",
                           "post user update hook err: hook refused"}) {
    EXPECT_NE(msg.find(part), std::string::npos) << part << " in " << msg;
  }
  EXPECT_EQ(hook_calls, 1);
  EXPECT_EQ(Local(id).applied_policy->name, "Joey Doe");
}

// Two pure functions. RidFromSID takes the number after the last dash: 4294967295 is the largest
// 32-bit value and passes, one more gives nothing instead of wrapping to 0. An empty tail,
// trailing letters, a plus sign or a text that is no SID give nothing either.
TEST(UserSMBIdentityTest, RelativeIdentifiersAndDisplayNamesAreReadFromTheirTexts) {
  const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> sids = {
      {"S-1-5-21-1-2-3-1234", 1234},  {"S-1-5-21-1-2-3-4294967295", 4294967295u},
      {"S-1-5-21-1-2-3-4294967296", std::nullopt}, {"S-1-5-21-1-2-3-", std::nullopt},
      {"S-1-5-21-1-2-3-12x", std::nullopt},        {"1234", std::nullopt},
      {"S-1-5-21-1-2-3-+5", std::nullopt},
  };
  for (const auto& [sid, rid] : sids) EXPECT_EQ(UserService::RidFromSID(sid), rid) << sid;

  struct Name {
    std::string first, last, full, shown;
  };
  // First and last name win over the full name, as "Ann Lee" against "Other" shows, and one of
  // them alone gets no extra space. The full name is used only when both are empty, trimmed of
  // blanks and tabs, so a full name of one blank ends up empty.
  for (const auto& c : std::vector<Name>{{"Ann", "", "", "Ann"},
                                         {"", "Lee", "", "Lee"},
                                         {"Ann", "Lee", "Other", "Ann Lee"},
                                         {"", "", "  Ann Lee\t", "Ann Lee"},
                                         {"", "", " ", ""}}) {
    TavosUser t;
    t.first_name = c.first;
    t.last_name = c.last;
    t.full_name = c.full;
    EXPECT_EQ(UserService::DisplayName(t), c.shown) << c.first << "|" << c.last << "|" << c.full;
  }
}

// A long scenario in which the state is carried on: the feature is switched on after the first
// part and stays on, and later parts rely on the accounts and pinned identifiers that earlier ones
// left.
TEST_F(UserUpdateTest, WithAdvancedACLsTheUpdatePinsTheSMBIdentityAndSetsFullNames) {
  auto fullname = [&](const std::string& name) {
    const json::object a = Account(name);
    const auto* v = a.if_contains("fullname");
    return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string("<none>");
  };
  const Uuid liv = AddIdentityUser("liv", "Liv", "Liv-Pass-123");
  SetIdentity(liv, {{"status", "active"}});
  ASSERT_TRUE(svc_->CreateUserFromTavosUser(nullptr, Remote(liv), {}));
  const std::string liv_shadow = model::GenShadowUsername(liv);
  // The shadow account is made by hand here. Gus and Ida don't get one, and that is what brings up
  // the failures further down.
  ASSERT_TRUE(tvdc_->CreateQXUser(ctx_, liv_shadow));

  // Advanced ACLs off: neither the identifier nor the names are touched.
  User u = Local(liv);
  ASSERT_TRUE(svc_->UpdateUserFromTavosUser(nullptr, u, Remote(liv), false));
  // The star opens the call's result. What is compared is the optional inside it: the lookup
  // succeeded and there is no pin.
  EXPECT_EQ(*svc_->PinnedUserRID(ctx_, liv), std::nullopt);
  EXPECT_EQ(fullname("liv"), "<none>");

  // On: the account's current identifier is pinned, both accounts get their names.
  ASSERT_TRUE(Db()->Query(ctx_, "INSERT INTO services (id, name, enable) VALUES ('5e9b8c7d-1a2b-4c3d-9e8f-0a1b2c3d4e5f', 'acl', true)"));
  // For example, an account with uid 1001 has the identifier 1001 * 2 + 1000 = 3002. The pin must
  // record this existing value, since a new one would cut the account off from permissions stored
  // under the old identifier.
  const std::int64_t liv_rid = Account("liv").at("uid").as_int64() * 2 + 1000;  // the simulator's own identifier
  u = Local(liv);
  auto st = svc_->UpdateUserFromTavosUser(nullptr, u, Remote(liv), false);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(*svc_->PinnedUserRID(ctx_, liv), std::optional<std::uint32_t>(static_cast<std::uint32_t>(liv_rid)));
  EXPECT_EQ(fullname("liv"), "Liv Doe");
  EXPECT_EQ(fullname(liv_shadow), "Liv Doe (Endpoint)");
  EXPECT_TRUE(LogsMention(fmt::format("capturing existing rid {}", liv_rid)));

  // A console-only user whose account vanished gets it back with its pinned identifier,
  // login off; the missing shadow account is reported with the other step's failures.
  const Uuid gus = AddIdentityUser("gus", "Gus");
  SetIdentity(gus, {{"status", "active"}});
  ASSERT_TRUE(svc_->CreateUserFromTavosUser(nullptr, Remote(gus), {}));
  const std::string gus_name = Local(gus).username;
  const auto gus_rid = svc_->PinnedUserRID(ctx_, gus);
  // Checks two things: that the lookup worked and that it holds a value. The pin is there already
  // because the user was created with advanced ACLs on.
  ASSERT_TRUE(gus_rid && *gus_rid);
  // Only the account goes; the user's row and the pin stay. That leaves the service enough to
  // build the account again with the same identifier.
  ASSERT_TRUE(tvdc_->UserDel(ctx_, gus_name));
  u = Local(gus);
  st = svc_->UpdateUserFromTavosUser(nullptr, u, Remote(gus), false);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("ensure fullname err: shadow account " + model::GenShadowUsername(gus)),
            std::string::npos)
      << st.error().message();
  // The update fails as a whole because of the shadow account, so the absence of this text is what
  // shows that the step restoring the pinned identifier succeeded.
  EXPECT_EQ(st.error().message().find("pinned sid"), std::string::npos) << st.error().message();
  ASSERT_FALSE(Account(gus_name).empty());
  EXPECT_EQ(Account(gus_name).at("rid").as_int64(), static_cast<std::int64_t>(**gus_rid));
  EXPECT_TRUE(Flag(gus_name, "loginDisabled"));
  EXPECT_EQ(fullname(gus_name), "Gus Doe");

  // Creation sets the account's name too; the missing shadow account is only a warning.
  const Uuid ida = AddIdentityUser("ida", "Ida", "Ida-Pass-123");
  SetIdentity(ida, {{"status", "active"}});
  // Succeeds without a shadow account, while the update above fails for the same reason: creating
  // a user must not be stopped by a name that can't be set.
  ASSERT_TRUE(svc_->CreateUserFromTavosUser(nullptr, Remote(ida), {}));
  EXPECT_EQ(fullname("ida"), "Ida Doe");
  EXPECT_TRUE(LogsMention(fmt::format("create user ({}): set samba fullname", tvorm::ToString(ida))));

  // A local login without its account is left alone; both names are still tried.
  ASSERT_TRUE(tvdc_->UserDel(ctx_, "liv"));
  SetIdentity(liv, {{"first_name", "Olivia"}});
  u = Local(liv);
  st = svc_->UpdateUserFromTavosUser(nullptr, u, Remote(liv), false);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("ensure fullname err: primary account liv"), std::string::npos) << st.error().message();
  EXPECT_TRUE(Account("liv").empty());
  // The primary account failed first, and the shadow account still got the new first name, so one
  // failure doesn't end the step for the other account.
  EXPECT_EQ(fullname(liv_shadow), "Olivia Doe (Endpoint)");
  EXPECT_EQ(*svc_->PinnedUserRID(ctx_, liv), std::optional<std::uint32_t>(static_cast<std::uint32_t>(liv_rid)));

  // The configuration service failing to resolve the identifier is the step's failure.
  ASSERT_TRUE(tvdc_->CreateQXUser(ctx_, model::GenShadowUsername(gus)));
  Ctl({{"cmd", "configsvc.fault"}, {"op", "OP_SAMBA_SID_RESOLVE"}, {"status", 500}});
  u = Local(gus);
  st = svc_->UpdateUserFromTavosUser(nullptr, u, Remote(gus), false);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("ensure pinned sid err: userservice: resolve sid for " + gus_name), std::string::npos)
      << st.error().message();
  // The names are set even though the identifier step before them failed.
  EXPECT_EQ(fullname(model::GenShadowUsername(gus)), "Gus Doe (Endpoint)");
}

TEST_F(UserUpdateTest, PersonalDrivesAreListedOwnerlessFirstThenByOwnerIdDescending) {
  std::vector<Uuid> owners;
  for (const char* name : {"lia", "lou", "lex"}) owners.push_back(MakeUserWithDrive(name, std::string("Drive ") + name).id);
  const Policy orphan = AddOwnerlessDrive("Gone");
  // Leaves out drives that have no quota, so the result holds just the three owned drives and the
  // ownerless one.
  auto drives = svc_->GetPersonalDrives({.without_no_quota = true});
  ASSERT_TRUE(drives) << drives.error().message();
  std::vector<Uuid> got;
  for (const auto& d : *drives) got.push_back(d.user.id);
  // The ids are random, so the expected order has to be worked out here. They are compared as
  // text, from high to low.
  std::sort(owners.begin(), owners.end(), [](const Uuid& a, const Uuid& b) { return tvorm::ToString(a) > tvorm::ToString(b); });
  // A drive without an owner carries a default-constructed user id. It stands first although
  // descending order by id alone would put it last.
  owners.insert(owners.begin(), Uuid{});
  EXPECT_EQ(got, owners);
  ASSERT_EQ(drives->front().storage_profile.id, orphan.id);

  auto disabled = svc_->GetPersonalDrives({.without_no_quota = true, .enable = false});
  ASSERT_TRUE(disabled);
  for (const auto& d : *disabled) EXPECT_FALSE(d.storage_profile.enable);
}

// The personal drives with their encryption: "unencrypted" and not migrating without a
// record; with one, its status, and migrating while the migration works on that drive.
class PersonalDriveEncryptionTest : public UserUpdateTest {
 protected:
  void Customize(Deps& d) override {
    // Looks into the set at the time of the call, so a test can fill migrating_ after the service
    // was built with these dependencies.
    d.personal_drive_migrating = [this](const Uuid& id) { return migrating_.contains(tvorm::ToString(id)); };
  }
  std::set<std::string> migrating_;
};

TEST_F(PersonalDriveEncryptionTest, EachDriveTellsItsRecordAndWhetherTheMigrationWorksOnIt) {
  const User plain = MakeUserWithDrive("pia", "Pia"), sealed = MakeUserWithDrive("sam", "Sam"),
             moving = MakeUserWithDrive("mo", "Mo");
  for (const User* u : {&sealed, &moving}) {
    ASSERT_TRUE(Db()->Query(ctx_,
                            "INSERT INTO personal_drive_encryptions (id, status, error_code, error_metadata, policy_id) "
                            "VALUES (gen_random_uuid(), 'encrypted', '', '{}'::jsonb, $1)",
                            tvorm::ToString(u->applied_policy_id)));
  }
  // The drive without a record is in the set on purpose. It is still expected as not migrating:
  // without an encryption record the answer of the migration doesn't count.
  migrating_ = {tvorm::ToString(moving.applied_policy_id), tvorm::ToString(plain.applied_policy_id)};
  struct Want {
    std::string status;
    bool migrating;
  };
  const std::map<Uuid, Want> want{{plain.applied_policy_id, {"unencrypted", false}},
                                  {sealed.applied_policy_id, {"encrypted", false}},
                                  {moving.applied_policy_id, {"encrypted", true}}};
  auto drives = svc_->GetPersonalDrives(
      {.ids = {plain.applied_policy_id, sealed.applied_policy_id, moving.applied_policy_id}, .with_encryption = true});
  ASSERT_TRUE(drives) << drives.error().message();
  ASSERT_EQ(drives->size(), 3u);
  for (const auto& d : *drives) {
    // Looked up by drive id because the order of the listing is not the subject here. at() throws
    // for a drive that wasn't asked for, which fails the test.
    const auto& w = want.at(d.storage_profile.id);
    EXPECT_EQ(d.encryption_status, w.status) << d.storage_profile.name;
    EXPECT_EQ(d.encryption_migrating, w.migrating) << d.storage_profile.name;
  }
}

// The personal drives a backup task reads: a drive named by its profile, or the creator's
// own drive taken whole; folders inside a drive, other drives and unreadable folders add none,
// and an unreadable folder is told without hiding what the others found.
TEST_F(UserUpdateTest, TheBackupTaskSourcesNamePersonalDrivesByProfile) {
  const User creator = MakeUserWithDrive("cleo", "Cleo");
  // No drive is stored under this id, and it is still expected in the results: the function works
  // from the paths and the task's creator and doesn't check that the drive exists.
  const Uuid other = tvorm::NewUuid();
  const std::string by_id = "/personal/" + tvorm::ToString(other);
  // The two kinds of path differ for folders below the drive: "/personal/<id>/photos" still yields
  // the drive's id, while "/mydrive" counts only when taken whole, so "/mydrive/docs" yields
  // nothing.
  struct Case {
    std::string name;
    std::vector<std::string> dirs;
    std::vector<Uuid> want;
    bool fails;
  } cases[] = {
      {"a drive named by its profile", {by_id}, {other}, false},
      {"a folder inside such a drive", {by_id + "/photos"}, {other}, false},
      {"the creator's own drive whole", {"/mydrive"}, {creator.applied_policy_id}, false},
      {"a folder of the creator's drive", {"/mydrive/docs"}, {}, false},
      {"both, in folder order", {"/mydrive", by_id}, {creator.applied_policy_id, other}, false},
      {"a folder that names no place", {"/personal/not-an-id", "/mydrive"}, {creator.applied_policy_id}, true},
      {"no folders", {}, {}, false},
  };
  for (const auto& c : cases) {
    model::RemoteBackupTask task;
    task.id = tvorm::NewUuid();
    task.created_by = creator;
    for (const auto& d : c.dirs) task.source_dirs.items.push_back(d);
    auto got = CheckRemoteBackupTaskContainsPersonalDrive(task);
    // The ids and the error are returned side by side. For "/personal/not-an-id" followed by
    // "/mydrive" the error is set and the creator's drive is listed all the same, so a caller has
    // to look at both.
    EXPECT_EQ(got.ids, c.want) << c.name;
    EXPECT_EQ(got.err.has_value(), c.fails) << c.name << (got.err ? ": " + got.err->message() : "");
  }
}

// The listing carries each drive's snapshot summary (an empty one for a drive the overview
// does not name) and the backup tasks that read it, a task reading two drives under both,
// only on drives with an owner; a task whose folders cannot be read is left out.
class PersonalDriveSnapshotAndBackupTest : public UserUpdateTest {
 protected:
  void Customize(Deps& d) override {
    // Both sources read the members below when they are called. A test can therefore change the
    // lists, or turn on the failures, between two listings of the same service.
    d.personal_snapshot_overview = [this]() -> pellix::Result<std::vector<model::PersonalDriveSnapshotSummary>> {
      if (overview_fails_) return pellix::Fail(pellix::Errorf("snapshot manager down"));
      return overview_;
    };
    d.remote_backup_tasks = [this]() -> pellix::Result<std::vector<model::RemoteBackupTask>> {
      if (tasks_fail_) return pellix::Fail(pellix::Errorf("task store down"));
      return tasks_;
    };
  }
  std::vector<model::PersonalDriveSnapshotSummary> overview_;
  std::vector<model::RemoteBackupTask> tasks_;
  bool overview_fails_ = false, tasks_fail_ = false;
};

TEST_F(PersonalDriveSnapshotAndBackupTest, EachDriveCarriesItsSnapshotsAndTheTasksThatReadIt) {
  const User ana = MakeUserWithDrive("ana", "Ana"), ben = MakeUserWithDrive("ben", "Ben"),
             cy = MakeUserWithDrive("cy", "Cy");
  const Policy orphan = AddOwnerlessDrive("Gone");
  model::PersonalDriveSnapshotSummary s;
  s.storage_profile_id = ana.applied_policy_id;
  s.total_count = 3;
  // Only Ana's drive is named in the overview, so the total of 0 expected for the others is the
  // empty summary and not a value from the source.
  overview_ = {s};
  auto task = [&](const std::string& name, const User& by, std::vector<std::string> dirs) {
    model::RemoteBackupTask t;
    t.id = tvorm::NewUuid();
    t.name = name;
    t.created_by = by;
    for (auto& d : dirs) t.source_dirs.items.push_back(d);
    return t;
  };
  const auto id_path = [](const Policy& p) { return "/personal/" + tvorm::ToString(p.id); };
  const auto of = [](const User& u) { return "/personal/" + tvorm::ToString(u.applied_policy_id); };
  // "own" reads Ana's drive through its creator, "two" reads Ana's and Ben's though it belongs to
  // Cy, and "orphan" reads a drive without an owner. "broken" has one path that can't be read and
  // one that names Cy's drive.
  tasks_ = {task("own", ana, {"/mydrive"}), task("two", cy, {of(ana), of(ben)}), task("orphan", cy, {id_path(orphan)}),
            task("broken", cy, {"/personal/x", of(cy)})};
  auto drives = svc_->GetPersonalDrives({.with_snapshot = true, .with_remote_backup = true});
  ASSERT_TRUE(drives) << drives.error().message();
  std::map<Uuid, std::pair<std::int64_t, std::vector<std::string>>> got;
  for (const auto& d : *drives) {
    std::vector<std::string> names;
    for (const auto& t : d.remote_backup_tasks) names.push_back(t.name);
    got[d.storage_profile.id] = {d.snapshot_summary.total_count, names};
  }
  using Row = std::pair<std::int64_t, std::vector<std::string>>;
  EXPECT_EQ(got[ana.applied_policy_id], (Row{3, {"own", "two"}}));
  EXPECT_EQ(got[ben.applied_policy_id], (Row{0, {"two"}}));
  // Cy's drive stays without tasks: "broken" does name it, but a task with an unreadable folder is
  // dropped whole and not kept for the folders that could be read.
  EXPECT_EQ(got[cy.applied_policy_id], (Row{0, {}}));
  // The task "orphan" reads this drive and is still not listed, because tasks are attached only to
  // drives with an owner.
  EXPECT_EQ(got[orphan.id], (Row{0, {}}));
  const std::string told = "check personal drive from remote backup task (" + tvorm::ToString(tasks_[3].id) + ") err";
  const auto lines = lines_->Lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(told) != std::string::npos; }))
      << told;
  // Without the options nothing is asked.
  overview_fails_ = tasks_fail_ = true;
  // Both sources would fail now, so a listing that succeeds without the options proves that
  // neither was called.
  ASSERT_TRUE(svc_->GetPersonalDrives({}));
  // A failed source fails the listing in its own words.
  struct Case {
    std::string name;
    UserService::PersonalDriveQuery query;
    std::string want;
  } cases[] = {
      {"snapshots", {.with_snapshot = true},
       "get personal drive snapshot map err: got personal drive snapshot overview err: snapshot manager down"},
      {"backup tasks", {.with_remote_backup = true},
       "get personal drive remote backup tasks map err: got remote backup tasks err: task store down"},
  };
  // Both sources stay broken in both cases. The error names the one whose option is set, which
  // shows again that the other is not asked.
  for (const auto& c : cases) {
    auto failed = svc_->GetPersonalDrives(c.query);
    ASSERT_FALSE(failed) << c.name;
    EXPECT_EQ(failed.error().message(), c.want) << c.name;
  }
}

// The repair must take the owner's lane before it touches the folder, so it can't run into another
// task of that user. A busy lane puts the work off and isn't an error.
TEST_F(UserUpdateTest, RepairRenamesADriveLeftUnderTheGeneratedNameUnlessTheOwnersLaneStaysBusy) {
  using namespace std::chrono_literals;
  User u = ConsoleOnlyUserWithDrive("rita");
  const std::string sys = u.username;
  // The row got the user name, the folder did not (an interrupted rename).
  ASSERT_TRUE(Db()->Query(ctx_, "UPDATE users SET username = 'rita' WHERE id = $1::uuid", tvorm::ToString(u.id)));
  std::shared_ptr<userevent::Dispatcher> lanes = userevent::New(nullptr, log_, 1);
  RepairDeps deps;
  deps.db = Db();
  deps.log = log_;
  deps.lanes = lanes;
  deps.rename = [this](const std::string& from, const std::string& to) { return tvdc_->DriveRename(ctx_, from, to); };
  // How long the repair may wait. It has to be well below the 10 seconds for which the holder can
  // keep the lane, or the repair would get the lane before it gives up.
  deps.budget = 300ms;
  auto repair = RepairRenamedPersonalDrives(deps);

  std::mutex m;
  std::condition_variable cv;
  bool holding = false, release = false;
  {
    // A task of the same user holds the lane for the whole budget.
    std::jthread holder([&] {
      (void)lanes->Do(u.id, 5s, [&] {
        std::unique_lock l(m);
        holding = true;
        cv.notify_all();
        // Waiting on the condition gives up the mutex, so the test can see "holding" and later set
        // "release". The time limit ends the thread even if an ASSERT leaves the block before
        // "release" is set.
        cv.wait_for(l, 10s, [&] { return release; });
        return pellix::Ok();
      });
    });
    {
      std::unique_lock l(m);
      // The repair may start only once the lane is really taken; otherwise it could get there
      // first and rename the folder.
      ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return holding; }));
    }
    // Returns true although nothing was renamed, so a busy lane doesn't count as a failed repair.
    EXPECT_TRUE(repair("p1"));
    EXPECT_TRUE(LogsMention("lane busy, retry on the next provisioning"));
    EXPECT_TRUE(Drive(sys));
    EXPECT_FALSE(fs::exists(Svc("p1") + "/homes/rita"));
    // Declared after the thread and so destroyed before it. The mutex is therefore free when the
    // jthread joins; held any longer, the waiting task could not wake up and the join would hang.
    std::lock_guard l(m);
    release = true;
    cv.notify_all();
  }

  ASSERT_TRUE(repair("p1"));
  EXPECT_TRUE(Drive("rita"));
  EXPECT_FALSE(fs::exists(Svc("p1") + "/homes/" + sys));

  // Both folders present: both stay, with a warning.
  fs::create_directories(Svc("p1") + "/homes/" + sys);
  ASSERT_TRUE(repair("p1"));
  EXPECT_TRUE(LogsMention("exist, leaving them"));
  EXPECT_TRUE(Drive("rita"));
  lanes->Close();
}

TEST_F(UserUpdateTest, ADeactivatedUsersDriveMovesToAnotherUsersDriveOnASecondPoolUnlessItLacksRoom) {
  User from = MakeUserWithDrive("tom", "Tom");
  User to = MakeUserWithDrive("tia", "Tia");
  // Only the row is moved to the second pool. The folders there don't exist yet and are made by
  // hand in the next two lines.
  ASSERT_TRUE(Db()->Query(ctx_, "UPDATE policies SET storage_pool_id = 'p2' WHERE id = $1::uuid", tvorm::ToString(to.applied_policy_id)));
  fs::create_directories(Svc("p2") + "/homes/tia/.data/Tom");  // taken: the content goes to "Tom (1)"
  fs::create_directories(Svc("p2") + "/homes/tia/.trashcan");
  auto write = [](const std::string& path, std::size_t bytes) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << std::string(bytes, 'x');
  };
  write(Svc("p1") + "/homes/tom/.data/notes/a.txt", 4096);
  write(Svc("p1") + "/homes/tom/.trashcan/old.txt", 10);
  // Reads the drive anew for each attempt, because the row is changed directly between them and an
  // old copy would still say "enabled". If the lookup fails, an empty drive is returned, so
  // front() isn't called on an empty list.
  auto drive = [&] {
    auto d = svc_->GetPersonalDrives({.ids = {from.applied_policy_id}});
    EXPECT_TRUE(d && d->size() == 1);
    return d && !d->empty() ? d->front() : model::PersonalDrive{};
  };
  const User dest = Local(to.id);

  // Still active: refused.
  auto st = svc_->TransferPersonalDrive(dest, drive());
  ASSERT_FALSE(st);
  EXPECT_TRUE(pellix::Is(st.error(), kPersonalDriveNotDeactivated));

  ASSERT_TRUE(Db()->Query(ctx_, "UPDATE policies SET enable = false WHERE id = $1::uuid", tvorm::ToString(from.applied_policy_id)));
  // The destination lacks room: nothing moves.
  ASSERT_TRUE(tvdc_->DriveQuotaSet(ctx_, Svc("p2") + "/homes/tia", "1"));
  st = svc_->TransferPersonalDrive(dest, drive());
  ASSERT_FALSE(st);
  EXPECT_TRUE(pellix::Is(st.error(), kInsufficientQuota)) << st.error().message();
  EXPECT_TRUE(fs::exists(Svc("p1") + "/homes/tom/.data/notes/a.txt"));
  // The target folder must not exist either: room is checked before anything is created, so a
  // refused transfer leaves nothing to tidy up.
  EXPECT_FALSE(fs::exists(Svc("p2") + "/homes/tia/.data/Tom (1)"));

  ASSERT_TRUE(tvdc_->DriveQuotaSet(ctx_, Svc("p2") + "/homes/tia", "none"));
  st = svc_->TransferPersonalDrive(dest, drive());
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(fs::exists(Svc("p2") + "/homes/tia/.data/Tom (1)/notes/a.txt"));
  // The old trash is not mixed with the new owner's own; it arrives as a folder inside the
  // transferred content.
  EXPECT_TRUE(fs::exists(Svc("p2") + "/homes/tia/.data/Tom (1)/Tom's Drive Trash/old.txt"));
  EXPECT_FALSE(fs::exists(Svc("p1") + "/homes/tom/.data"));
  const Policy after = *Local(from.id).applied_policy;
  // After the move the drive is given up as well: no quota and no pool, so the old owner's policy
  // no longer claims space.
  EXPECT_EQ(after.quota, 0);
  EXPECT_EQ(after.storage_pool_id, "");
}

}  // namespace
}  // namespace tavix::userservice

namespace tavix::userservice {
namespace {

model::PersonalDrive DriveOf(std::string owner, std::int64_t quota, std::string name = "Profile") {
  model::PersonalDrive d;
  d.storage_profile.quota = quota;
  d.storage_profile.storage_pool_id = "p1";
  d.storage_profile.name = std::move(name);
  d.user.username = std::move(owner);
  // An empty owner stands for a removed user, whose id stays at its default.
  if (!d.user.username.empty()) d.user.id = tvorm::NewUuid();
  // A start value that is neither 0 nor 42, the two results expected below, so a drive that the
  // function forgets to set is noticed.
  d.usage = -1;
  return d;
}

TEST(PersonalDriveUsageTest, UsageIsQueriedInParallelWithAtMostTheLimitAtOnce) {
  std::vector<model::PersonalDrive> drives;
  for (int i = 0; i < 25; ++i) drives.push_back(DriveOf("u" + std::to_string(i), 5));
  // No quota means no drive to measure. It must not be queried, and its usage must still become 0.
  drives.push_back(DriveOf("nodrive", 0));
  drives.push_back(DriveOf("", 5, "Gone User"));
  const std::size_t queried = 26;  // every drive with a quota

  std::mutex mu;
  std::condition_variable cv;
  int inside = 0, most = 0;
  std::size_t started = 0;
  std::vector<std::string> paths;
  auto get = [&](const std::string& path) -> pellix::Result<std::optional<std::int64_t>> {
    std::unique_lock lock(mu);
    paths.push_back(path);
    ++started;
    // Counted under the lock on the way in, so "most" ends as the highest number of calls that
    // were inside together.
    most = std::max(most, ++inside);
    cv.notify_all();
    // Hold the call until the limit is reached (or every call has started), so a bound
    // that is too high or calls made one by one both show.
    cv.wait_for(lock, std::chrono::seconds(5), [&] { return inside >= 10 || started == queried; });
    // The wait has taken the lock again by now, so the count is changed safely. With one call at a
    // time nobody would reach ten, each wait would run into its 5 seconds, and "most" would stay
    // at 1.
    --inside;
    // The slash keeps the match to u3 alone; "u13" and "u23" end in the same two characters as "3"
    // names do but not in "/u3".
    if (path.ends_with("/u3")) return pellix::Failf("quota read failed");
    return std::optional<std::int64_t>(42);
  };
  auto log = pellix::logger::Discard();
  FetchPersonalDrivesUsage(drives, get, *log);
  // The shared variables are read without the lock from here on, which relies on the function
  // returning only after its last query is done.
  EXPECT_EQ(most, 10) << "at most 10 usage queries at once, and that many when there is work for them";
  EXPECT_EQ(paths.size(), queried);
  for (const auto& d : drives) {
    // The condition covers both reasons for 0: no quota, and the query that failed for u3. A
    // failed query thus gives 0 and doesn't stop the other drives from getting their 42.
    const auto want = d.storage_profile.quota == 0 || d.user.username == "u3" ? 0 : 42;
    EXPECT_EQ(d.usage, want) << d.user.username;
  }
  // A removed user's drive is measured in the pool's trash under the profile's name.
  EXPECT_EQ(std::count_if(paths.begin(), paths.end(), [](const std::string& p) { return p.ends_with("/Gone User"); }), 1);
  EXPECT_EQ(std::count_if(paths.begin(), paths.end(), [](const std::string& p) { return p.ends_with("/nodrive"); }), 0);
}

}  // namespace
}  // namespace tavix::userservice
