#include "internal/smbaudit/service.h"

#include <cerrno>
#include <cstring>
#include <stop_token>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "internal/smbaudit/session.h"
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
    : opt_(std::move(options)),
      clock_(opt_.clock != nullptr ? *opt_.clock : pellix::clock::System()),
      cooldown_(kCooldownKeys, kCooldown, clock_),
      sessions_(kMaxSessions, kSessionTTL, clock_,
                [](const std::string&, std::shared_ptr<Session>& s) { s->Cancel(); }) {
  if (!opt_.log) opt_.log = pellix::logger::Discard();
  if (!opt_.activities) opt_.activities = NewLoggingFileActivityClient(opt_.log);
  if (!opt_.access_events) opt_.access_events = NewLoggingAccessEventSink(opt_.log);
}

Service::~Service() { Stop(); }

void Service::SetACLChangeNotifier(std::function<void(const std::string& path)> fn) { acl_notify_ = std::move(fn); }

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
  sweeper_.Start({.name = "smb audit sessions", .period = opt_.session_sweep, .logger = opt_.log},
                 [this](const pellix::Context&) { (void)sessions_.PurgeExpired(); }, ctx);
  opt_.log->Info("smb audit service starting on {}", opt_.socket);
}

void Service::Stop() {
  bool expected = true;
  if (!started_.compare_exchange_strong(expected, false)) return;
  opt_.log->Info("stopping smb audit service");
  cancel_();
  sweeper_.Stop();
  {
    std::unique_lock lock(wg_mu_);
    wg_cv_.wait(lock, [&] { return wg_count_ == 0; });
  }
  sessions_.Clear();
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
      AcceptLoop(ctx, fd);
    }
    ::close(fd);
    delay = opt_.retry_initial;
  }
}

void Service::AcceptLoop(const pellix::Context& ctx, int listener) {
  for (;;) {
    int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      const int err = errno;
      if (ctx.Done() || err == EINVAL || err == EBADF) return;
      if (err == EINTR || err == ECONNABORTED) continue;
      opt_.log->Error("accept connection failed: {}", Errno(err));
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        // Out of descriptors: give the readers a moment instead of spinning.
        if (!ctx.SleepFor(std::chrono::milliseconds(100))) return;
      }
      continue;
    }
    // The socket is open to everyone; only root's peers (smbd) get a reader, so other
    // users' connections cost no thread.
    if (auto st = RequireRootPeer(conn); !st) {
      opt_.log->Warn("rejecting smb audit peer: {}", st.error().message());
      ::close(conn);
      continue;
    }
    Go([this, ctx, conn] { HandleConn(ctx, conn); });
  }
}

void Service::HandleConn(const pellix::Context& ctx, int conn) {
  ReadAuditStream(ctx, conn);
  ::close(conn);
}

void Service::ReadAuditStream(const pellix::Context& ctx, int conn) {
  std::stop_callback close_on_cancel(ctx.token(), [conn] { ::shutdown(conn, SHUT_RDWR); });
  std::string buf;
  buf.reserve(64 * 1024);
  char chunk[64 * 1024];
  std::size_t scanned = 0;  // bytes of buf known to hold no line feed
  auto deliver = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    ProcessLine(ctx, line);
  };
  for (;;) {
    const auto n = ::read(conn, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (!ctx.Done()) opt_.log->Error("read from connection failed: {}", Errno(errno));
      return;
    }
    if (n == 0) {
      if (!buf.empty()) deliver(buf);
      return;
    }
    buf.append(chunk, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (;;) {
      const auto nl = buf.find('\n', scanned);
      if (nl == std::string::npos) break;
      if (nl - start + 1 > kMaxLineBytes) {
        opt_.log->Error("read from connection failed: {}", "line longer than 1048576 bytes");
        return;
      }
      deliver(std::string_view(buf).substr(start, nl - start));
      start = nl + 1;
      scanned = start;
    }
    buf.erase(0, start);
    scanned = buf.size();
    if (buf.size() >= kMaxLineBytes) {
      opt_.log->Error("read from connection failed: {}", "line longer than 1048576 bytes");
      return;
    }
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
  auto session = std::make_shared<Session>(*this, ctx, pid);
  sessions_.Put(key, session);
  Go([session] { session->RunDrainer(); });
  return session;
}

pellix::Result<SambaUser> Service::LookupUserByUID(const std::string& uid) {
  if (!opt_.users) return pellix::Failf("lookup uid: no user directory");
  return opt_.users->LookupUserByUID(uid);
}

}  // namespace tavix::smbaudit
