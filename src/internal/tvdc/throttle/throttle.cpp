#include "internal/tvdc/throttle/throttle.h"

#include <utility>

namespace tavix::tvdc::throttle {

using Clock = std::chrono::steady_clock;

struct Throttler::Job {
  std::function<void()> fn;
  bool done = false;  // ran, or dropped
  bool ran = false;
};

struct Throttler::State {
  mutable std::mutex mu;
  std::condition_variable_any cv;  // a job became done, or the running one ended
  std::shared_ptr<Job> pending;
  std::shared_ptr<Job> current;  // the job started last
  bool running = false;
  bool ended = false;             // the throttler's context ended: nothing starts any more
  Clock::time_point next_start{};  // the earliest start of the next job

  // With mu held.
  void Drop(std::shared_ptr<Job> job) {  // by value: `job` may be `pending` itself
    if (pending == job) pending.reset();
    job->done = true;
    cv.notify_all();
  }
};

Throttler::Throttler(const pellix::Context& ctx, pellix::executor::Pool& pool, pellix::clock::Duration interval)
    : state_(std::make_shared<State>()), interval_(interval), group_(pool, ctx) {
  // The end of the context releases the waiting job at once.
  on_end_.emplace(group_.context().token(), [state = state_] {
    std::lock_guard lock(state->mu);
    state->ended = true;
    if (state->pending) state->Drop(state->pending);
    state->cv.notify_all();
  });
}

Throttler::~Throttler() {
  group_.Stop();
  on_end_.reset();
  std::lock_guard lock(state_->mu);
  state_->ended = true;
  if (state_->pending) state_->Drop(state_->pending);
  // No task of the group runs any more: a started job still not done was dropped unrun.
  if (state_->current && !state_->current->done) {
    state_->running = false;
    state_->Drop(state_->current);
  }
  state_->cv.notify_all();
}

bool Throttler::HasPending() const {
  std::lock_guard lock(state_->mu);
  return state_->pending != nullptr;
}

// With mu held: starts the job on a task of its own.
void Throttler::StartLocked(const std::shared_ptr<Job>& job) {
  if (state_->pending == job) state_->pending.reset();
  state_->running = true;
  state_->current = job;
  state_->next_start = Clock::now() + interval_;
  auto st = group_.Go([state = state_, job](const pellix::Context&) {
    job->fn();
    std::lock_guard lock(state->mu);
    job->ran = true;
    job->done = true;
    state->running = false;
    state->cv.notify_all();
  });
  if (!st) {  // the throttler has stopped, or the pool has no room: the job is dropped
    state_->running = false;
    state_->Drop(job);
  }
}

Outcome Throttler::RunJob(const pellix::Context& ctx, std::function<void()> fn, bool wait_started) {
  if (group_.context().Done()) return Outcome::kDropped;
  if (ctx.Done()) return Outcome::kCancelled;
  auto job = std::make_shared<Job>(Job{std::move(fn)});
  auto state = state_;
  std::unique_lock lock(state->mu);
  if (state->ended) return Outcome::kDropped;
  if (state->pending) state->Drop(state->pending);  // superseded
  state->pending = job;
  for (;;) {
    if (job->done) return job->ran ? Outcome::kRan : Outcome::kDropped;
    const bool my_turn = state->pending == job && !state->running;
    if (my_turn && Clock::now() >= state->next_start) {
      StartLocked(job);
      continue;
    }
    // Woken when a job ends or this one is dropped; a job whose turn has come waits out
    // the rest of the interval.
    const bool woke = my_turn ? pellix::WaitUntil(ctx, state->cv, lock, state->next_start,
                                                  [&] { return job->done || state->pending != job || state->running; })
                              : pellix::Wait(ctx, state->cv, lock, [&] {
                                  return job->done || (state->pending == job && !state->running);
                                });
    if (woke || !ctx.Done()) continue;
    // The caller's context ended.
    if (job->done) return job->ran ? Outcome::kRan : Outcome::kDropped;
    if (state->pending == job) {  // never started: released without running
      state->Drop(job);
      return Outcome::kCancelled;
    }
    if (!wait_started) return Outcome::kCancelled;
    // Started: fn may use what the caller holds, so wait for it whatever the context says.
    state->cv.wait(lock, [&] { return job->done; });
    return job->ran ? Outcome::kRan : Outcome::kDropped;
  }
}

Outcome Throttler::Run(const pellix::Context& ctx, std::function<void()> fn) {
  return RunJob(ctx, std::move(fn), false);
}

void Throttler::Run(std::function<void()> fn) { (void)RunJob(group_.context(), std::move(fn), true); }

}  // namespace tavix::tvdc::throttle
