// The drive browse routes.
#include "internal/api/errors.h"
#include "internal/api/m365backup/api.h"

namespace tavix::api::m365backup {

void M365BackupApi::GetOneDriveBrowseInfo(tree::Context& c) const { GinError(c, 501, "not implemented"); }
void M365BackupApi::ListOneDriveFiles(tree::Context& c) const { GinError(c, 501, "not implemented"); }
void M365BackupApi::GetOneDriveFileInfo(tree::Context& c) const { GinError(c, 501, "not implemented"); }
void M365BackupApi::DownloadOneDriveFile(tree::Context& c) const { GinError(c, 501, "not implemented"); }
void M365BackupApi::DownloadOneDriveThumbnail(tree::Context& c) const { GinError(c, 501, "not implemented"); }
void M365BackupApi::DownloadOneDrivePreview(tree::Context& c) const { GinError(c, 501, "not implemented"); }
void M365BackupApi::GetOneDriveStreamingManifest(tree::Context& c) const { GinError(c, 501, "not implemented"); }
void M365BackupApi::GetOneDriveStreamingMedia(tree::Context& c) const { GinError(c, 501, "not implemented"); }

}  // namespace tavix::api::m365backup
