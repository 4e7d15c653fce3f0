// For end-to-end tests of remote backup: the daemon's section "remoteBackup" for a real
// rclone remote-control daemon of the test's own.
#pragma once

#include <filesystem>
#include <fstream>
#include <optional>

#include <boost/json.hpp>

#include "internal/remotebackup/testsupport_test.h"

namespace tavix::cmd::e2e {

// Sets `config["remoteBackup"]` for `rcd`, with the run logs in `logs` and the OAuth2 token
// key written into `dir`; without `with_login` the remote-control login is left out.
inline void AddRemoteBackupSection(boost::json::object& config, const remotebackup::testing::RcloneDaemon& rcd,
                                   const std::filesystem::path& dir, const std::filesystem::path& logs,
                                   bool with_login = true) {
  {
    std::ofstream(dir / "token.key") << "q6Zt0o2mM5kQm3YbNQ0m1gk1ZP9hC2yS8w4VdJr7xKQ=\n";
  }
  std::filesystem::create_directories(logs);
  boost::json::object rclone{{"socketAddress", rcd.address}, {"dialTimeout", "5s"}};
  if (with_login) {
    rclone["user"] = rcd.user;
    rclone["password"] = rcd.password;
  }
  config["remoteBackup"] = {
      {"rclone", rclone},
      {"oauth2", {{"tokenKey", (dir / "token.key").string()}}},
      {"syncTaskWorker", {{"parallelTasks", 2}, {"exportLogDir", logs.string()}, {"rcloneExecutable", "rclone"},
                          {"rcloneConfigFile", rcd.config_file}, {"statsInterval", "1s"}}},
  };
}

}  // namespace tavix::cmd::e2e
