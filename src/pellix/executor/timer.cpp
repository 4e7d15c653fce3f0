#include "pellix/executor/timer.h"

#include <pthread.h>

#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

namespace pellix::executor {

using Clock = std::chrono::steady_clock;

struct Ticker::State {
  TickerOptions opts;
  std::function<void(const Context&)> run;
  std::unique_ptr<TaskGroup> group;
  std::mutex mu;  // guards the flags; taken before the timer's own lock, never after it
  bool stopped = false;
  bool running = false;  // handed to the pool and not finished
  bool poked = false;    // another run is wanted once the one under way ends
  std::optional<Clock::duration> next_wait;  // RunIn from a run: the wait after it, once
};

namespace {

void Fire(const std::shared_ptr<Ticker::State>& s);

// The one thread that watches every ticker's due time. It holds tickers weakly; a
// ticker leaves it at its Stop. Never destroyed (a ticker may stop during static
// destruction); its thread idles on a condition while nothing is due.
class Timers {
 public:
  static Timers& Get() {
    static auto* timers = new Timers;
    return *timers;
  }

  // Makes `at` the ticker's one due time.
  void Arm(const std::shared_ptr<Ticker::State>& s, Clock::time_point at) {
    std::lock_guard lock(mu_);
    if (!thread_.joinable()) {
      thread_ = std::thread([this] { Loop(); });
      ::pthread_setname_np(thread_.native_handle(), "timers");
    }
    if (auto w = where_.find(s.get()); w != where_.end()) {
      entries_.erase(w->second);
      where_.erase(w);
    }
    auto it = entries_.emplace(at, Entry{s.get(), s});
    where_[s.get()] = it;
    if (it == entries_.begin()) cv_.notify_one();
  }

  void Disarm(const Ticker::State* s) {
    std::lock_guard lock(mu_);
    if (auto w = where_.find(s); w != where_.end()) {
      entries_.erase(w->second);
      where_.erase(w);
    }
  }

 private:
  Timers() = default;

  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (entries_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto now = Clock::now();
      if (const auto next = entries_.begin()->first; next > now) {
        cv_.wait_until(lock, next);  // a copy: the entry may go while we wait
        continue;
      }
      auto node = entries_.extract(entries_.begin());
      where_.erase(node.mapped().raw);
      if (auto s = node.mapped().weak.lock()) {
        lock.unlock();
        Fire(s);  // takes the ticker's lock: never under ours
        s.reset();
        lock.lock();
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  struct Entry {
    const Ticker::State* raw;  // the key of where_
    std::weak_ptr<Ticker::State> weak;
  };
  std::multimap<Clock::time_point, Entry> entries_;
  std::unordered_map<const Ticker::State*, decltype(entries_)::iterator> where_;
  std::thread thread_;
};

// After a run (or a refused one): the next due time, under s->mu.
void ArmNextLocked(const std::shared_ptr<Ticker::State>& s, Clock::duration wait) {
  if (s->stopped || s->group->context().Done()) return;
  if (s->poked) {
    s->poked = false;
    s->next_wait.reset();
    Timers::Get().Arm(s, Clock::now());
  } else if (s->next_wait) {
    Timers::Get().Arm(s, Clock::now() + std::max(*std::exchange(s->next_wait, std::nullopt), Clock::duration::zero()));
  } else if (wait > Clock::duration::zero()) {
    Timers::Get().Arm(s, Clock::now() + wait);
  }
}

void RunOnce(const std::shared_ptr<Ticker::State>& s, const Context& ctx) {
  try {
    s->run(ctx);
  } catch (const std::exception& e) {
    s->opts.logger->Error("{}: run failed: {}", s->opts.name, e.what());
  } catch (...) {
    s->opts.logger->Error("{}: run failed: unknown exception", s->opts.name);
  }
  std::lock_guard lock(s->mu);
  s->running = false;
  ArmNextLocked(s, s->opts.period);
}

void Fire(const std::shared_ptr<Ticker::State>& s) {
  {
    std::lock_guard lock(s->mu);
    if (s->stopped || s->running || s->group->context().Done()) return;
    s->running = true;
  }
  auto st = s->group->Go([s](const Context& ctx) { RunOnce(s, ctx); });
  if (st) return;
  std::lock_guard lock(s->mu);
  s->running = false;
  if (Is(st.error(), kPoolFull)) {
    // Tried again a period later (at least a second), as a loop that found no room would.
    s->opts.logger->Warn("{}: run put off: {}", s->opts.name, st.error());
    ArmNextLocked(s, std::max<Clock::duration>(s->opts.period, std::chrono::seconds(1)));
  }
}

}  // namespace

Ticker::~Ticker() { Stop(); }

void Ticker::Start(TickerOptions options, std::function<void(const Context&)> run, const Context& parent) {
  Stop();
  auto s = std::make_shared<State>();
  if (!options.logger) options.logger = logger::Discard();
  if (options.period < Clock::duration::zero()) options.period = Clock::duration::zero();
  Pool& pool = options.pool != nullptr ? *options.pool : Shared("timers");
  const auto first = options.first.value_or(options.period);
  s->opts = std::move(options);
  s->run = std::move(run);
  s->group = std::make_unique<TaskGroup>(pool, parent);
  state_.store(s);
  std::lock_guard lock(s->mu);
  Timers::Get().Arm(s, Clock::now() + std::max(first, Clock::duration::zero()));
}

void Ticker::Poke() {
  auto s = state_.load();
  if (!s) return;
  std::lock_guard lock(s->mu);
  if (s->stopped) return;
  if (s->running) {
    s->poked = true;
    return;
  }
  Timers::Get().Arm(s, Clock::now());
}

void Ticker::RunIn(Clock::duration d) {
  auto s = state_.load();
  if (!s) return;
  std::lock_guard lock(s->mu);
  if (s->stopped) return;
  if (s->running) {
    s->next_wait = d;
    return;
  }
  Timers::Get().Arm(s, Clock::now() + std::max(d, Clock::duration::zero()));
}

void Ticker::Stop() {
  auto s = state_.load();
  if (!s) return;
  {
    std::lock_guard lock(s->mu);
    if (s->stopped) return;
    s->stopped = true;
    Timers::Get().Disarm(s.get());
  }
  s->group->Stop();
}

bool Ticker::Armed() const {
  auto s = state_.load();
  if (!s) return false;
  std::lock_guard lock(s->mu);
  return !s->stopped && !s->group->context().Done();
}

bool ConfigureTimers(std::size_t workers) {
  return Configure(PoolOptions{.name = "timers", .workers = std::max<std::size_t>(workers, 1)});
}

}  // namespace pellix::executor
