// The identity-service module of tavsim: serves Service over HTTP on a loopback port.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "sim/core/host.h"
#include "sim/core/http_listener.h"
#include "sim/core/module.h"
#include "sim/identity/service.h"


namespace tavsim::identity {

class Module final : public tavsim::core::Module {
 public:
  explicit Module(tavsim::core::Host& host);
  ~Module() override;

  std::string_view Name() const override { return "identity"; }
  void AddOptions(CLI::App& app) override;
  void RegisterCommands(tavsim::core::Commands& commands) override;
  [[nodiscard]] pellix::Status Start() override;
  void Stop() override;

 private:
  // The service once the module has started (it needs the loaded state).
  [[nodiscard]] pellix::Result<Service*> Running();

  tavsim::core::Host& host_;
  std::uint16_t port_option_ = 0;
  std::unique_ptr<Service> service_;
  std::mutex mu_;
  tavsim::core::HttpListener http_;
};

}  // namespace tavsim::identity
