// The manager's notices as realtime notifications to the console's web clients: the
// outcome of a password change or removal and of an encryption batch to the user who asked
// for it, the progress and end of a pool unlock and a pool's lock to every client.
#pragma once

#include <memory>

#include "internal/encryption/storage/manager.h"

namespace tavix::notification {
class Manager;
}

namespace tavix::encryption::storage {

// The notification manager must outlive the notices.
[[nodiscard]] std::shared_ptr<Notices> NewNotificationNotices(std::shared_ptr<notification::Manager> notifications);

}  // namespace tavix::encryption::storage
