/*
 * Keeps one waiting hook per drive and runs the procedure that installs it. DoHardRetention pauses
 * the drive, registers a hook and then asks for the delete; the hook later resumes the schedule
 * and retakes the snapshot, or reports why it could not. Completion, an early failure and the
 * sweeper's deadline check all end in Run, which keeps a hook until it returns true. mu_ guards
 * the table and is released around hook calls, while the separate Alive block lets failure
 * callables outlast the HardRetentionHooks object.
 */
#include "internal/subvol/hard_retention.h"

#include <algorithm>

#include "internal/tvdc/snapshot/snapshot.h"
#include "pkg/tvorm/codec.h"

namespace tavix::subvol {

namespace {

std::string DriveText(bool personal, const std::string& id) {
  return personal ? fmt::format("user {}'s drive", id) : fmt::format("shared drive {}", id);
}

}  // namespace

// Both limits are inclusive: with a maximum of 10, a drive holding 9 snapshots passes and one
// holding 10 must make room.
bool NeedsHardRetention(std::int64_t system_count, std::int64_t drive_count, std::int64_t max_count) {
  return system_count >= kSystemSnapshotLimit || drive_count >= max_count;
}

HardRetentionHooks::HardRetentionHooks(pellix::logger::LoggerPtr logger, pellix::clock::Clock* clock,
                                       pellix::clock::Duration timeout)
    : log_(logger ? std::move(logger) : pellix::logger::Discard()),
      clock_(clock ? *clock : pellix::clock::System()),
      timeout_(timeout > pellix::clock::Duration::zero() ? timeout : kHardRetentionTimeout) {}

HardRetentionHooks::~HardRetentionHooks() {
  {
    // Clearing the pointer first turns later failure callables into no-ops; calls already counted
    // are then waited for, because they still use this object. The sweeper is joined last, so a
    // hook it is running finishes before the members go.
    std::unique_lock lock(alive_->mu);
    alive_->hooks = nullptr;
    alive_->done.wait(lock, [&] { return alive_->calls == 0; });
  }
  if (sweeper_.joinable()) {
    sweeper_.request_stop();
    sweeper_.join();
  }
}

bool HardRetentionHooks::Register(const std::string& drive_id, HardRetentionHook hook) {
  std::lock_guard lock(mu_);
  // The first wait is number 1, which leaves 0 free for FailureOf to mean no wait. A refused
  // duplicate uses up a number too, but the numbers only need to differ.
  if (!hooks_.emplace(drive_id, Entry{std::move(hook), clock_.Now() + timeout_, ++waits_}).second) return false;
  if (!sweeper_.joinable()) sweeper_ = std::jthread([this](std::stop_token stop) { Sweep(stop); });
  return true;
}

void HardRetentionHooks::Remove(const std::string& drive_id) {
  std::lock_guard lock(mu_);
  hooks_.erase(drive_id);
}

bool HardRetentionHooks::Has(const std::string& drive_id) const {
  std::lock_guard lock(mu_);
  return hooks_.contains(drive_id);
}

void HardRetentionHooks::OnDeletionComplete(const std::string& deferred_name, bool succeeded) {
  if (!succeeded) return;  // retried by the cleaner; no room was made yet
  const auto parsed = tvdc::snapshot::ParseDeferredDeletionName(deferred_name);
  if (!parsed.valid || !parsed.marked) return;
  Run(tvorm::ToString(parsed.drive_id), std::nullopt);
}

void HardRetentionHooks::Complete(const std::string& drive_id) { Run(drive_id, std::nullopt); }

void HardRetentionHooks::Fail(const std::string& drive_id, std::uint64_t wait, const pellix::Error& err) {
  {
    std::lock_guard lock(mu_);
    auto it = hooks_.find(drive_id);
    // A callable from an ended wait must not touch a newer one: if it carries 3 and the drive has
    // since registered again as 5, nothing happens.
    if (it == hooks_.end() || it->second.wait != wait) return;
    it->second.deadline = std::min(it->second.deadline, clock_.Now());  // a failed resume is retried next sweep
  }
  Run(drive_id, err);
}

DeleteFailed HardRetentionHooks::FailureOf(const std::string& drive_id) {
  std::uint64_t wait = 0;  // none: the callable does nothing
  {
    std::lock_guard lock(mu_);
    if (auto it = hooks_.find(drive_id); it != hooks_.end()) wait = it->second.wait;
  }
  return [alive = alive_, drive_id, wait](const pellix::Error& err) {
    HardRetentionHooks* hooks = nullptr;
    {
      std::lock_guard lock(alive->mu);
      if (alive->hooks == nullptr || wait == 0) return;
      hooks = alive->hooks;
      ++alive->calls;  // the destructor waits for this call
    }
    // Counts the call down on every way out, even by an exception; otherwise the destructor would
    // wait forever.
    struct Done {
      Alive& a;
      ~Done() {
        std::lock_guard lock(a.mu);
        if (--a.calls == 0) a.done.notify_all();
      }
    } done{*alive};
    hooks->Fail(drive_id, wait, err);
  };
}

void HardRetentionHooks::Expire() {
  std::vector<std::string> due;
  {
    std::lock_guard lock(mu_);
    const auto now = clock_.Now();
    for (const auto& [id, e] : hooks_) {
      if (!e.running && e.deadline <= now) due.push_back(id);
    }
  }
  for (const auto& id : due) Run(id, pellix::Error(kErrRetentionTimedOut));
}

void HardRetentionHooks::Run(const std::string& drive_id, const std::optional<pellix::Error>& unmet) {
  HardRetentionHook hook;
  {
    std::lock_guard lock(mu_);
    auto it = hooks_.find(drive_id);
    if (it == hooks_.end() || it->second.running) return;
    it->second.running = true;
    // A copy is called without mu_, so the hook may call back into this object and a slow one does
    // not block other drives.
    hook = it->second.hook;
  }
  const bool done = hook(unmet);
  std::lock_guard lock(mu_);
  // Looked up afresh, since the entry may have been erased while the hook ran.
  auto it = hooks_.find(drive_id);
  if (it == hooks_.end()) return;
  if (done) {
    hooks_.erase(it);
  } else {
    it->second.running = false;  // the sweep after the deadline tries again
  }
}

void HardRetentionHooks::Sweep(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    // Woken by nothing but the stop: the period is real time, the deadlines are on clock_.
    if (cv_.wait_for(lock, stop, std::chrono::duration_cast<std::chrono::milliseconds>(kHardRetentionSweep),
                     [] { return false; })) {
      break;
    }
    // The predicate is constantly false, so wait_for returns false for a stop as well as for a
    // timeout; this check tells them apart.
    if (stop.stop_requested()) break;
    lock.unlock();
    Expire();
    lock.lock();
  }
}

pellix::Status DoHardRetention(const pellix::Context& ctx, pellix::logger::LoggerPtr logger,
                               std::shared_ptr<HardRetentionDrive> drive, HardRetentionHooks& hooks) {
  if (!logger) logger = pellix::logger::Discard();
  const pellix::logger::Logger& log = *logger;
  const bool personal = drive->Personal();
  const std::string id = drive->DriveID();
  const std::string what = DriveText(personal, id);
  log.Debug("start to do hard retention for {}", what);

  auto paused = drive->Paused(ctx);
  if (!paused) return pellix::Fail(pellix::Wrap(paused.error(), "get snapshot setting"));
  // This call did not set that pause, so it must not go on to a rollback or a hook that would lift
  // it.
  if (*paused) return pellix::Fail(kErrPausedAlready);
  if (auto st = drive->SetPaused(ctx, true); !st) return pellix::Fail(pellix::Wrap(st.error(), "pause snapshot"));
  log.Info("snapshot for {} paused", what);

  // False until Register succeeds, so an earlier rollback cannot remove a hook that another call
  // left for the drive.
  bool registered = false;
  // Undone on every failure from here on: the hook this call left, then the pause.
  auto undo = [&](pellix::Error err) -> pellix::Status {
    if (registered) hooks.Remove(id);
    if (auto st = drive->SetPaused(ctx, false); st) {
      log.Info("restart snapshot for {} in hard retention rollback", what);
    }  // a failed undo is not reported: the cause stays the error returned
    return pellix::Fail(std::move(err));
  };

  auto victim = drive->OldestDeletable(ctx);
  if (!victim) {
    return undo(pellix::Wrap(victim.error(), personal ? "get oldest unlocked snapshot" : "get oldest reapable snapshot"));
  }
  if (!*victim) return undo(pellix::Error(kErrRetentionImpossible));

  // The hook's own state: whether the room was made, and whether the caller was told.
  struct State {
    std::mutex mu;
    bool deleted = false;
    bool told = false;
  };
  // Run calls a copy of the hook, so the flags sit behind a shared pointer to carry over from one
  // attempt to the next.
  auto state = std::make_shared<State>();
  auto hook = [d = drive, what, logger, state](const std::optional<pellix::Error>& unmet) -> bool {
    const auto ctx = pellix::Context::Background();
    std::lock_guard lock(state->mu);
    if (!unmet) state->deleted = true;
    if (auto r = d->SetPaused(ctx, false); !r) {
      auto err = pellix::Wrap(r.error(), "restart snapshot");
      // Without a setting there is no pause left to undo, nor a schedule to take for.
      const bool gone = pellix::KindOf(r.error()) == pellix::Kind::kNotFound;
      logger->Error("failed to restart snapshot for {} after hard retention: {}", what, err);
      // A failed resume right after a successful deletion is only logged, as a later sweep may
      // still resume and retake. Once unmet is set or the setting is gone, the caller is told, and
      // later runs only retry the resume.
      if ((unmet || gone) && !state->told) {
        state->told = true;
        d->RetakeFailed(state->deleted ? err : unmet.value_or(pellix::Error(kErrRetentionTimedOut)));
      }
      return gone;  // otherwise kept: retried on the sweeps after the deadline
    }
    logger->Info("restart snapshot for {} after hard retention", what);
    if (state->told) return true;
    state->told = true;
    // The flag outlasts a failed resume: if the deletion succeeds but SetPaused fails, the sweep
    // after the deadline passes a timeout in unmet, yet deleted is still true and the snapshot is
    // retaken.
    if (!state->deleted) {
      const pellix::Error why = unmet.value_or(pellix::Error(kErrRetentionTimedOut));
      logger->Error("hard retention for {} ended without its deletion: {}", what, why);
      d->RetakeFailed(why);
      return true;
    }
    if (auto r = d->TakeAgain(ctx); !r) {
      auto err = pellix::Wrap(r.error(), "take new snapshot after hard retention");
      logger->Error("failed to execute hard retention hook of {}: {}", what, err);
      d->RetakeFailed(err);
    }
    return true;
  };
  // Registered before the delete is requested, because the deletion may complete on another thread
  // before DeletePrioritized returns and would then find no hook. FailureOf also needs the entry,
  // to pick up its wait number.
  if (!hooks.Register(id, std::move(hook))) return pellix::Fail(kErrPausedAlready);  // the drive stays paused
  registered = true;

  auto queued = drive->DeletePrioritized(ctx, **victim, hooks.FailureOf(id));
  if (!queued) {
    return undo(pellix::Wrap(queued.error(), personal ? "delete oldest unlocked snapshot" : "delete oldest reapable snapshot"));
  }
  if (!*queued) {
    log.Info("snapshot folder of {} was gone already, nothing to wait for", what);
    // Runs the hook on this thread; a failed retake goes to the log and RetakeFailed, not into the
    // status returned here.
    hooks.Complete(id);
    return pellix::Ok();
  }
  log.Info("doing hard retention for {}", what);
  return pellix::Ok();
}

}  // namespace tavix::subvol
