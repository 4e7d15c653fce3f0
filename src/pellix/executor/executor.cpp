#include "pellix/executor/executor.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "pellix/thread/joiner.h"

namespace pellix::executor {

struct TaskGroup::State {
  Context ctx = Context::Background();
  CancelFunc cancel;
  std::mutex mu;  // guards pending; taken after the pool's mutex, never before it
  std::condition_variable cv;
  std::size_t pending = 0;
  bool cancelled = false;  // guarded by the pool's mutex

  void Finished(std::size_t n) {
    std::lock_guard lock(mu);
    pending -= n;
    if (pending == 0) cv.notify_all();
  }
};

namespace {

struct Item {
  std::shared_ptr<TaskGroup::State> group;
  Task task;
};

// Drops items outside every lock: a task's captures may do anything when destroyed.
void Drop(std::vector<Item>& items) {
  for (auto& item : items) {
    item.task = nullptr;
    item.group->Finished(1);
  }
  items.clear();
}

}  // namespace

namespace {
// The pool whose worker this thread was, once it is ending.
thread_local const Pool::Impl* tl_ending = nullptr;
}  // namespace

struct Pool::Impl {
  PoolOptions opts;
  mutable std::mutex mu;  // guards everything below and every group's `cancelled`
  std::deque<Item> queue;
  std::vector<std::thread> threads;  // the live workers
  // Workers that ended for want of work, to be joined: by the next worker to end or to
  // start, or by the stop. An ended thread not joined keeps its stack's top pages and its
  // thread-local storage, so they never pile up after a load.
  std::vector<std::thread> retired;
  // The workers waiting for a task, the one that began waiting last at the back: a task
  // wakes that one, so that under a trickle of work the same worker takes every task and
  // the others reach their idle time-out. Woken in turns, every worker of a pool that
  // once ran several tasks at once would be kept alive by work that one could do.
  struct Waiter {
    std::condition_variable cv;
    bool woken = false;
  };
  std::vector<Waiter*> waiters;
  // Tasks running; counted in under the lock, out without it (one lock a task the less
  // for a worker, whose lock every submitting thread waits for).
  std::atomic<std::size_t> running{0};
  bool stopped = false;

  Status Submit(const std::shared_ptr<TaskGroup::State>& group, Task task) {
    thread::Joiner ended;  // workers that ended on their own, joined once the lock is left
    std::unique_lock lock(mu);
    if (stopped) return Fail(Error(kStopped, fmt::format("pool {}: stopped", opts.name)));
    if (group->cancelled) return Fail(Error(kStopped, fmt::format("pool {}: task group stopped", opts.name)));
    if (queue.size() >= opts.max_queued) {
      return Fail(Error(kPoolFull, fmt::format("pool {}: {} tasks queued", opts.name, queue.size())));
    }
    if (waiters.empty() && threads.size() < opts.workers) {
      // Not from a worker of this pool that is ending (its thread-local destructors
      // submitting work): the workers that ended after it may be joining it.
      if (tl_ending != this) ended.threads.swap(retired);
      try {
        threads.emplace_back([this] { Work(); });
        auto label = fmt::format("{:.10}-{}", opts.name, threads.size());
        ::pthread_setname_np(threads.back().native_handle(), label.c_str());
      } catch (const std::system_error& e) {
        // The workers already started take the task; with none the pool cannot run it.
        if (threads.empty()) return Fail(Error(fmt::format("pool {}: start worker: {}", opts.name, e.what())));
      }
    }
    {
      std::lock_guard glock(group->mu);
      ++group->pending;
    }
    queue.push_back(Item{group, std::move(task)});
    if (!waiters.empty()) {
      Waiter* w = waiters.back();
      waiters.pop_back();
      w->woken = true;
      w->cv.notify_one();
    }
    return Ok();
  }

  void Cancel(const std::shared_ptr<TaskGroup::State>& group) {
    std::vector<Item> dropped;
    {
      std::lock_guard lock(mu);
      group->cancelled = true;
      for (auto it = queue.begin(); it != queue.end();) {
        if (it->group == group) {
          dropped.push_back(std::move(*it));
          it = queue.erase(it);
        } else {
          ++it;
        }
      }
    }
    group->cancel();
    Drop(dropped);
  }

  void Stop() {
    std::vector<Item> dropped;
    std::vector<std::thread> workers;
    {
      std::lock_guard lock(mu);
      stopped = true;
      for (auto& item : queue) dropped.push_back(std::move(item));
      queue.clear();
      workers.swap(threads);
      for (auto& t : retired) workers.push_back(std::move(t));
      retired.clear();
      for (Waiter* w : waiters) w->cv.notify_one();
      waiters.clear();
    }
    Drop(dropped);
    for (auto& t : workers) t.join();
  }

  void Work() {
    thread::Joiner earlier;  // workers that ended before this one did, joined once the lock is left
    std::unique_lock lock(mu);
    Waiter me;
    for (;;) {
      if (queue.empty() && !stopped) {
        // Each task queued wakes one waiter (or starts a worker): a worker finds the queue
        // empty only when every task has a worker.
        me.woken = false;
        waiters.push_back(&me);
        const auto ready = [&] { return stopped || me.woken; };
        if (opts.idle_timeout.count() > 0) {
          if (!me.cv.wait_for(lock, opts.idle_timeout, ready)) {
            // No work for a while: this worker ends, and a new one starts when work comes.
            std::erase(waiters, &me);
            earlier.threads.swap(retired);
            tl_ending = this;
            const auto id = std::this_thread::get_id();
            for (auto it = threads.begin(); it != threads.end(); ++it) {
              if (it->get_id() != id) continue;
              retired.push_back(std::move(*it));
              threads.erase(it);
              break;
            }
            return;
          }
        } else {
          me.cv.wait(lock, ready);
        }
      }
      if (stopped) return;
      if (queue.empty()) continue;  // a busy worker took the task first
      Item item = std::move(queue.front());
      queue.pop_front();
      running.fetch_add(1, std::memory_order_relaxed);
      lock.unlock();
      Run(item);
      item.task = nullptr;
      // Counted out of Running() before the group's Wait can return.
      running.fetch_sub(1, std::memory_order_release);
      item.group->Finished(1);
      item.group.reset();
      lock.lock();
    }
  }

  void Run(Item& item) {
    try {
      item.task(item.group->ctx);
    } catch (const std::exception& e) {
      opts.logger->Error("task on pool {} failed: {}", opts.name, e.what());
    } catch (...) {
      opts.logger->Error("task on pool {} failed: unknown exception", opts.name);
    }
  }
};

Pool::Pool(PoolOptions opts) : impl_(std::make_shared<Impl>()) {
  if (opts.workers == 0) opts.workers = 1;
  if (!opts.logger) opts.logger = logger::Discard();
  impl_->opts = std::move(opts);
}

Pool::~Pool() { Stop(); }

void Pool::Stop() { impl_->Stop(); }

const std::string& Pool::name() const { return impl_->opts.name; }
std::size_t Pool::workers() const { return impl_->opts.workers; }

std::size_t Pool::Running() const { return impl_->running.load(std::memory_order_acquire); }

std::size_t Pool::Queued() const {
  std::lock_guard lock(impl_->mu);
  return impl_->queue.size();
}

std::size_t Pool::Threads() const {
  std::lock_guard lock(impl_->mu);
  return impl_->threads.size();
}

namespace {

struct Registry {
  std::mutex mu;
  std::map<std::string, std::unique_ptr<Pool>, std::less<>> pools;
  std::map<std::string, PoolOptions, std::less<>> options;
};

Registry& Pools() {
  static auto* registry = new Registry;  // never destroyed: tasks may run during exit
  return *registry;
}

}  // namespace

Pool& Shared(std::string_view name) {
  Registry& r = Pools();
  std::lock_guard lock(r.mu);
  if (auto it = r.pools.find(name); it != r.pools.end()) return *it->second;
  PoolOptions opts;
  if (auto it = r.options.find(name); it != r.options.end()) opts = it->second;
  opts.name = std::string(name);
  auto [it, _] = r.pools.emplace(std::string(name), std::make_unique<Pool>(std::move(opts)));
  return *it->second;
}

bool Configure(PoolOptions opts) {
  Registry& r = Pools();
  std::lock_guard lock(r.mu);
  if (r.pools.contains(opts.name)) return false;
  auto name = opts.name;
  r.options[name] = std::move(opts);
  return true;
}

TaskGroup::TaskGroup(Pool& pool, const Context& parent) : pool_(pool.impl_), state_(std::make_shared<State>()) {
  auto [ctx, cancel] = WithCancel(parent);
  state_->ctx = std::move(ctx);
  state_->cancel = cancel;
}

TaskGroup::~TaskGroup() { Stop(); }

Status TaskGroup::Go(Task task) { return pool_->Submit(state_, std::move(task)); }

void TaskGroup::Cancel() { pool_->Cancel(state_); }

void TaskGroup::Wait() {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [this] { return state_->pending == 0; });
}

void TaskGroup::Stop() {
  Cancel();
  Wait();
}

const Context& TaskGroup::context() const { return state_->ctx; }

std::size_t TaskGroup::Pending() const {
  std::lock_guard lock(state_->mu);
  return state_->pending;
}

}  // namespace pellix::executor
