// The listener against a real smbd: a share with the audit module on a shared drive's
// data folder, smbclient as the SMB client, and the server's debug log relayed onto the
// listener's socket the way tavsim's relay does.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "internal/smbaudit/fixture_test.h"
#include "pellix/testing/eventually.h"
#include "sim/smbaudit/relay.h"

namespace tavix::smbaudit {
namespace {

namespace fs = std::filesystem;
using pellix::testing::Eventually;

const fs::path kDrive = "/volume/p1/.srv/.tavix-drive/team";
// A drive with room for 256 KiB: its data folder is a file system of that size.
const fs::path kFullDrive = "/volume/p1/.srv/.tavix-drive/small";

int Shell(const std::vector<std::string>& argv, std::string* out = nullptr) {
  std::string cmd;
  for (const auto& a : argv) cmd += "'" + a + "' ";
  cmd += "2>&1";
  FILE* f = ::popen(cmd.c_str(), "r");
  if (f == nullptr) return -1;
  char buf[4096];
  std::string text;
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
  const int status = ::pclose(f);
  if (out != nullptr) *out = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A put whose local file is a pipe the test writes: smbclient reads it as it comes, so the
// put lasts as long as the test wants.
class SlowSource {
 public:
  explicit SlowSource(fs::path fifo) : fifo_(std::move(fifo)) {
    fs::remove(fifo_);
    made_ = ::mkfifo(fifo_.c_str(), 0600) == 0;
  }
  ~SlowSource() {
    Close();
    fs::remove(fifo_);
  }
  SlowSource(const SlowSource&) = delete;
  SlowSource& operator=(const SlowSource&) = delete;

  const fs::path& path() const { return fifo_; }
  // The writing end, once smbclient has opened the pipe to read it.
  bool Open() {
    return made_ && Eventually([&] {
      fd_ = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      return fd_ >= 0;
    }, std::chrono::seconds(60));
  }
  // `bytes` more of the file; false when the reader went away first (it gave the put up)
  // or did not read them in time.
  bool Write(std::size_t bytes) {
    const std::string chunk(bytes, 'p');
    std::size_t done = 0;
    return Eventually([&] {
      while (done < chunk.size()) {
        const auto n = ::write(fd_, chunk.data() + done, chunk.size() - done);
        if (n > 0) {
          done += static_cast<std::size_t>(n);
          continue;
        }
        if (n < 0 && errno == EAGAIN) {
          pollfd p{.fd = fd_, .events = POLLOUT, .revents = 0};
          (void)::poll(&p, 1, 100);
          return false;
        }
        done = chunk.size() + 1;  // the reader is gone
      }
      return true;
    }, std::chrono::seconds(120)) && done == chunk.size();
  }
  // The end of the file.
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  fs::path fifo_;
  bool made_ = false;
  int fd_ = -1;
};

class SmbdAudit : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const char* conf = std::getenv("TAVIX_ACL_SMB_CONF");
    if (conf == nullptr) return;
    conf_ = conf;
    suite_ = fs::path(conf_).parent_path();
    fs::create_directories(kDrive / ".data");
    fs::create_directories(kDrive / ".trashcan");
    fs::permissions(kDrive / ".data", fs::perms::all);
    fs::create_directories(kFullDrive / ".data");
    std::string mounted;
    ASSERT_EQ(Shell({"mount", "-t", "tmpfs", "-o", "size=256k,mode=0777", "tmpfs", (kFullDrive / ".data").string()},
                    &mounted),
              0)
        << mounted;
    // One drive folder behind three shares: the audit alone, the recycle bin into the
    // drive's trash above the audit (the bin's renames pass through the audit), and
    // descriptors kept in extended attributes for ACL tools.
    const auto share = [](std::string_view name, std::string_view modules, std::string_view extra,
                          const fs::path& path = kDrive / ".data") {
      return fmt::format(
          "[{}]\npath = {}\nread only = no\nvfs objects = {}\n{}"
          "full_audit:prefix = %u|%I|%m\n"
          "full_audit:success = connect disconnect create_file close renameat unlinkat fset_nt_acl fchown\n"
          "full_audit:failure = connect create_file fset_nt_acl pwrite pwrite_recv\n"
          "full_audit:syslog = false\n",
          name, path.string(), modules, extra);
    };
    std::ofstream(suite_ / "shares.conf")
        << "debug pid = yes\nlog level = 1 auth_json_audit:3\n" << share("team", "full_audit", "")
        << share("teamrb", "recycle full_audit",
                 fmt::format("recycle:repository = {}\nrecycle:keeptree = yes\nrecycle:versions = yes\n"
                             "recycle:touch = no\n",
                             (kDrive / ".trashcan").string()))
        << share("teamacl", "full_audit acl_xattr", "") << share("small", "full_audit", "", kFullDrive / ".data");
    std::string out;
    ASSERT_EQ(Shell({"smbcontrol", "-s", conf_, "smbd", "reload-config"}, &out), 0) << out;
  }

  void SetUp() override {
    if (conf_.empty()) GTEST_SKIP() << "runs under scripts/acl-smbd-suite";
    // A put whose reader gave up is a failed write of the test's pipe, not its end.
    std::signal(SIGPIPE, SIG_IGN);
    l_.users->by_name["root"] = {"id-root", "Root Admin"};
    l_.Start();
    ASSERT_TRUE(Eventually([&] { return l_.Logged("smb audit service listening on "); }));
  }
  void TearDown() override {
    if (l_.svc) l_.svc->Stop();
  }

  // One smbclient run of the commands as root (or with the given password).
  int Client(const std::string& commands, const std::string& password = std::getenv("TAVIX_ACL_SMB_ROOT"),
             const std::string& share = "team") {
    std::string out;
    const int rc = Shell({"smbclient", "-s", conf_, "-U", "root%" + password, "//127.0.0.1/" + share, "-c", commands}, &out);
    last_output_ = out;
    return rc;
  }

  // Everything the server logged since the last call, relayed onto the listener's socket.
  void Relay() {
    std::vector<std::string> lines;
    for (const auto& e : fs::directory_iterator(suite_)) {
      const auto name = e.path().filename().string();
      if (!name.starts_with("log.")) continue;
      std::ifstream in(e.path());
      in.seekg(offsets_[name]);
      tavsim::smbaudit::LogRelay relay;
      std::string line;
      std::int64_t offset = offsets_[name];
      while (std::getline(in, line)) {
        if (in.eof()) break;
        offset += static_cast<std::int64_t>(line.size()) + 1;
        if (auto env = relay.Feed(line, 1700000000)) lines.push_back(*env);
      }
      offsets_[name] = offset;
    }
    if (!lines.empty()) {
      ASSERT_TRUE(tavsim::smbaudit::Send(l_.Socket(), lines));
    }
  }

  // Relays the logs' new lines until the condition holds: smbd may write a record after
  // its client has had the answer, as the relay of a real run follows the logs.
  bool RelayedUntil(const std::function<bool()>& condition,
                    std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return Eventually(
        [&] {
          Relay();
          return condition();
        },
        timeout);
  }

  bool Reported(const std::string& line) const {
    for (const auto& l : l_.rec->Lines()) {
      if (l == line) return true;
    }
    return false;
  }
  int CountPrefix(const std::string& prefix) const {
    int n = 0;
    for (const auto& l : l_.rec->Lines()) n += l.starts_with(prefix);
    return n;
  }

  static inline std::string conf_;
  static inline fs::path suite_;
  static inline std::map<std::string, std::int64_t> offsets_;  // what earlier tests relayed already
  testing::Listener l_;
  std::string last_output_;
};

TEST_F(SmbdAudit, ClientOperationsBecomeActivitiesAndOneAccessEvent) {
  const std::string data = (kDrive / ".data").string();
  std::ofstream("/tmp/smbaudit-upload.txt") << "hello";
  ASSERT_EQ(Client("mkdir photos; put /tmp/smbaudit-upload.txt report.txt; rename report.txt final.txt"), 0)
      << last_output_;
  ASSERT_EQ(Client("ls"), 0) << last_output_;  // a second connect within 3 s
  ASSERT_TRUE(RelayedUntil([&] { return Reported("move id-root " + data + "/report.txt -> " + data + "/final.txt"); }))
      << ::testing::PrintToString(l_.rec->Lines());
  EXPECT_TRUE(Reported("create id-root " + data + "/photos"));
  EXPECT_TRUE(Reported("upload id-root " + data + "/report.txt"));
  l_.svc->Stop();
  EXPECT_EQ(CountPrefix("upload id-root " + data + "/report.txt"), 1) << ::testing::PrintToString(l_.rec->Lines());
  EXPECT_EQ(CountPrefix("TavixDriveAccessedFileServiceV1 user=Root Admin protocol=SMB address=127.0.0.1"), 1)
      << ::testing::PrintToString(l_.rec->Lines());
}

// A put the server cannot hold (its writes refused for want of room) leaves a cut-off file
// but is no upload; what the same client does next is reported as usual.
TEST_F(SmbdAudit, APutRefusedForRoomIsNoUpload) {
  const std::string data = (kFullDrive / ".data").string();
  {
    std::ofstream big("/tmp/smbaudit-big.bin", std::ios::binary);
    big << std::string(1 << 20, 'b');
  }
  (void)Client("put /tmp/smbaudit-big.bin big.bin; mkdir after", std::getenv("TAVIX_ACL_SMB_ROOT"), "small");
  EXPECT_NE(last_output_.find("NT_STATUS_DISK_FULL"), std::string::npos) << last_output_;
  ASSERT_TRUE(fs::exists(data + "/after")) << last_output_;
  ASSERT_TRUE(RelayedUntil([&] { return Reported("create id-root " + data + "/after"); }))
      << ::testing::PrintToString(l_.rec->Lines());
  EXPECT_TRUE(fs::exists(data + "/big.bin")) << "the server kept no part of the put";
  EXPECT_EQ(CountPrefix("upload id-root " + data + "/big.bin"), 0) << ::testing::PrintToString(l_.rec->Lines());
}

// Puts that last: the first bytes go in, the listener holds the creation past its buffer's
// window (its clock moved on), and only then does the rest come, refused for want of room
// or taken. The refused one is no upload, however late the refusal; the one taken is one
// upload, at its close.
TEST_F(SmbdAudit, APutRefusedForRoomLongAfterItsCreationIsNoUpload) {
  const std::string data = (kFullDrive / ".data").string();
  for (const auto& e : fs::directory_iterator(data)) fs::remove_all(e.path());  // room for the first bytes
  struct Case {
    const char* name;
    std::size_t rest;  // bytes after the first 64 KiB; the drive holds 256 KiB
    bool upload;
  };
  for (const auto& c : std::vector<Case>{{"the rest refused", 1u << 20, false}, {"the rest taken", 64u << 10, true}}) {
    SCOPED_TRACE(c.name);
    const std::string name = c.upload ? "taken.bin" : "refused.bin";
    SlowSource source("/tmp/smbaudit-" + name + ".fifo");
    int rc = -1;
    std::thread client([&] {
      rc = Client("put " + source.path().string() + " " + name + "; mkdir after-" + name,
                  std::getenv("TAVIX_ACL_SMB_ROOT"), "small");
    });
    const bool opened = source.Open();
    const bool first = opened && source.Write(64u << 10);
    // The creation has left the listener's buffer with the file still open (held, or
    // taken for an upload already).
    const bool held = first && RelayedUntil([&] {
      l_.clock.Advance(std::chrono::seconds(1));
      return l_.Logged("smb put of " + data + "/" + name + " is still open") ||
             CountPrefix("upload id-root " + data + "/" + name) > 0;
    }, std::chrono::seconds(120));
    const bool rest = held && source.Write(c.rest);
    source.Close();
    client.join();
    ASSERT_TRUE(opened) << last_output_;
    ASSERT_TRUE(first) << last_output_;
    ASSERT_TRUE(held) << ::testing::PrintToString(l_.rec->Lines()) << last_output_;
    if (c.upload) {
      EXPECT_TRUE(rest);
      EXPECT_EQ(rc, 0) << last_output_;
      EXPECT_EQ(fs::file_size(data + "/" + name), (64u << 10) + c.rest);
    } else {
      EXPECT_NE(last_output_.find("NT_STATUS_DISK_FULL"), std::string::npos) << last_output_;
    }
    ASSERT_TRUE(RelayedUntil([&] {
      l_.clock.Advance(std::chrono::seconds(1));
      return Reported("create id-root " + data + "/after-" + name);
    }, std::chrono::seconds(120))) << ::testing::PrintToString(l_.rec->Lines()) << last_output_;
    if (c.upload) {
      EXPECT_TRUE(Reported("upload id-root " + data + "/" + name)) << ::testing::PrintToString(l_.rec->Lines());
    } else {
      EXPECT_EQ(CountPrefix("upload id-root " + data + "/" + name), 0) << ::testing::PrintToString(l_.rec->Lines());
      fs::remove(data + "/" + name);  // room for the next
    }
  }
  l_.svc->Stop();
  EXPECT_EQ(CountPrefix("upload id-root " + data + "/taken.bin"), 1) << ::testing::PrintToString(l_.rec->Lines());
  EXPECT_EQ(CountPrefix("upload id-root " + data + "/refused.bin"), 0) << ::testing::PrintToString(l_.rec->Lines());
}

TEST_F(SmbdAudit, AWrongPasswordIsAnAccessFailureWithTheRawAccount) {
  EXPECT_NE(Client("ls", "not-the-password"), 0);
  l_.users->by_name.erase("root");  // unknown to the system: the raw account name is reported
  ASSERT_TRUE(RelayedUntil([&] { return CountPrefix("TavixDriveAccessFailedFileServiceV1 user=root ") == 1; }))
      << ::testing::PrintToString(l_.rec->Lines());
  EXPECT_EQ(CountPrefix("TavixDriveAccessFailedFileServiceV1 user=root protocol=SMB address=127.0.0.1 target=-"), 1);
}

TEST_F(SmbdAudit, ADeletionIsPermanentWithoutTheRecycleBin) {
  const std::string data = (kDrive / ".data").string();
  fs::create_directories(kDrive / ".data" / "old");
  std::ofstream(kDrive / ".data" / "old" / "a.txt") << "a";
  ASSERT_EQ(Client("deltree old"), 0) << last_output_;
  ASSERT_TRUE(RelayedUntil([&] { return Reported("delete id-root " + data + "/old (dir)") || Reported("delete id-root " + data + "/old"); }))
      << ::testing::PrintToString(l_.rec->Lines());
  EXPECT_TRUE(Reported("delete id-root " + data + "/old/a.txt"));
}

TEST_F(SmbdAudit, OnARecycleShareADeletedFolderIsOneMoveToTheTrash) {
  const std::string data = (kDrive / ".data").string();
  fs::create_directories(kDrive / ".data" / "photos");
  for (const char* f : {"a.jpg", "b.jpg", "c.jpg"}) std::ofstream(kDrive / ".data" / "photos" / f) << f;
  ASSERT_EQ(Client("deltree photos", std::getenv("TAVIX_ACL_SMB_ROOT"), "teamrb"), 0) << last_output_;
  for (const char* f : {"a.jpg", "b.jpg", "c.jpg"}) {
    EXPECT_TRUE(fs::exists(kDrive / ".trashcan" / "photos" / f)) << f << " is in the trash";
  }
  ASSERT_TRUE(RelayedUntil([&] { return CountPrefix("move ") + CountPrefix("delete ") > 0; }, std::chrono::seconds(60)))
      << ::testing::PrintToString(l_.rec->Lines());
  EXPECT_TRUE(Reported("move id-root " + data + "/photos -> " + (kDrive / ".trashcan" / "photos").string()))
      << ::testing::PrintToString(l_.rec->Lines());
  EXPECT_EQ(CountPrefix("move "), 1) << ::testing::PrintToString(l_.rec->Lines());
  EXPECT_EQ(CountPrefix("delete "), 0) << ::testing::PrintToString(l_.rec->Lines());
}

TEST_F(SmbdAudit, AnACLSetWithSmbcaclsIsAPermissionUpdateAndASyncNotice) {
  const std::string data = (kDrive / ".data").string();
  std::ofstream(kDrive / ".data" / "acl.txt") << "x";
  std::string out;
  ASSERT_EQ(Shell({"smbcacls", "-s", conf_, "//127.0.0.1/teamacl", "acl.txt", "-U",
                   std::string("root%") + std::getenv("TAVIX_ACL_SMB_ROOT"), "-a", "ACL:root:ALLOWED/0/FULL"},
                  &out),
            0)
      << out;
  ASSERT_TRUE(RelayedUntil([&] { return Reported("acl id-root " + data + "/acl.txt"); }, std::chrono::seconds(60)))
      << ::testing::PrintToString(l_.rec->Lines());
  std::lock_guard lock(l_.acl_mu);
  EXPECT_NE(std::find(l_.acl_notices.begin(), l_.acl_notices.end(), data + "/acl.txt"), l_.acl_notices.end());
}

}  // namespace
}  // namespace tavix::smbaudit
