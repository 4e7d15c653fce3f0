/*
 * Runs nats-server as a child process on the loopback address and starts it again whenever it
 * exits on its own. StartNatsServer prepares the store directory and the token, then blocks until
 * a supervisor thread reports the port or a failure. That thread alone spawns, watches and ends
 * the child; it passes its first outcome to the caller under a mutex and condition variable. Stop
 * wakes it through an eventfd and joins it, so the child is gone when Stop returns.
 */
#include "pkg/tvstream/nats_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "pellix/fileio/fileio.h"
#include "pellix/process/process.h"
#include "pellix/thread/name.h"

namespace tavix::tvstream {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Used both for the child's own grace period and for the wait after SIGTERM in WaitChild.
constexpr auto kStopGrace = 10s;
constexpr auto kRestartPause = 1s;

pellix::Error Errno(std::string_view what, int err) { return pellix::Errorf("{}: {}", what, std::strerror(err)); }

// The token in <store>/nats.token, made (32 random bytes, hex) when absent. The file must be
// a regular file that only its owner can read.
pellix::Result<std::string> LoadToken(const fs::path& path) {
  // O_NOFOLLOW makes a symbolic link in place of the file an error. Only a missing file leads to a
  // new token; other failures are reported further down.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    std::array<unsigned char, 32> raw;
    if (::getrandom(raw.data(), raw.size(), 0) != static_cast<ssize_t>(raw.size())) return pellix::Fail(Errno("getrandom", errno));
    std::string token;
    for (unsigned char c : raw) token += fmt::format("{:02x}", c);
    // O_EXCL fails if another process created the file in the meantime, so an existing token is
    // not overwritten.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return pellix::Fail(Errno("create token file " + path.string(), errno));
    const bool ok = ::write(fd, token.data(), token.size()) == static_cast<ssize_t>(token.size()) && ::fsync(fd) == 0;
    // Saved before close, which may change errno.
    const int err = errno;
    ::close(fd);
    if (!ok) return pellix::Fail(Errno("write token file " + path.string(), err));
    return token;
  }
  if (fd < 0) return pellix::Fail(Errno("open token file " + path.string(), errno));
  struct stat st{};
  std::string token(256, '\0');
  // Mode and content both come from the open descriptor, so they describe the same file even if
  // the path is replaced meanwhile.
  const ssize_t n = ::fstat(fd, &st) == 0 ? ::read(fd, token.data(), token.size()) : -1;
  const int err = errno;
  ::close(fd);
  if (n < 0) return pellix::Fail(Errno("read token file " + path.string(), err));
  // The mask covers all group and other bits: 0600 passes, 0640 leaves 040 and is refused.
  if (!S_ISREG(st.st_mode) || (st.st_mode & 077) != 0) {
    return pellix::Failf("token file {} must be a regular file readable by its owner only", path.string());
  }
  // Cuts the buffer to the bytes read; trailing newlines and spaces then go too, so a file written
  // with an editor works. A token made above has 64 characters, but 16 hex digits are enough.
  token.resize(static_cast<std::size_t>(n));
  while (!token.empty() && (token.back() == '\n' || token.back() == ' ')) token.pop_back();
  if (token.size() < 16 || token.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
    return pellix::Failf("token file {} holds no valid token", path.string());
  }
  return token;
}

// Makes a quoted string for the server's configuration; quotes and backslashes get a backslash, so
// a path containing them stays one value.
std::string Quote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

class Server final : public NatsServer {
 public:
  Server(fs::path store, std::string token, pellix::logger::LoggerPtr logger)
      : store_(std::move(store)), run_dir_(store_ / "run"), token_(std::move(token)), log_(std::move(logger)) {}
  ~Server() override { Stop(); }

  pellix::Status Start(std::chrono::milliseconds ready_timeout) {
    // Nothing reads this eventfd, so once Stop has written to it, it stays readable and every
    // later poll sees the request.
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) return pellix::Fail(Errno("eventfd", errno));
    supervisor_ = std::jthread([this] {
      // An exception leaving a thread ends the whole process, so it is logged here. Setting
      // finished_ afterwards on each path spares Start from waiting out its timeout.
      try {
        Supervise();
      } catch (const std::exception& e) {
        log_->Error("nats-server supervisor stopped: {}", e.what());
      } catch (...) {
        log_->Error("nats-server supervisor stopped: unknown exception");
      }
      std::lock_guard lock(mu_);
      finished_ = true;
      cv_.notify_all();
    });
    pellix::thread::SetName(supervisor_, "nats-server");
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, ready_timeout, [&] { return port_ != 0 || finished_; })) {
      // The supervisor takes mu_ before it ends, so joining it with the lock held would deadlock.
      lock.unlock();
      Stop();
      return pellix::Failf("server not ready in {}", FormatWait(ready_timeout));
    }
    if (port_ == 0) {
      // The fallback covers a supervisor that ended by an exception and so left no error behind.
      const auto err = start_error_.value_or(pellix::Error("nats-server supervisor stopped"));
      lock.unlock();
      Stop();
      return pellix::Fail(err);
    }
    url_ = fmt::format("nats://127.0.0.1:{}", port_);
    return pellix::Ok();
  }

  const std::string& Url() const override { return url_; }
  const std::string& Token() const override { return token_; }

  void Stop() override {
    // Makes repeated calls harmless, such as the destructor's after Start has failed and already
    // stopped the thread.
    if (!supervisor_.joinable()) return;
    const std::uint64_t one = 1;
    if (::write(wake_fd_, &one, sizeof one) < 0) log_->Error("wake nats-server supervisor: {}", std::strerror(errno));
    supervisor_.join();
    ::close(wake_fd_);
  }

 private:
  // Whole seconds print as seconds, anything else in milliseconds: 5000ms gives 5s, 1500ms gives
  // 1500ms.
  static std::string FormatWait(std::chrono::milliseconds d) {
    return d % 1s == 0ms ? fmt::format("{}s", d / 1s) : fmt::format("{}ms", d.count());
  }

  // Starts the child, waits for it to end or for Stop, starts it again after an exit of
  // its own. The first start's outcome goes to Start through port_ / start_error_.
  void Supervise() {
    bool first = true;
    for (;;) {
      auto child = Spawn();
      if (!child) {
        log_->Error("start nats-server: {}", child.error());
        // Only the very first start may fail for good, because Start is waiting for its result.
        // Later failures are logged and tried again after the pause.
        if (first) {
          std::lock_guard lock(mu_);
          start_error_ = child.error();
          return;
        }
      } else {
        if (first) {
          // Needed once only, as restarts listen on the port found here. The lock is taken after
          // the wait, which leaves Start free to time out meanwhile.
          auto port = WaitPort(*child);
          std::lock_guard lock(mu_);
          if (!port) {
            start_error_ = port.error();
            return;  // the child is killed and reaped as it goes
          }
          port_ = *port;
          cv_.notify_all();
        }
        first = false;
        if (WaitChild(*child)) return;
      }
      // If the child exited just as Stop was called, WaitChild reports the exit, and this wait
      // returns at once because the eventfd is readable.
      if (first || Wait(kRestartPause)) return;
    }
  }

  // Starts nats-server on the configuration of this start.
  pellix::Result<pellix::process::Child> Spawn() {
    std::error_code ec;
    fs::create_directories(run_dir_, ec);
    if (ec) return pellix::Fail(Errno("create " + run_dir_.string(), ec.value()));
    // A server that was killed leaves its ports file behind.
    for (const auto& entry : fs::directory_iterator(run_dir_, ec)) {
      const std::string name = entry.path().filename().string();
      // Ports files are named by pid, so a leftover could give WaitPort an old port if the pid is
      // used again. The configuration and the log in this directory stay.
      if (name.starts_with("nats-server_") && name.ends_with(".ports")) fs::remove(entry.path(), ec);
    }
    std::ostringstream conf;
    // Port -1 lets nats-server choose a free one. The unlocked read of port_ is sound because only
    // this thread writes it.
    conf << "listen: " << Quote(fmt::format("127.0.0.1:{}", port_ == 0 ? -1 : port_)) << "\n"
         << "authorization { token: " << Quote(token_) << " }\n"
         << "jetstream { store_dir: " << Quote(store_.string()) << ", max_memory_store: 16MB }\n"
         << "ports_file_dir: " << Quote(run_dir_.string()) << "\n"
         << "log_file: " << Quote((run_dir_ / "nats-server.log").string()) << "\n"
         << "logfile_size_limit: 10MB\n";
    const fs::path conf_path = run_dir_ / "nats-server.conf";
    // Written whole to a temporary file and renamed, mode 0600 (it holds the token).
    PX_TRY(pellix::fileio::WriteFileAtomic(conf_path.string(), conf.str(), 0600));

    // The child ends with the thread that supervises it, and stays out of the terminal's
    // process group so that a Ctrl-C reaches the daemon only.
    PX_ASSIGN_OR_RETURN(pellix::process::Child child,
                        pellix::process::Child::Start({.name = "nats-server",
                                                       .args = {"-c", conf_path.string()},
                                                       .grace = std::chrono::duration_cast<std::chrono::milliseconds>(kStopGrace),
                                                       .end_with_starting_thread = true}));
    log_->Info("nats-server started, pid {}", child.pid());
    return child;
  }

  // Reads the client port from the child's ports file; fails when the child exits first.
  pellix::Result<int> WaitPort(pellix::process::Child& child) {
    const fs::path ports = run_dir_ / fmt::format("nats-server_{}.ports", child.pid());
    static const std::regex kUrl(R"(nats://127\.0\.0\.1:(\d+))");
    for (;;) {
      // Until the file exists and holds the URL, the text has no match and the loop goes on.
      std::ifstream in(ports);
      std::stringstream text;
      text << in.rdbuf();
      const std::string s = text.str();
      if (std::smatch m; std::regex_search(s, m, kUrl)) return std::stoi(m[1].str());
      std::array<pollfd, 2> fds{{{child.pidfd(), POLLIN, 0}, {wake_fd_, POLLIN, 0}}};
      // Looked at every millisecond: the daemon's start waits for the port.
      if (::poll(fds.data(), fds.size(), 1) > 0) {
        // A stop request is looked at first, so stopping is not reported as an exit of the server.
        if (fds[1].revents) return pellix::Fail(pellix::Error("stopped before nats-server was ready"));
        const auto status = child.TryWait();
        return pellix::Failf("nats-server exited before it was ready: status {}", status ? status->code : -1);
      }
    }
  }

  // Waits for the child to exit (true when Stop asked for it, after it is gone).
  bool WaitChild(pellix::process::Child& child) {
    std::array<pollfd, 2> fds{{{child.pidfd(), POLLIN, 0}, {wake_fd_, POLLIN, 0}}};
    // A signal handled by this thread interrupts poll and is no reason to stop waiting.
    while (::poll(fds.data(), fds.size(), -1) < 0 && errno == EINTR) {
    }
    // An exit is checked before the stop request; when both are ready, there is nothing left to
    // signal.
    if (fds[0].revents) {
      const auto status = child.TryWait();
      log_->Error("nats-server exited on its own (status {}), starting it again", status ? status->code : -1);
      return false;
    }
    child.Signal(SIGTERM);
    pollfd exited{child.pidfd(), POLLIN, 0};
    if (::poll(&exited, 1, static_cast<int>(std::chrono::milliseconds(kStopGrace).count())) <= 0) {
      log_->Error("nats-server did not stop within {}s, killing it", kStopGrace / 1s);
      child.Signal(SIGKILL);
    }
    // nats-server exits with status 1 after a clean shutdown on SIGTERM.
    child.Wait(pellix::Context::Background());
    log_->Info("nats-server stopped");
    return true;
  }

  // Pauses between restarts; true when Stop came first.
  bool Wait(std::chrono::milliseconds d) {
    pollfd fd{wake_fd_, POLLIN, 0};
    return ::poll(&fd, 1, static_cast<int>(d.count())) > 0;
  }

  const fs::path store_;
  const fs::path run_dir_;
  const std::string token_;
  const pellix::logger::LoggerPtr log_;
  int wake_fd_ = -1;
  // Set by Start before the server is handed out and unchanged afterwards, so Url needs no lock.
  std::string url_;
  // Guards port_, start_error_ and finished_ between the supervisor and Start.
  std::mutex mu_;
  std::condition_variable cv_;
  int port_ = 0;  // kept for restarts, so clients reconnect to the same address
  std::optional<pellix::Error> start_error_;
  bool finished_ = false;
  std::jthread supervisor_;
};

}  // namespace

pellix::Result<std::unique_ptr<NatsServer>> StartNatsServer(const std::string& store_dir,
                                                            pellix::logger::LoggerPtr logger,
                                                            std::chrono::milliseconds ready_timeout) {
  std::error_code ec;
  fs::create_directories(store_dir, ec);
  if (ec) return pellix::Fail(Errno("create store directory " + store_dir, ec.value()));
  // Applied to an existing directory as well, and before the token is written into it.
  if (::chmod(store_dir.c_str(), 0700) != 0) return pellix::Fail(Errno("chmod store directory " + store_dir, errno));
  PX_ASSIGN_OR_RETURN(std::string token, LoadToken(fs::path(store_dir) / "nats.token"));
  auto server = std::make_unique<Server>(store_dir, std::move(token), std::move(logger));
  // On failure the server is destroyed on return, and the caller gets only the error.
  PX_TRY(server->Start(ready_timeout));
  return std::unique_ptr<NatsServer>(std::move(server));
}

}  // namespace tavix::tvstream
