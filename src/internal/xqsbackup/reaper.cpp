// The empty-task reaper: deleted cloud backup tasks whose cloud data was never wiped are
// wiped when the cloud holds no restorable version of them; a pass that meets a problem
// asks for a retry, which the loop makes after 5 minutes, doubling up to an hour.
#include <chrono>

#include "internal/xqsbackup/service.h"
#include "pkg/tvorm/orm.h"

namespace tavix::xqsbackup {

// Returns the wait before the next pass, or nothing when no retry is wanted, which also resets the
// sequence. With a first wait of 5 minutes and a maximum of an hour, successive retries wait 5,
// 10, 20, 40, 60 and 60 minutes.
std::optional<std::chrono::nanoseconds> ReapBackoff::After(bool retry) {
  if (!retry) {
    next_ = first_;
    return std::nullopt;
  }
  const auto wait = next_;
  next_ = std::min(next_ * 2, max_);
  return wait;
}

// Wipes a task only after a complete scan found no restorable version and the cloud accepts
// writes. The checks run in that order, so a task with versions is kept without asking about the
// subscription.
Service::ReapOutcome Service::ReapIfEmpty(const pellix::Context& ctx, const Uuid& task_id) {
  const auto id = tvorm::ToString(task_id);
  std::string name;
  if (auto n = runs_store_->TaskName(ctx, task_id); n) {
    name = *n;
  } else {
    // The name only serves the log lines, so a failed lookup does not stop the pass.
    logger_->Warn("xqsbackup reap: failed to look up name of task={}: {}", id, n.error().message());
  }
  auto scanned = browse_->ScanVersions(ctx, task_id);
  // A failed scan proves nothing about the task being empty, so its data must stay.
  if (scanned.err) {
    logger_->Warn("xqsbackup reap: failed to scan versions of task={} name=\"{}\", keeping it and retrying later: {}", id,
                  name, scanned.err->message());
    return ReapOutcome::kRetry;
  }
  const std::string counts = scanned.scan.String();
  if (scanned.scan.listed > 0) {
    logger_->Info("xqsbackup reap: keeping task={} name=\"{}\", cloud has restorable versions ({})", id, name, counts);
    return ReapOutcome::kKept;
  }
  // The subscription check is optional; without one the delete is attempted directly.
  if (cfg_.subscription) {
    if (auto st = cfg_.subscription->Preflight(ctx, CapabilityIntent::kWrite); !st) {
      logger_->Info(
          "xqsbackup reap: task={} name=\"{}\" has no restorable version ({}) but cloud is not writable, retrying later: {}",
          id, name, counts, st.error().message());
      return ReapOutcome::kRetry;
    }
  }
  auto started = deletes_->DeleteAllData(ctx, task_id);
  // Success means that the wipe has started, not that it is finished.
  if (started) {
    logger_->Info(
        "xqsbackup reap: wiping task={} name=\"{}\", no restorable version in cloud ({}); the delete worker logs completion",
        id, name, counts);
    return ReapOutcome::kWiped;
  }
  const auto& err = started.error();
  // Another wipe already does the work, so this counts as kept and asks for no retry, unlike a
  // backup cycle that is still draining.
  if (pellix::Is(err, kErrDeleteAlreadyInFlight)) {
    logger_->Info("xqsbackup reap: task={} name=\"{}\" is already being wiped", id, name);
    return ReapOutcome::kKept;
  }
  if (pellix::Is(err, kErrDeleteCycleInFlight)) {
    logger_->Info("xqsbackup reap: task={} name=\"{}\" backup cycle still draining, retrying later", id, name);
    return ReapOutcome::kRetry;
  }
  logger_->Warn("xqsbackup reap: failed to start wipe of task={} name=\"{}\", retrying later: {}", id, name, err.message());
  return ReapOutcome::kRetry;
}

// Returns true when another pass is wanted: the listing failed, the context ended before all
// candidates were handled, or at least one task asked for a retry.
bool Service::ReapEmptyDeletedTasks(const pellix::Context& ctx) {
  const auto start = std::chrono::steady_clock::now();
  auto candidates = runs_store_->ListSoftDeletedTasksWithoutWipe(ctx);
  if (!candidates) {
    logger_->Warn("xqsbackup reap: failed to list soft-deleted tasks, retrying later: {}", candidates.error().message());
    return true;
  }
  if (candidates->empty()) return false;
  int wiped = 0, kept = 0, retry = 0;
  for (const auto& task_id : *candidates) {
    if (ctx.Done()) {
      // One retry stands for all the tasks not reached, so after a cancel the three counts can add
      // up to less than the candidates.
      ++retry;
      break;
    }
    switch (ReapIfEmpty(ctx, task_id)) {
      case ReapOutcome::kWiped: ++wiped; break;
      case ReapOutcome::kKept: ++kept; break;
      case ReapOutcome::kRetry: ++retry; break;
    }
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  logger_->Info("xqsbackup reap: pass finished in {}ms: candidates={} wiped={} kept={} retry={}", elapsed.count(),
                candidates->size(), wiped, kept, retry);
  return retry > 0;
}

void Service::KickEmptyTaskReap() { reaper_.Poke(); }

// The count only grows. A caller can read it, kick the reaper and then wait for a higher number
// with WaitReapPasses.
int Service::ReapPasses() const {
  std::lock_guard lock(reap_mu_);
  return reap_passes_;
}

// Returns at once when n passes have already finished; the predicate is checked under reap_mu_,
// which also guards the count.
bool Service::WaitReapPasses(const pellix::Context& ctx, int n) {
  std::unique_lock lock(reap_mu_);
  return pellix::Wait(ctx, reap_cv_, lock, [&] { return reap_passes_ >= n; });
}

void Service::StartEmptyTaskReaper(const pellix::Context& parent) {
  // A pass at once; after one that wants a retry the next comes after the backoff's wait,
  // otherwise only on a kick (Poke: one pending wake-up, however many kicks came).
  reaper_.Start({.name = "xqsbackup empty task reaper", .first = std::chrono::steady_clock::duration::zero(), .logger = logger_},
                [this, backoff = ReapBackoff(cfg_.reap_first_retry, cfg_.reap_max_retry)](const pellix::Context& ctx) mutable {
                  // The pass runs without reap_mu_, so ReapPasses and its waiters are not held up
                  // by cloud calls.
                  const bool retry = ReapEmptyDeletedTasks(ctx);
                  if (const auto wait = backoff.After(retry)) {
                    reaper_.RunIn(std::chrono::duration_cast<std::chrono::steady_clock::duration>(*wait));
                  }
                  // Counted after the retry is scheduled, so whoever sees the new number knows
                  // that the pass and its follow-up are both settled.
                  std::lock_guard lock(reap_mu_);
                  ++reap_passes_;
                  reap_cv_.notify_all();
                },
                parent);
}

}  // namespace tavix::xqsbackup
