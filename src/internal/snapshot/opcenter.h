// Admits one running snapshot take or restore per drive, keyed by the drive's path. The
// registration is given back on every way out of the operation (the release function);
// a second operation on a busy drive is refused with the concurrent-operation failure.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "internal/snapshot/task/tasks.h"

namespace tavix::snapshot {

class SnapshotOperationCenter final : public task::OperationCenter,
                                      public std::enable_shared_from_this<SnapshotOperationCenter> {
 public:
  pellix::Result<task::ReleaseFn> RegisterTakeDriveSnapshot(const std::string& drive_path,
                                                            const std::string& snapshot_id) override;
  pellix::Result<task::ReleaseFn> RegisterRestoreFromSnapshot(const std::string& drive_path,
                                                              const std::string& snapshot_id) override;
  // The operation running on the drive ("take" or "restore"), empty when none.
  [[nodiscard]] std::string Running(const std::string& drive_path) const;

 private:
  pellix::Result<task::ReleaseFn> Register(const std::string& drive_path, std::string op);

  mutable std::mutex mu_;
  std::map<std::string, std::pair<std::string, std::uint64_t>> running_;  // drive path -> op, registration
  std::uint64_t last_ = 0;
};

}  // namespace tavix::snapshot
