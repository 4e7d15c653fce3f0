#include "sim/smbaudit/module.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include <CLI/CLI.hpp>
#include <gtest/gtest.h>

#include "pellix/fileio/fileio.h"
#include "pellix/testing/eventually.h"
#include "pellix/testing/temp_dir.h"

namespace tavsim::smbaudit {
namespace {

using pellix::testing::Eventually;

// A stand-in of the daemon's audit socket: collects what every connection writes.
class Collector {
 public:
  explicit Collector(std::string path) : path_(std::move(path)) {}
  ~Collector() { Close(); }
  void Listen() {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd_, 8), 0);
    thread_ = std::thread([this] {
      for (int c; (c = ::accept(fd_, nullptr, nullptr)) >= 0;) {
        char buf[4096];
        for (ssize_t n; (n = ::read(c, buf, sizeof buf)) > 0;) {
          std::lock_guard lock(mu_);
          got_.append(buf, static_cast<std::size_t>(n));
        }
        ::close(c);
      }
    });
  }
  void Close() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  std::string Got() {
    std::lock_guard lock(mu_);
    return got_;
  }

 private:
  std::string path_;
  int fd_ = -1;
  std::thread thread_;
  std::mutex mu_;
  std::string got_;
};

void Append(const std::string& file, const std::string& text) {
  std::ofstream(file, std::ios::app | std::ios::binary) << text << std::flush;
}

// The log is followed as it grows: a record whose header and message are written apart
// is relayed whole, records written while the socket is not there yet arrive once it is,
// and each record arrives once.
TEST(Follow, TheRelayFollowsTheLogAcrossLooksAndWaitsForTheSocket) {
  pellix::testing::TempDir dir("follow");
  const std::string socket = (dir.path() / "audit.sock").string();
  const std::string log = (dir.path() / "log.smbd").string();
  core::Host host;
  Module m(host);
  CLI::App app;
  m.AddOptions(app);
  const std::vector<std::string> args = {"--smbaudit-follow", log, "--smbaudit-socket", socket};
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  app.parse(reversed);
  ASSERT_TRUE(m.Start());

  const std::string header = "[2026/12/19 18:23:43.024590,  1, pid=22] ../../source3/modules/vfs_full_audit.c:643(do_log)\n";
  Append(log, header + "  ann|127.0.0.1|pc|connect|ok|Team\n");
  Collector daemon(socket);
  ASSERT_NO_FATAL_FAILURE(daemon.Listen());
  const std::string first = R"({"ts":)";
  ASSERT_TRUE(Eventually([&] { return daemon.Got().find("ann|127.0.0.1|pc|connect|ok|Team") != std::string::npos; }))
      << daemon.Got();
  // The message comes after its header, and in two writes.
  Append(log, header);
  Append(log, "  ann|127.0.0.1|pc|create_file|ok|0x1|file|create|/d/a");
  Append(log, ".txt\n");
  ASSERT_TRUE(Eventually([&] { return daemon.Got().find("create|/d/a.txt\"") != std::string::npos; })) << daemon.Got();
  m.Stop();
  daemon.Close();
  const std::string got = daemon.Got();
  EXPECT_EQ(got.find("connect|ok|Team"), got.rfind("connect|ok|Team")) << "relayed once: " << got;
  EXPECT_NE(got.find(R"("pid":22)"), std::string::npos) << got;
  EXPECT_EQ(got.find("/d/a\""), std::string::npos) << "a half line is not a record: " << got;
  EXPECT_TRUE(got.starts_with(first)) << got;
}

// A relay started again goes on where the last one stopped: what was relayed before is
// not relayed again, what the log gained meanwhile is; a log made anew is read whole.
TEST(Follow, ARestartedRelayDoesNotRelayOldRecordsAgain) {
  pellix::testing::TempDir dir("follow-again");
  const std::string socket = (dir.path() / "audit.sock").string();
  const std::string log = (dir.path() / "log.smbd").string();
  const std::vector<std::string> args = {"--smbaudit-follow", log, "--smbaudit-socket", socket};
  const std::string header = "[2026/12/19 18:23:43.024590,  1, pid=22] ../../source3/modules/vfs_full_audit.c:643(do_log)\n";
  Collector daemon(socket);
  ASSERT_NO_FATAL_FAILURE(daemon.Listen());
  auto run = [&](const std::function<void()>& meanwhile, const std::string& until) {
    core::Host host;
    Module m(host);
    CLI::App app;
    m.AddOptions(app);
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    app.parse(reversed);
    ASSERT_TRUE(m.Start());
    meanwhile();
    ASSERT_TRUE(Eventually([&] { return daemon.Got().find(until) != std::string::npos; })) << daemon.Got();
    // The mark is written once what was read is relayed.
    ASSERT_TRUE(Eventually([&] {
      auto text = pellix::fileio::ReadFile(log + ".relayed");
      auto size = std::filesystem::file_size(log);
      return text && text->find(" " + std::to_string(size) + "\n") != std::string::npos;
    }));
    m.Stop();
  };
  Append(log, header + "  ann|127.0.0.1|pc|connect|ok|Team\n");
  ASSERT_NO_FATAL_FAILURE(run([] {}, "connect|ok|Team"));
  Append(log, header + "  ann|127.0.0.1|pc|create_file|ok|0x1|file|create|/d/late.txt\n");
  ASSERT_NO_FATAL_FAILURE(run([] {}, "/d/late.txt"));
  ASSERT_NO_FATAL_FAILURE(run([&] { Append(log, header + "  ann|127.0.0.1|pc|disconnect|ok|Team\n"); }, "disconnect|ok"));
  std::string got = daemon.Got();
  for (const char* record : {"|connect|ok|Team", "/d/late.txt", "disconnect|ok|Team"}) {
    EXPECT_EQ(got.find(record), got.rfind(record)) << "relayed once: " << record << "\n" << got;
  }
  // A new log (the old one removed and written anew) is another file: read from its start.
  std::filesystem::remove(log);
  Append(log, header + "  bob|127.0.0.1|pc|connect|ok|Team\n");
  ASSERT_NO_FATAL_FAILURE(run([] {}, "bob|127.0.0.1"));
  daemon.Close();
}

}  // namespace
}  // namespace tavsim::smbaudit
