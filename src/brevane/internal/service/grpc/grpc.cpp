#include "brevane/internal/service/grpc/grpc.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <grpc/impl/codegen/grpc_types.h>
#include <grpc/support/cpu.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/resource_quota.h>
#include <grpcpp/server_posix.h>

#include "pellix/process/allocator.h"
#include "pellix/thread/cores.h"
#include "pellix/thread/name.h"

namespace brevane::service::grpc {
namespace {

constexpr std::string_view kHealthCheck = "/grpc.health.v1.Health/Check";

// The side server that takes the connections past the cap serves the health service alone,
// on a few connections that live briefly: a health check needs one call of a few bytes.
constexpr std::size_t kSideConnections = 8;
constexpr int kSideStreams = 4;
constexpr int kSideMessageBytes = 4 << 10;
constexpr int kSideIdleMs = 2000;
constexpr int kSideAgeMs = 5000;
constexpr int kSideAgeGraceMs = 1000;
constexpr std::size_t kSideMemory = std::size_t{16} << 20;

std::string Bytes(const ::grpc::ByteBuffer& buffer) {
  std::vector<::grpc::Slice> slices;
  std::string out;
  if (!buffer.Dump(&slices).ok()) return out;
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

// The standard health service ("grpc.health.v1.Health" Check): SERVING for the server
// as a whole (the empty service name), NOT_FOUND for any other name. Methods that no
// registered service serves end here too, as UNIMPLEMENTED.
// Calls in progress on each connection (by the peer's address and port) and in all, and
// the calls refused on each connection. A connection whose client goes on opening calls
// past its limit after it was refused as many times as the limit is cut: the library
// keeps every stream such a client opens until the connection goes.
class CallCount {
 public:
  enum class Admit { kYes, kRefused, kCut };
  CallCount(std::size_t per_connection, std::size_t in_all) : per_connection_(per_connection), in_all_(in_all) {}
  Admit Enter(const std::string& peer) {
    std::lock_guard lock(mu_);
    Peer& p = by_peer_[peer];
    if (p.calls >= per_connection_ || total_ >= in_all_) {
      // Refusals for the total are the server's own state, not this client's fault.
      if (p.calls < per_connection_) {
        if (p.calls == 0 && p.refused == 0) by_peer_.erase(peer);
        return Admit::kRefused;
      }
      return ++p.refused > per_connection_ ? Admit::kCut : Admit::kRefused;
    }
    ++p.calls;
    ++total_;
    return Admit::kYes;
  }
  void Leave(const std::string& peer) {
    std::lock_guard lock(mu_);
    --total_;
    if (auto it = by_peer_.find(peer); it != by_peer_.end() && --it->second.calls == 0) by_peer_.erase(it);
  }
  std::size_t Total() const {
    std::lock_guard lock(mu_);
    return total_;
  }

 private:
  struct Peer {
    std::size_t calls = 0;
    std::size_t refused = 0;
  };
  const std::size_t per_connection_;
  const std::size_t in_all_;
  mutable std::mutex mu_;
  std::map<std::string, Peer> by_peer_;
  std::size_t total_ = 0;
};

class HealthService final : public ::grpc::CallbackGenericService {
  class Reactor final : public ::grpc::ServerGenericBidiReactor {
   public:
    Reactor(bool check, CallCount* count, std::string peer) : count_(count), peer_(std::move(peer)) {
      if (!count_) {
        // A client that ignores the stream limit it was told, or the server at its limit
        // of calls in all: the call ends at once.
        Finish(::grpc::Status(::grpc::StatusCode::RESOURCE_EXHAUSTED, "too many calls"));
        return;
      }
      if (!check) {
        Finish(::grpc::Status(::grpc::StatusCode::UNIMPLEMENTED, "unknown method"));
        return;
      }
      StartRead(&request_);
    }
    void OnReadDone(bool ok) override {
      if (!ok) return Finish(::grpc::Status(::grpc::StatusCode::INVALID_ARGUMENT, "no request"));
      // HealthCheckRequest: field 1 (the service name) as a length-delimited text.
      std::string req = Bytes(request_);
      std::string service;
      if (req.size() >= 2 && req[0] == 0x0a && static_cast<unsigned char>(req[1]) + 2u <= req.size()) {
        service = req.substr(2, static_cast<unsigned char>(req[1]));
      }
      if (!service.empty()) return Finish(::grpc::Status(::grpc::StatusCode::NOT_FOUND, "unknown service"));
      // HealthCheckResponse{status: SERVING}.
      static const char kServing[] = {0x08, 0x01};
      ::grpc::Slice slice(kServing, sizeof kServing);
      response_ = ::grpc::ByteBuffer(&slice, 1);
      StartWriteAndFinish(&response_, ::grpc::WriteOptions(), ::grpc::Status::OK);
    }
    void OnDone() override {
      if (count_) count_->Leave(peer_);
      delete this;
    }

   private:
    CallCount* const count_;  // null for a call refused
    const std::string peer_;
    ::grpc::ByteBuffer request_;
    ::grpc::ByteBuffer response_;
  };

 public:
  // `cut` ends the connection of a peer (the library's form of its address).
  HealthService(std::size_t per_connection, std::size_t in_all, std::function<void(const std::string&)> cut)
      : count_(per_connection, in_all), cut_(std::move(cut)) {}
  ::grpc::ServerGenericBidiReactor* CreateReactor(::grpc::GenericCallbackServerContext* ctx) override {
    std::string peer = ctx->peer();
    const auto admit = count_.Enter(peer);
    if (admit == CallCount::Admit::kCut && cut_) cut_(peer);
    return new Reactor(ctx->method() == kHealthCheck, admit == CallCount::Admit::kYes ? &count_ : nullptr,
                       std::move(peer));
  }
  std::size_t Active() const { return count_.Total(); }

 private:
  CallCount count_;
  std::function<void(const std::string&)> cut_;
};

// A listening socket on a loopback address; -1 with errno when it cannot be made.
int Listen(int family, int port) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int rc;
  if (family == AF_INET) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    a.sin6_port = htons(static_cast<std::uint16_t>(port));
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0 || ::listen(fd, 128) != 0) {
    int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

int BoundPort(int fd) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
}

class ServerImpl final : public Server {
 public:
  ServerImpl(int port, pellix::logger::LoggerPtr log, Limits limits)
      : log_(std::move(log)), port_(port), limits_(limits),
        health_(static_cast<std::size_t>(std::max(limits_.max_concurrent_streams, 1)),
                static_cast<std::size_t>(std::max(limits_.max_calls, 1)),
                [this](const std::string& peer) { Cut(peer); }),
        side_health_(kSideStreams, kSideConnections * kSideStreams, [this](const std::string& peer) { Cut(peer); }) {
    // While the cap of connections is held, the connections past it reach this server,
    // which answers health checks and nothing else, so that a local process holding every
    // place cannot make the daemon look dead.
    side_builder_.RegisterCallbackGenericService(&side_health_);
    side_builder_.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, kSideStreams);
    side_builder_.AddChannelArgument(GRPC_ARG_MAX_RECEIVE_MESSAGE_LENGTH, kSideMessageBytes);
    side_builder_.AddChannelArgument(GRPC_ARG_MAX_SEND_MESSAGE_LENGTH, kSideMessageBytes);
    side_builder_.AddChannelArgument(GRPC_ARG_MAX_METADATA_SIZE, std::min(limits_.max_metadata_bytes, 8 << 10));
    side_builder_.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_IDLE_MS, kSideIdleMs);
    side_builder_.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_AGE_MS, kSideAgeMs);
    side_builder_.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_AGE_GRACE_MS, kSideAgeGraceMs);
    ::grpc::ResourceQuota side_quota("grpc.internal.health");
    side_quota.Resize(kSideMemory);
    side_builder_.SetResourceQuota(side_quota);
    builder_.RegisterCallbackGenericService(&health_);
    builder_.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, limits_.max_concurrent_streams);
    builder_.AddChannelArgument(GRPC_ARG_MAX_RECEIVE_MESSAGE_LENGTH, limits_.max_message_bytes);
    builder_.AddChannelArgument(GRPC_ARG_MAX_SEND_MESSAGE_LENGTH, limits_.max_message_bytes);
    builder_.AddChannelArgument(GRPC_ARG_MAX_METADATA_SIZE, limits_.max_metadata_bytes);
    auto ms = [](std::chrono::milliseconds d) {
      return static_cast<int>(std::clamp<std::int64_t>(d.count(), 1, std::numeric_limits<int>::max()));
    };
    builder_.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_IDLE_MS, ms(limits_.max_connection_idle));
    builder_.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIME_MS, ms(limits_.keepalive_time));
    builder_.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, ms(limits_.keepalive_timeout));
    ::grpc::ResourceQuota quota("grpc.internal");
    quota.Resize(static_cast<std::size_t>(limits_.memory_quota));
    builder_.SetResourceQuota(quota);
  }

  ~ServerImpl() override { Stop(); }

  Stream GetClient(const ClientId& id) const override {
    std::lock_guard lock(mu_);
    auto it = clients_.find(id);
    return it == clients_.end() ? nullptr : it->second;
  }

  std::vector<Stream> GetClients() const override {
    std::lock_guard lock(mu_);
    std::vector<Stream> out;
    out.reserve(clients_.size());
    for (const auto& [id, stream] : clients_) out.push_back(stream);
    return out;
  }

  ::grpc::ServerBuilder& GetGRPCServer() override { return builder_; }

  void RegisterClient(const ClientId& id, Stream stream) override {
    std::lock_guard lock(mu_);
    clients_[id] = std::move(stream);
  }

  void UnregisterClient(const ClientId& id) override {
    std::lock_guard lock(mu_);
    clients_.erase(id);
  }

  pellix::Status Start() override {
    const std::string address = fmt::format("localhost:{}", port_);
    // Connections are accepted here and handed to the library, so that their number can
    // be held to the limit (the library has no such bound).
    int v4 = Listen(AF_INET, port_);
    if (v4 < 0) return pellix::Failf("listen tcp {}: the address cannot be bound: {}", address, std::strerror(errno));
    listeners_.push_back(v4);
    const int bound = BoundPort(v4);
    if (int v6 = Listen(AF_INET6, bound); v6 >= 0) listeners_.push_back(v6);  // no IPv6 loopback: IPv4 alone
    auto server = builder_.BuildAndStart();
    if (!server) {
      CloseListeners();
      return pellix::Failf("listen tcp {}: the server cannot be started", address);
    }
    server_ = std::move(server);
    side_ = side_builder_.BuildAndStart();
    if (!side_) log_->Warn("grpc: the health server for connections past the limit cannot be started");
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    for (int fd : listeners_) Watch(fd, EPOLLIN);
    Watch(wake_, EPOLLIN);
    bound_port_ = bound;
    acceptor_ = std::jthread([this] { AcceptLoop(); });
    pellix::thread::SetName(acceptor_, "grpc-accept");
    log_->Info("internal GRPC server started on localhost:{}", bound);
    return pellix::Ok();
  }

  void GracefulShutdown() override {
    log_->Info("internal GRPC server shutdown started");
    if (server_) {
      StopAccepting();
      std::mutex mu;
      std::condition_variable cv;
      bool finished = false;
      bool told = false;
      // The library cuts the calls still running at the deadline. The watch says so on
      // time even while the shutdown hangs; when the watch started too late to see it, the
      // shutdown's own return past the deadline says it instead. One deadline serves both.
      const auto deadline = std::chrono::system_clock::now() + kShutdownGrace;
      auto tell = [&] {
        if (told) return;
        told = true;
        log_->Warn("gRPC server shutdown timeout, force shutdown");
      };
      std::jthread watch([&] {
        std::unique_lock lock(mu);
        if (!cv.wait_until(lock, deadline, [&] { return finished; })) tell();
      });
      server_->Shutdown(deadline);
      if (side_) side_->Shutdown(deadline);
      {
        std::lock_guard lock(mu);
        finished = true;
        if (std::chrono::system_clock::now() >= deadline) tell();
      }
      cv.notify_all();
    }
    log_->Info("internal GRPC server shutdown finished");
  }

  void Stop() override {
    if (!server_) return;
    StopAccepting();
    server_->Shutdown(std::chrono::system_clock::now());
    if (side_) side_->Shutdown(std::chrono::system_clock::now());
  }

  int Port() const override { return bound_port_; }
  std::size_t ActiveCalls() const override { return health_.Active(); }
  std::uint64_t MemoryReleases() const override { return memory_releases_; }

 private:
  void Watch(int fd, std::uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.fd = fd;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
  }

  // Accepts connections while there is room, and watches a duplicate of each accepted
  // socket: the library shuts a connection down when it ends it, and the peer's close
  // shows too, so the count follows the connections that live. Once connections have
  // closed and none has closed for a moment, the memory their calls left free in the
  // allocator is handed back to the system: a flood of calls otherwise leaves the process
  // that much larger for good.
  void AcceptLoop() {
    std::set<int> watched;
    // The connections handed to the side server, oldest first: when all its places are
    // taken, the oldest one makes room for the newest.
    std::deque<int> side;
    std::set<int> evicted;  // shut down, their close not seen yet
    auto last_refusal_log = std::chrono::steady_clock::time_point{};
    std::optional<std::chrono::steady_clock::time_point> trim_at;
    epoll_event events[64];
    for (bool stopping = false; !stopping;) {
      int timeout = -1;
      if (trim_at) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*trim_at - std::chrono::steady_clock::now());
        timeout = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, std::numeric_limits<int>::max()));
      }
      int n = ::epoll_wait(epoll_, events, 64, timeout);
      if (n < 0) {
        if (errno == EINTR) continue;
        log_->Error("grpc accept loop: {}", std::strerror(errno));
        break;
      }
      if (trim_at && std::chrono::steady_clock::now() >= *trim_at) {
        trim_at.reset();
        ReleaseFreedMemory();
      }
      for (int i = 0; i < n; ++i) {
        const int fd = events[i].data.fd;
        if (fd == wake_) {
          stopping = true;
        } else if (std::find(listeners_.begin(), listeners_.end(), fd) != listeners_.end()) {
          for (;;) {
            int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (conn < 0) {
              if (errno == EINTR || errno == ECONNABORTED) continue;
              if (errno != EAGAIN && errno != EWOULDBLOCK) log_->Warn("grpc accept: {}", std::strerror(errno));
              break;
            }
            const bool full = watched.size() >= static_cast<std::size_t>(limits_.max_connections);
            if (full && !side_) {
              ::close(conn);
              if (auto now = std::chrono::steady_clock::now(); now - last_refusal_log > std::chrono::seconds(10)) {
                last_refusal_log = now;
                log_->Warn("grpc connection refused: {} connections open, the limit", watched.size());
              }
              continue;
            }
            if (full) {
              if (auto now = std::chrono::steady_clock::now(); now - last_refusal_log > std::chrono::seconds(10)) {
                last_refusal_log = now;
                log_->Warn("grpc connections at the limit ({} open): the next ones are served the health check alone",
                           watched.size());
              }
              if (side.size() >= kSideConnections) {
                // Its close shows on its duplicate below, which then goes.
                ::shutdown(side.front(), SHUT_RDWR);
                evicted.insert(side.front());
                side.pop_front();
              }
            }
            int one = 1;
            ::setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            int mirror = ::fcntl(conn, F_DUPFD_CLOEXEC, 0);
            if (mirror < 0) {
              ::close(conn);
              continue;
            }
            if (full) {
              side.push_back(mirror);
            } else {
              watched.insert(mirror);
            }
            {
              // The library names a connection handed to it by its descriptor, or (in
              // other versions) by the peer's address: both lead to its duplicate.
              std::lock_guard lock(conns_mu_);
              peers_[fmt::format("fd:{}", conn)] = mirror;
              peers_[PeerName(conn)] = mirror;
            }
            Watch(mirror, EPOLLRDHUP);
            ::grpc::AddInsecureChannelFromFd(full ? side_.get() : server_.get(), conn);
          }
        } else if (watched.erase(fd) > 0 || Erase(side, fd) || evicted.erase(fd) > 0) {
          ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
          {
            std::lock_guard lock(conns_mu_);
            std::erase_if(peers_, [fd](const auto& p) { return p.second == fd; });
          }
          ::close(fd);
          trim_at = std::chrono::steady_clock::now() + limits_.release_memory_after;
        }
      }
    }
    {
      std::lock_guard lock(conns_mu_);
      peers_.clear();
    }
    for (int fd : watched) ::close(fd);
    for (int fd : side) ::close(fd);
    for (int fd : evicted) ::close(fd);
  }

  static bool Erase(std::deque<int>& fds, int fd) {
    auto it = std::find(fds.begin(), fds.end(), fd);
    if (it == fds.end()) return false;
    fds.erase(it);
    return true;
  }

  // The peer as the library names it: "ipv4:127.0.0.1:5000", "ipv6:[::1]:5000".
  static std::string PeerName(int fd) {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return "";
    char host[INET6_ADDRSTRLEN] = {};
    if (a.ss_family == AF_INET) {
      const auto* v4 = reinterpret_cast<sockaddr_in*>(&a);
      ::inet_ntop(AF_INET, &v4->sin_addr, host, sizeof host);
      return fmt::format("ipv4:{}:{}", host, ntohs(v4->sin_port));
    }
    const auto* v6 = reinterpret_cast<sockaddr_in6*>(&a);
    ::inet_ntop(AF_INET6, &v6->sin6_addr, host, sizeof host);
    return fmt::format("ipv6:[{}]:{}", host, ntohs(v6->sin6_port));
  }

  // Ends the connection of a client that keeps opening calls past its limit: the socket
  // is shut down under the library, which then drops the connection and its streams.
  void Cut(const std::string& peer) {
    std::lock_guard lock(conns_mu_);
    auto it = peers_.find(peer);
    if (it == peers_.end()) return;
    if (cut_.insert(peer).second) {
      log_->Warn("grpc connection from {} cut: it kept opening calls past its limit of {}", peer,
                 limits_.max_concurrent_streams);
    }
    ::shutdown(it->second, SHUT_RDWR);
    if (cut_.size() > 1024) cut_.clear();
  }

  void ReleaseFreedMemory() {
    ++memory_releases_;
    pellix::process::ReleaseFreeMemory();
  }

  void StopAccepting() {
    if (!acceptor_.joinable()) return;
    const std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    acceptor_.join();
    CloseListeners();
    ::close(epoll_);
    ::close(wake_);
  }

  void CloseListeners() {
    for (int fd : listeners_) ::close(fd);
    listeners_.clear();
  }

  pellix::logger::LoggerPtr log_;
  int port_;
  const Limits limits_;
  int bound_port_ = 0;
  HealthService health_;
  HealthService side_health_;
  ::grpc::ServerBuilder builder_;
  ::grpc::ServerBuilder side_builder_;
  std::unique_ptr<::grpc::Server> server_;
  std::unique_ptr<::grpc::Server> side_;  // the health check past the cap of connections
  std::vector<int> listeners_;
  int epoll_ = -1;
  int wake_ = -1;
  std::atomic<std::uint64_t> memory_releases_{0};
  std::jthread acceptor_;
  mutable std::mutex mu_;
  std::map<ClientId, Stream> clients_;
  std::mutex conns_mu_;                     // guards peers_ and cut_
  std::map<std::string, int> peers_;        // peer name to the watched duplicate of its socket
  std::set<std::string> cut_;               // peers cut already (logged once)
};

}  // namespace

pellix::Result<std::string> CheckHealth(const std::string& target, std::chrono::milliseconds timeout) {
  auto channel = ::grpc::CreateChannel(target, ::grpc::InsecureChannelCredentials());
  ::grpc::GenericStub stub(channel);
  ::grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + timeout);
  // HealthCheckRequest{service: ""} encodes to no bytes.
  ::grpc::ByteBuffer request;
  ::grpc::Slice empty;
  request = ::grpc::ByteBuffer(&empty, 1);
  ::grpc::ByteBuffer response;
  std::mutex mu;
  std::condition_variable cv;
  std::optional<::grpc::Status> status;
  stub.UnaryCall(&ctx, "/grpc.health.v1.Health/Check", ::grpc::StubOptions(), &request, &response,
                 [&](::grpc::Status s) {
                   std::lock_guard lock(mu);
                   status = std::move(s);
                   cv.notify_all();
                 });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return status.has_value(); });
  }
  if (!status->ok()) return pellix::Failf("health check: {}", status->error_message());
  std::string bytes = Bytes(response);
  // HealthCheckResponse{status = 1}: field 1 as a varint; absent means UNKNOWN.
  int code = bytes.size() >= 2 && bytes[0] == 0x08 ? static_cast<unsigned char>(bytes[1]) : 0;
  static constexpr const char* kNames[] = {"UNKNOWN", "SERVING", "NOT_SERVING", "SERVICE_UNKNOWN"};
  if (code < 0 || code > 3) return pellix::Failf("health check: unknown status {}", code);
  return std::string(kNames[code]);
}

void LimitAllocatorArenas() { pellix::process::LimitArenas(kAllocatorArenas); }

}  // namespace brevane::service::grpc

// The library sizes its thread pools (the event engine's workers, the callback queue's
// pollers) from this count, which it takes from every core of the machine: a daemon held
// to fewer cores (taskset, a cgroup's cpuset) kept threads for cores it may not use. The
// library calls it across its shared objects' symbol tables, so the daemon's definition,
// the process's own cores, is the one every caller gets (the object that holds it is always
// linked: the start calls LimitAllocatorArenas).
extern "C" unsigned gpr_cpu_num_cores(void) { return static_cast<unsigned>(pellix::thread::ProcessCores()); }

namespace brevane::service::grpc {

std::unique_ptr<Server> New(int port, pellix::logger::LoggerPtr log, Limits limits) {
  return std::make_unique<ServerImpl>(port, std::move(log), limits);
}

}  // namespace brevane::service::grpc
