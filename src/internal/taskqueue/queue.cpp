/*
 * Implements the in-memory task queue, with two small wrappers that carry a task's result and its
 * priority. Producers don't wait for room: a full queue refuses the task at once, while consumers
 * block until a task arrives or their stop token fires. One mutex covers the heap and the arrival
 * counter.
 */
#include <condition_variable>
#include <mutex>
#include <queue>

#include "internal/taskqueue/taskqueue.h"

namespace tavix::taskqueue {
namespace {

class TaskResult final : public Result {
 public:
  TaskResult(std::any body, pellix::Status err) : body_(std::move(body)), err_(std::move(err)) {}
  const std::any& Body() const override { return body_; }
  const pellix::Status& Error() const override { return err_; }

 private:
  std::any body_;
  pellix::Status err_;
};

// Adds a priority to an existing task and passes everything else through to it.
class TaskWithPriority final : public PriorityTask {
 public:
  TaskWithPriority(TaskPtr task, int priority) : task_(std::move(task)), priority_(priority) {}
  std::string Name() const override { return task_->Name(); }
  ResultPtr Result() const override { return task_->Result(); }
  pellix::Status Run(const pellix::Context& ctx) override { return task_->Run(ctx); }
  int Priority() const override { return priority_; }

 private:
  TaskPtr task_;
  int priority_;
};

// A bounded queue ordered by priority, then by arrival. The first-in first-out queue
// is the same queue with every priority taken as equal.
class BoundedQueue final : public Queue {
 public:
  BoundedQueue(std::int64_t capacity, bool by_priority) : capacity_(capacity), by_priority_(by_priority) {}

  std::int64_t Capacity() const override { return capacity_; }

  std::int64_t Cnt() const override {
    std::lock_guard lock(mu_);
    return static_cast<std::int64_t>(tasks_.size());
  }

  pellix::Result<TaskPtr> Dequeue(std::stop_token stop) override {
    std::unique_lock lock(mu_);
    // This fails only when a stop is requested while the queue is empty; with tasks still queued,
    // a stopped caller gets the next one.
    if (!cond_.wait(lock, stop, [&] { return !tasks_.empty(); })) return pellix::Fail(pellix::kCanceled);
    // top() gives a reference to an entry that pop() destroys, so the pointer is copied first.
    TaskPtr task = tasks_.top().task;
    tasks_.pop();
    return task;
  }

  pellix::Status Enqueue(const pellix::Context& ctx, TaskPtr task) override {
    PX_TRY(ctx.Check());
    int priority = 0;
    if (by_priority_) {
      // In a priority queue a plain task counts as 0, so it comes after positive priorities and
      // before negative ones. The priority is read once, here, and later changes don't move the
      // task.
      if (auto p = std::dynamic_pointer_cast<PriorityTask>(task)) priority = p->Priority();
    }
    {
      std::lock_guard lock(mu_);
      if (static_cast<std::int64_t>(tasks_.size()) >= capacity_) return pellix::Fail(kQueueAtCapacity);
      tasks_.push(Entry{priority, ++seq_, std::move(task)});
    }
    cond_.notify_one();
    return pellix::Ok();
  }

 private:
  struct Entry {
    int priority;
    // std::priority_queue isn't stable, so the arrival order has to be stored: of two entries with
    // priority 5, seq 3 leaves before seq 4.
    std::uint64_t seq;
    TaskPtr task;
    // The top of the heap is the largest priority, and among equals the earliest.
    bool operator<(const Entry& o) const { return priority != o.priority ? priority < o.priority : seq > o.seq; }
  };

  const std::int64_t capacity_;
  const bool by_priority_;
  mutable std::mutex mu_;
  // The _any variant is needed for the wait that takes a stop token.
  std::condition_variable_any cond_;
  std::priority_queue<Entry> tasks_;
  std::uint64_t seq_ = 0;
};

std::int64_t CapacityOf(const std::vector<QueueOption>& options) {
  QueueOptions o;
  for (const auto& apply : options) apply(o);
  return o.capacity;
}

}  // namespace

ResultPtr NewResult(std::any body, pellix::Status err) {
  return std::make_shared<TaskResult>(std::move(body), std::move(err));
}

std::shared_ptr<PriorityTask> NewTaskWithPriority(TaskPtr task, int priority) {
  return std::make_shared<TaskWithPriority>(std::move(task), priority);
}

QueueOption WithCapacity(std::int64_t n) {
  return [n](QueueOptions& o) {
    // Zero or less is ignored and leaves the default or an earlier option's value in place.
    if (n > 0) o.capacity = n;
  };
}

std::shared_ptr<Queue> New(const std::vector<QueueOption>& options) {
  return std::make_shared<BoundedQueue>(CapacityOf(options), false);
}

std::shared_ptr<Queue> NewPriorityQueue(const std::vector<QueueOption>& options) {
  return std::make_shared<BoundedQueue>(CapacityOf(options), true);
}

}  // namespace tavix::taskqueue
