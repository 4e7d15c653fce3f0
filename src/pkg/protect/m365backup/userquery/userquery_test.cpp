#include "pkg/protect/m365backup/userquery/userquery.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/model/modeltest/modeltest.h"
#include "pkg/tvorm/orm.h"

namespace tavix::m365backup {
namespace {

namespace db = pellix::database;
using namespace std::chrono_literals;

const std::string kTenant = "tenant-q";
const Time kBase{std::chrono::sys_days{std::chrono::year{2026} / 2 / 1}};

class TenantUserQueryTest : public model::modeltest::MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    ExecScript("TRUNCATE m365_users, m365_backup_tasks, m365_task_service_backup_states, "
               "m365_task_service_cloud_backup_states CASCADE");
  }

  static db::Conn Conn() { return std::move(*Db()->Acquire(pellix::Context::Background())); }

  static void AddUser(std::string id, std::string upn, std::string name, std::string type = "Member",
                      bool deleted = false) {
    User u;
    u.tenant_id = kTenant;
    u.user_id = std::move(id);
    u.user_principal_name = std::move(upn);
    u.display_name = std::move(name);
    u.user_type = std::move(type);
    u.deleted = deleted;
    auto c = Conn();
    auto st = tvorm::Insert(c, UserTable(), u);
    ASSERT_TRUE(st) << st.error().message();
  }
  static M365BackupTask AddTask(std::string name, std::string pool, bool scheduled, bool local_deleted = false) {
    M365BackupTask t;
    t.name = std::move(name);
    t.tenant_id = kTenant;
    t.storage_pool_id = std::move(pool);
    t.services = M365Services{{1, 2}};
    if (scheduled) t.schedule = Schedule{.type = "daily", .time = {90}};
    if (local_deleted) t.local_deleted_at = kBase;
    auto c = Conn();
    auto st = tvorm::Insert(c, M365BackupTaskTable(), t);
    EXPECT_TRUE(st) << st.error().message();
    return t;
  }
  static void AddState(const M365BackupTask& task, std::string user, M365Service service, bool enabled, Status status,
                       std::string error, std::int64_t errors, Time updated, std::int32_t priority = 0) {
    BackupState s;
    s.task_id = task.id;
    s.entity_id = std::move(user);
    s.service = service;
    s.enabled = enabled;
    s.status = status;
    s.last_error = BackupErrorCode(std::move(error));
    s.error_count = errors;
    s.trigger_priority = priority;
    auto c = Conn();
    auto st = tvorm::Insert(c, BackupStateTable(), s);
    ASSERT_TRUE(st) << st.error().message();
    // The insert stamps now; the status rule needs a known order of updates.
    const auto params = tvorm::Params(updated, s.id);
    auto r = c.Exec("UPDATE m365_task_service_backup_states SET updated_at = $1 WHERE id = $2", params);
    ASSERT_TRUE(r) << r.error().message();
  }
  static void AddCloudState(const M365BackupTask& task, std::string user) {
    CloudBackupState s;
    s.task_id = task.id;
    s.entity_id = std::move(user);
    auto c = Conn();
    auto st = tvorm::Insert(c, CloudBackupStateTable(), s);
    ASSERT_TRUE(st) << st.error().message();
  }

  TenantUserQueryer Q() const { return TenantUserQueryer(Db(), kTenant); }

  static std::vector<std::string> Ids(const TenantUserPage& page) {
    std::vector<std::string> out;
    for (const auto& u : page.users) out.push_back(u.user.user_id);
    return out;
  }
  static TenantUserPage Run(const TenantUserQueryer& q) {
    auto got = q.Execute(pellix::Context::Background());
    EXPECT_TRUE(got) << got.error().message();
    return got.value_or(TenantUserPage{});
  }

  // alice: two states in task1 (mailbox unlicensed, changed last), a kept cloud copy of a
  //        locally deleted task; bob: one in-progress state in task2; carol: a guest;
  //        dave: deleted, no state; p1: "p100%", no state; p2: "p100x", a disabled state.
  void Fixture() {
    AddUser("alice", "alice@x.test", "Alice");
    AddUser("bob", "bob@x.test", "Bob");
    AddUser("carol", "carol@x.test", "Carol", "Guest");
    AddUser("dave", "dave@x.test", "Dave", "Member", true);
    AddUser("p1", "p100%@x.test", "Percent");
    AddUser("p2", "p100x@x.test", "Plain");
    task1_ = AddTask("Alpha", "pool-1", true);
    task2_ = AddTask("Beta", "pool-2", false);
    gone_ = AddTask("Gone", "pool-1", false, true);
    AddState(task1_, "alice", M365Service::kDrive, true, Status::kSucceeded, "", 0, kBase);
    AddState(task1_, "alice", M365Service::kMailbox, true, Status::kFailed, "unlicensed", 0, kBase + 1h);
    AddState(task2_, "bob", M365Service::kDrive, true, Status::kInProgress, "", 0, kBase);
    AddState(task1_, "p2", M365Service::kDrive, false, Status::kSucceeded, "", 0, kBase);
    AddCloudState(gone_, "alice");
  }
  M365BackupTask task1_, task2_, gone_;
};

TEST_F(TenantUserQueryTest, TenantWithoutUsers) {
  auto page = Run(Q());
  EXPECT_EQ(page.total, 0);
  EXPECT_TRUE(page.users.empty());
  auto max = GetMaxUserChangeVersion(pellix::Context::Background(), *Db());
  ASSERT_TRUE(max);
  EXPECT_EQ(*max, 0);
}

TEST_F(TenantUserQueryTest, DefaultListWithEntriesNextBackupAndLocalDeletedTasks) {
  Fixture();
  auto page = Run(Q());
  EXPECT_EQ(page.total, 5);  // no guest
  EXPECT_EQ(Ids(page), (std::vector<std::string>{"alice", "bob", "dave", "p1", "p2"}));
  const auto& alice = page.users[0];
  ASSERT_EQ(alice.backup_states.size(), 3u);
  std::set<M365Service> services;
  for (int i = 0; i < 2; ++i) {
    const auto& e = alice.backup_states[i];
    EXPECT_EQ(e.task_id, tvorm::ToString(task1_.id));
    EXPECT_EQ(e.task_name, "Alpha");
    EXPECT_FALSE(e.local_deleted);
    EXPECT_TRUE(e.next_backup_time.has_value()) << "scheduled task, enabled state";
    services.insert(e.backup_state.service);
  }
  EXPECT_EQ(services, (std::set<M365Service>{M365Service::kDrive, M365Service::kMailbox}));
  const auto& kept = alice.backup_states[2];
  EXPECT_TRUE(kept.local_deleted);
  EXPECT_EQ(kept.task_id, tvorm::ToString(gone_.id));
  EXPECT_EQ(kept.task_name, "Gone");
  EXPECT_EQ(kept.backup_state, BackupState{});

  ASSERT_EQ(page.users[1].backup_states.size(), 1u);
  EXPECT_FALSE(page.users[1].backup_states[0].next_backup_time.has_value()) << "task without a schedule";
  EXPECT_EQ(page.users[1].backup_states[0].backup_state.status, Status::kInProgress);
  EXPECT_TRUE(page.users[2].backup_states.empty());
  ASSERT_EQ(page.users[4].backup_states.size(), 1u);
  EXPECT_FALSE(page.users[4].backup_states[0].next_backup_time.has_value()) << "disabled state";
  EXPECT_TRUE(page.users[2].user.deleted);
}

TEST_F(TenantUserQueryTest, KeywordsStatusesAndDeletion) {
  Fixture();
  struct Case {
    std::string name;
    std::function<void(TenantUserQueryer&)> apply;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases{
      {"percent is literal", [](auto& q) { q.WithKeyword("100%"); }, {"p1"}},
      {"underscore is literal", [](auto& q) { q.WithKeyword("p100_@"); }, {}},
      {"keyword in the display name", [](auto& q) { q.WithKeyword("Bo"); }, {"bob"}},
      {"matching is case-sensitive", [](auto& q) { q.WithKeyword("BOB"); }, {}},
      {"last updated state decides", [](auto& q) { q.WithStatuses({"unlicensed"}); }, {"alice"}},
      {"unknown names match nothing", [](auto& q) { q.WithStatuses({"inProgress", "bogus"}); }, {"bob"}},
      {"disabled and stateless users have no name",
       [](auto& q) {
         q.WithStatuses({"success", "inProgress", "queued", "dataDeleting", "partialSuccess", "failed", "noBackupYet",
                         "unlicensed", "unknown"});
       },
       {"alice", "bob"}},
      {"active only", [](auto& q) { q.WithActiveUsersOnly(); }, {"alice", "bob", "p1", "p2"}},
      {"deleted only", [](auto& q) { q.WithDeletedUsersOnly(); }, {"dave"}},
      {"pool scope, assigned", [](auto& q) { q.WithStoragePoolIDs({"pool-2"}).WithTaskAssignedOnly(); }, {"bob"}},
      {"an id that is no UUID names no task",
       [](auto& q) { q.WithTaskIDs({"not-a-task"}).WithTaskAssignedOnly(); },
       {}},
      {"ids in capitals name their task",
       [this](auto& q) {
         std::string id = tvorm::ToString(task2_.id);
         std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) { return std::toupper(c); });
         q.WithTaskIDs({"not-a-task", id}).WithTaskAssignedOnly();
       },
       {"bob"}},
      {"state outside the scope, unassigned",
       [this](auto& q) { q.WithTaskIDs({tvorm::ToString(task2_.id)}).WithTaskUnassignedOnly(); },
       {"alice", "dave", "p1", "p2"}},
      // Texts no row can hold (not UTF-8, or with a NUL) match no user and no pool.
      {"keyword not UTF-8", [](auto& q) { q.WithKeyword("\xff"); }, {}},
      {"keyword with a NUL", [](auto& q) { q.WithKeyword(std::string("Bo\0", 3)); }, {}},
      {"a pool id with a NUL names no pool",
       [](auto& q) { q.WithStoragePoolIDs({std::string("pool-2\0", 7)}).WithTaskAssignedOnly(); },
       {}},
      {"a pool id not UTF-8 beside a known one",
       [](auto& q) { q.WithStoragePoolIDs({"\xff", "pool-2"}).WithTaskAssignedOnly(); },
       {"bob"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto q = Q();
    c.apply(q);
    auto page = Run(q);
    EXPECT_EQ(Ids(page), c.want);
    EXPECT_EQ(page.total, static_cast<std::int64_t>(c.want.size()));
  }

  // A task scope hides the entries of other tasks and the kept cloud copies outside it.
  auto scoped = Run(Q().WithTaskIDs({tvorm::ToString(task2_.id)}).WithTaskUnassignedOnly());
  ASSERT_FALSE(scoped.users.empty());
  EXPECT_TRUE(scoped.users[0].backup_states.empty());
}

// A tenant id no row can hold names no tenant: no users, never a failure, never the
// tenant whose id is cut at the NUL.
TEST_F(TenantUserQueryTest, TenantIdsNoRowCanHoldHaveNoUsers) {
  Fixture();
  for (const std::string& id : {std::string("\xff"), std::string(kTenant) + std::string(1, '\0'),
                                std::string(kTenant) + std::string("\0x", 2)}) {
    auto page = Run(TenantUserQueryer(Db(), id).WithKeyword("a"));
    EXPECT_EQ(page.total, 0) << ::testing::PrintToString(id);
    EXPECT_TRUE(page.users.empty()) << ::testing::PrintToString(id);
  }
}

TEST_F(TenantUserQueryTest, BackslashAndUnderscoreInAKeywordAreLiteral) {
  AddUser("slash", "a\\b@x.test", "Slash");
  AddUser("plain", "ab@x.test", "Plain");
  AddUser("percent", "ends%", "Percent");
  AddUser("under", "a_b@y.test", "Under");
  AddUser("axb", "axb@y.test", "Other");
  struct Case {
    std::string keyword;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases{
      {"a\\b", {"slash"}},
      {"\\", {"slash"}},
      {"\\%", {}},
      {"a_b", {"under"}},
      {"_b@y", {"under"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keyword);
    auto page = Run(Q().WithKeyword(c.keyword));
    EXPECT_EQ(Ids(page), c.want);
  }
}

TEST_F(TenantUserQueryTest, SortsAndPages) {
  Fixture();
  EXPECT_EQ(Ids(Run(Q().WithOrderByName())), (std::vector<std::string>{"alice", "bob", "dave", "p1", "p2"}));
  EXPECT_EQ(Ids(Run(Q().WithOrderByName().WithDesc())), (std::vector<std::string>{"p2", "p1", "dave", "bob", "alice"}));
  // p2 gets a second task (an older state, so its status stays that of the disabled one).
  AddState(task2_, "p2", M365Service::kMailbox, true, Status::kSucceeded, "", 0, kBase - 1h);
  // Most tasks first, then the first task name; WithDesc turns the count ascending and
  // the other keys descending.
  EXPECT_EQ(Ids(Run(Q().WithOrderByTask())), (std::vector<std::string>{"p2", "alice", "bob", "dave", "p1"}));
  EXPECT_EQ(Ids(Run(Q().WithOrderByTask().WithDesc())), (std::vector<std::string>{"p1", "dave", "bob", "alice", "p2"}));
  // success 1 < inProgress 2 < 8 (disabled) < 9 (no state) < unlicensed 10.
  EXPECT_EQ(Ids(Run(Q().WithOrderByStatus())), (std::vector<std::string>{"bob", "p2", "dave", "p1", "alice"}));
  // Users without a next backup come last ascending and first descending.
  auto next = Ids(Run(Q().WithOrderByNextBackupTime()));
  EXPECT_EQ(next.front(), "alice");
  auto next_desc = Ids(Run(Q().WithOrderByNextBackupTime().WithDesc()));
  EXPECT_EQ(next_desc.back(), "alice");

  auto page = Run(Q().WithOffset(1).WithLimit(2));
  EXPECT_EQ(page.total, 5);
  EXPECT_EQ(Ids(page), (std::vector<std::string>{"bob", "dave"}));
  auto all = Run(Q().WithLimit(0));
  EXPECT_EQ(all.users.size(), 5u);
  // The page is cut among users: alice's three entries count as one user.
  auto first = Run(Q().WithLimit(1));
  ASSERT_EQ(first.users.size(), 1u);
  EXPECT_EQ(first.users[0].backup_states.size(), 3u);
}

TEST_F(TenantUserQueryTest, DeltaReadsByChangeVersion) {
  Fixture();
  auto all = Run(Q().WithLimit(0));
  std::map<std::string, std::int64_t> version;
  for (const auto& u : all.users) version[u.user.user_id] = u.user.change_version;
  auto max = GetMaxUserChangeVersion(pellix::Context::Background(), *Db());
  ASSERT_TRUE(max);
  EXPECT_GE(*max, version["p2"]);

  // Touch bob: his change version moves past everyone else's.
  ExecScript("UPDATE m365_users SET display_name = 'Bobby' WHERE user_id = 'bob'");
  auto delta = Run(Q().WithDelta(version["dave"]).WithLimit(0));
  EXPECT_EQ(Ids(delta), (std::vector<std::string>{"p1", "p2", "bob"}));
  auto newest = GetMaxUserChangeVersion(pellix::Context::Background(), *Db());
  ASSERT_TRUE(newest);
  EXPECT_EQ(*newest, delta.users.back().user.change_version);
}

}  // namespace
}  // namespace tavix::m365backup
