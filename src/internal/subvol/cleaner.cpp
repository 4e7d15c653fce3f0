/*
 * Turns the entries of the pools' `.deleted` folders into queued tasks and settles what each task
 * leaves behind. Names reach Enqueue from three sides: WatchLoop on a change event, RestoreQueue
 * on a scan and Settle on a retry. A worker runs DeleteTask, which reports its start and end to
 * the busy controller and keeps its outcome. Once the queue has released the name, Finished hands
 * that outcome to Settle on a separate pool, which does the retry counting, the parking and the
 * hooks. Stop takes the chain apart from its source: watchers, workers, outcomes, then the
 * evaluation.
 */
#include "internal/subvol/cleaner.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "internal/subvol/busy.h"
#include "pellix/executor/executor.h"
#include "pellix/executor/timer.h"
#include "internal/taskqueue/taskqueue.h"
#include "internal/tvdc/snapshot/snapshot.h"
#include "internal/tvpath/servicepath.h"
#include "pkg/events/fsevents/fsevents.h"

namespace tavix::subvol {

namespace fs = std::filesystem;
using pellix::clock::Duration;
using pellix::clock::TimePoint;

bool IsEntryName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // A NUL would end the path early in a C call such as lstat, which would then look at a different
  // entry.
  return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

std::optional<int> EntryPriority(std::string_view name) {
  if (!IsEntryName(name)) return std::nullopt;
  const auto parsed = tvdc::snapshot::ParseDeferredDeletionName(name);
  return parsed.valid && parsed.marked ? kPriorityHigh : kPriorityNormal;
}

namespace {

// The last path element of a path (the whole text when it has no "/").
std::string_view LastElement(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // "a/b/" gives "b". A lone "/" gives an empty text, which IsEntryName refuses.
  const auto at = path.rfind('/');
  return at == std::string_view::npos ? path : path.substr(at + 1);
}

std::string EntryPath(const std::string& root, const std::string& id) {
  return root + "/" + std::string(kDeletedDir) + "/" + id;
}

// The modification time of a path, not following a final link.
std::optional<std::chrono::system_clock::time_point> ModTime(const std::string& path) {
  struct stat st {};
  // Callers read nullopt as "gone or unreadable": WatchLoop drops the event, the age scan skips
  // the entry, and the ZFS check waits as for a fresh one.
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// One deletion, made by Enqueue and run by a worker. The entry's name is also the task's name,
// which is how the queue recognises a second task for the same entry.
class DeleteTask final : public taskqueue::PriorityTask {
 public:
  // The three pointers lead into the cleaner or to its clock and are not owned, so the workers
  // must be stopped before the cleaner's fields go away. The release function is a copy taken at
  // enqueue time: setting another one later does not reach tasks already queued.
  struct Params {
    Deps* deps;
    pellix::clock::Clock* clock;
    BusyStateController* reporter;
    std::string root_path;
    std::string id;
    bool prioritized = false;
    ResourceReleaseFn release;
  };
  explicit DeleteTask(Params p) : p_(std::move(p)) {}

  std::string Name() const override { return p_.id; }
  int Priority() const override { return p_.prioritized ? kPriorityHigh : kPriorityNormal; }
  // The run's outcome: read once the task has left the queue.
  taskqueue::ResultPtr Result() const override { return taskqueue::NewResult({}, outcome_); }
  [[nodiscard]] const pellix::Status& Outcome() const { return outcome_; }
  [[nodiscard]] std::string Path() const { return EntryPath(p_.root_path, p_.id); }

  pellix::Status Run(const pellix::Context& ctx) override {
    p_.reporter->Report({p_.clock->Now(), TaskStatus::kStart});
    outcome_ = Execute(ctx);
    // Reported after failures too, so that each start gets its end; a missing end would leave the
    // controller counting this run as in progress.
    p_.reporter->Report({p_.clock->Now(), TaskStatus::kEnd});
    // Ok even when the deletion failed: the failure travels in outcome_, and Settle alone decides
    // on a retry.
    return pellix::Ok();
  }

 private:
  pellix::Status Execute(const pellix::Context& ctx) {
    const std::string path = EntryPath(p_.root_path, p_.id);
    if (p_.deps->zfs) {
      auto mtime = ModTime(path);
      // The age is taken from the system clock because file times are wall-clock times. An entry
      // changed 1.5 s ago waits the full 2 s more, not the missing 0.5 s; a time in the future
      // gives a negative age and waits as well.
      if (!mtime || std::chrono::system_clock::now() - *mtime < kZFSSettleDelay) {
        // Sleep gives false when the context ends first; the run then fails without having
        // released or committed anything. The wait lies inside Run, so it counts as busy time.
        if (!p_.clock->Sleep(ctx, kZFSSettleDelay)) return pellix::Fail(ctx.Err());
      }
    }
    // Repeated on every retry, since each retry is a new task: the function must cope with a path
    // it has already released. When it fails, the commit is not attempted.
    if (p_.release) {
      if (auto st = p_.release(path); !st) return pellix::Fail(pellix::Wrap(st.error(), "release subvol resource"));
    }
    return p_.deps->commit(ctx, p_.id, p_.root_path);
  }

  Params p_;
  pellix::Status outcome_ = pellix::Ok();  // written by Run, read after the task left the queue
};

// Runs on several threads: one per watched pool, the queue's workers, two finishing workers and
// the shared timer. mu_ guards the watchers and retry_mu_ the retry state; no path holds both, and
// hooks are called with neither held.
class CleanerImpl final : public Cleaner, public std::enable_shared_from_this<CleanerImpl> {
 public:
  // The initialisers follow the order of the fields: log_ comes first because busy_ and fs_ are
  // built from it, and clock_ reads deps_, not the parameter that was moved from.
  CleanerImpl(pellix::logger::LoggerPtr logger, const Settings& settings, Deps deps)
      : log_(logger ? std::move(logger) : pellix::logger::Discard()),
        settings_(settings),
        deps_(std::move(deps)),
        clock_(deps_.clock ? deps_.clock : &pellix::clock::System()),
        busy_(log_, settings.window_size, settings.busy_threshold),
        fs_(events::fsevents::NewWatcher(log_)) {
    // Filled in before any task or scan can exist, so the rest of the class calls paths without
    // checking it.
    if (!deps_.paths) deps_.paths = [] { return tvpath::DefaultHelper(); };
    tasks_ = taskqueue::NewManager(
        {taskqueue::WithLogger(log_), taskqueue::WithConcurrency(settings.worker_concurrency),
         taskqueue::WithTaskQueue(taskqueue::NewPriorityQueue({taskqueue::WithCapacity(settings.queue_size)})),
         // A run's outcome is dealt with once its name is free again, so that a retry (or
         // a scan's enqueue) of the entry is not refused as a second task of that name.
         taskqueue::WithOnReleased([this](const taskqueue::TaskPtr& t) {
           if (auto d = std::dynamic_pointer_cast<DeleteTask>(t)) Finished(d->Name(), d->Path(), d->Outcome());
         })});
    if (settings.check_interval > Duration::zero()) {
      // Runs from construction on, not from Start. The callback holds a plain `this`, which is why
      // Stop ends the ticker before the fields are destroyed.
      evaluation_.Start({.name = "subvol cleaner busy state", .period = settings.check_interval, .logger = log_},
                        [this](const pellix::Context&) {
                          if (auto changed = busy_.Evaluate(clock_->Now())) OnBusyChange(*changed);
                        });
    } else {
      log_->Warn("subvolCleaner.checkInterval is not positive: the busy state is not evaluated");
    }
  }

  // Threads and callbacks use a plain `this`, so they must be finished before the fields go. After
  // an explicit Stop this call returns at once.
  ~CleanerImpl() override { Stop(); }

  bool IsBusy() const override { return busy_.IsBusy(); }

  pellix::Result<std::vector<std::string>> Items() const override {
    // Taken before retry_mu_ is locked, so the two lists are not one snapshot: a task that fails
    // for the last time in between appears in both, and the unique step below removes the double.
    const auto tasks = tasks_->GetTasks();
    std::vector<std::string> out;
    {
      std::lock_guard lock(retry_mu_);
      for (const auto& [name, _] : dead_letters_) out.emplace_back(LastElement(name));
    }
    for (const auto& t : tasks) out.push_back(t->Name());
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }

  pellix::Result<std::chrono::nanoseconds> OldestPendingDeletionAge() const override {
    std::vector<std::string> dirs;
    {
      // Only the folder names are copied under the lock; reading the disks can be slow and must
      // not hold up pools becoming ready or going away.
      std::lock_guard lock(mu_);
      for (const auto& [_, w] : watchers_) dirs.push_back(w->dir);
    }
    std::optional<std::chrono::system_clock::time_point> oldest;
    for (const auto& dir : dirs) {
      std::error_code ec;
      fs::directory_iterator it(dir, ec);
      // A pool without a `.deleted` folder has nothing pending. Any other failure to open a folder
      // fails the whole call, as the age could then be too low.
      if (ec == std::errc::no_such_file_or_directory) continue;
      if (ec) return pellix::Failf("read deleted dir {}: {}", dir, ec.message());
      for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return pellix::Failf("read deleted dir {}: {}", dir, ec.message());
        auto mtime = ModTime(it->path().string());
        // An entry deleted while the folder is being read has no time any more and is passed over.
        if (mtime && (!oldest || *mtime < *oldest)) oldest = mtime;
      }
    }
    if (!oldest) return std::chrono::nanoseconds::zero();
    // Entries changed 10 s and 300 s ago give 300 s. A file time ahead of the system clock would
    // give a negative age and is raised to zero.
    return std::max(std::chrono::nanoseconds::zero(),
                    std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now() - *oldest));
  }

  multipool::OnStoragePoolNotReadyFn OnStoragePoolNotReady() override {
    // The weak pointer lets the pools keep this callback without keeping the cleaner alive; once
    // the cleaner is gone the call does nothing. It needs an object owned by a shared_ptr, as
    // NewCleaner makes it.
    return [weak = weak_from_this()](const pellix::Context&, const multipool::StoragePoolNotReadyData& data) {
      if (auto self = weak.lock()) self->UnsetWatcher(data.id);
    };
  }

  multipool::OnStoragePoolReadyFn OnStoragePoolReady() override {
    return [weak = weak_from_this()](const pellix::Context&, const multipool::StoragePoolReadyData& data) {
      auto self = weak.lock();
      if (!self) return;
      const std::string svc = self->deps_.paths()->GetServicePathByStoragePoolID(data.id).String();
      if (auto st = self->SetupWatcher(data.id, svc); !st) {
        self->log_->Error("failed to setup watcher for storage pool {}: {}", data.id, st.error());
      } else {
        self->log_->Info("setup watcher for storage pool {} successfully", data.id);
      }
      // Scans even when the watcher could not be set up, so existing entries are still queued.
      // Coming after the watch is in place, the scan leaves no gap: an entry arriving in between
      // is seen by the scan, the watcher or both, and the queue refuses the second task.
      self->RestoreQueue(svc);
    };
  }

  void Routine() override {
    auto dirs = deps_.paths()->AllServicePaths();
    if (!dirs) {
      log_->Error("failed to get all service paths: {}", dirs.error());
      return;
    }
    std::set<std::string> present;
    for (const auto& dir : *dirs) present.insert(dir.String());
    const auto states = deps_.pool_states ? deps_.pool_states() : std::map<std::string, multipool::ProvisionState>{};
    for (const auto& [pool_id, state] : states) {
      if (state != multipool::ProvisionState::kProvisioned) continue;
      const std::string svc = deps_.paths()->GetServicePathByStoragePoolID(pool_id).String();
      // Scanned only if the pool is provisioned and its service directory is among those listed;
      // this avoids read errors for pools that are known but not there.
      if (present.contains(svc)) RestoreQueue(svc);
    }
  }

  void SetOnChangeHook(OnChangeHook hook) override { on_change_ = std::move(hook); }
  void SetOnCompleteHook(OnCompleteHook hook) override { on_complete_ = std::move(hook); }
  void SetResourceReleaseFn(ResourceReleaseFn fn) override { release_ = std::move(fn); }

  void Start() override {
    tasks_->Start();
    log_->Info("subvol cleaner started");
  }

  void Stop() override {
    // Only the first caller does the work. A second one returns immediately, possibly while the
    // first is still joining threads.
    if (stopped_.exchange(true)) return;
    std::map<std::string, std::unique_ptr<PoolWatcher>> watchers;
    {
      std::lock_guard lock(mu_);
      // Swapped out so that the joins below run without mu_. stopped_ is already set here, so a
      // SetupWatcher that gets the lock later sees it and adds no watcher.
      watchers.swap(watchers_);
    }
    watchers.clear();  // each closes and joins its task
    tasks_->Stop();
    // After the workers: a run stopped with them hands its outcome over first, and the
    // outcomes handed over are dealt with (a completion a hook waits for among them).
    finishing_.Wait();
    finishing_.Stop();
    evaluation_.Stop();
    fs_->Close();
    log_->Info("subvol cleaner stopped");
  }

  // Queues the entry at `path` (step of discovery); exposed to the tests through the
  // scans.
  pellix::Status Enqueue(const std::string& path) {
    const std::string name(LastElement(path));
    const auto priority = EntryPriority(name);
    if (!priority) return pellix::Fail(pellix::Error(kErrBadEntryName, fmt::format("{:?}", name)));
    const bool prioritized = *priority == kPriorityHigh;
    {
      // Must be released before Items is called further down: Items locks retry_mu_ too, and
      // std::mutex is not recursive.
      std::unique_lock lock(retry_mu_);
      if (auto it = dead_letters_.find(name); it != dead_letters_.end()) {
        if (clock_->Now() - it->second < kDeadLetterHold) {
          lock.unlock();
          log_->Warn("task {} is already in dead letter queue, skip", name);
          return pellix::Ok();
        }
        // The hour is over: dropping the count along with the parking time gives the entry its
        // full three retries again.
        dead_letters_.erase(it);
        retry_counts_.erase(name);
      }
    }
    auto placed = deps_.paths()->ParseServicePath(path);
    if (!placed) return pellix::Fail(pellix::Wrap(placed.error(), "parse service path"));
    // Only an entry directly inside `.deleted` is ever committed.
    if (placed->second != "/" + std::string(kDeletedDir) + "/" + name) {
      return pellix::Fail(pellix::Error(kErrBadEntryName, fmt::format("{:?} is not inside {}", path, kDeletedDir)));
    }
    const std::string root = placed->first.String();
    auto task = std::make_shared<DeleteTask>(DeleteTask::Params{.deps = &deps_,
                                                                .clock = clock_,
                                                                .reporter = &busy_,
                                                                .root_path = root,
                                                                .id = name,
                                                                .prioritized = prioritized,
                                                                .release = release_});
    // A refused task leaves here, so the hook and the log hear only of entries that were really
    // queued.
    PX_TRY(tasks_->AddTask(pellix::Context::Background(), task));
    // Called on whichever thread queued the entry: a pool's watch thread, a scanning caller or a
    // finishing worker. The hook must therefore bear calls from several threads at once.
    if (on_change_) {
      if (auto items = Items(); !items) {
        log_->Error("failed to get items: {}", items.error());
      } else {
        on_change_(name, *items);
      }
    }
    log_->Info("enqueue task {}", name);
    return pellix::Ok();
  }

 private:
  struct PoolWatcher {
    std::string dir;
    pellix::CancelFunc cancel;
    std::jthread thread;
    // WatchLoop looks only at its context, not at the jthread's stop token, so without the cancel
    // the join could wait forever.
    ~PoolWatcher() {
      cancel();
      if (thread.joinable()) thread.join();
    }
  };

  pellix::Status SetupWatcher(const std::string& pool_id, const std::string& svc) {
    {
      // An early check that saves the subscription; it does not settle the matter, since the lock
      // is given up before the slow steps.
      std::lock_guard lock(mu_);
      if (watchers_.contains(pool_id)) return pellix::Fail(pellix::Wrap(kErrSetupAlready, "new watcher"));
    }
    const std::string dir = svc + "/" + std::string(kDeletedDir);
    auto sub = Subscribe();
    if (!sub) return pellix::Fail(pellix::Wrap(pellix::Wrap(sub.error(), "new watcher"), "new watcher"));
    // Added before the thread starts, so changes are already being collected when this method
    // returns and the caller scans.
    if (auto wd = (*sub)->Add(dir); !wd) {
      return pellix::Fail(pellix::Wrap(pellix::Wrap(wd.error(), "add watch list"), "new watcher"));
    }
    std::lock_guard lock(mu_);
    // Stop sets stopped_ before it takes mu_. Either it swaps this watcher out with the others or
    // this check sees the flag; no thread is left running after Stop.
    if (stopped_) return pellix::Fail(pellix::Wrap(taskqueue::kManagerStopped, "new watcher"));
    // Checked again because another call for the same pool may have finished while mu_ was free.
    if (watchers_.contains(pool_id)) return pellix::Fail(pellix::Wrap(kErrSetupAlready, "new watcher"));
    auto w = std::make_unique<PoolWatcher>();
    w->dir = dir;
    auto [ctx, cancel] = pellix::WithCancel(pellix::Context::Background());
    w->cancel = cancel;
    // The thread owns copies of the context, paths and subscription, so the references WatchLoop
    // receives stay valid for its whole run.
    w->thread = std::jthread([this, ctx, dir, svc, s = std::shared_ptr(std::move(*sub))]() mutable {
      WatchLoop(ctx, std::move(s), dir, svc);
    });
    watchers_[pool_id] = std::move(w);
    return pellix::Ok();
  }

  // The watcher's descriptor may be starting (or restarting after a failure): wait a
  // little for it.
  pellix::Result<std::unique_ptr<events::fsevents::Subscription>> Subscribe(
      const pellix::Context& ctx = pellix::Context::Background()) {
    auto sub = fs_->Subscribe();
    // At most 60 waits of 50 ms, about 3 s; after that the last error goes to the caller. This is
    // why SetupWatcher calls it without holding mu_.
    for (int i = 0; !sub && i < 60 && !ctx.Done(); ++i) {
      (void)ctx.SleepFor(std::chrono::milliseconds(50));  // woken early only when ctx ends
      sub = fs_->Subscribe();
    }
    return sub;
  }

  void UnsetWatcher(const std::string& pool_id) {
    std::unique_ptr<PoolWatcher> w;
    {
      std::lock_guard lock(mu_);
      if (auto it = watchers_.find(pool_id); it != watchers_.end()) {
        // Moved out under the lock and destroyed after it, because the destructor joins a thread
        // that may be in the middle of an enqueue or a hook.
        w = std::move(it->second);
        watchers_.erase(it);
      }
    }
    w.reset();
    log_->Info("unset watcher for storage pool {} successfully", pool_id);
  }

  void WatchLoop(const pellix::Context& ctx, std::shared_ptr<events::fsevents::Subscription> sub, const std::string& dir,
                 const std::string& svc) {
    while (!ctx.Done()) {
      auto ev = sub->Recv(ctx);
      // A cancelled wait is not a watcher failure: leaving here keeps it out of the error log.
      if (ctx.Done()) break;
      if (!ev) {
        log_->Error("get watcher err: {}", ev.error());
        // A subscription that fell behind or lost its descriptor stays failed: watch
        // again and scan, so entries that arrived meanwhile are found.
        sub->Close();
        if (!ctx.SleepFor(std::chrono::milliseconds(200))) break;
        auto again = Subscribe(ctx);
        // The old, closed subscription stays in place, so its next error leads back to this branch
        // for another try.
        if (!again) continue;
        if (auto wd = (*again)->Add(dir); !wd) {
          log_->Error("get watcher err: {}", wd.error());
          if (!ctx.SleepFor(std::chrono::seconds(2))) break;
          continue;
        }
        sub = std::shared_ptr(std::move(*again));
        // After the new watch is in place, for the same reason as in OnStoragePoolReady: nothing
        // can slip between scan and watch.
        RestoreQueue(svc);
        continue;
      }
      if (ev->op != events::fsevents::Op::kChanged || ev->path == dir) continue;
      // Changes of an entry that is gone already (its commit ended) are not new entries.
      if (!ModTime(ev->path)) continue;
      if (auto st = Enqueue(ev->path); !st) {
        // Expected and not logged: one entry can raise several changes, and a scan may have queued
        // it first.
        if (!pellix::Is(st.error(), taskqueue::kTaskAlreadyExisted)) {
          log_->Error("handle event {} err: {}", ev->path, st.error());
        }
      } else {
        log_->Debug("handle event {} successfully", ev->path);
      }
    }
  }

  void RestoreQueue(const std::string& svc) {
    const std::string dir = svc + "/" + std::string(kDeletedDir);
    std::error_code ec;
    std::vector<std::string> names;
    fs::directory_iterator it(dir, ec);
    // The names are collected before any is queued, because workers may delete entries as soon as
    // they are queued and would change the folder under the iterator.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) names.push_back(it->path().filename().string());
    // A failure halfway drops the names read so far as well; the entries stay on disk for a later
    // scan.
    if (ec) {
      log_->Error("failed to read dir {}: {}", dir, ec.message());
      return;
    }
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      const std::string path = dir + "/" + name;
      if (auto st = Enqueue(path); !st && !pellix::Is(st.error(), taskqueue::kTaskAlreadyExisted)) {
        log_->Error("failed to enqueue {}: {}", path, st.error());
      }
    }
  }

  // A run's outcome is dealt with on the cleaner's own task group, once its task has left
  // the queue.
  void Finished(const std::string& name, const std::string& path, pellix::Status outcome) {
    // Handed over so that a slow hook does not hold up the thread that released the task. The name
    // and path are copied, as the task may be gone by the time Settle runs.
    auto st = finishing_.Go([this, name, path, outcome = std::move(outcome)](const pellix::Context& ctx) {
      Settle(ctx, name, path, outcome);
    });
    if (!st) log_->Error("task {} ended ({}) but its outcome is not dealt with: {}", name, outcome ? "ok" : "failed", st.error());
  }

  void Settle(const pellix::Context& ctx, const std::string& name, const std::string& path,
              const pellix::Status& outcome) {
    bool retry = false;
    if (!outcome) {
      log_->Error("execute task err: {}", outcome.error());
      // Once the group's context has ended the failure is neither counted nor retried.
      if (ctx.Done()) return;
      int count = 0;
      {
        std::lock_guard lock(retry_mu_);
        if (auto it = retry_counts_.find(name); it != retry_counts_.end()) count = it->second;
        // With a limit of 3, the first three failures read 0, 1 and 2, store 1, 2 and 3, and are
        // queued again; the fourth reads 3 and parks the entry. An entry thus gets four runs in
        // all.
        if (count >= kRetryLimit) dead_letters_[name] = clock_->Now();
        else retry_counts_[name] = count + 1;
      }
      if (count >= kRetryLimit) {
        log_->Info("task {} failed more than retry limit, put it into dead letter queue", name);
        return;
      }
      retry = true;
    } else {
      // Success wipes the history, so a later entry with the same name starts with no failures
      // counted.
      std::lock_guard lock(retry_mu_);
      dead_letters_.erase(name);
      retry_counts_.erase(name);
    }
    log_->Info("task {} is completed", name);
    if (on_change_) {
      if (auto items = Items(); !items) {
        log_->Error("failed to get items: {}", items.error());
      } else {
        // This run is over, so its name is taken out even if a scan has queued the entry again
        // meanwhile; a retry announces it anew through Enqueue.
        std::erase(*items, name);
        on_change_(name, *items);
      }
    }
    if (on_complete_) on_complete_(name, static_cast<bool>(outcome));
    // Queued again only once this run's end is told, so that the hooks never hear a retry
    // end before the failure that caused it.
    if (retry) (void)Enqueue(path);  // a refusal leaves the entry for the next scan
  }

  void OnBusyChange(bool busy) {
    if (busy) {
      log_->Info("cleaner is busy now");
    } else {
      log_->Info("cleaner is idle now");
    }
    if (deps_.notify_busy) deps_.notify_busy(busy);
  }

  const pellix::logger::LoggerPtr log_;
  const Settings settings_;
  // Not const, because the constructor fills in paths. Queued tasks point at this object, so it
  // must stay in place while they live.
  Deps deps_;
  // Not owned: a clock passed in by the caller must outlive the cleaner.
  pellix::clock::Clock* const clock_;
  BusyStateController busy_;
  std::unique_ptr<events::fsevents::Watcher> fs_;
  std::unique_ptr<taskqueue::Manager> tasks_;

  // The hooks and release_ are read without a lock, which is why they have to be set before any
  // thread can use them.
  OnChangeHook on_change_;
  OnCompleteHook on_complete_;
  ResourceReleaseFn release_;

  mutable std::mutex mu_;  // watchers_
  std::map<std::string, std::unique_ptr<PoolWatcher>> watchers_;

  mutable std::mutex retry_mu_;  // retry_counts_, dead_letters_
  // Failures per entry name since its last success or parking period, from 1 to kRetryLimit; no
  // element means none.
  std::map<std::string, int> retry_counts_;
  // When each entry was parked. An expired element stays, and is still listed by Items, until
  // Enqueue meets the name again.
  std::map<std::string, TimePoint> dead_letters_;

  // Outcomes of finished runs: retries, parking and the hooks. Each running task hands
  // over one, so a few workers keep up; the queue absorbs slow hooks.
  pellix::executor::Pool finish_pool_{{.name = "subvol-finish", .workers = 2, .max_queued = 65536}};
  // Declared after its pool, so it is destroyed before the pool it runs on.
  pellix::executor::TaskGroup finishing_{finish_pool_};

  std::atomic<bool> stopped_{false};
  // The busy state, looked at every check interval on the shared timer; last: stopped first.
  pellix::executor::Ticker evaluation_;
};

}  // namespace

pellix::Result<std::shared_ptr<Cleaner>> NewCleaner(pellix::logger::LoggerPtr logger, const Settings& settings,
                                                    Deps deps) {
  if (!deps.commit) return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, "subvol cleaner needs a committer"));
  PX_TRY(deps.Check());
  // make_shared rather than a plain object: the pool callbacks rely on weak_from_this, which gives
  // an empty pointer without a shared owner.
  return std::shared_ptr<Cleaner>(std::make_shared<CleanerImpl>(std::move(logger), settings, std::move(deps)));
}

}  // namespace tavix::subvol
