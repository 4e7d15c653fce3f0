#include "internal/acl/nativesmb/propagate.h"

#include <fstream>

#include <gtest/gtest.h>

#include "internal/acl/errors.h"
#include "internal/acl/nativesmb/nativesmb.h"
#include "internal/acl/nativesmb/smbd_fixture_test.h"

namespace tavix::acl::nativesmb {
namespace {

namespace fs = std::filesystem;

const ntacl::SID kEveryone = ntacl::MakeSID(1, {0});
constexpr std::uint8_t kOICI = ntacl::kObjectInherit | ntacl::kContainerInherit;

bool HasInheritedRead(const ntacl::SecurityDescriptor& sd) {
  for (const auto& a : sd.dacl.aces) {
    if (a.sid == kEveryone && a.flags.Has(ntacl::kInherited) && a.mask == ntacl::kMaskRead) return true;
  }
  return false;
}

class PropagateSmbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto opts = smbd_.Dial();
    const auto root = smbd_.data().string();
    client_ = std::make_unique<Client>(ClientOptions{
        .addr = "127.0.0.1:" + std::to_string(opts.port),
        .creds = [opts] { return pellix::Result<ntlm::Credentials>(opts.creds); },
        .data_root = [root](std::string_view) -> pellix::Result<std::string> { return root; },
        .walk = [root](const Target& t) { return WalkSubtreeAt(root, t.rel_path); }});
    fs::create_directories(smbd_.data() / "p" / "sub");
    fs::create_directories(smbd_.data() / "p" / "prot");
    std::ofstream(smbd_.data() / "p" / "f1") << "1";
    std::ofstream(smbd_.data() / "p" / "sub" / "f2") << "2";
    std::ofstream(smbd_.data() / "p" / "prot" / "f3") << "3";
  }

  ntacl::SecurityDescriptor Read(const std::string& rel) {
    auto sd = client_->Get(ctx_, {"localhost", "data", rel});
    EXPECT_TRUE(sd) << rel << ": " << (sd ? "" : sd.error().message());
    return sd ? *sd : ntacl::SecurityDescriptor{};
  }

  testing::SmbdFixture smbd_;
  std::unique_ptr<Client> client_;
  pellix::Context ctx_ = pellix::WithTimeout(pellix::Context::Background(), std::chrono::seconds(60)).first;
};

TEST_F(PropagateSmbTest, MergeKeepsProtectedSubtreesAndReplaceRewritesThem) {
  auto session = client_->WithSession(ctx_);
  ASSERT_TRUE(session) << session.error().message();
  // The protected folder keeps its own entries only.
  auto prot = Read("/p/prot");
  prot.control = 0x9504;
  prot.dacl.aces = {{.type = ntacl::kAccessAllowed, .flags = kOICI, .mask = ntacl::kMaskFull, .sid = prot.owner}};
  ASSERT_TRUE((*session)->Set(ctx_, {"localhost", "data", "/p/prot"}, prot, {}));

  auto top = Read("/p");
  const ntacl::SID owner = top.owner;
  top.dacl.aces = {{.type = ntacl::kAccessAllowed, .flags = kOICI, .mask = ntacl::kMaskFull, .sid = owner},
                   {.type = ntacl::kAccessAllowed, .flags = kOICI, .mask = ntacl::kMaskRead, .sid = kEveryone}};
  std::vector<std::int64_t> progress;
  auto st = (*session)->Set(ctx_, {"localhost", "data", "/p"}, top,
                            {[](SetOptions& o) { o.propagate = true; },
                             [&](SetOptions& o) { o.progress = [&](std::int64_t n) { progress.push_back(n); }; }});
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(progress, (std::vector<std::int64_t>{1, 2, 3, 4, 5}));  // f1, sub, sub/f2, prot, prot/f3
  for (const std::string rel : {"/p/f1", "/p/sub", "/p/sub/f2"}) EXPECT_TRUE(HasInheritedRead(Read(rel))) << rel;
  EXPECT_FALSE(HasInheritedRead(Read("/p/prot")));
  EXPECT_FALSE(HasInheritedRead(Read("/p/prot/f3")));
  const auto f2 = Read("/p/sub/f2");
  EXPECT_TRUE(f2.control.Has(ntacl::kDACLAutoInherited));
  EXPECT_EQ(f2.owner, owner);  // only the DACL is written

  // Replace: descendants get exactly what they inherit, protection dropped.
  st = (*session)->Set(ctx_, {"localhost", "data", "/p"}, top,
                       {[](SetOptions& o) { o.propagate = true, o.replace = true; }});
  ASSERT_TRUE(st) << st.error().message();
  const auto p2 = Read("/p/prot");
  EXPECT_FALSE(p2.control.Has(ntacl::kDACLProtected));
  EXPECT_TRUE(HasInheritedRead(p2));
  EXPECT_TRUE(HasInheritedRead(Read("/p/prot/f3")));
  for (const auto& a : p2.dacl.aces) EXPECT_TRUE(a.flags.Has(ntacl::kInherited));
  EXPECT_TRUE((*session)->Close());
}

// A store whose answers the test decides, to show the counting of failures.
class FakeStore : public SDStore {
 public:
  pellix::Result<ntacl::SecurityDescriptor> Get(const pellix::Context&, const Target& t) override {
    if (t.rel_path == "/t/gone") return pellix::Fail(StatusError(wire::kStatusObjectNameNotFound));
    if (t.rel_path == "/t/broken") return pellix::Fail(pellix::Error("read failed"));
    ntacl::SecurityDescriptor sd;
    sd.control = 0x8504;
    return sd;
  }
  pellix::Status SetSD(const pellix::Context&, const Target& t, const ntacl::SecurityDescriptor&) override {
    written.push_back(t.rel_path);
    if (t.rel_path == "/t/refused") return pellix::Fail(pellix::Error("refused"));
    return pellix::Ok();
  }
  static pellix::Error StatusError(std::uint32_t code) {
    return pellix::WithDetail(pellix::Error(kServerStatus, "status"), NTStatus{code});
  }
  std::vector<std::string> written;
};

TEST(PropagateCountTest, FailuresAreCountedAndSummedUp) {
  FakeStore store;
  const std::vector<SubtreeNode> nodes = {{"/t/ok", false},         {"/t/gone", true},  {"/t/gone/x", false},
                                          {"/t/broken", true},      {"/t/broken/y", false}, {"/t/refused", true},
                                          {"/t/refused/z", false}};
  WalkFn walk = [&](const Target&) -> pellix::Result<Subtree> {
    return Subtree{.target_is_dir = true, .each = [&](const auto& fn) {
                     for (const auto& n : nodes) {
                       if (!fn(n)) return;
                     }
                   }};
  };
  const ntacl::ACE ace{.type = ntacl::kAccessAllowed, .flags = kOICI, .mask = ntacl::kMaskRead, .sid = kEveryone};
  std::vector<std::string> failed_paths;
  SetOptions opts;
  opts.on_fail = [&](std::string_view p, const pellix::Error&) {
    failed_paths.emplace_back(p);
    return p != "/t/broken/y";  // this one does not count
  };
  auto st = PropagateSubtree(pellix::Context::Background(), store, walk, {"localhost", "s", "/t"}, {ace}, opts, nullptr);
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsErrCode(st.error(), kInternal));
  const auto* partial = pellix::DetailOf<PartialWriteError>(st.error());
  ASSERT_NE(partial, nullptr);
  EXPECT_EQ(partial->processed, 7);
  // broken (read failed), refused (write failed); gone and its child are skipped, the
  // child of broken is dropped by the callback, the child of refused is still written.
  EXPECT_EQ(partial->failed, 2);
  EXPECT_TRUE(st.error().message().starts_with("nativesmb: propagate \"/t\": 2 of 7 descendants not updated"))
      << st.error().message();
  EXPECT_EQ(failed_paths, (std::vector<std::string>{"/t/broken", "/t/broken/y", "/t/refused"}));
  EXPECT_EQ(store.written, (std::vector<std::string>{"/t", "/t/ok", "/t/refused", "/t/refused/z"}));
}

TEST(PropagateKeysTest, KeysAndParents) {
  struct Case {
    std::string in, key, parent;
  } cases[] = {{"/", "", "/"}, {"", "", "/"}, {"/a", "a", "/"}, {"//a//b/", "a/b", "/a"}, {"/a/./b/../c", "a/c", "/a"}};
  for (const auto& c : cases) {
    EXPECT_EQ(RelKey(c.in), c.key) << c.in;
    EXPECT_EQ(ParentTarget({"s", "sh", c.in}).rel_path, c.parent) << c.in;
  }
}

}  // namespace
}  // namespace tavix::acl::nativesmb
