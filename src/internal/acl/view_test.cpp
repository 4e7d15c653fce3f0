#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/acl/fake_test.h"
#include "internal/acl/service.h"
#include "internal/model/basic.h"

namespace tavix::acl {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

const Uuid kDrive = *tvorm::ParseUuid("44444444-4444-4444-8444-444444444444");
const Uuid kOther = *tvorm::ParseUuid("55555555-5555-4555-8555-555555555555");
const Uuid kAnn = *tvorm::ParseUuid("11111111-1111-4111-8111-111111111111");
const Uuid kBob = *tvorm::ParseUuid("22222222-2222-4222-8222-222222222222");
const Uuid kBoss = *tvorm::ParseUuid("66666666-6666-4666-8666-666666666666");
constexpr std::string_view kAnnSID = "S-1-5-21-100-200-300-1001";
constexpr std::string_view kAnnShadowSID = "S-1-5-21-100-200-300-1501";
constexpr std::string_view kBobSID = "S-1-5-21-100-200-300-1002";
constexpr std::string_view kUsersSID = "S-1-5-32-545";

ntacl::ACE Entry(std::uint32_t mask, std::string_view sid, std::uint8_t flags) {
  ntacl::ACE a;
  a.type = ntacl::kAccessAllowed;
  a.flags = ntacl::ACEFlags(flags);
  a.mask = mask;
  a.sid = *ntacl::ParseSID(sid);
  return a;
}

// "<sid> <mask> <inherited from>" of each shown entry.
std::vector<std::string> Lines(const ACLInfo& info) {
  std::vector<std::string> out;
  for (const auto& a : info.aces) {
    out.push_back(fmt::format("{} {:#x} {}", a.principal.sid.String(), a.mask.bits,
                              a.inherited_from.empty() ? "-" : a.inherited_from));
  }
  return out;
}

// Projects is under ACLs: its root gives ann (with her shadow account) the editor mask
// and the built-in administrators full rights, "docs" adds an explicit entry for the
// local users group, and "docs/a" holds what it inherits plus bob's own entry. boss is a
// manager; the console knows ann as "Ann Lee".
class ViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::ManageDrive(*store_, kDrive, "Projects");
    store_->users = {{"ann", kAnn}, {"bob", kBob}, {"boss", kBoss}};
    store_->managers = {kBoss};
    accounts_->users = {{"ann", 2001}, {"bob", 2002}, {"boss", 2003}, {model::GenShadowUsername(kAnn), 3001}};
    mapper_->uid_to_sid = {{2001, *ntacl::ParseSID(kAnnSID)},
                           {2002, *ntacl::ParseSID(kBobSID)},
                           {2003, *ntacl::ParseSID("S-1-5-21-100-200-300-1003")},
                           {3001, *ntacl::ParseSID(kAnnShadowSID)}};
    mapper_->sid_to_uid = {{std::string(kAnnSID), 2001}, {std::string(kBobSID), 2002}, {std::string(kAnnShadowSID), 3001}};
    smb_->sds["/"] = DACLOnly({Entry(0x1301BF, kAnnSID, 0x03), Entry(0x1301BF, kAnnShadowSID, 0x03),
                               Entry(ntacl::kMaskFull, "S-1-5-32-544", 0x03)});
    smb_->sds["/docs"] = DACLOnly({Entry(0x1200A9, kUsersSID, 0x03), Entry(0x1301BF, kAnnSID, 0x13),
                                   Entry(0x1301BF, kAnnShadowSID, 0x13), Entry(ntacl::kMaskFull, "S-1-5-32-544", 0x13)});
    smb_->sds["/docs/a"] = DACLOnly({Entry(0x1200A9, kBobSID, 0x00), Entry(0x1200A9, kUsersSID, 0x10),
                                     Entry(0x1301BF, kAnnSID, 0x10), Entry(0x1301BF, kAnnShadowSID, 0x10),
                                     Entry(ntacl::kMaskFull, "S-1-5-32-544", 0x10)});
    auto c = fake::Wire(store_, smb_, mapper_, accounts_, shares_, std::make_shared<fake::Groups>());
    c.users = [this](const pellix::Context&) -> pellix::Result<std::map<Uuid, model::TavosUser>> {
      if (names_down_) return pellix::Failf("identity service down");
      model::TavosUser ann;
      ann.id = kAnn;
      ann.first_name = "Ann";
      ann.last_name = "Lee";
      return std::map<Uuid, model::TavosUser>{{kAnn, ann}};
    };
    auto s = CoreService::New(std::move(c));
    ASSERT_TRUE(s) << s.error().message();
    svc_ = std::move(*s);
  }
  const pellix::Context ctx_ = pellix::Context::Background();
  bool names_down_ = false;
  std::shared_ptr<fake::Store> store_ = std::make_shared<fake::Store>();
  std::shared_ptr<fake::RecordingSMB> smb_ = std::make_shared<fake::RecordingSMB>();
  std::shared_ptr<fake::Mapper> mapper_ = std::make_shared<fake::Mapper>();
  std::shared_ptr<fake::Accounts> accounts_ = std::make_shared<fake::Accounts>();
  std::shared_ptr<fake::Shares> shares_ = std::make_shared<fake::Shares>();
  std::unique_ptr<CoreService> svc_;
};

// Shadow accounts and the built-in administrators are hidden; each inherited entry names
// the nearest ancestor holding it explicitly (the root by the drive's name).
TEST_F(ViewTest, AnItemShowsItsEntriesWithWhereTheInheritedOnesComeFrom) {
  auto info = svc_->GetFileACL(ctx_, kDrive, "docs/a", tvorm::ToString(kAnn), false);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->state, State::kACL);
  EXPECT_EQ(info->status, Status::kIdle);
  EXPECT_TRUE(info->inheritance_enabled);
  EXPECT_THAT(Lines(*info), ElementsAre(fmt::format("{} 0x1200a9 -", kBobSID), fmt::format("{} 0x1200a9 docs", kUsersSID),
                                        fmt::format("{} 0x1301bf Projects", kAnnSID)));
  EXPECT_EQ(info->aces[2].principal.display_name, "Ann Lee");
  EXPECT_EQ(info->aces[2].principal.kind, kKindUser);
  // ann's effective mask counts her shadow account's entry too.
  EXPECT_TRUE(info->has_effective);
  EXPECT_EQ(info->effective.bits, 0x1301BFu);

  // The root's view carries no sources.
  auto root = svc_->GetDriveACL(ctx_, kDrive, tvorm::ToString(kAnn));
  ASSERT_TRUE(root);
  EXPECT_THAT(Lines(*root), ElementsAre(fmt::format("{} 0x1301bf -", kAnnSID)));
}

TEST_F(ViewTest, WhoAsksDecidesTheEffectiveMask) {
  struct Case {
    std::string name;
    std::string user;
    bool has;
    std::uint32_t mask;
  } cases[] = {
      {"member", tvorm::ToString(kBob), true, 0x1200A9},
      {"manager", tvorm::ToString(kBoss), true, ntacl::kMaskFull},
      {"unknown user", tvorm::ToString(tvorm::NewUuid()), false, 0},
      {"not an id", "nobody", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto info = svc_->GetFileACL(ctx_, kDrive, "docs/a", c.user, false);
    ASSERT_TRUE(info) << info.error().message();
    EXPECT_EQ(info->has_effective, c.has);
    EXPECT_EQ(info->effective.bits, c.mask);
    EXPECT_EQ(info->aces.size(), 3u) << "the entries do not depend on the caller";
  }
}

// An unreadable item never fails the view: no entries, full rights for a manager only.
TEST_F(ViewTest, AnUnreadableItemAnswersNoEntries) {
  for (const auto& [user, has] : std::vector<std::pair<Uuid, bool>>{{kBoss, true}, {kBob, false}}) {
    auto info = svc_->GetFileACL(ctx_, kDrive, "missing", tvorm::ToString(user), false);
    ASSERT_TRUE(info) << info.error().message();
    EXPECT_EQ(info->state, State::kACL);
    EXPECT_THAT(info->aces, IsEmpty());
    EXPECT_EQ(info->has_effective, has);
    if (has) {
      EXPECT_EQ(info->effective.bits, ntacl::kMaskFull);
    }
    auto many = svc_->GetFilesACL(ctx_, kDrive, {"docs/a", "missing"}, tvorm::ToString(user), false);
    ASSERT_TRUE(many);
    ASSERT_EQ(many->size(), 2u);
    EXPECT_EQ((*many)[0]->aces.size(), 3u);
    EXPECT_THAT((*many)[1]->aces, IsEmpty());
    EXPECT_EQ((*many)[1]->has_effective, has);
  }
  // A drive whose root cannot be read gives no one an effective mask in the batch.
  smb_->sds.erase("/");
  auto views = svc_->GetDrivesACL(ctx_, {kDrive}, tvorm::ToString(kBoss));
  ASSERT_EQ(views.size(), 1u);
  EXPECT_FALSE(views[0].err);
  EXPECT_EQ(views[0].acl.state, State::kACL);
  EXPECT_FALSE(views[0].acl.has_effective);
  EXPECT_THAT(views[0].acl.aces, IsEmpty());
}

TEST_F(ViewTest, ADriveNotUnderACLsAnswersItsStateAlone) {
  model::SharedDrive d;
  d.id = kOther;
  d.name = "Roles";
  d.acl_type = "rbac";
  store_->drives[kOther] = d;
  auto one = svc_->GetDriveACL(ctx_, kOther, tvorm::ToString(kBoss));
  ASSERT_TRUE(one);
  EXPECT_EQ(one->state, State::kRBAC);
  EXPECT_THAT(one->aces, IsEmpty());
  EXPECT_FALSE(one->has_effective);
  auto file = svc_->GetFileACL(ctx_, kOther, "docs/a", tvorm::ToString(kBoss), false);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->state, State::kRBAC);
  auto many = svc_->GetFilesACL(ctx_, kOther, {"docs/a"}, tvorm::ToString(kBoss), false);
  ASSERT_TRUE(many);
  EXPECT_THAT(*many, IsEmpty());
  auto views = svc_->GetDrivesACL(ctx_, {kOther, kDrive}, tvorm::ToString(kBoss));
  ASSERT_EQ(views.size(), 2u);
  EXPECT_EQ(views[0].acl.state, State::kRBAC);
  EXPECT_THAT(views[0].acl.aces, IsEmpty());
  EXPECT_EQ(views[1].acl.state, State::kACL);
  EXPECT_EQ(views[1].acl.aces.size(), 1u);
  // A failing state query stays with its drive.
  store_->failing = true;
  views = svc_->GetDrivesACL(ctx_, {kDrive}, tvorm::ToString(kBoss));
  store_->failing = false;
  ASSERT_EQ(views.size(), 1u);
  EXPECT_TRUE(views[0].err);
}

TEST_F(ViewTest, AProtectedItemShowsInheritanceOff) {
  auto sd = DACLOnly({Entry(0x1200A9, kBobSID, 0x00)});
  sd.control.bits |= ntacl::kDACLProtected;
  smb_->sds["/locked"] = sd;
  auto info = svc_->GetFileACL(ctx_, kDrive, "locked", tvorm::ToString(kBob), false);
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->inheritance_enabled);
  EXPECT_THAT(Lines(*info), ElementsAre(fmt::format("{} 0x1200a9 -", kBobSID)));
}

// Without the console's names, user principals have none; the view still answers.
TEST_F(ViewTest, DisplayNamesThatCannotBeLoadedLeaveNamesEmpty) {
  names_down_ = true;
  auto info = svc_->GetFileACL(ctx_, kDrive, "docs/a", tvorm::ToString(kAnn), false);
  ASSERT_TRUE(info);
  ASSERT_EQ(info->aces.size(), 3u);
  EXPECT_EQ(info->aces[2].principal.display_name, "");
}

// A path below a job in flight shows the job's kind; the drive's status (its root
// overlaps every path) is what the other paths show.
TEST_F(ViewTest, ChildrenShowTheJobInFlightOnThem) {
  fake::AddRunningJob(*store_, kDrive, kJobACLReplace, "docs");
  auto many = svc_->GetFilesACL(ctx_, kDrive, {"docs/a", "elsewhere"}, tvorm::ToString(kBob), false);
  ASSERT_TRUE(many) << many.error().message();
  ASSERT_EQ(many->size(), 2u);
  EXPECT_EQ((*many)[0]->status, Status::kReplacing);
  EXPECT_EQ((*many)[1]->status, Status::kReplacing);
  auto one = svc_->GetFileACL(ctx_, kDrive, "docs/a", tvorm::ToString(kBob), false);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->status, Status::kReplacing);
}

TEST_F(ViewTest, SeveralDrivesShareOneSessionAndTheCache) {
  fake::ManageDrive(*store_, kOther, "Archive");
  auto views = svc_->GetDrivesACL(ctx_, {kDrive, kOther}, tvorm::ToString(kAnn));
  ASSERT_EQ(views.size(), 2u);
  for (const auto& v : views) {
    EXPECT_FALSE(v.err);
    EXPECT_EQ(v.acl.state, State::kACL);
    EXPECT_TRUE(v.acl.has_effective);
  }
  EXPECT_EQ(smb_->sessions.load(), 1);
  const int gets = smb_->gets.load();
  views = svc_->GetDrivesACL(ctx_, {kDrive, kOther}, tvorm::ToString(kAnn));
  EXPECT_EQ(smb_->gets.load(), gets) << "cached roots are not read again";
  EXPECT_EQ(smb_->sessions.load(), 1);
}

TEST(InheritedSources, NearestExplicitInheritableEntry) {
  const Ref item{kDrive, "a/b/c", false};
  std::map<std::string, ntacl::SecurityDescriptor> sds{
      {"", DACLOnly({Entry(0x1, "S-1-1-0", 0x03), Entry(0x2, kBobSID, 0x03)})},
      {"a", DACLOnly({Entry(0x1, "S-1-1-0", 0x13), Entry(0x4, kBobSID, 0x00)})},  // 0x4 not inheritable
      {"a/b", DACLOnly({Entry(0x8, kBobSID, 0x02)})},
  };
  int reads = 0;
  SDReader reader = [&](const Ref& r) -> pellix::Result<ntacl::SecurityDescriptor> {
    ++reads;
    auto it = sds.find(r.file_path);
    if (it == sds.end()) return pellix::Failf("no such node");
    return it->second;
  };
  const std::vector<ntacl::ACE> aces = {Entry(0x8, kBobSID, 0x10), Entry(0x1, "S-1-1-0", 0x10), Entry(0x4, kBobSID, 0x10),
                                        Entry(0x2, kBobSID, 0x00)};
  auto got = InheritedSources(aces, reader, item, "Projects");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_THAT(*got, ElementsAre("a/b", "Projects", "", ""));
  EXPECT_EQ(reads, 3);
  // The root of a drive without a name is "/"; nothing inherited reads nothing.
  got = InheritedSources({Entry(0x2, kBobSID, 0x10)}, reader, Ref{kDrive, "x", false}, "");
  ASSERT_TRUE(got);
  EXPECT_THAT(*got, ElementsAre("/"));
  reads = 0;
  got = InheritedSources({Entry(0x2, kBobSID, 0x00)}, reader, item, "Projects");
  ASSERT_TRUE(got);
  EXPECT_EQ(reads, 0);
  // A failed read ends the walk with the ancestor's path.
  sds.erase("a/b");
  got = InheritedSources(aces, reader, item, "Projects");
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message(), ::testing::HasSubstr("\"a/b\""));
}

// After a roll-back: a snapshot from before the drive came under ACLs (or from the very
// moment) gets the projection again; a later one gives the roles of the restored root.
TEST_F(ViewTest, ASnapshotRestoreBringsRolesAndEntriesInLine) {
  const model::Time projected = tvorm::Now();
  store_->drives[kDrive].rbac_projected_at = projected;
  store_->assignments[kDrive] = {{kBob, model::kViewerRoleID, "bob"}};
  struct Case {
    std::string name;
    model::Time snapshot;
    std::size_t root_writes, replaced;
  } cases[] = {
      {"before the projection", projected - std::chrono::hours(1), 1, 0},
      {"at the projection", projected, 1, 0},
      {"after the projection", projected + std::chrono::hours(1), 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    smb_->writes.clear();
    shares_->replaced.clear();
    smb_->sds["/"] = DACLOnly({Entry(0x1301BF, kAnnSID, 0x03)});
    ASSERT_TRUE(svc_->GetDriveACL(ctx_, kDrive, tvorm::ToString(kAnn)));  // cached now
    ASSERT_TRUE(svc_->PostSnapshotRestore(ctx_, kDrive, c.snapshot));
    EXPECT_EQ(smb_->writes.size(), c.root_writes);
    ASSERT_EQ(shares_->replaced.size(), c.replaced);
    if (c.replaced) {
      EXPECT_EQ(shares_->replaced[0], (std::map<Uuid, Uuid>{{kAnn, model::kEditorRoleID}}));
    } else {
      ASSERT_EQ(smb_->writes.size(), 1u);
      EXPECT_EQ(smb_->writes[0].target.rel_path, "/");
    }
  }
  // The cache was dropped: a view reads the restored root.
  smb_->sds["/"] = DACLOnly({Entry(0x1200A9, kBobSID, 0x03)});
  ASSERT_TRUE(svc_->PostSnapshotRestore(ctx_, kDrive, projected + std::chrono::hours(2)));
  auto root = svc_->GetDriveACL(ctx_, kDrive, tvorm::ToString(kBob));
  ASSERT_TRUE(root);
  EXPECT_THAT(Lines(*root), ElementsAre(fmt::format("{} 0x1200a9 -", kBobSID)));
  // A drive on roles that was never projected is left alone.
  store_->drives[kDrive].acl_type = "rbac";
  store_->drives[kDrive].rbac_projected_at.reset();
  smb_->writes.clear();
  shares_->replaced.clear();
  ASSERT_TRUE(svc_->PostSnapshotRestore(ctx_, kDrive, projected));
  EXPECT_THAT(smb_->writes, IsEmpty());
  EXPECT_THAT(shares_->replaced, IsEmpty());
}

}  // namespace
}  // namespace tavix::acl
