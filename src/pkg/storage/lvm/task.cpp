/*
 * Runs queued storage tasks in batches on a worker thread and turns the results of a task's
 * subtasks into one event that tells how the task went. AddTask collects tasks and Run or Submit
 * starts the batch; RunBatch then calls RunTask for a task and Publish for its event, which is
 * logged through ShowTaskEvent and sent through PublishTaskEvent. The results in the task's
 * metadata link the two halves: RunTask fills them and the To... converters derive ids, group
 * lists and status from them. mu_ guards busy_, tasks_ and worker_, and while busy_ is set the
 * worker walks tasks_ without the lock.
 */
#include "pkg/storage/lvm/task.h"

#include <chrono>

#include <fmt/format.h>

namespace tavix::pkg::storage::lvm {

namespace {

// The cast drops whatever the system clock holds below a microsecond, so event times carry no
// finer digits.
Time NowMicros() { return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()); }

// Merges several lambdas into one visitor for std::visit. A lambda for an exact type wins over a
// generic `const auto&` one, so the generic one takes just the alternatives not named beside it.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

// A subtask that was not run counts as failed, so the groups behind a failed step are reported as
// failed too. An empty or other status is neither failed nor successful.
bool Failed(std::string_view status) {
  return status == subtask_status::kFailed || status == subtask_status::kUnexecuted;
}
bool Successful(std::string_view status) { return status == subtask_status::kSuccessful; }

// "successful" when nothing failed, "failed" when every subtask did, else partly.
OperationStatus GroupStatus(std::size_t failed, std::size_t subtasks) {
  // Checked first, so a task with no subtasks (0 of 0) is successful. With 3 subtasks, 0 failures
  // give successful, 3 give failed, and 1 or 2 give partially successful.
  if (failed == 0) return std::string(operation_status::kSuccessful);
  if (failed == subtasks) return std::string(operation_status::kFailed);
  return std::string(operation_status::kPartiallySuccessful);
}

std::string Numbers(const std::vector<std::int64_t>& v) { return fmt::format("[{}]", fmt::join(v, " ")); }

// Sorts the raid groups by the status of their step. If creating the pool works for group 1,
// adding group 2 fails and group 3 is not run, the lists are [1] and [2 3], and 2 failures of 3
// subtasks make the task partially successful.
PoolAddedEvent ToPoolAdded(const Task& task) {
  const auto& m = task.metadata;
  PoolAddedEvent e{.pool_number = m.pool_number, .disks = m.disks, .timestamp = NowMicros()};
  for (const auto& r : m.results) {
    std::visit(Overloaded{[&](const CreatePoolResult& c) {
                            e.pool_id = c.pool_id;
                            if (Successful(c.status)) e.successful_raid_groups.push_back(c.raid_group_number);
                            if (Failed(c.status)) e.failed_raid_groups.push_back(c.raid_group_number);
                          },
                          [&](const AddRaidGroupResult& a) {
                            if (Successful(a.status)) e.successful_raid_groups.push_back(a.raid_group_number);
                            if (Failed(a.status)) e.failed_raid_groups.push_back(a.raid_group_number);
                          },
                          [](const auto&) {}},
               r);
  }
  // The failures are measured against the planned subtasks, not the results, so a result that
  // lands in neither list still keeps the task from counting as wholly failed.
  e.status = GroupStatus(e.failed_raid_groups.size(), task.subtasks.size());
  return e;
}

// Builds the two group lists in result order while `type` remembers which kind of step went wrong.
// The order of the results therefore matters: a failed level change affects how the steps after it
// are treated.
PoolUpdatedEvent ToPoolUpdated(const Task& task) {
  const auto& m = task.metadata;
  PoolUpdatedEvent e{.pool_number = m.pool_number, .pool_id = m.pool_id, .timestamp = NowMicros()};
  std::string type;
  auto step = [&](int number, const std::string& status) {
    // Once a level change has failed, the add and expand steps behind it are left out of both
    // lists and cannot replace the type.
    if (type == partially_type::kLevelPartiallySuccessful) return;
    if (Successful(status)) e.successful_raid_groups.push_back(number);
    if (Failed(status)) {
      e.failed_raid_groups.push_back(number);
      type = partially_type::kExpandPartiallySuccessful;
    }
  };
  for (const auto& r : m.results) {
    std::visit(Overloaded{[&](const UpdateRaidLevelResult& u) {
                            // Set just when the task has a level step, so an event for a plain
                            // expansion keeps the default level.
                            e.prefer_level = m.prefer_level;
                            if (Successful(u.status)) {
                              e.successful_raid_groups.push_back(u.raid_group_number);
                              type = partially_type::kLevelSuccessfulExpandPartiallySuccessful;
                            }
                            if (Failed(u.status)) {
                              e.failed_raid_groups.push_back(u.raid_group_number);
                              type = partially_type::kLevelPartiallySuccessful;
                            }
                          },
                          [&](const AddRaidGroupResult& a) { step(a.raid_group_number, a.status); },
                          [&](const ExpandRaidGroupResult& x) { step(x.raid_group_number, x.status); },
                          [](const auto&) {}},
               r);
  }
  e.status = GroupStatus(e.failed_raid_groups.size(), task.subtasks.size());
  // The type is worked out along the way but only means something for a partial result. A single
  // level step that fails sets it too, yet 1 failure of 1 subtask is a full failure and the type
  // is dropped.
  if (e.status == operation_status::kPartiallySuccessful) e.partially_successful_type = type;
  return e;
}

// The status starts as successful and only a failed or unexecuted pool deletion turns it. A
// failure in an earlier step still shows, because RunTask then records the deletion as unexecuted;
// a failure in a step after the deletion leaves it successful.
PoolRemovedEvent ToPoolRemoved(const Task& task) {
  const auto& m = task.metadata;
  PoolRemovedEvent e{.pool_number = m.pool_number,
                     .pool_id = m.pool_id,
                     .pool_old_status = m.pool_status,
                     .status = std::string(operation_status::kSuccessful),
                     .has_cache = m.has_cache,
                     .timestamp = NowMicros()};
  for (const auto& r : m.results)
    if (const auto* d = std::get_if<DeletePoolResult>(&r); d && Failed(d->status))
      e.status = std::string(operation_status::kFailed);
  return e;
}

// Starts from failed, so a task whose create step is absent from the results or did not succeed
// reports failure. Results of other kinds are passed over.
CacheAddedEvent ToCacheAdded(const Task& task) {
  CacheAddedEvent e{.pool_number = task.metadata.pool_number, .status = std::string(operation_status::kFailed),
                    .timestamp = NowMicros()};
  for (const auto& r : task.metadata.results) {
    const auto* c = std::get_if<CacheStepResult>(&r);
    if (!c || c->kind != subtask_name::kCreateCache) continue;
    e.pool_id = c->pool_id;
    e.mode = c->mode;
    e.slot_ids = c->slot_ids;
    if (Successful(c->status)) e.status = std::string(operation_status::kSuccessful);
  }
  return e;
}

CacheUpdatedEvent ToCacheUpdated(const Task& task) {
  CacheUpdatedEvent e{.pool_number = task.metadata.pool_number, .old_mode = task.metadata.cache_mode,
                      .status = std::string(operation_status::kFailed), .timestamp = NowMicros()};
  for (const auto& r : task.metadata.results) {
    const auto* c = std::get_if<CacheStepResult>(&r);
    // Results built by Unexecuted have no pool id. Skipping them keeps what earlier steps
    // reported: if the removal ran and the creation did not, the event still has the pool id from
    // the removal, and its status stays failed.
    if (!c || c->pool_id.empty()) continue;
    if (c->kind == subtask_name::kCreateCache) {
      e.pool_id = c->pool_id;
      e.mode = c->mode;
      if (Successful(c->status)) e.status = std::string(operation_status::kSuccessful);
    } else if (c->kind == subtask_name::kRemoveCache) {
      // A removal supplies the pool id but does not touch the status: the update counts as
      // successful only when a create or repair step succeeds.
      e.pool_id = c->pool_id;
    } else if (c->kind == subtask_name::kRepairCache) {
      e.pool_id = c->pool_id;
      // For a repair the new mode is fixed to read-write here; the mode in the step's result is
      // not read.
      e.mode = std::string(cache_mode::kReadWrite);
      if (Successful(c->status)) e.status = std::string(operation_status::kSuccessful);
    }
  }
  return e;
}

// The old mode and old status come from the metadata, not from the results, so they are filled in
// even when the removal was not run. Only a successful remove step lifts the status from failed.
CacheRemovedEvent ToCacheRemoved(const Task& task) {
  CacheRemovedEvent e{.pool_number = task.metadata.pool_number, .cache_old_mode = task.metadata.cache_mode,
                      .cache_old_status = task.metadata.cache_status, .status = std::string(operation_status::kFailed),
                      .timestamp = NowMicros()};
  for (const auto& r : task.metadata.results) {
    const auto* c = std::get_if<CacheStepResult>(&r);
    if (!c || c->kind != subtask_name::kRemoveCache) continue;
    e.pool_id = c->pool_id;
    if (Successful(c->status)) e.status = std::string(operation_status::kSuccessful);
  }
  return e;
}

// The action names what was asked for, not what was achieved; readers of the event must look at
// the status as well.
DiskHotSpareUpdatedEvent ToHotSpareUpdated(const Task& task, std::string_view action) {
  return {.slot_id = task.metadata.slot_id, .type = task.metadata.disk_type, .status = DiskTaskStatus(task),
          .action = std::string(action), .timestamp = NowMicros()};
}

}  // namespace

// The returned view points into `r`, so it must not be used after `r` is changed or destroyed. A
// result that holds nothing gives an empty view.
std::string_view ResultStatus(const SubTaskResult& r) {
  return std::visit(Overloaded{[](const std::monostate&) { return std::string_view(); },
                               [](const auto& x) { return std::string_view(x.status); }},
                    r);
}

// Picks the converter by the task's name. A name not listed gives nullopt, which Publish takes as
// "no event", so a new kind of task stays silent until it is added here.
std::optional<TaskEvent> TaskToEvent(const Task& task) {
  if (task.name == task_name::kCreatePool) return ToPoolAdded(task);
  if (task.name == task_name::kUpdatePool) return ToPoolUpdated(task);
  if (task.name == task_name::kDeletePool) return ToPoolRemoved(task);
  if (task.name == task_name::kCreateCache) return ToCacheAdded(task);
  if (task.name == task_name::kUpdateCache) return ToCacheUpdated(task);
  if (task.name == task_name::kRemoveCache) return ToCacheRemoved(task);
  if (task.name == task_name::kAssignHotspare) return ToHotSpareUpdated(task, hot_spare_action::kAssigned);
  if (task.name == task_name::kRemoveHotspare) return ToHotSpareUpdated(task, hot_spare_action::kRemoved);
  if (task.name == task_name::kConvertHotspare) return ToHotSpareUpdated(task, hot_spare_action::kConverted);
  return std::nullopt;
}

// Makes placeholder results for the subtasks from index `first` on. RunTask passes the index after
// the failed one, so with 4 subtasks and a failure at index 1 it gets results for 2 and 3;
// RunBatch passes 0 for a task that did not start. A `first` at or past the end gives an empty
// list.
std::vector<SubTaskResult> Unexecuted(const Task& task, std::size_t first) {
  namespace n = subtask_name;
  const std::string un(subtask_status::kUnexecuted);
  std::vector<SubTaskResult> out;
  for (std::size_t i = first; i < task.subtasks.size(); ++i) {
    const auto& s = task.subtasks[i];
    // A subtask without a target number is recorded as 0.
    const int target = s->TargetNumber().value_or(0);
    const auto name = s->Name();
    // The type chosen here must be the one the converters look for, or the step drops out of the
    // event. A name that matches no branch adds nothing, so the list can be shorter than the rest
    // of the subtasks.
    if (name == n::kCreatePool) {
      out.emplace_back(CreatePoolResult{.raid_group_number = target, .status = un});
    } else if (name == n::kAddRaidGroup) {
      out.emplace_back(AddRaidGroupResult{.raid_group_number = target, .status = un});
    } else if (name == n::kUpdateRaidLevel) {
      out.emplace_back(UpdateRaidLevelResult{.raid_group_number = target, .status = un});
    } else if (name == n::kExpandRaidGroup) {
      out.emplace_back(ExpandRaidGroupResult{.raid_group_number = target, .status = un});
    } else if (name == n::kDeletePool) {
      out.emplace_back(DeletePoolResult{.status = un});
    } else if (name == n::kAssignHotSpare || name == n::kRemoveHotSpare || name == n::kEraseDisk) {
      out.emplace_back(DiskStepResult{.kind = std::string(name), .status = un});
    } else if (name == n::kCreateCache || name == n::kRepairCache || name == n::kRemoveCache) {
      out.emplace_back(CacheStepResult{.kind = std::string(name), .status = un});
    } else if (name == n::kScrubStart || name == n::kScrubPause || name == n::kScrubResume || name == n::kScrubStop) {
      out.emplace_back(ScrubStepResult{.kind = std::string(name), .status = un});
    }
  }
  return out;
}

OperationStatus DiskTaskStatus(const Task& task) {
  const auto& results = task.metadata.results;
  // Without this, a task with 2 subtasks and no results would pass both comparisons below as
  // partially successful, since 2 is neither the 0 successes nor the 0 failures.
  if (results.empty()) return std::string(operation_status::kFailed);
  std::size_t ok = 0, failed = 0;
  for (const auto& r : results) {
    const auto* d = std::get_if<DiskStepResult>(&r);
    if (!d) continue;
    if (Successful(d->status)) ++ok;
    if (Failed(d->status)) ++failed;
  }
  // Both counts are held against the planned subtasks. Of 3 subtasks, 3 successes give successful,
  // 3 failures give failed, and 1 success with 2 failures is partial. Results of another type
  // count on neither side and so push the outcome towards partial.
  if (task.subtasks.size() == ok) return std::string(operation_status::kSuccessful);
  if (task.subtasks.size() != failed) return std::string(operation_status::kPartiallySuccessful);
  return std::string(operation_status::kFailed);
}

// There is no catch-all lambda, so a new event type in TaskEvent does not compile until it is
// given a topic here.
void PublishTaskEvent(const EventBus& bus, const TaskEvent& event) {
  std::visit(Overloaded{[&](const PoolAddedEvent& e) { bus.Publish(events::kPoolAdded, e); },
                        [&](const PoolUpdatedEvent& e) { bus.Publish(events::kPoolUpdated, e); },
                        [&](const PoolRemovedEvent& e) { bus.Publish(events::kPoolRemoved, e); },
                        [&](const CacheAddedEvent& e) { bus.Publish(events::kCacheAdded, e); },
                        [&](const CacheUpdatedEvent& e) { bus.Publish(events::kCacheUpdated, e); },
                        [&](const CacheRemovedEvent& e) { bus.Publish(events::kCacheRemoved, e); },
                        [&](const DiskHotSpareUpdatedEvent& e) { bus.Publish(events::kDiskHotSpareUpdated, e); }},
             event);
}

// Doubled braces in the format strings print as single ones. As in PublishTaskEvent, each event
// type needs its own lambda.
std::string ShowTaskEvent(const TaskEvent& event) {
  return std::visit(
      Overloaded{[](const PoolAddedEvent& e) {
                   return fmt::format("pool.added, {{PoolNumber:{} PoolID:{} SuccessfulRaidGroups:{} "
                                      "FailedRaidGroups:{} Status:{}}}",
                                      e.pool_number, e.pool_id, Numbers(e.successful_raid_groups),
                                      Numbers(e.failed_raid_groups), e.status);
                 },
                 [](const PoolUpdatedEvent& e) {
                   return fmt::format("pool.updated, {{PoolNumber:{} PoolID:{} SuccessfulRaidGroups:{} "
                                      "FailedRaidGroups:{} Status:{} PartiallySuccessfulType:{} PreferLevel:{}}}",
                                      e.pool_number, e.pool_id, Numbers(e.successful_raid_groups),
                                      Numbers(e.failed_raid_groups), e.status, e.partially_successful_type,
                                      e.prefer_level);
                 },
                 [](const PoolRemovedEvent& e) {
                   return fmt::format("pool.removed, {{PoolNumber:{} PoolID:{} PoolOldStatus:{} Status:{}}}",
                                      e.pool_number, e.pool_id, e.pool_old_status, e.status);
                 },
                 [](const CacheAddedEvent& e) {
                   return fmt::format("cache.added, {{PoolNumber:{} PoolID:{} Mode:{} Status:{} SlotIDs:[{}]}}",
                                      e.pool_number, e.pool_id, e.mode, e.status, fmt::join(e.slot_ids, " "));
                 },
                 [](const CacheUpdatedEvent& e) {
                   return fmt::format("cache.updated, {{PoolNumber:{} PoolID:{} OldMode:{} Mode:{} Status:{}}}",
                                      e.pool_number, e.pool_id, e.old_mode, e.mode, e.status);
                 },
                 [](const CacheRemovedEvent& e) {
                   return fmt::format("cache.removed, {{PoolNumber:{} PoolID:{} CacheOldMode:{} CacheOldStatus:{} "
                                      "Status:{}}}",
                                      e.pool_number, e.pool_id, e.cache_old_mode, e.cache_old_status, e.status);
                 },
                 [](const DiskHotSpareUpdatedEvent& e) {
                   return fmt::format("disk.hotspare.updated, {{SlotID:{} Type:{} Status:{} Action:{}}}", e.slot_id,
                                      e.type, e.status, e.action);
                 }},
      event);
}

// Both functions are called on the worker thread and without mu_ held, so what they capture must
// stay valid until the batch has ended.
TaskHandler::TaskHandler(pellix::logger::LoggerPtr log, std::shared_ptr<const EventBus> bus, TaskToEventFn to_event,
                         UnexecutedFn unexecuted)
    : log_(std::move(log)), bus_(std::move(bus)), to_event_(std::move(to_event)), unexecuted_(std::move(unexecuted)) {}

// Waits for a running batch, because the worker uses this object's members. It does not cancel
// anything: the wait lasts until the batch ends by itself or through its context.
TaskHandler::~TaskHandler() { Join(); }

// Only queues the task; it runs once Run or Submit is called. It is refused during a batch, since
// growing tasks_ could move the elements the worker holds references to.
pellix::Status TaskHandler::AddTask(Task task) {
  std::lock_guard lock(mu_);
  if (busy_) return pellix::Fail(ErrTaskIsProcessing);
  tasks_.push_back(std::move(task));
  return pellix::Ok();
}

// Starts whatever has been queued, in the order it was added. With an empty queue the worker still
// starts and ends at once.
pellix::Status TaskHandler::Run(const pellix::Context& ctx) {
  std::lock_guard lock(mu_);
  if (busy_) return pellix::Fail(ErrTaskIsProcessing);
  Start(ctx);
  return pellix::Ok();
}

// Queues and starts under one lock, so no other caller can start or add to the batch in between.
// Tasks queued earlier by AddTask run first, in the same batch.
pellix::Status TaskHandler::Submit(const pellix::Context& ctx, Task task) {
  std::lock_guard lock(mu_);
  if (busy_) return pellix::Fail(ErrTaskIsProcessing);
  tasks_.push_back(std::move(task));
  Start(ctx);
  return pellix::Ok();
}

// The answer may be outdated as soon as the lock is released. Callers that want to start work
// should go by the error of Run or Submit, which check and start under the same lock.
bool TaskHandler::Busy() const {
  std::lock_guard lock(mu_);
  return busy_;
}

// The caller must hold mu_ and have seen busy_ as false. The flag is set before the thread exists,
// so no second batch can get in.
void TaskHandler::Start(const pellix::Context& ctx) {
  busy_ = true;
  // The previous batch's worker has cleared busy_ and touches nothing after that.
  if (worker_.joinable()) worker_.join();
  // Assigning to a thread that is still joinable would terminate the process, hence the join
  // before it. The context is captured by copy because the caller's may be gone while the batch
  // runs.
  worker_ = std::thread([this, ctx] { RunBatch(ctx); });
}

// Held for the whole wait, so a second caller also waits for the worker instead of finding worker_
// already moved out and returning early. It must not be called from the worker, as a thread cannot
// join itself.
void TaskHandler::Join() {
  std::lock_guard joiner(join_mu_);
  std::thread t;
  {
    // The thread is moved out under mu_ but joined after its release: RunBatch needs mu_ to
    // finish, so joining with it held would deadlock.
    std::lock_guard lock(mu_);
    t = std::move(worker_);
  }
  if (t.joinable()) t.join();
}

void TaskHandler::RunBatch(const pellix::Context& ctx) {
  // While busy_ is set nothing changes tasks_.
  auto& tasks = tasks_;
  for (std::size_t k = 0; k < tasks.size(); ++k) {
    auto& task = tasks[k];
    auto st = RunTask(ctx, task);
    // Comes before the status check, so a failed task also gets its event. In a batch of three
    // where the second fails, the first two report their real results and the third is reported as
    // unexecuted.
    Publish(task);
    if (!st) {
      log_->Error("task {} failed: {}", task.name, st.error().message());
      // The tasks that never ran still end in their events, all unexecuted, so no pool
      // keeps the mark its operation set.
      for (std::size_t j = k + 1; j < tasks.size(); ++j) {
        tasks[j].metadata.results = unexecuted_(tasks[j], 0);
        log_->Warn("task {} not run: an earlier task of its batch failed", tasks[j].name);
        Publish(tasks[j]);
      }
      break;
    }
    log_->Info("task {} finished", task.name);
  }
  // Clearing the flag and the queue under one lock keeps a new task from being queued between the
  // two and then wiped. Until this point, also while the last event is being published, new tasks
  // are refused.
  std::lock_guard lock(mu_);
  busy_ = false;
  tasks_.clear();
}

// Runs the subtasks in order and stops at the first failure. With 3 subtasks and a failure in the
// second, the results are the first one's, the failed one's own and an unexecuted entry for the
// third. The context is handed to each subtask but not checked here, so cancelling takes effect
// only through a subtask that fails.
pellix::Status TaskHandler::RunTask(const pellix::Context& ctx, Task& task) {
  auto& results = task.metadata.results;
  results.clear();
  SubTaskResult previous;
  for (std::size_t i = 0; i < task.subtasks.size(); ++i) {
    auto& s = *task.subtasks[i];
    log_->Info("running sub task {}: {}", i, s.Name());
    auto out = s.Execute(ctx, previous, *bus_);
    if (!out.status) {
      log_->Error("sub task {}: {} failed: {}", i, s.Name(), out.status.error().message());
      // The failed subtask's own result is kept, with whatever status and ids it filled in, ahead
      // of the placeholders so that the results follow subtask order.
      results.push_back(std::move(out.result));
      for (auto& r : unexecuted_(task, i + 1)) results.push_back(std::move(r));
      return out.status;
    }
    // Copied here because the original is moved into `previous` below; moving it first would store
    // an emptied result. The next subtask sees only its direct predecessor's result.
    results.push_back(out.result);
    log_->Info("sub task {}: {} finished", i, s.Name());
    previous = std::move(out.result);
  }
  return pellix::Ok();
}

// Reads the results as they stand, so they must be complete before the call: RunTask or the
// unexecuted placeholders have to come first.
void TaskHandler::Publish(const Task& task) {
  auto event = to_event_(task);
  if (!event) {
    log_->Debug("skipping event for task {}, results {}", task.name, task.metadata.results.size());
    return;
  }
  log_->Info("publishing event: {}", ShowTaskEvent(*event));
  PublishTaskEvent(*bus_, *event);
}

}  // namespace tavix::pkg::storage::lvm
