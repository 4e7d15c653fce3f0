#include "internal/acl/gate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/acl/fake_test.h"
#include "internal/model/basic.h"

namespace tavix::acl {
namespace {

using ::testing::ElementsAre;

const Uuid kDrive = *tvorm::ParseUuid("44444444-4444-4444-8444-444444444444");
const Uuid kAnn = *tvorm::ParseUuid("11111111-1111-4111-8111-111111111111");
const Uuid kBob = *tvorm::ParseUuid("22222222-2222-4222-8222-222222222222");
const Uuid kCarol = *tvorm::ParseUuid("66666666-6666-4666-8666-666666666666");
const Uuid kStaff = *tvorm::ParseUuid("33333333-3333-4333-8333-333333333333");
constexpr char kAnnSID[] = "S-1-5-21-100-200-300-1001";
constexpr char kBobSID[] = "S-1-5-21-100-200-300-1002";
constexpr char kStaffSID[] = "S-1-5-21-100-200-300-100000007";

ntacl::ACE Allow(std::uint32_t mask, const std::string& sid) { return fake::Allow(mask, sid); }

// An ACL-managed drive: ann views the root and edits "docs"; "secret" is bob's alone,
// though ann holds full rights on "secret/x"; the group "staff" (ann is in it) owns
// "team"; carol is a manager.
class GateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    model::SharedDrive d;
    d.id = kDrive;
    d.name = "Projects";
    d.acl_type = "acl";
    store_->drives[kDrive] = d;
    store_->service_enabled = true;
    store_->users = {{"ann", kAnn}, {"bob", kBob}, {"carol", kCarol}};
    store_->managers = {kCarol};
    store_->rid_of_group[kStaff] = 100000007;
    accounts_->users = {{"ann", 2001}, {"bob", 2002}, {"carol", 2003}};
    mapper_->uid_to_sid = {{2001, *ntacl::ParseSID(kAnnSID)},
                           {2002, *ntacl::ParseSID(kBobSID)},
                           {2003, *ntacl::ParseSID("S-1-5-21-100-200-300-1003")}};
    groups_->user_groups[kAnn] = {kStaff};
    smb_->sds["/"] = DACLOnly({Allow(0x001200A9, kAnnSID), Allow(0x001200A9, kBobSID)});
    smb_->sds["/docs"] = DACLOnly({Allow(0x001301BF, kAnnSID)});
    smb_->sds["/docs/a.txt"] = DACLOnly({Allow(0x001301BF, kAnnSID)});
    smb_->sds["/secret"] = DACLOnly({Allow(0x001F01FF, kBobSID)});
    smb_->sds["/secret/x"] = DACLOnly({Allow(0x001F01FF, kAnnSID)});
    smb_->sds["/team"] = DACLOnly({Allow(0x001F01FF, kStaffSID)});

    auto c = fake::Wire(store_, smb_, mapper_, accounts_, std::make_shared<fake::Shares>(), groups_);
    auto s = CoreService::New(std::move(c));
    ASSERT_TRUE(s) << s.error().message();
    svc_ = std::move(*s);
    gate_ = std::make_unique<Gate>(*svc_);
  }
  pellix::Status Check(const Uuid& user, std::string_view path, std::uint32_t mask) {
    GateRequest r;
    return gate_->Require(pellix::Context::Background(), r, kDrive, tvorm::ToString(user), path, mask);
  }

  std::shared_ptr<fake::Store> store_ = std::make_shared<fake::Store>();
  std::shared_ptr<fake::RecordingSMB> smb_ = std::make_shared<fake::RecordingSMB>();
  std::shared_ptr<fake::Mapper> mapper_ = std::make_shared<fake::Mapper>();
  std::shared_ptr<fake::Accounts> accounts_ = std::make_shared<fake::Accounts>();
  std::shared_ptr<fake::Groups> groups_ = std::make_shared<fake::Groups>();
  std::unique_ptr<CoreService> svc_;
  std::unique_ptr<Gate> gate_;
};

TEST_F(GateTest, RightsComeFromTheItemAndTraverseFromEveryFolderAbove) {
  struct Case {
    const char* name;
    Uuid user;
    const char* path;
    std::uint32_t mask;
    bool allowed;
  };
  const Case cases[] = {
      {"viewer reads the root", kAnn, "/", kGateRead, true},
      {"viewer may not delete in the root", kAnn, "/", ntacl::kDelete, false},
      {"editor reads a file", kAnn, "/docs/a.txt", kGateRead, true},
      {"editor deletes a file", kAnn, "/docs/a.txt", ntacl::kDelete, true},
      {"editor adds a folder", kAnn, "/docs", ntacl::kAppendData, true},
      {"no entry, no right", kBob, "/docs", kGateRead, false},
      {"the delete family needs every bit", kAnn, "/docs/a.txt", ntacl::kDelete | ntacl::kWriteDAC, false},
      {"rights below a folder without traverse", kAnn, "/secret/x", kGateRead, false},
      {"owner of the folder", kBob, "/secret", ntacl::kDelete, true},
      {"through a group", kAnn, "/team", ntacl::kWriteDAC, true},
      {"a manager holds everything", kCarol, "/secret/x", ntacl::kDelete, true},
      {"an item that cannot be read", kAnn, "/docs/missing", kGateRead, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = Check(c.user, c.path, c.mask);
    EXPECT_EQ(static_cast<bool>(st), c.allowed) << (st ? "" : st.error().message());
    if (!st) {
      EXPECT_EQ(pellix::KindOf(st.error()), pellix::Kind::kPermission);
    }
  }
}

TEST_F(GateTest, OneCallerResolutionAndOneSessionPerCheck) {
  GateRequest r;
  const int sessions = smb_->sessions.load();
  ASSERT_TRUE(gate_->Require(pellix::Context::Background(), r, kDrive, tvorm::ToString(kAnn), "/docs/a.txt", kGateRead));
  EXPECT_EQ(smb_->sessions.load(), sessions + 1) << "the file and both folders above it in one session";
  ASSERT_TRUE(gate_->Require(pellix::Context::Background(), r, kDrive, tvorm::ToString(kAnn), "/docs", kGateRead));
  ASSERT_FALSE(gate_->Require(pellix::Context::Background(), r, kDrive, tvorm::ToString(kAnn), "/secret", kGateRead));
  EXPECT_EQ(r.caller_resolutions, 1);
}

TEST_F(GateTest, TheModeDecidesBeforeAnyRight) {
  // Service off or a drive still on roles: the roles already checked decide.
  store_->service_enabled = false;
  EXPECT_TRUE(Check(kBob, "/docs", ntacl::kDelete));
  store_->service_enabled = true;
  store_->drives[kDrive].acl_type = "rbac";
  EXPECT_TRUE(Check(kBob, "/docs", ntacl::kDelete));

  // While the drive is migrated, writes wait and reads go on.
  Job j;
  j.id = tvorm::NewUuid();
  j.type = JobType(kJobDriveMigration);
  j.drive_id = kDrive;
  j.status = RunStatus(kStatusInProgress);
  store_->jobs[j.id] = j;
  auto write = Check(kAnn, "/docs/a.txt", ntacl::kWriteData);
  ASSERT_FALSE(write);
  EXPECT_TRUE(IsErrCode(write.error(), kDriveMigrating));
  EXPECT_TRUE(Check(kAnn, "/docs/a.txt", kGateRead));
  EXPECT_TRUE(Check(kBob, "/docs", kGateRead)) << "still on roles during the migration";
}

TEST_F(GateTest, AnUnknownCallerIsRefused) {
  auto st = Check(*tvorm::ParseUuid("77777777-7777-4777-8777-777777777777"), "/docs", kGateRead);
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsErrCode(st.error(), kNotFound));
}

TEST_F(GateTest, AListingShowsOnlyTheChildrenTheCallerMayReadWithOneSession) {
  GateRequest r;
  auto visible = gate_->ReadableChildren(pellix::Context::Background(), r, kDrive, tvorm::ToString(kAnn), "/");
  ASSERT_TRUE(visible);
  const int sessions = smb_->sessions.load();
  std::vector<std::string> shown;
  for (const char* name : {"docs", "secret", "team", "gone"}) {
    if (visible(name)) shown.emplace_back(name);
  }
  EXPECT_THAT(shown, ElementsAre("docs", "team"));
  EXPECT_EQ(smb_->sessions.load(), sessions + 1);
  EXPECT_EQ(r.caller_resolutions, 1);
  // In a folder: the names are joined beneath it.
  auto in_docs = gate_->ReadableChildren(pellix::Context::Background(), r, kDrive, tvorm::ToString(kAnn), "/docs");
  ASSERT_TRUE(in_docs);
  EXPECT_TRUE(in_docs("a.txt"));
  EXPECT_EQ(r.caller_resolutions, 1);

  // A manager and a drive still on roles see everything: no filter at all.
  GateRequest m;
  EXPECT_FALSE(gate_->ReadableChildren(pellix::Context::Background(), m, kDrive, tvorm::ToString(kCarol), "/"));
  store_->drives[kDrive].acl_type = "rbac";
  GateRequest rbac;
  EXPECT_FALSE(gate_->ReadableChildren(pellix::Context::Background(), rbac, kDrive, tvorm::ToString(kAnn), "/"));
}

TEST(GateAncestors, RootFirst) {
  EXPECT_THAT(AncestorsOf("/a/b/c"), ElementsAre("", "a", "a/b"));
  EXPECT_THAT(AncestorsOf("a"), ElementsAre(""));
  EXPECT_TRUE(AncestorsOf("/").empty());
  EXPECT_TRUE(AncestorsOf("").empty());
}

}  // namespace
}  // namespace tavix::acl
