// The public name of one error list (the items a user's backup of one service in one
// task could not back up): task id "/" user id "-" service ".log", service "drive" or
// "mailbox". The name only selects a backup state; it is never used as a file path.
#pragma once

#include <string>
#include <string_view>

#include "pellix/error.h"
#include "pkg/protect/m365backup/model.h"

namespace tavix::m365backup::service {

inline constexpr pellix::Sentinel kErrInvalidErrorListPath{"invalid errorListPath", pellix::Kind::kInvalid};

struct ErrorListRef {
  std::string task_id;
  std::string entity_id;  // may contain "-": the split is at the last one
  M365Service service = M365Service::kDrive;
};

// kErrInvalidErrorListPath for anything but the form above with a UUID task id.
[[nodiscard]] pellix::Result<ErrorListRef> ParseErrorListPath(std::string_view path);
// The name of the error list of the user's backup of the service in the task.
[[nodiscard]] std::string ErrorListPath(std::string_view task_id, std::string_view entity_id, M365Service service);

}  // namespace tavix::m365backup::service
