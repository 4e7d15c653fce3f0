// The application and tenant routes and the brokered sign-in.
#include "internal/api/errors.h"
#include "internal/api/m365backup/api.h"

namespace tavix::api::m365backup {

void M365BackupApi::CreateApplication(tree::Context& c) const { GinError(c, 501, "not implemented"); }
void M365BackupApi::CreateApplicationWithDeviceCode(tree::Context& c) const { GinError(c, 501, "not implemented"); }
void M365BackupApi::GetApplications(tree::Context& c) const { GinError(c, 501, "not implemented"); }
void M365BackupApi::InitiateEntraOAuth2(tree::Context& c) const { GinError(c, 501, "not implemented"); }
void M365BackupApi::GetTenants(tree::Context& c) const { GinError(c, 501, "not implemented"); }
void M365BackupApi::DeleteTenant(tree::Context& c) const { GinError(c, 501, "not implemented"); }

}  // namespace tavix::api::m365backup
