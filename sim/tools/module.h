// The console's command-line tools in tavsim: at start, <dir>/tools holds a link to every
// stand-in program built into <tavsim's folder>/sim-tools (sudo, smartctl). The programs
// find the simulator's state as <their folder>/../state.json, read only.
#pragma once

#include <string>

#include "sim/core/host.h"
#include "sim/core/module.h"

namespace tavsim::tools {

class Module final : public tavsim::core::Module {
 public:
  explicit Module(tavsim::core::Host& host) : host_(host) {}

  std::string_view Name() const override { return "tools"; }
  void AddOptions(CLI::App&) override {}
  void RegisterCommands(tavsim::core::Commands& commands) override;
  [[nodiscard]] pellix::Status Start() override;
  void Stop() override {}

 private:
  std::string Folder() const { return host_.paths().dir + "/tools"; }
  tavsim::core::Host& host_;
};

}  // namespace tavsim::tools
