// The system facts manager: reads every fact from the core-service client's latest
// system information, and follows its public system feed to call the hooks when the
// time zone, the console name or the device id changes.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "brevane/internal/tavcore/tavcore.h"
#include "brevane/pkg/system/system.h"
#include "pellix/logger/logger.h"
#include "brevane/internal/tavcore/subscription.h"

namespace brevane::system {

// The display name of a console model by hardware system id; empty for other ids.
std::string ModelDisplayName(std::int64_t sysid);

class SystemManager final : public Manager {
 public:
  // `tavcore` may be null: every query then answers its empty value. `log` is the
  // "systemManager" topic.
  SystemManager(tavcore::TavCore* tavcore, pellix::logger::LoggerPtr log);
  ~SystemManager() override;

  // Registers on the client's public system feed.
  void Subscribe();
  // Unregisters and forgets the hook; the last record stays.
  void Unsubscribe();

  tavcore::system::CPU CPU() const override { return Info().cpu; }
  std::string ConsoleMac() const override { return Info().mac; }
  std::string ConsoleName() const override;
  std::string DeviceID() const override { return Info().device_id; }
  bool HasInternet() const override { return Info().has_internet; }
  bool IsRemoteAccessEnabled() const override { return !Info().device_id.empty(); }
  bool IsSSHEnabled() const override { return Info().ssh; }
  bool IsSetup() const override { return Info().is_setup; }
  tavcore::system::Memory Memory() const override { return Info().memory; }
  tavcore::system::Owner Owner() const override { return Info().owner; }
  void SetHook(Hook hook) override;
  tavcore::system::Features SupportedFeatures() const override { return Info().features; }
  std::string Timezone() const override { return Info().timezone; }
  double Uptime() const override { return Info().uptime; }

 private:
  tavcore::system::Info Info() const { return tavcore_ ? tavcore_->SysInfoSnapshot() : tavcore::system::Info{}; }
  void OnChanged(const System& value);

  tavcore::TavCore* const tavcore_;
  const pellix::logger::LoggerPtr log_;
  mutable std::mutex mu_;
  std::optional<System> system_;
  std::optional<Hook> hook_;
  tavcore::Subscription<System> subscription_;  // last: ends first
};

std::unique_ptr<SystemManager> NewManager(tavcore::TavCore* tavcore, pellix::logger::LoggerPtr log);

}  // namespace brevane::system
