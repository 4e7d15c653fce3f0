// The backup feature's catalogue events: task created, updated and deleted (raised by the
// HTTP API for the acting console user), a user's backup failed or the user lacks the
// licence (raised by the task manager), and a task's cloud copy paused until the console
// owner resumes it (raised by the cloud copy). Each builds its catalogue message and hands
// it to the system event reporter, which stamps, stores and mails it; none of them fails.
#pragma once

#include <memory>
#include <string_view>

#include "internal/sysevent/registry.h"
#include "pkg/protect/m365backup/errcode.h"

namespace tavix::sysevent {
class Service;
}

namespace tavix::m365backup {

// Where the events go; the daemon's is the system event service.
class EventReporter {
 public:
  virtual ~EventReporter() = default;
  virtual void Report(std::unique_ptr<const sysevent::Message> message) = 0;
};

// Reports through the system event service; a null service drops every event.
[[nodiscard]] std::shared_ptr<EventReporter> ServiceEventReporter(std::shared_ptr<sysevent::Service> service);

// The acting console user's id and name, then the task's id and name.
void ReportM365BackupTaskCreated(EventReporter& reporter, std::string_view user_id, std::string_view user_name,
                                 std::string_view task_id, std::string_view task_name);
void ReportM365BackupTaskUpdated(EventReporter& reporter, std::string_view user_id, std::string_view user_name,
                                 std::string_view task_id, std::string_view task_name);
void ReportM365BackupTaskDeleted(EventReporter& reporter, std::string_view user_id, std::string_view user_name,
                                 std::string_view task_id, std::string_view task_name);
// The backed-up user's directory id and name, then the task's id and name.
void ReportM365UserBackupTaskFailed(EventReporter& reporter, std::string_view user_id, std::string_view user_name,
                                    std::string_view task_id, std::string_view task_name);
void ReportM365UserAccountUnlicensed(EventReporter& reporter, std::string_view user_id, std::string_view user_name,
                                     std::string_view task_id, std::string_view task_name);
void ReportM365BackupTaskPausedOwnerTransfer(EventReporter& reporter, std::string_view task_id,
                                             std::string_view task_name);

// The failed-user event a backup error code raises: the licence event for "unlicensed",
// the failure event for every other code.
void ReportM365UserBackupFailure(EventReporter& reporter, const BackupErrorCode& code, std::string_view user_id,
                                 std::string_view user_name, std::string_view task_id, std::string_view task_name);

}  // namespace tavix::m365backup
