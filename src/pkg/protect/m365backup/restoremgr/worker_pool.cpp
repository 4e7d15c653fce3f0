#include "pkg/protect/m365backup/restoremgr/worker_pool.h"

#include <exception>

#include "pellix/context.h"
#include "pellix/thread/name.h"

namespace tavix::m365backup::restoremgr {

WorkerPool::WorkerPool(std::size_t queue_size, int workers, pellix::logger::LoggerPtr log)
    : workers_(workers), log_(log ? std::move(log) : pellix::logger::Discard()), queue_(queue_size) {}

WorkerPool::~WorkerPool() { Close(); }

void WorkerPool::Start() {
  std::lock_guard lock(mu_);
  if (queue_.Closed() || started_) return;
  started_ = true;
  log_->Info("started {} global workers", workers_);
}

// Under mu_: a worker more when the queued tasks (with the one coming) outnumber the
// idle workers, up to the pool's size. An idle console holds none.
void WorkerPool::GrowLocked() {
  const int n = static_cast<int>(threads_.size());
  if (n >= workers_ || queue_.Size() + 1 <= static_cast<std::size_t>(idle_.load())) return;
  threads_.emplace_back([this, n] {
    try {
      Work(n);
    } catch (const std::exception& e) {
      log_->Error("worker {} stopped: {}", n, e.what());
    } catch (...) {
      log_->Error("worker {} stopped: unknown exception", n);
    }
  });
  pellix::thread::SetName(threads_.back(), "m365-restorer");
}

void WorkerPool::Submit(TaskPtr task) {
  if (!task) return;
  bool started = false;
  {
    std::lock_guard lock(mu_);
    started = started_ && !queue_.Closed();
    if (started) GrowLocked();
  }
  // Refused only once the pool is closed.
  if (started && queue_.Push(pellix::Context::Background(), task)) return;
  if (auto st = task->Process(); !st) log_->Error("failed to restore file {}: {}", task->ID(), st.error());
}

void WorkerPool::Work(int n) {
  // Ends once the queue is closed and drained.
  const auto pop = [this] {
    ++idle_;
    auto next = queue_.Pop(pellix::Context::Background());
    --idle_;
    return next;
  };
  for (auto next = pop(); next; next = pop()) {
    const TaskPtr& task = *next;
    try {
      if (auto st = task->Process(); !st) log_->Error("worker {}: failed to restore file {}: {}", n, task->ID(), st.error());
    } catch (const std::exception& e) {
      log_->Error("worker {}: failed to restore file {}: {}", n, task->ID(), e.what());
    }
  }
}

void WorkerPool::Close() {
  std::vector<std::jthread> threads;
  {
    std::lock_guard lock(mu_);
    queue_.Close();
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

}  // namespace tavix::m365backup::restoremgr
