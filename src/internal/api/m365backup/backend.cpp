// The backend of the routes over the facade.
#include "internal/api/m365backup/backend.h"

namespace tavix::api::m365backup {

std::shared_ptr<Backend> FacadeBackend(std::shared_ptr<tavix::m365backup::service::Service>) { return nullptr; }

}  // namespace tavix::api::m365backup
