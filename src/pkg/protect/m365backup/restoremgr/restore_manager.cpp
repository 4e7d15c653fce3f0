/*
 * Runs stored restorations in the background, a bounded number at a time. A signal or the fallback
 * timer makes a pass; the pass takes a slot and starts a claim thread, which marks an idle row as
 * in progress, registers a handle for it and executes it. The connector's item tasks go to a
 * worker pool shared by the restorations, while the session counts progress that is stored and
 * passed to the change hook. When the run ends, its final status is written first and its handle
 * finished last, so whoever waits on a cancel finds the row ended. Closing cancels the common
 * context, then stops passes, claims and workers in that order.
 */
#include "pkg/protect/m365backup/restoremgr/restore_manager.h"

#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "pellix/executor/timer.h"
#include "pellix/fileio/beneath.h"
#include "pellix/thread/name.h"
#include "pellix/thread/parallel.h"
#include "pellix/thread/reaper.h"
#include "pkg/protect/m365backup/errcode.h"
#include "pkg/protect/m365backup/models_restore.h"
#include "pkg/protect/m365backup/restoremgr/session.h"
#include "pkg/protect/m365backup/restoremgr/worker_pool.h"
#include "pkg/protect/msgraph/client.h"
#include "pkg/tvorm/orm.h"
#include "pkg/util/errorlog/errorlog.h"

namespace tavix::m365backup::restoremgr {

namespace rs = protect::m365backup::restore;

// For pool directory /p and id 42 this gives /p/.m365_backups/restore_error_logs/42.log. Execute
// builds the same relative path for the log it writes, so the two must change together.
std::filesystem::path RestoreErrorLogPath(const std::filesystem::path& pool_dir, std::string_view id) {
  return pool_dir / kBackupsDir / kRestoreErrorLogDir / (std::string(id) + ".log");
}

namespace {

// UpdateStatus sets the completion time for these statuses only.
bool IsFinal(RestorationStatus s) {
  return s == RestorationStatus::kSucceeded || s == RestorationStatus::kFailed || s == RestorationStatus::kCancelled ||
         s == RestorationStatus::kPartiallySuccessful;
}

// Runs the function when the scope is left, however it is left.
template <typename F>
class Finally {
 public:
  // The function must not throw: destructors are noexcept by default, so an exception leaving it
  // would end the process. What it captures by reference has to be declared before the guard.
  explicit Finally(F f) : f_(std::move(f)) {}
  ~Finally() { f_(); }
  Finally(const Finally&) = delete;
  Finally& operator=(const Finally&) = delete;

 private:
  F f_;
};

// What Claim hands to ClaimTask: the row as read after the claim, the context that cancels this
// run alone, and the handle on which cancellers wait.
struct Claimed {
  RestorationWithUsers row;
  pellix::Context ctx;
  std::shared_ptr<RestorationHandle> handle;
};

// When locks nest, prepare_ is taken before handles_mu_. The hook is called with prepare_ held on
// a claim and on the cancel of an idle row, so it must not call CancelRestoration, which would
// block on the same mutex.
class Manager final : public RestoreManager {
 public:
  // Members are built in declaration order, so log_ is ready when pool_ takes it. The hook is
  // moved out of opt_ and lives in on_changed_ from then on, under its own mutex.
  explicit Manager(RestoreManagerOptions o)
      : opt_(std::move(o)),
        log_(opt_.logger ? opt_.logger : pellix::logger::Discard()),
        jobs_(opt_.jobs ? opt_.jobs : NewConnectorJobRunner()),
        pool_(kRestoreQueueSize, kRestoreWorkers, log_),
        on_changed_(std::move(opt_.on_changed)) {}

  ~Manager() override { Close(); }

  // The folder is made relative to the opened pool directory, with missing parents created on the
  // way. An error names the step and keeps the cause.
  pellix::Status OnStoragePoolReady(const std::filesystem::path& pool_dir) override {
    const auto rel = std::filesystem::path(kBackupsDir) / kRestoreErrorLogDir;
    auto made = [&]() -> pellix::Status {
      PX_ASSIGN_OR_RETURN(auto root, pellix::fileio::OpenRoot(pool_dir.string()));
      PX_ASSIGN_OR_RETURN(auto dir, pellix::fileio::MkdirAllBeneath(root.get(), rel.string(), 0770));
      (void)dir;
      return pellix::Ok();
    }();
    if (!made) return pellix::Fail(pellix::Wrap(std::move(made).error(), "failed to create .m365_restore_logs path"));
    log_->Debug("created m365_restore_logs directory at {}", (pool_dir / rel).string());
    return pellix::Ok();
  }

  // Works once: a second call fails, and so does a call after Close, because the context and the
  // threads are not made again.
  pellix::Status Start() override {
    std::lock_guard lock(state_mu_);
    if (started_) return pellix::Failf("restore manager already started");
    if (closed_) return pellix::Failf("restore manager closed");
    started_ = true;
    auto [ctx, cancel] = pellix::WithCancel(pellix::Context::Background());
    root_ = std::move(ctx);
    cancel_ = std::move(cancel);
    log_->Info("restore manager started with concurrency={}, workers={}", kMaxConcurrentRestorations, kRestoreWorkers);
    // The workers start before the passes, so a restoration claimed by the first pass has someone
    // to take its items.
    pool_.Start();
    // A pass on a signal, or else a fallback period after the last one, on the shared timer
    // (which logs what a pass lets escape).
    passes_.Start({.name = "restoration claims", .period = opt_.fallback_period, .logger = log_},
                  [this](const pellix::Context& c) { Pass(c); }, root_);
    // The flag is read but not cleared. The first pass takes it, and so logs a received event and
    // not a fallback check.
    bool signalled;
    {
      std::lock_guard lock(wake_mu_);
      signalled = signal_;
    }
    if (signalled) passes_.Poke();  // a signal that came before the start
    return pellix::Ok();
  }

  // The first call does the work, and a later one returns at once. The order matters: cancelling
  // makes running jobs give up, stopping the passes prevents new claims, and the pool closes last
  // because claims still being joined may submit to it.
  void Close() override {
    bool started;
    {
      std::lock_guard lock(state_mu_);
      if (closed_) return;
      closed_ = true;
      started = started_;
      cancel_();
    }
    passes_.Stop();
    claims_.JoinAll();
    pool_.Close();
    if (started) log_->Info("restore manager stopped");
  }

  // The flag is set before the poke, so the pass it causes sees it. Several calls before a pass
  // merge into one, which is enough because each successful claim signals again.
  void NotifyNewRestoration() override {
    {
      std::lock_guard lock(wake_mu_);
      signal_ = true;
    }
    passes_.Poke();
  }

  // An idle row is simply marked cancelled. A running one is told to stop and waited for, and Ok
  // then means that it has ended: a cancel that comes after Execute has read its context leaves
  // the status that the outcome gave.
  pellix::Status CancelRestoration(const pellix::Context& ctx, std::string_view id) override {
    std::shared_ptr<RestorationHandle> handle;
    {
      // Claim holds this mutex from taking a row until its handle is in the map. An idle row
      // therefore cannot be claimed between the check and the write below, and a row just claimed
      // already has its handle here.
      std::lock_guard lock(prepare_);
      auto row = opt_.store->GetRestoration(ctx, id);
      if (!row) return pellix::Fail(pellix::Wrap(std::move(row).error(), kErrRestorationNotFound, "restoration not found"));
      if (row->status == RestorationStatus::kIdle) {
        if (auto st = UpdateStatus(ctx, *row, RestorationStatus::kCancelled); !st) {
          return pellix::Fail(pellix::Wrapf(std::move(st).error(), "cancel idle restoration {}", id));
        }
        return pellix::Ok();
      }
      std::lock_guard hl(handles_mu_);
      if (auto it = handles_.find(std::string(id)); it != handles_.end()) handle = it->second;
    }
    // No run in this process owns the row, for instance because it has already ended, so there is
    // nothing to wait for.
    if (!handle) return pellix::Ok();
    log_->Info("restoration {} cancelling", id);
    // Done after prepare_ is released, since waiting for the run with it held would block new
    // claims and other cancels.
    handle->Cancel();
    // The caller's context can end the wait early. The run stays cancelled even so; only the
    // waiting stops.
    if (!handle->Wait(ctx)) return ctx.Check();
    log_->Info("restoration {} cancelled", id);
    return pellix::Ok();
  }

  pellix::Status CancelRestorationsByTask(const pellix::Context& ctx, const Uuid& task_id) override {
    const auto task = tvorm::ToString(task_id);
    auto rows = opt_.store->ListRestorationsByTaskAllServices(ctx, task_id);
    if (!rows) return pellix::Fail(pellix::Wrapf(std::move(rows).error(), "list restorations for task {}", task));
    auto [group_ctx, cancel_group] = pellix::WithCancel(ctx);
    std::mutex mu;
    std::optional<pellix::Error> first;
    // Ended ones would pass through without effect; a long history needs no threads.
    std::vector<std::string> ids;
    for (const auto& r : *rows) {
      if (r.status == RestorationStatus::kIdle || r.status == RestorationStatus::kInProgress) ids.push_back(r.id);
    }
    // All at once: each cancel waits for its restoration to end.
    pellix::thread::ForEachBounded(ids.size(), ids.size(), [&](std::size_t i) {
      const std::string& id = ids[i];
      try {
        auto st = CancelRestoration(group_ctx, id);
        if (st) return;
        log_->Error("failed to cancel restoration {}: {}", id, st.error());
        // Only the first error is kept. Cancelling the group ends the waits of the others, whose
        // own errors are then logged but not returned.
        std::lock_guard lock(mu);
        if (!first) {
          first = pellix::Wrapf(std::move(st).error(), "cancel restoration {}", id);
          cancel_group();
        }
      } catch (const std::exception& e) {
        log_->Error("failed to cancel restoration {}: {}", id, e.what());
      }
    });
    cancel_group();
    if (first) return pellix::Fail(pellix::Wrapf(std::move(*first), "cancelled restorations for task {}", task));
    return pellix::Ok();
  }

  void SetOnChanged(RestorationChangedFunc fn) override {
    std::lock_guard lock(on_changed_mu_);
    on_changed_ = std::move(fn);
  }

 private:
  // The hook is copied under the lock and called outside it, so it may itself call SetOnChanged. A
  // replaced hook can still be in a call that began before the replacement.
  void Changed(const pellix::Context& ctx, const RestorationWithUsers& r) {
    RestorationChangedFunc fn;
    {
      std::lock_guard lock(on_changed_mu_);
      fn = on_changed_;
    }
    if (fn) fn(ctx, r);
  }

  // One pass: a claim when a slot is free; with every slot taken, the next claim's end
  // makes another pass.
  void Pass(const pellix::Context& ctx) {
    if (ctx.Done()) return;
    bool woke;
    {
      std::lock_guard lock(wake_mu_);
      // The flag is taken before the work starts. A signal that comes later sets it anew and pokes
      // another pass, so it is not lost.
      woke = std::exchange(signal_, false);
    }
    if (woke) {
      log_->Debug("new restoration event received");
    } else {
      log_->Debug("fallback timer fired, checking for idle restorations");
    }
    {
      std::lock_guard lock(claims_mu_);
      if (running_ >= kMaxConcurrentRestorations) {
        wanted_ = true;
        return;
      }
      // Counted here and not in the new thread, so the next pass already sees the slot as taken.
      ++running_;
    }
    claims_.Start([this] {
      pellix::thread::SetName(::pthread_self(), "m365-claim");
      try {
        // Uses the manager's context, which lasts until Close, and not the one of the pass.
        // Exceptions are stopped here so that the slot below is given back.
        ClaimTask(root_);
      } catch (const std::exception& e) {
        log_->Error("restoration claim stopped: {}", e.what());
      } catch (...) {
        log_->Error("restoration claim stopped: unknown exception");
      }
      bool again;
      {
        // The slot is freed and wanted_ read under one lock. A pass that found the slots full has
        // either set wanted_ before this point, or it comes later and sees the free slot.
        std::lock_guard lock(claims_mu_);
        --running_;
        again = std::exchange(wanted_, false);
      }
      if (again) passes_.Poke();
    });
  }

  // An error from Claim ends the chain quietly; the usual reason is that no idle row is left.
  void ClaimTask(const pellix::Context& ctx) {
    auto claimed = Claim(ctx);
    if (!claimed) return;
    // Runs after Execute has returned, and so after the final status was written. Execute gets a
    // copy of the row, which keeps the id used here valid.
    Finally finish([&] { FinishExecution(claimed->row.id, claimed->handle); });
    NotifyNewRestoration();  // chains the claims until no idle row is left or the slots are full
    if (auto st = Execute(claimed->ctx, claimed->row); !st) {
      log_->Error("restoration {} failed: {}", claimed->row.id, st.error());
    }
  }

  // Takes an idle row, announces it as in progress and registers its handle, all under prepare_,
  // so that a cancel sees the row either before or after the whole step.
  pellix::Result<Claimed> Claim(const pellix::Context& ctx) {
    std::lock_guard lock(prepare_);
    PX_ASSIGN_OR_RETURN(auto fetched, opt_.store->FetchIdleRestoration(ctx));
    auto row = opt_.store->GetRestoration(ctx, fetched.id);
    if (!row) {
      // Claimed but unreadable: it would stay in progress until the next restart.
      log_->Error("restoration {} claimed but cannot be read: {}", fetched.id, row.error());
      // Written with a background context, because the manager's own may already be cancelled by a
      // shutdown.
      if (auto st = opt_.store->UpdateRestoreStatus(pellix::Context::Background(), fetched.id, RestorationStatus::kFailed); !st) {
        log_->Error("failed to update restoration status: {}", st.error());
      }
      NotifyNewRestoration();  // the rows behind it need not wait for the timer
      return pellix::Fail(std::move(row).error());
    }
    Changed(ctx, *row);
    // Derived from the manager's context, so the run is stopped by its own handle and by Close
    // alike.
    auto [rctx, cancel] = pellix::WithCancel(ctx);
    auto handle = std::make_shared<RestorationHandle>(row->id, [cancel] { cancel(); });
    {
      std::lock_guard hl(handles_mu_);
      handles_[row->id] = handle;
    }
    return Claimed{.row = std::move(*row), .ctx = std::move(rctx), .handle = std::move(handle)};
  }

  void FinishExecution(const std::string& id, const std::shared_ptr<RestorationHandle>& handle) {
    {
      std::lock_guard hl(handles_mu_);
      // Removes the entry only if it still belongs to this run. It goes before Finish, so a woken
      // canceller no longer finds the handle in the map.
      if (auto it = handles_.find(id); it != handles_.end() && it->second == handle) handles_.erase(it);
    }
    handle->Finish();
  }

  // The hook is called only after the store has accepted the status. The times set here are for
  // the hook's copy of the row; the store is given just the id and the status.
  pellix::Status UpdateStatus(const pellix::Context& ctx, RestorationWithUsers& row, RestorationStatus status) {
    row.status = status;
    if (status == RestorationStatus::kInProgress) row.started_at = tvorm::Now();
    if (IsFinal(status)) row.completed_at = tvorm::Now();
    PX_TRY(opt_.store->UpdateRestoreStatus(ctx, row.id, status));
    Changed(ctx, row);
    return pellix::Ok();
  }

  void OnProgressUpdate(const std::string& id, const RestorationProgress& p) {
    // Not tied to the run's context, so counts that arrive after a cancel are still stored.
    const auto ctx = pellix::Context::Background();
    if (auto st = opt_.store->UpdateRestoreProgress(ctx, id, p.total_items, p.processed_items, p.failed_items); !st) {
      log_->Error("update restoration progress failed: {}", st.error());
      return;
    }
    // Read again so that the hook gets the complete row with its users and not just the counts.
    auto row = opt_.store->GetRestoration(ctx, id);
    if (!row) {
      log_->Warn("failed to get restoration for progress notification: {}", row.error());
      return;
    }
    Changed(ctx, *row);
  }

  // The final status is written in one place, the cleanup below, however this method is left.
  // Steps that must outlast a cancel use the detached context.
  pellix::Status Execute(const pellix::Context& ctx, RestorationWithUsers row) {
    const auto detached = pellix::Context::Background();
    auto session = std::make_shared<Session>(
        ctx, row.id, opt_.progress_period,
        [this](const pellix::Context&, const std::string& id, const RestorationProgress& p) { OnProgressUpdate(id, p); }, log_);
    session->SetTotalItems(row.progress.total_items);
    // Stays in force for the early returns and for an exception, so a restoration that could not
    // begin ends as failed.
    auto final_status = RestorationStatus::kFailed;
    std::shared_ptr<util::errorlog::Logger> error_log;

    // Declared after the session, the log and the status it refers to, so they are still alive
    // when it runs. The log is null when the method returned before making it.
    Finally cleanup([&] {
      if (error_log) {
        if (auto st = error_log->Close(); !st) log_->Warn("close restore error log {}: {}", error_log->FilePath(), st.error());
      }
      // The progress notifier ends before the final status is written: a report it read
      // before the status changed would otherwise reach the clients after the final one,
      // telling them the restoration is in progress again.
      session->Close();
      const auto p = session->GetProgress();
      (void)opt_.store->UpdateRestoreProgress(detached, row.id, p.total_items, p.processed_items,
                                              p.failed_items);  // the notifier's last values are stored already
      // The final event carries these counts, even when the row could not be read again.
      row.progress = p;
      if (auto st = UpdateStatus(detached, row, final_status); !st) {
        log_->Error("failed to update restoration status: {}", st.error());
      }
    });

    auto task = opt_.tasks->OpenTask(tvorm::ToString(row.task_id));
    if (!task) return pellix::Fail(pellix::Wrap(std::move(task).error(), "fail to get active task"));
    auto graph = (*task)->GetGraphClient();
    if (!graph) return pellix::Fail(pellix::Wrap(std::move(graph).error(), "get graph client"));
    if (!graph->client) return pellix::Failf("get graph client: no client for the task's tenant");
    auto record = (*task)->GetTaskRecord();
    if (!record) return pellix::Fail(pellix::Wrap(std::move(record).error(), "get task data"));

    if (!opt_.resolve_pool_path) return pellix::Failf("get pool path: no pool paths");
    auto pool_dir = opt_.resolve_pool_path(record->storage_pool_id);
    if (!pool_dir)
      return pellix::Fail(pellix::Wrapf(std::move(pool_dir).error(), "get pool path of {}", record->storage_pool_id));
    // Made on the first failed item; a link planted on the way is refused, not followed.
    const auto rel = (std::filesystem::path(kBackupsDir) / kRestoreErrorLogDir / (row.id + ".log")).string();
    error_log = util::errorlog::NewBeneath(pool_dir->string(), rel, log_);

    // The job points at the local row and graph client, so the connector must be done with them
    // when it returns. The row is replaced only after that.
    RestoreJob job{.session = session,
                   .restoration = &row,
                   .task = *task,
                   .graph = graph->client.get(),
                   .error_log = error_log,
                   .submit = [this](std::shared_ptr<rs::RestoreTask> t) { pool_.Submit(std::move(t)); },
                   .logger = log_};
    pellix::Status outcome;
    switch (row.service) {
      case M365Service::kDrive: outcome = jobs_->RunOneDrive(job); break;
      case M365Service::kMailbox: outcome = jobs_->RunMailbox(job); break;
      default: outcome = pellix::Failf("unknown service: {}", String(row.service));
    }

    // Read once, so that the logging, the authentication mark and the final status are decided on
    // the same answer.
    const bool cancelled = ctx.Done();
    // Nothing else records why the run could not go on: the error column holds the log only.
    if (!outcome && !cancelled) log_->Warn("restoration {}: restore job failed: {}", row.id, outcome.error());
    if (!outcome && !cancelled && !pellix::Is(outcome.error(), pellix::kCanceled)) {
      const auto code = GetBackupErrorCode(outcome.error());
      if (code.IsAuthError()) MarkAuthFailed(*record, row.service, code);
    }

    if (error_log && error_log->HasErrors()) (void)opt_.store->UpdateRestoreError(detached, row.id, error_log->FilePath());

    const auto p = session->GetProgress();
    // Stored before the row is read again, as is the log path above, so the fresh row and the
    // final event contain both.
    if (auto st = opt_.store->UpdateRestoreProgress(detached, row.id, p.total_items, p.processed_items, p.failed_items); !st) {
      log_->Error("failed to persist restoration progress: {}", st.error());
    }
    auto fresh = opt_.store->GetRestoration(detached, row.id);
    if (!fresh) return pellix::Fail(pellix::Wrap(std::move(fresh).error(), "get restoration from DB"));
    row = std::move(*fresh);

    // A cancel outranks the outcome, and a failed job outranks the counts. Otherwise 4 processed
    // and 1 failed is partially successful, 0 processed and 3 failed is failed, and 0 failed is
    // succeeded, even when nothing was processed.
    if (cancelled) {
      // Cancelled by hand or by the shutdown: what had not run yet was never restored.
      final_status = RestorationStatus::kCancelled;
    } else if (!outcome) {
      final_status = RestorationStatus::kFailed;
    } else if (p.failed_items == 0) {
      final_status = RestorationStatus::kSucceeded;
    } else if (p.processed_items > 0) {
      final_status = RestorationStatus::kPartiallySuccessful;
    } else {
      final_status = RestorationStatus::kFailed;
    }
    return pellix::Ok();
  }

  // Best effort: a failure here is only logged, and the restoration's own result does not depend
  // on it.
  void MarkAuthFailed(const M365BackupTask& record, M365Service service, const BackupErrorCode& code) {
    auto app = opt_.store->GetTenantApplication(record.tenant_id);
    if (!app) {
      log_->Error("failed to get application for auth status update: {}", app.error());
      return;
    }
    log_->Warn("security audit: restore auth failure for application {} service {}: code={}", app->application_id,
               String(service), code.String());
    if (auto st = opt_.store->SetServiceAuthFailed(app->application_id, service); !st) {
      log_->Error("failed to set service auth status after restore error: {}", st.error());
    }
  }

  RestoreManagerOptions opt_;
  const pellix::logger::LoggerPtr log_;
  const std::shared_ptr<RestoreJobRunner> jobs_;
  WorkerPool pool_;

  std::mutex on_changed_mu_;  // guards on_changed_
  RestorationChangedFunc on_changed_;

  std::mutex prepare_;  // serialises claims and cancellations

  std::mutex handles_mu_;  // guards handles_
  // Holds an entry from the claim until the run finishes, so it covers only the runs of this
  // process.
  std::map<std::string, std::shared_ptr<RestorationHandle>> handles_;

  std::mutex wake_mu_;  // guards signal_
  bool signal_ = false;

  std::mutex claims_mu_;  // guards running_ and wanted_
  // Stays between 0 and kMaxConcurrentRestorations: Pass checks and raises it under the lock, and
  // the claim thread lowers it once.
  int running_ = 0;
  bool wanted_ = false;  // a pass found every slot taken
  pellix::thread::Reaper claims_;

  std::mutex state_mu_;  // guards started_, closed_ and cancel_
  bool started_ = false;
  bool closed_ = false;
  // Set in Start before the first pass can run; the claim threads then only read it.
  pellix::Context root_ = pellix::Context::Background();
  pellix::CancelFunc cancel_;
  pellix::executor::Ticker passes_;  // the claim passes
};

}  // namespace

std::unique_ptr<RestoreManager> NewRestoreManager(RestoreManagerOptions options) {
  // Checked before the move, while the options still hold their values.
  pellix::MustHave(options.Check());
  return std::make_unique<Manager>(std::move(options));
}

}  // namespace tavix::m365backup::restoremgr
