// Bounded worker pools for short tasks, and task groups that an owner cancels and joins.
//
// A Pool is sized once: it never runs more than `workers` tasks at once (its threads are
// started as work arrives, up to that number, and end after `idle_timeout` without work)
// and never holds more than `max_queued` tasks waiting; a full pool refuses new work with
// kPoolFull instead of growing. Pools
// are named after what runs on them ("cron", "events", ...). Shared(name) gives the
// process's pool of that name; a component that wants its own bound builds a Pool.
//
// Work is submitted through a TaskGroup, which belongs to one owner. Every task of a
// group receives the group's context; the owner's Stop cancels that context (running
// tasks see ctx.Done(), tasks still queued are dropped) and waits for its tasks:
//
//   class Scheduler {
//     pellix::executor::TaskGroup jobs_{pellix::executor::Shared("cron")};
//     void Fire(Job job) {
//       if (auto st = jobs_.Go([job](const pellix::Context& ctx) { job.fn(ctx); }); !st)
//         log_->Warn("job {} not run: {}", job.name, st.error());
//     }
//     void Stop() { jobs_.Stop(); }  // cancels and joins; no task of ours runs afterwards
//   };
//
// Tasks must not throw (the pool catches and logs what escapes) and must not Wait on
// their own group. Everything here is safe to call from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "pellix/context.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"

namespace pellix::executor {

// The pool's queue is full: the caller sheds the work (an HTTP handler answers 503).
inline constexpr Sentinel kPoolFull{"executor queue full"};
// The pool or the task group has been stopped and takes no more work.
inline constexpr Sentinel kStopped{"executor stopped"};

using Task = std::move_only_function<void(const Context&)>;

// Required: none (tuning values, each with its default).
struct PoolOptions {
  std::string name = "pool";    // names the worker threads and log lines
  std::size_t workers = 4;      // most tasks running at once (at least 1)
  std::size_t max_queued = 1024;  // most tasks waiting for a worker
  // A worker with nothing to do this long ends (an idle pool holds no thread); zero keeps
  // every worker once started.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(2)};
  logger::LoggerPtr logger;     // where escaped exceptions are logged; discarded when null
};

class Pool {
 public:
  explicit Pool(PoolOptions opts);
  // Stop().
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Drops the queued tasks, waits for the running ones and ends the workers. Groups
  // still holding the pool get kStopped from Go afterwards.
  void Stop();

  const std::string& name() const;
  std::size_t workers() const;  // the size the pool was built with
  std::size_t Running() const;  // tasks running now
  std::size_t Queued() const;   // tasks waiting for a worker
  std::size_t Threads() const;  // worker threads alive (never above workers())

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
  friend class TaskGroup;
};

// The process's pool named `name`, built on first use with the options given to
// Configure beforehand, or else with defaults (4 workers, 1024 queued). Never destroyed.
Pool& Shared(std::string_view name);
// Sets the options of a shared pool before its first use; false when it exists already.
bool Configure(PoolOptions opts);

class TaskGroup {
 public:
  // Tasks run on pool with a context derived from parent (so cancelling parent cancels
  // them too). The pool must outlive the group's tasks (Stop joins them).
  explicit TaskGroup(Pool& pool, const Context& parent = Context::Background());
  // Stop().
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Queues task; kPoolFull when the pool has no room, kStopped after Cancel or Stop.
  [[nodiscard]] Status Go(Task task);
  // Cancels the group's context and drops its queued tasks; Go refuses from now on.
  void Cancel();
  // Waits until every task given to Go has finished or been dropped.
  void Wait();
  // Cancel, then Wait: after it returns no task of the group runs.
  void Stop();

  // The context the group's tasks receive.
  const Context& context() const;
  // Tasks given to Go and not yet finished or dropped.
  std::size_t Pending() const;

  struct State;

 private:
  std::shared_ptr<Pool::Impl> pool_;
  std::shared_ptr<State> state_;
};

}  // namespace pellix::executor
