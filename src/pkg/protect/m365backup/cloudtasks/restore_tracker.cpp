#include "pkg/protect/m365backup/cloudtasks/restore_tracker.h"

#include <fmt/format.h>

#include "pkg/tvorm/orm.h"

namespace tavix::m365backup::cloudtasks {

namespace {

// A task id in its one stored form, so that every spelling of a UUID names the same task.
std::string Key(std::string_view task_id) {
  if (auto id = tvorm::ParseUuid(task_id)) return tvorm::ToString(*id);
  return std::string(task_id);
}

}  // namespace

pellix::Status CloudRestoreTracker::Add(std::string_view task_id, CancelFunc cancel) {
  const std::string key = Key(task_id);
  std::lock_guard lock(mu_);
  if (jobs_.contains(key)) {
    return pellix::Fail(pellix::Error(pellix::Kind::kConflict,
                                      fmt::format("cloud restore already in progress for task {}", task_id)));
  }
  jobs_.emplace(key, std::move(cancel));
  return {};
}

bool CloudRestoreTracker::Has(std::string_view task_id) const {
  const std::string key = Key(task_id);
  std::lock_guard lock(mu_);
  return jobs_.contains(key);
}

void CloudRestoreTracker::Remove(std::string_view task_id) {
  const std::string key = Key(task_id);
  std::lock_guard lock(mu_);
  if (auto it = jobs_.find(key); it != jobs_.end()) jobs_.erase(it);
}

bool CloudRestoreTracker::Cancel(std::string_view task_id) {
  const std::string key = Key(task_id);
  std::lock_guard lock(mu_);
  auto it = jobs_.find(key);
  if (it == jobs_.end()) return false;
  if (it->second) it->second();
  jobs_.erase(it);
  return true;
}

}  // namespace tavix::m365backup::cloudtasks
