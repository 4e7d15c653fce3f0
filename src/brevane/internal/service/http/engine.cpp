#include "brevane/internal/service/http/engine.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "brevane/internal/service/http/engine_internal.h"

namespace brevane::service::http {

using pellix::Fail;
using pellix::Failf;
using pellix::Ok;
using pellix::Status;

Engine::State::~State() {
  if (listen_fd >= 0) ::close(listen_fd);
  if (wake_fd >= 0) ::close(wake_fd);
}

void SetActive(Engine::State& s, bool active) {
  std::lock_guard lock(s.mu);
  if (active) {
    ++s.active;
  } else {
    --s.active;
  }
}

Engine::Engine(EngineOptions options, pellix::http::Handler handler, pellix::logger::LoggerPtr log)
    : s_(std::make_shared<State>()) {
  s_->options = std::move(options);
  s_->handler = std::move(handler);
  s_->log = std::move(log);
  auto [ctx, cancel] = pellix::WithCancel(pellix::Context::Background());
  s_->base = ctx;
  s_->cancel_base = cancel;
  s_->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

Engine::~Engine() {
  BeginShutdown();
  if (acceptor_.joinable()) acceptor_.join();
  // Workers keep the shared state alive; a handler that never returns is left to the
  // end of the process rather than blocking it.
  if (!WaitDrained(Clock::now() + std::chrono::seconds(2))) {
    CancelRequests();
    AbortConnections();
    if (!WaitDrained(Clock::now() + std::chrono::seconds(1))) {
      s_->log->Warn("{} connection(s) still busy after shutdown", Stats().open);
    }
  }
}

Status Engine::Listen() {
  State& s = *s_;
  if (!s.options.tls_cert.empty() || !s.options.tls_key.empty()) {
    PX_ASSIGN_OR_RETURN(s.tls, NewTLSContext(s.options.tls_cert, s.options.tls_key));
  }
  sockaddr_storage addr{};
  socklen_t len;
  int family;
  const std::string& host = s.options.host;
  bool any = host.empty() || host == "::";
  if (any || host.find(':') != std::string::npos) {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&addr);
    a6->sin6_family = AF_INET6;
    a6->sin6_addr = in6addr_any;
    if (!any && ::inet_pton(AF_INET6, host.c_str(), &a6->sin6_addr) != 1) return Failf("listen: bad address {}", host);
    a6->sin6_port = htons(s.options.port);
    len = sizeof *a6;
    family = AF_INET6;
  } else {
    auto* a4 = reinterpret_cast<sockaddr_in*>(&addr);
    a4->sin_family = AF_INET;
    if (::inet_pton(AF_INET, host.c_str(), &a4->sin_addr) != 1) return Failf("listen: bad address {}", host);
    a4->sin_port = htons(s.options.port);
    len = sizeof *a4;
    family = AF_INET;
  }
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Failf("listen: socket: {}", std::strerror(errno));
  int one = 1, zero = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (any) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 1024) != 0) {
    int err = errno;
    ::close(fd);
    return Failf("listen tcp {}:{}: {}", host, s.options.port, std::strerror(err));
  }
  s.listen_fd = fd;
  sockaddr_storage bound{};
  socklen_t bound_len = sizeof bound;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_len) == 0) {
    s.bound_port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                                     : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  }
  return Ok();
}

std::uint16_t Engine::port() const { return s_->bound_port; }

namespace {

// "ip:port" ("[ip]:port" for IPv6; IPv4-mapped addresses in dotted form) and the ip.
std::pair<std::string, std::string> PeerAddress(const sockaddr_storage& addr) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET6) {
    const auto* a6 = reinterpret_cast<const sockaddr_in6*>(&addr);
    std::uint16_t port = ntohs(a6->sin6_port);
    if (IN6_IS_ADDR_V4MAPPED(&a6->sin6_addr)) {
      ::inet_ntop(AF_INET, &a6->sin6_addr.s6_addr[12], buf, sizeof buf);
      return {std::string(buf) + ":" + std::to_string(port), buf};
    }
    ::inet_ntop(AF_INET6, &a6->sin6_addr, buf, sizeof buf);
    return {"[" + std::string(buf) + "]:" + std::to_string(port), buf};
  }
  const auto* a4 = reinterpret_cast<const sockaddr_in*>(&addr);
  ::inet_ntop(AF_INET, &a4->sin_addr, buf, sizeof buf);
  return {std::string(buf) + ":" + std::to_string(ntohs(a4->sin_port)), buf};
}

void Work(std::shared_ptr<Engine::State> s, int fd, sockaddr_storage addr) {
  std::unique_ptr<Conn> conn = s->tls ? NewTLSConn(fd, s->tls) : NewPlainConn(fd);
  {
    std::lock_guard lock(s->mu);
    --s->pending;
    s->conns.insert(conn.get());
  }
  auto [remote_addr, remote_ip] = PeerAddress(addr);
  try {
    ServeConn(*s, *conn, remote_addr, remote_ip);
  } catch (const std::exception& e) {
    s->log->Error("http: connection from {}: {}", remote_addr, e.what());
  } catch (...) {
    s->log->Error("http: connection from {}: unknown failure", remote_addr);
  }
  std::lock_guard lock(s->mu);
  s->conns.erase(conn.get());
  conn.reset();
  s->cv.notify_all();
}

}  // namespace

void Engine::Serve(std::function<void(const pellix::Error&)> on_end) {
  acceptor_ = std::jthread([s = s_, on_end = std::move(on_end)] {
    BlockPipeSignal();  // the connection threads inherit it
    pellix::Error reason(kServerClosed);
    try {
      for (;;) {
        // Wait for a free slot under the connection cap.
        {
          std::unique_lock lock(s->mu);
          s->cv.wait(lock, [&] { return s->shutting_down || s->conns.size() + s->pending < s->options.max_connections; });
        }
        if (s->shutting_down) break;
        pollfd fds[2] = {{s->listen_fd, POLLIN, 0}, {s->wake_fd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
          reason = pellix::Errorf("accept: poll: {}", std::strerror(errno));
          break;
        }
        if (s->shutting_down) break;
        sockaddr_storage addr{};
        socklen_t len = sizeof addr;
        int fd = ::accept4(s->listen_fd, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
          if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) continue;
          s->log->Info("{}", pellix::Errorf("http: Accept error: {}", std::strerror(errno)).message());
          std::this_thread::sleep_for(std::chrono::milliseconds(50));  // EMFILE and the like: let it ease
          continue;
        }
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        {
          std::lock_guard lock(s->mu);
          ++s->pending;  // holds the slot until the worker registers
        }
        std::thread([s, fd, addr] { Work(s, fd, addr); }).detach();
      }
    } catch (const std::exception& e) {
      reason = pellix::Errorf("accept: {}", e.what());
    } catch (...) {
      reason = pellix::Error("accept: unknown failure");
    }
    // New connections are refused from now on.
    ::close(s->listen_fd);
    s->listen_fd = -1;
    if (on_end) on_end(reason);
  });
}

void Engine::BeginShutdown() {
  if (s_->shutting_down.exchange(true)) return;
  std::uint64_t one = 1;
  (void)!::write(s_->wake_fd, &one, sizeof one);
  std::lock_guard lock(s_->mu);
  s_->cv.notify_all();
}

bool Engine::WaitDrained(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(s_->mu);
  return s_->cv.wait_until(lock, deadline, [&] { return s_->conns.empty() && s_->pending == 0; });
}

void Engine::CancelRequests() { s_->cancel_base(); }

void Engine::AbortConnections() {
  std::lock_guard lock(s_->mu);
  for (Conn* c : s_->conns) c->Abort();
}

EngineStats Engine::Stats() const {
  std::lock_guard lock(s_->mu);
  return {s_->conns.size() + s_->pending, s_->active};
}

}  // namespace brevane::service::http
