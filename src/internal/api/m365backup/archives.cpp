// The archive routes.
#include "internal/api/errors.h"
#include "internal/api/m365backup/api.h"

namespace tavix::api::m365backup {

void M365BackupApi::CreateOneDriveArchive(tree::Context& c) const { GinError(c, 501, "not implemented"); }
void M365BackupApi::GetOneDriveArchiveStatus(tree::Context& c) const { GinError(c, 501, "not implemented"); }
void M365BackupApi::DownloadOneDriveArchive(tree::Context& c) const { GinError(c, 501, "not implemented"); }
void M365BackupApi::DeleteOneDriveArchive(tree::Context& c) const { GinError(c, 501, "not implemented"); }

}  // namespace tavix::api::m365backup
