// The HTTP/1.1 listener under the framework's servers: one acceptor thread, one worker
// thread per connection reading and writing synchronously (handlers may block), a
// connection cap, header and idle time-outs, and a graceful shutdown.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "pellix/context.h"
#include "pellix/http/http.h"
#include "pellix/logger/logger.h"

namespace brevane::service::http {

// Why serving ended after a shutdown began.
inline const pellix::Sentinel kServerClosed{"http: Server closed"};

struct EngineOptions {
  std::string host = "127.0.0.1";  // "" or "::" listens on every interface
  std::uint16_t port = 0;          // 0: the system picks one
  // Time allowed to read a request's header once the connection is open or the
  // previous request has ended.
  std::chrono::milliseconds header_timeout{std::chrono::seconds(20)};
  // Time a connection may stay silent: between requests, and while a body is read or
  // a response written.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(120)};
  std::size_t max_connections = 1024;
  std::size_t max_header_bytes = 1 << 20;
  // TLS when both are set.
  std::string tls_cert;
  std::string tls_key;
};

// Counters of one engine, for tests and diagnostics.
struct EngineStats {
  std::size_t open = 0;
  std::size_t active = 0;  // connections inside a request
};

class Engine {
 public:
  Engine(EngineOptions options, pellix::http::Handler handler, pellix::logger::LoggerPtr log);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Binds the listening socket (and loads the TLS files).
  [[nodiscard]] pellix::Status Listen();
  std::uint16_t port() const;
  // Starts the acceptor; `on_end` runs on it when serving stops (with the reason).
  void Serve(std::function<void(const pellix::Error&)> on_end = {});

  // Stops accepting and closes idle connections; active requests go on.
  void BeginShutdown();
  // Waits until no connection is left open, up to the deadline; true when none is.
  bool WaitDrained(std::chrono::steady_clock::time_point deadline);
  // Cancels the context of every unfinished request.
  void CancelRequests();
  // Breaks every remaining connection's reads and writes.
  void AbortConnections();

  EngineStats Stats() const;

  struct State;

 private:
  std::shared_ptr<State> s_;
  std::jthread acceptor_;
};

}  // namespace brevane::service::http
