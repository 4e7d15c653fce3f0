// The task routes.
#include "internal/api/errors.h"
#include "internal/api/m365backup/api.h"

namespace tavix::api::m365backup {

void M365BackupApi::CreateTask(tree::Context& c) const { GinError(c, 501, "not implemented"); }
void M365BackupApi::GetTasks(tree::Context& c) const { GinError(c, 501, "not implemented"); }
void M365BackupApi::GetTask(tree::Context& c) const { GinError(c, 501, "not implemented"); }
void M365BackupApi::UpdateTask(tree::Context& c) const { GinError(c, 501, "not implemented"); }
void M365BackupApi::DeleteTask(tree::Context& c) const { GinError(c, 501, "not implemented"); }
void M365BackupApi::UpdateTaskUserBackups(tree::Context& c) const { GinError(c, 501, "not implemented"); }
void M365BackupApi::TriggerTaskBackup(tree::Context& c) const { GinError(c, 501, "not implemented"); }
void M365BackupApi::CancelTaskBackup(tree::Context& c) const { GinError(c, 501, "not implemented"); }
void M365BackupApi::DeleteTaskUserData(tree::Context& c) const { GinError(c, 501, "not implemented"); }

}  // namespace tavix::api::m365backup
