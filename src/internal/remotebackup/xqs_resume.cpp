/*
 * Keeps a list of interrupted runs and takes each one off it by resuming, failing or dropping it.
 * Start-up fills the list from the database and arms a give-up timer. Each ready-pool notification
 * re-examines the list, and a run whose pools are all ready gets a thread of its own, where the
 * executor calls back for a claim that rechecks the run and saves the new resume count. When the
 * timer fires, it takes whatever is left. One mutex guards the list and the set of ready pools,
 * and a stop bars new resumes before it waits for those under way.
 */
#include "internal/remotebackup/xqs_resume.h"

#include <boost/json/value_from.hpp>

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "internal/drives/drives.h"
#include "internal/remotebackup/notifier.h"
#include "internal/remotebackup/xqs_backend.h"
#include "pellix/executor/executor.h"
#include "pellix/executor/timer.h"
#include "pellix/http/http.h"
#include "pellix/thread/name.h"
#include "pkg/tvorm/orm.h"

namespace tavix::remotebackup {

using pellix::Context;
using pellix::Error;

namespace {

std::string IdText(const Uuid& id) { return tvorm::ToString(id); }

// Accepts the sentinel itself or any error of the not-found kind, so a lookup need not return that
// exact sentinel for its drive to be skipped.
bool IsNotFound(const Error& err) {
  return pellix::Is(err, pellix::kNotFound) || pellix::KindOf(err) == pellix::Kind::kNotFound;
}

class briefTasks final : public ResumeTaskSource {
 public:
  explicit briefTasks(std::shared_ptr<TaskManager> m) : m_(std::move(m)) {}
  pellix::Result<RemoteBackupTask> GetTask(const Context& ctx, const Uuid& id) override {
    return m_->GetTask(ctx, id, {WithBriefMode()});
  }

 private:
  std::shared_ptr<TaskManager> m_;
};

class poolDrives final : public PoolDriveLookup {
 public:
  explicit poolDrives(std::shared_ptr<const drives::Drives> d) : drives_(std::move(d)) {}
  pellix::Result<PoolDrive> GetDrive(const Context& ctx, const std::string& id) override {
    auto d = drives_->GetDrive(ctx, id);
    if (!d) {
      // Translates the drives package's own sentinel into the one PoolDriveLookup promises.
      // Without this, a deleted drive could count as a failed lookup and keep its run waiting;
      // other errors pass through unchanged.
      if (pellix::Is(d.error(), drives::kDriveNotFound)) return pellix::Fail(pellix::Wrap(Error(pellix::kNotFound), id));
      return pellix::Fail(d.error());
    }
    return PoolDrive{.type = d->type, .volume_uuid = d->volume_uuid};
  }

 private:
  std::shared_ptr<const drives::Drives> drives_;
};

// A one-shot on the shared timer. Its cancel, or the last owner's release, may come from
// within the firing itself: a cancel there only marks it (it fires once anyway), and a
// release there is handed to another worker of the timer pool, since the ticker cannot
// be stopped from its own run.
class systemTimer {
 public:
  static std::shared_ptr<systemTimer> Arm(pellix::clock::Duration delay, std::function<void()> fire) {
    auto t = std::make_shared<systemTimer>();
    t->ticker_.Start({.name = "xqs run resumer give-up", .first = delay},
                     [weak = std::weak_ptr<systemTimer>(t), fire = std::move(fire)](const Context&) {
                       // The ticker's callback holds the timer only weakly, since a strong hold
                       // would make the timer own itself. The lock keeps it alive for the length
                       // of this firing.
                       auto self = weak.lock();
                       if (!self || self->cancelled_.load()) return;
                       // Marks this thread as the one running the firing, which is how Cancel
                       // recognises a call from inside `fire`.
                       firing = self.get();
                       // Also when `fire` throws: the hold is let go on another worker.
                       struct Fired {
                         std::shared_ptr<systemTimer>& self;
                         ~Fired() {
                           // Cleared before the hold is given away, so the thread never keeps a
                           // pointer to a timer that another worker may destroy.
                           firing = nullptr;
                           Release(std::move(self));  // should it be the last hold
                         }
                       } fired{self};
                       fire();
                     });
    return t;
  }
  systemTimer() = default;
  systemTimer(const systemTimer&) = delete;
  systemTimer& operator=(const systemTimer&) = delete;

  void Cancel() {
    cancelled_.store(true);
    // From inside the firing, Stop would wait for the very run that called it, so there only the
    // flag is set.
    if (firing != this) ticker_.Stop();  // waits for a firing under way
  }

 private:
  // Drops a hold on another worker than the one running the ticker's run.
  static void Release(std::shared_ptr<systemTimer> last) {
    // Created on first use and never destroyed, so a late release does not meet a group already
    // torn down at exit.
    static auto* releases = new pellix::executor::TaskGroup(pellix::executor::Shared("timers"));
    // The hold sits in a shared box, so emptying the box on the worker drops it there, whatever
    // copies of the closure remain. If the group refuses the work, the hold is still reachable
    // here.
    auto held = std::make_shared<std::shared_ptr<systemTimer>>(std::move(last));
    if (!releases->Go([held](const Context&) { held->reset(); })) {
      (void)new std::shared_ptr<systemTimer>(std::move(*held));  // no worker to be had: kept to the end
    }
  }

  static thread_local const systemTimer* firing;  // the timer whose firing runs on this thread
  // Atomic because a cancel on one thread may meet a firing on another.
  std::atomic<bool> cancelled_{false};
  pellix::executor::Ticker ticker_;
};

thread_local const systemTimer* systemTimer::firing = nullptr;

class xqsRunResumer final : public std::enable_shared_from_this<xqsRunResumer> {
 public:
  explicit xqsRunResumer(XQSRunResumerOptions o) : o_(std::move(o)), records_(o_.db, o_.log) {}

  void Load() {
    auto found = records_.ListInProgressXQSRuns(Context::Background());
    if (!found) {
      o_.log->Error("failed to list interrupted xqs task runs: {}", found.error());
      return;
    }
    // The database also lists runs that this process is executing right now; those are not
    // interrupted and must not be queued.
    auto runs = o_.executor->FilterRunningTaskRuns(std::move(*found));
    if (!runs.empty()) o_.log->Info("{} interrupted xqs task runs wait for their storage pools", runs.size());
    std::lock_guard l(mu_);
    waiting_ = std::move(runs);
  }

  void StartTimer() {
    // A weak reference keeps the timer from prolonging the resumer's life. It needs an owning
    // shared_ptr, so this cannot move into the constructor.
    std::weak_ptr<xqsRunResumer> weak = weak_from_this();
    cancel_timer_ = o_.after_func(o_.give_up_delay, [weak] {
      if (auto self = weak.lock()) self->GiveUp();
    });
  }

  void OnPoolNotReady(const multipool::StoragePoolNotReadyData& pool) {
    std::lock_guard l(mu_);
    // Affects only runs still waiting; one already handed to Resume carries on.
    ready_.erase(pool.id);
  }

  void OnPoolReady(const Context& ctx, const multipool::StoragePoolReadyData& pool) {
    // Held for the whole pass, database reads included, so GiveUp sees the list either before or
    // after it and never half sorted.
    std::lock_guard l(mu_);
    ready_.insert(pool.id);
    // The check follows the insert, so readiness is still tracked after a stop. Checking under the
    // lock also means that no resume can be added once Stop has set the flag.
    if (stopped_) return;
    std::vector<RemoteBackupTaskRun> stay;
    for (auto& run : waiting_) {
      auto task = o_.tasks->GetTask(ctx, run.task_id);
      if (!task) {
        o_.log->Warn("failed to get remote backup task {} of interrupted run {}: {}", IdText(run.task_id), IdText(run.id),
                     task.error());
        // An unreadable task decides nothing about its run, which is tried again at the next ready
        // pool.
        stay.push_back(std::move(run));
        continue;
      }
      // Comes before the pool check, so a stale run is failed even while its pools are missing. An
      // empty result takes the run off the list.
      if (!CurrentOrFailStale(ctx, *task, run.id)) continue;
      if (PoolsReady(ctx, *task)) {
        Resume(*task, run);
        continue;
      }
      stay.push_back(std::move(run));
    }
    waiting_ = std::move(stay);
  }

  void Stop() {
    std::function<void()> cancel;
    {
      std::lock_guard l(mu_);
      stopped_ = true;
      cancel = std::move(cancel_timer_);
      // A moved-from std::function has an unspecified value, so it is cleared explicitly; a second
      // Stop then finds nothing to cancel.
      cancel_timer_ = nullptr;
    }
    // Called without the lock: the cancel waits for a firing under way, and that firing may itself
    // be waiting for mu_ in GiveUp.
    if (cancel) cancel();
    resumes_.Wait();
  }

 private:
  // Reads ready_, so the caller must hold mu_. An empty pool list counts as ready, which lets a
  // task whose drives are all gone resume at any notification.
  bool PoolsReady(const Context& ctx, const RemoteBackupTask& task) {
    auto pools = o_.source_pools(ctx, task);
    if (!pools) {
      o_.log->Warn("failed to find storage pools of xqs task {}: {}", IdText(task.id), pools.error());
      return false;
    }
    for (const auto& id : *pools) {
      // The explicit test for an empty id keeps a USB source unready even if a notification with
      // an empty id has put one into ready_.
      if (id.empty() || !ready_.contains(id)) return false;
    }
    return true;
  }

  // The freshly read run when it is still in progress and the task's newest run; a run
  // that a newer one has overtaken is recorded as failed.
  std::optional<RemoteBackupTaskRun> CurrentOrFailStale(const Context& ctx, const RemoteBackupTask& task, const Uuid& run_id) {
    // The copy in waiting_ dates from start-up, so the status is judged on a fresh read.
    auto run = records_.GetTaskRun(ctx, run_id);
    if (!run) {
      o_.log->Warn("failed to reload interrupted run {} of task {}: {}", IdText(run_id), IdText(task.id), run.error());
      return std::nullopt;
    }
    if (run->status != model::kRunInProgress) return std::nullopt;
    auto last = records_.GetLastTaskRun(ctx, task.id);  // a failure is logged there
    // Without a known newest run nothing can be called stale, so the record is left as it is.
    if (!last || !*last) return std::nullopt;
    if ((*last)->id == run->id) return std::move(*run);
    (void)records_.SetTaskRunFailedWithoutJobReports(ctx, *run, Error(kErrBackupFailed));  // logged there
    return std::nullopt;
  }

  // The run to execute, or kErrRunNotResumable; `failed` is set to a run the claim
  // recorded as failed.
  pellix::Result<RemoteBackupTaskRun> Claim(const Context& ctx, const RemoteBackupTask& task, const Uuid& run_id,
                                            std::optional<RemoteBackupTaskRun>& failed) {
    auto run = CurrentOrFailStale(ctx, task, run_id);
    if (!run) return pellix::Fail(kErrRunNotResumable);
    auto fail = [&]() -> pellix::Result<RemoteBackupTaskRun> {
      // `failed` is set only when the failure was really saved, so the caller does not announce an
      // outcome the record lacks.
      if (records_.SetTaskRunFailedWithoutJobReports(ctx, *run, Error(kErrBackupFailed))) failed = *run;
      return pellix::Fail(kErrRunNotResumable);
    };
    if (task.deleted_at || task.xqs_inheritance_pending) {
      o_.log->Warn("xqs task {}: deleted or awaiting inheritance, failing interrupted run {}", IdText(task.id), IdText(run->id));
      return fail();
    }
    auto current = ReportOf(*run);
    if (!current) {
      // A count that cannot be read cannot bound the resumes.
      o_.log->Error("failed to record resume of run {} of xqs task {}, failing it: {}", IdText(run->id), IdText(task.id),
                    current.error());
      return fail();
    }
    // A run without a report counts as never resumed and starts from zero progress.
    RemoteBackupTaskRunReport report = current->value_or(RemoteBackupTaskRunReport{});
    // Saved counts 0, 1 and 2 pass and become 1, 2 and 3. A saved 3 is refused and logged as cut
    // short 4 times: the first interruption plus three after resumes.
    if (report.resumes >= kMaxXQSRunResumes) {
      o_.log->Warn("xqs task {}: run {} cut short {} times, failing it", IdText(task.id), IdText(run->id), report.resumes + 1);
      return fail();
    }
    ++report.resumes;
    const auto before = run->report;
    run->report = tvorm::Json{boost::json::value_from(report)};
    // The raised count is saved before the run executes, so a crash during the resumed run still
    // uses up one attempt.
    if (auto st = records_.SaveReport(ctx, *run); !st) {
      o_.log->Error("failed to record resume of run {} of xqs task {}, failing it: {}", IdText(run->id), IdText(task.id),
                    st.error());
      // Puts the old report back, so the run handed on as failed does not show a resume that was
      // never stored.
      run->report = before;
      return fail();
    }
    o_.log->Info("resuming xqs task {} run {} cut short by a restart, from {:.1f}%", IdText(task.id), IdText(run->id),
                 report.progress);
    return std::move(*run);
  }

  // Executes the run on a task of its own.
  void Resume(const RemoteBackupTask& task, const RemoteBackupTaskRun& run) {
    // Counted before the thread exists; counting inside it would let Stop's wait pass before the
    // thread got that far.
    resumes_.Add();
    // The closure owns the resumer and a copy of the task, so both outlive the notification. Only
    // the run's id goes along, because the claim reads the record again.
    std::thread([self = shared_from_this(), task, run_id = run.id] {
      self->ExecuteResume(task, run_id);
      self->resumes_.Done();
    }).detach();
  }

  void ExecuteResume(const RemoteBackupTask& task, const Uuid& run_id) {
    const Context bg = Context::Background();
    std::optional<RemoteBackupTaskRun> failed;
    // The claim runs inside this call and fills `failed` by reference, so the announcement below
    // can only come after it returns.
    auto st = o_.executor->Resume(
        bg, [&](const Context& ctx) { return Claim(ctx, task, run_id, failed); }, task);
    if (failed) o_.executor->AnnounceRunFailed(Error(kErrBackupFailed), true, task, *failed);
    if (st) return;
    const Error& err = st.error();
    if (pellix::Is(err, kErrTaskAlreadyRunning)) {
      // The refusal may have come before any claim, leaving the record in progress. A newer record
      // makes this check fail the run itself; otherwise the next lines do.
      if (auto run = CurrentOrFailStale(bg, task, run_id)) {
        o_.log->Warn("xqs task {}: another run took the slot, failing interrupted run {}", IdText(task.id), IdText(run_id));
        (void)records_.SetTaskRunFailedWithoutJobReports(bg, *run, Error(kErrBackupFailed));  // logged there
      }
      return;
    }
    // A refused claim has already dealt with its run and logged its reasons, and a cancellation is
    // no failure, so both end quietly.
    if (pellix::Is(err, kErrRunNotResumable) || pellix::KindOf(err) == pellix::Kind::kCanceled) return;
    o_.log->Error("resume remote backup task {} err: {}", IdText(task.id), err);
  }

  void GiveUp() {
    std::vector<RemoteBackupTaskRun> runs;
    {
      std::lock_guard l(mu_);
      // Taking the list under the lock and working on it outside keeps pool callbacks from waiting
      // for these database calls, and a later notification finds nothing to resume.
      runs = std::move(waiting_);
      waiting_.clear();
    }
    const Context bg = Context::Background();
    for (const auto& waiting : runs) {
      auto task = o_.tasks->GetTask(bg, waiting.task_id);
      if (!task) {
        o_.log->Warn("failed to get remote backup task {} of interrupted run {}: {}", IdText(waiting.task_id),
                     IdText(waiting.id), task.error());
        continue;
      }
      auto run = CurrentOrFailStale(bg, *task, waiting.id);
      if (!run) continue;
      o_.log->Warn("xqs task {}: source pools not ready {} after boot, failing interrupted run {}", IdText(task->id),
                   pellix::http::DurationText(std::chrono::duration_cast<std::chrono::nanoseconds>(o_.give_up_delay)),
                   IdText(run->id));
      (void)o_.executor->FailIdleRun(bg, *run, Error(kErrBackupFailed), *task);  // logged there
    }
  }

  // Must stay declared before records_, whose initialiser reads o_.db and o_.log; members are
  // initialised in declaration order.
  XQSRunResumerOptions o_;
  RunRecords records_;
  std::mutex mu_;  // guards ready_, waiting_, stopped_ and cancel_timer_
  std::set<std::string> ready_;
  std::vector<RemoteBackupTaskRun> waiting_;
  bool stopped_ = false;
  std::function<void()> cancel_timer_;
  BackgroundTasks resumes_;
};

}  // namespace

std::shared_ptr<ResumeTaskSource> BriefTasksOf(std::shared_ptr<TaskManager> manager) {
  return std::make_shared<briefTasks>(std::move(manager));
}

std::shared_ptr<PoolDriveLookup> PoolDrivesOf(std::shared_ptr<const drives::Drives> drives) {
  return std::make_shared<poolDrives>(std::move(drives));
}

pellix::Result<std::vector<std::string>> XQSSourcePools(const Context& ctx, const BackupTaskExecutor& executor,
                                                        PoolDriveLookup& drives, const RemoteBackupTask& task) {
  auto backend = std::dynamic_pointer_cast<XQSBackend>(executor.Hook(model::kRemoteXQS));
  // The cast gives null both for a missing hook and for one of another type.
  if (!backend) return pellix::Fail(kErrXQSBackendNotRegistered);
  std::vector<std::string> pools;
  for (const auto& id : backend->SelectedDrives(ctx, task)) {
    const std::string text = tvorm::ToString(id);
    auto drive = drives.GetDrive(ctx, text);
    if (!drive) {
      if (IsNotFound(drive.error())) continue;
      return pellix::Fail(pellix::Wrapf(drive.error(), "get drive {}", text));
    }
    // A shared drive on "p1", a USB drive and a deleted drive, in that order, give {"p1", ""}.
    pools.push_back(drive->type == drives::kDriveTypeUSB ? std::string() : drive->volume_uuid);
  }
  return pools;
}

AfterFunc SystemAfterFunc() {
  return [](pellix::clock::Duration delay, std::function<void()> fire) -> std::function<void()> {
    auto timer = systemTimer::Arm(delay, std::move(fire));
    // The returned cancel holds the timer's strong reference. A caller that drops it before the
    // firing loses the timer, so it must be kept until then.
    return [timer] { timer->Cancel(); };
  };
}

pellix::Result<XQSRunResumer> NewXQSRunResumer(XQSRunResumerOptions options) {
  PX_TRY(options.Check());
  if (!options.log) options.log = pellix::logger::Discard();
  if (!options.source_pools) {
    if (!options.drives) return pellix::Failf("xqs run resumer: drive lookup must not be nil");
    // Captures its own copies of the pointers, because `options` is moved into the resumer further
    // down.
    options.source_pools = [executor = options.executor, drives = options.drives](const Context& ctx,
                                                                                  const RemoteBackupTask& task) {
      return XQSSourcePools(ctx, *executor, *drives, task);
    };
  }
  if (!options.after_func) options.after_func = SystemAfterFunc();
  auto r = std::make_shared<xqsRunResumer>(std::move(options));
  // Load comes first so that even a very short delay finds the list filled, and both calls come
  // before the callbacks are handed out, so no notification can overtake them.
  r->Load();
  r->StartTimer();
  return XQSRunResumer{
      .on_pool_ready = [r](const Context& ctx, const multipool::StoragePoolReadyData& pool) { r->OnPoolReady(ctx, pool); },
      .on_pool_not_ready = [r](const Context&, const multipool::StoragePoolNotReadyData& pool) { r->OnPoolNotReady(pool); },
      .stop = [r] { r->Stop(); },
  };
}

}  // namespace tavix::remotebackup
