// Helpers for the tests of the application and of the daemon: log lines, files,
// connection strings, a service-manager socket and child processes. A test that needs a
// port for a child keeps a pellix::testing::HeldPort until the child is gone.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "pellix/testing/spawn.h"

namespace brevane::application::testing {

// Starts args[0] with its arguments in `dir`, its standard output and error going to the
// files "stdout" and "stderr" there, with this process's environment or `env`: the
// child's pid, or why it could not start. The child ends with the thread that started it
// (pellix::testing::Spawn).
inline pellix::Result<pid_t> SpawnIn(const std::filesystem::path& dir, std::vector<std::string> args,
                     std::vector<std::string> env = {}) {
  return pellix::testing::Spawn(std::move(args), {.dir = dir.string(),
                                                  .out = (dir / "stdout").string(),
                                                  .err = (dir / "stderr").string(),
                                                  .env = std::move(env)});
}

inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The key=value pairs of a libpq connection string without quoting.
inline std::map<std::string, std::string> DsnPairs(const std::string& dsn) {
  std::map<std::string, std::string> out;
  std::istringstream in(dsn);
  for (std::string kv; in >> kv;) {
    auto eq = kv.find('=');
    if (eq != std::string::npos) out[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  return out;
}

// The configuration a daemon under test starts with: its logs in `dir`, the test
// database `dsn`, the first three built-in migrations, and the core service that tavsim's
// "tavcore.info" reported in `core`. Tests add the sections they need.
// host_root: the simulator's sandbox, under which the daemon reads and writes host paths.
inline boost::json::object DaemonConfig(const std::filesystem::path& dir, const std::string& dsn,
                                        const boost::json::object& core, std::string_view level = "info",
                                        std::string_view host_root = "/") {
  auto pg = DsnPairs(dsn);
  boost::json::object config{
      {"hostRoot", host_root},
      {"log", {{"level", level}, {"folder", (dir / "logs").string()}, {"errorLog", (dir / "logs" / "error.log").string()}}},
      {"manifest", {{"name", "tavix-drive"}, {"version", "0.1.0"}}},
      {"database",
       {{"dialect", "postgres"}, {"hostname", pg["host"]}, {"port", std::stoi(pg["port"])}, {"username", pg["user"]},
        {"password", ""}, {"db", pg["dbname"]}}},
      {"migration", {{"version", 3}}},
      // Where each pool keeps its encryption mode list, below its service directory.
      {"encryption", {{"migration", {{"listPath", ".encryption/mode_list.json"}}}}},
      // Each daemon's SMB audit socket lies in its own folder.
      {"sambaAudit", {{"socket", (dir / "samba-audit.sock").string()}}},
      // Daemons of parallel tests each listen for firmware hooks on a port of their own.
      {"firmwareHooks", {{"address", "127.0.0.1:0"}}},
      // The daily metrics stay in the test's folder.
      {"telemetry", {{"metrics", {{"daily", {{"path", (dir / "analytics").string()}}}}}}},
      // The daily reports and the file-type census are scheduled as on a console.
      {"analytics",
       {{"report", {{"collectInterval", "10s"}, {"schedule", "@daily"}}}, {"fileTypes", {{"schedule", "@daily"}}}}},
      {"tavcore",
       {{"host", core.at("host")},
        {"grpcAddress", core.at("grpcAddress")},
        {"retryInterval", "1s"},
        {"exchangeRoot", (dir / "exchange").string()}}},
  };
  // The simulator's own alarm manager and per-user alarm interface, never the console
  // defaults that another daemon on this machine may be serving.
  if (const auto* alarms = core.if_contains("alarmAddress")) config["tavcore"].as_object()["alarmAddress"] = *alarms;
  if (const auto* users = core.if_contains("alarmUserAddress"); users != nullptr && users->is_string()) {
    config["alarm"] = {{"userAPIAddress", "http://" + std::string(users->as_string()) + "/api"}};
  }
  return config;
}

// A unix datagram socket standing for the service manager. With `export_env` it is
// named in NOTIFY_SOCKET for this process (and removed from it at the end).
class NotifySocket {
 public:
  NotifySocket(std::filesystem::path path, bool export_env) : path_(std::move(path)), export_(export_env) {
    std::filesystem::remove(path_);
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    if (export_) ::setenv("NOTIFY_SOCKET", path_.c_str(), 1);
  }
  ~NotifySocket() {
    if (export_) ::unsetenv("NOTIFY_SOCKET");
    ::close(fd_);
    std::filesystem::remove(path_);
  }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  bool bound() const { return bound_; }
  const std::filesystem::path& path() const { return path_; }
  // The next datagram, waiting up to `timeout_ms` ("" when none came).
  std::string Next(int timeout_ms = 0) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) != 1) return {};
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
    return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
  }

 private:
  std::filesystem::path path_;
  bool export_;
  int fd_ = -1;
  bool bound_ = false;
};

// A topic log line "<time> [<level>] <topic> - <message>"; the time must be UTC RFC 3339
// with the fraction's trailing zeros dropped.

struct LogLine {
  std::string time, level, topic, message;
};

inline std::optional<LogLine> ParseLogLine(std::string_view l) {
  auto digits = [&](size_t pos, size_t n) {
    for (size_t i = pos; i < pos + n; ++i) {
      if (i >= l.size() || !std::isdigit(static_cast<unsigned char>(l[i]))) return false;
    }
    return true;
  };
  // 2024-05-01T10:20:30
  if (!digits(0, 4) || l.size() < 20 || l[4] != '-' || !digits(5, 2) || l[7] != '-' || !digits(8, 2) ||
      l[10] != 'T' || !digits(11, 2) || l[13] != ':' || !digits(14, 2) || l[16] != ':' || !digits(17, 2)) {
    return std::nullopt;
  }
  size_t pos = 19;
  if (l[pos] == '.') {
    size_t start = ++pos;
    while (pos < l.size() && std::isdigit(static_cast<unsigned char>(l[pos]))) ++pos;
    if (pos == start || pos - start > 9 || l[pos - 1] == '0') return std::nullopt;
  }
  if (l.substr(pos, 3) != "Z [") return std::nullopt;
  LogLine out;
  out.time = std::string(l.substr(0, pos + 1));
  auto close = l.find("] ", pos + 3);
  auto dash = l.find(" - ", close == std::string_view::npos ? pos : close);
  if (close == std::string_view::npos || dash == std::string_view::npos) return std::nullopt;
  out.level = std::string(l.substr(pos + 3, close - pos - 3));
  out.topic = std::string(l.substr(close + 2, dash - close - 2));
  out.message = std::string(l.substr(dash + 3));
  return out;
}

}  // namespace brevane::application::testing
