/*
 * Exercises the ACL service against in-memory fakes: rewriting one user's or group's entries on
 * the roots of several drives, listing them, and turning drive roles into root entries. The
 * fixture seeds drives, accounts and SIDs in fakes that the service and the tests share, so a test
 * arranges state by editing a fake directly. A write call answers with job references or a job id,
 * and the jobs finish on their own. Tests that check written entries therefore wait for the jobs
 * first and then read what the fake SMB backend recorded, under its lock.
 */
#include <filesystem>
#include <functional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/acl/fake_test.h"
#include "internal/acl/service.h"
#include "internal/model/user.h"
#include "internal/tvpath/servicepath.h"
#include "pellix/testing/matchers.h"
#include "pellix/testing/temp_dir.h"

namespace tavix::acl {
namespace {

using pellix::testing::ErrorIs;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// The parse results are dereferenced unchecked during static initialisation, so each literal must
// be a well-formed UUID before any test can report a failure.
const Uuid kAlice = *tvorm::ParseUuid("11111111-1111-4111-8111-000000000001");
const Uuid kBob = *tvorm::ParseUuid("11111111-1111-4111-8111-000000000002");
const Uuid kAdmin = *tvorm::ParseUuid("11111111-1111-4111-8111-0000000000ff");
// A group's id. PatchRefusals also passes it as a drive id, since it names no drive.
const Uuid kStaff = *tvorm::ParseUuid("22222222-2222-4222-8222-000000000001");
const Uuid kA = *tvorm::ParseUuid("44444444-4444-4444-8444-00000000000a");
const Uuid kB = *tvorm::ParseUuid("44444444-4444-4444-8444-00000000000b");
const Uuid kC = *tvorm::ParseUuid("44444444-4444-4444-8444-00000000000c");
// The one drive seeded as "rbac"; it gets no root descriptor, and ACL writes on it are refused.
const Uuid kRoles = *tvorm::ParseUuid("44444444-4444-4444-8444-0000000000d0");

// RoleACE puts the same two flags on projected entries, so Allow's default builds the entries a
// role rewrite is expected to leave.
constexpr std::uint8_t kOICI = ntacl::kObjectInherit | ntacl::kContainerInherit;

// The type is left at its default, which ACEKey prints as 0. The SID text must parse, as the
// result is dereferenced unchecked.
ntacl::ACE Allow(const std::string& sid, std::uint32_t mask, std::uint8_t flags = kOICI) {
  ntacl::ACE a;
  a.flags = flags;
  a.mask = mask;
  a.sid = *ntacl::ParseSID(sid);
  return a;
}

// Root descriptors of several drives (by share), each write recorded.
class RootsSMB : public Cmdable {
 public:
  // Guards both maps, because jobs write through Set while the test's own thread is running.
  std::mutex mu;
  std::map<std::string, ntacl::SecurityDescriptor> roots;  // by share, the root only
  // A share that is missing here was never written, which is how tests show that a drive was left
  // alone.
  std::map<std::string, std::vector<ntacl::ACE>> set;      // the last entries written per share
  pellix::Status DisableInheritance(const pellix::Context&, const Target&) override { return pellix::Ok(); }
  pellix::Status EnableInheritance(const pellix::Context&, const Target&) override { return pellix::Ok(); }
  // Looks up by share alone, so a target below the root would get the root's descriptor too. A
  // share with no entry fails as an unreachable backend instead of giving an empty descriptor.
  pellix::Result<ntacl::SecurityDescriptor> Get(const pellix::Context&, const Target& t) override {
    std::lock_guard lock(mu);
    auto it = roots.find(t.share);
    if (it == roots.end()) return pellix::Fail(NewError(kBackendUnavailable, "share " + t.share + " unreachable"));
    return it->second;
  }
  // Replaces the whole root descriptor, so a later Get sees the write, and keeps its entries for
  // the assertions. The options are ignored: nothing is propagated and no progress is reported.
  pellix::Status Set(const pellix::Context&, const Target& t, const ntacl::SecurityDescriptor& sd,
                     const std::vector<SetOption>&) override {
    std::lock_guard lock(mu);
    roots[t.share] = sd;
    set[t.share] = sd.dacl.aces;
    return pellix::Ok();
  }
  // Sessions are refused, so a write that shows up in the record came through Set above.
  pellix::Result<std::unique_ptr<Session>> WithSession(const pellix::Context&) override {
    return pellix::Fail(NewError(kNotSupported, "no sessions here"));
  }
};

// Alice has two accounts, uid 2001 and the shadow uid 3001, while bob has only uid 2002. A role
// given to alice therefore yields two entries and one given to bob yields a single entry.
class PrincipalDriveACLs : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before any drive is resolved, so that the directories created below belong to the
    // temporary folder and not to the real root.
    tvpath::SetHostRoot(dir_.path().string());
    for (const auto& [id, name, acl] : {std::tuple{kA, "Alpha", true}, std::tuple{kB, "Beta", true},
                                        std::tuple{kC, "Gamma", true}, std::tuple{kRoles, "Roles", false}}) {
      model::SharedDrive d;
      d.id = id;
      d.name = name;
      d.type = model::kDriveTypeShared;
      d.acl_type = acl ? "acl" : "rbac";
      store_->drives[id] = d;
      // The active list is filled in the order Alpha, Beta, Gamma, Roles, with the last flag
      // telling ACL drives from the one on roles.
      store_->active.push_back(ActiveDrive{id, name, acl});
    }
    store_->service_enabled = true;
    // Both directions of the SID mapping are needed: role projection goes from uid to SID, while
    // reading a root's entries goes from SID back to an account.
    for (const auto& [name, id, uid] : {std::tuple{"alice", kAlice, 2001u}, std::tuple{"bob", kBob, 2002u}}) {
      store_->users[name] = id;
      accounts_->users[name] = uid;
      mapper_->uid_to_sid[uid] = *ntacl::ParseSID(Sid(uid));
      mapper_->sid_to_uid[Sid(uid)] = uid;
    }
    // alice's shadow account, known to the system as such.
    shadows_->sids[kAlice] = *ntacl::ParseSID(kAliceShadow);
    // Registered under the generated shadow name because the projection looks the account up by
    // that name. Its SID does not follow Sid(): Sid(3001) would end in 2001, this one ends in
    // 7001.
    accounts_->users[model::GenShadowUsername(kAlice)] = 3001;
    mapper_->sid_to_uid[kAliceShadow] = 3001;
    mapper_->uid_to_sid[3001] = *ntacl::ParseSID(kAliceShadow);
    // Appended to the machine SID, this RID gives S-1-5-21-100-200-300-100000001, the SID the
    // tests use for the staff group.
    store_->rid_of_group[kStaff] = 100000001;
    Collaborators c = fake::Wire(store_, smb_, mapper_, accounts_, shares_, groups_);
    // Must be set before the collaborators are moved into the service.
    c.shadows = shadows_;
    auto made = CoreService::New(std::move(c));
    // A failed assertion only returns from SetUp. GoogleTest then skips the test body but still
    // runs TearDown, so svc_ can be null there.
    ASSERT_TRUE(made) << made.error().message();
    svc_ = std::move(*made);
    // Every drive holds the administrators' floor and one entry of bob's.
    for (const auto& [id, name] : {std::pair{kA, "Alpha"}, std::pair{kB, "Beta"}, std::pair{kC, "Gamma"}}) {
      // The drive on roles gets no descriptor, so reading its root from the fake would fail.
      smb_->roots[name] = DACLOnly({AdminFloorACE(), Allow(Sid(2002), ntacl::kMaskRead)});
      auto root = svc_->Drives().Resolve(ctx_, Ref{id, "", false});
      ASSERT_TRUE(root) << root.error().message();
      std::filesystem::create_directories(root->fs_path);
    }
  }
  // The service is stopped before the host root, which outlives the fixture, goes back to "/".
  void TearDown() override {
    if (svc_) svc_->Stop();
    tvpath::SetHostRoot("/");
  }
  // Uid 2001 gives a SID ending in 1001 and uid 2002 one ending in 1002. The uid must be at least
  // 1000, or the unsigned subtraction wraps.
  static std::string Sid(std::uint32_t uid) { return fmt::format("S-1-5-21-100-200-300-{}", uid - 1000); }
  // Appends to what SetUp stored, so the floor and bob's entry stay. It takes no lock and goes
  // past the service's descriptor cache, so call it before the service reads the root or starts a
  // job.
  void Give(const std::string& share, const std::vector<ntacl::ACE>& extra) {
    auto& sd = smb_->roots[share];
    sd.dacl.aces.insert(sd.dacl.aces.end(), extra.begin(), extra.end());
  }
  // Returns copies made under the store's lock, so callers can inspect them while jobs go on
  // changing the originals.
  std::vector<Job> Jobs() {
    std::lock_guard lock(store_->mu);
    std::vector<Job> out;
    for (const auto& [id, j] : store_->jobs) out.push_back(j);
    return out;
  }
  // Takes a fresh snapshot every 2 ms until each job is terminal, and returns at once when there
  // are none. The caller must not hold a lock that a job needs to finish.
  void AwaitJobs() {
    for (;;) {
      bool done = true;
      for (const auto& j : Jobs()) done = done && j.IsTerminal();
      if (done) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  // Keeps order and duplicates, so a test using ElementsAre also checks the order in which the
  // drives are reported.
  static std::vector<std::string> Drives(const std::vector<DriveJobRef>& refs) {
    std::vector<std::string> out;
    for (const auto& r : refs) out.push_back(r.drive_name);
    return out;
  }

  const std::string kAliceShadow = "S-1-5-21-100-200-300-7001";
  const pellix::Context ctx_ = pellix::Context::Background();
  pellix::testing::TempDir dir_;
  std::shared_ptr<fake::Store> store_ = std::make_shared<fake::Store>();
  std::shared_ptr<RootsSMB> smb_ = std::make_shared<RootsSMB>();
  std::shared_ptr<fake::Mapper> mapper_ = std::make_shared<fake::Mapper>();
  std::shared_ptr<fake::Accounts> accounts_ = std::make_shared<fake::Accounts>();
  std::shared_ptr<fake::Shares> shares_ = std::make_shared<fake::Shares>();
  std::shared_ptr<fake::Groups> groups_ = std::make_shared<fake::Groups>();
  std::shared_ptr<fake::Shadows> shadows_ = std::make_shared<fake::Shadows>();
  // Declared last and so destroyed first, while the fakes and the temporary directory still exist.
  std::unique_ptr<CoreService> svc_;
};

// The key holds the mask as unpadded lower-case hex. Equality ignores order but counts duplicates:
// {a, a} against {a, b} has equal length, and {a} against {a, a} has the same distinct entries,
// yet both pairs differ.
TEST(ACEKeys, TypeFlagsHexMaskAndSID) {
  EXPECT_EQ(ACEKey(Allow("S-1-1-0", 0x1F01FF, 3)), "0|3|0x1f01ff|S-1-1-0");
  EXPECT_EQ(ACEKey(Allow("S-1-1-0", 0, 0)), "0|0|0x0|S-1-1-0");
  const auto a = Allow("S-1-1-0", 1), b = Allow("S-1-5-32-545", 1);
  EXPECT_TRUE(ACEsEqual({a, b}, {b, a}));
  EXPECT_FALSE(ACEsEqual({a, a}, {a, b}));
  EXPECT_FALSE(ACEsEqual({a}, {a, a}));
}

// A replace states the user's entries for all drives at once. Alpha is named and gets the new
// pair, Beta is not named and loses the old pair, and Gamma has nothing to lose, so two jobs
// start. Bob's entry and the floor survive on both.
TEST_F(PrincipalDriveACLs, AReplaceSweepsTheDrivesItDoesNotName) {
  // alice holds entries (account and shadow) on Alpha and Beta, none on Gamma.
  const auto old_entries = std::vector{Allow(Sid(2001), ntacl::kMaskRead), Allow(kAliceShadow, ntacl::kMaskRead)};
  Give("Alpha", old_entries);
  Give("Beta", old_entries);
  const auto wanted = std::vector{Allow(Sid(2001), ntacl::kMaskChange), Allow(kAliceShadow, ntacl::kMaskChange)};
  auto refs = svc_->ReplaceUserDriveACLs(ctx_, tvorm::ToString(kAlice), {{kA, wanted}}, kAdmin);
  ASSERT_TRUE(refs) << refs.error().message();
  EXPECT_THAT(Drives(*refs), ElementsAre("Alpha", "Beta"));
  // These fields are set when the job is created, so they can be checked while the jobs may still
  // be running.
  for (const auto& j : Jobs()) {
    EXPECT_EQ(j.type, kJobACLUpdate);
    EXPECT_EQ(j.WireSource(), "user");
    EXPECT_EQ(j.target_type, kTargetDrive);
    EXPECT_EQ(j.created_by, kAdmin);
  }
  AwaitJobs();
  const auto bob = Allow(Sid(2002), ntacl::kMaskRead);
  // Taken only after the wait: a job needs this mutex inside Set, so holding it earlier would keep
  // the job from ever finishing.
  std::lock_guard lock(smb_->mu);
  EXPECT_THAT(smb_->set["Alpha"], UnorderedElementsAre(AdminFloorACE(), bob, wanted[0], wanted[1]));
  EXPECT_THAT(smb_->set["Beta"], UnorderedElementsAre(AdminFloorACE(), bob));
  EXPECT_FALSE(smb_->set.contains("Gamma"));
}

// Shows that a replace compares entries without regard to order: {a, b} on the root and {b, a} in
// the request count as equal. A patch differs, as it writes even when nothing changes.
TEST_F(PrincipalDriveACLs, AReplaceWithTheSameEntriesInAnotherOrderStartsNoJob) {
  const auto a = Allow(Sid(2001), ntacl::kMaskRead), b = Allow(kAliceShadow, ntacl::kMaskRead);
  Give("Alpha", {a, b});
  auto refs = svc_->ReplaceUserDriveACLs(ctx_, tvorm::ToString(kAlice), {{kA, {b, a}}}, kAdmin);
  ASSERT_TRUE(refs) << refs.error().message();
  EXPECT_THAT(*refs, IsEmpty());
  EXPECT_THAT(Jobs(), IsEmpty());
}

TEST_F(PrincipalDriveACLs, AReplaceIgnoresUnknownDrivesAndRefusesALockedNamedOne) {
  const Uuid unknown = tvorm::NewUuid();
  auto refs = svc_->ReplaceUserDriveACLs(ctx_, tvorm::ToString(kAlice), {{unknown, {Allow(Sid(2001), 1)}}}, kAdmin);
  ASSERT_TRUE(refs) << refs.error().message();
  // An unknown drive is dropped without an error here, whereas a patch that names one fails with
  // kNotFound.
  EXPECT_THAT(*refs, IsEmpty());

  // A locked drive that is not named is skipped; a named one fails the whole write.
  shares_->available = false;
  auto skipped = svc_->ReplaceUserDriveACLs(ctx_, tvorm::ToString(kAlice), {}, kAdmin);
  ASSERT_TRUE(skipped) << skipped.error().message();
  auto locked = svc_->ReplaceUserDriveACLs(ctx_, tvorm::ToString(kAlice), {{kB, {Allow(Sid(2001), 1)}}}, kAdmin);
  ASSERT_THAT(locked, ErrorIs(kDriveUnavailable));
  EXPECT_EQ(locked.error().message(), "drive \"Beta\" is locked or unavailable");
  EXPECT_THAT(Jobs(), IsEmpty());
}

// Each patch holds a drive, the wanted entries and a flag that demands an existing entry of the
// principal. A repeated drive is refused even when both patches are identical.
TEST_F(PrincipalDriveACLs, PatchRefusals) {
  const std::string alice = tvorm::ToString(kAlice);
  const auto e = Allow(Sid(2001), ntacl::kMaskRead);
  struct Case {
    std::string name;
    std::vector<DriveACEsPatch> patches;
    const pellix::Sentinel* code;
    std::string message;
  };
  const Case cases[] = {
      {"none", {}, &kBadRequest, "no drive ACL operations given"},
      {"twice", {{kA, {e}, false}, {kA, {e}, false}}, &kBadRequest,
       fmt::format("drive {} appears more than once", tvorm::ToString(kA))},
      {"roles", {{kRoles, {e}, false}}, &kNotFound,
       fmt::format("drive {} not found or not under Advanced ACL", tvorm::ToString(kRoles))},
      {"unknown", {{kStaff, {e}, false}}, &kNotFound,
       fmt::format("drive {} not found or not under Advanced ACL", tvorm::ToString(kStaff))},
      // Only bob holds entries on Gamma.
      {"require existing", {{kA, {e}, false}, {kC, {e}, true}}, &kBadRequest,
       "no existing permission entry on drive \"Gamma\"; grant new principals by kind and id"},
  };
  // In the last case the patch on Alpha is valid and only the one on Gamma fails, so the empty job
  // list after the loop shows that all patches are checked before the first job starts.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = svc_->PatchUserDriveACLs(ctx_, alice, c.patches, kAdmin);
    ASSERT_THAT(r, ErrorIs(*c.code));
    EXPECT_EQ(r.error().message(), c.message);
  }
  EXPECT_THAT(Jobs(), IsEmpty());  // a failed patch starts nothing, also on the drives before
}

// Bob already holds exactly the read entry sent for Alpha, and the drive is still written. Gamma
// is not named and keeps bob's entry untouched, because a patch does not sweep other drives as a
// replace does.
TEST_F(PrincipalDriveACLs, APatchRewritesTheNamedDrivesEvenWhenNothingChanges) {
  const auto bob = Allow(Sid(2002), ntacl::kMaskRead);
  const auto more = Allow(Sid(2002), ntacl::kMaskChange);
  auto refs = svc_->PatchUserDriveACLs(ctx_, tvorm::ToString(kBob), {{kA, {bob}, true}, {kB, {more}, true}}, kAdmin);
  ASSERT_TRUE(refs) << refs.error().message();
  EXPECT_THAT(Drives(*refs), ElementsAre("Alpha", "Beta"));
  AwaitJobs();
  std::lock_guard lock(smb_->mu);
  EXPECT_THAT(smb_->set["Alpha"], UnorderedElementsAre(AdminFloorACE(), bob));
  EXPECT_THAT(smb_->set["Beta"], UnorderedElementsAre(AdminFloorACE(), more));
  EXPECT_FALSE(smb_->set.contains("Gamma"));
}

TEST_F(PrincipalDriveACLs, AJobInFlightOnAnyDriveRefusesTheWholeWrite) {
  // The running job is on a subfolder while the patch targets the root: a job anywhere in the
  // drive's tree blocks the write. Alpha is free and comes first in the request, yet must not be
  // started either.
  fake::AddRunningUpdate(*store_, kB, "deep/folder");
  auto r = svc_->PatchUserDriveACLs(ctx_, tvorm::ToString(kBob),
                                    {{kA, {Allow(Sid(2002), 1)}, false}, {kB, {Allow(Sid(2002), 1)}, false}}, kAdmin);
  ASSERT_THAT(r, ErrorIs(kBusy));
  EXPECT_EQ(r.error().message(), "an ACL write is already in progress for drive \"Beta\"");
  EXPECT_EQ(Jobs().size(), 1u);  // only the one already running
}

TEST_F(PrincipalDriveACLs, GroupsAreTheirOneSIDAndGroupsWithoutOneHaveNothing) {
  const std::string staff = "S-1-5-21-100-200-300-100000001";
  Give("Gamma", {Allow(staff, ntacl::kMaskRead)});
  auto listed = svc_->GroupDriveACLs(ctx_, tvorm::ToString(kStaff));
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].drive_name, "Gamma");
  // Effective rights are reported for users, as the listing test for alice shows, but not for a
  // group.
  EXPECT_FALSE((*listed)[0].has_effective);
  ASSERT_EQ((*listed)[0].aces.size(), 1u);
  EXPECT_EQ((*listed)[0].aces[0].principal.sid.String(), staff);

  // A well-formed id with no RID behind it: listing gives an empty success, while a replace fails
  // because there is no SID to write.
  const std::string nobody = tvorm::ToString(tvorm::NewUuid());
  auto none = svc_->GroupDriveACLs(ctx_, nobody);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_THAT(*none, IsEmpty());
  EXPECT_THAT(svc_->ReplaceGroupDriveACLs(ctx_, nobody, {}, kAdmin), ErrorIs(kNotFound));
  // Text that is no UUID is reported as kNotFound, not as a bad request.
  auto bad = svc_->GroupDriveACLs(ctx_, "staff");
  ASSERT_THAT(bad, ErrorIs(kNotFound));
  EXPECT_EQ(bad.error().message(), "principal not found: invalid group id \"staff\"");

  // An empty replace takes the group off every drive where it holds entries.
  auto refs = svc_->ReplaceGroupDriveACLs(ctx_, tvorm::ToString(kStaff), {}, kAdmin);
  ASSERT_TRUE(refs) << refs.error().message();
  EXPECT_THAT(Drives(*refs), ElementsAre("Gamma"));
  EXPECT_EQ(Jobs().front().WireSource(), "group");
}

TEST_F(PrincipalDriveACLs, AUsersListingShowsTheDrivesWithItsOwnEntriesOnly) {
  // Everyone's entry on Beta is not alice's; her shadow entry on Alpha is not shown.
  Give("Alpha", {Allow(Sid(2001), ntacl::kMaskChange), Allow(kAliceShadow, ntacl::kMaskChange)});
  Give("Beta", {Allow("S-1-1-0", ntacl::kMaskRead)});
  auto listed = svc_->UserDriveACLs(ctx_, tvorm::ToString(kAlice));
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->size(), 1u);
  const DriveACLEntry& e = (*listed)[0];
  EXPECT_EQ(e.drive_id, kA);
  ASSERT_EQ(e.aces.size(), 1u);
  EXPECT_EQ(e.aces[0].principal.sid.String(), Sid(2001));
  EXPECT_TRUE(e.has_effective);
  // The change mask on alice's own entry includes writing data, so the effective rights must show
  // it.
  EXPECT_TRUE(e.effective.Has(ntacl::kWriteData));

  // The switch is read on each call, so it works on a running service. Reading then gives an empty
  // list, while writing is refused.
  store_->service_enabled = false;
  auto off = svc_->UserDriveACLs(ctx_, tvorm::ToString(kAlice));
  ASSERT_TRUE(off);
  EXPECT_THAT(*off, IsEmpty());
  EXPECT_THAT(svc_->ReplaceUserDriveACLs(ctx_, tvorm::ToString(kAlice), {}, kAdmin), ErrorIs(kNotEnabled));
}


// Role rows become root entries: each member's accounts (own and shadow) get the role's
// mask, inherited below; entries of other kinds of principal stay.
TEST_F(PrincipalDriveACLs, MemberRolesRewriteTheUserEntriesOfTheRoot) {
  const auto floor = AdminFloorACE();
  const auto staff = Allow("S-1-5-21-100-200-300-100000001", ntacl::kMaskRead);
  Give("Alpha", {staff});
  // Lets the staff SID be traced back to its group, so the rewrite can tell that entry from a
  // user's and keep it.
  store_->group_rids[100000001] = kStaff;
  struct Case {
    std::string name;
    std::vector<RoleAssignment> members;
    std::vector<ntacl::ACE> want;  // empty: no job
  };
  // In the first case alice yields two change entries, for 2001 and for her shadow, while bob
  // yields one read entry because he has no shadow account.
  const Case cases[] = {
      {"alice joins as editor, bob stays viewer",
       {{kAlice, model::kEditorRoleID, "alice"}, {kBob, model::kViewerRoleID, "bob"}},
       {floor, staff, Allow(Sid(2001), ntacl::kMaskChange), Allow(kAliceShadow, ntacl::kMaskChange),
        Allow(Sid(2002), ntacl::kMaskRead)}},
      {"bob leaves", {}, {floor, staff}},
      {"an admin row is no drive role and is skipped", {{kBob, model::kAdminRoleID, "bob"}}, {floor, staff}},
      {"bob becomes owner", {{kBob, model::kOwnerRoleID, "bob"}}, {floor, staff, Allow(Sid(2002), ntacl::kMaskFull)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // Cleared so that each case can expect exactly one job. The inner scope releases the lock
      // before Jobs(), which takes the same mutex.
      std::lock_guard lock(store_->mu);
      store_->jobs.clear();
      store_->assignments[kA] = c.members;
    }
    // Each case starts again from bob as reader, since the job of the case before has overwritten
    // the root.
    smb_->roots["Alpha"] = DACLOnly({floor, Allow(Sid(2002), ntacl::kMaskRead), staff});
    auto root = svc_->Drives().Resolve(ctx_, Ref{kA, "", false});
    ASSERT_TRUE(root) << root.error().message();
    // The root was changed behind the service's back, so a descriptor cached during the previous
    // case would hide the reset.
    svc_->SDCache().InvalidateSubtree(root->fs_path);
    auto job = svc_->ReplaceUserDriveACLFromRBAC(ctx_, kA, kAdmin);
    ASSERT_TRUE(job) << job.error().message();
    ASSERT_FALSE(job->is_nil());
    ASSERT_EQ(Jobs().size(), 1u);
    EXPECT_EQ(Jobs()[0].id, *job);
    EXPECT_EQ(Jobs()[0].type, kJobACLUpdate);
    EXPECT_EQ(Jobs()[0].WireSource(), "drive");
    EXPECT_EQ(Jobs()[0].created_by, kAdmin);
    AwaitJobs();
    std::lock_guard lock(smb_->mu);
    EXPECT_THAT(smb_->set["Alpha"], ::testing::UnorderedElementsAreArray(c.want));
  }
}

// The viewer role maps to the read mask, which SetUp already gave bob on Alpha. Success with a nil
// id is how the call says that no job was needed.
TEST_F(PrincipalDriveACLs, RolesTheRootAlreadySaysStartNoJob) {
  store_->assignments[kA] = {{kBob, model::kViewerRoleID, "bob"}};
  auto job = svc_->ReplaceUserDriveACLFromRBAC(ctx_, kA, kAdmin);
  ASSERT_TRUE(job) << job.error().message();
  EXPECT_TRUE(job->is_nil());
  EXPECT_THAT(Jobs(), IsEmpty());
}

// The drive has a group grant but no member rows. Bob's user entry still stays, because the group
// rewrite does not touch entries of users.
TEST_F(PrincipalDriveACLs, GroupGrantsRewriteTheGroupEntriesOnly) {
  store_->group_rids[100000001] = kStaff;
  store_->grants[kC] = {{kStaff, model::kEditorRoleID}};
  auto job = svc_->ReplaceGroupDriveACLFromRBAC(ctx_, kC, kAdmin);
  ASSERT_TRUE(job) << job.error().message();
  ASSERT_FALSE(job->is_nil());
  AwaitJobs();
  std::lock_guard lock(smb_->mu);
  EXPECT_THAT(smb_->set["Gamma"], UnorderedElementsAre(AdminFloorACE(), Allow(Sid(2002), ntacl::kMaskRead),
                                                       Allow("S-1-5-21-100-200-300-100000001", ntacl::kMaskChange)));
}

TEST_F(PrincipalDriveACLs, RoleRewriteRefusals) {
  // Alice has no entry on Beta yet, so without a refusal this row would call for a write.
  store_->assignments[kB] = {{kAlice, model::kEditorRoleID, "alice"}};
  struct Case {
    std::string name;
    std::function<void()> arrange;
    Uuid drive;
    const pellix::Sentinel* code;
    std::string message;
  };
  const Case cases[] = {
      {"a drive on roles", [] {}, kRoles, &kDriveStateConflict, "drive \"Roles\" is not ACL-managed"},
      {"a locked drive", [this] { shares_->available = false; }, kB, &kDriveUnavailable,
       "drive \"Beta\" is locked or unavailable"},
      {"a job in flight", [this] { fake::AddRunningUpdate(*store_, kB, "deep/folder"); }, kB, &kBusy,
       "an ACL write is already in progress for drive \"Beta\""},
      {"the service off", [this] { store_->service_enabled = false; }, kB, &kNotEnabled,
       "Advanced ACL service is not enabled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only this flag is reset between cases. The running job stays in place for the last case,
    // which expects kNotEnabled and so shows that the service switch is checked before busy
    // drives. Keep the case order in mind when adding one.
    shares_->available = true;
    c.arrange();
    // Counted after arranging, because the case with a job in flight adds that job itself.
    const auto before = Jobs().size();
    auto user = svc_->ReplaceUserDriveACLFromRBAC(ctx_, c.drive, kAdmin);
    ASSERT_THAT(user, ErrorIs(*c.code));
    EXPECT_EQ(user.error().message(), c.message);
    EXPECT_THAT(svc_->ReplaceGroupDriveACLFromRBAC(ctx_, c.drive, kAdmin), ErrorIs(*c.code));
    EXPECT_EQ(Jobs().size(), before);
  }
}

}  // namespace
}  // namespace tavix::acl
