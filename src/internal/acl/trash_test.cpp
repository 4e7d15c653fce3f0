#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/acl/fake_test.h"
#include "internal/acl/gate.h"
#include "internal/acl/service.h"
#include "internal/observer/stream.h"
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
  std::atomic<int> gets{0}, sessions{0};
  pellix::Result<ntacl::SecurityDescriptor> Get(const pellix::Context&, const Target& t) override {
    ++gets;
    std::lock_guard lock(mu);
    auto it = sds.find(t.share + ":" + t.rel_path);
    if (it == sds.end()) return pellix::Fail(NewError(kNotFound, "no such file " + t.rel_path));
    return it->second;
  }
  class Lent final : public Session {
   public:
    explicit Lent(SharesSMB& smb) : smb_(smb) {}
    pellix::Status DisableInheritance(const pellix::Context&, const Target&) override { return pellix::Ok(); }
    pellix::Status EnableInheritance(const pellix::Context&, const Target&) override { return pellix::Ok(); }
    pellix::Result<ntacl::SecurityDescriptor> Get(const pellix::Context& ctx, const Target& t) override { return smb_.Get(ctx, t); }
    pellix::Status Set(const pellix::Context&, const Target&, const ntacl::SecurityDescriptor&,
                       const std::vector<SetOption>&) override {
      return pellix::Ok();
    }
    pellix::Result<std::unique_ptr<Session>> WithSession(const pellix::Context& ctx) override { return smb_.WithSession(ctx); }
    pellix::Status Close() override { return pellix::Ok(); }

   private:
    SharesSMB& smb_;
  };
  pellix::Result<std::unique_ptr<Session>> WithSession(const pellix::Context&) override {
    ++sessions;
    return std::unique_ptr<Session>(std::make_unique<Lent>(*this));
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
  std::shared_ptr<CoreService> svc_;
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

  // The service follows the stream of entries leaving the trash: an entry of another
  // drive changes nothing, the removal of the folder above drops the item's entry too.
  observer::Stream<model::TrashRemovedEvent> removed;
  OnTrashRemovedEvents(svc_, removed);
  removed.Publish(model::TrashRemovedEvent{*tvorm::ParseUuid("55555555-5555-4555-8555-555555555555"), "a/f"});
  cached = svc_->ComposedTrashACL(ctx_, kDrive, "a/f");
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->sd.dacl.aces[0].sid.String(), kAlice);
  removed.Publish(model::NewTrashRemovedEvent(kDrive, "/a/"));
  auto fresh = svc_->ComposedTrashACL(ctx_, kDrive, "a/f");
  ASSERT_TRUE(fresh) << fresh.error().message();
  ASSERT_EQ(fresh->sd.dacl.aces.size(), 1u);
  EXPECT_EQ(fresh->sd.dacl.aces[0].sid.String(), kBob);

  // A rewrite of the drive's root drops every composed entry of its trash.
  auto root = svc_->ComposedTrashACL(ctx_, kDrive, "");
  ASSERT_TRUE(root);
  ASSERT_EQ(root->sd.dacl.aces.size(), 1u);
  EXPECT_EQ(root->sd.dacl.aces[0].sid.String(), kAlice);
  smb_->sds["Team:/"] = DACLOnly({Allow(kBob, ntacl::kMaskRead, kOICI)});
  ASSERT_TRUE(svc_->SetRootDACL(ctx_, kDrive, {Allow(kBob, ntacl::kMaskRead, kOICI)}));
  root = svc_->ComposedTrashACL(ctx_, kDrive, "");
  ASSERT_TRUE(root);
  ASSERT_EQ(root->sd.dacl.aces.size(), 1u);
  EXPECT_EQ(root->sd.dacl.aces[0].sid.String(), kBob);
}

// File operations on trashed items follow the composed descriptors, not the drive's roles.
TEST_P(TrashACLs, TheGateDecidesTrashOperationsOnTheComposedDescriptors) {
  Gate gate(*svc_);
  ResolvedCaller manager;
  manager.principal.is_admin = true;
  const bool baseline = GetParam();
  struct Case {
    std::string name;
    ResolvedCaller caller;
    std::string path;
    std::uint32_t mask;
    bool allowed;
  } cases[] = {
      {"reader reads the item", Caller(kAlice), "a/f", kGateRead, true},
      {"reader lists the trash root", Caller(kAlice), "", kGateRead, true},
      {"owner deletes the item through the baseline", Caller(kAlice), "a/f", ntacl::kDelete, baseline},
      {"bob's own entry on the folder does not open the trash root", Caller(kBob), "a/f", kGateRead, false},
      {"a manager passes", manager, "a/f", ntacl::kDelete, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GateRequest r;
    r.caller = pellix::Result<ResolvedCaller>(c.caller);
    auto st = gate.RequireTrash(ctx_, r, kDrive, "", c.path, c.mask);
    EXPECT_EQ(static_cast<bool>(st), c.allowed) << (st ? "" : st.error().message());
  }
  GateRequest r;
  r.caller = pellix::Result<ResolvedCaller>(Caller(kAlice));
  auto visible = gate.ReadableTrashChildren(ctx_, r, kDrive, "", "/a");
  ASSERT_TRUE(visible);
  EXPECT_TRUE(visible("f"));
  EXPECT_FALSE(visible("missing"));
  GateRequest b;
  b.caller = pellix::Result<ResolvedCaller>(Caller(kBob));
  visible = gate.ReadableTrashChildren(ctx_, b, kDrive, "", "/a");
  ASSERT_TRUE(visible);
  EXPECT_FALSE(visible("f"));
  // While the drive's permissions migrate, writes in the trash wait; reads go on.
  fake::AddRunningJob(*store_, kDrive, kJobDriveMigration, "");
  GateRequest m;
  m.caller = pellix::Result<ResolvedCaller>(manager);
  auto st = gate.RequireTrash(ctx_, m, kDrive, "", "a/f", ntacl::kDelete);
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsErrCode(st.error(), kDriveMigrating));
  GateRequest m2;
  m2.caller = pellix::Result<ResolvedCaller>(manager);
  EXPECT_TRUE(gate.RequireTrash(ctx_, m2, kDrive, "", "a/f", kGateRead));
}

// A trash listing of the drive files routes: the folder's names are judged together, from
// one batch of composed descriptors over one session; the size and times of what the
// caller may not read the attributes of are hidden; managers and migrations filter nothing.
TEST_P(TrashACLs, ATrashListingJudgesItsNamesInOneBatch) {
  Gate gate(*svc_);
  auto g = svc_->Drives().Resolve(ctx_, Ref{kDrive, "a/g", true});
  ASSERT_TRUE(g);
  std::ofstream(g->fs_path) << "y";
  smb_->sds[trash_ + ":/a/g"] = DACLOnly({Allow(kBob, ntacl::kMaskRead, 0)});
  const std::vector<std::string> names = {"f", "g", "missing"};
  struct Case {
    const char* name;
    std::string sid;
    std::set<std::string> shown;
  };
  const Case cases[] = {
      {"read inherited from the data root", kAlice, {"f", "g"}},
      {"an entry of the item's own", kBob, {"g"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GateRequest r;
    r.caller = pellix::Result<ResolvedCaller>(Caller(c.sid));
    const int sessions = smb_->sessions.load();
    auto shown = gate.ReadableTrashNames(ctx_, r, kDrive, "", "/a/", names);
    ASSERT_TRUE(shown.has_value());
    EXPECT_EQ(*shown, c.shown);
    EXPECT_LE(smb_->sessions.load(), sessions + 1);
  }
  GateRequest r;
  r.caller = pellix::Result<ResolvedCaller>(Caller(kBob));
  auto hidden = gate.TrashAttributesHidden(ctx_, r, kDrive, "", {"a/f", "/a/g"});
  ASSERT_TRUE(hidden) << hidden.error().message();
  EXPECT_THAT(*hidden, ::testing::ElementsAre(true, false));

  ResolvedCaller manager;
  manager.principal.is_admin = true;
  GateRequest m;
  m.caller = pellix::Result<ResolvedCaller>(manager);
  EXPECT_FALSE(gate.ReadableTrashNames(ctx_, m, kDrive, "", "a", names).has_value());
  auto none = gate.TrashAttributesHidden(ctx_, m, kDrive, "", {"a/f"});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // A caller who cannot be resolved sees nothing.
  GateRequest unknown;
  unknown.caller = pellix::Result<ResolvedCaller>(pellix::Fail(NewError(kNotFound, "no such user")));
  auto nothing = gate.ReadableTrashNames(ctx_, unknown, kDrive, "", "a", names);
  ASSERT_TRUE(nothing.has_value());
  EXPECT_TRUE(nothing->empty());

  fake::AddRunningJob(*store_, kDrive, kJobDriveMigration, "");
  GateRequest during;
  during.caller = pellix::Result<ResolvedCaller>(Caller(kBob));
  EXPECT_FALSE(gate.ReadableTrashNames(ctx_, during, kDrive, "", "a", names).has_value());
  EXPECT_TRUE(gate.RequireTrash(ctx_, during, kDrive, "", "a/f", kGateRead)) << "reads are not evaluated";
}

// Children of one trash folder listed together: their levels are resolved and read once,
// over one session; an unreadable data root fails every item but not the batch.
TEST_P(TrashACLs, ABatchComposesSharedLevelsOnce) {
  auto g = svc_->Drives().Resolve(ctx_, Ref{kDrive, "a/g", true});
  ASSERT_TRUE(g);
  std::ofstream(g->fs_path) << "y";
  smb_->sds[trash_ + ":/a/g"] = DACLOnly({Allow(kBob, ntacl::kMaskRead, 0)});
  auto got = svc_->BatchComposedTrashACL(ctx_, kDrive, {"a/f", "a/g"});
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  ASSERT_FALSE((*got)[0].err);
  ASSERT_FALSE((*got)[1].err);
  ASSERT_EQ((*got)[1].sd.dacl.aces.size(), 2u) << "g's own entry and alice's inherited one";
  EXPECT_EQ((*got)[0].owner.String(), kAlice);
  // data root, trash root, a, f and g: each read once, in one session.
  EXPECT_EQ(smb_->gets.load(), 5);
  EXPECT_EQ(smb_->sessions.load(), 1);
  // Composed levels come from the cache the next time; a missing item fails alone.
  auto again = svc_->BatchComposedTrashACL(ctx_, kDrive, {"a/f", "a/missing", "a/g"});
  ASSERT_TRUE(again);
  EXPECT_FALSE((*again)[0].err);
  EXPECT_TRUE((*again)[1].err);
  EXPECT_FALSE((*again)[2].err);
  EXPECT_LE(smb_->gets.load(), 6);

  auto other = std::make_shared<SharesSMB>();
  auto made = CoreService::New(fake::Wire(store_, other, mapper_, std::make_shared<fake::Accounts>(),
                                          std::make_shared<fake::Shares>(), std::make_shared<fake::Groups>()));
  ASSERT_TRUE(made);
  auto rootless = (*made)->BatchComposedTrashACL(ctx_, kDrive, {"a/f", "a/g"});
  ASSERT_TRUE(rootless) << "the batch itself succeeds";
  for (const auto& r : *rootless) {
    ASSERT_TRUE(r.err);
    EXPECT_THAT(r.err->message(), ::testing::HasSubstr("acl: batch trash root hop"));
  }
  (*made)->Stop();
}

INSTANTIATE_TEST_SUITE_P(Baseline, TrashACLs, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "On" : "Off"; });

}  // namespace
}  // namespace tavix::acl
