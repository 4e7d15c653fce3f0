// A network port of the console as the service and system routes answer it (the record
// of utils::NetworkInterface's JSON form).
#pragma once

#include <optional>
#include <string>

#include <boost/describe.hpp>

#include "internal/utils/host_facts.h"
#include "pellix/http/router/answer.h"

namespace tavix::api {

// The address and mac fields are optional so that a port without them can leave the key out; the
// other five are plain values, so an empty linkSpeed still stands as an empty string.
struct NetworkPortAnswer {
  std::string interface;
  std::string interfaceName;
  bool connected = false;
  std::string maxSpeed;
  std::string linkSpeed;
  std::optional<std::string> address;
  std::optional<std::string> mac;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"interface", "the port's kind: \"ethernet\", \"sfp+\", \"sfp28\", \"aggregate-sfp+\", \"aggregate-sfp28\""},
                      {"interfaceName", "the port's name on the system"},
                      {"connected", "whether the port has an IPv4 address"},
                      {"maxSpeed", "the port's top speed (\"GbE\", \"2.5 GbE\", …)"},
                      {"linkSpeed", "the speed of its link now; empty when it is not connected"},
                      {"address", "its IPv4 address; left out when it has none"},
                      {"mac", "its hardware address; left out when it is not known"}}};
  }
};
// The list repeats the struct's members by hand. A field added above but not here compiles, yet
// code that walks the description does not see it.
BOOST_DESCRIBE_STRUCT(NetworkPortAnswer, (), (interface, interfaceName, connected, maxSpeed, linkSpeed, address, mac))

inline NetworkPortAnswer NetworkPortAnswerOf(const utils::NetworkInterface& n) {
  // Designated initializers must follow the order in which the struct declares its members, so
  // moving a field there means moving it here.
  NetworkPortAnswer a{.interface = n.interface,
                      .interfaceName = n.interface_name,
                      .connected = n.connected,
                      .maxSpeed = n.max_speed,
                      .linkSpeed = n.link_speed,
                      .address = std::nullopt,
                      .mac = std::nullopt};
  // An empty string in the host's record stands for no value, so the optional stays unset instead
  // of holding "".
  if (!n.address.empty()) a.address = n.address;
  if (!n.mac.empty()) a.mac = n.mac;
  return a;
}

}  // namespace tavix::api
