/*
 * Turns one restoration run into one RestoreWorker and presents it as a RestoreWalk. The
 * constructor copies the run's setup into the worker's configuration and wires its hooks to the
 * manager, the optional notifier and reporter, and the run's drive notices. Walk then feeds the
 * expanded snapshot scope to the worker's visitor and drains the worker, after which the per-drive
 * queries read the worker's totals. Several hooks hold plain pointers to the manager, the notifier
 * or this object, so these must stay alive and in place as long as the worker can call back.
 */
#include "internal/xqsbackup/restore_worker_walk.h"

#include <set>
#include <utility>

#include "internal/xqsbackup/restore_manager.h"
#include "internal/xqsbackup/writer.h"
#include "pkg/tvorm/codec.h"

namespace tavix::xqsbackup {

namespace {

// The drive-root refusals carry the worker's own identities too.
pellix::Error WorkerIdentity(pellix::Error err) {
  // The first match wins, so an error carrying both identities is wrapped as drive locked only.
  // Other errors pass through unchanged.
  if (pellix::Is(err, kDriveLocked)) return pellix::Wrap(std::move(err), kErrDriveLocked, "restore target");
  if (pellix::Is(err, kDriveNFSIsolated)) return pellix::Wrap(std::move(err), kErrDriveNFSIsolated, "restore target");
  return err;
}

class WorkerWalk final : public RestoreWalk {
 public:
  // setup is moved from in the initializer, so the body reads setup_ throughout. parts is only
  // borrowed, and its functions are copied into the hooks.
  WorkerWalk(RestoreWalkSetup setup, const WorkerWalkParts& parts) : setup_(std::move(setup)) {
    RestoreManager* mgr = setup_.manager;
    const auto& cfg = mgr->config();
    const RestorationRow& row = *setup_.row;
    RestoreWorkerConfig wc;
    wc.ctx = setup_.ctx;
    wc.row = row;
    wc.snapshot = setup_.snapshot;
    wc.drives = setup_.scope_drives;
    wc.item_ids = setup_.scope->item_ids;
    wc.target_drive_id = setup_.target_drive_id;
    // Folder names are worked out from the in-scope drives alone, in snapshot order: with A, B and
    // C in the snapshot and A and C in scope, DriveFolderNames sees A, C. Without a snapshot or
    // its drive list, drive_folders keeps its default.
    if (setup_.per_drive_folders && setup_.snapshot && setup_.snapshot->drives) {
      std::set<Uuid> in_scope;
      for (const auto& d : setup_.scope_drives) in_scope.insert(d.id);
      std::vector<DriveEntry> entries;
      for (const auto& e : *setup_.snapshot->drives) {
        if (in_scope.contains(e.drive_id)) entries.push_back(e);
      }
      wc.drive_folders = DriveFolderNames(entries);
    }
    wc.file_workers = setup_.file_pool_workers;
    wc.error_log_root = setup_.error_log_root;
    wc.started_at = setup_.started_at;
    wc.folder_suffix = setup_.folder_suffix;
    wc.log = cfg.logger;

    auto& h = wc.hooks;
    h.notifier = cfg.notifier != nullptr;
    h.reason_code = [](const pellix::Error& e) { return RestoreReasonCode(e); };
    h.classify = [](const pellix::Error& e) { return ClassifyXQSReason(e); };
    h.failure_reason = [](const pellix::Error& e) { return RestoreFailureReason(e); };
    const pellix::Context ctx = setup_.ctx;
    // The context is captured by value because the hook outlives this constructor's locals.
    // Refusals are wrapped here so that the worker sees its own error identities.
    h.drive_root = [mgr, ctx](const Uuid& drive) -> pellix::Result<std::string> {
      auto root = mgr->DriveRoot(ctx, drive);
      if (!root) return pellix::Fail(WorkerIdentity(root.error()));
      return root;
    };
    auto snap = setup_.snapshot;
    h.walk_path = [mgr, ctx, snap, task = row.task_id](const Uuid& drive, std::string_view dir) {
      return mgr->browse()->WalkPath(ctx, *snap, dir, task, drive);
    };
    // The choice depends on restore_file alone. The store is passed as a plain pointer, so it must
    // outlive the worker's use of it.
    if (!parts.restore_file) {
      // File bodies and links come from the cloud content objects.
      wc.body = BodyRestorer{.store = mgr->cloud().get(),
                             .task_id = row.task_id,
                             .skip_existing = row.conflict_resolution == kConflictSkip,
                             .record_warning = {}};
    }
    h.restore_file = parts.restore_file;
    h.restore_symlink = parts.restore_symlink;
    // The reporter is captured by value, and the ids are turned into text once here instead of for
    // each restored file.
    if (auto reporter = cfg.file_activities) {
      // Without a snapshot the reported creation time is the clock's epoch.
      const std::chrono::system_clock::time_point made =
          snap ? std::chrono::time_point_cast<std::chrono::system_clock::duration>(snap->created_at)
               : std::chrono::system_clock::time_point{};
      h.report_restored = [reporter, ctx, user = tvorm::ToString(row.triggered_by_user_id),
                           task = tvorm::ToString(row.task_id), name = setup_.task_name,
                           made](const std::string& local_path) {
        reporter->ReportXQSBackupRestore(ctx, user, local_path, task, name, made);
      };
    }
    // These hooks stay empty when there is no notifier; h.notifier above tells the worker which
    // case it has.
    if (auto* n = cfg.notifier.get()) {
      h.on_item_in_progress = [n](const RestoreItemEvent& e) {
        n->OnItemInProgress(e.restoration_id, e.task_id, e.drive_id, e.drive_type, e.subject, e.name, e.version);
      };
      h.on_item_progress = [n](const RestoreItemEvent& e, int pct) {
        n->OnItemProgress(e.restoration_id, e.task_id, e.drive_id, e.drive_type, e.subject, e.name, e.version, pct);
      };
      h.on_item_successful = [n](const RestoreItemEvent& e) {
        n->OnItemSuccessful(e.restoration_id, e.task_id, e.drive_id, e.drive_type, e.subject, e.name, e.version);
      };
      h.on_item_partially_successful = [n](const RestoreItemEvent& e, const std::vector<std::string>& codes,
                                           const std::string& list) {
        n->OnItemPartiallySuccessful(e.restoration_id, e.task_id, e.drive_id, e.drive_type, e.subject, e.name,
                                     e.version, codes, list);
      };
      h.on_item_failed = [n](const RestoreItemEvent& e, const std::vector<std::string>& codes,
                             const std::string& list) {
        n->OnItemFailed(e.restoration_id, e.task_id, e.drive_id, e.drive_type, e.subject, e.name, e.version, codes,
                        list);
      };
    }
    // Points at the member, not at the moved-from parameter. Moving or copying this object would
    // leave the hooks pointing at the old one.
    const DriveNotices* notices = &setup_.notices;
    h.on_drive_progress = [notices](const RestoreDriveScope& d, int pct) {
      notices->InProgress(pct, d.id, d.type, d.name);
    };
    h.on_empty_scope = [notices] { notices->EmptyScopeProgress(); };
    // Tally goes through worker_, which is assigned only at the end of the constructor, so this
    // hook must not fire while the worker is being constructed.
    h.on_drive_done = [this, notices](const RestoreDriveScope& d, const std::optional<pellix::Error>& cause,
                                      const std::string& list) {
      auto o = PerDriveOutcome(Tally(d.id));
      notices->Terminal(d.type, d.name, o.status, o.reasons, cause, list, d.id);
    };
    worker_ = std::make_unique<RestoreWorker>(std::move(wc));
  }

  void StartProgress() override { stop_ = worker_->StartProgress(); }
  // Clearing stop_ before calling it makes a repeated call do nothing. That matters because Walk
  // stops progress itself and the caller can do so as well.
  void StopProgress() override {
    if (auto stop = std::exchange(stop_, nullptr)) stop();
  }

  std::optional<pellix::Error> Walk() override {
    RestoreManager* mgr = setup_.manager;
    const auto& ids = setup_.scope->item_ids;
    worker_->AnnounceItems(ids);
    // Only the expansion uses the reduced list by itself. The announcement and the target
    // registration also get the full list, so items dropped here are still known to the worker.
    auto top = WithoutNestedItems(ids);
    worker_->RegisterTargets(setup_.scope_drives, top, ids);
    // Reduced on a copy, which leaves the run's own scope with its full item list.
    Scope reduced = *setup_.scope;
    reduced.item_ids = top;
    std::optional<pellix::Error> err;
    // An expansion error is kept rather than returned at once, because work already handed to the
    // visitor must still be waited for and finalized.
    if (auto st = mgr->browse()->ExpandScope(setup_.ctx, *setup_.snapshot, reduced, worker_->ScopeOptionsForWalk(),
                                             worker_->Visitor(), setup_.row->task_id);
        !st) {
      err = st.error();
    }
    // Both waits come before finalizing, so the closing steps do not run ahead of files or
    // finishers still in progress. The deferred folders come last and are told whether the
    // expansion failed.
    worker_->WaitFiles();
    worker_->WaitFinishers();
    StopProgress();
    worker_->FinalizeRemaining();
    worker_->EmitDeferredFolders(err);
    return err;
  }

  std::pair<std::int64_t, std::int64_t> Counts() override { return {worker_->Processed(), worker_->Failed()}; }
  DriveTally Tally(const Uuid& drive_id) override {
    auto s = worker_->DriveStats(drive_id);
    return DriveTally{s.processed, s.failed, std::move(s.reasons)};
  }
  // Joins the reasons in scope order and keeps duplicates: two drives with the same reason yield
  // it twice.
  std::vector<std::string> AllReasons() override {
    std::vector<std::string> out;
    for (const auto& d : setup_.scope_drives) {
      auto s = worker_->DriveStats(d.id);
      out.insert(out.end(), s.reasons.begin(), s.reasons.end());
    }
    return out;
  }
  bool AnyErrorList() override { return worker_->AnyDriveHasErrors(); }
  std::string ErrorListPath(const Uuid& drive_id) override { return worker_->ErrorListPathFor(drive_id); }
  void FlushErrorLists() override { worker_->FlushAllErrorLogs(); }
  void CloseErrorLists() override { worker_->CloseAllErrorLogs(); }
  bool AllTargetsDone() override { return worker_->AllTargetsDone(); }
  std::vector<Uuid> PendingDrives() override { return worker_->PendingDriveIDs(); }
  // A drive without a fail cause has no entry, so an empty map means that no drive in scope
  // recorded one.
  std::map<Uuid, pellix::Error> DriveFailCauses() override {
    std::map<Uuid, pellix::Error> out;
    for (const auto& d : setup_.scope_drives) {
      if (auto s = worker_->DriveStats(d.id); s.fail_cause) out.emplace(d.id, *s.fail_cause);
    }
    return out;
  }
  void FailUnwalked(const pellix::Error& err) override { worker_->FailUnwalked(err); }
  // The lambda borrows outcome by reference and is therefore valid only for the duration of this
  // call.
  void RebaseLanded(const DriveOutcomeFn& outcome) override {
    const auto& cfg = setup_.manager->config();
    RebaseLandedDrives(setup_.ctx, cfg.acl_rebaser.get(), *setup_.row, worker_->RebaseTargetsForRun(),
                       [&outcome](const Uuid& d) { return outcome(d).status; }, cfg.logger);
  }

 private:
  // Members are destroyed in reverse order, so the worker goes before the setup whose notices its
  // hooks point to. Keep setup_ declared first.
  RestoreWalkSetup setup_;
  std::unique_ptr<RestoreWorker> worker_;
  std::function<void()> stop_;
};

}  // namespace

RestoreWalkFactory WorkerWalkFactory(WorkerWalkParts parts) {
  // The factory keeps its own parts and lends them to each walk, so it can be called repeatedly.
  return [parts = std::move(parts)](RestoreWalkSetup setup) -> std::unique_ptr<RestoreWalk> {
    return std::make_unique<WorkerWalk>(std::move(setup), parts);
  };
}

}  // namespace tavix::xqsbackup
