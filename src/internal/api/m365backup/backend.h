// What the task, tenant, user and protection routes call of the backup feature: one
// implementation over the facade (FacadeBackend), others in tests.
#pragma once

#include <memory>

namespace tavix::m365backup::service {
class Service;
}

namespace tavix::api::m365backup {

class Backend {
 public:
  virtual ~Backend() = default;
};

// The routes over the facade; null for a null facade.
[[nodiscard]] std::shared_ptr<Backend> FacadeBackend(std::shared_ptr<tavix::m365backup::service::Service> service);

}  // namespace tavix::api::m365backup
