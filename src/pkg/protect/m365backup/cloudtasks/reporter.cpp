/*
 * Turns events about a task into requests to the drive-cloud client, with one map entry per task
 * holding its timer and the bytes last delivered. Schedule arms a timer, a timer pass or the
 * scheduler thread picks it when due, Fire hands the task to Send, and Send builds the report,
 * drops what was already delivered and remembers what got through. Report and ConfigChanged reach
 * Send without a timer. The report worker walks the stored tasks and calls Report for those that
 * use the cloud. The lock mu covers the timers, each entry's send_mu covers its sends, and mu may
 * be taken under send_mu but not the other way round.
 */
#include "pkg/protect/m365backup/cloudtasks/reporter.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <set>
#include <stop_token>
#include <thread>
#include <utility>

#include <boost/json.hpp>

#include "internal/xqsbackup/configsync.h"
#include "internal/xqsbackup/layout.h"
#include "pellix/executor/executor.h"
#include "pellix/executor/timer.h"
#include "pkg/keyval/keyval.h"
#include "pkg/protect/m365backup/cloudtasks/pass_loop.h"
#include "pkg/protect/m365backup/store.h"
#include "pkg/tvorm/orm.h"

namespace tavix::m365backup::cloudtasks {

namespace json = boost::json;
using pellix::clock::TimePoint;

namespace {

// What one build gives: absent parts are not sent.
struct Built {
  // The bytes double as the value compared and stored in Entry::config, so what is remembered is
  // exactly what was sent.
  std::optional<std::string> config;  // the configuration bytes, when they differ from the delivered ones
  std::optional<drivecloud::LastRun> last_run;
  std::optional<drivecloud::Progress> progress;
};

// Reduces the per-user counts to one status, none when no user has finished, runs or waits.
// Unfinished work wins over any result. With 3 successes and {"A": 2} failed, finished is 5 and
// the status "partially-successful"; with the successes gone it is "failed", and so it is when
// users were only cancelled.
std::optional<drivecloud::LastRun> CloudLastRun(const UserStatusCount& c, const M365BackupTask& task) {
  std::vector<std::string> codes;
  std::int64_t failed = 0;
  for (const auto& [code, n] : c.failed) {
    codes.push_back(code);  // the map is ordered: ascending
    failed += n;
  }
  // Users whose data is being deleted or who have no backup yet are not finished: a task with only
  // those gives no last run at all.
  const std::int64_t finished = c.cancelled + failed + c.success + c.partial_success;
  drivecloud::LastRun run;
  if (c.in_progress + c.queued > 0) {
    run.status = "in-progress";
  } else if (finished == 0) {
    return std::nullopt;
  } else if (c.cancelled + failed + c.partial_success == 0) {
    run.status = "succeeded";
  } else if (c.success + c.partial_success > 0) {
    run.status = "partially-successful";
  } else {
    run.status = "failed";
  }
  if (task.cloud_sync_at) run.finished_at = std::chrono::time_point_cast<std::chrono::system_clock::duration>(*task.cloud_sync_at);
  run.error_codes = std::move(codes);
  drivecloud::M365Backup m;
  // Every state is counted here, the ones left out of finished too, so the total matches the sum
  // of the status counts below.
  m.enabled_users = finished + c.in_progress + c.queued + c.data_deleting + c.no_backup_yet;
  m.xqs_backup_status_count = drivecloud::M365StatusCount{.success = c.success,
                                                          .in_progress = c.in_progress,
                                                          .queued = c.queued,
                                                          .data_deleting = c.data_deleting,
                                                          .partial_success = c.partial_success,
                                                          .cancelled = c.cancelled,
                                                          .no_backup_yet = c.no_backup_yet,
                                                          .failed = c.failed};
  run.m365_backup = std::move(m);
  return run;
}

// Leaves the key out rather than sending an empty string.
void PutIfSet(json::object& o, std::string_view key, const std::string& value) {
  if (!value.empty()) o[key] = value;
}

}  // namespace

struct CloudTaskReporter::Impl {
  struct Entry {
    // Under Impl::mu.
    std::optional<TimePoint> last;  // when the timer last fired
    // TimePoint::max() is a marker, not a time: the timer was picked and its fire has not begun
    // yet.
    std::optional<TimePoint> due;   // the pending timer
    // Under send_mu.
    std::mutex send_mu;
    // Bytes of the last delivered configuration; empty when nothing counts as delivered, which
    // makes the next build send it. last_run works the same way.
    std::string config;
    std::string last_run;
    // Whether the last run delivered last had progress with it. It lets Build report the end of a
    // copy even after cloud backup was switched off for the task.
    bool running = false;
  };

  explicit Impl(CloudTaskReporterOptions o) : opts(std::move(o)) {
    if (!opts.logger) opts.logger = pellix::logger::Discard();
    // The clock is borrowed, so one given by the caller must outlive the reporter.
    clock = opts.clock ? opts.clock : &pellix::clock::System();
    own_timers = opts.clock == nullptr;
  }

  CloudTaskReporterOptions opts;
  pellix::clock::Clock* clock;

  mutable std::mutex mu;  // guards tasks, each entry's last and due, and ctx
  std::condition_variable_any timers_cv;
  std::uint64_t armed = 0;  // counts arms, so a wait sees a new earlier timer
  std::map<std::string, std::shared_ptr<Entry>, std::less<>> tasks;
  pellix::Context ctx = pellix::Context::Background();
  pellix::CancelFunc cancel;

  // Null until Start; Go then runs the work on the calling thread.
  std::unique_ptr<pellix::executor::TaskGroup> sends;  // fires and configuration sends
  std::jthread scheduler;  // the timers' loop with a clock of the caller's
  // With the system clock the timers are a ticker on the shared pool "timers", armed for
  // the earliest due time (timer_due, under mu).
  bool own_timers = false;
  bool started = false;
  std::optional<TimePoint> timer_due;
  pellix::executor::Ticker timers;

  // Report-all state: asks from any thread, the rest on the worker only.
  std::atomic<std::uint64_t> report_asks{0};
  // The value of report_asks that the last complete pass served. A difference between the two
  // means an ask is still open.
  std::uint64_t reports_done = 0;
  // Tasks already dealt with for the ask numbered landed_for, so a repeated pass skips them.
  std::set<std::string> landed;
  std::optional<std::uint64_t> landed_for;
  std::chrono::nanoseconds backoff = kReportRetry;  // the passes', which never overlap
  PassLoop passes;  // after what its passes use

  const pellix::logger::LoggerPtr& Log() const { return opts.logger; }

  // Takes mu, so it must not be called with mu held. The copy lets a send go on without the lock.
  pellix::Context Ctx() const {
    std::lock_guard lock(mu);
    return ctx;
  }

  // Creates the entry on first use. Entries are not erased, and the shared pointer lets callers
  // use one after letting go of mu.
  std::shared_ptr<Entry> EntryLocked(std::string_view task_id) {
    auto it = tasks.find(task_id);
    if (it == tasks.end()) it = tasks.emplace(std::string(task_id), std::make_shared<Entry>()).first;
    return it->second;
  }

  // Under mu: a pending timer is only ever moved earlier.
  void ArmLocked(Entry& e, TimePoint due) {
    // An ask that comes in this short window is not lost: the fire has yet to read the store, so
    // its report includes the change.
    if (e.due == TimePoint::max()) return;  // firing now: the fire arms what follows
    if (!e.due || due < *e.due) {
      e.due = due;
      ++armed;
      timers_cv.notify_all();
      // The ticker has a single wait, kept at the earliest due time of all tasks; a later timer is
      // found by the pass that runs then.
      if (own_timers && (!timer_due || due < *timer_due)) {
        timer_due = due;
        timers.RunIn(TimerWait(due, clock->Now()));
      }
    }
  }

  // With a refresh of 20 seconds and a last fire at 12:00:00, an ask at 12:00:05 is due at
  // 12:00:20. One at 12:01:00 gets the same 12:00:20, which is past, so it fires at once.
  void Schedule(std::string_view task_id, bool immediate) {
    std::lock_guard lock(mu);
    auto e = EntryLocked(task_id);
    const TimePoint now = clock->Now();
    TimePoint due = now;
    if (!immediate && e->last) {
      due = *e->last + std::chrono::duration_cast<pellix::clock::Duration>(opts.refresh);
    }
    ArmLocked(*e, due);
  }

  void Fire(const std::string& task_id) {
    std::shared_ptr<Entry> e;
    {
      std::lock_guard lock(mu);
      e = EntryLocked(task_id);
      // Cleared before the send, so a change that arrives while the report is built or sent arms a
      // new timer instead of being swallowed.
      e->due.reset();
      // The delay counts from the start of the fire, not from the end of the request.
      e->last = clock->Now();
    }
    auto [repeat, st] = Send(*e, task_id, /*with_last_run=*/true, /*force_config=*/false);
    if (repeat) {
      std::lock_guard lock(mu);
      // If Schedule armed an earlier timer during the send, ArmLocked keeps that one.
      ArmLocked(*e, *e->last + std::chrono::duration_cast<pellix::clock::Duration>(opts.refresh));
    }
  }

  // Runs under the entry's send_mu, as it reads config and running. An empty result is a success
  // with nothing to send; a deleted task gives that too, which lets its timer lapse.
  pellix::Result<Built> Build(Entry& e, std::string_view task_id, bool with_last_run, bool force_config) {
    Built out;
    auto task = opts.store->GetTask(task_id);
    if (!task) {
      if (pellix::Is(task.error(), tvorm::kRecordNotFound) || pellix::Is(task.error(), kErrTaskNotFound)) return out;
      return pellix::Fail(pellix::Wrap(task.error(), "get task"));
    }
    // A task without cloud backup is still built when forced, or when its last delivered run was
    // in progress, so that the service learns how the run ended.
    if (!task->cloud_backup_enabled && !force_config && !(with_last_run && e.running)) return out;

    if (with_last_run) {
      auto counts = opts.store->GetCloudBackupStatusCount({task->id});
      if (!counts) return pellix::Fail(pellix::Wrap(counts.error(), "get cloud backup status count"));
      UserStatusCount c;
      // A task without a row keeps all counts at zero, for which CloudLastRun gives none.
      if (auto it = counts->find(tvorm::ToString(task->id)); it != counts->end()) c = it->second;
      out.last_run = CloudLastRun(c, *task);
      if (out.last_run) {
        auto usage = opts.store->SumCloudStorageUsage(task_id);
        if (!usage) return pellix::Fail(pellix::Wrap(usage.error(), "sum cloud storage usage"));
        out.last_run->storage_usage = *usage;
        if (out.last_run->status == "in-progress") {
          const std::int64_t streamed = opts.task_streamed ? opts.task_streamed(task->id) : 0;
          drivecloud::Progress p;
          if (streamed > 0) {
            // Bytes of the running copies come on top of those already stored: 500 streamed and
            // 1000 stored give 1500. With nothing streamed the stored value is passed on as it is,
            // unset included.
            p.storage_usage = streamed + usage->value_or(0);
          } else {
            p.storage_usage = *usage;
          }
          out.progress = p;
        }
      }
    }

    if (task->cloud_backup_enabled || force_config) {
      auto config = TaskConfig(*task);
      // The serialized text is never empty, so a cleared e.config always differs and the
      // configuration goes out.
      if (config != e.config) out.config = std::move(config);
    }
    return out;
  }

  // The result is compared byte for byte with the delivered one, so members must be set in a fixed
  // order and nothing that changes by itself, such as a time, may be added.
  std::string TaskConfig(const M365BackupTask& task) {
    json::object o;
    o["name"] = task.name;
    if (task.created_by_user_id) {
      o["user_id"] = tvorm::ToString(*task.created_by_user_id);
      if (opts.owners) {
        auto owner = opts.owners->OwnerProfile(*task.created_by_user_id);
        if (!owner) {
          // A failed lookup does not hold the report back. When a later build finds the owner, the
          // text differs and the configuration is sent again.
          Log()->Warn("failed to resolve owner of m365 task {}: {}, reporting without it", tvorm::ToString(task.id),
                      owner.error());
        } else {
          json::object u;
          PutIfSet(u, "sso_id", owner->sso_id);
          PutIfSet(u, "username", owner->username);
          PutIfSet(u, "full_name", owner->full_name);
          PutIfSet(u, "first_name", owner->first_name);
          PutIfSet(u, "last_name", owner->last_name);
          PutIfSet(u, "email", owner->email);
          PutIfSet(u, "avatar", owner->avatar);
          PutIfSet(u, "status", owner->status);
          o["created_by"] = std::move(u);
        }
      }
    }
    o["tenant_id"] = task.tenant_id;
    o["schedule"] = json::object{{"enable", task.schedule.has_value()}};
    return json::serialize(o);
  }

  // The send of one report; gives whether the task's timer should be armed again.
  std::pair<bool, pellix::Status> Send(Entry& e, std::string_view task_id, bool with_last_run, bool force_config) {
    // Held through the build and the request, so reports of one task go out one after another and
    // the remembered bytes match the order of delivery.
    std::lock_guard send_lock(e.send_mu);
    const auto ctx = Ctx();
    if (ctx.Done()) return {false, pellix::Fail(ctx.Err())};
    auto built = Build(e, task_id, with_last_run, force_config);
    if (!built) {
      Log()->Error("failed to build cloud report of m365 task {}: {}", task_id, built.error());
      // A copy that was running keeps its timer through a failed build; otherwise the next
      // Schedule has to bring the task back.
      return {e.running, pellix::Fail(built.error())};
    }
    const bool has_progress = built->progress.has_value();
    std::optional<std::string> last_run_bytes;
    if (built->last_run) {
      last_run_bytes = drivecloud::EncodeLastRun(*built->last_run);
      // An unchanged last run is dropped, but progress is not compared: it goes out each time
      // while the copy runs.
      if (*last_run_bytes == e.last_run) {
        built->last_run.reset();
        last_run_bytes.reset();
      }
    }
    if (!built->config && !built->last_run && !built->progress) return {has_progress, pellix::Ok()};

    drivecloud::Report report;
    if (built->config) report.task_config = *built->config;
    report.last_run = built->last_run;
    report.progress = built->progress;
    if (auto st = drivecloud::Client::Report(opts.client.get(), ctx, task_id, report); !st) {
      // Progress is sent again after the refresh delay, so a failure there is logged at the lower
      // level.
      if (has_progress) {
        Log()->Debug("failed to report m365 task {} to tavix-drive-cloud: {}", task_id, st.error());
      } else {
        Log()->Warn("failed to report m365 task {} to tavix-drive-cloud: {}", task_id, st.error());
      }
      const bool rejected = pellix::Is(st.error(), drivecloud::kErrRejected);
      // A failed report is tried again by the timer, unless the service rejected it and no copy is
      // running. The remembered bytes stay untouched, so the next send carries the same parts
      // again.
      return {!(rejected && !has_progress), st};
    }
    // Remembered only after a successful request; set earlier, a failed part would count as
    // delivered and be left out from then on.
    if (built->config) e.config = *built->config;
    if (last_run_bytes) {
      e.last_run = *last_run_bytes;
      // Changed only along with a delivered last run: were it cleared before the final status got
      // through, Build could skip a task whose cloud backup is off.
      e.running = has_progress;
    }
    return {has_progress, pellix::Ok()};
  }

  // Runs on the caller's thread and gives the result of the request. The remembered bytes are
  // cleared first so that nothing is dropped as a repeat.
  pellix::Status Report(std::string_view task_id) {
    std::shared_ptr<Entry> e;
    {
      std::lock_guard lock(mu);
      e = EntryLocked(task_id);
    }
    {
      // Released before Send, which locks the same mutex; std::mutex cannot be locked twice by one
      // thread.
      std::lock_guard send_lock(e->send_mu);
      e->config.clear();
      e->last_run.clear();
    }
    return Send(*e, task_id, true, true).second;
  }

  void Forget(std::string_view task_id) {
    std::shared_ptr<Entry> e;
    {
      std::lock_guard lock(mu);
      e = EntryLocked(task_id);
      e->due.reset();
    }
    // Waits for a send under way, so the deletion reaches the service after that report and not
    // before it.
    std::lock_guard send_lock(e->send_mu);
    if (auto st = drivecloud::Client::DeleteTask(opts.client.get(), Ctx(), task_id); !st) {
      Log()->Warn("failed to delete m365 task {} from tavix-drive-cloud: {}", task_id, st.error());
    }
    // Cleared even when the deletion failed. Should the task be reported again, its configuration
    // and last run go out in full.
    e->config.clear();
    e->last_run.clear();
    e->running = false;
  }

  // Runs the work on the send group; inline when there is none (not started) or it is full.
  void Go(std::function<void()> work) {
    if (sends) {
      if (auto st = sends->Go([work](const pellix::Context&) { work(); }); st) return;
      // Once the context has ended the work is dropped, as its send would be turned down anyway.
      if (Ctx().Done()) return;
    }
    work();
  }

  // The ticker's wait for a timer due at `due`; a far one is looked at again within a day.
  static std::chrono::steady_clock::duration TimerWait(TimePoint due, TimePoint now) {
    constexpr std::chrono::steady_clock::duration kLongest = std::chrono::hours(24);
    if (due <= now) return std::chrono::steady_clock::duration::zero();
    // A timer 30 hours away gives a wait of 24 hours; the pass then finds nothing due and arms the
    // remaining 6.
    if (due - now >= kLongest) return kLongest;
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(due - now);
  }

  // Under mu: the tasks whose timer is due at `now`, marked as firing, and in `next` the
  // earliest timer left.
  std::vector<std::string> TakeDueLocked(TimePoint now, std::optional<TimePoint>& next) {
    std::vector<std::string> due_now;
    for (auto& [id, e] : tasks) {
      if (!e->due || *e->due == TimePoint::max()) continue;  // none, or firing (the fire arms the next)
      if (*e->due <= now) {
        due_now.push_back(id);
        // Without the mark, the next round of FireDueLocked would pick the same timer again if its
        // fire had not started.
        e->due = TimePoint::max();  // picked: fired by the caller
      } else if (!next || *e->due < *next) {
        next = *e->due;
      }
    }
    return due_now;
  }

  // The timers' run on the ticker: fires what is due, then arms the ticker for the
  // earliest timer left.
  // Under mu (let go while the fires are handed on): fires the due timers until none is
  // due, and gives the earliest left, `now` the time it was looked at.
  std::optional<TimePoint> FireDueLocked(std::unique_lock<std::mutex>& lock, TimePoint& now) {
    // Timers may be armed while the lock is let go, so the map is looked at again until a round
    // finds nothing due. The returned time therefore holds for as long as the caller keeps the
    // lock.
    for (;;) {
      now = clock->Now();
      std::optional<TimePoint> next;
      const std::vector<std::string> due_now = TakeDueLocked(now, next);
      if (due_now.empty()) return next;
      // Go may run Fire on this thread, and Fire locks mu.
      lock.unlock();
      for (const auto& id : due_now) Go([this, id] { Fire(id); });
      lock.lock();
    }
  }

  void TimersPass() {
    std::unique_lock lock(mu);
    TimePoint now;
    const auto next = FireDueLocked(lock, now);
    // Replaces whatever ArmLocked set during the fires, which `next` already takes into account.
    // When none is left it becomes empty, so the next timer armed starts the ticker again.
    timer_due = next;
    if (next) timers.RunIn(TimerWait(*next, now));
  }

  void RunTimers(std::stop_token stop) {
    std::unique_lock lock(mu);
    while (!stop.stop_requested()) {
      TimePoint now;
      const auto next = FireDueLocked(lock, now);
      if (next) {
        // The real clock is waited for; a clock of tests moves only when told, so it is
        // looked at again every 50 ms.
        auto wait = *next - now;
        if (opts.clock) wait = std::min<pellix::clock::Duration>(wait, std::chrono::milliseconds(50));
        // Read under the lock that the wait releases, so a timer armed from here on changes the
        // count and ends the wait. A stop request ends it too.
        const std::uint64_t seen = armed;
        timers_cv.wait_for(lock, stop, wait, [&] { return armed != seen; });
      } else {
        const std::uint64_t seen = armed;
        timers_cv.wait(lock, stop, [&] { return armed != seen; });
      }
    }
  }

  // One pass of the report worker: the wait before the next, none after a pass that
  // reported everything.
  std::optional<std::chrono::nanoseconds> WorkerPass(const pellix::Context& ctx) {
    if (Pass(ctx)) {
      backoff = kReportRetry;
      return std::nullopt;
    }
    const auto wait = backoff;
    // Failed passes in a row wait 1, 2, 4, 8, 16 and 32 minutes, then an hour each time; a pass
    // that succeeds sets the wait back to 1 minute.
    backoff = std::min<std::chrono::nanoseconds>(backoff * 2, kReportMaxBackoff);
    return wait;
  }

  // True when there is nothing left to do for the asks seen at the start, false when the pass
  // should be repeated. It must not overlap another pass, because landed and reports_done have no
  // lock.
  bool Pass(const pellix::Context& ctx) {
    const std::uint64_t asks = report_asks.load();
    // A new ask covers all tasks again, so those landed for an earlier one no longer count.
    if (!landed_for || *landed_for != asks) {
      landed.clear();
      landed_for = asks;
    }
    // The stored flag is consulted only without an open ask. On the first pass after a start both
    // counters are 0: a stored true ends the pass here, while false or no record leads to a full
    // one.
    if (asks == reports_done) {
      auto done = opts.kv->Get(ctx, kCloudTasksReportedKey);
      if (!done && !pellix::Is(done.error(), tvorm::kRecordNotFound)) {
        Log()->Error("failed to read {}: {}", kCloudTasksReportedKey, done.error());
        return false;
      }
      if (done && done->is_bool() && done->get_bool()) return true;
    }
    // A failed resynchronisation does not stop the reports. It stands in for each task's recovery
    // result, so the tasks are reported but none lands, and the pass is repeated.
    std::optional<pellix::Error> resync_err;
    if (opts.resync_storage) {
      if (auto st = opts.resync_storage(ctx); !st) resync_err = pellix::Wrap(st.error(), "resync xqs storage");
    }
    auto tasks_list = opts.store->ListTasks();
    if (!tasks_list) {
      Log()->Error("failed to list m365 tasks to report: {}", tasks_list.error());
      return false;
    }
    std::vector<Uuid> ids;
    for (const auto& t : *tasks_list) ids.push_back(t.id);
    auto used = opts.store->FilterCloudUsedTasks(ids);
    if (!used) {
      Log()->Error("failed to filter m365 tasks to report: {}", used.error());
      return false;
    }
    bool complete = true;
    for (const auto& t : *tasks_list) {
      if (ctx.Done()) return false;
      if (!used->contains(t.id)) continue;
      const std::string id = tvorm::ToString(t.id);
      if (landed.contains(id)) continue;
      pellix::Status recovered = resync_err ? pellix::Status(pellix::Fail(*resync_err))
                                 : opts.recover_states ? opts.recover_states(ctx, t.id)
                                                       : pellix::Ok();
      if (!recovered) {
        Log()->Warn("failed to recover xqs states of m365 task {}: {}, reporting without them", id,
                    recovered.error());
        complete = false;
      }
      auto st = Report(id);
      // A rejection does not make the pass incomplete; otherwise a single refused task would keep
      // it repeating for good.
      if (!st && !pellix::Is(st.error(), drivecloud::kErrRejected)) {
        complete = false;
        continue;
      }
      // A task reported without its recovered states stays out, so the next pass recovers and
      // reports it again.
      if (recovered) landed.insert(id);
    }
    if (!complete || ctx.Done()) return false;
    // Set before the flag is stored. If that store fails, the next pass reads the flag, finds it
    // not true and goes on, but skips the landed tasks and in effect only tries the store again.
    reports_done = asks;
    // An ask came in during this pass. The flag is left alone and the pass woken by that ask does
    // the full round.
    if (report_asks.load() != asks) return true;
    if (auto st = opts.kv->Store(ctx, kCloudTasksReportedKey, json::value(true)); !st) {
      Log()->Error("failed to store {}: {}", kCloudTasksReportedKey, st.error());
      return false;
    }
    Log()->Info("reported every m365 xqs task to tavix-drive-cloud");
    return true;
  }
};

// The comma operator runs Check on the options before they are moved into Impl.
CloudTaskReporter::CloudTaskReporter(CloudTaskReporterOptions options)
    : impl_((pellix::MustHave(options.Check()), std::make_unique<Impl>(std::move(options)))) {}

CloudTaskReporter::~CloudTaskReporter() { Stop(); }

// Does nothing when already started. The context is set first because all that follows takes it
// from Ctx(), and the send group exists before the timers, as a fire without it would run on the
// timer's own thread.
void CloudTaskReporter::Start(const pellix::Context& ctx) {
  if (impl_->started) return;
  impl_->started = true;
  {
    std::lock_guard lock(impl_->mu);
    auto [derived, cancel] = pellix::WithCancel(ctx);
    impl_->ctx = derived;
    impl_->cancel = cancel;
  }
  impl_->sends = std::make_unique<pellix::executor::TaskGroup>(pellix::executor::Shared("m365-cloud-reports"),
                                                               impl_->Ctx());
  // An exception that leaves a thread's function ends the process, so the scheduler's loop is
  // wrapped and its end logged.
  auto guard = [this](const char* what, auto body) {
    try {
      body();
    } catch (const std::exception& e) {
      impl_->Log()->Error("m365 cloud {} stopped: {}", what, e.what());
    } catch (...) {
      impl_->Log()->Error("m365 cloud {} stopped: unknown exception", what);
    }
  };
  if (impl_->own_timers) {
    impl_->timers.Start({.name = "m365 cloud report timers",
                         .period = std::chrono::steady_clock::duration::zero(),  // armed for the next due timer
                         .first = std::chrono::steady_clock::duration::zero(),
                         .logger = impl_->Log()},
                        [impl = impl_.get()](const pellix::Context&) { impl->TimersPass(); }, impl_->Ctx());
  } else {
    impl_->scheduler = std::jthread([this, guard](std::stop_token stop) {
      guard("report timers", [&] { impl_->RunTimers(stop); });
    });
  }
  if (impl_->opts.kv) {
    impl_->passes.Start("m365 cloud report worker", impl_->Ctx(), impl_->Log(),
                        [impl = impl_.get()](const pellix::Context& c) { return impl->WorkerPass(c); });
  }
}

// The context is cancelled first, so sends that have not begun return early. The passes and timers
// that hand out work end next, and the send group last. The lock is let go before the waits
// because a timer pass needs mu to finish.
void CloudTaskReporter::Stop() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->cancel();
  }
  impl_->passes.Stop();
  impl_->timers.Stop();
  if (impl_->scheduler.joinable()) {
    impl_->scheduler.request_stop();
    impl_->scheduler.join();
  }
  impl_->started = false;
  if (impl_->sends) impl_->sends->Stop();
}

void CloudTaskReporter::Schedule(std::string_view task_id, bool immediate) { impl_->Schedule(task_id, immediate); }

void CloudTaskReporter::SyncEnded(std::string_view task_id) {
  // Stays true when the check fails, so the report is still scheduled, only with the usual delay.
  bool pending = true;
  if (auto has = impl_->opts.store->HasPendingCloudBackup(task_id); !has) {
    impl_->Log()->Error("failed to check pending cloud backups of m365 task {}: {}", task_id, has.error());
  } else {
    pending = *has;
  }
  impl_->Schedule(task_id, !pending);
}

void CloudTaskReporter::ConfigChanged(std::string_view task_id) {
  std::shared_ptr<Impl::Entry> e;
  {
    std::lock_guard lock(impl_->mu);
    e = impl_->EntryLocked(task_id);
  }
  // The id is copied because the view may be gone when the work runs. Without force, a task whose
  // cloud backup is off sends nothing.
  impl_->Go([this, e, id = std::string(task_id)] { (void)impl_->Send(*e, id, false, false); });  // logged in Send
}

void CloudTaskReporter::Forget(std::string_view task_id) { impl_->Forget(task_id); }

pellix::Status CloudTaskReporter::Report(std::string_view task_id) { return impl_->Report(task_id); }

void CloudTaskReporter::ReportAllTasks() {
  // Counted before the flag is cleared, so the ask holds for this process even if the store fails.
  // The stored false carries it over a restart.
  impl_->report_asks.fetch_add(1);
  if (impl_->opts.kv) {
    if (auto st = impl_->opts.kv->Store(impl_->Ctx(), kCloudTasksReportedKey, json::value(false)); !st) {
      impl_->Log()->Error("failed to clear {}: {}", kCloudTasksReportedKey, st.error());
    }
  }
  impl_->passes.Wake();
}

bool CloudTaskReporter::ReportAllTasksPass(const pellix::Context& ctx) { return impl_->Pass(ctx); }

std::optional<pellix::clock::TimePoint> CloudTaskReporter::PendingDue(std::string_view task_id) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->tasks.find(task_id);
  if (it == impl_->tasks.end()) return std::nullopt;
  return it->second->due;
}

}  // namespace tavix::m365backup::cloudtasks
