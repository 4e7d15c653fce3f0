// The shared drives a remote backup task backs up.
#include "internal/drivepath/drivepath.h"
#include "internal/shareddrive/shareddrive.h"

namespace tavix::shareddrive {

BackupTaskDriveNames GetSharedDriveListFromRemoteBackupTask(const model::RemoteBackupTask& task) {
  BackupTaskDriveNames out;
  // An rsync task backs up into this console, not from it.
  if (task.remote.type == "rsync") return out;
  std::vector<pellix::Error> failures;
  for (const std::string& dir : task.source_dirs.items) {
    if (drivepath::IsPersonalDriveURLPath(dir)) continue;
    auto helper = drivepath::NewPathHelper(task.created_by.username, dir);
    if (!helper) {
      failures.push_back(std::move(helper).error());
      continue;
    }
    if (helper->IsSharedDrive() && helper->ResourcePath().empty()) out.names.push_back(helper->SharedDriveName());
  }
  if (!failures.empty()) out.err = pellix::Join(std::move(failures));
  return out;
}

}  // namespace tavix::shareddrive
