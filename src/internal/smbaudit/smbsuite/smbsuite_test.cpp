// The listener against a real smbd: a share with the audit module on a shared drive's
// data folder, smbclient as the SMB client, and the server's debug log relayed onto the
// listener's socket the way tavsim's relay does.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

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
          "full_audit:success = connect disconnect create_file renameat unlinkat fset_nt_acl fchown\n"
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
