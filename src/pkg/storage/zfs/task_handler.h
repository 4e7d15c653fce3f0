// The ZFS backend's task runner: tasks of different pools run side by side, each on a
// worker of a pool of its own (at most 100 at once). Submission never waits: past the bound
// it is refused with ErrTaskIsProcessing, before Start and after Stop with "closed". Each
// finished task is turned into at most one storage event. Stop refuses new work and joins
// every running execution; their events are still published.
//
//   MultipleTaskHandler h(log, bus, to_event, unexecuted);
//   h.Start();
//   auto id = h.SubmitTask(ctx, "createPool", subtasks, metadata);  // "task-execution-<uuid>"
//   h.Stop();
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pellix/context.h"
#include "pellix/error.h"
#include "pellix/executor/executor.h"
#include "pellix/logger/logger.h"
#include "pkg/storage/bus.h"
#include "pkg/storage/zfs/task.h"

namespace tavix::pkg::storage::zfs {

using TaskToEventFn = std::function<std::optional<ZfsTaskEvent>(const ZfsTask&)>;
// Placeholders for the subtasks after the failed one (its index).
using UnexecutedFn = std::function<std::vector<ZfsSubTaskResult>(const ZfsTask&, std::size_t failed)>;

struct MultipleTaskHandlerConfig {
  std::size_t max_workers = 100;
  std::size_t max_queue_tasks = 10;
  std::chrono::nanoseconds worker_expiry_duration = std::chrono::minutes(5);
  bool nonblocking = true;
};

enum class TaskExecutionStatus { kRunning = 1, kSucceeded = 2, kFailed = 3 };

struct TaskExecution {
  std::string id;
  std::string task_name;
  TaskExecutionStatus status = TaskExecutionStatus::kRunning;
  std::chrono::system_clock::time_point start_time{};
  std::chrono::system_clock::time_point end_time{};
  std::chrono::nanoseconds cost_time{};
  std::string error;
};

class MultipleTaskHandler {
 public:
  using Option = std::function<void(MultipleTaskHandlerConfig&)>;
  static Option WithMaxWorkers(std::size_t n) {
    return [n](MultipleTaskHandlerConfig& c) { c.max_workers = n; };
  }
  static Option WithMaxQueueTasks(std::size_t n) {
    return [n](MultipleTaskHandlerConfig& c) { c.max_queue_tasks = n; };
  }
  static Option WithWorkerExpiryDuration(std::chrono::nanoseconds d) {
    return [d](MultipleTaskHandlerConfig& c) { c.worker_expiry_duration = d; };
  }

  MultipleTaskHandler(pellix::logger::LoggerPtr log, std::shared_ptr<const EventBus> bus, TaskToEventFn to_event,
                      UnexecutedFn unexecuted, const std::vector<Option>& options = {});
  // Stop().
  ~MultipleTaskHandler();
  MultipleTaskHandler(const MultipleTaskHandler&) = delete;
  MultipleTaskHandler& operator=(const MultipleTaskHandler&) = delete;

  pellix::Status Start();
  // Refuses new work for good and waits for the running executions.
  pellix::Status Stop();
  // The execution id; "multiple task handler is closed" when not running, "multiple task
  // handler is busy: task is processing" when every worker is taken.
  pellix::Result<std::string> SubmitTask(const pellix::Context& ctx, const std::string& name,
                                         std::vector<ZfsSubTaskPtr> subtasks, ZfsTaskMetadata metadata);
  // Executions running now.
  [[nodiscard]] std::size_t Running() const;
  [[nodiscard]] const MultipleTaskHandlerConfig& config() const { return config_; }

 private:
  void Execute(const pellix::Context& ctx, const std::string& id, ZfsTask task);
  pellix::Status RunTask(const pellix::Context& ctx, ZfsTask& task);
  void Publish(const ZfsTask& task);

  pellix::logger::LoggerPtr log_;
  std::shared_ptr<const EventBus> bus_;
  TaskToEventFn to_event_;
  UnexecutedFn unexecuted_;
  MultipleTaskHandlerConfig config_;
  std::unique_ptr<pellix::executor::Pool> pool_;
  std::unique_ptr<pellix::executor::TaskGroup> group_;
  std::atomic<bool> running_{false};
  std::atomic<bool> released_{false};
  std::atomic<std::size_t> in_flight_{0};
  mutable std::mutex mu_;
  std::map<std::string, TaskExecution> tasks_;
};

// "task-execution-" and a version-4 UUID.
[[nodiscard]] std::string GenerateTaskExecutionID();

}  // namespace tavix::pkg::storage::zfs
