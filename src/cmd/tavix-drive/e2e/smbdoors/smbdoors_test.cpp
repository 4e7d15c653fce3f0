// The SMB door, end to end: the built daemon, tavsim's configuration service in its
// real-Samba mode and the suite's own smbd, all inside the namespaces of
// scripts/acl-smbd-suite. Samba's own clients do what a hostile client and drive members
// would: sign in without a password, read and write as viewers and owners of drives ruled
// by their entries, keep a session open while they lose the drive, open device nodes
// planted in a drive, and open many short sessions.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "brevane/application/test_util.h"
#include "cmd/tavix-drive/e2e/drives_fixture_test.h"
#include "cmd/tavix-drive/e2e/smbd_tools_test.h"
#include "pellix/process/process.h"
#include "pellix/testing/eventually.h"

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
constexpr const char* kOwen = "2b3c4d5e-6f70-4819-8a2b-3c4d5e6f7091";
constexpr const char* kVic = "2b3c4d5e-6f70-4819-8a2b-3c4d5e6f7092";
constexpr const char* kEdna = "2b3c4d5e-6f70-4819-8a2b-3c4d5e6f7093";
constexpr const char* kDan = "2b3c4d5e-6f70-4819-8a2b-3c4d5e6f7094";
// The advanced-ACL switch of the services table.
constexpr const char* kACLServiceID = "5e9b8c7d-1a2b-4c3d-9e8f-0a1b2c3d4e5f";
constexpr const char* kViewerMask = "0x001200a9";
// Generous: the suite runs beside many daemons on a loaded machine.
constexpr auto kWait = std::chrono::seconds(150);

using e2e::Ran;
using e2e::Tool;

// An SMB session kept open: smbclient reading its commands from a pipe, its output in a
// file. The client reads its input a line at a time as it arrives, so one command is
// written at a time, and the line it answers with (the transfer, or the server's status)
// tells that it is done.
class OpenSession {
 public:
  OpenSession(const fs::path& dir, const std::string& share, const std::string& user, const std::string& password,
              const fs::path& local)
      : in_(dir / ("in-" + user)), out_(dir / ("out-" + user)), local_(local) {
    fs::remove(in_);
    fs::remove(out_);
    EXPECT_EQ(::mkfifo(in_.c_str(), 0600), 0) << std::strerror(errno);
    const std::string line = fmt::format("exec stdbuf -o0 -e0 smbclient //127.0.0.1/{} -U '{}%{}' < '{}' > '{}' 2>&1", share,
                                         user, password, in_.string(), out_.string());
    auto child = pellix::process::Child::Start({.name = "bash", .args = {"-c", line}});
    EXPECT_TRUE(child) << child.error().message();
    if (!child) return;
    child_.emplace(std::move(*child));
    // The pipe opens once the client reads it.
    EXPECT_TRUE(Eventually([&] {
      fd_ = ::open(in_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      return fd_ >= 0 || Ended();
    }, kWait));
    if (fd_ >= 0) (void)::fcntl(fd_, F_SETFL, 0);
  }
  ~OpenSession() {
    if (fd_ >= 0) ::close(fd_);
    if (child_) {
      child_->Signal(SIGTERM);
      (void)child_->Wait(pellix::Context::Background());
    }
  }
  // Puts the local file under `name`, or gets `name` into the local file `as`: whether the
  // client did it (it is still there and the server refused nothing).
  bool Put(const std::string& file, const std::string& name) {
    return Done(fmt::format("put {} {}", (local_ / file).string(), name), "putting file");
  }
  bool Get(const std::string& name, const std::string& as) {
    return Done(fmt::format("get {} {}", name, (local_ / as).string()), "getting file");
  }
  bool Ended() { return !child_ || child_->TryWait().has_value(); }

 private:
  bool Done(const std::string& command, std::string_view success) {
    if (fd_ < 0 || Ended()) return false;
    const std::size_t before = ReadFile(out_).size();
    const std::string text = command + "\n";
    if (::write(fd_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return false;
    std::string answer;
    const bool answered = Eventually([&] {
      const std::string all = ReadFile(out_);
      answer = all.size() > before ? all.substr(before) : "";
      return answer.find(success) != std::string::npos || answer.find("NT_STATUS_") != std::string::npos || Ended();
    }, kWait);
    return answered && answer.find(success) != std::string::npos && answer.find("NT_STATUS_") == std::string::npos;
  }

  fs::path in_, out_, local_;
  int fd_ = -1;
  std::optional<pellix::process::Child> child_;
};

class SmbDoorsE2E : public e2e::DrivesE2E {
 protected:
  SmbDoorsE2E() : DrivesE2E("e2e_smbdoors") {}

  void SetUp() override {
    const char* conf = std::getenv("TAVIX_ACL_SMB_CONF");
    const char* suite = std::getenv("TAVIX_ACL_SUITE");
    if (conf == nullptr || suite == nullptr) GTEST_SKIP() << "runs under scripts/acl-smbd-suite";
    ::signal(SIGPIPE, SIG_IGN);
    conf_ = conf;
    suite_ = suite;
    // One log for the server, with each record's process, for the relay to the daemon.
    ASSERT_NO_FATAL_FAILURE(WithAuditLog());
    sim_args_ = {"--configsvc-samba-conf", conf_, "--smbaudit-socket", (suite_ / "audit.sock").string(),
                 "--smbaudit-follow", (suite_ / "log.audit").string()};
    ASSERT_NO_FATAL_FAILURE(DrivesE2E::SetUp());
    auto config = json::parse(ReadFile(dir_ / "config.json")).as_object();
    config["acl"] = {{"sudo", false}};
    config["sambaAudit"] = {{"socket", (suite_ / "audit.sock").string()}};
    WriteConfig(config);
    // The account a console brings with it, as the local run makes it (here without a
    // password of its own: the daemon provisions it).
    ASSERT_TRUE(sim_->Ctl({{"cmd", "configsvc.account"}, {"username", "tavix-drive-admin"}}));
    // The server reaches the drives where their share descriptions place them.
    const fs::path volumes = fs::path(sim_->sandbox()) / "volume";
    fs::create_directories(volumes);
    fs::create_directories("/volume");
    ASSERT_EQ(::mount(volumes.c_str(), "/volume", nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    // On shares ruled by entries the server works as the member, who must reach the
    // drives' folders as on a console: the simulator's private temporary folder is made
    // searchable (not readable) for everyone.
    fs::permissions(fs::path(sim_->sandbox()).parent_path(), fs::perms::others_exec | fs::perms::group_exec,
                    fs::perm_options::add);
    local_ = dir_ / "client";
    fs::create_directories(local_);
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

  // A shared drive of the given members ("id role" pairs); its id.
  std::string CreateDrive(const std::string& name, const std::vector<std::pair<const char*, const char*>>& members) {
    std::string list;
    for (const auto& [id, role] : members) list += fmt::format(R"({}{{"id": "{}", "role": "{}"}})", list.empty() ? "" : ", ", id, role);
    auto created = Http("POST", "/v1/shared", kMona,
                        fmt::format(R"({{"name": "{}", "quota": 5, "storagePoolId": "{}", "members": [{}]}})", name, kPool, list));
    EXPECT_TRUE(created && created->status == 201) << (created ? created->body : created.error().message());
    if (!created || created->status != 201) return "";
    return std::string(json::parse(created->body).at("data").at("id").as_string());
  }

  // smbclient as `user` (the whole "-U" text) on `share`, running `commands` in the local folder.
  Ran Smb(const std::string& share, const std::string& login, const std::string& commands) {
    return Tool({"smbclient", "//127.0.0.1/" + share, "-U", login, "-c", fmt::format("lcd {}; {}", local_.string(), commands)});
  }
  bool Lists(const std::string& share, const std::string& login) { return Smb(share, login, "ls").exit == 0; }

  void EnableACLs(bool by_default) {
    Exec("INSERT INTO services (id, name, enable) VALUES ($1::uuid, 'acl', true) ON CONFLICT (id) DO UPDATE SET enable = true",
         std::string(kACLServiceID));
    if (by_default) Exec("UPDATE settings SET acl_enabled_by_default = true");
  }
  template <typename... Args>
  void Exec(const std::string& sql, const Args&... args) {
    auto r = sql_->Query(pellix::Context::Background(), sql, args...);
    ASSERT_TRUE(r) << r.error().message();
  }
  template <typename... Args>
  std::string Text(const std::string& sql, const Args&... args) {
    auto row = sql_->QueryRow(pellix::Context::Background(), sql, args...);
    if (!row || !*row || (**row)[0].IsNull()) return "";
    return std::string((**row)[0].Text());
  }

  // The drive's migration to its entries, started and finished.
  void Migrate(const std::string& drive) {
    EnableACLs(false);
    auto started = Http("POST", "/v1/services/acl/migration", kMona);
    ASSERT_TRUE(started && started->status == 202) << (started ? started->body : started.error().message());
    ASSERT_TRUE(Eventually([&] { return Text("SELECT acl_type FROM shared_drives WHERE id = $1::uuid", drive) == "acl"; }, kWait))
        << ReadFile(dir_ / "logs" / "acl.log");
  }

  std::string CredsFile() const { return sim_->sandbox() + "/data/tavix-drive/assets/secret/smb-admin.creds"; }
  std::set<std::string> Listed(const std::string& drive, const char* caller) {
    auto got = Http("GET", "/v2/drives/" + drive + "/files/%252F/children", caller);
    std::set<std::string> out;
    if (!got || got->status != 200) return {"<failed>"};
    const json::value v = json::parse(got->body);
    for (const auto& f : v.at("files").as_array()) out.emplace(f.at("name").as_string());
    return out;
  }
  std::size_t DaemonThreads() const {
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator(fmt::format("/proc/{}/task", pid_), ec); it != fs::directory_iterator(); ++it) ++n;
    return n;
  }

  std::string conf_;
  fs::path suite_, local_;
};

// Nobody signs in without a password: not the service account, not a member, not a guest
// or an anonymous client, on any share the server offers; the drive names the servers keep
// for their own sections are refused. The service account works with its credentials
// file, which the daemon provisioned without waiting for anything a console may never send.
TEST_F(SmbDoorsE2E, EmptyPasswordsAndGuestsAreRefusedEverywhere) {
  ASSERT_NO_FATAL_FAILURE(StartWithMonaAndUna(kPool));
  std::string team;
  ASSERT_NO_FATAL_FAILURE(CreateTeamWithUna(kPool, &team));
  // The service account, with its file.
  ASSERT_TRUE(Eventually([&] { return Tool({"smbclient", "//127.0.0.1/Team", "-A", CredsFile(), "-c", "ls"}).exit == 0; },
                         kWait))
      << Tool({"smbclient", "//127.0.0.1/Team", "-A", CredsFile(), "-c", "ls"}).out << ReadFile(dir_ / "logs" / "acl.log");
  struct stat st {};
  ASSERT_EQ(::stat(CredsFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string trash = ".trash-" + team;
  for (const std::string& share : std::vector<std::string>{"Team", trash, "Personal-Drive", "IPC$"}) {
    for (const std::vector<std::string>& login :
         std::vector<std::vector<std::string>>{{"-U", "tavix-drive-admin%"}, {"-U", "una%"}, {"-U", "guest%"},
                                               {"-U", "nobody%"}, {"-N"}, {"-U", "%"}}) {
      SCOPED_TRACE(share + " " + login.back());
      std::vector<std::string> argv = {"smbclient", "//127.0.0.1/" + share};
      argv.insert(argv.end(), login.begin(), login.end());
      argv.insert(argv.end(), {"-c", "ls"});
      const Ran r = Tool(argv);
      EXPECT_NE(r.exit, 0) << r.out;
      EXPECT_NE(r.out.find("NT_STATUS_"), std::string::npos) << r.out;
    }
  }
  for (const char* name : {"global", "Global", "HOMES", "printers", "print$", "IPC$"}) {
    SCOPED_TRACE(name);
    auto made = Http("POST", "/v1/shared", kMona,
                     fmt::format(R"({{"name": "{}", "quota": 5, "storagePoolId": "{}", "members": []}})", name, kPool));
    ASSERT_TRUE(made);
    EXPECT_EQ(made->status, 400) << made->body;
    EXPECT_NE(made->body.find("invalid name"), std::string::npos) << made->body;
  }
  EXPECT_EQ(Text("SELECT count(*)::text FROM shared_drives WHERE lower(name) IN ('global', 'homes', 'printers')"), "0");
}

// On a drive its entries rule (switched to ACLs, or ruled by them from its creation), a
// member connects as herself: a viewer whose entry is READ reads and can neither put,
// make a folder, rename nor delete, while the drive's owner does all of it; the viewer's
// entry is what Samba's own ACL tool shows.
TEST_F(SmbDoorsE2E, OnADriveRuledByItsEntriesAViewerOnlyReads) {
  ASSERT_NO_FATAL_FAILURE(StartWithMonaAndUna(kPool));
  ASSERT_NO_FATAL_FAILURE(AddUser(kOwen, "owen", "Owen-Pass-123"));
  ASSERT_NO_FATAL_FAILURE(AddUser(kVic, "vic", "Vic-Pass-123"));
  const std::string switched = CreateDrive("Switched", {{kOwen, "owner"}, {kVic, "viewer"}});
  ASSERT_FALSE(switched.empty());
  ASSERT_NO_FATAL_FAILURE(Migrate(switched));
  ASSERT_NO_FATAL_FAILURE(EnableACLs(true));
  const std::string born = CreateDrive("Born", {{kOwen, "owner"}, {kVic, "viewer"}});
  ASSERT_FALSE(born.empty());
  ASSERT_TRUE(Eventually([&] { return Text("SELECT acl_type FROM shared_drives WHERE id = $1::uuid", born) == "acl"; }, kWait));

  for (const auto& [share, drive] : {std::pair{std::string("Switched"), switched}, std::pair{std::string("Born"), born}}) {
    SCOPED_TRACE(share);
    std::ofstream(local_ / "owner.txt") << "the owner's";
    std::ofstream(local_ / "viewer.txt") << "the viewer's";
    ASSERT_TRUE(Eventually([&] { return Smb(share, "owen%Owen-Pass-123", "put owner.txt").exit == 0; }, kWait))
        << Smb(share, "owen%Owen-Pass-123", "put owner.txt").out
        << Tool({"smbcacls", "//127.0.0.1/" + share, "/", "-A", CredsFile(), "--numeric"}).out
        << Tool({"namei", "-l", (ServiceFolder(kPool) / share / ".data").string()}).out;
    const std::string listing =
        Tool({"smbcacls", "//127.0.0.1/" + share, "owner.txt", "-A", CredsFile(), "--numeric"}).out;
    EXPECT_NE(listing.find(std::string("/") + kViewerMask), std::string::npos) << "the viewer's READ entry:\n" << listing;
    // The viewer reads the owner's file.
    fs::remove(local_ / "owner.txt");
    const Ran read = Smb(share, "vic%Vic-Pass-123", "get owner.txt");
    EXPECT_EQ(read.exit, 0) << read.out;
    EXPECT_EQ(ReadFile(local_ / "owner.txt"), "the owner's");
    // And nothing else.
    for (const char* command : {"put viewer.txt", "mkdir vdir", "rename owner.txt moved.txt", "rm owner.txt"}) {
      const Ran r = Smb(share, "vic%Vic-Pass-123", command);
      EXPECT_NE(r.out.find("NT_STATUS_ACCESS_DENIED"), std::string::npos) << command << ": " << r.out;
    }
    EXPECT_EQ(Listed(drive, kOwen), std::set<std::string>{"owner.txt"});
    // The owner does all of it.
    for (const char* command : {"put owner.txt second.txt", "mkdir odir", "rename second.txt moved.txt", "rm moved.txt"}) {
      const Ran r = Smb(share, "owen%Owen-Pass-123", command);
      EXPECT_EQ(r.exit, 0) << command << ": " << r.out;
      EXPECT_EQ(r.out.find("NT_STATUS_"), std::string::npos) << command << ": " << r.out;
    }
    EXPECT_EQ(Listed(drive, kOwen), (std::set<std::string>{"odir", "owner.txt"}));
  }
}

// A session opened before a user lost the share loses it too: a member removed from the
// drive, a member made a viewer (who keeps reading in a new session), a user
// deactivated; and a drive deactivated ends every session on it.
TEST_F(SmbDoorsE2E, OpenSessionsLoseWhatTheirUserLost) {
  ASSERT_NO_FATAL_FAILURE(StartWithMonaAndUna(kPool));
  ASSERT_NO_FATAL_FAILURE(AddUser(kEdna, "edna", "Edna-Pass-123"));
  ASSERT_NO_FATAL_FAILURE(AddUser(kVic, "vic", "Vic-Pass-123"));
  ASSERT_NO_FATAL_FAILURE(AddUser(kDan, "dan", "Dan-Pass-123"));
  const std::string team = CreateDrive("Team", {{kEdna, "editor"}, {kVic, "editor"}, {kDan, "editor"}, {kUna, "editor"}});
  ASSERT_FALSE(team.empty());
  std::ofstream(local_ / "a.txt") << "a";
  ASSERT_TRUE(Eventually([&] { return Smb("Team", "edna%Edna-Pass-123", "put a.txt").exit == 0; }, kWait));
  OpenSession edna(dir_, "Team", "edna", "Edna-Pass-123", local_);
  OpenSession vic(dir_, "Team", "vic", "Vic-Pass-123", local_);
  OpenSession dan(dir_, "Team", "dan", "Dan-Pass-123", local_);
  OpenSession una(dir_, "Team", "una", "Una-Pass-123", local_);
  for (auto* s : {&edna, &vic, &dan, &una}) ASSERT_TRUE(s->Put("a.txt", "a.txt")) << "writes before";

  auto seconds_until = [&](const std::function<bool()>& lost) {
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(Eventually(lost, kWait));
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  };
  // Edna removed, vic made a viewer: one member replacement.
  auto changed = Http("PATCH", "/v1/shared/Team", kMona,
                      fmt::format(R"({{"members": [{{"id": "{}", "role": "viewer"}}, {{"id": "{}", "role": "editor"}}, )"
                                  R"({{"id": "{}", "role": "editor"}}]}})",
                                  kVic, kDan, kUna));
  ASSERT_TRUE(changed && changed->status == 200) << (changed ? changed->body : changed.error().message());
  const double removed = seconds_until([&] { return !edna.Put("a.txt", "a.txt"); });
  EXPECT_FALSE(edna.Get("a.txt", "removed-get.txt")) << "the removed member reads no more either";
  const double demoted = seconds_until([&] { return !vic.Put("a.txt", "a.txt"); });
  EXPECT_EQ(Smb("Team", "vic%Vic-Pass-123", "get a.txt vic-get.txt").exit, 0) << "a viewer reads in a new session";
  EXPECT_NE(Smb("Team", "vic%Vic-Pass-123", "put a.txt").out.find("NT_STATUS_ACCESS_DENIED"), std::string::npos);
  EXPECT_NE(Smb("Team", "edna%Edna-Pass-123", "ls").exit, 0) << "nor does a new session of the removed member";
  EXPECT_TRUE(dan.Put("a.txt", "a.txt")) << "the others keep what they have";

  // Dan deactivated at the console.
  ASSERT_TRUE(sim_->Ctl({{"cmd", "user.update"}, {"id", kDan}, {"fields", {{"status", "deactivated"}}}}));
  ASSERT_TRUE(Eventually([&] { return Text("SELECT status FROM users WHERE id = $1::uuid", kDan) == "deactivated"; }, kWait))
      << ReadFile(dir_ / "logs" / "userService.log");
  const double deactivated = seconds_until([&] { return !dan.Put("a.txt", "a.txt") && !dan.Get("a.txt", "dan-get.txt"); });
  EXPECT_TRUE(una.Put("a.txt", "a.txt"));

  // The drive deactivated: every session on it ends.
  auto off = Http("POST", "/v1/systems/storage/shared/batch-operation", kMona, R"({"action": "deactivate", "names": ["Team"]})");
  ASSERT_TRUE(off && off->status == 200) << (off ? off->body : off.error().message());
  const double drive_off = seconds_until([&] { return !una.Put("a.txt", "a.txt"); });
  std::cout << fmt::format("seconds from the answer to the refusal: removed {:.1f}, made a viewer {:.1f}, deactivated {:.1f}, "
                           "drive deactivated {:.1f}\n",
                           removed, demoted, deactivated, drive_off);
  RecordProperty("removed_seconds", std::to_string(removed));
  RecordProperty("deactivated_seconds", std::to_string(deactivated));

  // The daemon closed the sessions itself, through the server's tools, for each of them:
  // the configuration service ending them is not all there is to it.
  const fs::path sessions_log = dir_ / "logs" / "smbSessions.log";
  auto closed_for = [&](const std::string& account) {
    std::istringstream lines(ReadFile(sessions_log));
    for (std::string line; std::getline(lines, line);) {
      const auto at = line.find("closed smb sessions of [");
      if (at == std::string::npos) continue;
      const std::string accounts = " " + line.substr(at + 24, line.find(']', at) - at - 24) + " ";
      if (accounts.find(" " + account + " ") != std::string::npos) return true;
    }
    return false;
  };
  for (const std::string account : {"edna", "vic", "dan"}) {
    EXPECT_TRUE(Eventually([&] { return closed_for(account); }, kWait)) << account << ":\n" << ReadFile(sessions_log);
  }
  EXPECT_TRUE(Eventually([&] { return ReadFile(sessions_log).find("closed smb sessions of [] on [Team") != std::string::npos; },
                         kWait))
      << "every session on the deactivated drive:\n" << ReadFile(sessions_log);
  EXPECT_EQ(ReadFile(sessions_log).find("close smb sessions of"), std::string::npos) << ReadFile(sessions_log);
}

// A device node planted in a drive (by anything but SMB) is not opened for a client:
// neither a character device nor the block device of a disk reads through the share,
// while the drive's files do.
TEST_F(SmbDoorsE2E, DeviceNodesInADriveAreNotOpenedForClients) {
  ASSERT_NO_FATAL_FAILURE(StartWithMonaAndUna(kPool));
  ASSERT_NO_FATAL_FAILURE(CreateTeamWithUna(kPool));
  std::ofstream(local_ / "plain.txt") << "plain";
  ASSERT_TRUE(Eventually([&] { return Smb("Team", "una%Una-Pass-123", "put plain.txt").exit == 0; }, kWait))
      << Smb("Team", "una%Una-Pass-123", "put plain.txt").out;
  const fs::path data = ServiceFolder(kPool) / "Team" / ".data";
  // /dev/zero, and the block device of a loop device over a file of secrets.
  ASSERT_EQ(::mknod((data / "zero").c_str(), S_IFCHR | 0666, ::makedev(1, 5)), 0) << std::strerror(errno);
  const fs::path secrets = dir_ / "secrets.img";
  std::ofstream(secrets) << std::string(1 << 20, 'S');
  const Ran loop = Tool({"losetup", "-f", "--show", secrets.string()});
  std::optional<std::string> device;
  if (loop.exit == 0) {
    device = loop.out.substr(0, loop.out.find('\n'));
    struct stat st {};
    ASSERT_EQ(::stat(device->c_str(), &st), 0);
    ASSERT_EQ(::mknod((data / "disk").c_str(), S_IFBLK | 0666, st.st_rdev), 0) << std::strerror(errno);
  }
  for (const char* node : {"zero", "disk"}) {
    if (std::string(node) == "disk" && !device) continue;  // no loop device on this machine
    SCOPED_TRACE(node);
    const Ran r = Smb("Team", "una%Una-Pass-123", fmt::format("get {0} got-{0}", node));
    EXPECT_NE(r.out.find("NT_STATUS_ACCESS_DENIED"), std::string::npos) << r.out;
    EXPECT_EQ(ReadFile(local_ / (std::string("got-") + node)).find('S'), std::string::npos);
  }
  fs::remove(local_ / "plain.txt");
  EXPECT_EQ(Smb("Team", "una%Una-Pass-123", "get plain.txt").exit, 0);
  EXPECT_EQ(ReadFile(local_ / "plain.txt"), "plain");
  if (device) (void)Tool({"losetup", "-d", *device});
}

// 300 short sessions, every one audited, leave the daemon with no more threads than it
// had (within 8, for its own pools' ebb and flow).
TEST_F(SmbDoorsE2E, ShortSessionsLeaveTheDaemonsThreadsWhereTheyWere) {
  ASSERT_NO_FATAL_FAILURE(StartWithMonaAndUna(kPool));
  std::string team;
  ASSERT_NO_FATAL_FAILURE(CreateTeamWithUna(kPool, &team));
  std::ofstream(local_ / "first.txt") << "1";
  ASSERT_TRUE(Eventually([&] { return Smb("Team", "una%Una-Pass-123", "put first.txt").exit == 0; }, kWait));
  // The audit path is warm: the first put reached the drive's file activity.
  auto activity = [&](const std::string& file) {
    auto got = Http("GET", "/v2/drives/" + team + "/files/%252F" + file + "/activities", kUna);
    return got && got->status == 200 && got->body.find("\"smb\"") != std::string::npos;
  };
  ASSERT_TRUE(Eventually([&] { return activity("first.txt"); }, kWait)) << ReadFile(dir_ / "logs" / "sambaAudit.log");
  const std::size_t before = DaemonThreads();
  ASSERT_GT(before, 0u);
  constexpr int kSessions = 300, kAtOnce = 10;
  for (int done = 0; done < kSessions; done += kAtOnce) {
    std::vector<pellix::process::Child> batch;
    for (int i = 0; i < kAtOnce; ++i) {
      auto c = pellix::process::Child::Start(
          {.name = "smbclient", .args = {"//127.0.0.1/Team", "-U", "una%Una-Pass-123", "-c", "ls"}});
      ASSERT_TRUE(c) << c.error().message();
      batch.push_back(std::move(*c));
    }
    for (auto& c : batch) {
      auto [ctx, cancel] = pellix::WithTimeout(pellix::Context::Background(), std::chrono::seconds(120));
      EXPECT_TRUE(c.Wait(ctx).Success());
    }
  }
  // The last session's records are through once its put shows.
  std::ofstream(local_ / "last.txt") << "2";
  ASSERT_EQ(Smb("Team", "una%Una-Pass-123", "put last.txt").exit, 0);
  ASSERT_TRUE(Eventually([&] { return activity("last.txt"); }, kWait)) << ReadFile(dir_ / "logs" / "sambaAudit.log");
  std::size_t after = 0;
  EXPECT_TRUE(Eventually([&] {
    after = DaemonThreads();
    return after <= before + 8;
  }, kWait)) << "threads before " << before << ", after " << after;
  std::cout << fmt::format("daemon threads: {} before, {} after {} sessions\n", before, after, kSessions);
}

}  // namespace
}  // namespace tavix::cmd
