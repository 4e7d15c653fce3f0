// A throttler: at most one job runs at a time and two starts are at least one interval
// apart; of the jobs that wait meanwhile only the latest runs, the others are dropped.
//
// The first job after a quiet interval starts at once. A job that has to wait is started
// by its own caller once the running job has ended and the interval has passed, so
// nothing of the throttler sits on a worker of the pool while it waits: the pool's
// workers only ever run jobs, and a job never waits behind anything of its throttler.
//
//   throttle::Throttler t(ctx, pool, 2s);
//   auto result = std::make_shared<Answer>();
//   if (t.Run(req_ctx, [result] { *result = Ask(); }) == throttle::Outcome::kRan) Use(*result);
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "pellix/clock/clock.h"
#include "pellix/context.h"
#include "pellix/executor/executor.h"

namespace tavix::tvdc::throttle {

enum class Outcome {
  kRan,        // the job ran to its end
  kDropped,    // superseded by a newer job, refused by the pool, or the throttler ended first
  kCancelled,  // the caller's context ended first (a job already started goes on running)
};

class Throttler {
 public:
  // Lives until ctx ends (or the throttler is destroyed, which waits for its jobs).
  Throttler(const pellix::Context& ctx, pellix::executor::Pool& pool, pellix::clock::Duration interval);
  ~Throttler();
  Throttler(const Throttler&) = delete;
  Throttler& operator=(const Throttler&) = delete;

  // Hands fn over and returns when it has run, when it was dropped, or when ctx ends. A
  // job that started before ctx ended goes on running after Run returned, so fn owns
  // everything it uses. fn runs on a task of the pool, never here.
  Outcome Run(const pellix::Context& ctx, std::function<void()> fn);
  // The same, bounded by the throttler's own context only: a job that started is waited
  // for, so fn may use what the caller holds.
  void Run(std::function<void()> fn);

  // A job waits for its turn (for tests and diagnostics).
  [[nodiscard]] bool HasPending() const;

 private:
  struct Job;
  struct State;
  Outcome RunJob(const pellix::Context& ctx, std::function<void()> fn, bool wait_started);
  void StartLocked(const std::shared_ptr<Job>& job);

  std::shared_ptr<State> state_;
  pellix::clock::Duration interval_;
  pellix::executor::TaskGroup group_;
  std::optional<std::stop_callback<std::function<void()>>> on_end_;
};

}  // namespace tavix::tvdc::throttle
