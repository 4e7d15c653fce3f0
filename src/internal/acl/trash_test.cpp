#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/acl/fake_test.h"
#include "internal/acl/service.h"
#include "internal/tvpath/servicepath.h"
#include "pellix/testing/temp_dir.h"

namespace tavix::acl {
namespace {

const Uuid kDrive = *tvorm::ParseUuid("44444444-4444-4444-8444-444444444444");
constexpr std::uint8_t kOICI = ntacl::kObjectInherit | ntacl::kContainerInherit;
const std::string kAlice = "S-1-5-21-100-200-300-1001";
const std::string kBob = "S-1-5-21-100-200-300-1002";

ntacl::ACE Allow(const std::string& sid, std::uint32_t mask, std::uint8_t flags) {
  ntacl::ACE a;
  a.flags = flags;
  a.mask = mask;
  a.sid = *ntacl::ParseSID(sid);
  return a;
}

// Descriptors by share and path; the trash is a share of its own.
class SharesSMB : public fake::SMB {
 public:
  std::mutex mu;
  std::map<std::string, ntacl::SecurityDescriptor> sds;  // "<share>:<path>"
  pellix::Result<ntacl::SecurityDescriptor> Get(const pellix::Context&, const Target& t) override {
    std::lock_guard lock(mu);
    auto it = sds.find(t.share + ":" + t.rel_path);
    if (it == sds.end()) return pellix::Fail(NewError(kNotFound, "no such file " + t.rel_path));
    return it->second;
  }
};

class TrashACLs : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    tvpath::SetHostRoot(dir_.path().string());
    fake::ManageDrive(*store_, kDrive, "Team");
    store_->drives[kDrive].type = model::kDriveTypeShared;
    // The trashed file belongs to whoever runs the test: alice.
    mapper_->uid_to_sid[::getuid()] = *ntacl::ParseSID(kAlice);
    auto made = CoreService::New(fake::Wire(store_, smb_, mapper_, std::make_shared<fake::Accounts>(),
                                            std::make_shared<fake::Shares>(), std::make_shared<fake::Groups>()),
                                 Options{.trash_owner_baseline = GetParam()});
    ASSERT_TRUE(made) << made.error().message();
    svc_ = std::move(*made);
    auto leaf = svc_->Drives().Resolve(ctx_, Ref{kDrive, "a/f", true});
    ASSERT_TRUE(leaf) << leaf.error().message();
    std::filesystem::create_directories(std::filesystem::path(leaf->fs_path).parent_path());
    std::ofstream(leaf->fs_path) << "x";
    trash_ = leaf->target.share;
    // The data root gives alice read on everything below; the trash folder "a" gives bob
    // change on itself only; the file has nothing of its own.
    smb_->sds["Team:/"] = DACLOnly({Allow(kAlice, ntacl::kMaskRead, kOICI)});
    smb_->sds[trash_ + ":/"] = DACLOnly({});
    smb_->sds[trash_ + ":/a"] = DACLOnly({Allow(kBob, ntacl::kMaskChange, 0)});
    smb_->sds[trash_ + ":/a/f"] = DACLOnly({});
  }
  void TearDown() override {
    if (svc_) svc_->Stop();
    tvpath::SetHostRoot("/");
  }
  static ResolvedCaller Caller(const std::string& sid) {
    ResolvedCaller c;
    c.principal.user_sid = *ntacl::ParseSID(sid);
    return c;
  }

  const pellix::Context ctx_ = pellix::Context::Background();
  pellix::testing::TempDir dir_;
  std::shared_ptr<fake::Store> store_ = std::make_shared<fake::Store>();
  std::shared_ptr<SharesSMB> smb_ = std::make_shared<SharesSMB>();
  std::shared_ptr<fake::Mapper> mapper_ = std::make_shared<fake::Mapper>();
  std::unique_ptr<CoreService> svc_;
  std::string trash_;
};

TEST_P(TrashACLs, AnItemInheritsFromTheDataRootThroughTheTrashAndItsOwnerKeepsABaseline) {
  auto composed = svc_->ComposedTrashACL(ctx_, kDrive, "a/f");
  ASSERT_TRUE(composed) << composed.error().message();
  // alice's read reaches the file as an inherited entry; bob's entry stays on "a".
  ASSERT_EQ(composed->sd.dacl.aces.size(), 1u);
  const ntacl::ACE& got = composed->sd.dacl.aces[0];
  EXPECT_EQ(got.sid.String(), kAlice);
  EXPECT_EQ(got.mask, ntacl::AccessMask(ntacl::kMaskRead));
  EXPECT_FALSE(got.flags.IsExplicit());
  EXPECT_EQ(composed->owner.String(), kAlice);

  const bool baseline = GetParam();
  const ntacl::AccessMask owner = svc_->ApplyTrashBaseline(0, Caller(kAlice), composed->owner);
  EXPECT_EQ(owner.bits, baseline ? 0x1300E9u : 0u);
  EXPECT_EQ(svc_->ApplyTrashBaseline(0, Caller(kBob), composed->owner).bits, 0u);
  EXPECT_EQ(svc_->ApplyTrashBaseline(ntacl::kReadData, ResolvedCaller{}, composed->owner).bits, ntacl::kReadData);
}

TEST_P(TrashACLs, TheComposedEntryLastsUntilTheItemLeavesTheTrash) {
  ASSERT_TRUE(svc_->ComposedTrashACL(ctx_, kDrive, "a/f"));
  // The file is protected now with an entry of bob's own.
  auto own = DACLOnly({Allow(kBob, ntacl::kMaskRead, 0)});
  own.control = ntacl::SDControl(static_cast<std::uint16_t>(own.control.bits | ntacl::kDACLProtected));
  smb_->sds[trash_ + ":/a/f"] = own;
  auto cached = svc_->ComposedTrashACL(ctx_, kDrive, "a/f");
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->sd.dacl.aces[0].sid.String(), kAlice);

  svc_->InvalidateTrash(ctx_, "a/f", kDrive);
  auto fresh = svc_->ComposedTrashACL(ctx_, kDrive, "a/f");
  ASSERT_TRUE(fresh) << fresh.error().message();
  ASSERT_EQ(fresh->sd.dacl.aces.size(), 1u);
  EXPECT_EQ(fresh->sd.dacl.aces[0].sid.String(), kBob);
}

INSTANTIATE_TEST_SUITE_P(Baseline, TrashACLs, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "On" : "Off"; });

}  // namespace
}  // namespace tavix::acl
