// The framework's device discovery: three listeners on the discovery port (the multicast
// group, broadcasts to the port, and the unicast sender's replies), a discovery request
// every 10 seconds, and the last message heard from each device until it is collected.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>

#include "brevane/pkg/discovery/listener.h"
#include "pellix/logger/logger.h"

namespace brevane::internal::discovery {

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

// A ready manager with the topic logger "discovery"; nothing is opened before
// RunDiscoverRoutine.
std::unique_ptr<brevane::discovery::Manager> New(pellix::logger::LoggerPtr logger, Options options = {});

}  // namespace brevane::internal::discovery
