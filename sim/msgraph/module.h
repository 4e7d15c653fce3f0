// The Microsoft 365 module of tavsim: serves the stand-in identity platform and Graph
// (Service) over HTTP on a loopback port, and the control commands that seed tenants.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "sim/core/host.h"
#include "sim/core/http_listener.h"
#include "sim/core/module.h"
#include "sim/msgraph/service.h"


namespace tavsim::msgraph {

class Module final : public tavsim::core::Module {
 public:
  explicit Module(tavsim::core::Host& host);
  ~Module() override;

  std::string_view Name() const override { return "msgraph"; }
  void AddOptions(CLI::App& app) override;
  void RegisterCommands(tavsim::core::Commands& commands) override;
  [[nodiscard]] pellix::Status Start() override;
  void Stop() override;

 private:
  [[nodiscard]] pellix::Result<Service*> Running();

  tavsim::core::Host& host_;
  std::uint16_t port_option_ = 0;
  std::mutex mu_;
  std::unique_ptr<Service> service_;
  tavsim::core::HttpListener http_;
};

}  // namespace tavsim::msgraph
