// The listener: event loops (one Asio io_context and thread each), the acceptor on the
// first of them, the handler workers, and the shutdown steps.
#include "brevane/internal/service/http/engine.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "brevane/internal/service/http/engine_internal.h"

namespace brevane::service::http {

namespace asio = boost::asio;
using pellix::Fail;
using pellix::Failf;
using pellix::Ok;
using pellix::Status;

// ---- workers ----

bool Workers::TrySubmit(std::function<void()> task) {
  return group_.Go([task = std::move(task)](const pellix::Context&) {
    BlockPipeSignal();  // a pool thread: writes to a gone client fail instead of raising SIGPIPE
    task();
  }).has_value();
}

// ---- engine state ----

Engine::State::~State() {
  if (listen_fd >= 0) ::close(listen_fd);
}

std::shared_ptr<void> HoldUpgraded(const std::shared_ptr<Engine::State>& s, const std::string& peer) {
  {
    std::lock_guard lock(s->mu);
    ++s->upgraded;
    ++s->per_peer[peer];
  }
  // The hold may outlive the engine, with its connection: it keeps the state.
  return std::shared_ptr<void>(nullptr, [s, peer](void*) {
    {
      std::lock_guard lock(s->mu);
      --s->upgraded;
    }
    s->Release(peer);
  });
}

void Engine::State::Release(const std::string& peer) {
  std::function<void()> wake;
  {
    std::lock_guard lock(mu);
    if (auto it = per_peer.find(peer); it != per_peer.end() && --it->second == 0) per_peer.erase(it);
    wake = slot_freed;
    cv.notify_all();
  }
  if (wake) wake();
}

// ---- event loops and the acceptor ----

struct Loops {
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::vector<std::jthread> threads;
  std::size_t next = 0;  // round robin, on the acceptor's loop

  explicit Loops(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      contexts.push_back(std::make_unique<asio::io_context>(1));
      guards.emplace_back(contexts.back()->get_executor());
      // The loop's reactor is made now, while descriptors are to be had, not by the
      // first connection, which may come when they have run out.
      asio::steady_timer warm(*contexts.back());
    }
  }
  void Run(const pellix::logger::LoggerPtr& log) {
    for (auto& c : contexts) {
      threads.emplace_back([ctx = c.get(), log] {
        BlockPipeSignal();
        for (;;) {
          try {
            ctx->run();
            return;
          } catch (const std::exception& e) {
            log->Error("http: event loop: {}", e.what());
          } catch (...) {
            log->Error("http: event loop: unknown failure");
          }
        }
      });
    }
  }
  void Stop() {
    for (auto& g : guards) g.reset();
    for (auto& c : contexts) c->stop();
    for (auto& t : threads) {
      if (t.joinable()) t.join();
    }
  }
  asio::io_context& Pick() {
    auto& c = *contexts[next];
    next = (next + 1) % contexts.size();
    return c;
  }
};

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

}  // namespace

// Accepts on the first loop. Under the connection cap it stops waiting on the listener
// until a slot is freed; a failing accept (descriptors or memory exhausted) pauses it
// briefly, with one log line per second at most.
class Acceptor : public std::enable_shared_from_this<Acceptor> {
 public:
  Acceptor(std::shared_ptr<Engine::State> s, Loops& loops, std::function<void(const pellix::Error&)> on_end)
      : s_(std::move(s)), loops_(loops), io_(*loops.contexts[0]), sd_(io_), pause_(io_), on_end_(std::move(on_end)) {}

  void Start() {
    boost::system::error_code ec;
    sd_.assign(s_->listen_fd, ec);
    if (ec) {
      End(pellix::Errorf("accept: {}", ec.message()));
      return;
    }
    s_->listen_fd = -1;  // the descriptor object owns it now
    {
      std::lock_guard lock(s_->mu);
      s_->slot_freed = [weak = weak_from_this()] {
        if (auto self = weak.lock()) asio::post(self->io_, [self] { self->Resume(); });
      };
    }
    Wait();
  }

  // On the loop: stops accepting and closes the listener.
  void Stop() {
    if (stopped_) return;
    stopped_ = true;
    pause_.cancel();
    boost::system::error_code ec;
    sd_.close(ec);
    {
      std::lock_guard lock(s_->mu);
      s_->slot_freed = nullptr;
    }
    End(pellix::Error(kServerClosed));
  }

 private:
  void Wait() {
    if (stopped_ || waiting_) return;
    waiting_ = true;
    sd_.async_wait(asio::posix::descriptor_base::wait_read, [self = shared_from_this()](boost::system::error_code ec) {
      self->waiting_ = false;
      if (ec || self->stopped_) return;
      self->AcceptReady();
    });
  }

  void Resume() {
    if (paused_under_cap_) {
      paused_under_cap_ = false;
      Wait();
    }
  }

  void AcceptReady() {
    for (int i = 0; i < 64; ++i) {
      {
        std::lock_guard lock(s_->mu);
        if (s_->OpenLocked() >= s_->options.max_connections) {
          paused_under_cap_ = true;
          return;
        }
      }
      sockaddr_storage addr{};
      socklen_t len = sizeof addr;
      int fd = ::accept4(sd_.native_handle(), reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
        Failed(errno);
        return;
      }
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      auto [remote_addr, remote_ip] = PeerAddress(addr);
      {
        std::lock_guard lock(s_->mu);
        std::size_t& n = s_->per_peer[remote_ip];
        if (s_->options.max_per_peer > 0 && n >= s_->options.max_per_peer) {
          if (n == 0) s_->per_peer.erase(remote_ip);
          ::close(fd);
          continue;
        }
        ++n;
      }
      StartSession(s_, &loops_.Pick(), fd, remote_addr, remote_ip);
    }
    Wait();
  }

  void Failed(int err) {
    auto now = Clock::now();
    if (now - last_log_ >= std::chrono::seconds(1)) {
      last_log_ = now;
      s_->log->Info("{}", pellix::Errorf("http: Accept error: {}; retrying in 50ms", std::strerror(err)).message());
    }
    pause_.expires_after(std::chrono::milliseconds(50));
    pause_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (!ec) self->Wait();
    });
  }

  void End(const pellix::Error& reason) {
    if (ended_) return;
    ended_ = true;
    if (on_end_) on_end_(reason);
  }

  std::shared_ptr<Engine::State> s_;
  Loops& loops_;
  asio::io_context& io_;
  asio::posix::stream_descriptor sd_;
  asio::steady_timer pause_;
  std::function<void(const pellix::Error&)> on_end_;
  bool waiting_ = false;
  bool paused_under_cap_ = false;
  bool stopped_ = false;
  bool ended_ = false;
  Clock::time_point last_log_{};
};

// ---- engine ----

Engine::Engine(EngineOptions options, pellix::http::Handler handler, pellix::logger::LoggerPtr log)
    : s_(std::make_shared<State>()) {
  s_->options = std::move(options);
  s_->handler = std::move(handler);
  s_->log = std::move(log);
  auto [ctx, cancel] = pellix::WithCancel(pellix::Context::Background());
  s_->base = ctx;
  s_->cancel_base = cancel;
  std::size_t n = s_->options.loop_threads;
  if (n == 0) n = std::max(1u, std::thread::hardware_concurrency());
  loops_ = std::make_unique<Loops>(n);
  workers_ = std::make_unique<Workers>(s_->options.worker_threads, s_->options.worker_queue);
  s_->workers = workers_.get();
}

Engine::~Engine() {
  BeginShutdown();
  if (!WaitDrained(Clock::now() + std::chrono::seconds(2))) {
    CancelRequests();
    AbortConnections();
    if (!WaitDrained(Clock::now() + std::chrono::seconds(1))) {
      s_->log->Warn("{} connection(s) still busy after shutdown", Stats().open);
      // A handler that never returns keeps its connection, which needs its loop: the
      // loops are left to the end of the process rather than blocking it.
      loops_->Stop();
      (void)loops_.release();
      (void)workers_.release();
      return;
    }
  }
  loops_->Stop();
  {
    std::lock_guard lock(s_->mu);
    s_->slot_freed = nullptr;
  }
  acceptor_.reset();
  loops_.reset();  // drops the handlers still queued, and the sessions they hold
  workers_.reset();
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
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 4096) != 0) {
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

void Engine::Serve(std::function<void(const pellix::Error&)> on_end) {
  acceptor_ = std::make_shared<Acceptor>(s_, *loops_, std::move(on_end));
  loops_->Run(s_->log);
  asio::post(*loops_->contexts[0], [a = acceptor_, s = s_] {
    if (s->shutting_down) {
      a->Stop();
      return;
    }
    a->Start();
  });
}

void Engine::BeginShutdown() {
  if (s_->shutting_down.exchange(true)) return;
  if (acceptor_) asio::post(*loops_->contexts[0], [a = acceptor_] { a->Stop(); });
  // The sessions are taken alive under the lock and let go outside it: the last hold of
  // one runs its destructor, which takes the lock.
  std::vector<std::shared_ptr<Session>> live;
  {
    std::lock_guard lock(s_->mu);
    for (Session* session : s_->sessions) {
      if (auto held = LiveSession(session)) live.push_back(std::move(held));
    }
    s_->cv.notify_all();
  }
  for (auto& session : live) CloseIfIdle(session);
}

bool Engine::WaitDrained(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(s_->mu);
  return s_->cv.wait_until(lock, deadline, [&] { return s_->sessions.empty(); });
}

void Engine::CancelRequests() { s_->cancel_base(); }

void Engine::AbortConnections() {
  std::lock_guard lock(s_->mu);
  for (Session* session : s_->sessions) AbortSession(session);
}

EngineStats Engine::Stats() const {
  std::lock_guard lock(s_->mu);
  return {s_->sessions.size(), s_->active, s_->upgraded, s_->workers->Threads()};
}

}  // namespace brevane::service::http
