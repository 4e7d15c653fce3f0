// The task-user and tenant-user listings and the error-list download.
#include "internal/api/errors.h"
#include "internal/api/m365backup/api.h"

namespace tavix::api::m365backup {

void M365BackupApi::GetTenantUsers(tree::Context& c) const { GinError(c, 501, "not implemented"); }
void M365BackupApi::GetTaskUsers(tree::Context& c) const { GinError(c, 501, "not implemented"); }
void M365BackupApi::GetErrorList(tree::Context& c) const { GinError(c, 501, "not implemented"); }

}  // namespace tavix::api::m365backup
