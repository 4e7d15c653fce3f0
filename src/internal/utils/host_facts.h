// Small facts about the console and about names: the wired network ports of the console
// model and how they are connected, whether a text is an IP address or a host name, and
// whether a kernel module or a system package is there. None of them fails: a tool that
// cannot run, an unknown model or an unparsable version gives the negative answer.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "brevane/pkg/network/network.h"

namespace tavix::utils {

struct NetworkInterface {
  std::string interface;       // "interface": "ethernet", "sfp+", "sfp28", "aggregate-sfp+", "aggregate-sfp28"
  std::string interface_name;  // "interfaceName"
  bool connected = false;      // "connected": the port has an IPv4 address
  std::string max_speed;       // "maxSpeed"
  std::string link_speed;      // "linkSpeed": only when connected
  std::string address;         // "address", left out when empty
  std::string mac;             // "mac", left out when empty
  bool operator==(const NetworkInterface&) const = default;
};
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const NetworkInterface& n);

// The console models' system ids ("M1" … "M9" by id): deployment values, a setting.
using ModelIDs = std::map<std::int64_t, std::string>;

// One record per port of the model with that system id, in the model's order; empty for
// an unknown model or without a network manager.
[[nodiscard]] std::vector<NetworkInterface> GetNetworkInterfaces(std::int64_t system_id, const ModelIDs& models,
                                                                 const brevane::network::Manager* network);
// "MbE", "FE", "GbE", "2.5 GbE", … for a link speed in Mbit/s; "" for any other.
[[nodiscard]] std::string SpeedText(std::int64_t mbits);

[[nodiscard]] bool IsValidIP(std::string_view text);
// 127.0.0.0/8, ::1 and IPv4-mapped loopback addresses, with or without brackets.
[[nodiscard]] bool IsLoopbackIP(std::string_view text);
// A DNS host name (after plain Punycode of non-ASCII labels, lower-cased, at most 255
// bytes) whose first label holds a letter, so an IPv4 address is none.
[[nodiscard]] bool IsValidHostname(std::string_view text);

// The host's tools, looked up in `search_dirs` when given (else $PATH).
struct HostTools {
  std::vector<std::string> search_dirs;
  [[nodiscard]] bool CheckKernelModule(const std::string& module) const;
  [[nodiscard]] bool CheckDebianPackageInstalled(const std::string& package) const;
  [[nodiscard]] bool CheckDebianPackageVersion(const std::string& package, const std::string& lowest) const;
};
// -1, 0 or 1: dot-separated numbers compared as numbers, a part that is not one
// compared byte-wise, a missing part counted as 0.
[[nodiscard]] int CompareVersion(std::string_view a, std::string_view b);

}  // namespace tavix::utils
