/*
 * Turns an error into a reason code, a user sentence, a system event or a drive notification. The
 * classifiers walk fixed lists of tests against the whole error chain and return at the first
 * match, so the order of tests decides what is reported when an error carries several causes.
 * Codes produced here are then ranked by RestoreFailureEvent to choose the event type, and
 * DriveNotices uses RestoreReasonCode to replace a failed drive's general reasons with its own
 * cause. Apart from one constant table built on first use, the functions keep no state of their
 * own.
 */
#include "internal/xqsbackup/restore_reasons.h"

#include <cerrno>
#include <utility>

#include "internal/sysevent/center.h"
#include "internal/xqsbackup/browse.h"
#include "internal/xqsbackup/meta.h"
#include "internal/xqsbackup/resolver.h"
#include "internal/xqsbackup/verified.h"
#include "internal/xqsbackup/writer.h"
#include "pellix/fileio/beneath.h"
#include "pkg/tvorm/codec.h"
#include "pkg/xqs/xqs.h"
#include "settings_tavixCloudStorage.pb.h"

namespace tavix::xqsbackup {

namespace pb = ::tavix::drive::sysevent;
using pellix::Is;

namespace {

// Searches depth first: the error's own detail, then the joined errors, then the cause. The
// pointer form of any_cast yields null for a detail of another type, so foreign details are passed
// over instead of throwing.
bool ErrnoAt(const pellix::Error& e, int value) {
  if (const std::any* d = e.detail()) {
    if (const auto* n = std::any_cast<SysErrno>(d); n != nullptr && n->value == value) return true;
  }
  for (const auto& j : e.joined()) {
    if (ErrnoAt(j, value)) return true;
  }
  return e.cause() != nullptr && ErrnoAt(*e.cause(), value);
}

// The identity the file toolkit gives the same system error, if any.
const pellix::Sentinel* ToolkitSentinel(int value) {
  switch (value) {
    case ENOENT: return &pellix::kNotFound;
    case ENOTDIR: return &pellix::fileio::kNotDir;
    case EACCES: return &pellix::fileio::kAccessDenied;
    case ELOOP: return &pellix::fileio::kLinkRefused;
    // An errno without a counterpart, such as ENOSPC, can then be found only as a SysErrno detail.
    default: return nullptr;
  }
}

bool NotExist(const pellix::Error& err) { return HasErrno(err, ENOENT); }

// Returns -1 for an error that is not from cloud storage, which matches none of the status tests
// in RestoreFailureReason.
int CloudStatus(const pellix::Error& err) {
  const auto* c = xqs::AsCloudStorageError(err);
  return c != nullptr ? c->status_code : -1;
}

}  // namespace

// Accepts either form of the same failure. An error that carries only pellix::kNotFound and no
// SysErrno still counts as ENOENT, so callers need not know which layer raised it.
bool HasErrno(const pellix::Error& err, int value) {
  if (ErrnoAt(err, value)) return true;
  const auto* s = ToolkitSentinel(value);
  return s != nullptr && Is(err, *s);
}

const std::vector<std::string_view>& HardFailReasons() {
  static const std::vector<std::string_view> v = {kReasonDstFolderNotFound, kReasonDriveNotFound,
                                                  kReasonCloudUnreachable};
  return v;
}

// One hard code is enough, wherever it stands in the list. An empty list gives false.
bool HasHardFailReason(const std::vector<std::string>& reasons) {
  for (const auto& r : reasons) {
    for (auto h : HardFailReasons()) {
      if (r == h) return true;
    }
  }
  return false;
}

std::string ClassifyXQSReason(const std::optional<pellix::Error>& maybe) {
  if (!maybe) return std::string(kReasonUnknown);
  const auto& err = *maybe;
  // Drive state and pool space are tested before anything else. A locked drive joined with ENOENT
  // therefore yields E_DRIVE_LOCKED, and RestoreReasonCode leaves that alone because the code is
  // no longer E_UNKNOWN.
  const std::pair<const pellix::Sentinel*, std::string_view> plain[] = {
      {&kDriveLocked, kReasonDriveLocked},           {&kDriveNFSIsolated, kReasonDriveIsolated},
      {&kErrInsufficientPoolStorage, kReasonStorageFull},
  };
  for (const auto& [s, code] : plain) {
    if (Is(err, *s)) return std::string(code);
  }
  // A write that ran out of space gets the same code as the pool sentinel above, so listeners see
  // one storage-full reason for both.
  if (HasErrno(err, ENOSPC)) return std::string(kReasonStorageFull);
  const std::pair<const pellix::Sentinel*, std::string_view> cloud[] = {
      {&xqs::kErrQuotaExceeded, kReasonQuotaExceeded},
      {&xqs::kErrNoSubscription, kReasonNoSubscription},
      {&xqs::kErrSubscriptionExpired, kReasonSubscriptionExpired},
      {&xqs::kErrDeviceSuspended, kReasonSuspended},
  };
  for (const auto& [s, code] : cloud) {
    if (Is(err, *s)) return std::string(code);
  }
  // A missing snapshot and a missing item share one code. This has to stay ahead of the
  // reachability test at the end, so that an error matching both is reported as lost data and not
  // as a connection problem, which is a hard failure.
  if (Is(err, kErrSnapshotNotFound) || IsItemNotFound(err)) return std::string(kReasonSnapshotDropped);
  if (Is(err, kErrFolderTooLarge)) return std::string(kReasonFolderTooLarge);
  if (Is(err, kErrArchiveTooManyFiles)) return std::string(kReasonArchiveTooManyFiles);
  if (Is(err, kErrDriveNotResolvable)) return std::string(kReasonDriveNotFound);
  if (xqs::IsCloudUnreachable(err)) return std::string(kReasonCloudUnreachable);
  return std::string(kReasonUnknown);
}

std::string RestoreReasonCode(const std::optional<pellix::Error>& err) {
  auto code = ClassifyXQSReason(err);
  // Only an unrecognised error is reread as a lost destination, so a more specific code is never
  // overwritten. ENOENT thus becomes E_DST_FOLDER_NOT_FOUND here while ClassifyXQSReason leaves it
  // E_UNKNOWN. The test of err comes before its use and keeps "no error" at E_UNKNOWN.
  if (code == kReasonUnknown && err && (Is(*err, kDriveNotFound) || NotExist(*err))) {
    return std::string(kReasonDstFolderNotFound);
  }
  return code;
}

// Tests run from the most specific cause to the most general: drive state, space, cloud account
// and snapshot, HTTP status, reachability, then plain errno values. The order is separate from
// that of ClassifyXQSReason, so a new failure kind has to be placed in both.
std::string RestoreFailureReason(const pellix::Error& err) {
  const int status = CloudStatus(err);
  // A missing drive leads here. Were it tested after the errno table, an error that also carries
  // ENOENT would tell the user to look for a folder although the whole drive is gone.
  const std::pair<const pellix::Sentinel*, const char*> leading[] = {
      {&kDriveNotFound, "Target drive not found. Verify if the drive exists or select a different restore destination."},
      {&kDriveLocked, "Target drive is encrypted and locked. Unlock the drive in system settings and try again."},
      {&kDriveNFSIsolated,
       "Target drive is in NFS isolated mode and cannot be restored to. Download the file directly."},
      {&kErrDriveNotResolvable, "Failed to read drive information. Ensure the drive is healthy and try again."},
  };
  for (const auto& [s, text] : leading) {
    if (Is(err, *s)) return text;
  }
  if (Is(err, kErrInsufficientPoolStorage) || HasErrno(err, ENOSPC)) {
    return "Target storage pool is full. Free up space and try again.";
  }
  // The drive's own quota is kept apart from a full pool, since the user's remedy differs.
  // ClassifyXQSReason has no test of its own for EDQUOT, so the sentence can be more precise than
  // the code.
  if (HasErrno(err, EDQUOT)) {
    return "Drive storage quota exceeded. Increase the quota limit or free up space and try again.";
  }
  // These identities are tested before the bare status. An error that carries both
  // kErrUnauthorized and status 403 tells the user to sign in again, not that the backup file is
  // gone.
  const std::pair<const pellix::Sentinel*, const char*> cloud[] = {
      {&xqs::kErrQuotaExceeded, "XQS Cloud storage limit reached. Upgrade your cloud plan or clear cloud storage."},
      {&xqs::kErrNoSubscription,
       "No active XQS Cloud subscription found. Subscribe to XQS Cloud service to proceed with restore."},
      {&xqs::kErrSubscriptionExpired,
       "XQS Cloud subscription has expired. Renew your subscription to continue using restore functions."},
      {&xqs::kErrDeviceSuspended, "This device has been suspended. Contact support."},
      {&xqs::kErrUnauthorized, "Cloud authentication failed. Sign in to your XQS Cloud account again and retry."},
      {&xqs::kErrHostNotFound,
       "Could not retrieve the XQS Cloud device record or encryption key needed to restore this file. Try again, and "
       "contact support if the issue persists."},
      {&kErrBlobIntegrity,
       "Snapshot integrity check failed. Data may be corrupted; Try restoring from a different snapshot."},
      {&kErrInvalidSha256Hex, "Snapshot data is corrupted or invalid. Try restoring from a different snapshot."},
      {&kErrItemNotFound,
       "File is missing from the backup snapshot list. Select from a different point in time and try again."},
      {&pellix::kCanceled,
       "Restore task was canceled by user. If files are still needed, initiate a new restore task."},
  };
  for (const auto& [s, text] : cloud) {
    if (Is(err, *s)) return text;
  }
  // 429, 404 and 403 have to be taken out before the 400 to 499 range below, which would otherwise
  // swallow them. Status 400 reaches that range, and 503 passes it and goes on to the reachability
  // test.
  if (status == 429) return "Cloud request rate limit exceeded. Wait a few moments and try again.";
  if (status == 404 || status == 403) {
    return "Cloud backup file no longer exists or access was denied. Select from a different point in time and try "
           "again.";
  }
  if (status >= 400 && status <= 499) {
    return "Cloud service request error. Try again later, or contact support if the issue persists.";
  }
  if (Is(err, xqs::kErrServerError) || xqs::IsCloudUnreachable(err)) {
    return "Failed to connect to XQS Cloud server or connection timed out. Check network connection and try again.";
  }
  // Local errno values come last, so a drive or cloud cause found anywhere in the chain wins over
  // them. Within the table the first row wins: an error with both ENOENT and EACCES reports the
  // missing folder. Because HasErrno does the matching, the ELOOP row also catches the toolkit's
  // kLinkRefused.
  const std::pair<int, const char*> sys[] = {
      {ENOENT,
       "Target restore folder not found. Please verify the folder was not moved or deleted and restart the restore."},
      {ENOTDIR,
       "Path type mismatch (expected a directory). Clear conflicting files at the destination path and try again."},
      {EISDIR,
       "Path type mismatch (expected a file). Clear conflicting directories at the destination path and try again."},
      {ENOTEMPTY,
       "Target directory is not empty and cannot be overwritten. Manually move or clear the existing directory and "
       "try again."},
      {ELOOP,
       "A symbolic link exists in the destination path. For security, restore does not follow symbolic links. Remove "
       "or rename the link at the destination and try again."},
      {EACCES, "Insufficient write permissions. Check and grant write permissions to the target folder."},
      {EPERM,
       "The system did not allow this item to be written. The existing item at the destination may be protected. "
       "Remove the protection or choose a different destination and try again."},
      {EROFS, "Target storage pool is currently read-only. Download the file directly."},
      {EIO, "Disk read/write error (I/O Error). Check disk health (S.M.A.R.T.) or download the file directly."},
      {ENAMETOOLONG, "File name exceeds system length limits. Download the file directly."},
  };
  for (const auto& [value, text] : sys) {
    if (HasErrno(err, value)) return text;
  }
  return "Unexpected error occurred. Try again, or contact support if it persists.";
}

// ---- system events ----

namespace {

// Adapts the event center to the EventReporter interface. It shares ownership, so the center lives
// at least as long as the reporter.
class CenterReporter final : public EventReporter {
 public:
  explicit CenterReporter(std::shared_ptr<sysevent::Center> c) : c_(std::move(c)) {}
  void ReportNewEventOnly(EventMessage message) override { c_->ReportNewEventOnly(std::move(message)); }

 private:
  std::shared_ptr<sysevent::Center> c_;
};

// Fills the parts the restoration events have in common; callers add their own fields to the
// returned message before it becomes const as an EventMessage.
template <typename M>
std::unique_ptr<M> TaskEvent(const std::string& task_name, const Uuid& task_id) {
  auto m = std::make_unique<M>();
  m->mutable_data()->set_task(task_name);
  auto* panel = m->mutable_panel_data()->mutable_backuptask();
  panel->set_id(tvorm::ToString(task_id));
  panel->set_tasktype("remoteBackup");
  // Compiled only for message types that have mail data, so one template serves both kinds. The
  // flag is text, not a bool, and starts as "true": RestoreFailureEvent overwrites it for a
  // partial outcome, while RestoreCrashedEvent relies on this value.
  if constexpr (requires { m->mutable_mail_data(); }) {
    auto* mail = m->mutable_mail_data();
    mail->set_task_name(task_name);
    mail->set_task_id(tvorm::ToString(task_id));
    mail->set_is_failed("true");
  }
  return m;
}

bool AnyOf(const std::vector<std::string>& reasons, std::initializer_list<std::string_view> codes) {
  for (const auto& r : reasons) {
    for (auto c : codes) {
      if (r == c) return true;
    }
  }
  return false;
}

}  // namespace

std::shared_ptr<EventReporter> CenterEventReporter(std::shared_ptr<sysevent::Center> center) {
  // Without a center the result is a null reporter, not a silent one, so the caller has to check
  // it before use.
  if (!center) return nullptr;
  return std::make_shared<CenterReporter>(std::move(center));
}

EventMessage RestoreStartedEvent(const std::string& user, const std::string& task_name, const Uuid& task_id) {
  auto m = TaskEvent<pb::BackupTaskRestorationStartedV1>(task_name, task_id);
  m->mutable_data()->set_user(user);
  return m;
}

EventMessage RestoreCompletedEvent(const std::string& task_name, const Uuid& task_id) {
  return TaskEvent<pb::BackupTaskRestorationCompletedV1>(task_name, task_id);
}

// The ranking goes by code, not by position: {"E_CLOUD_UNREACHABLE", "E_DRIVE_NOT_FOUND"} gives
// the destination event although the connection code stands first. In the first two forms a
// partial outcome shows only in the mail flag; the outcome text is set in the plain form alone. An
// empty list also ends in the plain form.
EventMessage RestoreFailureEvent(const std::string& task_name, const Uuid& task_id,
                                 const std::vector<std::string>& reasons, bool partial) {
  const char* is_failed = partial ? "false" : "true";
  if (AnyOf(reasons, {kReasonDstFolderNotFound, kReasonDriveNotFound})) {
    auto m = TaskEvent<pb::BackupTaskRestorationFailedDestinationNotFoundV1>(task_name, task_id);
    m->mutable_mail_data()->set_is_failed(is_failed);
    return m;
  }
  if (AnyOf(reasons, {kReasonCloudUnreachable})) {
    auto m = TaskEvent<pb::BackupTaskRestorationFailedConnectionInterruptedV1>(task_name, task_id);
    m->mutable_mail_data()->set_is_failed(is_failed);
    return m;
  }
  auto m = TaskEvent<pb::BackupTaskRestorationFailedV1>(task_name, task_id);
  m->mutable_data()->set_outcome(partial ? "was partially successful" : "failed");
  m->mutable_mail_data()->set_is_failed(is_failed);
  return m;
}

EventMessage RestoreCrashedEvent(const std::string& task_name, const Uuid& task_id) {
  return TaskEvent<pb::BackupTaskRestorationFailedNASRestartedV1>(task_name, task_id);
}

// ---- drive-level notifications ----

std::pair<std::string, std::string> LookupDriveNameAndType(const Snapshot* snapshot, const Uuid& drive_id,
                                                           const DriveLabeler& label) {
  // Covers both a missing snapshot and one whose drive list is not set, before the list is
  // dereferenced.
  if (snapshot == nullptr || !snapshot->drives) return {};
  for (const auto& d : *snapshot->drives) {
    // The labeler replaces only the name; the type is the stored one in either case. An empty
    // std::function would throw when called, hence the test.
    if (d.drive_id == drive_id) return {label ? label(d) : d.drive_name, d.drive_type};
  }
  return {};
}

bool DriveNotices::On() const {
  // The null test of row has to come before its scope is read. Terminal, Drives and InProgress
  // call this first, and so may use both pointers freely afterwards.
  return notifier != nullptr && row != nullptr && row->scope_type != kScopeItems;
}

void DriveNotices::Terminal(const std::string& drive_type, const std::string& drive_name, const RestoreStatus& status,
                            const std::vector<std::string>& reasons, const std::optional<pellix::Error>& cause,
                            const std::string& error_list_path, const Uuid& drive_id) const {
  if (!On()) return;
  const auto version = tvorm::ToString(row->source_snapshot_id);
  if (status == kRestoreFailed) {
    // A cause replaces the whole list instead of joining it: reasons {"E_UNKNOWN"} with a
    // locked-drive cause send just {"E_DRIVE_LOCKED"}. The other statuses ignore the cause, and
    // only failed and partially successful drives carry an error-list path.
    const auto sent = cause ? std::vector<std::string>{RestoreReasonCode(cause)} : reasons;
    notifier->OnDriveFailed(row->id, row->task_id, drive_id, drive_type, drive_name, version, sent, error_list_path);
  } else if (status == kRestorePartiallySuccessful) {
    notifier->OnDrivePartiallySuccessful(row->id, row->task_id, drive_id, drive_type, drive_name, version, reasons,
                                         error_list_path);
  } else if (status == kRestoreSuccessful) {
    notifier->OnDriveSuccessful(row->id, row->task_id, drive_id, drive_type, drive_name, version);
  } else if (status == kRestoreCancelled) {
    notifier->OnDriveCancelled(row->id, row->task_id, drive_id, drive_type, drive_name, version);
  }
}

void DriveNotices::Drives(const Snapshot* snapshot, const std::vector<Uuid>& drive_ids, const RestoreStatus& status,
                          const std::vector<std::string>& reasons, const std::map<Uuid, pellix::Error>& causes,
                          const ErrorListPathFn& path, const DriveOutcomeFn& outcome) const {
  if (!On()) return;
  // With no drives there is nothing to look up, so causes, path and outcome go unused and a single
  // notification carries the shared status and reasons. Listeners thus still learn that the
  // restoration ended.
  if (drive_ids.empty()) {
    Terminal("", "", status, reasons, std::nullopt, "", tvorm::kNilUuid);
    return;
  }
  for (const auto& id : drive_ids) {
    auto [name, type] = LookupDriveNameAndType(snapshot, id, label);
    const auto list_path = path ? path(id) : std::string();
    // Starts from the shared status and reasons, which the outcome callback replaces as a pair
    // when given. Terminal may then still put the code of the drive's cause in place of those
    // reasons, but only if the drive's own status is failed. A drive that ended partially
    // successful keeps its listed reasons even when causes has an entry for it.
    DriveOutcome o{status, reasons};
    if (outcome) o = outcome(id);
    std::optional<pellix::Error> cause;
    if (auto it = causes.find(id); it != causes.end()) cause = it->second;
    Terminal(type, name, o.status, o.reasons, cause, list_path, id);
  }
}

void DriveNotices::InProgress(int percentage, const Uuid& drive_id, const std::string& drive_type,
                              const std::string& drive_name) const {
  if (!On()) return;
  notifier->OnInProgress(row->id, row->task_id, drive_id, drive_type, drive_name,
                         tvorm::ToString(row->source_snapshot_id), percentage);
}

// InProgress makes the On() check, so an "items" scope or a missing notifier stays silent here
// too.
void DriveNotices::EmptyScopeProgress() const { InProgress(0, tvorm::kNilUuid, "", ""); }

}  // namespace tavix::xqsbackup
