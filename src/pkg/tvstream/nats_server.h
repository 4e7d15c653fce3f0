// nats-server as a supervised child: bound to 127.0.0.1 on a free port, with a token kept
// in a 0600 file of the store directory, JetStream files under the store directory, and
// started again on the same port when it exits on its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "pellix/error.h"
#include "pellix/logger/logger.h"

namespace tavix::tvstream {

class NatsServer {
 public:
  virtual ~NatsServer() = default;
  // "nats://127.0.0.1:<port>"
  virtual const std::string& Url() const = 0;
  virtual const std::string& Token() const = 0;
  // Stops the child (SIGTERM, then SIGKILL after a grace period) and its supervisor.
  virtual void Stop() = 0;
};

// Starts the child and waits up to ready_timeout for its client port; "server not ready in
// <timeout>" when it does not open one in time.
[[nodiscard]] pellix::Result<std::unique_ptr<NatsServer>> StartNatsServer(const std::string& store_dir,
                                                                          pellix::logger::LoggerPtr logger,
                                                                          std::chrono::milliseconds ready_timeout);

}  // namespace tavix::tvstream
