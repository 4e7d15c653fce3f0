// The SMB audit writer in tavsim. Where no SMB server runs, `smbaudit.send` writes given
// audit lines (or records made into envelopes) to the daemon's audit socket as root; with
// a real smbd, `smbaudit.relay` turns the lines of its log files into envelopes and
// writes them the same way. With --smbaudit-follow the relay follows one smbd debug log
// for as long as tavsim runs.
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "sim/core/host.h"
#include "sim/core/module.h"

namespace tavsim::smbaudit {

class Module final : public tavsim::core::Module {
 public:
  explicit Module(tavsim::core::Host& host) : host_(host) {}
  std::string_view Name() const override { return "smbaudit"; }
  void AddOptions(CLI::App& app) override;
  void RegisterCommands(tavsim::core::Commands& commands) override;
  [[nodiscard]] pellix::Status Start() override;
  void Stop() override;

 private:
  // Reads what the log gained since the last look, relays its records and keeps those the
  // socket did not take (the daemon not listening yet) for the next look.
  void FollowLoop(std::stop_token st);

  tavsim::core::Host& host_;
  std::mutex mu_;
  std::string socket_;  // --smbaudit-socket: the daemon's audit socket
  std::string follow_;  // --smbaudit-follow: the smbd debug log relayed while tavsim runs
  std::jthread follower_;
};

}  // namespace tavsim::smbaudit
