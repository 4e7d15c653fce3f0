// The console as a network file server, end to end: the built daemon, tavsim's
// configuration service in its real-Samba and real-rsync modes, the suite's own smbd and
// an rsync daemon started here, all inside the namespaces of scripts/acl-smbd-suite.
// Samba's and rsync's own clients do what a person's would: put and get files over SMB as
// a drive's owner, editor, viewer and a stranger, and push and pull trees with rsync.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "brevane/application/test_util.h"
#include "cmd/tavix-drive/e2e/drives_fixture_test.h"
#include "cmd/tavix-drive/e2e/smbd_tools_test.h"
#include "pellix/process/process.h"
#include "pellix/testing/eventually.h"
#include "sim/core/image.h"
#include "sim/testing/unseal.h"

namespace tavix::cmd {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using brevane::application::testing::ReadFile;
using pellix::testing::Eventually;

using e2e::kMona;
using e2e::kUna;

constexpr const char* kPool = "5f0c6a52-3c1e-4f5e-9a58-1b7d4c2e9f10";
constexpr const char* kEdna = "1b2c3d4e-5f60-4718-9a2b-3c4d5e6f7081";
constexpr const char* kVic = "1b2c3d4e-5f60-4718-9a2b-3c4d5e6f7082";
constexpr const char* kNora = "1b2c3d4e-5f60-4718-9a2b-3c4d5e6f7083";
constexpr int kRsyncPort = 8873;
// Generous: the suite runs beside many daemons on a loaded machine.
constexpr auto kWait = std::chrono::seconds(150);

using e2e::Ran;
using e2e::Tool;

// A tree as text: every entry below root with its kind, its content or link target.
std::map<std::string, std::string> Tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const auto rel = fs::relative(it->path(), root).string();
    if (it->is_symlink()) {
      out[rel] = "link " + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      out[rel] = "dir";
    } else {
      out[rel] = "file " + ReadFile(it->path());
    }
  }
  return out;
}

class NasSuiteE2E : public e2e::DrivesE2E {
 protected:
  NasSuiteE2E() : DrivesE2E("e2e_nassuite") {}

  void SetUp() override {
    const char* conf = std::getenv("TAVIX_ACL_SMB_CONF");
    const char* suite = std::getenv("TAVIX_ACL_SUITE");
    if (conf == nullptr || suite == nullptr) GTEST_SKIP() << "runs under scripts/acl-smbd-suite";
    conf_ = conf;
    suite_ = suite;
    // One log for the server, with each record's process, for the relay to the daemon.
    ASSERT_NO_FATAL_FAILURE(WithAuditLog());
    sim_args_ = {"--configsvc-samba-conf", conf_,
                 "--configsvc-rsyncd-conf", (suite_ / "rsyncd.conf").string(),
                 "--smbaudit-socket", (suite_ / "audit.sock").string(),
                 "--smbaudit-follow", (suite_ / "log.audit").string()};
    std::ofstream(suite_ / "rsyncd.conf") << "uid = root\nhosts deny = *\n";
    ASSERT_NO_FATAL_FAILURE(DrivesE2E::SetUp());
    auto config = json::parse(ReadFile(dir_ / "config.json")).as_object();
    config["acl"] = {{"sudo", false}};
    config["sambaAudit"] = {{"socket", (suite_ / "audit.sock").string()}};
    // The console's rsync server belongs to the remote backup engine, which needs its
    // rclone daemon's address and login to be on (nothing here talks to it).
    std::ofstream(suite_ / "token.key") << "q6Zt0o2mM5kQm3YbNQ0m1gk1ZP9hC2yS8w4VdJr7xKQ=\n";
    fs::create_directories(suite_ / "rb-logs");
    config["remoteBackup"] = {
        {"rclone", {{"socketAddress", "127.0.0.1:9"}, {"user", "rb"}, {"password", "rb-pass"}, {"dialTimeout", "1s"}}},
        {"oauth2", {{"tokenKey", (suite_ / "token.key").string()}}},
        {"syncTaskWorker", {{"exportLogDir", (suite_ / "rb-logs").string()}, {"rcloneConfigFile", (suite_ / "rclone.conf").string()}}}};
    WriteConfig(config);
    // The account a console brings with it, as the local run makes it.
    ASSERT_TRUE(sim_->Ctl({{"cmd", "configsvc.account"}, {"username", "tavix-drive-admin"}}));
    auto rsyncd = pellix::process::Child::Start(
        {.name = "rsync",
         .args = {"--daemon", "--no-detach", "--address=127.0.0.1", fmt::format("--port={}", kRsyncPort),
                  "--config=" + (suite_ / "rsyncd.conf").string(), "--log-file=" + (suite_ / "rsyncd.log").string()}});
    ASSERT_TRUE(rsyncd) << rsyncd.error().message();
    rsyncd_.emplace(std::move(*rsyncd));
    ASSERT_TRUE(Eventually([&] { return Tool({"rsync", fmt::format("rsync://127.0.0.1:{}/", kRsyncPort)}).exit == 0; }, kWait))
        << ReadFile(suite_ / "rsyncd.log");
  }

  void TearDown() override {
    // Files the test had locked carry their seals: lifted, so that the sandbox can go.
    if (sim_) tavsim::testing::Unseal(sim_->sandbox());
    if (rsyncd_) {
      rsyncd_->Signal(SIGTERM);
      (void)rsyncd_->Wait(pellix::Context::Background());
    }
    DrivesE2E::TearDown();
  }

  void WithAuditLog() {
    const std::string text = e2e::WithAuditLogging(ReadFile(conf_), suite_ / "log.audit");
    std::ofstream(conf_, std::ios::trunc) << text;
    auto reloaded = Tool({"smbcontrol", "-s", conf_, "smbd", "reload-config"});
    ASSERT_EQ(reloaded.exit, 0) << reloaded.out;
  }

  void AddUser(const char* id, const std::string& name, const std::string& password) {
    ASSERT_TRUE(sim_->Ctl({{"cmd", "user.add"},
                           {"user", {{"id", id}, {"username", name}, {"first_name", name}, {"credential", password}}}}));
    ASSERT_TRUE(Eventually([&] { return Users(id) == 1; }, kWait)) << ReadFile(dir_ / "logs" / "userService.log");
  }

  // Mona and una on a console of the pool, edna added, and a shared drive `name` of
  // `quota` GB with edna as its editor, made by Mona; `id` gets its id.
  void EdnasDrive(const std::string& pool, const std::string& name, int quota, std::string& id) {
    ASSERT_NO_FATAL_FAILURE(StartWithMonaAndUna(pool));
    ASSERT_NO_FATAL_FAILURE(AddUser(kEdna, "edna", "Edna-Pass-123"));
    auto created = Http("POST", "/v1/shared", kMona,
                        fmt::format(R"({{"name": "{}", "quota": {}, "storagePoolId": "{}", "members": [)"
                                    R"({{"id": "{}", "role": "editor"}}]}})", name, quota, pool, kEdna));
    ASSERT_TRUE(created && created->status == 201) << (created ? created->body : created.error().message());
    id = std::string(json::parse(created->body).at("data").at("id").as_string());
  }
  // A file of `mib` MiB of the letter c.
  static void Fill(const fs::path& path, std::int64_t mib, char c) {
    std::ofstream out(path, std::ios::binary);
    const std::string block(1 << 20, c);
    for (std::int64_t i = 0; i < mib; ++i) out << block;
  }

  // Mona gives una a personal drive on the pool; `drive` gets its id (her storage
  // profile's, as the drive routes take it).
  void GiveUnaAPersonalDrive(std::string& drive) {
    std::string profile;
    ASSERT_TRUE(Eventually([&] {
      auto row = sql_->QueryRow(pellix::Context::Background(), "SELECT applied_policy_id::text FROM users WHERE id = $1::uuid",
                                std::string(kUna));
      if (!row || !*row || (**row)[0].IsNull()) return false;
      profile = std::string((**row)[0].Text());
      return !profile.empty();
    }, kWait));
    auto made = Http("POST", "/v1/systems/storage/personal", kMona,
                     fmt::format(R"({{"storageProfile": {{"id": "{}", "quota": 5, "storagePoolId": "{}"}}}})", profile, kPool));
    ASSERT_TRUE(made && made->status == 200) << (made ? made->body : made.error().message());
    drive = profile;
  }

  // smbclient as `user` on `share`, running `commands` in `folder` of this machine.
  Ran Smb(const std::string& share, const std::string& user, const std::string& password, const std::string& commands,
          const fs::path& folder) {
    return Tool({"smbclient", "//127.0.0.1/" + share, "-U", user + "%" + password, "-D", "/", "-c",
                 fmt::format("lcd {}; {}", folder.string(), commands)});
  }

  std::set<std::string> Listed(const std::string& drive, const char* caller) {
    auto got = Http("GET", "/v2/drives/" + drive + "/files/%252F/children", caller);
    std::set<std::string> out;
    if (!got || got->status != 200) return out;
    auto v = json::parse(got->body);
    for (const auto& f : v.at("files").as_array()) out.emplace(f.at("name").as_string());
    return out;
  }
  // The file activities of an item: "<source> <actor id>" each.
  std::vector<std::string> Activities(const std::string& drive, const std::string& file, const char* caller) {
    auto got = Http("GET", "/v2/drives/" + drive + "/files/%252F" + file + "/activities", caller);
    std::vector<std::string> out;
    if (!got || got->status != 200) return out;
    const json::value v = json::parse(got->body);
    for (const auto& a : v.at("activities").as_array()) {
      out.push_back(std::string(a.at("source").as_string()) + " " +
                    std::string(a.at("actor").at("user").at("id").as_string()));
    }
    return out;
  }
  // The "worm" block the listing gives each entry of a drive's root ("none" without one).
  std::map<std::string, std::string> WormStates(const std::string& drive, const char* caller) {
    std::map<std::string, std::string> out;
    auto got = Http("GET", "/v2/drives/" + drive + "/files/%252F/children", caller);
    if (!got || got->status != 200) return out;
    const json::value listed = json::parse(got->body);
    for (const auto& f : listed.at("files").as_array()) {
      const auto* w = f.as_object().if_contains("worm");
      std::string state = "none";
      if (w != nullptr && w->is_object()) {
        if (const auto* l = w->as_object().if_contains("lockStatus")) state = std::string(l->as_string());
        if (const auto* c = w->as_object().if_contains("containsLocked"); c != nullptr && c->as_bool()) state = "containsLocked";
      }
      out[std::string(f.at("name").as_string())] = state;
    }
    return out;
  }
  // Mona locks the item at `path` of `drive` for ever, as the lock route does it.
  void LockForever(const std::string& drive, const std::string& path) {
    auto locked = Http("POST", "/v2/file-batch-operation?action=lock", kMona,
                       fmt::format(R"({{"paths": [{{"from": {{"driveId": "{}", "path": "{}"}}}}],)"
                                   R"( "worm": {{"lockStatus": "immutable", "retention": "forever"}}}})",
                                   drive, path));
    ASSERT_TRUE(locked && locked->status == 200) << (locked ? locked->body : locked.error().message());
  }
  // Switches the rsync server on with the account "rsyncer" and waits until `module` serves.
  void RsyncOn(const std::string& module_name) {
    auto on = Http("PUT", "/v2/services/rsync/settings", kMona, R"({"enable": true})");
    ASSERT_TRUE(on && on->status == 204) << (on ? on->body : on.error().message());
    auto account = Http("PATCH", "/v2/services/rsync/settings", kMona,
                        R"({"rsyncAccount": {"username": "rsyncer", "password": "Rsync-Pass-123"}})");
    ASSERT_TRUE(account && account->status == 204) << (account ? account->body : account.error().message());
    const std::string module = RsyncModule(module_name);
    ASSERT_TRUE(Eventually([&] { return Tool({"rsync", module}, RsyncPassword()).exit == 0; }, kWait))
        << Tool({"rsync", module}, RsyncPassword()).out << ReadFile(suite_ / "rsyncd.conf");
  }
  static std::string RsyncModule(const std::string& name) {
    return fmt::format("rsync://rsyncer@127.0.0.1:{}/{}/", kRsyncPort, name);
  }
  static std::vector<std::string> RsyncPassword() { return {"RSYNC_PASSWORD=Rsync-Pass-123"}; }

  std::string conf_;
  fs::path suite_;
  std::optional<pellix::process::Child> rsyncd_;
};

// What the drive's roles give over SMB: the owner of a personal drive and an editor write,
// a viewer reads but may not write, someone who is no member is refused at the door and
// a user without a personal drive has none; each file put shows in the drive's listing and
// its file activity, by the user who put it.
TEST_F(NasSuiteE2E, SmbClientsGetWhatTheirRolesGive) {
  ASSERT_NO_FATAL_FAILURE(StartWithMonaAndUna(kPool));
  ASSERT_NO_FATAL_FAILURE(AddUser(kEdna, "edna", "Edna-Pass-123"));
  ASSERT_NO_FATAL_FAILURE(AddUser(kVic, "vic", "Vic-Pass-123"));
  ASSERT_NO_FATAL_FAILURE(AddUser(kNora, "nora", "Nora-Pass-123"));
  std::string una_drive;
  ASSERT_NO_FATAL_FAILURE(GiveUnaAPersonalDrive(una_drive));
  auto created = Http("POST", "/v1/shared", kMona,
                      fmt::format(R"({{"name": "Team", "quota": 5, "storagePoolId": "{}", "members": [)"
                                  R"({{"id": "{}", "role": "editor"}}, {{"id": "{}", "role": "viewer"}}]}})",
                                  kPool, kEdna, kVic));
  ASSERT_TRUE(created && created->status == 201) << (created ? created->body : created.error().message());
  const std::string team(json::parse(created->body).at("data").at("id").as_string());

  const fs::path local = dir_ / "client";
  fs::create_directories(local);
  struct Case {
    const char* name;
    std::string share, user, password, file;
    bool writes;           // the put is kept
    const char* refusal;   // what the server answers otherwise ("" when it lets the user in)
  };
  const std::vector<Case> cases = {
      {"the owner in her personal drive", "Personal-Drive", "una", "Una-Pass-123", "una.txt", true, ""},
      {"an editor of the shared drive", "Team", "edna", "Edna-Pass-123", "edna.txt", true, ""},
      {"a viewer of the shared drive", "Team", "vic", "Vic-Pass-123", "vic.txt", false, "NT_STATUS_ACCESS_DENIED opening remote file"},
      {"no member of the shared drive", "Team", "nora", "Nora-Pass-123", "nora.txt", false, "tree connect failed: NT_STATUS_ACCESS_DENIED"},
      {"a user without a personal drive", "Personal-Drive", "nora", "Nora-Pass-123", "nora2.txt", false,
       "tree connect failed: NT_STATUS_BAD_NETWORK_NAME"},
  };
  // The personal share comes with the drive, a moment after it.
  ASSERT_TRUE(Eventually([&] { return Smb("Personal-Drive", "una", "Una-Pass-123", "ls", local).exit == 0; }, kWait))
      << Smb("Personal-Drive", "una", "Una-Pass-123", "ls", local).out;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(local / c.file) << "written by " << c.user;
    const Ran put = Smb(c.share, c.user, c.password, "put " + c.file, local);
    if (c.writes) {
      EXPECT_EQ(put.exit, 0) << put.out;
      fs::remove(local / c.file);
      const Ran get = Smb(c.share, c.user, c.password, "get " + c.file, local);
      EXPECT_EQ(get.exit, 0) << get.out;
      EXPECT_EQ(ReadFile(local / c.file), "written by " + c.user);
    } else {
      EXPECT_NE(put.out.find(c.refusal), std::string::npos) << put.out;
    }
  }
  // The viewer still reads what the editor put.
  const Ran read = Smb("Team", "vic", "Vic-Pass-123", "get edna.txt vic-read.txt", local);
  EXPECT_EQ(read.exit, 0) << read.out;
  EXPECT_EQ(ReadFile(local / "vic-read.txt"), "written by edna");

  // The puts kept are the drives' files, seen by the API and in their file activity as
  // SMB activities of the users who put them.
  EXPECT_TRUE(Eventually([&] { return Listed(team, kEdna) == std::set<std::string>{"edna.txt"}; }, kWait));
  EXPECT_TRUE(Eventually([&] { return Listed(una_drive, kUna) == std::set<std::string>{"una.txt"}; }, kWait));
  const std::vector<std::string> by_edna = {std::string("smb ") + kEdna};
  EXPECT_TRUE(Eventually([&] { return Activities(team, "edna.txt", kEdna) == by_edna; }, kWait))
      << ReadFile(dir_ / "logs" / "sambaAudit.log");
  const std::vector<std::string> by_una = {std::string("smb ") + kUna};
  EXPECT_TRUE(Eventually([&] { return Activities(una_drive, "una.txt", kUna) == by_una; }, kWait))
      << ReadFile(dir_ / "logs" / "sambaAudit.log");
}

// The console's rsync server serves one module per drive with the account the rsync
// settings give: a tree pushed into a drive's module and pulled back is the same tree,
// and a wrong password is refused.
TEST_F(NasSuiteE2E, RsyncPushAndPullGiveTheSameTree) {
  ASSERT_NO_FATAL_FAILURE(StartWithMonaAndUna(kPool));
  ASSERT_NO_FATAL_FAILURE(CreateTeamWithUna(kPool));
  auto on = Http("PUT", "/v2/services/rsync/settings", kMona, R"({"enable": true})");
  ASSERT_TRUE(on && on->status == 204) << (on ? on->body : on.error().message());
  auto account = Http("PATCH", "/v2/services/rsync/settings", kMona,
                      R"({"rsyncAccount": {"username": "rsyncer", "password": "Rsync-Pass-123"}})");
  ASSERT_TRUE(account && account->status == 204) << (account ? account->body : account.error().message());
  const std::string module = fmt::format("rsync://rsyncer@127.0.0.1:{}/Team/", kRsyncPort);
  const std::vector<std::string> password = {"RSYNC_PASSWORD=Rsync-Pass-123"};
  ASSERT_TRUE(Eventually([&] { return Tool({"rsync", module}, password).exit == 0; }, kWait))
      << Tool({"rsync", module}, password).out << ReadFile(suite_ / "rsyncd.conf");

  const fs::path pushed = dir_ / "push", pulled = dir_ / "pull";
  fs::create_directories(pushed / "deep" / "er");
  std::ofstream(pushed / "a.txt") << "alpha";
  std::ofstream(pushed / "with blank.txt") << "blank";
  std::ofstream(pushed / "deep" / "er" / "b.bin") << std::string("\0\1\2 binary", 10);
  fs::create_symlink("a.txt", pushed / "link");
  fs::create_directories(pushed / "empty");
  const Ran push = Tool({"rsync", "-a", pushed.string() + "/", module + "backup/"}, password);
  ASSERT_EQ(push.exit, 0) << push.out << ReadFile(suite_ / "rsyncd.log");
  const Ran pull = Tool({"rsync", "-a", module + "backup/", pulled.string() + "/"}, password);
  ASSERT_EQ(pull.exit, 0) << pull.out;
  EXPECT_EQ(Tree(pulled), Tree(pushed));
  // The files are the drive's.
  EXPECT_EQ(ReadFile(ServiceFolder(kPool) / "Team" / ".data" / "backup" / "a.txt"), "alpha");

  const Ran wrong = Tool({"rsync", "-a", pushed.string() + "/", module + "x/"}, {"RSYNC_PASSWORD=wrong"});
  EXPECT_NE(wrong.exit, 0);
  EXPECT_NE(wrong.out.find("auth failed on module Team"), std::string::npos) << wrong.out;
}

// The console's rsync server keeps its modules to themselves: a client without the account
// is listed no module, a device node and a pipe pushed with -D arrive as plain files (a
// viewer of the share can never open the pool's disk through one), the listing of the
// drive names what each entry is, and a push through a link planted in the drive writes
// nothing outside it.
TEST_F(NasSuiteE2E, RsyncPushesMakeNoNodesAndLeaveNoDrive) {
  ASSERT_NO_FATAL_FAILURE(StartWithMonaAndUna(kPool));
  std::string team;
  ASSERT_NO_FATAL_FAILURE(CreateTeamWithUna(kPool, &team));
  ASSERT_NO_FATAL_FAILURE(RsyncOn("Team"));
  const fs::path data = ServiceFolder(kPool) / "Team" / ".data";

  // Asked for the list, the server names nothing: not to a stranger, not to the account.
  for (const auto& env : {std::vector<std::string>{}, RsyncPassword()}) {
    const Ran list = Tool({"rsync", fmt::format("rsync://127.0.0.1:{}/", kRsyncPort)}, env);
    EXPECT_EQ(list.out.find("Team"), std::string::npos) << list.out;
  }

  const fs::path pushed = dir_ / "nodes";
  fs::create_directories(pushed);
  std::ofstream(pushed / "plain.txt") << "plain";
  // The pool's own disk, as a hostile client would push it.
  ASSERT_EQ(::mknod((pushed / "pooldisk").c_str(), S_IFBLK | 0666, makedev(7, 0)), 0) << std::strerror(errno);
  ASSERT_EQ(::mknod((pushed / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0) << std::strerror(errno);
  ASSERT_EQ(::mkfifo((pushed / "pipe").c_str(), 0666), 0) << std::strerror(errno);
  const Ran push = Tool({"rsync", "-a", "-D", pushed.string() + "/", RsyncModule("Team") + "in/"}, RsyncPassword());
  EXPECT_EQ(push.exit, 0) << push.out << ReadFile(suite_ / "rsyncd.log");
  EXPECT_EQ(ReadFile(data / "in" / "plain.txt"), "plain");
  for (const char* name : {"pooldisk", "null", "pipe"}) {
    SCOPED_TRACE(name);
    struct stat st{};
    ASSERT_EQ(::lstat((data / "in" / name).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << "a node was made: mode " << std::oct << st.st_mode;
  }
  // A device node that stands in a drive all the same (made on the console itself) is
  // listed as what it is.
  ASSERT_EQ(::mknod((data / "in" / "console-node").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0) << std::strerror(errno);
  auto listed = Http("GET", "/v2/drives/" + team + "/files/%252Fin/children", kMona);
  ASSERT_TRUE(listed && listed->status == 200) << (listed ? listed->body : listed.error().message());
  std::map<std::string, std::string> types;
  const json::value entries = json::parse(listed->body);
  for (const auto& f : entries.at("files").as_array())
    types[std::string(f.at("name").as_string())] = std::string(f.at("type").as_string());
  EXPECT_EQ(types["console-node"], "device") << listed->body;
  EXPECT_EQ(types["plain.txt"], "document") << listed->body;

  // Links an SMB user or an earlier push could plant, leading out of the drive.
  const fs::path outside = dir_ / "outside";
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, data / "abs");
  fs::create_directory_symlink("../../../../..", data / "rel");
  for (const char* link : {"abs", "rel"}) {
    SCOPED_TRACE(link);
    (void)Tool({"rsync", "-a", (pushed / "plain.txt").string(), RsyncModule("Team") + link + "/escaped.txt"}, RsyncPassword());
    (void)Tool({"rsync", "-r", (pushed / "plain.txt").string(), RsyncModule("Team") + link + "/made/"}, RsyncPassword());
  }
  EXPECT_TRUE(fs::is_empty(outside)) << "a push wrote through a link out of the drive";
  EXPECT_FALSE(fs::exists(ServiceFolder(kPool) / "made"));
  EXPECT_FALSE(fs::exists(ServiceFolder(kPool) / "escaped.txt"));
}

// The kinds of console the doors are tried on: an LVM/Btrfs one and a ZFS one, whose zpool
// is backed by an image (its datasets are subvolumes there, a dataset's quota the file
// system's limit and a seal the file's immutable attribute).
struct Console {
  const char* name;
  bool zfs;
  const char* pool;
};
constexpr Console kConsoles[] = {
    {"LvmBtrfs", false, kPool},
    // A zpool's name is its id, which begins with a letter.
    {"Zfs", true, "d3a8c1e2-5b4f-4a6e-9c7d-2e1f0a9b8c76"},
};

// Names the case in the test's name.
[[maybe_unused]] void PrintTo(const Console& console, std::ostream* os) { *os << console.name; }

class NasSuiteWormE2E : public NasSuiteE2E, public ::testing::WithParamInterface<Console> {
 protected:
  // Runs on the console of the case (on the ZFS one the zpool is an image); why it cannot,
  // or nothing.
  std::string Use(const Console& console) {
    if (!console.zfs) return "";
    if (auto why = tavsim::core::ImagePoolsUnavailable(); !why.empty()) return why;
    zfs_console_ = true;
    pool_extra_ = {{"image", true}, {"imageBytes", std::int64_t{2} << 30}};
    return "";
  }
  // Edna's drive "Vault" on the pool, made a WORM drive, reached by her over SMB from the
  // client folder: `vault` gets its id.
  void Vault(const std::string& pool, std::string& vault) {
    ASSERT_NO_FATAL_FAILURE(EdnasDrive(pool, "Vault", 5, vault));
    ASSERT_TRUE(sql_->Query(pellix::Context::Background(),
                            R"(UPDATE shared_drives SET worm = '{"mode":"compliance"}' WHERE id = $1::uuid)", vault));
    fs::create_directories(Local());
    ASSERT_TRUE(Eventually([&] { return Edna("ls").exit == 0; }, kWait)) << Edna("ls").out;
  }
  fs::path Local() const { return dir_ / "client"; }
  Ran Edna(const std::string& commands) { return Smb("Vault", "edna", "Edna-Pass-123", commands, Local()); }
};
INSTANTIATE_TEST_SUITE_P(Consoles, NasSuiteWormE2E, ::testing::ValuesIn(kConsoles),
                         [](const auto& info) { return std::string(info.param.name); });

// A locked file of a WORM drive holds at every door: over SMB an editor can neither put a
// file over it, rename it nor remove it, nor remove, rename or move a folder holding one,
// and an rsync push can neither replace nor delete it nor take its folder away; the API
// keeps it locked and refuses the same folder moves. A new file at the name of a file
// whose seal ended is not locked, and its folder moves again. And after the daemon stops and starts
// again, the ledger it rebuilds still holds the lock: the owner's delete answers 503 while
// it rebuilds and 423 after, never a removal.
//
// On the LVM/Btrfs console the pool is a plain folder (the seal is the attribute all the
// same); on the ZFS one the zpool is an image.
TEST_P(NasSuiteWormE2E, WormLocksHoldAtEveryDoorAndAcrossARestart) {
  const Console& console = GetParam();
  if (auto why = Use(console); !why.empty()) GTEST_SKIP() << "skipped: " << why;
  const std::string pool = console.pool;
  std::string vault;
  ASSERT_NO_FATAL_FAILURE(Vault(pool, vault));
  const fs::path local = Local();
  auto smb = [&](const std::string& commands) { return Edna(commands); };
  std::ofstream(local / "record.txt") << "the record";
  std::ofstream(local / "inner.txt") << "inner";
  ASSERT_EQ(smb("put record.txt; mkdir keep; put inner.txt keep/inner.txt").exit, 0);
  ASSERT_NO_FATAL_FAILURE(LockForever(vault, "/record.txt"));
  ASSERT_NO_FATAL_FAILURE(LockForever(vault, "/keep/inner.txt"));
  const fs::path data = ServiceFolder(pool) / "Vault" / ".data";

  std::ofstream(local / "other.txt") << "written over";
  struct Case {
    const char* name;
    std::string commands;
  };
  const std::vector<Case> smb_cases = {
      {"put over it", "put other.txt record.txt"},
      {"rename it", "rename record.txt moved.txt"},
      {"remove it", "rm record.txt"},
      {"remove the folder holding one", "deltree keep"},
      {"rename over it", "put other.txt spare.txt; rename spare.txt record.txt -f"},
  };
  for (const auto& c : smb_cases) {
    SCOPED_TRACE(c.name);
    const Ran r = smb(c.commands);
    EXPECT_NE(r.out.find("NT_STATUS_"), std::string::npos) << r.out;
    EXPECT_EQ(ReadFile(data / "record.txt"), "the record");
    EXPECT_EQ(ReadFile(data / "keep" / "inner.txt"), "inner");
    EXPECT_FALSE(fs::exists(data / "moved.txt"));
  }

  // Nor is a folder holding a locked file (however deep) renamed or moved over SMB: the
  // server answers access denied and the file stays at its path. A folder without one
  // still moves, and the API's move of the same folder answers 423: the doors agree.
  std::ofstream(local / "free.txt") << "free";
  std::ofstream(local / "deep.txt") << "deep";
  ASSERT_EQ(smb("mkdir loose; put free.txt loose/free.txt; mkdir shelf; mkdir outer; mkdir outer/in; "
                "put deep.txt outer/in/deep.txt").exit, 0);
  ASSERT_NO_FATAL_FAILURE(LockForever(vault, "/outer/in/deep.txt"));
  struct FolderCase {
    const char* name;
    std::string commands;
    bool refused;
    std::string moved;  // where the folder's file is after a rename that is let through
  };
  const std::vector<FolderCase> folder_cases = {
      {"rename the folder holding one", "rename keep kept", true, ""},
      {"move it into another folder", "rename keep shelf\\keep", true, ""},
      {"rename a folder holding one two levels down", "rename outer outside", true, ""},
      {"rename a folder holding none", "rename loose loosened", false, "loosened/free.txt"},
  };
  for (const auto& c : folder_cases) {
    SCOPED_TRACE(c.name);
    const Ran r = smb(c.commands);
    if (c.refused) {
      EXPECT_NE(r.out.find("NT_STATUS_ACCESS_DENIED"), std::string::npos) << r.out;
    } else {
      EXPECT_EQ(r.out.find("NT_STATUS_"), std::string::npos) << r.out;
      EXPECT_EQ(ReadFile(data / c.moved), "free");
    }
    EXPECT_EQ(ReadFile(data / "keep" / "inner.txt"), "inner");
    EXPECT_EQ(ReadFile(data / "outer" / "in" / "deep.txt"), "deep");
    EXPECT_FALSE(fs::exists(data / "kept"));
    EXPECT_FALSE(fs::exists(data / "shelf" / "keep"));
    EXPECT_FALSE(fs::exists(data / "outside"));
  }
  for (const char* folder : {"/keep", "/outer"}) {
    SCOPED_TRACE(folder);
    auto moved = Http("POST", "/v2/file-batch-operation?action=move", kMona,
                      fmt::format(R"({{"paths": [{{"from": {{"driveId": "{0}", "path": "{1}"}}, )"
                                  R"("to": {{"driveId": "{0}", "path": "/shelf{1}"}}}}]}})", vault, folder));
    ASSERT_TRUE(moved) << moved.error().message();
    EXPECT_EQ(moved->status, 423) << moved->body;
    EXPECT_NE(moved->body.find("E_WORM_FILE_LOCKED"), std::string::npos) << moved->body;
  }
  EXPECT_EQ(ReadFile(data / "keep" / "inner.txt"), "inner");
  EXPECT_EQ(ReadFile(data / "outer" / "in" / "deep.txt"), "deep");

  ASSERT_NO_FATAL_FAILURE(RsyncOn("Vault"));
  const fs::path tree = dir_ / "rsync-tree";
  fs::create_directories(tree / "keep");
  std::ofstream(tree / "record.txt") << "pushed over";
  std::ofstream(tree / "keep" / "inner.txt") << "pushed over";
  // A tree with files where the locked folders are: the push would remove each folder to
  // put its file, or with backups move what it replaces aside.
  const fs::path flat = dir_ / "rsync-flat";
  fs::create_directories(flat);
  std::ofstream(flat / "keep") << "a file now";
  std::ofstream(flat / "outer") << "a file now";
  const std::vector<std::vector<std::string>> pushes = {
      {"rsync", "-a", "--checksum", tree.string() + "/", RsyncModule("Vault")},
      {"rsync", "-a", "--inplace", "--checksum", tree.string() + "/", RsyncModule("Vault")},
      {"rsync", "-a", "--delete", (dir_ / "empty").string() + "/", RsyncModule("Vault")},
      {"rsync", "-a", "--delete-after", (dir_ / "empty").string() + "/", RsyncModule("Vault")},
      {"rsync", "-a", "--force", flat.string() + "/", RsyncModule("Vault")},
      {"rsync", "-a", "--delete", "--backup", flat.string() + "/", RsyncModule("Vault")},
      {"rsync", "-a", "--delete", "--backup-dir=aside", flat.string() + "/", RsyncModule("Vault")},
  };
  fs::create_directories(dir_ / "empty");
  for (const auto& argv : pushes) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(argv.begin() + 1, argv.end() - 2, " ")) + " " + argv[argv.size() - 2]);
    const Ran r = Tool(argv, RsyncPassword());
    EXPECT_NE(r.exit, 0) << r.out;
    EXPECT_EQ(ReadFile(data / "record.txt"), "the record");
    EXPECT_EQ(ReadFile(data / "keep" / "inner.txt"), "inner");
    EXPECT_EQ(ReadFile(data / "outer" / "in" / "deep.txt"), "deep");
    // A backup may copy a locked file aside (as any reader may), never move it.
    EXPECT_FALSE(fs::exists(data / "keep~"));
  }
  EXPECT_TRUE(Eventually([&] {
    auto w = WormStates(vault, kMona);
    return w["record.txt"] == "immutable" && w["keep"] == "containsLocked";
  }, kWait)) << fmt::format("{}", WormStates(vault, kMona));

  // A seal that ended (its attribute lifted, as the end of a retention lifts it) frees the
  // name: the file goes, and a new one put there is the new file's own, not locked.
  std::ofstream(local / "draft.txt") << "draft";
  ASSERT_EQ(smb("put draft.txt").exit, 0);
  ASSERT_NO_FATAL_FAILURE(LockForever(vault, "/draft.txt"));
  struct stat old_st{};
  ASSERT_EQ(::stat((data / "draft.txt").c_str(), &old_st), 0);
  auto lift = [](const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    int flags = 0;
    ASSERT_EQ(::ioctl(fd, FS_IOC_GETFLAGS, &flags), 0);
    EXPECT_NE(flags & FS_IMMUTABLE_FL, 0) << "the lock made no seal on the file";
    flags &= ~FS_IMMUTABLE_FL;
    ASSERT_EQ(::ioctl(fd, FS_IOC_SETFLAGS, &flags), 0);
    ::close(fd);
  };
  ASSERT_NO_FATAL_FAILURE(lift(data / "draft.txt"));
  const Ran gone = smb("rm draft.txt");
  ASSERT_EQ(gone.exit, 0) << gone.out;
  std::ofstream(local / "draft.txt") << "a new draft";
  ASSERT_EQ(smb("put draft.txt").exit, 0);
  struct stat new_st{};
  ASSERT_EQ(::stat((data / "draft.txt").c_str(), &new_st), 0);
  if (new_st.st_ino != old_st.st_ino) std::cerr << "note: the new file did not take the old one's inode\n";
  EXPECT_TRUE(Eventually([&] { return WormStates(vault, kMona)["draft.txt"] == "editable"; }, kWait))
      << fmt::format("{}", WormStates(vault, kMona));
  // So does the folder of a file whose seal ended: it is renamed again.
  std::ofstream(local / "held.txt") << "held";
  ASSERT_EQ(smb("mkdir drafts; put held.txt drafts/held.txt").exit, 0);
  ASSERT_NO_FATAL_FAILURE(LockForever(vault, "/drafts/held.txt"));
  const Ran held = smb("rename drafts drafts-old");
  EXPECT_NE(held.out.find("NT_STATUS_ACCESS_DENIED"), std::string::npos) << held.out;
  ASSERT_NO_FATAL_FAILURE(lift(data / "drafts" / "held.txt"));
  const Ran freed = smb("rename drafts drafts-old");
  EXPECT_EQ(freed.out.find("NT_STATUS_"), std::string::npos) << freed.out;
  EXPECT_EQ(ReadFile(data / "drafts-old" / "held.txt"), "held");
  EXPECT_FALSE(fs::exists(data / "drafts"));

  // A stop and a start: the lock made before holds for the owner's delete.
  StopDaemon();
  ASSERT_NO_FATAL_FAILURE(Spawn());
  std::set<int> answers;
  EXPECT_TRUE(Eventually([&] {
    auto r = Http("DELETE", "/v2/drives/" + vault + "/files/%252Frecord.txt", kMona);
    if (!r) return false;
    answers.insert(static_cast<int>(r->status));
    return r->status == 423;
  }, kWait)) << fmt::format("{}", answers) << ReadFile(dir_ / "logs" / "wormAutolock.log");
  for (int status : answers) EXPECT_TRUE(status == 503 || status == 423) << status;
  EXPECT_EQ(ReadFile(data / "record.txt"), "the record");
  EXPECT_NE(ReadFile(dir_ / "logs" / "wormAutolock.log").find("rebuilt 3 locked"), std::string::npos)
      << ReadFile(dir_ / "logs" / "wormAutolock.log");
}

// A lock racing a writer over SMB: round after round an editor keeps putting a file while
// the manager locks it. The configuration service survives every round (the writer's
// open breaks its read lease), and each answer tells what the file is: a 200 leaves it
// sealed and no put lands after it, a refusal is 409 E_WORM_FILE_OPEN_FOR_WRITE and
// leaves it unsealed.
TEST_P(NasSuiteWormE2E, ALockRacingAnSmbWriterAnswersWhatTheFileIs) {
  const Console& console = GetParam();
  if (auto why = Use(console); !why.empty()) GTEST_SKIP() << "skipped: " << why;
  const std::string pool = console.pool;
  std::string vault;
  ASSERT_NO_FATAL_FAILURE(Vault(pool, vault));
  Fill(Local() / "part.bin", 8, 'p');
  auto smb = [&](const std::string& commands) { return Edna(commands); };
  const fs::path data = ServiceFolder(pool) / "Vault" / ".data";
  auto sealed = [](const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    int flags = 0;
    const bool got = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    ::close(fd);
    return got && (flags & FS_IMMUTABLE_FL) != 0;
  };
  std::map<int, int> answers;
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    const std::string name = fmt::format("race{}.bin", round);
    ASSERT_EQ(smb("put part.bin " + name).exit, 0);
    // The writer puts the file over and over until a put is refused (it is sealed) or the
    // lock has answered.
    std::atomic<bool> answered{false};
    std::atomic<int> puts_after{0};
    std::jthread writer([&] {
      while (true) {
        const bool after = answered.load();
        const Ran r = smb("put part.bin " + name);
        const bool put = r.exit == 0 && r.out.find("NT_STATUS_") == std::string::npos;
        if (!put || after) {
          if (put && after) ++puts_after;
          return;
        }
      }
    });
    auto locked = Http("POST", "/v2/file-batch-operation?action=lock", kMona,
                       fmt::format(R"({{"paths": [{{"from": {{"driveId": "{}", "path": "/{}"}}}}],)"
                                   R"( "worm": {{"lockStatus": "immutable", "retention": "forever"}}}})",
                                   vault, name));
    answered = true;
    writer.join();
    ASSERT_TRUE(locked) << locked.error().message();
    ++answers[static_cast<int>(locked->status)];
    if (locked->status == 200) {
      EXPECT_TRUE(sealed(data / name)) << "answered 200, not sealed";
      EXPECT_EQ(puts_after.load(), 0) << "a put landed on a file answered locked";
    } else {
      EXPECT_EQ(locked->status, 409) << locked->body;
      EXPECT_NE(locked->body.find("E_WORM_FILE_OPEN_FOR_WRITE"), std::string::npos) << locked->body;
      EXPECT_FALSE(sealed(data / name)) << "refused, yet sealed";
    }
    // The configuration service is still there: the daemon's drive answers.
    auto listed = Http("GET", "/v2/drives/" + vault + "/files/%252F/children", kMona);
    ASSERT_TRUE(listed && listed->status == 200) << (listed ? listed->body : listed.error().message());
  }
  std::cout << console.name << ": lock answers " << fmt::format("{}", answers) << "\n";
}

class NasSuiteQuotaE2E : public NasSuiteE2E, public ::testing::WithParamInterface<Console> {
 protected:
  // Edna's drive "Small" of 1 GB on the case's console (its pool an image of 8 GiB), reached
  // by her over SMB from the client folder: `small` gets its id.
  void Small(std::string& small) {
    const Console& console = GetParam();
    zfs_console_ = console.zfs;
    pool_extra_ = {{"image", true}, {"imageBytes", std::int64_t{8} << 30}};
    ASSERT_NO_FATAL_FAILURE(EdnasDrive(console.pool, "Small", 1, small));
    fs::create_directories(Local());
    ASSERT_TRUE(Eventually([&] { return Smb("Small", "edna", "Edna-Pass-123", "ls", Local()).exit == 0; }, kWait));
  }
  // Starts the console of the case on an image pool with edna and a shared drive of 1 GB
  // named `name` whose editor she is; `id` gets the drive's id. Call under
  // ASSERT_NO_FATAL_FAILURE, after the skip for machines without image pools.
  void StartWithAOneGBDrive(const std::string& name, std::string& id) {
    const Console& console = GetParam();
    zfs_console_ = console.zfs;
    pool_extra_ = {{"image", true}, {"imageBytes", std::int64_t{8} << 30}};
    ASSERT_NO_FATAL_FAILURE(StartWithMonaAndUna(console.pool));
    ASSERT_NO_FATAL_FAILURE(AddUser(kEdna, "edna", "Edna-Pass-123"));
    auto created = Http("POST", "/v1/shared", kMona,
                        fmt::format(R"({{"name": "{}", "quota": 1, "storagePoolId": "{}", "members": [)"
                                    R"({{"id": "{}", "role": "editor"}}]}})", name, console.pool, kEdna));
    ASSERT_TRUE(created && created->status == 201) << (created ? created->body : created.error().message());
    id = std::string(json::parse(created->body).at("data").at("id").as_string());
  }
  fs::path Local() const { return dir_ / "client"; }
};
INSTANTIATE_TEST_SUITE_P(Consoles, NasSuiteQuotaE2E, ::testing::ValuesIn(kConsoles),
                         [](const auto& info) { return std::string(info.param.name); });

// A drive's quota holds every write where it is written, whichever door it comes through:
// two uploads that each fit, an SMB put and an rsync push, all at once into a 1 GiB drive,
// never leave it holding more than 1 GiB; at most one of them lands, whole, and the others
// are refused in their door's own words (507 for the uploads, a full disk over SMB, a
// failed transfer for rsync); no refused upload is listed as a file and rsync leaves no
// part of its file; and a refused upload goes on from where it stopped once room is made.
TEST_P(NasSuiteQuotaE2E, AQuotaHoldsEveryWriteAtEveryDoor) {
  if (auto why = tavsim::core::ImagePoolsUnavailable(); !why.empty()) GTEST_SKIP() << "skipped: " << why;
  const Console& console = GetParam();
  std::string small;
  ASSERT_NO_FATAL_FAILURE(Small(small));
  const fs::path drive = ServiceFolder(console.pool) / "Small";
  constexpr std::int64_t kGiB = std::int64_t{1} << 30, kEach = 600ll << 20, kChunk = 32ll << 20;
  const fs::path local = Local();
  ASSERT_NO_FATAL_FAILURE(RsyncOn("Small"));

  auto tus = [&](const std::string& method, const std::string& url, std::vector<std::pair<std::string, std::string>> headers,
                 std::string body = "") {
    pellix::http::httptest::ClientOptions o;
    o.headers = {{"X-UserId", kEdna}, {"Tus-Resumable", "1.0.0"}};
    for (auto& h : headers) o.headers.push_back(std::move(h));
    o.body = std::move(body);
    o.timeout = std::chrono::minutes(5);
    return pellix::http::httptest::Do(method, fmt::format("http://127.0.0.1:{}{}", http_port_, url), o);
  };
  struct Upload {
    std::string name, location;
    std::int64_t offset = 0;
    int refused = 0;  // the status of the chunk that was refused
  };
  std::vector<Upload> uploads = {{.name = "up1.bin"}, {.name = "up2.bin"}};
  for (auto& u : uploads) {
    auto made = tus("POST", "/api/v1/drives/" + small + "/files/" + u.name, {{"Upload-Length", std::to_string(kEach)}});
    ASSERT_TRUE(made && made->status == 201) << (made ? made->body : made.error().message());
    u.location = made->headers.Get("Location");
  }
  const std::string chunk(kChunk, 'u');
  auto send = [&](Upload& u) {
    while (u.offset < kEach) {
      const std::int64_t n = std::min(kChunk, kEach - u.offset);
      auto got = tus("PATCH", u.location,
                     {{"Content-Type", "application/offset+octet-stream"}, {"Upload-Offset", std::to_string(u.offset)}},
                     chunk.substr(0, static_cast<std::size_t>(n)));
      if (!got || (got->status != 204 && got->status != 200)) {
        u.refused = got ? static_cast<int>(got->status) : -1;
        return;
      }
      u.offset += n;
    }
  };
  {
    std::ofstream big(local / "big.bin", std::ios::binary);
    const std::string block(1 << 20, 's');
    for (std::int64_t i = 0; i < kEach >> 20; ++i) big << block;
  }
  Ran put, push;
  {
    std::jthread a([&] { send(uploads[0]); });
    std::jthread b([&] { send(uploads[1]); });
    std::jthread c([&] { put = Smb("Small", "edna", "Edna-Pass-123", "put big.bin", local); });
    std::jthread d([&] { push = Tool({"rsync", (local / "big.bin").string(), RsyncModule("Small") + "pushed.bin"}, RsyncPassword()); });
  }
  // What the drive holds, its uploads' staging files included, stays within its quota.
  std::int64_t held = 0;
  for (const auto& e : fs::recursive_directory_iterator(drive)) {
    if (e.is_regular_file()) held += static_cast<std::int64_t>(e.file_size());
  }
  EXPECT_LE(held, kGiB);
  int landed = 0;
  const bool smb_refused = put.out.find("NT_STATUS_DISK_FULL") != std::string::npos ||
                           put.out.find("NT_STATUS_QUOTA_EXCEEDED") != std::string::npos;
  if (!smb_refused) {
    EXPECT_EQ(put.exit, 0) << put.out;
    ++landed;
  }
  // The SMB client's cut-off put: what the server kept of it (shown for the record).
  std::error_code ec;
  const auto kept_of_put = fs::file_size(drive / ".data" / "big.bin", ec);
  std::cout << console.name << ": smbclient put " << (smb_refused ? "refused" : "landed") << ", the server keeps "
            << (ec ? std::string("no file") : std::to_string(kept_of_put) + " bytes") << " of it\n";
  if (push.exit == 0) {
    ++landed;
    EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(drive / ".data" / "pushed.bin")), kEach);
  } else {
    EXPECT_TRUE(push.out.find("Disk quota exceeded") != std::string::npos ||
                push.out.find("No space left on device") != std::string::npos)
        << push.out;
    EXPECT_FALSE(fs::exists(drive / ".data" / "pushed.bin")) << "a refused push left its file";
  }
  int refused_uploads = 0;
  for (const auto& u : uploads) {
    SCOPED_TRACE(u.name);
    if (u.offset < kEach) {
      ++refused_uploads;
      EXPECT_EQ(u.refused, 507);
    } else {
      ++landed;
    }
  }
  EXPECT_LE(landed, 1) << "four writes of 600 MiB into a drive of 1 GiB";
  // A refused upload is no file of the drive.
  const auto listed = Listed(small, kEdna);
  for (const auto& u : uploads) {
    if (u.offset < kEach) {
      EXPECT_FALSE(listed.contains(u.name)) << u.name;
    }
  }
  if (refused_uploads == 0) return;

  // Room made (the SMB file, the pushed one and the other refused upload go): the refused
  // upload that got furthest goes on from where it stopped and lands whole.
  (void)Smb("Small", "edna", "Edna-Pass-123", "rm big.bin; rm pushed.bin", local);
  Upload* go_on = nullptr;
  for (auto& u : uploads) {
    if (u.offset < kEach && (go_on == nullptr || u.offset > go_on->offset)) go_on = &u;
  }
  for (auto& u : uploads) {
    if (&u != go_on && u.offset < kEach) (void)tus("DELETE", u.location, {});
  }
  auto head = tus("HEAD", go_on->location, {});
  ASSERT_TRUE(head && head->status == 200) << (head ? std::to_string(head->status) : head.error().message());
  go_on->offset = std::stoll(head->headers.Get("Upload-Offset"));
  go_on->refused = 0;
  send(*go_on);
  EXPECT_EQ(go_on->offset, kEach) << "refused again: " << go_on->refused;
  EXPECT_TRUE(Eventually([&] { return Listed(small, kEdna).contains(go_on->name); }, kWait));
  EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(drive / ".data" / go_on->name)), kEach);
}

// Copies at once into a small drive beside an SMB put: three copies of a 300 MiB file (each
// fits alone) and an 810 MiB put into a drive of 1 GB never leave it holding more than its
// quota. Each copy holds its room from its check to its end, so the copies together
// never pass it; one that does not fit answers 507 E_INSUFFICIENT_DISK_QUOTA and leaves
// nothing; a copy is charged its whole size by the file system as it is written (no
// clone), so the put meets what the copies took.
TEST_P(NasSuiteQuotaE2E, CopiesAtOnceAndAnSmbPutStayWithinTheQuota) {
  if (auto why = tavsim::core::ImagePoolsUnavailable(); !why.empty()) GTEST_SKIP() << "skipped: " << why;
  const Console& console = GetParam();
  std::string small;
  ASSERT_NO_FATAL_FAILURE(Small(small));
  const fs::path drive = ServiceFolder(console.pool) / "Small";
  constexpr std::int64_t kQuota = 1'000'000'000, kSource = 300ll << 20, kPut = 810ll << 20;
  const fs::path local = Local();
  Fill(local / "source.bin", kSource >> 20, 's');
  Fill(local / "put.bin", kPut >> 20, 'p');
  ASSERT_EQ(Smb("Small", "edna", "Edna-Pass-123", "put source.bin", local).exit, 0);

  std::vector<pellix::Result<pellix::http::httptest::ClientResponse>> copies;
  for (int i = 0; i < 3; ++i) copies.emplace_back(pellix::Fail(pellix::Error("not run")));
  Ran put;
  {
    std::vector<std::jthread> writers;
    for (int i = 0; i < 3; ++i) {
      writers.emplace_back([&, i] {
        copies[static_cast<std::size_t>(i)] =
            Http("POST", "/v2/file-batch-operation?action=copy", kEdna,
                 fmt::format(R"({{"paths": [{{"from": {{"driveId": "{0}", "path": "/source.bin"}}, )"
                             R"("to": {{"driveId": "{0}", "path": "/copy{1}.bin"}}}}]}})", small, i),
                 std::chrono::minutes(10));
      });
    }
    writers.emplace_back([&] { put = Smb("Small", "edna", "Edna-Pass-123", "put put.bin", local); });
  }
  std::int64_t held = 0;
  for (const auto& e : fs::recursive_directory_iterator(drive)) {
    if (e.is_regular_file()) held += static_cast<std::int64_t>(e.file_size());
  }
  EXPECT_LE(held, kQuota) << "the drive holds more than its quota";
  int landed = 0;
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const auto& r = copies[static_cast<std::size_t>(i)];
    ASSERT_TRUE(r) << r.error().message();
    const fs::path copy = drive / ".data" / fmt::format("copy{}.bin", i);
    if (r->status == 200) {
      ++landed;
      EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(copy)), kSource);
    } else {
      EXPECT_EQ(r->status, 507) << r->body;
      EXPECT_NE(r->body.find("E_INSUFFICIENT_DISK_QUOTA"), std::string::npos) << r->body;
      EXPECT_FALSE(fs::exists(copy)) << "a refused copy left its file";
    }
  }
  // Three more copies of the source never fit beside it.
  EXPECT_LE(landed, 2);
  std::cout << console.name << ": " << landed << " copies landed, the put "
            << (put.exit == 0 ? "landed" : "was refused") << ", the drive holds " << held << " bytes\n";
}

// A drive filled to its quota can be emptied through the API alone: every file's delete
// answers 200 (what its trash has no room for goes at once), the trash route removes
// what the trash took, and the drive takes new writes again.
TEST_P(NasSuiteQuotaE2E, AFullDriveIsEmptiedThroughDeleteAndTheTrash) {
  if (auto why = tavsim::core::ImagePoolsUnavailable(); !why.empty()) GTEST_SKIP() << "skipped: " << why;
  const std::string pool = GetParam().pool;
  std::string full;
  ASSERT_NO_FATAL_FAILURE(StartWithAOneGBDrive("Full", full));
  const fs::path data = ServiceFolder(pool) / "Full" / ".data";
  ASSERT_TRUE(Eventually([&] { return fs::is_directory(data); }, kWait));
  // Filled where the file system counts it: big files, then small ones, until the quota
  // refuses a write (a write past it fails whoever writes).
  auto write = [&](const fs::path& file, std::size_t bytes) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0660);
    if (fd < 0) return false;
    const std::string block(std::min<std::size_t>(bytes, 1 << 20), 'f');
    bool ok = true;
    for (std::size_t left = bytes; ok && left > 0;) {
      const auto n = ::write(fd, block.data(), std::min(left, block.size()));
      ok = n > 0;
      if (ok) left -= static_cast<std::size_t>(n);
    }
    ok = ::fsync(fd) == 0 && ok;
    ::close(fd);
    return ok;
  };
  std::vector<std::string> names;
  for (int i = 0; names.size() < 400; ++i) {
    const std::string name = fmt::format("f{}.bin", i);
    const bool whole = write(data / name, i < 4 ? 300u << 20 : 64u << 10);
    if (fs::exists(data / name)) names.push_back(name);
    if (!whole && i >= 4) break;
  }
  ASSERT_FALSE(write(data / "one-more.bin", 1 << 20)) << "the drive is not full";
  if (fs::exists(data / "one-more.bin")) names.push_back("one-more.bin");

  for (const auto& name : names) {
    auto gone = Http("DELETE", "/v2/drives/" + full + "/files/%252F" + name, kEdna);
    ASSERT_TRUE(gone) << name << ": " << gone.error().message();
    EXPECT_EQ(gone->status, 200) << name << ": " << gone->body;
  }
  auto children = Http("GET", "/v2/drives/" + full + "/files/%252F/children", kEdna);
  ASSERT_TRUE(children && children->status == 200) << (children ? children->body : children.error().message());
  EXPECT_TRUE(fs::is_empty(data)) << children->body;
  // What went into the trash goes through the trash route.
  const fs::path trash = ServiceFolder(pool) / "Full" / ".trashcan";
  std::vector<std::string> trashed;
  if (fs::is_directory(trash)) {
    for (const auto& e : fs::directory_iterator(trash)) trashed.push_back(e.path().filename().string());
  }
  for (const auto& name : trashed) {
    auto purged = Http("DELETE", "/v1/trash-resources/trash/shared/Full/" + name, kEdna);
    ASSERT_TRUE(purged) << name << ": " << purged.error().message();
    EXPECT_EQ(purged->status, 200) << name << ": " << purged->body;
  }
  std::int64_t held = 0;
  for (const fs::path& root : {data, trash}) {
    if (!fs::is_directory(root)) continue;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      if (e.is_regular_file()) held += static_cast<std::int64_t>(e.file_size());
    }
  }
  EXPECT_EQ(held, 0);
  EXPECT_TRUE(Eventually([&] { return write(data / "room-again.bin", 8u << 20); }, kWait)) << "no room came back";
}

}  // namespace
}  // namespace tavix::cmd
