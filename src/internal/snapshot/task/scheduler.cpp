/*
 * Maps a task type to a pool of per-key executors and runs the task either on the caller's thread
 * or in the shared background group. Execute asks the pool for the key's executor, which accepts a
 * single Run in its life; a key counts as busy for as long as its executor stays in the pool's
 * map. When the task ends or releases its key, Finish removes that entry, so the next task gets a
 * new executor. Types without a pool run directly and take no key.
 */
#include "internal/snapshot/task/scheduler.h"

#include <utility>

#include "internal/snapshot/errors/errors.h"

namespace tavix::snapshot::task {

SchedulerConfig SchedulerConfig::ForFileSystem(std::string_view fs_type) {
  // The comparison is exact: "ZFS" makes restores asynchronous and globally exclusive, while "zfs"
  // or "Btrfs" gives restores that run on the caller's thread, one per key.
  const bool zfs = fs_type == "ZFS";
  return SchedulerConfig{
      .snapshot_take = {.async_run = true, .global_exclusive = false},
      .snapshot_restore = {.async_run = zfs, .global_exclusive = zfs},
      .snapshot_setting_upsert = {.async_run = false, .global_exclusive = false},
  };
}

namespace {

// Runs one task in its life and then leaves its pool.
class Executor {
 public:
  virtual ~Executor() = default;
  [[nodiscard]] virtual TaskPtr RunningTask() const = 0;
  [[nodiscard]] virtual pellix::Status Run(TaskPtr task) = 0;
};

class StraightforwardExecutor final : public Executor {
 public:
  TaskPtr RunningTask() const override {
    std::lock_guard lock(mu_);
    return task_;
  }
  pellix::Status Run(TaskPtr task) override {
    {
      std::lock_guard lock(mu_);
      task_ = task;
    }
    auto st = task->Run();
    std::lock_guard lock(mu_);
    task_.reset();
    return st;
  }

 private:
  mutable std::mutex mu_;
  TaskPtr task_;
};

}  // namespace

class ExclusiveExecutor final : public Executor, public std::enable_shared_from_this<ExclusiveExecutor> {
 public:
  ExclusiveExecutor(bool async, pellix::executor::TaskGroup* background, std::function<void()> free)
      : async_(async), background_(background), free_(std::move(free)) {}

  TaskPtr RunningTask() const override {
    std::lock_guard lock(mu_);
    return task_;
  }

  pellix::Status Run(TaskPtr task) override {
    bool expected = false;
    // occupied_ is not set back, so two callers that were handed the same executor cannot both
    // run: one exchange succeeds, the other gets kErrConcurrent.
    if (!occupied_.compare_exchange_strong(expected, true)) return pellix::Fail(errors::kErrConcurrent);
    {
      std::lock_guard lock(mu_);
      task_ = task;
    }
    // The task keeps this function after it has ended, so it holds the executor weakly; a strong
    // reference would tie the two objects into a cycle until Finish.
    task->release_ = [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->Finish();
    };
    if (async_) {
      auto self = shared_from_this();
      auto st = background_->Go([self, task](const pellix::Context&) {
        (void)task->Run();
        self->Finish();
      });
      if (!st) {
        // Not started: the task never runs, and the key is free again.
        Finish();
        return st;
      }
      return pellix::Ok();
    }
    // Destroyed after task->Run() has produced the return value, so the key is free before the
    // caller sees the result, also when Run throws.
    struct Finisher {
      ExclusiveExecutor* e;
      ~Finisher() { e->Finish(); }
    } finisher{this};
    return task->Run();
  }

 private:
  // Once, by the task itself (Task::ReleaseKey) or after it ran.
  void Finish() {
    // A task that called ReleaseKey comes here again after Run. By then "d1" may belong to a new
    // executor, and a second free_() would erase that one's entry and let a third task in.
    if (finished_.exchange(true)) return;
    {
      std::lock_guard lock(mu_);
      task_.reset();
    }
    free_();
  }

  const bool async_;
  pellix::executor::TaskGroup* background_;
  std::function<void()> free_;
  mutable std::mutex mu_;
  TaskPtr task_;
  std::atomic<bool> occupied_{false};
  std::atomic<bool> finished_{false};
};

class ExclusiveExecutorPool {
 public:
  ExclusiveExecutorPool(RunConfig config, pellix::executor::TaskGroup* background)
      : config_(config), background_(background) {}

  pellix::Result<std::shared_ptr<ExclusiveExecutor>> ExecutorFor(const std::string& key) {
    std::lock_guard lock(mu_);
    // Checked before the lookup, so in a globally exclusive pool even the owner's own key is
    // refused: while "d1" is held, both "d1" and "d2" fail here.
    if (config_.global_exclusive && !executors_.empty()) return pellix::Fail(errors::kErrConcurrent);
    auto it = executors_.find(key);
    if (it != executors_.end()) return it->second;
    // The executor calls back into this pool, so the pool must outlive it. Free erases the map's
    // reference while free_ is still running; the references held by Execute, the background
    // closure or the release function keep the executor alive meanwhile.
    auto e = std::make_shared<ExclusiveExecutor>(config_.async_run, background_, [this, key] { Free(key); });
    executors_.emplace(key, e);
    return e;
  }

  pellix::Result<std::pair<std::string, std::shared_ptr<ExclusiveExecutor>>> GlobalExclusiveOwner() const {
    if (!config_.global_exclusive) return pellix::Fail(kErrGlobalExclusiveNotEnabled);
    std::lock_guard lock(mu_);
    if (executors_.empty()) return pellix::Fail(pellix::Wrap(errors::kErrNotFound, "owner"));
    // ExecutorFor adds to such a pool only when it is empty, so the first entry is the sole owner.
    const auto& [key, e] = *executors_.begin();
    return std::make_pair(key, e);
  }

 private:
  void Free(const std::string& key) {
    std::lock_guard lock(mu_);
    executors_.erase(key);
  }

  const RunConfig config_;
  pellix::executor::TaskGroup* background_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<ExclusiveExecutor>> executors_;
};

Scheduler::Scheduler(SchedulerConfig config)
    : config_(config),
      workers_(std::make_unique<pellix::executor::Pool>(
          pellix::executor::PoolOptions{.name = "snapshot-tasks", .workers = 16, .max_queued = 4096})),
      background_(std::make_unique<pellix::executor::TaskGroup>(*workers_)),
      take_(std::make_unique<ExclusiveExecutorPool>(config.snapshot_take, background_.get())),
      restore_(std::make_unique<ExclusiveExecutorPool>(config.snapshot_restore, background_.get())),
      setting_upsert_(std::make_unique<ExclusiveExecutorPool>(config.snapshot_setting_upsert, background_.get())) {}

Scheduler::~Scheduler() { Stop(); }

void Scheduler::Stop() {
  // Running snapshot operations finish: a take half done is worse than a late stop.
  stopped_ = true;
  background_->Wait();
}

ExclusiveExecutorPool* Scheduler::PoolFor(TaskType type) const {
  switch (type) {
    case TaskType::kSnapshotTake:
      return take_.get();
    case TaskType::kSnapshotRestore:
      return restore_.get();
    case TaskType::kSnapshotSettingUpsert:
      return setting_upsert_.get();
    default:
      return nullptr;
  }
}

pellix::Status Scheduler::Execute(const std::string& key, TaskPtr task) {
  if (!task) return pellix::Fail(pellix::Error(pellix::Kind::kInternal, "no snapshot task"));
  if (auto* pool = PoolFor(task->Type())) {
    if (stopped_ && pool == take_.get()) return pellix::Fail(pellix::executor::kStopped);
    PX_ASSIGN_OR_RETURN(auto e, pool->ExecutorFor(key));
    return e->Run(std::move(task));
  }
  StraightforwardExecutor e;
  return e.Run(std::move(task));
}

pellix::Result<OwnerTask> Scheduler::GetGlobalExclusiveOwnerTask(TaskType type) const {
  auto* pool = PoolFor(type);
  // A type without a pool gives the same error as a pool that is not globally exclusive; an idle
  // exclusive pool gives kErrNotFound instead.
  if (pool == nullptr) return pellix::Fail(kErrGlobalExclusiveNotEnabled);
  PX_ASSIGN_OR_RETURN(auto owner, pool->GlobalExclusiveOwner());
  return OwnerTask{owner.first, owner.second->RunningTask()};
}

}  // namespace tavix::snapshot::task
