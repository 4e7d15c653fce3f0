// The batch task encryption route and the migration notifications.
#include "internal/api/errors.h"
#include "internal/api/m365backup/api.h"

namespace tavix::api::m365backup {

void M365BackupApi::UpdateTasksEncryption(tree::Context& c) const { GinError(c, 501, "not implemented"); }

}  // namespace tavix::api::m365backup
