// Named background tasks on a fixed pool of workers fed from a bounded queue, with at
// most one task of a given name waiting or running at any time.
//
//   auto tasks = taskqueue::NewManager({taskqueue::WithLogger(log), taskqueue::WithConcurrency(4),
//                                       taskqueue::WithTaskQueue(taskqueue::New({taskqueue::WithCapacity(256)}))});
//   tasks->Start();
//   if (auto st = tasks->AddTask(ctx, job); !st && pellix::Is(st.error(), taskqueue::kTaskAlreadyExisted)) ...
//
// A full queue refuses a task at once (kQueueAtCapacity); the caller never waits for
// room. The owner stops the workers with Stop (or by destroying the manager): the context
// the running tasks received is cancelled and they are waited for; tasks still waiting
// are not run.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "pellix/context.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"

namespace tavix::taskqueue {

inline constexpr pellix::Sentinel kTaskAlreadyExisted{"task already existed"};
inline constexpr pellix::Sentinel kQueueAtCapacity{"queue is at capacity"};
inline constexpr pellix::Sentinel kManagerStopped{"task manager stopped"};

// What a task produced, read by the task's owner; the manager never reads it.
class Result {
 public:
  virtual ~Result() = default;
  virtual const std::any& Body() const = 0;
  virtual const pellix::Status& Error() const = 0;
};
using ResultPtr = std::shared_ptr<const Result>;

ResultPtr NewResult(std::any body, pellix::Status err);

class Task {
 public:
  virtual ~Task() = default;
  // The task's identity in the manager.
  virtual std::string Name() const = 0;
  virtual ResultPtr Result() const = 0;
  // Does the work; called once, on a worker, with no lock of the manager held. The
  // context ends when the manager stops: a long task watches it and returns early.
  virtual pellix::Status Run(const pellix::Context& ctx) = 0;
};
using TaskPtr = std::shared_ptr<Task>;

// A task for a priority queue: a larger priority is served first.
class PriorityTask : public Task {
 public:
  virtual int Priority() const = 0;
};

// A task with a priority given from outside.
std::shared_ptr<PriorityTask> NewTaskWithPriority(TaskPtr task, int priority);

class Queue {
 public:
  virtual ~Queue() = default;
  virtual std::int64_t Capacity() const = 0;
  // Tasks waiting in the queue, not counting running ones.
  virtual std::int64_t Cnt() const = 0;
  // Waits for the next task; kCanceled when `stop` is requested first.
  [[nodiscard]] virtual pellix::Result<TaskPtr> Dequeue(std::stop_token stop) = 0;
  // Adds a task without waiting: the context's error when it is done, kQueueAtCapacity
  // when the queue is full.
  [[nodiscard]] virtual pellix::Status Enqueue(const pellix::Context& ctx, TaskPtr task) = 0;
};

// Required: none (tuning values, each with its default).
struct QueueOptions {
  std::int64_t capacity = 10;
};
using QueueOption = std::function<void(QueueOptions&)>;

// Sets the capacity when n is above 0; otherwise the default stays.
QueueOption WithCapacity(std::int64_t n);

// A first-in first-out queue.
std::shared_ptr<Queue> New(const std::vector<QueueOption>& options = {});
// A queue serving the largest priority first (a task that is no PriorityTask counts as
// priority 0); tasks of equal priority leave in the order they came.
std::shared_ptr<Queue> NewPriorityQueue(const std::vector<QueueOption>& options = {});

class Manager {
 public:
  virtual ~Manager() = default;
  // Registers the task under its name and queues it. kTaskAlreadyExisted when a task of
  // that name is waiting or running; on a queue error the name is released again.
  [[nodiscard]] virtual pellix::Status AddTask(const pellix::Context& ctx, TaskPtr task) = 0;
  // Holds the registry still and returns the names of every task waiting or running.
  // Until Unfreeze, AddTask and GetTasks wait, and a worker that finishes a task waits
  // before it releases the name or takes another task. The freezing thread must call
  // Unfreeze exactly once and no other operation of the manager in between.
  virtual std::set<std::string> Freeze() = 0;
  // Every task waiting or running, in no particular order.
  virtual std::vector<TaskPtr> GetTasks() = 0;
  // Starts the workers; each call starts another set.
  virtual void Start() = 0;
  virtual void Unfreeze() = 0;
  // Cancels the running tasks' context and joins the workers once those tasks return;
  // tasks still waiting are not run, and later AddTask calls fail with kManagerStopped.
  virtual void Stop() = 0;
};

// Told on the worker, with no lock of the manager held, that a task which ran has left the
// registry: a task of the same name may be added from here on.
using ReleasedFn = std::function<void(const TaskPtr&)>;

// Required: none (NewManager puts a default in place of each: an information-level
// logger on standard output, one worker, a first-in first-out queue, nobody told).
struct ManagerOptions {
  pellix::logger::LoggerPtr logger;
  std::int64_t concurrency = 1;
  std::shared_ptr<Queue> queue;
  ReleasedFn released;  // absent: nobody is told
};
using ManagerOption = std::function<void(ManagerOptions&)>;

// Each of these leaves the setting alone when given null or a count below 1.
ManagerOption WithLogger(pellix::logger::LoggerPtr logger);
ManagerOption WithConcurrency(std::int64_t n);
ManagerOption WithTaskQueue(std::shared_ptr<Queue> queue);
ManagerOption WithOnReleased(ReleasedFn fn);

// A manager with one worker, a logger writing to standard output at level info and a
// first-in first-out queue of the default capacity, unless options say otherwise.
std::unique_ptr<Manager> NewManager(const std::vector<ManagerOption>& options = {});

}  // namespace tavix::taskqueue
