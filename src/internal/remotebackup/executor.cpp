#include "internal/remotebackup/executor.h"

#include <atomic>
#include <thread>
#include <utility>

#include "internal/remotebackup/destination.h"
#include "internal/remotebackup/errors.h"
#include "pkg/tvorm/orm.h"

namespace tavix::remotebackup {

using pellix::Context;
using pellix::Error;
using pellix::Status;

namespace {

// Runs the function when the scope ends.
class Deferred {
 public:
  explicit Deferred(std::function<void()> f) : f_(std::move(f)) {}
  ~Deferred() {
    if (f_) f_();
  }
  Deferred(const Deferred&) = delete;
  Deferred& operator=(const Deferred&) = delete;

 private:
  std::function<void()> f_;
};

std::string IdText(const Uuid& id) { return tvorm::ToString(id); }

// Record writes go through on their own context: a stopped run must still record how it
// ended.
Context RecordCtx() { return Context::Background(); }

constexpr auto kProgressSaveInterval = std::chrono::seconds(30);

}  // namespace

bool ProgressThrottle::Allow(Clock::time_point now, double progress) {
  if (had_ && progress == progress_ && now - last_ < std::chrono::seconds(1)) return false;
  had_ = true;
  last_ = now;
  progress_ = progress;
  return true;
}

struct BackupTaskExecutor::TaskSyncInfo {
  std::atomic<std::shared_ptr<const RemoteBackupTaskRun>> run;
  std::atomic<std::shared_ptr<const SyncStats>> stats;
  // Set from admission until the record is published: a check of unfinished runs then
  // leaves the task's pending runs alone, since one of them may be this run's record.
  std::atomic<bool> preparing{false};

  struct Cancellation {
    std::mutex mu;
    bool canceled = false;
    std::optional<pellix::CancelFunc> cancel_fn;
    std::optional<Error> cancel_err;
  } cancellation;

  void CloseDone() {
    {
      std::lock_guard l(done_mu);
      done = true;
    }
    done_cv.notify_all();
  }
  bool WaitDone(const Context& ctx) {
    std::unique_lock l(done_mu);
    return pellix::Wait(ctx, done_cv, l, [&] { return done; });
  }

  std::mutex done_mu;
  std::condition_variable_any done_cv;
  bool done = false;
};

// One run as its body and its event subscriber share it.
struct BackupTaskExecutor::RunState {
  const Context& caller_ctx;
  Context run_ctx;
  const RemoteBackupTask& task;
  std::shared_ptr<TaskSyncInfo> entry;
  std::shared_ptr<StartOutcomeQueue> outcome;
  TaskRunNotifier* notifier = nullptr;

  std::mutex run_mu;  // the record, written by the subscriber and copied by the body
  RemoteBackupTaskRun run;
  // Whether the caller has been told that the run started.
  std::atomic<bool> started{false};

  RemoteBackupTaskRun RunCopy() {
    std::lock_guard l(run_mu);
    return run;
  }
};

BackupTaskExecutor::BackupTaskExecutor(ExecutorOptions options)
    : o_((pellix::MustHave(options.Check()), std::move(options))), records_(o_.db, o_.log), hooks_(o_.hooks) {
  if (!o_.log) o_.log = pellix::logger::Discard();
  slots_ = o_.parallel_tasks < 1 ? 1 : o_.parallel_tasks;
}

BackupTaskExecutor::~BackupTaskExecutor() {
  wg_->Wait();
}

std::shared_ptr<BackupTaskExecutor> NewBackupTaskExecutor(ExecutorOptions options) {
  return std::make_shared<BackupTaskExecutor>(std::move(options));
}

void BackupTaskExecutor::AddHooks(const ExecuteHooks& hooks) {
  std::unique_lock l(hooks_mu_);
  for (const auto& [type, hook] : hooks) hooks_[type] = hook;
}

std::shared_ptr<ExecuteHook> BackupTaskExecutor::Hook(std::string_view remote_type) const {
  std::shared_lock l(hooks_mu_);
  auto it = hooks_.find(remote_type);
  return it == hooks_.end() ? nullptr : it->second;
}

std::unique_lock<std::mutex> BackupTaskExecutor::LockRegistry() const {
  std::unique_lock l(sync_info_map_lock_);
  frozen_cv_.wait(l, [&] { return !frozen_; });
  return l;
}

void BackupTaskExecutor::OfferStartOutcome(const std::shared_ptr<StartOutcomeQueue>& queue, StartOutcome value) {
  if (!queue) return;
  // Never waits: a queue with room takes it, a hand-over queue only when its reader waits
  // already. Otherwise nobody reads it (a queue with room holds an outcome already, and
  // the caller reads one), and no task is kept waiting for a reader that may never come.
  if (queue->TryPush(std::move(value))) return;
  o_.log->Debug("start outcome dropped: nobody waits for it");
}

Status BackupTaskExecutor::Run(const Context& ctx, std::string_view trigger, std::shared_ptr<StartOutcomeQueue> outcome,
                               const RemoteBackupTask& task) {
  const std::string trig(trigger);
  return Execute(
      ctx, [&](const Context& c) { return records_.CreateTaskRun(c, trig, task.id); }, std::move(outcome), task);
}

Status BackupTaskExecutor::Resume(const Context& ctx, RunSupplier make_run, const RemoteBackupTask& task) {
  return Execute(ctx, make_run, nullptr, task);
}

Status BackupTaskExecutor::Execute(const Context& ctx, const MakeRun& make_run, std::shared_ptr<StartOutcomeQueue> outcome,
                                   const RemoteBackupTask& task) {
  auto entry = std::make_shared<TaskSyncInfo>();
  {
    auto l = LockRegistry();
    if (sync_info_map_.contains(task.id)) {
      l.unlock();
      Error err(kErrTaskAlreadyRunning);
      o_.log->Warn("task {} is already running: {}", IdText(task.id), err);
      OfferStartOutcome(outcome, err);
      return pellix::Fail(err);
    }
    entry->preparing = true;
    sync_info_map_[task.id] = entry;
  }
  Deferred remove([&] {
    auto l = LockRegistry();
    if (entry->cancellation.cancel_fn) (*entry->cancellation.cancel_fn)();  // written only by this thread
    sync_info_map_.erase(task.id);
    l.unlock();
    entry->CloseDone();
  });

  Context run_ctx = Context::Background();
  RemoteBackupTaskRun record;
  {
    std::lock_guard cl(entry->cancellation.mu);
    if (entry->cancellation.canceled) {
      entry->preparing = false;
      Error err(pellix::kCanceled);
      o_.log->Warn("failed to run task {}: {}", IdText(task.id), err);
      OfferStartOutcome(outcome, err);
      return pellix::Fail(err);
    }
    auto made = make_run(ctx);
    if (!made) {
      entry->preparing = false;
      OfferStartOutcome(outcome, made.error());
      return pellix::Fail(made.error());
    }
    record = std::move(*made);
    auto [c, cancel] = pellix::WithCancel(ctx);
    run_ctx = std::move(c);
    entry->cancellation.cancel_fn = cancel;
    entry->run.store(std::make_shared<const RemoteBackupTaskRun>(record));
    entry->preparing = false;
  }

  TaskRunNotifier notifier(o_.log, wg_, o_.notifications, task);
  RunState rs{.caller_ctx = ctx, .run_ctx = run_ctx, .task = task, .entry = entry, .outcome = outcome, .notifier = &notifier};
  rs.run = std::move(record);

  SyncOutcome out = Sync(rs);
  std::optional<Error> err = std::move(out.err);

  if (err && pellix::Is(*err, kErrRunInterrupted)) {
    o_.log->Info("task {} interrupted: {}", IdText(task.id), *err);
    notifier.Close();
    return pellix::Fail(*err);
  }
  if (err) {
    std::lock_guard cl(entry->cancellation.mu);
    if (entry->cancellation.canceled && entry->cancellation.cancel_err) err = entry->cancellation.cancel_err;
  }
  if (err && !pellix::Is(*err, kErrSrcNFSIsolated) && !pellix::Is(*err, kErrXQSDriveNFSIsolated) && o_.nfs) {
    auto isolated = o_.nfs->IsSourceDirsNFSIsolated(RecordCtx(), task.source_dirs.items);
    if (!isolated) {
      o_.log->Warn("failed to check NFS isolation after backup error for task {}: {}", IdText(task.id), isolated.error());
    } else if (*isolated) {
      o_.log->Info("task {} failed with source drive now NFS isolated (original error: {})", IdText(task.id), *err);
      err = Error(kErrSrcNFSIsolated, fmt::format("{} (original error: {})", kErrSrcNFSIsolated.text(), err->message()));
    }
  }

  std::vector<JobReport> reports;
  reports.reserve(out.reports.size());
  for (const auto& r : out.reports) reports.push_back(r.ToJobReport());
  auto recorded = records_.SetTaskRunFinished(RecordCtx(), rs.run, reports, err, task);

  notifier.Finished(rs.run);
  // The outcome event and the backend's reaction come before the notifier closes: its
  // delivery task is what keeps StopWorker waiting until they are under way.
  ReportFinishSysEvent(o_.events, wg_, err, task, rs.run);
  DispatchRunFinished(task, rs.run);
  notifier.Close();

  std::vector<Error> errs;
  if (err) errs.push_back(*err);
  if (!recorded) errs.push_back(recorded.error());
  if (errs.empty()) return pellix::Ok();
  return pellix::Fail(pellix::Join(std::move(errs)));
}

SyncOutcome BackupTaskExecutor::Sync(RunState& rs) {
  const RemoteBackupTask& task = rs.task;
  const std::string id = IdText(task.id);
  auto events = std::make_shared<SyncEventQueue>(kSyncEventQueueCapacity);
  SyncEventEmitter em(events);
  const Context bg = Context::Background();  // the queue always has a reader
  // Tells the caller that the run was accepted, on the paths where it is skipped.
  auto accept = [&] {
    if (!rs.started.exchange(true)) OfferStartOutcome(rs.outcome, std::nullopt);
  };

  std::function<void()> release_slot;
  std::thread subscriber([&] { Subscribe(rs, *events); });
  Deferred drain([&] {
    if (release_slot) release_slot();
    events->Close();
    subscriber.join();
  });

  if (o_.nfs) {
    auto isolated = o_.nfs->IsDestinationDirNFSIsolated(rs.run_ctx, task.destination_dir, task.remote.type);
    if (!isolated) {
      o_.log->Warn("task {}: failed to check destination NFS isolation, proceeding: {}", id, isolated.error());
    } else if (*isolated) {
      o_.log->Warn("task {}: destination drive is NFS isolated, skipping backup", id);
      accept();
      return SyncOutcome{.reports = {}, .err = Error(kErrDstNFSIsolated)};
    }
  }

  bool dest_encrypted = false;
  if (o_.sources) {
    auto probe = o_.sources->ProbeDstDriveState(rs.run_ctx, task);
    if (!probe) {
      o_.log->Warn("task {}: destination drive migrating, skipping backup", id);
      accept();
      return SyncOutcome{.reports = {}, .err = probe.error()};
    }
    dest_encrypted = *probe;
  }

  auto slot = AcquireConcurrencySlot(rs.run_ctx, [&] { em.Send(bg, SyncEvent{.type = std::string(kSyncEventQueueing)}); });
  if (!slot) {
    em.Send(bg, SyncEvent{.type = std::string(kSyncEventError), .err = slot.error()});
    return SyncOutcome{.reports = {}, .err = slot.error()};
  }
  release_slot = std::move(*slot);

  auto hook = Hook(task.remote.type);
  const RemoteBackupTaskRun run = rs.RunCopy();
  if (auto full = HookAs<ExecuteFullSyncHook>(hook)) {
    o_.log->Info("execute remote backup task {} via fullSync hook, trigger: {}", IdText(run.task_id), run.trigger);
    return full->FullSync(rs.caller_ctx, rs.run_ctx, task, run, em);
  }
  if (task.remote.type == model::kRemoteXQS) {
    o_.log->Error("task {}: xqs backend not registered; cannot execute", id);
    return SyncOutcome{.reports = {}, .err = Error(kErrXQSBackendNotRegistered)};
  }

  const auto& dirs = task.source_dirs.items;
  SourcePaths sources;
  if (o_.sources) sources = o_.sources->GetSourcePaths(rs.run_ctx, dirs, task.created_by);
  sources.helpers.resize(dirs.size());
  sources.names.resize(dirs.size());

  const std::string console = o_.system ? o_.system->ConsoleName() : std::string();
  const std::string destination = GenFinalDestinationDir(task.remote.type, task.name, task.destination_dir, console);

  std::vector<BackendJobReport> reports(dirs.size());
  std::vector<std::size_t> kept;
  for (std::size_t i = 0; i < dirs.size(); ++i) {
    if (o_.nfs) {
      auto isolated = o_.nfs->IsSourceDirsNFSIsolated(rs.run_ctx, std::span<const std::string>(&dirs[i], 1));
      if (!isolated) {
        o_.log->Warn("task {}: failed to check NFS isolation for source {}, treating as non-isolated: {}", id, dirs[i],
                     isolated.error());
      } else if (*isolated) {
        o_.log->Warn("task {}: skipping NFS isolated source dir {}", id, dirs[i]);
        reports[i] = BackendJobReport{.finished = true, .general_err = Error(kErrSrcNFSIsolated)};
        continue;
      }
    }
    kept.push_back(i);
  }
  if (kept.empty()) {
    accept();
    return SyncOutcome{.reports = std::move(reports), .err = Error(kErrSrcNFSIsolated)};
  }

  ExecuteSyncParameters params{.task = task,
                               .task_run = run,
                               .remote_name = task.remote.id,
                               .destination = destination,
                               .keep_data = task.keep_destination_data,
                               .dest_encrypted = dest_encrypted};
  for (std::size_t i : kept) {
    params.src_phs.push_back(sources.helpers[i]);
    params.src_drive_names.push_back(sources.names[i]);
  }

  if (auto pre = HookAs<ExecutePreSyncHook>(hook)) {
    if (auto st = pre->PreSync(rs.run_ctx, params); !st) {
      em.Send(bg, SyncEvent{.type = std::string(kSyncEventError), .err = st.error()});
      return SyncOutcome{.reports = std::move(reports), .err = st.error()};
    }
  }

  o_.log->Info("execute remote backup task {}, trigger: {}", id, run.trigger);
  SyncOutcome worked;
  if (o_.worker) {
    worked = o_.worker->Sync(rs.run_ctx, em, params);
  } else {
    worked.err = Error(kErrInternal, "no sync worker");
    em.Send(bg, SyncEvent{.type = std::string(kSyncEventError), .err = worked.err});
  }
  for (std::size_t k = 0; k < worked.reports.size() && k < kept.size(); ++k) reports[kept[k]] = std::move(worked.reports[k]);

  DispatchPostSync(rs.run_ctx, params, worked.err);

  if (!worked.err) {
    if (kept.size() < dirs.size()) return SyncOutcome{.reports = std::move(reports), .err = Error(kErrSrcNFSIsolated)};
    o_.log->Info("executed remote backup task {} successfully", id);
    return SyncOutcome{.reports = std::move(reports), .err = std::nullopt};
  }
  o_.log->Error("failed to execute remote backup task {}: {}", id, *worked.err);
  return SyncOutcome{.reports = std::move(reports), .err = std::move(worked.err)};
}

void BackupTaskExecutor::DispatchPostSync(const Context& ctx, const ExecuteSyncParameters& params,
                                          const std::optional<Error>& err) {
  if (auto post = HookAs<ExecutePostSyncHook>(Hook(params.task.remote.type))) post->PostSync(ctx, params, err);
}

void BackupTaskExecutor::Subscribe(RunState& rs, SyncEventQueue& events) {
  ProgressThrottle throttle;
  std::int64_t last_bytes = 0;
  std::optional<ProgressThrottle::Clock::time_point> last_saved;
  const bool cloud = rs.task.remote.type == model::kRemoteXQS;
  for (;;) {
    auto ev = events.Pop(Context::Background());
    if (!ev) return;  // closed and drained
    const std::string& type = ev->type;
    if (type == kSyncEventError) {
      if (rs.started.load()) continue;
      OfferStartOutcome(rs.outcome, ev->err ? *ev->err : Error(kErrInternal, "backend failed without an error"));
    } else if (type == kSyncEventStats) {
      auto snap = std::make_shared<const SyncStats>(ev->stats);
      rs.entry->stats.store(snap);
      last_bytes = ev->stats.bytes;
      const auto now = ProgressThrottle::Clock::now();
      if (throttle.Allow(now, snap->progress)) rs.notifier->Progress(*snap);
      if (cloud && (!last_saved || now - *last_saved >= kProgressSaveInterval)) {
        std::lock_guard l(rs.run_mu);
        records_.SaveRunProgress(RecordCtx(), rs.run, snap->progress);
        last_saved = now;
      }
    } else if (type == kSyncEventSuccess) {
      auto snap = std::make_shared<const SyncStats>(
          SyncStats{.eta = std::chrono::nanoseconds(0), .speed = 0, .progress = 100, .bytes = last_bytes, .current_item = {}});
      rs.entry->stats.store(snap);
      rs.notifier->Progress(*snap);
    } else if (type == kSyncEventSyncing || type == kSyncEventQueueing) {
      if (rs.started.load()) continue;
      {
        std::lock_guard l(rs.run_mu);
        records_.SetTaskRunInProgress(RecordCtx(), rs.run);
      }
      rs.notifier->Started();
      // The body may have accepted a skipped run meanwhile; the caller gets one outcome.
      if (!rs.started.exchange(true)) OfferStartOutcome(rs.outcome, std::nullopt);
    }
  }
}

pellix::Result<std::function<void()>> BackupTaskExecutor::AcquireConcurrencySlot(const Context& ctx,
                                                                                  const std::function<void()>& on_wait) {
  auto release = [this] {
    {
      std::lock_guard l(slots_mu_);
      --slots_used_;
    }
    slots_cv_.notify_all();
  };
  {
    std::lock_guard l(slots_mu_);
    if (slots_used_ < slots_) {
      ++slots_used_;
      return std::function<void()>(release);
    }
  }
  if (on_wait) on_wait();
  std::unique_lock l(slots_mu_);
  if (!pellix::Wait(ctx, slots_cv_, l, [&] { return slots_used_ < slots_; })) return pellix::Fail(ctx.Err());
  ++slots_used_;
  return std::function<void()>(release);
}

Status BackupTaskExecutor::Stop(const Context& ctx, const RemoteBackupTask& task) {
  return StopWithErr(ctx, Error(kErrTaskStopped), task, nullptr);
}

Status BackupTaskExecutor::StopAndWait(const Context& ctx, const Error& cause, const RemoteBackupTask& task) {
  std::shared_ptr<TaskSyncInfo> entry;
  PX_TRY(StopWithErr(ctx, cause, task, &entry));
  if (!entry) return pellix::Ok();
  if (!entry->WaitDone(ctx)) return pellix::Fail(ctx.Err());
  return pellix::Ok();
}

Status BackupTaskExecutor::StopWithErr(const Context& ctx, const Error& cause, const RemoteBackupTask& task,
                                       std::shared_ptr<TaskSyncInfo>* entry_out) {
  std::shared_ptr<TaskSyncInfo> entry;
  {
    auto l = LockRegistry();
    if (auto it = sync_info_map_.find(task.id); it != sync_info_map_.end()) entry = it->second;
  }
  if (entry_out) *entry_out = entry;
  bool has_run = false;
  if (entry) {
    std::optional<pellix::CancelFunc> cancel;
    {
      std::lock_guard cl(entry->cancellation.mu);
      entry->cancellation.canceled = true;
      entry->cancellation.cancel_err = cause;
      cancel = entry->cancellation.cancel_fn;
      has_run = entry->run.load() != nullptr;
    }
    if (cancel) (*cancel)();
  }

  PX_ASSIGN_OR_RETURN(auto last, records_.GetLastTaskRun(ctx, task.id));
  if (!last || has_run) return pellix::Ok();
  const std::string& status = last->status;
  if (status == model::kRunFailed || status == model::kRunDeleted || status == model::kRunPending ||
      status == model::kRunDeleting || status == model::kRunCancelled || status == model::kRunSucceeded ||
      status == model::kRunPartiallySuccessful) {
    return pellix::Ok();
  }
  if (status != model::kRunInProgress) o_.log->Error("invalid run status of task {}: {}", IdText(task.id), status);
  return FailIdleRun(ctx, *last, cause, task);
}

std::set<std::string> BackupTaskExecutor::Freeze() {
  std::unique_lock l(sync_info_map_lock_);
  frozen_cv_.wait(l, [&] { return !frozen_; });
  frozen_ = true;
  std::set<std::string> ids;
  for (const auto& [task_id, entry] : sync_info_map_) {
    if (auto run = entry->run.load()) ids.insert(IdText(run->id));
  }
  return ids;
}

void BackupTaskExecutor::Unfreeze() {
  {
    std::lock_guard l(sync_info_map_lock_);
    frozen_ = false;
  }
  frozen_cv_.notify_all();
}

Status BackupTaskExecutor::CheckTaskRuns(const Context& ctx) {
  return records_.CheckTaskRuns(ctx, [this](std::vector<RemoteBackupTaskRun> runs) { return FilterRunningTaskRuns(std::move(runs)); });
}

std::vector<RemoteBackupTaskRun> BackupTaskExecutor::FilterRunningTaskRuns(std::vector<RemoteBackupTaskRun> runs) {
  auto l = LockRegistry();
  ExecutingRuns executing;
  std::set<Uuid> preparing;
  for (const auto& [task_id, entry] : sync_info_map_) {
    auto run = entry->run.load();
    executing[task_id] = run ? std::optional(run->id) : std::nullopt;
    if (!run && entry->preparing.load()) preparing.insert(task_id);
  }
  if (!preparing.empty()) {
    std::erase_if(runs, [&](const RemoteBackupTaskRun& r) { return preparing.contains(r.task_id) && r.status == model::kRunPending; });
  }
  return remotebackup::FilterRunningTaskRuns(std::move(runs), executing);
}

void BackupTaskExecutor::StartWorker() {
  if (o_.worker) o_.worker->Start();
}

void BackupTaskExecutor::StopWorker() {
  if (o_.worker) o_.worker->Stop();
  wg_->Wait();
}

std::optional<SyncStats> BackupTaskExecutor::RunStats(const Uuid& task_id, const Uuid& run_id) const {
  std::shared_ptr<TaskSyncInfo> entry;
  {
    auto l = LockRegistry();
    auto it = sync_info_map_.find(task_id);
    if (it == sync_info_map_.end()) return std::nullopt;
    entry = it->second;
  }
  auto run = entry->run.load();
  if (!run || run->id != run_id) return std::nullopt;
  auto stats = entry->stats.load();
  if (!stats) return std::nullopt;
  return *stats;
}

Status BackupTaskExecutor::FailIdleRun(const Context& ctx, RemoteBackupTaskRun& run, const Error& cause,
                                       const RemoteBackupTask& task) {
  auto st = records_.SetTaskRunFailedWithoutJobReports(ctx, run, cause);
  AnnounceRunFailed(cause, st.has_value(), task, run);
  return st;
}

void BackupTaskExecutor::AnnounceRunFailed(const Error& cause, bool recorded, const RemoteBackupTask& task,
                                           const RemoteBackupTaskRun& run) {
  TaskRunNotifier notifier(o_.log, wg_, o_.notifications, task);
  notifier.Finished(run);
  // As in Execute: the notifier closes last, so StopWorker waits for all three.
  ReportFinishSysEvent(o_.events, wg_, cause, task, run);
  if (recorded) DispatchRunFinished(task, run);
  notifier.Close();
}

void BackupTaskExecutor::DispatchRunFinished(const RemoteBackupTask& task, const RemoteBackupTaskRun& run) {
  if (auto h = HookAs<ExecuteRunFinishedHook>(Hook(task.remote.type))) h->RunFinished(Context::Background(), task, run);
}

void BackupTaskExecutor::SyncXQSConfig(const Uuid& task_id) {
  if (auto h = HookAs<ExecuteConfigSyncHook>(Hook(model::kRemoteXQS))) h->SyncConfig(task_id);
}

}  // namespace tavix::remotebackup
