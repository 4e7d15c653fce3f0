/*
 * Turns the result of a finished backup run into a message and hands it to an event reporter on a
 * detached thread. ReportFinishSysEvent fixes the event type on the calling thread; Report then
 * takes one of three routes: a cloud-storage message alone, a catalogue message alone, or a
 * catalogue message paired with a legacy event. Catalogue messages come from a table keyed by
 * event type, whose builders fill in the task's name and id. The same type strings tie the table,
 * CatalogueOnly and LegacyEvent together, so a change to one of them has to be checked against the
 * others.
 */
#include "internal/remotebackup/outcome_events.h"

#include <functional>
#include <map>
#include <thread>
#include <utility>

#include "internal/remotebackup/errors.h"
#include "internal/systemevent/builders.h"
#include "pkg/tvorm/orm.h"
#include "settings_backups.pb.h"
#include "settings_tavixCloudStorage.pb.h"

namespace tavix::remotebackup {

namespace pb = ::tavix::drive::sysevent;
using MessagePtr = std::unique_ptr<const sysevent::Message>;

namespace {

// "local" for backups into a drive of this console, "offsite" for the others.
std::string TaskType(const RemoteBackupTask& task) {
  // Rsync counts as "local" too: its remote address is reported further down as the source server,
  // not as the destination.
  return task.remote.type == model::kRemoteLocal || task.remote.type == model::kRemoteRsync ? "local" : "offsite";
}

// The task in `data`, its id in `panel_data`, and, for messages with mail data, its name
// and id there (and its type when `with_type`).
template <typename M>
std::unique_ptr<M> TaskMessage(const RemoteBackupTask& task, bool with_type = false) {
  auto m = std::make_unique<M>();
  m->mutable_data()->set_task(task.name);
  m->mutable_panel_data()->mutable_backuptask()->set_id(tvorm::ToString(task.id));
  // Decided at compile time for each message class, so one template serves messages with and
  // without mail data. Asking for with_type on a class that has no task type compiles and has no
  // effect.
  if constexpr (requires { m->mutable_mail_data(); }) {
    auto* mail = m->mutable_mail_data();
    mail->set_task_name(task.name);
    mail->set_task_id(tvorm::ToString(task.id));
    if constexpr (requires { mail->set_task_type(std::string()); }) {
      if (with_type) mail->set_task_type(TaskType(task));
    }
  }
  return m;
}

// Gives TaskMessage the exact signature of a Builder, with the result converted to the base
// message. The type stays out of the mail data here, so an entry that needs it uses a lambda.
template <typename M>
MessagePtr Plain(const RemoteBackupTask& task) {
  return TaskMessage<M>(task);
}

using Builder = std::function<MessagePtr(const RemoteBackupTask&)>;

// The table is built on the first call and not changed afterwards; initialisation of a function's
// static is thread-safe, which matters because reports run on their own threads. The transparent
// std::less<> lets find take a string_view without making a string.
const std::map<std::string, Builder, std::less<>>& Catalogue() {
  static const std::map<std::string, Builder, std::less<>> m = {
      {"remoteBackupTaskRunCompleted", Plain<pb::BackupTaskCompletedV1>},
      {std::string(kEventRunPartiallySuccessful), Plain<pb::BackupTaskPartiallyCompletedV1>},
      {"remoteBackupTaskRunFailed", Plain<pb::BackupTaskFailedUploadOthersV1>},
      {"remoteBackupTaskRunAuthFailed", Plain<pb::BackupTaskFailedAuthorizationV1>},
      {"remoteBackupTaskRunConnFailed", Plain<pb::BackupTaskFailedConnectionV1>},
      {"remoteBackupTaskRunDstNotFound", Plain<pb::BackupTaskFailedDestinationNotExistV1>},
      {"remoteBackupTaskRunSrcNotFound", Plain<pb::BackupTaskFailedSourceNotExistV1>},
      {"remoteBackupTaskRunMultiErrors", Plain<pb::BackupTaskFailedMultipleErrorsV1>},
      {"remoteBackupTaskRunDrivesLocked", Plain<pb::BackupTaskFailedDrivesLockedV1>},
      {"remoteBackupTaskRunDstDriveLocked", Plain<pb::BackupTaskFailedDestinationLockedV1>},
      {"remoteBackupTaskRunDstStorageFull", Plain<pb::BackupTaskFailedStorageFullV1>},
      {"remoteBackupTaskRunB2LimitExceeded", Plain<pb::BackupTaskFailedB2StorageExceededV1>},
      {"remoteBackupTaskRunDstDriveEjected", Plain<pb::BackupTaskFailedDestinationUSBNotPlugInV1>},
      {"remoteBackupTaskRunDstDriveDeactivated", Plain<pb::BackupTaskFailedDestinationDeactivatedV1>},
      {"remoteBackupTaskRunRemoteAccessDisabled", Plain<pb::BackupTaskFailedRemoteAccessDisabledV1>},
      {"remoteBackupTaskRunInvalidCloudCredentials", Plain<pb::BackupTaskFailedInvalidCloudCredentialsV1>},
      {"remoteBackupTaskRunRateLimitExceeded",
       [](const RemoteBackupTask& t) -> MessagePtr {
         auto m = TaskMessage<pb::BackupTaskFailedRateLimitExceededV1>(t);
         m->mutable_data()->set_cloudprovider("Google Drive");
         return m;
       }},
      {"remoteBackupTaskRunInvalidServerCredentials",
       [](const RemoteBackupTask& t) -> MessagePtr {
         auto m = TaskMessage<pb::BackupTaskFailedInvalidServerCredentialsV1>(t);
         // Every type other than rsync is named CIFS/SMB, so a "knav" remote gives "CIFS/SMB" as
         // well as an "smb" one.
         m->mutable_data()->set_servertype(t.remote.type == model::kRemoteRsync ? "Rsync" : "CIFS/SMB");
         return m;
       }},
      {"remoteBackupTaskRunRsyncSrcServerInaccessible",
       [](const RemoteBackupTask& t) -> MessagePtr {
         auto m = TaskMessage<pb::BackupTaskFailedRsyncSourceServerInaccessibleV1>(t);
         m->mutable_data()->set_sourceserver(t.remote.ip);
         return m;
       }},
      {"remoteBackupTaskRunDrivesNFSIsolated",
       [](const RemoteBackupTask& t) -> MessagePtr { return TaskMessage<pb::BackupTaskFailedDrivesNFSIsolatedV1>(t, true); }},
      {"remoteBackupTaskRunDstDriveNFSIsolated",
       [](const RemoteBackupTask& t) -> MessagePtr {
         // A lambda instead of Plain because the mail data must also carry "local" or "offsite".
         return TaskMessage<pb::BackupTaskFailedDestinationNFSIsolatedV1>(t, true);
       }},
      {"remoteBackupTaskRunEncryptedNameTooLong",
       [](const RemoteBackupTask& t) -> MessagePtr {
         return TaskMessage<pb::BackupTaskFailedEncryptedNameTooLongV1>(t, true);
       }},
  };
  return m;
}

// Types whose catalogue message goes alone, without a legacy event.
bool CatalogueOnly(std::string_view type) {
  // A type left out of this list also gets a legacy event, built by the general fallback of
  // LegacyEvent.
  return type == "remoteBackupTaskRunDrivesNFSIsolated" || type == "remoteBackupTaskRunDstDriveNFSIsolated" ||
         type == "remoteBackupTaskRunEncryptedNameTooLong";
}

// Four types have generators of their own; the rest share the general one, which is given the type
// string.
model::SysEvent LegacyEvent(const std::string& type, const RemoteBackupTask& task) {
  namespace se = systemevent;
  if (type == "remoteBackupTaskRunDrivesLocked") return se::GenRemoteBackupTaskRunDrivesLockedSysEvent(type, task);
  if (type == kEventRunPartiallySuccessful) return se::GenRemoteBackupTaskRunPartiallySuccessfulSysEvent(task);
  if (type == "remoteBackupTaskRunInvalidServerCredentials") return se::GenRemoteBackupTaskRunInvalidServerCredentialsSysEvent(task);
  if (type == "remoteBackupTaskRunRsyncSrcServerInaccessible") {
    return se::GenRemoteBackupTaskRunRsyncSrcServerInaccessibleSysEvent(task);
  }
  return se::GenRemoteBackupTaskRunSysEvent(type, task);
}

// Runs on the background thread. The cloud-storage check comes first because those failures arrive
// under the general failed type and would otherwise get its unspecific message.
void Report(EventReporter& reporter, const std::string& type, const std::optional<pellix::Error>& err,
            const RemoteBackupTask& task) {
  if (type == "remoteBackupTaskRunFailed") {
    // Null means the error has no cloud message of its own, for example a missing subscription,
    // and the general route below is taken.
    if (auto m = XQSFailureEvent(err, task)) {
      reporter.ReportNewEventOnly(std::move(m));
      return;
    }
  }
  auto message = MapBackupTaskRunEventToProtobuf(type, err, task);
  if (CatalogueOnly(type)) {
    if (message) reporter.ReportNewEventOnly(std::move(message));
    return;
  }
  // The message may be null here, for a type without a catalogue entry; the legacy event is still
  // handed over.
  reporter.ProcessAndReportNewEvent(LegacyEvent(type, task), std::move(message));
}

}  // namespace


// The base error stays kXQSSubscriptionExpired, so code that tests only the kind keeps working
// while XQSFailureEvent can read the detail.
pellix::Error NewSubscriptionExpiredError(SubscriptionExpiredErr detail) {
  return pellix::WithDetail(pellix::Error(kXQSSubscriptionExpired), std::move(detail));
}

std::string RunOutcomeEventType(const std::optional<pellix::Error>& err, const RemoteBackupTask& task,
                                const RemoteBackupTaskRun& run) {
  // The recorded status wins over the error: a partially successful run that also has a connection
  // error is still reported as partially successful.
  if (run.status == model::kRunPartiallySuccessful) return std::string(kEventRunPartiallySuccessful);
  return ToSysEventType(err, task.remote.type);
}

MessagePtr XQSFailureEvent(const std::optional<pellix::Error>& err, const RemoteBackupTask& task) {
  if (!err) return nullptr;
  if (pellix::Is(*err, kXQSInsufficientStorage)) return TaskMessage<pb::BackupTaskFailedInsufficientSpaceV1>(task);
  // The order sets the priority. With both a deletion time and the reason "payment_failed", the
  // deletion message is chosen. Any other detail falls through to the test of the error kind.
  if (const auto* expired = pellix::DetailOf<SubscriptionExpiredErr>(*err)) {
    if (expired->data_deleted_at) return TaskMessage<pb::BackupTaskFailedBackupDataDeletedV1>(task);
    if (expired->reason == "payment_failed") return TaskMessage<pb::BackupTaskFailedPaymentFailedV1>(task);
  }
  // Catches an expiry without a detail as well as one whose detail has neither a deletion time nor
  // a failed payment.
  if (pellix::Is(*err, kXQSSubscriptionExpired)) return TaskMessage<pb::BackupTaskFailedSubscriptionExpiredV1>(task);
  return nullptr;
}

MessagePtr MapBackupTaskRunEventToProtobuf(std::string_view type, const std::optional<pellix::Error>&,
                                           const RemoteBackupTask& task) {
  const auto& m = Catalogue();
  auto it = m.find(type);
  if (it == m.end()) return nullptr;
  return it->second(task);
}

void ReportFinishSysEvent(std::shared_ptr<EventReporter> reporter, const std::shared_ptr<BackgroundTasks>& tasks,
                          const std::optional<pellix::Error>& err, const RemoteBackupTask& task,
                          const RemoteBackupTaskRun& run) {
  // Leaves before the count is raised, so a missing reporter cannot keep a waiter on tasks
  // blocked.
  if (!reporter) return;
  std::string type = RunOutcomeEventType(err, task, run);
  // Counted before the thread starts; counted inside it, a Wait right after this call could return
  // before the report was made.
  if (tasks) tasks->Add();
  // The thread outlives this call, so it owns its reporter and has copies of the error and the
  // task. The run is not copied, since its part ended when the type was chosen.
  std::thread([reporter = std::move(reporter), tasks, type = std::move(type), err, task] {
    Report(*reporter, type, err, task);
    if (tasks) tasks->Done();
  }).detach();
}

}  // namespace tavix::remotebackup
