/*
 * Carries one restoration from waiting for a run slot to its stored final status and the notices
 * to its drives. Run wraps Work in exit steps; Work fills the walk's setup, checks that the cloud
 * answers, lets the walk restore the items, then turns its counts into a status. Endings reached
 * after the walk go through Finish, earlier ones through FinalizeForDrives; both first ask
 * LeftForBootRecovery and then write with PersistFinal. The steps share row_, which the walk and
 * the notices read through a pointer, so its fields must be current before either is called.
 */
#include "internal/xqsbackup/restore_run.h"

#include <utility>

#include <fmt/format.h>

#include "internal/xqsbackup/layout.h"
#include "internal/xqsbackup/restore_run_impl.h"
#include "internal/xqsbackup/writer_run.h"
#include "pkg/tvorm/codec.h"
#include "pkg/xqs/nettrace/nettrace.h"

namespace tavix::xqsbackup {

namespace {

std::string S(const Uuid& id) { return tvorm::ToString(id); }

// Runs its function when the scope ends, however it ends.
class OnExit {
 public:
  // The function must not throw: it runs in a destructor, where an escaping exception ends the
  // program. Copying is deleted so that one registration cannot run twice.
  explicit OnExit(std::function<void()> f) : f_(std::move(f)) {}
  ~OnExit() {
    if (f_) f_();
  }
  OnExit(const OnExit&) = delete;
  OnExit& operator=(const OnExit&) = delete;

 private:
  std::function<void()> f_;
};

}  // namespace

// With no failures, a drive error or a reason code still lowers the result to partial, provided
// something was restored: 5 restored, 0 failed and one code give partial, while 0 and 0 give
// successful even with codes.
RestoreStatus RunStatus(std::int64_t restored, std::int64_t failed, bool any_drive_has_errors,
                        const std::vector<std::string>& reasons) {
  RestoreStatus status;
  if (failed == 0) {
    status = restored > 0 && (any_drive_has_errors || !reasons.empty()) ? std::string(kRestorePartiallySuccessful)
                                                                         : std::string(kRestoreSuccessful);
  } else {
    status = restored > 0 ? std::string(kRestorePartiallySuccessful) : std::string(kRestoreFailed);
  }
  // A hard-fail reason turns partial into failed, whatever the number of restored items. A
  // successful status is not touched here.
  if (status == kRestorePartiallySuccessful && HasHardFailReason(reasons)) status = std::string(kRestoreFailed);
  return status;
}

DriveOutcome PerDriveOutcome(const DriveTally& tally) {
  const std::int64_t failed = tally.failed;
  // The tally's processed count includes the failures: 10 processed with 4 failed leaves 6
  // restored, so the drive is partial unless a hard-fail reason makes it failed.
  const std::int64_t restored = tally.processed - tally.failed;
  DriveOutcome out;
  if (failed == 0) {
    out.status = restored > 0 && !tally.reasons.empty() ? std::string(kRestorePartiallySuccessful)
                                                        : std::string(kRestoreSuccessful);
  } else {
    out.status = restored > 0 ? std::string(kRestorePartiallySuccessful) : std::string(kRestoreFailed);
  }
  if (out.status == kRestorePartiallySuccessful && HasHardFailReason(tally.reasons)) {
    out.status = std::string(kRestoreFailed);
  }
  if (out.status != kRestoreSuccessful) {
    out.reasons = tally.reasons.empty() ? std::vector<std::string>{std::string(kReasonUnknown)} : tally.reasons;
  }
  return out;
}

pellix::Status CloudReachablePreflight(const pellix::Context& ctx, xqs::CloudStorage& cloud, const Uuid& task_id,
                                       const Uuid& snapshot_id) {
  auto stat = cloud.StatObject(ctx, SnapshotManifestKey(task_id, snapshot_id));
  if (!stat && xqs::IsCloudUnreachable(stat.error())) {
    return pellix::Fail(pellix::Error(
        xqs::kErrCloudUnreachable,
        fmt::format("{}: preflight: {}", xqs::kErrCloudUnreachable.text(), stat.error().message())));
  }
  return pellix::Ok();
}

RestoreRun::RestoreRun(RestoreManager* mgr, pellix::Context ctx, RestorationRow row, SnapshotPtr snapshot, Scope scope,
                       std::vector<DriveScope> scope_drives, Uuid target_drive_id,
                       std::shared_ptr<RestoreManager::Active> entry)
    : mgr_(mgr),
      ctx_(std::move(ctx)),
      row_(std::move(row)),
      snap_(std::move(snapshot)),
      scope_(std::move(scope)),
      scope_drives_(std::move(scope_drives)),
      target_(target_drive_id),
      entry_(std::move(entry)) {}

// Keeps the order and the duplicates of the scope, so a drive requested twice appears twice.
std::vector<Uuid> RestoreRun::ScopeDriveIDs() const {
  std::vector<Uuid> ids;
  for (const auto& d : scope_drives_) ids.push_back(d.id);
  return ids;
}

DriveNotices RestoreRun::Notices() const {
  DriveNotices n;
  n.notifier = mgr_->cfg_.notifier.get();
  // Borrows row_, so the notices must not outlive this run; they see later changes to the row,
  // such as its final status.
  n.row = &row_;
  n.label = [m = mgr_](const DriveEntry& d) { return m->DriveLabel(d); };
  return n;
}

void RestoreRun::Run() {
  // The exit steps, last registered first to run: the end of the restoration for its
  // waiters comes after everything else.
  OnExit close_done([this] { entry_->Close(); });
  OnExit leave([this] {
    // The walk goes first because its setup points at row_, scope_ and the manager.
    walk_.reset();
    mgr_->Remove(row_.id);
    // When the final status was not stored, row_.status keeps its earlier value, so a run left in
    // progress sends no finished event.
    if (mgr_->cfg_.notifier && row_.status != kRestoreIdle && row_.status != kRestoreInProgress) {
      mgr_->cfg_.notifier->OnRestorationFinished(row_.id, row_.task_id, row_.status);
    }
    mgr_->StartOnFinished(row_.task_id);
  });
  Work();
}

void RestoreRun::Work() {
  const auto& cfg = mgr_->cfg_;
  auto& log = *cfg.logger;
  mgr_->ReportRestoreStarted(ctx_, row_, *snap_);

  if (!mgr_->AcquireSlot(ctx_)) {
    FinalizeForDrives({}, std::string(kRestoreCancelled), {});
    return;
  }
  // Registered after the slot is obtained, so the cancelled return above releases nothing.
  OnExit release([this] { mgr_->ReleaseSlot(); });
  auto net_stats = std::make_shared<xqs::nettrace::Stats>();
  // Must precede the copy of ctx_ into the setup, or the walk's traffic would miss this counter.
  ctx_ = xqs::nettrace::WithStats(ctx_, net_stats);
  auto net_log =
      xqs::nettrace::LogNet(cfg.logger, fmt::format("restore task={} restoration={}", S(row_.task_id), S(row_.id)),
                            net_stats);
  OnExit net_done([&net_log] { net_log(); });

  row_.started_at = tvorm::Now();
  row_.status = std::string(kRestoreInProgress);
  // A failed write is logged and the restoration goes on; the row in memory already says in
  // progress.
  if (auto st = mgr_->store_->UpdateRestorationStatus(ctx_, row_.id, row_.status, std::nullopt); !st) {
    log.Error("xqsbackup restore: update status progress: {}", st.error().message());
  }

  RestoreWalkSetup setup;
  setup.ctx = ctx_;
  setup.manager = mgr_;
  setup.row = &row_;
  setup.snapshot = snap_;
  setup.scope = &scope_;
  setup.scope_drives = scope_drives_;
  setup.target_drive_id = target_;
  if (row_.restore_path && !row_.restore_path->empty()) {
    setup.explicit_base = *row_.restore_path;
  }
  setup.error_log_root = cfg.error_log_dir;
  setup.file_pool_workers = cfg.file_pool_workers;
  setup.item_events = cfg.notifier && row_.scope_type == kScopeItems;
  setup.drive_events = cfg.notifier && row_.scope_type != kScopeItems;
  setup.version = S(row_.source_snapshot_id);
  setup.started_at = tvorm::Now();
  if (!setup.explicit_base.empty()) setup.folder_suffix = RestoreFolderSuffix(setup.started_at);
  setup.notices = Notices();
  if (cfg.file_activities) setup.task_name = mgr_->ResolveTaskName(ctx_, snap_.get(), row_.task_id);
  if (target_ != tvorm::kNilUuid) {
    log.Info("xqsbackup restore: restoration {} restores into drive {}", S(row_.id), S(target_));
    // Restoring one drive into itself needs no folder per drive. Two drives A and B going into A
    // get one each, and so does a task scope even when it holds a single drive.
    const bool same_single = scope_drives_.size() == 1 && scope_drives_.front().id == target_ &&
                             row_.scope_type != kScopeTask;
    setup.per_drive_folders = !same_single;
  }

  if (!cfg.walk) {
    log.Error("xqsbackup restore: restoration {} has no restore walk configured", S(row_.id));
    FinalizeForDrives(ScopeDriveIDs(), std::string(kRestoreFailed), {std::string(kReasonUnknown)});
    return;
  }
  walk_ = cfg.walk(std::move(setup));
  RestoreWalk& walk = *walk_;
  // Guards unwind in reverse, so progress stops before the error lists close, and both happen
  // while the walk still exists.
  OnExit close_lists([&walk] { walk.CloseErrorLists(); });
  walk.StartProgress();
  OnExit stop_progress([&walk] { walk.StopProgress(); });

  if (auto st = CloudReachablePreflight(ctx_, *mgr_->cloud_, row_.task_id, row_.source_snapshot_id); !st) {
    walk.StopProgress();
    FinalizeForDrives(ScopeDriveIDs(), std::string(kRestoreFailed), {RestoreReasonCode(st.error())});
    return;
  }

  const auto walk_err = walk.Walk();
  walk.StopProgress();

  const auto [processed, failed] = walk.Counts();
  // Here processed means items restored without the failed ones, unlike DriveTally::processed.
  row_.progress_processed = processed;
  row_.progress_failed = failed;
  auto [fin_ctx, fin_cancel] = FinalizeWriteCtx(ctx_);
  // The init-capture copies the cancel function, since a structured binding cannot be captured by
  // name before C++20.
  OnExit fin_release([c = fin_cancel] { c(); });
  if (auto st = mgr_->store_->UpdateRestorationProgress(fin_ctx, row_.id, row_.progress_total, processed, failed);
      !st) {
    log.Error("xqsbackup restore: update progress: {}", st.error().message());
  }
  const bool any_list = walk.AnyErrorList();
  if (any_list && !cfg.error_log_dir.empty()) {
    row_.error_log_path = cfg.error_log_dir + "/" + S(row_.id);
    if (auto st = mgr_->store_->UpdateRestorationErrorLog(fin_ctx, row_.id, row_.error_log_path); !st) {
      log.Error("xqsbackup restore: stamp error log path: {}", st.error().message());
    }
  }
  walk.FlushErrorLists();
  // An item scope reports to all its drives; other scopes report to those the walk still owes a
  // notice. The list is taken before FailUnwalked runs.
  const auto pending = row_.scope_type == kScopeItems ? ScopeDriveIDs() : walk.PendingDrives();

  // A cancel that arrives after every target has finished is ignored, and the status comes from
  // the counts. With targets left, a done context means cancelled even if the walk returned a
  // different error.
  const bool all_done = !walk_err && walk.AllTargetsDone();
  const bool cancelled = (walk_err && pellix::Is(*walk_err, pellix::kCanceled)) || ctx_.Done();
  if (!all_done && cancelled) {
    walk.FailUnwalked(walk_err ? *walk_err : ctx_.Err());
    Finish(std::string(kRestoreCancelled), {}, false, pending);
    return;
  }
  if (walk_err) {
    log.Error("xqsbackup restore: walk failed for restoration {} task {}: {}", S(row_.id), S(row_.task_id),
              walk_err->message());
    walk.FailUnwalked(*walk_err);
    Finish(std::string(kRestoreFailed), {RestoreReasonCode(walk_err)}, false, pending);
    return;
  }
  const auto status = RunStatus(processed, failed, any_list, walk.AllReasons());
  // The rebase comes before Finish, so the final status is not stored until it returns.
  walk.RebaseLanded([&walk](const Uuid& d) { return PerDriveOutcome(walk.Tally(d)); });
  Finish(status, {}, true, pending);
}

bool RestoreRun::LeftForBootRecovery(const RestoreStatus& status) {
  // A successful result is stored even during shutdown; any other is left unwritten, with no drive
  // notices.
  if (!mgr_->shutdown_.first.Done() || status == kRestoreSuccessful) return false;
  mgr_->cfg_.logger->Info("xqsbackup restore: restoration {} interrupted by shutdown, left for boot recovery",
                          S(row_.id));
  return true;
}

bool RestoreRun::PersistFinal(const RestoreStatus& status, const std::vector<std::string>& reasons) {
  row_.finished_at = tvorm::Now();
  auto [fin_ctx, fin_cancel] = FinalizeWriteCtx(ctx_);
  OnExit release([c = fin_cancel] { c(); });
  if (auto st = mgr_->store_->UpdateRestorationStatus(fin_ctx, row_.id, status, row_.finished_at); !st) {
    mgr_->cfg_.logger->Error("xqsbackup restore: finalize status {}: {}", S(row_.id), st.error().message());
    return false;
  }
  // Changed after the store accepts the status, because Run's exit step reads it to decide on the
  // finished event.
  row_.status = status;
  mgr_->ReportRestoreFinished(fin_ctx, row_, *snap_, status, reasons);
  return true;
}

void RestoreRun::Finish(const RestoreStatus& status, const std::vector<std::string>& reasons, bool with_outcome,
                        const std::vector<Uuid>& pending) {
  if (LeftForBootRecovery(status)) return;
  auto all = reasons;
  DriveOutcomeFn outcome;
  if (with_outcome && walk_) {
    // The raw pointer is good for this call: walk_ is reset later, in Run's exit step.
    outcome = [w = walk_.get()](const Uuid& d) { return PerDriveOutcome(w->Tally(d)); };
    for (const auto& d : scope_drives_) {
      auto o = outcome(d.id);
      // The stored report gets the run's reasons plus each drive's, repeats included; the notices
      // below get the run's reasons and ask outcome per drive.
      all.insert(all.end(), o.reasons.begin(), o.reasons.end());
    }
  }
  PersistFinal(status, all);
  // The notices go out even if the status write failed. An empty scope still reaches the call
  // below, with whatever is pending.
  if (!scope_drives_.empty() && pending.empty()) return;
  ErrorListPathFn path;
  std::map<Uuid, pellix::Error> causes;
  if (walk_) {
    path = [w = walk_.get()](const Uuid& d) { return w->ErrorListPath(d); };
    causes = walk_->DriveFailCauses();
  }
  Notices().Drives(snap_.get(), pending, status, reasons, causes, path, outcome);
}

// For endings before the walk has run, hence no fail causes, error list paths or per-drive
// outcomes.
void RestoreRun::FinalizeForDrives(const std::vector<Uuid>& drives, const RestoreStatus& status,
                                   const std::vector<std::string>& reasons) {
  if (LeftForBootRecovery(status)) return;
  PersistFinal(status, reasons);
  Notices().Drives(snap_.get(), drives, status, reasons, {}, {}, {});
}

}  // namespace tavix::xqsbackup
