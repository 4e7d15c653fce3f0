#include "internal/api/filesharing/aclgate.h"

#include <gtest/gtest.h>

#include "internal/acl/errors.h"
#include "internal/acl/fake_test.h"
#include "internal/acl/gate.h"

namespace tavix::api::filesharing {
namespace {

namespace fake = acl::fake;
using model::Uuid;

const Uuid kDrive = *tvorm::ParseUuid("44444444-4444-4444-8444-444444444444");
const Uuid kAnn = *tvorm::ParseUuid("11111111-1111-4111-8111-111111111111");
const Uuid kBob = *tvorm::ParseUuid("22222222-2222-4222-8222-222222222222");
const Uuid kCarol = *tvorm::ParseUuid("33333333-3333-4333-8333-333333333333");
const Uuid kDave = *tvorm::ParseUuid("55555555-5555-4555-8555-555555555555");
const Uuid kEve = *tvorm::ParseUuid("66666666-6666-4666-8666-666666666666");
const Uuid kGus = *tvorm::ParseUuid("77777777-7777-4777-8777-777777777777");
const Uuid kNobody = *tvorm::ParseUuid("88888888-8888-4888-8888-888888888888");

// Rights on items: read data 0x1, traverse 0x20, write extended attributes 0x10, write
// attributes 0x100, read permissions 0x20000; 0x1200A9 is the usual read set.
constexpr std::uint32_t kReadSet = 0x1200A9;

std::string SID(int rid) { return fmt::format("S-1-5-21-100-200-300-{}", rid); }

acl::ntacl::ACE Allow(std::uint32_t mask, int rid) { return fake::Allow(mask, SID(rid)); }

enum class Want { kAllowed, kDenied, kMigrating, kNotFound };

std::string Outcome(const pellix::Status& st) {
  if (st) return "allowed";
  if (pellix::Is(st.error(), kErrACLDenied)) return "denied: " + st.error().message();
  if (acl::IsErrCode(st.error(), acl::kDriveMigrating)) return "migrating";
  if (acl::IsErrCode(st.error(), acl::kNotFound)) return "not found";
  return "other: " + st.error().message();
}

std::string Outcome(Want w) {
  switch (w) {
    case Want::kAllowed: return "allowed";
    case Want::kDenied: return "denied: access denied";
    case Want::kMigrating: return "migrating";
    case Want::kNotFound: return "not found";
  }
  return "";
}

// An ACL-managed drive: everyone reads the root; on "docs" ann, gus and the creator-less
// readers hold the read set only, bob also writes extended attributes, dave also writes
// attributes, eve may list it but not read its permissions; "secret" is bob's, though ann
// holds everything on "secret/x"; carol is a manager.
class ShareLinkACLGate : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::ManageDrive(*store_, kDrive, "Projects");
    const std::vector<std::pair<std::string, Uuid>> users = {{"ann", kAnn},   {"bob", kBob}, {"carol", kCarol},
                                                             {"dave", kDave}, {"eve", kEve}, {"gus", kGus}};
    int uid = 2001;
    for (const auto& [name, id] : users) {
      store_->users[name] = id;
      accounts_->users[name] = uid;
      mapper_->uid_to_sid[uid] = *acl::ntacl::ParseSID(SID(uid - 1000));
      ++uid;
    }
    store_->managers = {kCarol};
    // ann 1001, bob 1002, carol 1003, dave 1004, eve 1005, gus 1006.
    smb_->sds["/"] = acl::DACLOnly({Allow(kReadSet, 1001), Allow(kReadSet, 1002), Allow(kReadSet, 1004),
                                     Allow(kReadSet, 1005), Allow(kReadSet, 1006)});
    smb_->sds["/docs"] = acl::DACLOnly({Allow(kReadSet, 1001), Allow(kReadSet | 0x10, 1002),
                                         Allow(kReadSet | 0x100, 1004), Allow(0x1 | 0x20, 1005),
                                         Allow(kReadSet, 1006)});
    smb_->sds["/secret"] = acl::DACLOnly({Allow(0x1F01FF, 1002)});
    smb_->sds["/secret/x"] = acl::DACLOnly({Allow(0x1F01FF, 1001)});
    auto c = fake::Wire(store_, smb_, mapper_, accounts_, std::make_shared<fake::Shares>(),
                        std::make_shared<fake::Groups>());
    auto s = acl::CoreService::New(std::move(c));
    ASSERT_TRUE(s) << s.error().message();
    svc_ = std::move(*s);
    gate_ = NewServiceACLGate([this] { return svc_; });
  }

  model::FileSharing Link(const std::string& path, const Uuid& creator) const {
    model::FileSharing l;
    l.id = tvorm::NewUuid();
    l.shared_drive_id = kDrive;
    l.resource_path = path;
    l.created_by = creator;
    return l;
  }
  pellix::Status Read(const Uuid& user, std::string_view path) const {
    return gate_->RequireAll(pellix::Context::Background(), user, kDrive, path, kShareLinkReadMask);
  }
  pellix::Status Mutate(const Uuid& user, const model::FileSharing& link) const {
    return gate_->RequireShareLinkMutate(pellix::Context::Background(), user, link);
  }
  // The drive moves from roles to ACLs: its migration job runs.
  void Migrating() {
    store_->drives[kDrive].acl_type = "rbac";
    acl::Job j;
    j.id = tvorm::NewUuid();
    j.type = acl::JobType(acl::kJobDriveMigration);
    j.drive_id = kDrive;
    j.status = acl::RunStatus(acl::kStatusInProgress);
    store_->jobs[j.id] = j;
  }

  std::shared_ptr<fake::Store> store_ = std::make_shared<fake::Store>();
  std::shared_ptr<fake::RecordingSMB> smb_ = std::make_shared<fake::RecordingSMB>();
  std::shared_ptr<fake::Mapper> mapper_ = std::make_shared<fake::Mapper>();
  std::shared_ptr<fake::Accounts> accounts_ = std::make_shared<fake::Accounts>();
  std::shared_ptr<acl::CoreService> svc_;
  std::shared_ptr<const ACLGate> gate_;
};

// Creating, listing and reading a link: list (or read) and read permissions on the item,
// and traverse on every folder above it.
TEST_F(ShareLinkACLGate, ReadingALinkNeedsListAndReadPermissionsOnTheItem) {
  struct Case {
    std::string name;
    Uuid user;
    std::string path;
    Want want;
  };
  const std::vector<Case> cases = {
      {"both rights", kAnn, "/docs", Want::kAllowed},
      {"list without read permissions", kEve, "/docs", Want::kDenied},
      {"no traverse above the item", kAnn, "/secret/x", Want::kDenied},
      {"no rights on the item", kAnn, "/secret", Want::kDenied},
      {"a manager", kCarol, "/secret", Want::kAllowed},
      {"an unknown caller", kNobody, "/docs", Want::kNotFound},
  };
  for (const auto& c : cases) EXPECT_EQ(Outcome(Read(c.user, c.path)), Outcome(c.want)) << c.name;
}

// Changing or deleting: the creator with read rights alone; anyone else also needs
// either attribute-write bit.
TEST_F(ShareLinkACLGate, ChangingALinkNeedsReadAndForOthersAnAttributeWriteBit) {
  const auto by_ann = Link("/docs", kAnn);
  struct Case {
    std::string name;
    Uuid user;
    Want want;
  };
  const std::vector<Case> cases = {
      {"the creator with read rights only", kAnn, Want::kAllowed},
      {"another user writing extended attributes", kBob, Want::kAllowed},
      {"another user writing attributes", kDave, Want::kAllowed},
      {"another user with read rights only", kGus, Want::kDenied},
      {"another user without read permissions", kEve, Want::kDenied},
      {"a manager", kCarol, Want::kAllowed},
  };
  for (const auto& c : cases) EXPECT_EQ(Outcome(Mutate(c.user, by_ann)), Outcome(c.want)) << c.name;

  // The creator's own link still needs the read rights.
  EXPECT_EQ(Outcome(Mutate(kEve, Link("/docs", kEve))), Outcome(Want::kDenied));
}

TEST_F(ShareLinkACLGate, DuringTheMigrationOnlyTheCreatorChangesALink) {
  Migrating();
  const auto by_ann = Link("/docs", kAnn);
  EXPECT_EQ(Outcome(Mutate(kAnn, by_ann)), Outcome(Want::kAllowed));
  EXPECT_EQ(Outcome(Mutate(kBob, by_ann)), Outcome(Want::kMigrating));
  EXPECT_EQ(Outcome(Read(kEve, "/docs")), Outcome(Want::kAllowed)) << "reads go on during the migration";
}

// Drives still on roles, the service switched off or not running, and links off shared
// drives are left to the drives' roles: every check passes.
TEST_F(ShareLinkACLGate, DrivesOnRolesAreUntouched) {
  const auto by_ann = Link("/docs", kAnn);
  const auto check_all_pass = [&](const std::string& name, const std::shared_ptr<const ACLGate>& gate) {
    EXPECT_TRUE(gate->RequireAll(pellix::Context::Background(), kEve, kDrive, "/docs", kShareLinkReadMask)) << name;
    EXPECT_TRUE(gate->RequireAll(pellix::Context::Background(), kAnn, kDrive, "/secret", kShareLinkReadMask)) << name;
    EXPECT_TRUE(gate->RequireShareLinkMutate(pellix::Context::Background(), kGus, by_ann)) << name;
  };
  check_all_pass("service not running", NewServiceACLGate([] { return std::shared_ptr<acl::CoreService>(); }));

  auto personal = by_ann;
  personal.shared_drive_id.reset();
  EXPECT_TRUE(Mutate(kGus, personal)) << "a personal-drive link";

  store_->drives[kDrive].acl_type = "rbac";
  check_all_pass("drive on roles", gate_);
  store_->drives[kDrive].acl_type = "acl";
  store_->service_enabled = false;
  check_all_pass("service switched off", gate_);
}

}  // namespace
}  // namespace tavix::api::filesharing
