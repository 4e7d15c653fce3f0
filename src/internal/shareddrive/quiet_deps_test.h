// The required collaborators of the shared-drive manager that a test does not look at,
// each a stand-in that answers nothing: no drive has snapshots or backup tasks, none is
// migrating. Members the test set stay as they are.
#pragma once

#include <string>
#include <vector>

#include "internal/shareddrive/shareddrive.h"

namespace tavix::shareddrive::shareddrivetest {

inline void QuietCollaborators(Deps& d) {
  if (!d.shared_snapshot_overview) {
    d.shared_snapshot_overview = []() -> pellix::Result<std::vector<model::SharedDriveSnapshotSummary>> {
      return std::vector<model::SharedDriveSnapshotSummary>{};
    };
  }
  if (!d.remote_backup_tasks) {
    d.remote_backup_tasks = []() -> pellix::Result<std::vector<model::RemoteBackupTask>> {
      return std::vector<model::RemoteBackupTask>{};
    };
  }
  if (!d.shared_drive_migrating) d.shared_drive_migrating = [](const model::Uuid&) { return false; };
}

}  // namespace tavix::shareddrive::shareddrivetest
