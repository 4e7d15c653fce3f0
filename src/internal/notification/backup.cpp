// Backups: runs of remote backup tasks, cloud-drive sign-ins and destination folders
// after a console rename; Microsoft 365 archives, encryption migrations and
// restorations; and cloud-storage status, archives, wipes and restorations.
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value_from.hpp>

#include "internal/m365backup/restoration.h"
#include "internal/model/payloads.h"
#include "internal/model/remote_backup.h"
#include "internal/notification/manager.h"
#include "pkg/tvorm/codec.h"

namespace tavix::notification {
namespace {

namespace json = boost::json;
using tvorm::ToString;

// Passed by the remote backup events only. The Microsoft 365 ones pass their own text, which
// spells "IDs" in capitals.
constexpr std::string_view kAdminIDsFailure = "failed to get admin user ids";

}  // namespace

// ---- Remote backup ----

NotificationPtr Manager::TaskRunToAdmins(std::string name, json::value body) {
  // An administrator read that fails still yields the event, addressed to nobody.
  return Defer(d_.log, [this, name = std::move(name), body = std::move(body)](Base& b) mutable {
    // The administrators are read when the closure runs, not when the notification is created. The
    // closure holds a bare pointer to the manager, which must therefore outlive that run.
    auto to = Admins(b, kAdminIDsFailure);
    // Name and body are moved out of the closure, so only its first run yields the full event.
    b.AddEvent(std::move(name), false, to ? std::move(*to) : std::vector<std::string>{}, std::move(body));
  });
}

NotificationPtr Manager::NewRemoteBackupTaskRunStartedNotification(std::string task_id, std::string task_name) {
  // The body is turned into JSON here, at creation; the closure then carries finished data and
  // looks up only the recipients.
  return TaskRunToAdmins("REMOTE_BACKUP_TASK_RUN_STARTED",
                         json::value_from(model::RemoteBackupTaskRunNotif{std::move(task_id), std::move(task_name)}));
}

NotificationPtr Manager::NewRemoteBackupTaskRunSucceededNotification(std::string task_id, std::string task_name) {
  return TaskRunToAdmins("REMOTE_BACKUP_TASK_RUN_SUCCEEDED",
                         json::value_from(model::RemoteBackupTaskRunNotif{std::move(task_id), std::move(task_name)}));
}

NotificationPtr Manager::NewRemoteBackupTaskRunProgressNotification(std::string task_id, std::string task_name,
                                                                    std::optional<std::chrono::nanoseconds> eta,
                                                                    double speed, double progress,
                                                                    std::string current_item) {
  model::RemoteBackupTaskRunProgressNotif body{.task_id = std::move(task_id),
                                               .task_name = std::move(task_name),
                                               .eta = std::nullopt,
                                               .speed = speed,
                                               .progress = progress,
                                               .current_items = {}};
  // Without an estimate the field stays unset, which keeps "not known" apart from an estimate of
  // zero.
  if (eta) body.eta = model::DurationSec{*eta};
  // An empty item name leaves the list empty instead of adding an entry without a name.
  if (!current_item.empty()) body.current_items.push_back(model::ProcessingItem{std::move(current_item)});
  return TaskRunToAdmins("REMOTE_BACKUP_TASK_RUN_PROGRESS", json::value_from(body));
}

namespace {

// Builds the body shared by the failed and the partially successful events. Only the first of the
// run's error codes is sent: codes {"a", "b"} give "a", and a run without codes gives an empty
// string. The remote type is left empty for the caller to fill in, and the report is set only when
// the run has one.
model::RemoteBackupTaskRunFailedNotif FailedBody(std::string task_id, std::string task_name,
                                                 const model::RemoteBackupTaskRun& run) {
  model::RemoteBackupTaskRunFailedNotif body{.task_id = std::move(task_id),
                                             .task_name = std::move(task_name),
                                             .remote_type = {},
                                             .error_code = run.error_codes.items.empty() ? "" : run.error_codes.items.front(),
                                             .report = std::nullopt};
  if (run.report) body.report = run.report->value;
  return body;
}

}  // namespace

NotificationPtr Manager::NewRemoteBackupTaskRunFailedNotification(std::string task_id, std::string task_name,
                                                                  const model::RemoteBackupTaskRun& run) {
  // Everything needed from the run is copied into the closure before this returns, because run is
  // a reference to the caller's object and may be gone when the closure runs. The task is looked
  // up by the id stored in the run, while the body carries the task_id argument.
  return Defer(d_.log, [this, body = FailedBody(std::move(task_id), std::move(task_name), run),
                        run_task = ToString(run.task_id)](Base& b) mutable {
    // The remote type as the task has it now; a task that is gone has none.
    if (!d_.db) {
      // "unknown" stands for a type that could not be looked up, either because there is no
      // database or because the query failed. A query that works but finds no row leaves the type
      // empty, as does a null column. None of these cases holds back the event.
      body.remote_type = "unknown";
    } else if (auto row = d_.db->QueryRow(pellix::Context::Background(),
                                          "SELECT remote_type FROM remote_backup_tasks WHERE id = $1::uuid", run_task);
               !row) {
      // The failure is logged and goes no further: the administrators still learn that the run
      // failed, just without its remote type.
      b.Log()->Error("failed to get remote backup task run {} remote type: {}", run_task, row.error());
      body.remote_type = "unknown";
    } else if (*row) {
      // The outer Result has already been checked, so this tests whether a row came back. The null
      // check comes before the text is read, and a column that cannot be read as text also ends up
      // empty.
      body.remote_type = (**row)[0].IsNull() ? "" : (**row)[0].String().value_or("");
    }
    // Read after the remote type, so both lookups happen in the same run of the closure. If this
    // one fails, the recipient list is empty and the event is still added.
    auto to = Admins(b, kAdminIDsFailure);
    b.AddEvent("REMOTE_BACKUP_TASK_RUN_FAILED", false, to ? std::move(*to) : std::vector<std::string>{},
               json::value_from(body));
  });
}

NotificationPtr Manager::NewRemoteBackupTaskRunPartiallySuccessfulNotification(std::string task_id,
                                                                               std::string task_name,
                                                                               const model::RemoteBackupTaskRun& run) {
  // The remote type is not looked up here: the key is sent empty.
  return TaskRunToAdmins("REMOTE_BACKUP_TASK_RUN_PARTIALLY_SUCCESSFUL",
                         json::value_from(FailedBody(std::move(task_id), std::move(task_name), run)));
}

NotificationPtr Manager::NewRemoteBackupDeviceAuthSucceededNotification(const model::Uuid& user_id,
                                                                        std::string remote_type,
                                                                        std::string device_auth_id,
                                                                        std::string remote_id,
                                                                        std::string oauth2_account,
                                                                        const model::Uuid& account_id) {
  // The account id goes into the body as text, so the closure keeps no reference to the caller's
  // Uuid.
  auto body = json::value_from(model::RemoteBackupDeviceAuthSucceededNotif{
      std::move(remote_type), std::move(device_auth_id), std::move(remote_id), std::move(oauth2_account),
      ToString(account_id)});
  // Addressed to the single user given, not to the administrators, so no lookup is needed and the
  // manager is not captured.
  return Defer(d_.log, [to = ToString(user_id), body = std::move(body)](Base& b) mutable {
    b.AddEvent("REMOTE_BACKUP_DEVICE_AUTH_SUCCEEDED", false, {to}, std::move(body));
  });
}

NotificationPtr Manager::NewRemoteBackupDeviceAuthFailedNotification(const model::Uuid& user_id,
                                                                     std::string remote_type,
                                                                     std::string device_auth_id,
                                                                     std::string error_code) {
  // Unlike the success event, this carries no remote or account ids, only the error code beside
  // the type and the sign-in id.
  auto body = json::value_from(
      model::RemoteBackupDeviceAuthFailedNotif{std::move(remote_type), std::move(device_auth_id), std::move(error_code)});
  return Defer(d_.log, [to = ToString(user_id), body = std::move(body)](Base& b) mutable {
    b.AddEvent("REMOTE_BACKUP_DEVICE_AUTH_FAILED", false, {to}, std::move(body));
  });
}

NotificationPtr Manager::NewRemoteBackupDstDirRenameNotification(bool failed, bool conflict_detected,
                                                                 bool task_skipped) {
  // One notification can add two events. With task_skipped set and failed clear, the
  // administrators get REMOTE_BACKUP_DST_DIR_RENAME_SKIPPED and then
  // REMOTE_BACKUP_DST_DIR_RENAME_SUCCEEDED. With only failed set they get just
  // REMOTE_BACKUP_DST_DIR_RENAME_FAILED.
  return Defer(d_.log, [this, failed, conflict_detected, task_skipped](Base& b) {
    // Without the administrators nothing is sent, and nothing is logged.
    auto admins = GetAdminUserIDs();
    if (!admins) return;
    // The list is copied here because the outcome event below still needs it; only that last use
    // may move it.
    if (task_skipped) b.AddEvent("REMOTE_BACKUP_DST_DIR_RENAME_SKIPPED", false, *admins, nullptr);
    // The conflict flag counts only when the rename failed: failed = false with conflict_detected
    // = true still reports success.
    const char* outcome = !failed             ? "REMOTE_BACKUP_DST_DIR_RENAME_SUCCEEDED"
                          : conflict_detected ? "REMOTE_BACKUP_DST_DIR_CONFLICT_DETECTED"
                                              : "REMOTE_BACKUP_DST_DIR_RENAME_FAILED";
    b.AddEvent(outcome, false, std::move(*admins), nullptr);
  });
}

// ---- Microsoft 365 backup ----

NotificationPtr Manager::NewM365ArchiveCompletedNotification(std::string user_id, std::string archive_id,
                                                             std::string error_msg) {
  // This closure is not mutable, so its captures stay intact and the body is built inside it.
  return Defer(d_.log, [user_id = std::move(user_id), archive_id = std::move(archive_id),
                        error_msg = std::move(error_msg)](Base& b) {
    json::object body{{"id", archive_id}};
    if (!error_msg.empty()) body["error"] = error_msg;
    // The message alone decides the outcome. An empty one gives M365_ARCHIVE_CREATED with just the
    // id, while "disk full" gives M365_ARCHIVE_CREATE_FAILED with that text under "error".
    b.AddEvent(error_msg.empty() ? "M365_ARCHIVE_CREATED" : "M365_ARCHIVE_CREATE_FAILED", false, {user_id},
               std::move(body));
  });
}

NotificationPtr Manager::NewM365ArchiveProgressNotification(std::string user_id, std::string archive_id,
                                                            double progress) {
  return Defer(d_.log, [user_id = std::move(user_id), body = json::object{{"id", archive_id}, {"progress", progress}}](
                           Base& b) mutable { b.AddEvent("M365_ARCHIVE_CREATE_PROGRESS", false, {user_id}, std::move(body)); });
}

namespace {

// Builds an event that is not tied to particular users. Its recipient list is empty, just like
// that of an administrator event whose lookup failed; the true flag is what tells the two apart,
// so it must not be dropped.
NotificationPtr ToAll(const pellix::logger::LoggerPtr& log, std::string name, json::object body) {
  return Defer(log, [name = std::move(name), body = std::move(body)](Base& b) mutable {
    b.AddEvent(std::move(name), true, {}, std::move(body));
  });
}

}  // namespace

NotificationPtr Manager::NewM365EncryptionMigrationProgressNotif(std::string task_id, double progress,
                                                                 std::string status, std::string target_state,
                                                                 std::int64_t eta_seconds) {
  json::object body{{"taskId", std::move(task_id)},
                    {"progress", progress},
                    {"status", std::move(status)},
                    {"targetState", std::move(target_state)}};
  // Zero and negative estimates are left out, so a receiver has to treat a missing "eta" as no
  // estimate. An eta_seconds of 90 is sent as 90, and 0 sends no key.
  if (eta_seconds > 0) body["eta"] = eta_seconds;
  return ToAll(d_.log, "M365_ENCRYPTION_MIGRATION_PROGRESS", std::move(body));
}

NotificationPtr Manager::NewM365EncryptionMigrationCompletedNotif(std::string task_id, std::string target_state) {
  return ToAll(d_.log, "M365_ENCRYPTION_MIGRATION_COMPLETED",
               json::object{{"taskId", std::move(task_id)}, {"targetState", std::move(target_state)}});
}

NotificationPtr Manager::NewM365EncryptionMigrationFailedNotif(std::string task_id, std::string target_state,
                                                               std::string error_msg) {
  // The "error" key is present even when the message is empty, because failure is already stated
  // by the event name. In the archive event above, an empty message means success instead.
  return ToAll(d_.log, "M365_ENCRYPTION_MIGRATION_FAILED",
               json::object{{"taskId", std::move(task_id)},
                            {"targetState", std::move(target_state)},
                            {"error", std::move(error_msg)}});
}

// Common path of the restore events below: it joins the service prefix and the state into the
// event name, builds the body from the restore's data and addresses the administrators. The
// restore is taken by value so that its strings can be moved into the body.
NotificationPtr Manager::M365RestoreState(M365Restore r, std::string_view state) {
  // A mailbox restore in state "FAILED" becomes M365_RESTORE_EXCHANGE_FAILED. Every service other
  // than the mailbox gets the ONEDRIVE prefix, so a new service needs its own branch here if it is
  // to have its own event names.
  const std::string name = std::string(r.service == m365backup::M365Service::kMailbox ? "M365_RESTORE_EXCHANGE_"
                                                                                      : "M365_RESTORE_ONEDRIVE_") +
                           std::string(state);
  json::object body{{"id", std::move(r.id)},
                    {"taskId", std::move(r.task_id)},
                    {"type", std::move(r.scope_type)},
                    {"userName", std::move(r.user_name)}};
  // Depends on the name being present, not on its text: a present but empty name is still sent,
  // while an absent one leaves the key out.
  if (r.file_name) body["fileName"] = std::move(*r.file_name);
  body["restoredCount"] = r.restored_count;
  body["totalCount"] = r.total_count;
  // The body was built beforehand, so the counts are those at creation; the administrators are
  // looked up only when the closure runs.
  return Defer(d_.log, [this, name, body = std::move(body)](Base& b) mutable {
    auto to = Admins(b, "failed to get admin user IDs");
    b.AddEvent(name, false, to ? std::move(*to) : std::vector<std::string>{}, std::move(body));
  });
}

// The six wrappers from here on differ only in the suffix, which becomes the end of the event name
// that clients receive. Changing a suffix therefore changes the event itself.
NotificationPtr Manager::NewM365RestoreIdleNotification(M365Restore r) { return M365RestoreState(std::move(r), "IDLE"); }
NotificationPtr Manager::NewM365RestoreInProgressNotification(M365Restore r) {
  return M365RestoreState(std::move(r), "IN_PROGRESS");
}
NotificationPtr Manager::NewM365RestoreSuccessfulNotification(M365Restore r) {
  return M365RestoreState(std::move(r), "SUCCESSFUL");
}
NotificationPtr Manager::NewM365RestorePartiallySuccessfulNotification(M365Restore r) {
  return M365RestoreState(std::move(r), "PARTIALLY_SUCCESSFUL");
}
NotificationPtr Manager::NewM365RestoreFailedNotification(M365Restore r) { return M365RestoreState(std::move(r), "FAILED"); }
NotificationPtr Manager::NewM365RestoreCancelledNotification(M365Restore r) {
  return M365RestoreState(std::move(r), "CANCELLED");
}

NotificationPtr Manager::NewM365RestoreNotification(const m365backup::RestorationStatusChangedEvent& e) {
  // Both pointers are dereferenced below, so an event lacking either one ends here with a warning.
  if (e.restoration == nullptr || e.scope == nullptr) {
    d_.log->Warn("restoration status changed without its restoration or scope");
    // The caller still gets a notification from Defer, but one given no function that could add an
    // event.
    return Defer(d_.log, nullptr);
  }
  const auto& rest = *e.restoration;
  // The event is const and its objects belong to the caller, so the fields are copied. The copy
  // can then be moved on to whichever wrapper the status selects.
  M365Restore r{.id = rest.id,
                .task_id = tvorm::ToString(rest.task_id),
                .scope_type = e.scope->type,
                .user_name = e.scope->user_name,
                .file_name = e.scope->file_name,
                .restored_count = rest.progress.processed_items,
                .total_count = rest.progress.total_items,
                .service = rest.service};
  using S = m365backup::RestorationStatus;
  // There is no default case, so a compiler that warns about unhandled enumerators can point out a
  // status added later. Each case returns, which is why r may be moved in all of them and is still
  // intact after the switch.
  switch (rest.status) {
    case S::kIdle: return NewM365RestoreIdleNotification(std::move(r));
    case S::kInProgress: return NewM365RestoreInProgressNotification(std::move(r));
    case S::kSucceeded: return NewM365RestoreSuccessfulNotification(std::move(r));
    case S::kFailed: return NewM365RestoreFailedNotification(std::move(r));
    case S::kCancelled: return NewM365RestoreCancelledNotification(std::move(r));
    case S::kPartiallySuccessful: return NewM365RestorePartiallySuccessfulNotification(std::move(r));
  }
  // Reached only by a status that matches none of the cases. The log keeps its text, because the
  // event sent next no longer shows it.
  d_.log->Warn("unknown restoration status {} for restoration {}", m365backup::StatusText(rest.status), rest.id);
  // A status that is not recognised is reported to the administrators as a failure rather than
  // passed over in silence.
  return NewM365RestoreFailedNotification(std::move(r));
}

// The event type is used whole as the event name, with no prefix or state added, so the caller has
// to pass the complete name.
NotificationPtr Manager::NewM365RestoreXQSNotification(std::string event_type, M365RestoreXQSNotif payload) {
  json::object body{{"id", std::move(payload.id)},
                    {"taskId", std::move(payload.task_id)},
                    {"version", std::move(payload.version)},
                    {"userId", std::move(payload.user_id)},
                    {"userName", std::move(payload.user_name)}};
  // The key is left out when there is no reason, so receivers must not count on it.
  if (!payload.reason.empty()) body["reason"] = json::value_from(payload.reason);
  return Defer(d_.log, [this, name = std::move(event_type), body = std::move(body)](Base& b) mutable {
    auto to = Admins(b, "failed to get admin user IDs");
    b.AddEvent(std::move(name), false, to ? std::move(*to) : std::vector<std::string>{}, std::move(body));
  });
}

// ---- Cloud storage backup ----

namespace {

// To the administrators as AdminRecipients reads them (a failure is logged with the
// label and leaves the event without recipients).
NotificationPtr ToAdminsLabelled(Manager& m, std::string label, std::string name, json::object body) {
  // Holds the manager by reference, so the manager must outlive the closure's run. The recipients
  // are also read during that run, so an administrator added since creation is included.
  return Defer(m.Log(), [&m, label = std::move(label), name = std::move(name), body = std::move(body)](Base& b) mutable {
    // The label is only read, while name and body are moved. These are separate objects, so the
    // order in which the arguments are evaluated does not matter.
    b.AddEvent(std::move(name), false, m.AdminRecipients(label), std::move(body));
  });
}

}  // namespace

NotificationPtr Manager::NewXQSStatusChangedNotification(std::string cloud_event) {
  return ToAdminsLabelled(*this, "xqs status changed notification", "XQS_STATUS_CHANGED",
                          json::object{{"event", std::move(cloud_event)}});
}

NotificationPtr Manager::NewXQSBackupArchiveCompletedNotification(std::string archive_id, std::string archive_name,
                                                                  std::string user_id, std::string error_code) {
  json::object body{{"id", std::move(archive_id)}, {"archiveName", std::move(archive_name)}};
  // Must be taken before the move on the next line, after which the contents of error_code can no
  // longer be relied on. The flag then selects the event name inside the closure.
  const bool failed = !error_code.empty();
  if (failed) body["errorCode"] = std::move(error_code);
  return Defer(d_.log, [failed, to = std::move(user_id), body = std::move(body)](Base& b) mutable {
    // Goes to the one user given. An empty code yields the CREATED event without an "errorCode"
    // key; any other code yields the CREATE_FAILED event with it.
    b.AddEvent(failed ? "REMOTE_BACKUP_XQS_ARCHIVE_CREATE_FAILED" : "REMOTE_BACKUP_XQS_ARCHIVE_CREATED", false, {to},
               std::move(body));
  });
}

NotificationPtr Manager::NewXQSBackupArchiveProgressNotification(std::string archive_id, std::string archive_name,
                                                                 std::string user_id, int progress,
                                                                 std::int64_t downloaded_bytes) {
  json::object body{{"id", std::move(archive_id)},
                    {"archiveName", std::move(archive_name)},
                    {"progress", progress},
                    {"downloadedBytes", downloaded_bytes}};
  return Defer(d_.log, [to = std::move(user_id), body = std::move(body)](Base& b) mutable {
    b.AddEvent("REMOTE_BACKUP_XQS_ARCHIVE_CREATE_PROGRESS", false, {to}, std::move(body));
  });
}

NotificationPtr Manager::NewXQSBackupDeleteNotification(std::string deletion_id, std::string task_id,
                                                        std::string task_name, std::string error_code,
                                                        std::string phase) {
  json::object body{{"id", std::move(deletion_id)}, {"taskId", std::move(task_id)}, {"taskName", std::move(task_name)}};
  // Present only when there is a code, so a body without the key reports no error.
  if (!error_code.empty()) body["errorCode"] = std::move(error_code);
  // The phase is the event name itself, passed on as given. The label stays the same for every
  // phase and serves only the log line of a failed administrator read.
  return ToAdminsLabelled(*this, "xqsbackup delete notification", std::move(phase), std::move(body));
}

NotificationPtr Manager::NewXQSBackupRestoreFinishedNotification(std::string restore_id, std::string task_id,
                                                                 std::string status) {
  // One event name covers the end of a restore however it went; receivers tell outcomes apart by
  // the status text, which is passed on as given.
  return ToAdminsLabelled(
      *this, "xqsbackup restore finished notification", "REMOTE_BACKUP_XQS_RESTORE_FINISHED",
      json::object{{"id", std::move(restore_id)}, {"taskId", std::move(task_id)}, {"status", std::move(status)}});
}

NotificationPtr Manager::NewXQSBackupRestoreNotification(XQSRestore r) {
  // The subject type is copied while the other strings are moved, because the drive check below
  // reads it again. Moving it here could make that comparison fail and lose the drive type.
  json::object body{{"id", std::move(r.restore_id)},
                    {"taskId", std::move(r.task_id)},
                    {"type", r.subject_type},
                    {"driveId", std::move(r.drive_id)},
                    {"name", std::move(r.name)},
                    {"version", std::move(r.version)}};
  // Both conditions must hold: a drive type that comes with a subject other than "drive" is
  // dropped, and a drive without a known type is sent without the key.
  if (r.subject_type == "drive" && !r.drive_type.empty()) body["driveType"] = std::move(r.drive_type);
  if (!r.reason.empty()) body["reason"] = json::value_from(r.reason);
  // A separate flag decides this, so a progress of 0 is still sent and differs from having no
  // progress to report.
  if (r.has_progress) body["progress"] = r.progress;
  if (!r.error_list_path.empty()) body["errorListPath"] = std::move(r.error_list_path);
  // As with deletions, the phase is used as the event name. It may be moved because nothing above
  // has put it into the body.
  return ToAdminsLabelled(*this, "xqsbackup restore notification", std::move(r.phase), std::move(body));
}

}  // namespace tavix::notification
