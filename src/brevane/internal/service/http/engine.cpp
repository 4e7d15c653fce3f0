// The listener: event loops (one Asio io_context and thread each; an engine's own, or a
// set shared by several engines), the acceptor on the first of them, the handler
// workers, and the shutdown steps.
#include "brevane/internal/service/http/engine.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <system_error>

#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include "brevane/internal/service/http/engine_internal.h"
#include "pellix/thread/cores.h"
#include "pellix/thread/joiner.h"

namespace brevane::service::http {

namespace asio = boost::asio;
using pellix::Fail;
using pellix::Failf;
using pellix::Ok;
using pellix::Status;

// ---- workers ----

bool Workers::TrySubmit(std::function<void()> task) {
  return group_.Go([task = std::move(task)](const pellix::Context&) {
    BlockPipeSignal();  // a pool thread: writes to a gone client fail instead of raising SIGPIPE
    task();
  }).has_value();
}

// ---- engine state ----

Engine::State::~State() {
  if (listen_fd >= 0) ::close(listen_fd);
}

pellix::Result<std::shared_ptr<void>> HoldUpgraded(const std::shared_ptr<Engine::State>& s, const std::string& peer,
                                                   const std::string& owner_in) {
  std::string owner = owner_in.empty() ? std::string("unknown") : owner_in;
  {
    std::lock_guard lock(s->mu);
    const auto& o = s->options;
    auto it = s->upgraded_per_owner.find(owner);
    const std::size_t mine = it == s->upgraded_per_owner.end() ? 0 : it->second;
    if (s->upgraded >= o.max_upgraded) {
      return pellix::Fail(pellix::Error(kTooManyUpgraded, fmt::format("{} ({} open)", kTooManyUpgraded.text(), s->upgraded)));
    }
    if (mine >= o.max_upgraded_per_owner) {
      return pellix::Fail(pellix::Error(kTooManyUpgraded, fmt::format("{} of {} ({} open)", kTooManyUpgraded.text(), owner, mine)));
    }
    ++s->upgraded;
    ++s->upgraded_per_owner[owner];
    ++s->per_peer[peer];
  }
  // The hold may outlive the engine, with its connection: it keeps the state.
  return std::shared_ptr<void>(nullptr, [s, peer, owner](void*) {
    {
      std::lock_guard lock(s->mu);
      --s->upgraded;
      if (auto it = s->upgraded_per_owner.find(owner); it != s->upgraded_per_owner.end() && --it->second == 0) {
        s->upgraded_per_owner.erase(it);
      }
    }
    s->Release(peer);
  });
}

bool Engine::State::BeginBody(const std::string& owner) {
  std::lock_guard lock(mu);
  if (bodies >= BodyWorkers()) return false;
  std::size_t& mine = bodies_per_owner[owner];
  if (mine >= options.max_bodies_per_owner) {
    if (mine == 0) bodies_per_owner.erase(owner);
    return false;
  }
  ++mine;
  ++bodies;
  return true;
}

void Engine::State::EndBody(const std::string& owner) {
  std::lock_guard lock(mu);
  --bodies;
  if (auto it = bodies_per_owner.find(owner); it != bodies_per_owner.end() && --it->second == 0) bodies_per_owner.erase(it);
}

void Engine::State::Release(const std::string& peer) {
  std::function<void()> wake;
  {
    std::lock_guard lock(mu);
    if (auto it = per_peer.find(peer); it != per_peer.end() && --it->second == 0) per_peer.erase(it);
    wake = slot_freed;
    cv.notify_all();
  }
  if (wake) wake();
}

// ---- event loops and the acceptor ----

// One event loop: an Asio context run by one thread at a time. A request's handler
// may run on that thread (RunOnLoop); the slot below tells the watchdog which one.
struct Loop {
  Loops& owner;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard;
  std::mutex mu;
  std::uint64_t generation = 0;  // counts the handlers run on the loop's thread
  bool running = false;          // one of them is running now
  bool handed_off = false;       // ... and the loop has passed to another thread
  std::shared_ptr<Session> session;
  Engine::State* state = nullptr;  // the engine of that handler
  std::atomic<pid_t> runner{0};  // the thread running the loop
  int cpu = -1;                   // the core its thread is bound to, -1 for none
  std::atomic<std::size_t> connections{0};  // sessions given to the loop, not yet ended
  std::size_t index = 0;          // among the loops of its set
  // The parent of the request contexts of a loop run by its caller (ServeHere), a child of
  // the server's base; the others' are the engines' (State::loop_bases).
  pellix::Context base = pellix::Context::Background();

  Loop(Loops& o, std::size_t i) : owner(o), guard(io.get_executor()), index(i) {
    // The loop's reactor is made now, while descriptors are to be had, not by the
    // first connection, which may come when they have run out.
    asio::steady_timer warm(io);
  }
};

namespace {

constexpr auto kWatchdogTick = std::chrono::milliseconds(1);
// The loops' thread pool: threads a loop at most (kMinThreads at least), how long a
// thread without a loop to run waits for one before it ends, and how many such threads
// stay all the same.
constexpr std::size_t kThreadsPerLoop = 8;
constexpr std::size_t kMinThreads = 64;
constexpr auto kIdleThreadLife = std::chrono::seconds(2);
constexpr std::size_t kIdleThreadsKept = 2;
constexpr int kWatchdogIdleTicks = 1000;  // then it sleeps until a handler runs on a loop

// The handler this thread runs on a loop's thread, if any, and whether this thread has
// lost the loop to another one.
thread_local Loop* tl_loop = nullptr;
thread_local std::uint64_t tl_generation = 0;
thread_local bool tl_lost = false;

}  // namespace

// The process's watchdog, one thread for the loops of every engine: it looks at the
// loops every millisecond while handlers run on them (Loops::Tick) and sleeps while none
// does. Watch starts it on first use; once Unwatch returns, it no longer looks at them.
void Watch(Loops* loops);
void Unwatch(Loops* loops);
void WakeWatchdog(Loops* loops);  // a handler began on one of them

// The loops and the threads that run them, of one engine or shared by several. Each
// loop starts with a thread of its own; when a handler holds a loop's thread too long,
// another thread (an idle one, or a new one) takes the loop over.
struct Loops {
  std::vector<std::unique_ptr<Loop>> loops;
  // Loops run by their caller for one connection at a time (ServeHere): nothing else
  // waits on them, so a handler may block them and they are never passed on.
  bool caller_runs = false;
  std::size_t next = 0;  // round robin, on the acceptors' loop (the first)
  pellix::logger::LoggerPtr log;  // the first engine's served on them

  std::mutex mu;
  std::condition_variable cv;
  std::deque<Loop*> wanted;  // loops waiting for a thread
  std::size_t idle = 0;      // threads waiting for a loop
  bool started = false;
  bool stopping = false;
  // Every thread made for the loops, by its id; those that ended wait in `retired` for
  // the next thread's start or end (or the stop) to join them: an ended thread not joined
  // keeps its stack's top pages and its thread-local storage.
  std::map<std::thread::id, std::thread> threads;
  std::vector<std::thread> retired;
  Clock::time_point last_spawn_error{};
  std::size_t max_threads = 0;  // the pool's bound: kSpareThreadsPerLoop a loop, at least kMinThreads

  // The cores the process may use when the loops were made: a thread that gives its
  // loop up goes back to them.
  cpu_set_t cores{};
  bool pinned = false;

  // Set by the watchdog when no handler ran on the loops for kWatchdogIdleTicks; it then
  // looks at them again once a handler wakes it.
  std::atomic<bool> watch_idle{false};

  explicit Loops(std::size_t n) : max_threads(std::max(kMinThreads, n * kThreadsPerLoop)) {
    for (std::size_t i = 0; i < n; ++i) loops.push_back(std::make_unique<Loop>(*this, i));
  }

  // Gives each loop a core of its own among those the process may use now, when there
  // are as many at least.
  void Pin() {
    CPU_ZERO(&cores);
    // The process's cores (its first thread's): an engine may be made on a bound thread.
    if (::sched_getaffinity(::getpid(), sizeof cores, &cores) != 0) return;
    std::vector<int> usable;
    for (int c = 0; c < CPU_SETSIZE; ++c) {
      if (CPU_ISSET(c, &cores)) usable.push_back(c);
    }
    if (usable.size() < loops.size()) return;
    for (std::size_t i = 0; i < loops.size(); ++i) loops[i]->cpu = usable[i];
    pinned = true;
    // A thread inherits the cores of the thread that makes it, and a handler may make
    // threads (pools that start on first use) on a loop's: new threads start on all the
    // process's cores instead, whoever makes them (and so do child processes, which
    // pellix::process starts with the cores new threads start with).
    pthread_attr_t attr;
    if (::pthread_getattr_default_np(&attr) == 0) {
      if (::pthread_attr_setaffinity_np(&attr, sizeof cores, &cores) == 0) (void)::pthread_setattr_default_np(&attr);
      ::pthread_attr_destroy(&attr);
    }
  }

  // Binds thread `tid` (0: this one) to `cpu`, or to every core of the process when -1.
  // Best effort: a refusal leaves the thread where the scheduler puts it.
  void Bind(pid_t tid, int cpu) const {
    if (!pinned) return;
    cpu_set_t set;
    if (cpu < 0) {
      set = cores;
    } else {
      CPU_ZERO(&set);
      CPU_SET(cpu, &set);
    }
    (void)::sched_setaffinity(tid, sizeof set, &set);
  }

  // Starts the loops' threads, once: with the first engine served on them.
  void Start(const pellix::logger::LoggerPtr& l) {
    {
      std::lock_guard lock(mu);
      if (started) return;
      started = true;
      log = l;
    }
    seen.resize(loops.size());
    files = std::vector<StatFile>(loops.size());
    for (auto& loop : loops) NeedRunner(*loop);
    Watch(this);
  }

  // Queues the loop for a thread: an idle one, or else a new one. Should no thread be
  // had (the process's budget is spent), the loop waits for the next thread to come
  // back, at the latest the one whose handler left it.
  // At the bound (max_threads), the loop waits for the next thread to come back too:
  // every thread past the loops' own is one whose handler left its loop, and it comes
  // back when that handler returns.
  void NeedRunner(Loop& loop) {
    pellix::thread::Joiner ended;  // threads that ended, joined once the lock is left
    {
      std::lock_guard lock(mu);
      if (stopping) return;
      ended.threads.swap(retired);
      wanted.push_back(&loop);
      if (wanted.size() <= idle) {
        cv.notify_one();
      } else if (threads.size() < max_threads) {
        try {
          std::thread t([this] { RunnerMain(); });
          ::pthread_setname_np(t.native_handle(), "http-loop");
          const auto id = t.get_id();
          threads.emplace(id, std::move(t));
        } catch (const std::system_error& e) {
          auto now = Clock::now();
          if (now - last_spawn_error >= std::chrono::seconds(1)) {
            last_spawn_error = now;
            log->Error("http: start a thread for an event loop: {}", e.what());
          }
        }
      }
    }
  }

  void RunnerMain() {
    BlockPipeSignal();
    pellix::thread::Joiner earlier;  // threads that ended before this one, joined once the lock is left
    for (;;) {
      Loop* loop = nullptr;
      {
        std::unique_lock lock(mu);
        ++idle;
        // A thread that found no loop to run for a while ends, but for a few kept ready
        // for the next hand-off: the pool shrinks back after a load.
        while (!stopping && wanted.empty()) {
          if (cv.wait_for(lock, kIdleThreadLife) == std::cv_status::timeout && wanted.empty() && !stopping &&
              idle > kIdleThreadsKept) {
            --idle;
            Retire(earlier);
            return;
          }
        }
        --idle;
        if (stopping) return;
        loop = wanted.front();
        wanted.pop_front();
      }
      if (!RunLoop(*loop)) return;
    }
  }

  // Under mu: this thread leaves the pool; its handle waits in `retired` to be joined,
  // and those that were waiting there go to `earlier`, which this thread joins.
  void Retire(pellix::thread::Joiner& earlier) {
    auto it = threads.find(std::this_thread::get_id());
    if (it == threads.end()) return;  // taken by the stop, which joins it
    earlier.threads.swap(retired);
    retired.push_back(std::move(it->second));
    threads.erase(it);
  }

  // Runs the loop until it stops (false) or this thread's handler lost it (true).
  bool RunLoop(Loop& loop) {
    tl_lost = false;
    loop.runner.store(static_cast<pid_t>(::gettid()));
    Bind(0, loop.cpu);
    for (;;) {
      try {
        if (loop.io.run_one() == 0) return false;
      } catch (const std::exception& e) {
        log->Error("http: event loop: {}", e.what());
      } catch (...) {
        log->Error("http: event loop: unknown failure");
      }
      if (tl_lost) return true;  // let go to every core when the loop passed on (HandOff)
    }
  }

  // Passes the loop to another thread if handler `generation` still runs on it.
  void HandOff(Loop& loop, std::uint64_t generation) {
    if (caller_runs) return;
    std::shared_ptr<Session> session;  // holds the state too
    Engine::State* state = nullptr;
    {
      std::lock_guard lock(loop.mu);
      if (!loop.running || loop.handed_off || loop.generation != generation) return;
      loop.handed_off = true;
      session = loop.session;
      state = loop.state;
      // The handler's thread leaves the loop's core to the thread that takes the loop
      // over; under the loop's lock, so that it is still in that handler.
      Bind(loop.runner.load(), -1);
    }
    ++state->off_loop;
    ++state->handed_off;
    NeedRunner(loop);
    asio::post(loop.io, [session = std::move(session)] { ResumeAfterHandOff(session); });
  }

  // One tick of the watchdog, on its thread.
  void Tick() {
    bool busy = Scan(seen, files, true);
    if (busy) {
      quiet = 0;
    } else if (++quiet >= kWatchdogIdleTicks) {
      // Asleep until a handler runs on a loop again (RunOnLoop wakes it); checked
      // again after saying so, for a handler that began in between.
      watch_idle.store(true);
      if (Scan(seen, files, false)) watch_idle.store(false);
      quiet = 0;
    }
  }

  // The handler a loop ran at the last tick, for how many ticks it has run, and at how
  // many ticks in a row its thread was asleep.
  struct Seen {
    std::uint64_t generation = 0;
    int ticks = 0;
    int asleep = 0;
    // When the handler was first seen running long and its thread's time on a core
    // until then; at how many ticks since its thread was running or waiting for a core.
    Clock::time_point since{};
    std::int64_t cpu_ns = -1;
    int runnable = 0;
  };
  // The status files of the thread last seen running a loop, kept open while it does:
  // its state is read again at every tick a handler stays on the loop, what it sleeps on
  // and its time on a core when that matters.
  struct StatFile {
    pid_t tid = 0;
    int fd = -1;
    int wchan = -1;
    int schedstat = -1;
    StatFile() = default;
    StatFile(const StatFile&) = delete;
    StatFile& operator=(const StatFile&) = delete;
    ~StatFile() { Close(); }
    void Close() {
      for (int* f : {&fd, &wchan, &schedstat}) {
        if (*f >= 0) ::close(*f);
        *f = -1;
      }
    }
  };

  // Whether a handler runs on any loop. Hands off those whose thread was found asleep
  // (waiting for something, not merely for a core or a moment's lock) at kAsleepTicks
  // ticks in a row (kLockTicks when it sleeps on a lock), and those that have held it
  // for kMaxTicksOnLoop ticks, unless their thread spent most of that waiting for a core.
  bool Scan(std::vector<Seen>& seen, std::vector<StatFile>& files, bool hand_off) {
    static constexpr int kMaxTicksOnLoop = 20;
    // A handler waiting on I/O sleeps on; one waiting for a lock whose holder lost its
    // core sleeps until the holder gets one back, which on a busy machine takes a few
    // time slices (3 ms each or more): passing the loop on then costs a thread's wake-up
    // per request (and, from the second time in a row, sends the route to the workers)
    // for a wait that ends by itself.
    static constexpr int kAsleepTicks = 4;
    static constexpr int kLockTicks = kMaxTicksOnLoop;
    bool busy = false;
    for (std::size_t i = 0; i < loops.size(); ++i) {
      Loop& loop = *loops[i];
      std::uint64_t generation = 0;
      {
        std::lock_guard lock(loop.mu);
        if (!loop.running || loop.handed_off) continue;
        busy = true;
        generation = loop.generation;
      }
      if (!hand_off) continue;
      if (seen[i].generation != generation) {
        seen[i] = {generation, 0};
        continue;
      }
      Seen& it = seen[i];
      StatFile& file = files[i];
      const pid_t tid = loop.runner.load();
      ++it.ticks;
      it.asleep = Runnable(file, tid) ? 0 : it.asleep + 1;
      if (it.asleep == 0) ++it.runnable;
      if (it.ticks == 1) {
        it.since = Clock::now();
        it.cpu_ns = CpuTime(file, tid);
      }
      bool leave = false;
      if (it.asleep >= kAsleepTicks) leave = it.asleep >= kLockTicks || !OnLock(file, tid);
      if (!leave && it.ticks >= kMaxTicksOnLoop) {
        // Not a handler whose thread was ready to run all along but seldom got its core
        // (another thread, of this process or not, computes there): the loop would pass
        // to a thread bound to that same core. Let go all the same once it has held the
        // loop ten times as long.
        const std::int64_t now = CpuTime(file, tid);
        const auto held = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - it.since).count();
        const bool starved = it.cpu_ns >= 0 && now >= 0 && now - it.cpu_ns < held / 2 && it.runnable * 4 >= it.ticks * 3;
        leave = !starved || it.ticks >= 10 * kMaxTicksOnLoop;
      }
      if (leave) HandOff(loop, generation);
    }
    return busy;
  }

  // Opens the status files of thread `tid` into `file` (the one of the last tick kept).
  static bool OpenStat(StatFile& file, pid_t tid) {
    if (file.tid == tid && file.fd >= 0) return true;
    file.Close();
    file.tid = tid;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(tid));
    file.fd = ::open(path, O_RDONLY | O_CLOEXEC);
    return file.fd >= 0;
  }

  // Reads a small status file kept open in `*fd`, opened at first use as `name` of `tid`.
  static ssize_t ReadStat(int* fd, pid_t tid, const char* name, char* buf, std::size_t size) {
    if (*fd < 0) {
      char path[64];
      std::snprintf(path, sizeof path, "/proc/self/task/%d/%s", static_cast<int>(tid), name);
      *fd = ::open(path, O_RDONLY | O_CLOEXEC);
      if (*fd < 0) return -1;
    }
    ssize_t n = ::pread(*fd, buf, size - 1, 0);
    if (n < 0) return -1;
    buf[n] = 0;
    return n;
  }

  // Whether a sleeping thread waits on a lock (see WaitsOnLock); false when that cannot
  // be told.
  static bool OnLock(StatFile& file, pid_t tid) {
    if (!OpenStat(file, tid)) return false;
    char buf[64];
    if (ReadStat(&file.wchan, tid, "wchan", buf, sizeof buf) <= 0) return false;
    return WaitsOnLock(buf);
  }

  // The thread's time on a core so far in ns (the first field of its scheduler
  // statistics), -1 when it cannot be read.
  static std::int64_t CpuTime(StatFile& file, pid_t tid) {
    if (!OpenStat(file, tid)) return -1;
    char buf[96];
    if (ReadStat(&file.schedstat, tid, "schedstat", buf, sizeof buf) <= 0) return -1;
    char* end = nullptr;
    const long long ns = std::strtoll(buf, &end, 10);
    return end == buf ? -1 : ns;
  }

  // Whether a thread of this process is running or waiting for a core (as opposed to
  // sleeping on something).
  static bool Runnable(StatFile& file, pid_t tid) {
    if (!OpenStat(file, tid)) return false;
    char buf[512];
    ssize_t n = ::pread(file.fd, buf, sizeof buf - 1, 0);
    if (n <= 0) {
      file.Close();  // the thread has ended
      return false;
    }
    buf[n] = 0;
    const char* end = std::strrchr(buf, ')');  // the state follows the name in parentheses
    return end && end[1] == ' ' && end[2] == 'R';
  }

  // The watchdog's view of the loops, on its thread only.
  std::vector<Seen> seen;
  std::vector<StatFile> files;
  int quiet = 0;

  std::vector<std::thread> StopThreads() {
    Unwatch(this);
    std::vector<std::thread> out;
    {
      std::lock_guard lock(mu);
      stopping = true;
      cv.notify_all();
      out.swap(retired);
      for (auto& [id, t] : threads) out.push_back(std::move(t));
      threads.clear();
    }
    for (auto& loop : loops) {
      loop->guard.reset();
      loop->io.stop();
    }
    return out;
  }
  void Stop() {
    for (auto& t : StopThreads()) t.join();
  }
  // For a handler that never returns: its thread is left to the end of the process.
  void Abandon() {
    for (auto& t : StopThreads()) t.detach();
  }
  ~Loops() { Stop(); }

  // The loop serving the fewest connections; among equals, the next in turn. Turns
  // alone would leave a loop whose clients stayed with more than one whose clients left.
  Loop& Pick() {
    std::size_t best = next;
    std::size_t fewest = loops[best]->connections.load(std::memory_order_relaxed);
    for (std::size_t k = 1; k < loops.size() && fewest > 0; ++k) {
      const std::size_t i = (next + k) % loops.size();
      const std::size_t n = loops[i]->connections.load(std::memory_order_relaxed);
      if (n < fewest) {
        best = i;
        fewest = n;
      }
    }
    next = (best + 1) % loops.size();
    return *loops[best];
  }
};

namespace {

class Watchdog {
 public:
  static Watchdog& Get() {
    static auto* watchdog = new Watchdog;  // never destroyed: an engine may stop at exit
    return *watchdog;
  }

  void Add(Loops* loops) {
    std::lock_guard lock(mu_);
    watched_.push_back(loops);
    woken_ = true;
    if (!thread_.joinable()) {
      thread_ = std::thread([this] { Main(); });
      ::pthread_setname_np(thread_.native_handle(), "http-watchdog");
    }
    cv_.notify_one();
  }

  // The loops' ticks run under mu_: once this returns, none runs or will.
  void Remove(Loops* loops) {
    std::lock_guard lock(mu_);
    std::erase(watched_, loops);
  }

  void Wake(Loops* loops) {
    {
      std::lock_guard lock(mu_);
      woken_ = true;
      loops->watch_idle.store(false);
    }
    cv_.notify_one();
  }

 private:
  Watchdog() = default;

  void Main() {
    BlockPipeSignal();
    std::unique_lock lock(mu_);
    for (;;) {
      woken_ = false;
      bool awake = false;
      for (Loops* loops : watched_) {
        if (loops->watch_idle.load()) continue;
        loops->Tick();
        awake = awake || !loops->watch_idle.load();
      }
      if (awake) {
        cv_.wait_for(lock, kWatchdogTick);
      } else {
        cv_.wait(lock, [&] { return woken_; });
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Loops*> watched_;
  bool woken_ = false;
  std::thread thread_;
};

}  // namespace

bool WaitsOnLock(std::string_view wchan) {
  // A futex: a lock of the process. Then the kernel's lock of the process's address
  // space, which a page fault takes to read and a thread's start or end, a mapping made
  // or let go and the allocator's handing back of pages take to write: while a thread
  // holds it to write, every loop's thread that touches a page not yet mapped sleeps
  // in the kernel behind it (uninterruptibly), for as long as the writer needs its core.
  static constexpr std::string_view kLockWaits[] = {
      "futex",                    // futex_wait_queue and the like
      "mmap_read_lock",           // a page fault waiting to read the address space
      "lock_mm_and_find_vma",     //   the same, where the kernel names its caller
      "vm_mmap_pgoff",            // a mapping made, waiting to write it
      "__vm_munmap",              // a mapping let go
      "vm_munmap",
      "madvise",                  // pages handed back (do_madvise, madvise_lock)
      "mprotect",                 // do_mprotect_pkey
      "exit_mm",                  // a thread's end
  };
  for (std::string_view w : kLockWaits) {
    if (wchan.find(w) != std::string_view::npos) return true;
  }
  return false;
}

void Watch(Loops* loops) { Watchdog::Get().Add(loops); }
void Unwatch(Loops* loops) { Watchdog::Get().Remove(loops); }
void WakeWatchdog(Loops* loops) { Watchdog::Get().Wake(loops); }

bool RunOnLoop(Loop& loop, Engine::State& s, const std::shared_ptr<Session>& session, void (*serve)(Session&)) {
  std::uint64_t generation;
  {
    std::lock_guard lock(loop.mu);
    generation = ++loop.generation;
    loop.running = true;
    loop.handed_off = false;
    loop.session = session;
    loop.state = &s;
  }
  Loops& loops = loop.owner;
  if (loops.watch_idle.load()) WakeWatchdog(&loops);
  tl_loop = &loop;
  tl_generation = generation;
  serve(*session);
  tl_loop = nullptr;
  std::shared_ptr<Session> done;
  bool handed_off;
  {
    std::lock_guard lock(loop.mu);
    handed_off = loop.handed_off || loop.generation != generation;
    if (loop.generation == generation) {
      loop.running = false;
      loop.handed_off = false;
      loop.state = nullptr;
      done = std::move(loop.session);
    }
  }
  if (handed_off) {
    --s.off_loop;
    tl_lost = true;  // another thread runs the loop now
  }
  return handed_off;
}

void LeaveLoopBeforeBlocking() {
  if (tl_loop) {
    Loop& loop = *tl_loop;
    tl_loop = nullptr;  // once
    loop.owner.HandOff(loop, tl_generation);
  }
}

void* LoopContext(Loop& loop) { return &loop.io; }

void CountConnection(Loop& loop, int delta) {
  if (delta > 0) {
    loop.connections.fetch_add(1, std::memory_order_relaxed);
  } else {
    loop.connections.fetch_sub(1, std::memory_order_relaxed);
  }
}

bool RunByCaller(const Loop& loop) { return loop.owner.caller_runs; }

std::atomic<std::ptrdiff_t>& ActiveCount(Engine::State& s, const Loop& loop) {
  return s.active[loop.index % s.active.size()].n;
}

const pellix::Context& LoopBase(const Engine::State& s, Loop& loop) {
  return loop.owner.caller_runs ? loop.base : s.loop_bases[loop.index];
}

bool RouteBlocks(const Engine::State& s, std::size_t route) {
  auto until = s.blocking_until[route % s.blocking_until.size()].load(std::memory_order_relaxed);
  return until != 0 && Clock::now().time_since_epoch().count() < until;
}

void NoteRoute(Engine::State& s, std::size_t route, bool left_loop) {
  std::size_t i = route % s.blocking_until.size();
  auto& strikes = s.blocking_strikes[i];
  if (!left_loop) {
    if (strikes.load(std::memory_order_relaxed) != 0) strikes.store(0, std::memory_order_relaxed);
    return;
  }
  // Once may be chance (a lock whose holder lost its core on a busy machine): the
  // route goes to the workers from the second time in a row, for 50 ms, doubling up to
  // about 6 s.
  int n = std::min<int>(strikes.load(std::memory_order_relaxed), 8);
  strikes.store(static_cast<std::uint8_t>(n + 1), std::memory_order_relaxed);
  if (n == 0) return;
  auto until = Clock::now() + std::chrono::milliseconds(50) * (1 << (n - 1));
  s.blocking_until[i].store(until.time_since_epoch().count(), std::memory_order_relaxed);
}

namespace {

// "ip:port" ("[ip]:port" for IPv6; IPv4-mapped addresses in dotted form) and the ip.
std::pair<std::string, std::string> PeerAddress(const sockaddr_storage& addr) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET6) {
    const auto* a6 = reinterpret_cast<const sockaddr_in6*>(&addr);
    std::uint16_t port = ntohs(a6->sin6_port);
    if (IN6_IS_ADDR_V4MAPPED(&a6->sin6_addr)) {
      ::inet_ntop(AF_INET, &a6->sin6_addr.s6_addr[12], buf, sizeof buf);
      return {std::string(buf) + ":" + std::to_string(port), buf};
    }
    ::inet_ntop(AF_INET6, &a6->sin6_addr, buf, sizeof buf);
    return {"[" + std::string(buf) + "]:" + std::to_string(port), buf};
  }
  const auto* a4 = reinterpret_cast<const sockaddr_in*>(&addr);
  ::inet_ntop(AF_INET, &a4->sin_addr, buf, sizeof buf);
  return {std::string(buf) + ":" + std::to_string(ntohs(a4->sin_port)), buf};
}

}  // namespace

// Accepts on the first loop (of shared loops too: the round robin of Pick stays on one
// thread). Under the connection cap it stops waiting on the listener
// until a slot is freed; a failing accept (descriptors or memory exhausted) pauses it
// briefly, with one log line per second at most.
class Acceptor : public std::enable_shared_from_this<Acceptor> {
 public:
  Acceptor(std::shared_ptr<Engine::State> s, Loops& loops, std::function<void(const pellix::Error&)> on_end)
      : s_(std::move(s)), loops_(loops), io_(loops.loops[0]->io), sd_(io_), pause_(io_), on_end_(std::move(on_end)) {}

  void Start() {
    boost::system::error_code ec;
    sd_.assign(s_->listen_fd, ec);
    if (ec) {
      End(pellix::Errorf("accept: {}", ec.message()));
      return;
    }
    s_->listen_fd = -1;  // the descriptor object owns it now
    {
      std::lock_guard lock(s_->mu);
      s_->slot_freed = [weak = weak_from_this()] {
        if (auto self = weak.lock()) asio::post(self->io_, [self] { self->Resume(); });
      };
    }
    Wait();
  }

  // On the loop: stops accepting and closes the listener.
  void Stop() {
    if (stopped_) return;
    stopped_ = true;
    pause_.cancel();
    boost::system::error_code ec;
    sd_.close(ec);
    {
      std::lock_guard lock(s_->mu);
      s_->slot_freed = nullptr;
    }
    End(pellix::Error(kServerClosed));
  }

  // Waits until Stop has run (on shared loops, which go on after the engine): the
  // listener is closed and `on_end` will not be called.
  void AwaitStopped() {
    std::unique_lock lock(done_mu_);
    done_cv_.wait(lock, [&] { return done_; });
  }

 private:
  void Wait() {
    if (stopped_ || waiting_) return;
    waiting_ = true;
    sd_.async_wait(asio::posix::descriptor_base::wait_read, [self = shared_from_this()](boost::system::error_code ec) {
      self->waiting_ = false;
      if (ec || self->stopped_) return;
      self->AcceptReady();
    });
  }

  // A slot is free: the clients that came meanwhile wait in the backlog, and the
  // listener may not become readable again for them (its readiness is reported on a
  // change), so they are accepted now rather than when the next one comes.
  void Resume() {
    if (paused_under_cap_ && !stopped_) {
      paused_under_cap_ = false;
      AcceptReady();
    }
  }

  void AcceptReady() {
    for (int i = 0; i < 64; ++i) {
      {
        std::lock_guard lock(s_->mu);
        if (s_->OpenLocked() >= s_->options.max_connections) {
          paused_under_cap_ = true;
          return;
        }
      }
      sockaddr_storage addr{};
      socklen_t len = sizeof addr;
      int fd = ::accept4(sd_.native_handle(), reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
        Failed(errno);
        return;
      }
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      auto [remote_addr, remote_ip] = PeerAddress(addr);
      {
        std::lock_guard lock(s_->mu);
        std::size_t& n = s_->per_peer[remote_ip];
        if (s_->options.max_per_peer > 0 && n >= s_->options.max_per_peer) {
          if (n == 0) s_->per_peer.erase(remote_ip);
          ::close(fd);
          continue;
        }
        ++n;
      }
      StartSession(s_, loops_.Pick(), fd, remote_addr, remote_ip);
    }
    Wait();
  }

  void Failed(int err) {
    auto now = Clock::now();
    if (now - last_log_ >= std::chrono::seconds(1)) {
      last_log_ = now;
      s_->log->Info("{}", pellix::Errorf("http: Accept error: {}; retrying in 50ms", std::strerror(err)).message());
    }
    pause_.expires_after(std::chrono::milliseconds(50));
    pause_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (!ec) self->Wait();
    });
  }

  void End(const pellix::Error& reason) {
    if (!ended_) {
      ended_ = true;
      if (on_end_) on_end_(reason);
    }
    if (stopped_) {
      std::lock_guard lock(done_mu_);
      done_ = true;
      done_cv_.notify_all();
    }
  }

  std::shared_ptr<Engine::State> s_;
  Loops& loops_;
  asio::io_context& io_;
  asio::posix::stream_descriptor sd_;
  asio::steady_timer pause_;
  std::function<void(const pellix::Error&)> on_end_;
  bool waiting_ = false;
  bool paused_under_cap_ = false;
  bool stopped_ = false;
  bool ended_ = false;
  Clock::time_point last_log_{};
  std::mutex done_mu_;
  std::condition_variable done_cv_;
  bool done_ = false;  // Stop has run
};

// ---- engine ----

namespace {

// The cores this process may run on (its affinity, as `taskset` or a cgroup's cpuset set
// it), not all the machine's: more loops than cores only take turns on them, and their
// handlers, slowed by the turns, are handed off as if they blocked.
std::size_t UsableCores() { return static_cast<std::size_t>(pellix::thread::ProcessCores()); }

}  // namespace

LoopSet::LoopSet(LoopSetOptions options)
    : loops_(std::make_shared<Loops>(options.threads > 0 ? options.threads : UsableCores())) {
  if (options.pin) loops_->Pin();
}

LoopSet::~LoopSet() = default;

std::size_t LoopSet::size() const { return loops_->loops.size(); }

namespace {

std::mutex shared_loops_mu;
LoopSetOptions shared_loops_options;
std::shared_ptr<LoopSet>* shared_loops = nullptr;  // never destroyed: an engine may stop at exit

}  // namespace

std::shared_ptr<LoopSet> SharedLoops() {
  std::lock_guard lock(shared_loops_mu);
  if (shared_loops == nullptr) shared_loops = new std::shared_ptr<LoopSet>(std::make_shared<LoopSet>(shared_loops_options));
  return *shared_loops;
}

bool ConfigureSharedLoops(LoopSetOptions options) {
  std::lock_guard lock(shared_loops_mu);
  if (shared_loops != nullptr) return false;
  shared_loops_options = options;
  return true;
}

Engine::Engine(EngineOptions options, pellix::http::Handler handler, pellix::logger::LoggerPtr log)
    : s_(std::make_shared<State>()) {
  s_->options = std::move(options);
  s_->handler = std::move(handler);
  s_->log = std::move(log);
  auto [ctx, cancel] = pellix::WithCancel(pellix::Context::Background());
  s_->base = ctx;
  s_->cancel_base = cancel;
  if (s_->options.loops) {
    loops_ = s_->options.loops->loops_;
    shared_loops_ = true;
    // Held by the engine, not by its state: the state may go last on a loop's thread,
    // which cannot end the loops.
    s_->options.loops.reset();
  } else {
    std::size_t n = s_->options.loop_threads;
    if (n == 0) n = UsableCores();
    loops_ = std::make_shared<Loops>(n);
    if (s_->options.pin_loops) loops_->Pin();
  }
  for (std::size_t i = 0; i < loops_->loops.size(); ++i) {
    s_->loop_bases.push_back(pellix::WithCancel(s_->base).first);  // cancelled with the base
  }
  workers_ = std::make_unique<Workers>(s_->options.worker_threads, s_->options.worker_queue);
  s_->workers = workers_.get();
  s_->loops = loops_.get();
}

bool Engine::StopNow(std::chrono::steady_clock::time_point deadline) {
  BeginShutdown();
  CancelRequests();
  AbortConnections();
  return WaitDrained(deadline);
}

Engine::~Engine() {
  BeginShutdown();
  // Shared loops go on after the engine: its acceptor's stop (queued just now) is waited
  // for, so that the listener is closed and `on_end` called before the engine goes.
  if (shared_loops_ && acceptor_) acceptor_->AwaitStopped();
  if (!WaitDrained(Clock::now() + std::chrono::seconds(2))) {
    CancelRequests();
    AbortConnections();
    if (!WaitDrained(Clock::now() + std::chrono::seconds(1))) {
      s_->log->Warn("{} connection(s) still busy after shutdown", Stats().open);
      // A handler that never returns keeps its connection, which needs its loop: the
      // loops are left to the end of the process rather than blocking it (shared ones
      // go on serving the other engines).
      if (!shared_loops_) loops_->Abandon();
      (void)new std::shared_ptr<Loops>(std::move(loops_));
      (void)workers_.release();
      return;
    }
  }
  // What else of this engine is still queued on shared loops (a connection accepted
  // before the stop) only finds the engine shut down and closes.
  if (!shared_loops_) loops_->Stop();
  {
    std::lock_guard lock(s_->mu);
    s_->slot_freed = nullptr;
  }
  acceptor_.reset();
  here_.reset();
  loops_.reset();  // own loops: drops the handlers still queued, and the sessions they hold
  workers_.reset();
}

Status Engine::Listen() {
  State& s = *s_;
  if (!s.options.tls_cert.empty() || !s.options.tls_key.empty()) {
    PX_ASSIGN_OR_RETURN(s.tls, NewTLSContext(s.options.tls_cert, s.options.tls_key,
                                             {.tls12_ciphers = s.options.tls12_ciphers,
                                              .tls13_suites = s.options.tls13_suites,
                                              .server_preference = s.options.tls_server_preference,
                                              .request_client_certificate = s.options.tls_request_client_certificate}));
  }
  sockaddr_storage addr{};
  socklen_t len;
  int family;
  const std::string& host = s.options.host;
  bool any = host.empty() || host == "::";
  if (any || host.find(':') != std::string::npos) {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&addr);
    a6->sin6_family = AF_INET6;
    a6->sin6_addr = in6addr_any;
    if (!any && ::inet_pton(AF_INET6, host.c_str(), &a6->sin6_addr) != 1) return Failf("listen: bad address {}", host);
    a6->sin6_port = htons(s.options.port);
    len = sizeof *a6;
    family = AF_INET6;
  } else {
    auto* a4 = reinterpret_cast<sockaddr_in*>(&addr);
    a4->sin_family = AF_INET;
    if (::inet_pton(AF_INET, host.c_str(), &a4->sin_addr) != 1) return Failf("listen: bad address {}", host);
    a4->sin_port = htons(s.options.port);
    len = sizeof *a4;
    family = AF_INET;
  }
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Failf("listen: socket: {}", std::strerror(errno));
  int one = 1, zero = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (any) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 4096) != 0) {
    int err = errno;
    ::close(fd);
    return Failf("listen tcp {}:{}: {}", host, s.options.port, std::strerror(err));
  }
  s.listen_fd = fd;
  sockaddr_storage bound{};
  socklen_t bound_len = sizeof bound;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_len) == 0) {
    s.bound_port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                                     : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  }
  return Ok();
}

std::uint16_t Engine::port() const { return s_->bound_port; }

void Engine::Serve(std::function<void(const pellix::Error&)> on_end) {
  acceptor_ = std::make_shared<Acceptor>(s_, *loops_, std::move(on_end));
  loops_->Start(s_->log);
  asio::post(loops_->loops[0]->io, [a = acceptor_, s = s_] {
    if (s->shutting_down) {
      a->Stop();
      return;
    }
    a->Start();
  });
}

void Engine::ServeHere(int fd, const std::string& remote_addr, const std::string& remote_ip) {
  std::lock_guard serving(here_mu_);
  if (!here_) {
    here_ = std::make_unique<Loops>(1);
    here_->caller_runs = true;
    here_->log = s_->log;
    here_->loops[0]->base = pellix::WithCancel(s_->base).first;
  }
  {
    std::lock_guard lock(s_->mu);
    ++s_->per_peer[remote_ip];
  }
  Loop& loop = *here_->loops[0];
  tl_lost = false;
  loop.runner.store(static_cast<pid_t>(::gettid()));
  ServeSession(s_, loop, fd, remote_addr, remote_ip, [&loop](const std::function<bool()>& ended) {
    while (!ended()) {
      try {
        // The loop's work guard keeps it from running out of work: a short wait, in
        // case the session's last hold goes on another thread.
        (void)loop.io.run_one_for(std::chrono::milliseconds(10));
      } catch (const std::exception& e) {
        loop.owner.log->Error("http: event loop: {}", e.what());
      } catch (...) {
        loop.owner.log->Error("http: event loop: unknown failure");
      }
    }
  });
}

void Engine::BeginShutdown() {
  if (s_->shutting_down.exchange(true)) return;
  if (acceptor_) asio::post(loops_->loops[0]->io, [a = acceptor_] { a->Stop(); });
  // The sessions are taken alive under the lock and let go outside it: the last hold of
  // one runs its destructor, which takes the lock.
  std::vector<std::shared_ptr<Session>> live;
  {
    std::lock_guard lock(s_->mu);
    for (Session* session : s_->sessions) {
      if (auto held = LiveSession(session)) live.push_back(std::move(held));
    }
    s_->cv.notify_all();
  }
  for (auto& session : live) CloseIfIdle(session);
}

bool Engine::WaitDrained(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(s_->mu);
  return s_->cv.wait_until(lock, deadline, [&] { return s_->sessions.empty(); });
}

void Engine::CancelRequests() { s_->cancel_base(); }

void Engine::AbortConnections() {
  std::lock_guard lock(s_->mu);
  for (Session* session : s_->sessions) AbortSession(session);
}

EngineStats Engine::Stats() const {
  std::vector<std::size_t> per_loop;
  for (const auto& loop : loops_->loops) per_loop.push_back(loop->connections.load(std::memory_order_relaxed));
  std::ptrdiff_t active = 0;
  for (const auto& count : s_->active) active += count.n.load();
  std::lock_guard lock(s_->mu);
  return {s_->sessions.size(), static_cast<std::size_t>(std::max<std::ptrdiff_t>(active, 0)), s_->upgraded, s_->workers->Threads(), s_->handed_off.load(),
          std::move(per_loop)};
}

}  // namespace brevane::service::http
