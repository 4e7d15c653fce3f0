/*
 * Turns the backup feature's events into protobuf messages and passes each to an EventReporter.
 * Two templates fill the messages that share a shape: one for changes to a task, one for trouble
 * with a user's backup. The public functions only choose the message type, except the paused
 * event, which has its own fields and is built by hand. Ownership of a finished message moves to
 * the reporter, and nothing is returned to the caller.
 */
#include "internal/m365backup/events.h"

#include <string>
#include <utility>

#include "internal/sysevent/service.h"
#include "settings_m365backups.pb.h"

namespace tavix::m365backup {
namespace {

namespace pb = ::tavix::drive::sysevent;

// Holds a share of the service, so the service lives at least as long as this reporter. A null
// message is dropped just as a null service is. The service receives a bare pointer, and the
// message is destroyed when Report returns, so that pointer is good only during the call.
class ServiceReporter final : public EventReporter {
 public:
  explicit ServiceReporter(std::shared_ptr<sysevent::Service> service) : service_(std::move(service)) {}
  void Report(std::unique_ptr<const sysevent::Message> message) override {
    if (service_ && message) service_->Report(message.get());
  }

 private:
  std::shared_ptr<sysevent::Service> service_;
};

// The task events: who acted, on which task.
template <typename M>
void ReportTaskChange(EventReporter& reporter, std::string_view user_id, std::string_view user_name,
                      std::string_view task_id, std::string_view task_name) {
  // M must have a data part with user and task, and a panel_data part with performedby and
  // backuptask; a type without them does not compile. The views are copied into strings, so the
  // caller's buffers need to last only for this call.
  auto m = std::make_unique<M>();
  m->mutable_data()->set_user(std::string(user_name));
  m->mutable_data()->set_task(std::string(task_name));
  m->mutable_panel_data()->mutable_performedby()->set_id(std::string(user_id));
  m->mutable_panel_data()->mutable_backuptask()->set_id(std::string(task_id));
  reporter.Report(std::move(m));
}

// The user events: whose backup, in which task.
template <typename M>
void ReportUserProblem(EventReporter& reporter, std::string_view user_id, std::string_view user_name,
                       std::string_view task_id, std::string_view task_name) {
  auto m = std::make_unique<M>();
  m->mutable_data()->set_user(std::string(user_name));
  m->mutable_data()->set_task(std::string(task_name));
  // The id goes under targetuser, not performedby: this user is the one backed up and did not act
  // on the task.
  m->mutable_panel_data()->mutable_targetuser()->set_id(std::string(user_id));
  m->mutable_panel_data()->mutable_backuptask()->set_id(std::string(task_id));
  reporter.Report(std::move(m));
}

}  // namespace

std::shared_ptr<EventReporter> ServiceEventReporter(std::shared_ptr<sysevent::Service> service) {
  return std::make_shared<ServiceReporter>(std::move(service));
}

void ReportM365BackupTaskCreated(EventReporter& reporter, std::string_view user_id, std::string_view user_name,
                                 std::string_view task_id, std::string_view task_name) {
  ReportTaskChange<pb::M365BackupTaskCreatedV1>(reporter, user_id, user_name, task_id, task_name);
}

void ReportM365BackupTaskUpdated(EventReporter& reporter, std::string_view user_id, std::string_view user_name,
                                 std::string_view task_id, std::string_view task_name) {
  ReportTaskChange<pb::M365BackupTaskUpdatedV1>(reporter, user_id, user_name, task_id, task_name);
}

void ReportM365BackupTaskDeleted(EventReporter& reporter, std::string_view user_id, std::string_view user_name,
                                 std::string_view task_id, std::string_view task_name) {
  ReportTaskChange<pb::M365BackupTaskDeletedV1>(reporter, user_id, user_name, task_id, task_name);
}

void ReportM365UserBackupTaskFailed(EventReporter& reporter, std::string_view user_id, std::string_view user_name,
                                    std::string_view task_id, std::string_view task_name) {
  ReportUserProblem<pb::M365UserBackupTaskFailedV1>(reporter, user_id, user_name, task_id, task_name);
}

void ReportM365UserAccountUnlicensed(EventReporter& reporter, std::string_view user_id, std::string_view user_name,
                                     std::string_view task_id, std::string_view task_name) {
  ReportUserProblem<pb::M365UserAccountUnlicensedV1>(reporter, user_id, user_name, task_id, task_name);
}

void ReportM365BackupTaskPausedOwnerTransfer(EventReporter& reporter, std::string_view task_id,
                                             std::string_view task_name) {
  // No user is named in this event. The task's name and id are written twice, since the mail part
  // carries its own copy beside the panel part.
  auto m = std::make_unique<pb::M365SecondaryBackupPausedOwnerTransferV1>();
  m->mutable_data()->set_task(std::string(task_name));
  auto* panel = m->mutable_panel_data()->mutable_backuptask();
  panel->set_id(std::string(task_id));
  // Of the messages built here, only this one sets a task type; the others leave it empty.
  panel->set_tasktype("m365");
  m->mutable_mail_data()->set_task_name(std::string(task_name));
  m->mutable_mail_data()->set_task_id(std::string(task_id));
  reporter.Report(std::move(m));
}

void ReportM365UserBackupFailure(EventReporter& reporter, const BackupErrorCode& code, std::string_view user_id,
                                 std::string_view user_name, std::string_view task_id, std::string_view task_name) {
  // Only an exact match raises the licence event. An empty or unfamiliar code, or a close one such
  // as "unauthorized", falls through to the general failure, so no code goes unreported.
  if (code == kErrCodeUnlicensed) {
    ReportM365UserAccountUnlicensed(reporter, user_id, user_name, task_id, task_name);
  } else {
    ReportM365UserBackupTaskFailed(reporter, user_id, user_name, task_id, task_name);
  }
}

}  // namespace tavix::m365backup
