// A module plays one console service (the configuration service, the core service, ...).
#pragma once

#include <string_view>

#include <CLI/App.hpp>

#include "pellix/error.h"
#include "sim/core/commands.h"

namespace tavsim::core {

class Module {
 public:
  virtual ~Module() = default;
  // The module's name: the prefix of its control commands and of its default socket.
  virtual std::string_view Name() const = 0;
  // Adds the module's own command-line options (sockets, ports) before parsing.
  virtual void AddOptions(CLI::App& app) = 0;
  // Registers the module's control commands; called once, before Start.
  virtual void RegisterCommands(Commands& commands) = 0;
  // Starts serving; Start after Stop serves again.
  [[nodiscard]] virtual pellix::Status Start() = 0;
  // Stops serving and closes every connection; harmless when not started.
  virtual void Stop() = 0;
};

}  // namespace tavsim::core
