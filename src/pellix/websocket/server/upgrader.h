// Turns an accepted HTTP upgrade request into a websocket Connection (server.h). The
// HTTP server hands over the TCP socket (with its TLS session on a TLS listener) together
// with the bytes it has read from it (the request's header, possibly more); the upgrader
// answers the handshake and runs the connection on its own I/O thread (started by the
// first upgrade). Beast stays inside the implementation.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "pellix/error.h"
#include "pellix/websocket/server/server.h"

using ssl_st = struct ssl_st;

namespace pellix::websocket::server {

// Required: none (each member says what its absence means).
struct UpgraderOptions {
  std::chrono::milliseconds handshake_timeout{10'000};
  std::size_t read_limit = 4 << 20;  // largest message accepted; a larger one ends the connection
  // Where failures inside a connection's callbacks are reported (the connection is then
  // closed); null: they are not reported.
  logger::LoggerPtr log;
  // The sub-protocol the handshake's answer names; none when empty. Whoever upgrades
  // checks first that the client offered it.
  std::string subprotocol;
};

class Upgrader {
 public:
  explicit Upgrader(UpgraderOptions options = {});
  // Closes the connections it made that are still open and stops its I/O thread. Their
  // owners (the servers) are destroyed first: a connection is not used after this.
  ~Upgrader();
  Upgrader(const Upgrader&) = delete;
  Upgrader& operator=(const Upgrader&) = delete;

  // Takes ownership of `fd` (closed on failure too) and answers the upgrade request whose
  // bytes were read from it; fails when the request is no websocket upgrade or the
  // handshake does not finish in time.
  // `hold` is kept until the connection is closed (the HTTP server's count of it).
  [[nodiscard]] Result<std::unique_ptr<Connection>> Upgrade(int fd, std::string_view request_bytes,
                                                            std::shared_ptr<void> hold = {});
  // The same over TLS: `tls` is the session (handshake done) that goes on over `fd`, and
  // `request_bytes` were read through it. Takes ownership of both.
  [[nodiscard]] Result<std::unique_ptr<Connection>> Upgrade(int fd, ssl_st* tls, std::string_view request_bytes,
                                                            std::shared_ptr<void> hold = {});

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace pellix::websocket::server
