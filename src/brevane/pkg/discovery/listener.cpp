#include "brevane/pkg/discovery/listener.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace brevane::discovery {

class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() { ::close(fd_); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }
  // Wakes a blocked read; the descriptor itself is closed by the last holder.
  void Shutdown() const { (void)::shutdown(fd_, SHUT_RDWR); }

 private:
  int fd_;
};

namespace {

sockaddr_in ToSockaddr(const Addr& a) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(a.port);
  std::memcpy(&sa.sin_addr, a.ip.data(), 4);
  return sa;
}

Addr FromSockaddr(const sockaddr_in& sa) {
  Addr a;
  std::memcpy(a.ip.data(), &sa.sin_addr, 4);
  a.port = ntohs(sa.sin_port);
  a.valid = true;
  return a;
}

std::string ErrnoText(int e) { return std::strerror(e); }

// A UDP socket over IPv4 with address and port reuse set before it is bound to `at`.
pellix::Result<SocketPtr> OpenUDP(const Addr& at) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return pellix::Fail(pellix::Errorf("socket: {}", ErrnoText(errno)));
  auto sock = std::make_shared<Socket>(fd);
  std::vector<std::string> noted;
  const int one = 1;
  // A known port is shared with the other listeners on it. A socket given a port of its
  // own takes no reuse: the kernel may hand an ephemeral port that another reusing socket
  // of the same user holds, and the two would then take each other's datagrams.
  if (at.port != 0) {
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
      noted.push_back(ErrnoText(errno));
    } else if (::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) {
      noted.push_back(ErrnoText(errno));
    }
  }
  if (!noted.empty()) {
    return pellix::Fail(pellix::Wrap(pellix::Error(kSockopts),
                                     fmt::format("failed to configure socket, [{}]", fmt::join(noted, ", "))));
  }
  sockaddr_in sa = ToSockaddr(at);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    return pellix::Fail(pellix::Errorf("listen udp4 {}: bind: {}", at.String(), ErrnoText(errno)));
  }
  return sock;
}

std::optional<Addr> LocalOf(const SocketPtr& s) {
  if (!s) return std::nullopt;
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (::getsockname(s->fd(), reinterpret_cast<sockaddr*>(&sa), &len) != 0) return std::nullopt;
  return FromSockaddr(sa);
}

}  // namespace

void DefaultReporter(const std::optional<pellix::Error>& err) {
  if (err) std::fprintf(stderr, "%s\n", err->message().c_str());
}

pellix::Status Closer::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return pellix::Ok();
  if (!closer_) {
    err_ = pellix::Wrap(pellix::Error(kEmpty), "invalid close function");
    return pellix::Fail(*err_);
  }
  auto st = closer_();
  err_ = st ? std::nullopt : std::optional<pellix::Error>(st.error());
  closed_ = true;
  return st;
}

void Closer::ForceClose() { (void)Close(); }  // the result stays recorded for Report

bool Closer::IsClosed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

void Closer::Report() {
  std::lock_guard lock(mu_);
  if (reporter_) {
    reporter_(err_);
  } else {
    DefaultReporter(err_);
  }
}

pellix::Status Closer::Reset() {
  std::lock_guard lock(mu_);
  if (!reseter_) return pellix::Fail(pellix::Wrap(pellix::Error(kEmpty), "invalid reset function"));
  if (auto st = reseter_(); !st) return pellix::Fail(pellix::Wrap(std::move(st).error(), "reset failed"));
  err_.reset();
  closed_ = false;
  return pellix::Ok();
}

UDPListener::UDPListener(std::string tag, std::string kind, LineLogger logger, OnDiscover trigger)
    : tag_(std::move(tag)),
      kind_(std::move(kind)),
      logger_(logger ? std::move(logger) : LineLogger([](const std::string&) {})),
      trigger_(std::move(trigger)),
      closer_([this] { return CloseSocket(); },
              [this](const std::optional<pellix::Error>& err) {
                if (err) logger_(err->message());
              },
              [this] { return ResetSocket(); }) {}

UDPListener::~UDPListener() {
  std::lock_guard lock(conn_mu_);
  if (conn_) conn_->Shutdown();
}

SocketPtr UDPListener::Conn() const {
  std::lock_guard lock(conn_mu_);
  return conn_;
}

std::optional<Addr> UDPListener::LocalAddr() const { return LocalOf(Conn()); }

pellix::Status UDPListener::CloseSocket() {
  std::lock_guard lock(conn_mu_);
  if (!conn_) return pellix::Fail(pellix::Wrap(pellix::Error(kEmpty), fmt::format("failed to close {} socket", kind_)));
  conn_->Shutdown();
  conn_.reset();
  return pellix::Ok();
}

pellix::Status UDPListener::ResetSocket() {
  {
    // The socket still held is closed first, so a listener never holds two.
    std::lock_guard lock(conn_mu_);
    if (conn_) {
      conn_->Shutdown();
      conn_.reset();
    }
  }
  PX_ASSIGN_OR_RETURN(auto sock, Open());
  std::lock_guard lock(conn_mu_);
  conn_ = std::move(sock);
  return pellix::Ok();
}

pellix::Status UDPListener::Listen() {
  PX_TRY(Reset());
  struct AtEnd {
    UDPListener* l;
    ~AtEnd() { l->ForceClose(); }
  } at_end{this};
  const SocketPtr sock = Conn();
  if (!sock) return pellix::Ok();  // closed by another thread right after the reset
  if (auto local = LocalOf(sock)) logger_(fmt::format("[{}] listen on: {}", tag_, local->String()));
  for (;;) {
    std::string buf(1024, '\0');  // a fresh buffer: parsed messages keep views into it
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(sock->fd(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (IsClosed()) return pellix::Ok();
    if (n < 0) {
      if (errno == EINTR) continue;
      return pellix::Fail(pellix::Errorf("[{}] failed to read data from socket: {}", tag_, ErrnoText(errno)));
    }
    if (n == 0) continue;
    buf.resize(static_cast<std::size_t>(n));
    auto msg = ParseMessage(std::move(buf), FromSockaddr(from));
    if (!msg) {
      logger_(fmt::format("[{}] onReceived: decode failed, {}", tag_, msg.error().message()));
      continue;
    }
    if (trigger_) trigger_(std::move(*msg), {tag_});
  }
}

BroadcastListener::BroadcastListener(LineLogger logger, int port, OnDiscover trigger)
    : UDPListener("broadcast", "BroadcastListener", std::move(logger), std::move(trigger)), port_(port) {}

pellix::Result<SocketPtr> BroadcastListener::Open() {
  return OpenUDP(Addr{.ip = {0, 0, 0, 0}, .port = static_cast<std::uint16_t>(port_), .valid = true});
}

std::vector<NetInterface> ListMulticastInterfaces() {
  std::vector<NetInterface> out;
  struct if_nameindex* names = ::if_nameindex();
  if (names == nullptr) return out;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  for (auto* p = names; fd >= 0 && p->if_index != 0; ++p) {
    ifreq req{};
    std::snprintf(req.ifr_name, sizeof req.ifr_name, "%s", p->if_name);
    if (::ioctl(fd, SIOCGIFFLAGS, &req) != 0) continue;
    const auto flags = req.ifr_flags;
    if (!(flags & IFF_UP) || !(flags & IFF_MULTICAST)) continue;
    NetInterface ni{.index = static_cast<int>(p->if_index), .name = p->if_name};
    std::vector<std::string> f{"up"};
    if (flags & IFF_BROADCAST) f.push_back("broadcast");
    if (flags & IFF_LOOPBACK) f.push_back("loopback");
    if (flags & IFF_POINTOPOINT) f.push_back("pointtopoint");
    f.push_back("multicast");
    ni.flags = fmt::format("{}", fmt::join(f, "|"));
    if (::ioctl(fd, SIOCGIFMTU, &req) == 0) ni.mtu = req.ifr_mtu;
    if (::ioctl(fd, SIOCGIFHWADDR, &req) == 0 && !(flags & IFF_LOOPBACK)) {
      const auto* h = reinterpret_cast<const unsigned char*>(req.ifr_hwaddr.sa_data);
      ni.hardware_addr = MacString({h[0], h[1], h[2], h[3], h[4], h[5]});
    }
    out.push_back(std::move(ni));
  }
  if (fd >= 0) ::close(fd);
  ::if_freenameindex(names);
  return out;
}

MulticastListener::MulticastListener(LineLogger logger, std::array<std::uint8_t, 4> group, int port, OnDiscover trigger,
                                     std::function<std::vector<NetInterface>()> list_interfaces)
    : UDPListener("multicast", "MulticastListener", std::move(logger), std::move(trigger)),
      group_(group),
      // Bound to the group itself: the kernel hands a socket bound to an address only the
      // datagrams sent to that address, so the group's network address would hear nothing.
      bind_addr_{.ip = group, .port = static_cast<std::uint16_t>(port), .valid = true},
      list_interfaces_(std::move(list_interfaces)) {}

pellix::Result<SocketPtr> MulticastListener::Open() {
  auto interfaces = list_interfaces_();
  PX_ASSIGN_OR_RETURN(auto sock, OpenUDP(bind_addr_));
  if (interfaces.empty()) interfaces = list_interfaces_();
  int joined = 0;
  for (const auto& ni : interfaces) {
    ip_mreqn req{};
    std::memcpy(&req.imr_multiaddr, group_.data(), 4);
    req.imr_ifindex = ni.index;
    if (::setsockopt(sock->fd(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &req, sizeof req) == 0) ++joined;
  }
  if (joined == 0) {
    std::vector<std::string> names;
    for (const auto& ni : interfaces) {
      names.push_back(fmt::format("{{{} {} {} {} {}}}", ni.index, ni.mtu, ni.name, ni.hardware_addr, ni.flags));
    }
    return pellix::Fail(pellix::Errorf("udp4: failed to join any of these interfaces: [{}]", fmt::join(names, " ")));
  }
  return sock;
}

UnicastListener::UnicastListener(LineLogger logger, OnDiscover trigger, Addr dst)
    : UDPListener("unicast", "UnicastListener", std::move(logger), std::move(trigger)), dst_(dst) {}

pellix::Result<SocketPtr> UnicastListener::Open() { return OpenUDP(Addr{.valid = true}); }

void UnicastListener::SendRequest() {
  static constexpr char kRequest[4] = {1, 0, 0, 0};
  ssize_t n = 0;
  std::optional<pellix::Error> err;
  {
    std::lock_guard lock(conn_mu_);
    if (!conn_) {
      err = pellix::Error(kNotReady);
    } else {
      sockaddr_in sa = ToSockaddr(dst_);
      n = ::sendto(conn_->fd(), kRequest, sizeof kRequest, 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
      if (n < 0) {
        err = pellix::Errorf("write udp {}: {}", dst_.String(), ErrnoText(errno));
        n = 0;
      }
    }
  }
  if (err) {
    logger_(fmt::format("[unicast] failed to send discovery: {}", err->message()));
    logger_(fmt::format("[unicast] Send discovery packet failed: {}", err->message()));
  }
  if (n != 4) logger_(fmt::format("[unicast] Sent wrong size {}", n));
}

}  // namespace brevane::discovery
