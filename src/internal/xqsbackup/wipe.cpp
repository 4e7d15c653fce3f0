/*
 * Accepts requests to wipe a backup task and carries each out on a background worker.
 * DeleteAllData and ResumeInFlightDeletions both claim the task in inflight_ under mu_, then hand
 * it to StartWorker, which runs RunWorker and finally Release. That map allows one wipe per task
 * in this process, while the marker run in the store carries the wipe across restarts. The Done
 * object in the map is what Wait blocks on. Cloud work runs under the shutdown context, and the
 * destructor joins the workers because they hold a bare pointer to the service.
 */
#include "internal/xqsbackup/wipe.h"

#include <condition_variable>

#include "pkg/tvorm/codec.h"

namespace tavix::xqsbackup {

namespace {

// Narrows TaskRunsStore to the calls a wipe needs. Each override forwards its arguments unchanged
// and returns the store's own result, so errors reach DeleteService unwrapped.
class DbWipeRuns final : public WipeRunsStore {
 public:
  explicit DbWipeRuns(std::shared_ptr<TaskRunsStore> s) : s_(std::move(s)) {}
  pellix::Status DeleteOtherRunsForTask(const pellix::Context& ctx, const Uuid& t, const Uuid& keep) override {
    return s_->DeleteOtherRunsForTask(ctx, t, keep);
  }
  pellix::Status DeleteRestorationsForTask(const pellix::Context& ctx, const Uuid& t) override {
    return s_->DeleteRestorationsForTask(ctx, t);
  }
  pellix::Status HardDeleteRun(const pellix::Context& ctx, const Uuid& r) override { return s_->HardDeleteRun(ctx, r); }
  pellix::Result<bool> HardDeleteTaskIfSoftDeleted(const pellix::Context& ctx, const Uuid& t) override {
    return s_->HardDeleteTaskIfSoftDeleted(ctx, t);
  }
  pellix::Result<bool> HasActiveOrStaleDeletion(const pellix::Context& ctx, const Uuid& t) override {
    return s_->HasActiveOrStaleDeletion(ctx, t);
  }
  pellix::Status InsertMarker(const pellix::Context& ctx, const Uuid& t, const Uuid& r, model::Time now) override {
    return s_->InsertMarker(ctx, t, r, now);
  }
  pellix::Result<std::vector<InFlightDeletion>> ListResumableDeletions(const pellix::Context& ctx) override {
    return s_->ListResumableDeletions(ctx);
  }
  pellix::Status SetStorageUsage(const pellix::Context& ctx, const Uuid& t, std::int64_t b) override {
    return s_->SetStorageUsage(ctx, t, b);
  }
  pellix::Result<std::string> TaskName(const pellix::Context& ctx, const Uuid& t) override { return s_->TaskName(ctx, t); }
  pellix::Status UpdateMarker(const pellix::Context& ctx, const Uuid& r, const std::string& status,
                              const std::vector<std::string>& codes, std::optional<model::Time> fin) override {
    return s_->UpdateMarker(ctx, r, status, codes, fin);
  }

 private:
  std::shared_ptr<TaskRunsStore> s_;
};

// Builds the error on the sentinel, so that IsConflictError can match it, and adds the task id to
// the text, as in "xqsbackup: delete: already in flight for task: <id>".
pellix::Error Refusal(const pellix::Sentinel& s, const Uuid& task_id) {
  return pellix::Error(s, std::string(s.text()) + ": " + tvorm::ToString(task_id));
}

}  // namespace

// One-shot signal that a claimed wipe has ended. closed is guarded by mu and never goes back to
// false; each claim gets its own Done.
struct DeleteService::Done {
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
};

std::shared_ptr<WipeRunsStore> WipeRunsOf(std::shared_ptr<TaskRunsStore> store) {
  return std::make_shared<DbWipeRuns>(std::move(store));
}

// A null client gives an empty function, which RunWorker tests for and skips. Otherwise the lambda
// shares ownership of the client and keeps it alive as long as the reporter exists.
DeleteReporter DeleteReporterOf(std::shared_ptr<drivecloud::Client> client) {
  if (!client) return {};
  return [client = std::move(client)](const pellix::Context& ctx, const Uuid& task_id) {
    return drivecloud::Client::DeleteTask(client.get(), ctx, tvorm::ToString(task_id));
  };
}

// The three refusals of DeleteAllData are in this list. A new conflict sentinel has to be added
// here, or this function returns false for it.
bool IsConflictError(const pellix::Error& err) {
  for (const auto* s : {&kErrDeleteAlreadyInFlight, &kErrDeleteRestoreInFlight, &kErrDeleteCycleInFlight,
                        &kErrArchiveNotReady, &kErrRestoreAlreadyInFlight, &kErrRestorationAlreadyTerminal,
                        &kErrSnapshotInFlight}) {
    if (pellix::Is(err, *s)) return true;
  }
  return false;
}

pellix::Result<std::shared_ptr<DeleteService>> DeleteService::New(
    std::shared_ptr<xqs::CloudStorage> cloud, std::shared_ptr<WipeRunsStore> runs, pellix::logger::LoggerPtr logger,
    std::shared_ptr<DeleteNotifier> notifier, std::shared_ptr<RestoreActivityProbe> restore_probe,
    std::shared_ptr<WriterActivityProbe> writer_probe, std::shared_ptr<BrowseCacheInvalidator> browse_cache,
    DeleteReporter reporter) {
  // Only these three are required, since they are used without a null check. The notifier, both
  // probes, the browse cache and the reporter may be empty and are tested before each use.
  if (!cloud) return pellix::Failf("xqsbackup: delete: cloud storage must not be nil");
  if (!runs) return pellix::Failf("xqsbackup: delete: task-runs store must not be nil");
  if (!logger) return pellix::Failf("xqsbackup: delete: logger must not be nil");
  return std::shared_ptr<DeleteService>(new DeleteService(std::move(cloud), std::move(runs), std::move(logger),
                                                          std::move(notifier), std::move(restore_probe),
                                                          std::move(writer_probe), std::move(browse_cache),
                                                          std::move(reporter)));
}

DeleteService::DeleteService(std::shared_ptr<xqs::CloudStorage> cloud, std::shared_ptr<WipeRunsStore> runs,
                             pellix::logger::LoggerPtr logger, std::shared_ptr<DeleteNotifier> notifier,
                             std::shared_ptr<RestoreActivityProbe> restore_probe,
                             std::shared_ptr<WriterActivityProbe> writer_probe,
                             std::shared_ptr<BrowseCacheInvalidator> browse_cache, DeleteReporter reporter)
    : cloud_(std::move(cloud)),
      runs_(std::move(runs)),
      notifier_(std::move(notifier)),
      restore_probe_(std::move(restore_probe)),
      writer_probe_(std::move(writer_probe)),
      browse_cache_(std::move(browse_cache)),
      logger_(std::move(logger)),
      reporter_(std::move(reporter)),
      shutdown_(pellix::WithCancel(pellix::Context::Background())) {}

// Cancelling comes before joining, so that a worker in its cloud step sees a cancelled context
// instead of holding up JoinAll for the full wipe.
DeleteService::~DeleteService() {
  Shutdown();
  workers_.JoinAll();
  std::lock_guard lock(sweeper_mu_);
  sweeper_.Stop();
}

// May be called repeatedly, and the destructor calls it again; the cancel function runs once. It
// only signals and does not wait for the workers.
void DeleteService::Shutdown() {
  std::call_once(shutdown_once_, [&] { shutdown_.second(); });
}

// Returns once the marker is stored and the worker started; the outcome of the wipe itself reaches
// the caller only through the notifier and the marker.
pellix::Result<Uuid> DeleteService::DeleteAllData(const pellix::Context& ctx, const Uuid& task_id) {
  if (restore_probe_ && restore_probe_->HasActiveRestorationForTask(task_id)) {
    return pellix::Fail(Refusal(kErrDeleteRestoreInFlight, task_id));
  }
  if (writer_probe_ && writer_probe_->HasActiveForTask(task_id)) {
    return pellix::Fail(Refusal(kErrDeleteCycleInFlight, task_id));
  }
  Uuid deletion_id{};
  auto done = std::make_shared<Done>();
  {
    std::lock_guard lock(mu_);
    // The check and the claim share one lock hold, so of two simultaneous requests for a task one
    // is refused before it writes a marker.
    if (inflight_.contains(task_id)) return pellix::Fail(Refusal(kErrDeleteAlreadyInFlight, task_id));
    deletion_id = tvorm::NewUuid();
    inflight_[task_id] = done;
  }
  std::string name;
  if (auto n = runs_->TaskName(ctx, task_id); n) {
    name = *n;
  } else {
    // The name is only passed to the notifier, so a failed lookup leaves it empty and the wipe
    // goes on.
    logger_->Warn("delete-all-data: task={} name lookup failed: {}", tvorm::ToString(task_id), n.error().message());
  }
  if (auto st = runs_->InsertMarker(ctx, task_id, deletion_id, tvorm::Now()); !st) {
    // Gives the claim back; otherwise later requests for this task would be refused and a waiter
    // would block forever.
    Release(done, task_id);
    return pellix::Fail(pellix::Wrap(st.error(), "insert deleting marker"));
  }
  // Sent before the worker starts, so that it precedes OnInProgress. Resumed wipes skip this
  // phase.
  if (notifier_) notifier_->OnIdle(deletion_id, task_id, name);
  StartWorker(std::move(name), std::move(done), deletion_id, task_id);
  return deletion_id;
}

bool DeleteService::IsDeletingForTask(const Uuid& task_id) {
  std::lock_guard lock(mu_);
  return inflight_.contains(task_id);
}

// The in-memory check saves a query and also covers the moment between the claim and the marker's
// insertion. If the query fails, the answer is false and a warning is logged.
bool DeleteService::IsTaskInDeleteFlow(const pellix::Context& ctx, const Uuid& task_id) {
  if (IsDeletingForTask(task_id)) return true;
  auto has = runs_->HasActiveOrStaleDeletion(ctx, task_id);
  if (!has) {
    logger_->Warn("xqsbackup delete: gate query for task={}: {}", tvorm::ToString(task_id), has.error().message());
    return false;
  }
  return *has;
}

pellix::Status DeleteService::ResumeInFlightDeletions(const pellix::Context& ctx) {
  auto markers = runs_->ListResumableDeletions(ctx);
  if (!markers) return pellix::Fail(pellix::Wrap(markers.error(), "xqsbackup delete: list deleting markers"));
  if (!markers->empty()) logger_->Info("xqsbackup delete: resuming {} in-flight wipe(s) from prior boot", markers->size());
  for (const auto& m : *markers) {
    auto done = std::make_shared<Done>();
    {
      std::lock_guard lock(mu_);
      // The periodic sweep can list the marker of a wipe still running here, which must not get a
      // second worker. If two markers name one task, the first claims it and the other is passed
      // over while that claim lasts.
      if (inflight_.contains(m.task_id)) continue;
      inflight_[m.task_id] = done;
    }
    std::string name;
    if (auto n = runs_->TaskName(ctx, m.task_id); n) {
      name = *n;
    } else {
      logger_->Warn("xqsbackup delete: resume task={} name lookup failed: {}", tvorm::ToString(m.task_id),
                    n.error().message());
    }
    // The marker's run id is reused as the deletion id, so resuming inserts no new marker.
    StartWorker(std::move(name), std::move(done), m.run_id, m.task_id);
  }
  return pellix::Ok();
}

void DeleteService::StartRetrySweeper(std::chrono::nanoseconds every) {
  std::lock_guard lock(sweeper_mu_);
  // A second call changes nothing, not even the period, and after shutdown no sweeper is started.
  if (sweeper_.Armed() || shutdown_ctx_.Done()) return;  // one sweeper
  sweeper_.Start({.name = "xqsbackup delete retry sweep",
                  .period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(every),
                  .logger = logger_},
                 [this](const pellix::Context& ctx) {
                   if (auto st = ResumeInFlightDeletions(ctx); !st) {
                     logger_->Warn("xqsbackup delete: periodic retry sweep: {}", st.error().message());
                   }
                 },
                 shutdown_ctx_);
}

void DeleteService::Wait(const Uuid& task_id) {
  std::shared_ptr<Done> done;
  {
    std::lock_guard lock(mu_);
    auto it = inflight_.find(task_id);
    if (it == inflight_.end()) return;
    // The copied pointer keeps Done alive after Release has erased the map entry.
    done = it->second;
  }
  std::unique_lock lock(done->mu);
  done->cv.wait(lock, [&] { return done->closed; });
}

void DeleteService::StartWorker(std::string name, std::shared_ptr<Done> done, Uuid deletion_id, Uuid task_id) {
  workers_.Start([this, name = std::move(name), done = std::move(done), deletion_id, task_id] {
    RunWorker(name, deletion_id, task_id);
    // Runs after every return path of RunWorker, failures included, so a failed wipe can be
    // claimed again by the next sweep or request.
    Release(done, task_id);
  });
}

// The order matters: the entry goes first, so sync_config already sees the task as not being
// wiped, and it is called without mu_ held, so it may query this service. Waiters wake last, after
// the sync has run.
void DeleteService::Release(const std::shared_ptr<Done>& done, const Uuid& task_id) {
  {
    std::lock_guard lock(mu_);
    if (auto it = inflight_.find(task_id); it != inflight_.end() && it->second == done) inflight_.erase(it);
  }
  if (sync_config) sync_config(task_id);
  {
    std::lock_guard lock(done->mu);
    // Set under the mutex so that a waiter between testing closed and going to sleep cannot miss
    // the notification.
    done->closed = true;
  }
  done->cv.notify_all();
}

// Cloud data goes first and the database rows after it, so a failed cloud step leaves the rows in
// place. No stage is recorded, so a resumed wipe starts again from DeletePrefix.
void DeleteService::RunWorker(const std::string& name, const Uuid& deletion_id, const Uuid& task_id) {
  const pellix::Context& ctx = shutdown_ctx_;
  const std::string tid = tvorm::ToString(task_id);
  if (notifier_) notifier_->OnInProgress(deletion_id, task_id, name);

  pellix::Status cloud_st = cloud_->DeletePrefix(ctx, TaskPrefix(task_id));
  if (cloud_st && remove_task_config) cloud_st = remove_task_config(ctx, task_id);
  auto [db_ctx, db_cancel] = FinalizeWriteCtx(ctx);
  // Releases the database context on each return below.
  struct CancelOnExit {
    pellix::CancelFunc& f;
    ~CancelOnExit() { f(); }
  } cancel_on_exit{db_cancel};

  // Without a subscription the cloud step cannot succeed on a retry either, so the error is
  // cleared and the record cleanup proceeds.
  if (!cloud_st && pellix::Is(cloud_st.error(), xqs::kErrNoSubscription)) {
    logger_->Warn("delete-all-data: task={} has no XQS subscription, removing the record and leaving cloud data unwiped: {}",
                  tid, cloud_st.error().message());
    cloud_st = pellix::Ok();
  }
  if (!cloud_st) {
    const auto code = std::string(xqs::IsCloudUnreachable(cloud_st.error()) ? kWipeCodeUnreachable : kWipeCodeFailed);
    logger_->Error("xqsbackup delete-all-data: code={} task={} deletion={} err={}", code, tid,
                   tvorm::ToString(deletion_id), cloud_st.error().message());
    if (auto st = runs_->UpdateMarker(db_ctx, deletion_id, std::string(kStatusFailed), {code}, std::nullopt); !st) {
      logger_->Error("delete-all-data: task={} update marker failed: {}", tid, st.error().message());
    }
    if (notifier_) notifier_->OnFailed(deletion_id, task_id, name, cloud_st.error());
    return;
  }

  // Handles failures after the cloud step. The marker receives the stage and message joined, such
  // as "cloud wipe succeeded but DB cleanup failed: <message>", instead of one of the two fixed
  // codes.
  auto post_cloud_failure = [&](std::string_view stage, const pellix::Error& err) {
    logger_->Error("delete-all-data: task={} {}: {}", tid, stage, err.message());
    const std::string code = std::string(stage) + ": " + err.message();
    if (auto st = runs_->UpdateMarker(db_ctx, deletion_id, std::string(kStatusFailed), {code}, std::nullopt); !st) {
      logger_->Error("delete-all-data: task={} post-cloud marker update also failed: {}", tid, st.error().message());
    }
    if (notifier_) notifier_->OnFailed(deletion_id, task_id, name, pellix::Wrap(err, std::string(stage)));
  };
  if (auto st = runs_->DeleteRestorationsForTask(db_ctx, task_id); !st) {
    post_cloud_failure("cloud wipe succeeded but restoration cleanup failed", st.error());
    return;
  }
  // The marker run is spared because a failure here still has to be written to it.
  if (auto st = runs_->DeleteOtherRunsForTask(db_ctx, task_id, deletion_id); !st) {
    post_cloud_failure("cloud wipe succeeded but DB cleanup failed", st.error());
    return;
  }
  // From here on errors are only logged and the wipe counts as successful. True means the task row
  // is gone, so nothing is left to reset; false means the task lives on, so its marker is removed
  // and its usage set to zero.
  if (auto gone = runs_->HardDeleteTaskIfSoftDeleted(db_ctx, task_id); !gone) {
    logger_->Warn("delete-all-data: task={} hard-delete soft-deleted row failed: {}", tid, gone.error().message());
  } else if (*gone) {
    logger_->Info("delete-all-data: task={} soft-deleted task row hard-deleted after cloud wipe", tid);
  } else {
    if (auto st = runs_->HardDeleteRun(db_ctx, deletion_id); !st) {
      logger_->Warn("delete-all-data: task={} hard-delete wipe marker failed: {}", tid, st.error().message());
    }
    if (auto st = runs_->SetStorageUsage(db_ctx, task_id, 0); !st) {
      logger_->Warn("delete-all-data: task={} reset storage usage failed: {}", tid, st.error().message());
    }
  }
  if (browse_cache_) browse_cache_->InvalidateSnapshotList(task_id);
  if (notifier_) notifier_->OnSuccessful(deletion_id, task_id, name);
  if (reporter_) {
    // Built on the background context, so that Shutdown does not cancel the report; the
    // five-second limit bounds it instead. A failed report is logged and does not undo the success
    // already announced.
    auto [rctx, rcancel] = pellix::WithTimeout(pellix::Context::Background(), std::chrono::seconds(5));
    if (auto st = reporter_(rctx, task_id); !st) {
      logger_->Error("failed to report task {} deletion: {}", tid, st.error().message());
    }
    rcancel();
  }
}

}  // namespace tavix::xqsbackup
