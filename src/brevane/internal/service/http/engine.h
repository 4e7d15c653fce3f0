// The HTTP/1.1 listener under the framework's servers. Event loops (one thread each)
// accept connections, complete TLS handshakes, read and parse request headers, keep
// idle connections and answer refusals; each request's handler runs on a bounded pool
// of blocking workers (handlers may block, stream bodies and send files), and a full
// pool with a full queue answers 503. A cap on connections served as HTTP, caps of
// their own on taken-over (websocket) connections, in all and per owner, a cap per owner
// on requests with a body and a share of the workers kept for requests without one (so
// health checks, listings and downloads answer while uploads and websockets are at their
// caps), an optional cap per peer, header, idle and body time-outs, a cap on header
// fields, and a graceful shutdown.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pellix/context.h"
#include "pellix/http/http.h"
#include "pellix/logger/logger.h"

namespace brevane::service::http {

// Why serving ended after a shutdown began.
inline constexpr pellix::Sentinel kServerClosed{"http: Server closed", pellix::Kind::kUnavailable};
// A connection is not taken over: its owner, or everyone, holds as many as allowed.
inline constexpr pellix::Sentinel kTooManyUpgraded{"http: too many websocket connections", pellix::Kind::kTooMany};

struct Loops;

// Event loops that several engines share (EngineOptions::loops): each engine's accepts
// and connections are placed on them, and its settings (TLS, limits, time-outs, workers)
// stay its own. The loops' threads start with the first engine served on them and end
// when the set goes (the process's set never goes).
// Required: none (tuning values, each with its default).
struct LoopSetOptions {
  std::size_t threads = 0;  // 0: one per usable core
  bool pin = false;         // as EngineOptions::pin_loops
};

class LoopSet {
 public:
  explicit LoopSet(LoopSetOptions options = {});
  ~LoopSet();
  LoopSet(const LoopSet&) = delete;
  LoopSet& operator=(const LoopSet&) = delete;
  std::size_t size() const;

 private:
  friend class Engine;
  std::shared_ptr<Loops> loops_;
};

// The process's shared loops, made on first use with the options ConfigureSharedLoops
// gave beforehand (or else the defaults).
std::shared_ptr<LoopSet> SharedLoops();
// Sets the options of the process's shared loops before their first use; false when
// they exist already.
bool ConfigureSharedLoops(LoopSetOptions options);

// Required: none (tuning values, each with its default).
struct EngineOptions {
  std::string host = "127.0.0.1";  // "" or "::" listens on every interface
  std::uint16_t port = 0;          // 0: the system picks one
  // Time allowed to read a request's header once the connection is open or the
  // previous request has ended.
  std::chrono::milliseconds header_timeout{std::chrono::seconds(20)};
  // Time a connection may stay silent: between requests, and while a body is read or
  // a response written.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(120)};
  // Connections served as HTTP at once; past it the listener waits for a free slot.
  std::size_t max_connections = 1024;
  // Connections taken over by handlers (websockets), in all and of one owner (the user
  // a handler names, "unknown" for none); past either, taking one over fails at once.
  std::size_t max_upgraded = 4096;
  std::size_t max_upgraded_per_owner = 256;
  // Requests with a body (uploads and the like) whose handler runs, of one owner: the
  // value of `owner_header` ("" without it), or the client's address when no header is
  // named. One more is answered 503 at once.
  std::size_t max_bodies_per_owner = 32;
  std::string owner_header;
  // Handler workers kept for requests without a body (health checks, listings,
  // downloads): requests with a body may take the others; past them, 503 at once.
  std::size_t workers_kept_from_bodies = 64;
  // Connections open at once from one client address; 0 for no limit.
  std::size_t max_per_peer = 0;
  std::size_t max_header_bytes = 1 << 20;
  // Header fields of one request; a request with more is answered 431.
  std::size_t max_header_fields = 500;
  // A request body must arrive at min_body_rate bytes a second on average once
  // body_grace has passed since its header; a slower one is cut off.
  std::size_t min_body_rate = 1024;
  std::chrono::milliseconds body_grace{std::chrono::seconds(20)};
  // Event loops shared with other engines (SharedLoops()); null for loops of the
  // engine's own, as loop_threads and pin_loops say.
  std::shared_ptr<LoopSet> loops;
  // Event-loop threads; 0 for one per core.
  std::size_t loop_threads = 0;
  // Each loop runs on a core of its own (of those the process may use, when there are
  // no more loops than cores): a thread that takes a loop over is bound to its core, one
  // whose handler keeps the loop's thread is let go to every core again. Loops left to
  // the scheduler meet on one core now and then while another idles, which stretches
  // the slowest answers.
  bool pin_loops = false;
  // Handler workers at most, and requests waiting for one before 503.
  std::size_t worker_threads = 256;
  std::size_t worker_queue = 4096;
  // A body the handler left unread is read away (up to 256 KiB) to keep the connection;
  // when false the connection closes after the answer instead.
  bool drain_unread = true;
  // TLS when both are set.
  std::string tls_cert;
  std::string tls_key;
  // Cipher lists and order of the TLS listener; empty: OpenSSL's defaults.
  std::string tls12_ciphers;
  std::string tls13_suites;
  bool tls_server_preference = false;
  // Ask TLS clients for a certificate (not required; unverified), which requests then
  // carry (Request::tls_peer_certificate).
  bool tls_request_client_certificate = false;
};

// Counters of one engine, for tests and diagnostics.
struct EngineStats {
  std::size_t open = 0;      // connections served as HTTP
  std::size_t active = 0;    // connections inside a request
  std::size_t upgraded = 0;  // connections taken over by a handler, still open
  std::size_t workers = 0;   // handler threads started
  std::size_t handed_off = 0;  // handlers that left their loop's thread, so far
  // Connections served as HTTP by each event loop (on shared loops, every engine's).
  std::vector<std::size_t> per_loop;
};

class Acceptor;
class Workers;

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

  // Stops accepting and closes the connections not inside a request; active requests go on.
  void BeginShutdown();
  // Waits until no connection is left open, up to the deadline; true when none is.
  bool WaitDrained(std::chrono::steady_clock::time_point deadline);
  // Cancels the context of every unfinished request.
  void CancelRequests();
  // Breaks every remaining connection's reads and writes.
  void AbortConnections();
  // Stops at once: no new connections, every request cancelled and every connection
  // broken, then waits for them to close up to the deadline; true when none is left.
  bool StopNow(std::chrono::steady_clock::time_point deadline);

  // Serves the connected socket `fd` (which it takes over) on the calling thread until
  // the connection ends, every request's handler on this thread too: the request path
  // without the acceptor, the loop threads and the workers. Calls wait for each other.
  void ServeHere(int fd, const std::string& remote_addr, const std::string& remote_ip);

  EngineStats Stats() const;

  struct State;

 private:
  std::shared_ptr<State> s_;
  std::shared_ptr<Loops> loops_;  // the engine's own, or a LoopSet's
  bool shared_loops_ = false;
  std::unique_ptr<Workers> workers_;
  std::shared_ptr<Acceptor> acceptor_;
  std::mutex here_mu_;
  std::unique_ptr<Loops> here_;  // the loop of ServeHere, made by its first call
};

}  // namespace brevane::service::http
