// The protection view and protection-lock routes.
#include "internal/api/errors.h"
#include "internal/api/m365backup/api.h"

namespace tavix::api::m365backup {

void M365BackupApi::TriggerConsoleRestore(tree::Context& c) const { GinError(c, 501, "not implemented"); }
void M365BackupApi::GetProtectionTimePoints(tree::Context& c) const { GinError(c, 501, "not implemented"); }
void M365BackupApi::GetProtectionLocks(tree::Context& c) const { GinError(c, 501, "not implemented"); }
void M365BackupApi::PreviewProtectionLock(tree::Context& c) const { GinError(c, 501, "not implemented"); }
void M365BackupApi::CreateProtectionLock(tree::Context& c) const { GinError(c, 501, "not implemented"); }
void M365BackupApi::DeleteProtectionLock(tree::Context& c) const { GinError(c, 501, "not implemented"); }

}  // namespace tavix::api::m365backup
