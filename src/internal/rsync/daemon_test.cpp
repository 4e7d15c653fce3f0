// The backend and the console server's configuration against a real rsync daemon on a
// loopback port held for it, with its own configuration and folders in a temporary folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "internal/remotebackup/errors.h"
#include "internal/rsync/backend.h"
#include "internal/rsync/fakes_test.h"
#include "internal/rsync/rsyncd.h"
#include "internal/rsyncclient/probe.h"
#include "internal/rsyncclient/testing/quiet_deps.h"
#include "pellix/process/process.h"
#include "pellix/testing/eventually.h"
#include "pellix/testing/held_port.h"
#include "pellix/testing/matchers.h"
#include "pellix/testing/temp_dir.h"
#include "pkg/tvorm/codec.h"

namespace tavix::rsync {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pellix::testing::Eventually;
using pellix::testing::ReadFile;
using pellix::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

constexpr std::string_view kHost = "127.0.0.1";

// Processes working in the folder (a pull works inside its destination).
int ProcessesWorkingIn(const std::string& folder) {
  int n = 0;
  std::error_code ec;
  const fs::path want = fs::weakly_canonical(folder, ec);
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    // A process may end while it is read: it no longer counts.
    std::error_code gone;
    const fs::path cwd = fs::read_symlink(e.path() / "cwd", gone);
    n += !gone && cwd == want;
  }
  return n;
}

class OneDrive final : public DestinationDrives {
 public:
  explicit OneDrive(std::string data) : data_(std::move(data)) {}
  pellix::Result<std::string> ValidateDriveForBackup(const pellix::Context&, const std::string&) override { return data_; }

 private:
  std::string data_;
};

// A daemon started on a configuration text, on a port held for it from before its start
// (rsync binds with SO_REUSEADDR) until it is stopped with the object.
class Daemon {
 public:
  static pellix::Result<std::unique_ptr<Daemon>> Start(const TempDir& dir, const std::string& conf_text) {
    auto held = std::make_unique<pellix::testing::HeldPort>(std::string(kHost));
    const int port = held->port();
    dir.Write("rsyncd.conf", conf_text);
    auto child = pellix::process::Child::Start({.name = "rsync",
                                                .args = {"--daemon", "--no-detach", "--address=" + std::string(kHost),
                                                         "--port=" + std::to_string(port),
                                                         "--config=" + (dir / "rsyncd.conf").string(),
                                                         "--log-file=" + (dir / "rsyncd.log").string()}});
    if (!child) return pellix::Fail(std::move(child).error());
    auto d = std::unique_ptr<Daemon>(new Daemon(std::move(held), std::move(*child)));
    if (!Eventually([&] {
          auto t = rsyncclient::DetectTransport(pellix::Context::Background(), std::string(kHost), port);
          return t && *t == "daemon";
        })) {
      return pellix::Failf("the daemon did not answer: {}", ReadFile(dir / "rsyncd.log"));
    }
    return d;
  }
  int port() const { return held_->port(); }

 private:
  Daemon(std::unique_ptr<pellix::testing::HeldPort> held, pellix::process::Child child)
      : held_(std::move(held)), child_(std::move(child)) {}
  std::unique_ptr<pellix::testing::HeldPort> held_;  // let go after the daemon is stopped
  pellix::process::Child child_;
};

class BackendDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.Write("src/data/top.txt", "top level\n");
    dir_.Write("src/data/sub/a.txt", "alpha");
    dir_.Write("src/data/sub/deeper/b.bin", std::string(300000, 'b'));
    dir_.Write("src/big/huge.bin", std::string(8 << 20, 'h'));
    dir_.Write("secrets", "alice:right-password\n");
    fs::permissions(dir_ / "secrets", fs::perms::owner_read | fs::perms::owner_write);
    fs::create_directories(dir_ / "drive");
    const std::string auth = "  auth users = alice\n  secrets file = " + (dir_ / "secrets").string() + "\n";
    auto d = Daemon::Start(dir_, "use chroot = no\npid file = " + (dir_ / "rsyncd.pid").string() +
                                     "\nuid = root\ngid = root\n[data]\n  path = " + (dir_ / "src/data").string() +
                                     "\n  read only = yes\n" + auth + "[big]\n  path = " + (dir_ / "src/big").string() +
                                     "\n  read only = yes\n" + auth);
    ASSERT_TRUE(d) << d.error().message();
    daemon_ = std::move(*d);
    client_ = rsyncclient::NewClient(pellix::logger::Discard(),
                                     rsyncclient::rsyncclienttest::Quiet(rsyncclient::ClientOptions{
                                         .known_hosts_path = (dir_ / "known_hosts").string(), .conn_timeout_sec = 5}));
    backend_ = NewBackend({.client = client_,
                           .cred_store = rsyncclient::NewCredentialStore(),
                           .cryptor = std::make_shared<rsynctest::PrefixCryptor>(),
                           .drives = std::make_shared<OneDrive>((dir_ / "drive").string()),
                           .log_dir = (dir_ / "logs").string(),
                           // The console's group does not exist on a test machine.
                           .chown_group = "root"});
    task_.id = tvorm::NewUuid();
    task_.name = "Nightly";
    task_.remote.type = "rsync";
    task_.remote.ip = std::string(kHost);
    task_.remote.port = daemon_->port();
    task_.remote.username = "alice";
    task_.remote.transport = "daemon";
    task_.remote.encrypted_secret = "sealed:right-password";
    task_.destination_dir = tvorm::ToString(tvorm::NewUuid()) + "/backups";
    run_.id = tvorm::NewUuid();
    queue_ = std::make_shared<remotebackup::SyncEventQueue>(remotebackup::kSyncEventQueueCapacity);
  }

  remotebackup::SyncOutcome Run(const pellix::Context& ctx) {
    return backend_->FullSync(ctx, ctx, task_, run_, remotebackup::SyncEventEmitter(queue_));
  }
  std::vector<remotebackup::SyncEvent> Drain() {
    queue_->Close();
    std::vector<remotebackup::SyncEvent> out;
    while (auto e = queue_->Pop(ctx_)) out.push_back(std::move(*e));
    return out;
  }
  fs::path TaskDir() const { return dir_ / "drive/backups/Nightly"; }

  TempDir dir_{"rsyncbackend-daemon"};
  std::unique_ptr<Daemon> daemon_;
  std::shared_ptr<rsyncclient::Client> client_;
  std::shared_ptr<Backend> backend_;
  std::shared_ptr<remotebackup::SyncEventQueue> queue_;
  model::RemoteBackupTask task_;
  model::RemoteBackupTaskRun run_;
  pellix::Context ctx_ = pellix::Context::Background();
};

TEST_F(BackendDaemonTest, FilesArriveWithProgress) {
  task_.source_dirs.items = {"data", "data/sub"};
  auto out = Run(ctx_);
  ASSERT_FALSE(out.err) << out.err->message() << "\n" << ReadFile(dir_ / "rsyncd.log");
  ASSERT_EQ(out.reports.size(), 2U);
  EXPECT_TRUE(out.reports[0].success && out.reports[1].success);
  EXPECT_EQ(ReadFile(TaskDir() / "data/top.txt"), "top level\n");
  EXPECT_EQ(fs::file_size(TaskDir() / "data/sub/deeper/b.bin"), 300000U);
  EXPECT_EQ(ReadFile(TaskDir() / "sub/a.txt"), "alpha");
  EXPECT_FALSE(fs::exists(TaskDir() / "sub/top.txt"));
  EXPECT_EQ(fs::status(TaskDir() / "sub/a.txt").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::group_write);

  const auto events = Drain();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().type, "syncing");
  double last = 0;
  int stats = 0;
  for (const auto& e : events) {
    if (e.type != "stats") continue;
    ++stats;
    EXPECT_GE(e.stats.progress, last);
    last = e.stats.progress;
  }
  EXPECT_GT(stats, 0);
  EXPECT_DOUBLE_EQ(last, 100);
  // Nothing went wrong, so no log stayed behind.
  EXPECT_FALSE(fs::exists(dir_ / "logs" / tvorm::ToString(run_.id) / "0.log"));
}

TEST_F(BackendDaemonTest, FailuresAreClassified) {
  // A missing folder: named, logged, and the next source still pulled.
  task_.source_dirs.items = {"data/no/such", "data/sub"};
  auto out = Run(ctx_);
  ASSERT_TRUE(out.err);
  EXPECT_TRUE(pellix::Is(*out.err, remotebackup::kErrSrcNotFound)) << out.err->message();
  EXPECT_EQ(remotebackup::ToErrCode(out.err), "E_SRC_NOT_FOUND");
  EXPECT_EQ(out.reports[0].export_log, tvorm::ToString(run_.id) + "/0.log");
  EXPECT_THAT(ReadFile(dir_ / "logs" / out.reports[0].export_log), HasSubstr("No such file or directory"));
  EXPECT_TRUE(out.reports[1].success);
  EXPECT_EQ(ReadFile(TaskDir() / "sub/a.txt"), "alpha");

  // A refused login ends the run at once.
  task_.remote.encrypted_secret = "sealed:wrong-password";
  task_.source_dirs.items = {"data", "big"};
  out = Run(ctx_);
  ASSERT_TRUE(out.err);
  EXPECT_TRUE(pellix::Is(*out.err, remotebackup::kErrRsyncAuthFailed)) << out.err->message();
  EXPECT_FALSE(out.reports[1].started);
  EXPECT_FALSE(fs::exists(TaskDir() / "big"));

  // Nothing listens: the source server is inaccessible.
  const pellix::testing::HeldPort nothing(std::string{kHost});
  task_.remote.encrypted_secret = "sealed:right-password";
  task_.remote.port = nothing.port();
  out = Run(ctx_);
  ASSERT_TRUE(out.err);
  EXPECT_TRUE(pellix::Is(*out.err, remotebackup::kErrRsyncSrcServerInaccessible)) << out.err->message();
}

TEST_F(BackendDaemonTest, AStopEndsThePull) {
  task_.source_dirs.items = {"big", "data"};
  task_.bw_limit = 256;  // KiB/s: the 8 MiB file takes half a minute
  auto [run_ctx, cancel] = pellix::WithCancel(ctx_);
  auto done = std::async(std::launch::async, [&, c = run_ctx] { return Run(c); });
  // A failed check below still stops the run before the future is waited for.
  struct StopAtEnd {
    pellix::CancelFunc stop;
    ~StopAtEnd() { stop(); }
  } stop_at_end{cancel};
  // Wait for the first progress report, then stop the run.
  bool saw_stats = false;
  while (!saw_stats) {
    auto e = queue_->Pop(ctx_);
    ASSERT_TRUE(e);
    saw_stats = e->type == "stats";
  }
  const std::string dest = (TaskDir() / "big").string();
  EXPECT_GT(ProcessesWorkingIn(dest), 0);
  cancel();
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  auto out = done.get();
  ASSERT_TRUE(out.err);
  EXPECT_TRUE(pellix::Is(*out.err, pellix::kCanceled)) << out.err->message();
  ASSERT_EQ(out.reports.size(), 2U);
  EXPECT_TRUE(out.reports[0].started && out.reports[0].finished);
  EXPECT_FALSE(out.reports[0].success);
  EXPECT_FALSE(out.reports[1].started);
  EXPECT_TRUE(Eventually([&] { return ProcessesWorkingIn(dest) == 0; }));
  EXPECT_FALSE(fs::exists(TaskDir() / "data"));
}

// The configuration works inside each module's folder, which only root can do.
#define SKIP_UNLESS_ROOT()                                                          \
  if (::geteuid() != 0) GTEST_SKIP() << "the daemon must run as root to enter a module's folder"

// The rsync client as a person runs it, with the password in its environment.
struct RsyncRun {
  int exit = -1;
  std::string out;
};
RsyncRun RsyncClient(std::vector<std::string> args, const std::string& password) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.push_back("RSYNC_PASSWORD=" + password);
  auto [ctx, cancel] = pellix::WithTimeout(pellix::Context::Background(), std::chrono::seconds(120));
  auto done = pellix::process::Run(ctx, {.name = "rsync", .args = std::move(args), .env = std::move(env)},
                                   pellix::process::Streams::kCombined);
  if (!done) return {-1, done.error().message()};
  return {done->status.code, done->out};
}

// The console's text with the lines the configuration service adds (the secrets file) and
// the group a test machine has.
std::string Served(const TempDir& dir, const std::vector<ModuleInfo>& modules) {
  std::string text = RenderConfig(modules, "backup");
  const std::string gid_line = "gid = tavix-drive\n";
  text.replace(text.find(gid_line), gid_line.size(), "gid = root\nuid = root\nsecrets file = " + (dir / "secrets").string() + "\n");
  return text;
}

// The console server's configuration, served by the daemon itself: one module per drive,
// whatever the drive names hold, each open only to the rsync account, and no module named
// to anyone who asks for the list (the list is answered before a login).
TEST(ConsoleConfigDaemonTest, TheDaemonServesExactlyTheModulesToTheAccount) {
  SKIP_UNLESS_ROOT();
  TempDir dir{"rsyncd-console"};
  fs::create_directories(dir / "a");
  fs::create_directories(dir / "b");
  dir.Write("a/file.txt", "x");
  dir.Write("b/own.txt", "y");
  dir.Write("secrets", "backup:pw\n");
  fs::permissions(dir / "secrets", fs::perms::owner_read | fs::perms::owner_write);
  const std::vector<ModuleInfo> modules{
      {.name = SanitizeName("Team]\n[evil]\npath = /\ncomment = owned"), .path = (dir / "a").string(), .comment = "tavix:shared"},
      {.name = SanitizeName("Ann's \U0001F4F7 (home)"), .path = (dir / "b").string(), .comment = "tavix:personal"},
  };
  for (const auto& m : modules) ASSERT_TRUE(ValidateModuleInfo(m.name, m.path, m.comment));
  auto d = Daemon::Start(dir, Served(dir, modules));
  ASSERT_TRUE(d) << d.error().message();
  auto client = rsyncclient::NewClient(pellix::logger::Discard(),
                                       rsyncclient::rsyncclienttest::Quiet(rsyncclient::ClientOptions{
                                           .known_hosts_path = (dir / "kh").string(), .conn_timeout_sec = 5}));
  auto login = [&](std::string user, std::string password) {
    return rsyncclient::RemoteConfig{.host = std::string(kHost), .port = (*d)->port(), .user = std::move(user),
                                     .password = std::move(password), .transport = "daemon"};
  };
  for (const auto& [user, password] : {std::pair{"backup", "pw"}, {"", ""}, {"any", "pw"}}) {
    SCOPED_TRACE(std::string(user) + ":" + password);
    auto mods = client->ListModules(pellix::Context::Background(), login(user, password));
    EXPECT_TRUE(!mods || mods->empty()) << "a module was listed: " << (*mods)[0].name;
  }
  for (std::size_t i = 0; i < modules.size(); ++i) {
    auto entries = client->ListDir(pellix::Context::Background(), login("backup", "pw"), modules[i].name, "");
    ASSERT_TRUE(entries) << entries.error().message();
    ASSERT_EQ(entries->size(), 1U);
    EXPECT_EQ((*entries)[0].name, i == 0 ? "file.txt" : "own.txt");
  }
  // Another name, a wrong password or none: the module's folders stay closed.
  for (const auto& [user, password] : {std::pair{"backup", "wrong"}, {"backup", ""}, {"any", "pw"}}) {
    SCOPED_TRACE(std::string(user) + ":" + password);
    auto refused = client->ListDir(pellix::Context::Background(), login(user, password), modules[0].name, "");
    EXPECT_FALSE(refused);
  }
}

// What a client pushes into a module stays inside the module and makes no node: a device,
// a pipe and a socket arrive as plain files, and a push through a link planted in the
// drive (by a user of another door) never writes outside the drive's folder.
TEST(ConsoleConfigDaemonTest, PushesMakeNoNodesAndFollowNoLinkOut) {
  SKIP_UNLESS_ROOT();
  TempDir dir{"rsyncd-nodes"};
  fs::create_directories(dir / "drive");
  fs::create_directories(dir / "outside");
  fs::create_directories(dir / "push");
  dir.Write("push/plain.txt", "plain");
  ASSERT_EQ(::mknod((dir / "push/null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0) << std::strerror(errno);
  ASSERT_EQ(::mknod((dir / "push/disk").c_str(), S_IFBLK | 0600, makedev(7, 0)), 0) << std::strerror(errno);
  ASSERT_EQ(::mkfifo((dir / "push/pipe").c_str(), 0644), 0) << std::strerror(errno);
  // Links as an SMB user or an earlier push could leave them: absolute and relative.
  fs::create_directory_symlink(dir / "outside", dir / "drive" / "abs");
  fs::create_directory_symlink("../outside", dir / "drive" / "rel");
  dir.Write("secrets", "backup:pw\n");
  fs::permissions(dir / "secrets", fs::perms::owner_read | fs::perms::owner_write);
  auto d = Daemon::Start(dir, Served(dir, {{.name = "Team", .path = (dir / "drive").string(), .comment = "tavix:shared"}}));
  ASSERT_TRUE(d) << d.error().message();
  const std::string module = fmt::format("rsync://backup@{}:{}/Team/", kHost, (*d)->port());

  const RsyncRun push = RsyncClient({"-a", "-D", (dir / "push").string() + "/", module + "in/"}, "pw");
  EXPECT_EQ(push.exit, 0) << push.out << ReadFile(dir / "rsyncd.log");
  EXPECT_EQ(ReadFile(dir / "drive/in/plain.txt"), "plain");
  for (const char* name : {"null", "disk", "pipe"}) {
    SCOPED_TRACE(name);
    struct stat st{};
    ASSERT_EQ(::lstat((dir / "drive/in" / name).c_str(), &st), 0) << "the pushed entry is missing";
    EXPECT_TRUE(S_ISREG(st.st_mode)) << "mode " << std::oct << st.st_mode;
    EXPECT_EQ(st.st_size, 0);
  }
  // The pushed tree comes back as it was sent.
  const RsyncRun pull = RsyncClient({"-a", "-D", module + "in/", (dir / "pulled").string() + "/"}, "pw");
  ASSERT_EQ(pull.exit, 0) << pull.out;
  struct stat back{};
  ASSERT_EQ(::lstat((dir / "pulled/null").c_str(), &back), 0);
  EXPECT_TRUE(S_ISCHR(back.st_mode));

  for (const char* link : {"abs", "rel"}) {
    SCOPED_TRACE(link);
    (void)RsyncClient({"-a", (dir / "push/plain.txt").string(), module + link + "/escaped.txt"}, "pw");
    (void)RsyncClient({"-r", (dir / "push").string() + "/", module + link + "/tree/"}, "pw");
  }
  EXPECT_TRUE(fs::is_empty(dir / "outside")) << "a push wrote through a link out of the drive";
}

// A module whose secrets the configuration service did not add is refused, not served open.
TEST(ConsoleConfigDaemonTest, WithoutASecretsFileTheModulesFailClosed) {
  SKIP_UNLESS_ROOT();
  TempDir dir{"rsyncd-nosecrets"};
  fs::create_directories(dir / "a");
  dir.Write("a/file.txt", "x");
  std::string text = RenderConfig({{.name = "Team", .path = (dir / "a").string(), .comment = "tavix:shared"}}, "backup");
  const std::string gid_line = "gid = tavix-drive\n";
  text.replace(text.find(gid_line), gid_line.size(), "gid = root\n");
  auto d = Daemon::Start(dir, text);
  ASSERT_TRUE(d) << d.error().message();
  auto client = rsyncclient::NewClient(pellix::logger::Discard(),
                                       rsyncclient::rsyncclienttest::Quiet(rsyncclient::ClientOptions{
                                           .known_hosts_path = (dir / "kh").string(), .conn_timeout_sec = 5}));
  const rsyncclient::RemoteConfig login{.host = std::string(kHost), .port = (*d)->port(), .user = "backup", .password = "pw", .transport = "daemon"};
  EXPECT_FALSE(client->ListDir(pellix::Context::Background(), login, "Team", ""));
}

}  // namespace
}  // namespace tavix::rsync
