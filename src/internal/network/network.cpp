/*
 * Passes each new network description to the registered listeners, and tests whether a client
 * address lies in one of the console's IPv4 networks. The test parses the client once, then masks
 * it with each IPv4 CIDR in turn and compares network addresses in host byte order. The detector
 * takes the manager's description afresh on each call and keeps no copy.
 */
#include "internal/network/network.h"

#include <arpa/inet.h>

#include <charconv>
#include <exception>
#include <optional>
#include <string>

namespace tavix::network {

Handler::Handler(pellix::logger::LoggerPtr log) : log_(log ? std::move(log) : pellix::logger::Discard()) {}

void Handler::AddCallback(Callback cb) {
  // Calling an empty std::function throws, so one is dropped here.
  if (cb) on_changed_callbacks_.push_back(std::move(cb));
}

brevane::network::Hook Handler::Hook() {
  // The captured shared_ptr keeps the handler alive as long as the hook. The handler must itself
  // be owned by a shared_ptr, or shared_from_this throws.
  return {.OnChanged = [self = shared_from_this()](const brevane::network::Network& n) { self->OnChangedHandler(n); }};
}

void Handler::OnChangedHandler(const brevane::network::Network& network) const {
  log_->Debug("onChangedHandler is invoked.");
  for (const auto& cb : on_changed_callbacks_) {
    try {
      cb(network);
    } catch (const std::exception& e) {
      log_->Error("network listener failed: {}", e.what());
    } catch (...) {
      log_->Error("network listener failed: unknown exception");
    }
  }
}

namespace {

std::optional<std::uint32_t> ParseIPv4(std::string_view text) {
  in_addr addr{};
  if (text.empty() || text.size() > 15) return std::nullopt;
  const std::string s(text);
  if (::inet_pton(AF_INET, s.c_str(), &addr) != 1) return std::nullopt;
  return ntohl(addr.s_addr);
}

// "192.168.1.5/24" as (network address, mask).
std::optional<std::pair<std::uint32_t, std::uint32_t>> ParseCIDR(std::string_view cidr) {
  const auto slash = cidr.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto ip = ParseIPv4(cidr.substr(0, slash));
  std::string_view bits_text = cidr.substr(slash + 1);
  int bits = -1;
  auto [end, ec] = std::from_chars(bits_text.data(), bits_text.data() + bits_text.size(), bits);
  if (!ip || ec != std::errc() || end != bits_text.data() + bits_text.size() || bits < 0 || bits > 32) return std::nullopt;
  const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return std::make_pair(*ip & mask, mask);
}

// A client's address; an IPv4 address written as IPv6 ("::ffff:192.168.1.40", as a
// dual-stack listener reports it) is the same client.
std::optional<std::uint32_t> ParseClient(std::string_view ip) {
  auto addr = ParseIPv4(ip);
  constexpr std::string_view kMapped = "::ffff:";
  if (!addr && ip.size() > kMapped.size() && ip.substr(0, kMapped.size()) == kMapped) addr = ParseIPv4(ip.substr(kMapped.size()));
  return addr;
}

}  // namespace

bool InLocalNetworks(const brevane::network::Network& network, std::string_view ip) {
  auto addr = ParseClient(ip);
  if (!addr) return false;
  for (const auto& [name, addresses] : network.Interfaces) {
    for (const auto& a : addresses) {
      if (a.Family != "IPv4") continue;
      auto net = ParseCIDR(a.Cidr);
      if (net && (*addr & net->second) == net->first) return true;
    }
  }
  return false;
}

pellix::Result<bool> Detector::IsFromLocal(std::string_view ip) const {
  // Comes before the manager is asked, so a plain IPv6 client gets false even while there is no
  // description.
  if (!ParseClient(ip)) return false;
  auto network = mgr_.Network();
  if (!network) return pellix::Fail(kMissingNetworkInfo);
  return InLocalNetworks(*network, ip);
}

}  // namespace tavix::network
