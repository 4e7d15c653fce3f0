#include "internal/acl/worm.h"

#include <gtest/gtest.h>

#include "internal/acl/errors.h"
#include "internal/acl/fake_test.h"

namespace tavix::acl {
namespace {

const Uuid kDrive = *tvorm::ParseUuid("11111111-2222-3333-4444-555555555555");

class NamedStore : public fake::Store {
 public:
  pellix::Result<std::optional<Uuid>> SharedDriveIDByName(const pellix::Context&, std::string_view name) override {
    if (name == "broken") return pellix::Fail(pellix::Error("db down"));
    if (name == "drive") return std::optional<Uuid>(kDrive);
    return std::optional<Uuid>();
  }
};

// Files whose path ends in "locked" have a ledger record; inode = path length.
class PathLedger : public WormLedger {
 public:
  pellix::Result<std::optional<Record>> Get(const Uuid& drive, std::uint64_t inode) override {
    if (fail) return pellix::Fail(pellix::Error("ledger down"));
    if (drive == kDrive && locked_inodes.contains(inode)) return std::optional<Record>(Record{inode});
    return std::optional<Record>();
  }
  std::set<std::uint64_t> locked_inodes;
  bool fail = false;
};

// A backend whose writes fail with the error the test sets, reporting subtree failures
// for the paths it is given.
class RefusingSMB : public fake::SMB {
 public:
  pellix::Status Set(const pellix::Context&, const Target&, const ntacl::SecurityDescriptor&,
                     const std::vector<SetOption>& opts) override {
    const SetOptions o = ResolveSetOptions(opts);
    for (const auto& p : failing) {
      if (o.on_fail) (void)o.on_fail(p, NewError(kBackendUnavailable, "nativesmb: set DACL " + p, pellix::Error("denied")));
    }
    if (err) return pellix::Fail(*err);
    return pellix::Ok();
  }
  std::optional<pellix::Error> err;
  std::vector<std::string> failing;
};

struct Fixture {
  std::shared_ptr<NamedStore> store = std::make_shared<NamedStore>();
  std::shared_ptr<PathLedger> ledger = std::make_shared<PathLedger>();
  std::shared_ptr<RefusingSMB> smb = std::make_shared<RefusingSMB>();
  std::shared_ptr<Cmdable> guard;
  Fixture() {
    auto worm = std::make_shared<WormClassifier>();
    worm->store = store;
    worm->ledger = ledger;
    worm->local_path = [](const Target& t) -> pellix::Result<std::string> { return "/data" + t.rel_path; };
    worm->ino = [](const std::string& p) -> pellix::Result<std::uint64_t> { return p.size(); };
    guard = NewWormGuard(smb, worm);
    ledger->locked_inodes = {std::string("/data/a/locked").size()};
  }
};

TEST(WormGuardTest, RefusalsOnLockedItemsBecomeWormRetention) {
  struct Case {
    const char* name;
    std::string share, rel;
    pellix::Error err;
    const pellix::Sentinel* want;
  } cases[] = {
      {"locked item", "drive", "/a/locked", NewError(kBackendUnavailable, "nativesmb: set DACL /a/locked"), &kWormRetention},
      {"unlocked item", "drive", "/a/free", NewError(kBackendUnavailable, "x"), &kBackendUnavailable},
      {"other code", "drive", "/a/locked", NewError(kNoSpace, "x"), &kNoSpace},
      {"unknown drive", "other", "/a/locked", NewError(kBackendUnavailable, "x"), &kBackendUnavailable},
      {"drive lookup fails", "broken", "/a/locked", NewError(kBackendUnavailable, "x"), &kBackendUnavailable},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.smb->err = c.err;
    auto st = f.guard->Set(pellix::Context::Background(), {"localhost", c.share, c.rel}, {}, {});
    ASSERT_FALSE(st) << c.name;
    EXPECT_TRUE(IsErrCode(st.error(), *c.want)) << c.name << ": " << st.error().message();
    EXPECT_EQ(st.error().message(), c.err.message()) << c.name;  // the message stays
  }
  Fixture f;
  f.ledger->fail = true;
  f.smb->err = NewError(kBackendUnavailable, "x");
  auto st = f.guard->Set(pellix::Context::Background(), {"localhost", "drive", "/a/locked"}, {}, {});
  EXPECT_TRUE(IsErrCode(st.error(), kBackendUnavailable));
  f.smb->err.reset();
  EXPECT_TRUE(f.guard->Set(pellix::Context::Background(), {"localhost", "drive", "/a"}, {}, {}));
}

TEST(WormGuardTest, SubtreeFailuresAreClassifiedByTheirOwnPath) {
  Fixture f;
  f.smb->failing = {"/a/locked", "/a/free"};
  std::map<std::string, std::string> seen;
  auto st = f.guard->Set(pellix::Context::Background(), {"localhost", "drive", "/a"}, {},
                         {[&](SetOptions& o) {
                           o.on_fail = [&](std::string_view p, const pellix::Error& e) {
                             seen[std::string(p)] = std::string(CodeOf(e));
                             return true;
                           };
                         }});
  EXPECT_TRUE(st);
  EXPECT_EQ(seen["/a/locked"], "ACL_WORM_RETENTION");
  EXPECT_EQ(seen["/a/free"], "ACL_BACKEND_UNAVAILABLE");
}

}  // namespace
}  // namespace tavix::acl
