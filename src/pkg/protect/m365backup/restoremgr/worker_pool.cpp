#include "pkg/protect/m365backup/restoremgr/worker_pool.h"

#include <exception>

namespace tavix::m365backup::restoremgr {

WorkerPool::WorkerPool(std::size_t queue_size, int workers, pellix::logger::LoggerPtr log)
    : queue_size_(queue_size), workers_(workers), log_(log ? std::move(log) : pellix::logger::Discard()) {}

WorkerPool::~WorkerPool() { Close(); }

void WorkerPool::Start() {
  std::lock_guard lock(mu_);
  if (closed_ || !threads_.empty()) return;
  for (int i = 0; i < workers_; ++i) {
    threads_.emplace_back([this, i] {
      try {
        Work(i);
      } catch (const std::exception& e) {
        log_->Error("worker {} stopped: {}", i, e.what());
      } catch (...) {
        log_->Error("worker {} stopped: unknown exception", i);
      }
    });
  }
  log_->Info("started {} global workers", workers_);
}

void WorkerPool::Submit(TaskPtr task) {
  if (!task) return;
  {
    std::unique_lock lock(mu_);
    not_full_.wait(lock, [&] { return closed_ || queue_.size() < queue_size_; });
    if (!closed_ && !threads_.empty()) {
      queue_.push_back(std::move(task));
      not_empty_.notify_one();
      return;
    }
  }
  if (auto st = task->Process(); !st) log_->Error("failed to restore file {}: {}", task->ID(), st.error());
}

void WorkerPool::Work(int n) {
  for (;;) {
    TaskPtr task;
    {
      std::unique_lock lock(mu_);
      not_empty_.wait(lock, [&] { return closed_ || !queue_.empty(); });
      if (queue_.empty()) return;  // closed and drained
      task = std::move(queue_.front());
      queue_.pop_front();
      not_full_.notify_one();
    }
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
    closed_ = true;
    threads.swap(threads_);
  }
  not_empty_.notify_all();
  not_full_.notify_all();
  for (auto& t : threads) t.join();
}

}  // namespace tavix::m365backup::restoremgr
