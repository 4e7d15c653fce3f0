/*
 * Hands out one migration slot to tasks and counts, per pool, the tasks still being decrypted. The
 * slot is a token and an owner id that change together under one mutex, with a condition variable
 * for those in line. For decryption, StartDecryption fills a pool's set, WaitForDecryption hands
 * out the shared waiter, and the CompleteDecryption call that empties the set, or
 * CancelDecryptionWait, removes the waiter and delivers its value after the mutex is released.
 */
#include "pkg/protect/m365backup/task/migration_slot.h"

#include <utility>

namespace tavix::m365backup {

pellix::Status DecryptionWaiter::Wait(const pellix::Context& ctx) {
  std::unique_lock lock(mu_);
  if (!pellix::Wait(ctx, cv_, lock, [&] { return value_.has_value(); })) return pellix::Fail(ctx.Err());
  // The value is copied and stays in place, so later calls and other waiters get the same result
  // at once.
  return *value_;
}

std::optional<pellix::Status> DecryptionWaiter::TryGet() {
  std::lock_guard lock(mu_);
  return value_;
}

void DecryptionWaiter::Deliver(pellix::Status value) {
  {
    std::lock_guard lock(mu_);
    // A second delivery is dropped, so a result that was already seen cannot change.
    if (value_) return;  // one value only
    value_ = std::move(value);
  }
  cv_.notify_all();
}

MigrationLocker::MigrationLocker(pellix::logger::LoggerPtr logger)
    : logger_(logger ? std::move(logger) : pellix::logger::Discard()) {}

pellix::Status MigrationLocker::AcquireMigrationSlotBlocking(std::string_view task_id, const pellix::Context& ctx) {
  std::unique_lock lock(mu_);
  // Without this check a holder asking again would wait for itself, since the token is taken.
  if (current_task_id_ == task_id) {
    logger_->Debug("task {} already holds migration slot (reversal)", task_id);
    return {};
  }
  // The lock is given up while waiting; only the token and the owner are guarded.
  if (!pellix::Wait(ctx, slot_cv_, lock, [&] { return !token_taken_; })) return pellix::Fail(kErrMigrationCancelled);
  token_taken_ = true;
  current_task_id_ = std::string(task_id);
  logger_->Info("task {} acquired migration slot", task_id);
  return {};
}

void MigrationLocker::ReleaseMigrationSlot(std::string_view task_id) {
  bool had_token = false;
  {
    std::lock_guard lock(mu_);
    if (current_task_id_ != task_id) {
      logger_->Warn("task {} tried to release slot but current is {}", task_id, current_task_id_);
      return;
    }
    current_task_id_.clear();
    // Takes the old value and clears the token in one step; waiters are notified after the lock
    // ends, so they do not wake just to block on it.
    had_token = std::exchange(token_taken_, false);
  }
  if (had_token) {
    slot_cv_.notify_all();
    logger_->Info("task {} released migration slot", task_id);
  } else {
    logger_->Warn("task {} released slot but semaphore was empty", task_id);
  }
}

void MigrationLocker::ReleaseIfHeldBy(std::string_view task_id) {
  {
    std::lock_guard lock(mu_);
    // A free slot has an empty owner, so an empty id would compare equal to it and must be ruled
    // out first.
    if (task_id.empty() || current_task_id_ != task_id) return;
    current_task_id_.clear();
    token_taken_ = false;
  }
  slot_cv_.notify_all();
  logger_->Info("task {} released migration slot", task_id);
}

std::string MigrationLocker::CurrentTaskID() {
  std::lock_guard lock(mu_);
  return current_task_id_;
}

void MigrationLocker::StartDecryption(std::string_view task_id, std::string_view pool_id) {
  std::lock_guard lock(mu_);
  auto it = decrypting_tasks_.find(pool_id);
  if (it == decrypting_tasks_.end()) it = decrypting_tasks_.emplace(std::string(pool_id), std::set<std::string>{}).first;
  it->second.insert(std::string(task_id));
  logger_->Debug("pool {}: task {} started decrypting (count={})", pool_id, task_id, it->second.size());
}

bool MigrationLocker::CompleteDecryption(std::string_view task_id, std::string_view pool_id) {
  std::shared_ptr<DecryptionWaiter> woken;
  bool result = false;
  {
    std::lock_guard lock(mu_);
    // Read before the waiter can be erased below, so the completion that wakes a waiter still
    // reports false.
    const bool had_waiter = decryption_waiters_.contains(pool_id);
    auto set = decrypting_tasks_.find(pool_id);
    if (set != decrypting_tasks_.end()) {
      set->second.erase(std::string(task_id));
      logger_->Debug("pool {}: task {} completed decrypting (count={})", pool_id, task_id, set->second.size());
      if (set->second.empty()) {
        if (auto w = decryption_waiters_.find(pool_id); w != decryption_waiters_.end()) {
          logger_->Info("pool {}: all M365 decryption migrations completed", pool_id);
          woken = w->second;
          decryption_waiters_.erase(w);
        }
        decrypting_tasks_.erase(set);
      }
    }
    auto now = decrypting_tasks_.find(pool_id);
    const bool counted = now != decrypting_tasks_.end() && !now->second.empty();
    // With {a} counted and no waiter, completing a gives true. With a waiter it gives false, as
    // the woken side finishes the pool. With {a, b}, completing a gives false because b is still
    // counted.
    result = !had_waiter && !counted;
  }
  // Delivered outside mu_, so the waiter's own mutex is not taken while this one is held.
  if (woken) woken->Deliver({});
  return result;
}

std::shared_ptr<DecryptionWaiter> MigrationLocker::WaitForDecryption(std::string_view pool_id) {
  std::lock_guard lock(mu_);
  auto set = decrypting_tasks_.find(pool_id);
  if (set == decrypting_tasks_.end() || set->second.empty()) return nullptr;
  // The map entry is created empty on the first call and filled once; later callers for the pool
  // share the same waiter.
  auto& w = decryption_waiters_[std::string(pool_id)];
  if (!w) w = std::make_shared<DecryptionWaiter>();
  return w;
}

void MigrationLocker::CancelDecryptionWait(std::string_view pool_id) {
  std::shared_ptr<DecryptionWaiter> woken;
  {
    std::lock_guard lock(mu_);
    if (auto w = decryption_waiters_.find(pool_id); w != decryption_waiters_.end()) {
      logger_->Info("pool {}: cancelling decryption wait (encryption re-enabled)", pool_id);
      woken = w->second;
      decryption_waiters_.erase(w);
    }
    // The count is dropped too, so a task of this pool that completes later finds neither set nor
    // waiter and gets true from CompleteDecryption.
    if (auto set = decrypting_tasks_.find(pool_id); set != decrypting_tasks_.end()) decrypting_tasks_.erase(set);
  }
  if (woken) woken->Deliver(pellix::Fail(kErrDecryptionWaitAborted));
}

}  // namespace tavix::m365backup
