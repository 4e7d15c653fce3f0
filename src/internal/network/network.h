// The daemon's side of the console's network: the hook the framework's network manager
// calls with each new description, fanning it out to the daemon's listeners, and the
// detector that tells whether a client address lies in one of the console's IPv4
// networks (direct uploads are offered only to clients on the local network).
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "brevane/pkg/network/network.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"

namespace tavix::network {

inline constexpr pellix::Sentinel kMissingNetworkInfo{"missing network info", pellix::Kind::kUnavailable};

class Handler : public std::enable_shared_from_this<Handler> {
 public:
  using Callback = std::function<void(const brevane::network::Network&)>;

  explicit Handler(pellix::logger::LoggerPtr log);
  // Adds a listener; the list is filled during start-up, before the hook is installed.
  void AddCallback(Callback cb);
  // The hook for the framework's manager; it holds the handler.
  brevane::network::Hook Hook();
  // Logs "onChangedHandler is invoked." at debug level, then calls every listener in
  // order on the caller's thread. A listener that throws is logged; the others still run.
  void OnChangedHandler(const brevane::network::Network& network) const;

 private:
  pellix::logger::LoggerPtr log_;
  std::vector<Callback> on_changed_callbacks_;
};

class Detector {
 public:
  // The framework's network manager, which must outlive the detector.
  explicit Detector(const brevane::network::Manager& mgr) : mgr_(mgr) {}
  // Whether `ip` lies in a network of one of the console's IPv4 addresses (their "cidr").
  // A text that is no address matches nothing; kMissingNetworkInfo while the framework
  // holds no description.
  [[nodiscard]] pellix::Result<bool> IsFromLocal(std::string_view ip) const;

 private:
  const brevane::network::Manager& mgr_;
};

// The same test over a given description.
bool InLocalNetworks(const brevane::network::Network& network, std::string_view ip);

}  // namespace tavix::network
