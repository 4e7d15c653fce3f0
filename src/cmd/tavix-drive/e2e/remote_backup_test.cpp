// End to end: the daemon builds remote backup against a real rclone remote-control daemon
// and stops its worker in order; without the remote-control daemon's login remote backup
// stays off and the daemon still starts.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "cmd/tavix-drive/e2e/drives_fixture_test.h"
#include "internal/remotebackup/testsupport_test.h"
#include "pellix/testing/eventually.h"

namespace tavix::cmd {
namespace {

namespace fs = std::filesystem;
using brevane::application::testing::ReadFile;
using pellix::testing::Eventually;

class RemoteBackupE2E : public e2e::DrivesE2E {
 protected:
  RemoteBackupE2E() : DrivesE2E("e2e_remote_backup") {}

  // The written configuration with the section "remoteBackup" for the test's rclone daemon.
  void AddRemoteBackup(bool with_login = true) {
    ASSERT_TRUE(rcd_.up) << "rclone rcd did not answer";
    auto config = boost::json::parse(ReadFile(dir_ / "config.json")).as_object();
    {
      std::ofstream(dir_ / "token.key") << "q6Zt0o2mM5kQm3YbNQ0m1gk1ZP9hC2yS8w4VdJr7xKQ=\n";
    }
    fs::create_directories(dir_ / "rb-logs");
    boost::json::object rclone{{"socketAddress", rcd_.address}, {"dialTimeout", "5s"}};
    if (with_login) {
      rclone["user"] = rcd_.user;
      rclone["password"] = rcd_.password;
    }
    config["remoteBackup"] = {
        {"rclone", rclone},
        {"oauth2", {{"tokenKey", (dir_ / "token.key").string()}}},
        {"syncTaskWorker", {{"parallelTasks", 2}, {"exportLogDir", (dir_ / "rb-logs").string()}, {"rcloneExecutable", "rclone"},
                            {"rcloneConfigFile", rcd_.config_file}, {"statsInterval", "1s"}}},
    };
    WriteConfig(config);
  }

  remotebackup::testing::RcloneDaemon rcd_;
};

TEST_F(RemoteBackupE2E, TheEngineStartsWithTheDaemonAndItsWorkerStopsInOrder) {
  ASSERT_NO_FATAL_FAILURE(AddRemoteBackup());
  ASSERT_NO_FATAL_FAILURE(StartWithMonaAndUna("5f0c6a52-3c1e-4f5e-9a58-1b7d4c2e9f21"));
  StopDaemon();
  const std::string app = ReadFile(dir_ / "logs" / "app.log");
  EXPECT_NE(app.find("stopping remote backup worker..."), std::string::npos) << app;
  EXPECT_EQ(ReadFile(dir_ / "logs" / "remoteBackupTaskManager.log").find("remote backup is off"), std::string::npos);
}

TEST_F(RemoteBackupE2E, WithoutTheRemoteControlLoginRemoteBackupIsOff) {
  ASSERT_NO_FATAL_FAILURE(AddRemoteBackup(/*with_login=*/false));
  ASSERT_NO_FATAL_FAILURE(StartWithMonaAndUna("5f0c6a52-3c1e-4f5e-9a58-1b7d4c2e9f22"));
  EXPECT_TRUE(Eventually([&] {
    return ReadFile(dir_ / "logs" / "remoteBackupTaskManager.log").find("remote backup is off") != std::string::npos;
  }));
  StopDaemon();
  EXPECT_EQ(ReadFile(dir_ / "logs" / "app.log").find("stopping remote backup worker..."), std::string::npos);
}

}  // namespace
}  // namespace tavix::cmd
