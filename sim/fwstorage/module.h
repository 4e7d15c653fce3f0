// The console firmware's storage service in tavsim: the gRPC StorageAPI (version 1) on a
// loopback port, of which the storage settings stream is served: whether storage is
// configured, from the state section "fwstorage" ("isConfigured", true by default), sent
// at once and again on every change.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "sim/core/host.h"
#include "sim/core/module.h"

namespace tavsim::fwstorage {

class SettingsServer;

class Module final : public tavsim::core::Module {
 public:
  explicit Module(tavsim::core::Host& host);
  ~Module() override;

  std::string_view Name() const override { return "fwstorage"; }
  void AddOptions(CLI::App& app) override;
  void RegisterCommands(tavsim::core::Commands& commands) override;
  [[nodiscard]] pellix::Status Start() override;
  void Stop() override;

 private:
  tavsim::core::Host& host_;
  std::uint16_t port_ = 0;  // --fwstorage-port, then the port in use
  bool watching_ = false;
  std::mutex mu_;
  std::unique_ptr<SettingsServer> server_;
};

}  // namespace tavsim::fwstorage
