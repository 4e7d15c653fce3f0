// The restoration routes.
#include "internal/api/errors.h"
#include "internal/api/m365backup/api.h"

namespace tavix::api::m365backup {

void M365BackupApi::CreateOneDriveRestoration(tree::Context& c) const { GinError(c, 501, "not implemented"); }
void M365BackupApi::ListRestorations(tree::Context& c) const { GinError(c, 501, "not implemented"); }
void M365BackupApi::CancelRestoration(tree::Context& c) const { GinError(c, 501, "not implemented"); }
void M365BackupApi::GetRestorationErrors(tree::Context& c) const { GinError(c, 501, "not implemented"); }
void M365BackupApi::CreateRestoration(tree::Context& c) const { GinError(c, 501, "not implemented"); }

}  // namespace tavix::api::m365backup
