// The client against a real rsync daemon on a free port, with its own configuration,
// secrets file and module folders in a temporary folder.
#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/rsyncclient/probe.h"
#include "internal/rsyncclient/rsyncclient.h"
#include "internal/rsyncclient/testing/quiet_deps.h"
#include "pellix/fileio/fd.h"
#include "pellix/process/process.h"
#include "pellix/testing/eventually.h"
#include "pellix/testing/held_port.h"
#include "pellix/testing/temp_dir.h"

namespace tavix::rsyncclient {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pellix::testing::Eventually;
using pellix::testing::ReadFile;
using pellix::testing::TempDir;
using ::testing::HasSubstr;

// A non-loopback IPv4 address of this machine, so the client's probes run; loopback
// when there is none (the probe checks are then skipped).
std::string LocalAddress() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return "127.0.0.1";
  std::string found = "127.0.0.1";
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    char buf[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, buf, sizeof buf);
    if (!IsBlockedIPText(buf)) {
      found = buf;
      break;
    }
  }
  ::freeifaddrs(list);
  return found;
}

class RsyncDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Password files go to a folder of this test, so their removal can be checked.
    old_tmpdir_ = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
    fs::create_directories(dir_ / "tmp");
    ::setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);

    dir_.Write("data/top.txt", "top level\n");
    dir_.Write("data/sub/a.txt", "alpha");
    dir_.Write("data/sub/deeper/b.bin", std::string(70000, 'b'));
    dir_.Write("secrets", "alice:right-password\n");
    fs::permissions(dir_ / "secrets", fs::perms::owner_read | fs::perms::owner_write);
    host_ = LocalAddress();
    // Held until the test ends: the daemon (which binds with SO_REUSEADDR) takes it over,
    // and no other test is given it between one start of the daemon and the next.
    held_.emplace(host_);
    port_ = held_->port();
    const std::string module_auth = "  auth users = alice\n  secrets file = " + (dir_ / "secrets").string() + "\n";
    // No reverse lookup of the client: the daemon would ask the name service for this
    // machine's address before its greeting, and a slow one delays the greeting past the
    // client's probe of the port.
    dir_.Write("rsyncd.conf", "use chroot = no\nreverse lookup = no\npid file = " + (dir_ / "rsyncd.pid").string() +
                                  "\nlog file = " + (dir_ / "rsyncd.log").string() + "\naddress = " + host_ +
                                  "\nuid = root\ngid = root\n"
                                  "[locked]\n  path = " +
                                  (dir_ / "gone").string() + "\n  comment = Folder gone\n" + module_auth + "[data]\n  path = " +
                                  (dir_ / "data").string() + "\n  comment = Test data\n  read only = yes\n" + module_auth);
    StartDaemon();
    client_ = NewClient(pellix::logger::Discard(),
                        rsyncclienttest::Quiet(ClientOptions{.known_hosts_path = (dir_ / "known_hosts").string(),
                                                             .conn_timeout_sec = 5}));
  }

  void TearDown() override {
    daemon_.reset();
    if (old_tmpdir_.empty()) {
      ::unsetenv("TMPDIR");
    } else {
      ::setenv("TMPDIR", old_tmpdir_.c_str(), 1);
    }
  }

  void StartDaemon() {
    auto child = pellix::process::Child::Start(
        {.name = "rsync",
         .args = {"--daemon", "--no-detach", "--port=" + std::to_string(port_), "--config=" + (dir_ / "rsyncd.conf").string()}});
    ASSERT_TRUE(child) << child.error().message();
    daemon_.emplace(std::move(*child));
    ASSERT_TRUE(Eventually([&] {
      auto t = DetectTransport(pellix::Context::Background(), host_, port_);
      return t && *t == "daemon";
    })) << ReadFile(dir_ / "rsyncd.log");
  }

  RemoteConfig Login(std::string password = "right-password") const {
    return {.host = host_, .port = port_, .user = "alice", .password = std::move(password), .transport = "daemon"};
  }

  // Password files still on disk.
  std::size_t PasswordFilesLeft() const {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir_ / "tmp")) n += e.path().filename().string().starts_with("rsync-pw-");
    return n;
  }

  TempDir dir_{"rsyncd"};
  std::string old_tmpdir_;
  std::string host_;
  std::optional<pellix::testing::HeldPort> held_;  // let go after the daemon is stopped
  int port_ = 0;
  std::optional<pellix::process::Child> daemon_;
  std::unique_ptr<Client> client_;
  pellix::Context ctx_ = pellix::Context::Background();
};

TEST_F(RsyncDaemonTest, ListsModulesAndFolders) {
  auto mods = client_->ListModules(ctx_, Login());
  ASSERT_TRUE(mods) << mods.error().message();
  ASSERT_EQ(mods->size(), 2u);
  EXPECT_EQ((*mods)[0].name, "locked");
  EXPECT_EQ((*mods)[0].comment, "Folder gone");
  EXPECT_EQ((*mods)[1].name, "data");
  EXPECT_EQ((*mods)[1].comment, "Test data");

  auto top = client_->ListDir(ctx_, Login(), "data", "");
  ASSERT_TRUE(top) << top.error().message();
  ASSERT_EQ(top->size(), 2u);
  std::sort(top->begin(), top->end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  EXPECT_EQ((*top)[0].name, "sub");
  EXPECT_TRUE((*top)[0].is_dir);
  EXPECT_EQ((*top)[1].name, "top.txt");
  EXPECT_EQ((*top)[1].path, "top.txt");
  EXPECT_EQ((*top)[1].size, 10);
  EXPECT_FALSE((*top)[1].is_dir);
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "data/top.txt").c_str(), &st), 0);
  EXPECT_EQ((*top)[1].mod_time, std::chrono::system_clock::from_time_t(st.st_mtime));

  auto sub = client_->ListDir(ctx_, Login(), "data", "sub/deeper");
  ASSERT_TRUE(sub) << sub.error().message();
  ASSERT_EQ(sub->size(), 1u);
  EXPECT_EQ((*sub)[0].name, "b.bin");
  EXPECT_EQ((*sub)[0].size, 70000);
  EXPECT_EQ(PasswordFilesLeft(), 0u);

  EXPECT_TRUE(client_->TestConnection(ctx_, Login()));  // the first module cannot be entered: still a good login
}

TEST_F(RsyncDaemonTest, PullsATreeWithProgress) {
  const fs::path dest = dir_ / "dest/task";
  std::vector<SyncProgress> progress;
  std::vector<std::string> err_lines;
  auto st = client_->Sync(ctx_, Login(),
                          {.module = "data",
                           .destination = dest.string(),
                           .chmod_files = "0640",
                           .on_stderr_line = [&](std::string_view l) { err_lines.emplace_back(l); }},
                          [&](const SyncProgress& p) { progress.push_back(p); });
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(ReadFile(dest / "top.txt"), "top level\n");
  EXPECT_EQ(ReadFile(dest / "sub/a.txt"), "alpha");
  EXPECT_EQ(fs::file_size(dest / "sub/deeper/b.bin"), 70000u);
  EXPECT_EQ(fs::status(dest / "sub/a.txt").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  ASSERT_FALSE(progress.empty());
  EXPECT_DOUBLE_EQ(progress.back().progress, 1.0);
  EXPECT_EQ(progress.back().bytes_transferred, 10 + 5 + 70000);
  for (const auto& p : progress) {
    EXPECT_GE(p.progress, 0.0);
    EXPECT_LE(p.progress, 1.0);
  }
  EXPECT_TRUE(err_lines.empty()) << err_lines.front();
  EXPECT_EQ(PasswordFilesLeft(), 0u);

  // A sub folder alone, and without a progress callback.
  const fs::path only = dir_ / "dest/only";
  ASSERT_TRUE(client_->Sync(ctx_, Login(), {.module = "data", .sub_path = "sub", .destination = only.string()}, nullptr));
  EXPECT_EQ(ReadFile(only / "a.txt"), "alpha");
  EXPECT_FALSE(fs::exists(only / "top.txt"));
}

// A source offering a device node, a pipe or a socket gets only its plain files across.
TEST_F(RsyncDaemonTest, APullMakesNoDeviceOrSpecialFiles) {
  dir_.Write("data/odd/plain.txt", "plain");
  ASSERT_EQ(::mkfifo((dir_ / "data/odd/pipe").c_str(), 0644), 0) << errno;
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::mknod((dir_ / "data/odd/null").c_str(), S_IFCHR | 0644, ::makedev(1, 3)), 0) << errno;
  }
  const fs::path dest = dir_ / "dest/odd";
  auto st = client_->Sync(ctx_, Login(), {.module = "data", .sub_path = "odd", .destination = dest.string()}, nullptr);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(ReadFile(dest / "plain.txt"), "plain");
  EXPECT_FALSE(fs::exists(fs::symlink_status(dest / "pipe")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dest / "null")));
  if (!root) GTEST_LOG_(INFO) << "not root: the device node half was not tried";
}

// Handed the open destination, the pull writes into that folder whatever its path names by
// then: a folder swapped for a link after it was opened redirects nothing.
TEST_F(RsyncDaemonTest, AnOpenDestinationIsWhereThePullWrites) {
  const fs::path dest = dir_ / "dest/opened";
  const fs::path elsewhere = dir_ / "elsewhere";
  fs::create_directories(dest);
  fs::create_directories(elsewhere);
  pellix::fileio::UniqueFd fd(::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  fs::rename(dest, dir_ / "dest/moved");
  fs::create_directory_symlink(elsewhere, dest);
  auto st = client_->Sync(ctx_, Login(), {.module = "data", .sub_path = "sub", .destination = dest.string(), .destination_fd = fd.get()},
                          nullptr);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(ReadFile(dir_ / "dest/moved/a.txt"), "alpha");
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST_F(RsyncDaemonTest, WrongPasswordIsAnAuthFailure) {
  auto dir = client_->ListDir(ctx_, Login("wrong"), "data", "");
  ASSERT_FALSE(dir);
  EXPECT_TRUE(pellix::Is(dir.error(), kAuthError)) << dir.error().message();
  EXPECT_THAT(dir.error().message(), HasSubstr("@ERROR: auth failed on module data"));
  EXPECT_FALSE(IsExplicitAuthError(dir.error()));

  auto st = client_->Sync(ctx_, Login("wrong"), {.module = "data", .destination = (dir_ / "dest").string()}, nullptr);
  ASSERT_FALSE(st);
  EXPECT_TRUE(pellix::Is(st.error(), kAuthError)) << st.error().message();
  EXPECT_FALSE(fs::exists(dir_ / "dest/top.txt"));

  // Every module refuses: the last refusal is the answer.
  auto test = client_->TestConnection(ctx_, Login("wrong"));
  ASSERT_FALSE(test);
  EXPECT_TRUE(pellix::Is(test.error(), kAuthError)) << test.error().message();
  EXPECT_THAT(test.error().message(), HasSubstr("module data"));
  EXPECT_EQ(PasswordFilesLeft(), 0u);
}

TEST_F(RsyncDaemonTest, UnknownModuleIsASourceNotFound) {
  auto dir = client_->ListDir(ctx_, Login(), "nosuch", "");
  ASSERT_FALSE(dir);
  EXPECT_TRUE(pellix::Is(dir.error(), kSrcNotFoundError)) << dir.error().message();
  auto st = client_->Sync(ctx_, Login(), {.module = "nosuch", .destination = (dir_ / "dest").string()}, nullptr);
  ASSERT_FALSE(st);
  EXPECT_TRUE(pellix::Is(st.error(), kSrcNotFoundError)) << st.error().message();

  auto locked = client_->ListDir(ctx_, Login(), "locked", "");
  ASSERT_FALSE(locked);
  EXPECT_TRUE(pellix::Is(locked.error(), kSrcLockedError)) << locked.error().message();

  auto missing =
      client_->Sync(ctx_, Login(), {.module = "data", .sub_path = "no/such", .destination = (dir_ / "dest").string()}, nullptr);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(pellix::Is(missing.error(), kSrcNotFoundError)) << missing.error().message();
}

TEST_F(RsyncDaemonTest, DaemonThatIsGoneIsAConnectionFailure) {
  daemon_.reset();
  ASSERT_TRUE(Eventually([&] { return !DetectTransport(ctx_, host_, port_); }));
  auto mods = client_->ListModules(ctx_, Login());
  ASSERT_FALSE(mods);
  EXPECT_TRUE(pellix::Is(mods.error(), kConnError)) << mods.error().message();
  EXPECT_THAT(mods.error().message(), HasSubstr("Connection refused"));
  auto st = client_->Sync(ctx_, Login(), {.module = "data", .destination = (dir_ / "dest").string()}, nullptr);
  ASSERT_FALSE(st);
  EXPECT_TRUE(pellix::Is(st.error(), kConnError)) << st.error().message();
  auto test = client_->TestConnection(ctx_, Login());
  EXPECT_TRUE(!test && pellix::Is(test.error(), kConnError));
  EXPECT_EQ(PasswordFilesLeft(), 0u);
}

TEST_F(RsyncDaemonTest, ModuleListOverTheWrongTransportNamesWhatAnswers) {
  if (IsBlockedIPText(host_)) GTEST_SKIP() << "no address of this machine may be probed";
  RemoteConfig ssh = Login();
  ssh.transport = "ssh";
  auto mods = client_->ListModules(ctx_, ssh);
  ASSERT_FALSE(mods);
  EXPECT_TRUE(pellix::Is(mods.error(), kConnError));
  const auto* d = pellix::DetailOf<RsyncFailure>(mods.error());
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->stderr_text, "protocol mismatch: port " + std::to_string(port_) + " runs daemon, not ssh");
  EXPECT_EQ(d->detected_transport, "daemon");
  EXPECT_EQ(d->detected_port, port_);
}

// A server on port 22 of this machine's address that greets as an SSH server would.
class FakeSshGreeter {
 public:
  explicit FakeSshGreeter(const std::string& host) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(22);
    ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        (void)!::write(c, "SSH-2.0-Greeter\r\n", 17);
        ::close(c);
      }
    });
  }
  ~FakeSshGreeter() {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
    if (fd_ >= 0) ::close(fd_);
  }
  bool up() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
  std::jthread thread_;
};

TEST_F(RsyncDaemonTest, ConnectionFailuresNameWhatAnswersElsewhere) {
  if (IsBlockedIPText(host_)) GTEST_SKIP() << "no address of this machine may be probed";
  FakeSshGreeter ssh(host_);
  if (!ssh.up()) GTEST_SKIP() << "port 22 of " << host_ << " is taken";

  // A daemon asked for on a port where nothing listens: the sweep finds SSH on 22.
  RemoteConfig nowhere = Login();
  const pellix::testing::HeldPort refused(host_);
  nowhere.port = refused.port();
  auto mods = client_->ListModules(ctx_, nowhere);
  ASSERT_FALSE(mods);
  EXPECT_TRUE(pellix::Is(mods.error(), kConnError));
  EXPECT_THAT(mods.error().message(), ::testing::EndsWith("(detected ssh on port 22)"));
  const auto* d = pellix::DetailOf<RsyncFailure>(mods.error());
  ASSERT_NE(d, nullptr);
  EXPECT_THAT(d->stderr_text, HasSubstr("Connection refused"));

  // Plain SSH is nothing a probe can report: the preflight refuses the module listing.
  RemoteConfig plain = Login();
  plain.transport = "sshPath";
  plain.port = 0;
  auto listed = client_->ListModules(ctx_, plain);
  ASSERT_FALSE(listed);
  const auto* p = pellix::DetailOf<RsyncFailure>(listed.error());
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->stderr_text, "protocol mismatch: port 22 runs ssh, not sshPath");
}

TEST_F(RsyncDaemonTest, CancellingAPullKillsIt) {
  dir_.Write("data/big.bin", std::string(8 << 20, 'z'));
  auto [ctx, cancel] = pellix::WithCancel(ctx_);
  bool cancelled = false;
  auto st = client_->Sync(ctx, Login(), {.module = "data", .destination = (dir_ / "dest").string(), .bw_limit_kbps = 64},
                          [&](const SyncProgress& p) {
                            if (!cancelled && p.bytes_transferred > 0) {
                              cancelled = true;
                              cancel();
                            }
                          });
  ASSERT_FALSE(st);
  EXPECT_TRUE(cancelled);
  EXPECT_THAT(st.error().message(), HasSubstr("rsync failed (exit code -1)"));
  EXPECT_EQ(PasswordFilesLeft(), 0u);
}

}  // namespace
}  // namespace tavix::rsyncclient
