// The console's network as the core service describes it (interfaces with their
// addresses, client networks with their link settings), and the host's own IPv4
// networks for handing devices an address of the console they can reach.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "pellix/error.h"

namespace brevane::network {

struct Interface {
  std::string Address;   // "address"
  std::string Netmask;   // "netmask"
  std::string Family;    // "family", e.g. "IPv4"
  std::string Mac;       // "mac"
  bool Internal = false; // "internal"
  std::string Cidr;      // "cidr"
  std::int64_t ScopeID = 0;  // "scopeid"
  bool operator==(const Interface&) const = default;
};

struct Network {
  std::map<std::string, std::vector<Interface>> Interfaces;  // "interfaces"
  bool operator==(const Network&) const = default;
};

struct ClientNetwork {
  std::string Name;           // "name"
  std::string Type;           // "type"
  bool AutoNego = false;      // "autoNego"
  std::int64_t LinkSpeed = 0; // "linkSpeed"
  bool operator==(const ClientNetwork&) const = default;
};

// The decoded forms of the core service's values; none when a value does not fit.
std::optional<Network> DecodeNetwork(const boost::json::value& v);
std::optional<std::vector<ClientNetwork>> DecodeClientNetworks(const boost::json::value& v);

using Callback = std::function<void(const Network&)>;
struct Hook {
  Callback OnChanged;  // may be empty
};

class Manager {
 public:
  virtual ~Manager() = default;
  virtual std::vector<ClientNetwork> ClientNetworks() const = 0;
  // None before the first description.
  virtual std::optional<network::Network> Network() const = 0;
  virtual bool SFPAggregation() const = 0;
  virtual void SetHook(Hook hook) = 0;
};

// An IPv4 network of the host: an address and its mask, in network byte order.
struct HostNet {
  std::string address;  // as the interface listing gives it
  std::uint32_t ip = 0;
  std::uint32_t mask = 0;
};

// The IPv4 networks of the host's interfaces but loopback, in interface order.
[[nodiscard]] pellix::Result<std::vector<HostNet>> GetHosts();
// At most `limit` addresses of `hosts`, those whose network holds `client_ip` first.
std::vector<std::string> GetHostIPs(std::size_t limit, const std::vector<HostNet>& hosts, const std::string& client_ip);

}  // namespace brevane::network
