// The personal drives a remote backup task reads from.
#include "internal/drivepath/drivepath.h"
#include "internal/userservice/userservice.h"
#include "pkg/tvorm/codec.h"

namespace tavix::userservice {

BackupTaskDrives CheckRemoteBackupTaskContainsPersonalDrive(const model::RemoteBackupTask& task) {
  BackupTaskDrives out;
  std::vector<pellix::Error> failures;
  for (const std::string& dir : task.source_dirs.items) {
    // A personal drive named by its storage profile ("/personal/<id>").
    if (drivepath::IsPersonalDriveURLPath(dir)) {
      auto id = drivepath::ParsePersonalDriveID(dir);
      if (!id) {
        failures.push_back(std::move(id).error());
        continue;
      }
      out.ids.push_back(*id);
      continue;
    }
    // Any other folder is read for the task's creator: the creator's own drive, taken
    // whole, is the creator's personal drive.
    auto helper = drivepath::NewPathHelper(task.created_by.username, dir);
    if (!helper) {
      failures.push_back(std::move(helper).error());
      continue;
    }
    if (helper->IsMyDrive() && helper->ResourcePath().empty()) out.ids.push_back(task.created_by.applied_policy_id);
  }
  if (!failures.empty()) out.err = pellix::Join(std::move(failures));
  return out;
}

}  // namespace tavix::userservice
