/*
 * Keeps work on one task exclusive, and turns an access refusal of the object store into the
 * reason a preflight finds for it. A lock is a held flag in the task's shared entry: taking it
 * sets the flag under the entry's mutex, and the returned closure clears it and wakes a waiter. On
 * the storage side the inner store is called first and only a failure is looked at. A 401 or 403
 * starts a preflight, or joins the one running for the same intent, and a failing verdict is
 * merged into the error.
 */
#include "internal/xqsbackup/locks.h"

#include <fmt/format.h>

namespace tavix::xqsbackup {

// ---- task locks ------------------------------------------------------------------------

std::shared_ptr<TaskLocks::TaskLock> TaskLocks::Entry(const Uuid& task) {
  // mu_ guards the map alone and is released before the entry's own mutex is taken, so a wait for
  // one task never blocks the lookup of another.
  std::lock_guard lock(mu_);
  // Inserts a null pointer on first use, filled in under the same lock, so two threads that meet a
  // new task get one entry between them.
  auto& entry = locks_[task];
  if (!entry) entry = std::make_shared<TaskLock>();
  return entry;
}

// Call this only after held was set, since the closure is what clears it. Dropping the closure
// without calling it leaves the task locked. It shares ownership of the entry and so stays usable
// after the TaskLocks is gone.
ReleaseFunc TaskLocks::MakeRelease(std::shared_ptr<TaskLock> lock) {
  // A std::function can be copied, so the flag lives on the heap and is shared by the copies; a
  // flag inside the closure would let each copy release once.
  auto once = std::make_shared<std::atomic<bool>>(false);
  return [lock = std::move(lock), once] {
    // exchange returns the old value, so one of several racing calls gets past. Otherwise a stale
    // call could free the task under a later holder.
    if (once->exchange(true)) return;
    {
      // held changes under the mutex so that a waiter cannot miss the change between its check and
      // its sleep.
      std::lock_guard guard(lock->mu);
      lock->held = false;
    }
    lock->cv.notify_one();
  };
}

// The mutex is held just long enough to test and set held, which is the real lock. That is why
// another thread may release it, which a std::mutex would not allow.
pellix::Result<ReleaseFunc> TaskLocks::Lock(const pellix::Context& ctx, const Uuid& task) {
  auto entry = Entry(task);
  std::unique_lock guard(entry->mu);
  if (!pellix::Wait(ctx, entry->cv, guard, [&] { return !entry->held; })) return pellix::Fail(ctx.Err());
  // Set under the same hold of the mutex as the test above, so two woken waiters cannot both find
  // the task free.
  entry->held = true;
  guard.unlock();
  return MakeRelease(std::move(entry));
}

std::optional<ReleaseFunc> TaskLocks::TryLock(const Uuid& task) {
  auto entry = Entry(task);
  {
    std::lock_guard guard(entry->mu);
    if (entry->held) return std::nullopt;
    entry->held = true;
  }
  return MakeRelease(std::move(entry));
}

// Polls with TryLock instead of waiting on the condition variable, so a release during a delay is
// noticed at the next attempt, and another caller may take the lock in between.
pellix::Result<ReleaseFunc> TaskLocks::LockWithBackoff(const pellix::Context& ctx, const Uuid& task,
                                                       LockBackoff backoff) {
  // Loaded once, so one call logs to one logger, kept alive by this pointer even if SetLogger
  // replaces it meanwhile.
  const auto logger = logger_.load();
  const int attempts = backoff.max_attempts > 0 ? backoff.max_attempts : 1;
  const auto delay = backoff.delay > std::chrono::milliseconds::zero() ? backoff.delay : std::chrono::seconds(1);
  const std::string id = tvorm::ToString(task);
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    if (auto release = TryLock(task)) return std::move(*release);
    // No delay follows the last try: three attempts mean two waits.
    if (attempt == attempts) break;
    if (logger) logger->Debug("xqsbackup task lock busy: task={} attempt={}/{}", id, attempt, attempts);
    // The context is consulted only here, so a call whose first try succeeds, or that has a single
    // attempt, ignores a cancelled one.
    if (!ctx.SleepFor(delay)) return pellix::Fail(ctx.Err());
  }
  if (logger) {
    logger->Warn("xqsbackup task lock busy after {} attempts: task={} \u2014 caller will retry on next tick", attempts,
                 id);
  }
  return pellix::Fail(kErrTaskLockHeld);
}

pellix::Result<ReleaseFunc> LockTask(TaskLocks* locks, const pellix::Context& ctx, const Uuid& task) {
  // The empty release lets callers run one path with or without locks. The context is not looked
  // at here.
  if (locks == nullptr) return ReleaseFunc([] {});
  return locks->Lock(ctx, task);
}

std::optional<ReleaseFunc> TryLockTask(TaskLocks* locks, const Uuid& task) {
  if (locks == nullptr) return ReleaseFunc([] {});
  return locks->TryLock(task);
}

pellix::Result<ReleaseFunc> LockTaskWithBackoff(TaskLocks* locks, const pellix::Context& ctx, const Uuid& task,
                                                LockBackoff backoff) {
  if (locks == nullptr) return ReleaseFunc([] {});
  return locks->LockWithBackoff(ctx, task, backoff);
}

// ---- terminal refusals -----------------------------------------------------------------

bool IsTerminalCloudErr(const pellix::Error& err) {
  // Is looks through wrapped causes, so an error merged by Combine matches too, while a bare 403
  // does not.
  return pellix::Is(err, xqs::kErrNoSubscription) || pellix::Is(err, xqs::kErrOwnerChanged) ||
         pellix::Is(err, xqs::kErrHostConflict) || pellix::Is(err, xqs::kErrQuotaExceeded) ||
         pellix::Is(err, xqs::kErrSubscriptionExpired) || pellix::Is(err, xqs::kErrDeviceSuspended);
}

// ---- classifying wrapper ---------------------------------------------------------------

namespace {

// Lists a node's own sentinel first, then those of its joined errors, then its cause's, so the
// outermost identity leads.
void CollectSentinels(const pellix::Error& err, std::vector<const pellix::Sentinel*>& out) {
  for (const pellix::Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->sentinel() != nullptr) out.push_back(e->sentinel());
    for (const auto& j : e->joined()) CollectSentinels(j, out);
  }
}

// "<reason>: cloud storage: <refusal>", recognisable as every identity of both and
// carrying the details of both.
pellix::Error Combine(const pellix::Error& reason, pellix::Error refusal) {
  pellix::Error out = pellix::Wrap(std::move(refusal), reason.message() + ": cloud storage");
  std::vector<const pellix::Sentinel*> sentinels;
  CollectSentinels(reason, sentinels);
  // Wrapped from last to first, so the reason's outermost sentinel ends up outermost again. The
  // empty text adds nothing to the message.
  for (auto it = sentinels.rbegin(); it != sentinels.rend(); ++it) out = pellix::Wrap(std::move(out), **it, "");
  // The loop above carries sentinels only, so this detail is copied by itself. Another detail type
  // in a verdict would need its own step here.
  if (const auto* expired = pellix::DetailOf<xqs::SubscriptionExpiredErr>(reason)) {
    out = pellix::WithDetail(std::move(out), *expired);
  }
  return out;
}

}  // namespace

ClassifyingStorage::ClassifyingStorage(std::shared_ptr<xqs::CloudStorage> inner,
                                       std::shared_ptr<SubscriptionPreflight> preflight)
    : inner_(std::move(inner)),
      preflight_(std::move(preflight)),
      life_(pellix::WithCancel(pellix::Context::Background())) {}

ClassifyingStorage::~ClassifyingStorage() { life_.second(); }

void ClassifyingStorage::Shutdown() { life_.second(); }

std::shared_ptr<xqs::CloudStorage> NewClassifyingStorage(std::shared_ptr<xqs::CloudStorage> inner,
                                                         std::shared_ptr<SubscriptionPreflight> preflight) {
  if (!inner || !preflight) return inner;
  return std::make_shared<ClassifyingStorage>(std::move(inner), std::move(preflight));
}

std::string ClassifyingStorage::PreflightKey(CapabilityIntent intent) {
  return intent == CapabilityIntent::kWrite ? "preflight:write" : "preflight:read";
}

std::size_t ClassifyingStorage::PreflightJoiners(CapabilityIntent intent) const {
  return sf_.Joined(PreflightKey(intent));
}

pellix::Status ClassifyingStorage::RunPreflight(CapabilityIntent intent) {
  return sf_.Do(PreflightKey(intent), [&]() -> pellix::Status {
    // Built on the wrapper's life and not on a caller's context: the verdict is shared, and one
    // caller's cancellation must not end it for those who joined.
    auto [ctx, cancel] = pellix::WithTimeout(life_.first, kPreflightTimeout);
    auto st = preflight_->Preflight(ctx, intent);
    cancel();
    return st;
  });
}

pellix::Error ClassifyingStorage::Classify(pellix::Error err, CapabilityIntent intent) {
  const auto* cse = xqs::AsCloudStorageError(err);
  if (cse == nullptr || (cse->status_code != 401 && cse->status_code != 403)) return err;
  auto verdict = RunPreflight(intent);
  if (verdict) return err;
  // An unfinished preflight says nothing about the subscription. Merging its error would make the
  // refusal match kCanceled, as if the caller had been cancelled.
  if (pellix::Is(verdict.error(), pellix::kCanceled) || pellix::Is(verdict.error(), pellix::kDeadlineExceeded)) {
    return err;
  }
  return Combine(verdict.error(), std::move(err));
}

template <typename R>
R ClassifyingStorage::Classified(R result, CapabilityIntent intent) {
  if (result) return result;
  return pellix::Fail(Classify(std::move(result.error()), intent));
}

pellix::Status ClassifyingStorage::CopyObject(const pellix::Context& ctx, std::string_view src, std::string_view dst,
                                              std::int64_t size) {
  return Classified(inner_->CopyObject(ctx, src, dst, size), CapabilityIntent::kWrite);
}
pellix::Status ClassifyingStorage::DeleteObject(const pellix::Context& ctx, std::string_view key) {
  return Classified(inner_->DeleteObject(ctx, key), CapabilityIntent::kWrite);
}
pellix::Status ClassifyingStorage::DeletePrefix(const pellix::Context& ctx, std::string_view prefix) {
  return Classified(inner_->DeletePrefix(ctx, prefix), CapabilityIntent::kWrite);
}
pellix::Status ClassifyingStorage::DownloadRangeTo(const pellix::Context& ctx, std::string_view key,
                                                   std::int64_t offset, std::int64_t length,
                                                   const xqs::DownloadConsumer& consumer) {
  return Classified(inner_->DownloadRangeTo(ctx, key, offset, length, consumer), CapabilityIntent::kRead);
}
pellix::Status ClassifyingStorage::DownloadTo(const pellix::Context& ctx, std::string_view key,
                                              const xqs::DownloadConsumer& consumer) {
  return Classified(inner_->DownloadTo(ctx, key, consumer), CapabilityIntent::kRead);
}
pellix::Result<std::vector<std::string>> ClassifyingStorage::ListCommonPrefixes(const pellix::Context& ctx,
                                                                               std::string_view prefix,
                                                                               std::string_view delimiter) {
  return Classified(inner_->ListCommonPrefixes(ctx, prefix, delimiter), CapabilityIntent::kRead);
}
pellix::Status ClassifyingStorage::ListPrefixWithMetadata(const pellix::Context& ctx, std::string_view prefix,
                                                          const xqs::ListCallback& callback) {
  return Classified(inner_->ListPrefixWithMetadata(ctx, prefix, callback), CapabilityIntent::kRead);
}
xqs::CloudStorage::RemovedUploads ClassifyingStorage::RemoveIncompleteUploads(const pellix::Context& ctx,
                                                                            std::string_view prefix) {
  // The error inside the result comes back as the inner store gave it, so IsTerminalCloudErr will
  // not see a subscription reason here.
  return inner_->RemoveIncompleteUploads(ctx, prefix);
}
pellix::Result<xqs::CloudStorage::StatResult> ClassifyingStorage::StatObject(const pellix::Context& ctx,
                                                                            std::string_view key) {
  return Classified(inner_->StatObject(ctx, key), CapabilityIntent::kRead);
}
pellix::Status ClassifyingStorage::Upload(const pellix::Context& ctx, std::string_view key, xqs::ReadSeeker& content,
                                          const xqs::ObjectMetadata& metadata) {
  return Classified(inner_->Upload(ctx, key, content, metadata), CapabilityIntent::kWrite);
}

}  // namespace tavix::xqsbackup
