// The recovery after a restart: cloud runs left pending are closed as failed, restorations
// left in flight are marked crashed, unfinished wipes resume, and the reaper and the
// configuration sync start.
#include <chrono>

#include "internal/xqsbackup/service.h"
#include "pkg/tvorm/orm.h"

namespace tavix::xqsbackup {
namespace {

model::Time NowUTC() { return tvorm::Now(); }

// One pending run: locked, closed as failed, reported, unlocked.
void RecoverOne(const pellix::Context& ctx, RecoveryStore& store, const pellix::logger::Logger& logger,
                TaskLocks* locks, const RecoveryReport& report, LockBackoff lock_wait, const InFlightRun& run) {
  auto release = LockTaskWithBackoff(locks, ctx, run.task_id, lock_wait);
  if (!release) {
    logger.Warn("xqsbackup recovery: task {} acquire lock: {}", tvorm::ToString(run.task_id), release.error().message());
    return;
  }
  const auto now = NowUTC();
  if (auto st = store.UpdateRunStatus(ctx, run.run_id, std::string(kStatusFailed), {}, now); !st) {
    logger.Error("xqsbackup recovery: update run {} to failed: {}", tvorm::ToString(run.run_id), st.error().message());
    (*release)();
    return;
  }
  if (report) report(ctx, LastRun{.status = std::string(kStatusFailed), .finished_at = now}, run.task_id);
  (*release)();
}

}  // namespace

pellix::Status RecoverInFlightTasks(const pellix::Context& ctx, RecoveryStore* store,
                                    const pellix::logger::LoggerPtr& logger, TaskLocks* locks,
                                    const RecoveryReport& report, LockBackoff lock_wait) {
  if (!store) return pellix::Failf("xqsbackup: recovery: store must not be nil");
  if (!logger) return pellix::Failf("xqsbackup: recovery: logger must not be nil");
  auto runs = store->ListPendingXQSRuns(ctx);
  if (!runs) return pellix::Fail(pellix::Wrap(std::move(runs).error(), "xqsbackup recovery"));
  if (runs->empty()) return pellix::Ok();
  logger->Info("xqsbackup recovery: {} pending xqs task runs to mark failed", runs->size());
  for (const auto& run : *runs) {
    RecoverOne(ctx, *store, *logger, locks, report, lock_wait, run);
  }
  return pellix::Ok();
}

namespace {
// The run store as the recovery's store.
class RunsRecoveryStore final : public RecoveryStore {
 public:
  // Only runs created before `since` are listed: those of the previous process. A run the
  // task engine of this process has just opened may still be waiting for its cycle to
  // take the task lock and must not be closed under it.
  RunsRecoveryStore(TaskRunsStore& runs, model::Time since) : runs_(runs), since_(since) {}
  pellix::Result<std::vector<InFlightRun>> ListPendingXQSRuns(const pellix::Context& ctx) override {
    return runs_.ListPendingXQSRuns(ctx, since_);
  }
  pellix::Status UpdateRunStatus(const pellix::Context& ctx, const Uuid& run_id, const std::string& status,
                                 const std::vector<std::string>& error_codes, model::Time finished_at) override {
    return runs_.UpdateRunStatus(ctx, run_id, status, error_codes, finished_at);
  }

 private:
  TaskRunsStore& runs_;
  model::Time since_;
};
}  // namespace

void Service::Recover(const pellix::Context& ctx) {
  std::call_once(start_once_, [&] {
    const auto& log = logger_;
    log->Info("xqsbackup service starting: writer={} restore={} delete={} archive={}", writer_ != nullptr,
              restore_ != nullptr, deletes_ != nullptr, archive_ != nullptr);
    if (writer_) {
      RunsRecoveryStore store(*runs_store_, built_at_);
      auto report = [w = writer_](const pellix::Context& c, const LastRun& last, const Uuid& task_id) {
        w->ReportToCloud(c, "", "", last, 0, task_id);
      };
      if (auto st = RecoverInFlightTasks(ctx, &store, log, locks_.get(), report); !st) {
        log->Error("xqsbackup writer recovery: {}", st.error().message());
      }
    }
    auto restorations = RestorationStoreOf(restore_store_);
    std::function<void(const pellix::Context&, const Uuid&)> crashed;
    if (restore_) {
      crashed = [r = restore_](const pellix::Context& c, const Uuid& id) { r->ReportRestoreCrashed(c, id); };
    }
    if (auto st = RecoverInFlightRestorations(ctx, restorations.get(), log, crashed); !st) {
      log->Error("xqsbackup restore recovery: {}", st.error().message());
    }
    if (deletes_) {
      if (auto st = deletes_->ResumeInFlightDeletions(ctx); !st) {
        log->Error("xqsbackup delete recovery: {}", st.error().message());
      }
    }
    {
      std::lock_guard lock(life_mu_);
      if (shut_down_) return;
      if (deletes_) {
        deletes_->StartRetrySweeper();
        StartEmptyTaskReaper(deletes_->shutdown_context());
      }
      // The sync ends with the caller's context, or with the service's Shutdown.
      if (config_syncer_) config_syncer_->Start(ctx);
    }
    log->Info("xqsbackup service started");
  });
}

}  // namespace tavix::xqsbackup
