// The cloud module of tavsim: serves the stand-in cloud (service.h: the cloud-storage
// API, the drive-cloud reports and the object store) over HTTP on a loopback port, and
// the control commands that seed hosts, arm faults and read what was stored.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "sim/core/fd.h"
#include "sim/core/host.h"
#include "sim/core/http_listener.h"
#include "sim/core/module.h"
#include "sim/cloud/service.h"


namespace tavsim::cloud {

class Module final : public tavsim::core::Module {
 public:
  explicit Module(tavsim::core::Host& host);
  ~Module() override;

  std::string_view Name() const override { return "cloud"; }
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
  tavsim::core::UniqueFd dead_;       // bound, never listening: the unreachable store's port
  std::uint16_t dead_port_ = 0;
};

}  // namespace tavsim::cloud
