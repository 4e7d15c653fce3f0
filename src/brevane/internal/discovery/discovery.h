// The framework's device discovery: three listeners on the discovery port (the multicast
// group, broadcasts to the port, and the unicast sender's replies), a discovery request
// every 10 seconds, and the last message heard from each device until it is collected.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>

#include "brevane/pkg/discovery/listener.h"
#include "pellix/logger/logger.h"

namespace brevane::internal::discovery {

// Required: none (tuning values, each with its default).
struct Options {
  int port = 10001;
  std::array<std::uint8_t, 4> group{233, 89, 188, 1};
  // Where requests go: the group at the port unless set.
  std::optional<brevane::discovery::Addr> destination;
  std::chrono::milliseconds request_interval = std::chrono::seconds(10);
  std::chrono::milliseconds retry_pause = std::chrono::seconds(5);
  // Stand-in for the host's interfaces (tests); the host's list when empty.
  std::function<std::vector<brevane::discovery::NetInterface>()> list_interfaces;
};

// The last message of each device heard since the last collection, at most `cap` devices:
// when a new device comes to a full buffer the one heard longest ago is dropped, so a flood
// of spoofed hardware addresses costs bounded memory. Not locked: the manager guards it.
inline constexpr std::size_t kMaxBufferedDevices = 4096;
class DeviceBuffer {
 public:
  explicit DeviceBuffer(std::size_t cap = kMaxBufferedDevices) : cap_(cap == 0 ? 1 : cap) {}
  // Keeps `msg` as the device's latest; true when a device was dropped for it.
  bool Put(const std::string& mac, brevane::discovery::DiscoveryMessage msg);
  // The device's latest message; null when it is not held.
  [[nodiscard]] const brevane::discovery::DiscoveryMessage* Find(const std::string& mac) const;
  // Everything held, emptying the buffer.
  std::map<std::string, brevane::discovery::DiscoveryMessage> Take();
  [[nodiscard]] std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    brevane::discovery::DiscoveryMessage msg;
    std::list<std::string>::iterator at;  // in order_
  };
  std::size_t cap_;
  std::list<std::string> order_;  // least recently heard first
  std::unordered_map<std::string, Entry> entries_;
};

// A ready manager with the topic logger "discovery"; nothing is opened before
// RunDiscoverRoutine.
std::unique_ptr<brevane::discovery::Manager> New(pellix::logger::LoggerPtr logger, Options options = {});

}  // namespace brevane::internal::discovery
