// The drive encryption task manager as the pool encryption manager sees it: the small
// interface that manager declares, answered by this package's task manager.
#pragma once

#include <memory>

#include "internal/encryption/drive/manager.h"
#include "internal/encryption/storage/manager.h"

namespace tavix::encryption::drive {

// Drive ids arrive as text and are parsed here; a malformed one fails the call with nothing
// started. A decryption's result is read off the task manager's channel on a thread of its
// own; a channel that closes without a result counts every chosen drive as failed.
[[nodiscard]] std::shared_ptr<storage::DriveTasks> NewPoolDriveTasks(ManagerPtr tasks);

}  // namespace tavix::encryption::drive
