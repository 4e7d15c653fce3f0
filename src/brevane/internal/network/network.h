// The network manager: keeps the core service's network description and client
// networks from the client's feeds and calls the hook on every new description.
#pragma once

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "brevane/internal/tavcore/tavcore.h"
#include "brevane/pkg/network/network.h"
#include "pellix/logger/logger.h"
#include "brevane/internal/tavcore/subscription.h"

namespace brevane::network {

class NetworkManager final : public Manager {
 public:
  // `log` is the "NetworkManager" topic.
  NetworkManager(tavcore::TavCore* tavcore, pellix::logger::LoggerPtr log);
  ~NetworkManager() override;

  // Registers on the network feed, then on the client-network feed.
  void Subscribe();
  // Unregisters both; forgets the hook and the description (the client networks stay).
  void Unsubscribe();

  std::vector<ClientNetwork> ClientNetworks() const override;
  std::optional<network::Network> Network() const override;
  bool SFPAggregation() const override;
  void SetHook(Hook hook) override;

 private:
  void OnNetwork(const boost::json::value& v);
  void OnClientNetwork(const boost::json::value& v);

  tavcore::TavCore* const tavcore_;
  const pellix::logger::LoggerPtr log_;
  mutable std::mutex mu_;
  std::optional<network::Network> network_;
  std::vector<ClientNetwork> client_networks_;
  std::optional<Hook> hook_;
  tavcore::Subscription<boost::json::value> network_subscription_;  // last: end first
  tavcore::Subscription<boost::json::value> client_network_subscription_;
};

std::unique_ptr<NetworkManager> NewManager(tavcore::TavCore* tavcore, pellix::logger::LoggerPtr log);

}  // namespace brevane::network
