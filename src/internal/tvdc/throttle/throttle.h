// A throttler: at most one job runs at a time and two starts are at least one interval
// apart; of the jobs that wait meanwhile only the latest runs, the others are dropped.
//
// The first job after a quiet interval starts at once and starts a ticker; at each tick
// at which no job runs, the waiting job (if any) starts, and a tick with nothing to do
// stops the ticker. Jobs and the ticker run as tasks of the given executor pool.
//
//   throttle::Throttler t(ctx, pool, 2s);
//   t.Run([&] { result = Ask(); });   // returns when it ran, was dropped, or ctx ended
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "pellix/clock/clock.h"
#include "pellix/context.h"
#include "pellix/executor/executor.h"

namespace tavix::tvdc::throttle {

class Throttler {
 public:
  // Lives until ctx ends (or the throttler is destroyed, which waits for its tasks).
  Throttler(const pellix::Context& ctx, pellix::executor::Pool& pool, pellix::clock::Duration interval,
            pellix::clock::Clock& clock = pellix::clock::System());
  ~Throttler();
  Throttler(const Throttler&) = delete;
  Throttler& operator=(const Throttler&) = delete;

  // Hands fn over and returns when it has run, when a newer job superseded it, or when
  // the throttler's context has ended. fn runs on a task of the pool, never here.
  void Run(std::function<void()> fn);

  // A job waits for its turn (for tests and diagnostics).
  [[nodiscard]] bool HasPending() const;

 private:
  struct Job;
  struct State;
  void StartLocked(std::shared_ptr<Job> job);
  void Tick();

  std::shared_ptr<State> state_;
  pellix::clock::Duration interval_;
  pellix::clock::Clock& clock_;
  pellix::executor::TaskGroup group_;
};

}  // namespace tavix::tvdc::throttle
