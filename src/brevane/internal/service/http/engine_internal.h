// Shared state of an engine, its event loops, its connections and its handler workers.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>
#include <vector>

#include "brevane/internal/service/http/conn.h"
#include "brevane/internal/service/http/engine.h"
#include "pellix/executor/executor.h"

namespace brevane::service::http {

// The blocking workers that run handlers: the toolkit's bounded pool (at most `threads`
// running, started on demand; up to `queue` waiting; past those, TrySubmit refuses).
class Workers {
 public:
  Workers(std::size_t threads, std::size_t queue)
      : pool_({.name = "http", .workers = std::max<std::size_t>(threads, 1), .max_queued = queue}), group_(pool_) {}
  [[nodiscard]] bool TrySubmit(std::function<void()> task);
  std::size_t Threads() const { return pool_.Threads(); }

 private:
  pellix::executor::Pool pool_;
  pellix::executor::TaskGroup group_;  // declared after the pool: stopped first
};

class Session;
struct Loops;  // the event loops (Asio), defined with the acceptor
struct Loop;   // one of them

struct Engine::State {
  EngineOptions options;
  pellix::http::Handler handler;
  pellix::logger::LoggerPtr log;
  std::shared_ptr<ssl_ctx_st> tls;
  int listen_fd = -1;
  std::uint16_t bound_port = 0;
  std::atomic<bool> shutting_down{false};
  pellix::Context base = pellix::Context::Background();
  pellix::CancelFunc cancel_base;
  Workers* workers = nullptr;  // the engine's
  Loops* loops = nullptr;      // the engine's, or the shared ones it serves on
  // The parents of the contexts of requests on each of those loops, children of `base`:
  // requests of different loops do not share the base's list of children.
  std::vector<pellix::Context> loop_bases;
  // Handlers running off the loops: on the workers (queued ones too) and those that
  // left their loop's thread. While fewer than options.worker_threads, a request
  // without a body runs on its loop's thread.
  std::atomic<std::size_t> off_loop{0};
  std::atomic<std::size_t> handed_off{0};  // so far
  // Routes (a hash of method and path) whose handler recently had to leave its loop's
  // thread: the time until which they go straight to the workers, and how many times
  // in a row they left it (each doubles the time).
  std::array<std::atomic<std::int64_t>, 256> blocking_until{};
  std::array<std::atomic<std::uint8_t>, 256> blocking_strikes{};

  mutable std::mutex mu;
  std::condition_variable cv;
  std::set<Session*> sessions;  // connections served as HTTP
  std::size_t upgraded = 0;     // connections taken over by a handler, still open
  std::map<std::string, std::size_t> upgraded_per_owner;
  std::size_t bodies = 0;  // requests with a body whose handler has not returned
  std::map<std::string, std::size_t> bodies_per_owner;
  // Sessions inside a request, counted by loop (a loop's index among its set, folded):
  // every request counts itself in and out, and one word written by every loop's thread
  // would pass between their cores twice per request. Stats adds them up.
  struct alignas(64) Count {
    std::atomic<std::ptrdiff_t> n{0};
  };
  std::array<Count, 16> active{};
  std::map<std::string, std::size_t> per_peer;
  std::function<void()> slot_freed;  // wakes the acceptor when it waits under the cap

  ~State();

  // Gives back a connection's slot (and the peer's).
  void Release(const std::string& peer);
  // Connections served as HTTP, under the cap; taken-over ones have caps of their own.
  std::size_t OpenLocked() const { return sessions.size(); }
  // Handler workers requests with a body may take.
  std::size_t BodyWorkers() const {
    const std::size_t n = std::max<std::size_t>(options.worker_threads, 1);
    return n - std::min(options.workers_kept_from_bodies, n - 1);
  }

  // Counts a request with a body of `owner` until EndBody; false past the caps.
  bool BeginBody(const std::string& owner);
  void EndBody(const std::string& owner);
};

// Counts a taken-over connection (and its peer's and owner's) until the returned hold is
// dropped; kTooManyUpgraded past the caps.
pellix::Result<std::shared_ptr<void>> HoldUpgraded(const std::shared_ptr<Engine::State>& s, const std::string& peer,
                                                   const std::string& owner);

// Serves a freshly accepted socket on the event loop `loop`.
void StartSession(const std::shared_ptr<Engine::State>& s, Loop& loop, int fd, const std::string& remote_addr,
                  const std::string& remote_ip);

// Serves a connected socket on `loop`, which `run` runs on the calling thread until
// the session has ended (`ended` says so).
void ServeSession(const std::shared_ptr<Engine::State>& s, Loop& loop, int fd, const std::string& remote_addr,
                  const std::string& remote_ip, const std::function<void(const std::function<bool()>& ended)>& run);
// Whether the loop is run by the caller of ServeHere: every handler runs on its thread.
bool RunByCaller(const Loop& loop);

// Runs a request's handler on its loop's thread (the caller is that loop). Should the
// handler be found asleep at 4 of the watchdog's ticks in a row (about 4-5 ms: it waits
// for something), run for 20 ticks, or start waiting for its client, the loop passes
// to another thread and `session` is told through
// ResumeAfterHandOff on the loop; the handler then finishes as a blocking one, and its
// thread leaves the loop when it returns. True when that happened.
bool RunOnLoop(Loop& loop, Engine::State& s, const std::shared_ptr<Session>& session, void (*serve)(Session&));
// Whether a sleeping thread whose kernel wait channel (/proc/<tid>/wchan) is `wchan` waits
// for a lock that another thread holds: a lock of the process (a futex) or the kernel's
// lock of the process's address space. The watchdog gives such a wait the longer hold: it
// ends by itself once the holder has had its core.
bool WaitsOnLock(std::string_view wchan);
// On the loop, after its handler left it: the session watches for its client again.
void ResumeAfterHandOff(const std::shared_ptr<Session>& session);
// Counts a connection served by the loop (+1 when it is given one, -1 when it ends);
// new connections go to the loop with the fewest.
void CountConnection(Loop& loop, int delta);
// The count of the engine's sessions inside a request that serve on this loop.
std::atomic<std::ptrdiff_t>& ActiveCount(Engine::State& s, const Loop& loop);
// The loop's Asio context (an asio::io_context).
void* LoopContext(Loop& loop);
// The parent of the contexts of the engine's requests on the loop (cancelled with the
// engine's base).
const pellix::Context& LoopBase(const Engine::State& s, Loop& loop);

// Whether requests for `route` go straight to the workers; what a handler run on the
// loop's thread showed about its route (it left the loop or not).
bool RouteBlocks(const Engine::State& s, std::size_t route);
void NoteRoute(Engine::State& s, std::size_t route, bool left_loop);
// The session, unless it is being destroyed.
std::shared_ptr<Session> LiveSession(Session* session);
// Closes a session unless it is inside a request (on its loop). Not under State::mu.
void CloseIfIdle(const std::shared_ptr<Session>& session);
// Breaks a session's reads and writes (any thread).
void AbortSession(Session* session);

// The receive buffer (the SO_RCVBUF value) a plain connection is given while it brings a
// body of declared length with `body_left` bytes still to come, or 0 to leave it as it is.
// The kernel grows a new connection's buffer step by step as its reader keeps up, and a
// connection made for one large request (each upload chunk comes on a connection of its
// own) spends a good part of its body in those steps: a body of 4 MiB or more gets a
// buffer of its size, up to 8 MiB, at once. The kernel doubles the value for its own
// bookkeeping and caps it at twice the system's limit (`system_max`, net.core.rmem_max);
// a buffer set so ends the kernel's tuning, so it is set only where it comes to at least
// 4 MiB and more than the socket has now (`current`, as SO_RCVBUF reads).
[[nodiscard]] int ReceiveBufferFor(std::uint64_t body_left, std::int64_t system_max, int current);

}  // namespace brevane::service::http
