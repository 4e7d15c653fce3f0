#include "tavix-drive-config/client/conn.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tavix::drive_config::client {
namespace {

pellix::Result<int> DialUnix(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(addr.sun_path)) return pellix::Failf("dial unix {:?}: bad socket path", path);
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return pellix::Failf("dial unix {}: {}", path, std::strerror(errno));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    int err = errno;
    ::close(fd);
    return pellix::Failf("dial unix {}: {}", path, std::strerror(err));
  }
  return fd;
}

pellix::Result<int> DialTcp(const std::string& address) {
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return pellix::Failf("dial tcp {:?}: missing port", address);
  std::string host = address.substr(0, colon);
  std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return pellix::Failf("dial tcp {}: {}", address, ::gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, ::freeaddrinfo);
  int err = 0;
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      err = errno;
      continue;
    }
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      return fd;
    }
    err = errno;
    ::close(fd);
  }
  return pellix::Failf("dial tcp {}: {}", address, std::strerror(err));
}

}  // namespace

pellix::Result<std::shared_ptr<Conn>> Conn::Dial(const std::string& network, const std::string& address,
                                                 pellix::logger::LoggerPtr log) {
  pellix::Result<int> fd = network == "unix"                                        ? DialUnix(address)
                           : (network == "tcp" || network == "tcp4" || network == "tcp6") ? DialTcp(address)
                                                                                     : pellix::Failf("dial {:?}: unsupported network", network);
  if (!fd) return pellix::Fail(fd.error());
  std::shared_ptr<Conn> conn(new Conn(*fd, std::move(log)));
  conn->reader_ = std::jthread([c = conn.get()] { c->ReadLoop(); });
  return conn;
}

Conn::Conn(int fd, pellix::logger::LoggerPtr log) : fd_(fd), log_(std::move(log)) {}

Conn::~Conn() {
  Close();
  if (reader_.joinable()) reader_.join();
  ::close(fd_);
}

void Conn::Close() { ::shutdown(fd_, SHUT_RDWR); }

bool Conn::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

codec::Id Conn::Subscribe(Waiter& waiter) {
  std::lock_guard lock(mu_);
  for (;;) {
    codec::Id id = codec::NewId();
    std::string text = codec::IdText(id);
    if (senders_.try_emplace(text, &waiter).second) {
      log_->Debug("req uuid {}", text);
      return id;
    }
  }
}

void Conn::Unsubscribe(const codec::Id& id) {
  std::lock_guard lock(mu_);
  senders_.erase(codec::IdText(id));
}

pellix::Status Conn::Write(std::string_view frame) {
  std::lock_guard lock(write_mu_);
  if (closed()) return pellix::Fail(kConnClosed);
  while (!frame.empty()) {
    ssize_t n = ::send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN || errno == ESHUTDOWN) {
        return pellix::Fail(kConnClosed);
      }
      return pellix::Failf("write request: {}", std::strerror(errno));
    }
    frame.remove_prefix(static_cast<std::size_t>(n));
  }
  return pellix::Ok();
}

std::optional<std::string> Conn::Wait(Waiter& waiter) {
  std::unique_lock lock(mu_);
  waiter.cv.wait(lock, [&] { return waiter.body.has_value() || closed_; });
  // A reply that made it in before the close still counts.
  return std::move(waiter.body);
}

void Conn::MarkClosed() {
  std::lock_guard lock(mu_);
  closed_ = true;
  for (auto& [id, waiter] : senders_) waiter->cv.notify_one();
}

void Conn::ReadLoop() {
  try {
    codec::Stream stream;
    std::string buf(64 * 1024, '\0');
    for (;;) {
      ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      stream.Append(std::string_view(buf.data(), static_cast<std::size_t>(n)));
      for (std::string frame = stream.Slice(); !frame.empty(); frame = stream.Slice()) {
        codec::Packet packet;
        packet.Set(frame);
        std::lock_guard lock(mu_);
        auto it = senders_.find(codec::IdText(packet.id()));
        // A reply for a request that has ended, or a second one for the same id, is dropped.
        if (it == senders_.end() || it->second->body) continue;
        it->second->body = packet.msg();
        it->second->cv.notify_one();
      }
      if (stream.Malformed()) {
        log_->Warn("configuration service sent a frame that cannot be read; closing the connection");
        break;
      }
    }
  } catch (const std::exception& e) {
    log_->Error("configuration service reader: {}", e.what());
  }
  ::shutdown(fd_, SHUT_RDWR);
  MarkClosed();
}

}  // namespace tavix::drive_config::client
