#include "tavix-drive-config/client/conn.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <stop_token>

namespace tavix::drive_config::client {
namespace {

using Clock = pellix::Context::Clock;

// A poll without a wake-up descriptor looks at the context at least this often.
constexpr auto kStopCheck = std::chrono::milliseconds(50);
constexpr std::size_t kReadChunk = 64 * 1024;

void Signal(int wake) {
  if (wake < 0) return;
  const std::uint64_t one = 1;
  (void)!::write(wake, &one, sizeof one);
}

void Drain(int wake) {
  std::uint64_t n;
  (void)!::read(wake, &n, sizeof n);
}

// Waits until fd has one of events (its revents are returned), or the context ends
// (its error). A stop of the context is seen through `wake` (an eventfd, or -1).
pellix::Result<short> Ready(int fd, short events, int wake, const pellix::Context& ctx) {
  std::stop_callback on_stop(ctx.token(), [wake] { Signal(wake); });
  for (;;) {
    PX_TRY(ctx.Check());
    int timeout = -1;
    if (auto left = ctx.Remaining()) {
      // Rounded up, so a poll that times out has reached the deadline.
      timeout = static_cast<int>(std::min<std::int64_t>(
          std::chrono::ceil<std::chrono::milliseconds>(*left).count(), std::numeric_limits<int>::max()));
    }
    if (wake < 0 && ctx.token().stop_possible() && (timeout < 0 || timeout > kStopCheck.count())) {
      timeout = static_cast<int>(kStopCheck.count());
    }
    pollfd fds[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
    int n = ::poll(fds, 2, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return pellix::Failf("poll: {}", std::strerror(errno));
    }
    if (fds[1].revents != 0) Drain(wake);
    if (fds[0].revents != 0) return fds[0].revents;
  }
}

// A context that can neither end nor be stopped: its waits may block in the socket call
// itself, saving the poll before it.
bool Unbounded(const pellix::Context& ctx) { return !ctx.deadline() && !ctx.token().stop_possible(); }

pellix::Result<int> Connect(const pellix::Context& ctx, int family, int type, int protocol, const sockaddr* addr,
                            socklen_t len, std::string_view what) {
  int fd = ::socket(family, type | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol);
  if (fd < 0) return pellix::Failf("dial {}: {}", what, std::strerror(errno));
  if (::connect(fd, addr, len) != 0) {
    int err = errno;
    if (err == EINPROGRESS) {
      auto ready = Ready(fd, POLLOUT, -1, ctx);
      socklen_t size = sizeof err;
      if (!ready) {
        ::close(fd);
        return pellix::Fail(pellix::Wrap(ready.error(), fmt::format("dial {}", what)));
      }
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &size) != 0) err = errno;
    }
    if (err != 0 && err != EINPROGRESS) {
      ::close(fd);
      // A unix listener whose queue is full answers EAGAIN: it takes no connection now.
      return pellix::Failf("dial {}: {}", what, std::strerror(err));
    }
  }
  // Blocking from here on; the calls that must not block say so per call.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

pellix::Result<int> DialUnix(const pellix::Context& ctx, const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(addr.sun_path)) return pellix::Failf("dial unix {:?}: bad socket path", path);
  std::memcpy(addr.sun_path, path.data(), path.size());
  return Connect(ctx, AF_UNIX, SOCK_STREAM, 0, reinterpret_cast<sockaddr*>(&addr), sizeof(addr), "unix " + path);
}

pellix::Result<int> DialTcp(const pellix::Context& ctx, const std::string& address) {
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return pellix::Failf("dial tcp {:?}: missing port", address);
  std::string host = address.substr(0, colon);
  std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return pellix::Failf("dial tcp {}: {}", address, ::gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, ::freeaddrinfo);
  pellix::Result<int> last = pellix::Failf("dial tcp {}: no address", address);
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    last = Connect(ctx, ai->ai_family, ai->ai_socktype, ai->ai_protocol, ai->ai_addr, ai->ai_addrlen, "tcp " + address);
    if (last) {
      int one = 1;
      ::setsockopt(*last, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      return last;
    }
    if (ctx.Done()) break;
  }
  return last;
}

}  // namespace

std::size_t Conn::IdHash::operator()(const codec::Id& id) const noexcept {
  // Ids are random: their first bytes are as good a hash as any.
  std::size_t h;
  std::memcpy(&h, id.data(), sizeof h);
  return h;
}

pellix::Result<std::shared_ptr<Conn>> Conn::Dial(const pellix::Context& ctx, const std::string& network,
                                                 const std::string& address, pellix::logger::LoggerPtr log) {
  pellix::Result<int> fd = network == "unix" ? DialUnix(ctx, address)
                           : (network == "tcp" || network == "tcp4" || network == "tcp6")
                               ? DialTcp(ctx, address)
                               : pellix::Failf("dial {:?}: unsupported network", network);
  if (!fd) return pellix::Fail(fd.error());
  int read_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  int write_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (read_wake < 0 || write_wake < 0) {
    int err = errno;
    for (int f : {*fd, read_wake, write_wake}) {
      if (f >= 0) ::close(f);
    }
    return pellix::Failf("dial {}: eventfd: {}", address, std::strerror(err));
  }
  return std::shared_ptr<Conn>(new Conn(*fd, network != "unix", read_wake, write_wake, std::move(log)));
}

Conn::Conn(int fd, bool tcp, int read_wake, int write_wake, pellix::logger::LoggerPtr log)
    : fd_(fd), tcp_(tcp), read_wake_(read_wake), write_wake_(write_wake), log_(std::move(log)) {}

Conn::~Conn() {
  ::close(fd_);
  ::close(read_wake_);
  ::close(write_wake_);
}

void Conn::Close() {
  ::shutdown(fd_, SHUT_RDWR);
  MarkClosed();
}

bool Conn::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

void Conn::MarkClosed() {
  std::lock_guard lock(mu_);
  closed_ = true;
  for (auto& [id, waiter] : waiters_) waiter->cv.notify_all();
  write_turn_.notify_all();
}

pellix::Result<std::string> Conn::RoundTrip(const pellix::Context& ctx, std::string_view body) {
  PX_TRY(ctx.Check());
  const codec::Id id = codec::NewId();
  PX_ASSIGN_OR_RETURN(std::string frame, codec::Frame(id, body));
  Waiter mine;
  {
    std::lock_guard lock(mu_);
    if (closed_) return pellix::Fail(kConnClosed);
    waiters_.emplace(id, &mine);
  }
  pellix::Status written = Write(ctx, frame);

  std::unique_lock lock(mu_);
  while (written && !mine.reply && !closed_ && !ctx.Done()) {
    if (!reading_) {
      reading_ = true;
      lock.unlock();
      Read(ctx, mine);
      lock.lock();
      reading_ = false;
      continue;
    }
    pellix::Wait(ctx, mine.cv, lock, [&] { return mine.reply.has_value() || closed_ || !reading_; });
  }
  waiters_.erase(id);
  if (!reading_) PassReadTurn();
  if (!written) return pellix::Fail(written.error());
  // A reply that made it in before the close or the deadline still counts.
  if (mine.reply) return std::move(*mine.reply);
  if (closed_) return pellix::Fail(kClosedBeforeReply);
  return pellix::Fail(ctx.Err());
}

void Conn::PassReadTurn() {
  for (auto& [id, waiter] : waiters_) {
    if (!waiter->reply) {
      waiter->cv.notify_all();
      return;
    }
  }
}

pellix::Status Conn::Write(const pellix::Context& ctx, std::string_view frame) {
  {
    std::unique_lock lock(mu_);
    if (!pellix::Wait(ctx, write_turn_, lock, [&] { return !writing_ || closed_; })) return pellix::Fail(ctx.Err());
    if (closed_) return pellix::Fail(kConnClosed);
    if (tcp_ && !reading_) {
      // Nobody reads while nobody waits: a service that went away in the meantime is
      // seen here, before a request is written into a dead connection. (Over a unix
      // socket the write itself fails at once.)
      pollfd p{fd_, POLLRDHUP, 0};
      if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
        lock.unlock();
        Close();
        return pellix::Fail(kConnClosed);
      }
    }
    writing_ = true;
  }
  std::size_t done = 0;
  pellix::Status st = pellix::Ok();
  const int flags = MSG_NOSIGNAL | (Unbounded(ctx) ? 0 : MSG_DONTWAIT);
  while (done < frame.size()) {
    ssize_t n = ::send(fd_, frame.data() + done, frame.size() - done, flags);
    if (n >= 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // The service reads no more for now: wait for room, as long as the caller may.
      if (auto ready = Ready(fd_, POLLOUT, write_wake_, ctx); !ready) {
        st = pellix::Fail(ready.error());
        break;
      }
      continue;
    }
    if (errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN || errno == ESHUTDOWN) {
      st = pellix::Fail(done == 0 ? kConnClosed : kClosedBeforeReply);
    } else {
      st = pellix::Failf("write request: {}", std::strerror(errno));
    }
    break;
  }
  if (!st && done > 0 && done < frame.size() && !closed()) {
    // Half a frame is on the stream: nothing after it could be framed.
    log_->Warn("a request was cut off mid-frame ({}); closing the connection", st.error());
    Close();
  }
  {
    std::lock_guard lock(mu_);
    writing_ = false;
  }
  write_turn_.notify_all();
  return st;
}

void Conn::Read(const pellix::Context& ctx, Waiter& mine) {
  std::string& buf = read_buf_;
  if (buf.size() != kReadChunk) buf.assign(kReadChunk, '\0');
  const bool block = Unbounded(ctx);
  for (;;) {
    if (!block) {
      if (auto ready = Ready(fd_, POLLIN, read_wake_, ctx); !ready) return;
    }
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), block ? 0 : MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) {
      if (n < 0) log_->Warn("configuration service connection: {}", std::strerror(errno));
      ::shutdown(fd_, SHUT_RDWR);
      MarkClosed();
      return;
    }
    stream_.Append(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    for (;;) {
      if (auto over = stream_.SkipOversize()) {
        Deliver(over->first,
                pellix::Failf("reply of {} bytes passes the limit of {} bytes", over->second, codec::kMaxFrameSize));
        continue;
      }
      std::string frame = stream_.Slice();
      if (frame.empty()) break;
      codec::Id id;
      std::memcpy(id.data(), frame.data(), codec::kIdSize);
      frame.erase(0, codec::kIdSize);
      Deliver(id, std::move(frame));
    }
    if (stream_.Malformed() && !stream_.Oversize()) {
      log_->Warn("configuration service sent a frame that cannot be read; closing the connection");
      ::shutdown(fd_, SHUT_RDWR);
      MarkClosed();
      return;
    }
    std::lock_guard lock(mu_);
    if (mine.reply) return;
  }
}

void Conn::Deliver(const codec::Id& id, pellix::Result<std::string> reply) {
  std::lock_guard lock(mu_);
  auto it = waiters_.find(id);
  // A reply for a request that has ended, or a second one for the same id, is dropped.
  if (it == waiters_.end() || it->second->reply) return;
  it->second->reply = std::move(reply);
  // The one wake-up of a reply; the reader's own needs none.
  it->second->cv.notify_all();
}

}  // namespace tavix::drive_config::client
