/*
 * Turns the reports of cloud backup work (archives, deletions of a task's data, restorations) into
 * notifications of the manager. A report method picks the fixed parts, such as the phase text or
 * the error code, and the notifier's Emit, where it has one, fills in the rest. The manager is
 * locked from a weak pointer for the length of one report, used both to build and to publish the
 * notification, and then released. If it is gone, the report is dropped without a log line or an
 * error, so callers get no sign of it. No state is kept between reports, so their order is up to
 * the caller.
 */
#include "internal/notification/cloud_notifiers.h"

#include "pkg/tvorm/codec.h"

namespace tavix::notification {
namespace {

// The canonical text of an id; the nil id is the empty text.
std::string UuidString(const model::Uuid& id) { return id.is_nil() ? "" : tvorm::ToString(id); }

// Gives the empty text both when there is no error and when no classifier was handed in; testing
// the classifier first keeps an unset one from being called. The classifier itself may also return
// an empty text, so callers must be ready for that even when err is set.
std::string Classify(const xqsbackup::ReasonClassifier& classify, const std::optional<pellix::Error>& err) {
  if (!err || !classify) return "";
  return classify(*err);
}

}  // namespace

// ---- Archives ----

void XQSBackupArchiveNotifier::OnCreated(const model::Uuid& archive_id, const std::string& archive_name,
                                         const std::string& user_id) {
  // The local shared pointer keeps the manager alive until the method returns, so it cannot be
  // destroyed between building the notification and publishing it.
  auto m = mgr_.lock();
  if (!m) return;
  // The empty last argument is the error code, and its emptiness is what marks the archive as
  // created; OnFailed calls the same builder with a code that is not empty.
  m->Publish(m->NewXQSBackupArchiveCompletedNotification(tvorm::ToString(archive_id), archive_name, user_id, ""));
}

// Shares the completed notification with OnCreated, so the two outcomes differ in nothing but the
// error code.
void XQSBackupArchiveNotifier::OnFailed(const model::Uuid& archive_id, const std::string& archive_name,
                                        const std::string& user_id, const std::optional<pellix::Error>& err) {
  auto m = mgr_.lock();
  if (!m) return;
  // The event is chosen by the code alone: a failure without a cause or a code still
  // reads as a failure.
  std::string code = Classify(classify_, err);
  // With no err, no classifier or no match, Classify gives "" and the code becomes E_UNKNOWN. Left
  // empty, it would be the very call that OnCreated makes.
  if (code.empty()) code = "E_UNKNOWN";
  m->Publish(m->NewXQSBackupArchiveCompletedNotification(tvorm::ToString(archive_id), archive_name, user_id,
                                                         std::move(code)));
}

// Uses a builder of its own, apart from the completed one. The progress and byte values are handed
// on as they come, with no range check and no filter for repeated values, so each call leads to
// one Publish.
void XQSBackupArchiveNotifier::OnProgress(const model::Uuid& archive_id, const std::string& archive_name,
                                          const std::string& user_id, int progress, std::int64_t downloaded_bytes) {
  auto m = mgr_.lock();
  if (!m) return;
  m->Publish(m->NewXQSBackupArchiveProgressNotification(tvorm::ToString(archive_id), archive_name, user_id, progress,
                                                        downloaded_bytes));
}

// ---- Wipes of a task's cloud data ----

void XQSBackupDeleteNotifier::Emit(const model::Uuid& deletion_id, const model::Uuid& task_id,
                                   const std::string& task_name, std::string error_code, std::string phase) {
  auto m = mgr_.lock();
  if (!m) return;
  // Both ids are written as text here, so the four callers pass them on untouched. The two strings
  // were taken by value and are moved on, which spares a second copy.
  m->Publish(m->NewXQSBackupDeleteNotification(tvorm::ToString(deletion_id), tvorm::ToString(task_id), task_name,
                                               std::move(error_code), std::move(phase)));
}

// The phase carries the failure, so an empty code from Classify needs no substitute here, unlike
// in the archive notifier's OnFailed. A failure without err still goes out, with the failed phase
// and an empty code.
void XQSBackupDeleteNotifier::OnFailed(const model::Uuid& deletion_id, const model::Uuid& task_id,
                                       const std::string& task_name, const std::optional<pellix::Error>& err) {
  Emit(deletion_id, task_id, task_name, Classify(classify_, err), "REMOTE_BACKUP_XQS_DELETE_FAILED");
}
// The phase texts passed to Emit are plain literals that go to clients through the manager. A
// changed spelling would still compile, so whoever reads the phase must change with it.
void XQSBackupDeleteNotifier::OnIdle(const model::Uuid& deletion_id, const model::Uuid& task_id,
                                     const std::string& task_name) {
  Emit(deletion_id, task_id, task_name, "", "REMOTE_BACKUP_XQS_DELETE_IDLE");
}
// Carries no measure of progress: the deletion notification has only ids, name, code and phase, so
// a repeated call sends the same content again.
void XQSBackupDeleteNotifier::OnInProgress(const model::Uuid& deletion_id, const model::Uuid& task_id,
                                           const std::string& task_name) {
  Emit(deletion_id, task_id, task_name, "", "REMOTE_BACKUP_XQS_DELETE_IN_PROGRESS");
}
// The empty code goes with the successful phase; of the four methods, OnFailed alone can fill it
// in.
void XQSBackupDeleteNotifier::OnSuccessful(const model::Uuid& deletion_id, const model::Uuid& task_id,
                                           const std::string& task_name) {
  Emit(deletion_id, task_id, task_name, "", "REMOTE_BACKUP_XQS_DELETE_SUCCESSFUL");
}

// ---- Restorations ----

namespace {
// The subject type of the drive-level reports. It is a std::string rather than a character pointer
// because Report holds its fields by reference, and this object lives for the whole program.
const std::string kDrive = "drive";
// The phases of a restoration, shared by the drive-level and item-level methods. Idle and
// cancelled are used for drives alone; the other four serve both levels.
constexpr const char* kIdle = "REMOTE_BACKUP_XQS_RESTORE_IDLE";
constexpr const char* kInProgress = "REMOTE_BACKUP_XQS_RESTORE_IN_PROGRESS";
constexpr const char* kSuccessful = "REMOTE_BACKUP_XQS_RESTORE_SUCCESSFUL";
constexpr const char* kPartial = "REMOTE_BACKUP_XQS_RESTORE_PARTIALLY_SUCCESSFUL";
constexpr const char* kFailed = "REMOTE_BACKUP_XQS_RESTORE_FAILED";
constexpr const char* kCancelled = "REMOTE_BACKUP_XQS_RESTORE_CANCELLED";
}  // namespace

// Common exit of all restore reports but the final one. The report is read by reference while the
// call runs, and the remaining arguments are owned here and moved into the notification.
void XQSBackupRestoreNotifier::Emit(const Report& r, std::vector<std::string> reasons, int progress, bool has_progress,
                                    std::string error_list_path, std::string phase) {
  auto m = mgr_.lock();
  if (!m) return;
  // The drive id goes through UuidString, so a nil one arrives as an empty text, while the restore
  // and task ids are written by ToString directly. The designated initializers must stay in the
  // order in which XQSRestore declares its fields, or the code no longer compiles.
  m->Publish(m->NewXQSBackupRestoreNotification(Manager::XQSRestore{.restore_id = tvorm::ToString(r.restore_id),
                                                                    .task_id = tvorm::ToString(r.task_id),
                                                                    .subject_type = r.subject_type,
                                                                    .drive_id = UuidString(r.drive_id),
                                                                    .drive_type = r.drive_type,
                                                                    .name = r.name,
                                                                    .version = r.version,
                                                                    .reason = std::move(reasons),
                                                                    .progress = progress,
                                                                    .has_progress = has_progress,
                                                                    .error_list_path = std::move(error_list_path),
                                                                    .phase = std::move(phase)}));
}

// Says that the drive is known but has no progress yet: the 0 passed to Emit is a filler, and
// has_progress is false to show that.
void XQSBackupRestoreNotifier::OnIdle(const model::Uuid& restore_id, const model::Uuid& task_id,
                                      const model::Uuid& drive_id, const xqsbackup::DriveType& drive_type,
                                      const std::string& name, const std::string& version) {
  Emit({restore_id, task_id, drive_id, drive_type, kDrive, name, version}, {}, 0, false, "", kIdle);
}
// Sets has_progress, so that a drive at progress 0 is told apart from a report without progress,
// such as OnIdle, which passes the same 0 with false.
void XQSBackupRestoreNotifier::OnInProgress(const model::Uuid& restore_id, const model::Uuid& task_id,
                                            const model::Uuid& drive_id, const xqsbackup::DriveType& drive_type,
                                            const std::string& name, const std::string& version, int progress) {
  // The braces fill Report by position. The first three fields are ids of one type, so swapping
  // two of them would compile and send wrong ids.
  Emit({restore_id, task_id, drive_id, drive_type, kDrive, name, version}, {}, progress, true, "", kInProgress);
}
// Sends no final progress value. The phase alone says that the drive is done, so a reader must not
// wait for a last number from OnInProgress.
void XQSBackupRestoreNotifier::OnDriveSuccessful(const model::Uuid& restore_id, const model::Uuid& task_id,
                                                 const model::Uuid& drive_id, const xqsbackup::DriveType& drive_type,
                                                 const std::string& name, const std::string& version) {
  Emit({restore_id, task_id, drive_id, drive_type, kDrive, name, version}, {}, 0, false, "", kSuccessful);
}
// Differs from OnDriveFailed in the phase only; both carry the reasons and the path of the error
// list.
void XQSBackupRestoreNotifier::OnDrivePartiallySuccessful(const model::Uuid& restore_id, const model::Uuid& task_id,
                                                          const model::Uuid& drive_id,
                                                          const xqsbackup::DriveType& drive_type,
                                                          const std::string& name, const std::string& version,
                                                          const std::vector<std::string>& reasons,
                                                          const std::string& error_list_path) {
  // The reasons and the path are copied into Emit's by-value parameters here, so the notification
  // does not depend on the caller's objects.
  Emit({restore_id, task_id, drive_id, drive_type, kDrive, name, version}, reasons, 0, false, error_list_path, kPartial);
}
// The reasons are passed on in the caller's order and may be empty. No code is derived from an
// error here, which is why this notifier has no classifier.
void XQSBackupRestoreNotifier::OnDriveFailed(const model::Uuid& restore_id, const model::Uuid& task_id,
                                             const model::Uuid& drive_id, const xqsbackup::DriveType& drive_type,
                                             const std::string& name, const std::string& version,
                                             const std::vector<std::string>& reasons,
                                             const std::string& error_list_path) {
  Emit({restore_id, task_id, drive_id, drive_type, kDrive, name, version}, reasons, 0, false, error_list_path, kFailed);
}
// Passes neither reasons nor an error list, so a cancelled drive differs from a successful one by
// its phase alone.
void XQSBackupRestoreNotifier::OnDriveCancelled(const model::Uuid& restore_id, const model::Uuid& task_id,
                                                const model::Uuid& drive_id, const xqsbackup::DriveType& drive_type,
                                                const std::string& name, const std::string& version) {
  Emit({restore_id, task_id, drive_id, drive_type, kDrive, name, version}, {}, 0, false, "", kCancelled);
}
// Same phase as OnItemProgress but without a number, for an item whose progress is not given. The
// subject type comes from the caller here, in the place where drive reports put kDrive.
void XQSBackupRestoreNotifier::OnItemInProgress(const model::Uuid& restore_id, const model::Uuid& task_id,
                                                const model::Uuid& drive_id, const xqsbackup::DriveType& drive_type,
                                                const xqsbackup::RestoreSubjectType& subject_type,
                                                const std::string& name, const std::string& version) {
  Emit({restore_id, task_id, drive_id, drive_type, subject_type, name, version}, {}, 0, false, "", kInProgress);
}
void XQSBackupRestoreNotifier::OnItemProgress(const model::Uuid& restore_id, const model::Uuid& task_id,
                                              const model::Uuid& drive_id, const xqsbackup::DriveType& drive_type,
                                              const xqsbackup::RestoreSubjectType& subject_type,
                                              const std::string& name, const std::string& version, int progress) {
  // For a call with progress 40, Emit gets 40 and true under the in-progress phase;
  // OnItemInProgress would give 0 and false under the same phase.
  Emit({restore_id, task_id, drive_id, drive_type, subject_type, name, version}, {}, progress, true, "", kInProgress);
}
void XQSBackupRestoreNotifier::OnItemSuccessful(const model::Uuid& restore_id, const model::Uuid& task_id,
                                                const model::Uuid& drive_id, const xqsbackup::DriveType& drive_type,
                                                const xqsbackup::RestoreSubjectType& subject_type,
                                                const std::string& name, const std::string& version) {
  Emit({restore_id, task_id, drive_id, drive_type, subject_type, name, version}, {}, 0, false, "", kSuccessful);
}
// The item is described by its own subject type and name, but drive_id still names the drive it is
// reported for, so reports of both levels can be matched by drive.
void XQSBackupRestoreNotifier::OnItemPartiallySuccessful(const model::Uuid& restore_id, const model::Uuid& task_id,
                                                         const model::Uuid& drive_id,
                                                         const xqsbackup::DriveType& drive_type,
                                                         const xqsbackup::RestoreSubjectType& subject_type,
                                                         const std::string& name, const std::string& version,
                                                         const std::vector<std::string>& reasons,
                                                         const std::string& error_list_path) {
  Emit({restore_id, task_id, drive_id, drive_type, subject_type, name, version}, reasons, 0, false, error_list_path,
       kPartial);
}
void XQSBackupRestoreNotifier::OnItemFailed(const model::Uuid& restore_id, const model::Uuid& task_id,
                                            const model::Uuid& drive_id, const xqsbackup::DriveType& drive_type,
                                            const xqsbackup::RestoreSubjectType& subject_type, const std::string& name,
                                            const std::string& version, const std::vector<std::string>& reasons,
                                            const std::string& error_list_path) {
  Emit({restore_id, task_id, drive_id, drive_type, subject_type, name, version}, reasons, 0, false, error_list_path,
       kFailed);
}
// Speaks of the restoration as a whole, so there is no drive, name or version to report. It
// therefore skips Emit and uses another builder, with the status handed on as it is.
void XQSBackupRestoreNotifier::OnRestorationFinished(const model::Uuid& restore_id, const model::Uuid& task_id,
                                                     const xqsbackup::RestoreStatus& status) {
  auto m = mgr_.lock();
  if (!m) return;
  m->Publish(m->NewXQSBackupRestoreFinishedNotification(tvorm::ToString(restore_id), tvorm::ToString(task_id), status));
}

std::function<void(const m365backup::RestorationStatusChangedEvent&)> OnRestoreStatusChanged(
    const std::shared_ptr<Manager>& m) {
  // Captures a weak pointer made from the parameter, not the parameter itself, so a stored
  // callback does not extend the manager's life. The m inside the body is a new local and not the
  // outer one.
  return [weak = std::weak_ptr<Manager>(m)](const m365backup::RestorationStatusChangedEvent& e) {
    auto m = weak.lock();
    if (!m) return;
    // The whole event goes to the builder; no status is filtered out and none is compared with the
    // one before.
    m->Publish(m->NewM365RestoreNotification(e));
  };
}

}  // namespace tavix::notification
