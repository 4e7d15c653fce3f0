// The SMB backends against the suite's own smbd on 127.0.0.1:445 (scripts/acl-smbd-suite):
// the service account is made through the simulator's configuration service in its
// real-Samba mode, the drive's share comes from the include file the simulator writes,
// and what our SMB2 session reads and writes is checked against Samba's own ACL tool.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "internal/acl/cred/cred.h"
#include "internal/acl/errors.h"
#include "internal/acl/nativesmb/nativesmb.h"
#include "internal/acl/smbcacls/smbcacls.h"
#include "internal/acl/subtree.h"
#include "internal/model/modeltest/modeltest.h"
#include "internal/tvdc/helper/share_config.h"
#include "pellix/process/process.h"
#include "pellix/testing/eventually.h"
#include "sim/testing/sim.h"
#include "tavix-drive-config/client/client.h"

namespace tavix::acl {
namespace {

namespace fs = std::filesystem;

constexpr const char* kShare = "Projects";
constexpr const char* kDriveID = "6f1c9d2e-3b4a-4c5d-8e7f-0a1b2c3d4e5f";
// The drive's data root as the share definition places it: the fixed volume folder,
// which the suite binds over its own sandbox.
const fs::path kDataRoot = "/volume/pool-a/.srv/.tavix-drive/Projects/.data";
constexpr std::uint8_t kOICI = ntacl::kObjectInherit | ntacl::kContainerInherit;
const ntacl::SID kEveryone = *ntacl::ParseSID("S-1-1-0");
const ntacl::SID kUsers = *ntacl::ParseSID("S-1-5-32-545");

class ConfigPasswd final : public cred::PasswdSetter {
 public:
  explicit ConfigPasswd(std::shared_ptr<drive_config::client::Client> c) : c_(std::move(c)) {}
  pellix::Status UserPasswd(const pellix::Context& ctx, const std::string& user, const std::string& pw) override {
    return c_->UserPasswd(ctx, user, pw);
  }

 private:
  std::shared_ptr<drive_config::client::Client> c_;
};

// Entries as text ("type/flags/mask/SID"), in their order, for comparisons that print.
std::vector<std::string> Text(const std::vector<ntacl::ACE>& aces) {
  std::vector<std::string> out;
  for (const auto& a : aces) out.push_back(fmt::format("{}/{:#x}/{:#x}/{}", a.type, a.flags.bits, a.mask.bits, a.sid.String()));
  return out;
}
std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

std::string Key() {
  std::string out;
  for (int i = 0; i < 10; ++i) out += "QUJD";
  return out + "QUI=";
}

std::string RunTool(std::vector<std::string> argv, std::string input = {}) {
  pellix::process::Command cmd{.name = argv.front(), .args = {argv.begin() + 1, argv.end()}};
  cmd.input = std::move(input);
  auto out = pellix::process::RunCombined(pellix::Context::Background(), cmd);
  EXPECT_TRUE(out) << argv.front() << ": " << (out ? "" : out.error().message());
  return out ? *out : std::string();
}
// The output of a tool that may fail; nullopt when it did.
std::optional<std::string> TryTool(std::vector<std::string> argv) {
  pellix::process::Command cmd{.name = argv.front(), .args = {argv.begin() + 1, argv.end()}};
  auto out = pellix::process::RunOutput(pellix::Context::Background(), cmd);
  if (!out) return std::nullopt;
  return *out;
}

// One suite per test program: the simulator, the service account and the drive's share.
class Suite {
 public:
  // Made on first use, with the fixture's migrated database.
  static Suite& Get(std::shared_ptr<pellix::database::Service> db = nullptr) {
    static Suite* s = new Suite(std::move(db));
    return *s;
  }
  bool ready() const { return ready_; }
  const std::string& conf() const { return conf_; }
  const std::string& creds_path() const { return creds_path_; }
  cred::Credentials creds() { return manager_->Get(); }

  nativesmb::Client Smb(std::string password = {}) {
    auto c = creds();
    if (!password.empty()) c.password = std::move(password);
    return nativesmb::Client(
        {.addr = "127.0.0.1:445",
         .creds = [c] { return pellix::Result<nativesmb::ntlm::Credentials>(nativesmb::ntlm::Credentials{.user = c.username, .password = c.password, .domain = c.domain}); },
         .data_root = [](std::string_view share) -> pellix::Result<std::string> {
           if (share != kShare) return pellix::Fail(pellix::Error("unknown share"));
           return kDataRoot.string();
         },
         .walk = [](const Target& t) { return WalkSubtreeAt(kDataRoot.string(), t.rel_path); }});
  }
  drive_config::client::Client& Config() { return *client_; }
  smbcacls::Client Tool() { return smbcacls::Client({.creds_path = creds_path_, .binary = "smbcacls"}); }

 private:
  explicit Suite(std::shared_ptr<pellix::database::Service> db) {
    const char* conf = std::getenv("TAVIX_ACL_SMB_CONF");
    if (conf == nullptr) return;
    conf_ = conf;
    auto ctx = pellix::Context::Background();
    auto sim = tavsim::testing::Sim::Start({.args = {"--configsvc-samba-conf", conf_}});
    if (!sim) {
      ADD_FAILURE() << "tavsim: " << sim.error().message();
      return;
    }
    sim_ = std::move(*sim);
    auto [client, st] = drive_config::client::NewClient("unix", sim_->Socket("configsvc"));
    if (!st) ADD_FAILURE() << st.error().message();
    client_ = client;
    // The service account as the console has it: a system account with SMB access and a
    // first password of its own, which the manager replaces.
    if (auto made = client_->CreateLocalUser(ctx, std::string(cred::kAccount), "First-Pass-9", false); !made) {
      ADD_FAILURE() << "service account: " << made.error().message();
      return;
    }
    if (!db) {
      ADD_FAILURE() << "no database";
      return;
    }
    (void)db->Query(ctx, "DELETE FROM drive_secrets");
    const std::string dir = fs::path(conf_).parent_path().string();
    std::ofstream(dir + "/decrypt.key") << Key() << "\n";
    creds_path_ = dir + "/assets/secret/smb-admin.creds";
    manager_ = std::make_unique<cred::Manager>(cred::Options{
        .db = db,
        .passwd = std::make_shared<ConfigPasswd>(client_),
        .secret = std::shared_ptr<const secretpassword::SecretPassword>(
            secretpassword::NewSecretPassword([] { return std::string("00:11:22:33:44:55"); }, dir + "/decrypt.key")),
        .path = creds_path_,
        .netbios_command = {"testparm", "-s", conf_, "--parameter-name", "netbios name"}});
    manager_->Init();
    if (creds().password.empty()) {
      ADD_FAILURE() << "the service account was not provisioned";
      return;
    }
    // The drive's share, written by the configuration service as an include file.
    fs::create_directories(kDataRoot);
    fs::create_directories(kDataRoot.parent_path() / ".trashcan");
    tvdc::helper::SharedDriveSambaConfig share;
    share.share_drive.name = kShare;
    share.share_drive.root_path = "/volume/pool-a/.srv/.tavix-drive";
    share.share_drive.uuid = kDriveID;
    share.share_drive.acl_enabled = true;
    auto file = tvdc::helper::CreateSharedDriveSambaConfigFile(share);
    if (!file) {
      ADD_FAILURE() << file.error().message();
      return;
    }
    auto installed = client_->SambaShareUpdate(ctx, kDriveID, file->Path());
    (void)file->Delete();
    if (!installed) {
      ADD_FAILURE() << "share: " << installed.error().message();
      return;
    }
    ready_ = true;
  }

  bool ready_ = false;
  std::string conf_, creds_path_;
  std::unique_ptr<tavsim::testing::Sim> sim_;
  std::shared_ptr<drive_config::client::Client> client_;
  std::unique_ptr<cred::Manager> manager_;
};

class SmbSuiteTest : public model::modeltest::MigratedTest {
 protected:
  void SetUp() override {
    if (std::getenv("TAVIX_ACL_SMB_CONF") == nullptr) GTEST_SKIP() << "runs under scripts/acl-smbd-suite";
    MigratedTest::SetUp();
    ASSERT_TRUE(Suite::Get(Db()).ready());
  }
  // A fresh folder of the drive with the given files ("/"-ended names are folders).
  std::string Tree(const std::string& name, const std::vector<std::string>& entries) {
    const fs::path top = kDataRoot / name;
    fs::remove_all(top);
    fs::create_directories(top);
    for (const auto& e : entries) {
      if (e.ends_with('/')) {
        fs::create_directories(top / e);
      } else {
        fs::create_directories((top / e).parent_path());
        std::ofstream(top / e) << e;
      }
    }
    return "/" + name;
  }
  static Target T(const std::string& rel) { return {"127.0.0.1", kShare, rel}; }
  ntacl::SecurityDescriptor Read(Cmdable& b, const std::string& rel) {
    auto sd = b.Get(ctx_, T(rel));
    EXPECT_TRUE(sd) << rel << ": " << (sd ? "" : sd.error().message());
    return sd ? *sd : ntacl::SecurityDescriptor{};
  }
  pellix::Context ctx_ = pellix::WithTimeout(pellix::Context::Background(), std::chrono::seconds(240)).first;
};

// The service account logs in over our session; the tool (reading with --numeric) sees the
// same descriptor, and a DACL written with the protected bit reads back with it, the owner
// untouched.
TEST_F(SmbSuiteTest, DescriptorsMatchTheToolsView) {
  const std::string top = Tree("view", {"a.txt", "sub/", "sub/b.txt"});
  auto smb = Suite::Get().Smb();
  auto tool = Suite::Get().Tool();
  auto session = smb.WithSession(ctx_);
  ASSERT_TRUE(session) << session.error().message();

  const auto before = Read(**session, top + "/a.txt");
  ntacl::SecurityDescriptor wanted = before;
  wanted.control = 0x9504;
  wanted.dacl.aces = {{.type = ntacl::kAccessAllowed, .mask = ntacl::kMaskFull, .sid = before.owner},
                      {.type = ntacl::kAccessAllowed, .mask = ntacl::kMaskRead, .sid = kUsers},
                      {.type = ntacl::kAccessDenied, .mask = 0x000116, .sid = kEveryone}};
  ASSERT_TRUE((*session)->Set(ctx_, T(top + "/a.txt"), wanted, {}));

  for (const std::string& rel : std::vector<std::string>{top, top + "/a.txt", top + "/sub", top + "/sub/b.txt"}) {
    const auto ours = Read(**session, rel);
    const auto theirs = Read(tool, rel);
    EXPECT_EQ(ours.owner, theirs.owner) << rel;
    EXPECT_EQ(ours.group, theirs.group) << rel;
    EXPECT_EQ(ours.control.bits, theirs.control.bits) << rel;
    EXPECT_EQ(Text(ours.dacl.aces), Text(theirs.dacl.aces)) << rel;
  }
  const auto after = Read(tool, top + "/a.txt");
  EXPECT_TRUE(after.control.Has(ntacl::kDACLProtected));
  EXPECT_EQ(after.owner, before.owner);
  EXPECT_EQ(Text(after.dacl.aces), Text(wanted.dacl.aces));
  EXPECT_TRUE((*session)->Close());
}

TEST_F(SmbSuiteTest, RefusalsAreClassified) {
  auto wrong = Suite::Get().Smb("not-the-password");
  auto dial = wrong.WithSession(ctx_);
  ASSERT_FALSE(dial);
  EXPECT_TRUE(dial.error().message().starts_with("nativesmb: dial 127.0.0.1:445")) << dial.error().message();

  auto smb = Suite::Get().Smb();
  auto share = smb.Get(ctx_, {"127.0.0.1", "No-Such-Drive", "/"});
  ASSERT_FALSE(share);
  EXPECT_TRUE(IsErrCode(share.error(), kDriveUnavailable)) << share.error().message();
}

// The tool switches inheritance: off keeps the inherited entries as explicit ones under a
// protected DACL; on drops the protection and inherits the parent's entries again.
TEST_F(SmbSuiteTest, ToolSwitchesInheritanceOffAndOn) {
  const std::string top = Tree("inherit", {"child/"});
  auto smb = Suite::Get().Smb();
  auto tool = Suite::Get().Tool();
  auto parent = Read(smb, top);
  parent.dacl.aces = {{.type = ntacl::kAccessAllowed, .flags = kOICI, .mask = ntacl::kMaskFull, .sid = parent.owner},
                      {.type = ntacl::kAccessAllowed, .flags = kOICI, .mask = ntacl::kMaskRead, .sid = kUsers}};
  ASSERT_TRUE(smb.Set(ctx_, T(top), parent, {[](SetOptions& o) { o.propagate = true; }}));
  const auto inherited = Read(smb, top + "/child");
  ASSERT_FALSE(inherited.control.Has(ntacl::kDACLProtected));

  ASSERT_TRUE(tool.DisableInheritance(ctx_, T(top + "/child")));
  const auto off = Read(smb, top + "/child");
  EXPECT_TRUE(off.control.Has(ntacl::kDACLProtected));
  // The same entries, now explicit.
  std::vector<std::string> want;
  for (auto a : inherited.dacl.aces) {
    a.flags = static_cast<std::uint8_t>(a.flags.bits & ~ntacl::kInherited);
    want.push_back(Text({a}).front());
  }
  EXPECT_EQ(Sorted(Text(off.dacl.aces)), Sorted(want));
  // Switching off twice is no failure.
  EXPECT_TRUE(tool.DisableInheritance(ctx_, T(top + "/child")));

  ASSERT_TRUE(tool.EnableInheritance(ctx_, T(top + "/child")));
  const auto on = Read(smb, top + "/child");
  EXPECT_FALSE(on.control.Has(ntacl::kDACLProtected));
  bool has_inherited_read = false;
  for (const auto& a : on.dacl.aces) has_inherited_read |= a.flags.Has(ntacl::kInherited) && a.sid == kUsers;
  EXPECT_TRUE(has_inherited_read);
}

// Every descendant's DACL, by path below the top.
using DACLMap = std::map<std::string, std::pair<std::uint16_t, std::vector<std::string>>>;
DACLMap DACLs(Cmdable& b, const pellix::Context& ctx, const std::string& top) {
  DACLMap out;
  auto walk = WalkSubtreeAt(kDataRoot.string(), top);
  EXPECT_TRUE(walk);
  if (!walk) return out;
  walk->each([&](const SubtreeNode& n) {
    auto sd = b.Get(ctx, {"127.0.0.1", kShare, n.rel});
    EXPECT_TRUE(sd) << n.rel;
    if (sd) {
      // The protected and auto-inherited bits; the rest depends on how the write was made.
      out[n.rel.substr(top.size())] = {static_cast<std::uint16_t>(sd->control.bits & (ntacl::kDACLProtected | ntacl::kDACLAutoInherited)),
                                       Text(sd->dacl.aces)};
    }
    return true;
  });
  return out;
}

// Propagation over our session leaves the same DACLs below the top as the tool's own
// --propagate-inheritance on an identical tree. Both trees start from the same known
// DACLs on every item (the owner alone, explicitly; a folder with an inheritable entry of
// its own; a protected folder), and the tops' folder passes nothing on, since our write
// of the top also takes what the top inherits. Entries are compared as sets per item
// (the tool sorts entries its own way; order within explicit and inherited entries does
// not change access), and the protection bit with them. In replace mode the
// descendants' own entries and protection go; the tool gives the same to a tree whose
// items start with empty DACLs.
TEST_F(SmbSuiteTest, PropagationMatchesTheTool) {
  const std::vector<std::string> shape = {"f1", "f2", "d1/", "d1/g1", "d1/d2/", "d1/d2/h1", "prot/", "prot/p1", "own/", "own/o1"};
  auto smb = Suite::Get().Smb();
  auto tool = Suite::Get().Tool();
  auto session = smb.WithSession(ctx_);
  ASSERT_TRUE(session) << session.error().message();
  auto set = [&](const std::string& rel, std::uint16_t control, std::vector<ntacl::ACE> aces) {
    auto sd = Read(**session, rel);
    sd.control = control;
    sd.dacl.aces = std::move(aces);
    ASSERT_TRUE((*session)->Set(ctx_, T(rel), sd, {})) << rel;
  };
  // Every item of the tree starts with a known DACL; with `extras`, one folder is
  // protected and one has an inheritable entry of its own.
  auto prepare = [&](const std::string& top, bool empty, bool extras) {
    auto walk = WalkSubtreeAt(kDataRoot.string(), top);
    ASSERT_TRUE(walk);
    walk->each([&](const SubtreeNode& n) {
      const auto owner = Read(**session, n.rel).owner;
      std::vector<ntacl::ACE> aces;
      if (!empty) aces.push_back({.type = ntacl::kAccessAllowed, .mask = ntacl::kMaskFull, .sid = owner});
      set(n.rel, 0x8504, aces);
      return true;
    });
    if (!extras) return;
    const auto owner = Read(**session, top + "/prot").owner;
    set(top + "/prot", 0x9504, {{.type = ntacl::kAccessAllowed, .flags = kOICI, .mask = ntacl::kMaskFull, .sid = owner}});
    // What the file below it has inherited from it.
    set(top + "/prot/p1", 0x8504,
        {{.type = ntacl::kAccessAllowed, .mask = ntacl::kMaskFull, .sid = owner},
         {.type = ntacl::kAccessAllowed, .flags = ntacl::kInherited, .mask = ntacl::kMaskFull, .sid = owner}});
    set(top + "/own", 0x8504,
        {{.type = ntacl::kAccessAllowed, .mask = ntacl::kMaskFull, .sid = owner},
         {.type = ntacl::kAccessAllowed, .flags = kOICI, .mask = 0x1301bf, .sid = kEveryone}});
  };
  auto view = [&](const std::string& top) {
    std::map<std::string, std::pair<bool, std::vector<std::string>>> out;
    for (const auto& [rel, v] : DACLs(**session, ctx_, top)) {
      out[rel] = {(v.first & ntacl::kDACLProtected) != 0, Sorted(v.second)};
    }
    return out;
  };
  struct Case {
    std::string name;
    bool replace;
  };
  for (const Case& c : {Case{"merge", false}, Case{"replace", true}}) {
    SCOPED_TRACE(c.name);
    const std::string base = Tree("prop-" + c.name, {});
    const auto base_owner = Read(**session, base).owner;
    set(base, 0x9504, {{.type = ntacl::kAccessAllowed, .mask = ntacl::kMaskFull, .sid = base_owner}});
    const std::string ours = Tree("prop-" + c.name + "/ours", shape);
    const std::string theirs = Tree("prop-" + c.name + "/tool", shape);
    prepare(ours, false, true);
    prepare(theirs, c.replace, !c.replace);

    auto top = Read(**session, ours);
    top.dacl.aces = {{.type = ntacl::kAccessAllowed, .flags = kOICI, .mask = ntacl::kMaskFull, .sid = top.owner},
                     {.type = ntacl::kAccessAllowed, .flags = kOICI, .mask = ntacl::kMaskRead, .sid = kUsers}};
    const bool replace = c.replace;
    ASSERT_TRUE((*session)->Set(ctx_, T(ours), top, {[replace](SetOptions& o) { o.propagate = true, o.replace = replace; }}));
    ASSERT_TRUE(tool.Set(ctx_, T(theirs), top, {[](SetOptions& o) { o.propagate = true; }}));
    EXPECT_EQ(Sorted(Text(Read(**session, ours).dacl.aces)), Sorted(Text(Read(**session, theirs).dacl.aces)));
    const auto a = view(ours);
    const auto b = view(theirs);
    EXPECT_EQ(a.size(), shape.size());
    EXPECT_EQ(a, b);
    if (c.replace) {
      EXPECT_FALSE(a.at("/prot").first);
      for (const auto& [rel, v] : a) {
        for (const auto& e : v.second) EXPECT_NE(e.find("/0x1"), std::string::npos) << rel << " " << e;  // inherited
      }
    } else {
      EXPECT_TRUE(a.at("/prot").first);
    }
  }
  EXPECT_TRUE((*session)->Close());
}

// The configuration service's account and group operations reach the system and the SMB
// account database the suite's smbd uses, with the SIDs the service answers.
TEST_F(SmbSuiteTest, AccountsAndGroupsReachTheServer) {
  auto& cfg = Suite::Get().Config();
  const std::string conf = Suite::Get().conf();
  ASSERT_TRUE(cfg.CreateLocalUser(ctx_, "tavmember", "Member-Pass-7", false));
  const auto pw = TryTool({"getent", "passwd", "tavmember"});
  ASSERT_TRUE(pw);
  const auto fields = [](const std::string& line) {
    std::vector<std::string> out;
    std::size_t at = 0;
    for (std::size_t next; (next = line.find(':', at)) != std::string::npos; at = next + 1) out.push_back(line.substr(at, next - at));
    out.push_back(line.substr(at));
    return out;
  }(*pw);
  ASSERT_GE(fields.size(), 3u);
  const std::uint32_t uid = static_cast<std::uint32_t>(std::stoul(fields[2]));

  // The SID the service answers for the account is the one smbd holds for it.
  auto sid = cfg.SidResolve(ctx_, uid);
  ASSERT_TRUE(sid) << sid.error().message();
  auto domain = cfg.GetLocalSID(ctx_);
  ASSERT_TRUE(domain);
  EXPECT_NE(RunTool({"net", "-s", conf, "getlocalsid"}).find(*domain), std::string::npos);
  EXPECT_EQ(sid->sid, fmt::format("{}-{}", *domain, uid * 2 + 1000));
  EXPECT_NE(RunTool({"pdbedit", "-s", conf, "-v", "-u", "tavmember"}).find(sid->sid), std::string::npos);
  // It logs in over SMB with its password.
  nativesmb::Client member({.addr = "127.0.0.1:445", .creds = [] {
                              return pellix::Result<nativesmb::ntlm::Credentials>(
                                  nativesmb::ntlm::Credentials{.user = "tavmember", .password = "Member-Pass-7"});
                            }});
  auto login = member.WithSession(ctx_);
  ASSERT_TRUE(login) << login.error().message();
  EXPECT_TRUE((*login)->Close());

  // Switched off, the SMB account cannot log in; switched on again, it can.
  ASSERT_TRUE(cfg.SambaUserOff(ctx_, "tavmember"));
  EXPECT_FALSE(member.WithSession(ctx_));
  ASSERT_TRUE(cfg.SambaUserOn(ctx_, "tavmember"));
  auto relogin = member.WithSession(ctx_);
  ASSERT_TRUE(relogin) << relogin.error().message();
  EXPECT_TRUE((*relogin)->Close());
  // An SMB administrator joins the admin users of every drive share.
  ASSERT_TRUE(cfg.SambaAdminAdd(ctx_, "tavmember"));
  const std::string include = fs::path(conf).parent_path() / "shares.d" / (std::string(kDriveID) + ".conf");
  auto admins = [&] {
    std::ifstream in(include);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text;
  };
  EXPECT_NE(admins().find("admin users = tavix-drive-admin tavmember\n"), std::string::npos) << admins();
  ASSERT_TRUE(cfg.SambaAdminDel(ctx_, "tavmember"));
  EXPECT_EQ(admins().find("tavmember"), std::string::npos) << admins();

  ASSERT_TRUE(cfg.GroupProvision(ctx_, 3101, "tavteam", {"tavmember"}));
  EXPECT_EQ(TryTool({"getent", "group", "tavteam"}), std::optional<std::string>("tavteam:x:3101:tavmember\n"));
  ASSERT_TRUE(cfg.GroupMap(ctx_, 3101, "Tav Team", 5203));
  const std::string mapped = RunTool({"net", "-s", conf, "groupmap", "list", "ntgroup=Tav Team"});
  EXPECT_NE(mapped.find(fmt::format("({}-5203) -> tavteam", *domain)), std::string::npos) << mapped;
  ASSERT_TRUE(cfg.GroupUnmap(ctx_, 3101));
  EXPECT_EQ(RunTool({"net", "-s", conf, "groupmap", "list"}).find("Tav Team"), std::string::npos);
  ASSERT_TRUE(cfg.GroupDeprovision(ctx_, 3101, "tavteam"));
  EXPECT_FALSE(TryTool({"getent", "group", "tavteam"}));

  ASSERT_TRUE(cfg.UserDel(ctx_, "tavmember"));
  EXPECT_FALSE(TryTool({"getent", "passwd", "tavmember"}));
  EXPECT_EQ(RunTool({"pdbedit", "-s", conf, "-L"}).find("tavmember"), std::string::npos);
  // A refused tool leaves no record: the account is gone, so deleting it again fails.
  EXPECT_FALSE(cfg.UserDel(ctx_, "tavmember"));
}

// Many reads on one session open and close their handles: the server lists none open.
TEST_F(SmbSuiteTest, ReadsLeaveNoHandleOpen) {
  const std::string top = Tree("handles", {"x1", "x2", "x3", "d/", "d/x4"});
  auto smb = Suite::Get().Smb();
  auto session = smb.WithSession(ctx_);
  ASSERT_TRUE(session) << session.error().message();
  const std::vector<std::string> rels = {top, top + "/x1", top + "/x2", top + "/x3", top + "/d", top + "/d/x4"};
  for (int i = 0; i < 2000; ++i) {
    auto sd = (*session)->Get(ctx_, T(rels[i % rels.size()]));
    ASSERT_TRUE(sd) << i << ": " << sd.error().message();
  }
  // The session is still up while the server is asked.
  const std::string locks = RunTool({"smbstatus", "-s", Suite::Get().conf(), "-L"});
  EXPECT_NE(locks.find("No locked files"), std::string::npos) << locks;
  EXPECT_EQ(locks.find(kDataRoot.string()), std::string::npos) << locks;
  EXPECT_TRUE((*session)->Close());
}

// One-off calls share a kept login: the server sees one session of the service account
// however many calls are made one after another, and none once the client stops.
TEST_F(SmbSuiteTest, OneOffCallsReuseOneSession) {
  const std::string top = Tree("reuse", {"r1", "r2"});
  auto smb = Suite::Get().Smb();
  auto sessions = [] {
    const std::string out = RunTool({"smbstatus", "-s", Suite::Get().conf(), "-b"});
    std::size_t n = 0;
    for (std::size_t at = 0; (at = out.find(std::string(cred::kAccount), at)) != std::string::npos; at += 1) ++n;
    return n;
  };
  const auto before = sessions();
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(smb.Get(ctx_, T(top + (i % 2 ? "/r1" : "/r2"))));
  auto sd = Read(smb, top + "/r1");
  ASSERT_TRUE(smb.Set(ctx_, T(top + "/r1"), sd, {}));
  EXPECT_EQ(smb.Idle(), 1u);
  EXPECT_EQ(sessions(), before + 1);
  // A refusal by the server keeps the session.
  EXPECT_FALSE(smb.Get(ctx_, T(top + "/missing")));
  EXPECT_FALSE(smb.Get(ctx_, {"127.0.0.1", "No-Such-Drive", "/"}));
  EXPECT_EQ(smb.Idle(), 1u);
  // The server drops the connection under the kept session: the next read logs in anew
  // and succeeds, and the new login is the one kept.
  RunTool({"smbcontrol", "-s", Suite::Get().conf(), "smbd", "kill-client-ip", "127.0.0.1"});
  ASSERT_TRUE(pellix::testing::Eventually([&] { return sessions() == before; }));
  auto again = smb.Get(ctx_, T(top + "/r1"));
  EXPECT_TRUE(again) << again.error().message();
  EXPECT_EQ(smb.Idle(), 1u);
  EXPECT_EQ(sessions(), before + 1);
  smb.Stop();
  EXPECT_EQ(smb.Idle(), 0u);
  EXPECT_TRUE(pellix::testing::Eventually([&] { return sessions() == before; }));
  // After the stop a call logs in again.
  EXPECT_TRUE(smb.Get(ctx_, T(top + "/r2")));
}

// A folder swapped for a link to another part of the share while the propagation walks:
// the walk does not follow it and nothing behind the link is written.
TEST_F(SmbSuiteTest, LinkSwappedInDuringAWalkIsNotFollowed) {
  const std::string outside = Tree("outside", {"secret.txt", "deep/", "deep/s2.txt"});
  const std::string top = Tree("swap", {"a/", "a/x", "b/", "b/y"});
  auto smb = Suite::Get().Smb();
  const auto before = DACLs(smb, ctx_, outside);
  const auto outside_top = Read(smb, outside);

  bool swapped = false;
  std::string other;
  std::vector<std::string> seen;
  nativesmb::Client swapping(
      {.addr = "127.0.0.1:445",
       .creds = [c = Suite::Get().creds()] {
         return pellix::Result<nativesmb::ntlm::Credentials>(nativesmb::ntlm::Credentials{.user = c.username, .password = c.password, .domain = c.domain});
       },
       .data_root = [](std::string_view) -> pellix::Result<std::string> { return kDataRoot.string(); },
       .walk = [&](const Target& t) -> pellix::Result<Subtree> {
         PX_ASSIGN_OR_RETURN(auto walk, WalkSubtreeAt(kDataRoot.string(), t.rel_path));
         auto inner = walk.each;
         walk.each = [&, inner](const std::function<bool(const SubtreeNode&)>& fn) {
           inner([&](const SubtreeNode& n) {
             seen.push_back(n.rel);
             // When the first folder of /swap is yielded, the other one (already listed,
             // not yet entered) becomes a link.
             if (!swapped && (n.rel == top + "/a" || n.rel == top + "/b")) {
               other = n.rel == top + "/a" ? "b" : "a";
               fs::remove_all(kDataRoot / "swap" / other);
               fs::create_directory_symlink("../outside", kDataRoot / "swap" / other);
               swapped = true;
             }
             return fn(n);
           });
         };
         return walk;
       }});
  auto sd = Read(smb, top);
  sd.dacl.aces = {{.type = ntacl::kAccessAllowed, .flags = kOICI, .mask = ntacl::kMaskFull, .sid = sd.owner},
                  {.type = ntacl::kAccessDenied, .flags = kOICI, .mask = 0x000116, .sid = kEveryone}};
  (void)swapping.Set(ctx_, T(top), sd, {[](SetOptions& o) { o.propagate = true, o.replace = true; }});
  ASSERT_TRUE(swapped);
  for (const auto& rel : seen) {
    EXPECT_FALSE(rel.starts_with(top + "/" + other + "/")) << rel;
  }
  EXPECT_EQ(DACLs(smb, ctx_, outside), before);
  EXPECT_EQ(Text(Read(smb, outside).dacl.aces), Text(outside_top.dacl.aces));
}

}  // namespace
}  // namespace tavix::acl
