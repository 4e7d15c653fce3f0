#include "internal/userservice/ad/dns.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <resolv.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

namespace tavix::userservice::ad {

namespace {

constexpr std::size_t kMaxResolverFile = 65536;
constexpr std::size_t kMaxServers = 3;
constexpr auto kMaxAttempt = std::chrono::seconds(4);
constexpr std::size_t kMaxPacket = 65535;

// An open descriptor, closed when it goes.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

bool IsStub(const std::string& canonical) { return canonical == "127.0.0.53" || canonical == "127.0.0.54"; }

// The canonical text of an IP address (with its zone), or nullopt.
std::optional<std::string> CanonicalIP(const std::string& text) {
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST;
  hints.ai_family = AF_UNSPEC;
  addrinfo* res = nullptr;
  if (getaddrinfo(text.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) return std::nullopt;
  std::array<char, NI_MAXHOST> host{};
  const int rc = getnameinfo(res->ai_addr, res->ai_addrlen, host.data(), host.size(), nullptr, 0, NI_NUMERICHOST);
  bool unspecified = false;
  if (res->ai_family == AF_INET) {
    unspecified = reinterpret_cast<const sockaddr_in*>(res->ai_addr)->sin_addr.s_addr == INADDR_ANY;
  } else if (res->ai_family == AF_INET6) {
    unspecified = IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6*>(res->ai_addr)->sin6_addr);
  }
  freeaddrinfo(res);
  if (rc != 0 || unspecified) return std::nullopt;
  return std::string(host.data());
}

// The socket address of host (a numeric address) and port.
pellix::Result<sockaddr_storage> SockAddr(const std::string& host, std::uint16_t port, socklen_t* len) {
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  hints.ai_family = AF_UNSPEC;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &res); rc != 0 || res == nullptr) {
    return pellix::Failf("address {}: {}", host, gai_strerror(rc));
  }
  sockaddr_storage out{};
  std::memcpy(&out, res->ai_addr, res->ai_addrlen);
  *len = res->ai_addrlen;
  freeaddrinfo(res);
  return out;
}

// Milliseconds left in ctx for poll(), at least 1 while time is left; -1 without a deadline.
int PollTimeout(const pellix::Context& ctx) {
  auto left = ctx.Remaining();
  if (!left) return -1;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*left).count();
  if (ms <= 0) return 0;
  return static_cast<int>(std::min<long long>(ms, 60'000));
}

// Waits for events on fd within ctx; an error when ctx ends first.
pellix::Status WaitFd(const pellix::Context& ctx, int fd, short events) {
  while (true) {
    PX_TRY(ctx.Check());
    int timeout = PollTimeout(ctx);
    // Wake at least every 200 ms to see a cancel.
    if (timeout < 0 || timeout > 200) timeout = 200;
    pollfd p{.fd = fd, .events = events, .revents = 0};
    const int rc = ::poll(&p, 1, timeout);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return pellix::Failf("poll: {}", std::strerror(errno));
    if (rc > 0) return pellix::Ok();
  }
}

// Connects a non-blocking socket of that type within ctx.
pellix::Result<int> Connect(const pellix::Context& ctx, const std::string& host, std::uint16_t port, int type) {
  socklen_t len = 0;
  PX_ASSIGN_OR_RETURN(auto addr, SockAddr(host, port, &len));
  const int fd = ::socket(addr.ss_family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return pellix::Failf("socket: {}", std::strerror(errno));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    if (errno != EINPROGRESS) {
      const int err = errno;
      ::close(fd);
      return pellix::Failf("dial {}: {}", NameServer{host, port}.HostPort(), std::strerror(err));
    }
    if (auto st = WaitFd(ctx, fd, POLLOUT); !st) {
      ::close(fd);
      return pellix::Fail(pellix::Wrapf(st.error(), "dial {}", NameServer{host, port}.HostPort()));
    }
    int err = 0;
    socklen_t el = sizeof(err);
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el);
    if (err != 0) {
      ::close(fd);
      return pellix::Failf("dial {}: {}", NameServer{host, port}.HostPort(), std::strerror(err));
    }
  }
  return fd;
}

pellix::Status SendAll(const pellix::Context& ctx, int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      PX_TRY(WaitFd(ctx, fd, POLLOUT));
      continue;
    }
    if (n < 0) return pellix::Failf("send: {}", std::strerror(errno));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return pellix::Ok();
}

pellix::Status RecvExactly(const pellix::Context& ctx, int fd, char* at, std::size_t want) {
  while (want > 0) {
    const ssize_t n = ::recv(fd, at, want, 0);
    if (n == 0) return pellix::Failf("recv: connection closed");
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      PX_TRY(WaitFd(ctx, fd, POLLIN));
      continue;
    }
    if (n < 0) return pellix::Failf("recv: {}", std::strerror(errno));
    at += n;
    want -= static_cast<std::size_t>(n);
  }
  return pellix::Ok();
}

// One question over UDP to the server, then TCP when the answer was truncated.
pellix::Result<std::string> Exchange(const pellix::Context& ctx, const NameServer& server, const std::string& query) {
  std::string answer;
  {
    PX_ASSIGN_OR_RETURN(int raw, Connect(ctx, server.address, server.port, SOCK_DGRAM));
    Fd fd(raw);
    PX_TRY(SendAll(ctx, fd.fd, query));
    std::string buf(kMaxPacket, '\0');
    while (true) {
      PX_TRY(WaitFd(ctx, fd.fd, POLLIN));
      const ssize_t n = ::recv(fd.fd, buf.data(), buf.size(), 0);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n < 0) return pellix::Failf("read udp {}: {}", server.HostPort(), std::strerror(errno));
      // Only the answer to this question (same id) counts.
      if (n >= HFIXEDSZ && buf[0] == query[0] && buf[1] == query[1]) {
        buf.resize(static_cast<std::size_t>(n));
        break;
      }
    }
    answer = std::move(buf);
  }
  const auto* header = reinterpret_cast<const HEADER*>(answer.data());
  if (!header->tc) return answer;
  PX_ASSIGN_OR_RETURN(int raw, Connect(ctx, server.address, server.port, SOCK_STREAM));
  Fd fd(raw);
  std::string framed(2, '\0');
  framed[0] = static_cast<char>((query.size() >> 8) & 0xff);
  framed[1] = static_cast<char>(query.size() & 0xff);
  framed += query;
  PX_TRY(SendAll(ctx, fd.fd, framed));
  std::array<char, 2> size{};
  PX_TRY(RecvExactly(ctx, fd.fd, size.data(), 2));
  const std::size_t n = (static_cast<unsigned char>(size[0]) << 8) | static_cast<unsigned char>(size[1]);
  std::string buf(n, '\0');
  PX_TRY(RecvExactly(ctx, fd.fd, buf.data(), n));
  return buf;
}

// The answer packet to one question of that type, from the resolver.
pellix::Result<std::string> Query(const pellix::Context& ctx, const Resolver& r, const std::string& name, int type) {
  PX_TRY(ctx.Check());
  struct __res_state state {};
  if (res_ninit(&state) != 0) return pellix::Failf("lookup {}: resolver initialisation failed", name);
  struct Close {
    struct __res_state* s;
    ~Close() { res_nclose(s); }
  } close{&state};
  std::string packet(kMaxPacket, '\0');
  if (!r.server) {
    // The default resolver, bounded by what is left of ctx.
    if (auto left = ctx.Remaining()) {
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(*left).count();
      state.retrans = static_cast<int>(std::clamp<long long>(secs, 1, 30));
      state.retry = 1;
    }
    const int n = res_nquery(&state, name.c_str(), ns_c_in, type, reinterpret_cast<unsigned char*>(packet.data()),
                             static_cast<int>(packet.size()));
    if (n < 0) {
      return pellix::Failf("lookup {} on the default resolver: {}", name, hstrerror(state.res_h_errno));
    }
    packet.resize(static_cast<std::size_t>(n));
    return packet;
  }
  std::string query(PACKETSZ, '\0');
  const int q = res_nmkquery(&state, ns_o_query, name.c_str(), ns_c_in, type, nullptr, 0, nullptr,
                             reinterpret_cast<unsigned char*>(query.data()), static_cast<int>(query.size()));
  if (q < 0) return pellix::Failf("lookup {}: the name does not make a question", name);
  query.resize(static_cast<std::size_t>(q));
  auto got = Exchange(ctx, *r.server, query);
  if (!got) return pellix::Fail(pellix::Wrapf(got.error(), "lookup {} on {}", name, r.server->HostPort()));
  const auto* header = reinterpret_cast<const HEADER*>(got->data());
  if (header->rcode == ns_r_nxdomain) return pellix::Failf("lookup {} on {}: no such host", name, r.server->HostPort());
  if (header->rcode != ns_r_noerror) {
    return pellix::Failf("lookup {} on {}: server answered code {}", name, r.server->HostPort(), header->rcode);
  }
  return got;
}

pellix::Result<ns_msg> Parse(std::string_view packet) {
  ns_msg msg{};
  if (ns_initparse(reinterpret_cast<const unsigned char*>(packet.data()), static_cast<int>(packet.size()), &msg) != 0) {
    return pellix::Failf("malformed DNS answer");
  }
  return msg;
}

}  // namespace

std::string NameServer::HostPort() const {
  if (address.find(':') != std::string::npos) return fmt::format("[{}]:{}", address, port);
  return fmt::format("{}:{}", address, port);
}

std::vector<NameServer> ParseNameservers(std::string_view text) {
  if (text.size() > kMaxResolverFile) text = text.substr(0, kMaxResolverFile);
  std::vector<NameServer> out;
  std::istringstream in{std::string(text)};
  std::string line;
  while (out.size() < kMaxServers && std::getline(in, line)) {
    std::istringstream fields(line);
    std::string key, value;
    if (!(fields >> key >> value) || key != "nameserver") continue;
    auto ip = CanonicalIP(value);
    if (!ip || IsStub(*ip)) continue;
    out.push_back({*ip, 53});
  }
  return out;
}

std::vector<NameServer> UpstreamDNSServers(const std::string& path) {
  std::ifstream in(std::filesystem::path(path).lexically_normal(), std::ios::binary);
  if (!in) return {};
  std::string text(kMaxResolverFile, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.bad()) return {};
  text.resize(static_cast<std::size_t>(in.gcount()));
  return ParseNameservers(text);
}

std::chrono::nanoseconds AttemptBudget(const pellix::Context& ctx, int remaining) {
  auto left = ctx.Remaining();
  if (!left) return kMaxAttempt;
  if (remaining < 1) remaining = 1;
  auto share = std::chrono::duration_cast<std::chrono::nanoseconds>(*left) / remaining;
  return std::min<std::chrono::nanoseconds>(share, kMaxAttempt);
}

pellix::Result<std::vector<SRVRecord>> ParseSRVAnswer(std::string_view packet) {
  PX_ASSIGN_OR_RETURN(ns_msg msg, Parse(packet));
  std::vector<SRVRecord> out;
  const int count = ns_msg_count(msg, ns_s_an);
  for (int i = 0; i < count; ++i) {
    ns_rr rr{};
    if (ns_parserr(&msg, ns_s_an, i, &rr) != 0) return pellix::Failf("malformed DNS answer record");
    if (ns_rr_type(rr) != ns_t_srv) continue;
    if (ns_rr_rdlen(rr) < 7) return pellix::Failf("malformed SRV record");
    const unsigned char* rd = ns_rr_rdata(rr);
    SRVRecord s;
    s.priority = ns_get16(rd);
    s.weight = ns_get16(rd + 2);
    s.port = ns_get16(rd + 4);
    std::array<char, NS_MAXDNAME> name{};
    if (ns_name_uncompress(ns_msg_base(msg), ns_msg_end(msg), rd + 6, name.data(), name.size()) < 0) {
      return pellix::Failf("malformed SRV target");
    }
    s.target = name.data();
    out.push_back(std::move(s));
  }
  std::stable_sort(out.begin(), out.end(), [](const SRVRecord& a, const SRVRecord& b) {
    if (a.priority != b.priority) return a.priority < b.priority;
    return a.weight > b.weight;
  });
  return out;
}

pellix::Result<std::vector<std::string>> ParseHostAnswer(std::string_view packet) {
  PX_ASSIGN_OR_RETURN(ns_msg msg, Parse(packet));
  std::vector<std::string> out;
  const int count = ns_msg_count(msg, ns_s_an);
  for (int i = 0; i < count; ++i) {
    ns_rr rr{};
    if (ns_parserr(&msg, ns_s_an, i, &rr) != 0) return pellix::Failf("malformed DNS answer record");
    std::array<char, INET6_ADDRSTRLEN> text{};
    if (ns_rr_type(rr) == ns_t_a && ns_rr_rdlen(rr) == 4) {
      inet_ntop(AF_INET, ns_rr_rdata(rr), text.data(), text.size());
    } else if (ns_rr_type(rr) == ns_t_aaaa && ns_rr_rdlen(rr) == 16) {
      inet_ntop(AF_INET6, ns_rr_rdata(rr), text.data(), text.size());
    } else {
      continue;
    }
    out.emplace_back(text.data());
  }
  return out;
}

pellix::Result<std::vector<SRVRecord>> LookupSRV(const pellix::Context& ctx, const Resolver& r, const std::string& name) {
  PX_ASSIGN_OR_RETURN(std::string packet, Query(ctx, r, name, ns_t_srv));
  return ParseSRVAnswer(packet);
}

pellix::Result<std::vector<std::string>> LookupHost(const pellix::Context& ctx, const Resolver& r, const std::string& name) {
  if (auto ip = CanonicalIP(name)) return std::vector<std::string>{*ip};
  std::vector<std::string> out;
  std::vector<pellix::Error> failures;
  for (int type : {ns_t_a, ns_t_aaaa}) {
    auto packet = Query(ctx, r, name, type);
    if (!packet) {
      failures.push_back(std::move(packet).error());
      continue;
    }
    PX_ASSIGN_OR_RETURN(auto addrs, ParseHostAnswer(*packet));
    out.insert(out.end(), addrs.begin(), addrs.end());
  }
  if (out.empty() && !failures.empty()) return pellix::Fail(pellix::Join(std::move(failures)));
  if (out.empty()) return pellix::Failf("lookup {}: no addresses", name);
  return out;
}

std::vector<Resolver> DNSLocator::Resolvers() const {
  std::vector<Resolver> out;
  for (auto& s : UpstreamDNSServers(settings_.resolver_file)) {
    s.port = settings_.upstream_port;
    out.push_back({std::move(s)});
  }
  out.push_back({});
  return out;
}

pellix::Result<SRVRecord> DNSLocator::LookupLDAPService(const pellix::Context& ctx, const std::string& domain) const {
  const std::string name = "_ldap._tcp." + domain;
  auto got = WithADResolver<std::vector<SRVRecord>>(
      ctx, [&](const pellix::Context& c, const Resolver& r) { return LookupSRV(c, r, name); });
  if (!got) return pellix::Fail(pellix::Wrapf(got.error(), "lookup ldap service of domain {}", domain));
  if (got->empty()) return pellix::Failf("SRV record of domain {} is empty", domain);
  return got->front();
}

pellix::Result<std::string> DNSLocator::LookupSelfIP(const pellix::Context& parent, const std::string& domain) {
  auto [ctx, cancel] = pellix::WithTimeout(parent, settings_.budget);
  struct Cancel {
    pellix::CancelFunc& f;
    ~Cancel() { f(); }
  } release{cancel};
  PX_ASSIGN_OR_RETURN(SRVRecord srv, LookupLDAPService(ctx, domain));
  std::string target = srv.target;
  if (!target.empty() && target.back() == '.') target.pop_back();
  auto local = WithADResolver<std::string>(ctx, [&](const pellix::Context& c, const Resolver& r) -> pellix::Result<std::string> {
    PX_ASSIGN_OR_RETURN(auto addrs, LookupHost(c, r, target));
    std::vector<pellix::Error> failures;
    for (const auto& a : addrs) {
      auto fd = Connect(c, a, srv.port, SOCK_STREAM);
      if (!fd) {
        failures.push_back(std::move(fd).error());
        continue;
      }
      Fd conn(*fd);
      sockaddr_storage self{};
      socklen_t len = sizeof(self);
      if (::getsockname(conn.fd, reinterpret_cast<sockaddr*>(&self), &len) != 0) {
        return pellix::Failf("parse host IP: {}", std::strerror(errno));
      }
      std::array<char, NI_MAXHOST> host{};
      if (int rc = getnameinfo(reinterpret_cast<sockaddr*>(&self), len, host.data(), host.size(), nullptr, 0,
                               NI_NUMERICHOST);
          rc != 0) {
        return pellix::Failf("parse host IP: {}", gai_strerror(rc));
      }
      return std::string(host.data());
    }
    return pellix::Fail(pellix::Join(std::move(failures)));
  });
  if (!local) return pellix::Fail(pellix::Wrapf(local.error(), "query host IP"));
  return local;
}

}  // namespace tavix::userservice::ad
