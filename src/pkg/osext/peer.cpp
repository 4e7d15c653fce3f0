/*
 * Finds who owns the peer's end by rendering the peer's address exactly as the kernel's socket
 * table prints it, then comparing text. LoopbackPeerUID splits and checks the address,
 * TableAddress and the port format build the key, and Scan looks for it in the tables under
 * `proc`. Nothing is kept between calls, so each lookup reads the tables anew.
 */
#include "pkg/osext/peer.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

#include <fmt/format.h>

namespace tavix::osext {

namespace {

// The 32-bit words of an address as the socket table prints them: each in the host's
// byte order, in hexadecimal.
std::string TableAddress(const void* bytes, std::size_t len) {
  std::string out;
  const auto* p = static_cast<const std::uint8_t*>(bytes);
  for (std::size_t w = 0; w < len; w += 4) {
    std::uint32_t word;
    std::memcpy(&word, p + w, 4);
    out += fmt::format("{:08X}", word);
  }
  return out;
}

std::optional<uid_t> Scan(const std::string& path, const std::string& local) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);  // the header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string sl, loc, rem, st, queues, timer, retr, uid;
    if (!(fields >> sl >> loc >> rem >> st >> queues >> timer >> retr >> uid)) continue;
    // The peer's own socket has the peer's address in the local column; the accepted socket has it
    // in the remote one and must not match.
    if (loc != local) continue;
    uid_t v = 0;
    auto [end, ec] = std::from_chars(uid.data(), uid.data() + uid.size(), v);
    if (ec == std::errc() && end == uid.data() + uid.size()) return v;
  }
  // A table that cannot be opened ends here too, like one without a match.
  return std::nullopt;
}

}  // namespace

pellix::Result<uid_t> LoopbackPeerUID(std::string_view remote_addr, const std::string& proc) {
  // The last colon, because an IPv6 host has colons of its own.
  const auto colon = remote_addr.rfind(':');
  if (colon == std::string_view::npos) return pellix::Failf("peer {}: no port", remote_addr);
  std::string host(remote_addr.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::uint16_t port = 0;
  const auto port_text = remote_addr.substr(colon + 1);
  // 70000 fails as out of range for 16 bits, and "80x" because parsing stops before the end.
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || end != port_text.data() + port_text.size()) return pellix::Failf("peer {}: bad port", remote_addr);
  // Port 43210 becomes "A8CA".
  const std::string hex_port = fmt::format("{:04X}", port);
  in_addr a4{};
  in6_addr a6{};
  if (::inet_pton(AF_INET, host.c_str(), &a4) == 1) {
    if ((ntohl(a4.s_addr) >> 24) != 127) return pellix::Failf("peer {}: not a loopback address", remote_addr);
    if (auto uid = Scan(proc + "/net/tcp", TableAddress(&a4, 4) + ":" + hex_port)) return *uid;
    // An IPv4 peer of a dual-stack listener is listed as a mapped address.
    in6_addr mapped{};
    mapped.s6_addr[10] = mapped.s6_addr[11] = 0xff;
    std::memcpy(&mapped.s6_addr[12], &a4, 4);
    if (auto uid = Scan(proc + "/net/tcp6", TableAddress(&mapped, 16) + ":" + hex_port)) return *uid;
  } else if (::inet_pton(AF_INET6, host.c_str(), &a6) == 1) {
    if (!IN6_IS_ADDR_LOOPBACK(&a6)) return pellix::Failf("peer {}: not a loopback address", remote_addr);
    if (auto uid = Scan(proc + "/net/tcp6", TableAddress(&a6, 16) + ":" + hex_port)) return *uid;
  } else {
    return pellix::Failf("peer {}: not an address", remote_addr);
  }
  return pellix::Fail(pellix::Error(pellix::kNotFound, fmt::format("peer {}: no such socket", remote_addr)));
}

}  // namespace tavix::osext
