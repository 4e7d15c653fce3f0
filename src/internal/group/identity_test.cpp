/*
 * Checks name choice, per-group locking and the service's group identity calls, the latter against
 * a migrated database with a fake group source and a fake provisioner that records its calls. The
 * LinuxGroupNames and GroupLocksTest cases call their targets directly. The IdentityTest cases go
 * through Service, then compare the rows in group_gids, group_rids and groups_drives_roles with
 * what the provisioner saw. SetUp must fill the service's group cache first, since EnsureGroupGid
 * refuses a group the cache lacks. Switches on the fake (conflicts, all_conflict, fail_map) drive
 * the failure paths.
 */
#include "internal/group/identity.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "internal/group/fake_test.h"
#include "internal/group/service.h"
#include "internal/model/modeltest/modeltest.h"
#include "internal/model/service.h"
#include "pkg/tvorm/codec.h"

namespace tavix::group {
namespace {

using grouptest::FakeProvisioner;
using grouptest::FakeSource;
using grouptest::G;
using grouptest::kA;
using grouptest::kAlice;
using grouptest::kB;
using grouptest::kBob;
using grouptest::U;
using model::Uuid;

std::string S(const Uuid& id) { return tvorm::ToString(id); }

TEST(LinuxGroupNames, FirstFreeNameTakesTheNextSuffixWithinThirtyTwoBytes) {
  const std::string forty(40, 'g');
  // "é" is two bytes; a cut between them drops the whole character.
  const std::string accented = std::string(29, 'a') + "é" + "xyz";
  struct Case {
    std::string base;
    std::set<std::string> taken;
    std::string want;
  };
  // The suffix counts toward the 32 bytes: "_1" leaves 30 for the base, so 40 g's become 30 g's
  // plus "_1". In the accented case the 30th byte is the first half of the two-byte character, so
  // the cut falls back to the 29 a's and the result has 31 bytes.
  const std::vector<Case> cases = {
      {"group_1005", {}, "group_1005"},
      {"group_1005", {"group_1005"}, "group_1005_1"},
      {"group_1005", {"group_1005", "group_1005_1"}, "group_1005_2"},
      {"group_", {"group_"}, "group_1"},  // the cut base loses its trailing "_"
      {forty, {forty}, std::string(30, 'g') + "_1"},
      {accented, {accented}, std::string(29, 'a') + "_1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    // The set compares plain strings, so each candidate view is copied into a string for the
    // lookup.
    const std::string got = FirstFreeName(c.base, [&](std::string_view n) { return c.taken.contains(std::string(n)); });
    EXPECT_EQ(got, c.want);
    EXPECT_LE(got.size(), 32u);
  }
  // Past nine suffixes the cut grows with the number.
  std::set<std::string> taken{forty};
  // These are the nine names with 30 g's that the chooser tries first. "_10" takes three bytes, so
  // only 29 g's stay and the result is again 32 bytes long.
  for (int i = 1; i <= 9; ++i) taken.insert(std::string(30, 'g') + "_" + std::to_string(i));
  EXPECT_EQ(FirstFreeName(forty, [&](std::string_view n) { return taken.contains(std::string(n)); }),
            std::string(29, 'g') + "_10");
}

TEST(LinuxGroupNames, DerivesFromBaseOnlyForNamesTheChooserCouldMake) {
  struct Case {
    std::string name, base;
    bool want;
  };
  // A suffix counts only in the form the chooser writes, a number from 1 without leading zeros, so
  // "_02", "_-1" and a bare "_" are refused. The base is cut as in FirstFreeName before comparing,
  // which is why 30 g's plus "_1" derive from 40 g's. An empty base yields no derived name.
  const std::vector<Case> cases = {
      {"group_1005", "group_1005", true},   {"group_1005_2", "group_1005", true},
      {"group_1005_02", "group_1005", false}, {"staff", "group_1005", false},
      {"group_1005_", "group_1005", false}, {"group_1005_-1", "group_1005", false},
      {"group_1006_1", "group_1005", false}, {std::string(30, 'g') + "_1", std::string(40, 'g'), true},
      {"_1", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DerivesFromBase(c.name, c.base), c.want);
  }
}

TEST(LinuxGroupNames, ReservedNamesInAnyCaseAndTheTwoErrorTests) {
  for (std::string_view n : {"root", "Root", "USERS", "sudo", "Administrators"}) EXPECT_TRUE(IsReservedLinuxName(n)) << n;
  EXPECT_FALSE(IsReservedLinuxName("group_1"));
  // Both errors of each pair have the same kind, so the tests can tell them apart only by the
  // message text.
  EXPECT_TRUE(IsUniqueViolation(pellix::Error(pellix::Kind::kInternal, "ERROR: duplicate key value violates unique constraint")));
  EXPECT_FALSE(IsUniqueViolation(pellix::Error(pellix::Kind::kInternal, "connection refused")));
  EXPECT_TRUE(IsNameInUse(pellix::Error(pellix::Kind::kInternal, "STATUS_CODE_CONFLICT")));
  EXPECT_FALSE(IsNameInUse(pellix::Error(pellix::Kind::kInternal, "STATUS_CODE_INTERNAL_SERVER_ERROR")));
}

TEST(GroupLocksTest, EntriesLiveOnlyWhileHeldOrAwaited) {
  GroupLocks locks;
  auto unlock = locks.Lock("a");
  EXPECT_EQ(locks.Entries(), 1u);
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    auto u = locks.Lock("a");
    got = true;
    u();
  });
  auto other = locks.Lock("b");  // another group is not held up
  // The count is two whether or not the waiter has reached Lock yet, because a waiter shares the
  // entry of the group it waits for.
  EXPECT_EQ(locks.Entries(), 2u);
  other();
  // Holds under any thread timing: the waiter sets the flag only once it has "a", which is still
  // held here.
  EXPECT_FALSE(got.load());
  unlock();
  waiter.join();
  EXPECT_TRUE(got.load());
  // The join has to come first, as the waiter drops the last reference to the entry of "a" when it
  // releases the lock.
  EXPECT_EQ(locks.Entries(), 0u);
}

// Each test starts with empty gid, RID and role tables, the users alice and bob, and a cache
// holding Engineering with both of them and Sales with nobody.
class IdentityTest : public model::modeltest::MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    Exec("DELETE FROM group_gids");
    Exec("DELETE FROM group_rids");
    Exec("DELETE FROM groups_drives_roles");
    // Without this row advanced ACLs count as off, so the refresh at the end of SetUp provisions
    // nothing and the tests begin with no recorded calls.
    Exec("DELETE FROM services WHERE id = $1::uuid", S(model::kACLService.id));
    Exec("INSERT INTO users (id, username) VALUES ($1::uuid, 'alice'), ($2::uuid, 'bob') ON CONFLICT DO NOTHING", S(kAlice),
         S(kBob));
    source_->Set({G(kA, "Engineering", {kAlice, kBob}), G(kB, "Sales", {})});
    svc_ = std::make_shared<Service>(Deps{.log = pellix::logger::Discard(), .db = Db(), .source = source_, .provisioner = prov_});
    ASSERT_TRUE(svc_->RefreshGroups(ctx_));
  }
  // Writes the switch whether or not its row exists yet. Nothing is provisioned by this alone; a
  // flow such as RefreshGroups has to run afterwards.
  void ACL(bool on) {
    Exec("INSERT INTO services (id, name, enable) VALUES ($1::uuid, 'acl', $2) ON CONFLICT (id) DO UPDATE SET enable = $2",
         S(model::kACLService.id), on);
  }
  // The table name is spliced into the SQL text, so pass only literals. A failed query gives -1,
  // which keeps a check for zero rows from passing by accident.
  int Rows(std::string_view table, const Uuid& group) {
    auto rows = Db()->Query(ctx_, std::string("SELECT 1 FROM ") + std::string(table) + " WHERE group_id = $1::uuid", S(group));
    EXPECT_TRUE(rows);
    return rows ? static_cast<int>(rows->size()) : -1;
  }
  // A missing row and a failed query both give an empty string, so a comparison with an expected
  // name fails instead of reading through an empty result.
  std::string LinuxName(const Uuid& group) {
    auto row = Db()->QueryRow(ctx_, "SELECT linux_name FROM group_gids WHERE group_id = $1::uuid", S(group));
    return row && *row ? std::string((**row)[0].Text()) : "";
  }

  // The service shares these two fakes, so a test can flip a switch or read recorded calls after
  // svc_ has been built.
  std::shared_ptr<FakeSource> source_ = std::make_shared<FakeSource>();
  std::shared_ptr<FakeProvisioner> prov_ = std::make_shared<FakeProvisioner>();
  std::shared_ptr<Service> svc_;
  pellix::Context ctx_ = pellix::Context::Background();
};

TEST_F(IdentityTest, EnsureGroupGidMakesOneStableIdentityWithLinuxGroupAndNTMapping) {
  auto first = svc_->EnsureGroupGid(ctx_, kA);
  ASSERT_TRUE(first) << first.error().message();
  auto second = svc_->EnsureGroupGid(ctx_, kA);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(first->gid, second->gid);
  EXPECT_GE(first->gid, 1000000u);
  std::vector<std::string> members = first->members;
  // Sorted because the order of the members is not part of what is checked.
  std::sort(members.begin(), members.end());
  EXPECT_EQ(members, (std::vector<std::string>{"alice", "bob"}));
  const std::string name = "group_" + std::to_string(first->gid);
  EXPECT_EQ(LinuxName(kA), name);
  // The second call does not return early: it provisions and maps again, with the same name and
  // the same RID.
  ASSERT_EQ(prov_->provisions.size(), 2u);
  EXPECT_EQ(prov_->provisions[1].name, name) << "the stored name is used again";
  ASSERT_EQ(prov_->maps.size(), 2u);
  EXPECT_EQ(prov_->maps[0].nt_name, "Engineering");
  EXPECT_EQ(prov_->maps[0].rid, prov_->maps[1].rid);
  EXPECT_GE(prov_->maps[0].rid, 100000000u);
  EXPECT_LE(prov_->maps[0].rid, 199999999u);
  EXPECT_EQ(Rows("group_rids", kA), 1);
}

TEST_F(IdentityTest, AGroupMissingFromTheCacheAllocatesNothing) {
  const Uuid unknown = U("cccccccc-0000-0000-0000-00000000000c");
  auto got = svc_->EnsureGroupGid(ctx_, unknown);
  ASSERT_FALSE(got);
  EXPECT_TRUE(pellix::Is(got.error(), kGroupNotFound));
  // rfind with position 0 tests for a prefix, so the text after the colon is left open.
  EXPECT_EQ(got.error().message().rfind("group: get group " + S(unknown) + ": ", 0), 0u) << got.error().message();
  EXPECT_EQ(Rows("group_gids", unknown), 0);
  EXPECT_EQ(prov_->Calls(), 0);
}

TEST_F(IdentityTest, TakenNamesGiveTheNextSuffix) {
  // Once from the configuration service, once from another group's stored name.
  auto a = svc_->EnsureGroupGid(ctx_, kA);  // makes group_<gidA>
  ASSERT_TRUE(a);
  const std::string base = "group_" + std::to_string(a->gid);
  // Putting the row back without a linux_name keeps the gid but makes the next call choose a name
  // again, starting from the base.
  Exec("DELETE FROM group_gids WHERE group_id = $1::uuid", S(kA));
  Exec("INSERT INTO group_gids (group_id, gid) VALUES ($1::uuid, $2)", S(kA), static_cast<long long>(a->gid));
  Exec("INSERT INTO group_gids (group_id, gid, linux_name) VALUES ($1::uuid, 1, $2)", S(kB), base + "_1");
  prov_->conflicts = {base};
  prov_->provisions.clear();
  ASSERT_TRUE(svc_->EnsureGroupGid(ctx_, kA));
  EXPECT_EQ(LinuxName(kA), base + "_2");
  // With gid 1000000, "group_1000000" is tried and refused by the provisioner, "group_1000000_1"
  // is skipped without a call because the other group's row holds it, and "group_1000000_2"
  // succeeds. That makes two calls, counted from the clear above.
  ASSERT_EQ(prov_->provisions.size(), 2u);
  EXPECT_EQ(prov_->provisions[0].name, base);
  EXPECT_EQ(prov_->provisions[1].name, base + "_2");
}

TEST_F(IdentityTest, AStoredNameStaysOnlyWhileItDerivesFromTheBase) {
  auto a = svc_->EnsureGroupGid(ctx_, kA);
  ASSERT_TRUE(a);
  const std::string base = "group_" + std::to_string(a->gid);
  // The fake reports no conflict here, so a dropped name gives way to the bare base: "staff"
  // becomes "group_<gid>". A stored "_2" stays although the base itself is free.
  for (const auto& [stored, want] : std::vector<std::pair<std::string, std::string>>{
           {base + "_2", base + "_2"}, {base + "_02", base}, {"staff", base}}) {
    SCOPED_TRACE(stored);
    Exec("UPDATE group_gids SET linux_name = $1 WHERE group_id = $2::uuid", stored, S(kA));
    ASSERT_TRUE(svc_->EnsureGroupGid(ctx_, kA));
    EXPECT_EQ(LinuxName(kA), want);
  }
}

TEST_F(IdentityTest, SixtyFourConflictsInARowFail) {
  prov_->all_conflict = true;
  auto got = svc_->EnsureGroupGid(ctx_, kA);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message().find("could not provision a unique linux name"), std::string::npos);
  EXPECT_NE(got.error().message().find("after 64 attempts"), std::string::npos);
  // No other row holds a name, so no candidate is skipped and each attempt is one provisioner
  // call.
  EXPECT_EQ(prov_->provisions.size(), 64u);
  EXPECT_EQ(Rows("group_rids", kA), 0) << "no RID before the Linux group exists";
}

TEST_F(IdentityTest, TenThreadsEnsuringOneGroupMakeOneRow) {
  std::vector<std::thread> threads;
  std::mutex mu;
  std::set<std::uint32_t> gids;
  for (int i = 0; i < 10; ++i) {
    threads.emplace_back([&] {
      auto got = svc_->EnsureGroupGid(ctx_, kA);
      // A failed ASSERT leaves only this thread's lambda, but the failure still counts for the
      // test. The gid set needs the mutex because all ten threads insert into it.
      ASSERT_TRUE(got) << got.error().message();
      std::lock_guard lock(mu);
      gids.insert(got->gid);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(gids.size(), 1u);
  EXPECT_EQ(Rows("group_gids", kA), 1);
  EXPECT_EQ(Rows("group_rids", kA), 1);
  // After the joins nobody holds or awaits the group's lock, so its entry must be gone.
  EXPECT_EQ(svc_->LockEntries(), 0u);
}

TEST_F(IdentityTest, AFailingNTMappingStillGivesTheGidAndMembers) {
  // A failed mapping is not passed on to the caller, unlike a failure to make the Linux group.
  prov_->fail_map = true;
  auto got = svc_->EnsureGroupGid(ctx_, kA);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->members.size(), 2u);
}

TEST_F(IdentityTest, TheFlowsProvisionOnlyWhileAdvancedACLsAreOn) {
  // This call runs with no 'acl' row at all and the next with a row set to false; both count as
  // off and still return success.
  ASSERT_TRUE(svc_->ProvisionGroupGid(ctx_, *svc_->cache().GetGroup(kA)));
  ACL(false);
  ASSERT_TRUE(svc_->ProvisionGroupGid(ctx_, *svc_->cache().GetGroup(kA)));
  EXPECT_EQ(prov_->Calls(), 0);
  EXPECT_EQ(Rows("group_gids", kA), 0);
  ACL(true);
  ASSERT_TRUE(svc_->RefreshGroups(ctx_));
  EXPECT_EQ(Rows("group_gids", kA), 1);
  EXPECT_EQ(Rows("group_gids", kB), 1);
  // One mapping per group: the refresh also covers Sales, which has no members.
  EXPECT_EQ(prov_->maps.size(), 2u);
}

TEST_F(IdentityTest, CleanupRemovesRolesAndIdentitiesAndCallsNothingForAGroupWithoutGid) {
  Exec("INSERT INTO shared_drives (id, name, type, quota, status) VALUES "
       "('dddddddd-0000-0000-0000-0000000000d1', 'Team', 'shared', 0, 'active') ON CONFLICT DO NOTHING");
  for (const auto& g : {kA, kB}) {
    Exec("INSERT INTO groups_drives_roles (group_id, drive_id, drive_type, role_id) VALUES ($1::uuid, "
         "'dddddddd-0000-0000-0000-0000000000d1', 'shared', $2::uuid)",
         S(g), S(model::kEditorRoleID));
  }
  auto a = svc_->EnsureGroupGid(ctx_, kA);
  ASSERT_TRUE(a);
  // EnsureGroupGid has already made calls for the first group, so the cleanup of the second is
  // measured against this count.
  const int before = prov_->Calls();
  ASSERT_TRUE(svc_->CleanupOrphanedGroups({kB}));
  EXPECT_EQ(prov_->Calls(), before) << "the group never had a gid";
  EXPECT_EQ(Rows("groups_drives_roles", kB), 0);
  EXPECT_EQ(Rows("groups_drives_roles", kA), 1);

  ASSERT_TRUE(svc_->CleanupOrphanedGroups({kA}));
  EXPECT_EQ(Rows("groups_drives_roles", kA), 0);
  EXPECT_EQ(Rows("group_gids", kA), 0);
  EXPECT_EQ(Rows("group_rids", kA), 0);
  // The row with the gid no longer exists by now, so cleanup has to obtain the gid no later than
  // it deletes that row.
  EXPECT_EQ(prov_->unmaps, (std::vector<std::uint32_t>{a->gid}));
  ASSERT_EQ(prov_->deprovisions.size(), 1u);
  EXPECT_EQ(prov_->deprovisions[0], std::make_pair(a->gid, "group_" + std::to_string(a->gid)));
}

TEST_F(IdentityTest, GroupsAreFoundByGidRIDAndName) {
  auto a = svc_->EnsureGroupGid(ctx_, kA);
  ASSERT_TRUE(a);
  const std::uint32_t rid = prov_->maps.back().rid;
  struct Case {
    std::string what;
    pellix::Result<std::optional<Uuid>> got;
    std::optional<Uuid> want;
  };
  // A miss is a successful result holding an empty optional, hence the two checks in the loop
  // below. "Sales" is found although it was never given a gid, so a display name needs no stored
  // identity.
  const std::vector<Case> cases = {
      {"gid", svc_->GroupIDByGid(ctx_, a->gid), kA},
      {"unknown gid", svc_->GroupIDByGid(ctx_, a->gid + 1000), std::nullopt},
      {"rid", svc_->GroupIDByRID(ctx_, rid), kA},
      {"unknown rid", svc_->GroupIDByRID(ctx_, 199999999), std::nullopt},
      {"display name", svc_->GroupIDByName(ctx_, "Sales"), kB},
      {"linux name", svc_->GroupIDByName(ctx_, "group_" + std::to_string(a->gid)), kA},
      {"display names are exact", svc_->GroupIDByName(ctx_, "sales"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(c.got) << c.got.error().message();
    EXPECT_EQ(*c.got, c.want);
  }
}

TEST_F(IdentityTest, ReconcileSendsTheLiveRIDs) {
  ASSERT_TRUE(svc_->ReconcileGroupMaps(ctx_));
  ASSERT_EQ(prov_->reconciles.size(), 1u);
  // The call is made even with no live RID. By the Provisioner's contract an empty list makes
  // every NT mapping stale, so it must mean "no RIDs" and not "unknown".
  EXPECT_TRUE(prov_->reconciles[0].empty());
  ASSERT_TRUE(svc_->EnsureGroupGid(ctx_, kA));
  ASSERT_TRUE(svc_->ReconcileGroupMaps(ctx_));
  ASSERT_EQ(prov_->reconciles.size(), 2u);
  ASSERT_EQ(prov_->reconciles[1].size(), 1u);
  EXPECT_EQ(prov_->reconciles[1][0], prov_->maps.back().rid);
}

}  // namespace
}  // namespace tavix::group
