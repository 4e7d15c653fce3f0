// The framework's gRPC server on the loopback interface, with the standard health
// service answering SERVING. Services are added to the builder before Start; a small
// registry keeps client streams by id for services that address their clients later.
//
// Bounded: at most `max_connections` connections at once (past them, connections reach a
// side server that serves the health check alone, on 8 places that live 5 seconds at most,
// the oldest closed for the newest: a process holding every place cannot fail the health
// checks), at most `max_concurrent_streams` calls at once on each (advertised to
// the client; a client that opens more anyway has the extra calls ended at once with
// RESOURCE_EXHAUSTED, and once it was refused that many times its connection is cut), at
// most `max_calls` calls of the server's own service (health, unknown methods) in all,
// the library's memory for connections and calls within
// `memory_quota` bytes, messages and header lists of bounded size, connections without
// calls closed after `max_connection_idle`, and peers that stop answering found by
// keepalive pings. The memory that closed connections leave free in the allocator goes
// back to the system `release_memory_after` the last close.
//
//   auto server = grpc::New(port, app.Logger("grpc"));
//   server->GetGRPCServer().RegisterService(&service);
//   PX_TRY(server->Start());
//   server->GracefulShutdown();              // forced after 3 seconds
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pellix/error.h"
#include "pellix/logger/logger.h"

namespace grpc {
class ServerBuilder;
}

namespace brevane::service::grpc {

using ClientId = std::string;
using Stream = std::shared_ptr<void>;

inline constexpr std::chrono::seconds kShutdownGrace{3};

// Settings of the "grpc.internal" section.
struct Limits {
  int max_connections = 64;                           // "maxConnections"
  int max_concurrent_streams = 100;                   // "maxConcurrentStreams", per connection
  int max_calls = 1000;                               // "maxCalls", of the server's own service in all
  std::int64_t memory_quota = std::int64_t{256} << 20;  // "memoryQuota", bytes
  int max_message_bytes = 4 << 20;                    // "maxMessageBytes", received or sent
  int max_metadata_bytes = 16 << 10;                  // "maxMetadataBytes", header list of a call
  std::chrono::milliseconds max_connection_idle{std::chrono::minutes(5)};  // "maxConnectionIdle"
  std::chrono::milliseconds keepalive_time{std::chrono::minutes(1)};       // "keepaliveTime"
  std::chrono::milliseconds keepalive_timeout{std::chrono::seconds(20)};   // "keepaliveTimeout"
  // How long after the last connection closed the memory freed by its calls is handed
  // back to the system ("releaseMemoryAfter").
  std::chrono::milliseconds release_memory_after{std::chrono::seconds(1)};
};

class Server {
 public:
  virtual ~Server() = default;
  // The stream registered under the id, or null.
  virtual Stream GetClient(const ClientId& id) const = 0;
  virtual std::vector<Stream> GetClients() const = 0;
  // Where services are registered; only before Start.
  virtual ::grpc::ServerBuilder& GetGRPCServer() = 0;
  // Stops taking calls and waits for those in progress, cutting them after 3 seconds.
  virtual void GracefulShutdown() = 0;
  virtual void RegisterClient(const ClientId& id, Stream stream) = 0;
  // Listens on localhost at the configured port and serves on the library's threads.
  [[nodiscard]] virtual pellix::Status Start() = 0;
  // Stops at once, cutting every call.
  virtual void Stop() = 0;
  virtual void UnregisterClient(const ClientId& id) = 0;
  // The port listened on (0 before Start).
  virtual int Port() const = 0;
  // Calls of the server's own service (health, unknown methods) in progress.
  virtual std::size_t ActiveCalls() const = 0;
  // How often freed memory was handed back to the system after connections closed.
  virtual std::uint64_t MemoryReleases() const = 0;
};

// Asks the standard health service at `target` ("host:port") for the server's status:
// "SERVING", "NOT_SERVING", ... or the call's error.
[[nodiscard]] pellix::Result<std::string> CheckHealth(const std::string& target, std::chrono::milliseconds timeout);

// The most allocator arenas the process keeps. Each thread that allocates may otherwise
// get an arena of its own (eight per core), and memory freed in many of them stays the
// process's even after it is handed back: a flood of calls on the library's threads left
// the process far larger than it began.
inline constexpr int kAllocatorArenas = 8;
// Caps the allocator's arenas at kAllocatorArenas for the threads that start later; call
// early, before the server's threads exist.
void LimitAllocatorArenas();

// A server for the port (0 picks a free one); nothing listens yet.
std::unique_ptr<Server> New(int port, pellix::logger::LoggerPtr log, Limits limits = {});

}  // namespace brevane::service::grpc
