#include "internal/smbaudit/service.h"

#include <cerrno>
#include <cstring>
#include <limits>
#include <stop_token>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "internal/smbaudit/session.h"
#include "pellix/strconv/strconv.h"
#include "pellix/thread/name.h"

namespace tavix::smbaudit {

namespace {

std::string Seconds(pellix::clock::Duration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()) + "s";
}

std::string Errno(int err) { return std::strerror(err); }

}  // namespace

pellix::Status RequireRootPeer(int conn) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(conn, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return pellix::Failf("syscall conn: {}", Errno(errno));
  }
  if (addr.ss_family != AF_UNIX) return pellix::Failf("non-unix connection type family {}", addr.ss_family);
  ucred cred{};
  socklen_t cred_len = sizeof cred;
  if (::getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &cred, &cred_len) != 0) {
    return pellix::Failf("getsockopt SO_PEERCRED: {}", Errno(errno));
  }
  if (cred.uid != 0) return pellix::Failf("untrusted peer uid={} gid={} pid={}", cred.uid, cred.gid, cred.pid);
  return pellix::Ok();
}

Service::Service(Options options)
    : opt_((pellix::MustHave(options.Check()), std::move(options))),
      clock_(opt_.clock != nullptr ? *opt_.clock : pellix::clock::System()),
      cooldown_(kCooldownKeys, kCooldown, clock_),
      sessions_(kMaxSessions, kSessionTTL, clock_,
                [this](const std::string&, std::shared_ptr<Session>& s) { EndSession(s); }),
      sign_ins_(kMaxSessions, pellix::clock::Duration::max(), clock_) {
  if (!opt_.log) opt_.log = pellix::logger::Discard();
  if (!opt_.activities) opt_.activities = NewLoggingFileActivityClient(opt_.log);
  if (!opt_.access_events) opt_.access_events = NewLoggingAccessEventSink(opt_.log);
}

Service::~Service() { Stop(); }

void Service::SetACLChangeNotifier(std::function<void(const std::string& path)> fn) { acl_notify_ = std::move(fn); }

void Service::NoteSignIn(const std::string& account, const std::string& address) {
  if (account.empty() || address.empty()) return;
  (void)sign_ins_.Put(pellix::strconv::ToLower(account), address);
}

std::string Service::SignedInFrom(const std::string& account) {
  auto hit = sign_ins_.Get(pellix::strconv::ToLower(account));
  return hit ? hit->value : std::string();
}

void Service::Go(std::function<void()> fn) {
  {
    std::lock_guard lock(wg_mu_);
    ++wg_count_;
  }
  std::thread([this, fn = std::move(fn)]() mutable {
    pellix::thread::SetName(::pthread_self(), "smb-audit");
    fn();
    fn = nullptr;
    std::lock_guard lock(wg_mu_);
    if (--wg_count_ == 0) wg_cv_.notify_all();
  }).detach();
}

void Service::Start() {
  bool expected = false;
  if (!started_.compare_exchange_strong(expected, true)) {
    opt_.log->Warn("smb audit service already started");
    return;
  }
  auto [ctx, cancel] = pellix::WithCancel(pellix::Context::Background());
  cancel_ = cancel;
  {
    std::lock_guard lock(sessions_mu_);
    run_ctx_ = ctx;
  }
  Go([this, ctx] { Run(ctx); });
  Go([this, ctx] { DrainLoop(ctx); });
  sweeper_.Start({.name = "smb audit sessions", .period = opt_.session_sweep, .logger = opt_.log},
                 [this](const pellix::Context&) { ExpireSessions(); }, ctx);
  opt_.log->Info("smb audit service starting on {}", opt_.socket);
}

void Service::Stop() {
  bool expected = true;
  if (!started_.compare_exchange_strong(expected, false)) return;
  opt_.log->Info("stopping smb audit service");
  cancel_();
  {
    std::lock_guard lock(drain_mu_);
    drain_cv_.notify_all();
  }
  sweeper_.Stop();
  {
    std::unique_lock lock(wg_mu_);
    wg_cv_.wait(lock, [&] { return wg_count_ == 0; });
  }
  sessions_.Clear();
  {
    std::lock_guard lock(drain_mu_);
    ended_.clear();
    live_.clear();
  }
  (void)::unlink(opt_.socket.c_str());
  opt_.log->Info("smb audit service stopped");
}

void Service::Run(const pellix::Context& ctx) {
  auto delay = opt_.retry_initial;
  auto backoff = [&] {
    if (!clock_.Sleep(ctx, delay)) return false;
    delay = std::min(delay * 2, opt_.retry_max);
    return true;
  };
  while (!ctx.Done()) {
    if (::unlink(opt_.socket.c_str()) != 0 && errno != ENOENT) {
      opt_.log->Error("remove stale socket {} failed, retrying in {}: {}", opt_.socket, Seconds(delay), Errno(errno));
      if (!backoff()) return;
      continue;
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (opt_.socket.size() >= sizeof addr.sun_path) {
      opt_.log->Error("listen on {} failed, retrying in {}: {}", opt_.socket, Seconds(delay), "socket path too long");
      if (!backoff()) return;
      continue;
    }
    std::memcpy(addr.sun_path, opt_.socket.c_str(), opt_.socket.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
      const int err = errno;
      if (fd >= 0) ::close(fd);
      opt_.log->Error("listen on {} failed, retrying in {}: {}", opt_.socket, Seconds(delay), Errno(err));
      if (!backoff()) return;
      continue;
    }
    if (::chmod(opt_.socket.c_str(), 0666) != 0) {
      const int err = errno;
      ::close(fd);
      opt_.log->Error("chmod {} failed, retrying in {}: {}", opt_.socket, Seconds(delay), Errno(err));
      if (!backoff()) return;
      continue;
    }
    {
      // Shutting the listener down wakes a blocked accept.
      std::stop_callback close_on_cancel(ctx.token(), [fd] { ::shutdown(fd, SHUT_RDWR); });
      opt_.log->Info("smb audit service listening on {}", opt_.socket);
      ServeLoop(ctx, fd);
    }
    ::close(fd);
    delay = opt_.retry_initial;
  }
}

namespace {

// One connection of the reader: its descriptor and the part of a line read so far.
struct Conn {
  int fd = -1;
  std::string buf;
  std::size_t scanned = 0;  // bytes of buf known to hold no line feed
};

}  // namespace

void Service::ServeLoop(const pellix::Context& ctx, int listener) {
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    opt_.log->Error("smb audit reader: eventfd: {}", Errno(errno));
    return;
  }
  std::stop_callback wake_on_cancel(ctx.token(), [wake] {
    const std::uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  });
  (void)::fcntl(listener, F_SETFL, ::fcntl(listener, F_GETFL) | O_NONBLOCK);
  std::vector<Conn> conns;
  char chunk[64 * 1024];
  // Reads what a connection has now; false once it is done with (end, failure, a line
  // too long), its last partial line delivered at its end.
  auto read_some = [&](Conn& c) {
    auto deliver = [&](std::string_view line) {
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      ProcessLine(ctx, line);
    };
    // A few reads at most, so one busy writer cannot starve the others.
    for (int round = 0; round < 16; ++round) {
      const auto n = ::read(c.fd, chunk, sizeof chunk);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
        if (!ctx.Done()) opt_.log->Error("read from connection failed: {}", Errno(errno));
        return false;
      }
      if (n == 0) {
        if (!c.buf.empty()) deliver(c.buf);
        return false;
      }
      c.buf.append(chunk, static_cast<std::size_t>(n));
      std::size_t start = 0;
      for (;;) {
        const auto nl = c.buf.find('\n', c.scanned);
        if (nl == std::string::npos) break;
        if (nl - start + 1 > kMaxLineBytes) {
          opt_.log->Error("read from connection failed: {}", "line longer than 1048576 bytes");
          return false;
        }
        deliver(std::string_view(c.buf).substr(start, nl - start));
        start = nl + 1;
        c.scanned = start;
      }
      c.buf.erase(0, start);
      c.scanned = c.buf.size();
      if (c.buf.size() >= kMaxLineBytes) {
        opt_.log->Error("read from connection failed: {}", "line longer than 1048576 bytes");
        return false;
      }
    }
    return true;
  };
  std::vector<pollfd> fds;
  while (!ctx.Done()) {
    fds.assign({{listener, POLLIN, 0}, {wake, POLLIN, 0}});
    for (const auto& c : conns) fds.push_back({c.fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      opt_.log->Error("smb audit reader: poll: {}", Errno(errno));
      break;
    }
    if (ctx.Done()) break;
    for (std::size_t i = conns.size(); i-- > 0;) {
      if (fds[i + 2].revents == 0) continue;
      if (!read_some(conns[i])) {
        ::close(conns[i].fd);
        conns.erase(conns.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
    if ((fds[0].revents & (POLLIN | POLLERR | POLLHUP)) == 0) continue;
    for (;;) {
      const int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (conn < 0) {
        const int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK) break;
        if (ctx.Done() || err == EINVAL || err == EBADF) {
          for (const auto& c : conns) ::close(c.fd);
          ::close(wake);
          return;
        }
        if (err == EINTR || err == ECONNABORTED) continue;
        opt_.log->Error("accept connection failed: {}", Errno(err));
        if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
          // Out of descriptors: give the readers a moment instead of spinning.
          if (!ctx.SleepFor(std::chrono::milliseconds(100))) break;
        }
        break;
      }
      // The socket is open to everyone; only root's peers (smbd) are read.
      if (auto st = RequireRootPeer(conn); !st) {
        opt_.log->Warn("rejecting smb audit peer: {}", st.error().message());
        ::close(conn);
        continue;
      }
      if (conns.size() >= kMaxConnections) {
        opt_.log->Warn("rejecting smb audit peer: {} connections are read already", kMaxConnections);
        ::close(conn);
        continue;
      }
      conns.push_back({.fd = conn});
    }
  }
  for (const auto& c : conns) ::close(c.fd);
  ::close(wake);
}

void Service::EndSession(std::shared_ptr<Session> session) {
  std::lock_guard lock(drain_mu_);
  // A newer session of the same process id stays.
  if (auto it = live_.find(session->pid()); it != live_.end() && it->second.lock() == session) live_.erase(it);
  ended_.push_back(std::move(session));
  drain_cv_.notify_one();
}

void Service::DrainLoop(const pellix::Context& ctx) {
  auto next_tick = std::chrono::steady_clock::now() + EventBuffer::kTick;
  std::unique_lock lock(drain_mu_);
  for (;;) {
    drain_cv_.wait_until(lock, next_tick, [&] { return ctx.Done() || !ended_.empty(); });
    const bool done = ctx.Done();
    auto ended = std::exchange(ended_, {});
    std::vector<std::shared_ptr<Session>> all;
    if (done || std::chrono::steady_clock::now() >= next_tick) {
      for (auto it = live_.begin(); it != live_.end();) {
        if (auto s = it->second.lock()) {
          all.push_back(std::move(s));
          ++it;
        } else {
          it = live_.erase(it);
        }
      }
      next_tick = std::chrono::steady_clock::now() + EventBuffer::kTick;
    }
    // The sessions drain without the drainer's lock: sessions end under it.
    lock.unlock();
    for (const auto& s : ended) s->DrainAll();
    for (const auto& s : all) done ? s->DrainAll() : s->DrainAged();
    ended.clear();
    all.clear();
    lock.lock();
    if (done) return;
  }
}

void Service::ExpireSessions() {
  KeepWhileOpen();
  (void)sessions_.PurgeExpired();
}

void Service::KeepWhileOpen() {
  std::vector<std::shared_ptr<Session>> live;
  {
    std::lock_guard lock(drain_mu_);
    for (const auto& [pid, weak] : live_) {
      if (auto s = weak.lock()) live.push_back(std::move(s));
    }
  }
  for (const auto& s : live) {
    if (!s->HoldsOpenPuts()) continue;
    const auto pid = s->pid();
    if (pid <= 0 || pid > std::numeric_limits<pid_t>::max() ||
        (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM)) {
      continue;
    }
    std::lock_guard lock(sessions_mu_);
    sessions_.Put(std::to_string(pid), s);  // stamped now: its lifetime starts again
  }
}

void Service::ProcessLine(std::string_view line) {
  pellix::Context ctx = pellix::Context::Background();
  {
    std::lock_guard lock(sessions_mu_);
    ctx = run_ctx_;
  }
  if (!started_.load() || ctx.Done()) return;
  ProcessLine(ctx, line);
}

void Service::ProcessLine(const pellix::Context& ctx, std::string_view line) {
  auto envelope = DecodeEnvelope(line);
  if (!envelope) {
    opt_.log->Error("dropping malformed audit envelope: {}: {}", envelope.error().message(), line);
    return;
  }
  SessionFor(ctx, envelope->pid)->ProcessEnvelope(*envelope, line);
}

std::shared_ptr<Session> Service::SessionFor(const pellix::Context& ctx, std::int64_t pid) {
  const auto key = std::to_string(pid);
  std::lock_guard lock(sessions_mu_);
  if (auto hit = sessions_.Get(key)) {
    sessions_.Put(key, hit->value);  // restarts its lifetime
    return hit->value;
  }
  (void)ctx;
  auto session = std::make_shared<Session>(*this, pid);
  sessions_.Put(key, session);
  {
    std::lock_guard drain_lock(drain_mu_);
    live_[pid] = session;
  }
  return session;
}

pellix::Result<SambaUser> Service::LookupUserByUID(const std::string& uid) {
  if (!opt_.users) return pellix::Failf("lookup uid: no user directory");
  return opt_.users->LookupUserByUID(uid);
}

}  // namespace tavix::smbaudit
