// Network devices and the console's local network-device controller as a tavsim module
// (devices.h): discovery requests heard on --devices-discovery-port of 127.0.0.1,
// beacons sent to --devices-announce-to, the devices' HTTPS adoption interfaces on
// --devices-adoption-port of their own loopback addresses, and the controller on
// --devices-controller-port of 127.0.0.1.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "sim/core/host.h"
#include "sim/core/module.h"
#include "sim/devices/devices.h"

namespace tavsim::devices {

class Module final : public tavsim::core::Module {
 public:
  explicit Module(tavsim::core::Host& host);
  ~Module() override;

  std::string_view Name() const override { return "devices"; }
  void AddOptions(CLI::App& app) override;
  void RegisterCommands(tavsim::core::Commands& commands) override;
  [[nodiscard]] pellix::Status Start() override;
  void Stop() override;

 private:
  tavsim::core::Host& host_;
  FleetOptions options_;
  double announce_seconds_ = 10;
  std::mutex mu_;  // guards fleet_
  std::shared_ptr<Fleet> fleet_;
};

}  // namespace tavsim::devices
