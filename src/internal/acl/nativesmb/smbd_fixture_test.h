// A private smbd for the tests of the SMB2 client: its own folder (configuration, tdbsam,
// locks, the share "data" with acl_xattr), a loopback port held for it, root as its one user.
//
//   SmbdFixture smbd({.signing = "mandatory"});
//   auto conn = nativesmb::Conn::Dial(ctx, smbd.Dial());
#pragma once

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/acl/nativesmb/conn.h"
#include "pellix/context.h"
#include "pellix/process/process.h"
#include "pellix/testing/eventually.h"
#include "pellix/testing/held_port.h"
#include "pellix/testing/temp_dir.h"

namespace tavix::acl::nativesmb::testing {

inline constexpr const char* kPassword = "Tavix-Test-Pass1";

struct SmbdOptions {
  std::string signing = "default";
  std::string max_protocol = "SMB3_11";
};

// A socket bound to a free loopback port, listening when `listen` is set; the port is
// written to `port`.
inline int LoopbackSocket(std::uint16_t& port, bool listen) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  if (listen) {
    EXPECT_EQ(::listen(fd, 4), 0);
  }
  socklen_t len = sizeof a;
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  port = ntohs(a.sin_port);
  return fd;
}

class SmbdFixture {
 public:
  explicit SmbdFixture(SmbdOptions opts = {}) : dir_("nativesmb") {
    const auto s = dir_.path();
    for (const char* sub : {"private", "lock", "state", "cache", "pid", "ncalrpc", "data"}) {
      std::filesystem::create_directories(s / sub);
    }
    port_ = held_.port();
    conf_ = (s / "smb.conf").string();
    std::ofstream(conf_) << fmt::format(
        "[global]\n"
        "workgroup = TAVTEST\nnetbios name = TAVTESTSRV\n"
        "interfaces = 127.0.0.1\nbind interfaces only = yes\nsmb ports = {1}\ndisable netbios = yes\n"
        "passdb backend = tdbsam:{0}/private/passdb.tdb\nprivate dir = {0}/private\nlock directory = {0}/lock\n"
        "state directory = {0}/state\ncache directory = {0}/cache\npid directory = {0}/pid\n"
        "ncalrpc dir = {0}/ncalrpc\nlog file = {0}/log.%m\nlog level = 1\n"
        "load printers = no\nprinting = bsd\nprintcap name = /dev/null\nmap to guest = never\n"
        "server signing = {2}\nserver max protocol = {3}\n"
        "[data]\npath = {0}/data\nread only = no\nvfs objects = acl_xattr\n",
        s.string(), port_, opts.signing, opts.max_protocol);
    auto ctx = pellix::Context::Background();
    pellix::process::Command add{.name = "smbpasswd", .args = {"-c", conf_, "-s", "-a", "root"}};
    add.input = fmt::format("{0}\n{0}\n", kPassword);
    auto added = pellix::process::RunCombined(ctx, add);
    if (!added) {
      ADD_FAILURE() << "smbpasswd: " << added.error().message();
      return;
    }
    auto child = pellix::process::Child::Start(
        {.name = "smbd",
         .args = {"--foreground", "--no-process-group", "-s", conf_},
         .search_dirs = {"/usr/sbin", "/usr/bin"},
         .end_with_starting_thread = true});
    if (!child) {
      ADD_FAILURE() << "smbd: " << child.error().message();
      return;
    }
    // smbd ends with the test program even when the program dies without its teardown.
    // The child already leads a process group of its own (so smbd may not make a session),
    // and a stop signalled to that group reaches smbd's workers and nothing else.
    child_.emplace(std::move(*child));
    const bool up = pellix::testing::Eventually([&] {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port_);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      ::close(fd);
      return ok || child_->TryWait().has_value();
    }, std::chrono::seconds(120));
    if (!up) {
      std::ifstream log(s / "log.smbd");
      std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
      auto ended = child_->TryWait();
      ADD_FAILURE() << "smbd did not listen on port " << port_ << (ended ? " (" + ended->String() + ")" : "") << ": "
                    << text;
    }
  }

  ~SmbdFixture() {
    if (child_) {
      child_->Signal(SIGTERM);
      // Past the deadline the wait kills the group and reaps it.
      auto [ctx, cancel] = pellix::WithTimeout(pellix::Context::Background(), std::chrono::seconds(30));
      (void)child_->Wait(ctx);
    }
  }

  DialOptions Dial(std::string password = kPassword) const {
    return DialOptions{.host = "127.0.0.1", .port = port_, .creds = {.user = "root", .password = std::move(password)}};
  }
  std::filesystem::path data() const { return dir_.path() / "data"; }
  const std::string& conf() const { return conf_; }

 private:
  pellix::testing::TempDir dir_;
  // Held from before smbd starts until it is stopped: smbd binds it with SO_REUSEADDR,
  // and no other test is given it meanwhile.
  pellix::testing::HeldPort held_;
  std::uint16_t port_ = 0;
  std::string conf_;
  std::optional<pellix::process::Child> child_;
};

}  // namespace tavix::acl::nativesmb::testing
