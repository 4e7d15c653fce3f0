// The maker's firmware query and download services as a tavsim module (services.h):
// served on --fwservices-port of 127.0.0.1 with the certificate and key of
// --fwservices-tls-cert and --fwservices-tls-key, and not at all without them.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "sim/core/host.h"
#include "sim/core/module.h"
#include "sim/fwservices/services.h"

namespace tavsim::fwservices {

class Module final : public tavsim::core::Module {
 public:
  explicit Module(tavsim::core::Host& host);
  ~Module() override;

  std::string_view Name() const override { return "fwservices"; }
  void AddOptions(CLI::App& app) override;
  void RegisterCommands(tavsim::core::Commands& commands) override;
  [[nodiscard]] pellix::Status Start() override;
  void Stop() override;

 private:
  tavsim::core::Host& host_;
  std::uint16_t port_ = 0;
  std::string cert_, key_;
  std::mutex mu_;  // guards services_
  std::unique_ptr<Services> services_;
};

}  // namespace tavsim::fwservices
