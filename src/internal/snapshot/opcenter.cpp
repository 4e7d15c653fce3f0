/*
 * Takes and restores register in one map keyed by drive path, so either kind blocks the other. An
 * entry carries a number from a growing counter next to the operation's name. The release function
 * erases the entry only if that number is still its own.
 */
#include "internal/snapshot/opcenter.h"

#include <fmt/format.h>

#include "internal/snapshot/errors/errors.h"

namespace tavix::snapshot {

pellix::Result<task::ReleaseFn> SnapshotOperationCenter::RegisterTakeDriveSnapshot(const std::string& drive_path,
                                                                                   const std::string&) {
  return Register(drive_path, "take");
}

pellix::Result<task::ReleaseFn> SnapshotOperationCenter::RegisterRestoreFromSnapshot(const std::string& drive_path,
                                                                                     const std::string&) {
  return Register(drive_path, "restore");
}

std::string SnapshotOperationCenter::Running(const std::string& drive_path) const {
  std::lock_guard lock(mu_);
  auto it = running_.find(drive_path);
  return it == running_.end() ? std::string() : it->second.first;
}

pellix::Result<task::ReleaseFn> SnapshotOperationCenter::Register(const std::string& drive_path, std::string op) {
  std::lock_guard lock(mu_);
  if (auto it = running_.find(drive_path); it != running_.end()) {
    return pellix::Fail(pellix::Error(errors::kErrConcurrent,
                                      fmt::format("{}: drive is busy with a snapshot {}", errors::kErrConcurrent.text(),
                                                  it->second.first)));
  }
  const auto reg = ++last_;
  running_[drive_path] = {std::move(op), reg};
  // A weak reference lets a release function outlive the center and then do nothing; a strong one
  // would keep the center alive.
  std::weak_ptr<SnapshotOperationCenter> self = weak_from_this();
  return task::ReleaseFn([self, drive_path, reg] {
    auto center = self.lock();
    if (!center) return;
    std::lock_guard lock(center->mu_);
    // If registration 1 is released twice and the drive was taken again as 2 in between, the
    // second release finds 2 and leaves it alone.
    if (auto it = center->running_.find(drive_path); it != center->running_.end() && it->second.second == reg) {
      center->running_.erase(it);
    }
  });
}

}  // namespace tavix::snapshot
