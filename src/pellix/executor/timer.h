// Work that runs later, or again and again, without a thread of its own.
//
// The process keeps one timer thread ("timers") that only watches due times; each due
// run is handed to a worker pool (the shared pool "timers" unless told otherwise), so a
// run may block (a database query, a file-system walk) without holding up the others'
// timing. A manager whose loop slept between passes holds a Ticker instead:
//
//   class Sweeper {
//     pellix::executor::Ticker ticker_;
//     void Start() { ticker_.Start({.name = "drive roots", .period = 1s}, [](const pellix::Context&) { Sweep(); }); }
//     void Stop() { ticker_.Stop(); }  // no run of ours is under way once it returns
//   };
//
// A run never overlaps the one before it: the next is due `period` after a run ends (as a
// loop that slept after each pass). Poke() asks for a run now (a run under way is followed
// by another at once). A run's context ends at Stop, or when the parent given to Start
// ends; the ticker runs no more after either. Stop must not be called from a run of its
// own ticker (it waits for that run). Everything here is safe to call from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "pellix/context.h"
#include "pellix/executor/executor.h"

namespace pellix::executor {

// Required: none (each member says what its absence means).
struct TickerOptions {
  std::string name = "ticker";  // for log lines
  // Time from the end of one run to the next; zero for a one-shot (runs once, after
  // `first`, and again only when poked).
  std::chrono::steady_clock::duration period{};
  // Time from Start to the first run; by default one period.
  std::optional<std::chrono::steady_clock::duration> first;
  // Where the runs go; the shared pool "timers" when null. Must outlive the ticker.
  Pool* pool = nullptr;
  // Where a refused run (a full pool) is logged; discarded when null.
  logger::LoggerPtr logger;
};

class Ticker {
 public:
  Ticker() = default;
  // Stop().
  ~Ticker();
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  // Arms the ticker; a ticker already started is stopped first.
  void Start(TickerOptions options, std::function<void(const Context&)> run,
             const Context& parent = Context::Background());
  // A run as soon as a worker is free; when one is under way, another right after it.
  // Nothing before Start or after Stop.
  void Poke();
  // The next run `d` from now instead of a period after the last: from a run, for the run
  // after it (once); otherwise the armed due time moves. Nothing before Start or after Stop.
  void RunIn(std::chrono::steady_clock::duration d);
  // Disarms the ticker, ends its runs' context and waits for a run under way. Later
  // calls do nothing.
  void Stop();
  // Started and not stopped.
  bool Armed() const;

  struct State;

 private:
  // Read by Poke, RunIn and Armed from any thread, also while Start runs.
  std::atomic<std::shared_ptr<State>> state_;
};

// The shared timer pool's worker count (the pool "timers"), set before its first use; false
// when it exists already.
bool ConfigureTimers(std::size_t workers);

}  // namespace pellix::executor
