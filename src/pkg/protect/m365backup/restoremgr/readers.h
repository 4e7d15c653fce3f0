// The source user's backup readers of an open task, as the restore manager and the
// restoration requests open them: the user's catalogue in the task's "users" folder over
// the user's bucket of the task's repository. The reader is closed when the last holder
// lets it go.
#pragma once

#include <memory>
#include <string_view>

#include "pellix/context.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"
#include "pkg/protect/m365backup/mailbox/reader.h"
#include "pkg/protect/m365backup/onedrive/reader.h"
#include "pkg/protect/m365backup/task/open_task.h"

namespace tavix::m365backup::restoremgr {

// "get bucket failed: <cause>", "open backup reader: <cause>".
[[nodiscard]] pellix::Result<std::shared_ptr<protect::m365backup::onedrive::BackupReader>> OpenDriveReader(
    const pellix::Context& ctx, const std::shared_ptr<Task>& task, std::string_view user_id);
[[nodiscard]] pellix::Result<std::shared_ptr<protect::m365backup::mailbox::BackupReader>> OpenMailboxReader(
    const pellix::Context& ctx, const std::shared_ptr<Task>& task, std::string_view user_id, pellix::logger::LoggerPtr log);

}  // namespace tavix::m365backup::restoremgr
