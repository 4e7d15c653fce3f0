// The SMB audit writer in tavsim. Where no SMB server runs, `smbaudit.send` writes given
// audit lines (or records made into envelopes) to the daemon's audit socket as root; with
// a real smbd, `smbaudit.relay` turns the lines of its log files into envelopes and
// writes them the same way.
#pragma once

#include <mutex>
#include <string>

#include "sim/core/host.h"
#include "sim/core/module.h"

namespace tavsim::smbaudit {

class Module final : public tavsim::core::Module {
 public:
  explicit Module(tavsim::core::Host& host) : host_(host) {}
  std::string_view Name() const override { return "smbaudit"; }
  void AddOptions(CLI::App& app) override;
  void RegisterCommands(tavsim::core::Commands& commands) override;
  [[nodiscard]] pellix::Status Start() override { return pellix::Ok(); }
  void Stop() override {}

 private:
  tavsim::core::Host& host_;
  std::mutex mu_;
  std::string socket_;  // --smbaudit-socket: the daemon's audit socket
};

}  // namespace tavsim::smbaudit
