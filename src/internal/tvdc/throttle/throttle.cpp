#include "internal/tvdc/throttle/throttle.h"

namespace tavix::tvdc::throttle {

struct Throttler::Job {
  std::function<void()> fn;
  bool done = false;  // ran, or dropped
};

struct Throttler::State {
  mutable std::mutex mu;
  std::condition_variable_any cv;  // a job became done
  std::shared_ptr<Job> pending;
  bool running = false;
  bool ticking = false;
};

Throttler::Throttler(const pellix::Context& ctx, pellix::executor::Pool& pool, pellix::clock::Duration interval,
                     pellix::clock::Clock& clock)
    : state_(std::make_shared<State>()), interval_(interval), clock_(clock), group_(pool, ctx) {}

Throttler::~Throttler() {
  group_.Stop();
  std::lock_guard lock(state_->mu);
  if (state_->pending) {
    state_->pending->done = true;
    state_->pending.reset();
  }
  state_->cv.notify_all();
}

bool Throttler::HasPending() const {
  std::lock_guard lock(state_->mu);
  return state_->pending != nullptr;
}

// With mu held: starts the job on a task of its own.
void Throttler::StartLocked(std::shared_ptr<Job> job) {
  state_->running = true;
  auto st = group_.Go([state = state_, job](const pellix::Context&) {
    job->fn();
    std::lock_guard lock(state->mu);
    job->done = true;
    state->running = false;
    state->cv.notify_all();
  });
  if (!st) {  // the throttler has stopped: the job is dropped
    state_->running = false;
    job->done = true;
    state_->cv.notify_all();
  }
}

void Throttler::Tick() {
  const auto& ctx = group_.context();
  while (clock_.Sleep(ctx, interval_)) {
    std::lock_guard lock(state_->mu);
    if (state_->running) continue;
    if (!state_->pending) {
      state_->ticking = false;
      return;
    }
    StartLocked(std::exchange(state_->pending, nullptr));
  }
  // The context ended: the waiting job is released without running.
  std::lock_guard lock(state_->mu);
  state_->ticking = false;
  if (state_->pending) {
    state_->pending->done = true;
    state_->pending.reset();
  }
  state_->cv.notify_all();
}

void Throttler::Run(std::function<void()> fn) {
  const auto& ctx = group_.context();
  if (ctx.Done()) return;
  auto job = std::make_shared<Job>(Job{std::move(fn)});
  std::unique_lock lock(state_->mu);
  if (state_->pending) {
    state_->pending->done = true;  // superseded
    state_->pending.reset();
    state_->cv.notify_all();
  }
  if (state_->ticking) {
    state_->pending = job;
  } else {
    state_->ticking = true;
    if (!group_.Go([this](const pellix::Context&) { Tick(); })) {
      state_->ticking = false;
      return;
    }
    StartLocked(job);
  }
  if (pellix::Wait(ctx, state_->cv, lock, [&] { return job->done; })) return;
  if (state_->pending == job) {  // never started: released without running
    state_->pending.reset();
    return;
  }
  // Started: fn may use what the caller holds, so wait for it whatever the context says.
  state_->cv.wait(lock, [&] { return job->done; });
}

}  // namespace tavix::tvdc::throttle
