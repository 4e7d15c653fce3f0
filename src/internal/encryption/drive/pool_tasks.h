// The drive encryption task manager as the pool encryption manager sees it: the small
// interface that manager declares, answered by this package's task manager.
#pragma once

#include <functional>
#include <memory>

#include "internal/encryption/drive/manager.h"
#include "internal/encryption/storage/manager.h"

namespace tavix::encryption::drive {

// The hook of one batch: a new object for every encryption (true) or decryption (false);
// null for none.
using HookFactory = std::function<HookPtr(bool encrypt)>;

// Drive ids arrive as text and are parsed here; a malformed one fails the call with nothing
// started. Every encryption and decryption it starts carries a new hook from `hooks` (an
// empty factory: none). A batch's result is read off the task manager's channel by the
// caller's own task, with the caller's context; a channel that closes without a result
// counts every chosen drive as failed.
[[nodiscard]] std::shared_ptr<storage::DriveTasks> NewPoolDriveTasks(ManagerPtr tasks, HookFactory hooks = {});

}  // namespace tavix::encryption::drive
