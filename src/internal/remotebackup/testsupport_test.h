// Helpers of this package's tests: a real rclone remote-control daemon on a free
// loopback port with its own configuration file, and the folder attributes the group
// repair tests set and read.
#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "pellix/process/process.h"
#include "pellix/testing/eventually.h"
#include "pellix/testing/held_port.h"
#include "pellix/testing/immutable.h"
#include "pellix/testing/temp_dir.h"
#include "pkg/rclone/client.h"

namespace tavix::remotebackup::testing {

class RcloneDaemon {
 public:
  RcloneDaemon() {
    auto port = std::make_unique<pellix::testing::HeldPort>();
    address = "127.0.0.1:" + std::to_string(port->port());
    config_file = (dir_ / "rclone.conf").string();
    const std::string& addr = address;
    pellix::process::Command cmd{.name = "rclone",
                                 .args = {"rcd", "--rc-addr", addr, "--rc-user", "tester", "--rc-pass", kPassword, "--config",
                                          (dir_ / "rclone.conf").string(), "--cache-dir", (dir_ / "cache").string()}};
    cmd.grace = std::chrono::seconds(2);
    cmd.end_with_starting_thread = true;
    auto child = pellix::process::Child::Start(cmd);
    if (!child) throw std::runtime_error(child.error().message());
    child_ = std::make_unique<pellix::process::Child>(std::move(*child));
    client = *pkg::rclone::NewRcloneClient(
        {.address = addr, .user = "tester", .password = kPassword, .dial_timeout = std::chrono::seconds(2)});
    const auto ctx = pellix::Context::Background();
    // The port stays held until the daemon answers (it binds with SO_REUSEADDR), so no
    // other test's socket is given it meanwhile; a loaded machine may take a while.
    up = pellix::testing::Eventually([&] { return client->JobList(ctx).has_value(); }, std::chrono::seconds(90));
    port.reset();
  }

  std::shared_ptr<pkg::rclone::RcloneClient> client;
  bool up = false;
  // Where it listens, its login and its configuration file.
  std::string address;
  std::string user = "tester";
  std::string password = kPassword;
  std::string config_file;

 private:
  static constexpr const char* kPassword = "rb-test-pass";
  pellix::testing::TempDir dir_{"rb-rcd"};
  std::unique_ptr<pellix::process::Child> child_;
};

// A test suite over `Base` that shares one daemon among its tests, started before the
// first and stopped after the last.
template <typename Base>
class WithRcloneDaemon : public Base {
 protected:
  static void SetUpTestSuite() {
    Base::SetUpTestSuite();
    rcd_ = new RcloneDaemon();
  }
  static void TearDownTestSuite() {
    delete rcd_;
    rcd_ = nullptr;
    Base::TearDownTestSuite();
  }
  static inline RcloneDaemon* rcd_ = nullptr;
};

// Sets or clears the immutable flag, which makes changing the group fail even for root.
using pellix::testing::SetImmutable;

inline gid_t GroupOf(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_gid;
}

}  // namespace tavix::remotebackup::testing
