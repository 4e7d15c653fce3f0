// CloudRestoreTracker: the cloud restores that run now, one per backup task. A whole-task
// restore and a single-user restore of the same task exclude each other; the HTTP API
// cancels through it and the deletion of cloud data leaves a task alone while it has an
// entry. Safe from any thread; the cancel functions are called under its lock.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "pellix/error.h"

namespace tavix::m365backup::cloudtasks {

class CloudRestoreTracker {
 public:
  using CancelFunc = std::function<void()>;

  // "cloud restore already in progress for task %s" when the task has an entry.
  [[nodiscard]] pellix::Status Add(std::string_view task_id, CancelFunc cancel);
  [[nodiscard]] bool Has(std::string_view task_id) const;
  // Drops the entry without calling it.
  void Remove(std::string_view task_id);
  // Calls and drops the entry; false when there is none.
  bool Cancel(std::string_view task_id);

 private:
  mutable std::mutex mu_;  // guards jobs_
  std::map<std::string, CancelFunc, std::less<>> jobs_;
};

}  // namespace tavix::m365backup::cloudtasks
