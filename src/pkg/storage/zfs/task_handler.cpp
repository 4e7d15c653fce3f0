/*
 * Runs each submitted task on a worker of the handler's own pool, with an atomic counter bounding
 * how many are accepted at once. SubmitTask reserves a slot and hands the task to the group; the
 * worker then goes through Execute, RunTask and Publish before the slot is freed. Two flags gate
 * submission: one is set by Start and cleared by Stop, the other is set by the first Stop and
 * never reset. The mutex guards only the map of executions, so subtasks run without holding it.
 */
#include "pkg/storage/zfs/task_handler.h"

#include <exception>

#include <fmt/chrono.h>

#include "pkg/storage/records.h"
#include "pkg/storage/zfs/status.h"

namespace tavix::pkg::storage::zfs {

std::string GenerateTaskExecutionID() { return "task-execution-" + NewUUIDv4(); }

MultipleTaskHandler::MultipleTaskHandler(pellix::logger::LoggerPtr log, std::shared_ptr<const EventBus> bus,
                                         TaskToEventFn to_event, UnexecutedFn unexecuted,
                                         const std::vector<Option>& options)
    : log_(std::move(log)), bus_(std::move(bus)), to_event_(std::move(to_event)), unexecuted_(std::move(unexecuted)) {
  for (const auto& o : options) o(config_);
  // With a bound of 0 the check in SubmitTask would refuse every task.
  if (config_.max_workers == 0) config_.max_workers = 1;
  // The bound is counted here (submission never waits), so the pool itself never queues
  // more than one task per worker.
  pool_ = std::make_unique<pellix::executor::Pool>(pellix::executor::PoolOptions{
      .name = "zfs-tasks", .workers = config_.max_workers, .max_queued = config_.max_workers, .logger = log_});
  group_ = std::make_unique<pellix::executor::TaskGroup>(*pool_);
}

MultipleTaskHandler::~MultipleTaskHandler() { (void)Stop(); }

pellix::Status MultipleTaskHandler::Start() {
  bool expected = false;
  // A repeated Start changes and logs nothing. After a Stop it sets running_ again, but released_
  // still makes SubmitTask refuse.
  if (running_.compare_exchange_strong(expected, true)) log_->Info("multiple task handler started");
  return pellix::Ok();
}

pellix::Status MultipleTaskHandler::Stop() {
  bool expected = true;
  const bool was_running = running_.compare_exchange_strong(expected, false);
  bool not_released = false;
  // Keyed on released_ rather than running_, so a handler that was never started also shuts its
  // pool down, just without the log line.
  if (released_.compare_exchange_strong(not_released, true)) {
    // Running executions finish (their context stays live) and publish their events.
    group_->Wait();
    group_->Cancel();
    pool_->Stop();
    if (was_running) log_->Info("multiple task handler stopped");
  }
  return pellix::Ok();
}

// Counts from the reserved slot until the event is published, so it can briefly include a
// submission that is about to be refused.
std::size_t MultipleTaskHandler::Running() const { return in_flight_.load(); }

pellix::Result<std::string> MultipleTaskHandler::SubmitTask(const pellix::Context& ctx, const std::string& name,
                                                            std::vector<ZfsSubTaskPtr> subtasks, ZfsTaskMetadata metadata) {
  if (!running_.load() || released_.load()) return pellix::Failf("multiple task handler is closed");
  auto id = GenerateTaskExecutionID();
  // Reserving before comparing keeps two callers from both taking the last slot. With max_workers
  // 2, a third caller gets 2 back, is refused and returns its reservation.
  if (in_flight_.fetch_add(1) >= config_.max_workers) {
    in_flight_.fetch_sub(1);
    return pellix::Fail(pellix::Wrap(ErrTaskIsProcessing, "multiple task handler is busy"));
  }
  ZfsTask task{.name = name, .subtasks = std::move(subtasks), .metadata = std::move(metadata)};
  // The worker outlives this call, so the context and id are copied and the task is moved in.
  // Subtasks see the submitter's context, not the group's.
  auto st = group_->Go([this, ctx, id, task = std::move(task)](const pellix::Context&) mutable {
    Execute(ctx, id, std::move(task));
    in_flight_.fetch_sub(1);
  });
  if (!st) {
    // The lambda will not run, so its decrement has to happen here.
    in_flight_.fetch_sub(1);
    // Reached when Stop comes between the check at the top and this submission.
    if (pellix::Is(st.error(), pellix::executor::kStopped)) return pellix::Failf("multiple task handler is closed");
    if (pellix::Is(st.error(), pellix::executor::kPoolFull))
      return pellix::Fail(pellix::Wrap(ErrTaskIsProcessing, "multiple task handler is busy"));
    return pellix::Fail(pellix::Wrap(st.error(), "failed to submit task"));
  }
  log_->Info("submitted task execution {}: {}", id, name);
  return id;
}

void MultipleTaskHandler::Execute(const pellix::Context& ctx, const std::string& id, ZfsTask task) {
  {
    std::lock_guard lock(mu_);
    tasks_[id] = TaskExecution{.id = id, .task_name = task.name, .start_time = std::chrono::system_clock::now()};
  }
  // Drops the map entry on every way out, after Publish on the normal path. The lock taken inside
  // the try block is released before this destructor locks the same mutex.
  struct Unregister {
    MultipleTaskHandler* h;
    std::string id;
    ~Unregister() {
      std::lock_guard lock(h->mu_);
      h->tasks_.erase(id);
    }
  } unregister{this, id};
  log_->Info("starting task execution {}: {}", id, task.name);
  try {
    auto st = RunTask(ctx, task);
    std::lock_guard lock(mu_);
    auto& e = tasks_[id];
    e.end_time = std::chrono::system_clock::now();
    e.cost_time = e.end_time - e.start_time;
    if (!st) {
      e.status = TaskExecutionStatus::kFailed;
      e.error = st.error().message();
      log_->Error("task execution {} failed after {}: {}", id,
                  std::chrono::duration_cast<std::chrono::milliseconds>(e.cost_time), e.error);
    } else {
      e.status = TaskExecutionStatus::kSucceeded;
      log_->Info("task execution {} completed successfully in {}", id,
                 std::chrono::duration_cast<std::chrono::milliseconds>(e.cost_time));
    }
  } catch (const std::exception& e) {
    log_->Error("task execution panic: {}", e.what());
    // An execution that threw publishes no event, whereas one whose subtask returned a failed
    // status goes on to Publish.
    return;
  } catch (...) {
    log_->Error("task execution panic: {}", "unknown exception");
    return;
  }
  Publish(task);
}

pellix::Status MultipleTaskHandler::RunTask(const pellix::Context& ctx, ZfsTask& task) {
  auto& results = task.metadata.results;
  results.clear();
  // The first subtask receives an empty (monostate) input; each later one receives the result of
  // the one before it.
  ZfsSubTaskResult previous;
  for (std::size_t i = 0; i < task.subtasks.size(); ++i) {
    auto& s = *task.subtasks[i];
    log_->Info("running sub task {}: {}", i, s.Name());
    auto out = s.Execute(ctx, previous, *bus_);
    // Stored before the status check so that a failed subtask's own record is kept, and copied
    // because the result is moved into previous below.
    results.push_back(out.result);
    if (!out.status) {
      log_->Error("sub task {}: {} failed: {}", i, s.Name(), out.status.error().message());
      // Keeps one result per subtask: if the second of three fails, i is 1, two results are stored
      // and one placeholder follows.
      for (auto& r : unexecuted_(task, i)) results.push_back(std::move(r));
      return out.status;
    }
    log_->Info("sub task {}: {} finished", i, s.Name());
    previous = std::move(out.result);
  }
  return pellix::Ok();
}

void MultipleTaskHandler::Publish(const ZfsTask& task) {
  // Without a converter no task has an event.
  auto event = to_event_ ? to_event_(task) : std::nullopt;
  if (!event) {
    log_->Debug("skipping event for task execution {}, results {}", task.name, task.metadata.results.size());
    return;
  }
  log_->Info("publishing event: {}", ShowZfsTaskEvent(*event));
  PublishZfsTaskEvent(*bus_, *event);
}

}  // namespace tavix::pkg::storage::zfs
