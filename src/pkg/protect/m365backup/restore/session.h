// What a restore into Microsoft 365 needs of the restore manager that runs it: the
// session of one restoration (its context, task accounting and progress counts) and the
// tasks that the restore hands to the manager's shared worker pool. The manager
// implements the session; the connectors' restores make the tasks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "pellix/context.h"
#include "pellix/error.h"

namespace tavix::protect::m365backup::restore {

// One restoration's session; every operation is safe for concurrent use.
class RestoreSession {
 public:
  virtual ~RestoreSession() = default;
  virtual void AddFailed(std::int64_t n) = 0;
  virtual void AddTask(std::int64_t n) = 0;
  // Cancelled when the restoration is cancelled or closed.
  virtual const pellix::Context& Context() const = 0;
  virtual void IncrementFailed() = 0;
  virtual void IncrementProcessed() = 0;
  virtual void SetTotalItems(std::int64_t n) = 0;
  virtual void TaskDone() = 0;
  // Returns once the outstanding tasks are 0 or the context is cancelled.
  virtual void WaitForCompletion() = 0;
};

// One unit of work on the manager's worker pool.
class RestoreTask {
 public:
  virtual ~RestoreTask() = default;
  virtual std::string ID() const = 0;
  [[nodiscard]] virtual pellix::Status Process() = 0;
};

// Hands a task to the worker pool; blocks until a worker takes it.
using SubmitFunc = std::function<void(std::shared_ptr<RestoreTask>)>;

}  // namespace tavix::protect::m365backup::restore
