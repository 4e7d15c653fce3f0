// The console's file-service daemon in tavsim, on one loopback gRPC port: the SMB event
// stream and the session stream of FileServiceAPI, both fed through control commands
// (filesvc.event sends a message of events to every open event stream, filesvc.sessions
// replaces the snapshot of open sessions, sent to every session stream at once and to
// each stream opened later), and the statistics stream FileServiceInfo, whose session
// counts follow the snapshot. Faults of any stream are armed through filesvc.fault
// (sim/grpcstream). A message equal to the one before it is not sent again.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "sim/core/host.h"
#include "sim/core/module.h"

namespace tavsim::filesvc {

class Service;

class Module final : public tavsim::core::Module {
 public:
  explicit Module(tavsim::core::Host& host);
  ~Module() override;

  std::string_view Name() const override { return "filesvc"; }
  void AddOptions(CLI::App& app) override;
  void RegisterCommands(tavsim::core::Commands& commands) override;
  [[nodiscard]] pellix::Status Start() override;
  void Stop() override;

 private:
  tavsim::core::Host& host_;
  std::uint16_t port_ = 0;  // --filesvc-port, then the port in use
  std::mutex mu_;
  std::unique_ptr<Service> service_;
};

}  // namespace tavsim::filesvc
