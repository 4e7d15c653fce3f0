// Directory logon names set, changed or cleared: each touched user's SMB login and
// administrator membership follow its SMB access and status, and the active shared
// drives' SMB configuration is written again.
#include <gtest/gtest.h>

#include "internal/userservice/fixture_test.h"

namespace tavix::userservice {
namespace {

namespace json = boost::json;

// Runs the hook against users that exist both in the identity service and in the database, then
// compares the recorded SMB operations or the scheduled drives. MakeUser has to come before
// SetLogonName, because the latter updates the row that MakeUser creates. The status is set on the
// identity side before the local user is created from that record.
class ADLogonNamesTest : public usertest::UserServiceTest {
 protected:
  Uuid MakeUser(const std::string& username, const std::string& credential, bool manager, const std::string& status) {
    const Uuid id = AddIdentityUser(username, "N" + username, credential, manager);
    Ctl({{"cmd", "user.update"}, {"id", tvorm::ToString(id)}, {"fields", {{"status", status}}}});
    EXPECT_TRUE(svc_->CreateUserFromTavosUser(nullptr, Remote(id), {}));
    return id;
  }
  void SetLogonName(const Uuid& id, const std::string& name) {
    ASSERT_TRUE(Db()->Query(ctx_, "UPDATE users SET ad_logon_name = $1 WHERE id = $2::uuid", name, tvorm::ToString(id)));
  }
};

TEST_F(ADLogonNamesTest, SMBLoginAndAdministratorRightFollowTheLogonName) {
  struct Case {
    std::string name;
    std::string credential;
    bool manager;
    std::string status;
    std::string logon;  // the name after the synchronisation; empty: cleared
    // Compared as a whole vector, so the order of the operations counts as well as their presence.
    std::vector<std::string> ops;
  };
  // The two cleared cases differ in their credential: without one the login goes off, with one it
  // stays on. The manager flag decides whether an administrator operation appears too.
  const std::vector<Case> cases = {
      {"cleared console-only manager", "", true, "active", "", {"OP_SAMBA_ADMINDEL", "OP_SAMBA_USEROFF"}},
      {"cleared local user", "Pass-Word-123", false, "active", "", {"OP_SAMBA_USERON"}},
      {"deactivated user gains a name", "", false, "deactivated", "CORP\\\\dee", {"OP_SAMBA_USEROFF"}},
      {"manager gains a name", "", true, "active", "CORP\\\\max", {"OP_SAMBA_USERON", "OP_SAMBA_ADMINADD"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The counter gives user0 to user3, keeping usernames distinct while the cases share one
    // fixture.
    const Uuid id = MakeUser("user" + std::to_string(n++), c.credential, c.manager, c.status);
    SetLogonName(id, c.logon);
    std::map<Uuid, std::string> names;
    std::set<Uuid> cleared;
    // A cleared name is passed as an id in the set, not as an empty string in the map.
    if (c.logon.empty()) {
      cleared.insert(id);
    } else {
      names[id] = c.logon;
    }
    // Cleared right before the hook runs, so that operations recorded while the user was being set
    // up are not compared.
    Ctl({{"cmd", "configsvc.journal.clear"}});
    svc_->PostSyncADLogonNames()(names, cleared);
    EXPECT_EQ(Ops(), c.ops) << c.name;
  }
}

TEST_F(ADLogonNamesTest, OnlyActiveSharedDrivesAreWrittenAgainAndOnlyWhenSomethingChanged) {
  const Uuid active = tvorm::NewUuid(), off = tvorm::NewUuid();
  for (const auto& [id, status] : {std::pair{active, "active"}, std::pair{off, "deactivated"}}) {
    // The row gives no type, so the match expected below relies on the column's default being
    // 'shared'.
    ASSERT_TRUE(Db()->Query(ctx_, "INSERT INTO shared_drives (id, name, status, storage_pool_id, quota) VALUES ($1::uuid, $2, $3, 'p1', 0)",
                            tvorm::ToString(id), "drive-" + std::string(status), std::string(status)));
  }
  svc_->PostSyncADLogonNames()({}, {});
  EXPECT_TRUE(samba_scheduled_.empty());

  // Only cleared ids, one of them unknown: still written again.
  const Uuid id = MakeUser("zed", "Pass-Word-123", false, "active");
  svc_->PostSyncADLogonNames()({}, {id, tvorm::NewUuid()});
  // One entry for two touched ids: scheduling happens once per run, not once per user, and the
  // deactivated drive is filtered out.
  EXPECT_EQ(samba_scheduled_, std::vector<Uuid>{active});
  const auto lines = lines_->Lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("failed to get user from db by id") != std::string::npos;
  }));
}

}  // namespace
}  // namespace tavix::userservice
