#include "brevane/pkg/network/network.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>

#include <boost/json/object.hpp>

#include "brevane/pkg/jsonread/jsonread.h"

namespace brevane::network {
namespace {

namespace json = boost::json;

using jsonread::Fields;

}  // namespace

std::optional<Network> DecodeNetwork(const json::value& v) {
  if (!v.is_object()) return std::nullopt;
  Network out;
  const json::value* interfaces = v.as_object().if_contains("interfaces");
  if (interfaces == nullptr || interfaces->is_null()) return out;
  if (!interfaces->is_object()) return std::nullopt;
  for (const auto& [name, list] : interfaces->as_object()) {
    if (!list.is_array()) return std::nullopt;
    auto& addrs = out.Interfaces[std::string(name)];
    for (const auto& item : list.as_array()) {
      if (!item.is_object()) return std::nullopt;
      Fields f(item.as_object());
      Interface i;
      if (!f.Text("address", i.Address) || !f.Text("netmask", i.Netmask) || !f.Text("family", i.Family) ||
          !f.Text("mac", i.Mac) || !f.Bool("internal", i.Internal) || !f.Text("cidr", i.Cidr) ||
          !f.Int("scopeid", i.ScopeID)) {
        return std::nullopt;
      }
      addrs.push_back(std::move(i));
    }
  }
  return out;
}

std::optional<std::vector<ClientNetwork>> DecodeClientNetworks(const json::value& v) {
  if (!v.is_array()) return std::nullopt;
  std::vector<ClientNetwork> out;
  for (const auto& item : v.as_array()) {
    if (!item.is_object()) return std::nullopt;
    Fields f(item.as_object());
    ClientNetwork c;
    if (!f.Text("name", c.Name) || !f.Text("type", c.Type) || !f.Bool("autoNego", c.AutoNego) ||
        !f.Int("linkSpeed", c.LinkSpeed)) {
      return std::nullopt;
    }
    out.push_back(std::move(c));
  }
  return out;
}

pellix::Result<std::vector<HostNet>> GetHosts() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return pellix::Failf("list network interfaces: {}", std::strerror(errno));
  std::vector<HostNet> out;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_netmask == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    const auto ip = reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr;
    const auto mask = reinterpret_cast<const sockaddr_in*>(a->ifa_netmask)->sin_addr;
    if ((ntohl(ip.s_addr) >> 24) == 127) continue;  // loopback
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &ip, text, sizeof text);
    out.push_back({text, ip.s_addr, mask.s_addr});
  }
  ::freeifaddrs(list);
  return out;
}

std::vector<std::string> GetHostIPs(std::size_t limit, const std::vector<HostNet>& hosts, const std::string& client_ip) {
  in_addr client{};
  const bool parsed = ::inet_pton(AF_INET, client_ip.c_str(), &client) == 1;
  std::vector<std::string> near, far;
  for (const auto& h : hosts) {
    const bool contains = parsed && (client.s_addr & h.mask) == (h.ip & h.mask);
    (contains ? near : far).push_back(h.address);
  }
  near.insert(near.end(), far.begin(), far.end());
  if (near.size() > limit) near.resize(limit);
  return near;
}

}  // namespace brevane::network
