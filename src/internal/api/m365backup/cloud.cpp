// The cloud-storage routes of the backup feature.
#include "internal/api/errors.h"
#include "internal/api/m365backup/api.h"

namespace tavix::api::m365backup {

void M365BackupApi::GetServiceUserVersions(tree::Context& c) const { GinError(c, 501, "not implemented"); }
void M365BackupApi::GetXQSInfo(tree::Context& c) const { GinError(c, 501, "not implemented"); }
void M365BackupApi::GetXQSVersions(tree::Context& c) const { GinError(c, 501, "not implemented"); }
void M365BackupApi::CreateXQSRestore(tree::Context& c) const { GinError(c, 501, "not implemented"); }
void M365BackupApi::CancelXQSRestore(tree::Context& c) const { GinError(c, 501, "not implemented"); }
void M365BackupApi::DeleteTaskUserXQSData(tree::Context& c) const { GinError(c, 501, "not implemented"); }
void M365BackupApi::ListCloudTasks(tree::Context& c) const { GinError(c, 501, "not implemented"); }
void M365BackupApi::ImportCloudTask(tree::Context& c) const { GinError(c, 501, "not implemented"); }

}  // namespace tavix::api::m365backup
