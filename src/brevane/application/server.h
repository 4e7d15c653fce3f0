// The framework's contracts with what it starts and stops: a server it starts before it
// reports ready (and shuts down first at the stop), and a teardown run at the stop. A
// leaf header: servers and stop hooks include it instead of the whole application.
#pragma once

#include <chrono>
#include <functional>

#include "pellix/error.h"

namespace brevane::application {

// Runs at the stop with the signal that ended the wait.
using TeardownFunc = std::function<void(int signal)>;

// A server the framework starts before it reports ready and shuts down first at the
// stop (the internal and public HTTP servers register here).
class Server {
 public:
  virtual ~Server() = default;
  // Binds its listener and serves in the background.
  [[nodiscard]] virtual pellix::Status Start() = 0;
  // Graceful shutdown within `timeout`, then `cancel_timeout` for cancelled work.
  virtual void Shutdown(std::chrono::nanoseconds timeout, std::chrono::nanoseconds cancel_timeout) = 0;
};

}  // namespace brevane::application
