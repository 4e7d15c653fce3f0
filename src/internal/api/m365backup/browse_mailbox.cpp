// The mailbox browse routes.
#include "internal/api/errors.h"
#include "internal/api/m365backup/api.h"

namespace tavix::api::m365backup {

void M365BackupApi::GetMailboxBrowseInfo(tree::Context& c) const { GinError(c, 501, "not implemented"); }
void M365BackupApi::ListMailboxFolders(tree::Context& c) const { GinError(c, 501, "not implemented"); }
void M365BackupApi::ListMailboxMessages(tree::Context& c) const { GinError(c, 501, "not implemented"); }
void M365BackupApi::GetMailboxMessage(tree::Context& c) const { GinError(c, 501, "not implemented"); }
void M365BackupApi::DownloadMailboxMessage(tree::Context& c) const { GinError(c, 501, "not implemented"); }
void M365BackupApi::DownloadMailboxAttachment(tree::Context& c) const { GinError(c, 501, "not implemented"); }
void M365BackupApi::DownloadMailboxAttachmentThumbnail(tree::Context& c) const { GinError(c, 501, "not implemented"); }
void M365BackupApi::DownloadMailboxAttachmentPreview(tree::Context& c) const { GinError(c, 501, "not implemented"); }
void M365BackupApi::GetMailboxAttachmentStreamingManifest(tree::Context& c) const { GinError(c, 501, "not implemented"); }
void M365BackupApi::GetMailboxAttachmentStreamingMedia(tree::Context& c) const { GinError(c, 501, "not implemented"); }
void M365BackupApi::CreateMailboxArchive(tree::Context& c) const { GinError(c, 501, "not implemented"); }

}  // namespace tavix::api::m365backup
