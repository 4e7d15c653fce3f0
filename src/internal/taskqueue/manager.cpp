/*
 * Runs queued tasks on worker threads whose number grows with the load. AddTask registers a task
 * by name and puts it in the queue; a worker dequeues it, runs it, removes the name and then
 * reports the task as released. One mutex guards the name table, the flags and the worker list,
 * while the queue is called as a separate object. Freeze holds the name table still until
 * Unfreeze, and running tasks go on meanwhile. Stop is final: a stopped manager takes no tasks and
 * can't be started again.
 */
#include <algorithm>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>

#include "internal/taskqueue/taskqueue.h"

namespace tavix::taskqueue {
namespace {

class ManagerImpl final : public Manager {
 public:
  explicit ManagerImpl(ManagerOptions o)
      : logger_(std::move(o.logger)),
        worker_num_(o.concurrency),
        queue_(std::move(o.queue)),
        released_(std::move(o.released)) {
    std::tie(ctx_, cancel_) = pellix::WithCancel(pellix::Context::Background());
  }
  ~ManagerImpl() override { Stop(); }

  pellix::Status AddTask(const pellix::Context& ctx, TaskPtr task) override {
    const std::string name = task->Name();
    logger_->Debug("add task {}", name);
    {
      std::unique_lock lock(mu_);
      thawed_.wait(lock, [&] { return !frozen_; });
      if (stopped_) return pellix::Fail(kManagerStopped);
      // The name is registered before the task is queued: a fast worker could otherwise finish and
      // erase it before it was added, leaving a stale name that blocks later tasks. A name is free
      // again once its task has run.
      if (!tasks_.emplace(name, task).second) return pellix::Fail(kTaskAlreadyExisted);
    }
    if (auto st = queue_->Enqueue(ctx, std::move(task)); !st) {
      std::unique_lock lock(mu_);
      // Undoing the registration also changes the table, so it has to wait for a thaw.
      thawed_.wait(lock, [&] { return !frozen_; });
      tasks_.erase(name);
      return st;
    }
    std::lock_guard lock(mu_);
    // A task that finds every worker busy gets one more, up to the concurrency.
    if (started_ && tasks_.size() > workers_.size()) GrowLocked();
    return pellix::Ok();
  }

  std::set<std::string> Freeze() override {
    std::unique_lock lock(mu_);
    // A second Freeze waits until the first is lifted; freezes don't nest.
    thawed_.wait(lock, [&] { return !frozen_; });
    frozen_ = true;
    std::set<std::string> names;
    for (const auto& [name, task] : tasks_) names.insert(name);
    return names;
  }

  void Unfreeze() override {
    {
      std::lock_guard lock(mu_);
      frozen_ = false;
    }
    thawed_.notify_all();
  }

  std::vector<TaskPtr> GetTasks() override {
    std::unique_lock lock(mu_);
    thawed_.wait(lock, [&] { return !frozen_; });
    std::vector<TaskPtr> out;
    out.reserve(tasks_.size());
    for (const auto& [name, task] : tasks_) out.push_back(task);
    return out;
  }

  // Workers start as tasks come (those already queued get theirs now), up to the
  // concurrency: a manager with nothing to do holds no thread.
  void Start() override {
    std::lock_guard lock(mu_);
    if (stopped_ || started_) return;
    started_ = true;
    // A queue handed in through WithTaskQueue may already hold tasks that never went through
    // AddTask, so the larger count is used. With 5 queued, 2 registered and a concurrency of 3,
    // three workers start.
    const auto queued = std::max<std::int64_t>(queue_->Cnt(), static_cast<std::int64_t>(tasks_.size()));
    while (static_cast<std::int64_t>(workers_.size()) < queued && GrowLocked()) {
    }
  }

  void Stop() override {
    std::vector<std::jthread> workers;
    {
      // Once AddTask is refused, every worker has been asked to stop.
      std::lock_guard lock(mu_);
      stopped_ = true;
      for (auto& w : workers_) w.request_stop();
      // Taking the threads out of workers_ means a later Stop, such as the destructor's, finds
      // nothing left to join.
      workers.swap(workers_);
    }
    // Running tasks see their context cancelled; one that ignores it holds up the join.
    cancel_();
    // Leaving scope joins them, outside the lock that finishing workers take.
  }

 private:
  // Under mu_: one more worker unless the concurrency is reached.
  bool GrowLocked() {
    // Workers leave the list only at Stop, so its size is an unused index for the next one.
    const auto i = static_cast<std::int64_t>(workers_.size());
    if (stopped_ || i >= worker_num_) return false;
    workers_.emplace_back([this, i](std::stop_token stop) { Work(stop, i); });
    return true;
  }

  void Work(std::stop_token stop, std::int64_t i) {
    logger_->Debug("worker {} start", i);
    while (!stop.stop_requested()) {
      try {
        auto task = queue_->Dequeue(stop);
        if (!task) {
          // A failed dequeue after a stop request is the normal way out and isn't logged.
          if (!stop.stop_requested()) logger_->Error("worker {}: dequeue err: {}", i, task.error());
          continue;
        }
        const std::string name = (*task)->Name();
        Run(i, **task, name);
        {
          std::unique_lock lock(mu_);
          // While frozen the name stays registered; a stop request ends the wait.
          if (!thawed_.wait(lock, stop, [&] { return !frozen_; })) return;
          tasks_.erase(name);
        }
        // Called without mu_ and after the name is gone, so the callback can add a task of the
        // same name.
        if (released_) released_(*task);
      } catch (const std::exception& e) {
        logger_->Error("worker {}: {}", i, e.what());
      } catch (...) {
        logger_->Error("worker {}: unknown exception", i);
      }
    }
  }

  void Run(std::int64_t i, Task& task, const std::string& name) {
    // Exceptions are caught here and not just in Work, so a task that throws still goes on to have
    // its name erased and be released.
    try {
      if (auto st = task.Run(ctx_); !st) logger_->Error("worker {}: task {} err: {}", i, name, st.error());
    } catch (const std::exception& e) {
      logger_->Error("worker {}: task {} err: {}", i, name, e.what());
    } catch (...) {
      logger_->Error("worker {}: task {} err: unknown exception", i, name);
    }
  }

  const pellix::logger::LoggerPtr logger_;
  const std::int64_t worker_num_;
  const std::shared_ptr<Queue> queue_;
  const ReleasedFn released_;
  pellix::Context ctx_ = pellix::Context::Background();  // the tasks' context, cancelled by Stop
  pellix::CancelFunc cancel_;

  std::mutex mu_;
  std::condition_variable_any thawed_;
  bool frozen_ = false;
  bool stopped_ = false;
  bool started_ = false;
  std::map<std::string, TaskPtr> tasks_;  // every task waiting or running, by name
  std::vector<std::jthread> workers_;
};

}  // namespace

ManagerOption WithLogger(pellix::logger::LoggerPtr logger) {
  return [logger = std::move(logger)](ManagerOptions& o) {
    if (logger) o.logger = logger;
  };
}

ManagerOption WithConcurrency(std::int64_t n) {
  return [n](ManagerOptions& o) {
    if (n > 0) o.concurrency = n;
  };
}

ManagerOption WithTaskQueue(std::shared_ptr<Queue> queue) {
  return [queue = std::move(queue)](ManagerOptions& o) {
    if (queue) o.queue = queue;
  };
}

ManagerOption WithOnReleased(ReleasedFn fn) {
  // Unlike the options above, this one has no guard: an empty function clears an earlier callback.
  return [fn = std::move(fn)](ManagerOptions& o) { o.released = fn; };
}

std::unique_ptr<Manager> NewManager(const std::vector<ManagerOption>& options) {
  ManagerOptions o;
  // Options apply in order, so a later one overrides an earlier one; the logger and queue defaults
  // are made only if still unset.
  for (const auto& apply : options) apply(o);
  if (!o.logger) o.logger = pellix::logger::NewWithWriter(pellix::logger::Level::kInfo, pellix::logger::StdoutWriter());
  if (!o.queue) o.queue = New();
  return std::make_unique<ManagerImpl>(std::move(o));
}

}  // namespace tavix::taskqueue
