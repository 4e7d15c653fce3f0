// The restore workers shared by every running restoration: a queue with room for a few
// tasks, so that a restore job submitting faster than the workers restore waits, and up to
// a fixed number of threads (started as tasks come) taking tasks from it in submission order.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "pellix/logger/logger.h"
#include "pellix/queue/bounded.h"
#include "pkg/protect/m365backup/restore/session.h"

namespace tavix::m365backup::restoremgr {

class WorkerPool {
 public:
  using TaskPtr = std::shared_ptr<protect::m365backup::restore::RestoreTask>;

  WorkerPool(std::size_t queue_size, int workers, pellix::logger::LoggerPtr log);
  ~WorkerPool();  // Close
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Start();
  // Queues the task, waiting while the queue is full. Once the pool is closed the task
  // runs on the caller's thread, so that it still reports its end to its session.
  void Submit(TaskPtr task);
  // Closes the queue and waits for the workers to run what is queued and end.
  void Close();

 private:
  void Work(int n);
  void GrowLocked();

  const int workers_;
  const pellix::logger::LoggerPtr log_;
  pellix::queue::Bounded<TaskPtr> queue_;
  std::mutex mu_;  // guards started_ and threads_
  bool started_ = false;
  std::vector<std::jthread> threads_;  // started as tasks come, up to workers_
  std::atomic<int> idle_{0};           // workers waiting for a task
};

}  // namespace tavix::m365backup::restoremgr
