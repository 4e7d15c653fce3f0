// The pool workspace calls over the configuration-service client.
#pragma once

#include <memory>

#include "internal/storage/multipool/multipool.h"

namespace tavix::drive_config::client {
class Client;
}

namespace tavix::multipool {

[[nodiscard]] std::shared_ptr<Workspace> NewClientWorkspace(std::shared_ptr<drive_config::client::Client> client);

}  // namespace tavix::multipool
