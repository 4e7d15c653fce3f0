/*
 * Serialises iSCSI changes and undoes the ones that fail. Callers take a ticket, wait until the
 * lock is free and their ticket is at the front, and receive a release function instead of a guard
 * object. User requests and background work share that path and differ in how long they wait and
 * which error they get. The rollback half collects undo steps during a change and replays them
 * under a deadline of its own.
 */
#include "internal/iscsi/oplock.h"

#include <algorithm>
#include <optional>

#include "internal/iscsi/errors.h"

namespace tavix::iscsi {

pellix::Status OpLock::Acquire(const pellix::Context& ctx) {
  std::unique_lock lock(mu_);
  const std::uint64_t ticket = next_ticket_++;
  queue_.push_back(ticket);
  // Both conditions matter: without the ticket test, a newcomer could take a free lock ahead of
  // those already waiting.
  const bool got = pellix::Wait(ctx, cv_, lock, [&] { return !held_ && queue_.front() == ticket; });
  if (!got) {
    // Leave the queue without taking the lock; the next waiter may now be first.
    queue_.erase(std::find(queue_.begin(), queue_.end(), ticket));
    lock.unlock();
    cv_.notify_all();
    return pellix::Fail(ctx.Err());
  }
  queue_.pop_front();
  held_ = true;
  return pellix::Ok();
}

void OpLock::Unlock() {
  {
    std::lock_guard lock(mu_);
    held_ = false;
  }
  // Only the front ticket may proceed, so all waiters are woken; waking a single one could pick
  // another that goes back to sleep.
  cv_.notify_all();
}

OpLock::Release OpLock::MakeRelease() {
  // The flag is shared by all copies of the release function, so the lock is freed once however
  // many copies are called. The function keeps a plain pointer to the lock, which must outlive it.
  auto once = std::make_shared<std::once_flag>();
  return [this, once] { std::call_once(*once, [this] { Unlock(); }); };
}

pellix::Result<OpLock::Release> OpLock::AcquireTry(const pellix::Context& ctx, pellix::Context::Clock::duration wait) {
  auto [bounded, cancel] = pellix::WithTimeout(ctx, wait);
  auto st = Acquire(bounded);
  cancel();
  if (!st) {
    // Tells the two ends of the wait apart: if the caller's own context is over, its error wins;
    // otherwise the short wait ran out and the lock is busy.
    if (ctx.Done()) return pellix::Fail(ctx.Err());
    return pellix::Fail(kErrISCSIBusy);
  }
  return MakeRelease();
}

pellix::Result<OpLock::Release> OpLock::AcquireBlocking(const pellix::Context& ctx) {
  if (auto st = Acquire(ctx); !st) return pellix::Fail(pellix::Wrap(std::move(st.error()), "acquire iscsi op lock"));
  return MakeRelease();
}

RollbackManager::RollbackManager(pellix::logger::LoggerPtr logger) : logger_(std::move(logger)) {}

void RollbackManager::AddStep(std::string description, RollbackFunc undo) {
  std::lock_guard lock(mu_);
  if (logger_) logger_->Debug("added rollback step: {}", description);
  steps_.push_back({std::move(description), std::move(undo)});
}

pellix::Status RollbackManager::Rollback() {
  std::lock_guard lock(mu_);
  // Returns before the post-rollback functions, so they do not run when there was nothing to undo.
  if (steps_.empty()) {
    if (logger_) logger_->Debug("no rollback steps to execute");
    return pellix::Ok();
  }
  if (logger_) logger_->Info("executing rollback with {} steps", steps_.size());
  // Independent of the request, whose cancellation may be the very reason for the undo. Steps and
  // post-rollback functions share this one time budget.
  auto [ctx, cancel] = pellix::WithTimeout(pellix::Context::Background(), kRollbackTimeout);
  std::optional<pellix::Error> first;
  int failed = 0;
  // The shared undo list runs the steps newest first and every one of them; each step
  // logs its own outcome here.
  auto undo = rollback::NewCollection();
  for (const auto& step : steps_) {
    undo->Append([&, &step = step]() -> pellix::Status {
      if (logger_) logger_->Info("executing rollback step: {}", step.description);
      // A step without a function counts as a success.
      auto st = step.undo ? step.undo(ctx) : pellix::Ok();
      if (!st) {
        if (logger_) logger_->Error("rollback step failed: {}, error: {}", step.description, st.error().message());
        ++failed;
        // Steps run newest first, so the first failure seen belongs to the latest-added failing
        // step. If A and B fail and were added in that order, B is reported and the count is 2.
        if (!first) first = st.error();
        return st;
      }
      if (logger_) logger_->Info("rollback step completed: {}", step.description);
      return pellix::Ok();
    });
  }
  (void)undo->Rollback();
  if (!post_rollback_fns.empty()) {
    if (logger_) logger_->Info("executing post rollback functions...");
    for (const auto& fn : post_rollback_fns) fn(ctx);
  }
  cancel();
  if (first) {
    if (logger_) logger_->Error("rollback completed with {} errors", failed);
    return pellix::Fail(*first);
  }
  if (logger_) logger_->Info("rollback completed successfully");
  return pellix::Ok();
}

}  // namespace tavix::iscsi
