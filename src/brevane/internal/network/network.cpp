/*
 * Two feeds write the stored state under mu_, and ClientNetworks and Network return copies taken
 * under the same lock. A new network description also goes to the hook, while new client networks
 * are only stored. Nothing arrives before Subscribe, and destruction ends both feeds.
 */
#include "brevane/internal/network/network.h"

namespace brevane::network {

NetworkManager::NetworkManager(tavcore::TavCore* tavcore, pellix::logger::LoggerPtr log)
    : tavcore_(tavcore), log_(std::move(log)) {}

NetworkManager::~NetworkManager() { Unsubscribe(); }

void NetworkManager::Subscribe() {
  if (!tavcore_) return;
  network_subscription_.Subscribe(tavcore_->Network(), [this](const boost::json::value& v) { OnNetwork(v); });
  client_network_subscription_.Subscribe(tavcore_->ClientNetwork(),
                                         [this](const boost::json::value& v) { OnClientNetwork(v); });
}

void NetworkManager::Unsubscribe() {
  network_subscription_.Unsubscribe();
  client_network_subscription_.Unsubscribe();
  std::lock_guard lock(mu_);
  hook_.reset();
  network_.reset();
}

std::vector<ClientNetwork> NetworkManager::ClientNetworks() const {
  std::lock_guard lock(mu_);
  return client_networks_;
}

std::optional<Network> NetworkManager::Network() const {
  std::lock_guard lock(mu_);
  return network_;
}

// Read from the core's snapshot on each call, not from state under mu_; false without a core.
bool NetworkManager::SFPAggregation() const { return tavcore_ && tavcore_->SysInfoSnapshot().sfp_aggregation; }

void NetworkManager::SetHook(Hook hook) {
  std::lock_guard lock(mu_);
  hook_ = std::move(hook);
}

void NetworkManager::OnNetwork(const boost::json::value& v) {
  log_->Debug("Network on changed.");
  // A value that does not decode becomes an empty description, so Network() then holds a value,
  // not nullopt.
  network::Network next = DecodeNetwork(v).value_or(network::Network{});
  std::optional<Hook> hook;
  {
    std::lock_guard lock(mu_);
    network_ = next;
    hook = hook_;
  }
  // Called on copies after mu_ is released: the mutex is not recursive, so a hook that calls
  // Network() under it would deadlock.
  if (hook && hook->OnChanged) hook->OnChanged(next);
}

void NetworkManager::OnClientNetwork(const boost::json::value& v) {
  log_->Debug("ClientNetwork on changed.");
  auto next = DecodeClientNetworks(v).value_or(std::vector<ClientNetwork>{});
  std::lock_guard lock(mu_);
  client_networks_ = std::move(next);
}

std::unique_ptr<NetworkManager> NewManager(tavcore::TavCore* tavcore, pellix::logger::LoggerPtr log) {
  return std::make_unique<NetworkManager>(tavcore, std::move(log));
}

}  // namespace brevane::network
