// The cycle registry: the backup cycles and post-restore sweeps running now, per task.
#include <mutex>

#include "internal/xqsbackup/service.h"
#include "pkg/tvorm/orm.h"

namespace tavix::xqsbackup {

// The snapshots form a set, so beginning the same one twice counts once and a single End clears
// it.
void CycleRegistry::Begin(const Uuid& task_id, const Uuid& snapshot_id) {
  {
    std::unique_lock lock(mu_);
    active_[task_id].insert(snapshot_id);
  }
  // Loaded once into a local, so the null check and the call use the same logger. The lock is
  // already released here, so logging does not hold up other callers.
  if (auto log = logger_.load()) {
    log->Debug("xqsbackup cycle begin: task={} snapshot={}", tvorm::ToString(task_id), tvorm::ToString(snapshot_id));
  }
}

void CycleRegistry::End(const Uuid& task_id, const Uuid& snapshot_id) {
  {
    std::unique_lock lock(mu_);
    if (auto it = active_.find(task_id); it != active_.end()) {
      it->second.erase(snapshot_id);
      // Keeps the rule that a task has an entry only while a snapshot of it is active;
      // HasActiveForTask relies on it.
      if (it->second.empty()) active_.erase(it);
    }
  }
  if (auto log = logger_.load()) {
    log->Debug("xqsbackup cycle end: task={} snapshot={}", tvorm::ToString(task_id), tvorm::ToString(snapshot_id));
  }
}

bool CycleRegistry::IsActive(const Uuid& task_id, const Uuid& snapshot_id) const {
  std::shared_lock lock(mu_);
  auto it = active_.find(task_id);
  return it != active_.end() && it->second.contains(snapshot_id);
}

bool CycleRegistry::HasActiveForTask(const Uuid& task_id) {
  std::shared_lock lock(mu_);
  return active_.contains(task_id);
}

}  // namespace tavix::xqsbackup
