// The console firmware's storage service in tavsim, on one loopback gRPC port:
// - StorageAPI version 1: the storage settings stream (whether storage is configured,
//   from the state section "fwstorage", "isConfigured", true by default);
// - StorageAPI version 2: the disk-slot, cache-slot and space streams, built from the
//   state's disks and pools (picture.h), each message the complete list, sent at once and
//   again on every change, with the request's field mask applied to each element;
// - the accessory service: whether the console takes expansion enclosures
//   ("supportsExpansion", false by default) and the enclosures' state.
// Faults of any stream are armed through fwstorage.fault (sim/grpcstream).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "sim/core/host.h"
#include "sim/core/module.h"

namespace tavsim::fwstorage {

class Servers;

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
  std::unique_ptr<Servers> servers_;
};

}  // namespace tavsim::fwstorage
