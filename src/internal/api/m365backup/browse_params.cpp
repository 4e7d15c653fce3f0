// Path values, cursor tokens and content delivery of the browse routes.
#include "internal/api/m365backup/browse_params.h"

namespace tavix::api::m365backup {}  // namespace tavix::api::m365backup
