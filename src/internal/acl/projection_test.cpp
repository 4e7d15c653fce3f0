/*
 * Runs CoreService over fakes and checks how roles become the root's access entries, how root
 * entries become roles again, and how descriptors are rewritten when an item is rebased, reset or
 * newly placed. The fixture fills the fakes, builds the service over them and keeps its own
 * pointers, so a test can change the surroundings after construction and then read what was
 * recorded. State lasts for the whole of one test, so counts such as the number of writes add up
 * across calls. Two tests run the service-wide migration on its own task, wait for its completion
 * event through a small collector and stop the service before they end.
 */
#include <condition_variable>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/acl/fake_test.h"
#include "internal/acl/service.h"
#include "internal/model/basic.h"
#include "pellix/testing/matchers.h"

namespace tavix::acl {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

const Uuid kDrive = *tvorm::ParseUuid("44444444-4444-4444-8444-444444444444");
const Uuid kAnn = *tvorm::ParseUuid("11111111-1111-4111-8111-111111111111");
const Uuid kBob = *tvorm::ParseUuid("22222222-2222-4222-8222-222222222222");
const Uuid kStaff = *tvorm::ParseUuid("33333333-3333-4333-8333-333333333333");

ntacl::SID Sid(const std::string& text) { return *ntacl::ParseSID(text); }

// The default flags 0x03 are object inherit plus container inherit, the pair that role-derived
// entries carry. Tests about inheritance pass other flags explicitly.
ntacl::ACE Allow(std::uint32_t mask, const std::string& sid, std::uint8_t flags = 0x03) {
  ntacl::ACE a;
  a.type = ntacl::kAccessAllowed;
  a.flags = ntacl::ACEFlags(flags);
  a.mask = mask;
  a.sid = Sid(sid);
  return a;
}

// The service over fakes whose SMB side keeps descriptors by path and records writes;
// ann (uid 2001, SID …-1001, shadow uid 3001, SID …-1501) and bob (uid 2002, SID …-1002,
// no shadow account) are the console's users, "staff" a group with RID 100000007.
class ProjectionTest : public ::testing::Test {
 protected:
  // The fakes are filled before the service is built, but later changes reach it too: tests alter
  // drives, assignments and failure switches afterwards and expect the next call to see them.
  void SetUp() override {
    model::SharedDrive d;
    d.id = kDrive;
    d.name = "Projects";
    // The drive starts on roles. Tests that need one already managed by entries set this field to
    // "acl" themselves.
    d.acl_type = "rbac";
    store_->drives[kDrive] = d;
    store_->service_enabled = true;
    store_->users = {{"ann", kAnn}, {"bob", kBob}};
    // This map leads from RID to group, which reading entries back needs. The opposite direction,
    // rid_of_group, stays empty here so that one test can show a grant failing for want of a RID.
    store_->group_rids[100000007] = kStaff;
    accounts_->users = {{"ann", 2001}, {"bob", 2002}, {model::GenShadowUsername(kAnn), 3001}};
    mapper_->uid_to_sid = {{2001, Sid("S-1-5-21-100-200-300-1001")},
                           {2002, Sid("S-1-5-21-100-200-300-1002")},
                           {3001, Sid("S-1-5-21-100-200-300-1501")}};
    // The exact inverse of uid_to_sid, keyed by SID text. A user added to one map needs a row in
    // the other, or projecting and reading back will disagree.
    mapper_->sid_to_uid = {{"S-1-5-21-100-200-300-1001", 2001},
                           {"S-1-5-21-100-200-300-1002", 2002},
                           {"S-1-5-21-100-200-300-1501", 3001}};
    groups_->names[kStaff] = "staff";
    groups_->members[kStaff] = {"carol", "dave"};

    auto c = fake::Wire(store_, smb_, mapper_, accounts_, shares_, groups_);
    auto s = CoreService::New(std::move(c));
    // A fatal failure in SetUp keeps the test body from running, so no test dereferences an empty
    // svc_.
    ASSERT_TRUE(s) << s.error().message();
    svc_ = std::move(*s);
  }
  // Replaces the drive's whole list of assignments; passing an empty vector clears what an earlier
  // call set.
  void Members(std::vector<RoleAssignment> m) { store_->assignments[kDrive] = std::move(m); }
  void Grants(std::vector<GroupGrant> g) { store_->grants[kDrive] = std::move(g); }

  std::shared_ptr<fake::Store> store_ = std::make_shared<fake::Store>();
  std::shared_ptr<fake::RecordingSMB> smb_ = std::make_shared<fake::RecordingSMB>();
  std::shared_ptr<fake::Mapper> mapper_ = std::make_shared<fake::Mapper>();
  std::shared_ptr<fake::Accounts> accounts_ = std::make_shared<fake::Accounts>();
  std::shared_ptr<fake::Shares> shares_ = std::make_shared<fake::Shares>();
  std::shared_ptr<fake::Groups> groups_ = std::make_shared<fake::Groups>();
  // Declared last, so it is destroyed first, while the fixture still holds its references to the
  // fakes.
  std::unique_ptr<CoreService> svc_;
};

TEST_F(ProjectionTest, MembersAndGroupsBecomeTheRootEntriesInheritedByTheTree) {
  Members({{kAnn, model::kEditorRoleID, "ann"}, {kBob, model::kViewerRoleID, "bob"}});
  Grants({{kStaff, model::kOwnerRoleID}});
  // Projecting a grant needs the group's RID. It becomes the last part of the group's SID in the
  // fourth expected entry.
  store_->rid_of_group[kStaff] = 100000007;

  ASSERT_TRUE(svc_->ProjectDriveForMigration(pellix::Context::Background(), {}, kDrive));
  // Stops the test when there is no write, since the next line takes a reference to the first one.
  ASSERT_EQ(smb_->writes.size(), 1u);
  const auto& w = smb_->writes[0];
  EXPECT_EQ(w.target.share, "Projects");
  EXPECT_TRUE(w.opts.propagate);
  EXPECT_TRUE(w.opts.replace) << "everything below keeps only what it inherits";
  EXPECT_EQ(w.sd.control.bits, 0x8004);
  // The projection sends no owner, so the write concerns the access list alone.
  EXPECT_TRUE(w.sd.owner.IsZero());
  // ElementsAre also checks the order: members first, each followed by its shadow account if there
  // is one, then the groups. Ann's editor role therefore yields two entries with the same mask,
  // while bob's viewer role yields one.
  EXPECT_THAT(w.sd.dacl.aces, ElementsAre(Allow(0x001301BF, "S-1-5-21-100-200-300-1001"),  // ann
                                          Allow(0x001301BF, "S-1-5-21-100-200-300-1501"),  // ann's shadow
                                          Allow(0x001200A9, "S-1-5-21-100-200-300-1002"),  // bob, no shadow
                                          Allow(0x001F01FF, "S-1-5-21-100-200-300-100000007")));
  EXPECT_THAT(store_->stamped, ElementsAre(kDrive));
  EXPECT_THAT(shares_->reloaded, ElementsAre("Projects"));

  // A second run finds the drive stamped and writes nothing more.
  ASSERT_TRUE(svc_->ProjectDriveForMigration(pellix::Context::Background(), {}, kDrive));
  EXPECT_EQ(smb_->writes.size(), 1u);
}

TEST_F(ProjectionTest, ADriveWithoutMembersGetsTheAdminFloor) {
  ASSERT_TRUE(svc_->ProjectDriveForMigration(pellix::Context::Background(), {}, kDrive));
  ASSERT_EQ(smb_->writes.size(), 1u);
  // With neither members nor grants the list holds this one entry instead of being empty.
  EXPECT_THAT(smb_->writes[0].sd.dacl.aces, ElementsAre(Allow(0x001301BF, "S-1-5-32-544")));
}

// Both cases share one fixture, so the checks for no writes and no stamps also cover whatever an
// earlier case might have left behind.
TEST_F(ProjectionTest, WhatCannotBeProjectedFailsBeforeAnythingIsWritten) {
  struct Case {
    const char* name;
    std::vector<RoleAssignment> members;
    std::vector<GroupGrant> grants;
    std::string want;
  };
  const Case cases[] = {
      {"admin role", {{kAnn, model::kAdminRoleID, "ann"}}, {}, "preset: unknown role"},
      {"group without RID", {}, {{kStaff, model::kEditorRoleID}}, "no SAM rid (provisioning invariant broken)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Members and grants are both set in each round, even when empty, so that the admin role of
    // the first case cannot cause the failure expected in the second.
    Members(c.members);
    Grants(c.grants);
    auto st = svc_->ProjectDriveForMigration(pellix::Context::Background(), {}, kDrive);
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().message(), HasSubstr(c.want));
    EXPECT_THAT(smb_->writes, IsEmpty());
    EXPECT_THAT(store_->stamped, IsEmpty());
  }
}

TEST_F(ProjectionTest, ADeactivatedDriveIsSkippedUnlessAlreadyProjected) {
  store_->drives[kDrive].status = "deactivated";
  auto st = svc_->ProjectDriveForMigration(pellix::Context::Background(), {}, kDrive);
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsErrCode(st.error(), kDriveDeactivated));
  EXPECT_EQ(st.error().message(), "shared drive is not active (status=deactivated)");
  // The status is still "deactivated" here. Success shows that a drive already on entries is
  // accepted whatever its status, and that this takes no further write.
  store_->drives[kDrive].acl_type = "acl";
  EXPECT_TRUE(svc_->ProjectDriveForMigration(pellix::Context::Background(), {}, kDrive));
  EXPECT_THAT(smb_->writes, IsEmpty());
}

// Owner takes the full mask: 0x001F01FE lacks just the lowest bit of 0x001F01FF and already drops
// to editor. A single changing right such as 0x2 or 0x4 is enough for editor, and what is left,
// including an empty mask, falls to viewer.
TEST(RoleOfMask, CombinedMasksBecomeRoles) {
  struct Case {
    std::uint32_t mask;
    const char* role;
  };
  const Case cases[] = {
      {0x001F01FF, "owner"},  {0x001301BF, "editor"}, {0x001200A9, "viewer"}, {0x00010000, "editor"},  // delete
      {0x00000100, "editor"},  // write attributes
      {0x00000010, "editor"},  // write extended attributes
      {0x00000004, "editor"},  // append
      {0x00000002, "editor"},  // write
      {0x00000040, "viewer"},  // delete child alone changes nothing a role counts
      {0x001F01FE, "editor"},  // all but read data
      {0, "viewer"},
  };
  // The mask is printed in hex on failure, so the failing row can be found in the table.
  for (const auto& c : cases) EXPECT_EQ(RoleOfMask(c.mask), c.role) << std::hex << c.mask;
}

// Masks of one user are joined before a role is chosen. Ann's 0x001301BF and 0x000000A9 give
// 0x001301BF, because the second adds no new bit, so she is an editor; had the last entry won,
// 0xA9 alone would make her a viewer.
TEST_F(ProjectionTest, TheRootsEntriesBecomeMembersAndGrants) {
  svc_->ProjectRootToRBAC(pellix::Context::Background(),
                          {Allow(0x001301BF, "S-1-5-21-100-200-300-1001"),
                           Allow(0x000000A9, "S-1-5-21-100-200-300-1001"),  // combined with ann's other entry
                           Allow(0x001F01FF, "S-1-5-21-100-200-300-1501"),  // ann's shadow counts for no one
                           Allow(0x001200A9, "S-1-5-21-100-200-300-1002"),
                           Allow(0x001F01FF, "S-1-5-21-100-200-300-100000007"),
                           Allow(0x001F01FF, "S-1-5-32-544"),                // not a drive principal
                           [] {
                             auto deny = Allow(0x001F01FF, "S-1-5-21-100-200-300-1002");
                             // Same mask as an owner's entry but of the denied type. Bob stays a
                             // viewer, so the entry neither raises nor removes his role.
                             deny.type = ntacl::kAccessDenied;
                             return deny;
                           }()},
                          kDrive);
  ASSERT_EQ(shares_->replaced.size(), 1u);
  // Both results are whole maps, not changes to the former roles. Members are recorded by role id,
  // groups by role name.
  EXPECT_EQ(shares_->replaced[0], (std::map<Uuid, Uuid>{{kAnn, model::kEditorRoleID}, {kBob, model::kViewerRoleID}}));
  ASSERT_EQ(groups_->replaced.size(), 1u);
  EXPECT_EQ(groups_->replaced[0], (std::map<Uuid, std::string>{{kStaff, "owner"}}));
}

TEST_F(ProjectionTest, TheAdminFloorAloneLeavesNoMembers) {
  svc_->ProjectRootToRBAC(pellix::Context::Background(), {AdminFloorACE()}, kDrive);
  // One recorded replacement with an empty map means the members were cleared. No recorded
  // replacement would mean the roles were left as they were, which is what the lookup failure test
  // expects.
  ASSERT_EQ(shares_->replaced.size(), 1u);
  EXPECT_THAT(shares_->replaced[0], IsEmpty());
  ASSERT_EQ(groups_->replaced.size(), 1u);
  EXPECT_THAT(groups_->replaced[0], IsEmpty());
}

// A passing failure of the store, the accounts or the mapper must never read as "this
// member is gone": nothing is replaced.
TEST_F(ProjectionTest, ALookupFailureLeavesRolesUntouched) {
  struct Case {
    const char* name;
    // Switches one fake into or out of failure, so that each case breaks a single source of
    // identity.
    std::function<void(bool)> fail;
  };
  const Case cases[] = {
      {"passdb", [this](bool on) { mapper_->failing = on; }},
      {"account files", [this](bool on) { accounts_->failing = on; }},
      {"store", [this](bool on) { store_->failing = on; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An identity cached in an earlier round could otherwise be answered without reaching the fake
    // that is meant to fail.
    svc_->IDCache().PurgeAll();
    c.fail(true);
    svc_->ProjectRootToRBAC(pellix::Context::Background(),
                            {Allow(0x001301BF, "S-1-5-21-100-200-300-1001"), Allow(0x001F01FF, "S-1-5-21-100-200-300-100000007")},
                            kDrive);
    // Switched off before the checks, so the next case meets one failure at a time and the final
    // call below finds working fakes.
    c.fail(false);
    EXPECT_THAT(shares_->replaced, IsEmpty());
    EXPECT_THAT(groups_->replaced, IsEmpty());
  }
  // Genuinely unknown principals are strangers: the members are replaced without them.
  svc_->ProjectRootToRBAC(pellix::Context::Background(), {Allow(0x001301BF, "S-1-5-21-100-200-300-4242")}, kDrive);
  // The count of one also proves that none of the failing rounds above replaced anything.
  ASSERT_EQ(shares_->replaced.size(), 1u);
  EXPECT_THAT(shares_->replaced[0], IsEmpty());
}

TEST_F(ProjectionTest, ARebaseKeepsExplicitEntriesAndDerivesTheInheritedOnesAgain) {
  // Flag bit 0x10 marks an inherited entry. The entries with 0x13 and 0x10 carry it and must go;
  // those with 0x03 and 0x00 do not and must survive with their flags and order unchanged.
  smb_->sds["/docs/a"] = DACLOnly({Allow(0x001200A9, "S-1-5-21-100-200-300-1002", 0x13),  // inherited from the old place
                                   Allow(0x001301BF, "S-1-5-21-100-200-300-1001", 0x03),
                                   Allow(0x001F01FF, "S-1-5-21-100-200-300-1501", 0x10),
                                   Allow(0x001200A9, "S-1-5-32-545", 0x00)});
  ASSERT_TRUE(svc_->RebaseInheritedACL(pellix::Context::Background(), Ref{kDrive, "docs/a", false}));
  ASSERT_EQ(smb_->writes.size(), 1u);
  const auto& w = smb_->writes[0];
  // The reference says "docs/a" while the target is rooted at the share as "/docs/a"; the fake's
  // descriptors are stored under the rooted form.
  EXPECT_EQ(w.target.rel_path, "/docs/a");
  EXPECT_TRUE(w.opts.propagate);
  EXPECT_FALSE(w.opts.replace) << "descendants keep their explicit entries";
  EXPECT_THAT(w.sd.dacl.aces,
              ElementsAre(Allow(0x001301BF, "S-1-5-21-100-200-300-1001", 0x03), Allow(0x001200A9, "S-1-5-32-545", 0x00)));

  // The root is neither rebased nor reset.
  ASSERT_TRUE(svc_->RebaseInheritedACL(pellix::Context::Background(), Ref{kDrive, "", false}));
  ASSERT_TRUE(svc_->ResetToInheritedACL(pellix::Context::Background(), Ref{kDrive, "", false}));
  // Both root calls report success yet the count stays at the one write made for docs/a.
  EXPECT_EQ(smb_->writes.size(), 1u);
}

TEST_F(ProjectionTest, AResetWritesAnEmptyListOverTheSubtreeAndIgnoresRetention) {
  ASSERT_TRUE(svc_->ResetToInheritedACL(pellix::Context::Background(), Ref{kDrive, "docs", false}));
  ASSERT_EQ(smb_->writes.size(), 1u);
  EXPECT_TRUE(smb_->writes[0].opts.propagate);
  EXPECT_TRUE(smb_->writes[0].opts.replace);
  EXPECT_THAT(smb_->writes[0].sd.dacl.aces, IsEmpty());
  // Checked fatally because the next lines call the hook.
  ASSERT_TRUE(smb_->writes[0].opts.on_fail);
  // The hook answers false for a node under retention and true for any other error tried here, so
  // a locked file is told apart from a real failure.
  EXPECT_FALSE(smb_->writes[0].opts.on_fail("/docs/x", NewError(kWormRetention, "locked")));
  EXPECT_TRUE(smb_->writes[0].opts.on_fail("/docs/x", NewError(kInternal, "io")));

  // The same distinction for the call as a whole: a retention error from the write still gives
  // success, while an internal error is returned with the path added to its message.
  smb_->set_error = NewError(kWormRetention, "retained");
  EXPECT_TRUE(svc_->ResetToInheritedACL(pellix::Context::Background(), Ref{kDrive, "docs", false}));
  smb_->set_error = NewError(kInternal, "broken pipe");
  auto st = svc_->ResetToInheritedACL(pellix::Context::Background(), Ref{kDrive, "docs", false});
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("acl: reset docs"));
}

TEST_F(ProjectionTest, ANewItemOnAnACLManagedDriveKeepsOnlyWhatItsFolderGivesIt) {
  // Still on roles: nothing is written.
  ASSERT_TRUE(svc_->PlaceNewItem(pellix::Context::Background(), "Projects", "/docs/upload.bin"));
  EXPECT_THAT(smb_->writes, IsEmpty());
  // The same call is repeated with just this field changed, which shows that it decides whether a
  // new item is written at all.
  store_->drives[kDrive].acl_type = "acl";
  ASSERT_TRUE(svc_->PlaceNewItem(pellix::Context::Background(), "Projects", "/docs/upload.bin"));
  ASSERT_EQ(smb_->writes.size(), 1u);
  EXPECT_EQ(smb_->writes[0].target.rel_path, "/docs/upload.bin");
  EXPECT_TRUE(smb_->writes[0].opts.replace);
  // An empty list together with replace leaves the item no entries of its own, so its access comes
  // from the folder.
  EXPECT_THAT(smb_->writes[0].sd.dacl.aces, IsEmpty());
  // A drive of another name (a personal drive) is left alone.
  ASSERT_TRUE(svc_->PlaceNewItem(pellix::Context::Background(), "ann", "/x"));
  EXPECT_EQ(smb_->writes.size(), 1u);
}

TEST_F(ProjectionTest, TheAdminFloorStandsInOnlyWhereNothingIsInherited) {
  smb_->sds["/open"] = DACLOnly({});
  auto sd = DACLOnly({});
  // The two folders have equally empty lists; the added 0x1000 control bit, which protects a list
  // from inheritance, is their sole difference.
  sd.control = ntacl::SDControl(0x8004 | 0x1000);
  smb_->sds["/closed"] = sd;
  auto open = svc_->ApplyAdminFloor(pellix::Context::Background(), {}, Ref{kDrive, "open", false});
  ASSERT_TRUE(open);
  // The empty list is left empty, because this folder can still receive entries from above.
  EXPECT_THAT(*open, IsEmpty());
  auto closed = svc_->ApplyAdminFloor(pellix::Context::Background(), {}, Ref{kDrive, "closed", false});
  ASSERT_TRUE(closed);
  EXPECT_THAT(*closed, ElementsAre(AdminFloorACE()));
  auto root = svc_->ApplyAdminFloor(pellix::Context::Background(), {}, Ref{kDrive, "", false});
  ASSERT_TRUE(root);
  // The root has nothing above it to inherit from, so it gets the floor without a descriptor
  // having been set for it here.
  EXPECT_THAT(*root, ElementsAre(AdminFloorACE()));
  auto kept = svc_->ApplyAdminFloor(pellix::Context::Background(), {Allow(1, "S-1-1-0")}, Ref{kDrive, "", false});
  ASSERT_TRUE(kept);
  EXPECT_THAT(*kept, ElementsAre(Allow(1, "S-1-1-0")));
}

TEST_F(ProjectionTest, ABatchReadUsesOneSessionAndKeepsEachPathsFailure) {
  smb_->sds["/a"] = DACLOnly({Allow(1, "S-1-1-0")});
  smb_->sds["/b"] = DACLOnly({Allow(2, "S-1-1-0")});
  // Results keep the order and number of the requested paths. Two good paths surround two bad ones
  // to show that a failure stays in its own slot and does not end the batch.
  auto got = svc_->BatchReadACL(pellix::Context::Background(), {"a", "missing", "../../etc", "b"}, kDrive);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 4u);
  EXPECT_FALSE((*got)[0].err);
  EXPECT_EQ((*got)[0].sd->dacl.aces[0].mask.bits, 1u);
  EXPECT_TRUE((*got)[1].err);
  EXPECT_TRUE((*got)[2].err) << "a path leaving the drive is refused";
  EXPECT_EQ((*got)[3].sd->dacl.aces[0].mask.bits, 2u);
  EXPECT_EQ(smb_->sessions.load(), 1);
  // Cached paths need no SMB at all the next time.
  const int gets = smb_->gets.load();
  auto again = svc_->BatchReadACL(pellix::Context::Background(), {"a", "b"}, kDrive);
  ASSERT_TRUE(again);
  EXPECT_EQ(smb_->gets.load(), gets);
  EXPECT_EQ(smb_->sessions.load(), 1);
}

TEST_F(ProjectionTest, InheritanceSwitchesNeedAnAvailableDrive) {
  shares_->available = false;
  auto st = svc_->DisableInheritance(pellix::Context::Background(), Ref{kDrive, "docs", false});
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsErrCode(st.error(), kDriveUnavailable));
  shares_->available = true;
  ASSERT_TRUE(svc_->DisableInheritance(pellix::Context::Background(), Ref{kDrive, "docs", false}));
  ASSERT_TRUE(svc_->EnableInheritance(pellix::Context::Background(), Ref{kDrive, "docs", false}));
  // The list holds just the two later calls, so the one refused for an unavailable drive did not
  // reach the SMB side.
  EXPECT_THAT(smb_->inherit_calls, ElementsAre("off /docs", "on /docs"));
}

// 1024 nodes need 1024 * 1024 = 1048576 bytes. Exactly that much passes and one byte less fails.
// The message rounds the available space down, so 1048575 bytes read as 0 MiB. Zero nodes need
// nothing and pass on a full disk.
TEST(SpaceForNodes, OneKiBPerNode) {
  EXPECT_TRUE(CheckSpaceForNodes(0, 0));
  EXPECT_TRUE(CheckSpaceForNodes(1024, 1048576));
  auto st = CheckSpaceForNodes(1024, 1048575);
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsErrCode(st.error(), kNoSpace));
  EXPECT_EQ(st.error().message(), "not enough free space to update permissions on 1024 item(s): 0 MiB available, 1 MiB needed");
}

// The service migration's events, awaited by condition. Shared with the handler, which the
// service keeps and its migration task may call until the fixture's service is stopped.
class Events {
 public:
  // Called from the service's side while the test thread may be waiting, hence the lock around the
  // vector.
  void Add(const JobEvent& e) {
    std::lock_guard lock(mu_);
    events_.push_back(e);
    cv_.notify_all();
  }
  // Gives a copy of the first completion event, made under the lock, so the caller can use it
  // while further events arrive.
  std::optional<JobEvent> AwaitCompleted() {
    std::unique_lock lock(mu_);
    // The predicate looks through the events already stored, so a completion that came before this
    // call is not missed. The limit turns a migration that never ends into a failed test instead
    // of a hang.
    const bool got = cv_.wait_for(lock, std::chrono::seconds(60), [&] {
      return std::any_of(events_.begin(), events_.end(),
                         [](const JobEvent& e) { return e.kind == JobEvent::Kind::kServiceMigrationCompleted; });
    });
    if (!got) return std::nullopt;
    for (const auto& e : events_) {
      if (e.kind == JobEvent::Kind::kServiceMigrationCompleted) return e;
    }
    return std::nullopt;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<JobEvent> events_;
};

TEST_F(ProjectionTest, TwoConcurrentRequestsStartOneMigration) {
  auto events = std::make_shared<Events>();
  svc_->OnJobEvent([events](const JobEvent& e) { events->Add(e); });
  // The migration waits until both requests have their answers.
  std::promise<void> both_answered;
  std::shared_future<void> gate = both_answered.get_future().share();
  // Without this gate the migration could finish between the two requests. The second would then
  // find no drive left and fail with kNothingToMigrate instead of receiving the same job id.
  svc_->AppendPreMigrationFns({[gate] { gate.wait(); }});

  std::promise<void> go;
  std::shared_future<void> start = go.get_future().share();
  // Sized before the threads start and not resized later. Each thread writes its own element, so
  // no lock is needed.
  std::vector<pellix::Result<Uuid>> got(2, pellix::Result<Uuid>(Uuid{}));
  std::vector<std::thread> callers;
  for (int i = 0; i < 2; ++i) {
    // The index is captured by value because the loop goes on changing it. The rest is captured by
    // reference and outlives the threads, which are joined below.
    callers.emplace_back([&, i] {
      start.wait();
      got[i] = svc_->EnableAll(pellix::Context::Background());
    });
  }
  go.set_value();
  // Joining makes both answers visible to this thread before they are read, and the migration is
  // let go after that.
  for (auto& t : callers) t.join();
  both_answered.set_value();
  for (const auto& r : got) {
    ASSERT_TRUE(r) << r.error().message();
    // Both callers get the same fixed id, whichever of them started the migration.
    EXPECT_EQ(*r, ServiceMigrationJobID());
  }
  EXPECT_EQ(store_->replaced_migrations.load(), 1) << "one set of drive jobs";
  auto done = events->AwaitCompleted();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, "succeeded");
  std::lock_guard lock(store_->mu);
  // The fixture has one drive, so a second job here would mean that the second request had queued
  // its own.
  ASSERT_EQ(store_->jobs.size(), 1u);
  EXPECT_EQ(store_->jobs.begin()->second.status, "succeeded");
  svc_->Stop();
}

TEST_F(ProjectionTest, AMigrationSkipsADeactivatedDriveAndThenHasNothingLeft) {
  const Uuid archive = *tvorm::ParseUuid("55555555-5555-4555-8555-555555555555");
  model::SharedDrive d;
  d.id = archive;
  d.name = "Archive";
  d.status = "deactivated";
  store_->drives[archive] = d;
  auto events = std::make_shared<Events>();
  svc_->OnJobEvent([events](const JobEvent& e) { events->Add(e); });

  auto id = svc_->EnableAll(pellix::Context::Background());
  ASSERT_TRUE(id) << id.error().message();
  auto done = events->AwaitCompleted();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, "succeeded") << "a skipped drive counts as done";
  {
    // The scope frees the lock before EnableAll goes back to the store further down.
    std::lock_guard lock(store_->mu);
    for (const auto& [jid, j] : store_->jobs) {
      SCOPED_TRACE(tvorm::ToString(j.drive_id));
      if (j.drive_id == archive) {
        // The drive's own job tells that it was passed over and why, while the migration as a
        // whole still reports success.
        EXPECT_EQ(j.status, "skipped");
        EXPECT_EQ(j.error_code, "DRIVE_DEACTIVATED");
      } else {
        EXPECT_EQ(j.status, "succeeded");
      }
    }
  }
  // A deactivated drive stays a candidate until it is projected; without it nothing is left.
  store_->drives.erase(archive);
  // Projects was projected by the first run and Archive has been erased, so no candidate remains.
  auto again = svc_->EnableAll(pellix::Context::Background());
  ASSERT_FALSE(again);
  EXPECT_TRUE(IsErrCode(again.error(), kNothingToMigrate));
  svc_->Stop();
}

// Unfinished work comes first: one pending job makes the whole "in-progress". After that a skipped
// drive counts as done, so one failure beside one success is partial. A partially successful job
// does not count as a success, so beside a failure the result is "failed". No jobs at all is a
// success.
TEST(MigrationStatus, FromTheDriveJobs) {
  auto jobs = [](std::vector<std::string> statuses) {
    std::vector<Job> out;
    for (auto& s : statuses) out.push_back(Job{.status = s});
    return out;
  };
  EXPECT_EQ(MigrationStatus({}), "succeeded");
  EXPECT_EQ(MigrationStatus(jobs({"succeeded", "skipped"})), "succeeded");
  EXPECT_EQ(MigrationStatus(jobs({"failed", "succeeded"})), "partially-successful");
  EXPECT_EQ(MigrationStatus(jobs({"failed", "partially-successful"})), "failed");
  EXPECT_EQ(MigrationStatus(jobs({"succeeded", "pending"})), "in-progress");
}

}  // namespace
}  // namespace tavix::acl
