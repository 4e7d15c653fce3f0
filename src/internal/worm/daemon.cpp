/*
 * Runs the periodic sweep that keeps each WORM drive's ledger current and seals files that are
 * due. Start arms a ticker that calls Sweep, which lists the drives and handles several at once;
 * SweepDrive rebuilds the ledger or applies a snapshot diff, then goes on to RunSealing. Rebuild
 * requests are flags in states_ under mu_, set from outside and served by a later sweep.
 * QuiesceAndReset and Resume keep drives out of sweeps through the maps under exclude_mu_, and
 * announcements run as separate tasks with a limit of their own.
 */
#include "internal/worm/daemon.h"

#include <fcntl.h>
#include <unistd.h>


#include "internal/worm/errors.h"
#include "pellix/fileio/beneath.h"
#include "pellix/thread/parallel.h"
#include "pkg/tvorm/codec.h"

namespace tavix::worm {
namespace {

using namespace std::chrono_literals;

Time SystemNow() { return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()); }

pellix::Result<int> OpenDirDefault(int root_fd, const std::string& rel) {
  // The opened descriptor closes on return, so the caller gets a duplicate that it owns and must
  // close.
  PX_ASSIGN_OR_RETURN(auto fd, pellix::fileio::OpenDirBeneath(root_fd, rel, pellix::fileio::Links::kNone));
  return ::dup(fd.get());
}

}  // namespace

// Prints like 250ms, 30.5s or 1h0m0s. For 90500 ms the seconds part is 30 with .500 added, the
// zeros are cut to 30.5, and the 90 whole seconds give 1m30.5s. Zeros are cut only when there is a
// fraction, so the cutting stops at a non-zero digit.
std::string CompactDuration(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  if (d < 1s) return fmt::format("{}ms", duration_cast<milliseconds>(d).count());
  const auto ms = duration_cast<milliseconds>(d).count();
  std::string secs = fmt::format("{}", (ms / 1000) % 60);
  if (ms % 1000 != 0) {
    secs += fmt::format(".{:03}", ms % 1000);
    while (secs.back() == '0') secs.pop_back();
  }
  const auto s = ms / 1000;
  if (s < 60) return secs + "s";
  if (s < 3600) return fmt::format("{}m{}s", s / 60, secs);
  return fmt::format("{}h{}m{}s", s / 3600, (s % 3600) / 60, secs);
}

// Only queues the drives. With the daemon as reconciler, the rebuilds happen in its following
// sweeps.
void ReconcileAll(const pellix::Context& ctx, DriveScanner& scanner, Reconciler& reconciler,
                  const pellix::logger::Logger& log, std::string_view label) {
  auto drives = scanner.WormDrives(ctx);
  if (!drives) {
    log.Error("worm {}: scan drives: {}", label, drives.error());
    return;
  }
  std::vector<std::string> ids;
  for (const auto& d : *drives) ids.push_back(tvorm::ToString(d.id));
  reconciler.RequestReconcile(ids);
  log.Info("worm {}: queued {} drive(s) for ledger rebuild", label, ids.size());
}

// d.Check() runs before d is moved from, as the comma operator fixes the order. Sealing gets two
// thirds of the interval, for example 20 s of 30 s. The clock, the stat and the folder opener are
// held as replaceable callables.
Daemon::Daemon(DaemonDeps d)
    : d_((pellix::MustHave(d.Check()), std::move(d))),
      seal_budget_(d_.interval * 2 / 3),
      now_(SystemNow),
      stat_(StatNoFollow),
      open_dir_(OpenDirDefault) {
  // With a discarding logger in place, the other methods can log without testing for null.
  if (!d_.log) d_.log = pellix::logger::Discard();
}

Daemon::~Daemon() { Stop(); }

void Daemon::Start(const pellix::Context& parent) {
  // A second Start while the ticker is armed does nothing.
  if (ticker_.Armed()) return;
  d_.log->Info("worm autolock daemon started, sweep interval {}", CompactDuration(d_.interval));
  const auto interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(d_.interval);
  // The interval must be positive, because the callback adds it until next_sweep_ lies in the
  // future.
  next_sweep_ = std::chrono::steady_clock::now() + interval;
  ticker_.Start({.name = "worm autolock", .period = interval, .logger = d_.log},
                [this, interval](const pellix::Context& ctx) {
                  // A sweep that throws is logged by the ticker; the next comes an interval later.
                  Sweep(ctx);
                  // Sweeps keep to the interval's beat; ticks missed while one ran are dropped.
                  const auto now = std::chrono::steady_clock::now();
                  while (next_sweep_ <= now) next_sweep_ += interval;
                  // With a 60 s interval, a sweep that begins at 60 and ends at 190 moves
                  // next_sweep_ over 120 and 180 to 240, so the next one comes in 50 s.
                  ticker_.RunIn(next_sweep_ - now);
                },
                parent);
}

void Daemon::Stop() {
  // Read before the ticker stops, so that the closing line is logged only if the daemon was
  // running; the destructor calls Stop as well.
  const bool was_running = ticker_.Armed();
  ticker_.Stop();
  WaitAnnouncements();
  if (was_running) d_.log->Info("worm autolock daemon stopped");
}

void Daemon::Sweep(const pellix::Context& ctx) {
  auto drives = d_.scanner->WormDrives(ctx);
  // A failed listing ends the sweep before expiry_from_ moves, so the next sweep's expiry window
  // also covers this one. It also keeps exclusions from being dropped against an empty list.
  if (!drives) {
    d_.log->Error("worm autolock: scan drives: {}", drives.error());
    return;
  }
  std::vector<std::string> ids;
  for (const auto& t : *drives) ids.push_back(tvorm::ToString(t.id));
  CollectStaleExclusions(ids);
  const Time now = now_();
  // The window starts where the last completed sweep ended. The first sweep has from equal to now
  // and reports nothing.
  const Time from = expiry_from_.value_or(now);

  // Three drives at a time; once the context ends, the drives not yet begun are skipped.
  pellix::thread::ForEachBounded(drives->size(), kSweepWorkers, [&](std::size_t i) {
    if (ctx.Done()) return;
    const auto& t = (*drives)[i];
    // An exception is held to its own drive, so the other drives are still swept.
    try {
      // Comes before SweepDrive and its exclusion test, so expiries are reported for quiesced
      // drives too.
      ReportExpiries(ctx, t, from, now);
      SweepDrive(ctx, t, now);
    } catch (const std::exception& e) {
      d_.log->Error("worm autolock: sweep {}: {}", tvorm::ToString(t.id), e.what());
    } catch (...) {
      d_.log->Error("worm autolock: sweep {}: unknown exception", tvorm::ToString(t.id));
    }
  });
  expiry_from_ = now;
  ++sweeps_;
  if (sweeps_ % 20 == 0) d_.log->Info("worm autolock: alive, watching {} drive(s)", drives->size());
}

void Daemon::ReportExpiries(const pellix::Context& ctx, const DriveTarget& t, Time from, Time now) {
  // Covers the first sweep and a clock that was set back, both of which give an empty window.
  // Without a notifier the activity reporter is not called either.
  if (!d_.notifier || !(now > from)) return;
  auto rows = d_.store->ExpiredBetween(ctx, t.id, from, now);
  if (!rows) {
    d_.log->Warn("worm autolock: expiry scan {}: {}", tvorm::ToString(t.id), rows.error());
    return;
  }
  for (const auto& r : *rows) {
    const std::string abs = JoinRoot(t.data_root, r.path);
    if (d_.activity) d_.activity->ItemExpired(t.id, abs);
    d_.notifier->WormFileChanged(abs);
  }
}

// Creates the state on first use. The reference stays valid after the lock is released, but
// reconcile_pending must still be read and written under mu_.
Daemon::DriveState& Daemon::State(const Uuid& id) {
  std::lock_guard lock(mu_);
  return states_[id];  // map nodes are stable; fields other than reconcile_pending belong to the sweep task
}

bool Daemon::ReconcilePending(const Uuid& id) {
  std::lock_guard lock(mu_);
  return states_[id].reconcile_pending;
}

// Sets a flag for the next sweep to act on. Ids that do not parse are skipped, and repeated
// requests for a drive merge into one rebuild.
void Daemon::RequestReconcile(const std::vector<std::string>& drive_ids) {
  std::lock_guard lock(mu_);
  for (const auto& id : drive_ids) {
    auto u = tvorm::ParseUuid(id);
    if (u) states_[*u].reconcile_pending = true;
  }
}

// False only while a rebuild is pending. An id that does not parse, or a drive without state,
// counts as ready.
bool Daemon::LedgerReady(const std::string& drive_id) const {
  auto u = tvorm::ParseUuid(drive_id);
  if (!u) return true;
  std::lock_guard lock(mu_);
  auto it = states_.find(*u);
  return it == states_.end() || !it->second.reconcile_pending;
}

bool Daemon::AnyRebuildPending() const {
  std::lock_guard lock(mu_);
  for (const auto& [id, st] : states_)
    if (st.reconcile_pending) return true;
  return false;
}

// Warns at the first failure and logs an error at the 30th, 60th and so on, so a lasting fault
// does not fill the log at every sweep.
void Daemon::NoteRebuildFailure(const DriveTarget& t, DriveState& st, const pellix::Error& err) {
  ++st.rebuild_fails;
  const auto id = tvorm::ToString(t.id);
  if (st.rebuild_fails == 1) d_.log->Warn("worm restore: rebuild ledger {}: {}", id, err);
  if (st.rebuild_fails % 30 == 0)
    d_.log->Error("worm restore: rebuild ledger {} still failing after {} attempts: {}", id, st.rebuild_fails, err);
}

// Clears the count, so a later failure warns afresh, and then the pending flag, which makes
// LedgerReady true again.
void Daemon::FinishRebuild(const DriveTarget& t, DriveState& st) {
  if (st.rebuild_fails > 0) {
    d_.log->Info("worm restore: rebuild ledger {} recovered after {} attempt(s)", tvorm::ToString(t.id), st.rebuild_fails);
    st.rebuild_fails = 0;
  }
  std::lock_guard lock(mu_);
  states_[t.id].reconcile_pending = false;
}

// Rebuilds a drive with a pending request, otherwise applies the changes since the last snapshot,
// and then seals. Drives without an automatic lock are only rebuilt. A failed rebuild leaves
// reconcile_pending set, so the next sweep tries again.
void Daemon::SweepDrive(const pellix::Context& ctx, const DriveTarget& t, Time now) {
  const std::string id = tvorm::ToString(t.id);
  auto sig = TryEnter(id);
  if (!sig) {
    d_.log->Warn("worm autolock: {} excluded from sweeping (quiesced), skip", id);
    return;
  }
  // Signals on every return and on exceptions, since QuiesceAndReset may be waiting for this sweep
  // to leave. The id it refers to is declared earlier and so outlives it.
  struct LeaveGuard {
    Daemon* d;
    const std::string& id;
    SignalPtr sig;
    ~LeaveGuard() { d->Leave(id, sig); }
  } guard{this, id, sig};

  DriveState& st = State(t.id);
  const bool reconcile = ReconcilePending(t.id);
  const auto& awl = t.config.auto_write_lock;

  // An unavailable data root counts as an unmounted drive, not as a failed attempt; the rebuild
  // stays pending without raising the failure count.
  auto handle_seed_failure = [&](const pellix::Error& err) {
    if (pellix::Is(err, kErrDataRootUnavailable)) {
      SetMounted(st, false);
      d_.log->Debug("worm reconcile: {} not mounted, deferring rebuild", id);
    } else {
      NoteRebuildFailure(t, st, err);
    }
  };

  if (reconcile) {
    // Without an automatic lock there are no snapshots to roll, so the scan alone rebuilds the
    // ledger.
    if (!awl) {
      auto [counts, status] = ColdSeed(ctx, now, t);
      if (status) {
        FinishRebuild(t, st);
      } else {
        handle_seed_failure(status.error());
      }
      return;
    }
    // After a reset the next roll is expected to ask for a cold seed, which is what rebuilds the
    // ledger further down.
    if (auto r = d_.roller->WormAutolockReset(ctx, t.data_root); !r) {
      NoteRebuildFailure(t, st, r.error());
      return;
    }
  }
  if (!awl) return;

  // After two sweeps in a row that used up the sealing budget, discovery pauses and only sealing
  // runs. A pending rebuild overrides the pause. No roll reports the mount state here, so a stat
  // of the data root does.
  if (!reconcile && st.seal_saturation >= 2) {
    if (MountCheck(st, id, stat_(t.data_root, t.data_root).has_value())) RunSealing(ctx, t, st, now);
    return;
  }

  // A quiesce may have come in since TryEnter; rolling now would take a new snapshot after its
  // reset.
  if (Excluded(id)) return;
  // Passes on whether the last changes were recorded. After a failed commit the roll is told not
  // to advance the previous snapshot, so the same changes can be reported again.
  auto roll = d_.roller->WormAutolockRollAndDiff(ctx, t.data_root, st.last_committed);
  if (!roll) {
    st.last_committed = false;
    const auto& err = roll.error();
    if (pellix::Is(err, kErrRollCanceled)) {
      d_.log->Debug("worm autolock: roll+diff {}: {}, skipping", id, err);
      return;
    }
    d_.log->Warn("worm autolock: roll+diff {}: {}", id, err);
    // A reason means giving up on the diff. A time-out or an over-cap list gives one at once,
    // other errors only at the fifth failure in a row; until then the next sweep simply tries
    // again.
    std::string reason;
    if (pellix::Is(err, kErrRollTimedOut)) {
      reason = "diff timed out";
    } else if (pellix::Is(err, kErrRollOverCap)) {
      reason = "diff change set over cap";
    } else if (++st.diff_fails >= 5) {
      reason = fmt::format("{} consecutive diff failures", st.diff_fails);
    }
    if (reason.empty()) return;
    if (auto r = d_.roller->WormAutolockReset(ctx, t.data_root); !r) {
      d_.log->Warn("worm autolock: reset for cold-seed fallback {}: {}", id, r.error());
      return;
    }
    d_.log->Warn("worm autolock: {} on drive {}, falling back to cold seed", reason, id);
    // The reset succeeded, so counting starts anew and the next roll can ask for the cold seed.
    st.diff_fails = 0;
    return;
  }
  st.diff_fails = 0;
  if (!MountCheck(st, id, !roll->not_mounted)) return;  // the changes of this roll are dropped
  // A plain diff cannot stand in for the requested rebuild, so the request stays pending.
  if (reconcile && !roll->cold_seed_required) {
    st.last_committed = false;
    d_.log->Warn("worm reconcile: {} roll did not cold-seed after reset, retrying", id);
    return;
  }
  pellix::Status commit = pellix::Ok();
  if (roll->cold_seed_required) {
    commit = ColdSeed(ctx, now, t).second;
  } else {
    commit = ApplyChanges(ctx, t, *roll, now);
  }
  st.last_committed = commit.has_value();
  // A failed rebuild returns before sealing. A failed ordinary commit is only logged, and files
  // already enrolled are still sealed.
  if (reconcile) {
    if (!commit) {
      handle_seed_failure(commit.error());
      return;
    }
    FinishRebuild(t, st);
  }
  if (!commit) d_.log->Warn("worm autolock: commit diff {}: {}", id, commit.error());
  RunSealing(ctx, t, st, now);
}

// Tells whether the sweep may go on. A drive seen for the first time passes if reachable. One that
// was known as unmounted is queued for a rebuild and skipped once, since its files may have
// changed unseen.
bool Daemon::MountCheck(DriveState& st, const std::string& id, bool reachable) {
  if (!reachable) {
    SetMounted(st, false);
    d_.log->Debug("worm autolock: {} not mounted (locked), skip", id);
    return false;
  }
  if (st.mount_known && !st.mounted) {
    SetMounted(st, true);
    RequestReconcile({id});
    d_.log->Info("worm autolock: {} remounted, queued ledger reconcile", id);
    return false;
  }
  SetMounted(st, true);
  return true;
}

// Counts the sweeps in a row that used up the budget. Two of them raise the count to 2 and pause
// discovery; the first sweep with budget to spare sets it back to 0, and the next one rolls again.
void Daemon::RunSealing(const pellix::Context& ctx, const DriveTarget& t, DriveState& st, Time now) {
  const std::string id = tvorm::ToString(t.id);
  auto [sealed, spent] = SealDue(ctx, t, now);
  if (sealed > 0) d_.log->Info("worm autolock: sealed {} file(s) on drive {}", sealed, id);
  const int old = st.seal_saturation;
  st.seal_saturation = spent ? old + 1 : 0;
  if (old < 2 && st.seal_saturation >= 2)
    d_.log->Warn("worm autolock: seal saturated on drive {}, pausing discovery until the backlog drains", id);
  if (old >= 2 && !spent) d_.log->Info("worm autolock: seal backlog drained on drive {}, resuming discovery", id);
}

// ---- exclusion of drives ----

Daemon::SignalPtr Daemon::TryEnter(const std::string& id) {
  std::lock_guard lock(exclude_mu_);
  if (excluded_.contains(id)) return nullptr;
  auto sig = std::make_shared<Signal>();
  in_flight_[id] = sig;
  return sig;
}

void Daemon::Leave(const std::string& id, const SignalPtr& sig) {
  {
    std::lock_guard lock(exclude_mu_);
    // Removes the entry only if it still holds this sweep's own signal.
    auto it = in_flight_.find(id);
    if (it != in_flight_.end() && it->second == sig) in_flight_.erase(it);
  }
  {
    // Set under the signal's mutex so that a waiter between its test and its sleep cannot miss the
    // wake-up.
    std::lock_guard lock(sig->mu);
    sig->fired = true;
  }
  sig->cv.notify_all();
}

bool Daemon::Excluded(const std::string& id) const {
  std::lock_guard lock(exclude_mu_);
  return excluded_.contains(id);
}

// Keeps an exclusion while a sweep of the drive is in flight, drops it once the drive is no longer
// listed, and lifts it after five minutes if no teardown is running, so that a missed Resume does
// not stop sealing for good.
void Daemon::CollectStaleExclusions(const std::vector<std::string>& listed) {
  const Time now = now_();
  std::lock_guard lock(exclude_mu_);
  for (auto it = excluded_.begin(); it != excluded_.end();) {
    const auto& [id, at] = *it;
    if (in_flight_.contains(id)) {
      ++it;
      continue;
    }
    if (std::find(listed.begin(), listed.end(), id) == listed.end()) {
      it = excluded_.erase(it);
      continue;
    }
    const auto age = now - at;
    const auto td = tearing_down_.find(id);
    const bool tearing = td != tearing_down_.end() && td->second >= 1;
    if (!tearing && age > std::chrono::nanoseconds(299999999999)) {
      // Logged before the erase, because id refers into the map entry.
      d_.log->Warn("worm autolock: {} stayed quiesced for {} without being resumed, re-admitting it to sweeping", id,
                   CompactDuration(std::chrono::round<std::chrono::seconds>(age)));
      it = excluded_.erase(it);
      continue;
    }
    ++it;
  }
}

// Teardowns of a drive may overlap, and only the last to end applies a deferred resume. Say a
// resume is deferred for the exclusion of 100 and a second teardown replaces it with 105: at the
// end the stamps differ, so the newer exclusion stays.
void Daemon::EndTeardown(const std::string& id) {
  std::lock_guard lock(exclude_mu_);
  auto td = tearing_down_.find(id);
  if (td != tearing_down_.end() && td->second >= 2) {
    --td->second;
    return;
  }
  if (td != tearing_down_.end()) tearing_down_.erase(td);
  auto pr = pending_resume_.find(id);
  if (pr == pending_resume_.end()) return;
  const Time at = pr->second;
  pending_resume_.erase(pr);
  auto ex = excluded_.find(id);
  if (ex != excluded_.end() && ex->second == at) {
    excluded_.erase(ex);
  } else {
    d_.log->Debug("worm autolock: {} deferred resume dropped, its exclusion was replaced by a newer teardown", id);
  }
}

// Keeps the drive out of new sweeps, resets its snapshots and waits for a running sweep to leave.
// The exclusion outlasts the call, also on failure, until Resume or the stale check lifts it.
pellix::Status Daemon::QuiesceAndReset(const pellix::Context& ctx, const std::string& id, const std::string& data_root) {
  {
    std::lock_guard lock(exclude_mu_);
    ++tearing_down_[id];
  }
  struct End {
    Daemon* d;
    const std::string& id;
    ~End() { d->EndTeardown(id); }
  } end{this, id};
  SignalPtr sig;
  {
    const Time now = now_();
    // Excluding the drive and looking up its running sweep under one lock leaves no gap for a
    // sweep to slip in unseen.
    std::lock_guard lock(exclude_mu_);
    excluded_[id] = now;
    if (auto it = in_flight_.find(id); it != in_flight_.end()) sig = it->second;
  }
  // Comes before the wait, since a reset can cancel a roll in progress and so let the sweep leave
  // sooner. Its error is reported only after the wait.
  auto reset = d_.roller->WormAutolockReset(ctx, data_root);
  if (sig) {
    std::unique_lock lock(sig->mu);
    if (!pellix::Wait(ctx, sig->cv, lock, [&] { return sig->fired; }))
      return pellix::Fail(pellix::Wrap(ctx.Check().error(), "quiesce"));
  }
  if (!reset) return pellix::Fail(pellix::Wrap(reset.error(), "reset"));
  return pellix::Ok();
}

// Lifts the exclusion at once if no teardown is running. Otherwise it notes the stamp of the
// present exclusion, and EndTeardown lifts exactly that one.
void Daemon::Resume(const std::string& id) {
  std::lock_guard lock(exclude_mu_);
  auto td = tearing_down_.find(id);
  const bool tearing = td != tearing_down_.end() && td->second >= 1;
  if (!tearing) {
    pending_resume_.erase(id);
    excluded_.erase(id);
    return;
  }
  auto ex = excluded_.find(id);
  if (ex == excluded_.end()) return;
  pending_resume_[id] = ex->second;
  d_.log->Debug("worm autolock: {} resume deferred, a teardown is still running", id);
}

// ---- announcements ----

void Daemon::Announce(const DriveTarget& t, std::vector<LockRow> rows) {
  if (!d_.activity && !d_.notifier) return;
  {
    // Blocks the caller while kAnnouncers tasks are running, which bounds the tasks waiting on
    // slow receivers. The slot taken here must be given back exactly once, by the task or, if it
    // could not be started, by the error path below.
    std::unique_lock lock(announce_mu_);
    announce_cv_.wait(lock, [&] { return announcing_ < kAnnouncers; });
    ++announcing_;
  }
  // The task owns copies of the drive and the rows, since it may outlive the caller's.
  auto announce = [this, t, rows = std::move(rows)](const pellix::Context&) {
    try {
      const std::optional<model::WormLockAfter> delay =
          t.config.auto_write_lock ? std::optional(t.config.auto_write_lock->lock_after) : std::nullopt;
      for (const auto& r : rows) {
        const std::string abs = JoinRoot(t.data_root, r.file.path);
        if (d_.activity) d_.activity->ItemLocked(t.id, abs, r.file.lock_status, r.file.expires_at, delay.value_or(model::WormLockAfter{}));
        if (d_.notifier) d_.notifier->WormFileChanged(abs);
      }
    } catch (const std::exception& e) {
      d_.log->Error("worm autolock: announce: {}", e.what());
    } catch (...) {
      d_.log->Error("worm autolock: announce: unknown exception");
    }
    EndAnnouncement();
  };
  if (auto st = announcements_.Go(std::move(announce)); !st) {
    d_.log->Error("worm autolock: announce {}: {}", tvorm::ToString(t.id), st.error());
    EndAnnouncement();
  }
}

void Daemon::EndAnnouncement() {
  std::lock_guard l(announce_mu_);
  --announcing_;
  announce_cv_.notify_all();
}

void Daemon::WaitAnnouncements() { announcements_.Wait(); }

}  // namespace tavix::worm
