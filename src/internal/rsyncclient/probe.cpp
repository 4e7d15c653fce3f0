/*
 * Finds out whether a port speaks SSH or the rsync daemon protocol by connecting and reading the
 * first line the server sends; nothing is written to the connection. Connect leaves the socket
 * non-blocking and WaitFd does the waiting for both the connect and the reads, so a deadline or
 * the end of ctx can cut either short. Address screening is separate and holds IPv4 addresses in
 * IPv4-mapped IPv6 form, so one check covers both families. DetectTransport does not screen, so
 * ResolveProbeHost comes first and its result is what to dial.
 */
#include "internal/rsyncclient/probe.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

#include "pellix/fileio/fd.h"
#include "pellix/strconv/strconv.h"

namespace tavix::rsyncclient {
namespace {

using Clock = std::chrono::steady_clock;
using pellix::fileio::UniqueFd;

constexpr auto kConnectTimeout = std::chrono::seconds(3);
constexpr auto kReadTimeout = std::chrono::seconds(3);
constexpr std::size_t kReadChunk = 64;
constexpr std::size_t kBannerShown = 32;
// A greeting longer than this is no SSH or rsync greeting; what came is judged as it is.
constexpr std::size_t kBannerMax = 4096;

// Used for error texts only; Connect gets host and port separately. "2001:db8::5" and 22 give
// "[2001:db8::5]:22".
std::string DialAddress(const std::string& host, int port) {
  if (host.find(':') == std::string::npos) return fmt::format("{}:{}", host, port);
  return fmt::format("[{}]:{}", host, port);
}

// Waits until fd is ready for events, the deadline passes or ctx ends; the error says which.
pellix::Status WaitFd(const pellix::Context& ctx, int fd, short events, Clock::time_point deadline,
                      std::string_view timeout_text) {
  for (;;) {
    if (ctx.Done()) return pellix::Fail(ctx.Err());
    const auto now = Clock::now();
    if (now >= deadline) return pellix::Fail(pellix::Error(pellix::Kind::kDeadline, std::string(timeout_text)));
    // The end of ctx does not wake poll, so the wait is cut into slices of at most 100 ms.
    // Rounding up below keeps a rest under one millisecond from becoming a timeout of 0 and a busy
    // loop.
    auto slice = std::min<Clock::duration>(deadline - now, std::chrono::milliseconds(100));
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(slice).count()));
    if (n < 0 && errno != EINTR) return pellix::Failf("poll: {}", std::strerror(errno));
    // Errors and hang-ups count as ready too, so callers must ask the socket what happened.
    if (n > 0) return pellix::Ok();
  }
}

pellix::Result<UniqueFd> Connect(const pellix::Context& ctx, const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  if (const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res); rc != 0) {
    return pellix::Failf("lookup {}: {}", host, ::gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(res, ::freeaddrinfo);
  // Starts after the lookup and is shared by all addresses, so a host with many of them does not
  // get 3 seconds for each.
  const auto deadline = Clock::now() + kConnectTimeout;
  pellix::Error last("no address");
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    UniqueFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol));
    if (!fd) {
      last = pellix::Errorf("socket: {}", std::strerror(errno));
      continue;
    }
    if (::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) == 0) return fd;
    if (errno != EINPROGRESS) {
      last = pellix::Errorf("connect: {}", std::strerror(errno));
      continue;
    }
    if (auto st = WaitFd(ctx, fd.get(), POLLOUT, deadline, "i/o timeout"); !st) {
      last = st.error();
      if (ctx.Done() || Clock::now() >= deadline) break;
      continue;
    }
    // Writable only means that the attempt has ended; SO_ERROR tells whether it succeeded.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err == 0) return fd;
    last = pellix::Errorf("connect: {}", std::strerror(err));
  }
  return pellix::Fail(std::move(last));
}

// The IPv4 form of an address: itself, or the last four bytes of an IPv4-mapped one.
std::optional<in_addr> IPv4Form(const in6_addr& a) {
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(a.s6_addr, kMapped, 12) != 0) return std::nullopt;
  in_addr v4;
  std::memcpy(&v4, a.s6_addr + 12, 4);
  return v4;
}

std::optional<in6_addr> ParseIP(std::string_view text) {
  const std::string s(text);
  in6_addr a{};
  in_addr v4{};
  if (::inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    a.s6_addr[10] = 0xff;
    a.s6_addr[11] = 0xff;
    std::memcpy(a.s6_addr + 12, &v4, 4);
    return a;
  }
  if (::inet_pton(AF_INET6, s.c_str(), &a) == 1) return a;
  return std::nullopt;
}

}  // namespace

bool IsBlockedIP(const in6_addr& a) {
  // Mapped addresses are unwrapped first, because the IPv6 rules below would not match
  // ::ffff:127.0.0.1.
  if (auto v4 = IPv4Form(a)) {
    const auto* b = reinterpret_cast<const unsigned char*>(&v4->s_addr);
    if (b[0] == 0) return true;                              // 0.0.0.0/8, unspecified included
    if (b[0] == 127) return true;                            // loopback
    if (b[0] == 169 && b[1] == 254) return true;             // link-local unicast
    if (b[0] == 224 && b[1] == 0 && b[2] == 0) return true;  // link-local multicast
    return false;
  }
  const unsigned char* b = a.s6_addr;
  static constexpr unsigned char kZero[16] = {};
  if (std::memcmp(b, kZero, 16) == 0) return true;                // ::
  if (std::memcmp(b, kZero, 15) == 0 && b[15] == 1) return true;  // ::1
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;         // fe80::/10
  // The low four bits of the second byte hold the scope: ff02:: and ff12:: match, ff05:: does not.
  if (b[0] == 0xff && (b[1] & 0x0f) == 0x02) return true;         // link-local scope multicast
  return false;
}

bool IsBlockedIPText(std::string_view text) {
  auto a = ParseIP(text);
  // A host name gives false, since nothing is looked up.
  return a && IsBlockedIP(*a);
}

// For a name, returns a numeric address, so that dialing it needs no second lookup that could
// answer differently. An empty result covers a failed lookup and a blocked address alike.
std::optional<std::string> ResolveProbeHost(const std::string& host) {
  if (auto a = ParseIP(host)) {
    if (IsBlockedIP(*a)) return std::nullopt;
    return host;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) return std::nullopt;
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(res, ::freeaddrinfo);
  std::optional<std::string> first;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    in6_addr a{};
    if (ai->ai_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      a.s6_addr[10] = a.s6_addr[11] = 0xff;
      std::memcpy(a.s6_addr + 12, &sin->sin_addr, 4);
      ::inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf);
    } else if (ai->ai_family == AF_INET6) {
      a = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr;
      ::inet_ntop(AF_INET6, &a, buf, sizeof buf);
    } else {
      continue;
    }
    if (IsBlockedIP(a)) return std::nullopt;
    if (!first) first = buf;
  }
  return first;
}

pellix::Result<Transport> DetectTransport(const pellix::Context& ctx, const std::string& host, int port) {
  const std::string addr = DialAddress(host, port);
  auto fd = Connect(ctx, host, port);
  if (!fd) return pellix::Fail(pellix::Wrapf(fd.error(), "cannot reach {}", addr));

  // One deadline for the whole line, so a server that sends single bytes slowly cannot stretch the
  // wait.
  const auto deadline = Clock::now() + kReadTimeout;
  std::string line;
  std::optional<pellix::Error> read_err;
  while (line.empty() || (line.back() != '\n' && line.size() < kBannerMax)) {
    if (auto st = WaitFd(ctx, fd->get(), POLLIN, deadline, "i/o timeout"); !st) {
      read_err = st.error();
      break;
    }
    char buf[kReadChunk];
    // One byte at a time past what is there would wait; read what has come, up to the line end.
    const ssize_t n = ::recv(fd->get(), buf, sizeof buf, MSG_PEEK);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) continue;
    if (n < 0) {
      read_err = pellix::Errorf("read: {}", std::strerror(errno));
      break;
    }
    if (n == 0) {
      read_err = pellix::Error("EOF");
      break;
    }
    const auto* nl = static_cast<const char*>(std::memchr(buf, '\n', static_cast<std::size_t>(n)));
    // Takes the bytes up to and including the line end and leaves later ones in the socket, so
    // line holds no part of a second line.
    const std::size_t take = nl ? static_cast<std::size_t>(nl - buf) + 1 : static_cast<std::size_t>(n);
    const ssize_t got = ::recv(fd->get(), buf, take, 0);
    if (got <= 0) continue;
    line.append(buf, static_cast<std::size_t>(got));
  }
  // A read error counts only when nothing came: "SSH-abc" without a line end is still judged. The
  // loop leaves line empty only after setting read_err, so it holds a value here.
  if (line.empty()) return pellix::Fail(pellix::Wrapf(*read_err, "no server banner from {}", addr));
  if (line.size() >= 8 && line.starts_with("@RSYNCD:")) return Transport(kTransportDaemon);
  if (line.size() >= 4 && line.starts_with("SSH-")) return Transport(kTransportSSH);
  // A banner of more than 32 bytes is cut to 32 plus "..." to keep the message short.
  std::string shown = line.size() > kBannerShown ? line.substr(0, kBannerShown) + "..." : line;
  return pellix::Failf("unknown protocol on {}: banner {}", addr, pellix::strconv::Quote(shown));
}

}  // namespace tavix::rsyncclient
