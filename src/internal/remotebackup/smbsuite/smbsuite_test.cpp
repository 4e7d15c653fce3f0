// The SMB and peer-console destination manager against a real smbd and a real rclone
// rcd: remotes as rclone stores them, listings and moves on the server, the checks
// before a run, the rebuilding after a configuration restore, and the peer's paths.
// The peer console is a stand-in that hands out a credential for this smbd; its first
// address (127.0.0.2) has no server behind it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "internal/remotebackup/destination.h"
#include "internal/remotebackup/dir_operator.h"
#include "internal/remotebackup/errors.h"
#include "internal/remotebackup/knav_fakes_test.h"
#include "internal/remotebackup/remote_config.h"
#include "internal/remotebackup/smb_server.h"
#include "internal/remotebackup/testing/quiet_options.h"
#include "internal/remotebackup/testsupport_test.h"
#include "pellix/process/process.h"
#include "pkg/rclone/config.h"
#include "pkg/tvorm/codec.h"

namespace tavix::remotebackup {
namespace {

namespace fs = std::filesystem;
using pellix::Context;

std::string Run(std::vector<std::string> argv) {
  pellix::process::Command cmd{.name = argv.front(), .args = {argv.begin() + 1, argv.end()}};
  auto out = pellix::process::RunCombined(Context::Background(), cmd);
  EXPECT_TRUE(out) << argv.front() << ": " << (out ? "" : out.error().message());
  return out ? *out : std::string();
}

// The shares of the suite's smbd: "backup" (a plain server's share), "root" (the
// shadow account's own share on a peer) and "tavix-drive-backup-only" (the legacy
// account's view of personal drives), each a folder of the suite.
class Shares {
 public:
  static Shares& Get() {
    static Shares* s = new Shares();
    return *s;
  }
  bool ready = false;
  fs::path backup, shadow, magic;
  std::string password;

 private:
  Shares() {
    const char* conf = std::getenv("TAVIX_ACL_SMB_CONF");
    const char* root = std::getenv("TAVIX_ACL_SMB_ROOT");
    if (conf == nullptr || root == nullptr) return;
    password = root;
    const fs::path dir = fs::path(conf).parent_path();
    backup = dir / "rb-backup";
    shadow = dir / "rb-shadow";
    magic = dir / "rb-magic";
    for (const auto& d : {backup, shadow, magic}) fs::create_directories(d);
    std::ofstream(dir / "shares.conf", std::ios::app) << "[backup]\n  path = " << backup.string() << "\n  read only = no\n"
                                                      << "[root]\n  path = " << shadow.string() << "\n  read only = no\n"
                                                      << "[tavix-drive-backup-only]\n  path = " << magic.string()
                                                      << "\n  read only = no\n";
    Run({"smbcontrol", "--configfile=" + std::string(conf), "smbd", "reload-config"});
    ready = true;
  }
};

class SMBDestinationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("TAVIX_ACL_SMB_CONF") == nullptr) GTEST_SKIP() << "runs under scripts/acl-smbd-suite";
    ASSERT_TRUE(Shares::Get().ready);
    ASSERT_TRUE(rcd_.up);
    shares_ = &Shares::Get();
    for (const auto& d : {shares_->backup, shares_->shadow, shares_->magic}) {
      for (const auto& e : fs::directory_iterator(d)) fs::remove_all(e.path());
    }
    comm_->cred = DriveMagicSMBCredential{
        .network_interfaces = {{"10 GbE", "10 GbE", "127.0.0.2"}, {"GbE", "GbE", "127.0.0.1"}},
        .port = 445, .user = "root", .password = shares_->password, .is_shadow_user = true};
    mgr_ = NewSMBServerManager({.rclone = rcd_.client,
                                .knav = comm_,
                                .settings = {.connection_timeout = std::chrono::seconds(60),
                                             .rclone_operation_timeout = std::chrono::seconds(30),
                                             .transfers = 3,
                                             .multi_thread_streams = 2,
                                             .list_low_level_retries = 1}});
  }
  SMBServerConfig Server(std::string name) const {
    return SMBServerConfig{.name = std::move(name), .host = "127.0.0.1", .user = "root", .pass = shares_->password, .port = 445};
  }
  static std::vector<std::string> Paths(const std::vector<DirEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.path + "|" + e.name);
    std::sort(out.begin(), out.end());
    return out;
  }
  RemoteBackupTask KNAVTask() const {
    RemoteBackupTask task;
    task.id = tvorm::NewUuid();
    task.remote.type = "knav";
    task.remote.tavix_device_id = "peer-1";
    task.remote.id = TaskRemoteName(task.id);
    task.created_by.sso_id = "sso-1";
    return task;
  }
  pkg::rclone::RawConfig Stored(std::string_view name) {
    auto raw = rcd_.client->GetConfig(Context::Background(), name);
    EXPECT_TRUE(raw) << raw.error().message();
    return raw ? *raw : pkg::rclone::RawConfig{};
  }

  testing::RcloneDaemon rcd_;
  Shares* shares_ = nullptr;
  std::shared_ptr<testing::FakeComm> comm_ = std::make_shared<testing::FakeComm>();
  std::shared_ptr<SMBServerManager> mgr_;
  const Context ctx_ = Context::Background();
};

TEST_F(SMBDestinationTest, APlainOrObscuredPasswordIsStoredObscuredAndLogsOn) {
  fs::create_directories(shares_->backup / "Docs" / "2024");
  fs::create_directories(shares_->backup / "Media");
  std::ofstream(shares_->backup / "file.txt") << "x";
  ASSERT_TRUE(mgr_->CreateConfig(ctx_, Server("plain")));
  auto plain = mgr_->GetConfig(ctx_, "plain");
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_TRUE(plain->pass_obscured);
  EXPECT_NE(plain->pass, shares_->password);
  EXPECT_EQ(plain->port, 445);
  auto listed = mgr_->ListDir(ctx_, "plain", "backup");
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_EQ(Paths(*listed), (std::vector<std::string>{"backup/Docs|Docs", "backup/Media|Media"}));
  // The obscured form given back is taken as it is.
  auto copy = *plain;
  copy.name = "copy";
  ASSERT_TRUE(mgr_->CreateConfig(ctx_, copy));
  auto again = mgr_->ListDir(ctx_, "copy", "backup/Docs");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(Paths(*again), (std::vector<std::string>{"backup/Docs/2024|2024"}));
  // A wrong password is the server's refusal of the logon.
  auto wrong = Server("wrong");
  wrong.pass = "not-the-password";
  ASSERT_TRUE(mgr_->CreateConfig(ctx_, wrong));
  auto refused = mgr_->ListDir(ctx_, "wrong", "backup");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(pellix::Is(refused.error(), kErrLogonInvalid)) << refused.error().message();
}

TEST_F(SMBDestinationTest, TheStoredParametersFollowTheConfig) {
  auto peer = Server("peer");
  peer.tavix_device_id = "peer-1";
  peer.remote_username = "alice";
  peer.remote_user_id = tvorm::NewUuid();
  peer.root_path = "Family";
  peer.port = 1445;
  ASSERT_TRUE(mgr_->CreateConfig(ctx_, peer));
  auto raw = Stored("peer");
  EXPECT_EQ(raw.at("type"), "smb");
  EXPECT_EQ(raw.at("port"), "1445");
  EXPECT_EQ(raw.at("__tavix-drive_tavix-device-id"), "peer-1");
  EXPECT_EQ(raw.at("__tavix-drive_remote-username"), "alice");
  EXPECT_EQ(raw.at("__tavix-drive_remote-user-id"), boost::json::value(tvorm::ToString(peer.remote_user_id)));
  EXPECT_EQ(raw.at("__tavix-drive_root_path"), "Family");
  EXPECT_FALSE(raw.contains("__tavix-drive_shadow_user")) << "a create writes it only when true";
  auto back = mgr_->GetConfig(ctx_, "peer");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->tavix_device_id, "peer-1");
  EXPECT_EQ(back->remote_user_id, peer.remote_user_id);
  EXPECT_EQ(back->port, 1445);
  EXPECT_FALSE(back->is_shadow_user);
  EXPECT_EQ(back->ServerType(), "knav");

  peer.is_shadow_user = false;
  peer.host = "127.0.0.9";
  ASSERT_TRUE(mgr_->UpdateConfig(ctx_, peer));
  raw = Stored("peer");
  EXPECT_EQ(raw.at("__tavix-drive_shadow_user"), "false");
  EXPECT_EQ(raw.at("host"), "127.0.0.9");
  peer.is_shadow_user = true;
  ASSERT_TRUE(mgr_->UpdateConfig(ctx_, peer));
  EXPECT_TRUE(mgr_->GetConfig(ctx_, "peer")->is_shadow_user);

  // A remote without a port reads as 445; one of another kind is refused.
  ASSERT_TRUE(rcd_.client->CreateConfig(ctx_, "bare", pkg::rclone::RawConfig{{"type", "smb"}, {"host", "h"}, {"user", "u"}},
                                        {pkg::rclone::WithCreateConfigNoObscure()}));
  EXPECT_EQ(mgr_->GetConfig(ctx_, "bare")->port, 445);
  ASSERT_TRUE(rcd_.client->CreateConfig(ctx_, "disk", pkg::rclone::RawConfig{{"type", "local"}}));
  auto disk = mgr_->GetConfig(ctx_, "disk");
  ASSERT_FALSE(disk);
  EXPECT_TRUE(pellix::Is(disk.error(), pkg::rclone::ErrNotSMBType));
  ASSERT_TRUE(mgr_->DeleteConfig(ctx_, "disk"));
  EXPECT_FALSE(mgr_->GetConfig(ctx_, "disk"));
}

TEST_F(SMBDestinationTest, AServerWithoutAStoredRemoteIsListedAndFoldersMove) {
  fs::create_directories(shares_->backup / "Old" / "inner");
  std::ofstream(shares_->backup / "Old" / "inner" / "a.txt") << "a";
  auto listed = mgr_->ListDirWithOverwriteRemote(ctx_, Server(""), "backup");
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_EQ(Paths(*listed), (std::vector<std::string>{"backup/Old|Old"}));
  auto unreachable = Server("");
  unreachable.host = "127.0.0.2";
  EXPECT_FALSE(mgr_->ListDirWithOverwriteRemote(ctx_, unreachable, "backup"));

  ASSERT_TRUE(mgr_->CreateConfig(ctx_, Server("mover")));
  auto moved = mgr_->MoveDir(ctx_, "mover", "backup/Old", "backup/New");
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_TRUE(fs::exists(shares_->backup / "New" / "inner" / "a.txt"));
  EXPECT_FALSE(fs::exists(shares_->backup / "Old"));
}

TEST_F(SMBDestinationTest, APlainServerRunNeedsAPasswordAndGetsTheTransferSettings) {
  RemoteBackupTask task;
  task.id = tvorm::NewUuid();
  task.remote = {.type = "smb", .ip = "127.0.0.1", .port = 0, .username = "root"};
  const std::string name = TaskRemoteName(task.id);
  EXPECT_FALSE(mgr_->RemoteHasPassword(ctx_, task)) << "no remote at all";
  ASSERT_TRUE(mgr_->RecreatePasswordlessConfig(ctx_, task));
  auto placeholder = mgr_->GetConfig(ctx_, name);
  ASSERT_TRUE(placeholder);
  EXPECT_EQ(placeholder->port, 445);
  EXPECT_EQ(placeholder->host, "127.0.0.1");
  EXPECT_TRUE(placeholder->pass.empty());
  EXPECT_FALSE(mgr_->RemoteHasPassword(ctx_, task));

  ExecuteSyncParameters params{.task = task, .remote_name = name, .destination = "backup/Task"};
  auto refused = mgr_->PreSync(ctx_, params);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(pellix::Is(refused.error(), kErrNeedReauth));
  EXPECT_EQ(refused.error().message(),
            "smb task " + tvorm::ToString(task.id) + " remote has no password (needs re-auth): re-authentication required");

  auto config = Server(name);
  ASSERT_TRUE(mgr_->UpdateConfig(ctx_, config));
  EXPECT_TRUE(mgr_->RemoteHasPassword(ctx_, task));
  ASSERT_TRUE(mgr_->PreSync(ctx_, params));
  EXPECT_EQ(params.transfers, 3);
  EXPECT_EQ(params.multi_thread_streams, 2);
  EXPECT_EQ(params.destination, "backup/Task");
}

TEST_F(SMBDestinationTest, APeerRunRefreshesTheCredentialAndMapsThePersonalDrive) {
  fs::create_directories(shares_->shadow / "Docs");
  auto task = KNAVTask();
  // The remote as a restore left it: no password.
  ASSERT_TRUE(mgr_->RecreatePasswordlessConfig(ctx_, task));
  EXPECT_EQ(mgr_->GetConfig(ctx_, task.remote.id)->ServerType(), "knav");

  ExecuteSyncParameters params{.task = task, .remote_name = task.remote.id, .destination = "Personal-Drive/Docs"};
  ASSERT_TRUE(mgr_->PreSync(ctx_, params));
  EXPECT_EQ(params.destination, "root/Docs");
  EXPECT_EQ(params.transfers, 3);
  EXPECT_EQ(comm_->last_sso, "sso-1");
  auto fresh = mgr_->GetConfig(ctx_, task.remote.id);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->host, "127.0.0.1") << "the address that answered";
  EXPECT_FALSE(fresh->pass.empty());
  EXPECT_TRUE(fresh->is_shadow_user);
  auto listed = mgr_->ListDir(ctx_, task.remote.id, "Personal-Drive");
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_EQ(Paths(*listed), (std::vector<std::string>{"Personal-Drive/Docs|Docs"}));

  // The peer away: the stored credential serves, and the path is still mapped.
  comm_->refusal = {"peer offline", "E_INTERNAL"};
  params.destination = "Personal-Drive/Docs";
  ASSERT_TRUE(mgr_->PreSync(ctx_, params));
  EXPECT_EQ(params.destination, "root/Docs");
  EXPECT_FALSE(mgr_->RecreateKNAVConfig(ctx_, task));
}

TEST_F(SMBDestinationTest, ALegacyPeerCredentialReachesPersonalDrivesByUserName) {
  fs::create_directories(shares_->magic / "alice" / ".data" / "Photos");
  fs::create_directories(shares_->backup / "Shared");
  comm_->cred.is_shadow_user = false;
  comm_->cred.remote_username = "alice";
  comm_->cred.remote_user_id = tvorm::NewUuid();
  auto task = KNAVTask();
  ASSERT_TRUE(mgr_->RecreateKNAVConfig(ctx_, task));
  auto stored = mgr_->GetConfig(ctx_, task.remote.id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->remote_username, "alice");
  EXPECT_EQ(stored->remote_user_id, comm_->cred.remote_user_id);
  auto listed = mgr_->ListDir(ctx_, task.remote.id, "Personal-Drive");
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_EQ(Paths(*listed), (std::vector<std::string>{"Personal-Drive/Photos|Photos"}));

  // Without the user's name only shared drives can be reached.
  comm_->cred.remote_username.clear();
  ASSERT_TRUE(mgr_->RecreateKNAVConfig(ctx_, task));
  auto personal = mgr_->ListDir(ctx_, task.remote.id, "Personal-Drive");
  ASSERT_FALSE(personal);
  EXPECT_TRUE(pellix::Is(personal.error(), kErrPersonalDriveUnavailable));
  ExecuteSyncParameters params{.task = task, .remote_name = task.remote.id, .destination = "Personal-Drive/Photos"};
  EXPECT_TRUE(pellix::Is(mgr_->PreSync(ctx_, params).error(), kErrPersonalDriveUnavailable));
  auto shared = mgr_->ListDir(ctx_, task.remote.id, "backup");
  ASSERT_TRUE(shared) << shared.error().message();
  EXPECT_EQ(Paths(*shared), (std::vector<std::string>{"backup/Shared|Shared"}));
}

TEST_F(SMBDestinationTest, TheDirectoryListerFindsThePeersReachableAddress) {
  auto lister = NewDirOperator({.detector = NewRemoteTypeDetector(rcd_.client),
                                .smb = mgr_,
                                .local = rbtest::QuietLocalServerManager({.rclone = rcd_.client}),
                                .oauth2 = std::make_shared<OAuth2ServerManagerProvider>(),
                                .s3 = std::make_shared<S3Provider>()});
  auto got = TryConnectKNAVSMB(ctx_, *comm_, *lister, "peer-1", "sso-1");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->host, "127.0.0.1");
  EXPECT_EQ(got->user, "root");
  EXPECT_EQ(got->pass, shares_->password);
  EXPECT_FALSE(got->pass_obscured);
  EXPECT_EQ(got->tavix_device_id, "peer-1");
  EXPECT_TRUE(got->name.empty());
  // A credential the server refuses fails at every address; the last failure is told.
  comm_->cred.password = "not-the-password";
  auto refused = TryConnectKNAVSMB(ctx_, *comm_, *lister, "peer-1", "sso-1");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("connect: ")) << refused.error().message();
}

}  // namespace
}  // namespace tavix::remotebackup
