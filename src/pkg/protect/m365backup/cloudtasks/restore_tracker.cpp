/*
 * Keeps one cancel function per task id under a single mutex; the presence of an entry is the
 * claim on the task. Add looks and inserts under one lock, so two callers cannot both win.
 */
#include "pkg/protect/m365backup/cloudtasks/restore_tracker.h"

#include <fmt/format.h>

namespace tavix::m365backup::cloudtasks {

pellix::Status CloudRestoreTracker::Add(std::string_view task_id, CancelFunc cancel) {
  std::lock_guard lock(mu_);
  if (jobs_.contains(task_id)) {
    return pellix::Fail(pellix::Error(pellix::Kind::kConflict,
                                      fmt::format("cloud restore already in progress for task {}", task_id)));
  }
  jobs_.emplace(std::string(task_id), std::move(cancel));
  return {};
}

bool CloudRestoreTracker::Has(std::string_view task_id) const {
  std::lock_guard lock(mu_);
  return jobs_.contains(task_id);
}

void CloudRestoreTracker::Remove(std::string_view task_id) {
  std::lock_guard lock(mu_);
  // An absent id is ignored, so removing after a cancel is harmless.
  if (auto it = jobs_.find(task_id); it != jobs_.end()) jobs_.erase(it);
}

bool CloudRestoreTracker::Cancel(std::string_view task_id) {
  std::lock_guard lock(mu_);
  auto it = jobs_.find(task_id);
  if (it == jobs_.end()) return false;
  // Runs with the lock held, so a cancel function must not call the tracker: the mutex is not
  // recursive. The lock also spans the erase below, so a run that sees its context end and then
  // asks Has waits and finds the entry gone.
  if (it->second) it->second();
  jobs_.erase(it);
  return true;
}

}  // namespace tavix::m365backup::cloudtasks
